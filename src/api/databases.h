// Endpoints of a saved connection's server: the databases it holds.
//
// Thread-safe: see Services.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <tuple>

#include "api/services.h"

namespace qelva {

// ?conn_id=N
struct DatabaseListRequest {
  int64_t conn_id = 0;
};
inline constexpr std::tuple kDatabaseListRequestFields{
    Field{"conn_id", &DatabaseListRequest::conn_id}};

class DatabaseEndpoints final {
 public:
  explicit DatabaseEndpoints(Services& services) : services_(services) {}

  // GET /api/databases, DatabaseListRequest (query) → 200 [name…] as the server lists
  // them; 404 {"error": "连接不存在"}; 400 {"error"} with the driver's text when the
  // server cannot be reached or the SQLite file is refused.
  void listDatabases(const httplib::Request& req, httplib::Response& res);

 private:
  Services& services_;
};

}  // namespace qelva
