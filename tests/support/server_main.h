// What the test servers' own processes share: "--name value" options, the signals that
// stop them, and the "port N" line their parent waits for before it connects.
#pragma once

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace qelva::testing {

// One "--name value" option and what its value sets.
struct Option {
  std::string_view name;
  std::function<void(const char* value)> set;
};

// An option whose value is a whole number.
inline Option IntOption(std::string_view name, int& target) {
  return {name, [&target](const char* value) { target = std::atoi(value); }};
}

// Reads argv as "--name value" pairs; false, after saying which on stderr, at an unknown
// name.
inline bool ReadOptions(int argc, char** argv, std::initializer_list<Option> options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const Option* found = nullptr;
    for (const Option& option : options) {
      if (option.name == name) found = &option;
    }
    if (found == nullptr) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return false;
    }
    found->set(argv[i + 1]);
  }
  return true;
}

// SIGINT, SIGTERM and `more`, blocked for every thread so that only the caller's sigwait
// sees them; call before any thread starts.
inline sigset_t BlockSignals(std::initializer_list<int> more = {}) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  for (const int signal : more) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Prints "port N" on stdout once the server listens on `bound` (0: it does not, and that is
// said on stderr for the `wanted` port); false when it does not listen.
inline bool AnnouncePort(int bound, int wanted) {
  if (bound == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", wanted);
    return false;
  }
  std::printf("port %d\n", bound);
  std::fflush(stdout);
  return true;
}

}  // namespace qelva::testing
