#include "doc/compare.h"

#include <map>

namespace qelva {
namespace {

template <class T>
std::map<std::string, const T*> IndexByName(const std::vector<T>& items) {
  std::map<std::string, const T*> index;
  for (const auto& item : items) index.insert_or_assign(item.Name, &item);
  return index;
}

// Names in `from` that `other` lacks, ascending (the maps are ordered).
template <class M>
std::vector<std::string> Missing(const M& from, const M& other) {
  std::vector<std::string> names;
  for (const auto& [name, item] : from) {
    if (!other.contains(name)) names.push_back(name);
  }
  return names;
}

const char* YesNo(bool value) { return value ? "YES" : "NO"; }

// The changed attributes of one column present in both scans, in the order type, nullable,
// key, comment.
void DiffColumn(const std::string& name, const Column& a, const Column& b,
                std::vector<colDiff>& out) {
  if (a.Type != b.Type) out.push_back({name, "type", a.Type, b.Type});
  if (a.Nullable != b.Nullable)
    out.push_back({name, "nullable", YesNo(a.Nullable), YesNo(b.Nullable)});
  if (a.Key != b.Key) out.push_back({name, "key", a.Key, b.Key});
  if (a.Comment != b.Comment) out.push_back({name, "comment", a.Comment, b.Comment});
}

// The foreign keys of `from` that `other` lacks in the same form (all four fields), by
// constraint name. A name that occurs twice counts once, the later key replacing the earlier.
std::vector<ForeignKey> MissingKeys(const std::map<std::string, const ForeignKey*>& from,
                                    const std::map<std::string, const ForeignKey*>& other) {
  std::vector<ForeignKey> keys;
  for (const auto& [name, key] : from) {
    const auto found = other.find(name);
    if (found == other.end() || !(*found->second == *key)) keys.push_back(*key);
  }
  return keys;
}

// The differences of one table present in both scans; all lists empty when there are none.
tableDiff DiffTable(const std::string& name, const Table& a, const Table& b) {
  const auto cols_a = IndexByName(a.Columns);
  const auto cols_b = IndexByName(b.Columns);
  tableDiff td;
  td.Table = name;
  td.AddedColumns = Missing(cols_b, cols_a);
  td.RemovedColumns = Missing(cols_a, cols_b);
  for (const auto& [col, ca] : cols_a) {
    const auto other = cols_b.find(col);
    if (other != cols_b.end()) DiffColumn(col, *ca, *other->second, td.ModifiedCols);
  }
  const auto keys_a = IndexByName(a.ForeignKeys);
  const auto keys_b = IndexByName(b.ForeignKeys);
  td.AddedForeignKeys = MissingKeys(keys_b, keys_a);
  td.RemovedForeignKeys = MissingKeys(keys_a, keys_b);
  return td;
}

// Writes a list of texts or records, null when it is empty.
template <class T>
void WriteListOrNull(json::Writer& w, std::string_view key, const std::vector<T>& list) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
  } else {
    json::Write(w, list);
  }
}

}  // namespace

SchemaDiff DiffSchemas(const Schema& a, const Schema& b) {
  const auto tables_a = IndexByName(a.Tables);
  const auto tables_b = IndexByName(b.Tables);
  SchemaDiff diff;
  diff.AddedTables = Missing(tables_b, tables_a);
  diff.RemovedTables = Missing(tables_a, tables_b);
  for (const auto& [name, table_a] : tables_a) {
    const auto found = tables_b.find(name);
    if (found == tables_b.end()) continue;
    tableDiff td = DiffTable(name, *table_a, *found->second);
    if (!td.AddedColumns.empty() || !td.RemovedColumns.empty() || !td.ModifiedCols.empty() ||
        !td.AddedForeignKeys.empty() || !td.RemovedForeignKeys.empty()) {
      diff.ModifiedTables.push_back(std::move(td));
    }
  }
  return diff;
}

void Write(json::Writer& w, const colDiff& d) {
  w.BeginObject();
  json::WriteMember(w, "column", d.Column);
  json::WriteMember(w, "field", d.Field);
  json::WriteMember(w, "old", d.Old);
  json::WriteMember(w, "new", d.New);
  w.EndObject();
}

void Write(json::Writer& w, const tableDiff& d) {
  w.BeginObject();
  json::WriteMember(w, "table", d.Table);
  WriteListOrNull(w, "added_columns", d.AddedColumns);
  WriteListOrNull(w, "removed_columns", d.RemovedColumns);
  WriteListOrNull(w, "modified_columns", d.ModifiedCols);
  if (!d.AddedForeignKeys.empty()) json::WriteMember(w, "added_foreign_keys", d.AddedForeignKeys);
  if (!d.RemovedForeignKeys.empty()) {
    json::WriteMember(w, "removed_foreign_keys", d.RemovedForeignKeys);
  }
  w.EndObject();
}

void Write(json::Writer& w, const DiffAnswer& a) {
  w.BeginObject();
  WriteListOrNull(w, "added_tables", a.diff.AddedTables);
  json::WriteMember(w, "database_a", a.database_a);
  json::WriteMember(w, "database_b", a.database_b);
  WriteListOrNull(w, "modified_tables", a.diff.ModifiedTables);
  WriteListOrNull(w, "removed_tables", a.diff.RemovedTables);
  json::WriteMember(w, "scan_a_at", a.scan_a_at);
  json::WriteMember(w, "scan_b_at", a.scan_b_at);
  w.EndObject();
}

}  // namespace qelva
