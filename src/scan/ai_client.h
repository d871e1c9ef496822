// The chat-completion client that proposes a short Chinese meaning for every column.
//
// Thread-safe: an aiClient is immutable once built; the settings endpoint replaces the
// current client whole, and a scan keeps the client it took to its end. Its methods may
// run on any number of threads at once.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "store/records.h"
#include "store/store.h"

namespace qelva {

struct aiClient {
  std::string APIKey;   // bearer token; empty means inference is not configured
  std::string BaseURL;  // "/v1/chat/completions" is appended as it stands
  std::string Model;
  std::string Prompt;  // the system message

  // Asks for the meanings of every table's columns, one request per table, at most five
  // in flight. Fails only when APIKey is empty ("未配置 AI API Key", nothing is sent); a
  // table whose request failed maps to {"_error": <message>}. Tables that share a name
  // share one entry, holding whichever result was stored last.
  [[nodiscard]] Result<TableMeanings> InferComments(const Schema& schema) const;

  // One chat-completion exchange for one table: column name -> meaning. Fails with the
  // HTTP client's text when no answer arrives, "AI 请求失败: <body>" for a status other
  // than 200, the JSON reader's text for an answer of the wrong shape, "AI 返回为空" for
  // an answer without choices and "AI 返回解析失败: <reader error>; raw=<content>" for
  // content that is not {"fields": {...}}. The database name is not used.
  [[nodiscard]] Result<std::map<std::string, std::string>> inferTable(const std::string& database,
                                                                      const Table& table) const;
};

// Reads one chat-completion answer: the meanings under choices[0].message.content's
// "fields", or the error text a failed answer gives (see inferTable).
[[nodiscard]] Result<std::map<std::string, std::string>> ReadChatAnswer(int status,
                                                                        const std::string& body);

}  // namespace qelva
