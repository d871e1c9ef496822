// Whole-file reading and crash-safe whole-file replacement.
//
// Thread-safe: no shared state. Two writers of the same path each leave one complete
// file (the later rename wins); neither ever leaves a torn one.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "base/error.h"

namespace qelva {

// The whole content of `path`. A missing file fails with ErrorKind::kNotFound; any other
// failure (a directory, no permission) with ErrorKind::kIo. Messages name the path.
// The string has at least kReadSlack bytes of capacity to spare (parsers' padding).
inline constexpr size_t kReadSlack = 64;
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Owns a file descriptor; -1 owns none.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the close's own failure (data not written, for example).
  int Close();

 private:
  int fd_ = -1;
};

// Opens `path` for reading; fails as ReadFile does.
[[nodiscard]] Result<UniqueFd> OpenForReading(const std::string& path);

// A file written piece by piece that replaces `path` when committed, as WriteFileAtomic
// does. Dropped before Commit, or after a failed write, it leaves `path` as it was and
// removes its temporary file.
class AtomicFile final {
 public:
  [[nodiscard]] static Result<AtomicFile> Create(const std::string& path, mode_t mode);
  AtomicFile(AtomicFile&& other) noexcept
      : path_(std::move(other.path_)),
        tmp_(std::exchange(other.tmp_, {})),
        fd_(std::move(other.fd_)) {}
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  [[nodiscard]] Status Write(std::string_view data);
  // Flushes the file to disk, renames it over `path` and flushes the directory.
  [[nodiscard]] Status Commit();

 private:
  AtomicFile(std::string path, std::string tmp, UniqueFd fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
  Status Abandon(std::string_view op, int err);

  std::string path_;
  std::string tmp_;  // empty once renamed or removed
  UniqueFd fd_;
};

// Replaces `path` with `data`: writes a temporary file in the same directory, flushes it
// to disk, renames it over `path` and flushes the directory. A crash at any instant leaves
// either the old or the new file. On failure the old file is untouched and the temporary
// file removed. `mode` is the new file's permission (before the umask is applied it is
// set exactly with fchmod).
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Removes the temporary files that WriteFileAtomic left beside `path` in a process that
// was killed part way: those whose writing process no longer runs. Failures are ignored.
void RemoveAbandonedTempFiles(const std::string& path);
// The same for every file of the folder `dir`.
void RemoveAbandonedTempFilesInDir(const std::string& dir);

// Creates `dir` and its missing parents with `mode` (less the umask).
[[nodiscard]] Status MakeDirs(const std::string& dir, mode_t mode = 0755);

// The process's file creation mask, read without changing it (0022 when it cannot be read).
mode_t CurrentUmask();

// Takes group and other permission bits off `path` (a file or folder) that `mode` does not
// allow; owner bits stay as they are. A missing path is no error.
void RestrictMode(const std::string& path, mode_t mode);

// The system's text for an errno value, starting in lower case as every error text of
// the service does ("no such file or directory").
std::string SystemErrorText(int err);

// `dir` joined with `name` by the platform separator.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace qelva
