/*
 * Builds identifier quoting and sample-row queries from a Dialect's fields, and finds a
 * description by driver or by connection type; both lookups scan kDialects in order and fall back
 * to its first entry.
 */
#include "scan/dialect.h"

namespace qelva {

std::string Dialect::Quote(std::string_view name) const {
  std::string out;
  out.reserve(name.size() + 2);
  out += quote_open;
  for (char c : name) {
    // Only the closing quote is doubled, so with SQL Server's brackets the name a]b becomes
    // [a]]b].
    if (c == quote_close) out += quote_close;
    out += c;
  }
  out += quote_close;
  return out;
}

std::string Dialect::SampleQuery(std::string_view ref, int count) const {
  const std::string n = std::to_string(count);
  // With count 3 and ref [dbo].[t], this gives "SELECT TOP 3 * FROM [dbo].[t]".
  if (row_limit == RowLimit::kTop) return "SELECT TOP " + n + " * FROM " + std::string(ref);
  return "SELECT * FROM " + std::string(ref) + " LIMIT " + n;
}

namespace {

// Every description; the first is what an unknown connection type selects.
constexpr const Dialect* kDialects[] = {&kMySqlDialect, &kPostgresDialect, &kSqlServerDialect,
                                        &kSqliteDialect};

}  // namespace

const Dialect& DialectFor(sql::Driver driver) {
  for (const Dialect* dialect : kDialects) {
    if (dialect->driver == driver) return *dialect;
  }
  // An unmatched driver gets MySQL's description.
  return *kDialects[0];
}

const Dialect& DialectNamed(std::string_view db_type) {
  for (const Dialect* dialect : kDialects) {
    if (dialect->db_type == db_type) return *dialect;
  }
  return *kDialects[0];
}

}  // namespace qelva
