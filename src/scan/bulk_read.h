// The columns of every table a scan documents, read in one query per scan instead of one
// per table. The per-table column query of the scanner stays the reference: for every
// table, ReadAllColumns gives exactly the columns that query gives.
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
// one of its rows cannot be read.
[[nodiscard]] Result<TableColumns> ReadAllColumns(sql::Conn& db, const ScanScope& scope);

}  // namespace qelva
