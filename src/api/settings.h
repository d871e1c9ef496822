// The service's settings as the endpoints see them: the configuration and the current AI
// client, changed together.
//
// Thread-safe: read and replaced under one lock, so a request sees the old or the new
// settings, never a mix.
#pragma once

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

  Config Snapshot() const;
  std::shared_ptr<const aiClient> Client() const;
  std::string Model() const;

  // Applies the non-empty AI fields of `changes` (a key holding "..." is a masked key sent
  // back and is ignored) and a sample masking level ("off", "mask", "none"), writes config.json (a
  // failure is not reported) and puts a new client in place, all under the lock. Returns the
  // configuration afterwards.
  Config Apply(const Config& changes);

  // Whether `changes` would send the AI key somewhere else: a base address that is not
  // empty and differs from the current one.
  bool MovesSecrets(const Config& changes) const;
  // Apply, unless `changes` moves secrets (checked under the same lock) while
  // `may_move_secrets` is false: then nothing changes and the answer is nullopt.
  std::optional<Config> ApplyGuarded(const Config& changes, bool may_move_secrets);

 private:
  const SecretKey& key_;
  const std::string config_path_;
  mutable Mutex mu_;
  Config config_ GUARDED_BY(mu_);
  std::shared_ptr<const aiClient> client_ GUARDED_BY(mu_);

  bool MovesSecretsLocked(const Config& changes) const REQUIRES(mu_);
};

aiClient MakeClient(const Config& config);

}  // namespace qelva
