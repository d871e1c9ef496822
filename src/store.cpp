/*
 * Keeps connections, scans and comments in three JSON files in one data folder, each read whole
 * and rewritten whole on every change. Every public method holds mu_ for its whole
 * read-modify-write, and helpers named Locked expect it already held. Readers treat a file that
 * fails to read as empty or partly filled and carry on, while writers stop through Unreadable, so
 * a file that could not be read is never overwritten. Passwords are protected with key_ before
 * writing and opened again when listed.
 */
#include "store.h"

#include <algorithm>

#include "fileutil.h"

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

}  // namespace

// Joins the four parts with ':' and no escaping: connection 3, database "main", table "users",
// column "email" give "3:main:users:email".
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

// A user comment wins over an AI comment, and the fallback is used when the key has no record or
// both texts are empty. For example, an empty user comment and the AI comment "login email" give
// "login email".
std::string EffectiveComment(const CommentMap& comments, const std::string& key,
                             std::string_view fallback) {
  const auto it = comments.find(key);
  if (it == comments.end()) return std::string(fallback);
  if (!it->second.UserComment.empty()) return it->second.UserComment;
  if (!it->second.AIComment.empty()) return it->second.AIComment;
  return std::string(fallback);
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
    // A missing file counts as success and `use` is never called, so the caller's output keeps its
    // earlier value, such as an empty vector on first run.
    if (text.error().kind == ErrorKind::kNotFound) return {};
    return std::unexpected(text.error());
  }
  auto doc = json::Document::ParseTaken(std::move(*text));
  Status s = doc ? use(doc->Root()) : Status(std::unexpected(doc.error()));
  // Parse faults and decode faults both become kDecode errors that start with the path. Other read
  // faults have already returned with their own kind.
  if (!s) return Fail(path + ": " + s.error().message, ErrorKind::kDecode);
  return {};
}

template <class T>
Status Store::readJSON(std::string_view file, T& out) {
  return readRoot(file, [&out](json::Value root) { return json::Decode(root, out); });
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
  // Example: connections 1 and 2 plus a leftover scan of connection 5 give 6. When all three files
  // are empty or missing, the first id is 1.
  return top + 1;
}

Status Store::SaveConn(Connection& conn) {
  std::lock_guard lock(mu_);
  std::vector<Connection> conns;
  if (auto s = readJSON(kConnectionsFile, conns); !s)
    return Unreadable(kConnectionsFile, s.error());
  // The caller's conn is left holding the protected password, and that is also the form pushed
  // into or copied into the list.
  auto protected_password = encryptPassword(key_, conn.Password);
  if (!protected_password) return std::unexpected(protected_password.error());
  conn.Password = std::move(*protected_password);
  // A nonzero ID replaces the stored connection with that ID. An ID that is not in the file
  // changes nothing, but the file is still rewritten.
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
  // Only connections.json changes. The scans and comments of the deleted id stay in their files,
  // which is why freshConnIdLocked looks through them.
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
      // Columns whose names start with '_' get no comment. Only AIComment is set, so a user
      // comment already stored under the same key survives and still wins in EffectiveComment.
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
  // Only UserComment changes. A stored AI comment stays and becomes effective again if the user
  // comment is later set to empty.
  c.UserComment = text;
  return writeJSON(kCommentsFile, comments);
}

CommentMap Store::GetComments(int64_t conn_id, const std::string& database) {
  std::lock_guard lock(mu_);
  // Only this database's comments are built; the file may hold those of many.
  CommentMap comments;
  (void)readRoot(kCommentsFile, [&](json::Value root) {
    return json::ForEachMember(root, [&](std::string_view key, json::Value value) {
      Comment comment;
      (void)Decode(value, comment);
      // The key text is not parsed here: the record's own ConnID and Database decide whether it
      // belongs, and the map stays keyed by the full comment key.
      if (comment.ConnID == conn_id && comment.Database == database) {
        comments.insert_or_assign(std::string(key), std::move(comment));
      } else {
        comments.erase(std::string(key));  // a later entry of a key replaces an earlier one
      }
    });
  });
  return comments;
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
  // A zero ID becomes one more than the number of records held, so with 4 scans stored the new
  // scan gets 5. A nonzero ID is kept, and the record is appended in both cases.
  if (scan.ID == 0) scan.ID = static_cast<int64_t>(scans.size()) + 1;
  // ScannedAt is always overwritten with the time of saving, and through the reference the
  // caller's scan also sees the new ID and time.
  scan.ScannedAt = Timestamp::Now();
  scans.push_back(scan);
  return writeJSON(kScansFile, scans);
}

std::vector<ScanRecord> Store::ListScans(int64_t conn_id) {
  std::lock_guard lock(mu_);
  std::vector<ScanRecord> scans;
  (void)readJSON(kScansFile, scans);
  // A conn_id of 0 lists the scans of every connection.
  if (conn_id != 0) {
    std::erase_if(scans, [conn_id](const ScanRecord& s) { return s.ConnID != conn_id; });
  }
  return scans;
}

std::optional<ScanRecord> Store::GetScan(int64_t id) {
  std::lock_guard lock(mu_);
  // Only the scan asked for is built; the others' schemas stay in the parsed file.
  std::optional<ScanRecord> found;
  (void)readRoot(kScansFile, [&](json::Value root) {
    return json::ForEachElement(root, [&](json::Value item) {
      // Only the "id" member is read at first, so scans that do not match are never fully decoded.
      // Returning false after the match ends the walk, and true moves on to the next element.
      int64_t item_id = 0;
      (void)json::DecodeObject(item, {json::Bind("id", item_id)});
      if (item_id != id) return true;
      found.emplace();
      (void)Decode(item, *found);
      return false;
    });
  });
  return found;
}

}  // namespace qelva
