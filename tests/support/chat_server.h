// A chat-completion server for tests: a real HTTP server on 127.0.0.1 that answers every
// POST the way a provider would, recognises the table by the "table_name" inside the user
// message, and records each request with its arrival and finish time.
//
// By default a table's answer gives every column the meaning "含义:<column>". A reply set
// for a table name (or as the default) can instead answer with another status, other
// content, no choices, a broken-off body, or after a delay. Requests can also be held
// until the test releases them, which makes "how many are in flight" observable without
// relying on timing.
//
// Control from another process: the same settings are reachable over HTTP under "/_test/"
// (see chat_server_main.cpp); those requests are not recorded.
//
// Thread-safe: every method may be called while requests are being served.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qelva::testing {

// How the server answers one table's request.
struct ChatReply {
  enum class Kind {
    kMeanings,   // 200; content {"fields": {<column>: "含义:<column>"}} for the request's columns
    kStatus,     // `status` with `text` as the whole body
    kContent,    // 200; `text` as choices[0].message.content
    kBody,       // 200; `text` as the whole body
    kNoChoices,  // 200; {"choices":[]}
    kDrop,       // 200 announcing a body longer than `text`; sends `text`, then closes
    kStall,      // 200 and its headers, then no byte for `stall_ms`, then closes
  };
  Kind kind = Kind::kMeanings;
  int status = 200;
  std::string text;
  int delay_ms = 0;  // waited after arrival, before answering
  int stall_ms = 0;  // kStall: how long the body stays silent
  std::vector<std::pair<std::string, std::string>> headers = {};  // added to the answer

  static ChatReply Meanings() { return {}; }
  static ChatReply Status(int status, std::string body) {
    return {Kind::kStatus, status, std::move(body)};
  }
  static ChatReply Content(std::string content) {
    return {Kind::kContent, 200, std::move(content)};
  }
  static ChatReply Body(std::string body) { return {Kind::kBody, 200, std::move(body)}; }
  static ChatReply NoChoices() { return {Kind::kNoChoices, 200, {}}; }
  static ChatReply Drop(std::string partial_body) {
    return {Kind::kDrop, 200, std::move(partial_body)};
  }
  static ChatReply Stall(int ms) {
    ChatReply reply{Kind::kStall, 200, {}};
    reply.stall_ms = ms;
    return reply;
  }
  ChatReply WithHeader(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  ChatReply Delayed(int ms) && {
    delay_ms = ms;
    return std::move(*this);
  }
};

// One request as it arrived.
struct ChatRequest {
  using Clock = std::chrono::steady_clock;

  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string table;  // "table_name" of the user message; empty when it has none
  Clock::time_point arrived;
  // When the answer was decided and about to be written (after any delay or hold);
  // unset while the request is still being served.
  std::optional<Clock::time_point> finished;

  // The first header of that name, compared regardless of case; unset when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // How many headers of that name arrived.
  size_t HeaderCount(std::string_view name) const;
};

class ChatServer final {
 public:
  // Starts listening on 127.0.0.1 at a port the system picks; `threads` bounds how many
  // requests are served at once.
  explicit ChatServer(int threads = 64);
  // A fixed port instead (0 picks one). Port() is 0 when the port could not be bound.
  ChatServer(int port, int threads);
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;
  ~ChatServer();  // releases held requests, stops and joins

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string BaseURL() const;

  // The reply for requests about `table`; the default reply serves every other table.
  void SetReply(const std::string& table, ChatReply reply);
  void SetDefaultReply(ChatReply reply);
  // A series for `table`: its first request gets the first reply, the next the second,
  // and every request after the last gets the last (429 then 200: {Status(429, …),
  // Meanings()}). Replaces a reply set by SetReply for the table.
  void SetReplies(const std::string& table, std::vector<ChatReply> series);
  // Forgets the recorded requests, the in-flight maximum and every reply set.
  void Reset();

  // While holding, each arriving request waits until released; Hold(false) lets every
  // waiting and later request through.
  void Hold(bool on);
  // Lets `count` held requests (present or future) through.
  void Release(int count);

  std::vector<ChatRequest> Requests() const;
  size_t RequestCount() const;
  int InFlight() const;
  int MaxInFlight() const;  // the most requests served at once since start or Reset

  // Wait until at least `count` requests have arrived / exactly `count` are in flight;
  // false when the time ran out first.
  bool WaitForArrivals(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForInFlight(int count, std::chrono::milliseconds timeout) const;

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  void Control(const httplib::Request& req, httplib::Response& res);
  // Blocks until the request may be answered. REQUIRES: mu_ held by `lock`.
  void Await(std::unique_lock<std::mutex>& lock, const ChatReply& reply);

  const ChatRequest::Clock::time_point started_ = ChatRequest::Clock::now();
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  // Shared so that a large reply is not copied under the lock for every request.
  std::map<std::string, std::vector<std::shared_ptr<const ChatReply>>> replies_;
  std::map<std::string, size_t> served_;  // requests answered per table with a series
  std::shared_ptr<const ChatReply> default_reply_ = std::make_shared<const ChatReply>();
  std::vector<ChatRequest> requests_;
  uint64_t generation_ = 0;  // one more on every Reset, so a request begun before it
                             // does not touch the records after it
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  bool hold_ = false;
  int permits_ = 0;
  bool stopping_ = false;
};

}  // namespace qelva::testing
