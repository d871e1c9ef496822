/*
 * Settings keeps the current Config together with an AI client built from it; Snapshot, Client and
 * Model read them under mu_, so each caller gets a copy or a shared pointer. Register attaches the
 * routes in order and returns the first failure.
 */
#include "handler.h"

namespace qelva {

Settings::Settings(Config config, const SecretKey& key, std::string config_path)
    : key_(key),
      config_path_(std::move(config_path)),
      config_(std::move(config)),
      client_(std::make_shared<const aiClient>(MakeClient(config_))) {}

Config Settings::Snapshot() const {
  std::lock_guard lock(mu_);
  return config_;
}

std::shared_ptr<const aiClient> Settings::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

std::string Settings::Model() const {
  std::lock_guard lock(mu_);
  return config_.AIModel;
}

aiClient MakeClient(const Config& config) {
  return aiClient{config.AIKey, config.AIBaseURL, config.AIModel, config.SystemPrompt};
}

Status handler::Register(Router& router) {
  const std::pair<const char*, Handler> routes[] = {
      {"/api/health", health},
      {"/", serveWebApp},
  };
  for (const auto& [pattern, fn] : routes) {
    // Later routes are not registered once one fails.
    if (auto s = router.Handle(pattern, fn); !s) return s;
  }
  return {};
}

}  // namespace qelva
