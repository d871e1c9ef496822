// The export page's template: plain HTML with {{Name}} fields, filled once each. The page
// repeats nothing per table: its script makes the sidebar from the data it carries.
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

// Splits `src` into pieces that view its text, which must outlive them. Fields are among
// `fields`. Fails, naming what is wrong and where, on an unclosed "{{" or an unknown field.
[[nodiscard]] Result<std::vector<Piece>> ParseTemplate(std::string_view src,
                                                       std::span<const std::string_view> fields);

}  // namespace qelva
