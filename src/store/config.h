// The service's configuration: built-in defaults, overridden by environment variables,
// overridden key by key by config.json in the working directory. The environment is read
// here and nowhere else in the service: ReadEnvironment is the one reader, and every
// variable the service knows, the test knobs included, is a field of Environment.
//
//   const Environment env = ReadEnvironment();
//   const SecretKey key = SecretKey::FromSecret(env.secret);
//   const Config config = loadConfig(key, env);  // defaults < env < config.json
//   ...
//   if (Status saved = saveConfig(changed, key); !saved) Log(saved.error().message);
//
// Thread-safe: plain values and free functions; callers guard a shared Config themselves.
// ReadEnvironment reads the process environment, which nothing may change meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "store/secrets.h"

namespace qelva {

// How long the AI client waits, shortened by tests and benchmarks that cannot wait minutes
// for a real provider's time-outs (see AIPatience). Unset keeps the client's own value.
struct AIPatienceKnobs {
  std::optional<int64_t> connect_timeout_ms;  // QELVA_AI_CONNECT_TIMEOUT_MS
  std::optional<int64_t> idle_timeout_s;      // QELVA_AI_IDLE_TIMEOUT_S
  std::optional<int64_t> backoff_ms;          // QELVA_AI_BACKOFF_MS
  std::optional<int64_t> max_wait_ms;         // QELVA_AI_MAX_WAIT_MS
  friend bool operator==(const AIPatienceKnobs&, const AIPatienceKnobs&) = default;
};

// Every environment variable the service reads. Empty counts as unset throughout.
struct Environment {
  std::string host;             // QELVA_HOST: Config::Host
  std::string port;             // QELVA_PORT: Config::Port
  std::string data_dir;         // QELVA_DATA_DIR: Config::DataDir
  std::string ai_base_url;      // DEEPSEEK_BASE: Config::AIBaseURL
  std::string ai_model;         // DEEPSEEK_MODEL: Config::AIModel
  std::string sqlite_dir;       // QELVA_SQLITE_DIR: Config::SqliteDir
  std::string secret;           // QELVA_SECRET: source of the stored-secret key
  std::string access_token;     // QELVA_ACCESS_TOKEN: "", "auto" or "required"
  std::string allowed_origins;  // QELVA_ALLOWED_ORIGINS: comma-separated extra origins
  // Test knobs: a whole number of at least 0, else unset (a typo never means "wait 0").
  AIPatienceKnobs ai_patience;
  friend bool operator==(const Environment&, const Environment&) = default;
};

// The value of the process environment variable `name`, "" when unset. The service's only
// call of getenv.
std::string ProcessVariable(const char* name);

// Reads every variable of Environment through `getenv_fn`, which returns a variable's value
// or "" when unset; never fails.
Environment ReadEnvironment(
    const std::function<std::string(const char*)>& getenv_fn = ProcessVariable);

// The text fields are the keys of config.json and of the settings answer, in this order;
// the test knobs come only from the environment and are never written.
struct Config {
  std::string Host;          // "host": address the HTTP server binds to
  std::string Port;          // "port": TCP port, as text
  std::string DataDir;       // "data_dir": store files and exports
  std::string AIKey;         // "ai_key": plain inside the service, protected in the file
  std::string AIBaseURL;     // "ai_base_url": the chat path is appended to it
  std::string AIModel;       // "ai_model"
  std::string SystemPrompt;  // "system_prompt": system message of every AI request
  // "sample_masking": "mask" or "none" (see scan/masking.h); empty is off and is left out
  // of config.json and the settings answer.
  std::string SampleMaskLevel = {};
  // "sqlite_dir": the one folder whose SQLite files may be documented while the service
  // listens beyond loopback; written only when set.
  std::string SqliteDir = {};
  AIPatienceKnobs ai_patience = {};  // from the environment only
  friend bool operator==(const Config&, const Config&) = default;
};

// The built-in system prompt (UTF-8, no trailing newline).
extern const std::string_view kDefaultSystemPrompt;

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::string_view kDefaultPort = "5000";
inline constexpr std::string_view kDefaultDataDir = "./qelva-data";
inline constexpr std::string_view kDefaultAIBaseURL = "https://api.deepseek.com";
inline constexpr std::string_view kDefaultAIModel = "deepseek-chat";

void Write(json::Writer& w, const Config& value);
// Reads the keys present (exact or ASCII-case-insensitive match); missing and null keys
// keep their values. A wrong-typed key is skipped and reported after the others are read.
[[nodiscard]] Status Decode(json::Value value, Config& out);

// Builds the configuration; never fails. The defaults give way to the set fields of `env`
// (host, port, data_dir, ai_base_url, ai_model, sqlite_dir, ai_patience), those to the keys
// of `path`. A missing, empty, unreadable or invalid `path` is ignored silently; a protected
// "ai_key" is opened with `key` (or kept as it is when it does not open). Creates DataDir with
// its parents, ignoring failure.
Config loadConfig(const SecretKey& key, const Environment& env,
                  const std::string& path = "config.json");
// The same over ReadEnvironment(getenv_fn).
Config loadConfig(const SecretKey& key, const std::function<std::string(const char*)>& getenv_fn,
                  const std::string& path = "config.json");

// Writes every field of `config` to `path` (indented, no trailing newline, mode 0600),
// with AIKey in protected form, replacing the file atomically. When protecting the key
// or writing fails, returns the error and the old file stays as it was.
[[nodiscard]] Status saveConfig(const Config& config, const SecretKey& key,
                                const std::string& path = "config.json");

// The AI key as the settings answer shows it: "" stays "", up to 8 bytes become
// "******", longer keys their first 4 bytes, "..." and their last 4 bytes.
std::string MaskKey(std::string_view key);

}  // namespace qelva
