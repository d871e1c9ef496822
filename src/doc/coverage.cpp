/*
 * Counts, per table and for a whole schema, the columns that have a meaning and how many of those
 * are reviewed, through comment lookups by table and column name. MeasureScan adds each table's
 * counts into the total as it goes. SortWorstFirst orders the per-table results, and the
 * percentages are derived from the counts only when written as JSON.
 */
#include "doc/coverage.h"

#include <algorithm>
#include <tuple>

#include "json/fields.h"

namespace qelva {

void CountColumn(Coverage& c, std::string_view effective, bool reviewed,
                 std::string_view original) {
  ++c.columns;
  // A Qelva comment takes precedence; the database's own comment counts only without one. For
  // example, effective "" with original "user id" adds one to columns, described and reviewed.
  if (!effective.empty()) {
    ++c.described;
    if (reviewed) ++c.reviewed;
  } else if (!original.empty()) {
    // The database's own comment was written by a person.
    ++c.described;
    ++c.reviewed;
  }
}

Coverage MeasureTable(const Table& table, const CommentIndex& comments) {
  Coverage c;
  for (const Column& column : table.Columns) {
    CountColumn(c, comments.Find(table.Name, column.Name),
                comments.Reviewed(table.Name, column.Name), column.Comment);
  }
  return c;
}

ScanCoverage MeasureScan(const Schema& schema, const CommentIndex& comments) {
  ScanCoverage scan;
  scan.tables.reserve(schema.Tables.size());
  for (const Table& table : schema.Tables) {
    scan.tables.push_back({table.Name, MeasureTable(table, comments)});
    scan.total.Add(scan.tables.back().coverage);
  }
  return scan;
}

int Percent(int64_t part, int64_t whole) {
  // Truncating keeps 100 for full coverage only: 199 of 200 gives 99, and 2 of 3 gives 66.
  if (whole <= 0) return 100;
  return static_cast<int>(part * 100 / whole);
}

void SortWorstFirst(std::vector<TableCoverage>& tables) {
  // Shares compared as fractions, without rounding: a/b < c/d exactly when a*d < c*b. A
  // table without columns counts as complete.
  auto less = [](int64_t a, int64_t b, int64_t c, int64_t d) { return a * d < c * b; };
  std::stable_sort(
      tables.begin(), tables.end(), [&](const TableCoverage& a, const TableCoverage& b) {
        const Coverage& x = a.coverage;
        const Coverage& y = b.coverage;
        // A table without columns gets shares of 1/1, so it sorts as fully described and reviewed.
        const int64_t xw = x.columns == 0 ? 1 : x.columns, yw = y.columns == 0 ? 1 : y.columns;
        const int64_t xd = x.columns == 0 ? 1 : x.described, yd = y.columns == 0 ? 1 : y.described;
        const int64_t xr = x.columns == 0 ? 1 : x.reviewed, yr = y.columns == 0 ? 1 : y.reviewed;
        // Shares are equal when neither is less, as with 1/2 and 2/4 (4 == 4); only then does the
        // next key decide. stable_sort keeps equal names in their given order.
        if (less(xd, xw, yd, yw) != less(yd, yw, xd, xw)) return less(xd, xw, yd, yw);
        if (less(xr, xw, yr, yw) != less(yr, yw, xr, xw)) return less(xr, xw, yr, yw);
        return a.table < b.table;
      });
}

namespace {

// The tuple order is the JSON member order; both percentages are computed from the counts at write
// time.
constexpr std::tuple kCoverageFields{
    Field{"columns", &Coverage::columns},
    Field{"described", &Coverage::described},
    Field{"reviewed", &Coverage::reviewed},
    Computed<Coverage>(
        "described_pct",
        [](const Coverage& c) -> int64_t { return Percent(c.described, c.columns); }),
    Computed<Coverage>("reviewed_pct",
                       [](const Coverage& c) -> int64_t { return Percent(c.reviewed, c.columns); }),
};

constexpr std::tuple kTableCoverageFields{Field{"table", &TableCoverage::table},
                                          Field{"coverage", &TableCoverage::coverage}};

constexpr std::tuple kScanCoverageFields{Field{"tables", &ScanCoverage::tables},
                                         Field{"total", &ScanCoverage::total}};

}  // namespace

void Write(json::Writer& w, const Coverage& value) { WriteFields(w, value, kCoverageFields); }

void Write(json::Writer& w, const TableCoverage& value) {
  WriteFields(w, value, kTableCoverageFields);
}

void Write(json::Writer& w, const ScanCoverage& value) {
  WriteFields(w, value, kScanCoverageFields);
}

}  // namespace qelva
