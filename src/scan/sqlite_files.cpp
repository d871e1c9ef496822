/*
 * Decides which SQLite file paths a request may open, and creates the demo shop database under the
 * data directory. On loopback any path is accepted. Otherwise the path is resolved and must lie
 * under one of the allowed directories.
 */
#include "scan/sqlite_files.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include "base/files.h"
#include "scan/sql/sqlclient.h"

namespace qelva {

extern const std::string_view kDemoShopSql;

namespace {

// The real path of `path`, or nothing when it does not resolve.
std::optional<std::string> RealPath(const std::string& path) {
  // realpath with a null buffer allocates its result, and unique_ptr frees it with free on every
  // return.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool Inside(std::string_view path, std::string_view dir) {
  // The root needs its own case because dir plus '/' would be "//". Any absolute path other than
  // "/" itself lies inside it.
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  // A '/' must follow dir, so "/data/dbx" is not inside "/data/db", and the directory itself is
  // not inside.
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

Result<std::string> AllowedSqlitePath(std::string_view path, bool loopback,
                                      std::span<const std::string> allowed_dirs) {
  if (path.empty()) return Fail("请填写 SQLite 数据库文件路径");
  if (path.find('\0') != std::string_view::npos) return Fail("SQLite 文件路径含有 NUL 字符");
  // On loopback the path is returned as given, neither resolved nor checked for existence.
  if (loopback) return std::string(path);

  const std::string given(path);
  const std::string refused =
      "服务监听在非本机地址时，只能读取 QELVA_SQLITE_DIR 目录中的 SQLite 文件: " + given;
  const auto real = RealPath(given);
  if (!real) return Fail("SQLite 文件不存在: " + given);
  for (const std::string& dir : allowed_dirs) {
    if (dir.empty()) continue;
    const auto real_dir = RealPath(dir);
    // Both sides are resolved, so symlinks and ".." cannot lead outside, and the resolved path is
    // what gets returned.
    if (real_dir && Inside(*real, *real_dir)) return *real;
  }
  return Fail(refused);
}

std::string DemoDir(std::string_view data_dir) { return JoinPath(data_dir, "demo"); }

std::string DemoDatabasePath(std::string_view data_dir) {
  return JoinPath(DemoDir(data_dir), "shop.sqlite");
}

Status EnsureDemoDatabase(std::string_view data_dir) {
  const std::string path = DemoDatabasePath(data_dir);
  struct stat info {};
  // Anything already at the path counts as present; its content is not checked.
  if (stat(path.c_str(), &info) == 0) return {};
  if (auto s = MakeDirs(DemoDir(data_dir), 0700); !s) return s;
  return sql::WriteSqliteDatabase(path, kDemoShopSql);
}

}  // namespace qelva
