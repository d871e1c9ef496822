#include "scan/scan_job.h"

#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "store/secrets.h"
#include "support/tds_server.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

using testing::TdsServer;

class ScanJobTest : public ::testing::Test {
 protected:
  // A saved connection to the test SQL Server (or, with another type and port, elsewhere).
  int64_t SaveConn(std::string db_type, std::string port,
                   std::string password = TdsServer::kPassword) {
    Connection c;
    c.Name = "shop";
    c.DBType = std::move(db_type);
    c.Host = "127.0.0.1";
    c.Port = std::move(port);
    c.User = TdsServer::kUser;
    c.Password = std::move(password);
    EXPECT_TRUE(store_.SaveConn(c).has_value());
    return c.ID;
  }

  // A job whose AI client has no key, so inference never runs; counts the model reads.
  ScanJob Job() {
    return ScanJob(store_, std::make_shared<const aiClient>(), [this] {
      ++model_reads_;
      return std::string("model-at-storage");
    });
  }

  TdsServer tds_;
  testing::TempDir dir_;
  Store store_{dir_.path(), SecretKey::FromSecret("scan-job-test")};
  int model_reads_ = 0;
};

TEST_F(ScanJobTest, StoresTheScanAndSaysWhyInferenceDidNotRun) {
  ASSERT_NE(tds_.Port(), 0);
  const int64_t id = SaveConn("sqlserver", std::to_string(tds_.Port()));
  auto outcome = Job().Run(id, "qelva_shop");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->schema.Database, "qelva_shop");
  EXPECT_FALSE(outcome->schema.Tables.empty());
  ASSERT_FALSE(outcome->meanings.has_value());
  EXPECT_EQ(outcome->meanings.error().message, "未配置 AI API Key");

  // The stored record names the model read once, when the scan was stored, and keeps
  // the schema the outcome holds.
  EXPECT_EQ(model_reads_, 1);
  const auto scans = store_.ListScans(id);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].AIModel, "model-at-storage");
  EXPECT_EQ(scans[0].Database, "qelva_shop");
  EXPECT_EQ(scans[0].TableCount, static_cast<int64_t>(outcome->schema.Tables.size()));
  EXPECT_EQ(scans[0].SchemaJSON, json::Encode(outcome->schema).value());
}

TEST_F(ScanJobTest, FailuresNameTheirPhaseAndClassAndStoreNothing) {
  ASSERT_NE(tds_.Port(), 0);
  const std::string tds_port = std::to_string(tds_.Port());
  const struct {
    const char* what;
    int64_t conn_id;  // 0: the connection saved for the case
    const char* db_type;
    std::string port;
    const char* password;
    ScanPhase phase;
    ScanFailureClass failure_class;
    const char* message;  // nullptr: the driver's own text, whatever it says
  } cases[] = {
      {"no such connection", 99, "sqlserver", tds_port, TdsServer::kPassword, ScanPhase::kConnect,
       ScanFailureClass::kNotFound, "连接不存在"},
      {"port the driver cannot take", 0, "mysql", "not-a-port", "", ScanPhase::kConnect,
       ScanFailureClass::kBadRequest, nullptr},
      {"login refused", 0, "sqlserver", tds_port, "wrong", ScanPhase::kStructure,
       ScanFailureClass::kInternal, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t saved = SaveConn(c.db_type, c.port, c.password);
    auto outcome = Job().Run(c.conn_id != 0 ? c.conn_id : saved, "qelva_shop");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().phase, c.phase);
    EXPECT_EQ(outcome.error().failure_class, c.failure_class);
    if (c.message != nullptr) {
      EXPECT_EQ(outcome.error().message, c.message);
    } else {
      EXPECT_FALSE(outcome.error().message.empty());
    }
  }
  EXPECT_TRUE(store_.ListScans(0).empty());
  EXPECT_TRUE(store_.GetComments(1, "qelva_shop").empty());
  EXPECT_EQ(model_reads_, 0);
}

}  // namespace
}  // namespace qelva
