// The write-back script's quoting: every text literal and quoted name reads back, by its
// dialect's own rules, as exactly the text it was made from, so no comment can end its
// literal early; and a statement left out is commented out on every line it spans.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "doc/writeback.h"
#include "store/review.h"

namespace {

using qelva::WritebackDialect;

// The text of a literal read as the server reads it; nullopt when the literal ends early
// or holds a character the dialect would not keep inside one line.
std::optional<std::string> ReadLiteral(WritebackDialect dialect, std::string_view lit) {
  const std::string_view open = dialect == WritebackDialect::kSqlServer ? "N'" : "'";
  if (!lit.starts_with(open) || lit.size() < open.size() + 1 || lit.back() != '\'') {
    return std::nullopt;
  }
  lit = lit.substr(open.size(), lit.size() - open.size() - 1);
  std::string out;
  for (size_t i = 0; i < lit.size(); ++i) {
    const char c = lit[i];
    if (c == '\'') {
      if (i + 1 >= lit.size() || lit[i + 1] != '\'') return std::nullopt;
      out += '\'';
      ++i;
    } else if (dialect == WritebackDialect::kMySql && c == '\\') {
      if (i + 1 >= lit.size()) return std::nullopt;
      switch (lit[++i]) {
        case '\\':
          out += '\\';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case '0':
          out += '\0';
          break;
        case 'Z':
          out += '\x1a';
          break;
        default:
          return std::nullopt;
      }
    } else if (dialect == WritebackDialect::kMySql && (c == '\n' || c == '\r' || c == '\0')) {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> ReadName(WritebackDialect dialect, std::string_view name) {
  char open = '`', close = '`';
  if (dialect == WritebackDialect::kPostgres) open = close = '"';
  if (dialect == WritebackDialect::kSqlServer) open = '[', close = ']';
  if (name.size() < 2 || name.front() != open || name.back() != close) return std::nullopt;
  name = name.substr(1, name.size() - 2);
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == close) {
      if (i + 1 >= name.size() || name[i + 1] != close) return std::nullopt;
      ++i;
    }
    out += name[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const WritebackDialect d :
       {WritebackDialect::kMySql, WritebackDialect::kPostgres, WritebackDialect::kSqlServer}) {
    if (ReadLiteral(d, qelva::SqlTextLiteral(d, input)) != input) std::abort();
    if (ReadName(d, qelva::SqlQuotedName(d, input)) != input) std::abort();
  }

  // A view's column, whose statement is always left out: every line after the header is
  // a comment, whatever the names and the text hold.
  qelva::Column column;
  column.Name = input;
  qelva::Table table;
  table.Name = input;
  table.CatalogueSchema = "db";
  table.Kind = "VIEW";
  table.Columns.push_back(column);
  qelva::Schema schema;
  schema.Database = "db";
  schema.Tables.push_back(table);
  qelva::Comment comment{1, "db", input, input, "", ""};
  qelva::SetCorrection(comment, input.empty() ? "x" : input);
  qelva::CommentMap comments;
  comments[qelva::CommentKey(1, "db", input, input)] = comment;
  qelva::WritebackOptions options;
  options.conn_id = 1;
  options.title = input;
  const std::string script = qelva::WritebackScript(schema, comments, options);
  size_t start = 0;
  while (start < script.size()) {
    size_t end = script.find('\n', start);
    if (end == std::string::npos) end = script.size();
    const std::string_view line(script.data() + start, end - start);
    if (!line.empty() && !line.starts_with("--") && !line.starts_with("SET SESSION sql_mode"))
      std::abort();
    start = end + 1;
  }
  return 0;
}
