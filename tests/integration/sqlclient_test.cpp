// The native SQL client layer against the test servers: connection settings, hostile
// connection values, bound parameters, typed reads and results held open across queries.
#include "scan/sql/sqlclient.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/servers.h"
#include "scan/scanner.h"

namespace qelva {
namespace {

using ::testing::HasSubstr;

// The fixture's account whose name, password and database hold the separators of
// connection strings ("@", ":", "/", "?", "&", a blank and quotes).
constexpr char kSepDatabase[] = "qelva sep@:/?&'db";
// The PostgreSQL name below adds a double quote to this one; both name fixture accounts, so each
// string must stay equal to the account created on its server.
constexpr char kSepMySqlUser[] = "sep@:/?& 'user";
constexpr char kSepPgUser[] = "sep@:/?& 'user\"";
// One password serves both separator accounts; it holds the same separators plus both kinds of
// quote.
constexpr char kSepPassword[] = "p@:/?& 'w\"d";

// Pairs the db_type string that openDB takes with the connection settings read from the
// environment.
struct Server {
  std::string db_type;
  sql::ConnectParams params;
};

// Both test servers, or none when either is not configured.
std::vector<Server> Servers() {
  // The order is fixed: index 0 is MySQL and index 1 is PostgreSQL. The tests below index servers
  // by that order instead of searching by db_type.
  auto my = testenv::MySqlParams();
  auto pg = testenv::PgParams();
  if (!my || !pg) return {};
  return {{"mysql", *my}, {"postgresql", *pg}};
}

// Declares `var` in the calling test and skips the rest of it when empty. GTEST_SKIP returns from
// the function it appears in, so the macro belongs directly in a test body.
#define QELVA_REQUIRE_SERVERS(var)           \
  const std::vector<Server> var = Servers(); \
  if (var.empty()) GTEST_SKIP() << "test servers not configured (QELVA_TEST_*)"

// Opens a handle through openDB and reports the driver's message as a non-fatal failure when that
// fails. The hostile-values test shows openDB accepts unreachable hosts, so server errors surface
// at the first Ping or query.
sql::Conn MustOpen(const std::string& db_type, const sql::ConnectParams& params) {
  auto db = openDB(db_type, params);
  EXPECT_TRUE(db.has_value()) << db.error().message;
  return std::move(*db);
}

// Returns the first column of the first row, with SQL NULL as the string NULL and every failure as
// a descriptive string, so a test can compare any outcome with one EXPECT_EQ. For example, SELECT
// DATABASE() with no default database yields NULL. Rows after the first are never read.
std::string FirstText(sql::Conn& db, std::string_view query) {
  auto rows = db.Query(query);
  if (!rows) return "query failed: " + rows.error().message;
  if (!rows->Next()) return "no row";
  auto text = rows->NullableText(0);
  if (!text) return "read failed: " + text.error().message;
  return text->value_or("NULL");
}

// Each case edits a copy of one server's settings. openDB must accept every value here, and Ping
// decides the outcome: it either succeeds or fails with a message containing the driver's own
// text.
TEST(SqlClientConnect, HostileValuesFailWithDriverTextOrConnectAsTyped) {
  QELVA_REQUIRE_SERVERS(servers);
  struct Case {
    const char* what;
    const char* db_type;
    std::function<void(sql::ConnectParams&)> change;
    const char* error;  // expected part of the Ping error; nullptr: connects
  };
  const Case cases[] = {
      {"wrong port", "mysql", [](auto& p) { p.port = "1"; }, "Can't connect to server"},
      {"unknown host", "mysql", [](auto& p) { p.host = "nonexistent.invalid"; },
       "Unknown server host 'nonexistent.invalid'"},
      {"refused login", "mysql", [](auto& p) { p.password += "x"; },
       "Access denied for user 'root'"},
      {"missing database", "mysql", [](auto& p) { p.database = "qelva_missing"; },
       "Unknown database 'qelva_missing'"},
      {"separators in every field", "mysql",
       [](auto& p) {
         p.user = kSepMySqlUser;
         p.password = kSepPassword;
         p.database = kSepDatabase;
       },
       nullptr},
      {"wrong port", "postgresql", [](auto& p) { p.port = "1"; }, "Connection refused"},
      {"unknown host", "postgresql", [](auto& p) { p.host = "nonexistent.invalid"; },
       "could not translate host name \"nonexistent.invalid\""},
      {"refused login", "postgresql", [](auto& p) { p.password += "x"; },
       "password authentication failed for user \"postgres\""},
      {"missing database", "postgresql", [](auto& p) { p.database = "qelva_missing"; },
       "database \"qelva_missing\" does not exist"},
      {"port that is no number", "postgresql", [](auto& p) { p.port = "54x"; },
       "invalid integer value \"54x\" for connection option \"port\""},
      {"separators in every field", "postgresql",
       [](auto& p) {
         p.user = kSepPgUser;
         p.password = kSepPassword;
         p.database = kSepDatabase;
       },
       nullptr},
      {"account that logs in over TLS only", "postgresql",
       [](auto& p) {
         // Passes only when the client negotiates TLS with the PostgreSQL server.
         p.user = "tls_only";
         p.password = "tls-only-pw";
         p.database = "postgres";
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.db_type) + ": " + c.what);
    // Chooses the settings by the index order of Servers: mysql maps to 0 and every other db_type
    // to 1.
    sql::ConnectParams params = servers[c.db_type == std::string("mysql") ? 0 : 1].params;
    c.change(params);
    auto db = openDB(c.db_type, params);
    // Every case must get a handle; in this test only Ping talks to the server.
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto pinged = db->Ping();
    if (c.error == nullptr) {
      EXPECT_TRUE(pinged.has_value()) << pinged.error().message;
    } else {
      // ASSERT rather than EXPECT, so error() is read only when Ping really failed.
      ASSERT_FALSE(pinged.has_value());
      EXPECT_THAT(pinged.error().message, HasSubstr(c.error));
    }
  }
}

// The servers must report back exactly the names the separator values were sent as, so none was
// split at a separator or altered by quoting. MySQL's CURRENT_USER appends the host part of the
// matched account, here @%.
TEST(SqlClientConnect, SeparatorAccountsSeeTheirOwnNames) {
  QELVA_REQUIRE_SERVERS(servers);
  sql::ConnectParams my = servers[0].params;
  my.user = kSepMySqlUser;
  my.password = kSepPassword;
  my.database = kSepDatabase;
  sql::Conn mysql = MustOpen("mysql", my);
  EXPECT_EQ(FirstText(mysql, "SELECT DATABASE()"), kSepDatabase);
  EXPECT_EQ(FirstText(mysql, "SELECT CURRENT_USER()"), std::string(kSepMySqlUser) + "@%");

  sql::ConnectParams pg = servers[1].params;
  pg.user = kSepPgUser;
  pg.password = kSepPassword;
  pg.database = kSepDatabase;
  sql::Conn postgres = MustOpen("postgresql", pg);
  EXPECT_EQ(FirstText(postgres, "SELECT current_database()"), kSepDatabase);
  EXPECT_EQ(FirstText(postgres, "SELECT current_user"), kSepPgUser);
}

// No server is needed: openDB rejects each value before any connection, so the test runs without
// the QELVA_TEST_* variables. The third case builds a three-byte password with an embedded NUL
// through the length constructor; a plain literal would be cut at the NUL.
TEST(SqlClientConnect, ValuesTheDriverCannotTakeFailAtOpen) {
  const struct {
    const char* db_type;
    sql::ConnectParams params;
    const char* error;
  } cases[] = {
      {"mysql", {"127.0.0.1", "33o6", "root", "pw", ""}, "invalid port \"33o6\""},
      {"mysql", {"127.0.0.1", "70000", "root", "pw", ""}, "invalid port \"70000\""},
      {"postgresql", {"127.0.0.1", "5432", "root", std::string("p\0w", 3), ""}, "NUL"},
      {"sqlserver", {"127.0.0.1", "14x3", "sa", "pw", ""}, "invalid port \"14x3\""},
  };
  for (const auto& c : cases) {
    auto db = openDB(c.db_type, c.params);
    // The port is printed to tell the cases apart in a failure message.
    ASSERT_FALSE(db.has_value()) << c.db_type << " " << c.params.port;
    EXPECT_THAT(db.error().message, HasSubstr(c.error));
  }
}

// With the database field empty, MySQL has no default database while PostgreSQL lands in one named
// postgres. Both sessions must use UTF-8 encodings for client, connection and results.
TEST(SqlClientConnect, SessionSettings) {
  QELVA_REQUIRE_SERVERS(servers);
  sql::Conn mysql = MustOpen("mysql", servers[0].params);
  EXPECT_EQ(FirstText(mysql, "SELECT DATABASE()"), "NULL");  // none when empty
  EXPECT_EQ(FirstText(mysql,
                      "SELECT CONCAT(@@character_set_client, ' ', "
                      "@@character_set_connection, ' ', @@character_set_results)"),
            "utf8mb4 utf8mb4 utf8mb4");
  // This server offers no TLS: the connection falls back to plain TCP.
  EXPECT_EQ(FirstText(mysql,
                      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                      "WHERE VARIABLE_NAME = 'Ssl_cipher'"),
            "");

  sql::Conn postgres = MustOpen("postgresql", servers[1].params);
  EXPECT_EQ(FirstText(postgres, "SELECT current_database()"), "postgres");
  EXPECT_EQ(FirstText(postgres, "SHOW client_encoding"), "UTF8");
  // This server offers TLS: the connection uses it.
  EXPECT_EQ(FirstText(postgres, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
            "true");
}

// The hostile strings mix quotes, a statement separator, a comment marker, backticks, both
// placeholder syntaxes, a backslash, non-ASCII text and the empty string. Each must come back byte
// for byte, which holds only if the value is bound rather than pasted into the SQL.
TEST(SqlClientQuery, ParametersAreBoundNotSpliced) {
  QELVA_REQUIRE_SERVERS(servers);
  const std::string hostile[] = {"it's \"x\"; DROP TABLE t; --", "`$1` ? \\ 汉字", ""};
  for (const Server& server : servers) {
    SCOPED_TRACE(server.db_type);
    sql::Conn db = MustOpen(server.db_type, server.params);
    // MySQL uses ? placeholders and PostgreSQL numbered ones; the ::text cast gives the PostgreSQL
    // parameter a type.
    const char* query = server.db_type == "mysql" ? "SELECT ?" : "SELECT $1::text";
    // The same statement again and again: each run sees its own value.
    for (const std::string& value : hostile) {
      const std::string params[] = {value};
      auto rows = db.Query(query, params);
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      ASSERT_TRUE(rows->Next());
      EXPECT_EQ(rows->Text(0).value_or("read failed"), value);
      EXPECT_FALSE(rows->Next());
    }
    const std::string two[] = {"a", "b"};
    // Two values for a statement with one placeholder must be refused.
    EXPECT_FALSE(db.Query(query, two).has_value());
    // A failed statement leaves the handle usable.
    EXPECT_EQ(FirstText(db, "SELECT 'still here'"), "still here");
  }
}

// One row with a NULL, a text and an integer column exercises each reader. Text refuses NULL and
// names the column, NullableText maps NULL to nullopt, and Int refuses 'abc'. The integer reads as
// Int, as Text "42" and as an int64 SampleValue. Index 3 is past the three columns.
TEST(SqlClientQuery, TypedReadsRejectValuesThatDoNotFit) {
  QELVA_REQUIRE_SERVERS(servers);
  for (const Server& server : servers) {
    SCOPED_TRACE(server.db_type);
    sql::Conn db = MustOpen(server.db_type, server.params);
    auto rows = db.Query("SELECT NULL AS n, 'abc' AS t, 42 AS i");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_THAT(rows->ColumnNames(), ::testing::ElementsAre("n", "t", "i"));
    EXPECT_FALSE(rows->Text(0).has_value());  // no current row yet
    ASSERT_TRUE(rows->Next());
    auto null_text = rows->Text(0);
    ASSERT_FALSE(null_text.has_value());
    EXPECT_THAT(null_text.error().message, HasSubstr("\"n\" is NULL"));
    EXPECT_EQ(rows->NullableText(0).value(), std::nullopt);
    EXPECT_FALSE(rows->Int(1).has_value());
    EXPECT_EQ(rows->Int(2).value_or(-1), 42);
    EXPECT_EQ(rows->Text(2).value_or(""), "42");
    EXPECT_EQ(rows->Value(2).value(), sql::SampleValue(int64_t{42}));
    EXPECT_FALSE(rows->Value(3).has_value());
    EXPECT_FALSE(rows->Next());
  }
}

// A result stays open after its first row while two other queries, one with bound parameters, run
// on the same handle. Afterwards the open result must still yield the remaining ids 2 to 5, so
// pending rows may be neither lost nor mixed with the later results.
TEST(SqlClientQuery, OpenResultDoesNotBlockTheNextQuery) {
  QELVA_REQUIRE_SERVERS(servers);
  for (const Server& server : servers) {
    SCOPED_TRACE(server.db_type);
    sql::ConnectParams params = server.params;
    params.database = "qelva_shop";
    sql::Conn db = MustOpen(server.db_type, params);
    const std::string table = tableRef(server.db_type, "qelva_shop", "customers");
    auto open = db.Query("SELECT id FROM " + table + " ORDER BY id");
    ASSERT_TRUE(open.has_value()) << open.error().message;
    ASSERT_TRUE(open->Next());
    EXPECT_EQ(open->Int(0).value_or(-1), 1);

    const std::string params_in[] = {"qelva_shop", "customers"};
    auto bound =
        db.Query(server.db_type == "mysql" ? "SELECT COUNT(*) FROM information_schema.COLUMNS "
                                             "WHERE TABLE_SCHEMA=? AND TABLE_NAME=?"
                                           : "SELECT COUNT(*) FROM information_schema.columns "
                                             "WHERE table_schema=$1 AND table_name=$2",
                 params_in);
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    ASSERT_TRUE(bound->Next());
    // The fixture's customers table has more than five columns.
    EXPECT_GT(bound->Int(0).value_or(0), 5);
    EXPECT_EQ(FirstText(db, "SELECT COUNT(*) FROM " + table), "5");

    std::vector<int64_t> rest;
    while (open->Next()) rest.push_back(open->Int(0).value_or(-1));
    EXPECT_THAT(rest, ::testing::ElementsAre(2, 3, 4, 5));
  }
}

// After Close, Ping must open a fresh session, so MySQL's connection id or PostgreSQL's backend
// pid differs from the one read before.
TEST(SqlClientQuery, CloseEndsTheConnectionAndTheNextQueryReconnects) {
  QELVA_REQUIRE_SERVERS(servers);
  for (const Server& server : servers) {
    SCOPED_TRACE(server.db_type);
    sql::Conn db = MustOpen(server.db_type, server.params);
    const char* id_query =
        server.db_type == "mysql" ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()";
    const std::string first = FirstText(db, id_query);
    db.Close();
    EXPECT_TRUE(db.Ping().has_value());
    EXPECT_NE(FirstText(db, id_query), first);
  }
}

// Long values of the odd types, each read through the text protocol and through a
// statement with a bound parameter (MySQL's binary protocol, whose buffers start small and
// grow), must arrive whole and exact: no value is cut at a fixed buffer, and none runs past
// one (the suite also runs under AddressSanitizer).
struct OddValue {
  std::string column;  // MySQL: a column of the table below; PostgreSQL: an expression
  sql::SampleValue expected;
};

// Reserves the final size once, since some values below reach a million bytes.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// "<first><sep><first+1>...<last>" for whole numbers.
std::string Series(int first, int last, std::string_view sep) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    if (i > first) out += sep;
    out += std::to_string(i);
  }
  return out;
}

// Reads the same single row twice: once as a plain query, and once with the bound parameter "1" in
// an always-true condition, so both protocols must return identical data. Columns are compared in
// the order of cases, and a mismatch is recorded with ADD_FAILURE so later columns are still
// checked.
void ExpectOddValues(sql::Conn& db, const std::string& select_list, const std::string& from,
                     const std::string& bound_query, const std::vector<OddValue>& cases) {
  const std::string one[] = {"1"};
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "with a bound parameter" : "as text");
    auto rows = bound ? db.Query("SELECT " + select_list + from + bound_query, one)
                      : db.Query("SELECT " + select_list + from);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_TRUE(rows->Next());
    for (size_t i = 0; i < cases.size(); ++i) {
      auto value = rows->Value(i);
      ASSERT_TRUE(value.has_value()) << cases[i].column;
      if (*value == cases[i].expected) continue;
      // Long values are shown by their kind, size and first bytes only.
      auto show = [](const sql::SampleValue& v) {
        if (const auto* b = std::get_if<sql::Bytes>(&v))
          return "bytes(" + std::to_string(b->data.size()) + ") " + b->data.substr(0, 80);
        if (const auto* t = std::get_if<std::string>(&v))
          return "text(" + std::to_string(t->size()) + ") " + t->substr(0, 80);
        return std::string("another kind");
      };
      ADD_FAILURE() << cases[i].column.substr(0, 80) << ": got " << show(*value) << ", want "
                    << show(cases[i].expected);
    }
    // The query must yield exactly one row.
    EXPECT_FALSE(rows->Next());
  }
}

// BIT(64) comes back as eight bytes, YEAR as an integer, and the other columns as Bytes holding
// their text or binary form.
TEST(SqlClientQuery, LongAndOddMySqlValuesArriveWhole) {
  QELVA_REQUIRE_SERVER(params, testenv::MySqlParams);
  params.database = "qelva_shop";
  sql::Conn db = MustOpen("mysql", params);
  // 255 two-byte characters, so the ENUM member is 510 bytes in utf8mb4.
  const std::string long_enum = Repeat("é", 255);
  std::string line = "LINESTRING(";
  // A LINESTRING with 1000 points, from 0 0 through 999 999, whose WKB size is checked below.
  for (int i = 0; i < 1000; ++i)
    line += (i ? "," : "") + std::to_string(i) + " " + std::to_string(i);
  line += ")";
  const std::string create =
      "CREATE TEMPORARY TABLE odd_values (g GEOMETRY, b BIT(64), d DECIMAL(65,30), e ENUM('a', '" +
      long_enum +
      "'), s SET('a','b','c'), j JSON, lt LONGTEXT, lb LONGBLOB, y YEAR) CHARACTER SET utf8mb4";
  // A temporary table exists only on this connection, so every later query must use this same
  // handle.
  auto made = db.Query(create);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const std::string decimal = "-12345678901234567890123456789012345.123456789012345678901234567890";
  auto filled =
      db.Query("INSERT INTO odd_values VALUES (ST_GeomFromText('" + line + "'), b'" +
               Repeat("1", 64) + "', '" + decimal + "', '" + long_enum + "', 'a,c', '[" +
               Series(1, 30000, ",") + "]', REPEAT('长', 100000), REPEAT(x'00ff', 300000), 2155)");
  ASSERT_TRUE(filled.has_value()) << filled.error().message;

  // Sizes: lt is 100000 three-byte characters (300000 bytes), and lb is 300000 pairs of 00 ff
  // (600000 bytes); the std::string length constructor keeps the NUL bytes.
  const std::vector<OddValue> cases = {
      {"b", sql::Bytes{std::string(8, '\xff')}},
      {"d", sql::Bytes{decimal}},
      {"e", sql::Bytes{long_enum}},
      {"s", sql::Bytes{"a,c"}},
      {"j", sql::Bytes{"[" + Series(1, 30000, ",") + "]"}},
      {"lt", sql::Bytes{Repeat("长", 100000)}},
      {"lb", sql::Bytes{Repeat(std::string("\0\xff", 2), 300000)}},
      {"y", int64_t{2155}},
  };
  // The column list leaves out g, which is checked on its own below because its expected bytes
  // come from the server.
  std::string list;
  for (const OddValue& c : cases) list += (list.empty() ? "" : ", ") + c.column;
  ExpectOddValues(db, list, " FROM odd_values", " WHERE 1 = ?", cases);
  // A geometry is its SRID and its WKB: 4 + 1 + 4 + 4 bytes and 16 for each point; both
  // protocols give the same bytes.
  auto g = db.Query("SELECT g FROM odd_values");
  ASSERT_TRUE(g.has_value()) << g.error().message;
  ASSERT_TRUE(g->Next());
  // The text protocol's bytes become the expected value. normalize reports 4 + 1 + 4 + 4 + 16 ×
  // 1000 = 16013 bytes, and the bound read must then match those bytes exactly.
  const sql::SampleValue geometry = g->Value(0).value();
  EXPECT_EQ(normalize(geometry), sql::SampleValue(std::string("[BLOB 16013 bytes]")));
  ExpectOddValues(db, "g", " FROM odd_values", " WHERE 1 = ?", {{"g", geometry}});
}

// The values are computed expressions with no table, so the plain query has no FROM clause and the
// bound one adds only a WHERE with an always-true test on $1. Text and char values are expected as
// std::string and every other type as Bytes holding its text form. The bytea case is a million
// bytes.
TEST(SqlClientQuery, LongAndOddPostgresValuesArriveWhole) {
  QELVA_REQUIRE_SERVER(params, testenv::PgParams);
  sql::Conn db = MustOpen("postgresql", params);
  const std::vector<OddValue> cases = {
      {"(repeat('9', 1000) || '.' || repeat('1', 500))::numeric",
       sql::Bytes{Repeat("9", 1000) + "." + Repeat("1", 500)}},
      {"array_fill(123456789, ARRAY[10000])",
       sql::Bytes{"{" + Repeat("123456789,", 9999) + "123456789}"}},
      {"ARRAY['a\"b', NULL, '长']", sql::Bytes{"{\"a\\\"b\",NULL,长}"}},
      {"int8range(-9223372036854775807, 9223372036854775807)",
       sql::Bytes{"[-9223372036854775807,9223372036854775807)"}},
      {"interval '-178000000 years -11 months -30 days -23:59:59.999999'",
       sql::Bytes{"-178000000 years -11 mons -30 days -23:59:59.999999"}},
      {"decode(repeat('00ff', 500000), 'hex')",
       sql::Bytes{Repeat(std::string("\0\xff", 2), 500000)}},
      {"repeat('长', 100000)", Repeat("长", 100000)},
      {"repeat('x', 100000)::char(100000)", Repeat("x", 100000)},
      {"(SELECT jsonb_agg(g) FROM generate_series(1, 20000) g)",
       sql::Bytes{"[" + Series(1, 20000, ", ") + "]"}},
      {"repeat('1', 64)::bit(64)", sql::Bytes{Repeat("1", 64)}},
      {"'infinity'::timestamptz", sql::Bytes{"infinity"}},
      {"'5874897-12-31'::date", sql::Bytes{"5874897-12-31"}},
  };
  std::string list;
  for (const OddValue& c : cases) list += (list.empty() ? "" : ", ") + c.column;
  ExpectOddValues(db, list, "", " WHERE $1::int = 1", cases);
}

}  // namespace
}  // namespace qelva
