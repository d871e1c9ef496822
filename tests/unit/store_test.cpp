/*
 * Tests Store, the file-backed keeper of connections, column comments and scan records under one
 * data directory. The StoreTest fixture opens a Store with a fixed key on a fresh temporary
 * directory. Each test drives the Store through its public calls and then inspects the files it
 * leaves: connections.json with protected passwords, comments.json, and a scans folder with one
 * file per scan beside index.json. The tests pin down id allocation, the move of an old
 * scans.json, the piecewise ScanListing, handling of damaged and unwritable files, removal of dead
 * writers' temp files, concurrent saves and file modes.
 */
#include "store/store.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/files.h"
#include "support/builders.h"
#include "support/temp_dir.h"
#include "support/whole_readers.h"

namespace qelva {
namespace {

// Members are built in declaration order, so dir_ and key_ exist before store_ is constructed from
// them. Moving store_ above them would hand the Store an unbuilt path and key.
class StoreTest : public ::testing::Test {
 protected:
  // value() throws when the file is missing or unreadable, so a test that uses Read fails loudly
  // instead of comparing an empty text.
  std::string Read(const std::string& name) { return ReadFile(dir_.file(name)).value(); }
  // Writes exact bytes behind the store's back, with none of its encoding, to feed it hand-made or
  // damaged files. The temporary stream flushes and closes at the end of the statement.
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name), std::ios::binary) << text;
  }
  // SaveConn fills the stored id, the creation time and the protected password into the object
  // passed in, so the returned copy carries what was stored.
  Connection NewConn(std::string name, std::string password = "") {
    Connection c = testing::MakeConnection(std::move(name), std::move(password));
    EXPECT_TRUE(store_.SaveConn(c));
    return c;
  }

  testing::TempDir dir_;
  SecretKey key_ = SecretKey::FromSecret("store-test");
  Store store_{dir_.path(), key_};
};

// Reading never creates files: after all these reads connections.json is still absent, and
// GetEffectiveComment falls back to the text it was given.
TEST_F(StoreTest, EmptyDirectoryReadsAsEmpty) {
  EXPECT_TRUE(store_.ListConns().empty());
  EXPECT_TRUE(store_.ListScans(0).empty());
  EXPECT_TRUE(store_.GetComments(1, "db").empty());
  EXPECT_EQ(store_.GetEffectiveComment(1, "db", "t", "c", "fb"), "fb");
  EXPECT_FALSE(store_.GetConn(1).has_value());
  EXPECT_FALSE(store_.GetScan(1).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("connections.json")));
}

// On disk the password becomes an "enc:"-prefixed form under key_, and GetConn turns it back into
// plain text. An empty password stays empty and is not protected. The file is indented JSON with
// no final newline, and its mode is 0600.
TEST_F(StoreTest, ConnectionsKeepProtectedPasswordsOnDisk) {
  Connection a = NewConn("a", "s3cret");
  EXPECT_EQ(a.ID, 1);
  EXPECT_TRUE(a.Password.starts_with("enc:"));
  EXPECT_FALSE(a.Created.IsZero());
  const std::string file = Read("connections.json");
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  EXPECT_TRUE(file.starts_with("[\n  {\n    \"id\": 1,"));
  EXPECT_NE(file.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("connections.json").c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits for the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = store_.GetConn(1);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Password, "s3cret");
  EXPECT_EQ(back->Created, a.Created);

  Connection empty = NewConn("no password");
  EXPECT_EQ(empty.Password, "");
  EXPECT_EQ(store_.GetConn(empty.ID)->Password, "");
}

// Saving under an existing id overwrites that record where it stands, so the list order is kept.
// Saving under an id that matches no record adds nothing: the size stays 2 after the save with id
// 5.
TEST_F(StoreTest, UpdatesReplaceWholeRecordsInPlace) {
  NewConn("a");
  NewConn("b");
  Connection update = testing::MakeConnection("a2");
  update.ID = 1;
  ASSERT_TRUE(store_.SaveConn(update));
  auto conns = store_.ListConns();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].Name, "a2");
  EXPECT_TRUE(conns[0].Created.IsZero());  // an update without created_at stores the zero time
  EXPECT_EQ(conns[1].Name, "b");

  Connection ghost = testing::MakeConnection("ghost");
  ghost.ID = 5;
  ASSERT_TRUE(store_.SaveConn(ghost));
  EXPECT_EQ(store_.ListConns().size(), 2u);
}

// A new id is one above the highest id seen anywhere, counting the connection ids of comments and
// scans as well. After a comment for connection 40 and a scan for connection 50, the next
// connection gets 51, although only three connections exist. Deleting an unknown id succeeds and
// removes nothing.
TEST_F(StoreTest, NewIdsAreNeverReused) {
  Connection a = NewConn("a");
  Connection b = NewConn("b");
  ASSERT_TRUE(store_.DeleteConn(a.ID));
  Connection c = NewConn("c");
  EXPECT_NE(c.ID, b.ID);
  EXPECT_NE(c.ID, a.ID);
  // Comments and scans of a deleted connection keep its id out of use as well.
  ASSERT_TRUE(store_.SaveUserComment(40, "db", "t", "c", "x"));
  ScanRecord scan;
  scan.ConnID = 50;
  ASSERT_TRUE(store_.SaveScan(scan));
  EXPECT_EQ(NewConn("d").ID, 51);
  ASSERT_TRUE(store_.DeleteConn(12345));  // nothing removed, no error
  EXPECT_EQ(store_.ListConns().size(), 3u);
}

// Scan ids count up from 1 in save order. SaveScan replaces the ScannedAt set by the caller with
// the current time. A non-zero argument to ListScans filters by ConnID: i % 2 + 1 gives
// connections 2, 1, 2, 1 for ids 1 to 4, so connection 2 owns ids 1 and 3, and connection 9 owns
// none.
TEST_F(StoreTest, ScansGetConsecutiveIdsAndTheStoringTime) {
  for (int i = 1; i <= 4; ++i) {
    ScanRecord s;
    s.ConnID = i % 2 + 1;
    s.ScannedAt = Timestamp::FromCivil(2000, 1, 1, 0, 0, 0, 0, 0);
    ASSERT_TRUE(store_.SaveScan(s));
    EXPECT_EQ(s.ID, i);
    EXPECT_GT(s.ScannedAt.unix_seconds, 1'700'000'000);
  }
  EXPECT_EQ(store_.ListScans(0).size(), 4u);
  auto of2 = store_.ListScans(2);
  ASSERT_EQ(of2.size(), 2u);
  EXPECT_EQ(of2[0].ID, 1);
  EXPECT_EQ(of2[1].ID, 3);
  EXPECT_TRUE(store_.ListScans(9).empty());
  EXPECT_EQ(store_.GetScan(3)->ID, 3);
}

// Each scan in a file of its own beside an index of records without schema texts; the
// light listing comes from the index alone.
TEST_F(StoreTest, ScansLiveInFilesOfTheirOwnBesideAnIndex) {
  const Schema shop = testing::MakeSchema("shop", {testing::MakeTable("t")});
  ScanRecord a = testing::MakeScan(1, shop), b = testing::MakeScan(2, shop);
  ASSERT_TRUE(store_.SaveScan(a));
  ASSERT_TRUE(store_.SaveScan(b));
  ScanRecord b_file;
  // The per-scan file decodes to the whole record, schema text included, equal to the record that
  // was saved.
  ASSERT_TRUE(json::DecodeText(ReadFile(dir_.file("scans/2.json")).value(), b_file));
  EXPECT_EQ(b_file, b);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("scans.json")));

  // The index is all the light listing reads: the scan files can go.
  std::filesystem::remove(dir_.file("scans/1.json"));
  std::filesystem::remove(dir_.file("scans/2.json"));
  // ListScanSummaries reads only index.json, so it still lists both scans after their files are
  // removed. Each record comes back with SchemaJSON empty, and the encoded summaries carry no
  // schema_json key at all.
  const auto light = store_.ListScanSummaries(0);
  ASSERT_EQ(light.size(), 2u);
  ScanRecord a_light = a;
  a_light.SchemaJSON.clear();
  EXPECT_EQ(light[0], a_light);
  EXPECT_EQ(store_.ListScanSummaries(2).size(), 1u);
  EXPECT_EQ(json::Encode(ScanSummaries{light}).value().find("schema_json"), std::string::npos);
  // A scan whose file is gone cannot be opened, and the full listing leaves it out.
  EXPECT_FALSE(store_.GetScan(1).has_value());
  EXPECT_TRUE(store_.ListScans(0).empty());
}

// DeleteScan removes the scan's file and its index entry but leaves comments, which are keyed by
// connection and database and not by scan. Deleting the same id a second time reports kNotFound.
// Ids continue from the highest ever issued: after ids 1 to 3 and two deletes the next is 4, and a
// Store reopened on the directory goes on to 5.
TEST_F(StoreTest, DeletingAScanKeepsItsCommentsAndNeverReusesItsId) {
  for (int i = 0; i < 3; ++i) {
    ScanRecord s = testing::MakeScan(1, testing::MakeSchema("db"));
    ASSERT_TRUE(store_.SaveScan(s));
  }
  ASSERT_TRUE(store_.SaveUserComment(1, "db", "t", "c", "kept"));
  ASSERT_TRUE(store_.DeleteScan(3));
  ASSERT_TRUE(store_.DeleteScan(1));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("scans/3.json")));
  EXPECT_FALSE(store_.GetScan(3).has_value());
  const auto left = store_.ListScans(0);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, 2);
  EXPECT_EQ(store_.GetComments(1, "db").size(), 1u);

  const auto again = store_.DeleteScan(3);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::kNotFound);
  ScanRecord next;
  ASSERT_TRUE(store_.SaveScan(next));
  EXPECT_EQ(next.ID, 4);  // not 3, the deleted one's, nor 2, the count's
  // A reopened store goes on from the index.
  Store reopened(dir_.path(), key_);
  ScanRecord after;
  ASSERT_TRUE(reopened.SaveScan(after));
  EXPECT_EQ(after.ID, 5);
}

// A data directory from before the scans folder: its scans.json is moved over on first use,
// each record byte for byte, and kept as scans.json.bak.
TEST_F(StoreTest, AnOldScansFileIsMovedOverByteForByte) {
  const std::string first =
      R"({"id": 1, "conn_id": 3, "database": "旧库", "scanned_at": "2024-01-02T03:04:05+08:00",)"
      R"( "table_count": 1, "ai_model": "m", "schema_json": "{\"database\":\"\u65e7\",\"tables\":[]}\/"})";
  const std::string second = R"({"schema_json": "{}", "id": 4, "database": "b"})";
  // The old file's layout, the non-record element 7 and the second record with id 4 must all
  // survive, unchanged, in the .bak copy.
  const std::string old = "[\n  " + first + ",\n  7,\n  " + second + ",\n  {\"id\": 4}\n]\n";
  Put("scans.json", old);
  const auto listed = store_.ListScanSummaries(0);
  ASSERT_EQ(listed.size(), 2u);  // 7 is no record; the second id 4 could never be opened
  EXPECT_EQ(listed[0].Database, "旧库");
  // The +08:00 offset survives into ScannedAt, so the move does not turn times into UTC.
  EXPECT_EQ(listed[0].ScannedAt.Rfc3339(), "2024-01-02T03:04:05+08:00");
  EXPECT_EQ(ReadFile(dir_.file("scans.json.bak")).value(), old);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("scans.json")));
  EXPECT_EQ(ReadFile(dir_.file("scans/1.json")).value(), first);
  EXPECT_EQ(ReadFile(dir_.file("scans/4.json")).value(), second);
  // WholeGetScan decodes the old file in one piece, so this equality shows that the moved record
  // reads the same as before the move.
  EXPECT_EQ(store_.GetScan(1), testing::WholeGetScan(old, 1));
  EXPECT_EQ(store_.GetScan(1)->SchemaJSON, "{\"database\":\"旧\",\"tables\":[]}/");
  EXPECT_EQ(store_.GetScan(4)->Database, "b");

  // Numbering goes on above both the old count and the old ids; a later scans.json is not
  // read again.
  ScanRecord next;
  ASSERT_TRUE(store_.SaveScan(next));
  EXPECT_EQ(next.ID, 5);
  // The new scans.json is ignored: the listing still holds the two moved scans plus the one just
  // saved.
  Put("scans.json", "[]");
  EXPECT_EQ(store_.ListScanSummaries(0).size(), 3u);

  // A list that was never filled may be null; it reads, and moves over, as empty.
  testing::TempDir other;
  std::ofstream(other.file("scans.json")) << "null";
  Store fresh(other.path(), key_);
  ScanRecord first_scan;
  // A null list moves over as an empty one, so numbering starts at 1, and the .bak keeps the
  // literal text null.
  ASSERT_TRUE(fresh.SaveScan(first_scan));
  EXPECT_EQ(first_scan.ID, 1);
  EXPECT_EQ(ReadFile(other.file("scans.json.bak")).value(), "null");
}

// The full listing is the text the whole list encodes to, byte for byte, given out one
// scan at a time: no piece holds more than one scan, however many are stored.
TEST_F(StoreTest, ScanListingGivesOneScanAtATime) {
  // Size of the largest single-scan encoding, the bound for every listing piece below.
  size_t largest_scan = 0;
  for (int i = 0; i < 12; ++i) {
    // Table names carry characters that JSON must escape (angle brackets, a quote, a newline).
    // Sample texts grow by 1000 bytes per scan from 20000, so every scan is large and distinct,
    // and any escaping slip shows in the byte comparison.
    Table table =
        testing::MakeTable("t<" + std::to_string(i) + ">\"\n", "表", i, {testing::MakeColumn("c")});
    table.Samples = RawJson{"[{\"c\":\"" + std::string(20000 + 1000 * i, 'x') + "\"}]"};
    ScanRecord scan = testing::MakeScan(1 + i % 2, testing::MakeSchema("db", {table}));
    ASSERT_TRUE(store_.SaveScan(scan));
    largest_scan = std::max(largest_scan, json::Encode(scan).value().size());
  }
  // Removing id 5 leaves a gap the listing must pass over.
  ASSERT_TRUE(store_.DeleteScan(5));

  // Connection 0 lists every scan. Connections 1 and 2 split the scans by i % 2 + 1. Connection 3
  // owns none, which gives the empty list.
  for (const int64_t conn_id : {0, 1, 2, 3}) {
    const std::string whole = json::Encode(store_.ListScans(conn_id)).value();
    ScanListing listing(store_, conn_id);
    std::string joined;
    size_t pieces = 0;
    for (;;) {
      // Next gives an error, an empty optional at the end, or the next piece of text. The joined
      // pieces must equal the one-shot encoding of ListScans.
      auto piece = listing.Next();
      ASSERT_TRUE(piece) << piece.error().message;
      if (!*piece) break;
      joined += **piece;
      ++pieces;
      // Each piece may exceed the largest scan's encoding by at most one byte.
      EXPECT_LE((*piece)->size(), largest_scan + 1) << conn_id;
    }
    EXPECT_EQ(joined, whole) << conn_id;
    // There is one piece per listed scan plus one more, so the listing for connection 3 is a
    // single piece.
    EXPECT_EQ(pieces, store_.ListScanSummaries(conn_id).size() + 1) << conn_id;
    EXPECT_LE(listing.LargestPieceForTest(), largest_scan + 1) << conn_id;
  }

  // A scan deleted while the listing is under way is left out, as ListScans leaves it.
  ScanListing listing(store_, 0);
  // The first piece is taken before the delete, so the listing is already under way when scan 2
  // goes, and the remaining pieces must pass it over.
  std::string joined = **listing.Next();
  ASSERT_TRUE(store_.DeleteScan(2));
  while (auto piece = listing.Next().value()) joined += *piece;
  EXPECT_EQ(joined, json::Encode(store_.ListScans(0)).value());
}

// Keys have the form connection:database:table:column, and an empty column name gives a key ending
// in ':'. A later SaveAIComments replaces the AI text and keeps the user's. GetEffectiveComment
// prefers a non-empty user text, then the AI text, then the fallback; a single space counts as
// non-empty.
TEST_F(StoreTest, CommentsKeepAiAndUserSidesApart) {
  // Only a failed table's marker is left out; real columns named "_…" keep their meanings.
  TableMeanings meanings{
      {"orders", {{"id", "编号"}, {"_id", "内部编号"}, {"_version", "版本"}, {"", "blank"}}},
      {"failed", {{"_error", "boom"}}}};
  ASSERT_TRUE(store_.SaveAIComments(7, "shop", meanings));
  auto comments = store_.GetComments(7, "shop");
  ASSERT_EQ(comments.size(), 4u);
  EXPECT_TRUE(comments.contains("7:shop:orders:id"));
  EXPECT_TRUE(comments.contains("7:shop:orders:"));
  EXPECT_EQ(comments.at("7:shop:orders:_id").AIComment, "内部编号");
  EXPECT_EQ(comments.at("7:shop:orders:_version").AIComment, "版本");
  EXPECT_FALSE(comments.contains("7:shop:failed:_error"));

  ASSERT_TRUE(store_.SaveUserComment(7, "shop", "orders", "id", "订单号"));
  EXPECT_EQ(store_.GetEffectiveComment(7, "shop", "orders", "id", "fb"), "订单号");
  ASSERT_TRUE(store_.SaveAIComments(7, "shop", {{"orders", {{"id", "新的"}}}}));
  auto c = store_.GetComments(7, "shop").at("7:shop:orders:id");
  EXPECT_EQ(c.AIComment, "新的");
  EXPECT_EQ(c.UserComment, "订单号");

  // Clearing the user text with "" lets the AI text show again.
  ASSERT_TRUE(store_.SaveUserComment(7, "shop", "orders", "id", ""));
  EXPECT_EQ(store_.GetEffectiveComment(7, "shop", "orders", "id", "fb"), "新的");
  ASSERT_TRUE(store_.SaveUserComment(7, "shop", "orders", "note", ""));
  EXPECT_EQ(store_.GetEffectiveComment(7, "shop", "orders", "note", "fb"), "fb");
  ASSERT_TRUE(store_.SaveUserComment(7, "shop", "orders", "blank", " "));
  EXPECT_EQ(store_.GetEffectiveComment(7, "shop", "orders", "blank", "fb"), " ");

  // Database names compare by case, so "Shop" is a different key, and neither it nor connection 17
  // leaks into the results for (7, "shop").
  ASSERT_TRUE(store_.SaveUserComment(7, "Shop", "orders", "id", "x"));
  ASSERT_TRUE(store_.SaveUserComment(17, "shop", "orders", "id", "x"));
  for (const auto& [key, comment] : store_.GetComments(7, "shop")) {
    EXPECT_EQ(comment.ConnID, 7);
    EXPECT_EQ(comment.Database, "shop");
  }
}

// A file that cannot be read or decoded is never replaced by a change alone.
TEST_F(StoreTest, CorruptFilesSurviveWritingOperations) {
  struct Case {
    std::string file;
    std::string content;  // empty: make a directory instead
  };
  // Each content is unparsable, the wrong shape (an object where a list belongs), or a record with
  // a wrongly typed field. Every write must then fail, name the file in its message and leave the
  // bytes untouched.
  const Case cases[] = {
      {"connections.json", "[{\"id\": 1, \"name\": \"kept\"}"},
      {"connections.json", ""},
      {"connections.json", "{\"id\": 1}"},
      {"connections.json", "[{\"id\": \"one\", \"name\": \"kept\"}]"},
      {"comments.json", "{\"1:db:t:c\": {\"conn_id\": 1, \"user_comment\": 5}}"},
      {"comments.json", "not json"},
      {"scans.json", "[{\"id\": 1},"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    Store store(dir.path(), key_);
    // The damaged file is written after the Store is opened, so the write call itself is the first
    // to meet the damage.
    std::ofstream(dir.file(c.file), std::ios::binary) << c.content;
    Connection conn;
    ScanRecord scan;
    Status result;
    if (c.file == "connections.json") {
      result = store.SaveConn(conn);
      EXPECT_FALSE(result.has_value()) << c.content;
      EXPECT_FALSE(store.DeleteConn(1).has_value());
    } else if (c.file == "comments.json") {
      result = store.SaveUserComment(1, "db", "t", "c", "x");
      EXPECT_FALSE(store.SaveAIComments(1, "db", {{"t", {{"c", "y"}}}}).has_value());
    } else {
      result = store.SaveScan(scan);
    }
    ASSERT_FALSE(result.has_value()) << c.file << ": " << c.content;
    EXPECT_NE(result.error().message.find(c.file), std::string::npos) << result.error().message;
    EXPECT_EQ(ReadFile(dir.file(c.file)).value(), c.content);
  }

  // A directory where the file should be.
  std::filesystem::create_directory(dir_.file("scans.json"));
  ScanRecord scan;
  // With a directory standing where scans.json belongs, SaveScan fails and the listing comes back
  // empty.
  EXPECT_FALSE(store_.SaveScan(scan).has_value());
  EXPECT_TRUE(store_.ListScans(0).empty());
}

TEST_F(StoreTest, ReadersBuildOnlyTheRecordsAskedFor) {
  // The first record with the id is the scan; records that are no objects are passed by.
  Put("scans.json", R"([7, {"id": 1, "database": "a"}, {"id": "2"}, {"id": 2, "database": "b"},
                        {"id": 2, "database": "c"}])");
  // The element 7 and the record whose id is the string "2" are passed by, so id 2 finds the
  // record naming database "b" before the later one naming "c".
  ASSERT_TRUE(store_.GetScan(2).has_value());
  EXPECT_EQ(store_.GetScan(2)->Database, "b");
  EXPECT_EQ(store_.GetScan(1)->Database, "a");
  EXPECT_FALSE(store_.GetScan(3).has_value());

  // A key given twice holds its later entry, whichever database each names.
  Put("comments.json", R"({"1:a:t:x": {"conn_id": 1, "database": "a", "user_comment": "old"},
                           "1:a:t:x": {"conn_id": 1, "database": "b"},
                           "1:a:t:y": {"conn_id": 1, "database": "b"},
                           "1:a:t:y": {"conn_id": 1, "database": "a", "ai_comment": "new"},
                           "2:a:t:z": {"conn_id": 2, "database": "a"}})");
  // For (1, "a") only 1:a:t:y is left. Its later entry names database a. The later 1:a:t:x entry
  // names database b, so that key is counted by GetComments(1, "b") instead.
  const CommentMap comments = store_.GetComments(1, "a");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments.at("1:a:t:y").AIComment, "new");
  EXPECT_EQ(store_.GetComments(2, "a").size(), 1u);
  EXPECT_EQ(store_.GetComments(1, "b").size(), 1u);
}

// Readers fall back to empty on a file that does not decode, while writers refuse to go on. A
// record without a port field still reads.
TEST_F(StoreTest, ReadersUseWhatCouldBeRead) {
  Put("connections.json", "not json");
  EXPECT_TRUE(store_.ListConns().empty());
  Put("connections.json", R"([{"id": 1, "name": "a", "port": 5432}, {"id": 2, "name": "b"}])");
  auto conns = store_.ListConns();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].Name, "a");
  EXPECT_EQ(conns[1].Name, "b");
}

// A directory at 0500 refuses new files, so SaveConn must fail and the old text must stay.
// Permissions are restored before any assertion so that TempDir can remove the directory either
// way. A Store on a directory that does not exist fails its first save with a message naming
// connections.json.
TEST_F(StoreTest, WriteFailuresReportAndKeepTheOldFile) {
  NewConn("a");
  const std::string before = Read("connections.json");
  ::chmod(dir_.path().c_str(), 0500);
  Connection c;
  auto s = store_.SaveConn(c);
  ::chmod(dir_.path().c_str(), 0700);
  if (::geteuid() != 0) {  // root ignores directory permissions
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(Read("connections.json"), before);
  }
  Store missing(dir_.file("does-not-exist"), key_);
  auto m = missing.SaveConn(c);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().message.find("connections.json"), std::string::npos);
}

// The id of a process that ran and has ended.
pid_t EndedProcess() {
  // The child exits at once and waitpid reaps it, so the returned pid names a process that is no
  // longer running.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A temp name is the store file's name, ".tmp-", the writer's pid and a suffix. Opening deletes
// the temp files of the store's own files whose pid has ended, both at the top level and in
// scans/. It keeps those whose writer still runs, those of files that are not the store's, and
// names not in that form.
TEST_F(StoreTest, OpeningRemovesTempFilesOfKilledWriters) {
  const std::string ended = std::to_string(EndedProcess());
  // The parent of the test process stays alive for the whole test, so its pid stands for a writer
  // that is still running.
  const std::string running = std::to_string(::getppid());
  Put("connections.json", "[]");
  Put("connections.json.tmp-" + ended + "-00000000000000aa", "[{\"id\":");
  Put("scans.json.tmp-" + ended + "-00000000000000bb", "[");
  Put("comments.json.tmp-" + running + "-00000000000000cc", "{");  // its writer still runs
  Put("notes.json.tmp-" + ended + "-00000000000000dd", "x");       // not the store's
  Put("scans.json.tmp-x-1", "");                                   // not a writer's name
  std::filesystem::create_directory(dir_.file("scans"));
  Put("scans/7.json.tmp-" + ended + "-00000000000000ee", "{");
  Put("scans/index.json.tmp-" + running + "-00000000000000ff", "{");
  Store reopened(dir_.path(), key_);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left,
            (std::set<std::string>{
                "connections.json", "comments.json.tmp-" + running + "-00000000000000cc",
                "notes.json.tmp-" + ended + "-00000000000000dd", "scans.json.tmp-x-1", "scans"}));
  EXPECT_FALSE(
      std::filesystem::exists(dir_.file("scans/7.json.tmp-" + ended + "-00000000000000ee")));
  EXPECT_TRUE(
      std::filesystem::exists(dir_.file("scans/index.json.tmp-" + running + "-00000000000000ff")));
  // The leftover temp contents are never taken as data: connections.json still reads as the empty
  // list.
  EXPECT_TRUE(reopened.ListConns().empty());
}

// Eight threads each save ten scans and ten comments on the one store_. Finding 80 of each, with
// scan ids exactly 1 to 80, shows that concurrent saves lose no write and never hand out an id
// twice. An ASSERT inside the lambda returns only from the lambda.
TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        ScanRecord s;
        s.ConnID = t;
        ASSERT_TRUE(store_.SaveScan(s));
        ASSERT_TRUE(
            store_.SaveUserComment(1, "db", "t" + std::to_string(t), std::to_string(i), "x"));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto scans = store_.ListScans(0);
  ASSERT_EQ(scans.size(), 80u);
  for (size_t i = 0; i < scans.size(); ++i) EXPECT_EQ(scans[i].ID, static_cast<int64_t>(i + 1));
  EXPECT_EQ(store_.GetComments(1, "db").size(), 80u);
}

// The 07777 mask also keeps the setuid, setgid and sticky bits, so a stray special bit fails the
// comparison too.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every store file holds secrets, comments or sample rows: private to the owner whatever
// the umask, and files an earlier version left wider are tightened when the store opens.
TEST(StoreModes, FilesArePrivateWhateverTheUmask) {
  const SecretKey key = SecretKey::FromSecret("modes");
  // Files must be 0600 under both masks. The scans directory is checked against 0700 & ~mask,
  // which is 0700 for both 0 and 077.
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    // umask is process-wide, so the old mask is put back at the end of each round for the tests
    // that follow.
    const mode_t old = ::umask(mask);
    testing::TempDir dir;
    Store store(dir.path(), key);
    Connection conn = testing::MakeConnection("c");
    ASSERT_TRUE(store.SaveConn(conn));
    ASSERT_TRUE(store.SaveUserComment(1, "db", "t", "c", "x"));
    ScanRecord scan = testing::MakeScan(1, testing::MakeSchema("db"));
    ASSERT_TRUE(store.SaveScan(scan));
    for (const char* file :
         {"connections.json", "comments.json", "scans/index.json", "scans/1.json"}) {
      EXPECT_EQ(ModeOf(dir.file(file)), 0600u) << file << " umask " << std::oct << mask;
    }
    EXPECT_EQ(ModeOf(dir.file("scans")), 0700u & ~mask) << std::oct << mask;
    ::umask(old);
  }

  // Files made at 0666 and directories at 0755 stand for an older, wider layout. Opening the Store
  // must tighten the data directory and scans/ to 0700, and every listed file, scans.json.bak
  // included, to 0600.
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirs(dir.file("scans")));
  for (const char* file : {"connections.json", "comments.json", "scans.json.bak", "scans/3.json"}) {
    std::ofstream(dir.file(file)) << "[]";
    ASSERT_EQ(::chmod(dir.file(file).c_str(), 0666), 0);
  }
  ASSERT_EQ(::chmod(dir.file("scans").c_str(), 0755), 0);
  Store reopened(dir.path(), key);
  EXPECT_EQ(ModeOf(dir.path()), 0700u);
  EXPECT_EQ(ModeOf(dir.file("scans")), 0700u);
  for (const char* file : {"connections.json", "comments.json", "scans.json.bak", "scans/3.json"}) {
    EXPECT_EQ(ModeOf(dir.file(file)), 0600u) << file;
  }
}

}  // namespace
}  // namespace qelva
