#include "api/settings.h"

#include <optional>

#include "http/access.h"
#include "http/answers.h"
#include "scan/masking.h"

namespace qelva {

Settings::Settings(Config config, const SecretKey& key, std::string config_path)
    : key_(key),
      config_path_(std::move(config_path)),
      config_(std::move(config)),
      client_(std::make_shared<const aiClient>(MakeClient(config_))) {}

Config Settings::snapshot() const {
  MutexLock lock(mu_);
  return config_;
}

std::shared_ptr<const aiClient> Settings::client() const {
  MutexLock lock(mu_);
  return client_;
}

std::string Settings::model() const {
  MutexLock lock(mu_);
  return config_.AIModel;
}

Config Settings::apply(const Config& changes) { return *applyGuarded(changes, true); }

bool Settings::movesSecrets(const Config& changes) const {
  MutexLock lock(mu_);
  return movesSecretsLocked(changes);
}

bool Settings::movesSecretsLocked(const Config& changes) const {
  return !changes.AIBaseURL.empty() && changes.AIBaseURL != config_.AIBaseURL;
}

std::optional<Config> Settings::applyGuarded(const Config& changes, bool may_move_secrets) {
  MutexLock lock(mu_);
  if (!may_move_secrets && movesSecretsLocked(changes)) return std::nullopt;
  if (!changes.AIKey.empty() && changes.AIKey.find("...") == std::string::npos) {
    config_.AIKey = changes.AIKey;
  }
  if (!changes.AIModel.empty()) config_.AIModel = changes.AIModel;
  if (!changes.AIBaseURL.empty()) config_.AIBaseURL = changes.AIBaseURL;
  if (!changes.SystemPrompt.empty()) config_.SystemPrompt = changes.SystemPrompt;
  // "off" (or any unknown level) turns masking off; an absent key leaves it as it is.
  if (!changes.SampleMaskLevel.empty()) {
    const SampleMasking level = ParseSampleMasking(changes.SampleMaskLevel);
    config_.SampleMaskLevel = level == SampleMasking::kOff ? "" : SampleMaskingName(level);
  }
  // The change stays in effect for this run even when the file cannot be written.
  (void)saveConfig(config_, key_, config_path_);
  client_ = std::make_shared<const aiClient>(MakeClient(config_));
  return config_;
}

// The configuration's test knobs shorten the client's patience (see AIPatienceKnobs).
aiClient MakeClient(const Config& config) {
  aiClient client{config.AIKey, config.AIBaseURL, config.AIModel, config.SystemPrompt, {}};
  const AIPatienceKnobs& knobs = config.ai_patience;
  if (knobs.connect_timeout_ms) {
    client.patience.connect_timeout = std::chrono::milliseconds(*knobs.connect_timeout_ms);
  }
  if (knobs.idle_timeout_s)
    client.patience.idle_timeout = std::chrono::seconds(*knobs.idle_timeout_s);
  if (knobs.backoff_ms) client.patience.backoff_base = std::chrono::milliseconds(*knobs.backoff_ms);
  if (knobs.max_wait_ms) {
    client.patience.longest_wait = std::chrono::milliseconds(*knobs.max_wait_ms);
  }
  return client;
}

namespace {

constexpr std::string_view kMovesSecretsText = "修改 AI Base URL 需要访问令牌";

}  // namespace

void SettingsEndpoints::settings(const httplib::Request& req, httplib::Response& res) {
  Config current;
  if (req.method == "POST") {
    Config changes;
    // An undecodable body changes nothing and writes nothing.
    if (json::DecodeFirstValue(req.body, changes)) {
      // A new base address receives the stored AI key with the next request, so it takes
      // the token even where nothing else does. The check is made again under the
      // settings lock, in case the address changed in between.
      bool may_move = false;
      if (settings_.movesSecrets(changes)) {
        if (!access_.Demand(req, res, kMovesSecretsText)) return;
        may_move = true;
      }
      std::optional<Config> applied = settings_.applyGuarded(changes, may_move);
      if (!applied) {
        if (!access_.Demand(req, res, kMovesSecretsText)) return;
        applied = settings_.applyGuarded(changes, true);
      }
      current = std::move(*applied);
    } else {
      current = settings_.snapshot();
    }
  } else {
    current = settings_.snapshot();
  }
  current.AIKey = MaskKey(current.AIKey);
  writeJSON(res, 200, current);
}

}  // namespace qelva
