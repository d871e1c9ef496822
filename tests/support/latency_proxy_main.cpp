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
#include <string>

#include "support/latency_proxy.h"
#include "support/server_main.h"

int main(int argc, char** argv) {
  using namespace qelva::testing;
  std::string target_host = "127.0.0.1";
  int target_port = 0;
  int delay_ms = 0;
  int port = 0;
  const bool read =
      ReadOptions(argc, argv,
                  {{"--target-host", [&target_host](const char* value) { target_host = value; }},
                   IntOption("--target-port", target_port),
                   IntOption("--delay-ms", delay_ms),
                   IntOption("--port", port)});
  if (!read) return 2;
  if (target_port <= 0) {
    std::fprintf(stderr, "usage: qelva_latency_proxy --target-port N [--delay-ms N]\n");
    return 2;
  }
  sigset_t signals = BlockSignals({SIGUSR1});

  LatencyProxy proxy(target_host, target_port, std::chrono::milliseconds(delay_ms), port);
  if (!AnnouncePort(proxy.Port(), port)) return 1;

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
