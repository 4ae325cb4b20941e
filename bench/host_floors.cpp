/*
 * Passes messages over loopback TCP with bare socket and SQLite calls: one thread accepts frames,
 * commits each batch to the spool and then closes the connections, and the senders take that close
 * as their receipt. The two halves meet in the registry under KELV_HOME, where the constructor
 * records the address that the senders look up, so the host has to be constructed first. A frame
 * is a 4-byte big-endian length, then a reply-to line naming the sender, the body and a newline.
 * From its start until it is joined, the serving thread alone uses the spool connection and its
 * prepared insert.
 */
#include "host_floors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/registry_schema.h"
#include "store/spool_schema.h"

namespace kelv::bench {
namespace {

// The registry's pragmas, as the library sets them, and its table.
constexpr auto kRegistrySetup =
    kJoinedSql<"PRAGMA busy_timeout = 5000;\nPRAGMA journal_mode = WAL;\n", kCreateAgents>;
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kReplyTo = "__REPLY_TO__:";

// Reads the environment on each call, so a changed KELV_HOME takes effect at the next lookup; when
// it is unset, the path is relative to the working directory.
std::string veskery_path() {
  const char* home = std::getenv("KELV_HOME");
  return std::string(home != nullptr ? home : ".") + "/veskery";
}

// Runs `setup` on each open and returns a connection the caller must close, or nullptr. SQLite can
// hand back a handle even when opening fails, hence the close on the error path.
sqlite3* open_db(const std::string& file, const char* setup) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

// recv may return fewer bytes than asked for, so this loops until `size` is used up. End of stream
// or an error before that gives false; a size of 0 succeeds without touching the socket.
bool read_exactly(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct FloorHost::Impl {
  std::string perch;
  int listener = -1;
  // A pipe that ends serve(): the thread polls the read end [0], and the destructor writes to [1].
  int stop[2] = {-1, -1};
  sqlite3* spool = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::thread thread;

  void serve() {
    std::vector<int> batch;
    std::vector<std::string> envelopes;
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd;
      // The listener is non-blocking, so accept4 fails once no connection is waiting, and that
      // ends the batch. Accepted sockets do not inherit the flag on Linux, so the reads below
      // block until the frame is there.
      while ((fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        char prefix[4];
        std::string envelope;
        if (read_exactly(fd, prefix, 4)) {
          // The bytes 00 00 01 02 give 258. Going through unsigned char keeps a byte of 0x80 or
          // more from being sign-extended into the higher bits.
          envelope.resize(static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[0])) << 24 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[1])) << 16 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[2])) << 8 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[3])));
        }
        if (!read_exactly(fd, envelope.data(), envelope.size())) {
          ::close(fd);
          continue;
        }
        batch.push_back(fd);
        envelopes.push_back(std::move(envelope));
      }
      // One transaction for the batch, so its messages share a single commit instead of paying for
      // one each.
      sqlite3_exec(spool, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (const std::string& text : envelopes) {
        std::string_view rest = text;
        std::string_view from;
        // "__REPLY_TO__:bench\nhello\n" gives the sender "bench" and leaves "hello\n" as the rest.
        if (rest.starts_with(kReplyTo) && rest.find('\n') != rest.npos) {
          from = rest.substr(kReplyTo.size(), rest.find('\n') - kReplyTo.size());
          rest.remove_prefix(rest.find('\n') + 1);
        }
        // Takes off just the one newline that send_frame appends; a body that ends in a newline of
        // its own keeps it.
        if (rest.ends_with('\n')) rest.remove_suffix(1);
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        sqlite3_reset(insert);
        // SQLITE_STATIC makes SQLite use these bytes in place: they point into `envelopes`, which
        // is not cleared until after the step.
        sqlite3_bind_text(insert, 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, rest.data(), static_cast<int>(rest.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, static_cast<std::int64_t>(std::time(nullptr)));
        sqlite3_bind_int64(insert, 4, 0);
        sqlite3_step(insert);
      }
      sqlite3_exec(spool, "COMMIT", nullptr, nullptr, nullptr);
      const int marker = ::open((perch + "/.has-messages").c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (marker >= 0) ::close(marker);
      // The close is what confirmed() waits for, so it has to stay behind the commit and the
      // marker.
      for (const int done : batch) ::close(done);
      batch.clear();
      envelopes.clear();
    }
  }
};

// Sets up the spool, then the listener, then the registry row, and starts the thread last. The
// address is published only after listen(), so a sender that finds it can already connect; the
// connection waits in the backlog until serve() accepts it.
FloorHost::FloorHost(const std::string& id) : impl_(std::make_unique<Impl>()) {
  const std::string veskery = veskery_path();
  impl_->perch = veskery + "/" + id;
  ::mkdir(impl_->perch.c_str(), 0700);
  impl_->spool =
      open_db(impl_->perch + "/spool.db", "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL;");
  if (impl_->spool == nullptr ||
      sqlite3_exec(impl_->spool, kCreateMessages, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(impl_->spool, kInsert, -1, &impl_->insert, nullptr) != SQLITE_OK) {
    throw std::runtime_error("floor host: cannot open the spool");
  }
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one at bind; getsockname then writes it back
  // into `address` for the registry text.
  socklen_t length = sizeof address;
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, SOMAXCONN) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe(impl_->stop) != 0) {
    throw std::runtime_error("floor host: cannot listen");
  }
  const std::string text = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  sqlite3* registry = open_db(veskery + "/.registry", kRegistrySetup.c_str());
  sqlite3_stmt* upsert = nullptr;
  if (registry == nullptr ||
      sqlite3_prepare_v2(registry, "INSERT OR REPLACE INTO agents VALUES (?1, ?2, ?3, 'now')", -1,
                         &upsert, nullptr) != SQLITE_OK) {
    throw std::runtime_error("floor host: cannot register");
  }
  sqlite3_bind_text(upsert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_text(upsert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  sqlite3_bind_int64(upsert, 3, ::getpid());
  sqlite3_step(upsert);
  sqlite3_finalize(upsert);
  sqlite3_close_v2(registry);
  // The thread holds a plain pointer to the Impl, which stays valid because the destructor joins
  // before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

FloorHost::~FloorHost() {
  // The byte wakes the poll in serve(), which returns at its next look at the pipe. Only after the
  // join may the descriptors, the statement and the spool go, since the thread uses them until
  // then.
  [[maybe_unused]] const auto n = ::write(impl_->stop[1], "x", 1);
  impl_->thread.join();
  ::close(impl_->listener);
  ::close(impl_->stop[0]);
  ::close(impl_->stop[1]);
  sqlite3_finalize(impl_->insert);
  sqlite3_close_v2(impl_->spool);
}

namespace {

// The registered address of the recipient's host, looked up as every
// registry use does.
std::optional<sockaddr_in> host_address(std::string_view recipient) {
  // Stays empty if the registry does not open, the query fails or no row matches; the missing
  // colon below then turns each of these into nullopt.
  std::string address;
  if (sqlite3* registry = open_db(veskery_path() + "/.registry", kRegistrySetup.c_str())) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(registry, kSelectAgentAddress.c_str(), -1, &stmt, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, recipient.data(), static_cast<int>(recipient.size()),
                        SQLITE_STATIC);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        // Copied into the string because the column's memory is gone once the statement is
        // finalized.
        address = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(registry);
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    return std::nullopt;
  }
  return to;
}

// Connects, writes the frame and half-closes: the open socket, or -1.
int send_frame(const sockaddr_in& to, std::string_view sender, std::string_view body) {
  // Four bytes are held free for the length, which does not count itself. Sender "bench" and body
  // "hi" make 13 + 5 + 1 + 2 + 1 = 22, written as 00 00 00 16 in hex.
  std::string frame(4, '\0');
  frame.append(kReplyTo).append(sender).append(1, '\n').append(body).append(1, '\n');
  const auto length = static_cast<std::uint32_t>(frame.size() - 4);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (24 - 8 * i));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
  // process. Only the sending side is shut down, as the host's close still has to be read.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
      ::shutdown(fd, SHUT_WR) == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

// Waits for the host's close and closes: whether it confirmed.
bool confirmed(int fd) {
  // Lets callers pass on the -1 of a failed send_frame, which counts as not confirmed.
  if (fd < 0) return false;
  char sink[64];
  // Only an orderly end of stream gives 0; a reset (-1) or unexpected data counts as unconfirmed.
  const bool closed = ::recv(fd, sink, sizeof sink, 0) == 0;
  ::close(fd);
  return closed;
}

}  // namespace

bool floor_deliver(std::string_view recipient, std::string_view sender, std::string_view body) {
  const auto to = host_address(recipient);
  return to && confirmed(send_frame(*to, sender, body));
}

std::size_t floor_deliver_all(std::string_view recipient, std::string_view sender,
                              const std::vector<std::string>& bodies, std::size_t connections) {
  const auto to = host_address(recipient);
  if (!to) return 0;
  std::size_t count = 0;
  std::deque<int> in_flight;
  // A sliding window: with 2 connections, the third body is sent only after the first has been
  // awaited. A failed send takes a slot as -1 and adds nothing to the count. `connections` must be
  // at least 1, because front() needs an entry in the deque.
  for (const std::string& body : bodies) {
    if (in_flight.size() >= connections) {
      count += confirmed(in_flight.front()) ? 1 : 0;
      in_flight.pop_front();
    }
    in_flight.push_back(send_frame(*to, sender, body));
  }
  // The last frames are still unanswered when the bodies run out, so they are awaited here.
  for (const int fd : in_flight) count += confirmed(fd) ? 1 : 0;
  return count;
}

}  // namespace kelv::bench
