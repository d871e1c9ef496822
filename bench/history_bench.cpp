// The stored side of the history benchmark.
//
//   seed:  writes a data directory holding a saved MariaDB connection (id 1) and N stored
//          scans of a schema JSON file, through the store in this process, so that a long
//          history is built in seconds rather than by N scans. Every 40th scan differs a
//          little from the schema (a few columns changed, added or dropped), and the last
//          one differs more (it is the scan the benchmark opens, exports and compares), so
//          that the history is not N copies and a comparison has work to do.
//   save:  stores one more scan of the schema and deletes it again, in two data
//          directories in turn, through the store in this process: the store's own share
//          of what POST /api/scan and POST /api/scans/delete cost.
//   listing: the full listing (GET /api/scans) as the service streams it, one scan at a
//          time, in a fresh process, with its memory high-water mark and the most heap in
//          use; then the same answer built whole as it was before, step by step: what
//          streaming saves.
//
// Usage: qelva_bench_history seed --data-dir DIR --schema FILE --scans N
//                            --port P [--user root] [--password PW]
//        qelva_bench_history save --small DIR --large DIR --schema FILE [--runs 5]
//        qelva_bench_history listing --data-dir DIR
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "bench_util.h"
#include "http/answers.h"
#include "store/secrets.h"
#include "store/store.h"

namespace {

using namespace qelva;

constexpr int64_t kConnID = 1;
constexpr int kVariantEvery = 40;   // every 40th stored scan differs a little
constexpr int kTargetChanges = 12;  // the last stored scan differs in this many tables

Schema ReadSchema(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) bench::Die(text.error().message);
  Schema schema;
  if (auto s = json::DecodeText(*text, schema); !s) bench::Die(s.error().message);
  if (schema.Tables.size() < 2) bench::Die("too few tables in " + path);
  return schema;
}

// The schema with `changes` tables changed, each in one of four ways in turn: a column's
// type changed, the last column dropped, a column added, the table comment rewritten.
// `seed` picks the tables, so that different variants change different tables.
Schema Variant(Schema schema, int seed, int changes) {
  const size_t n = schema.Tables.size();
  for (int j = 0; j < changes; ++j) {
    Table& t = schema.Tables[(static_cast<size_t>(seed) * 31 + static_cast<size_t>(j) * 101) % n];
    if (t.Columns.empty()) continue;
    switch (j % 4) {
      case 0:
        t.Columns.back().Type = t.Columns.back().Type == "longtext" ? "text" : "longtext";
        break;
      case 1:
        t.Columns.pop_back();
        break;
      case 2: {
        Column added = t.Columns.back();
        added.Name += "_v" + std::to_string(seed);
        added.Key.clear();
        t.Columns.push_back(std::move(added));
        break;
      }
      default:
        t.Comment += "（第 " + std::to_string(seed) + " 版）";
        break;
    }
  }
  return schema;
}

ScanRecord RecordOf(const Schema& schema) {
  ScanRecord scan;
  scan.ConnID = kConnID;
  scan.Database = schema.Database;
  scan.TableCount = static_cast<int64_t>(schema.Tables.size());
  auto text = json::Encode(schema);
  if (!text) bench::Die(text.error().message);
  scan.SchemaJSON = std::move(*text);
  return scan;
}

int Seed(const bench::Flags& flags) {
  const std::string dir = flags.Require("data-dir");
  const int count = flags.Int("scans", 1);
  if (count < 1) bench::Die("--scans must be at least 1");
  const Schema schema = ReadSchema(flags.Require("schema"));
  if (auto s = MakeDirs(dir); !s) bench::Die(s.error().message);
  const auto start = std::chrono::steady_clock::now();

  Store store(dir, SecretKey::FromSecret("bench"));
  Connection conn;
  conn.Name = "bench";
  conn.DBType = "mysql";
  conn.Host = "127.0.0.1";
  conn.Port = flags.Require("port");
  conn.User = flags.Get("user", "root");
  conn.Password = flags.Get("password");
  if (auto s = store.SaveConn(conn); !s) bench::Die(s.error().message);
  if (conn.ID != kConnID) bench::Die("the connection did not get id 1 in " + dir);

  const ScanRecord same = RecordOf(schema);
  double bytes = 0;
  for (int id = 1; id <= count; ++id) {
    ScanRecord scan;
    if (id == count) {
      scan = RecordOf(Variant(schema, 0, kTargetChanges));
    } else if (id % kVariantEvery == 0) {
      scan = RecordOf(Variant(schema, id / kVariantEvery, 4));
    } else {
      scan = same;
    }
    scan.AIModel = id % 2 ? "deepseek-chat" : "";
    if (auto s = store.SaveScan(scan); !s) bench::Die(s.error().message);
    if (scan.ID != id) bench::Die("scan " + std::to_string(id) + " got another id in " + dir);
    std::string file = "scans/";  // built in steps: g++ 12 misreads "a" + to_string + "b"
    file += std::to_string(id);
    file += ".json";
    auto text = ReadFile(JoinPath(dir, file));
    if (!text) bench::Die(text.error().message);
    bytes += static_cast<double>(text->size());
  }
  if (store.ListScanSummaries(0).size() != static_cast<size_t>(count)) {
    bench::Die("the seeded store does not list its scans back");
  }
  bench::Report r;
  r.Num("scans", count);
  r.Num("target_scan_id", count);
  r.Num("tables", static_cast<double>(schema.Tables.size()));
  r.Num("scan_files_bytes", bytes);
  r.Num("seed_seconds", bench::Seconds(start));
  r.Print();
  return 0;
}

// Saving and deleting one more scan in each directory, the directories taking turns first
// each round; one warm-up round, then medians.
int Save(const bench::Flags& flags) {
  const std::string dirs[] = {flags.Require("small"), flags.Require("large")};
  const char* names[] = {"small", "large"};
  const int runs = flags.Int("runs", 5);
  const ScanRecord record = RecordOf(ReadSchema(flags.Require("schema")));
  Store small(dirs[0], SecretKey::FromSecret("bench"));
  Store large(dirs[1], SecretKey::FromSecret("bench"));
  Store* stores[] = {&small, &large};
  std::vector<double> save_times[2], delete_times[2];
  for (int round = 0; round <= runs; ++round) {
    for (int k = 0; k < 2; ++k) {
      const int which = (round + k) % 2;
      ScanRecord scan = record;
      auto start = std::chrono::steady_clock::now();
      if (auto s = stores[which]->SaveScan(scan); !s) bench::Die(s.error().message);
      const double saved = bench::Seconds(start);
      start = std::chrono::steady_clock::now();
      if (auto s = stores[which]->DeleteScan(scan.ID); !s) bench::Die(s.error().message);
      const double deleted = bench::Seconds(start);
      if (round == 0) continue;  // the warm-up
      save_times[which].push_back(saved);
      delete_times[which].push_back(deleted);
    }
  }
  bench::Report r;
  r.Num("runs", runs);
  r.Num("scan_bytes", static_cast<double>(record.SchemaJSON.size()));
  for (int which = 0; which < 2; ++which) {
    const std::string name = names[which];
    r.Num(name + "_scans", static_cast<double>(stores[which]->ListScanSummaries(0).size()));
    r.Num(name + "_save_seconds", bench::Median(save_times[which]));
    r.Num(name + "_delete_seconds", bench::Median(delete_times[which]));
  }
  r.Print();
  return 0;
}

// The full listing (ScanEndpoints::listScans without ?light=1) as the service sends it: one
// stored scan at a time through ScanListing, each piece handed on and dropped, with the
// most heap in use while it ran; then, for comparison, the way it was answered before
// (every record with its schema text, their JSON text, the answer's body), which holds
// the whole history at once. The streamed listing runs first, so that the high-water mark
// after it is its own.
int Listing(const bench::Flags& flags) {
  const std::string dir = flags.Require("data-dir");
  Store store(dir, SecretKey::FromSecret("bench"));
  bench::Report r;
  auto since = std::chrono::steady_clock::now();
  auto live_kib = [] {
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd) / 1024;
  };
  auto mark = [&](const std::string& step) {
    r.Num(step + "_seconds", bench::Seconds(since));
    r.Num(step + "_hwm_kib", static_cast<double>(bench::StatusKiB("VmHWM")));
    r.Num(step + "_live_kib", live_kib());
    since = std::chrono::steady_clock::now();
  };
  mark("start");
  ScanListing listing(store, 0);
  double streamed_bytes = 0, peak_live_kib = live_kib();
  for (;;) {
    auto piece = listing.Next();
    if (!piece) bench::Die(piece.error().message);
    if (!*piece) break;
    peak_live_kib = std::max(peak_live_kib, live_kib());
    streamed_bytes += static_cast<double>((*piece)->size());
  }
  mark("stream");
  r.Num("stream_peak_live_kib", peak_live_kib);
  r.Num("stream_largest_piece_bytes", static_cast<double>(listing.LargestPieceForTest()));

  std::vector<ScanRecord> scans = store.ListScans(0);
  mark("list_scans");
  double schema_bytes = 0;
  for (const ScanRecord& scan : scans) schema_bytes += static_cast<double>(scan.SchemaJSON.size());
  const Result<std::string> encoded = json::Encode(scans, json::Style::kCompact);
  if (!encoded) bench::Die(encoded.error().message);
  mark("encode");
  httplib::Response res;
  WriteEncodedJSON(res, 200, encoded);
  mark("body");
  r.Num("scans", static_cast<double>(scans.size()));
  r.Num("schema_bytes", schema_bytes);
  r.Num("answer_bytes", static_cast<double>(res.body.size()));
  // The streamed answer lacks only the final line break of the body.
  r.Num("stream_bytes", streamed_bytes + 1);
  r.Print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) bench::Flags::Usage("usage: qelva_bench_history seed|save|listing ...");
  const std::string_view command = argv[1];
  const bench::Flags flags(argc, argv, 2);
  if (command == "seed") return Seed(flags);
  if (command == "save") return Save(flags);
  if (command == "listing") return Listing(flags);
  bench::Flags::Usage("unknown command " + std::string(command));
}
