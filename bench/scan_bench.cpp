// One ScanSchema of a database, as the scan endpoint runs it: open a handle, scan with
// three sample rows per table, encode the schema as JSON. Prints the wall time, the
// process's memory before and at its peak, and the size of the schema JSON.
//
// Usage: qelva_bench_scan --type mysql|postgresql --host H --port P --user U
//                         --database D [--samples 3] [--schema-out FILE] [--encode 0]
//        qelva_bench_scan --type sqlite --path FILE [--database main] ...
//        qelva_bench_scan ... --replay FILE   (the statements of FILE through the driver)
//        qelva_bench_scan ... --per-table 1   (the per-table reference reading instead)
//        qelva_bench_scan ... --compare 1     (both readings; prints whether they agree)
// The password is read from QELVA_BENCH_PASSWORD.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "bench_util.h"
#include "scan/scanner.h"

namespace {

// Runs every statement of a replay script (statements end with ";" and a line break)
// through the driver layer as text queries, reading every row as the scanner does, and
// prints the time: the queries' cost through Qelva's own driver, without the scanner.
int Replay(const std::string& type, qelva::sql::ConnectParams params, const std::string& path) {
  using namespace qelva;
  auto script = ReadFile(path);
  if (!script) bench::Die(script.error().message);
  std::vector<std::string_view> statements;
  std::string_view rest = *script;
  for (size_t end; (end = rest.find(";\n")) != std::string_view::npos;
       rest.remove_prefix(end + 2)) {
    statements.push_back(rest.substr(0, end));
  }
  const auto start = std::chrono::steady_clock::now();
  auto db = openDB(type, std::move(params));
  if (!db) bench::Die(db.error().message);
  size_t cells = 0;
  for (std::string_view sql : statements) {
    auto rows = db->Query(sql);
    if (!rows) bench::Die(rows.error().message + " in: " + std::string(sql));
    while (rows->Next()) {
      for (size_t i = 0; i < rows->Columns().size(); ++i) cells += rows->Value(i) ? 1 : 0;
    }
  }
  bench::Report r;
  r.Text("type", type);
  r.Num("statements", static_cast<double>(statements.size()));
  r.Num("cells", static_cast<double>(cells));
  r.Num("replay_seconds", bench::Seconds(start));
  r.Print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qelva;
  const bench::Flags flags(argc, argv);
  const std::string type = flags.Require("type");
  const char* password = std::getenv("QELVA_BENCH_PASSWORD");
  sql::ConnectParams params;
  if (type == "sqlite") {
    params.path = flags.Require("path");
    params.database = flags.Get("database").empty() ? "main" : flags.Get("database");
  } else {
    params = {flags.Require("host"), flags.Require("port"), flags.Require("user"),
              password != nullptr ? password : "", flags.Require("database")};
  }
  const int samples = flags.Int("samples", 3);

  if (const std::string replay = flags.Get("replay"); !replay.empty()) {
    return Replay(type, std::move(params), replay);
  }

  if (flags.Int("compare", 0) == 1) {
    auto db = openDB(type, params);
    if (!db) bench::Die(db.error().message);
    const auto start = std::chrono::steady_clock::now();
    auto bulk = ScanSchema(*db, type, params.database, samples);
    if (!bulk) bench::Die(bulk.error().message);
    const double bulk_seconds = bench::Seconds(start);
    const auto reference_start = std::chrono::steady_clock::now();
    auto reference = ScanSchemaPerTable(*db, type, params.database, samples);
    if (!reference) bench::Die(reference.error().message);
    bench::Report r;
    r.Text("type", type);
    r.Num("tables", static_cast<double>(bulk->Tables.size()));
    r.Text("identical", *bulk == *reference ? "yes" : "no");
    r.Num("bulk_seconds", bulk_seconds);
    r.Num("per_table_seconds", bench::Seconds(reference_start));
    r.Print();
    return *bulk == *reference ? 0 : 1;
  }
  const bool per_table = flags.Int("per-table", 0) == 1;

  const long rss_start = bench::StatusKiB("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto db = openDB(type, params);
  if (!db) bench::Die(db.error().message);
  auto schema = per_table ? ScanSchemaPerTable(*db, type, params.database, samples)
                          : ScanSchema(*db, type, params.database, samples);
  if (!schema) bench::Die(schema.error().message);
  const double scan_seconds = bench::Seconds(start);
  db->Close();

  if (flags.Int("encode", 1) == 0) {  // timing runs: the scan alone
    bench::Report r;
    r.Text("type", type);
    r.Num("tables", static_cast<double>(schema->Tables.size()));
    r.Num("scan_seconds", scan_seconds);
    r.Print();
    return 0;
  }

  const auto encode_start = std::chrono::steady_clock::now();
  auto text = json::Encode(*schema);
  if (!text) bench::Die(text.error().message);
  const double encode_seconds = bench::Seconds(encode_start);
  const long peak = bench::StatusKiB("VmHWM");

  size_t columns = 0;
  for (const Table& t : schema->Tables) columns += t.Columns.size();
  if (const std::string out = flags.Get("schema-out"); !out.empty()) {
    if (auto s = WriteFileAtomic(out, *text, 0644); !s) bench::Die(s.error().message);
  }

  bench::Report r;
  r.Text("type", type);
  r.Num("tables", static_cast<double>(schema->Tables.size()));
  r.Num("columns", static_cast<double>(columns));
  r.Num("scan_seconds", scan_seconds);
  r.Num("encode_seconds", encode_seconds);
  r.Num("schema_json_bytes", static_cast<double>(text->size()));
  r.Num("rss_start_kib", static_cast<double>(rss_start));
  r.Num("peak_rss_kib", static_cast<double>(peak));
  r.Print();
  return 0;
}
