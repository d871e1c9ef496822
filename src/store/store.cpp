/*
 * Keeps connections, column comments and scans in one data directory. connections.json and
 * comments.json are whole JSON files that are read, changed and replaced atomically, and scans are
 * handed to ScanArchive. Each public method takes mu_ once; the *Locked helpers expect it to be
 * held already. UpdateJSON reads before it writes and refuses to write after a failed read, while
 * comment readers stream comments.json through ForEachComment. ForEachComment keeps the last entry
 * of each key and filters by connection and database. ScanListing pulls the listed scans one at a
 * time and hands them out as pieces of one JSON array.
 */
#include "store/store.h"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <unordered_set>

#include "base/files.h"
#include "base/text.h"
#include "store/next_value.h"
#include "store/review.h"

namespace qelva {
namespace {

constexpr std::string_view kConnectionsFile = "connections.json";
constexpr std::string_view kCommentsFile = "comments.json";

// Every store file is private to the owner: connections.json holds protected passwords,
// the others real comments and sample rows.
constexpr mode_t kFileMode = 0600;

// A writing operation refuses to replace a file it could not read.
Status Unreadable(std::string_view file, const Error& error) {
  // The error's kind is kept, so a caller can still tell an I/O failure from a decode failure.
  return Fail("cannot update " + std::string(file) + ", it could not be read (" + error.message +
                  "); nothing was written",
              error.kind);
}

// The comment record of a column in `comments`, made when there is none.
Comment& CommentOf(CommentMap& comments, int64_t conn_id, const std::string& database,
                   const std::string& table, const std::string& column) {
  // operator[] inserts an empty comment when the key is missing. The identity fields are then set
  // every time, so a new entry carries them and an old one keeps the same values.
  Comment& c = comments[CommentKey(conn_id, database, table, column)];
  c.ConnID = conn_id;
  c.Database = database;
  c.Table = table;
  c.Column = column;
  return c;
}

}  // namespace

std::string CommentKey(int64_t conn_id, std::string_view database, std::string_view table,
                       std::string_view column) {
  // Colons in names are not escaped, so CommentKey(3, "shop", "orders", "id") gives
  // "3:shop:orders:id".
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
  // A user's correction wins over the AI comment; when both are empty, the text is empty.
  return !comment.UserComment.empty() ? comment.UserComment : comment.AIComment;
}

std::string EffectiveComment(const CommentMap& comments, const std::string& key,
                             std::string_view fallback) {
  const auto it = comments.find(key);
  const std::string_view text = it == comments.end() ? "" : EffectiveText(it->second);
  // The fallback is used both when the key is missing and when the entry has no text.
  return std::string(text.empty() ? fallback : text);
}

CommentIndex MakeCommentIndex(const CommentMap& comments, int64_t conn_id,
                              std::string_view database) {
  CommentIndex index(conn_id, database);
  for (const auto& [key, c] : comments) {
    // Every entry of the map goes in as it is, with its reviewed flag taken from ReviewOf.
    index.Set(key, EffectiveText(c), IsReviewed(ReviewOf(c)));
  }
  return index;
}

Store::Store(std::string dir, const SecretKey& key)
    : dir_(std::move(dir)), key_(key), scans_(dir_) {
  // Files and the folder written by earlier versions with wider modes are tightened.
  RestrictMode(dir_, 0700);
  for (const auto file : {kConnectionsFile, kCommentsFile}) {
    RestrictMode(JoinPath(dir_, file), kFileMode);
  }
  // Writes cut off by a killed process leave their temporary files behind.
  for (const auto file : {kConnectionsFile, kCommentsFile}) {
    RemoveAbandonedTempFiles(JoinPath(dir_, file));
  }
}

template <class F>
Status Store::ReadRoot(std::string_view file, F&& use) {
  const std::string path = JoinPath(dir_, file);
  auto text = ReadFile(path);
  if (!text) {
    // A missing file is not an error: `use` is not called, so the output stays at its default and
    // a fresh directory reads as empty.
    if (text.error().kind == ErrorKind::kNotFound) return {};
    return std::unexpected(text.error());
  }
  auto doc = json::Document::ParseTaken(std::move(*text));
  // A parse failure and a decode failure both end up as kDecode, with the path put in front of the
  // message.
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
  // Unlike ReadRoot, the error kind is kept here, so a disk failure in the middle of the stream
  // stays a disk failure.
  if (Status s = use(reader); !s) return Fail(path + ": " + s.error().message, s.error().kind);
  return {};
}

template <class F>
Status Store::ForEachComment(F&& visit, const std::function<bool(std::string_view)>& wanted) {
  return ReadStream(kCommentsFile, [&](json::StreamReader& reader) -> Status {
    auto first = reader.PeekValue();
    if (!first) return std::unexpected(first.error());
    // Only null starts with 'n'; any other value goes to EnterObject, which fails on anything but
    // an object.
    if (*first != 'n') {  // null has no entries
      if (auto s = reader.EnterObject(); !s) return s;
      json::Reparser parser;
      std::string key, raw;
      for (;;) {
        auto more = reader.NextMember(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // A missing `wanted` takes every key; an unwanted value is skipped without being built.
        if (wanted && !wanted(key)) {
          if (auto s = reader.SkipValue(); !s) return s;
          continue;
        }
        auto value = ParseNextValue(reader, parser, raw);
        if (!value) return std::unexpected(value.error());
        Comment comment;
        (void)Decode(*value, comment);
        // Entries arrive in file order and a key may repeat, so each visitor lets the later entry
        // win.
        visit(key, std::move(comment));
      }
    } else if (auto s = reader.SkipValue(); !s) {
      return s;
    }
    // Content after the root value fails the whole read.
    return reader.ExpectEnd();
  });
}

template <class T>
Status Store::writeJSON(std::string_view file, const T& value) {
  auto text = json::Encode(value, json::Style::kIndented);
  if (!text) return std::unexpected(text.error());
  return WriteFileAtomic(JoinPath(dir_, file), *text, kFileMode);
}

template <class T, class F>
Status Store::UpdateJSON(std::string_view file, F&& change) {
  T value{};
  // A missing file reads as an empty T, so the first write creates the file. Any other read
  // failure writes nothing.
  if (auto s = readJSON(file, value); !s) return Unreadable(file, s.error());
  // A `change` that returns void cannot fail; one that returns Status can stop the write.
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
  if (auto index = scans_.ReadIndex()) {
    for (const auto& s : index->scans) top = std::max(top, s.ConnID);
  }
  CommentMap comments;
  (void)readJSON(kCommentsFile, comments);
  for (const auto& [key, c] : comments) top = std::max(top, c.ConnID);
  // Failures reading the scan index or comments.json are ignored, and that source then adds no
  // ids. Example: connections {1, 4}, a scan with ConnID 7 and a comment with ConnID 2 give 8.
  return top + 1;
}

Status Store::SaveConn(Connection& conn) {
  MutexLock lock(mu_);
  return UpdateJSON<std::vector<Connection>>(
      kConnectionsFile, [&](std::vector<Connection>& conns) REQUIRES(mu_) -> Status {
        // The caller's `conn` keeps the protected password afterwards. If protecting it fails,
        // nothing is written.
        auto protected_password = encryptPassword(key_, conn.Password);
        if (!protected_password) return std::unexpected(protected_password.error());
        conn.Password = std::move(*protected_password);
        if (conn.ID == 0) {
          conn.ID = FreshConnIdLocked(conns);
          conn.Created = Timestamp::Now();
          conns.push_back(conn);
          return {};
        }
        // A nonzero ID that is not in the list leaves the list as it was, and the file is still
        // rewritten.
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
        // Deleting an id that is not there is no error, and that connection's scans and comments
        // stay.
        std::erase_if(conns, [id](const Connection& c) { return c.ID == id; });
      });
}

std::vector<Connection> Store::ListConnsLocked() {
  std::vector<Connection> conns;
  (void)readJSON(kConnectionsFile, conns);
  // Passwords stored unprotected come back as they are, because decryptPassword returns any value
  // without the prefix unchanged.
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
        // The inference-error entry is left out so it is not stored as a column comment.
        if (column == kInferenceErrorKey) continue;
        // Only the AI text is replaced, so an existing user correction still wins in
        // EffectiveText.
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
    SetCorrection(CommentOf(comments, conn_id, database, table, column), text);
  });
}

Status Store::AcceptComments(int64_t conn_id, const std::string& database, const std::string& table,
                             const std::string& column, int& accepted) {
  MutexLock lock(mu_);
  // `accepted` is reset before the update, so it reads 0 when the update fails before counting.
  accepted = 0;
  return UpdateJSON<CommentMap>(kCommentsFile, [&](CommentMap& comments) {
    // An empty column means every column of the table.
    if (!column.empty()) {
      const auto it = comments.find(CommentKey(conn_id, database, table, column));
      if (it != comments.end() && AcceptProposal(it->second)) ++accepted;
      return;
    }
    for (auto& [key, c] : comments) {
      if (c.ConnID == conn_id && c.Database == database && c.Table == table && AcceptProposal(c)) {
        ++accepted;
      }
    }
  });
}

Status Store::AcceptComment(int64_t conn_id, const std::string& database, const std::string& table,
                            const std::string& column, int& accepted) {
  MutexLock lock(mu_);
  accepted = 0;
  return UpdateJSON<CommentMap>(kCommentsFile, [&](CommentMap& comments) {
    const auto it = comments.find(CommentKey(conn_id, database, table, column));
    if (it != comments.end() && AcceptProposal(it->second)) accepted = 1;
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
      // When a key's later entry belongs to another connection or database, the earlier match is
      // dropped, just as a whole read lets the last entry win.
      comments.erase(key);  // a later entry of a key replaces an earlier one
    }
  });
  // An entry gathered before a read failure is dropped too.
  if (!read) comments.clear();  // a file that cannot be read whole reads as empty
  return comments;
}

CommentIndex Store::GetCommentIndex(int64_t conn_id, const std::string& database) {
  return ReadCommentIndex(conn_id, database, nullptr);
}

CommentIndex Store::GetCommentIndex(int64_t conn_id, const std::string& database,
                                    const std::vector<std::string>& tables) {
  // A key is "<conn id>:<database>:<table>:<column>"; a table whose name holds ':' may let
  // another table's entries in too, which no lookup of the wanted tables' columns finds.
  const std::string prefix = CommentKey(conn_id, database, "", "");  // ends in "::"
  const std::string_view scope(prefix.data(), prefix.size() - 1);
  std::unordered_set<std::string_view> names(tables.begin(), tables.end());
  const auto wanted = [&](std::string_view key) {
    if (!key.starts_with(scope)) return false;
    key.remove_prefix(scope.size());
    // Every colon is tried as the end of the table name: the rest "a:b:c" tries "a", then "a:b".
    for (size_t colon = key.find(':'); colon != std::string_view::npos;
         colon = key.find(':', colon + 1)) {
      if (names.contains(key.substr(0, colon))) return true;
    }
    return false;
  };
  return ReadCommentIndex(conn_id, database, wanted);
}

CommentIndex Store::ReadCommentIndex(int64_t conn_id, const std::string& database,
                                     const std::function<bool(std::string_view)>& wanted) {
  // Only this method locks; both GetCommentIndex overloads call it without the lock.
  MutexLock lock(mu_);
  CommentIndex index(conn_id, database);
  const Status read = ForEachComment(
      [&](const std::string& key, Comment&& c) {
        if (c.ConnID == conn_id && c.Database == database) {
          index.Set(key, EffectiveText(c), IsReviewed(ReviewOf(c)));
        } else {
          index.Erase(key);
        }
      },
      wanted);
  // A read that fails anywhere gives an empty index, not a partial one.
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
  return scans_.Add(scan);
}

Status Store::DeleteScan(int64_t id) {
  MutexLock lock(mu_);
  return scans_.Remove(id);
}

std::vector<ScanRecord> Store::ListScanSummaries(int64_t conn_id) {
  MutexLock lock(mu_);
  auto index = scans_.ReadIndex();
  // An index that cannot be read lists no scans.
  if (!index) return {};
  // conn_id 0 lists the scans of every connection.
  if (conn_id != 0) {
    std::erase_if(index->scans, [conn_id](const ScanRecord& s) { return s.ConnID != conn_id; });
  }
  return std::move(index->scans);
}

std::vector<ScanRecord> Store::ListScans(int64_t conn_id) {
  std::vector<ScanRecord> scans;
  // The summaries and each GetScan take the lock separately, so the store can change between them.
  for (const ScanRecord& summary : ListScanSummaries(conn_id)) {
    // A scan deleted in the meantime, or whose file cannot be read, is left out.
    if (auto scan = GetScan(summary.ID)) scans.push_back(std::move(*scan));
  }
  return scans;
}

std::optional<ScanRecord> Store::GetScan(int64_t id) {
  auto stored = OpenScan(id);
  if (!stored) return std::nullopt;
  // The schema is read outside the lock; the open file keeps the text it had even if the scan is
  // replaced or removed meanwhile.
  auto text = json::ReadAll(*stored->OpenSchema());
  if (!text) return std::nullopt;  // the file was checked when found: a failing disk
  ScanRecord scan = std::move(stored->record);
  scan.SchemaJSON = std::move(*text);
  return scan;
}

std::optional<StoredScan> Store::OpenScan(int64_t id) {
  MutexLock lock(mu_);
  return scans_.Open(id);
}

ScanListing::ScanListing(Store& store, int64_t conn_id)
    : store_(store), summaries_(store.ListScanSummaries(conn_id)) {}

Result<std::optional<std::string>> ScanListing::Next() {
  // The calls give out "[" with the first scan, then "," with each later scan, then "]", and after
  // that nullopt. With no scans, the first call gives "[]".
  if (closed_) return std::nullopt;
  std::string piece;
  if (!opened_) {
    opened_ = true;
    piece = "[";
  }
  std::optional<ScanRecord> scan;
  while (!scan && next_ < summaries_.size()) scan = store_.GetScan(summaries_[next_++].ID);
  if (scan) {
    auto text = json::Encode(*scan, json::Style::kCompact);
    if (!text) return std::unexpected(text.error());
    // Dropping the record early frees its schema text, so only one copy is held while the piece is
    // built.
    scan.reset();  // its schema text is in `text` now
    text->insert(0, piece.empty() ? "," : piece);
    piece = std::move(*text);
  } else {
    closed_ = true;
    piece += "]";
  }
  // The length of the longest piece handed out so far is kept in largest_piece_.
  largest_piece_ = std::max(largest_piece_, piece.size());
  return piece;
}

}  // namespace qelva
