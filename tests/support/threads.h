// The threads of this test process, counted by name: a test sees whether a pool started
// its workers and whether they are all gone again.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "scan/ai_client.h"

namespace qelva::testing {

// Threads of this process whose name (as /proc shows it) is `name`.
inline int ThreadsNamed(std::string_view name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

// The AI client's inference workers now running.
inline int InferenceThreads() { return ThreadsNamed(kInferenceThreadName); }

}  // namespace qelva::testing
