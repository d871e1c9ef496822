#include "doc/page_template.h"

#include <algorithm>
#include <string>

namespace qelva {
namespace {

bool Known(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

Result<PageTemplate> ParseTemplate(std::string_view src,
                                   std::span<const std::string_view> page_fields,
                                   std::span<const std::string_view> item_fields) {
  PageTemplate t;
  enum { kHead, kItem, kTail } part = kHead;
  std::vector<Piece>* out = &t.head;
  size_t pos = 0;
  while (pos < src.size()) {
    const size_t open = src.find("{{", pos);
    if (open == std::string_view::npos) {
      out->push_back({false, src.substr(pos)});
      break;
    }
    if (open > pos) out->push_back({false, src.substr(pos, open - pos)});
    const size_t close = src.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return Fail("page template: unclosed \"{{\" at byte " + std::to_string(open));
    }
    const std::string_view name = src.substr(open + 2, close - open - 2);
    pos = close + 2;
    if (name == "range Tables") {
      if (part != kHead) return Fail("page template: a second {{range Tables}}");
      part = kItem;
      out = &t.item;
    } else if (name == "end") {
      if (part != kItem) return Fail("page template: {{end}} without {{range Tables}}");
      part = kTail;
      out = &t.tail;
    } else if (Known(part == kItem ? item_fields : page_fields, name)) {
      out->push_back({true, name});
    } else {
      return Fail("page template: unknown field {{" + std::string(name) + "}}");
    }
  }
  if (part == kItem) return Fail("page template: {{range Tables}} without {{end}}");
  return t;
}

}  // namespace qelva
