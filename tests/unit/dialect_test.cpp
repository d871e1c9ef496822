// The dialect descriptions against the parameters the scan binds to their queries: a
// query that takes more or fewer values than the scan gives fails only on that server,
// at run time, so every description is checked here for every driver at once.
#include "scan/dialect.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qelva {
namespace {

constexpr const Dialect* kDialects[] = {&kMySqlDialect, &kPostgresDialect, &kSqlServerDialect,
                                        &kSqliteDialect};

// How many values `text` takes: the highest number of a numbered marker ($n, ?n), else
// the count of its plain "?" markers. Quoted literals and names are skipped; -1 when the
// text mixes the two forms or uses a marker its dialect does not.
int ValuesTaken(std::string_view text, ParamMarker marker) {
  int plain = 0, highest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      const size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) return -1;
      i = close;
      continue;
    }
    if (c != '?' && c != '$') continue;
    if ((c == '$') != (marker == ParamMarker::kDollarNumber)) return -1;
    int number = 0;
    while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      number = number * 10 + (text[++i] - '0');
    }
    if (number == 0) {
      if (c == '$') return -1;
      ++plain;
    } else {
      highest = std::max(highest, number);
    }
  }
  if (plain > 0 && highest > 0) return -1;
  return std::max(plain, highest);
}

TEST(Dialect, QueriesTakeTheValuesTheScanBinds) {
  for (const Dialect* d : kDialects) {
    SCOPED_TRACE(std::string(d->db_type));
    const int catalogue = d->catalogue_param == CatalogueParam::kNone ? 0 : 1;
    const struct {
      const char* name;
      std::string_view text;
      int values;
    } cases[] = {
        {"databases", d->databases, 0},
        {"scope", d->scope, 1},
        {"tables", d->tables, catalogue},
        {"key_markers", d->key_markers, catalogue},
        {"foreign_keys", d->foreign_keys, catalogue},
        {"all_columns", d->all_columns, catalogue},
        {"column_details", d->column_details, catalogue},
        {"column_checks", d->column_checks, catalogue},
        {"table_columns", d->table_columns,
         d->table_param == TableParam::kQuotedTwoPartName ? 1 : 2},
        {"view_check", d->view_check, 1},
    };
    for (const auto& c : cases) {
      if (c.text.empty()) continue;  // the dialect has no such query
      EXPECT_EQ(ValuesTaken(c.text, d->param_marker), c.values) << c.name << ": " << c.text;
    }
  }
}

// The facts that decide whether a query can run at all: every dialect can list its
// databases, tables and foreign keys and read a table's columns; one without the
// whole-database column query is read table by table; a "<schema>" only where the scan
// fills it in.
TEST(Dialect, EveryDriverIsDescribedWhole) {
  for (const sql::Driver driver : {sql::Driver::kMySql, sql::Driver::kPostgres,
                                   sql::Driver::kSqlServer, sql::Driver::kSqlite}) {
    const Dialect& d = DialectFor(driver);
    SCOPED_TRACE(std::string(d.db_type));
    EXPECT_EQ(d.driver, driver);
    EXPECT_FALSE(d.databases.empty());
    EXPECT_FALSE(d.tables.empty());
    EXPECT_FALSE(d.foreign_keys.empty());
    EXPECT_FALSE(d.table_columns.empty());
    EXPECT_EQ(d.column_details.empty(), d.column_checks.empty());
    for (std::string_view text :
         {d.tables, d.key_markers, d.foreign_keys, d.all_columns, d.table_columns, d.view_check}) {
      EXPECT_EQ(text.find("<schema>") != std::string_view::npos && !d.schema_in_text, false)
          << text;
    }
    if (!d.all_columns.empty()) {
      EXPECT_NE(d.all_columns_row.table, kAbsent);
      EXPECT_NE(d.all_columns_row.first, kAbsent);
    }
  }
}

TEST(Dialect, SampleQueriesLimitRows) {
  EXPECT_EQ(kMySqlDialect.SampleQuery("`a`.`b`", 3), "SELECT * FROM `a`.`b` LIMIT 3");
  EXPECT_EQ(kPostgresDialect.SampleQuery("\"a\".\"b\"", 5), "SELECT * FROM \"a\".\"b\" LIMIT 5");
  EXPECT_EQ(kSqlServerDialect.SampleQuery("[d].[s].[t]", 3), "SELECT TOP 3 * FROM [d].[s].[t]");
}

}  // namespace
}  // namespace qelva
