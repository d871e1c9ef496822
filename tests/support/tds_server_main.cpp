// The test TDS server as a process of its own, for trying a client against it by hand
// (FreeTDS's `tsql -H 127.0.0.1 -p <port> -U qelva -P 'Tds#Secret1'`) and for suites that
// cannot start it in-process.
//
// Usage: qelva_tds_server [--port N]
// Prints "port N" on standard output once it listens; serves until SIGINT or SIGTERM.
#include <csignal>

#include "support/server_main.h"
#include "support/tds_server.h"

int main(int argc, char** argv) {
  using namespace qelva::testing;
  int port = 0;
  if (!ReadOptions(argc, argv, {IntOption("--port", port)})) return 2;
  sigset_t stop_signals = BlockSignals();

  TdsServer server(port);
  if (!AnnouncePort(server.Port(), port)) return 1;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
