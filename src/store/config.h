// The service's configuration: built-in defaults, overridden by environment variables,
// overridden key by key by config.json in the working directory.
//
// Thread-safe: plain values and free functions; callers guard a shared Config themselves.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "store/secrets.h"

namespace qelva {

// All fields are texts; the field order is the key order of config.json and of the
// settings answer.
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

// Builds the configuration; never fails. `getenv_fn` returns a variable's value or ""
// when unset (empty counts as unset): QELVA_HOST, QELVA_PORT, QELVA_DATA_DIR,
// DEEPSEEK_BASE, DEEPSEEK_MODEL, QELVA_SQLITE_DIR. A missing, empty, unreadable or invalid `path`
// is ignored silently; a protected "ai_key" is opened with `key` (or kept as it is when it does not
// open). Creates DataDir with its parents, ignoring failure.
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
