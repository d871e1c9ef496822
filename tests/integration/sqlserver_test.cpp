// SQL Server through FreeTDS against the TDS test server (tests/support/tds_server.h),
// which runs in-process on a free loopback port: the login settings, login failures,
// bound parameters, the whole-schema scan, misbehaving sample queries, and the scan road
// over HTTP. Every test ends with no connection left open on the server.
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "integration/bodies.h"
#include "json/json.h"
#include "scan/scanner.h"
#include "support/chat_server.h"
#include "support/service_fixture.h"
#include "support/tds_server.h"

namespace qelva {
namespace {

using testenv::Expected;
using testenv::Indented;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TdsFault;
using testing::TdsRequest;
using testing::TdsServer;
using namespace std::chrono_literals;

std::vector<TdsRequest> OfKind(const std::vector<TdsRequest>& requests, TdsRequest::Kind kind) {
  std::vector<TdsRequest> out;
  for (const auto& r : requests) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

class SqlServer : public ::testing::Test {
 protected:
  sql::ConnectParams Params(std::string database = "",
                            std::string password = TdsServer::kPassword) const {
    return {"127.0.0.1", std::to_string(tds_.Port()), TdsServer::kUser, std::move(password),
            std::move(database)};
  }
  sql::Conn Open(sql::ConnectParams params) const {
    auto db = openDB("sqlserver", std::move(params));
    if (!db) ADD_FAILURE() << db.error().message;
    return std::move(*db);
  }
  Result<Schema> Scan(const std::string& database, int samples = 3) const {
    sql::Conn db = Open(Params(database));
    return ScanSchema(db, "sqlserver", database, samples);
  }
  Result<Schema> ScanPerTable(const std::string& database) const {
    sql::Conn db = Open(Params(database));
    return ScanSchemaPerTable(db, "sqlserver", database, 3);
  }
  // The texts of the batches the server has been sent since the last Reset.
  std::vector<std::string> Batches() const {
    std::vector<std::string> texts;
    for (const auto& batch : OfKind(tds_.Requests(), TdsRequest::Kind::kBatch)) {
      texts.push_back(batch.text);
    }
    return texts;
  }
  // The statements of those batches, each batch's lines ending in ";" taken apart.
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (std::string_view text : Batches()) {
      for (size_t end; (end = text.find(";\n")) != std::string_view::npos;
           text.remove_prefix(end + 2)) {
        out.emplace_back(text.substr(0, end));
      }
      if (!text.empty()) out.emplace_back(text);
    }
    return out;
  }
  // The table names bound to the per-table column queries since the last Reset.
  std::vector<std::string> BoundNames() const {
    std::vector<std::string> names;
    for (const auto& call : OfKind(tds_.Requests(), TdsRequest::Kind::kRpc)) {
      names.push_back(call.params.size() == 3 ? call.params[2].value.value_or("NULL") : "?");
    }
    return names;
  }

  void TearDown() override {
    // Every handle a test opened is closed by the time it ends.
    EXPECT_TRUE(tds_.WaitForNoConnections(5s)) << tds_.OpenConnections() << " left open";
  }

  TdsServer tds_;
};

TEST_F(SqlServer, LoginCarriesTheSessionSettings) {
  ASSERT_NE(tds_.Port(), 0);
  {
    sql::Conn db = Open(Params());
    ASSERT_TRUE(db.Ping().has_value());
    // No database given: the login's default (master, which has no tables) is current.
    auto schema = ScanSchema(db, "sqlserver", "qelva_shop", 3);
    ASSERT_TRUE(schema.has_value()) << schema.error().message;
    EXPECT_TRUE(schema->Tables.empty());
  }
  {
    sql::Conn db = Open(Params("qelva_shop"));
    ASSERT_TRUE(db.Ping().has_value());
  }
  const auto requests = tds_.Requests();
  const auto prelogins = OfKind(requests, TdsRequest::Kind::kPrelogin);
  const auto logins = OfKind(requests, TdsRequest::Kind::kLogin);
  ASSERT_EQ(prelogins.size(), 2u);
  ASSERT_EQ(logins.size(), 2u);
  // The client offers encryption (0: supported, off unless the server wants it); this
  // server offers none, so the session continues in plain TDS.
  EXPECT_EQ(prelogins[0].encryption, 0);
  EXPECT_EQ(logins[0].user, TdsServer::kUser);
  EXPECT_EQ(logins[0].password, TdsServer::kPassword);
  EXPECT_EQ(logins[0].app, "qelva");
  EXPECT_EQ(logins[0].tds_version, 0x74000004u);
  EXPECT_EQ(logins[0].database, "");
  EXPECT_EQ(logins[1].database, "qelva_shop");
}

TEST_F(SqlServer, LoginFailuresCarryTheDriversText) {
  const struct {
    sql::ConnectParams params;
    const char* error;
  } cases[] = {
      {Params("", "wrong"), "Login failed for user 'qelva'."},
      {{"127.0.0.1", std::to_string(tds_.Port()), "nobody", TdsServer::kPassword, ""},
       "Login failed for user 'nobody'."},
      {Params("no_such_db"),
       "Cannot open database \"no_such_db\" requested by the login. The login failed."},
      {{"127.0.0.1", "1", "qelva", "x", ""},
       "Unable to connect: Adaptive Server is unavailable or does not exist (127.0.0.1) "
       "(Connection refused)"},
  };
  for (const auto& c : cases) {
    sql::Conn db = Open(c.params);
    auto ping = db.Ping();
    ASSERT_FALSE(ping.has_value()) << c.error;
    EXPECT_EQ(ping.error().message, c.error);
    // The next call tries again and fails the same way.
    auto rows = db.Query("SELECT 1");
    ASSERT_FALSE(rows.has_value()) << c.error;
    EXPECT_EQ(rows.error().message, c.error);
  }
}

TEST_F(SqlServer, ParametersTravelBoundNotSpliced) {
  const std::string hostile = "x'); DROP TABLE t; --]\"";
  const std::string chinese = "名字";
  sql::Conn db = Open(Params("qelva_shop"));
  const std::string params[] = {hostile, chinese};
  // The test server knows no such statement: its error comes back as the query's.
  auto rows = db.Query("SELECT ? AS a, '?' AS b, ? AS c", params);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message,
            "test server: unknown query: SELECT @p1 AS a, '?' AS b, @p2 AS c");

  const auto calls = OfKind(tds_.Requests(), TdsRequest::Kind::kRpc);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "sp_executesql");
  ASSERT_EQ(calls[0].params.size(), 4u);
  const std::pair<const char*, std::string> sent[] = {
      {"@stmt", "SELECT @p1 AS a, '?' AS b, @p2 AS c"},
      {"@params", "@p1 nvarchar(max),@p2 nvarchar(max)"},
      {"@p1", hostile},
      {"@p2", chinese},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[0].params[i].name, sent[i].first);
    EXPECT_EQ(calls[0].params[i].type, 0xE7) << sent[i].first << " is not nvarchar";
    EXPECT_EQ(calls[0].params[i].value, sent[i].second);
  }
  for (const auto& batch : OfKind(tds_.Requests(), TdsRequest::Kind::kBatch)) {
    EXPECT_EQ(batch.text.find("DROP"), std::string::npos) << batch.text;
  }

  // An empty value would travel as NULL: it is written as the literal N'' instead.
  const std::string empty[] = {""};
  auto literal = db.Query("SELECT ?", empty);
  ASSERT_FALSE(literal.has_value());
  EXPECT_EQ(literal.error().message, "test server: unknown query: SELECT N''");
}

// Covers every sample kind, NULLs, empty values, Chinese comments, defaults, composite
// keys, a table outside dbo read in its own schema, a name holding "]", an empty table
// and more rows than samples.
TEST_F(SqlServer, ScanGivesTheExpectedSchema) {
  auto schema = Scan("qelva_shop");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  EXPECT_EQ(Indented(*schema), Expected("sqlserver_qelva_shop.json"));
  // The columns of every table come from one query, which names no table; the sample and
  // count queries name each table in its own schema.
  EXPECT_THAT(BoundNames(), ::testing::IsEmpty());
  std::vector<std::string> batches = Batches();
  EXPECT_EQ(std::count_if(batches.begin(), batches.end(),
                          [](const std::string& text) {
                            return text.find("FROM sys.columns c") != std::string::npos;
                          }),
            1);
  // The sample and count queries of all five tables travel in one batch.
  EXPECT_EQ(std::count_if(batches.begin(), batches.end(),
                          [](const std::string& text) {
                            return text.find("SELECT COUNT(*)") != std::string::npos;
                          }),
            1);
  const std::vector<std::string> statements = Statements();
  EXPECT_THAT(statements, ::testing::Contains("SELECT TOP 3 * FROM [qelva_shop].[audit].[events]"));
  EXPECT_THAT(statements,
              ::testing::Contains("SELECT COUNT(*) FROM [qelva_shop].[dbo].[Order]]Lines]"));

  // The reference reads table after table, each name reaching the column query only as
  // the bound, quoted two-part name.
  tds_.Reset();
  auto reference = ScanPerTable("qelva_shop");
  ASSERT_TRUE(reference.has_value()) << reference.error().message;
  EXPECT_EQ(Indented(*reference), Expected("sqlserver_qelva_shop.json"));
  EXPECT_THAT(BoundNames(),
              ElementsAre("[dbo].[all_types]", "[dbo].[customers]", "[dbo].[empty_table]",
                          "[audit].[events]", "[dbo].[Order]]Lines]"));
}

// Covers key markers derived from the indexes (composite primary keys, a unique index of
// one column, composite, filtered and plain indexes), foreign keys of one and two columns,
// a self-reference, keys from dbo into another schema and back (the referenced tables
// named plainly, as every SQL Server table is), and names with "]", quotes, dots, colons,
// blanks and Chinese, sampled and counted in their own schema.
TEST_F(SqlServer, KeysFixtureGivesExpectedSchema) {
  auto schema = Scan("qelva_keys");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  EXPECT_EQ(Indented(*schema), Expected("sqlserver_qelva_keys.json"));

  // Key markers and foreign keys are read once for the whole database.
  size_t catalogue_reads = 0;
  const std::vector<std::string> batches = Batches();
  for (const std::string& text : batches) {
    if (text.find("sys.indexes") != std::string::npos ||
        text.find("sys.foreign_keys") != std::string::npos) {
      ++catalogue_reads;
    }
  }
  EXPECT_EQ(catalogue_reads, 2u);
  EXPECT_THAT(Statements(),
              ::testing::Contains("SELECT COUNT(*) FROM [qelva_keys].[odd.s]]1 \"q\"].[t.x]]]"));

  // The reference: the same schema, names travelling quoted and bound.
  tds_.Reset();
  auto reference = ScanPerTable("qelva_keys");
  ASSERT_TRUE(reference.has_value()) << reference.error().message;
  EXPECT_EQ(Indented(*reference), Expected("sqlserver_qelva_keys.json"));
  EXPECT_THAT(BoundNames(), ::testing::Contains("[dbo].[名 ]]q[.x:y \"z\"]"));
}

TEST_F(SqlServer, DatabaseListsAndOtherScans) {
  {
    sql::Conn db = Open(Params());
    auto names = ListDatabases(db, "sqlserver");
    ASSERT_TRUE(names.has_value()) << names.error().message;
    EXPECT_THAT(*names, ElementsAre("qelva_shop", "archive_2023", "qelva_keys", "qelva_values",
                                    "qelva_texts", "qelva_props"));
  }
  auto archive = Scan("archive_2023");
  ASSERT_TRUE(archive.has_value()) << archive.error().message;
  EXPECT_EQ(Indented(*archive), "{\n  \"database\": \"archive_2023\",\n  \"tables\": []\n}");

  tds_.Reset();
  auto no_samples = Scan("qelva_shop", 0);
  ASSERT_TRUE(no_samples.has_value()) << no_samples.error().message;
  ASSERT_EQ(no_samples->Tables.size(), 5u);
  for (const Table& table : no_samples->Tables) {
    EXPECT_FALSE(table.Samples.text.has_value()) << table.Name;
    EXPECT_FALSE(table.Columns.empty()) << table.Name;
  }
  for (const auto& batch : OfKind(tds_.Requests(), TdsRequest::Kind::kBatch)) {
    EXPECT_FALSE(batch.text.starts_with("SELECT TOP")) << batch.text;
  }

  // A caller that names no schema reads the table in dbo, where audit.events is not.
  sql::Conn db = Open(Params("qelva_shop"));
  auto events = scanTable(db, "sqlserver", "qelva_shop", "events", "", 3);
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_TRUE(events->Columns.empty());
  EXPECT_FALSE(events->Samples.text.has_value());
  EXPECT_EQ(events->RowCount, 0);
}

TEST_F(SqlServer, MisbehavingSampleQueriesDoNotFailTheScan) {
  tds_.SetSampleFault("customers", TdsFault::kError);
  tds_.SetSampleFault("all_types", TdsFault::kDropMidRow);
  auto schema = Scan("qelva_shop");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  ASSERT_EQ(schema->Tables.size(), 5u);

  // Closed in the middle of the second row: the first row is kept, and the connection
  // is made afresh for the count and the remaining tables.
  const Table& all_types = schema->Tables[0];
  ASSERT_TRUE(all_types.Samples.text.has_value());
  auto samples = json::Document::Parse(*all_types.Samples.text);
  ASSERT_TRUE(samples.has_value());
  simdjson::dom::array rows = samples->Root();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(int64_t(rows.at(0)["id"]), 1);
  EXPECT_EQ(all_types.RowCount, 4);
  EXPECT_EQ(all_types.Columns.size(), 31u);

  // An error token: no samples, the rest of the table as usual.
  const Table& customers = schema->Tables[1];
  EXPECT_EQ(customers.Name, "customers");
  EXPECT_FALSE(customers.Samples.text.has_value());
  EXPECT_EQ(customers.RowCount, 2);
  EXPECT_EQ(customers.Columns.size(), 4u);

  EXPECT_EQ(schema->Tables[3].Name, "events");
  EXPECT_EQ(schema->Tables[3].RowCount, 2);
  EXPECT_EQ(OfKind(tds_.Requests(), TdsRequest::Kind::kLogin).size(), 2u);
}

// The values the driver meets less often, short and long: a sql_variant holding each base
// type and CLR values (geography, geometry, hierarchyid, a user's type) of up to 100 000
// bytes. Each arrives as its bytes with their true count; none may crash the service or
// write past a buffer (the suite also runs under AddressSanitizer).
TEST_F(SqlServer, VariantAndClrValuesArriveAsTheirBytes) {
  sql::Conn db = Open(Params("qelva_values"));
  struct Case {
    const char* column;
    const char* short_value;  // row 1, as it goes into a sample row
    const char* long_value;   // row 2
  };
  auto read = [&db](const std::string& table, const std::vector<Case>& cases) {
    auto rows = db.Query("SELECT TOP 3 * FROM [qelva_values].[dbo].[" + table + "]");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_EQ(rows->RowCount(), 3u);
    ASSERT_EQ(rows->Columns().size(), cases.size() + 1);
    for (int row = 1; row <= 3; ++row) {
      ASSERT_TRUE(rows->Next());
      EXPECT_EQ(rows->Value(0).value(), sql::SampleValue(int64_t{row}));
      for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_EQ(rows->Columns()[i + 1].name, c.column);
        auto value = rows->Value(i + 1);
        ASSERT_TRUE(value.has_value()) << c.column;
        const sql::SampleValue expected =
            row == 3 ? sql::SampleValue() : std::string(row == 1 ? c.short_value : c.long_value);
        EXPECT_EQ(normalize(*value), expected) << c.column << " in row " << row;
      }
    }
  };
  // db-lib holds a variant's value as it holds a plain column of its base type (the
  // character types converted to UTF-8, decimals and dates in its own records) and names
  // no base type, so each is shown as a count of those bytes.
  read("variants", {
                       {"v_tinyint", "[BLOB 1 bytes]", "[BLOB 1 bytes]"},
                       {"v_smallint", "[BLOB 2 bytes]", "[BLOB 2 bytes]"},
                       {"v_int", "[BLOB 4 bytes]", "[BLOB 4 bytes]"},
                       {"v_bigint", "[BLOB 8 bytes]", "[BLOB 8 bytes]"},
                       {"v_bit", "[BLOB 1 bytes]", "[BLOB 1 bytes]"},
                       {"v_decimal", "[BLOB 17 bytes]", "[BLOB 17 bytes]"},
                       {"v_numeric", "[BLOB 5 bytes]", "[BLOB 5 bytes]"},
                       {"v_money", "[BLOB 8 bytes]", "[BLOB 8 bytes]"},
                       {"v_smallmoney", "[BLOB 4 bytes]", "[BLOB 4 bytes]"},
                       {"v_real", "[BLOB 4 bytes]", "[BLOB 4 bytes]"},
                       {"v_float", "[BLOB 8 bytes]", "[BLOB 8 bytes]"},
                       {"v_char", "[BLOB 2 bytes]", "[BLOB 8000 bytes]"},
                       {"v_varchar", "[BLOB 5 bytes]", "[BLOB 8000 bytes]"},
                       {"v_nchar", "[BLOB 6 bytes]", "[BLOB 12000 bytes]"},
                       {"v_nvarchar", "[BLOB 13 bytes]", "[BLOB 8000 bytes]"},
                       {"v_binary", "[BLOB 4 bytes]", "[BLOB 8000 bytes]"},
                       {"v_varbinary", "[BLOB 32 bytes]", "[BLOB 8000 bytes]"},
                       {"v_date", "[BLOB 16 bytes]", "[BLOB 16 bytes]"},
                       {"v_time", "[BLOB 16 bytes]", "[BLOB 16 bytes]"},
                       {"v_datetime", "[BLOB 8 bytes]", "[BLOB 8 bytes]"},
                       {"v_datetime2", "[BLOB 16 bytes]", "[BLOB 16 bytes]"},
                       {"v_datetimeoffset", "[BLOB 16 bytes]", "[BLOB 16 bytes]"},
                       {"v_smalldatetime", "[BLOB 4 bytes]", "[BLOB 4 bytes]"},
                       {"v_uniqueidentifier", "[BLOB 16 bytes]", "[BLOB 16 bytes]"},
                   });
  read("clr_values", {
                         {"c_geography", "[BLOB 22 bytes]", "[BLOB 100000 bytes]"},
                         {"c_geometry", "[BLOB 22 bytes]", "[BLOB 300 bytes]"},
                         {"c_hierarchyid", "[BLOB 1 bytes]", "[BLOB 892 bytes]"},
                         {"c_point", "[BLOB 5 bytes]", "[BLOB 8000 bytes]"},
                     });

  // The bytes themselves, not only their count.
  auto rows = db.Query("SELECT TOP 2 * FROM [qelva_values].[dbo].[variants]");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_TRUE(rows->Next());
  std::string counting(32, '\0');
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<char>(i);
  EXPECT_EQ(rows->Value(17).value(), sql::SampleValue(sql::Bytes{counting}));       // v_varbinary
  EXPECT_EQ(rows->Value(15).value(), sql::SampleValue(sql::Bytes{"你好, world"}));  // v_nvarchar
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Value(3).value(), sql::SampleValue(sql::Bytes{std::string("\0\0\0\x80", 4)}));
  auto clr = db.Query("SELECT TOP 1 * FROM [qelva_values].[dbo].[clr_values]");
  ASSERT_TRUE(clr.has_value()) << clr.error().message;
  ASSERT_TRUE(clr->Next());
  EXPECT_EQ(clr->Value(3).value(), sql::SampleValue(sql::Bytes{"\x58"}));  // hierarchyid /1/
}

// The same values through a whole scan: the sample rows hold the placeholders.
TEST_F(SqlServer, ScanOfVariantAndClrValuesGivesTheExpectedSchema) {
  auto schema = Scan("qelva_values");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  EXPECT_EQ(Indented(*schema), Expected("sqlserver_qelva_values.json"));
}

std::string Repeated(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The texts of the first sample row of `table`, by column.
std::map<std::string, std::string> FirstSampleRow(const Table& table) {
  std::map<std::string, std::string> out;
  if (!table.Samples.text) return out;
  auto samples = json::Document::Parse(*table.Samples.text);
  if (!samples) return out;
  simdjson::dom::array rows = samples->Root();
  if (rows.size() == 0) return out;
  for (auto [key, value] : simdjson::dom::object(rows.at(0))) {
    if (value.is_string()) out[std::string(key)] = std::string(std::string_view(value));
  }
  return out;
}

// Values longer than the server's default text size (4 KB) arrive whole in every type it
// cuts there, on the first connection and on one made afresh after a loss: the sample
// query of the table before them closes the connection in the middle of a row.
TEST_F(SqlServer, LongValuesArriveWholeOnEveryConnection) {
  tds_.SetSampleFault("a_first", TdsFault::kDropMidRow);
  auto schema = Scan("qelva_texts");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  ASSERT_EQ(schema->Tables.size(), 2u);
  const Table& table = schema->Tables[1];
  ASSERT_EQ(table.Name, "long_values");
  ASSERT_EQ(table.Columns.size(), 8u);
  // The catalogue's texts too: a description of 6 000 bytes.
  EXPECT_EQ(table.Columns[5].Comment, Repeated("长", 3000));

  const std::map<std::string, std::string> row = FirstSampleRow(table);
  const std::pair<const char*, std::string> cases[] = {
      {"c_varchar_max", Repeated("v", 10000)},
      {"c_nvarchar_max", Repeated("字", 5000)},  // 10 000 bytes of UTF-16
      {"c_varbinary_max", "[BLOB 10000 bytes]"},
      {"c_text", Repeated("t", 10000)},
      {"c_ntext", Repeated("n", 5000)},
      {"c_image", "[BLOB 10000 bytes]"},
      {"c_varchar", Repeated("s", 8000)},
  };
  for (const auto& [column, want] : cases) {
    const auto found = row.find(column);
    ASSERT_NE(found, row.end()) << column;
    EXPECT_EQ(found->second.size(), want.size()) << column;
    EXPECT_EQ(found->second, want) << column;
  }

  // Each connection asked for whole values before its first statement.
  const auto requests = tds_.Requests();
  std::map<int, std::string> first_statement;
  for (const TdsRequest& r : requests) {
    if (r.kind != TdsRequest::Kind::kBatch && r.kind != TdsRequest::Kind::kRpc) continue;
    first_statement.try_emplace(r.connection, r.text);
  }
  EXPECT_EQ(OfKind(requests, TdsRequest::Kind::kLogin).size(), 2u);
  ASSERT_EQ(first_statement.size(), 2u);
  for (const auto& [connection, text] : first_statement) {
    EXPECT_EQ(text, "SET TEXTSIZE 2147483647") << "connection " << connection;
  }
}

// The test server cuts as a SQL Server does: a session that restores the default text
// size gets 4 096 bytes of each value of those types, other types and other sessions
// whole values.
TEST_F(SqlServer, TestServerCutsValuesAtEachSessionsTextSize) {
  sql::Conn cut = Open(Params("qelva_texts"));
  sql::Conn whole = Open(Params("qelva_texts"));
  ASSERT_TRUE(cut.Query("SET TEXTSIZE 0").has_value());
  const std::string sample = "SELECT TOP 1 * FROM [qelva_texts].[dbo].[long_values]";
  auto short_rows = cut.Query(sample);
  auto long_rows = whole.Query(sample);
  ASSERT_TRUE(short_rows.has_value()) << short_rows.error().message;
  ASSERT_TRUE(long_rows.has_value()) << long_rows.error().message;
  ASSERT_TRUE(short_rows->Next());
  ASSERT_TRUE(long_rows->Next());
  const struct {
    size_t column;
    sql::SampleValue cut, whole;
  } cases[] = {
      {1, Repeated("v", 4096), Repeated("v", 10000)},
      {2, Repeated("字", 2048), Repeated("字", 5000)},
      {4, Repeated("t", 4096), Repeated("t", 10000)},
      {5, Repeated("n", 2048), Repeated("n", 5000)},
      {7, Repeated("s", 8000), Repeated("s", 8000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(short_rows->Value(c.column).value(), c.cut) << c.column;
    EXPECT_EQ(long_rows->Value(c.column).value(), c.whole) << c.column;
  }
  for (size_t binary : {3u, 6u}) {
    EXPECT_EQ(normalize(short_rows->Value(binary).value()), sql::SampleValue("[BLOB 4096 bytes]"));
    EXPECT_EQ(normalize(long_rows->Value(binary).value()), sql::SampleValue("[BLOB 10000 bytes]"));
  }
}

// What the scans read of qelva_props: each table's description and its columns' names and
// descriptions, "(empty)" marking a description that exists and is empty.
std::vector<std::string> Descriptions(const Schema& schema) {
  std::vector<std::string> out;
  auto shown = [](const std::string& comment, bool empty) { return empty ? "(empty)" : comment; };
  for (const Table& t : schema.Tables) {
    out.push_back(t.Name + ": " + shown(t.Comment, t.EmptyComment));
    for (const Column& c : t.Columns) {
      out.push_back(t.Name + "." + c.Name + ": " + shown(c.Comment, c.EmptyComment));
    }
  }
  return out;
}

// A description of an index (class 7, whose minor_id is the index's id) is no column's:
// the heap t's index on b is index 2, as b is column 2, and keyed's primary key is index
// 1, as its column id. Each column comes once, with its own description or none; a
// property of another name on t.a changes nothing. Both the bulk and the per-table reads.
TEST_F(SqlServer, IndexDescriptionsDescribeNoColumn) {
  auto bulk = Scan("qelva_props");
  ASSERT_TRUE(bulk.has_value()) << bulk.error().message;
  auto per_table = ScanPerTable("qelva_props");
  ASSERT_TRUE(per_table.has_value()) << per_table.error().message;
  for (const Schema* schema : {&*bulk, &*per_table}) {
    const std::vector<std::string> read = Descriptions(*schema);
    EXPECT_THAT(read, ::testing::Contains("keyed.id: "));
    EXPECT_THAT(read, ::testing::Contains("keyed: 有主键"));
    EXPECT_THAT(read, ::testing::IsSupersetOf({"t.a: 甲", "t.b: 乙"}));
    EXPECT_EQ(std::count_if(read.begin(), read.end(),
                            [](const std::string& line) { return line.starts_with("t.b: "); }),
              1);
    for (const std::string& line : read) {
      EXPECT_EQ(line.find("按 b 查找"), std::string::npos) << line;
      if (line != "keyed: 有主键") {
        EXPECT_EQ(line.find("主键"), std::string::npos) << line;
      }
    }
  }
}

// A description that exists but is empty is not taken for none, on the table and on its
// columns, in both reads; the mark is left out where nothing is empty.
TEST_F(SqlServer, EmptyDescriptionsAreToldFromNone) {
  auto bulk = Scan("qelva_props");
  ASSERT_TRUE(bulk.has_value()) << bulk.error().message;
  auto per_table = ScanPerTable("qelva_props");
  ASSERT_TRUE(per_table.has_value()) << per_table.error().message;
  const std::vector<std::string> want = {
      "keyed: 有主键",  "keyed.id: ",       "keyed.name: ",
      "notes: (empty)", "notes.id: ",       "notes.body: (empty)",
      "notes.title: ",  "notes.memo: 备注", "t: ",
      "t.a: 甲",        "t.b: 乙",
  };
  EXPECT_EQ(Descriptions(*bulk), want);
  EXPECT_EQ(Descriptions(*per_table), want);
  const std::string text = Indented(*bulk);
  size_t marks = 0;
  for (size_t at = 0; (at = text.find("\"empty_comment\": true", at)) != std::string::npos; ++at) {
    ++marks;
  }
  EXPECT_EQ(marks, 2u) << text;
}

// A table dropped after the catalogue listed it: its queries name no object, which ends
// the rest of the batch on a SQL Server; the statements after it are sent again.
TEST_F(SqlServer, TableDroppedMidScanFailsAlone) {
  auto whole = Scan("qelva_shop");
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  tds_.SetSampleFault("customers", TdsFault::kGone);
  tds_.SetSampleFault("Order]Lines", TdsFault::kError);
  auto schema = Scan("qelva_shop");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  ASSERT_EQ(schema->Tables.size(), whole->Tables.size());
  for (size_t i = 0; i < schema->Tables.size(); ++i) {
    const Table& got = schema->Tables[i];
    SCOPED_TRACE(got.Name);
    if (got.Name == "customers") {
      EXPECT_FALSE(got.Samples.text.has_value());
      EXPECT_EQ(got.RowCount, 0);
      EXPECT_EQ(got.Columns, whole->Tables[i].Columns);
    } else if (got.Name == "Order]Lines") {
      EXPECT_FALSE(got.Samples.text.has_value());
      EXPECT_EQ(got.RowCount, whole->Tables[i].RowCount);
    } else {
      EXPECT_EQ(got, whole->Tables[i]);
    }
  }
  EXPECT_EQ(OfKind(tds_.Requests(), TdsRequest::Kind::kLogin).size(), 2u);  // one per scan
}

// Sessions on separate threads share the library's process-wide handlers; each still
// gets its own results and its own errors.
TEST_F(SqlServer, ConcurrentSessionsKeepTheirOwnResultsAndErrors) {
  const std::string expected = Expected("sqlserver_qelva_shop.json");
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i]() -> std::string {
      if (i % 2 == 0) {
        auto schema = Scan("qelva_shop");
        return schema ? Indented(*schema) : schema.error().message;
      }
      sql::Conn db = Open(Params(i == 1 ? "no_such_db" : "", "wrong" + std::to_string(i)));
      auto ping = db.Ping();
      return ping ? "connected" : ping.error().message;
    }));
  }
  for (int i = 0; i < 6; ++i) {
    const std::string got = runs[static_cast<size_t>(i)].get();
    if (i % 2 == 0) {
      EXPECT_EQ(got, expected) << "run " << i;
    } else {
      EXPECT_EQ(got, "Login failed for user 'qelva'.") << "run " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Over HTTP.

class SqlServerRoad : public SqlServer {
 protected:
  std::string ConnBody(const std::string& password) const {
    const sql::ConnectParams server{"127.0.0.1", std::to_string(tds_.Port()), TdsServer::kUser, "",
                                    ""};
    return testenv::ConnectionBody("测试 SQL Server", "sqlserver", server, password);
  }
  Config WithAi() const {
    Config c;
    c.AIBaseURL = chat_.BaseURL();
    c.AIKey = "sk-tds";
    c.AIModel = "model-tds";
    c.SystemPrompt = "prompt";
    return c;
  }

  testing::ChatServer chat_;
};

TEST_F(SqlServerRoad, TestListAndScanAConnection) {
  testing::ServiceFixture service(WithAi());
  auto client = service.Client();

  auto good =
      client.Post("/api/connections/test", ConnBody(TdsServer::kPassword), "application/json");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->body, "{\"ok\":\"连接成功\"}\n");
  auto bad = client.Post("/api/connections/test", ConnBody("wrong"), "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "{\"error\":\"Login failed for user 'qelva'.\"}\n");

  auto saved =
      client.Post("/api/connections/save", ConnBody(TdsServer::kPassword), "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200);
  auto dbs = client.Get("/api/databases?conn_id=1");
  ASSERT_TRUE(dbs);
  EXPECT_EQ(dbs->status, 200);
  EXPECT_EQ(dbs->body,
            "[\"qelva_shop\",\"archive_2023\",\"qelva_keys\",\"qelva_values\",\"qelva_texts\","
            "\"qelva_props\"]\n");

  auto scan = client.Post("/api/scan", "conn_id=1&database=qelva_shop",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->status, 200) << scan->body.substr(0, 300);
  auto answer = json::Document::Parse(scan->body);
  ASSERT_TRUE(answer.has_value());
  auto expected = json::Document::Parse(Expected("sqlserver_qelva_shop.json"));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(simdjson::minify(answer->Root()["schema"]), simdjson::minify(expected->Root()));
  EXPECT_EQ(std::string_view(answer->Root()["ai"]["Order]Lines"]["qty"]), "含义:qty");
  EXPECT_EQ(std::string_view(answer->Root()["ai"]["events"]["note"]), "含义:note");
  EXPECT_EQ(chat_.RequestCount(), 5u);
  auto stored = service.store().GetScan(1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->TableCount, 5);

  // A database the server does not have fails the scan and stores nothing.
  auto missing = client.Post("/api/scan", "conn_id=1&database=no_such_db",
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(missing->body,
            "{\"error\":\"Cannot open database \\\"no_such_db\\\" requested by the login. The "
            "login failed.\"}\n");
  EXPECT_EQ(service.store().ListScans(0).size(), 1u);
}

// A server that never answers the prelogin: the 10-second login time-out ends the test
// with the driver's message. (The one test that waits for it.)
TEST_F(SqlServerRoad, UnansweredLoginTimesOut) {
  testing::ServiceFixture service;
  auto client = service.Client();
  tds_.SetSilentPrelogin(true);
  auto res =
      client.Post("/api/connections/test", ConnBody(TdsServer::kPassword), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"Adaptive Server connection timed out (127.0.0.1)\"}\n");
  EXPECT_EQ(OfKind(tds_.Requests(), TdsRequest::Kind::kLogin).size(), 0u);
}

}  // namespace
}  // namespace qelva
