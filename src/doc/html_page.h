// The self-contained interactive HTML page of a stored scan: a sidebar listing the tables
// with a search box, and one panel per table with its comment, comment-source badges,
// counts, columns and sample rows. Everything it shows travels inside the file.
//
// The page is assembled in memory from the built-in template (web/export_page.html) and
// written to a temporary file in the target directory that is then renamed into place:
// concurrent generations into one place each leave one complete page, and a reader never
// sees a torn one.
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/records.h"
#include "store/store.h"

namespace qelva {

// Writes the interactive page of `schema` as `index.html` inside `directory` (mode 0644 less the
// umask), creating the directory and its missing parents first. A column's `effective_comment` is
// its effective comment with an empty fallback; the page itself falls back to the column's
// own comment. `comments` holds the comments of the scan's connection `conn_id`. Fails when
// the file cannot be written or the page cannot be made (see RenderHTML); nothing at the
// target changes then.
[[nodiscard]] Status GenerateHTML(const Schema& schema, const CommentMap& comments, int64_t conn_id,
                                  const std::string& directory);

// The page as text, with the moment of generation given ("YYYY-MM-DD HH:MM"). Fails only
// when a table's stored sample rows are not valid JSON or the built-in template is
// malformed.
[[nodiscard]] Result<std::string> RenderHTML(const Schema& schema, const CommentMap& comments,
                                             int64_t conn_id, std::string_view generated_at);

}  // namespace qelva
