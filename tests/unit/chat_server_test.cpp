/*
 * Drives the fake chat server through its HTTP control endpoints instead of its C++ methods. It
 * sets replies by POST, runs InferComments against the server, and then reads the stats and the
 * request log over HTTP.
 */
#include "support/chat_server.h"

#include <httplib.h>

#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "scan/ai_client.h"
#include "support/builders.h"

namespace qelva {
namespace {

// The control endpoints are what a suite running the server as its own process has.
TEST(ChatServerControl, SetsRepliesAndReportsRequestsOverHttp) {
  testing::ChatServer server;
  httplib::Client control("127.0.0.1", server.Port());
  auto post = [&](const std::string& path, const std::string& body) {
    auto res = control.Post(path, body, "application/json");
    return res ? res->status : -1;
  };
  // A reply with "table" applies to that table only.
  EXPECT_EQ(post("/_test/reply", R"({"table":"t","kind":"status","status":401,"text":"X"})"), 200);
  // A reply without "table" becomes the default, so table "u" gets it while "t" keeps its own.
  EXPECT_EQ(post("/_test/reply", R"({"kind":"content","text":"{\"fields\":{\"a\":\"甲\"}}"})"),
            200);
  // An unknown kind or a body that is not JSON is refused with 400.
  EXPECT_EQ(post("/_test/reply", R"({"kind":"nonsense"})"), 400);
  EXPECT_EQ(post("/_test/reply", "not json"), 400);

  const Schema schema =
      testing::MakeSchema("db", {testing::MakeTable("t"), testing::MakeTable("u")});
  auto result = aiClient{"k", server.BaseURL(), "m", "p"}.InferComments(schema);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (TableMeanings{{"t", {{"_error", "AI 请求失败: X"}}}, {"u", {{"a", "甲"}}}}));

  auto stats = control.Get("/_test/stats");
  ASSERT_TRUE(stats);
  // Stats begin with the in-flight count and end with the total number of requests, followed by a
  // newline.
  EXPECT_TRUE(stats->body.starts_with("{\"in_flight\":0,")) << stats->body;
  EXPECT_TRUE(stats->body.ends_with(",\"requests\":2}\n")) << stats->body;
  auto requests = control.Get("/_test/requests");
  ASSERT_TRUE(requests);
  auto doc = json::Document::Parse(requests->body);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->Root().get_array().size(), 2u);
  for (json::Value r : doc->Root().get_array()) {
    EXPECT_EQ(r["path"].get_string().value(), "/v1/chat/completions");
    EXPECT_FALSE(r["finished_us"].is_null());
  }

  // Reset clears the request log, as RequestCount confirms.
  EXPECT_EQ(post("/_test/reset", ""), 200);
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
}  // namespace qelva
