#include "store/store.h"

#include <algorithm>

#include "base/files.h"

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
Status Store::readRoot(std::string_view file, F&& use) {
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
  return readRoot(file, [&out](json::Value root) { return json::Decode(root, out); });
}

template <class F>
Status Store::readStream(std::string_view file, F&& use) {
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
Status Store::forEachComment(F&& visit) {
  return readStream(kCommentsFile, [&](json::StreamReader& reader) -> Status {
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
        raw.clear();
        if (auto s = reader.SkipValue(&raw); !s) return s;
        auto value = parser.Parse(raw);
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

int64_t Store::freshConnIdLocked(const std::vector<Connection>& conns) {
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
  std::lock_guard lock(mu_);
  std::vector<Connection> conns;
  if (auto s = readJSON(kConnectionsFile, conns); !s)
    return Unreadable(kConnectionsFile, s.error());
  auto protected_password = encryptPassword(key_, conn.Password);
  if (!protected_password) return std::unexpected(protected_password.error());
  conn.Password = std::move(*protected_password);
  if (conn.ID != 0) {
    for (auto& stored : conns) {
      if (stored.ID == conn.ID) {
        stored = conn;
        break;
      }
    }
  } else {
    conn.ID = freshConnIdLocked(conns);
    conn.Created = Timestamp::Now();
    conns.push_back(conn);
  }
  return writeJSON(kConnectionsFile, conns);
}

Status Store::DeleteConn(int64_t id) {
  std::lock_guard lock(mu_);
  std::vector<Connection> conns;
  if (auto s = readJSON(kConnectionsFile, conns); !s)
    return Unreadable(kConnectionsFile, s.error());
  std::erase_if(conns, [id](const Connection& c) { return c.ID == id; });
  return writeJSON(kConnectionsFile, conns);
}

std::vector<Connection> Store::listConnsLocked() {
  std::vector<Connection> conns;
  (void)readJSON(kConnectionsFile, conns);
  for (auto& c : conns) c.Password = decryptPassword(key_, c.Password);
  return conns;
}

std::vector<Connection> Store::ListConns() {
  std::lock_guard lock(mu_);
  return listConnsLocked();
}

std::optional<Connection> Store::GetConn(int64_t id) {
  std::lock_guard lock(mu_);
  for (auto& c : listConnsLocked()) {
    if (c.ID == id) return std::move(c);
  }
  return std::nullopt;
}

Status Store::SaveAIComments(int64_t conn_id, const std::string& database,
                             const TableMeanings& meanings) {
  std::lock_guard lock(mu_);
  CommentMap comments;
  if (auto s = readJSON(kCommentsFile, comments); !s) return Unreadable(kCommentsFile, s.error());
  for (const auto& [table, columns] : meanings) {
    for (const auto& [column, meaning] : columns) {
      if (column.starts_with('_')) continue;
      Comment& c = comments[CommentKey(conn_id, database, table, column)];
      c.ConnID = conn_id;
      c.Database = database;
      c.Table = table;
      c.Column = column;
      c.AIComment = meaning;
    }
  }
  return writeJSON(kCommentsFile, comments);
}

Status Store::SaveUserComment(int64_t conn_id, const std::string& database,
                              const std::string& table, const std::string& column,
                              const std::string& text) {
  std::lock_guard lock(mu_);
  CommentMap comments;
  if (auto s = readJSON(kCommentsFile, comments); !s) return Unreadable(kCommentsFile, s.error());
  Comment& c = comments[CommentKey(conn_id, database, table, column)];
  c.ConnID = conn_id;
  c.Database = database;
  c.Table = table;
  c.Column = column;
  c.UserComment = text;
  return writeJSON(kCommentsFile, comments);
}

CommentMap Store::GetComments(int64_t conn_id, const std::string& database) {
  std::lock_guard lock(mu_);
  // Only this database's comments are built; the file may hold those of many.
  CommentMap comments;
  const Status read = forEachComment([&](const std::string& key, Comment&& comment) {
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
  std::lock_guard lock(mu_);
  CommentIndex index(conn_id, database);
  const Status read = forEachComment([&](const std::string& key, Comment&& c) {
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
  std::lock_guard lock(mu_);
  CommentMap comments;
  (void)readJSON(kCommentsFile, comments);
  return EffectiveComment(comments, CommentKey(conn_id, database, table, column), fallback);
}

Status Store::SaveScan(ScanRecord& scan) {
  std::lock_guard lock(mu_);
  std::vector<ScanRecord> scans;
  if (auto s = readJSON(kScansFile, scans); !s) return Unreadable(kScansFile, s.error());
  if (scan.ID == 0) scan.ID = static_cast<int64_t>(scans.size()) + 1;
  scan.ScannedAt = Timestamp::Now();
  scans.push_back(scan);
  return writeJSON(kScansFile, scans);
}

std::vector<ScanRecord> Store::ListScans(int64_t conn_id) {
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  auto fd = OpenForReading(JoinPath(dir_, kScansFile));
  if (!fd) return std::nullopt;
  auto file = std::make_shared<const UniqueFd>(std::move(*fd));
  json::FileSource source(file->get(), 0);
  json::StreamReader reader(source);
  json::Reparser parser;
  std::optional<StoredScan> found;
  std::string key, record;

  // Each record is built without its schema text, which can be large: the text's place in
  // the file is noted and the record gets an empty text in its stead.
  auto next_record = [&](std::optional<uint64_t>& schema_at) -> Status {
    record.clear();
    auto first = reader.PeekValue();
    if (!first) return std::unexpected(first.error());
    if (*first != '{') return reader.SkipValue(&record);
    if (auto s = reader.EnterObject(); !s) return s;
    record += '{';
    for (;;) {
      auto more = reader.NextMember(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (record.size() > 1) record += ',';
      record += '"';
      json::AppendEscaped(record, key);
      record += "\":";
      auto kind = reader.PeekValue();
      if (!kind) return std::unexpected(kind.error());
      if (*kind == '"' && json::EqualFoldAscii(key, "schema_json")) {
        schema_at = reader.Offset();  // the last text given holds, as for any field
        if (auto s = reader.SkipValue(); !s) return s;
        record += "\"\"";
      } else if (auto s = reader.SkipValue(&record); !s) {
        return s;
      }
    }
    record += '}';
    return {};
  };

  const Status read = [&]() -> Status {
    auto first = reader.PeekValue();
    if (!first) return std::unexpected(first.error());
    if (*first != '[') return Fail("not a list of scans");
    if (auto s = reader.EnterArray(); !s) return s;
    for (;;) {
      auto more = reader.NextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      std::optional<uint64_t> schema_at;
      if (auto s = next_record(schema_at); !s) return s;
      auto item = parser.Parse(record);
      if (!item) return std::unexpected(item.error());
      if (found) continue;  // the rest is read only to check the file
      int64_t item_id = 0;
      (void)json::DecodeObject(*item, {json::Bind("id", item_id)});
      if (item_id != id) continue;
      found.emplace();
      (void)Decode(*item, found->record);
      found->file_ = file;
      found->schema_at_ = schema_at;
    }
    return reader.ExpectEnd();
  }();
  // A file that cannot be read whole has no scans, as for every reading operation.
  if (!read) return std::nullopt;
  return found;
}

}  // namespace qelva
