/*
 * Rows keeps a whole result set as one flat vector of cells, row after row, with the cursor next_
 * counting one past the current row. Next moves the cursor forward. Value, NullableText, Text and
 * Int all go through Cell, so each shares its check for a current row and for the column index
 * before converting the variant.
 */
#include <charconv>
#include <limits>

#include "base/overloaded.h"
#include "scan/sql/sqlclient.h"
#include "scan/sql/values.h"

namespace qelva::sql {

namespace {

// With no format given, to_chars writes the shortest text that reads back as the same value; 64
// characters hold any float or double, and a failure gives an empty string.
template <class T>
std::string ShortestText(T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace

Rows::Rows(std::vector<ColumnInfo> columns, std::vector<SampleValue> cells, size_t row_count)
    : columns_(std::move(columns)), cells_(std::move(cells)), row_count_(row_count) {}

std::vector<std::string> Rows::ColumnNames() const {
  std::vector<std::string> names;
  names.reserve(columns_.size());
  for (const auto& column : columns_) names.push_back(column.name);
  return names;
}

bool Rows::Next() {
  if (next_ >= row_count_) {
    // Past the end the cursor stays at row_count_ + 1, so later Next calls keep returning false
    // and Cell keeps failing. With 2 rows, next_ goes 0, 1, 2, then 3 with false.
    next_ = row_count_ + 1;
    return false;
  }
  ++next_;
  return true;
}

Result<const SampleValue*> Rows::Cell(size_t index) const {
  if (next_ == 0 || next_ > row_count_) return Fail("sql: no current row");
  if (index >= columns_.size()) {
    return Fail("sql: column index " + std::to_string(index) + " out of range (" +
                std::to_string(columns_.size()) + " columns)");
  }
  // Worked case: 3 columns, second row (next_ = 2), index 1 gives cell (2 - 1) * 3 + 1 = 4.
  return &cells_[(next_ - 1) * columns_.size() + index];
}

Result<SampleValue> Rows::Value(size_t index) const {
  auto cell = Cell(index);
  if (!cell) return std::unexpected(cell.error());
  return **cell;
}

Result<std::optional<std::string>> Rows::NullableText(size_t index) const {
  auto cell = Cell(index);
  if (!cell) return std::unexpected(cell.error());
  // NULL becomes nullopt rather than an error; Bytes give their raw data as the text, and
  // timestamps give RFC 3339 text.
  return std::visit(
      Overloaded{
          [](std::monostate) -> std::optional<std::string> { return std::nullopt; },
          [](int64_t v) -> std::optional<std::string> { return std::to_string(v); },
          [](uint64_t v) -> std::optional<std::string> { return std::to_string(v); },
          [](float v) -> std::optional<std::string> { return ShortestText(v); },
          [](double v) -> std::optional<std::string> { return ShortestText(v); },
          [](bool v) -> std::optional<std::string> { return std::string(v ? "true" : "false"); },
          [](const std::string& v) -> std::optional<std::string> { return v; },
          [](const Bytes& v) -> std::optional<std::string> { return v.data; },
          [](const Timestamp& v) -> std::optional<std::string> { return v.Rfc3339(); },
      },
      **cell);
}

Result<std::string> Rows::Text(size_t index) const {
  auto text = NullableText(index);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    // The index is known to be in range here, because NullableText already passed it through Cell.
    return Fail("sql: column \"" + columns_[index].name + "\" is NULL, which is not a text");
  }
  return std::move(**text);
}

Result<int64_t> Rows::Int(size_t index) const {
  auto cell = Cell(index);
  if (!cell) return std::unexpected(cell.error());
  const std::string& name = columns_[index].name;
  auto not_integer = [&name](std::string_view what) {
    return Fail("sql: column \"" + name + "\" holds " + std::string(what) +
                ", which is not an integer");
  };
  const SampleValue& v = **cell;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    // Unsigned values above the int64_t maximum fail instead of wrapping into negatives.
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return not_integer("a number beyond the 64-bit range");
    }
    return static_cast<int64_t>(*u);
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&v)) text = *s;
  if (const auto* bytes = std::get_if<Bytes>(&v)) text = bytes->data;
  // Only text and Bytes are parsed; floats and timestamps are never rounded and fall through to
  // "another kind". The error message quotes at most 40 characters of the text.
  if (std::holds_alternative<std::string>(v) || std::holds_alternative<Bytes>(v)) {
    if (auto parsed = detail::ParseInt64(text)) return *parsed;
    return not_integer("the text \"" + std::string(text.substr(0, 40)) + "\"");
  }
  if (std::holds_alternative<std::monostate>(v)) return not_integer("NULL");
  return not_integer("a value of another kind");
}

}  // namespace qelva::sql
