#include "scan/sql/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/files.h"
#include "scan/sql/row_builder.h"

namespace qelva::sql::detail {

namespace {

std::string Message(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

}  // namespace

// The error of a failed call on the file at `path`, in the words the connection test
// shows: the library's own text follows ours.
Error FileError(const std::string& path, sqlite3* db, int code) {
  const int primary = code & 0xff;
  if (primary == SQLITE_NOTADB) {
    return Error{"不是 SQLite 数据库文件: " + path + " (" + Message(db) + ")"};
  }
  if (primary == SQLITE_CANTOPEN) {
    return Error{"无法打开 SQLite 文件: " + path + " (" + Message(db) + ")"};
  }
  return Error{"SQLite " + path + ": " + Message(db)};
}

namespace {

// The current row's value of column `i` as its storage class gives it.
SampleValue ValueAt(sqlite3_stmt* statement, int i) {
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(statement, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, i);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      return std::string(text != nullptr ? text : "",
                         static_cast<size_t>(sqlite3_column_bytes(statement, i)));
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement, i));
      return Bytes{std::string(blob != nullptr ? blob : "",
                               static_cast<size_t>(sqlite3_column_bytes(statement, i)))};
    }
    default:
      return std::monostate{};
  }
}

// The file opened read-only as a URI that says it cannot change while it is read, so
// the library takes no locks and needs no -shm file; every byte of the path that is not
// plainly safe in a URI is percent-encoded, so the path is read as the file name it is.
std::string ImmutableUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  return uri + "?immutable=1";
}

// Whether the database header says WAL mode: its read and write versions are 2.
bool InWalMode(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char versions[2] = {};
  return fd.get() >= 0 && pread(fd.get(), versions, sizeof versions, 18) == 2 && versions[0] == 2 &&
         versions[1] == 2;
}

// Whether the -wal file beside the database is missing or empty: all that was written
// is in the database file.
bool WalIsEmpty(const std::string& path) {
  struct stat info {};
  return stat((path + "-wal").c_str(), &info) != 0 ? errno == ENOENT : info.st_size == 0;
}

// The folder of `path`: what comes before its last "/", or "." for a bare file name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error WalFolderError(const std::string& path) {
  const std::string folder = FolderOf(path);
  const bool writable = access(folder.c_str(), W_OK) == 0;
  return Error{"SQLite 文件 " + path + " 处于 WAL 模式，且 " + path +
               "-wal 中还有未写回数据库文件的内容；读取它需要在所在目录 " + folder +
               " 中创建或打开 -shm 文件，" + (writable ? "但无法打开" : "但该目录不可写") +
               "。请让运行 Qelva 的用户可以写入该目录，或在数据库上执行 "
               "PRAGMA wal_checkpoint(TRUNCATE)（或改为 PRAGMA journal_mode=DELETE）后重新扫描"};
}

}  // namespace

void CloseSqlite(sqlite3* db) { sqlite3_close_v2(db); }
void FinalizeSqlite(sqlite3_stmt* statement) { sqlite3_finalize(statement); }

Result<SqliteSession> SqliteSession::Create(ConnectParams params) {
  if (params.path.empty()) return Fail("SQLite: 没有指定数据库文件路径");
  return SqliteSession(std::move(params));
}

Result<SqliteSession::Database> SqliteSession::Open(bool immutable) const {
  const std::string& path = params_.path;
  sqlite3* raw = nullptr;
  const int opened =
      immutable
          ? sqlite3_open_v2(ImmutableUri(path).c_str(), &raw,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr)
          : sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr);
  Database db(raw);
  if (opened != SQLITE_OK) return std::unexpected(FileError(path, db.get(), opened));
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // The file may come from anywhere: its views and triggers run no functions with side
  // effects, and its schema cannot be written to even through a writable connection.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  return db;
}

Status SqliteSession::Connect() {
  if (db_) return {};
  const std::string& path = params_.path;
  // The library says only "unable to open database file"; say which case it is.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return Fail("SQLite 文件不存在: " + path);
  if (!S_ISREG(info.st_mode)) return Fail("不是 SQLite 数据库文件: " + path + " (不是普通文件)");

  // Read-only, so the file is never created or written; no URI, so the path is read as a
  // plain file name whatever it looks like.
  auto db = Open(/*immutable=*/false);
  if (!db) return std::unexpected(db.error());
  // A database in WAL mode is read through a -shm file beside it, which even a reader
  // creates: in a folder it may not write to, the first read fails. When the -wal file
  // holds nothing (every change is in the database file), the file can be read as it is,
  // without the -shm file; otherwise what is missing is said, and how to mend it.
  if (InWalMode(path) &&
      (sqlite3_exec(db->get(), "PRAGMA schema_version", nullptr, nullptr, nullptr) & 0xff) ==
          SQLITE_CANTOPEN) {
    if (!WalIsEmpty(path)) return std::unexpected(WalFolderError(path));
    db = Open(/*immutable=*/true);
    if (!db) return std::unexpected(db.error());
  }
  db_ = std::move(*db);
  return {};
}

void SqliteSession::Close() {
  prepared_.clear();
  db_.reset();
}

Status SqliteSession::Ping() {
  if (auto s = Connect(); !s) return s;
  // Reading the schema reads the header: a file that is not a database fails here.
  auto rows = Query("SELECT COUNT(*) FROM sqlite_schema", {});
  if (!rows) {
    Close();
    return std::unexpected(rows.error());
  }
  return {};
}

Result<Rows> SqliteSession::Query(std::string_view sql, std::span<const std::string> params) {
  if (auto s = Connect(); !s) return std::unexpected(s.error());
  // Statements with parameters are kept for the next call with the same text; the others
  // are run once.
  Statement once;
  sqlite3_stmt* statement = nullptr;
  if (auto found = prepared_.find(sql); found != prepared_.end()) {
    statement = found->second.get();
  } else {
    sqlite3_stmt* raw = nullptr;
    const int prepared =
        sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement made(raw);
    if (prepared != SQLITE_OK) return std::unexpected(FileError(params_.path, db_.get(), prepared));
    if (!made) return Rows();  // only blanks or comments
    statement = made.get();
    if (params.empty()) {
      once = std::move(made);
    } else {
      prepared_.emplace(std::string(sql), std::move(made));
    }
  }
  // Ready for the next run whatever happens to this one.
  struct Reset {
    sqlite3_stmt* statement;
    ~Reset() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  } reset{statement};
  for (size_t i = 0; i < params.size(); ++i) {
    const int bound = sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].data(),
                                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    if (bound != SQLITE_OK) return std::unexpected(FileError(params_.path, db_.get(), bound));
  }

  const int ncols = sqlite3_column_count(statement);
  std::vector<ColumnInfo> columns;
  columns.reserve(static_cast<size_t>(ncols));
  for (int c = 0; c < ncols; ++c) {
    const char* name = sqlite3_column_name(statement, c);
    columns.push_back(ColumnInfo{name != nullptr ? name : "", 0});
  }
  RowBuilder rows(std::move(columns), 0);
  for (;;) {
    const int stepped = sqlite3_step(statement);
    if (stepped == SQLITE_DONE) break;
    if (stepped != SQLITE_ROW) {
      return std::unexpected(FileError(params_.path, db_.get(), stepped));
    }
    const auto value = [&](size_t i) -> std::optional<SampleValue> {
      return ValueAt(statement, static_cast<int>(i));
    };
    if (!rows.AddRow(value)) break;
  }
  return std::move(rows).Finish();
}

std::vector<Result<Rows>> SqliteSession::QueryEach(std::span<const std::string> statements) {
  std::vector<Result<Rows>> answers;
  answers.reserve(statements.size());
  for (const std::string& statement : statements) answers.push_back(Query(statement, {}));
  return answers;
}

}  // namespace qelva::sql::detail

namespace qelva::sql {

Status WriteSqliteDatabase(const std::string& path, std::string_view script) {
  const std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  {
    // Made private before the library writes into it; its journal takes the same mode.
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Fail("无法创建 " + tmp + ": " + SystemErrorText(errno));
  }
  auto built = [&]() -> Status {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(tmp.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Owned<sqlite3, detail::CloseSqlite> db(raw);
    if (opened != SQLITE_OK) return std::unexpected(detail::FileError(tmp, db.get(), opened));
    char* message = nullptr;
    const int run = sqlite3_exec(db.get(), std::string(script).c_str(), nullptr, nullptr, &message);
    Owned<char, sqlite3_free> owned_message(message);
    if (run != SQLITE_OK) {
      return Fail("SQLite " + tmp + ": " +
                  (owned_message ? std::string(owned_message.get()) : sqlite3_errstr(run)));
    }
    return {};
  }();
  if (!built) {
    unlink(tmp.c_str());
    return built;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return Fail("无法写入 " + path + ": " + SystemErrorText(err));
  }
  return {};
}

}  // namespace qelva::sql
