// The SQLite files a connection may name, and the demo database the service carries.
//
// On loopback the service serves its own user, who may document any file they can read.
// Bound beyond loopback it serves others, who must not reach the service user's other
// files through it: then a file counts only when its real path (symbolic links and ".."
// resolved) lies inside one of the allowed folders.
//
// Thread-safe: no shared state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qelva {

// The path to open for a SQLite connection naming `path`: `path` itself on loopback, else
// its real path when that lies inside the real path of one of `allowed_dirs` (empty
// entries are skipped). Fails, with a message fit for the user, for an empty path and, off
// loopback, for a path that does not resolve (a missing file) or lies outside every
// allowed folder, or when no folder is allowed at all.
[[nodiscard]] Result<std::string> AllowedSqlitePath(std::string_view path, bool loopback,
                                                    std::span<const std::string> allowed_dirs);

// The folder of the demo database inside the data folder, and the file inside it.
std::string DemoDir(std::string_view data_dir);
std::string DemoDatabasePath(std::string_view data_dir);

// Writes the demo database to DemoDatabasePath when it is not there yet: the folder
// private (0700), the file 0600. An existing file is left as it is. Fails with the path and
// the file system's or the library's text.
[[nodiscard]] Status EnsureDemoDatabase(std::string_view data_dir);

}  // namespace qelva
