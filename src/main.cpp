// Qelva's entry point: derive the stored-secret key, load the configuration, create the
// store and the AI client, decide whether the API needs the access token, register the
// routes, log the start line (and the login address) and serve until the listener fails.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "api/endpoints.h"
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

// The machine's name, for a login address when the service listens on every address.
std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The cookie of one service: named after its port, so that services on other ports of
// the same machine (which share the browser's cookies) keep their own.
std::string CookieName(std::string_view port) {
  std::string name = "qelva_token_";
  for (const char c : port) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    name += plain ? c : '_';
  }
  return name;
}

}  // namespace

int main() {
  using namespace qelva;

  const Environment env = ReadEnvironment();
  const SecretKey key = SecretKey::FromSecret(env.secret);
  const Config config = loadConfig(key, env);
  // Private to the owner: it holds connections, comments and sample rows. A failure shows
  // up in the store's writes.
  (void)MakeDirs(config.DataDir, 0700);

  Store store(config.DataDir, key);
  RemoveAbandonedTempFiles("config.json");
  Settings settings(config, key, "config.json");

  const Result<bool> token_required = ParseAccessSetting(env.access_token);
  if (!token_required) {
    Log(token_required.error().message);
    return 1;
  }
  AccessOptions access_options;
  access_options.mode = AccessModeFor(config.Host, *token_required);
  access_options.token_path = JoinPath(config.DataDir, kAccessTokenFile);
  access_options.cookie_name = CookieName(config.Port);
  AccessGuard access(std::move(access_options));
  // On loopback the token is made only when first asked for (a change of the AI base
  // address); beyond it, before the first request.
  std::string login_line;
  if (access.Mode() == AccessMode::kToken) {
    bool created = false;
    const Result<std::string> token = access.Token(&created);
    if (!token) {
      Log(token.error().message);
      return 1;
    }
    login_line = std::string(created ? "访问令牌已生成，" : "") + "需要访问令牌（" +
                 access.TokenPath() +
                 "），登录地址: " + LoginAddress(config.Host, config.Port, *token, MachineName());
  }
  Endpoints endpoints(settings, store, access);

  Router router;
  if (auto s = endpoints.registerRoutes(router); !s) {
    Log(s.error().message);
    return 1;
  }

  const std::string address = config.Host + ":" + config.Port;
  Log("Qelva " + std::string(kVersion) + " 启动: http://" + address + "  data=" + config.DataDir);
  if (!login_line.empty()) Log(login_line);

  Server server(std::move(router), env.allowed_origins, &access);
  const Status served = server.Listen(config.Host, config.Port);
  Log(served ? "server stopped" : served.error().message);
  return 1;
}
