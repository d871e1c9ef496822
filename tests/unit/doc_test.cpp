/*
 * Tests the exported documents. RenderMarkdown and the streamed GenerateMarkdown write a Markdown
 * dictionary of a schema with stored comments, relations and coverage, and RenderMarkdownStart
 * writes its beginning for a preview. RenderHTML and GenerateHTML build a single page whose table
 * data travels packed by PackedText. Expected texts are fixture files rendered at kTime, and
 * generated files have their real time line replaced by kTime before comparing. Effective comments
 * rank a correction over a proposal over the database's own comment.
 */
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "doc/document.h"
#include "doc/packed_text.h"
#include "doc/relations.h"
#include "json/json.h"
#include "support/builders.h"
#include "support/page_data.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

// The connection the test comments belong to; records of any other connection must be ignored.
constexpr int64_t kConn = 7;
// Fixed generation time in the same form and length as a real minute stamp, so fixtures and size
// comparisons do not depend on the clock.
constexpr std::string_view kTime = "2024-05-06 07:08";

// Reads an expected document from the fixtures/doc directory, located through __FILE__ relative to
// this source file.
std::string Fixture(const std::string& name) {
  const auto dir = std::filesystem::path(__FILE__).parent_path() / ".." / "fixtures" / "doc";
  return ReadFile((dir / name).string()).value();
}

using testing::MakeColumn;
using testing::MakeComments;
using testing::MakeKey;
using testing::MakeSchema;
using testing::MakeTable;

// Every comment precedence case, a table without comment, one without columns, and texts
// that Markdown would read as markup.
Schema ShopSchema() {
  // id has only a database comment and no record; name has a correction over a proposal; email has
  // a proposal. phone and note have empty records, bio has a correction holding a pipe and a
  // newline, and blank has a one-blank correction. empty_table has a row estimate of -1 and no
  // columns, and a`b has a two-line comment.
  return MakeSchema(
      "shop",
      {MakeTable("users", "用户表", 1284,
                 {MakeColumn("id", "bigint", false, "PRI", "主键"),
                  MakeColumn("name", "varchar(64)", false, "", "db name"),
                  MakeColumn("email", "varchar(255)", true, "UNI", "db email"),
                  MakeColumn("phone", "varchar(32)", true, "", ""),
                  MakeColumn("note", "text", true, "", "db note"),
                  MakeColumn("addr", "text", true, "", ""), MakeColumn("bio", "text", true, "", ""),
                  MakeColumn("blank", "varchar(1)", false, "", "")}),
       MakeTable("logs", "", 0,
                 {MakeColumn("id", "int", false, "MUL", "x | y"),
                  MakeColumn("level", "enum('a','b')", true, "", "")}),
       MakeTable("empty_table", "**粗体** 注释", -1, {}),
       MakeTable("a`b", "第一行\n第二行", 3, {MakeColumn("c", "int", false, "", "")})});
}

CommentMap ShopComments() {
  return MakeComments({
      {kConn, "shop", "users", "name", "ai name", "user name"},
      {kConn, "shop", "users", "email", "ai email", ""},
      {kConn, "shop", "users", "phone", "", ""},
      {kConn, "shop", "users", "note", "", ""},
      {kConn, "shop", "users", "bio", "", "a|b\nc"},
      {kConn, "shop", "users", "blank", "", " "},
      // Comments of another database and another connection never apply.
      {kConn, "other", "a`b", "c", "wrong database", ""},
      {17, "shop", "a`b", "c", "wrong connection", ""},
  });
}

// GenerateMarkdown on the stored text of `schema`.
Status GenerateFrom(const Schema& schema, const CommentMap& comments, const std::string& path) {
  // The schema is fed through its stored JSON form. Each open call returns its own source over the
  // same text, and comment indexes are built per database for kConn.
  const std::string text = json::Encode(schema).value();
  return GenerateMarkdown(
      [&text]() -> Result<std::unique_ptr<json::ByteSource>> {
        return std::make_unique<json::TextSource>(text);
      },
      [&comments](const std::string& database) {
        return MakeCommentIndex(comments, kConn, database);
      },
      path);
}

// Keeps only the permission bits, so the file type does not enter the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // A stat failure is reported with the path, and the zeroed struct then yields mode 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Lists a directory's entry names, sorted so checks do not depend on listing order; used to see
// any file left behind.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------
// Markdown

TEST(Markdown, MatchesExpectedDocuments) {
  // An empty schema and the shop schema each match their fixture exactly.
  const Schema empty = MakeSchema("empty");
  EXPECT_EQ(RenderMarkdown(empty, kConn, {}, kTime), Fixture("empty.md"));
  EXPECT_EQ(RenderMarkdown(ShopSchema(), kConn, ShopComments(), kTime), Fixture("shop.md"));
}

// Names, types and comments that would end a cell, a row or a code span: each row stays
// one row of five cells, and each code span holds its text.
TEST(Markdown, CellsAndCodeSpansHoldAnyText) {
  struct Case {
    Column column;
    std::string_view row;
  };
  // A name holding a double backtick needs a triple-backtick span, and \r\n, \r and \n in a
  // comment each become <br>. A name starting with a backtick gets double backticks and inner
  // blanks, a name with edge blanks one more blank each side, a newline in a name a blank. A pipe
  // is escaped anywhere in a row, and an empty key or comment shows as a dash.
  const std::vector<Case> cases = {
      {MakeColumn("a``b", "enum('x|y')", true, "", "第一行\r\n第二行\r第三行"),
       "| ```a``b``` | `enum('x\\|y')` | 是 | — | 第一行<br>第二行<br>第三行 |"},
      {MakeColumn("`tick", "int", false, "PRI", "`code` | pipe"),
       "| `` `tick `` | `int` | 否 | PRI | `code` \\| pipe |"},
      {MakeColumn(" padded ", "int", false, "", ""), "| `  padded  ` | `int` | 否 | — | — |"},
      {MakeColumn("line\nbreak", "int", false, "", "a\n\nb"),
       "| `line break` | `int` | 否 | — | a<br><br>b |"},
  };
  // Each column is rendered alone in table t|1, and its row must appear as one whole line.
  for (const Case& c : cases) {
    const std::string md =
        RenderMarkdown(MakeSchema("s", {MakeTable("t|1", "", 0, {c.column})}), kConn, {}, kTime);
    EXPECT_NE(md.find(std::string("\n") + std::string(c.row) + "\n"), std::string::npos)
        << c.column.Name << "\n"
        << md;
    // A heading is no table cell: its "|" stays as it is.
    EXPECT_NE(md.find("\n## `t|1`\n"), std::string::npos) << md;
  }
}

// The coverage summary names each table as its heading does: a name that would end the
// code span, the cell or the row stays one cell of one row.
TEST(Markdown, CoverageRowsHoldAnyTableName) {
  struct Case {
    std::string table;
    std::string_view row;
  };
  // A name with one inner backtick takes a double-backtick span without padding, and a name that
  // starts and ends with a backtick is padded. The percentages are 0% because column c has no
  // comment.
  const std::vector<Case> cases = {
      {"a`b", "| ``a`b`` | 1 | 0% | 0% |"},
      {"t|1", "| `t\\|1` | 1 | 0% | 0% |"},
      {"line\nbreak", "| `line break` | 1 | 0% | 0% |"},
      {"`edge`", "| `` `edge` `` | 1 | 0% | 0% |"},
  };
  for (const Case& c : cases) {
    const std::string md = RenderMarkdown(
        MakeSchema("s", {MakeTable(c.table, "", 0, {MakeColumn("c")})}), kConn, {}, kTime);
    // The row is searched only after the coverage heading, so the table's own section cannot
    // satisfy the check.
    const size_t summary = md.find("## 文档覆盖率");
    ASSERT_NE(summary, std::string::npos) << md;
    EXPECT_NE(md.find(std::string("\n") + std::string(c.row) + "\n", summary), std::string::npos)
        << c.table << "\n"
        << md.substr(summary);
  }
}

// A table the scan could not read says why under its heading, on one line.
TEST(Markdown, UnreadableTableSaysWhy) {
  Table view = MakeTable("broken", "", 0, {});
  // The newline in the error must become a blank, so the reason stays on the quote line between
  // the heading and the row estimate.
  view.ReadError = "视图无法读取: no such table:\nmain.gone";
  const std::string md = RenderMarkdown(MakeSchema("s", {view}), kConn, {}, kTime);
  EXPECT_NE(
      md.find("## `broken`\n\n> 读取失败：视图无法读取: no such table: main.gone\n\n行数估计：0"),
      std::string::npos)
      << md;
}

// Returns a copy of the table with its foreign keys replaced.
Table WithKeys(Table t, std::vector<ForeignKey> keys) {
  t.ForeignKeys = std::move(keys);
  return t;
}

// Tables named with quotes, dots, colons, blanks, Chinese and "]", in two schemas, with a
// composite key, a self-reference, a key into another database, two keys given out of
// name order, and constraint names Mermaid cannot hold as they are.
Schema OddSchema() {
  return MakeSchema("odd", {MakeTable("users", "", 2, {MakeColumn("id", "int", false, "PRI")}),
                            WithKeys(MakeTable("订单 明细", "", 0,
                                               {MakeColumn("order id", "int", false, "PRI"),
                                                MakeColumn("line]", "int", false, "PRI"),
                                                MakeColumn("parent", "int", true, "MUL")}),
                                     {MakeKey("fk_self", {"parent"}, "订单 明细", {"order id"}),
                                      MakeKey("fk:\"items\" 100%", {"order id", "line]"},
                                              "sales.\"a.b\"", {"id", "no:1"})}),
                            WithKeys(MakeTable("sales.\"a.b\"", "", 0,
                                               {MakeColumn("id", "int", false, "PRI"),
                                                MakeColumn("no:1", "int", false, "PRI"),
                                                MakeColumn("user", "int", false, "MUL")}),
                                     {MakeKey("fk_user\\x\ny", {"user"}, "users", {"id"}),
                                      MakeKey("fk_remote", {"user"}, "other_db.people", {"id"})}),
                            MakeTable("plain", "", 0, {MakeColumn("x")})});
}

TEST(Markdown, ListsRelationsAndDrawsTheMermaidDiagram) {
  // The rendered document with relations is compared in full. The document generated from stored
  // text must equal it once its time line is set to kTime.
  EXPECT_EQ(RenderMarkdown(OddSchema(), kConn, {}, kTime), Fixture("relations.md"));
  // The streamed document reads the keys ahead and writes the same text.
  testing::TempDir dir;
  const std::string path = dir.file("odd.md");
  ASSERT_TRUE(GenerateFrom(OddSchema(), {}, path));
  std::string text = ReadFile(path).value();
  // Captures the minute stamp of the time line so it can be swapped for kTime.
  const std::regex time_line("自动生成 · (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, time_line));
  text.replace(m.position(1), m.length(1), kTime);
  EXPECT_EQ(text, Fixture("relations.md"));
}

// The start of the document a preview shows first is the whole document's text up to the
// table after the last one asked for: the relations that tables further down declare are
// in it, and comments are asked for the shown tables only. A text in another form than the
// store's is left to the whole document.
TEST(Markdown, StartIsTheWholeDocumentsFirstTables) {
  // Runs the check on the comment-heavy shop schema and on the schema with relations.
  const std::pair<Schema, CommentMap> cases[] = {{ShopSchema(), ShopComments()}, {OddSchema(), {}}};
  const std::regex time_line("自动生成 · (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d)\n");
  for (const auto& [schema, comments] : cases) {
    const std::string whole = RenderMarkdown(schema, kConn, comments, kTime);
    // Where the k-th section of the document begins (1: the first table's).
    const auto section = [&](size_t k) {
      size_t at = 0;
      for (size_t i = 0; i < k; ++i) at = whole.find("\n## ", at + 1);
      return at + 1;
    };
    const std::string text = json::Encode(schema).value();
    const SchemaTextOpener opener = [&text]() -> Result<std::unique_ptr<json::ByteSource>> {
      return std::make_unique<json::TextSource>(text);
    };
    // n runs one past the table count; asking for more tables than exist shows all of them.
    for (size_t n = 1; n <= schema.Tables.size() + 1; ++n) {
      std::vector<std::string> asked;
      // The lookup records which tables it is asked about, so the test can check that only the
      // shown ones are.
      auto start = RenderMarkdownStart(
          opener,
          [&](const std::string& database, const std::vector<std::string>& tables) {
            asked = tables;
            return MakeCommentIndex(comments, kConn, database);
          },
          n);
      ASSERT_TRUE(start) << schema.Database << " " << n;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(*start, m, time_line));
      start->replace(m.position(1), m.length(1), kTime);
      const size_t shown = std::min(n, schema.Tables.size());
      // The start ends exactly where the section after the last shown table begins, and includes
      // the relations that tables further down declare.
      EXPECT_EQ(*start, whole.substr(0, section(shown + 1))) << schema.Database << " " << n;
      std::vector<std::string> names;
      for (size_t i = 0; i < shown; ++i) names.push_back(schema.Tables[i].Name);
      // Comments are asked for the shown tables only, in schema order.
      EXPECT_EQ(asked, names);
    }
  }
  // The same content with tables before database is not in the store's member order, so the start
  // is refused and the whole document is left to be used.
  const std::string other = R"({"tables":[{"name":"t"}],"database":"shop"})";
  EXPECT_FALSE(RenderMarkdownStart(
      [&other]() -> Result<std::unique_ptr<json::ByteSource>> {
        return std::make_unique<json::TextSource>(other);
      },
      [](const std::string& database, const std::vector<std::string>&) {
        return CommentIndex(kConn, database);
      },
      1));
}

TEST(Markdown, MermaidTextReplacesWhatAQuotedNameCannotHold) {
  // Double quotes become single quotes, percent and backslash become their full-width forms, and
  // each control character, DEL included, becomes one blank; \r\n therefore gives two blanks.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say 'hi'"},
      {"100%", "100％"},
      {"a\\b", "a＼b"},
      {"l1\nl2\r\n\tx\x7f", "l1 l2   x "},
      {"订单 明细.\"a]\":b", "订单 明细.'a]':b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MermaidText(in), out) << in;
}

TEST(Markdown, GenerateWritesTheDocumentWithLocalTime) {
  testing::TempDir dir;
  const std::string path = dir.file("shop.md");
  // A subdirectory beside the target must be left untouched.
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("ignored")));
  {
    std::ofstream old(path);
    old << std::string(100000, 'x');  // longer than the document: must not survive
  }
  // The stamps taken before and after bound the minute written, and stamps of this form compare
  // correctly as text.
  const std::string before = Timestamp::Now().Minutes();
  ASSERT_TRUE(GenerateFrom(ShopSchema(), ShopComments(), path));
  const std::string after = Timestamp::Now().Minutes();

  std::string text = ReadFile(path).value();
  const std::regex time_line("> 由 Qelva 自动生成 · (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, time_line));
  EXPECT_GE(m[1].str(), before);  // local time of the generation
  EXPECT_LE(m[1].str(), after);
  text.replace(m.position(1), m.length(1), kTime);
  EXPECT_EQ(text, Fixture("shop.md"));
  EXPECT_EQ(ModeOf(path), 0644u);
  // The listing shows no temporary file beside the document, and the subdirectory remains.
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"ignored", "shop.md"}));
}

TEST(Markdown, FailedWriteReturnsTheErrorAndLeavesNoFile) {
  testing::TempDir dir;
  // The parent directory does not exist, so the write fails.
  const std::string path = dir.file("missing/shop.md");
  const Status s = GenerateFrom(ShopSchema(), ShopComments(), path);
  ASSERT_FALSE(s);
  // The error carries the system's reason and names the target path.
  EXPECT_NE(s.error().message.find("no such file or directory"), std::string::npos)
      << s.error().message;
  EXPECT_NE(s.error().message.find(path), std::string::npos) << s.error().message;
  // Nothing, not even a partial or temporary file, is left in the directory.
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(Markdown, ConcurrentGenerationsEachLeaveOneWholeDocument) {
  testing::TempDir dir;
  const std::string path = dir.file("doc.md");
  Schema big = ShopSchema();
  // 2000 extra copies of users make each write long, so the four threads' writes can overlap.
  for (int i = 0; i < 2000; ++i) big.Tables.push_back(ShopSchema().Tables[0]);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(GenerateFrom(big, {}, path)); });
  }
  for (auto& t : threads) t.join();
  const std::string text = ReadFile(path).value();
  // Compared against the size of one whole render: kTime and a real stamp have the same length, so
  // an interleaved or truncated file would differ.
  EXPECT_EQ(text.size(), RenderMarkdown(big, kConn, {}, kTime).size());
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"doc.md"});
}

// ---------------------------------------------------------------------------------------
// buildMeta

constexpr std::string_view kAiBadge = "<span class=\"badge ai\">🤖 AI 推断 ";
constexpr std::string_view kUserBadge = "<span class=\"badge user\">✎ 人工修正 ";

// The expected stats markup: the column count, then the row count.
std::string Stats(int columns, int64_t rows) {
  return "<span class=\"stat\"><span class=\"num\">" + std::to_string(columns) +
         "</span><span class=\"label\">字段数</span></span><span class=\"stat\"><span "
         "class=\"num\">" +
         std::to_string(rows) + "</span><span class=\"label\">行数</span></span>";
}

TEST(BuildMeta, CountsCommentSourcesAndJoinsKeywords) {
  const std::vector<Column> cols = {MakeColumn("a"), MakeColumn("b"), MakeColumn("c"),
                                    MakeColumn("d")};
  struct Case {
    std::string name;
    std::vector<std::array<std::string, 4>> comments;  // table, column, ai, user
    std::string comment;
    std::vector<Column> columns;
    std::string badges;
    std::string keywords;
  };
  // Only existing columns of table t count. A record with a correction counts as user only, and
  // empty records count as neither. The keywords are the table comment, a blank, then the column
  // names joined by blanks, so no comment and no columns leave a single blank.
  const std::vector<Case> cases = {
      {"no comments", {}, "订单", cols, "", "订单 a b c d"},
      {"ai only",
       {{"t", "a", "x", ""}, {"t", "c", "y", ""}},
       "",
       cols,
       std::string(kAiBadge) + "2</span>",
       " a b c d"},
      {"user wins over ai in one column",
       {{"t", "a", "x", "u"}},
       "",
       cols,
       std::string(kUserBadge) + "1</span>",
       " a b c d"},
      {"both, ai first",
       {{"t", "a", "x", ""}, {"t", "b", "", "u"}, {"t", "c", "", "v"}, {"t", "d", "", ""}},
       "c",
       cols,
       std::string(kAiBadge) + "1</span>" + std::string(kUserBadge) + "2</span>",
       "c a b c d"},
      {"other tables and unknown columns do not count",
       {{"u", "a", "x", "y"}, {"t", "zz", "x", "y"}, {"ta", "", "x", ""}},
       "",
       cols,
       "",
       " a b c d"},
      {"no columns", {{"t", "a", "x", "y"}}, "", {}, "", " "},
  };
  for (const Case& c : cases) {
    std::vector<Comment> comments;
    for (const auto& [table, column, ai, user] : c.comments) {
      comments.push_back({3, "db", table, column, ai, user});
    }
    // The row count of 42 must appear unchanged in the stats.
    const TableMeta meta = buildMeta(MakeComments(comments), "t", c.comment, 42, c.columns);
    EXPECT_EQ(meta.badges, c.badges) << c.name;
    EXPECT_EQ(meta.stats, Stats(static_cast<int>(c.columns.size()), 42)) << c.name;
    EXPECT_EQ(meta.keywords, c.keywords) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// HTML

// The page's data: each table's entry by name.
std::string DataOf(const std::string& page) { return testing::PageDataOf(page); }

// The sidebar's list: the table names in the schema's order.
std::string OrderOf(const std::string& page) { return testing::PageOrderOf(page); }

// Counts occurrences, advancing one character at a time so overlapping matches also count.
size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The page's packing: base64 as RFC 4648 writes it, and a gzip stream that zlib reads back
// as everything added, in order, whatever the pieces' sizes (a piece larger than the
// compressor's output buffer included).
TEST(PackedText, UnpacksToWhatWasAdded) {
  // The RFC 4648 vectors cover each padding length. Three high bytes are added to check the end of
  // the alphabet.
  const std::vector<std::pair<std::string, std::string>> base64 = {{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"},
                                                                   {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, out] : base64) EXPECT_EQ(Base64(in), out) << in;

  // About 3 MB of repetitive number text. It compresses below half its size, and as one piece it
  // exceeds the compressor's output buffer.
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i)
    big += "表_" + std::to_string(i * 7919L % 100003) + ",";
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"a"}, {"{\"name\":\"订单\"}", "", "[1,2]"}, {big, "tail"}};
  for (const auto& pieces : cases) {
    PackedText packed;
    std::string all;
    for (const std::string& piece : pieces) {
      // size reports the bytes added so far, before packing.
      EXPECT_EQ(packed.size(), all.size());
      ASSERT_TRUE(packed.Add(piece));
      all += piece;
    }
    // Finish consumes the packer and returns the whole gzip stream as base64.
    const std::string text = std::move(packed).Finish().value();
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    EXPECT_EQ(testing::Gunzip(testing::FromBase64(text)), all) << pieces.size() << " pieces";
    if (all.size() > 1'000'000) {
      // Large input must actually shrink: the base64 text stays under half of what was added.
      EXPECT_LT(text.size(), all.size() / 2);
    }
  }
}

TEST(Html, EscapesEveryInsertedText) {
  // The same markup-breaking text goes into the database name, the table name, the comment and a
  // column, and a sample holds its own script tags.
  const std::string evil = "</script><img src=x onerror='a(\"&\")'>";
  const Schema s = MakeSchema(
      "db<&>\"'", {MakeTable(evil, "c" + evil, 1, {MakeColumn(evil, "int", false, "", evil)},
                             R"([{"v":"</script><script>x()</script>"}])")});
  const std::string page = RenderHTML(s, {}, kConn, kTime).value();
  // Attribute-safe escaping: the quotes become the numeric references &#34; and &#39;.
  const std::string esc = "&lt;/script&gt;&lt;img src=x onerror=&#39;a(&#34;&amp;&#34;)&#39;&gt;";

  EXPECT_NE(page.find("<title>db&lt;&amp;&gt;&#34;&#39; - Qelva</title>"), std::string::npos);
  EXPECT_NE(
      page.find("<div class=\"sub\">db&lt;&amp;&gt;&#34;&#39; · 1 张表 · 2024-05-06 07:08</div>"),
      std::string::npos);
  // The sidebar is made from the data: the names travel as JSON.
  auto order = json::Document::Parse(OrderOf(page));
  ASSERT_TRUE(order) << order.error().message;
  // The sidebar's first name decodes back to the exact text.
  EXPECT_EQ(std::string(order->Root().at(0).get_string().value()), evil);
  // The only closing script tags are the page's own (data, order, script); the data holds
  // no markup at all.
  EXPECT_EQ(Count(page, "</script"), 3u);
  EXPECT_EQ(Count(page, "<img"), 0u);
  const std::string data = DataOf(page);
  // Neither the data nor the order carries <, > or &, so nothing in them can close an element.
  EXPECT_EQ(data.find_first_of("<>&"), std::string::npos) << data;
  EXPECT_EQ(OrderOf(page).find_first_of("<>&"), std::string::npos) << OrderOf(page);
}

TEST(Html, DataHoldsEveryTableByName) {
  Schema s = ShopSchema();
  // Samples with spacing must come out minified. The second table's samples are lost when the
  // later logs replaces it.
  s.Tables[0].Samples.text = "[ {\"id\": 1, \"bio\": null} ]";
  s.Tables[1].Samples.text = "[]";
  s.Tables.push_back(MakeTable("logs", "later logs", 9, {MakeColumn("x", "int", true, "", "")}));
  const std::string page = RenderHTML(s, ShopComments(), kConn, kTime).value();

  // Two sidebar entries for the repeated name; the data keeps the later table.
  EXPECT_EQ(OrderOf(page), R"(["users","logs","empty_table","a`b","logs"])");
  auto doc = json::Document::Parse(DataOf(page));
  ASSERT_TRUE(doc) << doc.error().message;
  simdjson::dom::object data = doc->Root().get_object().value();
  std::vector<std::string> keys;
  for (auto field : data) keys.emplace_back(field.key);
  // Data keys come out sorted by name, not in schema order.
  EXPECT_EQ(keys, (std::vector<std::string>{"a`b", "empty_table", "logs", "users"}));
  EXPECT_EQ(std::string(data["logs"]["comment"].get_string().value()), "later logs");

  // Columns carry their effective comment (empty fallback); samples are copied compactly.
  const std::string users = simdjson::minify(data["users"]);
  // An unset default encodes as an invalid empty string, and extra as empty.
  const std::string none = R"j("default":{"String":"","Valid":false},"extra":"",)j";
  EXPECT_TRUE(users.starts_with(
      R"j({"name":"users","comment":"用户表","columns":[{"name":"id","type":"bigint","nullable":false,"key":"PRI",)j" +
      none +
      R"j("comment":"主键"},{"name":"name","type":"varchar(64)","nullable":false,"key":"",)j" +
      none + R"j("comment":"db name","effective_comment":"user name"},)j"))
      << users;
  // effective_comment holds only Qelva's text. It is empty where the database's comment or nothing
  // shows, and the empty records of phone and note give empty too.
  const std::vector<std::pair<std::string, std::string>> effective = {
      {"id", ""},   {"name", "user name"}, {"email", "ai email"}, {"phone", ""},
      {"note", ""}, {"addr", ""},          {"bio", "a|b\nc"},     {"blank", " "}};
  size_t i = 0;
  for (simdjson::dom::element col : data["users"]["columns"].get_array()) {
    ASSERT_LT(i, effective.size());
    EXPECT_EQ(std::string(col["name"].get_string().value()), effective[i].first);
    std::string_view got;
    // A column without the member counts as empty.
    if (col["effective_comment"].get_string().get(got) != simdjson::SUCCESS) got = "";
    EXPECT_EQ(got, effective[i].second) << effective[i].first;
    ++i;
  }
  EXPECT_EQ(i, effective.size());
  EXPECT_NE(DataOf(page).find(R"j("samples":[{"id":1,"bio":null}],)j"), std::string::npos);
  auto text = [](simdjson::dom::element e) { return std::string(e.get_string().value()); };
  // users has one proposal (email) and three corrections: name, bio, and blank, whose text is one
  // blank.
  EXPECT_EQ(text(data["users"]["badges"]),
            std::string(kAiBadge) + "1</span>" + std::string(kUserBadge) + "3</span>");
  EXPECT_EQ(text(data["users"]["stats"]), Stats(8, 1284));
  // The keywords are the table comment and then each column name.
  EXPECT_EQ(text(data["users"]["column_kw"]), "用户表 id name email phone note addr bio blank");
  // logs is the later table, whose samples were never set; a table without columns still gives an
  // empty array.
  EXPECT_EQ(simdjson::minify(data["logs"]["samples"]), "null");
  EXPECT_EQ(simdjson::minify(data["empty_table"]["columns"]), "[]");
  // Keys in field order.
  std::vector<std::string> fields;
  for (auto field : data["users"].get_object()) fields.emplace_back(field.key);
  EXPECT_EQ(fields,
            (std::vector<std::string>{"name", "comment", "columns", "samples", "badges", "stats",
                                      "column_kw", "relations", "review", "coverage"}));
  // The review state of each column with a comment in Qelva, which the page marks, and the
  // table's coverage.
  EXPECT_EQ(simdjson::minify(data["users"]["review"]),
            R"({"name":"corrected","email":"proposed","bio":"corrected","blank":"corrected"})");
  // Of 8 columns, 6 have a meaning (phone and addr have none), and 5 are reviewed: all but email,
  // which is only proposed. 6 of 8 is 75%; 5 of 8 is 62.5%, shown as 62.
  EXPECT_EQ(simdjson::minify(data["users"]["coverage"]),
            R"({"columns":8,"described":6,"reviewed":5,"described_pct":75,"reviewed_pct":62})");
}

// The page lists relations in the order of the Markdown dictionary: own keys by name, then
// the keys of other tables; a self-reference once; a name given twice counts by its later
// table only.
TEST(Html, DataListsEachTablesRelations) {
  Schema s = OddSchema();
  // The first added plain has a key into users, but the second plain replaces it, so that key must
  // not appear among users' relations.
  s.Tables.push_back(WithKeys(MakeTable("plain", {MakeColumn("x")}),
                              {MakeKey("fk_plain", {"x"}, "users", {"id"})}));
  s.Tables.push_back(MakeTable("plain", {MakeColumn("x")}));  // replaces the one above
  s.Tables.push_back(WithKeys(MakeTable("</script><b>", {MakeColumn("u")}),
                              {MakeKey("fk</script>", {"u"}, "users", {"id"})}));
  const std::string page = RenderHTML(s, {}, kConn, kTime).value();
  const std::string data = DataOf(page);
  // Names holding script tags still leave the data free of <, > and &.
  EXPECT_EQ(data.find_first_of("<>&"), std::string::npos) << data;
  auto doc = json::Document::Parse(data);
  ASSERT_TRUE(doc) << doc.error().message;
  simdjson::dom::object tables = doc->Root().get_object().value();
  auto relations = [&](const char* table) {
    return std::string(simdjson::minify(tables[table]["relations"]));
  };
  // users only receives keys. They follow the schema order of their tables, not the key names,
  // since fk</script> would sort first by name.
  EXPECT_EQ(
      relations("users"),
      R"([{"kind":"in","name":"fk_user\\x\ny","columns":["id"],"table":"sales.\"a.b\"","table_columns":["user"]},)"
      R"({"kind":"in","name":"fk</script>","columns":["id"],"table":"</script><b>","table_columns":["u"]}])");
  // Own keys are listed by name, and fk: sorts before fk_self since ':' is below '_'. The
  // self-reference is listed once, as outgoing.
  EXPECT_EQ(
      relations("订单 明细"),
      R"([{"kind":"out","name":"fk:\"items\" 100%","columns":["order id","line]"],"table":"sales.\"a.b\"","table_columns":["id","no:1"]},)"
      R"({"kind":"out","name":"fk_self","columns":["parent"],"table":"订单 明细","table_columns":["order id"]}])");
  // Both own keys come by name, the one into another database included, then the incoming key from
  // the table that references this one.
  EXPECT_EQ(
      relations("sales.\"a.b\""),
      R"([{"kind":"out","name":"fk_remote","columns":["user"],"table":"other_db.people","table_columns":["id"]},)"
      R"({"kind":"out","name":"fk_user\\x\ny","columns":["user"],"table":"users","table_columns":["id"]},)"
      R"({"kind":"in","name":"fk:\"items\" 100%","columns":["id","no:1"],"table":"订单 明细","table_columns":["order id","line]"]}])");
  EXPECT_EQ(relations("plain"), "[]");
}

TEST(Html, EmptySchemaKeepsTheEmptyState) {
  const Schema s = MakeSchema("void");
  const std::string page = RenderHTML(s, {}, kConn, kTime).value();
  // With no tables, the data is an empty object and the order an empty list, and the page shows
  // its empty-state box.
  EXPECT_EQ(DataOf(page), "{}");
  EXPECT_NE(page.find("void · 0 张表 · "), std::string::npos);
  EXPECT_EQ(OrderOf(page), "[]");
  EXPECT_NE(page.find("<div class=\"empty empty-box\">📋 选择左侧表查看详情</div>"),
            std::string::npos);
}

// The page's script is the application's shared modules and its own, inlined: one copy of
// each function, no module syntax left, no inline handler and no script address anywhere,
// and nothing repeated per table in the markup.
TEST(Html, ScriptIsTheSharedModulesInlined) {
  Schema s = ShopSchema();
  // Fifty extra tables show whether anything in the markup is repeated per table.
  for (int i = 0; i < 50; ++i) s.Tables.push_back(MakeTable("t" + std::to_string(i), {}));
  const std::string page = RenderHTML(s, ShopComments(), kConn, kTime).value();
  // Each shared function appears once, however many tables there are.
  for (const char* shared : {"function esc(", "function html(", "function relationDiagram(",
                             "function tableBox(", "function neighbourDiagram("}) {
    EXPECT_EQ(Count(page, shared), 1u) << shared;
  }
  const auto body = page.find("<script>\n");
  ASSERT_NE(body, std::string::npos);
  // The inline script, from its opening tag up to the first closing tag after it.
  const std::string script = page.substr(body, page.find("</script>", body) - body);
  EXPECT_EQ(Count(script, "\nimport "), 0u);
  EXPECT_EQ(Count(script, "\nexport "), 0u);
  // The script ends by closing an immediately called function.
  EXPECT_TRUE(script.ends_with("})();\n")) << script.substr(script.size() - 200);

  // Outside the data, no attribute "on…=" and no "javascript:".
  std::string markup = page;
  // The packed data and index are cut out first, since their base64 can hold any run of letters.
  for (const std::string& part :
       {testing::PackedElementOf(page, "data"), testing::PackedElementOf(page, "index")}) {
    markup.erase(markup.find(part), part.size());
  }
  const std::regex handler(R"(\son[a-z]+\s*=)", std::regex::icase);
  EXPECT_FALSE(std::regex_search(markup, handler));
  // Compared in lower case so no mixed-case spelling passes.
  EXPECT_EQ(ToLowerAscii(markup).find("javascript:"), std::string::npos);
  markup.erase(markup.find(script), script.size());
  // Once the script is removed too, no table name is left, so tables reach the page only through
  // the data.
  EXPECT_EQ(markup.find("t49"), std::string::npos);
}

TEST(Html, GenerateWritesIndexHtmlIntoTheDirectory) {
  testing::TempDir dir;
  // exports does not exist yet; generating must create the directory path.
  const std::string out = dir.file("exports/3");
  const std::string before = Timestamp::Now().Minutes();
  ASSERT_TRUE(GenerateHTML(ShopSchema(), ShopComments(), kConn, out));
  const std::string after = Timestamp::Now().Minutes();
  const std::string index = out + "/index.html";
  // The file mode is 0644 reduced by the current umask.
  EXPECT_EQ(ModeOf(index), 0644u & ~CurrentUmask());
  const std::string first = ReadFile(index).value();
  EXPECT_TRUE(first.starts_with("<!DOCTYPE html>"));
  // The subtitle holds the database, the table count and the generation minute, which must fall
  // between the two stamps.
  const std::string sub = "shop · 4 张表 · ";
  const auto at = first.find(sub);
  ASSERT_NE(at, std::string::npos);
  const std::string generated = first.substr(at + sub.size(), kTime.size());
  EXPECT_GE(generated, before);
  EXPECT_LE(generated, after);

  // A second generation into the same directory replaces the page, which ends with its closing
  // tag, and leaves only index.html.
  ASSERT_TRUE(GenerateHTML(MakeSchema("shop"), {}, kConn, out));
  const std::string second = ReadFile(index).value();
  EXPECT_NE(second.find("shop · 0 张表"), std::string::npos);
  EXPECT_TRUE(second.ends_with("</html>\n"));
  EXPECT_EQ(Entries(out), std::vector<std::string>{"index.html"});
}

TEST(Html, FailedWriteReturnsTheErrorAndLeavesNoFile) {
  testing::TempDir dir;
  {
    // A regular file where the export directory should go makes the write fail.
    std::ofstream blocker(dir.file("plain"));
    blocker << "not a directory";
  }
  const Status s = GenerateHTML(ShopSchema(), {}, kConn, dir.file("plain/export"));
  ASSERT_FALSE(s);
  // The error names the index path that could not be written.
  EXPECT_NE(s.error().message.find("plain/export/index.html"), std::string::npos)
      << s.error().message;
  // The failure creates nothing beside the blocking file.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"plain"});
}

TEST(Html, UnreadableSamplesFailAndKeepTheOldPage) {
  testing::TempDir dir;
  ASSERT_TRUE(GenerateHTML(ShopSchema(), {}, kConn, dir.path()));
  const std::string before = ReadFile(dir.file("index.html")).value();
  Schema broken = ShopSchema();
  // Truncated JSON samples must fail the whole generation and leave the existing page byte for
  // byte as it was.
  broken.Tables[1].Samples.text = "[{\"a\": ";
  const Status s = GenerateHTML(broken, {}, kConn, dir.path());
  ASSERT_FALSE(s);
  // The error message reports the samples as invalid.
  EXPECT_NE(s.error().message.find("invalid"), std::string::npos) << s.error().message;
  EXPECT_EQ(ReadFile(dir.file("index.html")).value(), before);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"index.html"});
}

TEST(Html, EscapingCoversTheFiveCharacters) {
  std::string out = "x";
  // Appends to what out already holds. The five characters are escaped, and other text, Chinese
  // included, is copied as is.
  AppendHtmlEscaped(out, "a&b<c>d\"e'f 中文");
  EXPECT_EQ(out, "xa&amp;b&lt;c&gt;d&#34;e&#39;f 中文");
}

// Exported documents honour the umask and are never wider than 0644 (never world-writable).
TEST(Exports, ModesHonourTheUmaskAndStayWithin0644) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    // Each mask is set for one pass and restored at its end; with 077, 0644 becomes 0600.
    const mode_t old = ::umask(mask);
    testing::TempDir dir;
    ASSERT_TRUE(GenerateHTML(ShopSchema(), ShopComments(), kConn, dir.file("html")));
    EXPECT_EQ(ModeOf(dir.file("html/index.html")), 0644u & ~mask) << std::oct << mask;
    const std::string md = dir.file("shop.md");
    ASSERT_TRUE(GenerateFrom(ShopSchema(), ShopComments(), md));
    EXPECT_EQ(ModeOf(md), 0644u & ~mask) << std::oct << mask;
    ::umask(old);
  }
}

// A table's own comment in Qelva (its comment record of the column "") shows in both
// documents in place of the database's, with the precedence of a column's comment; it is
// searched in the page, and it is never counted or listed as a column.
TEST(Exports, ShowTheTablesEffectiveComment) {
  struct Case {
    std::string name, database_comment, ai, user, shown;
  };
  const std::vector<Case> cases = {
      {"database_only", "库里的表注释", "", "", "库里的表注释"},
      {"proposal_over_database", "库里的表注释", "AI 的表注释", "", "AI 的表注释"},
      {"correction_over_all", "库里的表注释", "AI 的表注释", "人工表注释", "人工表注释"},
      {"correction_without_database", "", "", "人工表注释", "人工表注释"},
  };
  for (const Case& c : cases) {
    const Schema schema =
        MakeSchema("shop", {MakeTable("orders", c.database_comment, 3,
                                      {MakeColumn("id", "bigint", false, "PRI", "")})});
    // The record with an empty column name is the table's own comment. id gets only a proposal, so
    // it counts as described but not reviewed.
    const CommentMap comments = MakeComments({{kConn, "shop", "orders", "", c.ai, c.user},
                                              {kConn, "shop", "orders", "id", "AI 的编号", ""}});

    const std::string md = RenderMarkdown(schema, kConn, comments, kTime);
    EXPECT_NE(md.find("## `orders`\n\n" + c.shown + "\n\n行数估计：3 ｜ 字段数：1\n"),
              std::string::npos)
        << c.name << "\n"
        << md;
    EXPECT_NE(md.find("文档覆盖：有含义 100%（1/1） ｜ 已审核 0%（0/1）"), std::string::npos)
        << c.name;
    // The table record never shows as a column row with an empty name.
    EXPECT_EQ(md.find("| `` |"), std::string::npos) << c.name;
    testing::TempDir dir;
    const std::string path = dir.file("shop.md");
    ASSERT_TRUE(GenerateFrom(schema, comments, path));
    // The streamed document matches the rendered one from the table's heading on.
    EXPECT_EQ(ReadFile(path).value().substr(md.find("## `orders`")),
              md.substr(md.find("## `orders`")))
        << c.name;

    const std::string page = RenderHTML(schema, comments, kConn, kTime).value();
    auto doc = json::Document::Parse(DataOf(page));
    ASSERT_TRUE(doc) << doc.error().message;
    simdjson::dom::element orders = doc->Root()["orders"];
    std::string_view effective;
    if (orders["effective_comment"].get_string().get(effective) != simdjson::SUCCESS) {
      effective = "";
    }
    // effective_comment is set only when Qelva holds a text for the table; otherwise the page
    // falls back to comment, which stays the database's.
    const bool own = !c.ai.empty() || !c.user.empty();
    EXPECT_EQ(effective, own ? c.shown : "") << c.name;
    EXPECT_EQ(std::string(orders["comment"].get_string().value()), c.database_comment) << c.name;
    // The keywords start with the shown table comment, whichever source it came from, followed by
    // the column names.
    EXPECT_EQ(std::string(orders["column_kw"].get_string().value()), c.shown + " id") << c.name;
    EXPECT_EQ(simdjson::minify(orders["review"]), R"({"id":"proposed"})") << c.name;
    // Coverage counts only id, described by its proposal but not reviewed; the table record adds
    // no column.
    EXPECT_EQ(simdjson::minify(orders["coverage"]),
              R"({"columns":1,"described":1,"reviewed":0,"described_pct":100,"reviewed_pct":0})")
        << c.name;
  }
}

}  // namespace
}  // namespace qelva
