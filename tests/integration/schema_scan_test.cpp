// ScanSchema and ListDatabases against the fixture databases of the test servers
// (tests/fixtures/*.sql), compared with whole expected schemas.
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "integration/bodies.h"
#include "integration/servers.h"
#include "json/json.h"
#include "scan/scanner.h"
#include "store/records.h"

namespace qelva {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// MySQL date and time values are read in the service's local zone; the expected files
// are written for this one.
const bool kZoneSet = [] {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return true;
}();

Result<Schema> Scan(const std::string& db_type, sql::ConnectParams params,
                    const std::string& database, int samples = 3) {
  params.database = database;
  auto db = openDB(db_type, params);
  if (!db) return std::unexpected(db.error());
  return ScanSchema(*db, db_type, database, samples);
}

// A fixture database and the file of tests/integration/expected its scan gives whole.
struct FixtureCase {
  const char* name;
  std::optional<sql::ConnectParams> (*server)();
  const char* db_type;
  const char* database;
  const char* expected_file;
};

class SchemaScanFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(SchemaScanFixture, GivesExpectedSchema) {
  const FixtureCase& c = GetParam();
  QELVA_REQUIRE_SERVER(server, c.server);
  auto schema = Scan(c.db_type, server, c.database);
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  EXPECT_EQ(testenv::Indented(*schema), testenv::Expected(c.expected_file));
}

INSTANTIATE_TEST_SUITE_P(
    SchemaScan, SchemaScanFixture,
    ::testing::Values(
        // Chinese comments, an empty table, NULL and '' defaults, PRI/MUL/UNI keys, every
        // sample kind, character values as byte-length placeholders, local times, the zero
        // DATETIME, a view, a broken view (no columns, samples null, count 0), more rows
        // than samples, a name with a backtick, and < > & in comments and defaults.
        FixtureCase{"MySql", testenv::MySqlParams, "mysql", "qelva_shop", "mysql_qelva_shop.json"},
        // The schema named like the database (tables of other schemas not listed), names
        // with capitals, blanks and double quotes, texts kept as texts, bytea and other
        // types as placeholders, "infinity" as a placeholder, a NaN making only that
        // table's samples null, and comments read through quoted regclass names.
        FixtureCase{"Pg", testenv::PgParams, "postgresql", "qelva_shop", "pg_qelva_shop.json"},
        // MySQL's own key markers (a composite primary key, unique and plain indexes, a
        // composite unique index marking its first column MUL), foreign keys of one and
        // two columns, a self-reference, keys into another database and into a table whose
        // name holds a dot, and names with quotes, dots, colons, blanks and Chinese,
        // sampled and counted.
        FixtureCase{"MySqlKeys", testenv::MySqlParams, "mysql", "qelva_keys",
                    "mysql_qelva_keys.json"},
        // A database without a schema of its name: public named plainly first, then the
        // other schemas qualified (one named with a dot, quotes, a colon and Chinese), each
        // table sampled and counted in its own schema; a view of another schema; a
        // partitioned table documented once without its partitions; key markers derived
        // from the catalogue (composite, partial and INCLUDE indexes, an expression index
        // marking nothing); foreign keys across schemas, composite and self-referencing, to
        // and from the partitioned table.
        FixtureCase{"PgKeys", testenv::PgParams, "postgresql", "qelva_keys", "pg_qelva_keys.json"}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) { return std::string(info.param.name); });

// A name that holds a dot is never taken for schema.table: the table "sales.orders" of
// public and the table orders of the schema sales stay apart, and a foreign key names
// the one it references.
TEST(SchemaScan, PgDotInsideNameIsNotTheQualifier) {
  QELVA_REQUIRE_SERVER(server, testenv::PgParams);
  auto schema = Scan("postgresql", server, "qelva_keys");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  const struct {
    const char* name;
    const char* schema_name;
    int64_t rows;
  } cases[] = {
      {R"("sales.orders")", "", 1},
      {"sales.orders", "sales", 2},
      {R"("odd.s ""q"":1 名"."t.x ""1""")", R"(odd.s "q":1 名)", 1},
      {R"("名 ""q"".x:y")", "", 2},
      {R"("""引号"" 开头")", "", 1},
  };
  for (const auto& c : cases) {
    const Table* found = nullptr;
    for (const Table& table : schema->Tables) {
      if (table.Name == c.name) found = &table;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->SchemaName, c.schema_name) << c.name;
    EXPECT_EQ(found->RowCount, c.rows) << c.name;
    EXPECT_TRUE(found->Samples.text.has_value()) << c.name;
  }
  for (const Table& table : schema->Tables) {
    if (table.Name != "order_lines") continue;
    ASSERT_EQ(table.ForeignKeys.size(), 1u);
    EXPECT_EQ(table.ForeignKeys[0].RefTable, "sales.orders");
  }
}

// Every foreign key names its referenced table as the scan names that table, so a
// reader can follow it; only keys into another database lead outside the scan.
TEST(SchemaScan, ForeignKeysNameTablesAsTheScanDoes) {
  QELVA_REQUIRE_SERVER(my, testenv::MySqlParams);
  QELVA_REQUIRE_SERVER(pg, testenv::PgParams);
  for (auto [db_type, params] : {std::pair{"mysql", my}, std::pair{"postgresql", pg}}) {
    auto schema = Scan(db_type, params, "qelva_keys");
    ASSERT_TRUE(schema.has_value()) << db_type << ": " << schema.error().message;
    std::map<std::string, const Table*> by_name;
    for (const Table& table : schema->Tables) by_name[table.Name] = &table;
    size_t keys = 0;
    for (const Table& table : schema->Tables) {
      for (const ForeignKey& fk : table.ForeignKeys) {
        ++keys;
        EXPECT_EQ(fk.Columns.size(), fk.RefColumns.size()) << db_type << " " << fk.Name;
        if (fk.RefTable == "qelva_ref.currencies") continue;  // another database
        auto target = by_name.find(fk.RefTable);
        ASSERT_NE(target, by_name.end()) << db_type << " " << table.Name << " " << fk.Name;
        for (const std::string& column : fk.RefColumns) {
          bool present = false;
          for (const Column& c : target->second->Columns) present = present || c.Name == column;
          EXPECT_TRUE(present) << db_type << " " << fk.Name << " " << column;
        }
      }
    }
    EXPECT_GE(keys, 6u) << db_type;
  }
}

TEST(SchemaScan, SampleCountZeroReadsNoSamples) {
  QELVA_REQUIRE_SERVER(my, testenv::MySqlParams);
  QELVA_REQUIRE_SERVER(pg, testenv::PgParams);
  for (auto [db_type, params] : {std::pair{"mysql", my}, std::pair{"postgresql", pg}}) {
    auto schema = Scan(db_type, params, "qelva_shop", 0);
    ASSERT_TRUE(schema.has_value()) << db_type << ": " << schema.error().message;
    ASSERT_FALSE(schema->Tables.empty()) << db_type;
    for (const Table& table : schema->Tables) {
      EXPECT_FALSE(table.Samples.text.has_value()) << db_type << " " << table.Name;
      if (table.Name == "customers") {
        EXPECT_EQ(table.RowCount, 5) << db_type;
      }
    }
  }
}

// Without a schema named like it, a database documents public and its other user
// schemas: the database postgres has none of its own tables.
TEST(SchemaScan, PgDatabaseWithEmptyUserSchemasHasNoTables) {
  QELVA_REQUIRE_SERVER(server, testenv::PgParams);
  auto schema = Scan("postgresql", server, "postgres");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  EXPECT_EQ(json::Encode(*schema).value_or(""), R"({"database":"postgres","tables":[]})");
}

TEST(SchemaScan, DatabaseNamedWithSeparatorsIsScanned) {
  QELVA_REQUIRE_SERVER(my, testenv::MySqlParams);
  QELVA_REQUIRE_SERVER(pg, testenv::PgParams);
  for (auto [db_type, params] : {std::pair{"mysql", my}, std::pair{"postgresql", pg}}) {
    auto schema = Scan(db_type, params, "qelva sep@:/?&'db");
    ASSERT_TRUE(schema.has_value()) << db_type << ": " << schema.error().message;
    ASSERT_EQ(schema->Tables.size(), 1u) << db_type;
    EXPECT_EQ(schema->Tables[0].Comment, "分隔符库") << db_type;
    EXPECT_EQ(schema->Tables[0].RowCount, 1) << db_type;
    EXPECT_EQ(schema->Tables[0].Samples.text, R"([{"id":7}])") << db_type;
  }
}

TEST(SchemaScan, UnreachableDatabaseFailsWithDriverText) {
  QELVA_REQUIRE_SERVER(my, testenv::MySqlParams);
  QELVA_REQUIRE_SERVER(pg, testenv::PgParams);
  auto mysql = Scan("mysql", my, "qelva_missing");
  ASSERT_FALSE(mysql.has_value());
  EXPECT_THAT(mysql.error().message, ::testing::HasSubstr("Unknown database 'qelva_missing'"));
  auto postgres = Scan("postgresql", pg, "qelva_missing");
  ASSERT_FALSE(postgres.has_value());
  EXPECT_THAT(postgres.error().message,
              ::testing::HasSubstr("database \"qelva_missing\" does not exist"));
}

TEST(ListDatabases, MySqlLeavesOutSystemDatabases) {
  QELVA_REQUIRE_SERVER(server, testenv::MySqlParams);
  auto db = openDB("mysql", server);
  ASSERT_TRUE(db.has_value());
  auto names = ListDatabases(*db, "mysql");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_THAT(*names, ElementsAre("qelva sep@:/?&'db", "qelva_keys", "qelva_ref", "qelva_shop"));
}

TEST(ListDatabases, PgLeavesOutTemplatesAndPostgres) {
  QELVA_REQUIRE_SERVER(server, testenv::PgParams);
  auto db = openDB("postgresql", server);
  ASSERT_TRUE(db.has_value());
  auto names = ListDatabases(*db, "postgresql");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_THAT(*names, UnorderedElementsAre("qelva sep@:/?&'db", "qelva_keys", "qelva_shop"));
}

TEST(ListDatabases, FailsWithDriverTextWhenServerRefuses) {
  QELVA_REQUIRE_SERVER(server, testenv::MySqlParams);
  server.password += "-wrong";
  auto db = openDB("mysql", server);
  ASSERT_TRUE(db.has_value());
  auto names = ListDatabases(*db, "mysql");
  ASSERT_FALSE(names.has_value());
  EXPECT_THAT(names.error().message, ::testing::HasSubstr("Access denied for user 'root'"));
}

}  // namespace
}  // namespace qelva
