/*
 * Tests two SQL Server helpers. NameParameters rewrites each "?" marker outside literals, quoted
 * names and comments into a numbered @pN name. openDB checks the port text without contacting any
 * server. Table rows are run through each function and compared with the expected text or error
 * message.
 */
#include "scan/sql/sqlserver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/scanner.h"

namespace qelva::sql::detail {
namespace {

// Markers are numbered by their position among all markers. A marker whose value goes in as the
// literal N'' still uses up its number, which is why the third marker becomes @p3 and not @p2.
TEST(SqlServerParameters, MarkersOutsideLiteralsAndNamesBecomeNamedParameters) {
  const struct {
    const char* sql;
    std::vector<std::string> params;
    const char* sent;
  } cases[] = {
      {"SELECT 1", {}, "SELECT 1"},
      {"WHERE a=? AND b=?", {"x", "y"}, "WHERE a=@p1 AND b=@p2"},
      {"WHERE c.object_id=OBJECT_ID(?) ORDER BY c.column_id",
       {"[dbo].[t]"},
       "WHERE c.object_id=OBJECT_ID(@p1) ORDER BY c.column_id"},
      // Inside string literals, quoted names and comments a "?" is text.
      {"SELECT '?', 'it''s ?', [a?]]b?], \"q?\"\"?\", ? -- ?\n, /* ? */ ?",
       {"x", "y"},
       "SELECT '?', 'it''s ?', [a?]]b?], \"q?\"\"?\", @p1 -- ?\n, /* ? */ @p2"},
      // db-lib would send a zero-length value as NULL: the empty text travels as a literal.
      {"a=? AND b=? AND c=?", {"x", "", "z"}, "a=@p1 AND b=N'' AND c=@p3"},
      // An unterminated literal swallows the rest, markers included.
      {"SELECT 'open ?", {}, "SELECT 'open ?"},
  };
  for (const auto& c : cases) {
    auto sent = NameParameters(c.sql, c.params);
    // ASSERT stops at the first failing row, printing the error message that came back instead of
    // a rewritten text.
    ASSERT_TRUE(sent.has_value()) << c.sql << ": " << sent.error().message;
    EXPECT_EQ(*sent, c.sent) << c.sql;
  }
}

// Markers are counted after literals are skipped, so "a='?'" has no marker, and its one value is
// as much a mismatch as a missing value is.
TEST(SqlServerParameters, MarkerAndValueCountsMustAgree) {
  const struct {
    const char* sql;
    std::vector<std::string> params;
  } cases[] = {
      {"a=?", {}},
      {"a=? AND b=?", {"x"}},
      {"a='?'", {"x"}},
  };
  for (const auto& c : cases) {
    auto sent = NameParameters(c.sql, c.params);
    ASSERT_FALSE(sent.has_value()) << c.sql;
    EXPECT_NE(sent.error().message.find("parameter markers"), std::string::npos)
        << sent.error().message;
  }
}

TEST(SqlServerSession, OpeningChecksThePortWithoutConnecting) {
  for (const char* port : {"", "1", "1433", "65535"}) {
    auto db = openDB("sqlserver", {"127.0.0.1", port, "u", "p", "d"});
    EXPECT_TRUE(db.has_value()) << '"' << port << "\": " << db.error().message;
  }
  for (const char* port : {"0", "65536", "14x3", " 1433", "-1", "1433/"}) {
    auto db = openDB("sqlserver", {"127.0.0.1", port, "u", "p", "d"});
    ASSERT_FALSE(db.has_value()) << port;
    EXPECT_EQ(db.error().message,
              "invalid port \"" + std::string(port) + "\": not a number from 1 to 65535");
  }
}

}  // namespace
}  // namespace qelva::sql::detail
