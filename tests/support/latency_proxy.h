// A TCP proxy for tests and benchmarks that puts a network between the service and a
// database server: it listens on 127.0.0.1, forwards every connection to one target
// address, and holds every piece of data it reads, in each direction, for a set time
// before passing it on. The order of the bytes is kept; a delay of d milliseconds adds
// 2·d to every round trip.
//
// It also counts the round trips it forwards: a turn of a connection is data from the
// client that follows data from the server (or opens the connection), so one query sent
// and answered is one turn, and a batch of queries sent at once is one turn too. Turns
// depend on how the bytes happen to be split and interleaved, which a loaded machine
// changes: they are a figure for benchmarks. What a test may count exactly is what the
// client asked: told the database protocol spoken, the proxy reads the client's messages
// and counts its commands and keeps its statement texts.
//
// Thread-safe: every method may be called while connections are being forwarded; each
// direction of each connection is forwarded by its own pair of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelva::testing {

class LatencyProxy final {
 public:
  // The protocol read in the forwarded bytes. kOpaque reads nothing. kMySql and kPostgres
  // read the client's messages and decline TLS on the client's behalf, as a server
  // without TLS does (a PostgreSQL SSLRequest or GSSENCRequest is answered "N", the MySQL
  // greeting loses its TLS flag), so that the messages stay readable.
  enum class Protocol { kOpaque, kMySql, kPostgres };

  struct Stats {
    int64_t connections = 0;
    int64_t turns = 0;         // see above
    int64_t client_bytes = 0;  // forwarded to the server
    int64_t server_bytes = 0;  // forwarded to the client
    // The client's commands, however its packets were split: MySQL command packets (a
    // query or a batch of statements, each step of a prepared statement, a quit);
    // PostgreSQL Query and Sync messages (a Sync ends each statement, in a pipeline
    // too). Zero for kOpaque.
    int64_t commands = 0;
  };

  // Forwards to target_host:target_port (a numeric IPv4 address), holding data `delay`
  // in each direction. Listens at a port the system picks (0) or the one given; Port()
  // is 0 when it could not listen.
  LatencyProxy(std::string target_host, int target_port, std::chrono::milliseconds delay,
               int port = 0, Protocol protocol = Protocol::kOpaque);
  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;
  ~LatencyProxy();  // closes every connection and joins its threads

  int Port() const { return port_; }
  Stats Counts() const;
  // The statement texts the clients sent, in the order the proxy read them: MySQL query
  // and prepare texts (a batch of statements is one text), PostgreSQL Query and Parse
  // texts. Empty for kOpaque.
  std::vector<std::string> Statements() const;
  // Sets every count back to zero and forgets the statements (connections in flight keep
  // being forwarded).
  void ResetCounts();

 private:
  struct Link;

  void Accept();
  void Forward(int client_fd);

  const std::string target_host_;
  const int target_port_;
  const std::chrono::milliseconds delay_;
  const Protocol protocol_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> turns_{0};
  std::atomic<int64_t> client_bytes_{0};
  std::atomic<int64_t> server_bytes_{0};
  std::atomic<int64_t> commands_{0};

  mutable std::mutex mu_;  // guards links_ and statements_
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::string> statements_;
};

}  // namespace qelva::testing
