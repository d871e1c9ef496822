/*
 * Tests the scanner's per-dialect helpers. These cover how a connection type picks a SQL driver,
 * how identifiers and table references are quoted, and how tables and schemas are named for a scan
 * scope. They also check that opening a database defers the network, and how sample values are
 * normalized and encoded as JSON.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "scan/catalogue.h"
#include "scan/scanner.h"

namespace qelva {
namespace {

// Only the exact strings "postgresql" and "sqlserver" pick those drivers. Empty, mixed-case,
// aliased or space-padded types all fall back to MySQL.
TEST(Schema, DialectIsChosenByExactType) {
  const struct {
    const char* type;
    sql::Driver driver;
  } cases[] = {
      {"postgresql", sql::Driver::kPostgres}, {"sqlserver", sql::Driver::kSqlServer},
      {"mysql", sql::Driver::kMySql},         {"", sql::Driver::kMySql},
      {"MySQL", sql::Driver::kMySql},         {"postgres", sql::Driver::kMySql},
      {"PostgreSQL", sql::Driver::kMySql},    {"mssql", sql::Driver::kMySql},
      {"sqlserver ", sql::Driver::kMySql},
  };
  for (const auto& c : cases) EXPECT_EQ(DialectOf(c.type), c.driver) << '"' << c.type << '"';
}

// Each dialect wraps the name and doubles its own closing character: a backtick for MySQL, a
// double quote for PostgreSQL, and "]" for SQL Server, which leaves "[" alone. Characters that
// belong to other dialects pass through unchanged.
TEST(Schema, QuotesIdentifiersPerDialect) {
  const struct {
    const char* type;
    const char* name;
    const char* quoted;
  } cases[] = {
      {"mysql", "order", "`order`"},
      {"mysql", "we`ird", "`we``ird`"},
      {"postgres", "a\"b", "`a\"b`"},  // not "postgresql": MySQL quoting
      {"postgresql", "Mixed Case", "\"Mixed Case\""},
      {"postgresql", "we\"ird", "\"we\"\"ird\""},
      {"postgresql", "a`b.c", "\"a`b.c\""},
      {"sqlserver", "a]b[c", "[a]]b[c]"},
      {"sqlserver", "", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteIdent(c.type, c.name), c.quoted) << c.name;
}

// A dot inside a name stays inside one quoted part, so "c.d" is a single identifier. SQL Server
// references put the dbo schema between the database and the table.
TEST(Schema, TableReferencesQuoteEveryPart) {
  EXPECT_EQ(tableRef("mysql", "shop", "order"), "`shop`.`order`");
  EXPECT_EQ(tableRef("postgresql", "shop", "Order Lines"), "\"shop\".\"Order Lines\"");
  EXPECT_EQ(tableRef("sqlserver", "shop", "order"), "[shop].[dbo].[order]");
  EXPECT_EQ(tableRef("sqlserver", "s]hop", "Order]Lines.x"), "[s]]hop].[dbo].[Order]]Lines.x]");
  EXPECT_EQ(tableRef("mysql", "a`b", "c.d"), "`a``b`.`c.d`");
}

// The scan's names: as the catalogue gives them where nothing is qualified; when PostgreSQL
// schemas are documented side by side, or for a MySQL key into another database,
// schema.table with a part holding a dot (or starting with a double quote) quoted. SQL
// Server names every table plainly.
TEST(Schema, TablesAreNamedByTheirScope) {
  // The scopes differ in which schema's tables are shown unqualified: public for pg_public, and
  // shop for pg_named and mysql.
  const ScanScope pg_public{sql::Driver::kPostgres, "shop", "public", ""};
  const ScanScope pg_named{sql::Driver::kPostgres, "shop", "shop", "shop"};
  const ScanScope mysql{sql::Driver::kMySql, "shop", "shop", ""};
  const ScanScope sqlserver{sql::Driver::kSqlServer, "shop", "", ""};
  const struct {
    const ScanScope* scope;
    const char* schema;
    const char* table;
    const char* name;
    const char* schema_name;
  } cases[] = {
      {&pg_public, "public", "orders", "orders", ""},
      {&pg_public, "sales", "orders", "sales.orders", "sales"},
      {&pg_public, "public", "sales.orders", "\"sales.orders\"", ""},
      {&pg_public, "a.b", "c:d e", "\"a.b\".c:d e", "a.b"},
      {&pg_public, "销售", "\"q\"", "销售.\"\"\"q\"\"\"", "销售"},
      {&pg_named, "shop", "orders", "orders", ""},
      {&pg_named, "public", "orders", "public.orders", "public"},
      {&pg_named, "shop", "a.b", "a.b", ""},
      {&mysql, "shop", "a.b", "a.b", ""},
      {&mysql, "other", "a.b", "other.\"a.b\"", "other"},
      {&mysql, "other", "t", "other.t", "other"},
      {&sqlserver, "audit", "events", "events", ""},
      {&sqlserver, "dbo", "Order]Lines", "Order]Lines", ""},
      {&sqlserver, "dbo", "t.x]", "t.x]", ""},
  };
  // For example, schema "a.b" with table "c:d e" quotes only the dotted schema, giving "a.b" in
  // quotes followed by .c:d e. A table starting with a double quote is quoted with its quotes
  // doubled. ShownSchema is empty whenever the name is unqualified.
  for (const auto& c : cases) {
    EXPECT_EQ(ShownName(*c.scope, {c.schema, c.table}), c.name) << c.schema << " " << c.table;
    EXPECT_EQ(ShownSchema(*c.scope, c.schema), c.schema_name) << c.schema << " " << c.table;
  }
}

// openDB succeeds for every dialect even with no server behind it; the failure only shows at Ping.
TEST(Schema, OpeningMakesNoConnection) {
  // Nothing listens on port 1; only the first ping or query may notice.
  for (const char* type : {"mysql", "postgresql", "sqlserver"}) {
    auto db = openDB(type, {"127.0.0.1", "1", "u", "p", "d"});
    ASSERT_TRUE(db.has_value()) << type << ": " << db.error().message;
    EXPECT_FALSE(db->Ping().has_value()) << type;
  }
}

TEST(Schema, SampleRowsAreWrittenWithSortedKeysAndPlaceholders) {
  std::vector<SampleRow> rows(1);
  SampleRow& row = rows[0];
  row["z_bytes"] = normalize(sql::Bytes{"汉字"});
  row["a_null"] = normalize(std::monostate{});
  row["f32"] = normalize(0.1f);
  row["f64"] = normalize(0.1);
  row["int"] = normalize(int64_t{-5});
  row["uint"] = normalize(uint64_t{18446744073709551615u});
  row["bool"] = normalize(true);
  row["text"] = normalize(std::string("<a href=\"x\">&"));
  row["time"] = normalize(Timestamp::FromCivil(2024, 3, 1, 12, 0, 0, 500000000, 8 * 3600));
  row["empty_bytes"] = normalize(sql::Bytes{""});
  EXPECT_EQ(json::Encode(rows).value_or("failed"),
            R"([{"a_null":null,"bool":true,"empty_bytes":"[BLOB 0 bytes]","f32":0.1,)"
            R"("f64":0.1,"int":-5,"text":"\u003ca href=\"x\"\u003e\u0026",)"
            R"("time":"2024-03-01T12:00:00.5+08:00","uint":18446744073709551615,)"
            R"("z_bytes":"[BLOB 6 bytes]"}])");
  EXPECT_EQ(std::get<std::string>(normalize(sql::Bytes{"abcde"})), "[BLOB 5 bytes]");
}

// JSON has no NaN or infinity, so a row holding one makes the whole encode fail instead of writing
// a substitute.
TEST(Schema, NonFiniteFloatsMakeSampleRowsUnwritable) {
  for (sql::SampleValue bad : {sql::SampleValue(double(NAN)), sql::SampleValue(double(INFINITY)),
                               sql::SampleValue(-INFINITY), sql::SampleValue(float(NAN))}) {
    std::vector<SampleRow> rows = {{{"id", int64_t{1}}, {"f", bad}}};
    EXPECT_FALSE(json::Encode(rows).has_value());
  }
}

}  // namespace
}  // namespace qelva
