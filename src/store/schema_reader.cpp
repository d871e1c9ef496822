#include "store/schema_reader.h"

#include <optional>

#include "base/text.h"
#include "store/next_value.h"

namespace qelva {
namespace {

// What the first reading finds: the name, and which member of the schema object holds the
// tables that count (as with any field, the last member for "tables" that can be read; a
// null one means none).
struct SchemaOutline {
  std::string database;
  std::optional<size_t> tables_member;
};

// The outline of a valid schema text; nullopt for a text that is not JSON or not an
// object. Fails only when the source does.
Result<std::optional<SchemaOutline>> ReadOutline(json::ByteSource& source) {
  json::StreamReader reader(source);
  json::Reparser parser;
  std::string key, raw;
  SchemaOutline outline;
  // A decode failure makes the text unreadable; only a source's failure is an error.
  auto check = [&](Status s) -> Result<std::optional<SchemaOutline>> {
    if (s.error().kind == ErrorKind::kIo) return std::unexpected(s.error());
    return std::nullopt;
  };

  auto first = reader.PeekValue();
  if (!first) return check(std::unexpected(first.error()));
  if (*first != '{') {
    // Null is an empty schema; anything else is not one. Either way nothing is read.
    return std::optional<SchemaOutline>();
  }
  if (auto s = reader.EnterObject(); !s) return check(s);
  for (size_t member = 0;; ++member) {
    auto more = reader.NextMember(key);
    if (!more) return check(std::unexpected(more.error()));
    if (!*more) break;
    if (EqualFoldAscii(key, kSchemaTablesKey)) {
      auto kind = reader.PeekValue();
      if (!kind) return check(std::unexpected(kind.error()));
      if (*kind == '[') {
        if (auto s = reader.EnterArray(); !s) return check(s);
        for (;;) {
          auto element = reader.NextElement();
          if (!element) return check(std::unexpected(element.error()));
          if (!*element) break;
          if (auto v = ParseNextValue(reader, parser, raw); !v)
            return check(std::unexpected(v.error()));
        }
        outline.tables_member = member;
        continue;
      }
      auto v = ParseNextValue(reader, parser, raw);
      if (!v) return check(std::unexpected(v.error()));
      if (v->is_null()) outline.tables_member.reset();
      continue;  // another type leaves the tables as they were
    }
    auto v = ParseNextValue(reader, parser, raw);
    if (!v) return check(std::unexpected(v.error()));
    if (EqualFoldAscii(key, kSchemaDatabaseKey)) (void)json::Decode(*v, outline.database);
  }
  if (auto s = reader.ExpectEnd(); !s) return check(s);
  return std::optional<SchemaOutline>(std::move(outline));
}

// Hands over the tables of member `tables_member` of a text already checked.
Status ReadTables(json::ByteSource& source, size_t tables_member,
                  const std::function<Status(json::Value)>& table) {
  json::StreamReader reader(source);
  json::Reparser parser;
  std::string key, raw;
  if (auto s = reader.EnterObject(); !s) return s;
  for (size_t member = 0;; ++member) {
    auto more = reader.NextMember(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (member != tables_member) {
      if (auto s = reader.SkipValue(); !s) return s;
      continue;
    }
    if (auto s = reader.EnterArray(); !s) return s;
    for (;;) {
      auto element = reader.NextElement();
      if (!element) return std::unexpected(element.error());
      if (!*element) return {};
      auto v = ParseNextValue(reader, parser, raw);
      if (!v) return std::unexpected(v.error());
      if (auto s = table(*v); !s) return s;
    }
  }
}

}  // namespace

Status ReadSchemaTables(const SchemaTextOpener& open,
                        const std::function<Status(const std::string&)>& begin,
                        const std::function<Status(Table&&)>& table) {
  return ReadSchemaTableValues(open, begin, [&table](json::Value value) -> Status {
    Table t;
    (void)Decode(value, t);  // a field of the wrong type leaves it empty, as in a whole schema
    return table(std::move(t));
  });
}

Status ReadSchemaTableValues(const SchemaTextOpener& open,
                             const std::function<Status(const std::string&)>& begin,
                             const std::function<Status(json::Value)>& table) {
  auto source = open();
  if (!source) return std::unexpected(source.error());
  auto outline = ReadOutline(**source);
  if (!outline) return std::unexpected(outline.error());
  source->reset();

  const std::string database = *outline ? (*outline)->database : std::string();
  if (auto s = begin(database); !s) return s;
  if (!*outline || !(*outline)->tables_member) return {};

  auto again = open();
  if (!again) return std::unexpected(again.error());
  return ReadTables(**again, *(*outline)->tables_member, table);
}

}  // namespace qelva
