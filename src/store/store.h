// The JSON file store: saved connections and column comments, kept as connections.json
// and comments.json in the data directory, and the stored scans, one file each under
// scans/ beside their index (store/scan_archive.h).
//
// No cache: every operation reads the file it needs and every change writes the file
// back, replaced atomically. Passwords are protected on disk and plain in the
// records handed out.
//
//   Store store(data_dir, key);
//   Connection conn;
//   conn.Name = "shop";
//   conn.DBType = "postgres";
//   if (auto s = store.SaveConn(conn); !s) return s;  // conn.ID is now the new id
//   if (auto s = store.SaveUserComment(conn.ID, "shop", "orders", "id", "订单编号"); !s) {
//     return s;  // nothing was written; the message names the file
//   }
//   const CommentIndex comments = store.GetCommentIndex(conn.ID, "shop");  // never fails
//   if (auto scan = store.OpenScan(scan_id)) {  // the schema stays in its file
//     auto text = scan->OpenSchema();           // read it piece by piece
//   }
//
// Thread-safe: one lock held for each whole operation, reads included, so operations run
// one at a time and no read-modify-write loses another's change. A sequence of operations
// is not atomic as a whole.
#pragma once

#include <cstdint>
#include <functional>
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
#include "store/scan_archive.h"
#include "store/secrets.h"

namespace qelva {

// Comment key -> comment record.
using CommentMap = std::map<std::string, Comment>;
// Table name -> column name -> meaning, as the comment inference reports it.
using TableMeanings = std::map<std::string, std::map<std::string, std::string>>;
// The entry that stands for a table's failed inference: {"_error": message}.
inline constexpr std::string_view kInferenceErrorKey = "_error";

// "<conn id>:<database>:<table>:<column>", the four texts joined unchanged.
std::string CommentKey(int64_t conn_id, std::string_view database, std::string_view table,
                       std::string_view column);

// The user comment if not empty, else the AI comment (which may be empty).
std::string_view EffectiveText(const Comment& comment);

// The user comment if not empty, else the AI comment if not empty, else `fallback`.
std::string EffectiveComment(const CommentMap& comments, const std::string& key,
                             std::string_view fallback);

// The effective comments of `comments` that belong to the connection and database.
CommentIndex MakeCommentIndex(const CommentMap& comments, int64_t conn_id,
                              std::string_view database);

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
  // Stores every meaning as the AI comment of its column, keeping user comments. A failed
  // table's "_error" entry is skipped; real columns whose names begin with "_" (_id,
  // _version) keep their meanings.
  [[nodiscard]] Status SaveAIComments(int64_t conn_id, const std::string& database,
                                      const TableMeanings& meanings);
  // Sets (or, with the empty text, clears) a column's user comment, keeping its AI comment;
  // a text marks the comment corrected (store/review.h).
  [[nodiscard]] Status SaveUserComment(int64_t conn_id, const std::string& database,
                                       const std::string& table, const std::string& column,
                                       const std::string& text);
  // Accepts the unreviewed AI proposals of `table`'s columns: of `column` alone, or of every
  // column when it is empty. `accepted` receives how many were accepted; reviewed comments
  // and columns without a proposal stay as they are.
  [[nodiscard]] Status AcceptComments(int64_t conn_id, const std::string& database,
                                      const std::string& table, const std::string& column,
                                      int& accepted);
  // Accepts the unreviewed AI proposal of one comment: of `column`, or of the table's own
  // comment when `column` is empty. `accepted` receives 1 when it was accepted, else 0.
  [[nodiscard]] Status AcceptComment(int64_t conn_id, const std::string& database,
                                     const std::string& table, const std::string& column,
                                     int& accepted);
  // Stores the scan: ID 0 becomes a fresh id (never one a stored or deleted scan had); any
  // other ID replaces the scan of that id or adds it. ScannedAt becomes the current local
  // time. Writes this scan's file and the index, nothing of the other scans.
  [[nodiscard]] Status SaveScan(ScanRecord& scan);
  // Removes the scan's record and file; its comments stay (they belong to the database).
  // Fails with kNotFound when there is no such scan.
  [[nodiscard]] Status DeleteScan(int64_t id);

  // Reading operations never fail: a missing file reads as empty, and an unreadable or
  // undecodable one as whatever of it could be read.

  std::vector<Connection> ListConns();  // plain passwords, file order
  std::optional<Connection> GetConn(int64_t id);
  CommentMap GetComments(int64_t conn_id, const std::string& database);
  // The same comments as their effective texts only, in far less memory.
  CommentIndex GetCommentIndex(int64_t conn_id, const std::string& database);
  // The same for some tables of the database, read without decoding the entries of others.
  CommentIndex GetCommentIndex(int64_t conn_id, const std::string& database,
                               const std::vector<std::string>& tables);
  std::string GetEffectiveComment(int64_t conn_id, const std::string& database,
                                  const std::string& table, const std::string& column,
                                  std::string_view fallback);
  // The scans of a connection (0: of every connection) in the order stored, with their
  // schema texts.
  std::vector<ScanRecord> ListScans(int64_t conn_id);
  // The same without schema texts (SchemaJSON empty), from the index alone.
  std::vector<ScanRecord> ListScanSummaries(int64_t conn_id);
  // The scan with this id, its schema text read from its own file.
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
  // Calls visit(key, comment) for each entry of the comments file in order, of those whose
  // key `wanted(key)` accepts when it is given; fails when the file cannot be read whole,
  // after visiting what came before.
  // The effective comments of the entries `wanted` accepts (all when it is null).
  CommentIndex ReadCommentIndex(int64_t conn_id, const std::string& database,
                                const std::function<bool(std::string_view)>& wanted) EXCLUDES(mu_);
  template <class F>
  Status ForEachComment(F&& visit, const std::function<bool(std::string_view)>& wanted = nullptr)
      REQUIRES(mu_);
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
  // Held for each whole operation: it guards the files rather than any member.
  Mutex mu_;
  ScanArchive scans_ GUARDED_BY(mu_);
};

// The full listing of the stored scans, the compact JSON array of every record with its
// schema text (what json::Encode(store.ListScans(conn_id)) gives), made one scan at a time:
// only one scan and its text are held at once, however long the history.
//
//   ScanListing listing(store, 0);
//   while (auto piece = listing.Next()) { if (!*piece) break; send(**piece); }
//
// Thread-compatible: one listing belongs to one answer; the store serialises the reads.
class ScanListing final {
 public:
  // The scans the store names now (0: of every connection), in the order stored.
  ScanListing(Store& store, int64_t conn_id);

  // The next piece of the text: "[" and the first record, then "," and each next record,
  // then "]"; nothing once the text is complete. A scan deleted meanwhile, or whose file
  // can no longer be read, is left out, as ListScans leaves it out. Fails when a record
  // cannot be encoded; the text is then incomplete.
  [[nodiscard]] Result<std::optional<std::string>> Next();

  // The size of the largest piece given so far: the most text the listing held at once.
  size_t LargestPieceForTest() const { return largest_piece_; }

 private:
  Store& store_;
  const std::vector<ScanRecord> summaries_;  // without their schema texts
  size_t next_ = 0;                          // the summary whose scan comes next
  bool opened_ = false;                      // "[" given
  bool closed_ = false;                      // "]" given
  size_t largest_piece_ = 0;
};

}  // namespace qelva
