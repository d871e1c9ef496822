// Writes an export document from JSON files, for the browser tests:
//
//   qelva_docgen html <schema.json> <comments.json> <conn id> <directory>
//   qelva_docgen markdown <schema.json> <comments.json> <conn id> <file>
//
// The schema file holds a Schema, the comments file an object of comment key to Comment
// record (the form of comments.json); "-" stands for no comments.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "doc.h"
#include "fileutil.h"
#include "json.h"
#include "records.h"
#include "store.h"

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

template <class T>
qelva::Status Load(const std::string& path, T& out) {
  auto text = qelva::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return qelva::json::DecodeText(*text, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Usage();
  const std::string_view kind = argv[1];
  if (kind != "html" && kind != "markdown") return Usage();

  qelva::Schema schema;
  if (auto s = Load(argv[2], schema); !s) return Report(s.error());
  qelva::CommentMap comments;
  if (std::string_view(argv[3]) != "-") {
    if (auto s = Load(argv[3], comments); !s) return Report(s.error());
  }
  int64_t conn_id = 0;
  const std::string_view id_text = argv[4];
  const auto parsed = std::from_chars(id_text.data(), id_text.data() + id_text.size(), conn_id);
  if (parsed.ec != std::errc() || parsed.ptr != id_text.data() + id_text.size()) return Usage();

  const qelva::Status done = kind == "html"
                                 ? qelva::GenerateHTML(schema, comments, conn_id, argv[5])
                                 : qelva::GenerateMarkdown(schema, conn_id, comments, argv[5]);
  if (!done) return Report(done.error());
  return 0;
}
