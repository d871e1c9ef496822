/*
 * Builds the service configuration in three layers: built-in defaults first, then the values read
 * from the environment into an Environment, then config.json on top. A single field list,
 * kConfigFields, drives both writing and reading config.json, so the keys and their order are
 * spelled in one place. The AI key is the only field stored in protected form: saveConfig protects
 * a copy of it with the secret key, and loadConfig opens it after the file has been merged. The AI
 * patience knobs go from the environment straight into Config and are not in the field list, so
 * the file neither sets nor stores them.
 */
#include "store/config.h"

#include <charconv>
#include <cstdlib>
#include <tuple>
#include <utility>

#include <sys/stat.h>

#include "base/files.h"
#include "json/fields.h"

namespace qelva {

// Used as SystemPrompt until config.json sets "system_prompt". No environment variable overrides
// it.
const std::string_view kDefaultSystemPrompt =
    "你是一名资深数据库架构师，擅长从表名、字段名、字段类型、是否为空、默认值以及少量采样数据中，"
    "推断字段的业务含义。请用简洁的中文（不超过 20 "
    "个字）描述每个字段的作用。只输出 JSON，不要任何解释和 Markdown 代码块标记。";

namespace {

// The key order of config.json and of the settings answer.
constexpr std::tuple kConfigFields{
    Field{"host", &Config::Host},
    Field{"port", &Config::Port},
    Field{"data_dir", &Config::DataDir},
    Field{"ai_key", &Config::AIKey},
    Field{"ai_base_url", &Config::AIBaseURL},
    Field{"ai_model", &Config::AIModel},
    Field{"system_prompt", &Config::SystemPrompt},
    Field{"sample_masking", &Config::SampleMaskLevel, WhenEmpty::kOmit},
    Field{"sqlite_dir", &Config::SqliteDir, WhenEmpty::kOmit},
};

// A whole number of at least 0, else unset.
std::optional<int64_t> Count(const std::string& text) {
  // The whole text must be digits: "30" gives 30, while "", "-1", "5s", "+5" and any value beyond
  // int64_t all give unset.
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::string ProcessVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

Environment ReadEnvironment(const std::function<std::string(const char*)>& getenv_fn) {
  Environment env;
  env.host = getenv_fn("QELVA_HOST");
  env.port = getenv_fn("QELVA_PORT");
  env.data_dir = getenv_fn("QELVA_DATA_DIR");
  // The AI address and model come from DEEPSEEK_BASE and DEEPSEEK_MODEL rather than from QELVA_
  // names, and the AI key has no variable at all.
  env.ai_base_url = getenv_fn("DEEPSEEK_BASE");
  env.ai_model = getenv_fn("DEEPSEEK_MODEL");
  env.sqlite_dir = getenv_fn("QELVA_SQLITE_DIR");
  env.secret = getenv_fn("QELVA_SECRET");
  env.access_token = getenv_fn("QELVA_ACCESS_TOKEN");
  env.allowed_origins = getenv_fn("QELVA_ALLOWED_ORIGINS");
  env.ai_patience.connect_timeout_ms = Count(getenv_fn("QELVA_AI_CONNECT_TIMEOUT_MS"));
  env.ai_patience.idle_timeout_s = Count(getenv_fn("QELVA_AI_IDLE_TIMEOUT_S"));
  env.ai_patience.backoff_ms = Count(getenv_fn("QELVA_AI_BACKOFF_MS"));
  env.ai_patience.max_wait_ms = Count(getenv_fn("QELVA_AI_MAX_WAIT_MS"));
  return env;
}

void Write(json::Writer& w, const Config& value) { WriteFields(w, value, kConfigFields); }

Status Decode(json::Value value, Config& out) { return DecodeFields(value, out, kConfigFields); }

Config loadConfig(const SecretKey& key, const std::function<std::string(const char*)>& getenv_fn,
                  const std::string& path) {
  return loadConfig(key, ReadEnvironment(getenv_fn), path);
}

Config loadConfig(const SecretKey& key, const Environment& env, const std::string& path) {
  const auto set_or = [](const std::string& value, std::string_view fallback) {
    return value.empty() ? std::string(fallback) : value;
  };
  Config config;
  // An empty variable counts as unset, so "QELVA_PORT=" still gives the default port.
  config.Host = set_or(env.host, kDefaultHost);
  config.Port = set_or(env.port, kDefaultPort);
  config.DataDir = set_or(env.data_dir, kDefaultDataDir);
  config.AIBaseURL = set_or(env.ai_base_url, kDefaultAIBaseURL);
  config.AIModel = set_or(env.ai_model, kDefaultAIModel);
  config.SystemPrompt = std::string(kDefaultSystemPrompt);
  // SqliteDir and the knobs have no built-in default and are copied from the environment as they
  // are.
  config.SqliteDir = env.sqlite_dir;
  config.ai_patience = env.ai_patience;

  // The file is optional and its faults are not worth stopping for: whatever decodes
  // applies, a wrong-typed key is skipped.
  if (Result<std::string> text = ReadFile(path); text && !text->empty()) {
    // A file that parses is decoded over the defaults and environment values. Decode's error is
    // dropped, so keys on either side of a wrong-typed one still apply.
    if (Result<json::Document> doc = json::Document::Parse(*text)) {
      (void)Decode(doc->Root(), config);
    }
  }

  // AIKey can only come from the file, so it stays empty unless config.json set it. It is opened
  // after the merge because the file holds it in protected form.
  config.AIKey = decryptPassword(key, config.AIKey);
  // A data directory that cannot be made shows up as the store's own write errors.
  (void)MakeDirs(config.DataDir, 0700);
  return config;
}

Status saveConfig(const Config& config, const SecretKey& key, const std::string& path) {
  // Works on a copy, so the caller's Config keeps the plain key.
  Config stored = config;
  Result<std::string> protected_key = encryptPassword(key, config.AIKey);
  if (!protected_key) {
    return Fail(
        "config: cannot protect the AI key for " + path + ": " + protected_key.error().message,
        protected_key.error().kind);
  }
  stored.AIKey = std::move(*protected_key);

  Result<std::string> text = json::Encode(stored, json::Style::kIndented);
  if (!text) return std::unexpected(text.error());
  return WriteFileAtomic(path, *text, S_IRUSR | S_IWUSR);
}

// Example: "abcdefghij" becomes "abcd...ghij", and an eight-byte key shows only "******".
std::string MaskKey(std::string_view key) {
  if (key.empty()) return "";
  if (key.size() <= 8) return "******";
  return std::string(key.substr(0, 4)) + "..." + std::string(key.substr(key.size() - 4));
}

}  // namespace qelva
