// The real binary under load: ten scans at a time waiting on a slow chat-completion
// server while 200 clients read the health, scan and comment answers and save comments.
// Every answer must be right, every saved comment must read back, and the service's
// memory must come back down once the load ends. Prints the figures.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "integration/servers.h"
#include "json/json.h"
#include "support/chat_server.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
constexpr auto kLoadTime = std::chrono::seconds(8);
#else
constexpr bool kSanitized = false;
constexpr auto kLoadTime = std::chrono::seconds(25);
#endif
constexpr auto kWarmUpTime = std::chrono::seconds(4);
constexpr int kClients = 200;
constexpr int kScans = 10;
constexpr int kKeysPerClient = 4;
constexpr int kAiDelayMs = 2000;
// How far above its post-warm-up size the service may stay once the load has ended.
constexpr long kRssSlackKiB = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Counts shared by every client thread.
struct Tally {
  std::atomic<long> health = 0, scans = 0, comments = 0, saves = 0, scans_done = 0;
  std::atomic<long> errors = 0;
  std::mutex mu;
  std::vector<std::string> first_errors;  // GUARDED_BY(mu)

  long Requests() const { return health + scans + comments + saves; }
  void Error(std::string what) {
    ++errors;
    std::lock_guard lock(mu);
    if (first_errors.size() < 10) first_errors.push_back(std::move(what));
  }
};

std::string SaveBody(int client, int key, const std::string& text) {
  json::Writer w;
  w.BeginObject();
  w.Key("conn_id");
  w.Int(1);
  w.Key("database");
  w.String("qelva_shop");
  w.Key("table");
  w.String("load" + std::to_string(client));
  w.Key("column");
  w.String("c" + std::to_string(key));
  w.Key("comment");
  w.String(text);
  w.EndObject();
  return std::move(w).Finish().value();
}

// One client until `until`: a quarter of the clients ask for the health answer, a quarter
// for the scan list, a quarter for the comments, and a quarter save comments and read
// them back in turn. A client's comments (it is the only writer of those keys) must read
// back as last saved. `saved` ends holding them.
void RunClient(int port, int id, Clock::time_point until, Tally& tally,
               std::vector<std::string>& saved) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  std::mt19937 rng(static_cast<unsigned>(id) * 7919u + 1u);
  size_t scans_seen = 0;
  for (long n = 0; Clock::now() < until; ++n) {
    const int kind = id % 4 != 3 ? id % 4 : n % 2 == 0 ? 3 : 2;
    const std::string who = "client " + std::to_string(id) + ": ";
    if (kind == 0) {
      auto res = client.Get("/api/health");
      ++tally.health;
      if (!res || res->status != 200 || res->body != "{\"status\":\"ok\"}\n") {
        tally.Error(who + "health " + (res ? res->body : httplib::to_string(res.error())));
      }
    } else if (kind == 1) {
      auto res = client.Get("/api/scans");
      ++tally.scans;
      if (!res || res->status != 200) {
        tally.Error(who + "scans " + (res ? res->body.substr(0, 200) : "no answer"));
        continue;
      }
      auto doc = json::Document::Parse(res->body);
      simdjson::dom::array list;
      if (!doc || doc->Root().get(list) != simdjson::SUCCESS) {
        tally.Error(who + "scans not a list");
        continue;
      }
      // Scans are only ever added: each answer lists at least what the last one did.
      size_t count = 0;
      for (auto scan : list) {
        ++count;
        int64_t id_field = 0;
        std::string_view db;
        if (scan["id"].get(id_field) || id_field != static_cast<int64_t>(count) ||
            scan["database"].get(db) || db != "qelva_shop") {
          tally.Error(who + "scan record " + std::to_string(count) + " wrong");
          break;
        }
      }
      if (count < scans_seen) tally.Error(who + "scan list shrank");
      scans_seen = count;
    } else if (kind == 2) {
      auto res = client.Get("/api/comments?scan_id=1");
      ++tally.comments;
      if (!res || res->status != 200) {
        tally.Error(who + "comments " + (res ? res->body.substr(0, 200) : "no answer"));
        continue;
      }
      auto doc = json::Document::Parse(res->body);
      simdjson::dom::object map;
      if (!doc || doc->Root().get(map) != simdjson::SUCCESS) {
        tally.Error(who + "comments not an object");
        continue;
      }
      // Each comment saved and answered before is read back.
      for (int key = 0; key < kKeysPerClient; ++key) {
        if (saved[key].empty()) continue;
        std::string_view text;
        const std::string name = "load" + std::to_string(id) + ".c" + std::to_string(key);
        if (map[name]["user_comment"].get(text) || text != saved[key]) {
          tally.Error(who + "comment " + name + " reads back as '" + std::string(text) +
                      "', saved '" + saved[key] + "'");
        }
      }
    } else {
      const int key = static_cast<int>(rng() % kKeysPerClient);
      const std::string text = "注释 " + std::to_string(id) + "/" + std::to_string(n);
      auto res = client.Post("/api/comments/save", SaveBody(id, key, text), "application/json");
      ++tally.saves;
      if (!res || res->status != 200 || res->body != "{\"ok\":\"saved\"}\n") {
        tally.Error(who + "save " + (res ? res->body : "no answer"));
        continue;
      }
      saved[key] = text;
    }
  }
}

// One scan after another until `until`, each answered 200 with a meaning for every table.
void RunScans(int port, Clock::time_point until, Tally& tally) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(300, 0);
  while (Clock::now() < until) {
    auto res = client.Post("/api/scan", "conn_id=1&database=qelva_shop",
                           "application/x-www-form-urlencoded");
    if (!res || res->status != 200) {
      tally.Error("scan " + (res ? std::to_string(res->status) + " " + res->body.substr(0, 200)
                                 : "no answer"));
      continue;
    }
    auto doc = json::Document::Parse(res->body);
    simdjson::dom::object ai;
    size_t tables = 0;
    if (doc && doc->Root()["ai"].get(ai) == simdjson::SUCCESS) {
      for (auto [table, meanings] : ai) {
        if (meanings["_error"].error() == simdjson::SUCCESS) break;
        ++tables;
      }
    }
    if (tables != 6) tally.Error("scan answered without every table's meanings");
    ++tally.scans_done;
  }
}

// Runs the scanners and clients until `length` has passed; returns the clients' saves.
std::vector<std::vector<std::string>> RunLoad(int port, Clock::duration length, Tally& tally) {
  const auto until = Clock::now() + length;
  std::vector<std::vector<std::string>> saved(kClients, std::vector<std::string>(kKeysPerClient));
  std::vector<std::thread> threads;
  for (int i = 0; i < kScans; ++i) threads.emplace_back(RunScans, port, until, std::ref(tally));
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back(RunClient, port, i, until, std::ref(tally), std::ref(saved[i]));
  }
  for (auto& t : threads) t.join();
  return saved;
}

TEST(Load, ScansInProgressAndTwoHundredClients) {
  QELVA_REQUIRE_SERVER(mysql, testenv::MySqlParams);
  testing::ChatServer chat(kScans * 5 + 14);
  chat.SetDefaultReply(testing::ChatReply::Meanings().Delayed(kAiDelayMs));
  testing::TempDir dir;
  testing::ServiceOptions options;
  options.work_dir = dir.path();
  options.data_dir = dir.file("data");
  options.env = {{"DEEPSEEK_BASE", chat.BaseURL()}};
  testing::ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.log();
  const pid_t pid = service.pid();

  // A connection and one scan without a key (stored at once) for the comments to hang on.
  auto client = service.Client();
  json::Writer w;
  w.BeginObject();
  for (auto [key, value] : {std::pair{"name", "load"},
                            {"host", mysql.host.c_str()},
                            {"port", mysql.port.c_str()},
                            {"user", mysql.user.c_str()},
                            {"password", mysql.password.c_str()}}) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
  ASSERT_EQ(client.Post("/api/connections/save", std::move(w).Finish().value(), "application/json")
                ->status,
            200);
  ASSERT_EQ(
      client
          .Post("/api/scan", "conn_id=1&database=qelva_shop", "application/x-www-form-urlencoded")
          ->status,
      206);
  ASSERT_EQ(
      client.Post("/api/settings", R"({"ai_key":"sk-load-test-key"})", "application/json")->status,
      200);

  // A short round of the same load first, so the baseline holds what a loaded service
  // keeps anyway (threads' stacks, allocator pools).
  Tally warm;
  RunLoad(service.port(), kWarmUpTime, warm);
  ASSERT_EQ(warm.errors, 0) << warm.first_errors.front();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long baseline = testing::VmRssKiB(pid);

  std::atomic<bool> sampling = true;
  long peak = 0;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, testing::VmRssKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  Tally tally;
  const auto started = Clock::now();
  const auto saved = RunLoad(service.port(), kLoadTime, tally);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = testing::VmRssKiB(pid);

  std::printf(
      "load: %ld requests in %.1f s (%.0f/s): health %ld, scans %ld, comments %ld, saves %ld; "
      "%ld scans completed with AI meanings, max %d AI requests at once; %ld errors\n"
      "load: service RSS %ld MiB after warm-up, %ld MiB at peak, %ld MiB after the load\n",
      tally.Requests(), seconds, tally.Requests() / seconds, tally.health.load(),
      tally.scans.load(), tally.comments.load(), tally.saves.load(), tally.scans_done.load(),
      chat.MaxInFlight(), tally.errors.load(), baseline / 1024, peak / 1024, after / 1024);

  EXPECT_EQ(tally.errors, 0) << tally.first_errors.front();
  EXPECT_GE(tally.scans_done, kScans);
  EXPECT_GE(chat.MaxInFlight(), kScans);  // the scans did overlap the load
  ASSERT_TRUE(service.Alive()) << service.log();

  // Every comment saved and answered is stored with its last text.
  auto final_comments = client.Get("/api/comments?scan_id=1");
  ASSERT_TRUE(final_comments && final_comments->status == 200);
  auto doc = json::Document::Parse(final_comments->body);
  ASSERT_TRUE(doc.has_value());
  long checked = 0;
  for (int id = 0; id < kClients; ++id) {
    for (int key = 0; key < kKeysPerClient; ++key) {
      if (saved[id][key].empty()) continue;
      std::string_view text;
      const std::string name = "load" + std::to_string(id) + ".c" + std::to_string(key);
      ASSERT_EQ(doc->Root()[name]["user_comment"].get(text), simdjson::SUCCESS) << name;
      EXPECT_EQ(text, saved[id][key]) << name;
      ++checked;
    }
  }
  EXPECT_GE(checked, kClients / 4);  // every saving client kept at least one comment

  if (!kSanitized) {  // a sanitizer's own bookkeeping grows with the work done
    EXPECT_LE(after, baseline + kRssSlackKiB)
        << "the service kept " << (after - baseline) / 1024 << " MiB after the load";
  }
}

}  // namespace
}  // namespace qelva
