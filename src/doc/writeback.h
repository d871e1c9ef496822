// The comment write-back script: the effective comments of a scanned database written as
// SQL for the scan's dialect, for the user to read and run. Qelva itself never changes a
// scanned database.
//
// A statement is written only where the effective comment differs from the comment the
// scan found in the database. What cannot be restated exactly (a MySQL column whose
// definition the scan did not read in full, a view, a text the server would cut) is
// written as a commented-out statement with the reason, never guessed.
//
// Thread-safe: pure functions over plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/records.h"
#include "store/store.h"

namespace qelva {

enum class WritebackDialect { kMySql, kPostgres, kSqlServer };

struct WritebackOptions {
  WritebackDialect dialect = WritebackDialect::kMySql;
  bool reviewed_only = true;  // only accepted and corrected comments; else every effective one
  int64_t conn_id = 0;
  std::string title;  // the header's description of the scan
};

// The script for `schema`, with the comments of its connection and database; comment
// records whose column is empty stand for table comments.
std::string WritebackScript(const Schema& schema, const CommentMap& comments,
                            const WritebackOptions& options);

// Text literals and quoted names of each dialect, exposed for tests and the fuzz target.
// MySQL: '…' with quotes doubled and backslash escapes for \ and control characters;
// PostgreSQL: '…' with quotes doubled (standard strings); SQL Server: N'…' with quotes
// doubled.
std::string SqlTextLiteral(WritebackDialect dialect, std::string_view text);
// MySQL `…`, PostgreSQL "…", SQL Server […], each with its closing quote doubled.
std::string SqlQuotedName(WritebackDialect dialect, std::string_view name);

}  // namespace qelva
