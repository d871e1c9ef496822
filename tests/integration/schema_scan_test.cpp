// ScanSchema and ListDatabases against the fixture databases of the test servers
// (tests/fixtures/*.sql), compared with whole expected schemas.
#include <time.h>

#include <cstdlib>
#include <filesystem>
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

using testenv::Expected;
using testenv::Indented;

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

// Covers: Chinese comments, an empty table, NULL and '' defaults, PRI/MUL/UNI keys, every
// sample kind, character values as byte-length placeholders, local times, the zero
// DATETIME, a view, a broken view (no columns, samples null, count 0), more rows than
// samples, a name with a backtick, and < > & in comments and defaults.
TEST(SchemaScan, MySqlFixtureGivesExpectedSchema) {
  QELVA_REQUIRE_SERVER(server, testenv::MySqlParams);
  auto schema = Scan("mysql", server, "qelva_shop");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  EXPECT_EQ(Indented(*schema), Expected("mysql_qelva_shop.json"));
}

// Covers: the schema named like the database (tables of other schemas not listed),
// names with capitals, blanks and double quotes, texts kept as texts, bytea and other
// types as placeholders, "infinity" as a placeholder, a NaN making only that table's
// samples null, and comments read through quoted regclass names.
TEST(SchemaScan, PgFixtureGivesExpectedSchema) {
  QELVA_REQUIRE_SERVER(server, testenv::PgParams);
  auto schema = Scan("postgresql", server, "qelva_shop");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  EXPECT_EQ(Indented(*schema), Expected("pg_qelva_shop.json"));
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

TEST(SchemaScan, PgDatabaseWithoutSchemaOfItsNameHasNoTables) {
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
  EXPECT_THAT(*names, ElementsAre("qelva sep@:/?&'db", "qelva_shop"));
}

TEST(ListDatabases, PgLeavesOutTemplatesAndPostgres) {
  QELVA_REQUIRE_SERVER(server, testenv::PgParams);
  auto db = openDB("postgresql", server);
  ASSERT_TRUE(db.has_value());
  auto names = ListDatabases(*db, "postgresql");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_THAT(*names, UnorderedElementsAre("qelva sep@:/?&'db", "qelva_shop"));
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
