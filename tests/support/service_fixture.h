// A whole service (settings, store, routes, server) on a free loopback port with a
// temporary data directory, for tests that talk to it over HTTP.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "api/endpoints.h"
#include "base/files.h"
#include "http/http.h"
#include "store/config.h"
#include "store/secrets.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace qelva::testing {

// Builds one whole service inside a temporary directory and serves it on a background thread. The
// constructor makes each part from the ones before it: store and settings from the shared key, the
// access guard, endpoints over all three, then a router and a server bound to a system-picked
// port. Any failed step aborts the test process. The destructor stops the server before joining
// its thread.
class ServiceFixture {
 public:
  // `access`: kToken stands for a service beyond loopback (or QELVA_ACCESS_TOKEN=required).
  explicit ServiceFixture(Config config = {}, std::string allowed_origins = "",
                          AccessOptions access = {}) {
    // The given host and data directory are always replaced, so every fixture stays on loopback
    // and inside its own temporary directory.
    config.Host = "127.0.0.1";
    config.DataDir = dir_.file("data");
    if (config.AIModel.empty()) config.AIModel = "deepseek-chat";
    (void)MakeDirs(config.DataDir);
    store_ = std::make_unique<Store>(config.DataDir, key_);
    settings_ = std::make_unique<Settings>(config, key_, dir_.file("config.json"));
    if (access.token_path.empty()) access.token_path = dir_.file("data/access_token");
    if (access.cookie_name.empty()) access.cookie_name = "qelva_token_test";
    access_ = std::make_unique<AccessGuard>(std::move(access));
    // Token mode with no readable token aborts here, before any route is registered.
    if (access_->Mode() == AccessMode::kToken && !access_->Token()) std::abort();
    endpoints_ = std::make_unique<Endpoints>(*settings_, *store_, *access_);
    Router router;
    if (!endpoints_->registerRoutes(router)) std::abort();
    server_ = std::make_unique<Server>(std::move(router), allowed_origins, access_.get());
    // Port "0" lets the system pick a free port; Bind returns the one chosen.
    auto port = server_->Bind("127.0.0.1", "0");
    if (!port) std::abort();
    port_ = *port;
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~ServiceFixture() {
    // Stop must come first, or join would wait on a Serve that never returns.
    server_->Stop();
    thread_.join();
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }
  int port() const { return port_; }
  Store& store() { return *store_; }
  Settings& settings() { return *settings_; }
  AccessGuard& access() { return *access_; }
  const TempDir& dir() const { return dir_; }
  std::string DataFile(const std::string& name) const { return dir_.file("data/" + name); }

 private:
  // The directory and key are declared before the parts built from them, so they are made first
  // and destroyed last.
  TempDir dir_;
  SecretKey key_ = SecretKey::FromSecret("service-test");
  std::unique_ptr<Store> store_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<AccessGuard> access_;
  std::unique_ptr<Endpoints> endpoints_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace qelva::testing
