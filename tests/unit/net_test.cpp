/*
 * Exercises socket address parsing and formatting, then connecting and probing over real sockets.
 * The text tests are tables run through parse_socket_address, with formatting checked by parsing
 * its output again. The socket tests use local helpers: a listener that accepts, an address that
 * refuses, and a listener with a full backlog that leaves attempts hanging. Tests that need the
 * hanging case skip themselves when the system answers anyway, since their timing would then mean
 * nothing.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include "support/full_backlog_listener.h"
#include "support/loopback_listener.h"
#include "support/result_assertions.h"

namespace kelv {
namespace {
using namespace std::chrono_literals;
using testing::LoopbackListener;

TEST(SocketAddressParse, NumericFormsOnly) {
  // In "[1:2:3:4:5:6::8]" seven groups are written, so "::" stands for a single zero group, the
  // shortest run accepted here.
  const char* valid[] = {
      "127.0.0.1:80",
      "0.0.0.0:0",
      "255.255.255.255:65535",
      "[::1]:8080",
      "[::]:1",
      "[1:2:3:4:5:6:7:8]:9",
      "[1::]:9",
      "[::ffff:1.2.3.4]:9",
      "[ABCD:ef01::9]:9",
      "[1:2:3:4:5:6::8]:9",
      "127.0.0.1:000080",  // a port may carry any number of leading zeros
      "[1::]:000571",
  };
  for (const char* text : valid) EXPECT_TRUE(parse_socket_address(text).has_value()) << text;

  const char* invalid[] = {
      "",
      "localhost:80",
      "example.com:80",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:65536",
      "127.0.0.1:0000065536",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "127.0.0.1:8 0",
      " 127.0.0.1:80",
      "127.0.0.1:80 ",
      "127.1:80",
      "1.2.3.4.5:80",
      "01.2.3.4:80",
      "256.0.0.1:80",
      "0x7f.0.0.1:80",
      "::1:80",
      "[::1]",
      "[::1]80",
      "[::1]:",
      "[1::2::3]:80",
      "[:::]:80",
      "[1:2:3:4:5:6:7:8:9]:80",
      "[1:2:3:4:5:6:7]:80",
      "[12345::]:80",
      "[fe80::1%1]:80",
      "[1.2.3.4]:80",
      "[::1.2.3.4:5]:80",
      "[1::2:]:80",
      "[:1::2]:80",
      "[::g]:80",
      "[1:2:3:4:5:6:7:8::]:80",
  };
  for (const char* text : invalid) EXPECT_FALSE(parse_socket_address(text).has_value()) << text;
}

TEST(SocketAddressParse, BytesAndPort) {
  const auto v4 = parse_socket_address("10.20.30.40:5060");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->family, SocketAddress::Family::ipv4);
  // An IPv4 address occupies the first four bytes of ip, in written order. The extra parentheses
  // stop the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ((std::array<std::uint8_t, 4>{v4->ip[0], v4->ip[1], v4->ip[2], v4->ip[3]}),
            (std::array<std::uint8_t, 4>{10, 20, 30, 40}));
  EXPECT_EQ(v4->port, 5060);

  const auto v6 = parse_socket_address("[12:3400::ab:1.2.3.4]:443");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->family, SocketAddress::Family::ipv6);
  // Groups are stored high byte first: 12 becomes 0, 0x12 and 3400 becomes 0x34, 0. The dotted
  // tail fills the last four bytes and ab the two before it, which leaves six zero bytes for "::".
  EXPECT_EQ(v6->ip, (std::array<std::uint8_t, 16>{0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 1, 2,
                                                  3, 4}));
  EXPECT_EQ(v6->port, 443);
}

TEST(SocketAddressFormat, ReadsBackAndShortensIpv6) {
  struct Case {
    const char* in;
    const char* out;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0", true},
      {"127.255.1.2:65535", "127.255.1.2:65535", true},
      {"10.0.0.1:80", "10.0.0.1:80", false},
      {"0.0.0.0:80", "0.0.0.0:80", false},
      {"[::1]:8080", "[::1]:8080", true},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1", true},
      {"[::]:1", "[::]:1", false},
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1", false},
      {"[1:0:0:2:0:0:3:4]:1", "[1::2:0:0:3:4]:1", false},
      {"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1", false},
      {"[ABCD:0001::]:1", "[abcd:1::]:1", false},
      {"[::ffff:127.0.0.1]:1", "[::ffff:7f00:1]:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto address = parse_socket_address(c.in);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(format_socket_address(*address), c.out);
    // Shortening must lose nothing: the formatted text has to parse to an equal address.
    EXPECT_EQ(parse_socket_address(format_socket_address(*address)), address);
    EXPECT_EQ(is_loopback(*address), c.loopback);
  }
}

TEST(Stream, ConnectsWritesAndFailsWithTheSystemsReason) {
  LoopbackListener listener;
  {
    // The inner block ends the stream's lifetime before finish() collects what arrived. Getting
    // "abcdef" as one string shows that moving the stream kept the same connection usable.
    auto stream = Stream::connect(*parse_socket_address(listener.address()), 2s);
    ASSERT_OK(stream);
    ASSERT_TRUE(stream->write_all("abc").has_value());
    Stream moved = std::move(stream).value();
    ASSERT_TRUE(moved.write_all("def").has_value());
  }
  EXPECT_EQ(listener.finish(), std::vector<std::string>{"abcdef"});

  const auto refused = Stream::connect(*parse_socket_address(testing::refused_address()), 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(Stream, ConnectGivesUpAtTheTimeout) {
  testing::FullBacklogListener full;
  if (!full.silent()) GTEST_SKIP() << "this system answers connections to a full backlog";
  // steady_clock does not jump when the system time is adjusted, so the measured span can be
  // compared with the timeout.
  const auto start = std::chrono::steady_clock::now();
  const auto stream = Stream::connect(*parse_socket_address(full.address()), 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message, "connection timed out");
  EXPECT_GE(took, 300ms);
  // The system's own give-up takes minutes: this one was ours.
  EXPECT_LT(took, 30s);
}

TEST(Probe, AllAddressesShareOneWait) {
  LoopbackListener open;
  testing::FullBacklogListener full;
  if (!full.silent()) GTEST_SKIP() << "this system answers connections to a full backlog";
  const auto up = *parse_socket_address(open.address());
  const auto hanging = *parse_socket_address(full.address());
  const auto down = *parse_socket_address(testing::refused_address());

  // Results are matched to addresses by position, and the repeated reachable address must get its
  // own answer at both places. One hanging entry here and nine from the loop make ten.
  std::vector<SocketAddress> addresses{up, hanging, down, up};
  std::vector<bool> expected{true, false, false, true};
  for (int i = 0; i < 9; ++i) {
    addresses.push_back(hanging);
    expected.push_back(false);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto reachable = probe_all(addresses, 2s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reachable, expected);
  // One after the other, the ten hanging attempts would take 20 s; the bound
  // leaves a busy machine room to spare.
  EXPECT_LT(took, 12s);
  EXPECT_TRUE(probe(up, 300ms));
  EXPECT_FALSE(probe(down, 300ms));
  // An empty list of addresses is valid input and gives an empty result.
  EXPECT_TRUE(probe_all({}, 300ms).empty());
}

}  // namespace
}  // namespace kelv
