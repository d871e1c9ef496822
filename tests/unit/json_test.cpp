/*
 * Tests the JSON writer's escaping, number formatting, indentation and raw-value compaction. It
 * also tests the reader that decodes text into store records: key matching, per-field errors,
 * rejection of invalid documents, first-value decoding, UTF-8 replacement and taken buffers. The
 * remaining tests pin the exact encoded forms of Column, Schema, Table and Connection, quoting of
 * qualified table names, and RFC 3339 timestamp parsing and printing.
 */
#include "json/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "store/records.h"

namespace qelva {
namespace {

// Finish consumes the writer; value() relies on the encoding succeeding, which the cases below
// show even for invalid UTF-8.
std::string EncodeString(std::string_view text) {
  json::Writer w;
  w.String(text);
  return std::move(w).Finish().value();
}

TEST(JsonWriter, EscapesTexts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"中文", "\"中文\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},                     // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},             // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji stays
      {"\x7f/", "\"\x7f/\""},
      {"ab<cd\xE2\x80\xA8"
       "ef中\xffg\\",
       R"("ab\u003ccd\u2028ef中\ufffdg\\")"},  // runs between
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeString(c.in), c.out) << "input: " << c.in;
  }
}

TEST(JsonWriter, FormatsNumbersInShortestForm) {
  struct Case {
    double in;
    std::string out;
  };
  // Shortest round-trip digits. Plain notation covers 1e-6 through 1e20, while 1e-7 and 1e21
  // switch to an exponent with no leading zeros and "+" when positive. Negative zero keeps its
  // sign.
  const Case doubles[] = {
      {0.2, "0.2"},
      {1, "1"},
      {-0.0, "-0"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123.456, "123.456"},
      {1.5e300, "1.5e+300"},
      {-2.5e-10, "-2.5e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : doubles) EXPECT_EQ(json::FormatDouble(c.in), c.out) << c.in;

  // Float values get the shortest digits for float, so 0.1f prints "0.1" and not the longer
  // expansion of its double value.
  EXPECT_EQ(json::FormatFloat(0.1f), "0.1");
  EXPECT_EQ(json::FormatFloat(3.14f), "3.14");
  EXPECT_EQ(json::FormatFloat(1e-7f), "1e-7");
  EXPECT_EQ(json::FormatFloat(16777216.0f), "16777216");
}

TEST(JsonWriter, NonFiniteNumbersFailTheEncoding) {
  // NaN and infinity have no JSON form, so Finish returns no value even though the array calls are
  // balanced.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    json::Writer w;
    w.BeginArray();
    w.Double(v);
    w.EndArray();
    EXPECT_FALSE(std::move(w).Finish().has_value());
  }
}

TEST(JsonWriter, IndentsLikeTheStoreFiles) {
  // Indented style uses two spaces per level and ": " after keys, while empty containers stay on
  // one line as {} and [].
  json::Writer w(json::Style::kIndented);
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("list");
  w.BeginArray();
  w.String("x");
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(std::move(w).Finish().value(),
            "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    {}\n  ],\n  \"empty\": []\n}");
}

TEST(JsonWriter, RawValuesAreCompactedAndEscaped) {
  struct Case {
    std::string raw;
    std::string compact;
  };
  const Case cases[] = {
      {R"( [ {"b" : 1 , "a":"<x>"} ] )", R"([{"b":1,"a":"\u003cx\u003e"}])"},
      {"null", "null"},
      {R"({"k&":[true,false,null,-1.5e3]})", R"({"k\u0026":[true,false,null,-1.5e3]})"},
      {R"("\u003c\n")", R"("\u003c\n")"},
      {R"(["\/\u00e9\ud83d\ude00", "\"\\"])", R"(["\/\u00e9\ud83d\ude00","\"\\"])"},  // kept
      {"\"a\xff\xE2\x80\xA9<\"", R"("a\ufffd\u2029\u003c")"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.Raw(c.raw);
    EXPECT_EQ(std::move(w).Finish().value(), c.compact) << c.raw;
  }
  // Any Raw text that is not exactly one valid value fails Finish, including trailing text after a
  // value and a lone surrogate escape.
  for (std::string bad :
       {"", "[1,", "{\"a\" 1}", "01", "[1]x", "\"a\x01\"", "tru", "\"\\ud83d\"", "\"\\x\""}) {
    json::Writer w;
    w.Raw(bad);
    EXPECT_FALSE(std::move(w).Finish().has_value()) << bad;
  }
}

TEST(JsonWriter, RawValuesAreReindentedInFiles) {
  // Raw input inside indented output is laid out at the current depth like values written field by
  // field.
  json::Writer w(json::Style::kIndented);
  w.BeginObject();
  w.Key("s");
  w.Raw(R"([{"a":1}])");
  w.EndObject();
  EXPECT_EQ(std::move(w).Finish().value(), "{\n  \"s\": [\n    {\n      \"a\": 1\n    }\n  ]\n}");
}

TEST(JsonReader, MatchesKeysExactlyThenRegardlessOfCase) {
  Connection c;
  c.Name = "kept";
  // Upper-case keys still reach ID and Host, unknown keys are skipped, and a null for user is
  // accepted. A field with no key keeps its earlier value, as Name shows.
  ASSERT_TRUE(json::DecodeText(R"({"ID": 7, "HOST": "h", "unknown": [1], "user": null})", c));
  EXPECT_EQ(c.ID, 7);
  EXPECT_EQ(c.Host, "h");
  EXPECT_EQ(c.Name, "kept");
  EXPECT_EQ(c.User, "");
}

TEST(JsonReader, ReportsWrongTypesButReadsTheRest) {
  struct Case {
    std::string body;
    std::string fragment;  // expected in the message
  };
  // Each body has one bad field. The message names the field or the reason, and decoding goes on,
  // so name is still stored whether it comes before or after the bad field. 1.0 and 1e3 are
  // refused for the integer id even though their values are whole.
  const Case cases[] = {
      {R"({"id": "7", "name": "n"})", "\"id\""},
      {R"({"id": 1.0, "name": "n"})", "fraction"},
      {R"({"id": 1e3, "name": "n"})", "fraction"},
      {R"({"id": 18446744073709551615, "name": "n"})", "out of range"},
      {R"({"name": "n", "id": true})", "\"id\""},
      {R"({"name": "n", "created_at": "yesterday"})", "RFC 3339"},
  };
  for (const auto& c : cases) {
    Connection conn;
    auto s = json::DecodeFirstValue(c.body, conn);
    ASSERT_FALSE(s.has_value()) << c.body;
    EXPECT_NE(s.error().message.find(c.fragment), std::string::npos) << s.error().message;
    EXPECT_EQ(conn.Name, "n") << c.body;
  }
}

TEST(JsonReader, RejectsInvalidDocumentsWithoutTouchingTheRecord) {
  // Bad syntax fails in both the borrowed and the taken entry points and leaves the record
  // untouched.
  for (std::string bad : {"", "   ", "{", "{\"id\":", "[1,2", "nul", "{\"a\":1,}", "\"abc"}) {
    Connection c;
    c.Name = "kept";
    auto s = json::DecodeText(bad, c);
    EXPECT_FALSE(s.has_value()) << bad;
    EXPECT_FALSE(json::DecodeTaken(bad, c).has_value()) << bad;
    EXPECT_EQ(c.Name, "kept");
  }
  Connection c;
  // Valid JSON also fails when it is not an object or when a second value follows.
  EXPECT_FALSE(json::DecodeText("[]", c).has_value());
  EXPECT_FALSE(json::DecodeText(R"({"a":1} {"b":2})", c).has_value());
}

TEST(JsonReader, RequestBodiesReadOnlyTheFirstValue) {
  Connection c;
  // Decoding stops after the first complete value. The brace inside the string does not end it,
  // and whatever follows, even a second object, is ignored.
  ASSERT_TRUE(json::DecodeFirstValue(R"( {"name":"a}"} trailing garbage {)", c));
  EXPECT_EQ(c.Name, "a}");
  ASSERT_TRUE(json::DecodeFirstValue("{\"name\":\"b\"}\n{\"name\":\"c\"}", c));
  EXPECT_EQ(c.Name, "b");
  // A first value that is not valid JSON fails, even when valid JSON begins it.
  for (std::string bad :
       {"", "nullx {}", "1x", "{\"name\":\"d\"", "{\"name\" \"d\"} {}", "\"abc"}) {
    // Reset before each case so that a failed decode is seen to leave Name alone.
    c.Name = "kept";
    EXPECT_FALSE(json::DecodeFirstValue(bad, c).has_value()) << bad;
    EXPECT_EQ(c.Name, "kept");
  }
}

TEST(JsonReader, ReplacesInvalidUtf8) {
  Connection c;
  ASSERT_TRUE(json::DecodeText("{\"name\":\"a\xff\"}", c));
  // The invalid byte becomes the UTF-8 encoding of U+FFFD, the same for borrowed and taken input.
  EXPECT_EQ(c.Name, "a\xEF\xBF\xBD");
  ASSERT_TRUE(json::DecodeTaken("{\"name\":\"b\xff\"}", c));
  EXPECT_EQ(c.Name, "b\xEF\xBF\xBD");
}

// A taken text is parsed in place whether or not it has room for the parser's padding.
TEST(JsonReader, TakenTextsReadLikeBorrowedOnes) {
  const std::string text = R"({"id": 3, "name": "名字", "host": "h\"q"})";
  std::string roomy;
  roomy.reserve(text.size() + 1024);
  roomy = text;
  for (std::string taken : {std::string(text), roomy}) {
    Connection from_taken, from_view;
    ASSERT_TRUE(json::DecodeTaken(std::move(taken), from_taken));
    ASSERT_TRUE(json::DecodeText(text, from_view));
    // The whole records must match, and the escaped quote in host must be unescaped correctly by
    // the in-place parse.
    EXPECT_EQ(from_taken, from_view);
    EXPECT_EQ(from_taken.Host, "h\"q");
  }
}

TEST(Records, ColumnJsonForms) {
  Column c;
  c.Name = "id";
  c.Type = "int";
  // A default Column writes every field, with Default as an object holding String and Valid.
  // effective_comment appears after comment only once it is non-empty.
  EXPECT_EQ(
      json::Encode(c).value(),
      R"({"name":"id","type":"int","nullable":false,"key":"","default":{"String":"","Valid":false},"extra":"","comment":""})");
  c.Default = NullString{"", true};
  c.EffectiveComment = "编号";
  EXPECT_EQ(
      json::Encode(c).value(),
      R"({"name":"id","type":"int","nullable":false,"key":"","default":{"String":"","Valid":true},"extra":"","comment":"","effective_comment":"编号"})");
}

TEST(Records, EmptyListsAndAbsentSamples) {
  Schema s;
  s.Database = "shop";
  // An empty Tables vector writes [], not null. A default RawJson writes samples as null, while "[
  // ]" is compacted to [].
  EXPECT_EQ(json::Encode(s).value(), R"({"database":"shop","tables":[]})");
  s.Tables.push_back(Table{"t", "", 0, {}, RawJson{}, "", {}});
  s.Tables.push_back(Table{"u", "", 0, {}, RawJson{"[ ]"}, "", {}});
  EXPECT_EQ(
      json::Encode(s).value(),
      R"({"database":"shop","tables":[{"name":"t","comment":"","row_count":0,"columns":[],"samples":null},{"name":"u","comment":"","row_count":0,"columns":[],"samples":[]}]})");
}

TEST(Records, SchemaRoundTrips) {
  Schema s;
  s.Database = "库";
  Table t{"orders", "订单", 42, {}, RawJson{R"([{"a":1,"b":"<x>"}])"}, "", {}};
  Column c{"id", "bigint", true, "PRI", NullString{"0", true}, "auto_increment", "编号", ""};
  t.Columns.push_back(c);
  s.Tables.push_back(t);
  // Encoding the decoded schema must reproduce the text byte for byte, and the column must compare
  // equal field by field.
  const std::string text = json::Encode(s).value();
  Schema back;
  ASSERT_TRUE(json::DecodeText(text, back));
  EXPECT_EQ(json::Encode(back).value(), text);
  EXPECT_EQ(back.Tables[0].Columns[0], c);
}

// A table outside the home schema and foreign keys are written only where they exist, so
// schemas without them keep their earlier form; a stored table without them reads as none.
TEST(Records, TableSchemaAndForeignKeys) {
  Table t{"sales.orders", "", 0, {}, RawJson{}, "sales", {}};
  t.ForeignKeys.push_back({"fk_line", {"shop_id", "line"}, "lines", {"shop_id", "no"}});
  t.ForeignKeys.push_back({"fk_self", {"parent"}, "sales.orders", {"id"}});
  const std::string text = json::Encode(t).value();
  // schema and foreign_keys appear after samples because both are set here. A foreign key's
  // ref_table may itself be a qualified name.
  EXPECT_EQ(
      text,
      R"({"name":"sales.orders","comment":"","row_count":0,"columns":[],"samples":null,"schema":"sales","foreign_keys":[{"name":"fk_line","columns":["shop_id","line"],"ref_table":"lines","ref_columns":["shop_id","no"]},{"name":"fk_self","columns":["parent"],"ref_table":"sales.orders","ref_columns":["id"]}]})");
  Table back;
  ASSERT_TRUE(json::DecodeText(text, back));
  EXPECT_EQ(back, t);

  Table old;
  ASSERT_TRUE(json::DecodeText(
      R"({"name":"t","comment":"","row_count":0,"columns":[],"samples":null})", old));
  EXPECT_TRUE(old.SchemaName.empty());
  EXPECT_TRUE(old.ForeignKeys.empty());
}

// Every table gets its own name: a part with a dot or a leading quote is quoted, so a dot
// inside a name is never taken for the schema's.
TEST(Records, QualifiedTableNames) {
  struct Case {
    std::string schema, table, name;
  };
  // A quote inside a quoted part is doubled, as in the seventh case. x"y has no leading quote and
  // stays bare, and spaces, colons and non-ASCII text never cause quoting.
  const Case cases[] = {
      {"", "orders", "orders"},
      {"sales", "orders", "sales.orders"},
      {"", "a.b", R"("a.b")"},
      {"a", "b", "a.b"},
      {"a.b", "c", R"("a.b".c)"},
      {"a", "b.c", R"(a."b.c")"},
      {"", R"("q")", R"("""q""")"},
      {"s", R"(x"y)", R"(s.x"y)"},
      {"销售", "订单 明细:1", "销售.订单 明细:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QualifiedTableName(c.schema, c.table), c.name) << c.schema << " / " << c.table;
  }
}

TEST(Records, ConnectionAndTimes) {
  Connection c;
  // Port is written as a string, and the zero Timestamp is written in its RFC 3339 text form.
  EXPECT_EQ(
      json::Encode(c).value(),
      R"({"id":0,"name":"","db_type":"","host":"","port":"","user":"","password":"","created_at":"0001-01-01T00:00:00Z"})");
  Connection back;
  // The +08:00 offset is kept as 28800 seconds, and the .5 fraction survives printing unchanged.
  ASSERT_TRUE(json::DecodeText(R"({"created_at":"2024-03-05T09:07:01.5+08:00"})", back));
  EXPECT_EQ(back.Created.Rfc3339(), "2024-03-05T09:07:01.5+08:00");
  EXPECT_EQ(back.Created.offset_seconds, 8 * 3600);
}

TEST(Timestamps, Rfc3339Forms) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Lower-case t and z are accepted and printed upper-case, trailing fraction zeros are dropped,
  // +00:00 prints as Z, and nine fraction digits are kept.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.123456789-05:30", "2024-02-29T23:59:59.123456789-05:30"},
      {"2024-01-01t00:00:00.100z", "2024-01-01T00:00:00.1Z"},
      {"2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::ParseRfc3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->Rfc3339(), c.out);
  }
  // Rejected in order: empty text, a day the month lacks, a space separator, no offset, hour 24,
  // an empty fraction, and an offset without a colon.
  for (std::string bad :
       {"", "2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
        "2024-01-01T24:00:00Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0800"}) {
    EXPECT_FALSE(Timestamp::ParseRfc3339(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(Timestamp{}.Rfc3339(), "0001-01-01T00:00:00Z");
}

TEST(Timestamps, LocalTimesCarryTheLocalOffset) {
  // Now must carry the same UTC offset that localtime_r reports for that second.
  const Timestamp now = Timestamp::Now();
  time_t t = static_cast<time_t>(now.unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  EXPECT_EQ(now.offset_seconds, tm.tm_gmtoff);
  const Timestamp wall = Timestamp::FromLocalCivil(2024, 3, 5, 9, 7, 0);
  // Minutes prints the local wall-clock fields given to FromLocalCivil, to the minute, with no
  // offset.
  EXPECT_EQ(wall.Minutes(), "2024-03-05 09:07");
}

}  // namespace
}  // namespace qelva
