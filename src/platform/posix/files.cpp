#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/os_error.h"

namespace kelv {
namespace {

Error errno_error(int error) { return Error{os_error_text(static_cast<unsigned long>(error))}; }

// Writes all of content to fd, going on after an interrupted or short write.
Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    // A write that takes nothing of a non-empty buffer will not take it later.
    if (n == 0) return errno_error(EIO);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Records are read several times per perch by every command, so this is one
// open, one fstat and the reads, with no stream layer. The type is checked on
// the open descriptor: O_NONBLOCK keeps a FIFO in the file's place from
// blocking the open, O_NOCTTY keeps a terminal from becoming ours, and
// anything that is not a regular file is closed unread.
std::optional<std::string> read_file(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

Result<void> write_file(const std::filesystem::path& file, std::string_view content) {
  // O_NOFOLLOW refuses a link in the file's place, which could lead anywhere,
  // outside the home too: the link goes and a file of its own takes its
  // place.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int raw = ::open(file.c_str(), flags, 0600);
  if (raw < 0 && errno == ELOOP) {
    if (::unlink(file.c_str()) != 0) return errno_error(errno);
    raw = ::open(file.c_str(), flags, 0600);
  }
  const UniqueFd fd(raw);
  if (fd.get() < 0) return errno_error(errno);
  return write_all(fd.get(), content);
}

Result<void> create_private_file(const std::filesystem::path& file) {
  // O_EXCL: an existing file is never opened here. Closing a descriptor
  // drops every POSIX lock this process holds on the file, so opening and
  // closing a database that another connection of this process holds
  // would take its locks from under it.
  const UniqueFd fd(
      ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (fd.get() < 0 && errno != EEXIST) return errno_error(errno);
  return {};
}

Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::path temporary = file;
  temporary += ".tmp-" + std::to_string(::getpid());
  {
    const UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return errno_error(errno);
    if (auto written = write_all(fd.get(), content); !written) {
      ::unlink(temporary.c_str());
      return written;
    }
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return errno_error(error);
  }
  return {};
}

}  // namespace kelv
