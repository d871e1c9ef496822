// What the integration tests send and compare: connection request bodies and the
// expected schema files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "json/json.h"
#include "scan/sql/sqlclient.h"
#include "store/records.h"

namespace qelva::testenv {

// The body of /api/connections/save and /test: the server's host, port and user with the
// given name, type and password; "id" only when one is given.
inline std::string ConnectionBody(std::string_view name, std::string_view db_type,
                                  const sql::ConnectParams& server, std::string_view password,
                                  std::optional<int64_t> id = std::nullopt) {
  json::Writer w;
  w.BeginObject();
  if (id) json::WriteMember(w, "id", *id);
  json::WriteMember(w, "name", name);
  json::WriteMember(w, "db_type", db_type);
  json::WriteMember(w, "host", server.host);
  json::WriteMember(w, "port", server.port);
  json::WriteMember(w, "user", server.user);
  json::WriteMember(w, "password", password);
  w.EndObject();
  return std::move(w).Finish().value();
}

// A file of tests/integration/expected, or a text saying it cannot be read.
inline std::string Expected(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "expected" / name;
  auto text = ReadFile(path.string());
  return text ? *text : "cannot read " + path.string();
}

// A schema in the indented form the expected files hold.
inline std::string Indented(const Schema& schema) {
  auto text = json::Encode(schema, json::Style::kIndented);
  return text ? *text : "encoding failed: " + text.error().message;
}

}  // namespace qelva::testenv
