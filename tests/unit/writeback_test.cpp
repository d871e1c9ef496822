/*
 * Tests the building of a write-back script that turns stored comments into SQL for MySQL,
 * PostgreSQL and SQL Server. The helpers build a CommentMap keyed by connection, database, table
 * and column. Body strips the script's header and SET lines so each test compares only the
 * per-table sections. The tests cover the quoting of literals and names and each dialect's
 * statement shape. They also cover statements left commented out when definitions are missing, SQL
 * Server's choice between adding and updating a description, and filtering by review state and
 * connection id.
 */
#include "doc/writeback.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "store/review.h"
#include "support/builders.h"

namespace qelva {
namespace {

using testing::MakeColumn;
using testing::MakeSchema;
using testing::MakeTable;

// Each case pairs one input with its expected literal and quoted name. In MySQL literals,
// backslash, newline, carriage return and the \x1a byte are escaped, but inside backtick names
// they stay raw; names double only the dialect's own closing quote, such as ` or " or ].
TEST(Writeback, LiteralsAndNamesOfEachDialect) {
  struct Case {
    WritebackDialect dialect;
    std::string text, literal, name;
  } cases[] = {
      {WritebackDialect::kMySql, "it's a\\b\n中文\r\x1a", "'it''s a\\\\b\\n中文\\r\\Z'",
       "`it's a\\b\n中文\r\x1a`"},
      {WritebackDialect::kMySql, "a`b", "'a`b'", "`a``b`"},
      {WritebackDialect::kPostgres, "it's a\\b\n中文", "'it''s a\\b\n中文'", "\"it's a\\b\n中文\""},
      {WritebackDialect::kPostgres, "say \"hi\"", "'say \"hi\"'", "\"say \"\"hi\"\"\""},
      {WritebackDialect::kSqlServer, "it's ]\n中文", "N'it''s ]\n中文'", "[it's ]]\n中文]"},
  };
  // Streaming the input after each expectation tells the failing case apart.
  for (const Case& c : cases) {
    EXPECT_EQ(SqlTextLiteral(c.dialect, c.text), c.literal) << c.text;
    EXPECT_EQ(SqlQuotedName(c.dialect, c.text), c.name) << c.text;
  }
}

// Uses connection 7 and database "shop", the pair the tests' options and schemas share. The last
// two text fields start empty and the text arrives through SetCorrection, which makes the comment
// count as reviewed in the filtering test below.
Comment Reviewed(std::string table, std::string column, std::string text) {
  Comment c{7, "shop", std::move(table), std::move(column), "", ""};
  SetCorrection(c, text);
  return c;
}

// Each comment is keyed by CommentKey of its four identifying fields, so a later comment with the
// same key replaces an earlier one; moving out of list is fine because it is taken by value.
CommentMap Comments(std::vector<Comment> list) {
  CommentMap map;
  for (Comment& c : list) {
    map[CommentKey(c.ConnID, c.Database, c.Table, c.Column)] = std::move(c);
  }
  return map;
}

// The lines of the script after its header, which names the scan and counts.
std::string Body(const std::string& script) {
  std::string out;
  size_t start = 0;
  // A last line without a trailing newline runs to the end of the script; start then moves past
  // size() and the loop stops.
  while (start < script.size()) {
    size_t end = script.find('\n', start);
    if (end == std::string::npos) end = script.size();
    const std::string_view line(script.data() + start, end - start);
    // Header, SET and blank lines are dropped and every other line is kept with a newline, so an
    // empty result means the script had no table section at all.
    if (!line.starts_with("-- Qelva") && !line.starts_with("-- 内容") &&
        !line.starts_with("-- 语句") && !line.starts_with("-- 请阅读") &&
        !line.starts_with("SET ") && !line.empty()) {
      out += line;
      out += '\n';
    }
    start = end + 1;
  }
  return out;
}

// A MySQL column's default as the scan reads it: the same SQL text in both fields.
void SetDefault(Column& c, const std::string& sql) {
  // Default holds the text with a true validity flag, and DefaultSql repeats the same text.
  c.Default = {sql, true};
  c.DefaultSql = sql;
}

TEST(Writeback, StatementsOfEachDialect) {
  // These columns cover the attributes MODIFY COLUMN must restate: auto-increment, character set
  // and collation, a default, ON UPDATE, a stored generated expression, a CHECK clause, and an
  // unrecognised Extra value whose statement is expected to stay commented out.
  Column id = MakeColumn("id", "int(10) unsigned", false, "PRI");
  id.Extra = "auto_increment";
  Column name = MakeColumn("name", "varchar(20)", true, "", "旧注释");
  SetDefault(name, "'x'");
  name.CharacterSet = "latin1";
  name.Collation = "latin1_bin";
  Column ts = MakeColumn("ts", "timestamp", false);
  SetDefault(ts, "current_timestamp()");
  ts.Extra = "on update current_timestamp()";
  Column gen = MakeColumn("g", "int(11)", true);
  gen.Extra = "STORED GENERATED";
  gen.Generated = "`id` * 2";
  Column js = MakeColumn("j", "longtext", true);
  SetDefault(js, "NULL");
  js.CharacterSet = "utf8mb4";
  js.Collation = "utf8mb4_bin";
  js.Check = "json_valid(`j`)";
  Column odd = MakeColumn("odd", "int(11)", true);
  odd.Extra = "SOMETHING NEW";
  Table t = MakeTable("orders", {id, name, ts, gen, js, odd});
  t.CatalogueSchema = "shop";
  // A view's column: the expected output keeps its statement commented out, restating the column
  // as int NOT NULL.
  Table v = MakeTable("v_orders", {MakeColumn("id")});
  v.CatalogueSchema = "shop";
  v.Kind = "VIEW";
  const Schema mysql = MakeSchema("shop", {t, v});
  const CommentMap comments = Comments({
      Reviewed("orders", "", "订单"),
      Reviewed("orders", "id", "编号"),
      Reviewed("orders", "name", "名称 'a'\\b"),
      Reviewed("orders", "ts", "时间"),
      Reviewed("orders", "g", "两倍"),
      Reviewed("orders", "j", "JSON"),
      Reviewed("orders", "odd", "奇怪"),
      Reviewed("v_orders", "id", "视图列"),
  });
  WritebackOptions options;
  options.conn_id = 7;
  // In the name column's comment, each single quote is doubled and the backslash becomes four
  // characters in the C++ source, that is two in SQL. For the odd column, the note names only
  // SOMETHING, the first word of its Extra.
  EXPECT_EQ(Body(WritebackScript(mysql, comments, options)),
            "-- orders\n"
            "ALTER TABLE `shop`.`orders` COMMENT = '订单';\n"
            "ALTER TABLE `shop`.`orders` MODIFY COLUMN `id` int(10) unsigned NOT NULL "
            "AUTO_INCREMENT COMMENT '编号';\n"
            "ALTER TABLE `shop`.`orders` MODIFY COLUMN `name` varchar(20) CHARACTER SET latin1 "
            "COLLATE latin1_bin NULL DEFAULT 'x' COMMENT '名称 ''a''\\\\b';\n"
            "ALTER TABLE `shop`.`orders` MODIFY COLUMN `ts` timestamp NOT NULL DEFAULT "
            "current_timestamp() ON UPDATE current_timestamp() COMMENT '时间';\n"
            "ALTER TABLE `shop`.`orders` MODIFY COLUMN `g` int(11) GENERATED ALWAYS AS (`id` * "
            "2) STORED COMMENT '两倍';\n"
            "ALTER TABLE `shop`.`orders` MODIFY COLUMN `j` longtext CHARACTER SET utf8mb4 COLLATE "
            "utf8mb4_bin NULL DEFAULT NULL COMMENT 'JSON' CHECK (json_valid(`j`));\n"
            "-- 未写入：列的附加属性 SOMETHING 无法原样重述\n"
            "-- ALTER TABLE `shop`.`orders` MODIFY COLUMN `odd` int(11) NULL COMMENT '奇怪';\n"
            "-- v_orders\n"
            "-- 未写入：视图的列不能单独加注释\n"
            "-- ALTER TABLE `shop`.`v_orders` MODIFY COLUMN `id` int NOT NULL COMMENT '视图列';\n");

  // An older scan read nothing of the definitions: every statement is left commented out.
  Schema old = mysql;
  // Clearing CatalogueSchema makes each table look like an older scan. Since Body's output begins
  // with a "-- table" line, any live statement would appear right after a newline as "\nALTER".
  for (Table& table : old.Tables) table.CatalogueSchema.clear();
  const std::string old_body = Body(WritebackScript(old, comments, options));
  EXPECT_EQ(old_body.find("\nALTER"), std::string::npos) << old_body;

  // PostgreSQL and SQL Server, in the table's own schema, names quoted.
  Table pg = MakeTable("sales.\"x\"",
                       {MakeColumn("Qty \"n\""), MakeColumn("kept", "int", false, "", "已有")});
  pg.SchemaName = "sales";
  pg.CatalogueSchema = "sales";
  pg.CatalogueName = "\"x\"";
  const CommentMap pg_comments = Comments({
      Reviewed("sales.\"x\"", "", "表\n二行"), Reviewed("sales.\"x\"", "Qty \"n\"", "数量 'n'"),
      Reviewed("sales.\"x\"", "kept", "已有"),  // the same as the database's: nothing to do
  });
  options.dialect = WritebackDialect::kPostgres;
  EXPECT_EQ(Body(WritebackScript(MakeSchema("shop", {pg}), pg_comments, options)),
            "-- sales.\"x\"\n"
            "COMMENT ON TABLE \"sales\".\"\"\"x\"\"\" IS '表\n二行';\n"
            "COMMENT ON COLUMN \"sales\".\"\"\"x\"\"\".\"Qty \"\"n\"\"\" IS '数量 ''n''';\n");

  // Worked case: the table already has a comment, so it gets sp_updateextendedproperty; column a
  // has none, so it gets sp_addextendedproperty; column b has one, so it is updated.
  Table ms = MakeTable("orders", {MakeColumn("a"), MakeColumn("b", "int", false, "", "旧")});
  ms.Comment = "旧表";
  ms.CatalogueSchema = "sales";
  options.dialect = WritebackDialect::kSqlServer;
  EXPECT_EQ(
      Body(WritebackScript(MakeSchema("shop", {ms}),
                           Comments({Reviewed("orders", "", "订单"), Reviewed("orders", "a", "甲"),
                                     Reviewed("orders", "b", "乙 'b'")}),
                           options)),
      "-- orders\n"
      "EXEC sys.sp_updateextendedproperty @name = N'MS_Description', @value = N'订单', "
      "@level0type = N'SCHEMA', @level0name = N'sales', @level1type = N'TABLE', "
      "@level1name = N'orders';\n"
      "EXEC sys.sp_addextendedproperty @name = N'MS_Description', @value = N'甲', "
      "@level0type = N'SCHEMA', @level0name = N'sales', @level1type = N'TABLE', "
      "@level1name = N'orders', @level2type = N'COLUMN', @level2name = N'a';\n"
      "EXEC sys.sp_updateextendedproperty @name = N'MS_Description', @value = N'乙 ''b''', "
      "@level0type = N'SCHEMA', @level0name = N'sales', @level1type = N'TABLE', "
      "@level1name = N'orders', @level2type = N'COLUMN', @level2name = N'b';\n");
}

// COMMENT ON TABLE refuses a view: each PostgreSQL relation is commented as its kind; its
// columns take COMMENT ON COLUMN whatever the kind.
TEST(Writeback, PostgresCommentsEachRelationAsItsKind) {
  // An empty kind is expected to yield COMMENT ON TABLE; only the relation statement varies, and
  // the column statement is the same for all three.
  const struct {
    const char* kind;
    const char* statement;
  } cases[] = {
      {"", "COMMENT ON TABLE \"public\".\"r\" IS '说明';"},
      {"VIEW", "COMMENT ON VIEW \"public\".\"r\" IS '说明';"},
      {"MATERIALIZED VIEW", "COMMENT ON MATERIALIZED VIEW \"public\".\"r\" IS '说明';"},
  };
  WritebackOptions options;
  options.conn_id = 7;
  options.dialect = WritebackDialect::kPostgres;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Table r = MakeTable("r", {MakeColumn("a")});
    r.CatalogueSchema = "public";
    r.Kind = c.kind;
    EXPECT_EQ(Body(WritebackScript(MakeSchema("shop", {r}),
                                   Comments({Reviewed("r", "", "说明"), Reviewed("r", "a", "列")}),
                                   options)),
              std::string("-- r\n") + c.statement +
                  "\nCOMMENT ON COLUMN \"public\".\"r\".\"a\" IS '列';\n");
  }
}

// SQL Server keeps an empty MS_Description apart from none, and adding one that exists
// fails: the scan's mark of an empty description travels in the stored schema and makes
// the statement an update. A stored scan without the mark behaves as before.
TEST(Writeback, SqlServerUpdatesAnEmptyDescription) {
  // Stored JSON in which the table and the body column carry "empty_comment":true while title has
  // no such key.
  const std::string stored =
      R"({"name":"notes","comment":"","row_count":1,"columns":[)"
      R"({"name":"body","type":"nvarchar","nullable":true,"key":"","default":)"
      R"({"String":"","Valid":false},"extra":"","comment":"","empty_comment":true},)"
      R"({"name":"title","type":"nvarchar","nullable":true,"key":"","default":)"
      R"({"String":"","Valid":false},"extra":"","comment":""}],)"
      R"("samples":null,"catalogue_schema":"dbo","empty_comment":true})";
  Table table;
  // Decoding must succeed before any field is read; ASSERT stops the test otherwise.
  ASSERT_TRUE(json::DecodeText(stored, table).has_value());
  ASSERT_EQ(table.Columns.size(), 2u);
  EXPECT_TRUE(table.EmptyComment);
  EXPECT_TRUE(table.Columns[0].EmptyComment);
  EXPECT_FALSE(table.Columns[1].EmptyComment);
  // Written back as read: the mark only where it is set.
  EXPECT_EQ(json::Encode(table, json::Style::kCompact).value(), stored);

  const CommentMap comments =
      Comments({Reviewed("notes", "", "笔记"), Reviewed("notes", "body", "正文"),
                Reviewed("notes", "title", "标题")});
  WritebackOptions options;
  options.dialect = WritebackDialect::kSqlServer;
  options.conn_id = 7;
  const std::string tail =
      ", @level0type = N'SCHEMA', @level0name = N'dbo', @level1type = N'TABLE', "
      "@level1name = N'notes'";
  // Expected result: the marked table and body column are updated, while the unmarked title column
  // is added.
  EXPECT_EQ(Body(WritebackScript(MakeSchema("shop", {table}), comments, options)),
            "-- notes\n"
            "EXEC sys.sp_updateextendedproperty @name = N'MS_Description', @value = N'笔记'" +
                tail +
                ";\n"
                "EXEC sys.sp_updateextendedproperty @name = N'MS_Description', @value = N'正文'" +
                tail +
                ", @level2type = N'COLUMN', @level2name = N'body';\n"
                "EXEC sys.sp_addextendedproperty @name = N'MS_Description', @value = N'标题'" +
                tail + ", @level2type = N'COLUMN', @level2name = N'title';\n");

  // Scanned before the mark existed: nothing tells an empty description from none.
  Table old = table;
  // Without either mark, no description can be told apart from an empty one, so no update
  // statement may appear.
  old.EmptyComment = false;
  old.Columns[0].EmptyComment = false;
  const std::string old_body = Body(WritebackScript(MakeSchema("shop", {old}), comments, options));
  EXPECT_EQ(old_body.find("sp_updateextendedproperty"), std::string::npos) << old_body;
}

TEST(Writeback, ReviewedOnlyOrEveryEffectiveComment) {
  Table t = MakeTable("t", {MakeColumn("a"), MakeColumn("b"), MakeColumn("c")});
  t.CatalogueSchema = "public";
  // This comment has only the proposed text set. AcceptProposal turns the second comment into a
  // reviewed one and must report success.
  Comment proposed{7, "shop", "t", "a", "提议", ""};
  Comment accepted{7, "shop", "t", "b", "采纳", ""};
  ASSERT_TRUE(AcceptProposal(accepted));
  const CommentMap comments = Comments({proposed, accepted, Reviewed("t", "c", "修改")});
  WritebackOptions options;
  options.dialect = WritebackDialect::kPostgres;
  options.conn_id = 7;
  // With the default options, only the accepted and corrected texts are written and the bare
  // proposal is left out.
  const std::string reviewed = WritebackScript(MakeSchema("shop", {t}), comments, options);
  EXPECT_EQ(reviewed.find("提议"), std::string::npos);
  EXPECT_NE(reviewed.find("'采纳'"), std::string::npos);
  EXPECT_NE(reviewed.find("'修改'"), std::string::npos);
  // Turning reviewed_only off also writes comments that are only proposed.
  options.reviewed_only = false;
  EXPECT_NE(WritebackScript(MakeSchema("shop", {t}), comments, options).find("'提议'"),
            std::string::npos);
  // Comments of another connection are not this database's.
  options.conn_id = 8;
  // No comment matches connection 8, so Body is empty: a table with nothing to write gets no
  // section header either.
  EXPECT_EQ(Body(WritebackScript(MakeSchema("shop", {t}), comments, options)), "");
}

}  // namespace
}  // namespace qelva
