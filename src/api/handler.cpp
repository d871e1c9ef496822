/*
 * Keeps the AI settings and serves the JSON API's settings, connections, scans and comments
 * endpoints. Settings holds the configuration and one shared, immutable aiClient, and reads or
 * replaces both under `mu_`: readers get a copy of the configuration or share the current client,
 * and Apply merges changes, saves them and builds a new client. `handler` binds its endpoint
 * methods into the router. Each endpoint reads the request, calls the store and answers JSON
 * through writeJSON, writeError or writeOk. Secrets are removed from answer copies only: the key
 * goes through MaskKey and passwords are cleared.
 */
#include "api/handler.h"

namespace qelva {

// The client is built from `config_`, the member, because the `config` parameter has already been
// moved from.
Settings::Settings(Config config, const SecretKey& key, std::string config_path)
    : key_(key),
      config_path_(std::move(config_path)),
      config_(std::move(config)),
      client_(std::make_shared<const aiClient>(MakeClient(config_))) {}

Config Settings::Snapshot() const {
  std::lock_guard lock(mu_);
  return config_;
}

// The caller gets its own shared owner, so a client in use stays alive after Apply replaces
// `client_`.
std::shared_ptr<const aiClient> Settings::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

std::string Settings::Model() const {
  std::lock_guard lock(mu_);
  return config_.AIModel;
}

// An empty field, or a key that contains "...", leaves the stored value unchanged. The merged
// configuration is returned under the same lock, so it matches the client built here.
Config Settings::Apply(const Config& changes) {
  std::lock_guard lock(mu_);
  if (!changes.AIKey.empty() && changes.AIKey.find("...") == std::string::npos) {
    config_.AIKey = changes.AIKey;
  }
  if (!changes.AIModel.empty()) config_.AIModel = changes.AIModel;
  if (!changes.AIBaseURL.empty()) config_.AIBaseURL = changes.AIBaseURL;
  if (!changes.SystemPrompt.empty()) config_.SystemPrompt = changes.SystemPrompt;
  // The change stays in effect for this run even when the file cannot be written.
  (void)saveConfig(config_, key_, config_path_);
  // Callers that took the old client keep it until they drop it. Only later calls to Client see
  // this one.
  client_ = std::make_shared<const aiClient>(MakeClient(config_));
  return config_;
}

aiClient MakeClient(const Config& config) {
  return aiClient{config.AIKey, config.AIBaseURL, config.AIModel, config.SystemPrompt};
}

// Registers health first, then the table in order, then "/" last. It stops at the first failing
// Handle and returns that status. Routes registered before the failure stay in the router.
Status handler::Register(Router& router) {
  using Method = void (handler::*)(const httplib::Request&, httplib::Response&);
  struct Route {
    const char* pattern;
    Method method;
  };
  // The route table, in registration order; the browser application comes last.
  const Route routes[] = {
      {"/api/settings", &handler::settings},
      {"/api/connections", &handler::listConns},
      {"/api/connections/save", &handler::saveConn},
      {"/api/connections/test", &handler::testConn},
      {"/api/connections/delete", &handler::deleteConn},
      {"/api/databases", &handler::listDatabases},
      {"/api/scan", &handler::scan},
      {"/api/scans", &handler::listScans},
      {"/api/schema", &handler::getSchema},
      {"/api/diff", &handler::diffSchema},
      {"/api/comments", &handler::getComments},
      {"/api/comments/save", &handler::saveComment},
      {"/api/export/html/", &handler::exportHTML},
      {"/api/export/markdown/", &handler::exportMarkdown},
  };
  if (auto s = router.Handle("/api/health", health); !s) return s;
  for (const Route& route : routes) {
    const Method method = route.method;
    // Captures `this`, so the handler must outlive the router. The member pointer is copied per
    // route, so each lambda calls its own method.
    auto bound = [this, method](const httplib::Request& req, httplib::Response& res) {
      (this->*method)(req, res);
    };
    if (auto s = router.Handle(route.pattern, bound); !s) return s;
  }
  return router.Handle("/", serveWebApp);
}

// ---- Settings -----------------------------------------------------------------------

void handler::settings(const httplib::Request& req, httplib::Response& res) {
  Config current;
  // Any method other than POST, and a POST whose body cannot be decoded, only read the settings.
  if (req.method == "POST") {
    Config changes;
    // An undecodable body changes nothing and writes nothing.
    if (json::DecodeFirstValue(req.body, changes)) {
      current = settings_.Apply(changes);
    } else {
      current = settings_.Snapshot();
    }
  } else {
    current = settings_.Snapshot();
  }
  // Only this answer copy is masked. `settings_` keeps the full key.
  current.AIKey = MaskKey(current.AIKey);
  writeJSON(res, 200, current);
}

// ---- Connections --------------------------------------------------------------------

void handler::listConns(const httplib::Request&, httplib::Response& res) {
  auto conns = store_.ListConns();
  for (auto& c : conns) c.Password.clear();
  writeJSON(res, 200, conns);
}

void handler::saveConn(const httplib::Request& req, httplib::Response& res) {
  Connection conn;
  if (auto s = json::DecodeFirstValue(req.body, conn); !s) {
    writeError(res, 400, s.error().message);
    return;
  }
  // A connection saved without a type is stored as "mysql".
  if (conn.DBType.empty()) conn.DBType = "mysql";
  // When an existing connection is edited without a password, the stored one is kept. An ID with
  // no stored connection keeps the empty password.
  if (conn.ID != 0 && conn.Password.empty()) {
    if (auto stored = store_.GetConn(conn.ID)) conn.Password = stored->Password;
  }
  if (auto s = store_.SaveConn(conn); !s) {
    writeError(res, 500, s.error().message);
    return;
  }
  // The password is cleared only after saving, so the store gets it and the answer does not carry
  // it.
  conn.Password.clear();
  writeJSON(res, 200, conn);
}

void handler::deleteConn(const httplib::Request& req, httplib::Response& res) {
  if (auto s = store_.DeleteConn(ParseID(FormValue(req, "id"))); !s) {
    writeError(res, 500, s.error().message);
    return;
  }
  writeOk(res, "deleted");
}

// ---- Scans --------------------------------------------------------------------------

void handler::listScans(const httplib::Request& req, httplib::Response& res) {
  writeJSON(res, 200, store_.ListScans(ParseID(QueryValue(req, "conn_id"))));
}

namespace {

// The schema answer: conn_id, database, tables.
struct SchemaAnswer {
  // A reference into the caller's schema. The answer must be written before that schema goes away,
  // as getSchema does in one expression.
  int64_t conn_id;
  const Schema& schema;
};

void Write(json::Writer& w, const SchemaAnswer& a) {
  w.BeginObject();
  w.Key("conn_id");
  w.Int(a.conn_id);
  w.Key("database");
  w.String(a.schema.Database);
  w.Key("tables");
  json::Write(w, a.schema.Tables);
  w.EndObject();
}

}  // namespace

// A missing scan gives 404. Any stored scan answers 200, even when its schema text decodes only in
// part.
void handler::getSchema(const httplib::Request& req, httplib::Response& res) {
  auto scan = store_.GetScan(ParseID(QueryValue(req, "scan_id")));
  if (!scan) {
    writeError(res, 404, "未找到");
    return;
  }
  Schema schema;
  (void)json::DecodeTaken(std::move(scan->SchemaJSON), schema);  // what could be read is used
  writeJSON(res, 200, SchemaAnswer{scan->ConnID, schema});
}

// ---- Comments -----------------------------------------------------------------------

void handler::getComments(const httplib::Request& req, httplib::Response& res) {
  const auto scan = store_.GetScan(ParseID(QueryValue(req, "scan_id")));
  if (!scan) {
    writeError(res, 404, "未找到");
    return;
  }
  // Keyed "table.column", so table "users" and column "email" give "users.email". The store's own
  // key is not used. A later comment with the same table and column replaces the earlier one.
  std::map<std::string, Comment> answer;
  for (auto& [key, comment] : store_.GetComments(scan->ConnID, scan->Database)) {
    answer.insert_or_assign(comment.Table + "." + comment.Column, std::move(comment));
  }
  writeJSON(res, 200, answer);
}

namespace {

struct CommentSave {
  // Starts at 0, so a body without conn_id sends 0 to the store.
  int64_t conn_id = 0;
  std::string database, table, column, comment;
};

Status Decode(json::Value v, CommentSave& s) {
  return json::DecodeObject(v, {json::Bind("conn_id", s.conn_id),
                                json::Bind("database", s.database), json::Bind("table", s.table),
                                json::Bind("column", s.column), json::Bind("comment", s.comment)});
}

}  // namespace

// Whatever the body holds, including defaults from an undecodable one, is passed to
// SaveUserComment. Only the store's refusal gives an error answer.
void handler::saveComment(const httplib::Request& req, httplib::Response& res) {
  CommentSave body;
  (void)json::DecodeFirstValue(req.body, body);  // the body is not validated
  // A comment that could not be stored is reported, so the page does not show it as saved.
  if (auto s = store_.SaveUserComment(body.conn_id, body.database, body.table, body.column,
                                      body.comment);
      !s) {
    writeError(res, 500, s.error().message);
    return;
  }
  writeOk(res, "saved");
}

}  // namespace qelva
