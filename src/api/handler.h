// The endpoint methods of the JSON API and the route table that binds them.
//
// Thread-safe: every request runs on its own thread. The store serialises its own
// operations; the AI settings and the current client are read and replaced under the
// settings lock, so a request sees the old or the new settings, never a mix.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "scan/ai_client.h"
#include "store/config.h"
#include "store/secrets.h"
#include "api/web_app.h"
#include "http/http.h"
#include "store/store.h"

namespace qelva {

// The configuration and the current AI client, changed together under one lock.
class Settings final {
 public:
  // `config_path` is where a change is written back (config.json).
  Settings(Config config, const SecretKey& key, std::string config_path);

  Config Snapshot() const;
  std::shared_ptr<const aiClient> Client() const;
  std::string Model() const;

  // Applies the non-empty AI fields of `changes` (a key holding "..." is a masked key sent
  // back and is ignored), writes config.json (a failure is not reported) and puts a new
  // client in place, all under the lock. Returns the configuration afterwards.
  Config Apply(const Config& changes);

 private:
  const SecretKey& key_;
  const std::string config_path_;
  mutable std::mutex mu_;
  Config config_;                           // GUARDED_BY(mu_)
  std::shared_ptr<const aiClient> client_;  // GUARDED_BY(mu_)
};

aiClient MakeClient(const Config& config);

// The endpoint methods; each answers one request with writeJSON (or serveFile).
class handler final {
 public:
  handler(Settings& settings, Store& store) : settings_(settings), store_(store) {}

  // Registers the API routes and then the browser application at "/".
  [[nodiscard]] Status Register(Router& router);

  void settings(const httplib::Request& req, httplib::Response& res);

  void listConns(const httplib::Request& req, httplib::Response& res);
  void saveConn(const httplib::Request& req, httplib::Response& res);
  void testConn(const httplib::Request& req, httplib::Response& res);
  void deleteConn(const httplib::Request& req, httplib::Response& res);

  void listDatabases(const httplib::Request& req, httplib::Response& res);
  void scan(const httplib::Request& req, httplib::Response& res);

  void listScans(const httplib::Request& req, httplib::Response& res);
  void getSchema(const httplib::Request& req, httplib::Response& res);

  void getComments(const httplib::Request& req, httplib::Response& res);
  void saveComment(const httplib::Request& req, httplib::Response& res);

  void diffSchema(const httplib::Request& req, httplib::Response& res);
  void exportHTML(const httplib::Request& req, httplib::Response& res);
  void exportMarkdown(const httplib::Request& req, httplib::Response& res);

 private:
  // The scan named by the rest of the request path after `prefix`, or a 404 answer.
  std::optional<StoredScan> exportedScan(const httplib::Request& req, std::string_view prefix,
                                         httplib::Response& res);
  // DataDir/exports/<scan id>.
  std::string exportDir(int64_t scan_id) const;

  Settings& settings_;
  Store& store_;
};

}  // namespace qelva
