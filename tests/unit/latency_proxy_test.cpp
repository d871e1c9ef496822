#include "support/latency_proxy.h"

#include <unistd.h>

#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/files.h"
#include "support/sockets.h"

namespace qelva {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing::ConnectLoopback;
using testing::SendAll;

// A server on 127.0.0.1 that answers each piece it reads with the same bytes, for one
// connection at a time, until destroyed.
class EchoServer final {
 public:
  EchoServer() {
    listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 8) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd fd(::accept(listen_.get(), nullptr, nullptr));
        if (fd.get() < 0) return;
        char buffer[16384];
        for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
          if (::send(fd.get(), buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }

 private:
  UniqueFd listen_;
  int port_ = 0;
  std::thread thread_;
};

// Exactly `size` bytes, or fewer when the connection ends first.
std::string ReceiveExactly(int fd, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

TEST(LatencyProxy, ForwardsEveryByteInOrderBothWays) {
  EchoServer echo;
  testing::LatencyProxy proxy("127.0.0.1", echo.Port(), milliseconds(1));
  ASSERT_NE(proxy.Port(), 0);
  UniqueFd client = ConnectLoopback(proxy.Port());
  ASSERT_GE(client.get(), 0);

  // More than the socket buffers hold at once, so pieces queue up in both directions.
  std::string payload(3 << 20, '\0');
  std::mt19937 random(15);
  for (char& c : payload) c = static_cast<char>(random());
  std::thread sender([&] { EXPECT_TRUE(SendAll(client.get(), payload)); });
  const std::string echoed = ReceiveExactly(client.get(), payload.size());
  sender.join();
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload);

  const auto counts = proxy.Counts();
  EXPECT_EQ(counts.connections, 1);
  EXPECT_EQ(counts.client_bytes, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(counts.server_bytes, static_cast<int64_t>(payload.size()));
}

// The delay is what the benchmarks rely on: each exchange waits at least two delays, and
// the turns count the exchanges, a batch sent at once being one.
TEST(LatencyProxy, HoldsEachDirectionAndCountsTurns) {
  EchoServer echo;
  const milliseconds delay(40);
  testing::LatencyProxy proxy("127.0.0.1", echo.Port(), delay);
  UniqueFd client = ConnectLoopback(proxy.Port());
  ASSERT_GE(client.get(), 0);

  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    const std::string query = "query " + std::to_string(i);
    ASSERT_TRUE(SendAll(client.get(), query));
    EXPECT_EQ(ReceiveExactly(client.get(), query.size()), query);
  }
  EXPECT_GE(Clock::now() - start, 3 * 2 * delay);
  EXPECT_EQ(proxy.Counts().turns, 3);

  proxy.ResetCounts();
  const std::string batch = "one;two;three;";
  ASSERT_TRUE(SendAll(client.get(), batch));
  EXPECT_EQ(ReceiveExactly(client.get(), batch.size()), batch);
  EXPECT_EQ(proxy.Counts().turns, 1);
  EXPECT_EQ(proxy.Counts().connections, 0);  // counted before the reset
}

// `bytes` sent in pieces of `piece` bytes (all at once for 0), each its own send.
void SendInPieces(int fd, std::string_view bytes, size_t piece) {
  if (piece == 0) piece = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += piece) {
    ASSERT_TRUE(SendAll(fd, bytes.substr(at, piece)));
  }
}

// An echo server behind a proxy that reads `protocol`, and a client connected to the proxy.
struct ProxiedEcho {
  explicit ProxiedEcho(testing::LatencyProxy::Protocol protocol)
      : proxy("127.0.0.1", echo.Port(), milliseconds(1), 0, protocol),
        client(ConnectLoopback(proxy.Port())) {}

  // What comes back for `bytes` sent in pieces of `piece` bytes: `size` bytes, or fewer when
  // the connection ends first.
  std::string Exchange(std::string_view bytes, size_t piece, size_t size) {
    SendInPieces(client.get(), bytes, piece);
    return ReceiveExactly(client.get(), size);
  }

  EchoServer echo;
  testing::LatencyProxy proxy;
  UniqueFd client;
};

std::string BigEndian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A typed PostgreSQL message.
std::string PgMessage(char type, const std::string& body) {
  return type + BigEndian(static_cast<uint32_t>(body.size() + 4)) + body;
}

// A MySQL packet numbered `sequence`.
std::string MySqlPacket(uint8_t sequence, const std::string& payload) {
  const size_t n = payload.size();
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(sequence)} +
         payload;
}

// The splits a loaded machine may give the same bytes: the counts read from the messages
// must not change with them (the turns do).
constexpr size_t kSplits[] = {0, 1, 3, 7};

TEST(LatencyProxy, CountsPostgresCommandsHoweverTheBytesAreSplit) {
  const std::string sslrequest = BigEndian(8) + BigEndian(80877103);
  const std::string startup_body = BigEndian(196608) + std::string("user\0me\0\0", 9);
  const std::string messages = BigEndian(static_cast<uint32_t>(startup_body.size() + 4)) +
                               startup_body + PgMessage('Q', std::string("SELECT 1\0", 9)) +
                               PgMessage('P', std::string("\0SELECT $1\0\0\0", 13)) +
                               PgMessage('B', std::string("\0\0\0\0\0\0\0\0", 8)) +
                               PgMessage('E', std::string("\0\0\0\0\0", 5)) + PgMessage('S', "") +
                               PgMessage('Q', std::string("SELECT 'a;b'\0", 13)) +
                               PgMessage('X', "");
  for (const size_t piece : kSplits) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ProxiedEcho link(testing::LatencyProxy::Protocol::kPostgres);
    ASSERT_GE(link.client.get(), 0);
    // The proxy declines TLS itself; the server never sees the request.
    EXPECT_EQ(link.Exchange(sslrequest, piece, 1), "N");
    EXPECT_EQ(link.Exchange(messages, piece, messages.size()), messages);

    EXPECT_EQ(link.proxy.Counts().commands, 3);  // two queries and a sync
    EXPECT_EQ(link.proxy.Statements(),
              (std::vector<std::string>{"SELECT 1", "SELECT $1", "SELECT 'a;b'"}));
    link.proxy.ResetCounts();
    EXPECT_EQ(link.proxy.Counts().commands, 0);
    EXPECT_TRUE(link.proxy.Statements().empty());
  }
}

TEST(LatencyProxy, CountsMySqlCommandsHoweverTheBytesAreSplit) {
  // The echo server stands in for the server's greeting: its first packet, protocol 10
  // with every capability offered, comes back without the TLS flag.
  std::string greeting = std::string(
                             "\x0a"
                             "10.11.6-MariaDB\0",
                             17) +
                         std::string(4, '\1') + std::string(8, 'x') + std::string(1, '\0') +
                         std::string("\xff\xff", 2) + std::string(10, '\0');
  const std::string sent = MySqlPacket(1, greeting) + MySqlPacket(0, "\x03SELECT 1;\nSELECT 2") +
                           MySqlPacket(0, "\x16SELECT ?") + MySqlPacket(0, "\x17\1\0\0\0") +
                           MySqlPacket(0, "\x01");
  std::string expected = sent;
  expected[4 + 17 + 4 + 8 + 1 + 1] = '\xf7';
  for (const size_t piece : kSplits) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ProxiedEcho link(testing::LatencyProxy::Protocol::kMySql);
    ASSERT_GE(link.client.get(), 0);
    EXPECT_EQ(link.Exchange(sent, piece, sent.size()), expected);
    EXPECT_EQ(link.proxy.Counts().commands, 4);  // the log-in packet is no command
    EXPECT_EQ(link.proxy.Statements(),
              (std::vector<std::string>{"SELECT 1;\nSELECT 2", "SELECT ?"}));
  }
}

TEST(LatencyProxy, PassesTheEndOfAConnectionOn) {
  EchoServer echo;
  testing::LatencyProxy proxy("127.0.0.1", echo.Port(), milliseconds(5));
  UniqueFd client = ConnectLoopback(proxy.Port());
  ASSERT_TRUE(SendAll(client.get(), "last words"));
  ::shutdown(client.get(), SHUT_WR);
  // The echo server sees the end after the data, answers and closes; so does the client.
  EXPECT_EQ(ReceiveExactly(client.get(), 100), "last words");
}

TEST(LatencyProxy, ClosesClientsWhenTheTargetRefuses) {
  int unused_port = 0;
  {
    EchoServer gone;  // a port that was free a moment ago and is closed again
    unused_port = gone.Port();
  }
  testing::LatencyProxy proxy("127.0.0.1", unused_port, milliseconds(1));
  UniqueFd client = ConnectLoopback(proxy.Port());
  ASSERT_GE(client.get(), 0);
  EXPECT_EQ(ReceiveExactly(client.get(), 1), "");
  EXPECT_EQ(proxy.Counts().connections, 0);
}

}  // namespace
}  // namespace qelva
