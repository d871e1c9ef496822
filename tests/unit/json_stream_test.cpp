/*
 * Checks that the streaming JSON reader agrees with the whole-document parser. Each text is fed
 * through both an in-memory TextSource and a DripSource. For every accepted text, the reader must
 * hand back exactly the value's raw text without the surrounding whitespace. Strings read through
 * the stream must decode to the same bytes the document reader gives. The member walk pairs
 * EnterObject/NextMember and EnterArray/NextElement with one SkipValue or ReadString per value,
 * then ends with ExpectEnd.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "json/stream_reader.h"
#include "support/drip_source.h"

namespace qelva {
namespace {

using json::ByteSource;
using json::StreamReader;
using json::TextSource;

using testing::DripSource;

// Both ways of feeding a reader.
std::vector<std::unique_ptr<ByteSource>> Sources(std::string_view text) {
  // A fresh vector is built per call, so every reader below starts with unread sources over the
  // whole text.
  std::vector<std::unique_ptr<ByteSource>> sources;
  sources.push_back(std::make_unique<TextSource>(text));
  sources.push_back(std::make_unique<DripSource>(text));
  return sources;
}

// Whether the reader takes `text` as one value, with the raw text it hands over parsed.
bool StreamAccepts(ByteSource& source, std::string& raw) {
  StreamReader reader(source);
  json::Reparser parser;
  // SkipValue reads a single value and ExpectEnd then rejects anything left after it, which is how
  // "{} {}" is refused.
  if (!reader.SkipValue(&raw) || !reader.ExpectEnd()) return false;
  // Parsing a copy leaves raw holding the exact bytes the reader handed over, which the caller
  // compares with the source text.
  std::string parsed = raw;  // the parser mends invalid UTF-8 in place
  return parser.Parse(parsed).has_value();
}

// Nested(2) is "[[]]". Depths 1024 and 1025 probe the nesting limit, with the document parser
// deciding which one is valid.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StreamReader, AcceptsWhatTheDocumentReaderAccepts) {
  const std::vector<std::string> texts = {
      R"({"a":[1,-0.5,2E10,1e-3,true,false,null,"x"],"b":{},"c":[]})", "  [ ]  ",
      "\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "{\"k\\u0000\":1}",
      "\"\xff\xfe\"",          // invalid UTF-8 reads as U+FFFD
      "\"\xe4\xb8\"",          // a cut sequence too
      "\"\xed\xa0\x80\"",      // an encoded surrogate too
      "\"\xf0\x9f\x98\x80\"",  // a valid four-byte sequence
      Nested(1024),
      // Invalid:
      "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ude00\"", "\"\\u12G4\"", "\"\\x\"", "\"a\x01b\"", "\"abc",
      "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[01]", "[1.]", "[.5]", "[-]", "[1e]", "[+1]",
      "tru", "nul", "[true false]", "{} {}", "", "   ", "[1e400]", "\xff", "{\"a\":1",
      Nested(1025)};
  for (const std::string& text : texts) {
    // The document parser sets the expected answer for every text, so the "Invalid" group is only
    // checked for agreement with it.
    const bool expected = json::Document::Parse(text).has_value();
    for (auto& source : Sources(text)) {
      std::string raw;
      EXPECT_EQ(StreamAccepts(*source, raw), expected) << text.substr(0, 80);
      if (expected) {
        // Only reached for accepted texts, which have a non-blank character. For "  [ ]  ", first
        // is 2 and last is 4, giving "[ ]": inner spaces are kept and outer ones dropped.
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        EXPECT_EQ(raw, text.substr(first, last - first + 1));
      }
    }
  }
}

TEST(StreamReader, ReadsStringsAsTheDocumentReaderDoes) {
  std::string long_text = "\"";
  for (int i = 0; i < 20000; ++i) long_text += "ab\\n\\u4e2d\xe6\x96\x87\\ud83d\\ude00\xff";
  long_text += "\"";
  for (const std::string& text : {std::string("\"plain\""), std::string("\"\""),
                                  std::string("\"<\\u003c>\\\\\""), long_text}) {
    auto doc = json::Document::Parse(text);
    ASSERT_TRUE(doc);
    // The view points into doc, which outlives the inner loop.
    const std::string_view expected = doc->Root().get_string().value();
    for (auto& source : Sources(text)) {
      StreamReader reader(*source);
      std::string out;
      ASSERT_TRUE(reader.ReadString(out));
      EXPECT_TRUE(reader.ExpectEnd());
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(StreamReader, WalksObjectsAndArraysMemberByMember) {
  const std::string text =
      R"( {"list": [1, {"x": "y"}], "name" : "a\"b", "skip": {"deep": [[]]}} )";
  TextSource source(text);
  StreamReader reader(source);
  std::string key, raw, name;
  ASSERT_TRUE(reader.EnterObject());
  // The result's value() is true when a member's key was read and false at the closing brace, as
  // the final call shows.
  ASSERT_TRUE(reader.NextMember(key).value());
  EXPECT_EQ(key, "list");
  ASSERT_TRUE(reader.EnterArray());
  std::vector<std::string> elements;
  while (reader.NextElement().value()) {
    raw.clear();
    ASSERT_TRUE(reader.SkipValue(&raw));
    elements.push_back(raw);
  }
  // Raw element text keeps its inner spacing exactly as written.
  EXPECT_EQ(elements, (std::vector<std::string>{"1", R"({"x": "y"})"}));
  ASSERT_TRUE(reader.NextMember(key).value());
  // PeekValue reports the next value's first character and ReadString still reads the whole string
  // after it.
  EXPECT_EQ(reader.PeekValue().value(), '"');
  ASSERT_TRUE(reader.ReadString(name));
  EXPECT_EQ(name, "a\"b");
  ASSERT_TRUE(reader.NextMember(key).value());
  EXPECT_EQ(key, "skip");
  // With no argument, SkipValue discards the nested object, inner arrays included.
  ASSERT_TRUE(reader.SkipValue());
  EXPECT_FALSE(reader.NextMember(key).value());
  EXPECT_TRUE(reader.ExpectEnd());
  // Asking for the wrong kind of value is an error, not a guess.
  TextSource other("[1]");
  StreamReader wrong(other);
  EXPECT_FALSE(wrong.EnterObject());
}

}  // namespace
}  // namespace qelva
