#include "scan/ai_client.h"

#include <pthread.h>
#include <simdjson.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "base/mutex.h"
#include "base/owner.h"
#include "base/thread_annotations.h"
#include "json/fields.h"
#include "json/json.h"
#include "scan/retry_after.h"

namespace qelva {
namespace {

// Put in front of the table's JSON in the user message.
constexpr std::string_view kInstruction =
    "请为下表每个字段推断业务含义，输出 JSON：{\"fields\": {\"字段名\": "
    "\"中文含义\"}}\n输入数据：\n";

constexpr std::string_view kRequestPath = "/v1/chat/completions";

// Worker threads, and so requests in flight, during one InferComments call.
constexpr size_t kMaxInFlight = 5;

// An answer body is read up to this size; the rest is dropped and what was read is used
// (it then fails to parse), so a runaway provider cannot exhaust the service's memory.
// Real answers are a few kilobytes.
constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;

using CurlEasy = Owned<CURL, curl_easy_cleanup>;
using CurlList = Owned<curl_slist, curl_slist_free_all>;

// libcurl's process-wide set-up, done once by whichever thread comes first.
CURLcode CurlGlobalInit() {
  static const CURLcode kInitResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  return kInitResult;
}

// What came back from the provider: the status and as much of the body as arrived, or
// (status 0) why nothing did.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string retry_after;  // the header's value; empty when absent
  CURLcode code = CURLE_OK;
  std::string transport_error;  // libcurl's text when code is not CURLE_OK
  bool connected = false;       // the connection was opened
  bool idle_expired = false;    // broken off: no byte for the idle limit
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* body = static_cast<std::string*>(user);
  const size_t length = size * count;
  if (length > kMaxAnswerBytes - body->size()) return 0;  // stops the transfer
  try {
    body->append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

// What the transfer callbacks share: the Retry-After header, and when a byte last moved.
struct TransferState {
  using Clock = std::chrono::steady_clock;
  const InferenceWatcher* watcher = nullptr;
  Clock::duration idle_limit{};
  Clock::time_point last_byte = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool idle_expired = false;
  std::string retry_after;  // the header's value in the last header block; empty when absent
};

// Keeps the Retry-After value of the last header block (a redirect starts a new one).
size_t ReadHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* state = static_cast<TransferState*>(user);
  const size_t length = size * count;
  state->last_byte = TransferState::Clock::now();
  std::string_view line(data, length);
  constexpr std::string_view kName = "retry-after:";
  try {
    if (line.starts_with("HTTP/")) {
      state->retry_after.clear();
    } else if (line.size() > kName.size() &&
               ::strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      line.remove_prefix(kName.size());
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      state->retry_after.assign(line.substr(0, 256));
    }
  } catch (...) {
    return 0;
  }
  return length;
}

// Called by libcurl at least about once a second: breaks the transfer off once the watcher
// asks to stop, or once no byte has moved either way for the idle limit. (libcurl's own
// low-speed check stays on as well, but it averages over several seconds, which a short
// limit cannot wait for.)
int CheckTransfer(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) noexcept {
  auto* state = static_cast<TransferState*>(user);
  if (state->watcher != nullptr && state->watcher->Cancelled()) return 1;
  const auto now = TransferState::Clock::now();
  if (down != state->last_down || up != state->last_up) {
    state->last_down = down;
    state->last_up = up;
    state->last_byte = now;
  } else if (now - state->last_byte >= state->idle_limit) {
    state->idle_expired = true;
    return 1;
  }
  return 0;
}

// Appends one header line; false when libcurl ran out of memory.
bool AppendHeader(CurlList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // `grown` now owns the old nodes as well
  list.reset(grown);
  return true;
}

std::string CurlError(CURLcode code, const char* buffer) {
  return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

// The idle limit in whole seconds, at least one (libcurl's low-speed window has no finer unit).
long IdleSeconds(const AIPatience& patience) {
  return std::max<long>(1, static_cast<long>(patience.idle_timeout.count()));
}

// POSTs `body` as JSON with the bearer key, within the client's time-outs. Fails only when
// the request cannot be set up; a transfer that failed says so in the answer's code.
Result<HttpAnswer> PostJSON(const std::string& url, const std::string& key, const std::string& body,
                            const AIPatience& patience, const InferenceWatcher* watcher) {
  if (const CURLcode init = CurlGlobalInit(); init != CURLE_OK) {
    return Fail(curl_easy_strerror(init));
  }
  // libcurl reads C strings: an embedded NUL would silently cut the address or the key,
  // and a line break in the key would add header lines of its own.
  if (url.find('\0') != std::string::npos) return Fail(curl_easy_strerror(CURLE_URL_MALFORMAT));
  if (key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail("invalid Authorization header: the API key contains a line break or NUL byte");
  }

  // Declared before the handle, so they outlive it.
  HttpAnswer answer;
  TransferState state;
  state.watcher = watcher;
  state.idle_limit = std::chrono::seconds(IdleSeconds(patience));
  char error_buffer[CURL_ERROR_SIZE] = {};
  CurlList headers;
  if (!AppendHeader(headers, "Content-Type: application/json") ||
      !AppendHeader(headers, "Authorization: Bearer " + key) ||
      !AppendHeader(headers, "Expect:")) {  // no 100-continue round trip for large bodies
    return Fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }

  CurlEasy easy(curl_easy_init());
  if (!easy) return Fail(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* h = easy.get();
  CURLcode code = CURLE_OK;
  auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  const long idle_seconds = IdleSeconds(patience);
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));  // worker threads: no SIGALRM for DNS
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L));   // no overall time limit, only idle
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       std::max<long>(1, static_cast<long>(patience.connect_timeout.count()))));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));           // under a byte a second …
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idle_seconds));  // … for this long
  set(curl_easy_setopt(h, CURLOPT_POST, 1L));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &state));
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CheckTransfer));
  set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state));
  if (code != CURLE_OK) return Fail(CurlError(code, error_buffer));

  answer.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
  answer.connected = connect_time > 0 || answer.status != 0;
  answer.idle_expired = state.idle_expired;
  answer.retry_after = std::move(state.retry_after);
  if (answer.code != CURLE_OK) answer.transport_error = CurlError(answer.code, error_buffer);
  return answer;
}

// The chat-completion exchange: the request sent and the parts of the answer that are
// read. Request keys are in byte order.
struct ChatMessage {
  std::string content;
  std::string role;  // "system" or "user"
};
struct ResponseFormat {
  std::string type;
};
struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::string model;
  ResponseFormat response_format{"json_object"};
  double temperature = 0.2;
};
// Only the content of an answer's message is read.
struct AnswerMessage {
  std::string content;
};
struct ChatChoice {
  AnswerMessage message;
};
struct ChatAnswer {
  std::vector<ChatChoice> choices;
};
struct FieldsAnswer {
  std::map<std::string, std::string> fields;
};

// The columns of a table as the model sees them (ModelColumnFields).
struct ModelColumns {
  const std::vector<Column>& columns;
};
void Write(json::Writer& w, const ModelColumns& value);

constexpr std::tuple kChatMessageFields{Field{"content", &ChatMessage::content},
                                        Field{"role", &ChatMessage::role}};
constexpr std::tuple kResponseFormatFields{Field{"type", &ResponseFormat::type}};
constexpr std::tuple kChatRequestFields{
    Field{"messages", &ChatRequest::messages},
    Field{"model", &ChatRequest::model},
    Field{"response_format", &ChatRequest::response_format},
    Field{"temperature", &ChatRequest::temperature},
};
constexpr std::tuple kAnswerMessageFields{Field{"content", &AnswerMessage::content}};
constexpr std::tuple kChatChoiceFields{Field{"message", &ChatChoice::message}};
constexpr std::tuple kChatAnswerFields{Field{"choices", &ChatAnswer::choices}};
constexpr std::tuple kFieldsAnswerFields{Field{"fields", &FieldsAnswer::fields}};

// The table as the model sees it, keys in byte order; a default is its text, "" for none.
constexpr std::tuple kModelColumnFields{
    Field{"comment", &Column::Comment},
    Computed<Column>("default",
                     [](const Column& c) { return c.Default.Valid ? c.Default.String : ""; }),
    Field{"key", &Column::Key},
    Field{"name", &Column::Name},
    Field{"nullable", &Column::Nullable},
    Field{"type", &Column::Type},
};
constexpr std::tuple kModelTableFields{
    Computed<Table>("columns", [](const Table& t) { return ModelColumns{t.Columns}; }),
    Field{"samples", &Table::Samples},
    Field{"table_comment", &Table::Comment},
    Field{"table_name", &Table::Name},
};

void Write(json::Writer& w, const ChatMessage& value) { WriteFields(w, value, kChatMessageFields); }
void Write(json::Writer& w, const ResponseFormat& value) {
  WriteFields(w, value, kResponseFormatFields);
}
void Write(json::Writer& w, const ChatRequest& value) { WriteFields(w, value, kChatRequestFields); }
void Write(json::Writer& w, const ModelColumns& value) {
  w.BeginArray();
  for (const Column& c : value.columns) WriteFields(w, c, kModelColumnFields);
  w.EndArray();
}

Status Decode(json::Value value, AnswerMessage& out) {
  return DecodeFields(value, out, kAnswerMessageFields);
}
Status Decode(json::Value value, ChatChoice& out) {
  return DecodeFields(value, out, kChatChoiceFields);
}
Status Decode(json::Value value, ChatAnswer& out) {
  return DecodeFields(value, out, kChatAnswerFields);
}
Status Decode(json::Value value, FieldsAnswer& out) {
  return DecodeFields(value, out, kFieldsAnswerFields);
}

// The whole request body, ending in one line feed.
Result<std::string> RequestBody(const aiClient& client, const Table& table) {
  json::Writer input;
  WriteFields(input, table, kModelTableFields);
  Result<std::string> input_text = std::move(input).Finish();
  if (!input_text) return std::unexpected(input_text.error());

  ChatRequest request;
  request.messages = {{client.Prompt, "system"}, {std::string(kInstruction) + *input_text, "user"}};
  request.model = client.Model;
  Result<std::string> body = json::Encode(request);
  if (body) body->push_back('\n');
  return body;
}

// The meanings of the tables as their workers finish, in any order.
class MeaningsCollector final {
 public:
  void Put(const std::string& table, std::map<std::string, std::string> meanings) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    result_.insert_or_assign(table, std::move(meanings));
  }
  // Once every worker has finished.
  TableMeanings Take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::move(result_);
  }

 private:
  Mutex mu_;
  TableMeanings result_ GUARDED_BY(mu_);
};

bool IsTransientStatus(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool IsTransientTransport(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

// What one attempt came to.
struct Attempt {
  Result<std::map<std::string, std::string>> result;
  bool transient = false;  // worth another attempt
  long status = 0;         // the HTTP status of a transient status failure
  std::optional<std::chrono::milliseconds> retry_after = {};
};

Attempt Judge(Result<HttpAnswer> answer, const AIPatience& patience) {
  if (!answer) return {std::unexpected(answer.error())};
  HttpAnswer& a = *answer;
  if (a.code == CURLE_ABORTED_BY_CALLBACK && !a.idle_expired) return {Fail("AI 请求已取消")};
  if (a.code == CURLE_OPERATION_TIMEDOUT || a.idle_expired) {
    std::string text =
        a.connected || a.idle_expired
            ? "AI 请求超时: " + std::to_string(IdleSeconds(patience)) + " 秒未收到数据"
            : "AI 连接超时: " + a.transport_error;
    return {Fail(std::move(text)), true};
  }
  if (a.status == 0) return {Fail(a.transport_error), IsTransientTransport(a.code)};
  if (IsTransientStatus(a.status)) {
    return {Fail("AI 请求失败: " + a.body), true, a.status,
            ParseRetryAfter(a.retry_after, std::chrono::system_clock::now())};
  }
  return {ReadChatAnswer(static_cast<int>(a.status), a.body)};
}

// The wait before attempt `next` (2, 3, …): the provider's Retry-After (cut to the
// longest wait) with up to a tenth more, else the base doubled per retry with jitter
// between half and the whole of it.
std::chrono::milliseconds BackoffBefore(int next, const Attempt& failed,
                                        const AIPatience& patience) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  if (failed.retry_after) {
    const auto asked = std::min(*failed.retry_after, patience.longest_wait);
    std::uniform_int_distribution<int64_t> extra(0, asked.count() / 10);
    return asked + std::chrono::milliseconds(extra(random));
  }
  const int doublings = std::min(next - 2, 16);
  const int64_t full = patience.backoff_base.count() << doublings;
  std::uniform_int_distribution<int64_t> jittered(full / 2, full);
  return std::chrono::milliseconds(jittered(random));
}

// Sleeps for `wait`, waking early when the watcher cancels; false when it did.
bool SleepUnlessCancelled(std::chrono::milliseconds wait, const InferenceWatcher* watcher) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (watcher != nullptr && watcher->Cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
  }
}

}  // namespace

Result<std::map<std::string, std::string>> ReadChatAnswer(int status, const std::string& body) {
  if (status != 200) return Fail("AI 请求失败: " + body);

  // The reader would quietly mend bytes that are not UTF-8; from the provider they mean
  // a broken answer, so they fail the table instead.
  if (!simdjson::validate_utf8(body.data(), body.size())) {
    return Fail(std::string("json: ") + simdjson::error_message(simdjson::UTF8_ERROR),
                ErrorKind::kDecode);
  }
  ChatAnswer chat;
  if (Status s = json::DecodeText(body, chat); !s) return std::unexpected(s.error());
  if (chat.choices.empty()) return Fail("AI 返回为空");

  const std::string& content = chat.choices.front().message.content;
  FieldsAnswer fields;
  if (Status s = json::DecodeText(content, fields); !s) {
    return Fail("AI 返回解析失败: " + s.error().message + "; raw=" + content);
  }
  return std::move(fields.fields);
}

Result<std::map<std::string, std::string>> aiClient::inferTable(const std::string& /*database*/,
                                                                const Table& table,
                                                                InferenceWatcher* watcher) const {
  Result<std::string> body = RequestBody(*this, table);
  if (!body) return std::unexpected(body.error());

  const std::string url = BaseURL + std::string(kRequestPath);
  const int attempts = std::max(1, patience.max_attempts);
  for (int n = 1;; ++n) {
    Attempt attempt = Judge(PostJSON(url, APIKey, *body, patience, watcher), patience);
    if (!attempt.transient) return std::move(attempt.result);
    if (n == attempts) {
      std::string text = std::move(attempt.result.error().message);
      if (attempt.status != 0) {
        text +=
            " (HTTP " + std::to_string(attempt.status) + "，共尝试 " + std::to_string(n) + " 次)";
      } else if (n > 1) {
        text += " (共尝试 " + std::to_string(n) + " 次)";
      }
      return Fail(std::move(text));
    }
    if (!SleepUnlessCancelled(BackoffBefore(n + 1, attempt, patience), watcher)) {
      return Fail("AI 请求已取消");
    }
    if (watcher != nullptr) watcher->OnRetry();
  }
}

Result<TableMeanings> aiClient::InferComments(const Schema& schema,
                                              InferenceWatcher* watcher) const {
  if (APIKey.empty()) return Fail("未配置 AI API Key");

  MeaningsCollector collected;
  std::atomic<size_t> next{0};
  auto cancelled = [watcher] { return watcher != nullptr && watcher->Cancelled(); };

  // Each worker takes the next table not yet taken until none is left.
  auto work = [&] {
    for (;;) {
      if (cancelled()) return;
      const size_t i = next.fetch_add(1);
      if (i >= schema.Tables.size()) return;
      const Table& table = schema.Tables[i];
      std::map<std::string, std::string> entry;
      try {
        Result<std::map<std::string, std::string>> meanings =
            inferTable(schema.Database, table, watcher);
        if (!meanings && cancelled()) return;  // a table broken off is left out
        entry = meanings ? std::move(*meanings)
                         : std::map<std::string, std::string>{
                               {std::string(kInferenceErrorKey), meanings.error().message}};
      } catch (const std::exception& e) {  // out of memory, mostly; the table fails alone
        entry = {{std::string(kInferenceErrorKey), e.what()}};
      }
      const bool failed = entry.contains(std::string(kInferenceErrorKey));
      collected.Put(table.Name, std::move(entry));
      if (watcher != nullptr) watcher->OnAnswer(failed);
    }
  };

  {
    const size_t pool = std::min<size_t>(kMaxInFlight, schema.Tables.size());
    std::vector<std::jthread> workers;  // joined when the block ends
    workers.reserve(pool);
    for (size_t k = 0; k < pool; ++k) {
      try {
        workers.emplace_back([&work] {
          pthread_setname_np(pthread_self(), kInferenceThreadName);
          work();
        });
      } catch (const std::system_error&) {
        break;  // fewer workers than planned; those started take every table
      }
    }
    if (workers.empty()) work();  // no thread to be had: the caller's thread does it all
  }
  return collected.Take();
}

}  // namespace qelva
