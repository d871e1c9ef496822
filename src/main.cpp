// Qelva's entry point: derive the stored-secret key, load the configuration, create the
// store and the AI client, register the routes, log the start line and serve until the
// listener fails.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "api/handler.h"
#include "base/files.h"
#include "http/http.h"
#include "store/config.h"
#include "store/secrets.h"
#include "store/store.h"

namespace {

constexpr std::string_view kVersion = "dev";

// One log line on standard error, behind the local date and time.
void Log(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main() {
  using namespace qelva;

  const SecretKey key = SecretKey::FromEnvironment();
  const Config config = loadConfig(key, Env);
  // Private to the owner: it holds connections, comments and sample rows. A failure shows
  // up in the store's writes.
  (void)MakeDirs(config.DataDir, 0700);

  Store store(config.DataDir, key);
  RemoveAbandonedTempFiles("config.json");
  Settings settings(config, key, "config.json");
  handler endpoints(settings, store);

  Router router;
  if (auto s = endpoints.Register(router); !s) {
    Log(s.error().message);
    return 1;
  }

  const std::string address = config.Host + ":" + config.Port;
  Log("Qelva " + std::string(kVersion) + " 启动: http://" + address + "  data=" + config.DataDir);

  Server server(std::move(router), Env("QELVA_ALLOWED_ORIGINS"));
  const Status served = server.Listen(config.Host, config.Port);
  Log(served ? "server stopped" : served.error().message);
  return 1;
}
