// Whole-file reading and crash-safe whole-file replacement.
//
// Thread-safe: no shared state. Two writers of the same path each leave one complete
// file (the later rename wins); neither ever leaves a torn one.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "error.h"

namespace qelva {

// The whole content of `path`. A missing file fails with ErrorKind::kNotFound; any other
// failure (a directory, no permission) with ErrorKind::kIo. Messages name the path.
// The string has at least kReadSlack bytes of capacity to spare (parsers' padding).
inline constexpr size_t kReadSlack = 64;
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Replaces `path` with `data`: writes a temporary file in the same directory, flushes it
// to disk, renames it over `path` and flushes the directory. A crash at any instant leaves
// either the old or the new file. On failure the old file is untouched and the temporary
// file removed. `mode` is the new file's permission (before the umask is applied it is
// set exactly with fchmod).
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Removes the temporary files that WriteFileAtomic left beside `path` in a process that
// was killed part way: those whose writing process no longer runs. Failures are ignored.
void RemoveAbandonedTempFiles(const std::string& path);

// Creates `dir` and its missing parents with mode 0755.
[[nodiscard]] Status MakeDirs(const std::string& dir);

// The system's text for an errno value, starting in lower case as every error text of
// the service does ("no such file or directory").
std::string SystemErrorText(int err);

// `dir` joined with `name` by the platform separator.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace qelva
