// Records for tests, each in one call: the fields a test cares about are named, every other
// field keeps its zero value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "store/records.h"
#include "store/store.h"

namespace qelva::testing {

// A column without default, extra text or effective comment.
inline Column MakeColumn(std::string name, std::string type = "int", bool nullable = false,
                         std::string key = "", std::string comment = "") {
  Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = nullable;
  c.Key = std::move(key);
  c.Comment = std::move(comment);
  return c;
}

// A table without comment, row count or sample rows.
inline Table MakeTable(std::string name, std::vector<Column> columns = {}) {
  Table t;
  t.Name = std::move(name);
  t.Columns = std::move(columns);
  return t;
}

// A foreign key of `columns` referring to `ref_columns` of `ref_table`.
inline ForeignKey MakeKey(std::string name, std::vector<std::string> columns, std::string ref_table,
                          std::vector<std::string> ref_columns) {
  return ForeignKey{std::move(name), std::move(columns), std::move(ref_table),
                    std::move(ref_columns)};
}

// A table with every field; `samples` is the sample rows' JSON text (nullopt: unreadable).
inline Table MakeTable(std::string name, std::string comment, int64_t row_count,
                       std::vector<Column> columns,
                       std::optional<std::string> samples = std::nullopt) {
  Table t = MakeTable(std::move(name), std::move(columns));
  t.Comment = std::move(comment);
  t.RowCount = row_count;
  t.Samples.text = std::move(samples);
  return t;
}

inline Schema MakeSchema(std::string database, std::vector<Table> tables = {}) {
  return {std::move(database), std::move(tables)};
}

// A connection as the form sends it: no id and no creation time yet.
inline Connection MakeConnection(std::string name, std::string password = "") {
  Connection c;
  c.Name = std::move(name);
  c.Password = std::move(password);
  return c;
}

// A scan of `schema` on connection `conn_id` as the scanner hands it to the store: its
// database and schema text; id, time, table count and AI model left to the caller.
inline ScanRecord MakeScan(int64_t conn_id, const Schema& schema) {
  ScanRecord s;
  s.ConnID = conn_id;
  s.Database = schema.Database;
  s.SchemaJSON = json::Encode(schema).value();
  return s;
}

// Comment records keyed as the store keys them; a later record of a key replaces an earlier.
inline CommentMap MakeComments(const std::vector<Comment>& comments) {
  CommentMap map;
  for (const Comment& c : comments) {
    map.insert_or_assign(CommentKey(c.ConnID, c.Database, c.Table, c.Column), c);
  }
  return map;
}

}  // namespace qelva::testing
