// The HTTP server: one thread per connection, every request through the cross-site
// guard, the access-token guard and then the router.
//
// Thread-safe: Stop may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/access.h"
#include "http/router.h"

namespace qelva {

// One HTTP/1.1 server. Every connection runs on its own thread, so a slow request never
// holds up another; there are no read, write or idle time-outs. Every request, whatever
// its method, passes the cross-site guard, then the access guard when there is one, and
// then reaches the router. Request bodies are read whole before the handler runs.
class Server final {
 public:
  // `allowed_origins`: the comma-separated list of origins that pass the guard.
  // `access`, when given, must outlive the server.
  Server(Router router, std::string_view allowed_origins, AccessGuard* access = nullptr);
  ~Server();  // stops and waits for Serve to return
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host + ":" + port, the two joined as they stand ("" host: every local
  // address; "0" port: a free one). Returns the bound port. Fails with the reason, e.g.
  // "listen tcp 127.0.0.1:5000: bind: address already in use" or "listen tcp: lookup
  // tcp/abc: unknown port".
  [[nodiscard]] Result<int> Bind(std::string_view host, std::string_view port);

  // Serves on the bound socket until Stop() (then succeeds) or until accepting fails.
  [[nodiscard]] Status Serve();

  // Bind, then Serve.
  [[nodiscard]] Status Listen(std::string_view host, std::string_view port);

  // Closes the listener and every open connection. Serve returns once the requests in
  // progress have ended. Safe from any thread, also before Serve has started.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelva
