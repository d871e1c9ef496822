// The scan's bulk reads against the per-table reference on the real servers: the same
// Schema for every fixture database and a generated one, and the per-table failure rules
// of the batched sample and count queries (a table without SELECT right, a table dropped
// while the scan runs, statements failing in every place of a batch), and the statements
// of a scan as the latency proxy reads them from the client's messages.
#include <cctype>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/bodies.h"
#include "integration/servers.h"
#include "scan/scanner.h"
#include "store/records.h"
#include "support/latency_proxy.h"

namespace qelva {
namespace {

using testenv::Indented;
using namespace std::chrono_literals;

sql::Conn OpenOn(const std::string& db_type, sql::ConnectParams params, std::string database) {
  params.database = std::move(database);
  auto db = openDB(db_type, std::move(params));
  EXPECT_TRUE(db.has_value()) << db.error().message;
  return std::move(*db);
}

// Runs each statement and fails the test at the first that fails.
void RunAll(sql::Conn& db, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    auto done = db.Query(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }
}

// Both readings of `database`, compared whole.
void ExpectSameSchema(const std::string& db_type, const sql::ConnectParams& server,
                      const std::string& database, int samples) {
  SCOPED_TRACE(db_type + " " + database + " samples " + std::to_string(samples));
  sql::Conn bulk_db = OpenOn(db_type, server, database);
  sql::Conn reference_db = OpenOn(db_type, server, database);
  auto bulk = ScanSchema(bulk_db, db_type, database, samples);
  auto reference = ScanSchemaPerTable(reference_db, db_type, database, samples);
  ASSERT_TRUE(bulk.has_value()) << bulk.error().message;
  ASSERT_TRUE(reference.has_value()) << reference.error().message;
  EXPECT_FALSE(reference->Tables.empty());
  EXPECT_EQ(Indented(*bulk), Indented(*reference));
  EXPECT_TRUE(*bulk == *reference);
}

// What a scan of `database` asks of the server, read by the proxy from the client's own
// messages, so that neither a loaded machine nor the way packets happen to be split
// changes it: the commands sent (MySQL command packets, PostgreSQL queries and syncs) and
// the statement texts. Read before the connection's end, which sends one more.
struct ScanTraffic {
  int64_t commands = 0;
  std::vector<std::string> statements;
};

ScanTraffic ScanThroughProxy(const std::string& db_type, sql::ConnectParams server,
                             const std::string& database, bool per_table) {
  testing::LatencyProxy proxy(server.host, std::stoi(server.port), 0ms, 0,
                              db_type == "postgresql" ? testing::LatencyProxy::Protocol::kPostgres
                                                      : testing::LatencyProxy::Protocol::kMySql);
  server.port = std::to_string(proxy.Port());
  sql::Conn db = OpenOn(db_type, server, database);
  auto schema = per_table ? ScanSchemaPerTable(db, db_type, database, 3)
                          : ScanSchema(db, db_type, database, 3);
  EXPECT_TRUE(schema.has_value()) << schema.error().message;
  return {proxy.Counts().commands, proxy.Statements()};
}

// The statements of a scan stay a fixed handful besides each table's sample and count
// query, which travel in batches: MySQL sends a batch as one command, so its scan of 140
// tables stays within 40 commands; PostgreSQL ends each statement of a pipeline with its
// own sync, so its count grows by two per table. Read table by table, each table adds its
// own column query as well.
// `tables` counts the views too.
void ExpectFewCommands(const std::string& db_type, const sql::ConnectParams& server,
                       const std::string& database, int tables) {
  const int64_t bulk = ScanThroughProxy(db_type, server, database, false).commands;
  const int64_t per_table = ScanThroughProxy(db_type, server, database, true).commands;
  std::cout << db_type << " scan of " << tables << " tables: " << bulk << " commands in bulk, "
            << per_table << " table by table\n";
  EXPECT_LE(bulk, db_type == "postgresql" ? 2 * tables + 20 : 40);
  EXPECT_GE(per_table, 3 * tables);
}

// A database of `tables` tables (more than the scan sends in one batch) with a spread of column
// types, defaults, comments, keys, foreign keys and views, and names that need quoting; the
// statements for `db_type`.
std::vector<std::string> GeneratedSchema(const std::string& db_type, int tables) {
  const bool pg = db_type == "postgresql";
  const auto q = [&](const std::string& name) { return quoteIdent(db_type, name); };
  const char* types_my[] = {"INT", "VARCHAR(40)", "DECIMAL(10,2)", "DATETIME", "TEXT", "DOUBLE"};
  const char* types_pg[] = {"integer",   "varchar(40)", "numeric(10,2)",
                            "timestamp", "text",        "double precision"};
  const auto name_of = [](int t) {
    return (t % 7 == 3 ? "Mixed Case.表 " : "t_") + std::to_string(t);
  };
  std::vector<std::string> out;
  for (int t = 0; t < tables; ++t) {
    const std::string name = name_of(t);
    std::string sql = "CREATE TABLE " + q(name) + " (id INT PRIMARY KEY";
    for (int c = 0; c < 1 + t % 9; ++c) {
      const size_t type = static_cast<size_t>((t + c) % 6);
      sql += ", " + q("c" + std::to_string(c)) + " " + (pg ? types_pg[type] : types_my[type]);
      if (c % 3 == 1 && t % 3 != 0) sql += " NOT NULL";  // not in the tables with rows
      if (type == 0 && c % 2 == 0) sql += " DEFAULT 7";
      if (!pg && c % 4 == 2) sql += " COMMENT 'col " + std::to_string(c) + " 说明'";
    }
    if (t > 0 && t % 5 == 0) {
      sql += ", parent INT, FOREIGN KEY (parent) REFERENCES " + q(name_of(t - 1)) + "(id)";
    }
    sql += ")";
    if (!pg && t % 4 == 0) sql += " COMMENT 'table " + std::to_string(t) + "'";
    out.push_back(sql);
    for (int c = 2; pg && c < 1 + t % 9; c += 4) {
      out.push_back("COMMENT ON COLUMN " + q(name) + "." + q("c" + std::to_string(c)) +
                    " IS 'col " + std::to_string(c) + " 说明'");
    }
    if (pg && t % 4 == 0) {
      out.push_back("COMMENT ON TABLE " + q(name) + " IS 'table " + std::to_string(t) + "'");
    }
    if (t % 6 == 1)
      out.push_back("CREATE INDEX " + q("i" + std::to_string(t)) + " ON " + q(name) + " (" +
                    q("c0") + ")");
    if (t % 3 == 0) {
      out.push_back("INSERT INTO " + q(name) + " (id) VALUES (1), (2), (" + std::to_string(t) +
                    " + 3)");
    }
  }
  out.push_back("CREATE VIEW " + q("v_first") + " AS SELECT id FROM " + q("t_0"));
  if (pg) {
    out.push_back("CREATE MATERIALIZED VIEW " + q("mv.first") + " AS SELECT * FROM " + q("t_1"));
    out.push_back("COMMENT ON COLUMN " + q("mv.first") + "." + q("c0") + " IS 'mv 说明'");
  }
  return out;
}

// The fixture databases and the generated one, qelva_bulk_gen, of `tables` tables and views:
// each read both ways with samples, the generated one also without and its commands
// counted; the generated database is dropped after.
void ExpectSameOnEveryDatabase(const std::string& db_type, const sql::ConnectParams& server,
                               sql::Conn& admin, const std::vector<std::string>& fixtures,
                               int tables) {
  for (const std::string& database : fixtures) ExpectSameSchema(db_type, server, database, 3);
  ExpectSameSchema(db_type, server, "qelva_bulk_gen", 3);
  ExpectSameSchema(db_type, server, "qelva_bulk_gen", 0);
  ExpectFewCommands(db_type, server, "qelva_bulk_gen", tables);
  RunAll(admin, {"DROP DATABASE qelva_bulk_gen"});
}

TEST(BulkScan, MySqlGivesThePerTableSchemaOnEveryDatabase) {
  QELVA_REQUIRE_SERVER(server, testenv::MySqlParams);
  sql::Conn admin = OpenOn("mysql", server, "");
  RunAll(admin, {"DROP DATABASE IF EXISTS qelva_bulk_gen",
                 "CREATE DATABASE qelva_bulk_gen CHARACTER SET utf8mb4"});
  sql::Conn gen = OpenOn("mysql", server, "qelva_bulk_gen");
  RunAll(gen, GeneratedSchema("mysql", 140));

  ExpectSameOnEveryDatabase("mysql", server, admin,
                            {"qelva_shop", "qelva sep@:/?&'db", "qelva_ref", "qelva_keys"}, 141);
}

TEST(BulkScan, PgGivesThePerTableSchemaOnEveryDatabase) {
  QELVA_REQUIRE_SERVER(server, testenv::PgParams);
  sql::Conn admin = OpenOn("postgresql", server, "postgres");
  RunAll(admin, {"DROP DATABASE IF EXISTS qelva_bulk_gen", "CREATE DATABASE qelva_bulk_gen"});
  {
    // Two schemas, so the scan documents both and qualifies the names of the second.
    sql::Conn gen = OpenOn("postgresql", server, "qelva_bulk_gen");
    RunAll(gen, GeneratedSchema("postgresql", 130));
    RunAll(gen, {"CREATE SCHEMA \"second.s\"", "SET search_path TO \"second.s\""});
    RunAll(gen, GeneratedSchema("postgresql", 20));
  }
  ExpectSameOnEveryDatabase("postgresql", server, admin,
                            {"qelva_shop", "qelva_keys", "qelva sep@:/?&'db"}, 154);
}

// information_schema.columns leaves materialized views out: their columns are read from
// the catalogue with that view's rules, so a materialized view of a table reads exactly as
// the table does (a materialized view knows no defaults and no NOT NULL of its own).
TEST(BulkScan, PgMaterializedViewReadsAsItsTable) {
  QELVA_REQUIRE_SERVER(server, testenv::PgParams);
  sql::Conn admin = OpenOn("postgresql", server, "postgres");
  RunAll(admin, {"DROP DATABASE IF EXISTS qelva_bulk_mv", "CREATE DATABASE qelva_bulk_mv"});
  {
    sql::Conn db = OpenOn("postgresql", server, "qelva_bulk_mv");
    RunAll(db,
           {"CREATE DOMAIN positive AS integer NOT NULL CHECK (VALUE > 0)",
            "CREATE DOMAIN codes AS text[]", "CREATE DOMAIN local_code AS positive",
            "CREATE TYPE mood AS ENUM ('ok', 'bad')",
            "CREATE TABLE src (a integer, b varchar(40), c numeric(10,2), d text[], e positive,"
            " f codes, g mood, h timestamptz, i \"char\", j bit varying(5), k mood[],"
            " l local_code, m interval hour to minute, \"Odd \"\"name\"\"\" jsonb)",
            "ALTER TABLE src DROP COLUMN c", "CREATE MATERIALIZED VIEW mv AS SELECT * FROM src"});
    for (const char* column : {"a", "Odd \"name\""}) {
      RunAll(db,
             {std::string("COMMENT ON COLUMN src.") + quoteIdent("postgresql", column) + " IS 'x'",
              std::string("COMMENT ON COLUMN mv.") + quoteIdent("postgresql", column) + " IS 'x'"});
    }
  }
  ExpectSameSchema("postgresql", server, "qelva_bulk_mv", 0);
  sql::Conn db = OpenOn("postgresql", server, "qelva_bulk_mv");
  auto schema = ScanSchema(db, "postgresql", "qelva_bulk_mv", 0);
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  ASSERT_EQ(schema->Tables.size(), 2u);
  const Table& mv = schema->Tables[0];
  const Table& src = schema->Tables[1];
  EXPECT_EQ(mv.Kind, "MATERIALIZED VIEW");
  EXPECT_EQ(src.Kind, "");
  ASSERT_EQ(mv.Columns.size(), 13u);
  ASSERT_EQ(mv.Columns.size(), src.Columns.size());
  for (size_t i = 0; i < src.Columns.size(); ++i) {
    const Column& want = src.Columns[i];
    const Column& got = mv.Columns[i];
    SCOPED_TRACE(want.Name + " " + want.Type);
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.Type, want.Type);
    EXPECT_EQ(got.Nullable, want.Nullable);
    EXPECT_EQ(got.Comment, want.Comment);
    EXPECT_FALSE(got.Default.Valid);
  }
  db.Close();
  RunAll(admin, {"DROP DATABASE qelva_bulk_mv"});
}

// Every information_schema read of a MySQL scan names one view and pins it to the scanned
// schema: MariaDB opens every table of every database for a view not pinned by equality,
// and a join of two views costs seconds on a schema whose views read apart take
// milliseconds. Checked on the statements the scan sends, in bulk and table by table.
TEST(BulkScan, MySqlCatalogueReadsOneInformationSchemaViewAtATime) {
  QELVA_REQUIRE_SERVER(server, testenv::MySqlParams);
  for (const bool per_table : {false, true}) {
    SCOPED_TRACE(per_table ? "table by table" : "in bulk");
    const ScanTraffic traffic = ScanThroughProxy("mysql", server, "qelva_shop", per_table);
    int catalogue_reads = 0;
    for (const std::string& statement : traffic.statements) {
      std::string lower = statement;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t views = 0;
      for (size_t at = lower.find("information_schema."); at != std::string::npos;
           at = lower.find("information_schema.", at + 1)) {
        ++views;
      }
      if (views == 0) continue;
      ++catalogue_reads;
      EXPECT_EQ(views, 1u) << statement;
      EXPECT_TRUE(lower.find("table_schema=?") != std::string::npos ||
                  lower.find("constraint_schema=?") != std::string::npos)
          << statement;
    }
    // Tables, columns, foreign keys, column details, MariaDB's column checks.
    EXPECT_GE(catalogue_reads, 5);
  }
}

// A test run once on each server, skipped where that server is not set up.
class BulkScanOnEachServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::optional<sql::ConnectParams> found =
        db_type == "postgresql" ? testenv::PgParams() : testenv::MySqlParams();
    if (!found) GTEST_SKIP() << db_type << " test server not configured (QELVA_TEST_*)";
    params = std::move(found);
  }

  const std::string db_type = GetParam();
  std::optional<sql::ConnectParams> params;  // set unless skipped
};

INSTANTIATE_TEST_SUITE_P(Servers, BulkScanOnEachServer, ::testing::Values("mysql", "postgresql"),
                         [](const auto& info) { return info.param; });

// The statements of one batch in every position of failure: first, in the middle, two in
// a row, last. Each fails alone; the others answer as they would on their own.
TEST_P(BulkScanOnEachServer, QueryEachFailsStatementsAlone) {
  sql::Conn db = OpenOn(db_type, *params, "qelva_shop");
  const std::vector<std::string> statements = {"SELECT * FROM no_such_table",
                                               "SELECT 1",
                                               "SELECT 2",
                                               "SELECT * FROM no_such_table",
                                               "SELECT * FROM no_such_table",
                                               "SELECT 3",
                                               "SELECT 1/0 + * FROM",
                                               "SELECT 4",
                                               "SELECT * FROM no_such_table"};
  const std::vector<int> expected = {-1, 1, 2, -1, -1, 3, -1, 4, -1};  // -1: fails
  auto answers = db.QueryEach(statements);
  ASSERT_EQ(answers.size(), statements.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(statements[i]);
    if (expected[i] < 0) {
      EXPECT_FALSE(answers[i].has_value());
      continue;
    }
    ASSERT_TRUE(answers[i].has_value()) << answers[i].error().message;
    ASSERT_TRUE(answers[i]->Next());
    EXPECT_EQ(answers[i]->Int(0).value_or(-1), expected[i]);
  }
  // The connection serves single queries as before.
  auto after = db.Query("SELECT 5");
  ASSERT_TRUE(after.has_value()) << after.error().message;
  ASSERT_TRUE(after->Next());
  EXPECT_EQ(after->Int(0).value_or(-1), 5);
  // Many statements go in several chunks and keep their order.
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("SELECT " + std::to_string(i));
  auto answered = db.QueryEach(many);
  ASSERT_EQ(answered.size(), many.size());
  for (size_t i = 0; i < answered.size(); ++i) {
    ASSERT_TRUE(answered[i].has_value()) << i;
    ASSERT_TRUE(answered[i]->Next());
    ASSERT_EQ(answered[i]->Int(0).value_or(-1), static_cast<int64_t>(i));
  }
}

// A login that may insert into one table but not read it: that table has its columns and
// neither samples nor a count; the tables around it read as for a login that may.
TEST_P(BulkScanOnEachServer, TableWithoutSelectRightKeepsOnlyItsColumns) {
  const bool pg = db_type == "postgresql";
  const std::string database = "qelva_bulk_rights";
  sql::Conn admin = OpenOn(db_type, *params, pg ? "postgres" : "");
  if (pg) {
    RunAll(admin, {"DROP DATABASE IF EXISTS " + database, "DROP ROLE IF EXISTS qelva_limited",
                   "CREATE ROLE qelva_limited LOGIN PASSWORD 'limited-pw'",
                   "CREATE DATABASE " + database});
  } else {
    RunAll(admin,
           {"DROP DATABASE IF EXISTS " + database, "DROP USER IF EXISTS qelva_limited",
            "CREATE USER qelva_limited IDENTIFIED BY 'limited-pw'", "CREATE DATABASE " + database});
  }
  sql::Conn owner = OpenOn(db_type, *params, database);
  RunAll(owner, {"CREATE TABLE a (id INT PRIMARY KEY, v VARCHAR(10))",
                 "CREATE TABLE b (id INT PRIMARY KEY, secret VARCHAR(10))",
                 "CREATE TABLE c (id INT PRIMARY KEY)", "INSERT INTO a VALUES (1, 'x'), (2, 'y')",
                 "INSERT INTO b VALUES (1, 'hidden')", "INSERT INTO c VALUES (1), (2), (3)"});
  if (pg) {
    RunAll(owner, {"GRANT SELECT ON a, c TO qelva_limited", "GRANT INSERT ON b TO qelva_limited"});
  } else {
    RunAll(owner, {"GRANT SELECT ON " + database + ".a TO qelva_limited",
                   "GRANT SELECT ON " + database + ".c TO qelva_limited",
                   "GRANT INSERT ON " + database + ".b TO qelva_limited"});
  }

  sql::ConnectParams limited = *params;
  limited.user = "qelva_limited";
  limited.password = "limited-pw";
  for (int per_table = 0; per_table < 2; ++per_table) {
    sql::Conn db = OpenOn(db_type, limited, database);
    auto schema = per_table ? ScanSchemaPerTable(db, db_type, database, 3)
                            : ScanSchema(db, db_type, database, 3);
    ASSERT_TRUE(schema.has_value()) << schema.error().message;
    ASSERT_EQ(schema->Tables.size(), 3u);
    const Table& a = schema->Tables[0];
    const Table& b = schema->Tables[1];
    const Table& c = schema->Tables[2];
    EXPECT_EQ(b.Name, "b");
    EXPECT_EQ(b.Columns.size(), 2u);
    EXPECT_FALSE(b.Samples.text.has_value());
    EXPECT_EQ(b.RowCount, 0);
    EXPECT_EQ(a.RowCount, 2);
    // MySQL's character values stand as placeholders of their byte length.
    EXPECT_EQ(a.Samples.text.value_or(""),
              pg ? R"([{"id":1,"v":"x"},{"id":2,"v":"y"}])"
                 : R"([{"id":1,"v":"[BLOB 1 bytes]"},{"id":2,"v":"[BLOB 1 bytes]"}])");
    EXPECT_EQ(c.RowCount, 3);
    EXPECT_EQ(c.Samples.text.value_or(""), R"([{"id":1},{"id":2},{"id":3}])");
  }
  owner.Close();
  if (pg) {
    RunAll(admin, {"DROP DATABASE " + database, "DROP ROLE qelva_limited"});
  } else {
    RunAll(admin, {"DROP DATABASE " + database, "DROP USER qelva_limited"});
  }
}

// A table dropped after the catalogue listed it and before its sample query ran: another
// session holds a lock on it, so the scan's sample query waits; the table is dropped and
// the lock let go. Only that table loses its samples and count.
TEST_P(BulkScanOnEachServer, TableDroppedMidScanFailsAlone) {
  const bool pg = db_type == "postgresql";
  const std::string database = "qelva_bulk_drop";
  sql::Conn admin = OpenOn(db_type, *params, pg ? "postgres" : "");
  RunAll(admin, {"DROP DATABASE IF EXISTS " + database, "CREATE DATABASE " + database});
  sql::Conn owner = OpenOn(db_type, *params, database);
  RunAll(owner,
         {"CREATE TABLE a (id INT)", "CREATE TABLE b (id INT)", "CREATE TABLE c (id INT)",
          "INSERT INTO a VALUES (1)", "INSERT INTO b VALUES (1)", "INSERT INTO c VALUES (1), (2)"});
  if (pg) {
    RunAll(owner, {"BEGIN", "LOCK TABLE b IN ACCESS EXCLUSIVE MODE"});
  } else {
    RunAll(owner, {"LOCK TABLES b WRITE"});
  }

  auto scan = std::async(std::launch::async, [&, db_type = db_type, params = *params] {
    sql::Conn db = OpenOn(db_type, params, database);
    return ScanSchema(db, db_type, database, 3);
  });
  // Waits until the scan's query waits for the lock.
  const std::string waiting =
      pg ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname='" + database +
               "' AND wait_event_type='Lock'"
         : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='" + database +
               "' AND STATE LIKE 'Waiting for table metadata lock%'";
  bool blocked = false;
  for (int i = 0; i < 200 && !blocked; ++i) {
    auto rows = admin.Query(waiting);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    blocked = rows->Next() && rows->Int(0).value_or(0) > 0;
    if (!blocked) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(blocked);
  RunAll(owner, pg ? std::vector<std::string>{"DROP TABLE b", "COMMIT"}
                   : std::vector<std::string>{"DROP TABLE b", "UNLOCK TABLES"});

  auto schema = scan.get();
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  ASSERT_EQ(schema->Tables.size(), 3u);
  EXPECT_EQ(schema->Tables[1].Name, "b");
  EXPECT_FALSE(schema->Tables[1].Samples.text.has_value());
  EXPECT_EQ(schema->Tables[1].RowCount, 0);
  EXPECT_EQ(schema->Tables[0].Samples.text.value_or(""), R"([{"id":1}])");
  EXPECT_EQ(schema->Tables[0].RowCount, 1);
  EXPECT_EQ(schema->Tables[2].Samples.text.value_or(""), R"([{"id":1},{"id":2}])");
  EXPECT_EQ(schema->Tables[2].RowCount, 2);
  owner.Close();
  RunAll(admin, {"DROP DATABASE " + database});
}

}  // namespace
}  // namespace qelva
