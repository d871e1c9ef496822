// The service's settings as the endpoints see them: the configuration and the current AI
// client, changed together; and the endpoint that reads and changes them.
//
// Thread-safe: read and replaced under one lock, so a request sees the old or the new
// settings, never a mix.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "scan/ai_client.h"
#include "store/config.h"
#include "store/secrets.h"

namespace qelva {

// The configuration and the current AI client, changed together under one lock.
class Settings final {
 public:
  // `config_path` is where a change is written back (config.json).
  Settings(Config config, const SecretKey& key, std::string config_path);

  Config snapshot() const;
  std::shared_ptr<const aiClient> client() const;
  std::string model() const;

  // Applies the non-empty AI fields of `changes` (a key holding "..." is a masked key sent
  // back and is ignored) and a sample masking level ("off", "mask", "none"), writes config.json (a
  // failure is not reported) and puts a new client in place, all under the lock. Returns the
  // configuration afterwards.
  Config apply(const Config& changes);

  // Whether `changes` would send the AI key somewhere else: a base address that is not
  // empty and differs from the current one.
  bool movesSecrets(const Config& changes) const;
  // apply, unless `changes` moves secrets (checked under the same lock) while
  // `may_move_secrets` is false: then nothing changes and the answer is nullopt.
  std::optional<Config> applyGuarded(const Config& changes, bool may_move_secrets);

 private:
  const SecretKey& key_;
  const std::string config_path_;
  mutable Mutex mu_;
  Config config_ GUARDED_BY(mu_);
  std::shared_ptr<const aiClient> client_ GUARDED_BY(mu_);

  bool movesSecretsLocked(const Config& changes) const REQUIRES(mu_);
};

aiClient MakeClient(const Config& config);

class AccessGuard;

class SettingsEndpoints final {
 public:
  SettingsEndpoints(Settings& settings, AccessGuard& access)
      : settings_(settings), access_(access) {}

  // GET /api/settings → 200 Config with the AI key masked. POST /api/settings, body Config:
  // applies its non-empty AI fields and sample masking level as Settings::apply does, then
  // answers as GET; a body that does not decode changes nothing. A new AI base address
  // takes the access token: without it, 401 {"error": "修改 AI Base URL 需要访问令牌", …}
  // as AccessGuard::Demand answers, and nothing changes.
  void settings(const httplib::Request& req, httplib::Response& res);

 private:
  Settings& settings_;
  AccessGuard& access_;
};

}  // namespace qelva
