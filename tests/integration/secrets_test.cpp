// A stored password and the AI key never show in the clear: a whole run of the real
// binary (a connection to a MariaDB account with its own password, the AI key set, scans
// with and without it, both exports, failures that carry driver and provider messages),
// with every answer, the service's log, the exported files and every file it wrote
// searched for the two secrets. The files that hold them are private to their owner.
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "base/files.h"
#include "integration/bodies.h"
#include "integration/servers.h"
#include "json/json.h"
#include "support/chat_server.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", rd() & 0xff);
    out += b;
  }
  return out;
}

// A MariaDB account that can read the fixture database, dropped again at the end.
class ProbeAccount final {
 public:
  ProbeAccount(const sql::ConnectParams& admin, std::string user, std::string password)
      : admin_(admin), user_(std::move(user)) {
    auto conn = sql::Conn::Open(sql::Driver::kMySql, admin_);
    if (!conn) return;
    for (const char* host : {"%", "127.0.0.1", "localhost"}) {
      const std::string account = "'" + user_ + "'@'" + host + "'";
      ok_ = conn->Query("CREATE USER " + account + " IDENTIFIED BY '" + password + "'") &&
            conn->Query("GRANT SELECT ON qelva_shop.* TO " + account);
      if (!ok_) return;
    }
  }
  ~ProbeAccount() {
    auto conn = sql::Conn::Open(sql::Driver::kMySql, admin_);
    if (!conn) return;
    for (const char* host : {"%", "127.0.0.1", "localhost"}) {
      (void)conn->Query("DROP USER IF EXISTS '" + user_ + "'@'" + host + "'");
    }
  }
  bool ok() const { return ok_; }

 private:
  const sql::ConnectParams admin_;
  const std::string user_;
  bool ok_ = false;
};

TEST(Secrets, NeverInAnswersLogsExportsOrFilesInTheClear) {
  QELVA_REQUIRE_SERVER(mysql, testenv::MySqlParams);
  auto pg = testenv::PgParams();
  const std::string password = "Pw-" + RandomHex(12) + "-probe";
  const std::string ai_key = "sk-" + RandomHex(16);
  const std::string user = "qelva_probe_" + RandomHex(4);
  ProbeAccount account(mysql, user, password);
  ASSERT_TRUE(account.ok());

  testing::ChatServer chat;
  chat.SetReply("customers", testing::ChatReply::Status(401, R"({"error":"invalid key"})"));
  testing::TempDir dir;
  testing::ServiceOptions options;
  options.work_dir = dir.path();
  options.data_dir = dir.file("data");
  options.env = {{"DEEPSEEK_BASE", chat.BaseURL()}};
  options.umask = 0;  // the private files must not depend on the caller's umask
  testing::ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.log();
  auto client = service.Client();

  // Every answer, headers and body, as the browser would receive it.
  std::vector<std::pair<std::string, std::string>> answers;
  auto keep = [&](const std::string& what, const httplib::Result& res, int status) {
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status, status) << what << ": " << res->body.substr(0, 300);
    std::string text;
    for (const auto& [name, value] : res->headers) text += name + ": " + value + "\n";
    answers.emplace_back(what, text + "\n" + res->body);
  };
  auto post_json = [&](const std::string& path, const std::string& body, int status) {
    keep("POST " + path + " " + body.substr(0, 40), client.Post(path, body, "application/json"),
         status);
  };
  auto get = [&](const std::string& path, int status) {
    keep("GET " + path, client.Get(path), status);
  };
  auto scan = [&](int status) {
    keep("POST /api/scan",
         client.Post("/api/scan", "conn_id=1&database=qelva_shop",
                     "application/x-www-form-urlencoded"),
         status);
  };

  // The connection: refused with the driver's messages, tested, saved, listed, tested
  // again with the stored password.
  const sql::ConnectParams wrong_user{mysql.host, mysql.port, user + "_x", password, ""};
  post_json("/api/connections/test",
            testenv::ConnectionBody("probe", "mysql", wrong_user, wrong_user.password, 0), 400);
  if (pg) {
    const sql::ConnectParams pg_probe{pg->host, pg->port, user, password, ""};
    post_json("/api/connections/test",
              testenv::ConnectionBody("probe", "postgresql", pg_probe, pg_probe.password, 0), 400);
  }
  sql::ConnectParams good{mysql.host, mysql.port, user, password, ""};
  post_json("/api/connections/test",
            testenv::ConnectionBody("probe", "mysql", good, good.password, 0), 200);
  post_json("/api/connections/save",
            testenv::ConnectionBody("probe", "mysql", good, good.password, 0), 200);
  get("/api/connections", 200);
  sql::ConnectParams no_password = good;
  no_password.password.clear();
  post_json("/api/connections/test",
            testenv::ConnectionBody("probe", "mysql", no_password, no_password.password, 1), 200);
  post_json("/api/connections/save",
            testenv::ConnectionBody("probe", "mysql", no_password, no_password.password, 1),
            200);  // keeps it
  // Bodies that cannot be read, the password inside them.
  post_json("/api/connections/save", R"({"password":")" + password + R"(","port":5})", 400);
  post_json("/api/connections/save", R"({"password":")" + password, 400);
  get("/api/databases?conn_id=1", 200);

  // A scan without a key, then the key set and a scan with it.
  scan(206);
  get("/api/settings", 200);
  post_json("/api/settings", R"({"ai_key":")" + ai_key + R"("})", 200);
  post_json("/api/settings", R"({"ai_key":")" + ai_key + R"(","ai_model":5)", 200);
  get("/api/settings", 200);
  scan(200);
  ASSERT_GT(chat.RequestCount(), 0u);
  EXPECT_EQ(chat.Requests().front().Header("Authorization").value_or(""), "Bearer " + ai_key);

  // Everything read back.
  get("/api/scans", 200);
  get("/api/scans?conn_id=1", 200);
  get("/api/schema?scan_id=2", 200);
  get("/api/comments?scan_id=2", 200);
  post_json(
      "/api/comments/save",
      R"({"conn_id":1,"database":"qelva_shop","table":"orders","column":"id","comment":"主键"})",
      200);
  get("/api/diff?scan_a=1&scan_b=2", 200);
  for (const char* kind : {"html", "markdown"}) {
    for (const char* id : {"1", "2"}) get(std::string("/api/export/") + kind + "/" + id, 200);
  }
  get("/", 200);
  get("/api/health", 200);
  ASSERT_TRUE(service.Alive()) << service.log();
  const std::string log = service.log();

  const std::pair<const char*, std::string> secrets[] = {{"password", password},
                                                         {"AI key", ai_key}};
  for (const auto& [name, secret] : secrets) {
    for (const auto& [what, text] : answers) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "the " << name << " is in " << what;
    }
    EXPECT_EQ(log.find(secret), std::string::npos) << "the " << name << " is in the log";
    // Every file the service wrote: store files, config.json, exports.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string content = ReadFile(entry.path().string()).value_or("");
      EXPECT_EQ(content.find(secret), std::string::npos)
          << "the " << name << " is in " << entry.path();
    }
  }
  // The exports were written, and they are among the files searched.
  EXPECT_TRUE(std::filesystem::exists(dir.file("data/exports/2/index.html")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("data/exports/2/data_dictionary.md")));

  // The two files that hold secrets (in protected form) are private, whatever the umask.
  for (const std::string& path : {dir.file("data/connections.json"), dir.file("config.json")}) {
    std::error_code ec;
    const auto perms = std::filesystem::status(path, ec).permissions();
    ASSERT_FALSE(ec) << path;
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << path;
  }
}

}  // namespace
}  // namespace qelva
