// The Markdown data dictionary of a stored scan: a title block, then per table its
// comment, its counts, a table of its columns with their effective comments and, when it
// has any, a table of its relations; last, when the schema has foreign keys, a Mermaid
// diagram of them.
//
// Comments come from an index read once for the schema's database, so the document costs
// time linear in its tables, columns and comments. The foreign keys are read first (only they
// are kept), then the file is written out as the stored schema is read, to a temporary file in the
// target directory that is then renamed into place: concurrent generations into one path each leave
// one complete document, and a reader never sees a torn one.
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
// 0644 less the umask), replacing any file there. The schema is read a table at a time
// (ReadSchemaTables), once for its foreign keys and once for the document, which is written out as
// it grows, so neither is ever held whole. `comments` is asked once, for the schema's database. A
// column's comment is its effective comment with the column's own database comment as the fallback.
// The directory must exist. Fails when the file cannot be written or the schema text cannot be
// read; then nothing at `path` changes.
[[nodiscard]] Status GenerateMarkdown(const SchemaTextOpener& schema, const CommentSource& comments,
                                      const std::string& path);

// The effective comments of some tables of a connection's database.
using TableCommentSource = std::function<CommentIndex(const std::string& database,
                                                      const std::vector<std::string>& tables)>;

// The start of the document, for a preview to show at once: the title block and the first
// `tables` tables as the whole document has them (the coverage summary and the diagram,
// which need every table, are left out). The schema text is read once, decoding only what
// the relations need of the other tables; `comments` is asked for the shown tables only.
// Fails on a source that fails and on a text that is not a schema in the form the store
// writes, which only the whole document reads as it reads any text.
[[nodiscard]] Result<std::string> RenderMarkdownStart(const SchemaTextOpener& schema,
                                                      const TableCommentSource& comments,
                                                      size_t tables);

// The document as text, with the moment of generation given ("YYYY-MM-DD HH:MM").
std::string RenderMarkdown(const Schema& schema, int64_t conn_id, const CommentMap& comments,
                           std::string_view generated_at);

}  // namespace qelva
