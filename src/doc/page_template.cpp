/*
 * Splits a template into literal and field pieces that view `src`, scanning from each "{{" to the
 * next "}}" and checking each name against `fields` as it is found.
 */
#include "doc/page_template.h"

#include <algorithm>
#include <string>

namespace qelva {

Result<std::vector<Piece>> ParseTemplate(std::string_view src,
                                         std::span<const std::string_view> fields) {
  std::vector<Piece> out;
  size_t pos = 0;
  while (pos < src.size()) {
    const size_t open = src.find("{{", pos);
    if (open == std::string_view::npos) {
      out.push_back({false, src.substr(pos)});
      break;
    }
    if (open > pos) out.push_back({false, src.substr(pos, open - pos)});
    // Example: "a{{X}}b" gives literal "a", field "X", literal "b"; a name is taken verbatim, so
    // "{{ X }}" needs " X " among the fields.
    const size_t close = src.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return Fail("page template: unclosed \"{{\" at byte " + std::to_string(open));
    }
    const std::string_view name = src.substr(open + 2, close - open - 2);
    if (std::ranges::find(fields, name) == fields.end()) {
      return Fail("page template: unknown field {{" + std::string(name) + "}}");
    }
    out.push_back({true, name});
    pos = close + 2;
  }
  return out;
}

}  // namespace qelva
