/*
 * Tests the export endpoints that serve a scan's data dictionary as markdown or HTML at
 * /api/export/<format>/<scan id>. The fixture stores three scans of one schema, and the tests
 * expect to reach them as ids 1 to 3. Each test fetches exports over HTTP and checks the status,
 * headers and body text, and checks the files written under exports/<id>/ in the data directory.
 * One standalone test builds its own service to follow foreign keys into both formats and to
 * export a scan stored without relation data. The last test sends eight requests at once.
 */
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/builders.h"
#include "support/http_checks.h"
#include "support/page_data.h"
#include "support/service_fixture.h"

namespace qelva {
namespace {

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Schema schema = testing::MakeSchema(
        "shop",
        {testing::MakeTable("orders", "订单", 3,
                            {testing::MakeColumn("id", "bigint", false, "PRI", "库里的注释")})});
    // Three saves give the ids 1 to 3 the tests use. An ASSERT inside SetUp stops setup as soon as
    // a save fails.
    for (int i = 0; i < 3; ++i) {
      ScanRecord scan = testing::MakeScan(7, schema);
      ASSERT_TRUE(service_.store().SaveScan(scan));
    }
  }

  testing::ServiceFixture service_;
};

TEST_F(ExportTest, UnknownScansAreNotFound) {
  auto client = service_.Client();
  // These paths cover an empty id, a non-numeric id, id 9 beyond the three stored scans, and an
  // extra path segment after a valid id.
  testing::ExpectNotFound(client, {"/api/export/html/", "/api/export/html/abc",
                                   "/api/export/markdown/9", "/api/export/markdown/3/x"});
  // The bare prefix without a trailing slash gets a 301 redirect to the slash form instead of a
  // 404.
  auto redirect = client.Get("/api/export/html");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/api/export/html/");
}

TEST_F(ExportTest, DocumentsAreRegeneratedWithCurrentComments) {
  auto client = service_.Client();
  auto md = client.Get("/api/export/markdown/3");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->status, 200);
  EXPECT_EQ(md->get_header_value("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_TRUE(md->body.starts_with("# shop 数据字典\n\n> 由 Qelva 自动生成 · "));
  EXPECT_NE(md->body.find("| `id` | `bigint` | 否 | PRI | 库里的注释 |\n"), std::string::npos);
  // The file on disk must match the served body byte for byte.
  EXPECT_EQ(ReadFile(service_.DataFile("exports/3/data_dictionary.md")).value(), md->body);

  // A correction shows in the next export of any scan of that database.
  ASSERT_TRUE(service_.store().SaveUserComment(7, "shop", "orders", "id", "订单号"));
  // "002" is read as scan 2, so the file lands in exports/2 and no exports/002 folder is created.
  auto again = client.Get("/api/export/markdown/002");
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find("| PRI | 订单号 |"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(service_.DataFile("exports/2/data_dictionary.md")));
  EXPECT_FALSE(std::filesystem::exists(service_.DataFile("exports/002")));

  auto html = client.Get("/api/export/html/3");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 200);
  EXPECT_EQ(html->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The corrected comment must appear in the page data that PageDataOf pulls out of the HTML, not
  // just somewhere in the markup.
  EXPECT_NE(testing::PageDataOf(html->body).find("订单号"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(service_.DataFile("exports/3/index.html")));
  // An HTML export of scan 3 leaves that scan's markdown file in place.
  EXPECT_TRUE(std::filesystem::exists(service_.DataFile("exports/3/data_dictionary.md")));
}

// The foreign keys travel from the stored scan into both documents, and a scan stored
// before tables had them exports as before.
TEST(ExportRelations, StoredForeignKeysReachBothDocuments) {
  testing::ServiceFixture service;
  Table orders = testing::MakeTable("sales.orders", {testing::MakeColumn("user id")});
  orders.SchemaName = "sales";
  // The fields are the constraint name, the local columns, the referenced table and the referenced
  // columns. Spaces and non-ASCII text in the names exercise quoting in the mermaid diagram.
  orders.ForeignKeys = {{"fk:user", {"user id"}, "用户 表", {"id"}}};
  const Schema schema = testing::MakeSchema(
      "shop",
      {testing::MakeTable("用户 表", {testing::MakeColumn("id", "int", false, "PRI")}), orders});
  ScanRecord scan = testing::MakeScan(7, schema);
  ASSERT_TRUE(service.store().SaveScan(scan));
  ScanRecord old = testing::MakeScan(7, testing::MakeSchema("shop"));
  // This hand-written JSON has no foreign-key field. It is saved second, so it is exported as id
  // 2.
  old.SchemaJSON =
      R"({"database":"shop","tables":[{"name":"t","comment":"","row_count":0,"columns":[],"samples":null}]})";
  ASSERT_TRUE(service.store().SaveScan(old));

  auto client = service.Client();
  auto md = client.Get("/api/export/markdown/1");
  ASSERT_TRUE(md);
  // The referenced table 用户 表 lists an incoming (被引用) row that names the referencing table
  // sales.orders and its column.
  EXPECT_NE(md->body.find(
                "**关联**\n\n| 方向 | 约束 | 字段 | 关联表 | 关联字段 |\n|---|---|---|---|---|\n"
                "| 被引用 | `fk:user` | `id` | `sales.orders` | `user id` |\n\n"),
            std::string::npos)
      << md->body;
  EXPECT_TRUE(
      md->body.ends_with("## 关系图\n\n```mermaid\nerDiagram\n    \"sales.orders\" }o--|| \"用户 "
                         "表\" : \"fk:user\"\n```\n"))
      << md->body;
  auto html = client.Get("/api/export/html/1");
  ASSERT_TRUE(html);
  // In the page data, the referencing table carries the same key as an "out" relation.
  EXPECT_NE(
      testing::PageDataOf(html->body)
          .find(
              R"("relations":[{"kind":"out","name":"fk:user","columns":["user id"],"table":"用户 表","table_columns":["id"]}])"),
      std::string::npos);

  auto before = client.Get("/api/export/markdown/2");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body.find("关联"), std::string::npos);
  EXPECT_EQ(before->body.find("关系图"), std::string::npos);
  // The last table's columns are followed by the coverage summary alone.
  EXPECT_NE(before->body.find("|---|---|---|---|---|\n\n## 文档覆盖率\n"), std::string::npos)
      << before->body;
}

TEST_F(ExportTest, ConcurrentExportsEachSendOneCompleteDocument) {
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 8; ++i) {
    // Each task opens its own client. Odd i requests HTML and even i requests markdown, all for
    // scan 1.
    answers.push_back(std::async(std::launch::async, [this, i] {
      auto client = service_.Client();
      auto res = client.Get(i % 2 ? "/api/export/html/1" : "/api/export/markdown/1");
      // A failed request returns an empty string, which then fails the prefix checks below.
      return res ? res->body : std::string();
    }));
  }
  for (int i = 0; i < 8; ++i) {
    const std::string body = answers[i].get();
    if (i % 2) {
      EXPECT_TRUE(body.starts_with("<!DOCTYPE html>") || body.starts_with("<!doctype html>"));
      // Either doctype case is accepted, with or without a final newline.
      EXPECT_TRUE(body.ends_with("</html>\n") || body.ends_with("</html>"));
    } else {
      EXPECT_TRUE(body.starts_with("# shop 数据字典"));
      // The markdown ends with a table row and a blank line, so a body cut short would not match.
      EXPECT_TRUE(body.ends_with("|\n\n"));
    }
  }
}

}  // namespace
}  // namespace qelva
