/*
 * Tests DiffSchemas, which compares two scanned schemas table by table and column by column. It
 * also tests the /api/diff endpoint, which loads two stored scans and answers their difference as
 * JSON. Answer wraps a diff in DiffAnswer with unset scan times and encodes it, so each case
 * compares the whole JSON text. Foreign keys are compared as whole units, and a scan stored
 * without them reads as having none.
 */
#include <gtest/gtest.h>

#include "doc/compare.h"
#include "support/builders.h"
#include "support/service_fixture.h"

namespace qelva {
namespace {

using testing::MakeColumn;
using testing::MakeKey;
using testing::MakeTable;

// The two empty braces leave the scan times unset; these encode as the zero time in the tail that
// every case expects.
std::string Answer(const Schema& a, const Schema& b) {
  const SchemaDiff diff = DiffSchemas(a, b);
  return json::Encode(DiffAnswer{diff, a.Database, b.Database, {}, {}}).value();
}

TEST(DiffSchemas, ComparesTablesAndColumns) {
  struct Case {
    std::string name;
    Schema a, b;
    std::string expected;
  };
  // Shared ending of every expected answer: the two unset scan times closing the object.
  const std::string tail =
      R"(,"scan_a_at":"0001-01-01T00:00:00Z","scan_b_at":"0001-01-01T00:00:00Z"})";
  // Empty lists encode as null, and table names are compared case-sensitively, so t and T are
  // different tables. A renamed table reads as one removed and one added, and a renamed column
  // likewise. A column's changes come type first, then nullable written as NO/YES; of two tables
  // with one name, the later one is compared.
  const Case cases[] = {
      {"identical", Schema{"shop", {MakeTable("t", {MakeColumn("id")})}},
       Schema{"shop", {MakeTable("t", {MakeColumn("id")})}},
       R"({"added_tables":null,"database_a":"shop","database_b":"shop","modified_tables":null,"removed_tables":null)" +
           tail},
      {"renamed table and case-sensitive names",
       Schema{"a", {MakeTable("old", {}), MakeTable("T", {})}},
       Schema{"b", {MakeTable("new", {}), MakeTable("t", {}), MakeTable("T", {})}},
       R"({"added_tables":["new","t"],"database_a":"a","database_b":"b","modified_tables":null,"removed_tables":["old"])" +
           tail},
      {"type then nullable of one column",
       Schema{"d", {MakeTable("t", {MakeColumn("c", "int", false)})}},
       Schema{"d", {MakeTable("t", {MakeColumn("c", "bigint", true)})}},
       R"({"added_tables":null,"database_a":"d","database_b":"d","modified_tables":[{"table":"t","added_columns":null,"removed_columns":null,"modified_columns":[{"column":"c","field":"type","old":"int","new":"bigint"},{"column":"c","field":"nullable","old":"NO","new":"YES"}]}],"removed_tables":null)" +
           tail},
      {"gained key, changed comment, renamed column",
       Schema{"d",
              {MakeTable("t", {MakeColumn("id"), MakeColumn("x", "int", false, "", "旧"),
                               MakeColumn("b")})}},
       Schema{"d",
              {MakeTable("t", {MakeColumn("id", "int", false, "PRI"),
                               MakeColumn("x", "int", false, "", "新"), MakeColumn("a")})}},
       R"({"added_tables":null,"database_a":"d","database_b":"d","modified_tables":[{"table":"t","added_columns":["a"],"removed_columns":["b"],"modified_columns":[{"column":"id","field":"key","old":"","new":"PRI"},{"column":"x","field":"comment","old":"旧","new":"新"}]}],"removed_tables":null)" +
           tail},
      {"duplicates: the later table wins",
       Schema{"d", {MakeTable("t", {MakeColumn("a")}), MakeTable("t", {MakeColumn("b")})}},
       Schema{"d", {MakeTable("t", {MakeColumn("b")})}},
       R"({"added_tables":null,"database_a":"d","database_b":"d","modified_tables":null,"removed_tables":null)" +
           tail},
  };
  // The case name is printed on failure, since all cases share one loop.
  for (const auto& c : cases) EXPECT_EQ(Answer(c.a, c.b), c.expected) << c.name;
}

// Returns a copy of the table with its foreign keys replaced.
Table WithKeys(Table t, std::vector<ForeignKey> keys) {
  t.ForeignKeys = std::move(keys);
  return t;
}

// A foreign key compares as a whole: any of its four fields changed makes it removed in the
// old form and added in the new; a table whose only change is its keys is modified.
TEST(DiffSchemas, ComparesForeignKeysAsUnits) {
  // The second key has two columns and quotes and dots in its names and target, so the JSON must
  // escape them.
  const ForeignKey fk_user = MakeKey("fk_user", {"user_id"}, "users", {"id"});
  const ForeignKey fk_pair = MakeKey("fk \"p\".q", {"a", "b"}, "sales.\"x.y\"", {"a", "b"});
  const std::string head = R"({"added_tables":null,"database_a":"d","database_b":"d",)";
  const std::string tail =
      R"(,"removed_tables":null,"scan_a_at":"0001-01-01T00:00:00Z","scan_b_at":"0001-01-01T00:00:00Z"})";
  const std::string none = R"("modified_tables":null)";
  const std::string user_json =
      R"({"name":"fk_user","columns":["user_id"],"ref_table":"users","ref_columns":["id"]})";
  struct Case {
    std::string name;
    std::vector<ForeignKey> a, b;
    std::string expected;  // the modified_tables member
  };
  // The unchanged case lists the same keys in another order: key order within a table does not
  // count, while column order inside one key does. The foreign key members appear only when
  // non-empty, unlike the column lists, which encode as null.
  const Case cases[] = {
      {"unchanged", {fk_user, fk_pair}, {fk_pair, fk_user}, none},
      {"added",
       {},
       {fk_user},
       R"("modified_tables":[{"table":"t","added_columns":null,"removed_columns":null,"modified_columns":null,"added_foreign_keys":[)" +
           user_json + "]}]"},
      {"removed",
       {fk_user, fk_pair},
       {fk_pair},
       R"("modified_tables":[{"table":"t","added_columns":null,"removed_columns":null,"modified_columns":null,"removed_foreign_keys":[)" +
           user_json + "]}]"},
      {"target table changed",
       {fk_user},
       {MakeKey("fk_user", {"user_id"}, "people", {"id"})},
       R"("modified_tables":[{"table":"t","added_columns":null,"removed_columns":null,"modified_columns":null,"added_foreign_keys":[{"name":"fk_user","columns":["user_id"],"ref_table":"people","ref_columns":["id"]}],"removed_foreign_keys":[)" +
           user_json + "]}]"},
      {"column order changed",
       {fk_pair},
       {MakeKey(fk_pair.Name, {"b", "a"}, fk_pair.RefTable, {"b", "a"})},
       R"("modified_tables":[{"table":"t","added_columns":null,"removed_columns":null,"modified_columns":null,"added_foreign_keys":[{"name":"fk \"p\".q","columns":["b","a"],"ref_table":"sales.\"x.y\"","ref_columns":["b","a"]}],"removed_foreign_keys":[{"name":"fk \"p\".q","columns":["a","b"],"ref_table":"sales.\"x.y\"","ref_columns":["a","b"]}]}])"},
  };
  // Both schemas hold one table t with column id, so only the keys can differ.
  for (const auto& c : cases) {
    const Schema a{"d", {WithKeys(MakeTable("t", {MakeColumn("id")}), c.a)}};
    const Schema b{"d", {WithKeys(MakeTable("t", {MakeColumn("id")}), c.b)}};
    EXPECT_EQ(Answer(a, b), head + c.expected + tail) << c.name;
  }
}

// A scan stored before tables had foreign keys reads as one without them: compared with a
// newer scan of the same tables, every key of the newer one is added and nothing else.
TEST(DiffSchemas, OldScansWithoutForeignKeysCompareAsHavingNone) {
  Schema old_scan;
  // The stored text has no foreign key member, and decoding leaves the table's key list empty.
  ASSERT_TRUE(json::DecodeText(
      R"({"database":"d","tables":[{"name":"t","comment":"","row_count":0,"columns":[],"samples":null}]})",
      old_scan));
  const Schema new_scan{"d", {WithKeys(MakeTable("t", {}), {MakeKey("fk", {"p"}, "t", {"id"})})}};
  EXPECT_NE(Answer(old_scan, new_scan).find(R"("added_foreign_keys":[{"name":"fk")"),
            std::string::npos);
  const SchemaDiff diff = DiffSchemas(old_scan, new_scan);
  ASSERT_EQ(diff.ModifiedTables.size(), 1u);
  // Exactly the newer scan's keys are added, and no table or column change is reported.
  EXPECT_EQ(diff.ModifiedTables[0].AddedForeignKeys, new_scan.Tables[0].ForeignKeys);
  EXPECT_TRUE(diff.ModifiedTables[0].RemovedForeignKeys.empty());
  // Reversed, nothing is added, since the older scan has no keys.
  EXPECT_TRUE(DiffSchemas(new_scan, old_scan).ModifiedTables[0].AddedForeignKeys.empty());
}

TEST(DiffEndpoint, AnswersStoredScans) {
  testing::ServiceFixture service;
  auto client = service.Client();
  ScanRecord a;
  a.SchemaJSON = json::Encode(Schema{"shop", {MakeTable("t", {MakeColumn("id")})}}).value();
  // Saved scans take ids 1 and 2 in order, which the paths below use. The second record's schema
  // text is not JSON.
  ASSERT_TRUE(service.store().SaveScan(a));
  ScanRecord b;
  b.SchemaJSON = "not json";
  ASSERT_TRUE(service.store().SaveScan(b));

  // A missing scan_b, a scan_b that is not a number, and an id with no stored scan all answer 404
  // with the same error body.
  for (const char* path :
       {"/api/diff?scan_a=1", "/api/diff?scan_a=1&scan_b=x", "/api/diff?scan_a=3&scan_b=1"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "{\"error\":\"扫描记录不存在\"}\n");
  }
  // A scan compared with itself answers 200 and reports no change.
  auto same = client.Get("/api/diff?scan_a=1&scan_b=1");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  EXPECT_TRUE(same->body.starts_with(
      R"({"added_tables":null,"database_a":"shop","database_b":"shop","modified_tables":null,"removed_tables":null,"scan_a_at":")"));
  // An undecodable schema compares as one without tables.
  auto broken = client.Get("/api/diff?scan_a=1&scan_b=2");
  ASSERT_TRUE(broken);
  // The undecodable side has an empty database name, and the other scan's table t reads as
  // removed.
  EXPECT_TRUE(broken->body.starts_with(
      R"({"added_tables":null,"database_a":"shop","database_b":"","modified_tables":null,"removed_tables":["t"])"));
}

}  // namespace
}  // namespace qelva
