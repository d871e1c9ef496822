// Small helpers shared by the benchmark programs: flags, timing, medians, memory figures
// and the one-line JSON result each program prints for bench/run.sh.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qelva::bench {

// "--name value" pairs; a flag given twice keeps the last value.
class Flags final {
 public:
  Flags(int argc, char** argv, int first = 1) {
    for (int i = first; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (!arg.starts_with("--") || i + 1 >= argc) Usage("bad argument " + std::string(arg));
      values_[std::string(arg.substr(2))] = argv[++i];
    }
  }
  std::string Get(const std::string& name, std::string fallback = "") const {
    auto it = values_.find(name);
    return it != values_.end() ? it->second : fallback;
  }
  std::string Require(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) Usage("missing --" + name);
    return it->second;
  }
  int Int(const std::string& name, int fallback) const {
    auto it = values_.find(name);
    return it != values_.end() ? std::atoi(it->second.c_str()) : fallback;
  }

  [[noreturn]] static void Usage(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(2);
  }

 private:
  std::map<std::string, std::string> values_;
};

[[noreturn]] inline void Die(const std::string& message) {
  std::fprintf(stderr, "bench: %s\n", message.c_str());
  std::exit(1);
}

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); 0 when absent.
inline long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Collects named figures and prints them as one JSON object on standard output.
class Report final {
 public:
  void Num(const std::string& key, double value) { nums_.emplace_back(key, value); }
  void Text(const std::string& key, std::string value) {
    texts_.emplace_back(key, std::move(value));
  }
  void Print() const {
    json::Writer w;
    w.BeginObject();
    for (const auto& [k, v] : texts_) {
      w.Key(k);
      w.String(v);
    }
    for (const auto& [k, v] : nums_) {
      w.Key(k);
      w.Double(v);
    }
    w.EndObject();
    auto text = std::move(w).Finish();
    if (!text) Die(text.error().message);
    std::printf("%s\n", text->c_str());
  }

 private:
  std::vector<std::pair<std::string, double>> nums_;
  std::vector<std::pair<std::string, std::string>> texts_;
};

}  // namespace qelva::bench
