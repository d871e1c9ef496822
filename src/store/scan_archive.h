// The stored scans on disk, one file per scan, so that storing, listing and deleting a scan
// costs what that scan costs, not what the whole history costs:
//
//   scans/index.json   {"next_id": n, "scans": [every scan's record without its schema]}
//   scans/<id>.json    one scan's record with its schema text
//
// Storing a scan writes its own file, then the index; deleting one writes the index, then
// removes the file. Each file is replaced atomically, and a scan exists once the index
// names it, so a kill at any moment leaves every acknowledged change in place.
//
// A data directory from before this layout holds every scan in one scans.json. On first
// use its scans are copied into their own files byte for byte, the index is written, and
// scans.json is renamed scans.json.bak. A scans.json that cannot be read whole is left as
// it is: reading finds no scans and writing fails, naming the file, until it is repaired.
//
// Thread-compatible: the store calls it under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "json/byte_source.h"
#include "json/json.h"
#include "store/records.h"

namespace qelva {

// A stored scan whose schema text stays in its file, to be read piece by piece. It keeps
// the file open: a later change of the store replaces or removes that file and leaves the
// open one as it was.
class StoredScan final {
 public:
  ScanRecord record;  // all but SchemaJSON, which stays empty

  // A source of the schema text, unescaped, from its start; each call starts over. A scan
  // stored without a schema text gives an empty text.
  [[nodiscard]] std::unique_ptr<json::ByteSource> OpenSchema() const;

 private:
  friend class ScanArchive;
  std::shared_ptr<const UniqueFd> file_;
  std::optional<uint64_t> schema_at_;  // where the string holding the schema text starts
};

// What scans/index.json holds.
struct ScanIndex {
  int64_t next_id = 1;  // above every id ever given, so a deleted scan's id is never reused
  std::vector<ScanRecord> scans;  // in the order stored; SchemaJSON empty
};

// The index's JSON form.
void Write(json::Writer& w, const ScanIndex& value);
[[nodiscard]] Status Decode(json::Value value, ScanIndex& out);

class ScanArchive final {
 public:
  // The scans of the data directory `dir`.
  explicit ScanArchive(std::string dir);

  // The index; an archive with no scans stored yet reads as empty. Fails when the index,
  // or a scans.json still to be moved over, cannot be read (the message names the file).
  [[nodiscard]] Result<ScanIndex> ReadIndex();

  // Stores the scan: ID 0 becomes the next id, any other ID replaces the scan of that id
  // or adds it; ScannedAt becomes the current local time. Fails, changing nothing, when
  // the index cannot be read or a write fails.
  [[nodiscard]] Status Add(ScanRecord& scan);

  // Removes the scan; fails with kNotFound when there is none of that id.
  [[nodiscard]] Status Remove(int64_t id);

  // The scan with its schema text in its file; none when the index does not name it or its
  // file cannot be read whole.
  std::optional<StoredScan> Open(int64_t id);

 private:
  [[nodiscard]] Status MoveOverOldFile();
  [[nodiscard]] Status WriteIndex(const ScanIndex& index);
  std::string ScanPath(int64_t id) const;

  const std::string dir_;        // the data directory
  const std::string scans_dir_;  // dir_/scans
};

}  // namespace qelva
