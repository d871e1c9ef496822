// Reads a schema text (a Schema as JSON, as a scan stores it) one table at a time, so that
// a document can be written from a stored scan without the whole schema in memory.
//
// It reads what json::Decode(Value, Schema&) reads from the whole text: the same database
// name and the same tables in the same order, decoded by the same rules; a text that is
// not valid JSON, or not an object, reads as a schema without name or tables. To know that
// before the first table is handed over, the text is read twice: once to check it and find
// the name, once for the tables.
//
// Thread-safe: no shared state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "json/json.h"
#include "json/stream_reader.h"
#include "store/records.h"

namespace qelva {

// A fresh source of the schema text from its start, or a failure to open it.
using SchemaTextOpener = std::function<Result<std::unique_ptr<json::ByteSource>>()>;

// Calls `begin` with the database name once the text has been checked, then `table` for each
// table in order. Fails when a source fails (reading the file) or a callback fails; not for
// a text that is not a schema.
[[nodiscard]] Status ReadSchemaTables(const SchemaTextOpener& open,
                                      const std::function<Status(const std::string&)>& begin,
                                      const std::function<Status(Table&&)>& table);

// The same, handing over each table as its JSON value, for a reader that needs only some of
// its fields (decoded from it as Decode(Value, Table&) would decode them).
[[nodiscard]] Status ReadSchemaTableValues(const SchemaTextOpener& open,
                                           const std::function<Status(const std::string&)>& begin,
                                           const std::function<Status(json::Value)>& table);

}  // namespace qelva
