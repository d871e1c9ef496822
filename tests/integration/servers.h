// The test database servers that tests/servers/start.sh starts, found through the
// QELVA_TEST_* variables it writes. Tests skip when the variables are unset.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scan/sql/sqlclient.h"
#include "support/environment.h"

namespace qelva::testenv {

// Host, port, user and password of the server whose variables start with `prefix`
// ("QELVA_TEST_MYSQL" or "QELVA_TEST_PG"); the database is left empty.
inline std::optional<sql::ConnectParams> ServerParams(const std::string& prefix) {
  auto get = [&prefix](const char* key) { return testing::Variable(prefix + "_" + key); };
  auto host = get("HOST"), port = get("PORT"), user = get("USER"), password = get("PASSWORD");
  if (!host || !port || !user || !password) return std::nullopt;
  return sql::ConnectParams{*host, *port, *user, *password, ""};
}

inline std::optional<sql::ConnectParams> MySqlParams() { return ServerParams("QELVA_TEST_MYSQL"); }
inline std::optional<sql::ConnectParams> PgParams() { return ServerParams("QELVA_TEST_PG"); }

}  // namespace qelva::testenv

// Skips the current test when the server's variables are unset; else binds `var`.
#define QELVA_REQUIRE_SERVER(var, getter)                                        \
  auto var##_found = (getter)();                                                 \
  if (!var##_found) GTEST_SKIP() << "test server not configured (QELVA_TEST_*)"; \
  sql::ConnectParams var = *var##_found
