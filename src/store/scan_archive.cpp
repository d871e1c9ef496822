#include "store/scan_archive.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <tuple>
#include <utility>

#include <sys/stat.h>

#include "base/owner.h"
#include "base/text.h"
#include "json/fields.h"
#include "json/json.h"
#include "json/stream_reader.h"
#include "store/next_value.h"

namespace qelva {
namespace {

constexpr std::string_view kScansDir = "scans";
constexpr std::string_view kIndexFile = "index.json";
constexpr std::string_view kOldFile = "scans.json";
constexpr std::string_view kBackupFile = "scans.json.bak";
// Scans hold real sample rows: private to the owner, as every store file.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
// How much of the old file is copied at a time while moving it over.
constexpr size_t kCopyChunk = size_t{1} << 20;

// The schema text of a stored scan: the string at `offset` in the scan's file, unescaped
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

// A scan record without its schema text, which can be large, and where in the file that
// text lies.
struct ScanEntry {
  ScanRecord record;                  // SchemaJSON stays empty
  std::optional<uint64_t> schema_at;  // where the string holding the schema text starts
};

// Reads the next value, a scan record, into `entry`. Members are decoded one by one as
// Decode(ScanRecord) decodes them, except a schema text, which is read past and its place
// noted. A value that is not an object gives an empty record, as Decode leaves it.
Status ReadScanEntry(json::StreamReader& reader, json::Reparser& parser, ScanEntry& entry) {
  entry = ScanEntry{};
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
      entry.schema_at = reader.Offset();
      if (auto s = reader.SkipValue(); !s) return s;
      continue;
    }
    auto value = ParseNextValue(reader, parser, raw);
    if (!value) return std::unexpected(value.error());
    (void)DecodeMember(key, *value, entry.record);
  }
}

// A scan's file read to its end: one record and nothing after it.
Result<ScanEntry> ReadScanFile(int fd) {
  json::FileSource source(fd, 0);
  json::StreamReader reader(source);
  json::Reparser parser;
  ScanEntry entry;
  if (auto s = ReadScanEntry(reader, parser, entry); !s) return std::unexpected(s.error());
  if (auto s = reader.ExpectEnd(); !s) return std::unexpected(s.error());
  return entry;
}

// Where one scan of the old file lies in it.
struct OldScan {
  int64_t id;
  uint64_t begin, end;
};

// Reads the old file whole: the index its scans make (the first record of each id above
// 0; others could never be opened) and where each of them lies.
Status ReadOldFile(int fd, ScanIndex& index, std::vector<OldScan>& spans) {
  json::FileSource source(fd, 0);
  json::StreamReader reader(source);
  auto first = reader.PeekValue();
  if (!first) return std::unexpected(first.error());
  if (*first == 'n') {  // null: a list never filled, as it always read
    if (auto s = reader.SkipValue(); !s) return s;
    return reader.ExpectEnd();
  }
  if (*first != '[') return Fail("not a list of scans", ErrorKind::kDecode);
  if (auto s = reader.EnterArray(); !s) return s;
  json::Reparser parser;
  std::set<int64_t> seen;
  int64_t count = 0, top = 0;
  ScanEntry entry;
  for (;;) {
    auto more = reader.NextElement();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto peek = reader.PeekValue(); !peek) return std::unexpected(peek.error());
    const uint64_t begin = reader.Offset();
    if (auto s = ReadScanEntry(reader, parser, entry); !s) return s;
    ++count;
    const int64_t id = entry.record.ID;
    if (id <= 0 || !seen.insert(id).second) continue;
    top = std::max(top, id);
    spans.push_back({id, begin, reader.Offset()});
    index.scans.push_back(std::move(entry.record));
  }
  if (auto s = reader.ExpectEnd(); !s) return s;
  // Scans were numbered by their count; neither a counted nor a stored id comes again.
  index.next_id = std::max(count, top) + 1;
  return {};
}

// Copies bytes [begin, end) of `fd` into a new file at `path`, replacing it atomically.
Status CopyRange(int fd, uint64_t begin, uint64_t end, const std::string& path) {
  auto out = AtomicFile::Create(path, kFileMode);
  if (!out) return std::unexpected(out.error());
  std::string buf(kCopyChunk, '\0');
  for (uint64_t at = begin; at < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, buf.size()));
    const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return Fail("read " + std::string(kOldFile) + ": " +
                      (got < 0 ? SystemErrorText(errno) : std::string("unexpected end of file")),
                  ErrorKind::kIo);
    }
    if (auto s = out->Write(std::string_view(buf.data(), static_cast<size_t>(got))); !s) return s;
    at += static_cast<uint64_t>(got);
  }
  return out->Commit();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// `scan` without its schema text, copied without copying that text.
ScanRecord SummaryOf(ScanRecord& scan) {
  std::string schema = std::exchange(scan.SchemaJSON, {});
  ScanRecord summary = scan;
  scan.SchemaJSON = std::move(schema);
  return summary;
}

}  // namespace

namespace {

// The index's records are written without their schema texts, which stay in the scans'
// own files.
constexpr std::tuple kScanIndexFields{
    Field{"next_id", &ScanIndex::next_id},
    Viewed("scans", &ScanIndex::scans,
           [](const std::vector<ScanRecord>& scans) { return ScanSummaries{scans}; }),
};

}  // namespace

Status Decode(json::Value value, ScanIndex& index) {
  return DecodeFields(value, index, kScanIndexFields);
}

void Write(json::Writer& w, const ScanIndex& index) { WriteFields(w, index, kScanIndexFields); }

std::unique_ptr<json::ByteSource> StoredScan::OpenSchema() const {
  if (!file_ || !schema_at_) return std::make_unique<json::EmptySource>();
  return std::make_unique<SchemaTextSource>(file_->get(), *schema_at_);
}

ScanArchive::ScanArchive(std::string dir)
    : dir_(std::move(dir)), scans_dir_(JoinPath(dir_, kScansDir)) {
  // Writes cut off by a killed process leave their temporary files behind.
  RemoveAbandonedTempFiles(JoinPath(dir_, kOldFile));
  RemoveAbandonedTempFilesInDir(scans_dir_);
  // Files written by earlier versions with wider modes are tightened.
  RestrictMode(JoinPath(dir_, kOldFile), kFileMode);
  RestrictMode(JoinPath(dir_, kBackupFile), kFileMode);
  RestrictMode(scans_dir_, kDirMode);
  Owned<DIR, ::closedir> listing(::opendir(scans_dir_.c_str()));
  while (const dirent* entry = listing ? ::readdir(listing.get()) : nullptr) {
    const std::string_view name = entry->d_name;
    if (name.ends_with(".json")) RestrictMode(JoinPath(scans_dir_, name), kFileMode);
  }
}

std::string ScanArchive::ScanPath(int64_t id) const {
  return JoinPath(scans_dir_, std::to_string(id) + ".json");
}

Status ScanArchive::MoveOverOldFile() {
  const std::string old_path = JoinPath(dir_, kOldFile);
  auto fd = OpenForReading(old_path);
  if (!fd) {
    if (fd.error().kind == ErrorKind::kNotFound) return {};
    return std::unexpected(fd.error());
  }
  ScanIndex index;
  std::vector<OldScan> spans;
  if (auto s = ReadOldFile(fd->get(), index, spans); !s) {
    return Fail(old_path + ": " + s.error().message, s.error().kind);
  }
  if (auto s = MakeDirs(scans_dir_, kDirMode); !s) return s;
  for (const OldScan& span : spans) {
    if (auto s = CopyRange(fd->get(), span.begin, span.end, ScanPath(span.id)); !s) return s;
  }
  if (auto s = WriteIndex(index); !s) return s;
  // The old file stays as the backup; should one exist already, it stays where it is.
  const std::string backup = JoinPath(dir_, kBackupFile);
  if (!Exists(backup)) (void)::rename(old_path.c_str(), backup.c_str());
  return {};
}

Status ScanArchive::WriteIndex(const ScanIndex& index) {
  auto text = json::Encode(index, json::Style::kIndented);
  if (!text) return std::unexpected(text.error());
  return WriteFileAtomic(JoinPath(scans_dir_, kIndexFile), *text, kFileMode);
}

Result<ScanIndex> ScanArchive::ReadIndex() {
  const std::string path = JoinPath(scans_dir_, kIndexFile);
  auto text = ReadFile(path);
  if (!text && text.error().kind == ErrorKind::kNotFound) {
    if (auto s = MoveOverOldFile(); !s) return std::unexpected(s.error());
    text = ReadFile(path);
    if (!text && text.error().kind == ErrorKind::kNotFound) return ScanIndex{};
  }
  if (!text) return std::unexpected(text.error());
  ScanIndex index;
  auto doc = json::Document::ParseTaken(std::move(*text));
  const Status decoded = doc ? Decode(doc->Root(), index) : Status(std::unexpected(doc.error()));
  if (!decoded) return Fail(path + ": " + decoded.error().message, ErrorKind::kDecode);
  return index;
}

Status ScanArchive::Add(ScanRecord& scan) {
  auto index = ReadIndex();
  if (!index) {
    return Fail("cannot store the scan, " + index.error().message + "; nothing was written",
                index.error().kind);
  }
  if (scan.ID == 0) scan.ID = index->next_id;
  index->next_id = std::max(index->next_id, scan.ID + 1);
  scan.ScannedAt = Timestamp::Now();
  auto text = json::Encode(scan, json::Style::kIndented);
  if (!text) return std::unexpected(text.error());
  if (auto s = MakeDirs(scans_dir_, kDirMode); !s) return s;
  if (auto s = WriteFileAtomic(ScanPath(scan.ID), *text, kFileMode); !s) return s;
  text->clear();
  text->shrink_to_fit();

  auto same = std::find_if(index->scans.begin(), index->scans.end(),
                           [&](const ScanRecord& s) { return s.ID == scan.ID; });
  if (same != index->scans.end()) {
    *same = SummaryOf(scan);
  } else {
    index->scans.push_back(SummaryOf(scan));
  }
  return WriteIndex(*index);
}

Status ScanArchive::Remove(int64_t id) {
  auto index = ReadIndex();
  if (!index) {
    return Fail("cannot delete the scan, " + index.error().message + "; nothing was changed",
                index.error().kind);
  }
  const auto erased = std::erase_if(index->scans, [id](const ScanRecord& s) { return s.ID == id; });
  if (erased == 0) return Fail("no scan " + std::to_string(id), ErrorKind::kNotFound);
  if (auto s = WriteIndex(*index); !s) return s;
  // The scan is gone once the index no longer names it; a file left by a failed removal
  // is never read again, and its id never given again.
  (void)::unlink(ScanPath(id).c_str());
  return {};
}

std::optional<StoredScan> ScanArchive::Open(int64_t id) {
  auto index = ReadIndex();
  if (!index || std::none_of(index->scans.begin(), index->scans.end(),
                             [id](const ScanRecord& s) { return s.ID == id; })) {
    return std::nullopt;
  }
  auto fd = OpenForReading(ScanPath(id));
  if (!fd) return std::nullopt;
  auto file = std::make_shared<const UniqueFd>(std::move(*fd));
  auto entry = ReadScanFile(file->get());
  if (!entry) return std::nullopt;
  StoredScan scan;
  scan.record = std::move(entry->record);
  scan.file_ = std::move(file);
  scan.schema_at_ = entry->schema_at;
  return scan;
}

}  // namespace qelva
