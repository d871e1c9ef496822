#include "scan/ai_client.h"

#include <simdjson.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <semaphore>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "base/mutex.h"
#include "base/owner.h"
#include "base/thread_annotations.h"
#include "json/json.h"

namespace qelva {
namespace {

// Put in front of the table's JSON in the user message.
constexpr std::string_view kInstruction =
    "请为下表每个字段推断业务含义，输出 JSON：{\"fields\": {\"字段名\": "
    "\"中文含义\"}}\n输入数据：\n";

constexpr std::string_view kRequestPath = "/v1/chat/completions";

// Requests in flight at once during one InferComments call.
constexpr std::ptrdiff_t kMaxInFlight = 5;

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

// What came back from the provider: the status and as much of the body as arrived.
struct HttpAnswer {
  long status = 0;
  std::string body;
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

// POSTs `body` as JSON with the bearer key. Fails only when no answer arrived; a transfer
// broken off after the status line still yields the status and the part of the body read.
Result<HttpAnswer> PostJSON(const std::string& url, const std::string& key,
                            const std::string& body) {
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
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));  // worker threads: no SIGALRM for DNS
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L));   // no overall time limit
  set(curl_easy_setopt(h, CURLOPT_POST, 1L));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body));
  if (code != CURLE_OK) return Fail(CurlError(code, error_buffer));

  code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  if (code != CURLE_OK && answer.status == 0) return Fail(CurlError(code, error_buffer));
  return answer;
}

// The parts of the provider's answer that are read.
struct ChatMessage {
  std::string content;
};
struct ChatChoice {
  ChatMessage message;
};
struct ChatAnswer {
  std::vector<ChatChoice> choices;
};
struct FieldsAnswer {
  std::map<std::string, std::string> fields;
};

Status Decode(json::Value value, ChatMessage& out) {
  return json::DecodeObject(value, {json::Bind("content", out.content)});
}
Status Decode(json::Value value, ChatChoice& out) {
  return json::DecodeObject(value, {json::Bind("message", out.message)});
}
Status Decode(json::Value value, ChatAnswer& out) {
  return json::DecodeObject(value, {json::Bind("choices", out.choices)});
}
Status Decode(json::Value value, FieldsAnswer& out) {
  return json::DecodeObject(value, {json::Bind("fields", out.fields)});
}

// The table as the model sees it, keys in byte order.
void WriteTableInput(json::Writer& w, const Table& table) {
  w.BeginObject();
  w.Key("columns");
  w.BeginArray();
  for (const Column& c : table.Columns) {
    w.BeginObject();
    w.Key("comment");
    w.String(c.Comment);
    w.Key("default");
    w.String(c.Default.Valid ? c.Default.String : std::string());
    w.Key("key");
    w.String(c.Key);
    w.Key("name");
    w.String(c.Name);
    w.Key("nullable");
    w.Bool(c.Nullable);
    w.Key("type");
    w.String(c.Type);
    w.EndObject();
  }
  w.EndArray();
  w.Key("samples");
  Write(w, table.Samples);
  w.Key("table_comment");
  w.String(table.Comment);
  w.Key("table_name");
  w.String(table.Name);
  w.EndObject();
}

void WriteMessage(json::Writer& w, std::string_view content, std::string_view role) {
  w.BeginObject();
  w.Key("content");
  w.String(content);
  w.Key("role");
  w.String(role);
  w.EndObject();
}

// The whole request body, ending in one line feed.
Result<std::string> RequestBody(const aiClient& client, const Table& table) {
  json::Writer input;
  WriteTableInput(input, table);
  Result<std::string> input_text = std::move(input).Finish();
  if (!input_text) return std::unexpected(input_text.error());

  std::string user_message(kInstruction);
  user_message += *input_text;

  json::Writer w;
  w.BeginObject();
  w.Key("messages");
  w.BeginArray();
  WriteMessage(w, client.Prompt, "system");
  WriteMessage(w, user_message, "user");
  w.EndArray();
  w.Key("model");
  w.String(client.Model);
  w.Key("response_format");
  w.BeginObject();
  w.Key("type");
  w.String("json_object");
  w.EndObject();
  w.Key("temperature");
  w.Double(0.2);
  w.EndObject();
  Result<std::string> body = std::move(w).Finish();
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

// Gives a semaphore slot back when the worker leaves, whatever way it leaves.
class SlotGuard final {
 public:
  explicit SlotGuard(std::counting_semaphore<>& slots) : slots_(slots) { slots_.acquire(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { slots_.release(); }

 private:
  std::counting_semaphore<>& slots_;
};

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
                                                                const Table& table) const {
  Result<std::string> body = RequestBody(*this, table);
  if (!body) return std::unexpected(body.error());

  Result<HttpAnswer> answer = PostJSON(BaseURL + std::string(kRequestPath), APIKey, *body);
  if (!answer) return std::unexpected(answer.error());
  return ReadChatAnswer(answer->status, answer->body);
}

Result<TableMeanings> aiClient::InferComments(const Schema& schema) const {
  if (APIKey.empty()) return Fail("未配置 AI API Key");

  MeaningsCollector collected;
  std::counting_semaphore<> slots(kMaxInFlight);

  auto work = [&](const Table& table) {
    SlotGuard slot(slots);
    std::map<std::string, std::string> entry;
    try {
      Result<std::map<std::string, std::string>> meanings = inferTable(schema.Database, table);
      entry = meanings ? std::move(*meanings)
                       : std::map<std::string, std::string>{
                             {std::string(kInferenceErrorKey), meanings.error().message}};
    } catch (const std::exception& e) {  // out of memory, mostly; the table fails alone
      entry = {{std::string(kInferenceErrorKey), e.what()}};
    }
    collected.Put(table.Name, std::move(entry));
  };

  {
    std::vector<std::jthread> workers;  // joined when the block ends
    workers.reserve(schema.Tables.size());
    for (const Table& table : schema.Tables) {
      try {
        workers.emplace_back(work, table);  // the worker gets its own copy of the table
      } catch (const std::system_error&) {
        work(table);  // no thread to be had: this table runs on the caller's thread
      }
    }
  }
  return collected.Take();
}

}  // namespace qelva
