// How far a scan is documented: per table and for the whole scan, how many columns have
// an effective meaning (a comment in Qelva, else the database's own comment) and how many
// of those a person has reviewed (accepted or corrected in Qelva, or written into the
// database itself).
//
// Thread-safe: pure functions over plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "store/comment_index.h"
#include "store/records.h"

namespace qelva {

struct Coverage {
  int64_t columns = 0;
  int64_t described = 0;  // with an effective meaning
  int64_t reviewed = 0;   // of those, reviewed
  void Add(const Coverage& other) {
    columns += other.columns;
    described += other.described;
    reviewed += other.reviewed;
  }
};

struct TableCoverage {
  std::string table;
  Coverage coverage;
};

struct ScanCoverage {
  std::vector<TableCoverage> tables;  // in the schema's order
  Coverage total;
};

// Counts one column: its effective comment in Qelva (empty when none), whether a person
// reviewed that comment, and the database's own comment.
void CountColumn(Coverage& c, std::string_view effective, bool reviewed, std::string_view original);

Coverage MeasureTable(const Table& table, const CommentIndex& comments);
ScanCoverage MeasureScan(const Schema& schema, const CommentIndex& comments);

// A share as a whole percentage, rounded down so that 100 means every column; 100 for a
// table without columns (nothing is missing).
int Percent(int64_t part, int64_t whole);

// The tables worst first: the lowest share with a meaning, then the lowest share
// reviewed, then by name.
void SortWorstFirst(std::vector<TableCoverage>& tables);

// {"columns": n, "described": n, "reviewed": n, "described_pct": p, "reviewed_pct": p}
void Write(json::Writer& w, const Coverage& value);
// {"table": name, ...the counts}
void Write(json::Writer& w, const TableCoverage& value);
// {"tables": [...], "total": {...}}
void Write(json::Writer& w, const ScanCoverage& value);

}  // namespace qelva
