/*
 * Serves test chat-completion requests and test-control requests over one httplib server. Each
 * POST outside "/_test/" goes through Serve: the body is parsed for the table, the request is
 * recorded and counted in flight under mu_, and a reply is chosen from the table's series or the
 * default. Serve then waits out the reply's delay and any hold, and writes the answer after
 * dropping the lock. Every state change that a waiter depends on (arrival, finish, hold, release,
 * stop) is followed by changed_.notify_all(), because WaitForArrivals, WaitForInFlight, Await and
 * the stall provider all sleep on that one condition variable.
 */
#include "support/chat_server.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "json/json.h"

namespace qelva::testing {
namespace {

// The user message carries the table as JSON after this line.
constexpr std::string_view kInputMarker = "输入数据：\n";

// What a request asks about: the table's name and its column names.
struct Asked {
  std::string table;
  std::vector<std::string> columns;
};

// Reads the table out of a chat-completion body; an empty result for anything else.
Asked parseAsked(std::string_view body) {
  // The loop keeps the content of the last "user" message; a user message whose content is not a
  // string resets it to empty. Any parse failure leaves the result with an empty table and no
  // columns, so such a request falls to the default reply.
  Asked asked;
  auto doc = json::Document::Parse(body);
  if (!doc) return asked;
  simdjson::dom::array messages;
  if (doc->Root()["messages"].get_array().get(messages) != simdjson::SUCCESS) return asked;
  std::string_view content;
  for (json::Value message : messages) {
    std::string_view role;
    if (message["role"].get_string().get(role) == simdjson::SUCCESS && role == "user") {
      if (message["content"].get_string().get(content) != simdjson::SUCCESS) content = {};
    }
  }
  // Everything after the marker is parsed as the table JSON, so the marker must directly precede
  // the object.
  const size_t at = content.find(kInputMarker);
  if (at == std::string_view::npos) return asked;
  auto input = json::Document::Parse(content.substr(at + kInputMarker.size()));
  if (!input) return asked;
  std::string_view name;
  if (input->Root()["table_name"].get_string().get(name) == simdjson::SUCCESS) asked.table = name;
  simdjson::dom::array columns;
  if (input->Root()["columns"].get_array().get(columns) == simdjson::SUCCESS) {
    for (json::Value column : columns) {
      std::string_view column_name;
      if (column["name"].get_string().get(column_name) == simdjson::SUCCESS) {
        asked.columns.emplace_back(column_name);
      }
    }
  }
  return asked;
}

// Builds
// {"choices":[{"finish_reason":"stop","index":0,"message":{"content":…,"role":"assistant"}}],"object":"chat.completion"};
// "{}" is the fallback if the writer fails.
std::string chatAnswer(std::string_view content) {
  json::Writer w;
  w.BeginObject();
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("finish_reason");
  w.String("stop");
  w.Key("index");
  w.Int(0);
  w.Key("message");
  w.BeginObject();
  w.Key("content");
  w.String(content);
  w.Key("role");
  w.String("assistant");
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.Key("object");
  w.String("chat.completion");
  w.EndObject();
  return std::move(w).Finish().value_or("{}");
}

// For columns {"id","name"} this gives {"fields":{"id":"含义:id","name":"含义:name"}}; repeated column
// names collapse into one key.
std::string meaningsContent(const std::vector<std::string>& columns) {
  std::map<std::string, std::string> fields;
  for (const std::string& column : columns) fields[column] = "含义:" + column;
  std::map<std::string, std::map<std::string, std::string>> content{{"fields", fields}};
  return json::Encode(content).value_or("{}");
}

// Reply settings as the control endpoint takes them.
struct ControlReply {
  std::string table;
  // Separates a body without "table", which sets the default reply, from one with "table":"",
  // which sets the reply for the empty table name.
  bool has_table = false;
  std::string kind = "meanings";
  int64_t status = 200;
  std::string text;
  int64_t delay_ms = 0;
  int64_t stall_ms = 0;
  std::string retry_after;  // sent as Retry-After when not empty
};

// An unknown name yields nullopt, which Control answers with 400.
std::optional<ChatReply::Kind> kindNamed(std::string_view name) {
  using Kind = ChatReply::Kind;
  static const std::map<std::string_view, Kind> kKinds = {
      {"meanings", Kind::kMeanings}, {"status", Kind::kStatus},        {"content", Kind::kContent},
      {"body", Kind::kBody},         {"no_choices", Kind::kNoChoices}, {"drop", Kind::kDrop},
      {"stall", Kind::kStall}};
  auto it = kKinds.find(name);
  if (it == kKinds.end()) return std::nullopt;
  return it->second;
}

int64_t micros(ChatRequest::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

std::optional<std::string> ChatRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The equal-length check comes first, so strncasecmp compares whole names and "Auth" does not
    // match "Authorization".
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

size_t ChatRequest::HeaderCount(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(), [name](const auto& header) {
    return header.first.size() == name.size() &&
           ::strncasecmp(header.first.data(), name.data(), name.size()) == 0;
  });
}

ChatServer::ChatServer(int threads) : ChatServer(0, threads) {}

ChatServer::ChatServer(int port, int threads) {
  // httplib takes ownership of the queue it is handed and deletes it when it stops.
  const size_t pool = static_cast<size_t>(std::max(threads, 1));
  server_.new_task_queue = [pool] { return std::make_unique<httplib::ThreadPool>(pool).release(); };
  auto control = [this](const httplib::Request& req, httplib::Response& res) { Control(req, res); };
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  // The "/_test/" routes are registered before the catch-all POST so that control requests are
  // neither recorded nor answered as chat requests.
  server_.Get("/_test/.*", control);
  server_.Post("/_test/.*", control);
  server_.Post(".*", serve);

  if (port == 0) {
    // A failed bind returns a negative number, which is clamped to 0 so Port() reports failure as
    // 0.
    port_ = std::max(server_.bind_to_any_port("127.0.0.1"), 0);
  } else {
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : 0;
  }
  // Without a bound port no listener thread starts; listener_ stays unjoinable, and the destructor
  // relies on that.
  if (port_ == 0) return;
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only works once the accept loop runs; the socket already queues connections.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ChatServer::~ChatServer() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is set and broadcast before stop(), so requests blocked in Await or a stall
    // provider wake up and let the worker threads finish.
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
  if (listener_.joinable()) listener_.join();
}

std::string ChatServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ChatServer::SetReply(const std::string& table, ChatReply reply) {
  std::vector<ChatReply> series;
  series.push_back(std::move(reply));
  SetReplies(table, std::move(series));
}

void ChatServer::SetReplies(const std::string& table, std::vector<ChatReply> series) {
  // The shared pointers are built before the lock is taken, keeping the critical section short.
  std::vector<std::shared_ptr<const ChatReply>> shared;
  for (ChatReply& reply : series)
    shared.push_back(std::make_shared<const ChatReply>(std::move(reply)));
  std::lock_guard lock(mu_);
  // Clearing the count restarts the series at its first reply. An empty series removes the table's
  // entry, so the default reply serves it.
  served_.erase(table);
  if (shared.empty()) {
    replies_.erase(table);
  } else {
    replies_.insert_or_assign(table, std::move(shared));
  }
}

void ChatServer::SetDefaultReply(ChatReply reply) {
  std::lock_guard lock(mu_);
  default_reply_ = std::make_shared<const ChatReply>(std::move(reply));
}

void ChatServer::Reset() {
  std::lock_guard lock(mu_);
  replies_.clear();
  served_.clear();
  // The default goes back to Meanings. Hold state and unused permits are left as they are.
  default_reply_ = std::make_shared<const ChatReply>();
  requests_.clear();
  ++generation_;
  // Requests still being served keep counting, so the maximum restarts at the current in-flight
  // number rather than 0.
  max_in_flight_ = in_flight_;
}

void ChatServer::Hold(bool on) {
  {
    std::lock_guard lock(mu_);
    hold_ = on;
    // Unused permits are dropped so that a later Hold(true) starts with none.
    if (!on) permits_ = 0;
  }
  changed_.notify_all();
}

void ChatServer::Release(int count) {
  {
    std::lock_guard lock(mu_);
    // Permits accumulate: Release(2) before any request arrives lets the next two held requests
    // pass.
    permits_ += count;
  }
  changed_.notify_all();
}

std::vector<ChatRequest> ChatServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ChatServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

int ChatServer::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

int ChatServer::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

bool ChatServer::WaitForArrivals(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool ChatServer::WaitForInFlight(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // This is exact equality, so waiting for 0 succeeds only once every request, including held
  // ones, has finished.
  return changed_.wait_for(lock, timeout, [&] { return in_flight_ == count; });
}

void ChatServer::Await(std::unique_lock<std::mutex>& lock, const ChatReply& reply) {
  const auto until = ChatRequest::Clock::now() + std::chrono::milliseconds(reply.delay_ms);
  // The first phase sleeps for the delay and ends early only when the server stops. Holding is
  // checked only after the delay.
  changed_.wait_until(lock, until, [&] { return stopping_; });
  // Each waiter that finds a permit consumes exactly one inside the predicate, so Release(n) lets
  // n held requests through.
  changed_.wait(lock, [&] {
    if (stopping_ || !hold_) return true;
    if (permits_ == 0) return false;
    --permits_;
    return true;
  });
}

void ChatServer::Serve(const httplib::Request& req, httplib::Response& res) {
  Asked asked = parseAsked(req.body);
  std::shared_ptr<const ChatReply> shared_reply;
  {
    std::unique_lock lock(mu_);
    ChatRequest record;
    record.method = req.method;
    record.path = req.path;
    for (const auto& [name, value] : req.headers) record.headers.emplace_back(name, value);
    record.body = req.body;
    record.table = asked.table;
    record.arrived = ChatRequest::Clock::now();
    requests_.push_back(std::move(record));
    // The index is valid only while no Reset intervenes; the generation check at finish guards
    // against using it after requests_ was cleared.
    const size_t index = requests_.size() - 1;
    const uint64_t generation = generation_;
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    // Wakes WaitForArrivals callers as soon as the request is recorded, before any delay or hold.
    changed_.notify_all();

    auto it = replies_.find(asked.table);
    if (it != replies_.end()) {
      size_t& served = served_[asked.table];
      // Clamped to the last reply: with a series of two, requests 1, 2 and 3 get replies 0, 1 and
      // 1.
      shared_reply = it->second[std::min(served, it->second.size() - 1)];
      ++served;
    } else {
      shared_reply = default_reply_;
    }
    // The condition-variable waits inside Await release mu_, so other requests and control calls
    // proceed while this one waits.
    Await(lock, *shared_reply);

    if (generation == generation_) requests_[index].finished = ChatRequest::Clock::now();
    --in_flight_;
  }
  // Notified after the lock is released so that WaitForInFlight sees the decremented count.
  changed_.notify_all();

  // The shared pointer keeps this reply alive even if SetReply or Reset replaces it while the
  // answer is written.
  const ChatReply& reply = *shared_reply;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  using Kind = ChatReply::Kind;
  switch (reply.kind) {
    case Kind::kMeanings:
      // The answer is built from the columns of this request, not from any stored reply.
      res.set_content(chatAnswer(meaningsContent(asked.columns)), "application/json");
      break;
    case Kind::kStatus:
      res.status = reply.status;
      res.set_content(reply.text, "application/json");
      break;
    case Kind::kContent:
      res.set_content(chatAnswer(reply.text), "application/json");
      break;
    case Kind::kBody:
      res.set_content(reply.text, "application/json");
      break;
    case Kind::kNoChoices:
      res.set_content("{\"choices\":[],\"object\":\"chat.completion\"}", "application/json");
      break;
    case Kind::kDrop:
      // The length promises more than is sent; returning false closes the connection.
      res.set_content_provider(
          reply.text.size() + 4096, "application/json",
          [partial = reply.text](size_t offset, size_t, httplib::DataSink& sink) {
            // Only the first call writes the partial text. Returning false aborts with the
            // promised length unmet; for an empty text nothing of the body is sent.
            if (offset == 0 && !partial.empty()) sink.write(partial.data(), partial.size());
            return false;
          });
      break;
    case Kind::kStall:
      // The status line and headers go out at once; the body never starts before the
      // stall ends (or the server stops), then the connection closes.
      res.set_chunked_content_provider(
          "application/json", [this, stall_ms = reply.stall_ms](size_t, httplib::DataSink&) {
            // The provider waits on changed_, so the destructor's broadcast ends the stall early.
            std::unique_lock lock(mu_);
            changed_.wait_for(lock, std::chrono::milliseconds(stall_ms), [&] { return stopping_; });
            return false;
          });
      break;
  }
}

void ChatServer::Control(const httplib::Request& req, httplib::Response& res) {
  auto answer = [&res](int status, const std::string& body) {
    res.status = status;
    res.set_content(body + "\n", "application/json");
  };
  // All three counters are read under one lock, so they form a consistent snapshot.
  if (req.method == "GET" && req.path == "/_test/stats") {
    std::lock_guard lock(mu_);
    answer(200, "{\"in_flight\":" + std::to_string(in_flight_) +
                    ",\"max_in_flight\":" + std::to_string(max_in_flight_) +
                    ",\"requests\":" + std::to_string(requests_.size()) + "}");
    return;
  }
  if (req.method == "GET" && req.path == "/_test/requests") {
    // Times are reported in microseconds since the server was constructed; finished_us is null for
    // a request still being served.
    const auto started = started_;
    std::vector<ChatRequest> requests = Requests();
    json::Writer w;
    w.BeginArray();
    for (const ChatRequest& r : requests) {
      w.BeginObject();
      json::WriteMember(w, "arrived_us", micros(r.arrived - started));
      json::WriteMember(w, "body", r.body);
      w.Key("finished_us");
      if (r.finished) {
        w.Int(micros(*r.finished - started));
      } else {
        w.Null();
      }
      w.Key("headers");
      w.BeginArray();
      for (const auto& [name, value] : r.headers) {
        w.BeginArray();
        w.String(name);
        w.String(value);
        w.EndArray();
      }
      w.EndArray();
      json::WriteMember(w, "method", r.method);
      json::WriteMember(w, "path", r.path);
      json::WriteMember(w, "table", r.table);
      w.EndObject();
    }
    w.EndArray();
    answer(200, std::move(w).Finish().value_or("[]"));
    return;
  }
  // Apart from GET stats and GET requests, only POST control paths are accepted.
  if (req.method != "POST") {
    answer(404, "{\"error\":\"unknown control path\"}");
    return;
  }
  if (req.path == "/_test/reset") {
    Reset();
    answer(200, "{}");
    return;
  }
  if (req.path == "/_test/hold" || req.path == "/_test/release") {
    // These initial values are what the handlers use for any field the decoder leaves unset.
    bool on = true;
    int64_t count = 0;
    auto doc = json::Document::Parse(req.body);
    // An unparsable body is turned into a failed Status so that both failures take the same 400
    // path.
    Status read =
        doc ? json::DecodeObject(doc->Root(), {json::Bind("on", on), json::Bind("count", count)})
            : Status(std::unexpected(doc.error()));
    if (!read) {
      answer(400, "{\"error\":\"bad control body\"}");
      return;
    }
    if (req.path == "/_test/hold") {
      Hold(on);
    } else {
      Release(static_cast<int>(count));
    }
    answer(200, "{}");
    return;
  }
  if (req.path == "/_test/reply") {
    ControlReply c;
    auto doc = json::Document::Parse(req.body);
    Status read;
    if (doc) {
      read = json::DecodeObject(
          doc->Root(),
          {json::Bind("table", c.table), json::Bind("kind", c.kind), json::Bind("status", c.status),
           json::Bind("text", c.text), json::Bind("delay_ms", c.delay_ms),
           json::Bind("stall_ms", c.stall_ms), json::Bind("retry_after", c.retry_after)});
      // Presence of the key is tested separately, because c.table alone cannot tell a missing
      // "table" from an empty one.
      c.has_table = doc->Root()["table"].error() == simdjson::SUCCESS;
    }
    std::optional<ChatReply::Kind> kind = kindNamed(c.kind);
    if (!doc || !read || !kind) {
      answer(400, "{\"error\":\"bad control body\"}");
      return;
    }
    // status, delay_ms and stall_ms arrive as int64 and are narrowed to int for ChatReply.
    ChatReply reply{*kind, static_cast<int>(c.status), c.text, static_cast<int>(c.delay_ms)};
    reply.stall_ms = static_cast<int>(c.stall_ms);
    // An empty retry_after adds no header, so a Retry-After header with an empty value cannot be
    // requested this way.
    if (!c.retry_after.empty()) reply.headers.emplace_back("Retry-After", c.retry_after);
    if (c.has_table) {
      SetReply(c.table, std::move(reply));
    } else {
      SetDefaultReply(std::move(reply));
    }
    answer(200, "{}");
    return;
  }
  answer(404, "{\"error\":\"unknown control path\"}");
}

}  // namespace qelva::testing
