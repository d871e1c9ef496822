// The latency proxy as a process of its own, for benchmarks and manual checks: forwards
// 127.0.0.1:<port> to a database server, holding data the given time in each direction.
//
// Usage: qelva_latency_proxy --target-port N [--target-host 127.0.0.1] [--delay-ms N]
//                            [--port N]
// Prints "port N" on standard output once it listens. On SIGUSR1 prints its counts since
// the last SIGUSR1 (or the start) as one JSON line and sets them back to zero; serves
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/latency_proxy.h"

int main(int argc, char** argv) {
  std::string target_host = "127.0.0.1";
  int target_port = 0;
  int delay_ms = 0;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--target-host") {
      target_host = argv[i + 1];
    } else if (flag == "--target-port") {
      target_port = value;
    } else if (flag == "--delay-ms") {
      delay_ms = value;
    } else if (flag == "--port") {
      port = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (target_port <= 0) {
    std::fprintf(stderr, "usage: qelva_latency_proxy --target-port N [--delay-ms N]\n");
    return 2;
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qelva::testing::LatencyProxy proxy(target_host, target_port, std::chrono::milliseconds(delay_ms),
                                     port);
  if (proxy.Port() == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("port %d\n", proxy.Port());
  std::fflush(stdout);

  for (;;) {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal != SIGUSR1) return 0;
    const auto counts = proxy.Counts();
    proxy.ResetCounts();
    std::printf(
        "{\"connections\":%lld,\"turns\":%lld,\"client_bytes\":%lld,\"server_bytes\":%lld}\n",
        static_cast<long long>(counts.connections), static_cast<long long>(counts.turns),
        static_cast<long long>(counts.client_bytes), static_cast<long long>(counts.server_bytes));
    std::fflush(stdout);
  }
}
