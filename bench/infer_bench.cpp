// aiClient::InferComments on the first N tables of a schema against a chat-completion
// server that answers every request after a fixed delay. With five requests in flight the
// least possible time is ceil(N / 5) x delay; prints each run, the median and its ratio to
// that bound.
//
// Usage: qelva_bench_infer --base-url URL --schema FILE [--tables 100] [--delay-ms 200]
//                          [--runs 3]
#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "bench_util.h"
#include "scan/ai_client.h"
#include "store/config.h"

int main(int argc, char** argv) {
  using namespace qelva;
  const bench::Flags flags(argc, argv);
  const size_t tables = static_cast<size_t>(flags.Int("tables", 100));
  const int delay_ms = flags.Int("delay-ms", 200);
  const int runs = flags.Int("runs", 3);

  auto text = ReadFile(flags.Require("schema"));
  if (!text) bench::Die(text.error().message);
  Schema schema;
  if (auto s = json::DecodeText(*text, schema); !s) bench::Die(s.error().message);
  if (schema.Tables.size() < tables) bench::Die("the schema has too few tables");
  schema.Tables.resize(tables);

  aiClient client{"sk-bench", flags.Require("base-url"), "deepseek-chat",
                  std::string(kDefaultSystemPrompt)};
  std::vector<double> times;
  size_t failed = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto meanings = client.InferComments(schema);
    times.push_back(bench::Seconds(start));
    if (!meanings) bench::Die(meanings.error().message);
    for (const auto& [table, fields] : *meanings) failed += fields.contains("_error") ? 1 : 0;
    if (meanings->size() != tables) bench::Die("answers for fewer tables than asked");
  }
  if (failed != 0) bench::Die(std::to_string(failed) + " tables answered with _error");

  const double bound = static_cast<double>((tables + 4) / 5) * delay_ms / 1000.0;
  bench::Report r;
  r.Num("tables", static_cast<double>(tables));
  r.Num("runs", runs);
  r.Num("bound_seconds", bound);
  r.Num("median_seconds", bench::Median(times));
  r.Num("min_seconds", *std::min_element(times.begin(), times.end()));
  r.Num("max_seconds", *std::max_element(times.begin(), times.end()));
  r.Num("ratio", bench::Median(times) / bound);
  r.Num("peak_rss_kib", static_cast<double>(bench::StatusKiB("VmHWM")));
  r.Print();
  return 0;
}
