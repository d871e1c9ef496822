// What the documents show of a table beside its columns: the comment-source badges, the
// column and row counts and the search keywords, and the lookup of a column's comment
// record that they rest on.
//
// Thread-safe: no shared state; a CommentLookup belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/store.h"

namespace qelva {

// The per-table texts of the page.
struct TableMeta {
  std::string badges;    // markup: the AI and user comment-source badges, possibly empty
  std::string stats;     // markup: the column-count and row-count boxes
  std::string keywords;  // the table comment, a blank, the column names joined by blanks
};

// Counts, for the badges, the columns whose comment record has a user comment, and (among
// the others) those with an AI comment. `comments` holds the comments of one connection
// and database, as Store::GetComments returns them.
TableMeta buildMeta(const CommentMap& comments, std::string_view table, std::string_view comment,
                    int64_t row_count, const std::vector<Column>& columns);

// Finds the comment records of one connection and database by table and column, through
// their comment keys: one map lookup per column. `comments` must outlive the lookup.
class CommentLookup final {
 public:
  CommentLookup(const CommentMap& comments, int64_t conn_id, std::string_view database);

  // Starts the lookups of the columns of `table`.
  void SetTable(std::string_view table);
  // The record of `column` of the current table, or null.
  const Comment* Find(std::string_view column);

 private:
  const CommentMap& comments_;
  std::string prefix_;  // "<conn id>:<database>:"
  std::string key_;
  size_t table_size_ = 0;
};

// buildMeta through the lookup of the document's connection and database; leaves the
// lookup on `table`.
TableMeta buildMeta(CommentLookup& lookup, std::string_view table, std::string_view comment,
                    int64_t row_count, const std::vector<Column>& columns);

// The search keywords of a table: its comment, a blank, its column names joined by blanks.
std::string ColumnKeywords(std::string_view comment, const std::vector<Column>& columns);

}  // namespace qelva
