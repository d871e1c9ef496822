// The AI client as a polite caller: a fixed pool of workers, retries with backoff on
// transient failures, Retry-After, time-outs, and stopping when cancelled.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "scan/ai_client.h"
#include "scan/retry_after.h"
#include "support/builders.h"
#include "support/chat_server.h"
#include "support/threads.h"

namespace qelva {
namespace {

using testing::ChatReply;
using testing::ChatServer;
using testing::InferenceThreads;
using testing::MakeColumn;
using testing::MakeSchema;
using testing::MakeTable;
using namespace std::chrono_literals;

// Counts what the client reports and cancels on request.
class CountingWatcher final : public InferenceWatcher {
 public:
  // Every final answer for a table is counted once, success or failure; a table that failed adds 1
  // to answers and 1 to failures.
  void OnAnswer(bool failed) override {
    ++answers;
    if (failed) ++failures;
  }
  void OnRetry() override { ++retries; }
  bool Cancelled() const override { return cancelled; }

  // Atomics, because the client's workers call these methods from their own threads while the test
  // reads the counts.
  std::atomic<int> answers{0};
  std::atomic<int> failures{0};
  std::atomic<int> retries{0};
  std::atomic<bool> cancelled{false};
};

// Threads of this process that carry the inference workers' name.
Table OneColumn(std::string name) { return MakeTable(std::move(name), {MakeColumn("a")}); }

class AiRetryTest : public ::testing::Test {
 protected:
  // A client that waits milliseconds, not seconds, between attempts.
  aiClient Client() const {
    aiClient client{"k", server_.BaseURL(), "m", "p", {}};
    // A 10 ms backoff base keeps the retries in these tests to milliseconds. The 1 s idle and 2 s
    // connect time-outs let the time-out tests finish within seconds.
    client.patience.backoff_base = 10ms;
    client.patience.idle_timeout = 1s;
    client.patience.connect_timeout = 2s;
    return client;
  }

  ChatServer server_;
};

// Each table gets a scripted series of replies. 429 and 5xx are retried until three attempts are
// spent, and busy_always answers 503 to all three. 401 and 404 end the table at once. Reported
// retries always equal requests minus one, and a failed table's _error quotes the provider's
// message, adding the status and attempt count only when retries happened.
TEST_F(AiRetryTest, TransientFailuresAreRetriedUpToThreeAttempts) {
  const struct Case {
    const char* table;
    std::vector<ChatReply> series;
    size_t requests;      // sent for the table
    int retries;          // reported to the watcher
    std::string outcome;  // "ok" or the exact _error text
  } cases[] = {
      {"rate_limited_once", {ChatReply::Status(429, "慢点"), ChatReply::Meanings()}, 2, 1, "ok"},
      {"busy_always",
       {ChatReply::Status(503, "忙")},
       3,
       2,
       "AI 请求失败: 忙 (HTTP 503，共尝试 3 次)"},
      {"server_error_twice",
       {ChatReply::Status(500, "x"), ChatReply::Status(502, "y"), ChatReply::Meanings()},
       3,
       2,
       "ok"},
      {"gateway_timeout_then_429",
       {ChatReply::Status(504, "x"), ChatReply::Status(429, "still")},
       3,
       2,
       "AI 请求失败: still (HTTP 429，共尝试 3 次)"},
      {"unauthorized_is_final", {ChatReply::Status(401, "no")}, 1, 0, "AI 请求失败: no"},
      {"not_found_is_final", {ChatReply::Status(404, "")}, 1, 0, "AI 请求失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Reset between cases so that RequestCount and the replies apply to this table alone.
    server_.Reset();
    server_.SetReplies(c.table, c.series);
    CountingWatcher watcher;
    auto meanings = Client().InferComments(MakeSchema("db", {OneColumn(c.table)}), &watcher);
    ASSERT_TRUE(meanings.has_value());
    const auto& entry = meanings->at(c.table);
    if (c.outcome == "ok") {
      EXPECT_EQ(entry, (std::map<std::string, std::string>{{"a", "含义:a"}}));
    } else {
      EXPECT_EQ(entry, (std::map<std::string, std::string>{{"_error", c.outcome}}));
    }
    EXPECT_EQ(server_.RequestCount(), c.requests);
    EXPECT_EQ(watcher.retries.load(), c.retries);
    EXPECT_EQ(watcher.answers.load(), 1);
    EXPECT_EQ(watcher.failures.load(), c.outcome == "ok" ? 0 : 1);
  }
}

// Retry-After: 2 overrides the backoff. The gap is measured on the server, from the end of the
// first reply to the arrival of the second request.
TEST_F(AiRetryTest, RetryAfterIsWaitedBeforeTheNextAttempt) {
  server_.SetReplies(
      "t", {ChatReply::Status(429, "").WithHeader("Retry-After", "2"), ChatReply::Meanings()});
  auto meanings = Client().InferComments(MakeSchema("db", {OneColumn("t")}));
  ASSERT_TRUE(meanings.has_value());
  EXPECT_EQ(meanings->at("t").count("a"), 1u);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[0].finished.has_value());
  // Asked for two seconds; the backoff alone would have waited about 10 ms.
  EXPECT_GE(requests[1].arrived - *requests[0].finished, 2s);
}

// A reply that sends headers then stalls, and one that sends nothing for 5 s, must both fail at
// the 1 s idle time-out, well under 4 s. max_attempts 1 keeps retries out of the timing.
TEST_F(AiRetryTest, SilentProviderHitsTheIdleTimeOut) {
  const struct {
    const char* table;
    ChatReply reply;
  } cases[] = {
      {"headers_then_silence", ChatReply::Stall(5000)},
      {"no_answer_at_all", ChatReply::Meanings().Delayed(5000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    server_.SetReply(c.table, c.reply);
    aiClient client = Client();
    client.patience.max_attempts = 1;
    const auto started = std::chrono::steady_clock::now();
    auto meanings = client.InferComments(MakeSchema("db", {OneColumn(c.table)}));
    ASSERT_TRUE(meanings.has_value());
    EXPECT_EQ(meanings->at(c.table).at("_error"), "AI 请求超时: 1 秒未收到数据");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
}

// A listening socket whose queue is full and that never accepts: a new connection is
// neither accepted nor refused, so the client waits until its connect time-out.
class FullListener final {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding loopback to port 0 lets the system pick a free port, read back by getsockname. On
    // any failure port_ stays 0, which the test asserts against.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Fill the accept queue; later handshakes are left unanswered.
    for (int i = 0; i < 4; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), len);
      fillers_.push_back(c);
    }
    // Gives the filler handshakes time to complete so the queue is full before the client
    // connects.
    std::this_thread::sleep_for(100ms);
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A 300 ms connect time-out against a 30 s idle time-out isolates the connect phase. The error
// must be the connect time-out text and arrive well within 10 s.
TEST_F(AiRetryTest, UnansweredConnectHitsTheConnectTimeOut) {
  FullListener listener;
  ASSERT_NE(listener.Port(), 0);
  aiClient client = Client();
  client.BaseURL = "http://127.0.0.1:" + std::to_string(listener.Port());
  client.patience.connect_timeout = 300ms;
  client.patience.idle_timeout = 30s;
  client.patience.max_attempts = 1;
  const auto started = std::chrono::steady_clock::now();
  auto meanings = client.InferComments(MakeSchema("db", {OneColumn("t")}));
  ASSERT_TRUE(meanings.has_value());
  const std::string error = meanings->at("t").at("_error");
  EXPECT_TRUE(error.starts_with("AI 连接超时: ")) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A refused connection is retried like other transient failures: three attempts, two reported
// retries, and the error carries the attempt count.
TEST_F(AiRetryTest, RefusedConnectionIsRetriedAndNamed) {
  aiClient client = Client();
  {
    ChatServer closed;  // a port that was just free, now closed again
    client.BaseURL = closed.BaseURL();
  }
  CountingWatcher watcher;
  auto meanings = client.InferComments(MakeSchema("db", {OneColumn("t")}), &watcher);
  ASSERT_TRUE(meanings.has_value());
  const std::string error = meanings->at("t").at("_error");
  EXPECT_NE(error.find("(共尝试 3 次)"), std::string::npos) << error;
  EXPECT_EQ(watcher.retries.load(), 2);
}

// Forty tables with every reply held: exactly five requests are in flight at once and five named
// inference threads exist. After the hold is lifted, all 40 tables have answers and every worker
// thread has exited.
TEST_F(AiRetryTest, FiveWorkersAtMostAndNoneLeftAfter) {
  std::vector<Table> tables;
  for (int i = 0; i < 40; ++i) tables.push_back(OneColumn("t" + std::to_string(i)));
  const Schema schema = MakeSchema("db", tables);
  server_.Hold(true);
  const aiClient client = Client();
  auto running = std::async(std::launch::async, [&] { return client.InferComments(schema); });
  ASSERT_TRUE(server_.WaitForInFlight(5, 10s));
  std::this_thread::sleep_for(200ms);  // room for a sixth request, were there one
  EXPECT_EQ(server_.InFlight(), 5);
  EXPECT_EQ(InferenceThreads(), 5);
  server_.Hold(false);
  auto meanings = running.get();
  ASSERT_TRUE(meanings.has_value());
  EXPECT_EQ(meanings->size(), 40u);
  EXPECT_EQ(server_.MaxInFlight(), 5);
  EXPECT_EQ(InferenceThreads(), 0);
}

// Release(3) lets three replies through while the rest hang, so with five workers eight requests
// arrive, three answered and five held. Cancelling must then abort the held transfers, return only
// the three answered tables and leave no worker behind.
TEST_F(AiRetryTest, CancelStopsAskingAndLeavesNoThread) {
  std::vector<Table> tables;
  for (int i = 0; i < 40; ++i) tables.push_back(OneColumn("t" + std::to_string(i)));
  const Schema schema = MakeSchema("db", tables);
  server_.Hold(true);
  server_.Release(3);  // three answers come back; the next five hang
  CountingWatcher watcher;
  const aiClient client = Client();
  auto running =
      std::async(std::launch::async, [&] { return client.InferComments(schema, &watcher); });
  ASSERT_TRUE(server_.WaitForArrivals(8, 10s));
  ASSERT_TRUE(server_.WaitForInFlight(5, 10s));
  watcher.cancelled = true;
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);  // transfers broken off
  auto meanings = running.get();
  ASSERT_TRUE(meanings.has_value());
  EXPECT_EQ(meanings->size(), 3u);  // the answered tables only, no _error for the others
  for (const auto& [table, entry] : *meanings) EXPECT_FALSE(entry.contains("_error")) << table;
  EXPECT_EQ(server_.RequestCount(), 8u);
  EXPECT_EQ(InferenceThreads(), 0);
}

// Delta seconds and three HTTP date forms are read relative to `now` (07:27:00), so 07:28:00 GMT
// that day gives 60 s. Waits are capped at 24 hours and past dates give 0. Empty, negative,
// fractional, non-GMT and impossible values give nullopt.
TEST(RetryAfter, ReadsSecondsAndDates) {
  const auto now = std::chrono::sys_days(std::chrono::year(2015) / 10 / 21) + 7h + 27min;
  const struct {
    const char* value;
    std::optional<std::chrono::milliseconds> wait;
  } cases[] = {
      {"2", 2s},
      {" 120 ", 120s},
      {"0", 0s},
      {"99999999999999999999", std::chrono::hours(24)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 60s},
      {"Wednesday, 21-Oct-15 07:28:30 GMT", 90s},
      {"Wed Oct 21 07:29:00 2015", 120s},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0s},  // already past
      {"Mon, 01 Jan 0001 00:00:00 GMT", 0s},  // beyond the clock's nanoseconds
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::chrono::hours(24)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 UTC", std::nullopt},
      {"Wed, 31 Feb 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 25:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.wait);
  }
}

}  // namespace
}  // namespace qelva
