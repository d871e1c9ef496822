// Structural comparison of two scanned schemas: tables added and removed, and per table
// present in both, columns added and removed, the changed attributes of the others, and
// foreign keys added and removed.
//
// Thread-safe: pure functions over plain values.
#pragma once

#include <string>
#include <vector>

#include "base/timestamp.h"
#include "json/json.h"
#include "store/records.h"

namespace qelva {

// One changed attribute of one column: "type", "nullable" ("YES"/"NO"), "key" or "comment".
struct colDiff {
  std::string Column;
  std::string Field;
  std::string Old;
  std::string New;
};

// The differences of one table present in both scans; at least one list is not empty.
struct tableDiff {
  std::string Table;
  std::vector<std::string> AddedColumns;    // ascending
  std::vector<std::string> RemovedColumns;  // ascending
  std::vector<colDiff> ModifiedCols;        // by column name, then type, nullable, key, comment
  // A foreign key compares as one unit: one whose columns or target changed is removed in
  // its old form and added in its new one. By constraint name.
  std::vector<ForeignKey> AddedForeignKeys;
  std::vector<ForeignKey> RemovedForeignKeys;
};

struct SchemaDiff {
  std::vector<std::string> AddedTables;    // ascending
  std::vector<std::string> RemovedTables;  // ascending
  std::vector<tableDiff> ModifiedTables;   // by table name
};

// Compares `a` (old) with `b` (new). Names compare byte for byte; a name that occurs twice
// in one schema (or one table) counts once, the later entry replacing the earlier.
SchemaDiff DiffSchemas(const Schema& a, const Schema& b);

// The comparison answer; empty lists are written as null, except a table's foreign-key
// lists, which are left out when empty (answers about schemas without foreign keys keep
// their form).
struct DiffAnswer {
  const SchemaDiff& diff;
  std::string database_a, database_b;
  Timestamp scan_a_at, scan_b_at;
};

void Write(json::Writer& w, const colDiff& value);
void Write(json::Writer& w, const tableDiff& value);
void Write(json::Writer& w, const DiffAnswer& value);

}  // namespace qelva
