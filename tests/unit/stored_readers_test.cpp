// The readers that take a stored file a piece at a time agree with reading it whole.
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/stream_reader.h"
#include "store/schema_reader.h"
#include "store/store.h"
#include "support/drip_source.h"
#include "support/temp_dir.h"
#include "support/whole_readers.h"

namespace qelva {
namespace {

using testing::DripSource;

// The schema ReadSchemaTables hands over, as one Schema.
Result<Schema> Streamed(const SchemaTextOpener& open) {
  // Rebuilds the schema from the two callbacks of ReadSchemaTables: the first takes the database
  // name and the second each table in order. begun counts calls of the first, so the test can
  // insist it runs exactly once and before any table.
  Schema schema;
  int begun = 0;
  // Each callback returns an empty Status to let reading go on; a failing Status stops it, as the
  // next test shows.
  Status s = ReadSchemaTables(
      open,
      [&](const std::string& database) -> Status {
        ++begun;
        schema.Database = database;
        return {};
      },
      [&](Table&& t) -> Status {
        EXPECT_EQ(begun, 1) << "the name comes first, once";
        schema.Tables.push_back(std::move(t));
        return {};
      });
  // An error from the source or from a callback comes back through s and becomes the error of the
  // Result.
  if (!s) return std::unexpected(s.error());
  EXPECT_EQ(begun, 1);
  return schema;
}

// Each text is read whole by WholeSchema and streamed from both a TextSource and a DripSource, and
// both streamed results must equal the whole one. The texts cover key order, case-folded keys,
// repeated keys, wrongly typed elements, escaped keys, and damaged or non-object documents down to
// the empty text. Even for those, the streamed readers must succeed and match what the whole
// reader gives.
TEST(SchemaReader, ReadsWhatTheWholeTextReads) {
  const std::string shop =
      R"({"database":"shop","tables":[{"name":"a","comment":"表","row_count":3,)"
      R"("columns":[{"name":"id","type":"int","nullable":false,"key":"PRI",)"
      R"("default":{"String":"0","Valid":true},"extra":"","comment":"c"}],)"
      R"("samples":[{"id":1}]},{"name":"b","columns":null,"samples":null}]})";
  const std::vector<std::string> texts = {
      shop,
      R"({"tables":[{"name":"first"}],"database":"named after"})",
      R"({"TABLES":[{"Name":"folded"}],"DataBase":"folded"})",
      R"({"tables":[{"name":"dropped"}],"tables":null})",
      R"({"tables":[{"name":"kept"}],"tables":"not a list","database":5})",
      R"({"tables":[{"name":"earlier"}],"tables":[{"name":"later"}]})",
      R"({"database":"d","tables":[5,"x",{"row_count":"many","name":"typed"}]})",
      R"({"database":"d","extra":{"n":[1,2,{"x":null}]},"tables":[]})",
      R"({"ta\u0062les":[{"name":"escaped key"}],"database":"\u4e2d\ud83d\ude00"})",
      R"({"database":"d","tables":[{"name":"x"}],"n":1e400})",  // invalid number
      R"({"database":"d","tables":[{"name":"x"}]} trailing)",
      R"({"database":"d","tables":[{"name":"x"})",
      R"({"database":"d","tables":[{"name":"x",}]})",
      "{\"database\":\"\xff\",\"tables\":[{\"name\":\"\xe4\xb8\"}]}",
      R"([{"database":"a list"}])",
      "null",
      "\"text\"",
      "",
      "{\"data\\ud800base\":\"lone surrogate in a key\"}",
  };
  for (const std::string& text : texts) {
    const Schema expected = testing::WholeSchema(text);
    auto whole = Streamed([&]() -> Result<std::unique_ptr<json::ByteSource>> {
      return std::make_unique<json::TextSource>(text);
    });
    // The same text through a second kind of source; a reader that depended on how the bytes are
    // split into reads would differ here.
    auto drip = Streamed([&]() -> Result<std::unique_ptr<json::ByteSource>> {
      return std::make_unique<DripSource>(text);
    });
    ASSERT_TRUE(whole) << text;
    ASSERT_TRUE(drip) << text;
    EXPECT_EQ(*whole, expected) << text;
    EXPECT_EQ(*drip, expected) << text;
  }
}

// A source that fails part way, as a failing disk would.
class FailingSource final : public json::ByteSource {
 public:
  // The first Read gives a prefix of a valid document that stops inside the first table, and every
  // later Read fails with kIo. The reader must pass that error up unchanged instead of reporting
  // truncated text. Copying at most size bytes keeps the copy within the caller's buffer.
  Result<size_t> Read(char* buf, size_t size) override {
    if (sent_) return Fail("read: input/output error", ErrorKind::kIo);
    sent_ = true;
    const std::string_view head = R"({"database":"d","tables":[{"name":)";
    const size_t n = std::min(size, head.size());
    head.copy(buf, n);
    return n;
  }

 private:
  // Set by the first Read, after which the source only fails.
  bool sent_ = false;
};

// The I/O error comes back with its own message. A callback that returns Fail stops reading at
// once: tables ends at 1, so the second table is never handed over, and the callback's message is
// what returns.
TEST(SchemaReader, ReportsAFailingSourceAndACallbacksFailure) {
  auto failing = Streamed([]() -> Result<std::unique_ptr<json::ByteSource>> {
    return std::make_unique<FailingSource>();
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "read: input/output error");

  const std::string text = R"({"database":"d","tables":[{"name":"a"},{"name":"b"}]})";
  int tables = 0;
  const Status stopped = ReadSchemaTables(
      [&]() -> Result<std::unique_ptr<json::ByteSource>> {
        return std::make_unique<json::TextSource>(text);
      },
      [](const std::string&) -> Status { return {}; },
      [&](Table&&) -> Status {
        ++tables;
        return Fail("disk full");
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "disk full");
  EXPECT_EQ(tables, 1);
}

// store_ is built before any test body runs, so a file written with Put is one the store meets
// only when it is next used.
class StoredReadersTest : public ::testing::Test {
 protected:
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name), std::ios::binary) << text;
  }

  testing::TempDir dir_;
  Store store_{dir_.path(), SecretKey::FromSecret("test")};
};

// A scans file record with a schema text given as JSON text.
std::string Record(int id, const std::string& schema_json_literal, const std::string& db = "db") {
  // Builds one old-style scans record with fixed fields. schema_json_literal is pasted in raw, so
  // callers can pass a quoted JSON string, a number, an object or broken text.
  return R"({"id":)" + std::to_string(id) + R"(,"conn_id":3,"database":")" + db +
         R"(","scanned_at":"2024-01-02T03:04:05Z","table_count":1,"ai_model":"m","schema_json":)" +
         schema_json_literal + "}";
}

// Each file becomes the scans.json of a fresh directory. For every id, GetScan must equal
// WholeGetScan on the untouched text, and OpenScan must find exactly the same scans. OpenScan
// returns the record with SchemaJSON empty and gives the schema text through OpenSchema; filling
// it in from there must rebuild the same record.
TEST_F(StoredReadersTest, ScansReadLikeTheWholeFile) {
  const std::string schema = R"("{\"database\":\"db\",\"tables\":[{\"name\":\"t\u00e9\\\"\"}]}")";
  const std::vector<std::string> files = {
      "[" + Record(1, schema) + "," + Record(2, R"("{}")", "other") + "]",
      // The schema text before the id, under a folded key, given more than once.
      R"([{"schema_json":"{\"database\":\"early\"}","ID":1}])",
      R"([{"id":1,"SCHEMA_JSON":"{\"database\":\"a\"}","schema_json":7,"schema_json":null}])",
      R"([{"id":1,"schema_json":"{\"database\":\"a\"}","schema_json":"{\"database\":\"b\"}"}])",
      R"([{"id":1,"schema_json":{"database":"an object, not a text"}}])",
      // Two records with one id: the first holds. Elements that are not records.
      "[5,null," + Record(1, R"("first")") + "," + Record(1, R"("second")") + "]",
      // Damage after the record asked for still spoils the whole file.
      "[" + Record(1, schema) + "," + Record(2, "\"cut"),
      "[" + Record(1, schema) + "] trailing",
      "[" + Record(1, R"("\ud800")") + "]",
      "[" + Record(1, "\"bad \xff utf-8 \xe4\xb8\"") + "]",
      R"({"id":1})",
      "null",
      "",
      "[]",
      R"([{"id":1.5}])",
  };
  for (const std::string& file : files) {
    // Each file as an old data directory's scans.json, moved over on first use.
    testing::TempDir dir;
    std::ofstream(dir.file("scans.json"), std::ios::binary) << file;
    Store store(dir.path(), SecretKey::FromSecret("test"));
    // Ids 0 and 3 appear in no file, so both readers must also agree on absence.
    for (const int64_t id : {0, 1, 2, 3}) {
      const auto expected = testing::WholeGetScan(file, id);
      EXPECT_EQ(store.GetScan(id), expected) << file << " id " << id;
      const auto stored = store.OpenScan(id);
      ASSERT_EQ(stored.has_value(), expected.has_value()) << file << " id " << id;
      if (!stored) continue;
      ScanRecord record = stored->record;
      // The schema text is not held in the record; the stored form gives it only through
      // OpenSchema.
      EXPECT_TRUE(record.SchemaJSON.empty());
      record.SchemaJSON = json::ReadAll(*stored->OpenSchema()).value();
      EXPECT_EQ(record, *expected) << file << " id " << id;
    }
  }
}

// OpenScan keeps the file it found. After the scan is deleted and a new scan is saved under the
// same id, OpenSchema still returns the old text.
TEST_F(StoredReadersTest, AnOpenScanKeepsReadingTheFileItWasFoundIn) {
  Put("scans.json", "[" + Record(1, R"("{\"database\":\"before\"}")") + "]");
  auto stored = store_.OpenScan(1);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(store_.DeleteScan(1));  // removes the file it was found in
  ScanRecord later;
  later.ID = 1;
  later.SchemaJSON = R"({"database":"after"})";
  ASSERT_TRUE(store_.SaveScan(later));  // a new file of the same name
  EXPECT_EQ(json::ReadAll(*stored->OpenSchema()).value(), R"({"database":"before"})");
  // A second OpenSchema starts over from the beginning of the same kept file.
  EXPECT_EQ(json::ReadAll(*stored->OpenSchema()).value(), R"({"database":"before"})");
}

// Each file is read by GetComments, by a full CommentIndex and by an index limited to tables t and
// w, and all must agree with WholeGetComments. Find gives the effective text, as EffectiveComment
// does with an empty fallback, and the limited index gives "" for tables it was not asked about.
TEST_F(StoredReadersTest, CommentsReadLikeTheWholeFile) {
  // Texts are pasted in without escaping, so callers pass plain words only.
  auto entry = [](const std::string& db, const std::string& table, const std::string& ai,
                  const std::string& user) {
    return R"({"conn_id":3,"database":")" + db + R"(","table":")" + table +
           R"(","column":"c","ai_comment":")" + ai + R"(","user_comment":")" + user + R"("})";
  };
  const std::vector<std::string> files = {
      R"({"3:db:t:c":)" + entry("db", "t", "ai", "") + R"(,"3:db:u:c":)" +
          entry("db", "u", "ai", "user") + R"(,"3:db:v:c":)" + entry("db", "v", "", "") + "}",
      // A later entry of a key replaces the earlier, whichever database it names.
      R"({"3:db:t:c":)" + entry("db", "t", "ai", "") + R"(,"3:db:t:c":)" +
          entry("other", "t", "moved", "") + "}",
      R"({"3:db:t:c":)" + entry("other", "t", "x", "") + R"(,"3:db:t:c":)" +
          entry("db", "t", "back", "") + "}",
      R"({"3:db:t:c":5,"3:db:\u0074:c":)" + entry("db", "t", "escaped key", "") + "}",
      R"({"3:db:t:c":)" + entry("db", "t", "ai", "") + R"(,"broken":)",
      "null",
      "[]",
      "",
      "{}",
  };
  for (const std::string& file : files) {
    // Each Put overwrites comments.json under the one store_, so the calls below must read the new
    // text and not an earlier file's.
    Put("comments.json", file);
    const CommentMap expected = testing::WholeGetComments(file, 3, "db");
    EXPECT_EQ(store_.GetComments(3, "db"), expected) << file;
    const CommentIndex index = store_.GetCommentIndex(3, "db");
    // Read for some tables only, the entries of the others are skipped undecoded.
    const CommentIndex some = store_.GetCommentIndex(3, "db", {"t", "w"});
    for (const std::string table : {"t", "u", "v", "w"}) {
      // The answer from the whole file, with an empty fallback, so a missing comment reads as "".
      const std::string whole = EffectiveComment(expected, CommentKey(3, "db", table, "c"), "");
      EXPECT_EQ(index.Find(table, "c"), whole) << file << " table " << table;
      const bool asked = table == "t" || table == "w";
      EXPECT_EQ(some.Find(table, "c"), asked ? whole : "") << file << " table " << table;
    }
  }
}

}  // namespace
}  // namespace qelva

namespace qelva {
namespace {

// 5000 keys spread over 97 tables are set and checked against a std::map. Every third key is then
// erased or set again, and Find must give the latest text, or "" for erased and unknown keys. Keys
// of another database or connection are never found: t0/c0 is erased here (i = 0), yet must read
// "" although both other keys hold text for it.
TEST(CommentIndex, FindsTheLatestTextOfEveryKey) {
  // The index is bound to connection 3 and database "db"; Find takes only the table and the
  // column.
  CommentIndex index(3, "db");
  std::map<std::pair<std::string, std::string>, std::string> expected;
  // Enough keys to grow the table several times; texts of one and of several size bytes.
  for (int i = 0; i < 5000; ++i) {
    const std::string table = "t" + std::to_string(i % 97);
    const std::string column = "c" + std::to_string(i);
    // i % 7 == 0 picks i = 0, 7, 14 and so on up to 4998, giving 715 texts of 300 bytes among the
    // short ones.
    const std::string text = i % 7 == 0 ? std::string(300, 'x') : "说明" + std::to_string(i);
    index.Set(CommentKey(3, "db", table, column), text);
    expected[{table, column}] = text;
  }
  for (int i = 0; i < 5000; i += 3) {
    const std::string table = "t" + std::to_string(i % 97);
    const std::string column = "c" + std::to_string(i);
    // i runs over multiples of 3: the even ones (0, 6, 12, …) are erased and the odd ones (3, 9,
    // 15, …) are rewritten to "new".
    if (i % 2 == 0) {
      index.Erase(CommentKey(3, "db", table, column));
      expected.erase({table, column});
    } else {
      index.Set(CommentKey(3, "db", table, column), "new");
      expected[{table, column}] = "new";
    }
  }
  // Names with ':' find their key however it splits; other databases never count.
  index.Set(CommentKey(3, "db", "a:b", "c"), "colons");
  index.Set(CommentKey(3, "other", "t0", "c0"), "other database");
  index.Set(CommentKey(4, "db", "t0", "c0"), "other connection");
  index.Set("3:db:no column", "never found");
  // The joined key text is the same for both splits, so "a:b" with "c" and "a" with "b:c" both
  // find the entry.
  EXPECT_EQ(index.Find("a:b", "c"), "colons");
  EXPECT_EQ(index.Find("a", "b:c"), "colons");
  for (int i = 0; i < 5000; ++i) {
    const std::string table = "t" + std::to_string(i % 97);
    const std::string column = "c" + std::to_string(i);
    const auto it = expected.find({table, column});
    EXPECT_EQ(index.Find(table, column), it == expected.end() ? "" : it->second) << i;
  }
  EXPECT_EQ(index.Find("t0", "missing"), "");
  // A fresh index finds nothing.
  EXPECT_EQ(CommentIndex(3, "db").Find("t", "c"), "");
}

}  // namespace
}  // namespace qelva
