// The JSON API: one class of endpoints per resource (settings, connections, databases,
// scans, jobs, comments, documents), each endpoint documented in its class with its
// request, its answers and their status codes, and the one route table that binds them
// (routes.cpp).
//
//   Endpoints endpoints(settings, store, access);
//   Router router;
//   if (auto s = endpoints.registerRoutes(router); !s) return s;
//
// Thread-safe: every request runs on its own thread. The store serialises its own
// operations; the AI settings and the current client are read and replaced under the
// settings lock, so a request sees the old or the new settings, never a mix.
#pragma once

#include "api/comments.h"
#include "api/connections.h"
#include "api/databases.h"
#include "api/documents.h"
#include "api/jobs.h"
#include "api/scans.h"
#include "api/services.h"
#include "api/settings.h"

namespace qelva {

class Endpoints final {
 public:
  // `access` decides who may change where secrets go and answers the login. All three
  // must outlive the endpoints.
  Endpoints(Settings& settings, Store& store, AccessGuard& access)
      : services_{settings, store, access, jobs_} {}
  Endpoints(const Endpoints&) = delete;
  Endpoints& operator=(const Endpoints&) = delete;

  // Registers the API routes, the login and then the browser application at "/". Fails,
  // as Router::Handle does, only when a pattern is registered twice.
  [[nodiscard]] Status registerRoutes(Router& router);

 private:
  JobRegistry jobs_;
  Services services_;
  SettingsEndpoints settings_{services_.settings, services_.access};
  ConnectionEndpoints connections_{services_};
  DatabaseEndpoints databases_{services_};
  ScanEndpoints scans_{services_};
  JobEndpoints jobs_endpoints_{services_};
  CommentEndpoints comments_{services_};
  DocumentEndpoints documents_{services_};
};

}  // namespace qelva
