#include "store/store.h"

#include <algorithm>
#include <type_traits>

#include "base/files.h"
#include "base/text.h"
#include "store/next_value.h"

namespace qelva {
namespace {

constexpr std::string_view kConnectionsFile = "connections.json";
constexpr std::string_view kScansFile = "scans.json";
constexpr std::string_view kCommentsFile = "comments.json";

// connections.json holds protected passwords; it is kept private to the owner.
mode_t FileMode(std::string_view file) { return file == kConnectionsFile ? 0600 : 0644; }

// A writing operation refuses to replace a file it could not read.
Status Unreadable(std::string_view file, const Error& error) {
  return Fail("cannot update " + std::string(file) + ", it could not be read (" + error.message +
                  "); nothing was written",
              error.kind);
}

// The schema text of a stored scan: the string at `offset` in the scans file, unescaped
// as it is read.
class SchemaTextSource final : public json::ByteSource {
 public:
  SchemaTextSource(int fd, uint64_t offset) : file_(fd, offset), reader_(file_) {
    entered_ = reader_.EnterString();
  }
  Result<size_t> Read(char* buf, size_t size) override {
    if (!entered_) return std::unexpected(entered_.error());
    return reader_.ReadStringPart(buf, size);
  }

 private:
  json::FileSource file_;
  json::StreamReader reader_;
  Status entered_;
};

// An element of the scans list without its schema text, which can be large, and where in
// the file that text lies.
struct ScanEntry {
  ScanRecord record;                  // SchemaJSON stays empty
  std::optional<uint64_t> schema_at;  // where the string holding the schema text starts
};

// Reads the next element of the scans list into `*entry`, or, when it is null, only
// checks it. Members are decoded one by one as Decode(ScanRecord) decodes them, except a
// schema text, which is read past and its place noted. An element that is not an object
// gives an empty record, as Decode leaves it.
Status ReadScanEntry(json::StreamReader& reader, json::Reparser& parser, ScanEntry* entry) {
  if (entry != nullptr) *entry = ScanEntry{};
  std::string key, raw;
  auto first = reader.PeekValue();
  if (!first) return std::unexpected(first.error());
  if (*first != '{') {
    auto value = ParseNextValue(reader, parser, raw);
    if (!value) return std::unexpected(value.error());
    return {};
  }
  if (auto s = reader.EnterObject(); !s) return s;
  for (;;) {
    auto more = reader.NextMember(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto kind = reader.PeekValue();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == '"' && EqualFoldAscii(key, kSchemaJsonKey)) {
      // The last text given holds, as for any field.
      if (entry != nullptr) entry->schema_at = reader.Offset();
      if (auto s = reader.SkipValue(); !s) return s;
      continue;
    }
    auto value = ParseNextValue(reader, parser, raw);
    if (!value) return std::unexpected(value.error());
    if (entry != nullptr) (void)DecodeMember(key, *value, entry->record);
  }
}

// The first element of the scans list with this id, or none. The list is read to its end,
// so that a file that cannot be read whole fails.
Result<std::optional<ScanEntry>> FindScanEntry(json::StreamReader& reader, int64_t id) {
  auto first = reader.PeekValue();
  if (!first) return std::unexpected(first.error());
  if (*first != '[') return Fail("not a list of scans");
  if (auto s = reader.EnterArray(); !s) return std::unexpected(s.error());
  json::Reparser parser;
  std::optional<ScanEntry> found;
  ScanEntry entry;
  for (;;) {
    auto more = reader.NextElement();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto s = ReadScanEntry(reader, parser, found ? nullptr : &entry); !s) {
      return std::unexpected(s.error());
    }
    if (!found && entry.record.ID == id) found = std::move(entry);
  }
  if (auto s = reader.ExpectEnd(); !s) return std::unexpected(s.error());
  return found;
}

// The comment record of a column in `comments`, made when there is none.
Comment& CommentOf(CommentMap& comments, int64_t conn_id, const std::string& database,
                   const std::string& table, const std::string& column) {
  Comment& c = comments[CommentKey(conn_id, database, table, column)];
  c.ConnID = conn_id;
  c.Database = database;
  c.Table = table;
  c.Column = column;
  return c;
}

}  // namespace

std::unique_ptr<json::ByteSource> StoredScan::OpenSchema() const {
  if (!file_ || !schema_at_) return std::make_unique<json::EmptySource>();
  return std::make_unique<SchemaTextSource>(file_->get(), *schema_at_);
}

std::string CommentKey(int64_t conn_id, std::string_view database, std::string_view table,
                       std::string_view column) {
  std::string key = std::to_string(conn_id);
  key += ':';
  key += database;
  key += ':';
  key += table;
  key += ':';
  key += column;
  return key;
}

std::string_view EffectiveText(const Comment& comment) {
  return !comment.UserComment.empty() ? comment.UserComment : comment.AIComment;
}

std::string EffectiveComment(const CommentMap& comments, const std::string& key,
                             std::string_view fallback) {
  const auto it = comments.find(key);
  const std::string_view text = it == comments.end() ? "" : EffectiveText(it->second);
  return std::string(text.empty() ? fallback : text);
}

CommentIndex MakeCommentIndex(const CommentMap& comments, int64_t conn_id,
                              std::string_view database) {
  CommentIndex index(conn_id, database);
  for (const auto& [key, c] : comments) {
    index.Set(key, EffectiveText(c));
  }
  return index;
}

Store::Store(std::string dir, const SecretKey& key) : dir_(std::move(dir)), key_(key) {
  // Writes cut off by a killed process leave their temporary files behind.
  for (const auto file : {kConnectionsFile, kScansFile, kCommentsFile}) {
    RemoveAbandonedTempFiles(JoinPath(dir_, file));
  }
}

template <class F>
Status Store::ReadRoot(std::string_view file, F&& use) {
  const std::string path = JoinPath(dir_, file);
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().kind == ErrorKind::kNotFound) return {};
    return std::unexpected(text.error());
  }
  auto doc = json::Document::ParseTaken(std::move(*text));
  Status s = doc ? use(doc->Root()) : Status(std::unexpected(doc.error()));
  if (!s) return Fail(path + ": " + s.error().message, ErrorKind::kDecode);
  return {};
}

template <class T>
Status Store::readJSON(std::string_view file, T& out) {
  return ReadRoot(file, [&out](json::Value root) { return json::Decode(root, out); });
}

template <class F>
Status Store::ReadStream(std::string_view file, F&& use) {
  const std::string path = JoinPath(dir_, file);
  auto fd = OpenForReading(path);
  if (!fd) {
    if (fd.error().kind == ErrorKind::kNotFound) return {};
    return std::unexpected(fd.error());
  }
  json::FileSource source(fd->get(), 0);
  json::StreamReader reader(source);
  if (Status s = use(reader); !s) return Fail(path + ": " + s.error().message, s.error().kind);
  return {};
}

template <class F>
Status Store::ForEachComment(F&& visit) {
  return ReadStream(kCommentsFile, [&](json::StreamReader& reader) -> Status {
    auto first = reader.PeekValue();
    if (!first) return std::unexpected(first.error());
    if (*first != 'n') {  // null has no entries
      if (auto s = reader.EnterObject(); !s) return s;
      json::Reparser parser;
      std::string key, raw;
      for (;;) {
        auto more = reader.NextMember(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto value = ParseNextValue(reader, parser, raw);
        if (!value) return std::unexpected(value.error());
        Comment comment;
        (void)Decode(*value, comment);
        visit(key, std::move(comment));
      }
    } else if (auto s = reader.SkipValue(); !s) {
      return s;
    }
    return reader.ExpectEnd();
  });
}

template <class T>
Status Store::writeJSON(std::string_view file, const T& value) {
  auto text = json::Encode(value, json::Style::kIndented);
  if (!text) return std::unexpected(text.error());
  return WriteFileAtomic(JoinPath(dir_, file), *text, FileMode(file));
}

template <class T, class F>
Status Store::UpdateJSON(std::string_view file, F&& change) {
  T value{};
  if (auto s = readJSON(file, value); !s) return Unreadable(file, s.error());
  if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
    change(value);
  } else if (Status s = change(value); !s) {
    return s;
  }
  return writeJSON(file, value);
}

int64_t Store::FreshConnIdLocked(const std::vector<Connection>& conns) {
  // Higher than every id any connection, scan or comment has carried, so a new connection
  // never inherits the scans and comments of a deleted one.
  int64_t top = 0;
  for (const auto& c : conns) top = std::max(top, c.ID);
  std::vector<ScanRecord> scans;
  (void)readJSON(kScansFile, scans);
  for (const auto& s : scans) top = std::max(top, s.ConnID);
  CommentMap comments;
  (void)readJSON(kCommentsFile, comments);
  for (const auto& [key, c] : comments) top = std::max(top, c.ConnID);
  return top + 1;
}

Status Store::SaveConn(Connection& conn) {
  MutexLock lock(mu_);
  return UpdateJSON<std::vector<Connection>>(
      kConnectionsFile, [&](std::vector<Connection>& conns) REQUIRES(mu_) -> Status {
        auto protected_password = encryptPassword(key_, conn.Password);
        if (!protected_password) return std::unexpected(protected_password.error());
        conn.Password = std::move(*protected_password);
        if (conn.ID == 0) {
          conn.ID = FreshConnIdLocked(conns);
          conn.Created = Timestamp::Now();
          conns.push_back(conn);
          return {};
        }
        for (auto& stored : conns) {
          if (stored.ID == conn.ID) {
            stored = conn;
            break;
          }
        }
        return {};
      });
}

Status Store::DeleteConn(int64_t id) {
  MutexLock lock(mu_);
  return UpdateJSON<std::vector<Connection>>(
      kConnectionsFile, [id](std::vector<Connection>& conns) {
        std::erase_if(conns, [id](const Connection& c) { return c.ID == id; });
      });
}

std::vector<Connection> Store::ListConnsLocked() {
  std::vector<Connection> conns;
  (void)readJSON(kConnectionsFile, conns);
  for (auto& c : conns) c.Password = decryptPassword(key_, c.Password);
  return conns;
}

std::vector<Connection> Store::ListConns() {
  MutexLock lock(mu_);
  return ListConnsLocked();
}

std::optional<Connection> Store::GetConn(int64_t id) {
  MutexLock lock(mu_);
  for (auto& c : ListConnsLocked()) {
    if (c.ID == id) return std::move(c);
  }
  return std::nullopt;
}

Status Store::SaveAIComments(int64_t conn_id, const std::string& database,
                             const TableMeanings& meanings) {
  MutexLock lock(mu_);
  return UpdateJSON<CommentMap>(kCommentsFile, [&](CommentMap& comments) {
    for (const auto& [table, columns] : meanings) {
      for (const auto& [column, meaning] : columns) {
        if (column.starts_with('_')) continue;
        CommentOf(comments, conn_id, database, table, column).AIComment = meaning;
      }
    }
  });
}

Status Store::SaveUserComment(int64_t conn_id, const std::string& database,
                              const std::string& table, const std::string& column,
                              const std::string& text) {
  MutexLock lock(mu_);
  return UpdateJSON<CommentMap>(kCommentsFile, [&](CommentMap& comments) {
    CommentOf(comments, conn_id, database, table, column).UserComment = text;
  });
}

CommentMap Store::GetComments(int64_t conn_id, const std::string& database) {
  MutexLock lock(mu_);
  // Only this database's comments are built; the file may hold those of many.
  CommentMap comments;
  const Status read = ForEachComment([&](const std::string& key, Comment&& comment) {
    if (comment.ConnID == conn_id && comment.Database == database) {
      comments.insert_or_assign(key, std::move(comment));
    } else {
      comments.erase(key);  // a later entry of a key replaces an earlier one
    }
  });
  if (!read) comments.clear();  // a file that cannot be read whole reads as empty
  return comments;
}

CommentIndex Store::GetCommentIndex(int64_t conn_id, const std::string& database) {
  MutexLock lock(mu_);
  CommentIndex index(conn_id, database);
  const Status read = ForEachComment([&](const std::string& key, Comment&& c) {
    if (c.ConnID == conn_id && c.Database == database) {
      index.Set(key, EffectiveText(c));
    } else {
      index.Erase(key);
    }
  });
  if (!read) return CommentIndex(conn_id, database);
  return index;
}

std::string Store::GetEffectiveComment(int64_t conn_id, const std::string& database,
                                       const std::string& table, const std::string& column,
                                       std::string_view fallback) {
  MutexLock lock(mu_);
  CommentMap comments;
  (void)readJSON(kCommentsFile, comments);
  return EffectiveComment(comments, CommentKey(conn_id, database, table, column), fallback);
}

Status Store::SaveScan(ScanRecord& scan) {
  MutexLock lock(mu_);
  return UpdateJSON<std::vector<ScanRecord>>(kScansFile, [&scan](std::vector<ScanRecord>& scans) {
    if (scan.ID == 0) scan.ID = static_cast<int64_t>(scans.size()) + 1;
    scan.ScannedAt = Timestamp::Now();
    scans.push_back(scan);
  });
}

std::vector<ScanRecord> Store::ListScans(int64_t conn_id) {
  MutexLock lock(mu_);
  std::vector<ScanRecord> scans;
  (void)readJSON(kScansFile, scans);
  if (conn_id != 0) {
    std::erase_if(scans, [conn_id](const ScanRecord& s) { return s.ConnID != conn_id; });
  }
  return scans;
}

std::optional<ScanRecord> Store::GetScan(int64_t id) {
  auto stored = OpenScan(id);
  if (!stored) return std::nullopt;
  auto text = json::ReadAll(*stored->OpenSchema());
  if (!text) return std::nullopt;  // the file was checked when found: a failing disk
  ScanRecord scan = std::move(stored->record);
  scan.SchemaJSON = std::move(*text);
  return scan;
}

std::optional<StoredScan> Store::OpenScan(int64_t id) {
  MutexLock lock(mu_);
  auto fd = OpenForReading(JoinPath(dir_, kScansFile));
  if (!fd) return std::nullopt;
  auto file = std::make_shared<const UniqueFd>(std::move(*fd));
  json::FileSource source(file->get(), 0);
  json::StreamReader reader(source);
  auto found = FindScanEntry(reader, id);
  // A file that cannot be read whole has no scans, as for every reading operation.
  if (!found || !*found) return std::nullopt;
  StoredScan scan;
  scan.record = std::move((*found)->record);
  scan.file_ = std::move(file);
  scan.schema_at_ = (*found)->schema_at;
  return scan;
}

}  // namespace qelva
