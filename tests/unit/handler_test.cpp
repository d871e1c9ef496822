/*
 * Exercises the service's HTTP endpoints end to end through ServiceFixture, which gives each test
 * a fresh running service, an httplib client, its store, its settings and its data directory. Each
 * test drives the service with requests and then checks both the answers and what ended up in the
 * store or in files on disk. Connections and settings are checked to keep secrets out of answers
 * and files. Two local helpers build the expected schema answer and schema page by decoding the
 * stored text and encoding it again, and the streamed answers must match those bytes exactly.
 */
#include <poll.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "api/endpoints.h"
#include "base/files.h"
#include "scan/sql/sqlclient.h"
#include "support/builders.h"
#include "support/http_checks.h"
#include "support/service_fixture.h"

namespace qelva {
namespace {

using testing::ServiceFixture;

// Every method in the list gets the same JSON body and content type; the method is streamed into
// each failure so the one that broke is named.
TEST(Service, HealthAnswersAnyMethod) {
  ServiceFixture service;
  auto client = service.Client();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/health";
    auto res = client.send(req);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
}

TEST(Service, ServesThePageAndNothingElse) {
  ServiceFixture service;
  auto client = service.Client();
  testing::ExpectServesThePage(client);
  // The embedded page text must hold the product name, so the page checked above cannot pass while
  // empty.
  EXPECT_NE(kWebIndexHtml.find("Qelva"), std::string::npos);
  // An unknown API path gets the plain-text 404, not the page.
  auto missing = client.Get("/api/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

// Malformed requests get the answer their endpoint gives, and nothing stored is lost.
TEST(Service, MalformedBodiesAreRefusedWithoutLosingRecords) {
  ServiceFixture service;
  auto client = service.Client();
  // One record is saved first so that the data file has content to compare once the refused posts
  // are done.
  auto first = client.Post("/api/connections/save", R"({"name":"kept","password":"pw"})",
                           "application/json");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const std::string before = ReadFile(service.DataFile("connections.json")).value();

  // Empty and cut-off JSON, plain text, an id given as a string, a float or an exponent, a numeric
  // port (the later tests send ports as strings), a non-string name, a top-level array or string,
  // and ten megabytes of opening brackets must all get 400.
  const std::string cases[] = {
      "",
      "{",
      "{\"name\":",
      "not json",
      R"({"id":"1"})",
      R"({"id":1.0})",
      R"({"id":1e3})",
      R"({"port":5432})",
      R"({"name":["x"]})",
      R"([1,2,3])",
      R"("text")",
      std::string(10 * 1024 * 1024, '['),
  };
  for (const auto& body : cases) {
    auto res = client.Post("/api/connections/save", body, "application/json");
    // Only the first 40 bytes of a body go into a failure message, so the ten-megabyte case does
    // not flood the log.
    ASSERT_TRUE(res) << body.substr(0, 40);
    EXPECT_EQ(res->status, 400) << body.substr(0, 40);
    EXPECT_TRUE(res->body.starts_with("{\"error\":\"")) << res->body;
  }
  // No refused post may have rewritten the file, not even with the same records.
  EXPECT_EQ(ReadFile(service.DataFile("connections.json")).value(), before);

  // A 10 MB body that is valid JSON is read like any other.
  std::string big = R"({"name":")" + std::string(10 * 1024 * 1024, 'n') + R"("})";
  auto res = client.Post("/api/connections/save", big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(Service, OddPathsAreCleanedOrRefused) {
  ServiceFixture service;
  auto client = service.Client();
  struct Case {
    std::string path;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"/api/%2e%2e/api/health", 301, "/api/health"}, {"/api//health", 301, "/api/health"},
      {"/api/./health", 301, "/api/health"},          {"/index.html", 301, "./"},
      {"/" + std::string(7000, 'a'), 404, ""},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path.substr(0, 60);
    EXPECT_EQ(res->status, c.status) << c.path.substr(0, 60);
    if (!c.location.empty()) {
      EXPECT_EQ(res->get_header_value("Location"), c.location);
    }
  }
  // Methods the server does not know are refused without harm.
  httplib::Request req;
  // An unknown method only has to be refused with some 4xx or 5xx status; the health GET after it
  // shows the server still answers.
  req.method = "PROPFIND";
  req.path = "/api/health";
  auto res = client.send(req);
  ASSERT_TRUE(res);
  EXPECT_GE(res->status, 400);
  EXPECT_TRUE(client.Get("/api/health"));
}

TEST(Service, ConnectionsNeverShowPasswords) {
  ServiceFixture service;
  auto client = service.Client();
  auto empty = client.Get("/api/connections");
  ASSERT_TRUE(empty);
  // An empty store lists as an empty JSON array followed by a newline, the form every JSON answer
  // here ends with.
  EXPECT_EQ(empty->body, "[]\n");

  // Saving without an id creates record 1; the answer reports the mysql type and a blank password,
  // and the file keeps only an "enc:"-prefixed form of it.
  auto saved = client.Post("/api/connections/save",
                           R"({"name":"n","host":"h","port":"3306","user":"u","password":"pw1"})",
                           "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_NE(saved->body.find(R"("id":1,"name":"n","db_type":"mysql")"), std::string::npos);
  EXPECT_NE(saved->body.find(R"("password":"")"), std::string::npos);
  const std::string file = ReadFile(service.DataFile("connections.json")).value();
  EXPECT_EQ(file.find("pw1"), std::string::npos);
  EXPECT_NE(file.find("\"password\": \"enc:"), std::string::npos);

  // An update with an empty password keeps the stored one; a new one replaces it.
  auto kept = client.Post("/api/connections/save", R"({"id":1,"name":"n2","password":""})",
                          "application/json");
  ASSERT_TRUE(kept);
  // The store reads the password back as plain text, so the "enc:" form in the file decodes to
  // what was posted.
  EXPECT_EQ(service.store().GetConn(1)->Password, "pw1");
  auto changed =
      client.Post("/api/connections/save", R"({"id":1,"password":"pw2"})", "application/json");
  ASSERT_TRUE(changed);
  EXPECT_EQ(service.store().GetConn(1)->Password, "pw2");

  auto list = client.Get("/api/connections");
  ASSERT_TRUE(list);
  // Checking for "pw" rules out both the first and the second password appearing in the list.
  EXPECT_EQ(list->body.find("pw"), std::string::npos);

  // An id that does not parse still gets the "deleted" answer, but nothing is removed, as the
  // count of one shows.
  auto not_a_number = client.Get("/api/connections/delete?id=abc");
  ASSERT_TRUE(not_a_number);
  EXPECT_EQ(not_a_number->body, "{\"ok\":\"deleted\"}\n");
  EXPECT_EQ(service.store().ListConns().size(), 1u);
  // The delete endpoint also takes its id from a form body on POST.
  auto deleted =
      client.Post("/api/connections/delete", "id=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(service.store().ListConns().empty());
}

TEST(Service, SettingsMaskTheKeyAndKeepItOnMaskedPosts) {
  ServiceFixture service;
  auto client = service.Client();
  struct Case {
    std::string body;
    std::string key_after;
    std::string masked;
  };
  // Cases run in order and each starts from the key the previous one left. "abcdefghij" is shown
  // as "abcd...ghij" (four, dots, four). Posting exactly that mask, or an empty key, keeps the
  // stored key. "******" is not the current mask, so it is stored as a new key. An eight-character
  // key is shown only as "******", and a body that is not JSON still answers 200 and changes
  // nothing.
  const Case cases[] = {
      {R"({"ai_key":"abcdefghij"})", "abcdefghij", "abcd...ghij"},
      {R"({"ai_key":"abcd...ghij"})", "abcdefghij", "abcd...ghij"},
      {R"({"ai_key":""})", "abcdefghij", "abcd...ghij"},
      {R"({"ai_key":"******"})", "******", "******"},
      {R"({"ai_key":"12345678"})", "12345678", "******"},
      {"not json", "12345678", "******"},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/api/settings", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(service.settings().snapshot().AIKey, c.key_after) << c.body;
    EXPECT_NE(res->body.find("\"ai_key\":\"" + c.masked + "\""), std::string::npos) << res->body;
  }
  // An empty model falls back to the default model, and a posted host does not change the
  // listening host, which stays 127.0.0.1.
  auto prompt = client.Post("/api/settings", R"({"ai_model":"","system_prompt":"p","host":"x"})",
                            "application/json");
  ASSERT_TRUE(prompt);
  const Config now = service.settings().snapshot();
  EXPECT_EQ(now.SystemPrompt, "p");
  EXPECT_EQ(now.AIModel, "deepseek-chat");
  EXPECT_EQ(now.Host, "127.0.0.1");
  // The key is kept in the config file only in its "enc:" form, and the file is readable and
  // writable by its owner alone.
  const std::string file = ReadFile(service.dir().file("config.json")).value();
  EXPECT_NE(file.find("\"ai_key\": \"enc:"), std::string::npos);
  EXPECT_EQ(file.find("12345678"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(service.dir().file("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only an exact "POST" changes anything.
  httplib::Request put;
  // A PUT with a body is sent but must leave the model untouched.
  put.method = "PUT";
  put.path = "/api/settings";
  put.body = R"({"ai_model":"other"})";
  ASSERT_TRUE(client.send(put));
  EXPECT_EQ(service.settings().snapshot().AIModel, "deepseek-chat");
}

TEST(Service, CommentsAndSchemasOfStoredScans) {
  ServiceFixture service;
  auto client = service.Client();
  // Comments with no scan id, a non-numeric id or an unknown scan, and a schema of a scan not yet
  // saved, all get 404.
  testing::ExpectNotFound(client, {"/api/comments", "/api/comments?scan_id=x",
                                   "/api/comments?scan_id=9", "/api/schema?scan_id=1"});
  // The first scan saved gets id 1 and belongs to connection 3; its schema has no tables.
  ScanRecord scan = testing::MakeScan(3, testing::MakeSchema("shop"));
  ASSERT_TRUE(service.store().SaveScan(scan));
  auto none = client.Get("/api/comments?scan_id=1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "{}\n");
  auto schema = client.Get("/api/schema?scan_id=1");
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->body, "{\"conn_id\":3,\"database\":\"shop\",\"tables\":[]}\n");

  ASSERT_TRUE(service.store().SaveAIComments(3, "shop", {{"orders", {{"id", "编号"}}}}));
  auto saved = client.Post(
      "/api/comments/save",
      R"({"conn_id":3,"database":"shop","table":"orders","column":"id","comment":"<订单>"})",
      "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->body, "{\"ok\":\"saved\"}\n");
  auto both = client.Get("/api/comments?scan_id=1");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->body,
            "{\"orders.id\":{\"conn_id\":3,\"database\":\"shop\",\"table\":\"orders\",\"column\":"
            "\"id\",\"ai_comment\":\"编号\",\"user_comment\":\"\\u003c订单\\u003e\"}}\n");

  // Scans of a connection that has none list as an empty array.
  auto scans = client.Get("/api/scans?conn_id=4");
  ASSERT_TRUE(scans);
  EXPECT_EQ(scans->body, "[]\n");
}

// The light listing leaves the schema texts out; deleting a scan removes its record and its
// export folder and keeps the comments of its database.
TEST(Service, LightListingAndDeletingScans) {
  ServiceFixture service;
  auto client = service.Client();
  // Connections 3 and 4 each get a scan, with ids 1 and 2.
  for (int conn : {3, 4}) {
    ScanRecord scan = testing::MakeScan(conn, testing::MakeSchema("shop"));
    ASSERT_TRUE(service.store().SaveScan(scan));
  }
  ASSERT_TRUE(service.store().SaveAIComments(3, "shop", {{"orders", {{"id", "编号"}}}}));

  // The light listing filtered to connection 3 must decode as scan records and hold only scan 1,
  // with no schema_json field at all.
  auto light = client.Get("/api/scans?light=1&conn_id=3");
  ASSERT_TRUE(light);
  EXPECT_EQ(light->status, 200);
  std::vector<ScanRecord> listed;
  ASSERT_TRUE(json::DecodeText(light->body, listed));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, 1);
  EXPECT_EQ(light->body.find("schema_json"), std::string::npos) << light->body;
  auto full = client.Get("/api/scans?conn_id=3");
  ASSERT_TRUE(full);
  // The full listing carries the schema as a JSON string, its inner quotes escaped.
  EXPECT_NE(full->body.find(R"("schema_json":"{\"database\":\"shop\",\"tables\":[]}")"),
            std::string::npos)
      << full->body;

  // Exporting scan 1 creates its folder under the store's directory, so the delete below can be
  // seen to remove it.
  ASSERT_EQ(client.Get("/api/export/html/1")->status, 200);
  const std::string exports = service.store().dir() + "/exports/1";
  ASSERT_TRUE(std::filesystem::exists(exports));
  auto deleted = client.Post("/api/scans/delete", "id=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(deleted->body, "{\"ok\":\"deleted\"}\n");
  EXPECT_FALSE(std::filesystem::exists(exports));
  EXPECT_EQ(client.Get("/api/schema?scan_id=1")->status, 404);
  EXPECT_EQ(client.Get("/api/scans?light=1")->body.find("\"id\":1,"), std::string::npos);
  // Comments belong to a connection and database, not to a scan, so the one stored for connection
  // 3 and "shop" survives.
  EXPECT_EQ(service.store().GetComments(3, "shop").size(), 1u);
  // A second delete of id 1, an unknown id, a non-numeric id and a missing id all get the same 404
  // error.
  for (const char* body : {"id=1", "id=99", "id=x", ""}) {
    auto again = client.Post("/api/scans/delete", body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404) << body;
    EXPECT_EQ(again->body, "{\"error\":\"未找到\"}\n");
  }
}

// The full listing is sent as it is read, one scan at a time (chunked, so that no length
// has to be known ahead), and its bytes are those of the whole list encoded at once.
TEST(Service, FullListingIsStreamedWithTheSameBytes) {
  ServiceFixture service;
  auto client = service.Client();
  for (int i = 0; i < 5; ++i) {
    // Five scans whose table names hold characters JSON and HTML escape, a comment with non-ASCII
    // text and a newline, and samples of 5000 times (i+1) bytes; i % 2 puts scans on connections
    // 1, 2, 1, 2, 1.
    Table table = testing::MakeTable("t" + std::to_string(i) + "<&>\"", "表\n注释", i,
                                     {testing::MakeColumn("c")});
    table.Samples = RawJson{"[{\"c\":\"" + std::string(5000 * (i + 1), 'y') + "\"}]"};
    ScanRecord scan = testing::MakeScan(1 + i % 2, testing::MakeSchema("shop", {table}));
    ASSERT_TRUE(service.store().SaveScan(scan));
  }
  for (const std::string query : {"", "?conn_id=1", "?conn_id=2", "?conn_id=9"}) {
    // substr(9) skips "?conn_id=", so "?conn_id=9" gives 9, a connection with no scans; the empty
    // query is compared with ListScans(0).
    const int64_t conn_id = query.empty() ? 0 : std::stoll(query.substr(9));
    auto res = client.Get("/api/scans" + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << query;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << query;
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked") << query;
    // The streamed body must equal the whole list encoded in one go plus a newline, byte for byte.
    EXPECT_EQ(res->body, json::Encode(service.store().ListScans(conn_id)).value() + "\n") << query;
  }
}

// The schema answer as it was made before it was streamed: the stored text decoded as far
// as it reads, then encoded anew after the connection's id.
std::string DecodedSchemaAnswer(int64_t conn_id, const std::string& stored) {
  // A decode failure is ignored on purpose: whatever was read stays in the schema and the rest
  // keeps its defaults, so an empty or non-JSON text gives an empty database and no tables.
  Schema schema;
  (void)json::DecodeText(stored, schema);
  json::Writer w;
  w.BeginObject();
  w.Key("conn_id");
  w.Int(conn_id);
  w.Key("database");
  w.String(schema.Database);
  w.Key("tables");
  json::Write(w, schema.Tables);
  w.EndObject();
  return std::move(w).Finish().value() + "\n";
}

// The answer to a page of `limit` tables from `offset` on, from the schema as the whole
// answer decodes it.
std::string DecodedSchemaPage(int64_t conn_id, const std::string& stored, size_t offset,
                              size_t limit) {
  // table_count comes from the decoded tables, not from any count stored with the scan.
  Schema schema;
  (void)json::DecodeText(stored, schema);
  json::Writer w;
  w.BeginObject();
  w.Key("conn_id");
  w.Int(conn_id);
  w.Key("database");
  w.String(schema.Database);
  w.Key("table_count");
  w.Int(static_cast<int64_t>(schema.Tables.size()));
  w.Key("offset");
  w.Int(static_cast<int64_t>(offset));
  w.Key("tables");
  // Offset and end are clamped to the table count: with two tables, offset 1 and limit 5 give from
  // 1 and to 2, one table; offset 2 gives an empty page.
  const auto from = std::min(offset, schema.Tables.size());
  const auto to = std::min(from + limit, schema.Tables.size());
  json::Write(w, std::vector<Table>(schema.Tables.begin() + from, schema.Tables.begin() + to));
  w.EndObject();
  return std::move(w).Finish().value() + "\n";
}

// A schema text in the form the store writes is sent as it lies in the scan's file,
// streamed (chunked), with the same bytes as decoding and encoding it gave; a text in any
// other form is still decoded as far as it reads.
TEST(Service, SchemaIsSentAsStored) {
  ServiceFixture service;
  auto client = service.Client();
  Table orders = testing::MakeTable("orders \"<&>\" 订单", "表\n注释", 7,
                                    {testing::MakeColumn("id", "int", false, "PRI", "编号"),
                                     testing::MakeColumn("note.x:y", "text", true)});
  // Larger than one piece of the answer, with escapes on both sides of a piece's edge.
  orders.Samples = RawJson{"[{\"note\":\"" + std::string(70000, 'y') + "\\u003c\\\"\"}]"};
  orders.ForeignKeys = {{"fk_user", {"user_id"}, "crm.users", {"id"}}};
  Table users = testing::MakeTable("users");
  users.SchemaName = "crm";
  const Schema schema = testing::MakeSchema("shop 店", {orders, users});
  // The compact encoding of the schema is the form the store writes and the one expected to
  // stream.
  const std::string today = json::Encode(schema).value();
  struct Case {
    std::string name, stored;
    bool streamed;
  };
  // Only the first two forms stream in chunks; indented text, tables before the database, an empty
  // text and plain text are answered in one piece, yet all six must match the decoded answer.
  const Case cases[] = {
      {"as the store writes it", today, true},
      {"without tables", json::Encode(testing::MakeSchema("empty")).value(), true},
      {"indented", json::Encode(schema, json::Style::kIndented).value(), false},
      {"tables first", R"({"tables":[{"name":"t"}],"database":"shop"})", false},
      {"no text", "", false},
      {"not JSON", "not json", false},
  };
  for (const Case& c : cases) {
    // Each case saves a new scan, and SaveScan sets scan.ID, which the queries then use.
    ScanRecord scan = testing::MakeScan(3, schema);
    scan.SchemaJSON = c.stored;
    ASSERT_TRUE(service.store().SaveScan(scan)) << c.name;
    auto res = client.Get("/api/schema?scan_id=" + std::to_string(scan.ID));
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(res->body, DecodedSchemaAnswer(3, c.stored)) << c.name;
    EXPECT_EQ(res->get_header_value("Transfer-Encoding") == "chunked", c.streamed) << c.name;
    // A page of the tables, whatever the text's form, is the same part of that answer.
    for (const auto& [offset, limit] : {std::pair{0, 1}, {1, 5}, {2, 1}, {0, 0}}) {
      const std::string query = "/api/schema?scan_id=" + std::to_string(scan.ID) +
                                "&offset=" + std::to_string(offset) +
                                "&limit=" + std::to_string(limit);
      auto page = client.Get(query);
      ASSERT_TRUE(page) << c.name;
      EXPECT_EQ(page->status, 200) << c.name;
      EXPECT_EQ(page->body, DecodedSchemaPage(3, c.stored, offset, limit))
          << c.name << " " << query;
    }
  }
  // A wrong page is refused; a scan stored with a wrong table count still counts all.
  for (const char* query :
       {"/api/schema?scan_id=1&limit=-1", "/api/schema?scan_id=1&offset=-2&limit=1"}) {
    auto res = client.Get(query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << query;
  }
  ScanRecord miscounted = testing::MakeScan(3, schema);
  // A stored count of zero must not shorten the page: table_count still comes from the two decoded
  // tables.
  miscounted.TableCount = 0;
  ASSERT_TRUE(service.store().SaveScan(miscounted));
  auto page = client.Get("/api/schema?scan_id=" + std::to_string(miscounted.ID) + "&limit=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, DecodedSchemaPage(3, today, 0, 1));
}

// The first tables of a long schema, and how many it has, without reading past them.
TEST(Service, SchemaPageOfALongSchema) {
  ServiceFixture service;
  auto client = service.Client();
  std::vector<Table> tables;
  for (int i = 0; i < 500; ++i) tables.push_back(testing::MakeTable("t" + std::to_string(i)));
  ScanRecord scan = testing::MakeScan(3, testing::MakeSchema("shop", tables));
  // Five hundred tables are stored with a matching count; the pages below are the first two and
  // the last two (offset 498 with limit 10).
  scan.TableCount = 500;
  ASSERT_TRUE(service.store().SaveScan(scan));
  auto first = client.Get("/api/schema?scan_id=1&limit=2");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, DecodedSchemaPage(3, scan.SchemaJSON, 0, 2));
  auto page = client.Get("/api/schema?scan_id=1&offset=498&limit=10");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, DecodedSchemaPage(3, scan.SchemaJSON, 498, 10));
  // Past the end, with numbers whose sum would not fit.
  constexpr size_t kLargest = 9223372036854775807;
  auto past =
      client.Get("/api/schema?scan_id=1&offset=9223372036854775807&limit=9223372036854775807");
  ASSERT_TRUE(past);
  EXPECT_EQ(past->body, DecodedSchemaPage(3, scan.SchemaJSON, kLargest, kLargest));
}

// A scan without a database name is refused in every dialect before a server is reached
// or a file opened, and leaves no scan behind; a missing connection is still "连接不存在".
TEST(Service, ScanWithoutDatabaseNameIsRefusedBeforeConnecting) {
  ServiceFixture service;
  auto client = service.Client();
  // A listener that is never accepted from: a connection attempt would wait in its queue.
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The listener is bound to port 0 on loopback so the kernel picks a free port, which getsockname
  // then reads back; it listens with a backlog of 8 and never accepts.
  ASSERT_GE(listener.get(), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const std::string file = service.dir().file("shop.sqlite");
  // A real SQLite file exists, so the sqlite refusal cannot come from a missing file.
  ASSERT_TRUE(sql::WriteSqliteDatabase(file, "CREATE TABLE t(a INTEGER);"));

  for (const char* db_type : {"mysql", "postgresql", "sqlserver", "sqlite"}) {
    Connection conn = testing::MakeConnection(db_type, "secret");
    conn.DBType = db_type;
    conn.Host = "127.0.0.1";
    conn.Port = port;
    conn.User = "u";
    if (conn.DBType == "sqlite") conn.Path = file;
    ASSERT_TRUE(service.store().SaveConn(conn));
    const std::string id = std::to_string(conn.ID);
    // An empty database field and a missing one must both be refused in every dialect.
    for (const std::string& body : {"conn_id=" + id + "&database=", "conn_id=" + id}) {
      auto res = client.Post("/api/scan", body, "application/x-www-form-urlencoded");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << db_type << " " << body;
      EXPECT_EQ(res->body, "{\"error\":\"参数错误：请指定要扫描的数据库\"}\n")
          << db_type << " " << body;
    }
  }
  pollfd waiting{listener.get(), POLLIN, 0};
  // A zero from poll with no wait means no connection is queued on the listener, so no dialect
  // tried to reach the server.
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a scan connected to the server";
  EXPECT_TRUE(service.store().ListScanSummaries(0).empty());

  // For an unknown connection the not-found answer wins over the missing database name.
  auto unknown =
      client.Post("/api/scan", "conn_id=99&database=", "application/x-www-form-urlencoded");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "{\"error\":\"连接不存在\"}\n");
}

}  // namespace
}  // namespace qelva
