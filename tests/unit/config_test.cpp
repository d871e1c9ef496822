/*
 * Tests how loadConfig builds a Config from built-in defaults, the environment and config.json,
 * and how saveConfig writes it back. Each ConfigTest runs in its own temporary working directory,
 * so relative paths land there. The environment is injected through a lookup function, and a fixed
 * SecretKey seals the AI key on save and opens it on load. Further tests cover ReadEnvironment,
 * the AI retry knobs and MaskKey.
 */
#include "store/config.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "store/secrets.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

// An absent name reads as an empty string, which loadConfig treats the same as an unset variable.
std::function<std::string(const char*)> FakeEnv(Env env) {
  return [env = std::move(env)](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// Binary mode with truncation, so the file holds exactly the given bytes, including an empty file.
void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test runs in a fresh temporary working directory, so the relative defaults
// ("config.json", "./qelva-data") land there.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // Changed back in TearDown, before dir_ is destroyed.
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  testing::TempDir dir_;  // removed after TearDown has left it
  fs::path old_cwd_;
  const SecretKey key_ = SecretKey::FromSecret("config-test");
};

// Field order is Host, Port, DataDir, AIKey, AIBaseURL, AIModel, SystemPrompt; the key is empty by
// default.
Config Defaults() {
  return Config{"127.0.0.1",
                "5000",
                "./qelva-data",
                "",
                "https://api.deepseek.com",
                "deepseek-chat",
                std::string(kDefaultSystemPrompt)};
}

// Precedence runs from defaults, to non-empty environment variables, to config.json. A file that
// cannot be parsed, or that is not an object, is ignored as a whole. Keys match without regard to
// case, null or wrongly typed values leave the earlier value, and unknown keys are skipped.
TEST_F(ConfigTest, PrecedenceOfDefaultsEnvironmentAndFile) {
  const Env full_env = {{"QELVA_HOST", "0.0.0.0"},
                        {"QELVA_PORT", "7000"},
                        {"QELVA_DATA_DIR", "env-data"},
                        {"DEEPSEEK_BASE", "http://127.0.0.1:9"},
                        {"DEEPSEEK_MODEL", "env-model"}};
  const std::string sealed = encryptPassword(key_, "sk-opened").value();
  // Sealed under a different secret, so key_ cannot open it and loadConfig keeps the stored text
  // as the key.
  const std::string foreign = encryptPassword(SecretKey::FromSecret("other"), "sk-x").value();

  struct Case {
    std::string name;
    Env env;
    std::optional<std::string> file;  // nullopt: no config.json
    Config want;
  };
  const Config d = Defaults();
  // Copies the config, applies the change, and returns the copy, so each expected value is written
  // as a diff from d or e.
  auto with = [](Config c, auto&& change) {
    change(c);
    return c;
  };
  const Config e = with(d, [](Config& c) {
    c.Host = "0.0.0.0";
    c.Port = "7000";
    c.DataDir = "env-data";
    c.AIBaseURL = "http://127.0.0.1:9";
    c.AIModel = "env-model";
  });
  const std::vector<Case> cases = {
      {"no environment, no file", {}, std::nullopt, d},
      {"environment over defaults", full_env, std::nullopt, e},
      {"empty variable counts as unset",
       {{"QELVA_PORT", ""}, {"DEEPSEEK_MODEL", ""}},
       std::nullopt,
       d},
      {"file with only port", full_env, R"({"port":"6000"})",
       with(e, [](Config& c) { c.Port = "6000"; })},
      {"file with empty host", {}, R"({"host":""})", with(d, [](Config& c) { c.Host = ""; })},
      {"file over environment for every key", full_env,
       R"({"host":"h","port":"1","data_dir":"f-data","ai_key":"k","ai_base_url":"u",)"
       R"("ai_model":"m","system_prompt":"p","unknown":[1,2]})",
       Config{"h", "1", "f-data", "k", "u", "m", "p"}},
      {"key matched regardless of case",
       {},
       R"({"PORT":"6001","Ai_Model":"m"})",
       with(d,
            [](Config& c) {
              c.Port = "6001";
              c.AIModel = "m";
            })},
      {"null leaves the value", full_env, R"({"port":null})", e},
      {"invalid JSON", full_env, R"({"port":"6000")", e},
      {"trailing garbage", {}, R"({"port":"6000"} x)", d},
      {"empty file", {}, "", d},
      {"not an object", {}, R"(["port","6000"])", d},
      {"wrong-typed keys are skipped, others apply",
       {},
       R"({"host":1,"port":"6002","ai_model":false,"system_prompt":"p2"})",
       with(d,
            [](Config& c) {
              c.Port = "6002";
              c.SystemPrompt = "p2";
            })},
      {"plain ai_key used as is",
       {},
       R"({"ai_key":"sk-plain"})",
       with(d, [](Config& c) { c.AIKey = "sk-plain"; })},
      {"protected ai_key opened",
       {},
       R"({"ai_key":")" + sealed + R"("})",
       with(d, [](Config& c) { c.AIKey = "sk-opened"; })},
      {"ai_key under another key kept as stored",
       {},
       R"({"ai_key":")" + foreign + R"("})",
       with(d, [&](Config& c) { c.AIKey = foreign; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first keeps one case's file from leaking into the next.
    fs::remove("config.json");
    if (c.file) WriteText("config.json", *c.file);
    const Config got = loadConfig(key_, FakeEnv(c.env));
    EXPECT_EQ(got.Host, c.want.Host);
    EXPECT_EQ(got.Port, c.want.Port);
    EXPECT_EQ(got.DataDir, c.want.DataDir);
    EXPECT_EQ(got.AIKey, c.want.AIKey);
    EXPECT_EQ(got.AIBaseURL, c.want.AIBaseURL);
    EXPECT_EQ(got.AIModel, c.want.AIModel);
    EXPECT_EQ(got.SystemPrompt, c.want.SystemPrompt);
    // loadConfig also creates DataDir.
    if (!got.DataDir.empty()) {
      EXPECT_TRUE(fs::is_directory(got.DataDir));
    }
  }
}

TEST_F(ConfigTest, IgnoresAnUnreadableFile) {
  // Both a directory in place of the file and a path whose parent is missing fall back to the
  // defaults.
  fs::create_directory("config.json");  // a directory where the file should be
  EXPECT_EQ(loadConfig(key_, FakeEnv({})), Defaults());
  EXPECT_EQ(loadConfig(key_, FakeEnv({}), "missing/config.json"), Defaults());
}

TEST_F(ConfigTest, CreatesTheDataDirectoryWithParents) {
  const Config c = loadConfig(key_, FakeEnv({{"QELVA_DATA_DIR", "a/b/c"}}));
  EXPECT_EQ(c.DataDir, "a/b/c");
  EXPECT_TRUE(fs::is_directory("a/b/c"));

  // A data directory that cannot be made is not an error at load time.
  WriteText("plain-file", "x");
  // The path runs through a regular file, so the directory cannot be made, yet the configured
  // value is still returned.
  EXPECT_EQ(loadConfig(key_, FakeEnv({{"QELVA_DATA_DIR", "plain-file/data"}})).DataDir,
            "plain-file/data");
}

TEST_F(ConfigTest, SavesIndentedInFieldOrderWithMode0600) {
  const Config config{
      "127.0.0.1",       "5000", "./qelva-data", "", "https://api.deepseek.com", "deepseek-chat",
      "提示 <b> & \"q\""};
  ASSERT_TRUE(saveConfig(config, key_));
  EXPECT_EQ(ReadFile("config.json").value(),
            "{\n"
            "  \"host\": \"127.0.0.1\",\n"
            "  \"port\": \"5000\",\n"
            "  \"data_dir\": \"./qelva-data\",\n"
            "  \"ai_key\": \"\",\n"
            "  \"ai_base_url\": \"https://api.deepseek.com\",\n"
            "  \"ai_model\": \"deepseek-chat\",\n"
            "  \"system_prompt\": \"提示 \\u003cb\\u003e \\u0026 \\\"q\\\"\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat("config.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ConfigTest, SavesTheKeyProtected) {
  Config config = Defaults();
  config.AIKey = "sk-0123456789abcdef";
  WriteText("config.json", "old");
  ::chmod("config.json", 0644);
  ASSERT_TRUE(saveConfig(config, key_));

  const std::string text = ReadFile("config.json").value();
  EXPECT_EQ(text.find("sk-0123456789abcdef"), std::string::npos) << text;
  Config stored;
  ASSERT_TRUE(json::DecodeText(text, stored));
  EXPECT_TRUE(stored.AIKey.starts_with("enc:"));
  // The "enc:" prefix plus 2 * (28 + n) characters; for this 19-byte key, 4 + 2 * 47 = 98.
  EXPECT_EQ(stored.AIKey.size(), 4 + 2 * (28 + config.AIKey.size()));
  EXPECT_EQ(decryptPassword(key_, stored.AIKey), config.AIKey);
  stored.AIKey = config.AIKey;
  // Apart from the key, every field is written as given.
  EXPECT_EQ(stored, config);
  struct stat st {};
  ASSERT_EQ(::stat("config.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ConfigTest, SaveThenLoadRoundTrips) {
  const Config config{"::1",
                      "8080",
                      "saved-data",
                      "sk-秘钥-123456",
                      "http://x/ai",
                      "m-1",
                      std::string(kDefaultSystemPrompt) + "\n<&>"};
  ASSERT_TRUE(saveConfig(config, key_, "saved.json"));
  // The file overrides the environment for every key it holds.
  const Env env = {{"QELVA_HOST", "0.0.0.0"}, {"QELVA_PORT", "1"}, {"DEEPSEEK_MODEL", "x"}};
  EXPECT_EQ(loadConfig(key_, FakeEnv(env), "saved.json"), config);
  // Under another secret the key stays in its protected form; the rest still loads.
  const Config other = loadConfig(SecretKey::FromSecret("changed"), FakeEnv({}), "saved.json");
  EXPECT_TRUE(other.AIKey.starts_with("enc:"));
  EXPECT_EQ(other.Port, "8080");
}

TEST_F(ConfigTest, SaveFailureLeavesNoFile) {
  const auto status = saveConfig(Defaults(), key_, "no-such-dir/config.json");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message.find("no-such-dir/config.json"), std::string::npos)
      << status.error().message;
  // The missing parent directory is not created.
  EXPECT_FALSE(fs::exists("no-such-dir"));
}

// Every variable the service knows lands in its own field, and nothing else is read.
TEST(ConfigEnvironment, ReadsEveryVariableIntoItsField) {
  const Env env = {{"QELVA_HOST", "h"},
                   {"QELVA_PORT", "p"},
                   {"QELVA_DATA_DIR", "d"},
                   {"DEEPSEEK_BASE", "b"},
                   {"DEEPSEEK_MODEL", "m"},
                   {"QELVA_SQLITE_DIR", "s"},
                   {"QELVA_SECRET", "x"},
                   {"QELVA_ACCESS_TOKEN", "required"},
                   {"QELVA_ALLOWED_ORIGINS", "http://a,http://b"},
                   {"QELVA_AI_CONNECT_TIMEOUT_MS", "1"},
                   {"QELVA_AI_IDLE_TIMEOUT_S", "2"},
                   {"QELVA_AI_BACKOFF_MS", "3"},
                   {"QELVA_AI_MAX_WAIT_MS", "4"}};
  std::vector<std::string> asked;
  // Records each name asked for, so the test can check that exactly these 13 variables are read,
  // each once.
  const Environment got = ReadEnvironment([&](const char* name) {
    asked.emplace_back(name);
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  Environment want{"h",         "p", "d", "b", "m", "s", "x", "required", "http://a,http://b",
                   {1, 2, 3, 4}};
  EXPECT_EQ(got, want);
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> names;
  for (const auto& [name, value] : env) names.push_back(name);
  EXPECT_EQ(asked, names);
}

// A test knob holds a whole number of at least 0 or is unset: a typo never shortens a wait to 0.
TEST(ConfigEnvironment, TestKnobsTakeOnlyWholeNumbers) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"250", 250},          {"0", 0},
      {"", std::nullopt},    {"-1", std::nullopt},
      {"12x", std::nullopt}, {" 5", std::nullopt},
      {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE("QELVA_AI_BACKOFF_MS=" + text);
    const Environment env = ReadEnvironment(FakeEnv({{"QELVA_AI_BACKOFF_MS", text}}));
    EXPECT_EQ(env.ai_patience.backoff_ms, want);
  }
}

// The knobs reach the configuration from the environment, stay out of config.json and
// are not taken from it.
TEST_F(ConfigTest, TestKnobsComeFromTheEnvironmentOnly) {
  const Config config = loadConfig(
      key_, FakeEnv({{"QELVA_AI_BACKOFF_MS", "4321"}, {"QELVA_AI_MAX_WAIT_MS", "98765"}}));
  // The knobs are in the order connect timeout, idle timeout, backoff, max wait; only the two set
  // here have values.
  EXPECT_EQ(config.ai_patience, (AIPatienceKnobs{std::nullopt, std::nullopt, 4321, 98765}));
  ASSERT_TRUE(saveConfig(config, key_));
  const std::string text = ReadFile("config.json").value();
  EXPECT_EQ(text.find("4321"), std::string::npos) << text;
  EXPECT_EQ(text.find("98765"), std::string::npos) << text;
  // Saving left the knobs out, so a later load without the environment sees them all unset.
  EXPECT_EQ(loadConfig(key_, FakeEnv({})).ai_patience, AIPatienceKnobs{});

  // Neither a nested "ai_patience" object nor a top-level "backoff_ms" is read from the file.
  WriteText("config.json", R"({"ai_patience":{"backoff_ms":5},"backoff_ms":5})");
  EXPECT_EQ(loadConfig(key_, FakeEnv({})), Defaults());
}

TEST(ConfigMaskKey, ShowsOnlyTheEnds) {
  // An empty key stays empty, a key of up to 8 characters becomes six asterisks, and from 9
  // characters on it shows the first 4 and last 4 around "...".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "******"},
      {"12345678", "******"},
      {"123456789", "1234...6789"},
      {"sk-abcdefgh", "sk-a...efgh"},
      {"abcdefghij", "abcd...ghij"},
  };
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(MaskKey(key), want) << "key: " << key;
  }
}

}  // namespace
}  // namespace qelva
