// Scans and re-asking with progress: the counts a page sees, cancelling, and re-asking
// only the tables whose AI comments failed.
#include "scan/scan_progress.h"

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "scan/scan_job.h"
#include "store/secrets.h"
#include "support/builders.h"
#include "support/chat_server.h"
#include "support/tds_server.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace qelva {
namespace {

using testing::ChatReply;
using testing::ChatServer;
using testing::InferenceThreads;
using testing::MakeColumn;
using testing::MakeSchema;
using testing::MakeTable;
using testing::TdsServer;
using namespace std::chrono_literals;

// Fixture that joins a test SQL Server, a fake chat server, a temporary store and a job registry.
// Each ScanJob reports into a JobProgress that the test can read.
class ScanProgressTest : public ::testing::Test {
 protected:
  int64_t SaveConn() {
    Connection c;
    c.Name = "shop";
    c.DBType = "sqlserver";
    c.Host = "127.0.0.1";
    c.Port = std::to_string(tds_.Port());
    c.User = TdsServer::kUser;
    c.Password = TdsServer::kPassword;
    EXPECT_TRUE(store_.SaveConn(c).has_value());
    return c.ID;
  }

  // The key "k" is non-empty, so inference runs against the fake chat server. A 10 ms backoff and
  // a 1 s idle timeout keep retries and stalls short.
  std::shared_ptr<const aiClient> Client() const {
    aiClient client{"k", chat_.BaseURL(), "m", "p", {}};
    client.patience.backoff_base = 10ms;
    client.patience.idle_timeout = 1s;
    return std::make_shared<const aiClient>(std::move(client));
  }

  // Fixes the model name to "m" and turns sample masking off. The progress object belongs to the
  // registry and must outlive the job.
  ScanJob Job(JobProgress& progress) {
    return ScanJob(
        store_, Client(), [] { return std::string("m"); }, SampleMasking::kOff, &progress);
  }

  TdsServer tds_;
  ChatServer chat_;
  testing::TempDir dir_;
  Store store_{dir_.path(), SecretKey::FromSecret("scan-progress-test")};
  JobRegistry jobs_;
};

// Checks the counters a page polls after a scan whose first inference requests were rate-limited.
TEST_F(ScanProgressTest, CountsTablesAnswersAndRetries) {
  ASSERT_NE(tds_.Port(), 0);
  const int64_t conn = SaveConn();
  // The requests that arrive first are held and then rate-limited; every request after
  // the switch, the retries included, is answered.
  chat_.SetDefaultReply(ChatReply::Status(429, "slow down"));
  // Holding requests keeps the first arrivals waiting while the test switches the default reply.
  // The held requests are answered with 429, and every later one, retries included, gets meanings.
  chat_.Hold(true);
  auto progress = jobs_.Start("", "scan", conn, "qelva_shop");
  ASSERT_TRUE(progress.has_value());
  // Runs the scan on another thread, because the held chat requests would otherwise block the
  // test.
  auto outcome_future =
      std::async(std::launch::async, [&] { return Job(**progress).Run(conn, "qelva_shop"); });
  // At least one request must have arrived before the reply changes, which guarantees at least one
  // 429 and so at least one retry.
  ASSERT_TRUE(chat_.WaitForArrivals(1, 20s));
  chat_.SetDefaultReply(ChatReply::Meanings());
  chat_.Hold(false);
  auto outcome = outcome_future.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  (*progress)->Finish(JobState::kDone);

  const JobSnapshot s = (*progress)->Snapshot();
  const auto tables = static_cast<int64_t>(outcome->schema.Tables.size());
  EXPECT_GT(tables, 1);
  EXPECT_EQ(s.tables_total, tables);
  EXPECT_EQ(s.tables_read, tables);
  EXPECT_EQ(s.ai_total, tables);
  EXPECT_EQ(s.ai_done, tables);
  EXPECT_EQ(s.ai_failed, 0);
  // Each 429 was asked again and counted; the requests tell how many there were.
  EXPECT_EQ(s.retries, static_cast<int64_t>(chat_.RequestCount()) - tables);
  EXPECT_GE(s.retries, 1);
  EXPECT_EQ(s.phase, ScanPhase::kStorage);
  EXPECT_EQ(s.state, JobState::kDone);
  EXPECT_NE(s.scan_id, 0);
  // Once the job is done, the estimate is present and zero rather than absent.
  EXPECT_EQ(s.estimate_ms, 0);
  // The registry hands back the same shared progress object under the snapshot's id.
  EXPECT_EQ(jobs_.Find(s.id), *progress);
}

TEST_F(ScanProgressTest, CancelDuringInferenceStoresNothing) {
  ASSERT_NE(tds_.Port(), 0);
  const int64_t conn = SaveConn();
  chat_.Hold(true);
  // A caller-supplied id made of letters, a hyphen and an underscore is accepted.
  auto progress = jobs_.Start("page-job_1", "scan", conn, "qelva_shop");
  ASSERT_TRUE(progress.has_value());
  auto outcome_future =
      std::async(std::launch::async, [&] { return Job(**progress).Run(conn, "qelva_shop"); });
  ASSERT_TRUE(chat_.WaitForArrivals(1, 20s));
  // The request is held at the chat server, so the job must be waiting in the inference phase.
  EXPECT_EQ((*progress)->Snapshot().phase, ScanPhase::kInference);
  EXPECT_TRUE((*progress)->Cancel());
  // The wait is bounded, so a cancel that fails to interrupt the held request fails the test
  // instead of hanging it.
  ASSERT_EQ(outcome_future.wait_for(10s), std::future_status::ready);
  auto outcome = outcome_future.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().failure_class, ScanFailureClass::kCancelled);
  EXPECT_EQ(outcome.error().message, "扫描已取消");
  EXPECT_TRUE(store_.ListScans(0).empty());
  EXPECT_TRUE(store_.GetComments(conn, "qelva_shop").empty());
  // A cancelled scan stores neither a scan nor comments, and leaves no inference threads running.
  EXPECT_EQ(InferenceThreads(), 0);
  // Too late now: the job is over.
  (*progress)->Finish(JobState::kCancelled);
  EXPECT_FALSE((*progress)->Cancel());
}

// The four tables cover four cases: fully answered, a table-level "_error" record, one of two
// columns answered, and only a user comment. Re-asking sends the last three.
TEST_F(ScanProgressTest, ReaskFillsOnlyTablesLackingAiCommentsAndKeepsUserComments) {
  const Schema schema = MakeSchema("db", {MakeTable("answered", {MakeColumn("a"), MakeColumn("b")}),
                                          MakeTable("failed", {MakeColumn("a")}),
                                          MakeTable("half", {MakeColumn("a"), MakeColumn("b")}),
                                          MakeTable("user_only", {MakeColumn("a")})});
  ScanRecord scan = testing::MakeScan(7, schema);
  ASSERT_TRUE(store_.SaveScan(scan).has_value());
  ASSERT_TRUE(store_
                  .SaveAIComments(7, "db",
                                  {{"answered", {{"a", "旧a"}, {"b", "旧b"}}},
                                   {"failed", {{"_error", "AI 请求失败: 忙"}}},
                                   {"half", {{"a", "旧a"}}}})
                  .has_value());
  ASSERT_TRUE(store_.SaveUserComment(7, "db", "user_only", "a", "用户写的").has_value());

  auto progress = jobs_.Start("", "reask", 7, "db", scan.ID);
  ASSERT_TRUE(progress.has_value());
  auto outcome = Job(**progress).Reask(scan.ID);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;

  // Sorted so the check does not depend on the order in which tables were asked.
  std::vector<std::string> asked;
  for (const auto& r : chat_.Requests()) asked.push_back(r.table);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"failed", "half", "user_only"}));
  // Only the re-asked tables count toward ai_total: 3 of the 4.
  EXPECT_EQ((*progress)->Snapshot().ai_total, 3);

  const CommentMap comments = store_.GetComments(7, "db");
  auto ai = [&](const char* table, const char* column) {
    return comments.at(CommentKey(7, "db", table, column)).AIComment;
  };
  EXPECT_EQ(ai("answered", "a"), "旧a");  // not asked, not changed
  // The new texts are the fake chat server's Meanings reply for each column.
  EXPECT_EQ(ai("failed", "a"), "含义:a");
  EXPECT_EQ(ai("half", "b"), "含义:b");
  EXPECT_EQ(ai("user_only", "a"), "含义:a");
  // The person's text survives beside the new AI comment.
  EXPECT_EQ(comments.at(CommentKey(7, "db", "user_only", "a")).UserComment, "用户写的");
}

// Generated ids are 16 characters long. Given ids are refused when they contain a space, non-ASCII
// text, a slash or a newline, when they are 65 characters long, or when they are already taken.
TEST(JobRegistry, IdsAreCheckedAndUnique) {
  JobRegistry jobs;
  auto fresh = jobs.Start("", "scan", 1, "db");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ((*fresh)->JobId().size(), 16u);
  for (const char* bad : {"has space", "斜/杠", "x\n"}) {
    EXPECT_FALSE(jobs.Start(bad, "scan", 1, "db").has_value()) << bad;
  }
  EXPECT_FALSE(jobs.Start(std::string(65, 'a'), "scan", 1, "db").has_value());
  ASSERT_TRUE(jobs.Start("mine-1", "scan", 1, "db").has_value());
  EXPECT_FALSE(jobs.Start("mine-1", "scan", 1, "db").has_value());  // taken
  (*fresh)->Finish(JobState::kDone);
  // List puts the still-running "mine-1" first and the finished job after it.
  const auto listed = jobs.List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "mine-1");  // running first
  EXPECT_EQ(listed[1].state, JobState::kDone);
}

TEST(JobProgress, EstimatesTheRestOfThePhaseAtThePaceSoFar) {
  // Built directly, without a registry, to test the estimate on its own.
  JobProgress p("x", "scan", 1, "db", 0);
  p.EnterPhase(ScanPhase::kInference);
  p.SetAITotal(10);
  EXPECT_FALSE(p.Snapshot().estimate_ms.has_value());  // nothing answered yet
  std::this_thread::sleep_for(50ms);
  // Both calls count as answers for the pace, and the one passed true is counted as failed.
  p.OnAnswer(false);
  p.OnAnswer(true);
  const JobSnapshot s = p.Snapshot();
  ASSERT_TRUE(s.estimate_ms.has_value());
  // Two answers took at least 50 ms, so eight more take at least 200 ms.
  EXPECT_GE(*s.estimate_ms, 200);
  EXPECT_EQ(s.ai_failed, 1);
  // Entering storage succeeds, and from then on Cancel refuses.
  EXPECT_TRUE(p.BeginStorage());
  EXPECT_FALSE(p.Cancel());  // storing: too late to cancel
}

}  // namespace
}  // namespace qelva
