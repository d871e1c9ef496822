// The real qelva binary as a child process: a free loopback port, a working directory
// (config.json lands there) and a data directory inside it, its standard error kept in a
// file. Optionally started under a file-size limit with SIGXFSZ ignored, so that a write
// past the limit fails with EFBIG the way a full disk fails a write.
//
// Thread-safe: none; one test thread owns each ServiceProcess.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/environment.h"

namespace qelva::testing {

// A loopback port nobody listens on now (another process may still take it first).
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The resident set size of process `pid` in KiB (VmRSS), or -1 when it cannot be read.
inline long VmRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ServiceOptions {
  std::string binary = QELVA_BINARY;
  std::string work_dir;  // the working directory; must exist
  std::string data_dir;  // QELVA_DATA_DIR
  std::string secret = "process-test-secret";
  std::vector<std::pair<std::string, std::string>> env;  // further variables
  std::optional<rlim_t> file_size_limit;                 // RLIMIT_FSIZE in bytes
  std::optional<mode_t> umask;                           // else the test's own
};

class ServiceProcess final {
 public:
  explicit ServiceProcess(ServiceOptions options) : options_(std::move(options)) {}
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() { Kill(SIGKILL); }

  // Starts the binary on a fresh port and waits until /api/health answers. False when it
  // exited or did not answer within 10 seconds; log() then says why.
  bool Start() {
    port_ = FreeLoopbackPort();
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "QELVA_HOST=127.0.0.1",
        "QELVA_PORT=" + std::to_string(port_),
        "QELVA_DATA_DIR=" + options_.data_dir,
        "QELVA_SECRET=" + options_.secret,
    };
    // A sanitized build passes its settings on to the binary it starts.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (auto value = Variable(name)) env.push_back(std::string(name) + "=" + *value);
    }
    for (const auto& [name, value] : options_.env) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = options_.binary;
    char* argv[] = {binary.data(), nullptr};
    log_path_ = options_.work_dir + "/qelva.log." + std::to_string(++starts_);
    const int log_fd =
        ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0644);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const std::optional<rlim_t> limit = options_.file_size_limit;
    const std::optional<mode_t> mask = options_.umask;
    const std::string& work = options_.work_dir;

    // Between fork and exec only async-signal-safe calls.
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (limit) {
        const rlimit rl{*limit, *limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(126);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, nullptr);  // kept across exec: writes get EFBIG
      }
      if (mask) ::umask(*mask);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(log_fd);
    ::close(null_fd);
    if (pid_ < 0) return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Alive()) return false;
      httplib::Client client("127.0.0.1", port_);
      client.set_connection_timeout(1, 0);
      if (auto res = client.Get("/api/health"); res && res->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Whether the process is still running (reaps it when it has ended).
  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    if (done == pid_) {
      status_ = status;
      pid_ = -1;
    }
    return false;
  }

  // Sends `signal` and waits for the process to end. Returns the wait status; a process
  // that had already ended reports how it ended.
  int Kill(int signal) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
      pid_ = -1;
    }
    return status_;
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(120, 0);
    client.set_write_timeout(30, 0);
    return client;
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // Everything the process wrote to standard error in its latest run.
  std::string log() const { return ReadWholeFile(log_path_); }
  // Every log file of every run.
  std::vector<std::string> log_paths() const {
    std::vector<std::string> paths;
    for (int i = 1; i <= starts_; ++i) {
      paths.push_back(options_.work_dir + "/qelva.log." + std::to_string(i));
    }
    return paths;
  }

 private:
  const ServiceOptions options_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = 0;
  int starts_ = 0;
  std::string log_path_;
};

}  // namespace qelva::testing
