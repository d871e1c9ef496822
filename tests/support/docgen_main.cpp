// Writes an export document from JSON files, for the browser tests:
//
//   qelva_docgen html <schema.json> <comments.json> <conn id> <directory>
//   qelva_docgen markdown <schema.json> <comments.json> <conn id> <file>
//
// The schema file holds a Schema, the comments file an object of comment key to Comment
// record (the form of comments.json); "-" stands for no comments.
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "doc/document.h"
#include "json/json.h"
#include "json/stream_reader.h"
#include "store/records.h"
#include "store/store.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qelva_docgen html|markdown <schema.json> <comments.json|-> <conn id> "
               "<directory|file>\n");
  return 2;
}

int Report(const qelva::Error& error) {
  std::fprintf(stderr, "qelva_docgen: %s\n", error.message.c_str());
  return 1;
}

qelva::Status Load(const std::string& path, qelva::CommentMap& out) {
  auto text = qelva::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return qelva::json::DecodeText(*text, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Usage();
  const std::string_view kind = argv[1];
  if (kind != "html" && kind != "markdown") return Usage();

  auto schema_text = qelva::ReadFile(argv[2]);
  if (!schema_text) return Report(schema_text.error());
  qelva::Schema schema;
  if (auto s = qelva::json::DecodeText(*schema_text, schema); !s) return Report(s.error());
  qelva::CommentMap comments;
  if (std::string_view(argv[3]) != "-") {
    if (auto s = Load(argv[3], comments); !s) return Report(s.error());
  }
  int64_t conn_id = 0;
  const std::string_view id_text = argv[4];
  const auto parsed = std::from_chars(id_text.data(), id_text.data() + id_text.size(), conn_id);
  if (parsed.ec != std::errc() || parsed.ptr != id_text.data() + id_text.size()) return Usage();

  // The dictionary reads the schema text as the export reads a stored one.
  const qelva::Status done =
      kind == "html" ? qelva::GenerateHTML(schema, comments, conn_id, argv[5])
                     : qelva::GenerateMarkdown(
                           [&]() -> qelva::Result<std::unique_ptr<qelva::json::ByteSource>> {
                             return std::make_unique<qelva::json::TextSource>(*schema_text);
                           },
                           [&](const std::string& database) {
                             return qelva::MakeCommentIndex(comments, conn_id, database);
                           },
                           argv[5]);
  if (!done) return Report(done.error());
  return 0;
}
