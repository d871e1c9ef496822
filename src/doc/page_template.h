// The export page's template: plain HTML with {{Name}} fields and one
// {{range Tables}} ... {{end}} block that is repeated per table.
//
// Thread-safe: no shared state.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelva {

struct Piece {
  bool field = false;     // a field to fill, else literal text
  std::string_view text;  // the literal text or the field's name
};

// The template in pieces that view its text, which must outlive them.
struct PageTemplate {
  std::vector<Piece> head;  // before the table block
  std::vector<Piece> item;  // once per table
  std::vector<Piece> tail;  // after it
};

// Splits `src` into its pieces. Fields outside the block are among `page_fields`, inside it
// among `item_fields`. Fails, naming what is wrong and where, on an unclosed "{{", an
// unknown field, or a block that is repeated, not closed or closed without being opened.
[[nodiscard]] Result<PageTemplate> ParseTemplate(std::string_view src,
                                                 std::span<const std::string_view> page_fields,
                                                 std::span<const std::string_view> item_fields);

}  // namespace qelva
