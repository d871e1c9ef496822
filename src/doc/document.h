// Documents made from a stored scan: the Markdown data dictionary and the self-contained
// interactive HTML page.
//
// Both take the comments of the scan's connection and database, read once by the caller
// (Store::GetCommentIndex, Store::GetComments), and look each column up by its comment key,
// so a document costs time linear in its tables, columns and comments. The Markdown is
// written out as the stored schema is read; the page is assembled in memory. Each goes to
// a temporary file in the target directory that is then renamed into place: concurrent
// generations into the same place each leave one complete document, and a reader never
// sees a torn one.
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/comment_index.h"
#include "store/records.h"
#include "store/schema_reader.h"
#include "store/store.h"

namespace qelva {

// The effective comments of a connection and the named database.
using CommentSource = std::function<CommentIndex(const std::string& database)>;

// Writes the Markdown data dictionary of the schema text `schema` opens to `path` (mode
// 0644), replacing any file there. The schema is read a table at a time (ReadSchemaTables)
// and the document written out as it grows, so neither is ever held whole. `comments` is
// asked once, for the schema's database. A column's comment is its effective comment with
// the column's own database comment as the fallback. The directory must exist. Fails when
// the file cannot be written or the schema text cannot be read; then nothing at `path`
// changes.
[[nodiscard]] Status GenerateMarkdown(const SchemaTextOpener& schema, const CommentSource& comments,
                                      const std::string& path);

// Writes the interactive page of `schema` as `index.html` inside `directory` (mode 0666),
// creating the directory and its missing parents first. A column's `effective_comment` is
// its effective comment with an empty fallback; the page itself falls back to the column's
// own comment. Fails when the file cannot be written or the page cannot be made (see
// RenderHTML); nothing at the target changes then.
[[nodiscard]] Status GenerateHTML(const Schema& schema, const CommentMap& comments, int64_t conn_id,
                                  const std::string& directory);

// The documents as text, with the moment of generation given ("YYYY-MM-DD HH:MM").
// RenderHTML fails only when a table's stored sample rows are not valid JSON or the built-in
// page template is malformed.
std::string RenderMarkdown(const Schema& schema, int64_t conn_id, const CommentMap& comments,
                           std::string_view generated_at);
[[nodiscard]] Result<std::string> RenderHTML(const Schema& schema, const CommentMap& comments,
                                             int64_t conn_id, std::string_view generated_at);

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

}  // namespace qelva
