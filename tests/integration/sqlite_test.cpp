// SQLite files as a dialect: the driver on files the tests build (the scan compared with a
// whole expected schema), the files it must refuse, the folder policy for a service bound
// beyond loopback, and the demo database through the service.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/owner.h"
#include "integration/bodies.h"
#include "scan/scanner.h"
#include "scan/sql/sqlclient.h"
#include "scan/sqlite_files.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

using testenv::Expected;
using testenv::Indented;
using testing::TempDir;

std::string Fixture() {
  const auto path =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "sqlite.sql";
  return ReadFile(path.string()).value();
}

sql::ConnectParams FileParams(const std::string& path) {
  sql::ConnectParams params;
  params.database = "main";
  params.path = path;
  return params;
}

Result<Schema> ScanFile(const std::string& path) {
  auto db = openDB("sqlite", FileParams(path));
  if (!db) return std::unexpected(db.error());
  return ScanSchema(*db, "sqlite", "main", 3);
}

// Covers: every declared-type affinity and an untyped column, AUTOINCREMENT, generated
// columns, defaults as written, a composite primary key (WITHOUT ROWID), a text primary
// key, single and composite unique constraints, a plain and a partial unique index and one
// on an expression, foreign keys of one and two columns, to a primary key left implicit,
// spelt in other letter case and to the table itself, names with quotes, blanks, dots,
// colons and Chinese, a view, an empty table, blobs as placeholders and 64-bit integers.
TEST(Sqlite, FixtureGivesExpectedSchema) {
  TempDir dir;
  const std::string path = dir.file("fixture.sqlite");
  ASSERT_TRUE(sql::WriteSqliteDatabase(path, Fixture()));
  auto schema = ScanFile(path);
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  EXPECT_EQ(Indented(*schema), Expected("sqlite_fixture.json"));
}

// The scan reads the file and leaves it exactly as it was: no journal, no change.
TEST(Sqlite, ScanLeavesTheFileUntouched) {
  TempDir dir;
  const std::string path = dir.file("fixture.sqlite");
  ASSERT_TRUE(sql::WriteSqliteDatabase(path, Fixture()));
  const std::string before = ReadFile(path).value();
  ASSERT_TRUE(ScanFile(path).has_value());
  EXPECT_EQ(ReadFile(path).value(), before);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"fixture.sqlite"});
}

TEST(Sqlite, ListsMainAsTheDatabase) {
  TempDir dir;
  const std::string path = dir.file("one.sqlite");
  ASSERT_TRUE(sql::WriteSqliteDatabase(path, "CREATE TABLE t (x)"));
  auto db = openDB("sqlite", FileParams(path));
  ASSERT_TRUE(db.has_value());
  auto names = ListDatabases(*db, "sqlite");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ(*names, std::vector<std::string>{"main"});
}

// Files the connection test must refuse, each with a message that says why; none is
// created or changed.
TEST(Sqlite, RefusesWhatIsNoDatabase) {
  TempDir dir;
  const std::string text = dir.Write("notes.txt", "this is not a database file, only text\n");
  const struct {
    std::string path;
    std::string says;
  } cases[] = {
      {text, "不是 SQLite 数据库文件"},
      {dir.file("missing.sqlite"), "SQLite 文件不存在"},
      {dir.path(), "不是普通文件"},
  };
  for (const auto& c : cases) {
    auto db = openDB("sqlite", FileParams(c.path));
    ASSERT_TRUE(db.has_value()) << c.path;
    auto pinged = db->Ping();
    ASSERT_FALSE(pinged.has_value()) << c.path;
    EXPECT_NE(pinged.error().message.find(c.says), std::string::npos)
        << c.path << ": " << pinged.error().message;
    EXPECT_NE(pinged.error().message.find(c.path), std::string::npos) << pinged.error().message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.sqlite")));
  EXPECT_EQ(ReadFile(text).value(), "this is not a database file, only text\n");
  EXPECT_FALSE(openDB("sqlite", FileParams("")).has_value());
}

// A writer holding the file locked delays the scan by the busy timeout at most; the scan
// then fails with the library's text instead of waiting for ever, and the writer's work
// is not disturbed.
TEST(Sqlite, LockedFileFailsAfterTheBusyTimeout) {
  TempDir dir;
  const std::string path = dir.file("busy.sqlite");
  ASSERT_TRUE(sql::WriteSqliteDatabase(path, "CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  Owned<sqlite3, sqlite3_close_v2> writer(raw);
  ASSERT_EQ(sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);

  auto reader = openDB("sqlite", FileParams(path));
  ASSERT_TRUE(reader.has_value());
  auto rows = reader->Query("SELECT COUNT(*) FROM t");
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().message.find("locked"), std::string::npos) << rows.error().message;

  ASSERT_EQ(sqlite3_exec(writer.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  rows = reader->Query("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Int(0).value(), 2);
}

// Views whose definitions no longer resolve (a table they read was dropped, or a view
// they read is itself broken) fail alone: each keeps its name and says why, without
// columns, sample rows or a row count, and every other table and view is read in full.
TEST(Sqlite, BrokenViewFailsOnlyItself) {
  TempDir dir;
  const std::string path = dir.file("views.sqlite");
  ASSERT_TRUE(sql::WriteSqliteDatabase(path,
                                       "CREATE TABLE gone (a INTEGER, b TEXT);"
                                       "CREATE TABLE kept (x INTEGER);"
                                       "INSERT INTO kept VALUES (1), (2);"
                                       "CREATE VIEW broken AS SELECT a, b FROM gone;"
                                       "CREATE VIEW \"on broken\" AS SELECT * FROM broken;"
                                       "CREATE VIEW sound AS SELECT x FROM kept;"
                                       "DROP TABLE gone;"));
  auto schema = ScanFile(path);
  ASSERT_TRUE(schema.has_value()) << schema.error().message;

  const struct {
    std::string name;
    std::string read_error;  // a part of it; empty: read in full
    int64_t rows;
  } cases[] = {
      {"broken", "no such table: main.gone", 0},
      {"kept", "", 2},
      {"on broken", "no such table: main.gone", 0},
      {"sound", "", 2},
  };
  ASSERT_EQ(schema->Tables.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Table& table = schema->Tables[i];
    const auto& want = cases[i];
    EXPECT_EQ(table.Name, want.name);
    EXPECT_EQ(table.RowCount, want.rows) << want.name;
    if (want.read_error.empty()) {
      EXPECT_EQ(table.ReadError, "") << want.name;
      ASSERT_EQ(table.Columns.size(), 1u) << want.name;
      EXPECT_EQ(table.Samples.text, "[{\"x\":1},{\"x\":2}]") << want.name;
    } else {
      EXPECT_NE(table.ReadError.find("视图无法读取"), std::string::npos) << table.ReadError;
      EXPECT_NE(table.ReadError.find(want.read_error), std::string::npos) << table.ReadError;
      EXPECT_TRUE(table.Columns.empty()) << want.name;
      EXPECT_FALSE(table.Samples.text.has_value()) << want.name;
    }
  }
  // The reason travels with the stored schema, and only where there is one.
  const std::string text = json::Encode(*schema).value();
  EXPECT_NE(text.find(R"("read_error":"视图无法读取: )"), std::string::npos) << text;
  Schema decoded;
  ASSERT_TRUE(json::DecodeText(text, decoded));
  EXPECT_EQ(decoded, *schema);
}

// A folder the service may not write to, for as long as it lives. Root writes anywhere,
// so for root the folder is made immutable instead (chattr +i), which binds root too.
class UnwritableFolder final {
 public:
  explicit UnwritableFolder(std::string path) : path_(std::move(path)) {
    if (geteuid() != 0) {
      made_ = chmod(path_.c_str(), 0555) == 0;
      return;
    }
    UniqueFd fd(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (fd.get() < 0 || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    made_ = ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~UnwritableFolder() {
    if (!made_) return;
    if (geteuid() != 0) {
      (void)chmod(path_.c_str(), 0755);
      return;
    }
    UniqueFd fd(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (fd.get() >= 0 && ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    }
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  // Whether the folder really refuses a new file.
  bool Refuses() const {
    const std::string probe = path_ + "/probe";
    UniqueFd fd(open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() >= 0) unlink(probe.c_str());
    return fd.get() < 0;
  }

 private:
  const std::string path_;
  bool made_ = false;
};

// A database in WAL mode inside a folder the service may not write to: the library needs a
// -shm file beside it even to read. With every change in the database file (the -wal file
// gone or empty) the scan reads it as it is; with changes still in the -wal file it fails,
// naming the cause and the remedy, and creates nothing.
TEST(Sqlite, WalDatabaseInAFolderNotWritable) {
  TempDir dir;
  const std::string checkpointed = dir.file("checkpointed/wal.sqlite");
  const std::string pending = dir.file("pending/wal.sqlite");
  for (const std::string& folder : {dir.file("checkpointed"), dir.file("pending")}) {
    std::filesystem::create_directory(folder);
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(checkpointed.c_str(), &raw,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    Owned<sqlite3, sqlite3_close_v2> writer(raw);
    ASSERT_EQ(sqlite3_exec(writer.get(),
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The writer still open: its changes are in the -wal file only.
    std::filesystem::copy_file(checkpointed, pending);
    std::filesystem::copy_file(checkpointed + "-wal", pending + "-wal");
  }  // the last connection to close moves the changes into the file and removes the -wal
  ASSERT_FALSE(std::filesystem::exists(checkpointed + "-wal"));
  ASSERT_TRUE(std::filesystem::exists(pending + "-wal"));

  UnwritableFolder locked_checkpointed(dir.file("checkpointed"));
  UnwritableFolder locked_pending(dir.file("pending"));
  if (!locked_checkpointed.Refuses() || !locked_pending.Refuses()) {
    GTEST_SKIP() << "no way to make a folder unwritable here (chattr +i refused)";
  }

  auto schema = ScanFile(checkpointed);
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  ASSERT_EQ(schema->Tables.size(), 1u);
  EXPECT_EQ(schema->Tables[0].RowCount, 3);
  EXPECT_EQ(schema->Tables[0].Samples.text, "[{\"x\":1},{\"x\":2},{\"x\":3}]");

  auto db = openDB("sqlite", FileParams(pending));
  ASSERT_TRUE(db.has_value());
  auto pinged = db->Ping();
  ASSERT_FALSE(pinged.has_value());
  const std::string& message = pinged.error().message;
  for (const std::string& part : {std::string("WAL"), pending + "-wal", dir.file("pending"),
                                  std::string("不可写"), std::string("wal_checkpoint(TRUNCATE)")}) {
    EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
  }
  for (const std::string& folder : {dir.file("checkpointed"), dir.file("pending")}) {
    EXPECT_FALSE(std::filesystem::exists(folder + "/wal.sqlite-shm")) << folder;
  }
}

// Off loopback only files inside the allowed folders count, by their real paths; on
// loopback every path passes as given.
TEST(SqlitePaths, OffLoopbackOnlyTheAllowedFolder) {
  TempDir dir;
  const std::string allowed = dir.path() + "/allowed";
  const std::string inside = dir.Write("allowed/app.db", "x");
  const std::string outside = dir.Write("secret/app.db", "x");
  dir.Write("allowed2/app.db", "x");
  std::filesystem::create_symlink(outside, allowed + "/link.db");
  std::filesystem::create_directory_symlink(dir.path() + "/secret", allowed + "/linked_dir");
  const std::string real_inside = std::filesystem::canonical(inside).string();
  const std::vector<std::string> dirs = {"", allowed};

  const struct {
    std::string path;
    std::string want;  // the path to open; empty when refused
  } cases[] = {
      {inside, real_inside},
      {allowed + "/./app.db", real_inside},
      {allowed + "/../allowed/app.db", real_inside},
      {allowed + "/../secret/app.db", ""},
      {outside, ""},
      {allowed + "/link.db", ""},
      {allowed + "/linked_dir/app.db", ""},
      {dir.path() + "/allowed2/app.db", ""},
      {allowed, ""},
      {allowed + "/missing.db", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = AllowedSqlitePath(c.path, false, dirs);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.path << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
  EXPECT_FALSE(AllowedSqlitePath(inside, false, {}).has_value());
  EXPECT_EQ(AllowedSqlitePath(outside, true, {}).value(), outside);
  EXPECT_EQ(AllowedSqlitePath("relative/missing.db", true, {}).value(), "relative/missing.db");
  EXPECT_FALSE(AllowedSqlitePath("", true, {}).has_value());
}

// A fresh service has no connection; the demo is added on request, once, as a private
// file, and scans like any other database.
TEST(SqliteDemo, AddedOnceAndScanned) {
  testing::ServiceFixture service;
  auto client = service.Client();
  auto listed = client.Get("/api/connections");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, "[]\n");

  auto added = client.Post("/api/connections/demo", "", "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;
  auto again = client.Post("/api/connections/demo", "", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, added->body);
  EXPECT_NE(added->body.find("\"db_type\":\"sqlite\""), std::string::npos) << added->body;
  EXPECT_EQ(service.store().ListConns().size(), 1u);

  const std::string file = DemoDatabasePath(service.DataFile(""));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(DemoDir(service.DataFile("")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const int64_t id = service.store().ListConns().front().ID;
  auto databases = client.Get("/api/databases?conn_id=" + std::to_string(id));
  ASSERT_TRUE(databases);
  EXPECT_EQ(databases->body, "[\"main\"]\n");

  auto db = openDB("sqlite", FileParams(file));
  ASSERT_TRUE(db.has_value());
  auto schema = ScanSchema(*db, "sqlite", "main", 3);
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  EXPECT_GE(schema->Tables.size(), 15u);
  int keyed = 0, views = 0, composite = 0;
  for (const Table& table : schema->Tables) {
    keyed += table.ForeignKeys.empty() ? 0 : 1;
    views += table.Name == "order_summary" ? 1 : 0;
    int primary = 0;
    for (const Column& column : table.Columns) primary += column.Key == "PRI" ? 1 : 0;
    composite += primary > 1 ? 1 : 0;
    EXPECT_GT(table.RowCount, 0) << table.Name;
  }
  EXPECT_GE(keyed, 8);
  EXPECT_EQ(views, 1);
  EXPECT_GE(composite, 2);
}

// A saved SQLite connection keeps only its file; the server fields stay out of the
// answer and the file, and the listing shows the path.
TEST(SqliteDemo, SavedConnectionNamesOnlyTheFile) {
  testing::ServiceFixture service;
  TempDir dir;
  const std::string path = dir.file("app.sqlite");
  ASSERT_TRUE(sql::WriteSqliteDatabase(path, "CREATE TABLE t (x)"));
  auto client = service.Client();
  const std::string body = R"({"name":"app","db_type":"sqlite","host":"h","port":"1",)"
                           R"("user":"u","password":"p","path":")" +
                           path + "\"}";
  auto tested = client.Post("/api/connections/test", body, "application/json");
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->status, 200) << tested->body;
  auto saved = client.Post("/api/connections/save", body, "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  const auto conns = service.store().ListConns();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].Path, path);
  EXPECT_EQ(conns[0].Host, "");
  EXPECT_EQ(conns[0].Password, "");

  auto missing = client.Post("/api/connections/test",
                             R"({"db_type":"sqlite","path":")" + dir.file("none.db") + "\"}",
                             "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_NE(missing->body.find("SQLite 文件不存在"), std::string::npos) << missing->body;
}

}  // namespace
}  // namespace qelva
