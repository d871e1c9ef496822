// The chat-completion client that proposes a short Chinese meaning for every column.
//
// Thread-safe: an aiClient is immutable once built; the settings endpoint replaces the
// current client whole, and a scan keeps the client it took to its end. Its methods may
// run on any number of threads at once.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/error.h"
#include "store/records.h"
#include "store/store.h"

namespace qelva {

// How patient a client is with its provider. The defaults serve real providers; tests and
// benchmarks shorten them (see MakeClient's environment knobs).
struct AIPatience {
  std::chrono::milliseconds connect_timeout{10'000};  // to open the connection
  std::chrono::seconds idle_timeout{120};  // with no byte arriving; whole seconds, at least 1
  std::chrono::milliseconds backoff_base{1'000};    // the wait before the first retry
  std::chrono::milliseconds longest_wait{120'000};  // a Retry-After beyond it is cut to it
  int max_attempts = 3;                             // per table, the first one included
};

// What a running inference tells whoever watches it. Called from the worker threads, so
// implementations must be thread-safe.
class InferenceWatcher {
 public:
  virtual ~InferenceWatcher() = default;
  // One table's answer is final: its meanings, or (failed) its "_error" entry.
  virtual void OnAnswer(bool failed) = 0;
  // A table's request is about to be sent again after a transient failure.
  virtual void OnRetry() = 0;
  // Polled between and during requests: true stops the inference, a transfer in flight
  // is broken off within about a second and no further request is sent.
  [[nodiscard]] virtual bool Cancelled() const = 0;
};

struct aiClient {
  std::string APIKey;   // bearer token; empty means inference is not configured
  std::string BaseURL;  // "/v1/chat/completions" is appended as it stands
  std::string Model;
  std::string Prompt;  // the system message
  AIPatience patience = {};

  // Asks for the meanings of every table's columns, one request per table, by a fixed
  // pool of at most five worker threads (so at most five requests in flight). A request
  // that meets 429, 500, 502, 503, 504, a connection failure or a time-out is sent again
  // after a backoff with jitter (or the provider's Retry-After), up to
  // patience.max_attempts in all. Fails only when APIKey is empty ("未配置 AI API Key",
  // nothing is sent); a table whose request failed maps to {"_error": <message>} naming
  // the last failure. Tables that share a name share one entry, holding whichever result
  // was stored last. With a `watcher`, each answer and retry is reported to it, and once
  // it reports Cancelled the tables not yet answered are left out of the result.
  [[nodiscard]] Result<TableMeanings> InferComments(const Schema& schema,
                                                    InferenceWatcher* watcher = nullptr) const;

  // One chat-completion exchange for one table: column name -> meaning. Fails with the
  // HTTP client's text when no answer arrives, "AI 请求失败: <body>" for a status other
  // than 200, the JSON reader's text for an answer of the wrong shape, "AI 返回为空" for
  // an answer without choices and "AI 返回解析失败: <reader error>; raw=<content>" for
  // content that is not {"fields": {...}}. The database name is not used. Retries as
  // InferComments does; after a transient status the text ends in
  // " (HTTP <status>，共尝试 <n> 次)", a time-out reads "AI 连接超时: …" or
  // "AI 请求超时: <n> 秒未收到数据", and a cancelled request "AI 请求已取消".
  [[nodiscard]] Result<std::map<std::string, std::string>> inferTable(
      const std::string& database, const Table& table, InferenceWatcher* watcher = nullptr) const;
};

// The name the inference workers carry (pthread name), so that they can be counted.
inline constexpr const char* kInferenceThreadName = "qelva-ai";

// Reads one chat-completion answer: the meanings under choices[0].message.content's
// "fields", or the error text a failed answer gives (see inferTable).
[[nodiscard]] Result<std::map<std::string, std::string>> ReadChatAnswer(int status,
                                                                        const std::string& body);

}  // namespace qelva
