// ScanSchema and ListDatabases against the fixture databases of the test servers.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "integration/servers.h"
#include "json.h"
#include "records.h"
#include "schema.h"

namespace qelva {
namespace {

// MySQL date and time values are read in the service's local zone; the expected texts
// below are written for this one.
const bool kZoneSet = [] {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return true;
}();

std::string Indented(const Schema& schema) {
  auto text = json::Encode(schema, json::Style::kIndented);
  return text ? *text : "encoding failed: " + text.error().message;
}

Schema Scan(const std::string& db_type, sql::ConnectParams params, const std::string& database,
            int samples = 3) {
  params.database = database;
  auto db = openDB(db_type, params);
  EXPECT_TRUE(db.has_value()) << db.error().message;
  if (!db) return {};
  auto schema = ScanSchema(*db, db_type, database, samples);
  EXPECT_TRUE(schema.has_value()) << schema.error().message;
  return schema ? *schema : Schema{};
}

TEST(SchemaScan, DumpMySql) {
  QELVA_REQUIRE_SERVER(server, testing::MySqlParams);
  std::printf("%s\n", Indented(Scan("mysql", server, "qelva_shop")).c_str());
}

TEST(SchemaScan, DumpPg) {
  QELVA_REQUIRE_SERVER(server, testing::PgParams);
  std::printf("%s\n", Indented(Scan("postgresql", server, "qelva_shop")).c_str());
}

}  // namespace
}  // namespace qelva
