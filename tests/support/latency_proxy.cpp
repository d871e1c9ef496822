#include "support/latency_proxy.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/files.h"
#include "support/sockets.h"

namespace qelva::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Data read from one side, to be written to the other once it is due; `end` marks the
// reading side's end of stream.
struct Piece {
  Clock::time_point due;
  std::string bytes;
  bool end = false;
};

void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

uint32_t BigEndian32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The text of `bytes` up to its first NUL (all of it without one).
std::string CString(std::string_view bytes) {
  return std::string(bytes.substr(0, bytes.find('\0')));
}

// What the proxy passes on and learns from a piece of the client's bytes.
struct ClientStep {
  std::string forward;  // to the server: whole messages only
  std::string reply;    // to the client, in the server's place
  int64_t commands = 0;
  std::vector<std::string> statements;
};

// Reads the client's side of one connection as whole messages. Bytes that do not frame
// as the protocol's messages are passed on unread from then on.
class ClientReader {
 public:
  explicit ClientReader(LatencyProxy::Protocol protocol)
      : protocol_(protocol), startup_(protocol == LatencyProxy::Protocol::kPostgres) {}

  ClientStep Feed(std::string_view bytes) {
    ClientStep step;
    if (protocol_ == LatencyProxy::Protocol::kOpaque || unread_) {
      step.forward = bytes;
      return step;
    }
    pending_ += bytes;
    size_t at = 0;
    for (;;) {
      const std::string_view rest = std::string_view(pending_).substr(at);
      const size_t size = protocol_ == LatencyProxy::Protocol::kMySql ? MySqlPacket(rest, step)
                          : startup_                                  ? PgStartup(rest, step)
                                                                      : PgMessage(rest, step);
      if (size == 0) break;
      if (size == kUnframed) {
        unread_ = true;
        step.forward += rest;
        at = pending_.size();
        break;
      }
      at += size;
    }
    pending_.erase(0, at);
    return step;
  }

 private:
  static constexpr size_t kUnframed = static_cast<size_t>(-1);

  // Each returns the size of the whole message at the start of `bytes`, having passed it
  // on and read it into `step`; 0 while it is incomplete.

  // A MySQL packet: a 3-byte length, a sequence number, the payload. The client's
  // packets numbered 0 are its commands; the log-in packets are numbered from 1.
  static size_t MySqlPacket(std::string_view bytes, ClientStep& step) {
    if (bytes.size() < 4) return 0;
    const size_t length = static_cast<unsigned char>(bytes[0]) |
                          static_cast<size_t>(static_cast<unsigned char>(bytes[1])) << 8 |
                          static_cast<size_t>(static_cast<unsigned char>(bytes[2])) << 16;
    if (bytes.size() < 4 + length) return 0;
    const std::string_view payload = bytes.substr(4, length);
    if (bytes[3] == 0 && !payload.empty()) {
      ++step.commands;
      constexpr char kComQuery = 0x03, kComStmtPrepare = 0x16;
      if (payload[0] == kComQuery || payload[0] == kComStmtPrepare) {
        step.statements.emplace_back(payload.substr(1));
      }
    }
    step.forward += bytes.substr(0, 4 + length);
    return 4 + length;
  }

  // A PostgreSQL message before the startup message is through: a length and a code.
  // Requests for TLS or GSS encryption are declined here; the startup message (or a
  // cancel request) goes on, and typed messages follow it.
  size_t PgStartup(std::string_view bytes, ClientStep& step) {
    if (bytes.size() < 8) return 0;
    const uint32_t length = BigEndian32(bytes, 0);
    if (length < 8 || length > (1u << 20)) return kUnframed;
    if (bytes.size() < length) return 0;
    constexpr uint32_t kSslRequest = 80877103, kGssEncRequest = 80877104;
    const uint32_t code = BigEndian32(bytes, 4);
    if (length == 8 && (code == kSslRequest || code == kGssEncRequest)) {
      step.reply += 'N';
    } else {
      step.forward += bytes.substr(0, length);
      startup_ = false;
    }
    return length;
  }

  // A typed PostgreSQL message: a type byte, a length that counts itself, the body.
  static size_t PgMessage(std::string_view bytes, ClientStep& step) {
    if (bytes.size() < 5) return 0;
    const uint32_t length = BigEndian32(bytes, 1);
    if (length < 4) return kUnframed;
    if (bytes.size() < 1 + static_cast<size_t>(length)) return 0;
    const std::string_view body = bytes.substr(5, length - 4);
    switch (bytes[0]) {
      case 'Q':
        ++step.commands;
        step.statements.push_back(CString(body));
        break;
      case 'P':  // the statement's name, then its text
        step.statements.push_back(CString(body.substr(std::min(body.size(), body.find('\0') + 1))));
        break;
      case 'S':
        ++step.commands;
        break;
      default:
        break;
    }
    step.forward += bytes.substr(0, 1 + length);
    return 1 + length;
  }

  const LatencyProxy::Protocol protocol_;
  bool startup_;
  bool unread_ = false;
  std::string pending_;  // the start of a message not yet whole
};

// Takes the TLS flag out of a MySQL server's greeting, the first packet it sends, so the
// client goes on in plain text; every later byte passes unchanged.
class GreetingFilter {
 public:
  std::string Feed(std::string_view bytes) {
    if (done_) return std::string(bytes);
    pending_ += bytes;
    if (pending_.size() < 4) return "";
    const size_t length = static_cast<unsigned char>(pending_[0]) |
                          static_cast<size_t>(static_cast<unsigned char>(pending_[1])) << 8 |
                          static_cast<size_t>(static_cast<unsigned char>(pending_[2])) << 16;
    if (pending_.size() < 4 + length) return "";
    done_ = true;
    // Protocol 10: version, server version text, connection id, 8 bytes of scramble, a
    // filler, then the low two bytes of the capability flags; TLS is bit 11.
    const size_t version_end = pending_.find('\0', 5);
    const size_t flags = version_end + 1 + 4 + 8 + 1;
    if (length > 0 && pending_[4] == 10 && version_end != std::string::npos &&
        flags + 2 <= 4 + length) {
      constexpr unsigned char kTlsFlagHighByte = 0x08;
      pending_[flags + 1] = static_cast<char>(pending_[flags + 1] & ~kTlsFlagHighByte);
    }
    return std::move(pending_);
  }

 private:
  bool done_ = false;
  std::string pending_;
};

}  // namespace

// One direction of a connection: what the reader has taken in and the writer not yet
// passed on.
struct Direction {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Piece> pieces;  // guarded by mu
  bool closing = false;      // guarded by mu: the proxy is stopping
};

// One forwarded connection.
struct LatencyProxy::Link {
  UniqueFd client;
  UniqueFd server;
  Direction up;    // client to server
  Direction down;  // server to client
  // Whether the server has sent data since the client last did; the client's first data
  // opens a turn too.
  std::atomic<bool> server_spoke{true};
  // Used only by the thread reading the client, and the one reading the server.
  std::unique_ptr<ClientReader> client_reader;
  GreetingFilter greeting;
  std::vector<std::thread> threads;

  void Close() {
    ::shutdown(client.get(), SHUT_RDWR);
    ::shutdown(server.get(), SHUT_RDWR);
    for (Direction* d : {&up, &down}) {
      std::lock_guard lock(d->mu);
      d->closing = true;
      d->changed.notify_all();
    }
  }
};

LatencyProxy::LatencyProxy(std::string target_host, int target_port,
                           std::chrono::milliseconds delay, int port, Protocol protocol)
    : target_host_(std::move(target_host)),
      target_port_(target_port),
      delay_(delay),
      protocol_(protocol) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return;
  }
  socklen_t length = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd.release();
  acceptor_ = std::thread([this] { Accept(); });
}

LatencyProxy::~LatencyProxy() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    links.swap(links_);
  }
  for (auto& link : links) link->Close();
  for (auto& link : links) {
    for (auto& t : link->threads) t.join();
  }
}

LatencyProxy::Stats LatencyProxy::Counts() const {
  return Stats{connections_.load(), turns_.load(), client_bytes_.load(), server_bytes_.load(),
               commands_.load()};
}

std::vector<std::string> LatencyProxy::Statements() const {
  std::lock_guard lock(mu_);
  return statements_;
}

void LatencyProxy::ResetCounts() {
  connections_ = 0;
  turns_ = 0;
  client_bytes_ = 0;
  server_bytes_ = 0;
  commands_ = 0;
  std::lock_guard lock(mu_);
  statements_.clear();
}

void LatencyProxy::Accept() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    Forward(fd);
  }
}

void LatencyProxy::Forward(int client_fd) {
  auto link = std::make_shared<Link>();
  link->client = UniqueFd(client_fd);
  link->server = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(target_port_));
  if (link->server.get() < 0 || ::inet_pton(AF_INET, target_host_.c_str(), &addr.sin_addr) != 1 ||
      ::connect(link->server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return;  // the client sees its connection closed
  }
  NoDelay(link->client.get());
  NoDelay(link->server.get());
  link->client_reader = std::make_unique<ClientReader>(protocol_);
  ++connections_;

  // Reads `from` into `d` until its end, stamping each piece with when it is due.
  auto read = [this](Link* l, int from, Direction* d, bool upward) {
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      Piece piece{Clock::now() + delay_, {}, n <= 0};
      if (n > 0) {
        const std::string_view bytes(buffer.data(), static_cast<size_t>(n));
        if (upward) {
          client_bytes_ += n;
          if (l->server_spoke.exchange(false)) ++turns_;
          ClientStep step = l->client_reader->Feed(bytes);
          piece.bytes = std::move(step.forward);
          commands_ += step.commands;
          if (!step.statements.empty()) {
            std::lock_guard lock(mu_);
            for (std::string& text : step.statements) statements_.push_back(std::move(text));
          }
          if (!step.reply.empty()) {
            std::lock_guard lock(l->down.mu);
            l->down.pieces.push_back(Piece{piece.due, std::move(step.reply)});
            l->down.changed.notify_all();
          }
        } else {
          server_bytes_ += n;
          l->server_spoke = true;
          piece.bytes =
              protocol_ == Protocol::kMySql ? l->greeting.Feed(bytes) : std::string(bytes);
        }
        if (piece.bytes.empty()) continue;  // the rest of a message is still to come
      }
      std::lock_guard lock(d->mu);
      d->pieces.push_back(std::move(piece));
      d->changed.notify_all();
      if (n <= 0) return;
    }
  };
  // Writes each piece of `d` to `to` once it is due; passes the end on as a half close.
  auto write = [](Link* l, int to, Direction* d) {
    std::unique_lock lock(d->mu);
    for (;;) {
      d->changed.wait(lock, [d] { return d->closing || !d->pieces.empty(); });
      if (d->closing) return;
      const Clock::time_point due = d->pieces.front().due;
      if (d->changed.wait_until(lock, due, [d] { return d->closing; })) return;
      Piece piece = std::move(d->pieces.front());
      d->pieces.pop_front();
      lock.unlock();
      if (piece.end) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      if (!SendAll(to, piece.bytes)) {
        l->Close();
        return;
      }
      lock.lock();
    }
  };
  Link* l = link.get();
  l->threads.emplace_back(read, l, l->client.get(), &l->up, true);
  l->threads.emplace_back(write, l, l->server.get(), &l->up);
  l->threads.emplace_back(read, l, l->server.get(), &l->down, false);
  l->threads.emplace_back(write, l, l->client.get(), &l->down);
  std::lock_guard lock(mu_);
  links_.push_back(std::move(link));
}

}  // namespace qelva::testing
