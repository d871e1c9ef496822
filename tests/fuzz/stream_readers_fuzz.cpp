// The readers that take stored files a piece at a time, against reading them whole: the
// schema reader on any schema text, the store's scan and comment readers on any file.
// Any difference aborts.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "json/stream_reader.h"
#include "store/schema_reader.h"
#include "store/store.h"
#include "support/whole_readers.h"

namespace {

using namespace qelva;

void Check(bool ok) {
  if (!ok) abort();
}

void CheckSchema(std::string_view text) {
  Schema streamed;
  const Status read = ReadSchemaTables(
      [text]() -> Result<std::unique_ptr<json::ByteSource>> {
        return std::make_unique<json::TextSource>(text);
      },
      [&](const std::string& database) -> Status {
        streamed.Database = database;
        return {};
      },
      [&](Table&& t) -> Status {
        streamed.Tables.push_back(std::move(t));
        return {};
      });
  Check(read.has_value());
  Check(streamed == testing::WholeSchema(text));
}

// A directory of this process's own, removed at exit.
char g_store_dir[] = "/tmp/qelva-fuzz-XXXXXX";

const char* StoreDir() {
  static const bool made = [] {
    Check(::mkdtemp(g_store_dir) != nullptr);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(g_store_dir, ignored);
    });
    return true;
  }();
  (void)made;
  return g_store_dir;
}

void Put(const std::string& name, std::string_view text) {
  std::ofstream(std::string(StoreDir()) + "/" + name, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckSchema(input);

  // An old scans.json is moved over into the scans folder on a store's first use; each
  // input starts from a directory without one.
  std::error_code ignored;
  std::filesystem::remove_all(std::string(StoreDir()) + "/scans", ignored);
  std::filesystem::remove(std::string(StoreDir()) + "/scans.json.bak", ignored);
  Put("scans.json", input);
  Put("comments.json", input);
  Store store(StoreDir(), SecretKey::FromSecret("fuzz"));
  for (const int64_t id : {0, 1, 2}) Check(store.GetScan(id) == testing::WholeGetScan(input, id));
  Check(store.GetComments(1, "db") == testing::WholeGetComments(input, 1, "db"));
  return 0;
}
