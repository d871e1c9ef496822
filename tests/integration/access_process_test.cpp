// The access token in the real binary: QELVA_ACCESS_TOKEN=required stands for a listener
// beyond loopback (the tests may listen on loopback only); the default on loopback.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/service_process.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The token of the login address in the log, or "".
std::string LoggedToken(const std::string& log, int port) {
  const std::regex address("http://127\\.0\\.0\\.1:" + std::to_string(port) +
                           "/#token=([0-9a-f]{64})\\n");
  std::smatch m;
  return std::regex_search(log, m, address) ? m[1].str() : "";
}

// Made at first start under any umask, 0600, printed as a login address; the same token
// after a restart; the API answers 401 without it and 200 with it.
TEST(AccessProcess, TokenFilePrivatePrintedAndKeptAcrossRestarts) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    testing::TempDir dir;
    testing::ServiceOptions options;
    options.work_dir = dir.path();
    options.data_dir = dir.file("data");
    options.env = {{"QELVA_ACCESS_TOKEN", "required"}};
    options.umask = mask;
    testing::ServiceProcess service(options);
    ASSERT_TRUE(service.Start()) << service.log();

    const std::string token_path = dir.file("data/access_token");
    EXPECT_EQ(ModeOf(token_path), 0600U) << "umask " << mask;
    const std::string token = LoggedToken(service.log(), service.port());
    ASSERT_FALSE(token.empty()) << service.log();
    EXPECT_EQ(testing::ReadWholeFile(token_path), token + "\n");
    EXPECT_NE(service.log().find("访问令牌已生成"), std::string::npos);

    auto client = service.Client();
    auto refused = client.Get("/api/connections");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_NE(refused->body.find("\"error\":\"需要访问令牌"), std::string::npos) << refused->body;
    auto allowed = client.Get("/api/connections", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200);
    auto login = client.Post("/api/login", "{\"token\":\"" + token + "\"}", "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    EXPECT_EQ(login->get_header_value("Set-Cookie")
                  .find("qelva_token_" + std::to_string(service.port()) + "="),
              0U);

    service.Kill(SIGTERM);
    ASSERT_TRUE(service.Start()) << service.log();
    EXPECT_EQ(LoggedToken(service.log(), service.port()), token) << service.log();
    EXPECT_EQ(service.log().find("访问令牌已生成"), std::string::npos);
    auto again = service.Client().Get("/api/scans", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
}

// On loopback without the setting: no token asked, none made, none printed.
TEST(AccessProcess, LoopbackDefaultUnchanged) {
  testing::TempDir dir;
  testing::ServiceOptions options;
  options.work_dir = dir.path();
  options.data_dir = dir.file("data");
  testing::ServiceProcess service(options);
  ASSERT_TRUE(service.Start()) << service.log();
  for (const char* path : {"/api/connections", "/api/scans", "/api/settings"}) {
    auto res = service.Client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("data/access_token")));
  EXPECT_EQ(service.log().find("token="), std::string::npos) << service.log();
}

// A setting the service does not know, or a token file that holds no token, stops the
// start with a message rather than running open or replacing the file.
TEST(AccessProcess, BadSettingOrTokenFileStopsTheStart) {
  testing::TempDir dir;
  testing::ServiceOptions options;
  options.work_dir = dir.path();
  options.data_dir = dir.file("data");
  options.env = {{"QELVA_ACCESS_TOKEN", "off"}};
  testing::ServiceProcess bad_setting(options);
  EXPECT_FALSE(bad_setting.Start());
  EXPECT_NE(bad_setting.log().find("QELVA_ACCESS_TOKEN=off"), std::string::npos)
      << bad_setting.log();

  dir.Write("data/access_token", "not a token\n");
  options.env = {{"QELVA_ACCESS_TOKEN", "required"}};
  testing::ServiceProcess bad_file(options);
  EXPECT_FALSE(bad_file.Start());
  EXPECT_NE(bad_file.log().find("holds no token"), std::string::npos) << bad_file.log();
  EXPECT_EQ(testing::ReadWholeFile(dir.file("data/access_token")), "not a token\n");
}

}  // namespace
}  // namespace qelva
