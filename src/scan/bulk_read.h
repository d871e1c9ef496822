// The columns of a scan's tables: every table's in one query per scan, or one table's in
// a query of its own. The per-table query stays the reference: for every table,
// ReadAllColumns gives exactly the columns ReadTableColumns gives. Both decode their rows
// alike (the seven values of a column in one order, in every dialect), so a column reads
// the same whichever way it was read.
//
// Thread-safe: no shared state; the reads on one handle run one after another.
#pragma once

#include <map>
#include <vector>

#include "base/error.h"
#include "scan/catalogue.h"
#include "scan/sql/sqlclient.h"
#include "store/records.h"

namespace qelva {

// Each table's columns in their order in the table, with the key marker MySQL reports
// (the other dialects' markers come from ReadKeyMarkers); tables without any readable
// column are absent.
using TableColumns = std::map<TableId, std::vector<Column>>;

// The columns of every table of the scope: MySQL the database's, PostgreSQL those of the
// schema read or of every user schema (the columns the login may see), SQL Server those
// of every table of every schema. Fails with the driver's error when the query fails or
// one of its rows cannot be read, and for a dialect read table by table (SQLite).
[[nodiscard]] Result<TableColumns> ReadAllColumns(sql::Conn& db, const ScanScope& scope);

// The columns of the table `id` in their order, with the key marker MySQL reports.
// Fails with the driver's error when the query fails (a SQLite view naming a table that
// is gone, a table dropped meanwhile) or one of its rows cannot be read.
[[nodiscard]] Result<std::vector<Column>> ReadTableColumns(sql::Conn& db, const ScanScope& scope,
                                                           const TableId& id);

}  // namespace qelva
