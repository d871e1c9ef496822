// The one place where a driver's result becomes Rows. Internal to the sqlclient module.
//
// A driver moves through its result row by row and gives, for each column of the current
// row, its value: std::monostate for SQL NULL, nothing for a value it cannot convert. The
// builder keeps the values and drops a row that holds such a value; the rows end there
// and the rows before it are kept.
//
// Thread-safe: none; a builder belongs to one query.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "scan/sql/sqlclient.h"

namespace qelva::sql::detail {

class RowBuilder final {
 public:
  // `expected_rows` only sizes the buffer ahead.
  RowBuilder(std::vector<ColumnInfo> columns, size_t expected_rows) : columns_(std::move(columns)) {
    cells_.reserve(expected_rows * columns_.size());
  }

  const std::vector<ColumnInfo>& Columns() const { return columns_; }

  // Adds the current row, value(i) for each column i in order. False, with the row left
  // out, when a value is nothing: the caller then stops reading rows.
  template <class ValueOf>
  [[nodiscard]] bool AddRow(ValueOf&& value) {
    const size_t row_start = cells_.size();
    for (size_t i = 0; i < columns_.size(); ++i) {
      std::optional<SampleValue> cell = value(i);
      if (!cell) {
        cells_.resize(row_start);
        return false;
      }
      cells_.push_back(std::move(*cell));
    }
    ++row_count_;
    return true;
  }

  Rows Finish() && { return Rows(std::move(columns_), std::move(cells_), row_count_); }

 private:
  std::vector<ColumnInfo> columns_;
  std::vector<SampleValue> cells_;
  size_t row_count_ = 0;
};

}  // namespace qelva::sql::detail
