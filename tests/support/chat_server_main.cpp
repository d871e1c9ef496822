// The test chat-completion server as a process of its own, for suites and benchmarks that
// cannot start it in-process. Replies, holds and the recorded requests are reached over
// HTTP under "/_test/": POST reply {"table"?, "kind", "status", "text", "delay_ms",
// "stall_ms", "retry_after"} (no
// "table": the default reply), POST hold {"on"}, POST release {"count"}, POST reset,
// GET requests, GET stats.
//
// Usage: qelva_chat_server [--port N] [--delay-ms N] [--threads N]
// Prints "port N" on standard output once it listens; serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/chat_server.h"

int main(int argc, char** argv) {
  int port = 0;
  int delay_ms = 0;
  int threads = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--port") {
      port = value;
    } else if (flag == "--delay-ms") {
      delay_ms = value;
    } else if (flag == "--threads") {
      threads = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qelva::testing::ChatServer server(port, threads);
  if (server.Port() == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  server.SetDefaultReply(qelva::testing::ChatReply::Meanings().Delayed(delay_ms));
  std::printf("port %d\n", server.Port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
