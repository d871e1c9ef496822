// The real binary killed with SIGKILL at random moments while several clients save
// connections and comments and scan the MariaDB test database: after every kill each store
// file decodes whole and holds every write that was answered before the kill, and the
// next start carries on from it, clearing away the temporary files of the writes the kill
// cut off. Then writes that fail for want of space (a file-size
// limit): each is reported and leaves the old file whole.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "integration/bodies.h"
#include "integration/servers.h"
#include "store/records.h"
#include "store/scan_archive.h"
#include "store/secrets.h"
#include "store/store.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKills = 40;  // a sanitized binary starts and writes several times slower
#else
constexpr int kKills = 200;
#endif
constexpr int kKillsPerDataDir = 25;  // then a fresh directory, so the files stay small

std::string CommentBody(int64_t conn_id, std::string_view database, std::string_view table,
                        std::string_view column, std::string_view text) {
  json::Writer w;
  w.BeginObject();
  w.Key("conn_id");
  w.Int(conn_id);
  w.Key("database");
  w.String(database);
  w.Key("table");
  w.String(table);
  w.Key("column");
  w.String(column);
  w.Key("comment");
  w.String(text);
  w.EndObject();
  return std::move(w).Finish().value();
}

// A store file decoded strictly; a missing file is empty. Fails the test on a torn file.
template <class T>
T DecodeStoreFile(const std::string& path) {
  T out{};
  auto text = ReadFile(path);
  if (!text) {
    EXPECT_EQ(text.error().kind, ErrorKind::kNotFound) << text.error().message;
    return out;
  }
  auto decoded = json::DecodeText(*text, out);
  EXPECT_TRUE(decoded.has_value())
      << path << " does not decode: " << (decoded ? "" : decoded.error().message) << "\n"
      << text->substr(0, 300);
  return out;
}

// What the clients saw answered, over every run on one data directory.
struct Acknowledged {
  std::mutex mu;
  std::set<std::string> conn_names;             // connections saved
  std::map<std::string, std::string> comments;  // comment key -> text
  int scans = 0;                                // scans answered 206
  std::vector<std::string> unexpected;          // answers that are no answer to give
  int unanswered = 0;                           // requests cut off by the kill
};

// Every file in `dir` whose name holds ".tmp-": temporary files of writes.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

constexpr int64_t kCommentConn = 7;
constexpr std::string_view kCommentDb = "crashdb";

class CrashSafety : public ::testing::Test {
 protected:
  // Checks the files of `data_dir` against everything acknowledged so far.
  void CheckFiles(const std::string& data_dir, const std::string& secret, Acknowledged& acks,
                  int64_t fixture_id, int kill) {
    SCOPED_TRACE("after kill " + std::to_string(kill));
    const SecretKey key = SecretKey::FromSecret(secret);
    auto conns = DecodeStoreFile<std::vector<Connection>>(data_dir + "/connections.json");
    std::set<std::string> names;
    std::set<int64_t> ids;
    for (const auto& c : conns) {
      names.insert(c.Name);
      EXPECT_TRUE(ids.insert(c.ID).second) << "id " << c.ID << " stored twice";
      // Every stored password opens to the one sent with it.
      if (c.ID != fixture_id) {
        EXPECT_EQ(decryptPassword(key, c.Password), "pw-" + c.Name);
      }
    }
    for (const auto& name : acks.conn_names) {
      EXPECT_TRUE(names.contains(name)) << "acknowledged connection lost: " << name;
    }

    auto comments = DecodeStoreFile<CommentMap>(data_dir + "/comments.json");
    for (const auto& [key_text, text] : acks.comments) {
      auto it = comments.find(key_text);
      if (it == comments.end()) {
        ADD_FAILURE() << "acknowledged comment lost: " << key_text;
        continue;
      }
      EXPECT_EQ(it->second.UserComment, text) << key_text;
    }

    // The scan index and every scan file it names decode completely.
    const auto index = DecodeStoreFile<ScanIndex>(data_dir + "/scans/index.json");
    std::vector<ScanRecord> scans;
    for (const ScanRecord& listed : index.scans) {
      scans.push_back(
          DecodeStoreFile<ScanRecord>(data_dir + "/scans/" + std::to_string(listed.ID) + ".json"));
    }
    EXPECT_GE(static_cast<int>(scans.size()), acks.scans) << "acknowledged scans lost";
    for (size_t i = 0; i < scans.size(); ++i) {
      EXPECT_EQ(scans[i].ID, static_cast<int64_t>(i) + 1);
      EXPECT_EQ(scans[i].Database, "qelva_shop");
      EXPECT_EQ(scans[i].TableCount, 6);
      Schema schema;
      EXPECT_TRUE(json::DecodeText(scans[i].SchemaJSON, schema).has_value()) << "scan " << i + 1;
    }
  }
};

TEST_F(CrashSafety, KilledServiceKeepsEveryAnsweredWrite) {
  QELVA_REQUIRE_SERVER(mysql, testenv::MySqlParams);
  std::mt19937 rng(std::random_device{}());
  const auto started = std::chrono::steady_clock::now();

  int kills = 0;
  int total_acked = 0;
  int total_unanswered = 0;
  size_t leftovers = 0;
  while (kills < kKills) {
    testing::TempDir dir;
    const std::string data_dir = dir.file("data");
    testing::ServiceOptions options;
    options.work_dir = dir.path();
    options.data_dir = data_dir;
    testing::ServiceProcess service(options);
    Acknowledged acks;

    // The connection the scans use, saved before the first kill of this directory.
    ASSERT_TRUE(service.Start()) << service.log();
    int64_t fixture_id = 0;
    {
      auto client = service.Client();
      auto saved = client.Post("/api/connections/save",
                               testenv::ConnectionBody("fixture", "mysql", mysql, mysql.password),
                               "application/json");
      ASSERT_TRUE(saved && saved->status == 200);
      auto doc = json::Document::Parse(saved->body);
      ASSERT_TRUE(doc.has_value());
      fixture_id = int64_t(doc->Root()["id"]);
      acks.conn_names.insert("fixture");
    }

    for (int round = 0; round < kKillsPerDataDir && kills < kKills; ++round) {
      if (round > 0) {
        ASSERT_TRUE(service.Start()) << service.log();
        // The new start cleared away what the killed writes left.
        EXPECT_EQ(TempFiles(data_dir), std::vector<std::string>{});
      }
      const int port = service.port();
      std::atomic<bool> stop = false;
      auto worker = [&](int kind, int index) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        for (int n = 0; !stop; ++n) {
          const std::string tag =
              std::to_string(kills) + "-" + std::to_string(index) + "-" + std::to_string(n);
          std::string name, key_text, text;
          auto send = [&]() -> httplib::Result {
            if (kind == 0) {
              name = "c" + tag;
              sql::ConnectParams p{"127.0.0.1", "3306", "u", "pw-" + name, ""};
              return client.Post("/api/connections/save",
                                 testenv::ConnectionBody(name, "mysql", p, p.password),
                                 "application/json");
            }
            if (kind == 1) {
              const std::string table = "t" + std::to_string(index);
              const std::string column = "col" + tag;
              key_text = CommentKey(kCommentConn, kCommentDb, table, column);
              text = "注释 " + tag;
              return client.Post("/api/comments/save",
                                 CommentBody(kCommentConn, kCommentDb, table, column, text),
                                 "application/json");
            }
            return client.Post("/api/scan",
                               "conn_id=" + std::to_string(fixture_id) + "&database=qelva_shop",
                               "application/x-www-form-urlencoded");
          };
          const httplib::Result res = send();
          std::lock_guard lock(acks.mu);
          if (!res) {  // cut off by the kill: this write may or may not have been kept
            ++acks.unanswered;
            return;
          }
          const int want = kind == 2 ? 206 : 200;
          if (res->status != want) {
            acks.unexpected.push_back(std::to_string(res->status) + " " + res->body);
            return;
          }
          if (kind == 0) acks.conn_names.insert(name);
          if (kind == 1) acks.comments[key_text] = text;
          if (kind == 2) ++acks.scans;
        }
      };
      std::vector<std::thread> workers;
      for (int i = 0; i < 6; ++i) workers.emplace_back(worker, i % 3, i);

      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 250000));
      ASSERT_TRUE(service.Alive()) << "the service ended before the kill:\n" << service.log();
      const int status = service.Kill(SIGKILL);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      stop = true;
      for (auto& t : workers) t.join();
      ++kills;

      ASSERT_TRUE(acks.unexpected.empty()) << acks.unexpected.front();
      leftovers += TempFiles(data_dir).size();  // writes cut off by the kill
      CheckFiles(data_dir, options.secret, acks, fixture_id, kills);
      if (HasFailure()) return;
    }
    total_acked += static_cast<int>(acks.conn_names.size() + acks.comments.size()) + acks.scans;
    total_unanswered += acks.unanswered;
    // The last state, read through a restarted service, holds the same writes.
    ASSERT_TRUE(service.Start()) << service.log();
    auto client = service.Client();
    auto listed = client.Get("/api/connections");
    ASSERT_TRUE(listed && listed->status == 200);
    std::vector<Connection> conns;
    ASSERT_TRUE(json::DecodeText(listed->body, conns).has_value());
    EXPECT_GE(conns.size(), acks.conn_names.size());
    EXPECT_EQ(TempFiles(data_dir), std::vector<std::string>{});
    service.Kill(SIGKILL);
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  std::printf(
      "crash safety: %d kills survived, %d writes acknowledged, %d cut off, %zu temporary "
      "files left by kills and removed at the next start, %.1f s\n",
      kills, total_acked, total_unanswered, leftovers, seconds.count());
}

// A file-size limit makes a write fail part way, as a full disk does. The write is
// reported (500 with the file system's reason), the old file stays whole, nothing is left
// behind, and the service goes on answering and writing what fits.
TEST_F(CrashSafety, WriteBeyondTheSpaceLeftIsReportedAndLeavesTheOldFile) {
  QELVA_REQUIRE_SERVER(mysql, testenv::MySqlParams);
  testing::TempDir dir;
  const std::string data_dir = dir.file("data");
  testing::ServiceOptions options;
  options.work_dir = dir.path();
  options.data_dir = data_dir;
  options.file_size_limit = 48 * 1024;
  // A scan adds one small record to the scan index (its own file is written beside it):
  // the index starts near the limit so that a few scans reach it.
  {
    ScanIndex index;
    index.next_id = 100;
    for (int64_t id = 1; id <= 40; ++id) {
      ScanRecord padding;
      padding.ID = id;
      padding.AIModel = std::string(1000, 'm');
      index.scans.push_back(padding);
    }
    ASSERT_TRUE(MakeDirs(data_dir + "/scans"));
    ASSERT_TRUE(WriteFileAtomic(data_dir + "/scans/index.json", json::Encode(index).value(), 0644));
  }
  testing::ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.log();
  auto client = service.Client();
  ASSERT_EQ(client
                .Post("/api/connections/save",
                      testenv::ConnectionBody("fixture", "mysql", mysql, mysql.password),
                      "application/json")
                ->status,
            200);

  const std::string filler(3000, 'x');
  int n = 0;
  struct Case {
    const char* file;
    std::function<httplib::Result()> write;  // one more write that makes the file grow
  };
  const Case cases[] = {
      {"connections.json",
       [&] {
         sql::ConnectParams p{"127.0.0.1", "3306", "u", "pw", ""};
         return client.Post(
             "/api/connections/save",
             testenv::ConnectionBody(filler + std::to_string(++n), "mysql", p, p.password),
             "application/json");
       }},
      {"comments.json",
       [&] {
         const std::string column = "c" + std::to_string(++n);
         return client.Post("/api/comments/save", CommentBody(1, "db", "t", column, filler),
                            "application/json");
       }},
      {"scans/index.json",
       [&] {
         return client.Post("/api/scan", "conn_id=1&database=qelva_shop",
                            "application/x-www-form-urlencoded");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = data_dir + "/" + c.file;
    std::string before;
    int answered = 0;
    // Writes until one fails; returns that answer.
    auto fill = [&]() -> httplib::Result {
      for (;;) {
        httplib::Result res = c.write();
        if (!res || res->status >= 300 || ++answered >= 100) return res;
        before = ReadFile(path).value();
      }
    };
    const httplib::Result res = fill();
    ASSERT_TRUE(res);
    EXPECT_GT(answered, 2);
    EXPECT_EQ(res->status, 500);
    EXPECT_NE(res->body.find("file too large"), std::string::npos) << res->body;
    EXPECT_EQ(ReadFile(path).value(), before) << "the old file changed";
    EXPECT_EQ(TempFiles(data_dir), std::vector<std::string>{});
    ASSERT_TRUE(service.Alive());
  }

  // The service still reads everything and writes what fits: a deletion shrinks the file.
  auto listed = client.Get("/api/connections");
  ASSERT_TRUE(listed);
  std::vector<Connection> conns;
  ASSERT_TRUE(json::DecodeText(listed->body, conns).has_value());
  ASSERT_GT(conns.size(), 3u);
  auto deleted = client.Post("/api/connections/delete", "id=" + std::to_string(conns.back().ID),
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  auto health = client.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // A settings change whose file cannot be written leaves the old config.json whole.
  ASSERT_EQ(
      client.Post("/api/settings", R"({"ai_model":"model-kept"})", "application/json")->status,
      200);
  const std::string config_before = ReadFile(dir.file("config.json")).value();
  const std::string long_prompt(64 * 1024, 'p');
  auto big = client.Post("/api/settings", R"({"system_prompt":")" + long_prompt + R"("})",
                         "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(ReadFile(dir.file("config.json")).value(), config_before);
  EXPECT_EQ(TempFiles(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelva
