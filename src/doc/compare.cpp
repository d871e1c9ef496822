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

// Writes a list of texts or records, null when it is empty.
template <class T>
void WriteListOrNull(json::Writer& w, const std::vector<T>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : list) {
    if constexpr (std::is_same_v<T, std::string>) {
      w.String(item);
    } else {
      Write(w, item);
    }
  }
  w.EndArray();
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
    const auto cols_a = IndexByName(table_a->Columns);
    const auto cols_b = IndexByName(found->second->Columns);
    tableDiff td;
    td.Table = name;
    td.AddedColumns = Missing(cols_b, cols_a);
    td.RemovedColumns = Missing(cols_a, cols_b);
    for (const auto& [col, ca] : cols_a) {
      const auto other = cols_b.find(col);
      if (other == cols_b.end()) continue;
      const Column& cb = *other->second;
      if (ca->Type != cb.Type) td.ModifiedCols.push_back({col, "type", ca->Type, cb.Type});
      if (ca->Nullable != cb.Nullable) {
        td.ModifiedCols.push_back({col, "nullable", YesNo(ca->Nullable), YesNo(cb.Nullable)});
      }
      if (ca->Key != cb.Key) td.ModifiedCols.push_back({col, "key", ca->Key, cb.Key});
      if (ca->Comment != cb.Comment) {
        td.ModifiedCols.push_back({col, "comment", ca->Comment, cb.Comment});
      }
    }
    if (!td.AddedColumns.empty() || !td.RemovedColumns.empty() || !td.ModifiedCols.empty()) {
      diff.ModifiedTables.push_back(std::move(td));
    }
  }
  return diff;
}

void Write(json::Writer& w, const colDiff& d) {
  w.BeginObject();
  w.Key("column");
  w.String(d.Column);
  w.Key("field");
  w.String(d.Field);
  w.Key("old");
  w.String(d.Old);
  w.Key("new");
  w.String(d.New);
  w.EndObject();
}

void Write(json::Writer& w, const tableDiff& d) {
  w.BeginObject();
  w.Key("table");
  w.String(d.Table);
  w.Key("added_columns");
  WriteListOrNull(w, d.AddedColumns);
  w.Key("removed_columns");
  WriteListOrNull(w, d.RemovedColumns);
  w.Key("modified_columns");
  WriteListOrNull(w, d.ModifiedCols);
  w.EndObject();
}

void Write(json::Writer& w, const DiffAnswer& a) {
  w.BeginObject();
  w.Key("added_tables");
  WriteListOrNull(w, a.diff.AddedTables);
  w.Key("database_a");
  w.String(a.database_a);
  w.Key("database_b");
  w.String(a.database_b);
  w.Key("modified_tables");
  WriteListOrNull(w, a.diff.ModifiedTables);
  w.Key("removed_tables");
  WriteListOrNull(w, a.diff.RemovedTables);
  w.Key("scan_a_at");
  Write(w, a.scan_a_at);
  w.Key("scan_b_at");
  Write(w, a.scan_b_at);
  w.EndObject();
}

}  // namespace qelva
