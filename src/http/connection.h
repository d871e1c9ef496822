// One accepted connection: its stream, the thread it runs on, and what its loop knows
// between requests. Used by the server only.
//
// Thread-safe: a connection's stream and state belong to its own thread; the task
// queue may be used from any thread.
#pragma once

#include <httplib.h>

#include <array>
#include <memory>
#include <string>

namespace qelva::connection {

// What one connection's loop knows between its requests. The loop owns it and makes it
// current on its thread while a request is answered, so that the request's handling can
// end the connection after its answer.
class ConnectionState final {
 public:
  ConnectionState() = default;
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // The connection cannot carry another request (a body was not read, or could not be).
  void CloseAfterAnswer() { close_after_answer_ = true; }
  bool ClosesAfterAnswer() const { return close_after_answer_; }
  // Starts the next request.
  void Reset() { close_after_answer_ = false; }

  // The state of the connection this thread answers for; null outside of one.
  static ConnectionState* Current();

  // Makes a state current on this thread for its lifetime.
  class Scope final {
   public:
    explicit Scope(ConnectionState& state);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ConnectionState* previous_;
  };

 private:
  bool close_after_answer_ = false;
};

// Prepares a parsed request before routing: answers go out as written (no compression,
// no byte ranges); a request without length or chunking has no body; a body that the
// method does not read ends the connection after the answer.
void PrepareRequest(httplib::Request& req, ConnectionState& state);

// A task queue that runs every task (one connection) on a thread of its own, so that no
// request waits for another; its shutdown() waits until every task has ended.
std::unique_ptr<httplib::TaskQueue> MakeThreadPerTask();

// One accepted connection, read through a buffer that lives as long as the connection
// (so pipelined requests are not lost between requests). Reads and writes block without
// time limit; the server's Stop wakes them by shutting the socket down.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(int fd) : fd_(fd) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  ssize_t Receive(char* ptr, size_t size) const;
  bool Wait(short events) const;
  void Name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const;

  const int fd_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace qelva::connection
