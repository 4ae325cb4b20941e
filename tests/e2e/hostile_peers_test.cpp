// A `vesk listen` process against peers that do their worst, one after the
// other, each followed by an honest `vesk send` that must be stored whole;
// after all of them the host's memory has stayed small and its spool holds
// the honest messages and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/net.h"
#include "support/host_process.h"
#include "support/loopback_pair.h"
#include "support/peak_memory.h"
#include "support/result_assertions.h"
#include "support/run_program.h"
#include "support/sqlite_files.h"
#include "support/temp_home.h"
#include "wire/delivery.h"
#include "wire/envelope.h"

namespace kelv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class HostilePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    unset_env("VESK");
    auto started = HostProcess::start({"target"});
    ASSERT_OK(started);
    host_.emplace(std::move(started).value());
    address_ = *parse_socket_address(host_->address());
  }

  // An honest `vesk send`, which must be taken by the host itself; how long
  // the whole program took.
  Clock::duration send_honest(const std::string& after) {
    const std::string body = "honest #" + std::to_string(expected_.size()) + " after " + after;
    const auto began = Clock::now();
    const auto r = run_program(vesk_program(), {"send", "--from", "honest", "target", body});
    const auto took = Clock::now() - began;
    EXPECT_EQ(r.out, "{\"target\":\"target\",\"status\":\"sent\",\"queued\":false}\n")
        << after << ": " << r.err;
    expected_.push_back("honest|" + body);
    return took;
  }

  std::unique_ptr<LoopbackClient> client() {
    auto c = LoopbackClient::connect(address_);
    EXPECT_NE(c, nullptr);
    return c;
  }

  std::vector<std::string> spooled() const {
    const fs::path file = home_.perch("target") / "spool.db";
    return query_texts(file, "SELECT from_id || '|' || body FROM messages ORDER BY id");
  }

  TempHome home_{TempHome::Env::kelv_home};
  std::optional<HostProcess> host_;
  SocketAddress address_;
  std::vector<std::string> expected_;  // "from|body" of every message that must be stored
};

TEST_F(HostilePeers, TheHostStaysUpBoundedAndServesHonestSenders) {
  std::mt19937 random(16);
  std::string noise(64 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xFF);
  noise[0] = static_cast<char>(0xA5);  // the first four bytes read as far above the limit

  struct Case {
    const char* name;
    // Does its worst; whatever it returns is held open until the honest
    // sender has been served.
    std::function<std::unique_ptr<LoopbackClient>()> attack;
  };
  const Case cases[] = {
      {"a zero-length frame",
       [&] {
         auto c = client();
         c->send(bytes({0, 0, 0, 0}));
         return c;
       }},
      {"a length of 4 GiB - 1",
       [&] {
         auto c = client();
         c->send(bytes({0xFF, 0xFF, 0xFF, 0xFF}) + "and then some");
         return c;
       }},
      {"a truncated frame, then a reset",
       [&] {
         auto c = client();
         c->send(bytes({0, 0, 0, 100}) + std::string(50, 't'));
         std::this_thread::sleep_for(50ms);
         c->reset();
         return c;
       }},
      {"random bytes whose first four are above the limit",
       [&] {
         auto c = client();
         c->send(noise);
         return c;
       }},
      {"a connection closed without a byte",
       [&] {
         EXPECT_TRUE(probe(address_, 2s));
         return std::unique_ptr<LoopbackClient>();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = c.attack();
    send_honest(c.name);
  }

  // A slow sender, one byte every 1.5 s for its length field, while fast
  // senders go on being served.
  const auto slow_frame = frame_envelope("slow", "steady").value();
  expected_.push_back("slow|steady");
  std::thread slow([&] {
    auto stream = Stream::connect(address_, 2s);
    ASSERT_TRUE(stream.has_value());
    for (std::size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(stream->write_all(slow_frame.substr(i, 1)).has_value());
      std::this_thread::sleep_for(1500ms);
    }
    ASSERT_TRUE(stream->write_all(slow_frame.substr(4)).has_value());
    EXPECT_EQ(stream->finish(5s), Stream::PeerEnd::closed);
  });
  Clock::duration slowest_beside_slow{};
  const auto slow_began = Clock::now();
  while (Clock::now() - slow_began < 5s) {
    slowest_beside_slow = std::max(slowest_beside_slow, send_honest("beside a slow sender"));
  }
  slow.join();

  // Many connections at once, held open and idle.
  const std::size_t idle_count = 1000;
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  idle.reserve(idle_count);
  for (std::size_t i = 0; i < idle_count; ++i) {
    idle.push_back(client());
    ASSERT_NE(idle.back(), nullptr) << "connection " << i;
  }
  std::this_thread::sleep_for(200ms);
  // Served by the host itself, which confirms each frame it stores; a
  // sender that waited in vain would have spooled the message instead. The
  // time is reported, not judged: the machine may be busy.
  Clock::duration slowest_beside_idle{};
  for (int i = 0; i < 3; ++i) {
    const std::string body = "honest #" + std::to_string(expected_.size()) + " beside idle";
    const auto began = Clock::now();
    EXPECT_EQ(deliver(home_.as_home(), "target", "honest", body).kind, DeliveryKind::written);
    slowest_beside_idle = std::max(slowest_beside_idle, Clock::now() - began);
    expected_.push_back("honest|" + body);
  }
  idle.clear();
  send_honest("the idle connections closed");

  const auto peak = peak_memory_bytes(host_->pid());
  auto stored = spooled();
  auto wanted = expected_;
  std::sort(stored.begin(), stored.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(stored, wanted);

  std::cout << "honest vesk send beside a slow sender: at most "
            << milliseconds(slowest_beside_slow) << " ms; beside " << idle_count
            << " idle connections: at most " << milliseconds(slowest_beside_idle) << " ms\n";
  if (peak) {
    std::cout << "host peak memory: " << *peak / 1024 << " KiB\n";
    EXPECT_LT(*peak, 64u * 1024 * 1024);
  } else {
    std::cout << "host peak memory: not told by this system\n";
  }
  RecordProperty("peak_memory_kib", std::to_string(peak.value_or(0) / 1024));
  RecordProperty("slow_case_ms", std::to_string(milliseconds(slowest_beside_slow)));
  RecordProperty("idle_case_ms", std::to_string(milliseconds(slowest_beside_idle)));

  // Every hostile peer was told about, and no line holds message content.
  const std::string err = host_->err();
  EXPECT_NE(err.find("holds no envelope"), std::string::npos) << err;
  EXPECT_NE(err.find("above the limit of 16777216"), std::string::npos) << err;
  // Wine reports a reset as the end of the stream.
  EXPECT_TRUE(err.find("the connection broke") != std::string::npos ||
              err.find("the frame ended early, after 54 bytes") != std::string::npos)
      << err;
  EXPECT_EQ(err.find("and then some"), std::string::npos) << err;
  EXPECT_EQ(err.find("honest #"), std::string::npos) << err;
}

}  // namespace
}  // namespace kelv::testing
