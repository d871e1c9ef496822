// The tests' own reading of the process environment, in one place: the test servers'
// endpoints (QELVA_TEST_*), the sanitizers' settings passed on to a started binary, and a
// variable set for the span of one test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qelva::testing {

// The value of `name`; nullopt when unset or empty.
inline std::optional<std::string> Variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Sets (or with nullopt removes) one variable and puts back what was there when it goes.
// Not for tests that run threads: the environment is the whole process's.
class ScopedVariable final {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    Set(value);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { Set(saved_); }

  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  const std::string name_;
  std::optional<std::string> saved_;  // nullopt: was unset
};

}  // namespace qelva::testing
