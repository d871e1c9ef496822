// The stored side of the export benchmark.
//
//   seed:  stores a schema JSON file as scan 1 of connection 1 and gives every column a
//          comment (AI comments everywhere, user comments on every eighth column), in a
//          data directory the service can then serve.
//   floor: the least an export must do: read and decode the scan file and comments.json once
//          through the store (GetScan + GetComments). Also times, in-process, the steps an
//          export adds on top (decoding the stored schema, rendering each document), to
//          show where an export's time goes.
//   steps: the export path step by step, as the service runs it, with the memory
//          high-water mark and the heap in use after each step.
//
// Usage: qelva_bench_export seed --data-dir DIR --schema FILE
//        qelva_bench_export floor --data-dir DIR [--scan 1] [--runs 9]
//        qelva_bench_export steps --data-dir DIR [--scan 1] [--doc markdown|html]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "bench_util.h"
#include "doc/document.h"
#include "store/secrets.h"
#include "store/store.h"

namespace {

using namespace qelva;

constexpr int64_t kConnID = 1;

int Seed(const bench::Flags& flags) {
  const std::string dir = flags.Require("data-dir");
  auto text = ReadFile(flags.Require("schema"));
  if (!text) bench::Die(text.error().message);
  Schema schema;
  if (auto s = json::DecodeText(*text, schema); !s) bench::Die(s.error().message);
  if (auto s = MakeDirs(dir); !s) bench::Die(s.error().message);

  Store store(dir, SecretKey::FromSecret("bench"));
  ScanRecord scan;
  scan.ConnID = kConnID;
  scan.Database = schema.Database;
  scan.TableCount = static_cast<int64_t>(schema.Tables.size());
  scan.AIModel = "deepseek-chat";
  scan.SchemaJSON = std::move(*text);
  if (auto s = store.SaveScan(scan); !s) bench::Die(s.error().message);

  // Written whole in the store's own file form: one call per user comment through the
  // store would rewrite the file thousands of times.
  CommentMap comments;
  size_t n = 0;
  for (const Table& t : schema.Tables) {
    for (const Column& c : t.Columns) {
      Comment& comment = comments[CommentKey(kConnID, schema.Database, t.Name, c.Name)];
      comment = Comment{kConnID,
                        schema.Database,
                        t.Name,
                        c.Name,
                        "AI 推断：" + c.Name + " 的含义",
                        n % 8 == 0 ? "人工修订：" + c.Name : ""};
      ++n;
    }
  }
  auto encoded = json::Encode(comments, json::Style::kIndented);
  if (!encoded) bench::Die(encoded.error().message);
  if (auto s = WriteFileAtomic(JoinPath(dir, "comments.json"), *encoded, 0644); !s) {
    bench::Die(s.error().message);
  }
  if (store.GetComments(kConnID, schema.Database).size() != comments.size() ||
      !store.GetScan(scan.ID)) {
    bench::Die("the seeded store does not read back");
  }
  bench::Report r;
  r.Num("scan_id", static_cast<double>(scan.ID));
  r.Num("tables", static_cast<double>(schema.Tables.size()));
  r.Num("comments", static_cast<double>(comments.size()));
  r.Print();
  return 0;
}

// Median seconds of `runs` calls of `step`.
template <class F>
double Time(int runs, F&& step) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step();
    times.push_back(bench::Seconds(start));
  }
  return bench::Median(times);
}

int Floor(const bench::Flags& flags) {
  const std::string dir = flags.Require("data-dir");
  const int64_t id = flags.Int("scan", 1);
  const int runs = flags.Int("runs", 9);
  Store store(dir, SecretKey::FromSecret("bench"));

  std::optional<ScanRecord> scan;
  CommentMap comments;
  auto read_once = [&] {
    scan = store.GetScan(id);
    if (!scan) bench::Die("no scan " + std::to_string(id) + " in " + dir);
    comments = store.GetComments(scan->ConnID, scan->Database);
  };
  // The memory of one read, before anything else has run in this process.
  const long rss_start = bench::StatusKiB("VmRSS");
  read_once();
  const long floor_peak = bench::StatusKiB("VmHWM");

  const double floor = Time(runs, read_once);
  const double read_scans = Time(runs, [&] { scan = store.GetScan(id); });
  const double read_comments =
      Time(runs, [&] { comments = store.GetComments(scan->ConnID, scan->Database); });

  Schema schema;
  const double decode_schema = Time(runs, [&] {
    schema = Schema{};
    if (auto s = json::DecodeText(scan->SchemaJSON, schema); !s) bench::Die(s.error().message);
  });
  size_t html_bytes = 0, md_bytes = 0;
  const double render_html = Time(runs, [&] {
    auto page = RenderHTML(schema, comments, scan->ConnID, "2024-01-01 00:00");
    if (!page) bench::Die(page.error().message);
    html_bytes = page->size();
  });
  const double render_md = Time(runs, [&] {
    md_bytes = RenderMarkdown(schema, scan->ConnID, comments, "2024-01-01 00:00").size();
  });

  auto file_size = [&dir](std::string_view name) {
    auto text = ReadFile(JoinPath(dir, name));
    return text ? static_cast<double>(text->size()) : 0.0;
  };
  bench::Report r;
  r.Num("runs", runs);
  r.Num("floor_seconds", floor);
  r.Num("rss_start_kib", static_cast<double>(rss_start));
  r.Num("floor_peak_rss_kib", static_cast<double>(floor_peak));
  r.Num("read_scans_seconds", read_scans);
  r.Num("read_comments_seconds", read_comments);
  r.Num("decode_schema_seconds", decode_schema);
  r.Num("render_html_seconds", render_html);
  r.Num("render_markdown_seconds", render_md);
  std::string scan_file = "scans/";  // built in steps: g++ 12 misreads "a" + to_string + "b"
  scan_file += std::to_string(id);
  scan_file += ".json";
  r.Num("scans_json_bytes", file_size(scan_file));
  r.Num("comments_json_bytes", file_size("comments.json"));
  r.Num("comments", static_cast<double>(comments.size()));
  r.Num("html_bytes", static_cast<double>(html_bytes));
  r.Num("markdown_bytes", static_cast<double>(md_bytes));
  r.Print();
  return 0;
}

// The export path of the service step by step, in one fresh process, with the memory
// high-water mark and the heap in use after each step: where the peak of an export comes
// from. The page decodes the whole stored schema and renders in memory; the dictionary
// reads the stored schema a table at a time and writes as it goes.
int Steps(const bench::Flags& flags) {
  const std::string dir = flags.Require("data-dir");
  const std::string doc = flags.Get("doc", "markdown");
  const int64_t id = flags.Int("scan", 1);
  Store store(dir, SecretKey::FromSecret("bench"));
  bench::Report r;
  auto mark = [&r](const std::string& step) {
    r.Num(step + "_hwm_kib", static_cast<double>(bench::StatusKiB("VmHWM")));
    // Heap bytes in use (not merely kept by the allocator): what the step holds on to.
    const struct mallinfo2 heap = mallinfo2();
    r.Num(step + "_live_kib", static_cast<double>(heap.uordblks + heap.hblkhd) / 1024);
  };
  mark("start");
  size_t bytes = 0;
  if (doc == "html") {
    auto scan = store.GetScan(id);
    if (!scan) bench::Die("no scan in " + dir);
    mark("get_scan");
    Schema schema;
    if (auto s = json::DecodeTaken(std::move(scan->SchemaJSON), schema); !s) {
      bench::Die(s.error().message);
    }
    mark("decode_schema");
    const CommentMap comments = store.GetComments(scan->ConnID, schema.Database);
    mark("get_comments");
    auto page = RenderHTML(schema, comments, scan->ConnID, "2024-01-01 00:00");
    if (!page) bench::Die(page.error().message);
    bytes = page->size();
    mark("render");
  } else {
    auto scan = store.OpenScan(id);
    if (!scan) bench::Die("no scan in " + dir);
    mark("open_scan");
    CommentIndex comments = store.GetCommentIndex(scan->record.ConnID, scan->record.Database);
    mark("comment_index");
    const std::string path = JoinPath(dir, "steps.md");
    auto generated = GenerateMarkdown(
        [&scan]() -> Result<std::unique_ptr<json::ByteSource>> { return scan->OpenSchema(); },
        [&comments](const std::string&) { return std::move(comments); }, path);
    if (!generated) bench::Die(generated.error().message);
    mark("render");
    auto text = ReadFile(path);
    bytes = text ? text->size() : 0;
    std::remove(path.c_str());
  }
  r.Text("doc", doc);
  r.Num("document_bytes", static_cast<double>(bytes));
  r.Print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) bench::Flags::Usage("usage: qelva_bench_export seed|floor --data-dir DIR ...");
  const std::string_view command = argv[1];
  const bench::Flags flags(argc, argv, 2);
  if (command == "seed") return Seed(flags);
  if (command == "floor") return Floor(flags);
  if (command == "steps") return Steps(flags);
  bench::Flags::Usage("unknown command " + std::string(command));
}
