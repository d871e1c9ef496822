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

#include "support/chat_server.h"
#include "support/server_main.h"

int main(int argc, char** argv) {
  using namespace qelva::testing;
  int port = 0;
  int delay_ms = 0;
  int threads = 64;
  if (!ReadOptions(argc, argv,
                   {IntOption("--port", port), IntOption("--delay-ms", delay_ms),
                    IntOption("--threads", threads)})) {
    return 2;
  }
  sigset_t stop_signals = BlockSignals();

  ChatServer server(port, threads);
  server.SetDefaultReply(ChatReply::Meanings().Delayed(delay_ms));
  if (!AnnouncePort(server.Port(), port)) return 1;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
