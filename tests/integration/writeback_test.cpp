// The comment write-back script against the real servers: a fixture with every type,
// defaults of every kind, generated columns, other collations and awkward names is
// scanned, every column gets a reviewed comment holding quotes, backslashes, newlines and
// Chinese, the script is run by the server's own command-line client, and a second scan
// differs from the first in comments only. SQL Server: the statements sent to the TDS
// test server are recorded and checked.
#include "doc/writeback.h"

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "doc/compare.h"
#include "integration/servers.h"
#include "scan/scanner.h"
#include "store/review.h"
#include "support/tds_server.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

constexpr int64_t kConn = 5;

// Runs the statements in order and stops at the first failure, returning its statement text and
// error message, so later statements are never sent. An empty list returns success.
Status Exec(sql::Conn& db, const std::vector<std::string>& statements) {
  for (const std::string& s : statements) {
    auto rows = db.Query(s);
    if (!rows) return Fail(s + ": " + rows.error().message);
  }
  return {};
}

// A text for every comment: the awkward characters and the names of what it describes.
std::string TextFor(const std::string& table, const std::string& column) {
  return "说明 " + table + "/" + column + " it's \"q\" a\\b \\n\n第二行 -- */ %_";
}

// A reviewed comment for every column and table of the scan, accepted and corrected in turn.
CommentMap CommentAll(const Schema& schema) {
  CommentMap comments;
  bool accept = false;
  for (const Table& table : schema.Tables) {
    // The empty column name stands for the table's own comment, so each table gets one more entry
    // than it has columns.
    std::vector<std::string> columns{""};
    for (const Column& c : table.Columns) columns.push_back(c.Name);
    for (const std::string& column : columns) {
      Comment c{kConn, schema.Database, table.Name, column, TextFor(table.Name, column), ""};
      // The assignment flips accept before it is tested, and accept lives outside both loops, so
      // the alternation runs across tables. For example, with tables of two and one columns: t1 ""
      // accepted, c1 corrected, c2 accepted, then t2 "" corrected, its column accepted.
      if ((accept = !accept)) {
        EXPECT_TRUE(AcceptProposal(c)) << table.Name << column;
      } else {
        // The correction differs from the proposal by its suffix, so the later comparison against
        // EffectiveText shows whether the script wrote the corrected text or the proposal.
        SetCorrection(c, TextFor(table.Name, column) + " 改");
      }
      // The same CommentKey is rebuilt from the scan's names in ExpectOnlyCommentsChanged, which
      // is why every key uses kConn and schema.Database.
      comments[CommentKey(kConn, schema.Database, table.Name, column)] = c;
    }
  }
  return comments;
}

// Runs `command` with the script on its standard input; its output goes to `log`.
int RunClient(const std::string& command, const std::string& script, const testing::TempDir& dir) {
  // The script file and log paths are put in single quotes for the shell. Standard output and
  // error both go to client.log, which failing assertions print. The raw std::system status is
  // returned, and callers require it to be 0.
  const std::string file = dir.Write("script.sql", script);
  return std::system(
      (command + " < '" + file + "' > '" + dir.file("client.log") + "' 2>&1").c_str());
}

// The two scans differ in comments only: no table, column, type, default, nullability,
// key, extra, collation or generation change, and each written comment arrived (on views
// too where the dialect keeps their comments).
void ExpectOnlyCommentsChanged(const Schema& before, const Schema& after,
                               const CommentMap& comments, bool views_commented) {
  // The diff gives a summary check. The loops below compare index by index, which requires both
  // scans to list tables and columns in the same order.
  const SchemaDiff diff = DiffSchemas(before, after);
  EXPECT_TRUE(diff.AddedTables.empty());
  EXPECT_TRUE(diff.RemovedTables.empty());
  for (const tableDiff& t : diff.ModifiedTables) {
    EXPECT_TRUE(t.AddedColumns.empty() && t.RemovedColumns.empty()) << t.Table;
    EXPECT_TRUE(t.AddedForeignKeys.empty() && t.RemovedForeignKeys.empty()) << t.Table;
    // Any column the diff reports as modified may differ only in its comment field.
    for (const colDiff& c : t.ModifiedCols) EXPECT_EQ(c.Field, "comment") << t.Table << c.Column;
  }
  // An ASSERT here returns only from this helper, and the test continues with its remaining
  // checks.
  ASSERT_EQ(before.Tables.size(), after.Tables.size());
  for (size_t i = 0; i < before.Tables.size(); ++i) {
    Table a = before.Tables[i], b = after.Tables[i];
    ASSERT_EQ(a.Name, b.Name);
    ASSERT_EQ(a.Columns.size(), b.Columns.size()) << a.Name;
    for (size_t j = 0; j < a.Columns.size(); ++j) {
      // Columns with no entry in the map must keep the comment the first scan found.
      const auto it = comments.find(CommentKey(kConn, before.Database, a.Name, a.Columns[j].Name));
      const std::string want =
          it == comments.end() ? a.Columns[j].Comment : std::string(EffectiveText(it->second));
      // An empty Kind marks a base table. Columns of views are only checked when the dialect
      // writes view comments.
      if (a.Kind.empty() || views_commented) {
        EXPECT_EQ(b.Columns[j].Comment, want) << a.Name << "." << a.Columns[j].Name;
      }
      // a and b are copies, so blanking their comments leaves the scans intact and makes the
      // equality check cover type, default, nullability, key, extra, collation and generation.
      a.Columns[j].Comment = b.Columns[j].Comment = "";
      EXPECT_EQ(a.Columns[j], b.Columns[j]) << a.Name << "." << a.Columns[j].Name;
    }
    if (a.Kind.empty() || views_commented) {
      const auto it = comments.find(CommentKey(kConn, before.Database, a.Name, ""));
      // CommentAll makes an entry under the empty column name for every table, so this lookup
      // finds one.
      EXPECT_EQ(b.Comment, EffectiveText(it->second)) << a.Name;
    }
    a.Comment = b.Comment = "";
    // Row counts and samples are zeroed on both copies so the whole-table equality compares only
    // the remaining fields.
    a.RowCount = b.RowCount = 0;
    a.Samples = b.Samples = {};
    EXPECT_EQ(a, b) << a.Name;
  }
}

TEST(Writeback, MariaDbRoundTripChangesOnlyComments) {
  QELVA_REQUIRE_SERVER(server, testenv::MySqlParams);
  auto admin = openDB("mysql", server);
  ASSERT_TRUE(admin.has_value());
  const std::string db_name = "qelva_writeback";
  // The database uses utf8mb4 so the Chinese in comments can be stored. The fixture deliberately
  // mixes latin1, ascii and gbk columns, expression defaults, VIRTUAL and PERSISTENT generated
  // columns, INVISIBLE and CHECK, all of which a comment rewrite must leave as they were.
  ASSERT_TRUE(Exec(
      *admin,
      {
          "DROP DATABASE IF EXISTS " + db_name,
          "CREATE DATABASE " + db_name + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci",
          "CREATE TABLE qelva_writeback.all_types ("
          " id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,"
          " flag TINYINT(1) NOT NULL DEFAULT 0, small SMALLINT DEFAULT -5,"
          " medium MEDIUMINT(6) UNSIGNED ZEROFILL, plain INT NULL, num_float FLOAT(7,3) DEFAULT "
          "1.5,"
          " num_double DOUBLE NOT NULL DEFAULT 2e10, money DECIMAL(12,4) NOT NULL DEFAULT 0.0000,"
          " bits BIT(3) DEFAULT b'101', day DATE DEFAULT '2020-01-01',"
          " changed DATETIME(3) DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),"
          " stamp TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
          " clock TIME(2) DEFAULT '12:00:00.5', yr YEAR DEFAULT 2024,"
          " code CHAR(3) CHARACTER SET latin1 COLLATE latin1_bin DEFAULT 'a''b',"
          " path VARCHAR(50) COLLATE utf8mb4_bin NOT NULL DEFAULT 'C:\\\\dir\\n',"
          " blank VARCHAR(10) DEFAULT '', body TEXT, ascii_text LONGTEXT CHARACTER SET ascii,"
          " raw BLOB, bin VARBINARY(16) DEFAULT 0x00FF, kind ENUM('甲','b''c') DEFAULT '甲',"
          " tags SET('x','y') NOT NULL DEFAULT 'x,y', doc JSON, ident UUID, addr INET6,"
          " sum_default INT DEFAULT (1 + 2), joined VARCHAR(40) DEFAULT (concat('a', '-', 'b')),"
          " twice INT AS (plain * 2) VIRTUAL,"
          " labelled VARCHAR(60) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin AS (concat(path, '/')) "
          "PERSISTENT,"
          " hidden INT INVISIBLE DEFAULT 7,"
          " checked INT CHECK (checked > 0))",
          "CREATE TABLE qelva_writeback.`it's \"odd\"` (`a``b` INT NOT NULL, `中文 列` VARCHAR(5) "
          "CHARACTER SET gbk COLLATE gbk_bin NULL DEFAULT NULL)",
          "CREATE VIEW qelva_writeback.v_types AS SELECT id, code FROM qelva_writeback.all_types",
      }));
  // Each scan opens a fresh connection bound to the test database, so the second scan reads what
  // the command-line client wrote.
  auto scan = [&]() {
    sql::ConnectParams params = server;
    params.database = db_name;
    auto db = openDB("mysql", params);
    EXPECT_TRUE(db.has_value());
    return ScanSchema(*db, "mysql", db_name, 0);
  };
  auto before = scan();
  ASSERT_TRUE(before.has_value()) << before.error().message;
  const CommentMap comments = CommentAll(*before);
  WritebackOptions options;
  options.conn_id = kConn;
  options.title = db_name;
  const std::string script = WritebackScript(*before, comments, options);
  // Only the view's statements are left out.
  EXPECT_EQ(script.find("-- 未写入：列的附加属性"), std::string::npos) << script;
  // The view's comment is reported as not written in this dialect, which is why
  // ExpectOnlyCommentsChanged is called with views_commented false.
  EXPECT_NE(script.find("-- 未写入：视图"), std::string::npos) << script;

  testing::TempDir dir;
  // The mysql client reads its password from MYSQL_PWD, which keeps it off the command line. The
  // final 1 overwrites any earlier value.
  setenv("MYSQL_PWD", server.password.c_str(), 1);
  // --protocol=TCP makes the client use the given host and port rather than a local socket.
  // utf8mb4 as the client character set keeps the Chinese and quoted text intact on the way in.
  const int rc = RunClient("mysql --protocol=TCP --default-character-set=utf8mb4 -h " +
                               server.host + " -P " + server.port + " -u " + server.user,
                           script, dir);
  ASSERT_EQ(rc, 0) << ReadFile(dir.file("client.log")).value_or("") << script;

  auto after = scan();
  ASSERT_TRUE(after.has_value()) << after.error().message;
  ExpectOnlyCommentsChanged(*before, *after, comments, false);
  // The hidden, generated and checked columns kept what makes them so.
  for (const Column& c : after->Tables[0].Columns) {
    if (c.Name == "hidden") {
      EXPECT_NE(c.Extra.find("INVISIBLE"), std::string::npos);
    } else if (c.Name == "doc") {
      // MariaDB gives a JSON column an implicit json_valid check. This confirms the rewrite kept
      // it rather than dropping it along the way.
      EXPECT_EQ(c.Check, "json_valid(`doc`)");
    } else if (c.Name == "labelled") {
      // PERSISTENT in the DDL is reported back as STORED GENERATED, and it must still be so after
      // the comment is written.
      EXPECT_EQ(c.Extra, "STORED GENERATED");
    }
  }
  // This is reached only when no ASSERT stopped the test. The DROP DATABASE IF EXISTS at the start
  // clears anything left behind.
  EXPECT_TRUE(Exec(*admin, {"DROP DATABASE " + db_name}));
}

TEST(Writeback, PostgresRoundTripChangesOnlyComments) {
  QELVA_REQUIRE_SERVER(server, testenv::PgParams);
  auto admin = openDB("postgresql", server);
  ASSERT_TRUE(admin.has_value());
  const std::string db_name = "qelva_writeback";
  // CREATE DATABASE runs on the admin connection, because the test database does not exist yet.
  ASSERT_TRUE(Exec(*admin, {"DROP DATABASE IF EXISTS " + db_name, "CREATE DATABASE " + db_name}));
  {  // the test database can be dropped once nobody is connected to it
    sql::ConnectParams params = server;
    params.database = db_name;
    auto db = openDB("postgresql", params);
    ASSERT_TRUE(db.has_value());
    // The schema name holds a space and escaped double quotes, the table name holds a dot, and a
    // column holds quotes and Chinese. The script's identifier quoting has to survive all of
    // these.
    ASSERT_TRUE(Exec(
        *db,
        {
            "CREATE SCHEMA \"Sales \"\"EU\"\"\"",
            "CREATE TABLE public.all_types (id serial PRIMARY KEY, big bigint NOT NULL DEFAULT 0,"
            " amount numeric(12,2) DEFAULT 1.5, ratio double precision, flag boolean DEFAULT true,"
            " name varchar(40) COLLATE \"C\" DEFAULT 'it''s', body text DEFAULT E'a\\\\b\\n',"
            " created timestamptz DEFAULT now(), day date DEFAULT CURRENT_DATE, raw bytea,"
            " doc jsonb DEFAULT '{}'::jsonb, tags text[] DEFAULT '{}', ident uuid,"
            " twice integer GENERATED ALWAYS AS (big * 2) STORED, addr inet)",
            "CREATE TABLE \"Sales \"\"EU\"\"\".\"order.items\" (\"Qty \"\"n\"\"\" int NOT NULL,"
            " \"中文列\" text)",
            "CREATE VIEW public.v_types AS SELECT id, name FROM public.all_types",
            "COMMENT ON VIEW public.v_types IS 'old view comment'",
            "CREATE MATERIALIZED VIEW public.mv_totals AS SELECT id, big, tags FROM "
            "public.all_types",
            "COMMENT ON MATERIALIZED VIEW public.mv_totals IS 'old'",
            "COMMENT ON COLUMN public.mv_totals.big IS 'old column'",
            "CREATE MATERIALIZED VIEW \"Sales \"\"EU\"\"\".\"mv.Sum\" AS SELECT count(*) AS n "
            "FROM \"Sales \"\"EU\"\"\".\"order.items\"",
        }));
    // Both scans reuse this one connection, which closes when the block ends.
    auto scan = [&]() { return ScanSchema(*db, "postgresql", db_name, 0); };
    auto before = scan();
    ASSERT_TRUE(before.has_value()) << before.error().message;
    // Views and materialized views are listed with their kind and their columns.
    std::vector<std::tuple<std::string, std::string, size_t>> listed;
    // Names outside public are reported as schema.table with their quotes kept, while public names
    // stay bare. Counts: all_types has 15 columns, the views as many as they select.
    for (const Table& t : before->Tables) listed.emplace_back(t.Name, t.Kind, t.Columns.size());
    const std::vector<std::tuple<std::string, std::string, size_t>> expected = {
        {"all_types", "", 15},
        {"mv_totals", "MATERIALIZED VIEW", 3},
        {"v_types", "VIEW", 2},
        {"Sales \"EU\".\"mv.Sum\"", "MATERIALIZED VIEW", 1},
        {"Sales \"EU\".\"order.items\"", "", 2}};
    EXPECT_EQ(listed, expected);
    const CommentMap comments = CommentAll(*before);
    WritebackOptions options;
    options.dialect = WritebackDialect::kPostgres;
    options.conn_id = kConn;
    const std::string script = WritebackScript(*before, comments, options);
    // No statement is marked as unwritten in this dialect: views and materialized views get their
    // comments too, hence views_commented true below.
    EXPECT_EQ(script.find("-- 未写入"), std::string::npos) << script;

    testing::TempDir dir;
    setenv("PGPASSWORD", server.password.c_str(), 1);
    // -X skips the user's psqlrc. ON_ERROR_STOP=1 makes psql stop and exit nonzero at the first
    // failing statement, so rc reflects SQL errors and not only connection failures.
    const int rc = RunClient("psql -X -q -v ON_ERROR_STOP=1 -h " + server.host + " -p " +
                                 server.port + " -U " + server.user + " -d " + db_name,
                             script, dir);
    ASSERT_EQ(rc, 0) << ReadFile(dir.file("client.log")).value_or("") << script;

    auto after = scan();
    ASSERT_TRUE(after.has_value()) << after.error().message;
    ExpectOnlyCommentsChanged(*before, *after, comments, true);
    EXPECT_NE(script.find("COMMENT ON VIEW \"public\".\"v_types\" IS"), std::string::npos);
    EXPECT_NE(script.find("COMMENT ON MATERIALIZED VIEW \"public\".\"mv_totals\" IS"),
              std::string::npos);
  }
  // The connection made inside the block has been closed by now, which PostgreSQL requires before
  // it will drop the database.
  EXPECT_TRUE(Exec(*admin, {"DROP DATABASE " + db_name}));
}

}  // namespace
}  // namespace qelva

namespace qelva {
namespace {

// A connection to `database` of the TDS test server `tds`.
Result<sql::Conn> OpenOnTds(const testing::TdsServer& tds, const std::string& database) {
  // Fields are host, port, user, password and database, with the port taken from the running test
  // server.
  return openDB("sqlserver", {"127.0.0.1", std::to_string(tds.Port()), testing::TdsServer::kUser,
                              testing::TdsServer::kPassword, database});
}

// The statements of the SQL Server script for `comments`: its EXEC lines.
std::vector<std::string> SqlServerStatements(const Schema& schema, const CommentMap& comments) {
  WritebackOptions options;
  options.dialect = WritebackDialect::kSqlServer;
  options.conn_id = kConn;
  const std::string script = WritebackScript(schema, comments, options);
  std::vector<std::string> statements;
  // Only lines starting with "EXEC " are kept, so each statement must sit on one line, and comment
  // or separator lines fall away. For example, "-- t\nEXEC a;\n" yields just "EXEC a;". The last
  // line, with no newline, ends at script.size().
  for (size_t start = 0; start < script.size();) {
    size_t end = script.find('\n', start);
    if (end == std::string::npos) end = script.size();
    if (script.compare(start, 5, "EXEC ") == 0) {
      statements.push_back(script.substr(start, end - start));
    }
    start = end + 1;
  }
  return statements;
}

// Each statement goes to the TDS test server, which records it: add where the scan found
// no description, update where it found one, in the table's own schema.
TEST(Writeback, SqlServerStatementsNameTheOwnSchemaAndTheRightProcedure) {
  testing::TdsServer tds;
  // A port of zero means the test server did not start, so the test stops before connecting.
  ASSERT_NE(tds.Port(), 0);
  auto db = OpenOnTds(tds, "qelva_keys");
  ASSERT_TRUE(db.has_value());
  auto schema = ScanSchema(*db, "sqlserver", "qelva_keys", 0);
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  CommentMap comments;
  size_t wanted = 0;
  for (const Table& t : schema->Tables) {
    for (const Column& c : t.Columns) {
      // Only column comments are made here, each with an empty proposal and a correction holding a
      // single quote. That makes wanted equal to the total column count.
      Comment comment{kConn, "qelva_keys", t.Name, c.Name, "", ""};
      SetCorrection(comment, "新 '" + c.Name + "' 中文");
      comments[CommentKey(kConn, "qelva_keys", t.Name, c.Name)] = comment;
      ++wanted;
    }
  }
  const std::vector<std::string> statements = SqlServerStatements(*schema, comments);
  // Reset drops what was recorded during connecting and scanning, so the batches below are just
  // the statements sent next.
  tds.Reset();
  for (const std::string& statement : statements) {
    // The test server records it and carries it out as a SQL Server would.
    auto ran = db->Query(statement);
    EXPECT_TRUE(ran.has_value()) << statement << ": " << ran.error().message;
  }
  EXPECT_EQ(statements.size(), wanted);
  std::vector<std::string> batches;
  for (const auto& r : tds.Requests()) {
    if (r.kind == testing::TdsRequest::Kind::kBatch) batches.push_back(r.text);
  }
  ASSERT_EQ(batches.size(), wanted);
  size_t i = 0;
  bool other_schema = false;
  // Expected statements follow scan order, matching batches one to one.
  for (const Table& t : schema->Tables) {
    ASSERT_FALSE(t.CatalogueSchema.empty()) << t.Name;
    other_schema = other_schema || t.CatalogueSchema != "dbo";
    for (const Column& c : t.Columns) {
      // Add is chosen when the scan found no description and update when it found one. The level-1
      // name prefers the catalogue name, because Name may carry a schema prefix. Every name goes
      // through SqlTextLiteral, so the quote in the comment text is escaped.
      const std::string want =
          std::string(c.Comment.empty() ? "EXEC sys.sp_addextendedproperty"
                                        : "EXEC sys.sp_updateextendedproperty") +
          " @name = N'MS_Description', @value = " +
          SqlTextLiteral(WritebackDialect::kSqlServer, "新 '" + c.Name + "' 中文") +
          ", @level0type = N'SCHEMA', @level0name = " +
          SqlTextLiteral(WritebackDialect::kSqlServer, t.CatalogueSchema) +
          ", @level1type = N'TABLE', @level1name = " +
          SqlTextLiteral(WritebackDialect::kSqlServer,
                         t.CatalogueName.empty() ? t.Name : t.CatalogueName) +
          ", @level2type = N'COLUMN', @level2name = " +
          SqlTextLiteral(WritebackDialect::kSqlServer, c.Name) + ";";
      EXPECT_EQ(batches[i++], want);
    }
  }
  // Without a table outside dbo, the schema check above could not tell a hard-coded dbo from the
  // table's own schema.
  EXPECT_TRUE(other_schema) << "the fixture should hold a table outside dbo";
}

// The script's statements run on the TDS test server, which adds, updates and refuses as a
// SQL Server does: descriptions that exist but are empty (a table's and a column's) are
// updated, not added again, and a rescan finds every comment written.
TEST(Writeback, SqlServerRoundTripWritesOverEmptyDescriptions) {
  testing::TdsServer tds;
  ASSERT_NE(tds.Port(), 0);
  auto db = OpenOnTds(tds, "qelva_props");
  ASSERT_TRUE(db.has_value());
  auto before = ScanSchema(*db, "sqlserver", "qelva_props", 0);
  ASSERT_TRUE(before.has_value()) << before.error().message;
  CommentMap comments;
  for (const Table& t : before->Tables) {
    std::vector<std::string> columns{""};
    for (const Column& c : t.Columns) columns.push_back(c.Name);
    for (const std::string& column : columns) {
      // Here the table itself ("") gets a comment too, so the statement count equals
      // comments.size().
      Comment comment{kConn, "qelva_props", t.Name, column, "", ""};
      SetCorrection(comment, "新 '" + t.Name + "." + column + "' 中文");
      comments[CommentKey(kConn, "qelva_props", t.Name, column)] = comment;
    }
  }
  const std::vector<std::string> statements = SqlServerStatements(*before, comments);
  EXPECT_EQ(statements.size(), comments.size());
  // The first run must succeed for every statement, including updates over descriptions that exist
  // but are empty.
  const Status ran = Exec(*db, statements);
  EXPECT_TRUE(ran.has_value()) << ran.error().message;
  // Run a second time, each add meets the property it made.
  for (const std::string& s : statements) {
    auto again = db->Query(s);
    if (s.starts_with("EXEC sys.sp_addextendedproperty")) {
      ASSERT_FALSE(again.has_value()) << s;
      EXPECT_TRUE(again.error().message.starts_with(
          "Property cannot be added. Property 'MS_Description' already exists for 'dbo."))
          << again.error().message;
    } else {
      EXPECT_TRUE(again.has_value()) << s << ": " << again.error().message;
    }
  }

  auto after = ScanSchema(*db, "sqlserver", "qelva_props", 0);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  ASSERT_EQ(after->Tables.size(), before->Tables.size());
  for (const Table& t : after->Tables) {
    // Every table has an entry under "", so operator[] finds an existing comment here.
    // EmptyComment must turn false once text is written over a formerly empty description.
    EXPECT_EQ(t.Comment, EffectiveText(comments[CommentKey(kConn, "qelva_props", t.Name, "")]));
    EXPECT_FALSE(t.EmptyComment) << t.Name;
    for (const Column& c : t.Columns) {
      EXPECT_EQ(c.Comment,
                EffectiveText(comments[CommentKey(kConn, "qelva_props", t.Name, c.Name)]))
          << t.Name << "." << c.Name;
      EXPECT_FALSE(c.EmptyComment) << t.Name << "." << c.Name;
    }
  }
}

}  // namespace
}  // namespace qelva
