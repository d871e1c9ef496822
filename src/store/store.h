// The JSON file store: saved connections, stored scans and column comments, kept as
// connections.json, scans.json and comments.json in the data directory.
//
// No cache: every operation reads the whole file it needs and every change writes the
// whole file back, replaced atomically. Passwords are protected on disk and plain in the
// records handed out.
//
// Thread-safe: one lock held for each whole operation, reads included, so operations run
// one at a time and no read-modify-write loses another's change. A sequence of operations
// is not atomic as a whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "json/stream_reader.h"
#include "store/comment_index.h"
#include "store/records.h"
#include "store/secrets.h"

namespace qelva {

// Comment key -> comment record.
using CommentMap = std::map<std::string, Comment>;
// Table name -> column name -> meaning, as the comment inference reports it.
using TableMeanings = std::map<std::string, std::map<std::string, std::string>>;

// "<conn id>:<database>:<table>:<column>", the four texts joined unchanged.
std::string CommentKey(int64_t conn_id, std::string_view database, std::string_view table,
                       std::string_view column);

// The user comment if not empty, else the AI comment (which may be empty).
std::string_view EffectiveText(const Comment& comment);

// The user comment if not empty, else the AI comment if not empty, else `fallback`.
std::string EffectiveComment(const CommentMap& comments, const std::string& key,
                             std::string_view fallback);

// A stored scan whose schema text stays in scans.json, to be read piece by piece. It keeps
// the file it was found in open: a later change of the store replaces that file and leaves
// the open one as it was.
// The effective comments of `comments` that belong to the connection and database.
CommentIndex MakeCommentIndex(const CommentMap& comments, int64_t conn_id,
                              std::string_view database);

class StoredScan final {
 public:
  ScanRecord record;  // all but SchemaJSON, which stays empty

  // A source of the schema text, unescaped, from its start; each call starts over. A scan
  // stored without a schema text gives an empty text.
  [[nodiscard]] std::unique_ptr<json::ByteSource> OpenSchema() const;

 private:
  friend class Store;
  std::shared_ptr<const UniqueFd> file_;
  std::optional<uint64_t> schema_at_;  // where the string holding the schema text starts
};

class Store final {
 public:
  // `dir` must exist before the first write; the store creates neither it nor its files
  // ahead of that write, but removes the temporary files of its files' writes that a
  // killed process left there. `key` protects the connection passwords.
  Store(std::string dir, const SecretKey& key);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writing operations. Each fails, and writes nothing, when its file exists but cannot be
  // read or decoded (the message names the file), when a password cannot be protected, or
  // when the write itself fails; the stored file then stays as it was.

  // ID 0 creates the connection: a fresh id (never one used before by any connection, scan
  // or comment) and the current local time in Created. Any other ID replaces that stored
  // record whole, or changes nothing when there is none. `conn` ends up holding what was
  // stored, the protected password included.
  [[nodiscard]] Status SaveConn(Connection& conn);
  // Removes the connection; its scans and comments stay.
  [[nodiscard]] Status DeleteConn(int64_t id);
  // Stores every meaning as the AI comment of its column, keeping user comments. Column
  // names that begin with "_" (a failed table's "_error") are skipped.
  [[nodiscard]] Status SaveAIComments(int64_t conn_id, const std::string& database,
                                      const TableMeanings& meanings);
  // Sets (or, with the empty text, clears) a column's user comment, keeping its AI comment.
  [[nodiscard]] Status SaveUserComment(int64_t conn_id, const std::string& database,
                                       const std::string& table, const std::string& column,
                                       const std::string& text);
  // Appends the scan: ID 0 becomes the number of stored scans plus 1; ScannedAt becomes the
  // current local time.
  [[nodiscard]] Status SaveScan(ScanRecord& scan);

  // Reading operations never fail: a missing file reads as empty, and an unreadable or
  // undecodable one as whatever of it could be read.

  std::vector<Connection> ListConns();  // plain passwords, file order
  std::optional<Connection> GetConn(int64_t id);
  CommentMap GetComments(int64_t conn_id, const std::string& database);
  // The same comments as their effective texts only, in far less memory.
  CommentIndex GetCommentIndex(int64_t conn_id, const std::string& database);
  std::string GetEffectiveComment(int64_t conn_id, const std::string& database,
                                  const std::string& table, const std::string& column,
                                  std::string_view fallback);
  std::vector<ScanRecord> ListScans(int64_t conn_id);  // 0 lists every scan
  // The first scan stored with this id. Only that record is kept: the others are read one
  // at a time and dropped, their schema texts read past (and checked) but never held.
  std::optional<ScanRecord> GetScan(int64_t id);
  // The same scan with its schema text left in the file.
  std::optional<StoredScan> OpenScan(int64_t id);

  const std::string& dir() const { return dir_; }

 private:
  // Fills `out` from the file; a missing file leaves it empty and is no error. On a decode
  // failure `out` holds what could be read.
  template <class T>
  Status readJSON(std::string_view file, T& out) REQUIRES(mu_);
  // Parses the file and passes its root value to `use`, which returns a Status; a missing
  // file calls nothing and is no error.
  template <class F>
  Status ReadRoot(std::string_view file, F&& use) REQUIRES(mu_);
  // Passes a reader of the file to `use`, which returns a Status; a missing file calls
  // nothing and is no error.
  template <class F>
  Status ReadStream(std::string_view file, F&& use) REQUIRES(mu_);
  // Calls visit(key, comment) for each entry of the comments file in order; fails when the
  // file cannot be read whole, after visiting what came before.
  template <class F>
  Status ForEachComment(F&& visit) REQUIRES(mu_);
  template <class T>
  Status writeJSON(std::string_view file, const T& value) REQUIRES(mu_);
  // Reads the file as a T (empty when missing), lets `change` change it and writes it back.
  // `change` returns nothing or a Status; when it fails, or the file cannot be read, nothing
  // is written.
  template <class T, class F>
  Status UpdateJSON(std::string_view file, F&& change) REQUIRES(mu_);

  std::vector<Connection> ListConnsLocked() REQUIRES(mu_);
  int64_t FreshConnIdLocked(const std::vector<Connection>& conns) REQUIRES(mu_);

  const std::string dir_;
  const SecretKey key_;
  // Held for each whole operation: it guards the three files rather than any member.
  Mutex mu_;
};

}  // namespace qelva
