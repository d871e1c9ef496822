// Endpoints of the saved connections: the list, saving, testing and deleting one, and the
// built-in demo database. Passwords never leave the service: every answer carries a
// connection with its password cleared.
//
// Thread-safe: see Services.
#pragma once

#include <httplib.h>

#include "api/services.h"

namespace qelva {

class ConnectionEndpoints final {
 public:
  explicit ConnectionEndpoints(Services& services) : services_(services) {}

  // GET /api/connections → 200 [Connection…].
  void listConns(const httplib::Request& req, httplib::Response& res);

  // POST /api/connections/save, body Connection (id 0 adds one; an empty password keeps
  // the stored one; an empty db_type is "mysql"; a SQLite connection keeps only its path,
  // a server connection no path) → 200 Connection as stored; 400 {"error"} for a body
  // that is not a connection or a SQLite file outside the allowed folders; 500 {"error"}
  // when the store fails.
  void saveConn(const httplib::Request& req, httplib::Response& res);

  // POST /api/connections/test, body Connection (what could be read; an empty password
  // of a saved id is the stored one) → 200 {"ok": "连接成功"}; 400 {"error"} with the
  // driver's text when the server cannot be reached or the file is refused.
  void testConn(const httplib::Request& req, httplib::Response& res);

  // POST /api/connections/delete, IdRequest (form) → 200 {"ok": "deleted"}; 500 {"error"}
  // when the store fails.
  void deleteConn(const httplib::Request& req, httplib::Response& res);

  // POST /api/connections/demo → 200 Connection: the connection to the demo database
  // (written on first use), or the one added before; 500 {"error"} when it cannot be
  // written or stored.
  void addDemoConn(const httplib::Request& req, httplib::Response& res);

 private:
  Services& services_;
};

}  // namespace qelva
