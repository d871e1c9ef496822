/*
 * Tests aiClient against a local fake chat server, checking the exact request it sends, how the
 * base URL is joined, how each kind of reply becomes meanings or an error, the answer-size limit,
 * failures before anything is sent, and the cap on parallel requests. The fixture starts a fresh
 * ChatServer per test and builds clients pointed at it with a short retry backoff. A test sets
 * replies per table name with SetReply, then calls inferTable for one table or InferComments for a
 * whole schema. It then compares the result with the requests the server recorded. inferTable
 * reports failure as an error, while InferComments still succeeds and puts the failure text under
 * an "_error" key for that table.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "scan/ai_client.h"
#include "store/config.h"
#include "support/builders.h"
#include "support/chat_server.h"

namespace qelva {
namespace {

using testing::ChatReply;
using testing::ChatRequest;
using testing::ChatServer;
using testing::MakeColumn;
using testing::MakeSchema;
using testing::MakeTable;
using Meanings = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Put in front of every table's JSON in the user message.
constexpr std::string_view kInstruction =
    "请为下表每个字段推断业务含义，输出 JSON：{\"fields\": {\"字段名\": "
    "\"中文含义\"}}\n输入数据：\n";

constexpr std::string_view kPrompt = "你是数据库专家。\n回答 <JSON> & \"只\"输出";

// Exercises escaping in the table comment, the column comments, a default and the samples. The row
// count and Extra are set only to show that neither reaches the body.
Table OrderTable() {
  Table t = MakeTable(
      "user_order", "用户订单 <主表>", 42,  // the row count is never sent
      {
          MakeColumn("id", "bigint(20)", false, "PRI", "主键"),
          MakeColumn("note", "varchar(64)", true, "", "备注 \"引号\" \\ 反斜杠"),
          MakeColumn("status", "tinyint", false, "MUL", ""),
      },
      R"([ {"id": 1, "note": "<b>x</b> & y", "status": 0}, {"id": 2, "note": null, "status": 1} ])");
  t.Columns[1].Default = NullString{"a<b>&c", true};
  // Column id never gets a Default, yet the expected JSON gives it "default":"" just like this
  // set-but-empty one, so the two cannot be told apart in the request.
  t.Columns[2].Default = NullString{"", true};
  for (Column& c : t.Columns) c.Extra = "auto_increment";  // never sent
  return t;
}

// No columns, no comment, samples that could not be read.
Table BareTable() { return MakeTable("empty"); }

// Has a single column "a", so the server's default reply maps it to "含义:a", which many tests below
// expect.
Table OneColumnTable(std::string name) {
  return MakeTable(std::move(name), {MakeColumn("a", "int", true)});
}

// The user message of a recorded request, decoded.
std::string UserMessage(const std::string& body) {
  // Returns marker text instead of failing, so that a malformed body shows up in the EXPECT_EQ
  // diff of the caller.
  auto doc = json::Document::Parse(body);
  if (!doc) return "<body is not JSON: " + doc.error().message + ">";
  std::string_view content;
  // Index 1 is the user message, because the system message comes first in the expected bodies.
  if (doc->Root()["messages"].at(1)["content"].get_string().get(content) != simdjson::SUCCESS) {
    return "<no user message>";
  }
  return std::string(content);
}

class AiClientTest : public ::testing::Test {
 protected:
  // The default key "k-123" is what the Authorization check in RequestIsExact expects as "Bearer
  // k-123".
  aiClient Client(std::string key = "k-123", std::string_view prompt = kPrompt) const {
    aiClient client{std::move(key), server_.BaseURL(), "test-model", std::string(prompt)};
    client.patience.backoff_base = std::chrono::milliseconds(10);  // retries within a test
    return client;
  }

  // Each TEST_F gets its own server, so recorded requests and replies never carry over between
  // tests.
  ChatServer server_;
};

TEST_F(AiClientTest, RequestIsExact) {
  struct Case {
    std::string_view prompt;
    Table table;
    std::string input;  // the table's JSON after the instruction
    std::string body;   // the whole request body
  };
  // In the expected bodies, object keys are in sorted order and the body ends in a newline.
  // BareTable's unreadable samples go out as null, and model, response_format and temperature are
  // fixed fields.
  const Case cases[] = {
      {kPrompt, OrderTable(),
       R"j({"columns":[{"comment":"主键","default":"","key":"PRI","name":"id","nullable":false,"type":"bigint(20)"},{"comment":"备注 \"引号\" \\ 反斜杠","default":"a\u003cb\u003e\u0026c","key":"","name":"note","nullable":true,"type":"varchar(64)"},{"comment":"","default":"","key":"MUL","name":"status","nullable":false,"type":"tinyint"}],"samples":[{"id":1,"note":"\u003cb\u003ex\u003c/b\u003e \u0026 y","status":0},{"id":2,"note":null,"status":1}],"table_comment":"用户订单 \u003c主表\u003e","table_name":"user_order"})j",
       R"j({"messages":[{"content":"你是数据库专家。\n回答 \u003cJSON\u003e \u0026 \"只\"输出","role":"system"},{"content":"请为下表每个字段推断业务含义，输出 JSON：{\"fields\": {\"字段名\": \"中文含义\"}}\n输入数据：\n{\"columns\":[{\"comment\":\"主键\",\"default\":\"\",\"key\":\"PRI\",\"name\":\"id\",\"nullable\":false,\"type\":\"bigint(20)\"},{\"comment\":\"备注 \\\"引号\\\" \\\\ 反斜杠\",\"default\":\"a\\u003cb\\u003e\\u0026c\",\"key\":\"\",\"name\":\"note\",\"nullable\":true,\"type\":\"varchar(64)\"},{\"comment\":\"\",\"default\":\"\",\"key\":\"MUL\",\"name\":\"status\",\"nullable\":false,\"type\":\"tinyint\"}],\"samples\":[{\"id\":1,\"note\":\"\\u003cb\\u003ex\\u003c/b\\u003e \\u0026 y\",\"status\":0},{\"id\":2,\"note\":null,\"status\":1}],\"table_comment\":\"用户订单 \\u003c主表\\u003e\",\"table_name\":\"user_order\"}","role":"user"}],"model":"test-model","response_format":{"type":"json_object"},"temperature":0.2})j"
       "\n"},
      {kPrompt, BareTable(),
       R"j({"columns":[],"samples":null,"table_comment":"","table_name":"empty"})j",
       R"j({"messages":[{"content":"你是数据库专家。\n回答 \u003cJSON\u003e \u0026 \"只\"输出","role":"system"},{"content":"请为下表每个字段推断业务含义，输出 JSON：{\"fields\": {\"字段名\": \"中文含义\"}}\n输入数据：\n{\"columns\":[],\"samples\":null,\"table_comment\":\"\",\"table_name\":\"empty\"}","role":"user"}],"model":"test-model","response_format":{"type":"json_object"},"temperature":0.2})j"
       "\n"},
      // The built-in system prompt, as sent.
      {kDefaultSystemPrompt, BareTable(),
       R"j({"columns":[],"samples":null,"table_comment":"","table_name":"empty"})j",
       R"j({"messages":[{"content":"你是一名资深数据库架构师，擅长从表名、字段名、字段类型、是否为空、默认值以及少量采样数据中，推断字段的业务含义。请用简洁的中文（不超过 20 个字）描述每个字段的作用。只输出 JSON，不要任何解释和 Markdown 代码块标记。","role":"system"},{"content":"请为下表每个字段推断业务含义，输出 JSON：{\"fields\": {\"字段名\": \"中文含义\"}}\n输入数据：\n{\"columns\":[],\"samples\":null,\"table_comment\":\"\",\"table_name\":\"empty\"}","role":"user"}],"model":"test-model","response_format":{"type":"json_object"},"temperature":0.2})j"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table.Name + (c.prompt == kPrompt ? "" : ", built-in prompt"));
    // Clears the requests from the previous case, so the size-1 check below counts only this case.
    server_.Reset();
    // The schema name "shop" appears nowhere in the expected body; only the table is sent.
    auto meanings = Client("k-123", c.prompt).inferTable("shop", c.table);
    ASSERT_TRUE(meanings.has_value()) << meanings.error().message;

    const std::vector<ChatRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const ChatRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.body, c.body);
    // The user message as sent: the instruction, 117 bytes of UTF-8, then the table.
    const std::string user = UserMessage(r.body);
    EXPECT_EQ(user, std::string(kInstruction) + c.input);
    ASSERT_TRUE(user.ends_with(c.input)) << user;
    EXPECT_EQ(user.size() - c.input.size(), 117u) << user;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Authorization"), "Bearer k-123");
    // Each header must be sent exactly once, and there must be no Expect header, so the whole body
    // goes out without waiting for an interim reply.
    EXPECT_EQ(r.HeaderCount("Content-Type"), 1u);
    EXPECT_EQ(r.HeaderCount("Authorization"), 1u);
    EXPECT_EQ(r.HeaderCount("Expect"), 0u);
    // The server records which table a request was for, the same key that SetReply uses to choose
    // replies.
    EXPECT_EQ(r.table, c.table.Name);

    Meanings expected;
    // The server's default answer maps every column to "含义:" plus its name, so BareTable expects
    // an empty map.
    for (const Column& column : c.table.Columns) expected[column.Name] = "含义:" + column.Name;
    EXPECT_EQ(*meanings, expected);
  }
}

TEST_F(AiClientTest, LargeRequestIsSentWhole) {
  Table t = OneColumnTable("big");
  // 3 << 20 is 3,145,728 bytes. A run of 'x' needs no escaping, so it must appear verbatim in the
  // body.
  t.Comment = std::string(3 << 20, 'x');  // well past libcurl's 100-continue threshold
  auto meanings = Client().inferTable("shop", t);
  ASSERT_TRUE(meanings.has_value()) << meanings.error().message;
  EXPECT_EQ(*meanings, (Meanings{{"a", "含义:a"}}));
  const std::vector<ChatRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].HeaderCount("Expect"), 0u);
  EXPECT_NE(requests[0].body.find(t.Comment), std::string::npos);
  EXPECT_EQ(requests[0].body.back(), '\n');
}

// The path is appended to BaseURL as plain text with no slash handling, so a trailing "/" gives
// the server "//v1/chat/completions".
TEST_F(AiClientTest, BaseURLIsJoinedAsItStands) {
  struct Case {
    std::string suffix;  // appended to http://127.0.0.1:<port>
    std::string path;    // as the server saw it
  };
  const Case cases[] = {
      {"", "/v1/chat/completions"},
      {"/", "//v1/chat/completions"},
      {"/proxy", "/proxy/v1/chat/completions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    server_.Reset();
    aiClient client = Client();
    // BaseURL is a public member, so it can be changed after construction and before the call.
    client.BaseURL += c.suffix;
    auto meanings = client.inferTable("shop", OneColumnTable("t"));
    ASSERT_TRUE(meanings.has_value()) << meanings.error().message;
    const std::vector<ChatRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.path);
  }
}

// All 20 tables go through one InferComments call. A failure for one table never fails the call;
// it becomes that table's {"_error": text} entry.
TEST_F(AiClientTest, EachAnswerBecomesMeaningsOrAnError) {
  struct Case {
    std::string table;
    ChatReply reply;
    Meanings exact;            // the table's entry, when error_prefix is empty
    std::string error_prefix;  // else: the entry is {"_error": text} with this start
    std::string error_suffix;  //       and this end
  };
  // Valid JSON nested 5000 deep, used as content; the expected result is a parse failure that
  // still quotes the raw text.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Missing or null "fields" gives an empty map, not an error. A 401 is tried once and carries no
  // attempt count. Content the client cannot read gives "AI 返回解析失败: json: " plus the raw content.
  // A body it cannot read gives a bare "json: ..." text with no raw part.
  const Case cases[] = {
      {"meanings", ChatReply::Meanings(), {{"a", "含义:a"}}, "", ""},
      {"one_field",
       ChatReply::Content(R"({"fields":{"列":"甲 <b>"},"note":"ignored"})"),
       {{"列", "甲 <b>"}},
       "",
       ""},
      {"missing_fields", ChatReply::Content(R"({"other":{"a":"x"}})"), {}, "", ""},
      {"null_fields", ChatReply::Content(R"({"fields":null})"), {}, "", ""},
      {"unauthorized", ChatReply::Status(401, "X"), {{"_error", "AI 请求失败: X"}}, "", ""},
      // Transient statuses are asked three times; the text names the last status.
      {"busy",
       ChatReply::Status(503, R"({"error":{"message":"忙"}})"),
       {{"_error", R"(AI 请求失败: {"error":{"message":"忙"}} (HTTP 503，共尝试 3 次))"}},
       "",
       ""},
      {"error_no_body",
       ChatReply::Status(500, ""),
       {{"_error", "AI 请求失败:  (HTTP 500，共尝试 3 次)"}},
       "",
       ""},
      {"no_choices", ChatReply::NoChoices(), {{"_error", "AI 返回为空"}}, "", ""},
      {"choices_missing", ChatReply::Body(R"({"id":"x"})"), {{"_error", "AI 返回为空"}}, "", ""},
      {"content_not_json",
       ChatReply::Content("这不是 JSON"),
       {},
       "AI 返回解析失败: json: ",
       "; raw=这不是 JSON"},
      {"content_array", ChatReply::Content("[1,2]"), {}, "AI 返回解析失败: json: ", "; raw=[1,2]"},
      {"meaning_not_text",
       ChatReply::Content(R"({"fields":{"a":1}})"),
       {},
       "AI 返回解析失败: json: ",
       R"(; raw={"fields":{"a":1}})"},
      {"content_too_deep",
       ChatReply::Content(deep),
       {},
       "AI 返回解析失败: json: ",
       "; raw=" + deep},
      {"body_not_json", ChatReply::Body("<html>oops</html>"), {}, "json: ", ""},
      {"choices_not_array",
       ChatReply::Body(R"({"choices":{"message":{"content":"{}"}}})"),
       {},
       "json: ",
       ""},
      {"message_not_object",
       ChatReply::Body(R"({"choices":[{"message":"hi"}]})"),
       {},
       "json: ",
       ""},
      {"body_not_utf8",
       ChatReply::Body("{\"choices\":[{\"message\":{\"content\":\"{\\\"fields\\\":{\\\"a\\\":"
                       "\\\"\xff\xfe\\\"}}\"}}]}"),
       {},
       "json: ",
       ""},
      {"body_truncated",
       ChatReply::Body(R"({"choices":[{"message":{"content":"{\"fields\"")"),
       {},
       "json: ",
       ""},
      {"dropped_mid_body",
       ChatReply::Drop(R"({"choices":[{"message":{"content":)"),
       {},
       "json: ",
       ""},
      {"dropped_before_body", ChatReply::Drop(""), {}, "json: ", ""},
  };

  std::vector<Table> tables;
  for (const Case& c : cases) {
    server_.SetReply(c.table, c.reply);
    tables.push_back(OneColumnTable(c.table));
  }
  auto result = Client().InferComments(MakeSchema("shop", tables));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->size(), std::size(cases));
  // 20 tables plus two extra tries each for busy and error_no_body gives 24 requests.
  EXPECT_EQ(server_.RequestCount(), std::size(cases) + 2 * 2);  // busy and error_no_body thrice

  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    auto entry = result->find(c.table);
    ASSERT_NE(entry, result->end());
    const Meanings& got = entry->second;
    if (c.error_prefix.empty()) {
      EXPECT_EQ(got, c.exact);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got.contains("_error"));
    const std::string& error = got.at("_error");
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
    EXPECT_TRUE(error.ends_with(c.error_suffix)) << error;
    // Requires text between the prefix and the suffix, which is the parser's own message.
    EXPECT_GT(error.size(), c.error_prefix.size() + c.error_suffix.size()) << error;
  }
}

TEST_F(AiClientTest, HugeAnswersAreReadUpToALimit) {
  // A meaning of `size` bytes inside an otherwise well-formed answer.
  auto answer = [](size_t size) {
    return R"({"choices":[{"message":{"content":"{\"fields\":{\"a\":\")" + std::string(size, 'x') +
           R"(\"}}"}}]})";
  };
  // 4 << 20 is 4,194,304 bytes and is read whole; 20 << 20 is 20,971,520 bytes and is not, so the
  // read limit lies between the two.
  server_.SetReply("large", ChatReply::Body(answer(4 << 20)));
  server_.SetReply("huge", ChatReply::Body(answer(20 << 20)));
  auto result =
      Client().InferComments(MakeSchema("shop", {OneColumnTable("large"), OneColumnTable("huge")}));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->at("large"), (Meanings{{"a", std::string(4 << 20, 'x')}}));
  const Meanings& huge = result->at("huge");
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_TRUE(huge.contains("_error"));
  // Prints only the first 200 bytes, in case the error text echoes the huge body.
  EXPECT_TRUE(huge.begin()->second.starts_with("json: ")) << huge.begin()->second.substr(0, 200);
}

TEST_F(AiClientTest, NoAnswerGivesTheClientsErrorText) {
  // A server started and destroyed in a block leaves a port that should now refuse connections.
  int closed_port = 0;
  {
    ChatServer gone;
    closed_port = gone.Port();
  }
  struct Case {
    std::string name;
    std::string base_url;
    std::string key;
    std::string error_contains;
  };
  const std::string live = server_.BaseURL();
  // Each expected fragment is matched as a substring; "onnect" and "rotocol" fit either
  // capitalization of the client's error text. Keys with a line break or a NUL are refused before
  // sending, and the error names Authorization.
  const Case cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(closed_port), "k", "onnect"},
      {"empty address", "", "k", "URL"},
      {"not a URL", "http://exa mple.com", "k", "URL"},
      {"other scheme", "ftp://127.0.0.1:" + std::to_string(server_.Port()), "k", "rotocol"},
      {"NUL in address", live + std::string(1, '\0') + "x", "k", "URL"},
      {"line break in key", live, "k\r\nX-Injected: 1", "Authorization"},
      {"NUL in key", live, std::string("k\0x", 3), "Authorization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both inferTable and InferComments are called on a const client.
    const aiClient client{c.key, c.base_url, "m", "p"};
    auto direct = client.inferTable("shop", OneColumnTable("t"));
    ASSERT_FALSE(direct.has_value());
    EXPECT_NE(direct.error().message.find(c.error_contains), std::string::npos)
        << direct.error().message;

    // The same failure must reach the schema-wide result as that table's "_error" text, while the
    // call itself succeeds.
    auto result = client.InferComments(MakeSchema("shop", {OneColumnTable("t")}));
    ASSERT_TRUE(result.has_value());
    const Meanings& entry = result->at("t");
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_NE(entry.at("_error").find(c.error_contains), std::string::npos) << entry.at("_error");
  }
  // No case reaches the live server, not even the ones that use its address with a bad key or the
  // ftp scheme.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(AiClientTest, NothingIsSentWithoutKeyOrTables) {
  // An empty key fails the whole call before any table is asked.
  auto no_key =
      Client("").InferComments(MakeSchema("shop", {OneColumnTable("a"), OneColumnTable("b")}));
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message, "未配置 AI API Key");

  // A schema with no tables succeeds with an empty map and sends nothing.
  auto no_tables = Client().InferComments(MakeSchema("shop"));
  ASSERT_TRUE(no_tables.has_value()) << no_tables.error().message;
  EXPECT_TRUE(no_tables->empty());

  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Two tables share the name "dup" but differ in column name. Both are asked, and the result keeps
// one entry.
TEST_F(AiClientTest, TablesWithTheSameNameShareOneEntry) {
  Table first = OneColumnTable("dup");
  Table second = OneColumnTable("dup");
  second.Columns[0].Name = "b";
  auto result = Client().InferComments(MakeSchema("shop", {first, second}));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->size(), 1u);
  const Meanings& entry = result->at("dup");
  // Either answer may win, because the order in which the requests finish is not fixed.
  EXPECT_TRUE(entry == (Meanings{{"a", "含义:a"}}) || entry == (Meanings{{"b", "含义:b"}}));
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(AiClientTest, AtMostFiveRequestsInFlight) {
  std::vector<Table> tables;
  for (int i = 0; i < 12; ++i) tables.push_back(OneColumnTable("t" + std::to_string(i)));
  const aiClient client = Client();

  // While held, the server accepts requests but answers none, so in-flight requests pile up.
  server_.Hold(true);
  auto running = std::async(std::launch::async,
                            [&] { return client.InferComments(MakeSchema("shop", tables)); });
  // Lets everything through before `running` waits for the call, should an assertion
  // below end the test early.
  struct Unhold {
    ChatServer& server;
    ~Unhold() { server.Hold(false); }
  } unhold{server_};

  // Five arrive while every answer is held back, and no sixth follows them.
  ASSERT_TRUE(server_.WaitForInFlight(5, 20s));
  // A 300 ms window in which no sixth request may arrive.
  EXPECT_FALSE(server_.WaitForArrivals(6, 300ms));
  EXPECT_EQ(server_.RequestCount(), 5u);

  // Answering one lets exactly one more in.
  server_.Release(1);
  ASSERT_TRUE(server_.WaitForArrivals(6, 20s));
  // The sixth arrival fills the freed slot, so five are in flight again.
  ASSERT_TRUE(server_.WaitForInFlight(5, 20s));
  EXPECT_FALSE(server_.WaitForArrivals(7, 300ms));

  server_.Hold(false);
  auto result = running.get();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->size(), 12u);
  for (const Table& t : tables) EXPECT_EQ(result->at(t.Name), (Meanings{{"a", "含义:a"}}));
  // Exactly five, showing the cap was both reached and never exceeded.
  EXPECT_EQ(server_.MaxInFlight(), 5);

  // The recorded times tell the same story: five arrivals before the first answer, the
  // sixth after it, and never more than five open at any arrival.
  std::vector<ChatRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 12u);
  std::sort(requests.begin(), requests.end(),
            [](const ChatRequest& a, const ChatRequest& b) { return a.arrived < b.arrived; });
  std::vector<ChatRequest::Clock::time_point> finishes;
  for (const ChatRequest& r : requests) {
    // Every request must have finished, so the dereference of finished in the count below is
    // defined.
    ASSERT_TRUE(r.finished.has_value());
    finishes.push_back(*r.finished);
  }
  const auto first_finish = *std::min_element(finishes.begin(), finishes.end());
  EXPECT_LT(requests[4].arrived, first_finish);
  EXPECT_GT(requests[5].arrived, first_finish);
  for (const ChatRequest& r : requests) {
    const auto open = std::count_if(requests.begin(), requests.end(), [&](const ChatRequest& o) {
      // Counts r itself, plus every request that arrived no later than r and was still open when r
      // arrived.
      return o.arrived <= r.arrived && *o.finished > r.arrived;
    });
    EXPECT_LE(open, 5);
  }
}

}  // namespace
}  // namespace qelva
