/*
 * Reads whole files, replaces files without ever leaving a half-written one, and clears away the
 * temporary files that a killed writer left behind; it also creates directory trees, reads the
 * umask, narrows permissions, formats error text and joins paths. An AtomicFile owns a temporary
 * file beside its target: Create opens it, Write fills it, and Commit syncs, closes and renames it
 * over the target and then syncs the directory. Any failed step goes through Abandon, which closes
 * the descriptor and unlinks the temporary file. An empty tmp_ marks a file as finished, and later
 * calls are refused. Each temporary name carries its writer's pid, so cleanup can tell a live
 * writer's file from an abandoned one.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <sys/stat.h>

#include "base/owner.h"

namespace qelva {
namespace {

// Builds messages such as "open /d/x: no such file or directory".
std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + SystemErrorText(err);
}

// Returns "a" for "a/b", "/" for "/b" and "." for a bare "b".
std::string DirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::string_view kTempMark = ".tmp-";

// ".tmp-<writer's pid>-<random>".
std::string TempSuffix() {
  // Each thread seeds its own generator once, so concurrent writers need no lock, and the pid
  // keeps names from different processes apart.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, ".tmp-%d-%016llx", static_cast<int>(getpid()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// The writer's pid from a temporary file's suffix (what follows ".tmp-"); 0 if none.
pid_t TempWriter(std::string_view suffix) {
  const auto dash = suffix.find('-');
  // A dash at position 0 means there are no digits. At most nine digits are accepted, so the value
  // always fits a 32-bit pid_t.
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  pid_t pid = 0;
  for (const char c : suffix.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The self-move guard above keeps an object from closing the descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Close() {
  const int rc = ::close(fd_);
  // The descriptor is set to -1 even when close fails, so the destructor never closes it a second
  // time.
  fd_ = -1;
  return rc;
}

Result<UniqueFd> OpenForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // errno is saved before any other call can overwrite it.
    const int err = errno;
    return Fail(ErrnoText("open", path, err),
                err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
  }
  struct stat st {};
  // Opening a directory read-only succeeds, so fstat is what turns a directory into an error. An
  // fstat failure is not treated as one.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(ErrnoText("read", path, EISDIR), ErrorKind::kIo);
  }
  return fd;
}

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenForReading(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  // A failed fstat only loses the reservation; the read loop below still runs to end of file.
  if (::fstat(fd->get(), &st) != 0) st.st_size = 0;
  std::string data;
  // Spare room after the data lets a parser that reads past the end do so in place.
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size) + kReadSlack);
  // The loop reads until read returns 0 instead of trusting st_size, so files that report size 0
  // (as /proc files do) or that grow meanwhile are read whole.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText("read", path, errno), ErrorKind::kIo);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode) {
  std::string tmp = path + TempSuffix();
  // O_EXCL makes a clash with an existing name fail rather than reuse another writer's file.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(ErrnoText("open", path, errno), ErrorKind::kIo);
  AtomicFile file(path, std::move(tmp), std::move(fd));
  // open's mode is reduced by the umask; fchmod then sets `mode` exactly.
  if (::fchmod(file.fd_.get(), mode) != 0) {
    return std::unexpected(file.Abandon("chmod", errno).error());
  }
  return file;
}

AtomicFile::~AtomicFile() {
  // Runs only when neither Commit nor Abandon finished the file, so the target is left as it was.
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status AtomicFile::Abandon(std::string_view op, int err) {
  // The descriptor is closed before the name is unlinked.
  fd_ = UniqueFd();
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
  return Fail(ErrnoText(op, path_, err), ErrorKind::kIo);
}

Status AtomicFile::Write(std::string_view data) {
  if (tmp_.empty()) return Fail("write " + path_ + ": the file was abandoned", ErrorKind::kIo);
  size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than asked, so the loop resumes at `done` until every byte is
    // written.
    const ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Abandon("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status AtomicFile::Commit() {
  if (tmp_.empty()) return Fail("write " + path_ + ": the file was abandoned", ErrorKind::kIo);
  // Syncing before the rename means the target name never points at data that is not yet on disk.
  // close is checked too, because it can report a failed write.
  if (::fsync(fd_.get()) != 0) return Abandon("sync", errno);
  if (fd_.Close() != 0) return Abandon("close", errno);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return Abandon("rename", errno);
  // Cleared as soon as the rename succeeds, so the destructor leaves the new file alone and
  // further Write or Commit calls are refused.
  tmp_.clear();
  // Make the rename itself durable.
  UniqueFd dir(::open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Failing to open or sync the directory is ignored, because the replacement has already
  // happened.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto file = AtomicFile::Create(path, mode);
  if (!file) return std::unexpected(file.error());
  // On a write failure, Abandon has already removed the temporary file.
  if (auto s = file->Write(data); !s) return s;
  return file->Commit();
}

namespace {

// Removes the abandoned temporary files in `dir` whose name begins with `prefix` (a file
// name followed by the temporary mark, or the empty text for every file's).
void RemoveAbandonedTempFilesIn(const std::string& dir, const std::string& prefix) {
  Owned<DIR, ::closedir> listing(::opendir(dir.c_str()));
  if (!listing) return;
  // Names are gathered first and unlinked only after the scan, so the directory is not changed
  // while readdir walks it.
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    // A non-empty prefix already ends with the mark, so the search starts at that mark: for
    // "x.db.tmp-" it starts at index 4. An empty prefix finds the first ".tmp-" in the name.
    const auto mark = name.find(kTempMark, prefix.empty() ? 0 : prefix.size() - kTempMark.size());
    if (mark == name.npos) continue;
    const pid_t writer = TempWriter(name.substr(mark + kTempMark.size()));
    // A writer that still runs may be about to rename its file into place.
    if (writer <= 0 || writer == ::getpid()) continue;
    // Signal 0 only tests whether the process exists. Only ESRCH counts as gone; EPERM means it
    // runs under another user, so its file is kept.
    if (::kill(writer, 0) == 0 || errno != ESRCH) continue;
    abandoned.emplace_back(name);
  }
  for (const auto& name : abandoned) ::unlink(JoinPath(dir, name).c_str());
}

}  // namespace

void RemoveAbandonedTempFiles(const std::string& path) {
  // For "/d/x.db" the scan covers "/d" with the prefix "x.db.tmp-".
  const auto slash = path.find_last_of('/');
  RemoveAbandonedTempFilesIn(
      DirOf(path),
      (slash == std::string::npos ? path : path.substr(slash + 1)) + std::string(kTempMark));
}

void RemoveAbandonedTempFilesInDir(const std::string& dir) { RemoveAbandonedTempFilesIn(dir, ""); }

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  // Each missing component is created with `mode` (less the umask).
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    // Each '/' and the end of the string end a prefix to create: "/a/b" gives "/a" and then
    // "/a/b". Starting at 1 skips the root's own slash.
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    // EEXIST is accepted even when the existing entry is not a directory. The stat below catches
    // that case for the last component.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(ErrnoText("mkdir", part, errno), ErrorKind::kIo);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(ErrnoText("mkdir", dir, ENOTDIR), ErrorKind::kIo);
  }
  return {};
}

mode_t CurrentUmask() {
  // umask() itself would have to set a mask to read one, racing with other threads'
  // file creation; the kernel reports it here instead.
  auto status = ReadFile("/proc/self/status");
  if (!status) return 022;
  const std::string_view text = *status;
  const auto at = text.find("\nUmask:");
  if (at == text.npos) return 022;
  mode_t mask = 0;
  // "\nUmask:" is 7 bytes, so the scan starts just after the colon. It skips blanks and reads
  // octal digits: "0022" yields 022.
  for (size_t i = text.find_first_not_of(" \t", at + 7); i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '7') break;
    mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(c - '0'));
  }
  return mask & 0777;
}

void RestrictMode(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const mode_t now = st.st_mode & 07777;
  // Owner bits are kept and group/other bits can only be removed: a current 0664 with a `mode` of
  // 0640 gives 0600 | 0040 = 0640.
  const mode_t allowed = (now & 0700) | (now & mode & 0077);
  // chmod is called only when something changes, and its failure is ignored.
  if (allowed != now) (void)::chmod(path.c_str(), allowed);
}

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  // Lower-case the first letter unless it starts an acronym.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // A separator is added only when `dir` lacks one, so "a/" and "a" both join with "b" as "a/b".
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace qelva
