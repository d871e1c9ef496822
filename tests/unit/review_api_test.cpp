// The review, coverage, write-back and masking endpoints over HTTP.
#include <gtest/gtest.h>

#include "api/endpoints.h"
#include "scan/catalogue.h"
#include "support/builders.h"
#include "support/service_fixture.h"

namespace qelva {
namespace {

using testing::ServiceFixture;

// Builds one PostgreSQL connection and scan whose orders table has three columns: AI proposals
// exist for id and total, while note already carries a catalogue comment, so it is described
// without any proposal.
TEST(ReviewApi, AcceptCoverageAndWriteback) {
  ServiceFixture service;
  auto client = service.Client();
  Connection conn = testing::MakeConnection("shop");
  conn.DBType = "postgresql";
  ASSERT_TRUE(service.store().SaveConn(conn));
  Table orders =
      testing::MakeTable("orders", {testing::MakeColumn("id"), testing::MakeColumn("total"),
                                    testing::MakeColumn("note", "text", true, "", "库里的")});
  orders.CatalogueSchema = "public";
  ScanRecord scan = testing::MakeScan(conn.ID, testing::MakeSchema("shop", {orders}));
  ASSERT_TRUE(service.store().SaveScan(scan));
  ASSERT_TRUE(service.store().SaveAIComments(conn.ID, "shop",
                                             {{"orders", {{"id", "编号"}, {"total", "金额"}}}}));

  // Refused without a table (and, for one column, without the column).
  for (const auto& [path, body] :
       {std::pair{"/api/comments/accept", R"({"conn_id":1,"database":"shop","table":"orders"})"},
        std::pair{"/api/comments/accept_all", R"({"conn_id":1,"database":"shop"})"}}) {
    // Each body leaves out a required part: the single accept lacks the column and accept_all
    // lacks the table, so both must answer 400 before anything is looked up.
    auto res = client.Post(path, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << path;
  }
  const std::string who = R"("conn_id":)" + std::to_string(conn.ID) + R"(,"database":"shop")";
  // The body is assembled from `who`, so the real connection ID is used rather than the literal 1
  // from the refusal cases above.
  auto one = client.Post("/api/comments/accept", "{" + who + R"(,"table":"orders","column":"id"})",
                         "application/json");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->body, "{\"accepted\":1}\n");
  // Accepting the same column a second time changes nothing and reports 0, so repeated clicks are
  // counted once.
  auto again = client.Post("/api/comments/accept",
                           "{" + who + R"(,"table":"orders","column":"id"})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{\"accepted\":0}\n");

  auto coverage = client.Get("/api/coverage?scan_id=" + std::to_string(scan.ID));
  ASSERT_TRUE(coverage);
  // Reviewed is 2: the accepted id plus note, whose catalogue comment counts without review; total
  // stays proposed only. The percentage is truncated: 2 of 3 gives 66, not 67.
  EXPECT_EQ(coverage->body,
            R"({"tables":[{"table":"orders","coverage":{"columns":3,"described":3,"reviewed":2,)"
            R"("described_pct":100,"reviewed_pct":66}}],"total":{"columns":3,"described":3,)"
            R"("reviewed":2,"described_pct":100,"reviewed_pct":66}})"
            "\n");
  // No scan has ID 99 here, so coverage answers 404 rather than an empty table list.
  auto missing = client.Get("/api/coverage?scan_id=99");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  const std::string path = "/api/export/writeback/" + std::to_string(scan.ID);
  // Without a scope, only reviewed comments are written: id appears and total's unaccepted 金额 must
  // not.
  auto reviewed = client.Get(path);
  ASSERT_TRUE(reviewed);
  EXPECT_EQ(reviewed->status, 200);
  EXPECT_EQ(reviewed->get_header_value("Content-Type"), "application/sql; charset=utf-8");
  // The file name joins the database name and scan ID, here comments_shop_<id>.sql.
  EXPECT_EQ(reviewed->get_header_value("Content-Disposition"),
            "attachment; filename=\"comments_shop_" + std::to_string(scan.ID) + ".sql\"");
  EXPECT_NE(reviewed->body.find("COMMENT ON COLUMN \"public\".\"orders\".\"id\" IS '编号';"),
            std::string::npos);
  EXPECT_EQ(reviewed->body.find("金额"), std::string::npos);
  // scope=all also writes unreviewed proposals, so total's comment now appears.
  auto all = client.Get(path + "?scope=all");
  ASSERT_TRUE(all);
  EXPECT_NE(all->body.find("\"total\" IS '金额';"), std::string::npos);

  // Without its connection the dialect is unknown: no script is guessed.
  ASSERT_TRUE(service.store().DeleteConn(conn.ID));
  // The scan is still stored, but with its connection deleted the answer is 404 rather than a
  // script in some default dialect.
  auto orphan = client.Get(path);
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->status, 404);
}

// SQLite keeps no comments: its scans get a plain refusal, not a script of another
// dialect that no rescan could make runnable.
TEST(ReviewApi, SqliteScanHasNoWritebackScript) {
  ServiceFixture service;
  auto client = service.Client();
  Connection conn = testing::MakeConnection("local file");
  conn.DBType = "sqlite";
  conn.Path = service.dir().file("shop.sqlite");
  ASSERT_TRUE(service.store().SaveConn(conn));
  ScanRecord scan = testing::MakeScan(
      conn.ID,
      testing::MakeSchema("main", {testing::MakeTable("orders", {testing::MakeColumn("id")})}));
  ASSERT_TRUE(service.store().SaveScan(scan));
  ASSERT_TRUE(service.store().SaveAIComments(conn.ID, "main", {{"orders", {{"id", "编号"}}}}));

  // Both scopes get the same refusal, because the database type decides this before the scope is
  // considered.
  for (const std::string query : {"", "?scope=all"}) {
    auto res = client.Get("/api/export/writeback/" + std::to_string(scan.ID) + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << query;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << query;
    // No attachment header on the refusal, so a browser shows the error instead of saving it as a
    // file.
    EXPECT_FALSE(res->has_header("Content-Disposition")) << query;
    EXPECT_EQ(res->body, "{\"error\":\"SQLite 数据库不保存表和字段注释，无法生成注释回写 SQL\"}\n")
        << query;
  }
}

// A table's own comment is the comment record of the column "": it is saved, accepted on
// its own and with the rest of the table, written back as the table's comment, and never
// counted as a column. A body without a column still names no comment.
TEST(ReviewApi, TableCommentIsReviewedLikeAColumnsButNotCountedAsOne) {
  // Same setup as above, except that orders has no catalogue table comment while users has one,
  // and each table has a proposal for its own comment under the key "".
  ServiceFixture service;
  auto client = service.Client();
  Connection conn = testing::MakeConnection("shop");
  conn.DBType = "postgresql";
  ASSERT_TRUE(service.store().SaveConn(conn));
  Table orders = testing::MakeTable("orders", "", 0,
                                    {testing::MakeColumn("id"), testing::MakeColumn("total")});
  orders.CatalogueSchema = "public";
  Table users = testing::MakeTable("users", "库里的用户表", 0, {testing::MakeColumn("id")});
  users.CatalogueSchema = "public";
  ScanRecord scan = testing::MakeScan(conn.ID, testing::MakeSchema("shop", {orders, users}));
  ASSERT_TRUE(service.store().SaveScan(scan));
  ASSERT_TRUE(service.store().SaveAIComments(conn.ID, "shop",
                                             {{"orders", {{"", "订单表"}, {"id", "编号"}}},
                                              {"users", {{"", "用户表"}, {"id", "用户编号"}}}}));
  const std::string who = R"({"conn_id":)" + std::to_string(conn.ID) + R"(,"database":"shop",)";
  // Returns "status body" so each check compares the code and the JSON together; a missing
  // response gives "no answer" instead of stopping the test.
  auto post = [&](const std::string& path, const std::string& rest) {
    auto res = client.Post(path, who + rest + "}", "application/json");
    EXPECT_TRUE(res) << path;
    return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
  };
  // Reads the table's own record (empty column) as "UserComment|Review", or "none" when no record
  // exists.
  auto stored = [&](const std::string& key) {
    const CommentMap all = service.store().GetComments(conn.ID, "shop");
    const auto it = all.find(CommentKey(conn.ID, "shop", key, ""));
    return it == all.end() ? std::string("none") : it->second.UserComment + "|" + it->second.Review;
  };

  // An absent column and a JSON null are both refused; only an explicit empty string names the
  // table's own comment.
  EXPECT_EQ(post("/api/comments/accept", R"("table":"orders")"),
            "400 {\"error\":\"缺少表名或列名\"}\n");
  EXPECT_EQ(post("/api/comments/accept", R"("table":"orders","column":null)"),
            "400 {\"error\":\"缺少表名或列名\"}\n");
  EXPECT_EQ(post("/api/comments/accept", R"("table":"orders","column":"")"),
            "200 {\"accepted\":1}\n");
  EXPECT_EQ(stored("orders"), "订单表|accepted");
  // Only the table's own proposal was accepted, not its columns'.
  EXPECT_EQ(service.store()
                .GetComments(conn.ID, "shop")[CommentKey(conn.ID, "shop", "orders", "id")]
                .Review,
            "");
  // Saving a user comment replaces the text and clears the review mark, so the record reads
  // "订单主表|" with nothing after the bar.
  EXPECT_EQ(post("/api/comments/save", R"("table":"orders","column":"","comment":"订单主表")"),
            "200 {\"ok\":\"saved\"}\n");
  EXPECT_EQ(stored("orders"), "订单主表|");
  // Two accepted: the users table's own proposal plus users.id.
  EXPECT_EQ(post("/api/comments/accept_all", R"("table":"users")"), "200 {\"accepted\":2}\n");
  EXPECT_EQ(stored("users"), "用户表|accepted");

  auto comments = client.Get("/api/comments?scan_id=" + std::to_string(scan.ID));
  ASSERT_TRUE(comments);
  // The table comment is listed under the table name followed by a dot and the empty column name.
  EXPECT_NE(comments->body.find(R"("orders.":{)"), std::string::npos) << comments->body;

  // Three columns, the table comments left out: orders.total has no meaning.
  auto coverage = client.Get("/api/coverage?scan_id=" + std::to_string(scan.ID));
  ASSERT_TRUE(coverage);
  // Columns 3 = orders.id, orders.total and users.id. Described 2 = the two ids. Reviewed 1 =
  // users.id, accepted by accept_all. orders.id was never accepted.
  EXPECT_NE(coverage->body.find(R"("total":{"columns":3,"described":2,"reviewed":1,)"),
            std::string::npos)
      << coverage->body;

  auto script = client.Get("/api/export/writeback/" + std::to_string(scan.ID));
  ASSERT_TRUE(script);
  // The saved user comment wins over the accepted proposal for orders, and the accepted proposal
  // wins over the catalogue text for users.
  EXPECT_NE(script->body.find(R"(COMMENT ON TABLE "public"."orders" IS '订单主表';)"),
            std::string::npos)
      << script->body;
  EXPECT_NE(script->body.find(R"(COMMENT ON TABLE "public"."users" IS '用户表';)"),
            std::string::npos)
      << script->body;
}

TEST(ReviewApi, MaskingLevelIsSavedOnlyAsAKnownLevel) {
  ServiceFixture service;
  auto client = service.Client();
  const struct {
    const char* sent;
    const char* stored;
  } cases[] = {{"mask", "mask"}, {"none", "none"}, {"off", ""}, {"mask", "mask"}, {"bogus", ""}};
  for (const auto& c : cases) {
    auto res = client.Post("/api/settings", std::string(R"({"sample_masking":")") + c.sent + "\"}",
                           "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(service.settings().snapshot().SampleMaskLevel, c.stored) << c.sent;
  }
  // A change of other settings leaves the level as it is.
  ASSERT_TRUE(client.Post("/api/settings", R"({"sample_masking":"mask"})", "application/json"));
  // A settings body without sample_masking must not reset the stored level to empty.
  ASSERT_TRUE(client.Post("/api/settings", R"({"ai_model":"m2"})", "application/json"));
  EXPECT_EQ(service.settings().snapshot().SampleMaskLevel, "mask");
}

// In the MariaDB cases, literals (NULL, quoted strings, numbers) pass through as given.
// current_timestamp stays bare. Other expressions get wrapped in parentheses.
TEST(MySqlDefaults, EachFlavourWritesDefaultsAsSql) {
  const struct {
    bool mariadb;
    NullString column_default;
    const char* extra;
    const char* want;
  } cases[] = {
      {true, {}, "", ""},
      {true, {"NULL", true}, "", "NULL"},
      {true, {"'it''s'", true}, "", "'it''s'"},
      {true, {"-1.5e3", true}, "", "-1.5e3"},
      {true,
       {"current_timestamp(3)", true},
       "on update current_timestamp(3)",
       "current_timestamp(3)"},
      {true, {"concat('a','b')", true}, "", "(concat('a','b'))"},
      {true, {"b'101'", true}, "", "(b'101')"},
      {false, {"it's \\ x", true}, "", "'it''s \\\\ x'"},
      {false, {"0", true}, "", "'0'"},
      {false,
       {"CURRENT_TIMESTAMP", true},
       "DEFAULT_GENERATED on update CURRENT_TIMESTAMP",
       "CURRENT_TIMESTAMP"},
      {false, {"(`a` + 1)", true}, "DEFAULT_GENERATED", "((`a` + 1))"},
  };
  // In the MySQL cases, a plain default is a raw value: it gets quoted, with quotes doubled and
  // backslashes doubled. Only DEFAULT_GENERATED marks an expression, which is then wrapped once
  // more. A default that is not set gives "".
  for (const auto& c : cases) {
    EXPECT_EQ(MySqlDefaultSql(c.mariadb, c.column_default, c.extra), c.want)
        << c.column_default.String << " mariadb=" << c.mariadb;
  }
}

}  // namespace
}  // namespace qelva
