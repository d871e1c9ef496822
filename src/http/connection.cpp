/*
 * Gives each accepted connection its own detached thread with a fixed large stack, makes one
 * ConnectionState current on that thread while a request is answered, rewrites each parsed request
 * before routing, and reads the socket through a buffered, blocking stream. The server's
 * connection loop owns the stream and the state, installs a Scope, and calls PrepareRequest, which
 * may mark the state to close. ThreadPerTask shares a counted State with every Task so that
 * shutdown() can block until the last task has finished.
 */
#include "http/connection.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/mutex.h"

namespace qelva::connection {
namespace {

// Stack of every connection thread, whatever the process's stack limit: routing matches
// paths of up to 8 KiB with a recursive regular expression.
constexpr size_t kConnectionStack = size_t{8} << 20;

// Only Scope writes this, and it is per thread, so a state is visible only to code running on its
// own connection's thread.
thread_local ConnectionState* t_current = nullptr;

// These are the methods whose body gets read. For any other method a framed body stays unread,
// which is why PrepareRequest ends those connections.
bool ReadsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Runs every task (one connection) on a thread of its own, so that no request waits for
// another. shutdown() waits until every task has ended.
class ThreadPerTask final : public httplib::TaskQueue {
 public:
  // The count rises before the thread exists, so a shutdown() racing with enqueue cannot see zero
  // while this task is still pending.
  void enqueue(std::function<void()> fn) override {
    {
      MutexLock lock(state_->mu);
      ++state_->running;
    }
    auto task = std::make_unique<Task>(Task{std::move(fn), state_});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConnectionStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // On success ThreadMain takes ownership through the raw pointer. On failure the Task is still
    // owned here and runs inline below.
    const int rc = pthread_create(&thread, &attr, &ThreadMain, task.get());
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      task.release();  // the thread owns it now
      return;
    }
    // No thread to be had: serve this connection on the accepting thread.
    Run(std::move(task));
  }

  void shutdown() override {
    State& state = *state_;
    MutexLock lock(state.mu);
    // Blocks with the mutex released until Run has decremented running for every enqueued task,
    // including tasks that ran inline.
    state.idle.wait(lock, [&]() REQUIRES(state.mu) { return state.running == 0; });
  }

 private:
  // Outlives the queue while tasks still run.
  struct State {
    Mutex mu;
    std::condition_variable_any idle;
    // Tasks enqueued and not yet finished. It is shared through Task::state, so a thread that
    // finishes after the queue is gone still has a live mutex and condition to use.
    size_t running GUARDED_BY(mu) = 0;
  };
  struct Task {
    std::function<void()> fn;
    std::shared_ptr<State> state;
  };

  static void* ThreadMain(void* arg) {
    Run(std::unique_ptr<Task>(static_cast<Task*>(arg)));
    return nullptr;
  }

  static void Run(std::unique_ptr<Task> task) {
    task->fn();
    // The task and its function object are destroyed before the count drops, so shutdown() cannot
    // return while a task's captures still exist.
    const std::shared_ptr<State> state = std::move(task->state);
    task.reset();
    MutexLock lock(state->mu);
    --state->running;
    state->idle.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

ConnectionState* ConnectionState::Current() { return t_current; }

// Keeps the previous pointer so that nested scopes restore the outer state when they end.
ConnectionState::Scope::Scope(ConnectionState& state) : previous_(t_current) { t_current = &state; }

ConnectionState::Scope::~Scope() { t_current = previous_; }

void PrepareRequest(httplib::Request& req, ConnectionState& state) {
  // Without Accept-Encoding and ranges, every answer goes out uncompressed and whole.
  req.headers.erase("Accept-Encoding");
  req.ranges.clear();
  const bool framed = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  // A body method with neither header gets an explicit zero length, so no body is read for it.
  if (ReadsBody(req.method)) {
    if (!framed) req.set_header("Content-Length", "0");
  } else if (framed && req.get_header_value("Content-Length") != "0") {
    state.CloseAfterAnswer();
    req.headers.erase("Connection");
    req.set_header("Connection", "close");
  }
}

// Bytes already buffered count as readable without polling, so a pipelined request that has
// already arrived is not waited for.
bool ConnectionStream::is_readable() const { return pos_ < len_ || Wait(POLLIN); }

bool ConnectionStream::is_writable() const { return Wait(POLLOUT); }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (pos_ == len_) {
    // A read at least as large as the buffer goes straight to the socket, while smaller reads
    // refill the buffer first.
    if (size >= buf_.size()) return Receive(ptr, size);
    const ssize_t n = Receive(buf_.data(), buf_.size());
    // Zero (peer closed) or -1 (error) passes through, with the buffer left empty.
    if (n <= 0) return n;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
  }
  const size_t n = std::min(size, len_ - pos_);
  std::memcpy(ptr, buf_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A
    // partial count is returned as it is.
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  Name(&::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  Name(&::getsockname, ip, port);
}

ssize_t ConnectionStream::Receive(char* ptr, size_t size) const {
  for (;;) {
    const ssize_t n = ::recv(fd_, ptr, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool ConnectionStream::Wait(short events) const {
  pollfd p{fd_, events, 0};
  for (;;) {
    // A timeout of -1 waits without limit and EINTR restarts the wait. POLLHUP counts as ready so
    // that the following read sees the end, while POLLNVAL reports not ready.
    const int rc = ::poll(&p, 1, -1);
    if (rc > 0) return (p.revents & (events | POLLHUP)) != 0 && (p.revents & POLLNVAL) == 0;
    if (rc < 0 && errno != EINTR) return false;
  }
}

void ConnectionStream::Name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip,
                            int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  // A failed call, or an address family other than IPv4 or IPv6, leaves an empty ip and port -1.
  port = -1;
  if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (addr.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in4->sin_addr, buf.data(), buf.size());
    port = ntohs(in4->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf.data(), buf.size());
    port = ntohs(in6->sin6_port);
  }
  ip = buf.data();
}

std::unique_ptr<httplib::TaskQueue> MakeThreadPerTask() {
  return std::make_unique<ThreadPerTask>();
}

}  // namespace qelva::connection
