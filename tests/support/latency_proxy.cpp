#include "support/latency_proxy.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/files.h"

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

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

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
                           std::chrono::milliseconds delay, int port)
    : target_host_(std::move(target_host)), target_port_(target_port), delay_(delay) {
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
  return Stats{connections_.load(), turns_.load(), client_bytes_.load(), server_bytes_.load()};
}

void LatencyProxy::ResetCounts() {
  connections_ = 0;
  turns_ = 0;
  client_bytes_ = 0;
  server_bytes_ = 0;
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
  ++connections_;

  // Reads `from` into `d` until its end, stamping each piece with when it is due.
  auto read = [this](Link* l, int from, Direction* d, bool upward) {
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      Piece piece{Clock::now() + delay_, {}, n <= 0};
      if (n > 0) {
        piece.bytes.assign(buffer.data(), static_cast<size_t>(n));
        if (upward) {
          client_bytes_ += n;
          if (l->server_spoke.exchange(false)) ++turns_;
        } else {
          server_bytes_ += n;
          l->server_spoke = true;
        }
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
