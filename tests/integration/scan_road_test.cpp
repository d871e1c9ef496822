// The scan road over HTTP against the real test servers and the chat-completion test
// server: connections, database lists, scans with and without an AI key, stored scans,
// schemas and comments.
#include <future>

#include <gtest/gtest.h>

#include "base/files.h"
#include "integration/bodies.h"
#include "integration/servers.h"
#include "support/chat_server.h"
#include "support/service_fixture.h"

namespace qelva {
namespace {

json::Document Parse(const std::string& body) {
  auto doc = json::Document::Parse(body);
  EXPECT_TRUE(doc.has_value()) << body;
  return std::move(*doc);
}

class ScanRoad : public ::testing::Test {
 protected:
  // Settings that send the AI requests to the chat test server, with `ai_key` (empty: none).
  Config BaseConfig(std::string ai_key = "") {
    Config c;
    c.AIBaseURL = chat_.BaseURL();
    c.AIModel = "model-a";
    c.SystemPrompt = "prompt";
    c.AIKey = std::move(ai_key);
    return c;
  }

  // Saves `server` as the service's first connection ("测试库").
  static bool SaveConnection(httplib::Client& client, const std::string& db_type,
                             const sql::ConnectParams& server) {
    auto saved = client.Post("/api/connections/save",
                             testenv::ConnectionBody("测试库", db_type, server, server.password),
                             "application/json");
    return saved && saved->status == 200;
  }

  testing::ChatServer chat_;
};

TEST_F(ScanRoad, MariaDbFromConnectionToCorrectedComments) {
  QELVA_REQUIRE_SERVER(mysql, testenv::MySqlParams);
  testing::ServiceFixture service(BaseConfig());
  auto client = service.Client();

  // A wrong password is refused with the server's own message.
  auto bad =
      client.Post("/api/connections/test",
                  testenv::ConnectionBody("测试库", "mysql", mysql, "wrong"), "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("Access denied"), std::string::npos) << bad->body;

  auto saved =
      client.Post("/api/connections/save",
                  testenv::ConnectionBody("测试库", "", mysql, mysql.password), "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200);
  // The stored password is used when a test of a saved connection leaves it empty.
  auto ok = client.Post("/api/connections/test",
                        R"({"id":1,"db_type":"mysql","host":")" + mysql.host + R"(","port":")" +
                            mysql.port + R"(","user":")" + mysql.user + R"("})",
                        "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "{\"ok\":\"连接成功\"}\n");

  auto dbs = client.Get("/api/databases?conn_id=1");
  ASSERT_TRUE(dbs);
  EXPECT_EQ(dbs->status, 200);
  EXPECT_NE(dbs->body.find("\"qelva_shop\""), std::string::npos);
  for (const char* hidden :
       {"\"mysql\"", "\"sys\"", "\"information_schema\"", "\"performance_schema\""}) {
    EXPECT_EQ(dbs->body.find(hidden), std::string::npos) << hidden;
  }
  auto missing = client.Get("/api/databases?conn_id=9");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"error\":\"连接不存在\"}\n");

  // Without a key: 206, the scan stored with the model name, no comments.
  auto first = client.Post("/api/scan", "conn_id=1&database=qelva_shop",
                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 206);
  EXPECT_TRUE(first->body.starts_with(
      "{\"ai_error\":\"未配置 AI API Key\",\"schema\":{\"database\":\"qelva_shop\",\"tables\":["));
  EXPECT_EQ(chat_.RequestCount(), 0u);
  EXPECT_FALSE(ReadFile(service.DataFile("comments.json")).has_value());
  auto stored = service.store().GetScan(1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->AIModel, "model-a");
  EXPECT_EQ(stored->Database, "qelva_shop");

  // With a key: 200, meanings per table, a failing table under "_error".
  auto set = client.Post("/api/settings", R"({"ai_key":"sk-test-123456"})", "application/json");
  ASSERT_TRUE(set);
  chat_.SetReply("customers", testing::ChatReply::Status(500, "boom"));
  // The body wins over the query string.
  auto second = client.Post("/api/scan?database=nothing", "conn_id=1&database=qelva_shop",
                            "application/x-www-form-urlencoded");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200) << second->body.substr(0, 300);
  auto doc = Parse(second->body);
  auto ai = doc.Root()["ai"];
  ASSERT_FALSE(ai.error());
  // A 500 is asked three times in all; the text names the last status.
  EXPECT_EQ(std::string_view(ai["customers"]["_error"]),
            "AI 请求失败: boom (HTTP 500，共尝试 3 次)");
  // Two members, "ai" then "schema", the schema exactly as the scan record keeps it.
  const auto answered = service.store().GetScan(2);
  ASSERT_TRUE(answered.has_value());
  const size_t schema_at = second->body.find(",\"schema\":");
  EXPECT_EQ(second->body.substr(schema_at), ",\"schema\":" + answered->SchemaJSON + "}\n");
  EXPECT_EQ(std::string_view(ai["empty_table"]["id"]), "含义:id");
  for (const auto& req : chat_.Requests()) {
    EXPECT_EQ(req.Header("Authorization").value_or(""), "Bearer sk-test-123456");
  }

  // The stored schema reads back as the one answered.
  auto schema = client.Get("/api/schema?scan_id=2");
  ASSERT_TRUE(schema);
  const std::string scanned = std::string(simdjson::minify(doc.Root()["schema"]));
  auto schema_doc = Parse(schema->body);
  EXPECT_EQ(std::string_view(schema_doc.Root()["database"]), "qelva_shop");
  EXPECT_EQ(int64_t(schema_doc.Root()["conn_id"]), 1);
  EXPECT_EQ(simdjson::minify(schema_doc.Root()["tables"]),
            simdjson::minify(doc.Root()["schema"]["tables"]));
  auto scans = client.Get("/api/scans?conn_id=1");
  ASSERT_TRUE(scans);
  auto scans_doc = Parse(scans->body);
  EXPECT_EQ(simdjson::dom::array(scans_doc.Root()).size(), 2u);

  // Comments: the AI meanings, then a correction beside them.
  auto comments = client.Get("/api/comments?scan_id=2");
  ASSERT_TRUE(comments);
  EXPECT_NE(
      comments->body.find(
          R"("empty_table.id":{"conn_id":1,"database":"qelva_shop","table":"empty_table","column":"id","ai_comment":"含义:id","user_comment":""})"),
      std::string::npos)
      << comments->body.substr(0, 400);
  EXPECT_EQ(comments->body.find("\"customers."), std::string::npos);  // its request failed
  auto fix = client.Post(
      "/api/comments/save",
      R"({"conn_id":1,"database":"qelva_shop","table":"empty_table","column":"id","comment":"主键 \"<&>\""})",
      "application/json");
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->body, "{\"ok\":\"saved\"}\n");
  // Every scan of that database shares the comments.
  auto again = client.Get("/api/comments?scan_id=1");
  ASSERT_TRUE(again);
  EXPECT_NE(
      again->body.find(R"("ai_comment":"含义:id","user_comment":"主键 \"\u003c\u0026\u003e\"")"),
      std::string::npos);
}

TEST_F(ScanRoad, PostgresScanAndFailures) {
  QELVA_REQUIRE_SERVER(pg, testenv::PgParams);
  testing::ServiceFixture service(BaseConfig("sk-pg"));
  auto client = service.Client();
  ASSERT_TRUE(SaveConnection(client, "postgresql", pg));

  auto scan = client.Post("/api/scan", "conn_id=1&database=qelva_shop",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->status, 200);
  EXPECT_GT(chat_.RequestCount(), 0u);
  EXPECT_EQ(service.store().ListScans(1).size(), 1u);

  // A database that does not exist fails the scan and stores nothing.
  auto missing_db = client.Post("/api/scan", "conn_id=1&database=no_such_db",
                                "application/x-www-form-urlencoded");
  ASSERT_TRUE(missing_db);
  EXPECT_EQ(missing_db->status, 500);
  EXPECT_NE(missing_db->body.find("no_such_db"), std::string::npos) << missing_db->body;
  EXPECT_EQ(service.store().ListScans(0).size(), 1u);

  auto no_conn =
      client.Post("/api/scan", "database=qelva_shop", "application/x-www-form-urlencoded");
  ASSERT_TRUE(no_conn);
  EXPECT_EQ(no_conn->status, 404);
  EXPECT_EQ(no_conn->body, "{\"error\":\"连接不存在\"}\n");

  // Every request failing still answers 200, each table under "_error".
  chat_.SetDefaultReply(testing::ChatReply::Content("not json"));
  auto failing = client.Post("/api/scan", "conn_id=1&database=qelva_shop",
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 200);
  auto doc = Parse(failing->body);
  for (auto [table, entry] : simdjson::dom::object(doc.Root()["ai"])) {
    std::string_view error = entry["_error"];
    EXPECT_TRUE(error.starts_with("AI 返回解析失败: ")) << table;
    EXPECT_TRUE(error.ends_with("; raw=not json")) << table;
  }
}

// A settings change while a scan waits for the AI leaves that scan on the client it took;
// the model recorded is the one configured when the scan is stored.
TEST_F(ScanRoad, SettingsChangeDuringAScanKeepsItsClient) {
  QELVA_REQUIRE_SERVER(mysql, testenv::MySqlParams);
  testing::ServiceFixture service(BaseConfig("sk-old"));
  auto client = service.Client();
  ASSERT_TRUE(SaveConnection(client, "mysql", mysql));

  chat_.Hold(true);
  auto scan = std::async(std::launch::async, [&service] {
    auto c = service.Client();
    auto res =
        c.Post("/api/scan", "conn_id=1&database=qelva_shop", "application/x-www-form-urlencoded");
    return res ? res->status : -1;
  });
  ASSERT_TRUE(chat_.WaitForArrivals(1, std::chrono::seconds(30)));
  auto set = client.Post("/api/settings", R"({"ai_key":"sk-new-key-0000","ai_model":"model-b"})",
                         "application/json");
  ASSERT_TRUE(set);
  chat_.Hold(false);
  chat_.Release(1000);
  ASSERT_EQ(scan.get(), 200);
  for (const auto& req : chat_.Requests()) {
    EXPECT_EQ(req.Header("Authorization").value_or(""), "Bearer sk-old");
    EXPECT_NE(req.body.find("\"model\":\"model-a\""), std::string::npos);
  }
  EXPECT_EQ(service.store().GetScan(1)->AIModel, "model-b");
}

}  // namespace
}  // namespace qelva
