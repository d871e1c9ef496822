/*
 * Builds a SQL script that writes stored comments back into a scanned database, with one statement
 * for each table or column whose effective comment is new. WritebackScript passes every table of
 * the schema to a ScriptWriter. The writer looks each table and column up in the comment map and
 * renders a statement for the chosen dialect using the quoting helpers at the end of the file. It
 * then counts that statement as written, or turns it into commented-out lines with a reason. The
 * header is written only after all tables have been visited, because it reports both counts; the
 * dialect's session setting and the collected statements follow it.
 */
#include "doc/writeback.h"

#include <cctype>
#include <optional>
#include <vector>

#include "store/review.h"

namespace qelva {
namespace {

// The longest comments MySQL keeps, in characters; a longer one is cut or refused.
constexpr size_t kMySqlColumnCommentMax = 1024;
constexpr size_t kMySqlTableCommentMax = 2048;

// Counts UTF-8 code points rather than bytes, because the limits above are in characters: every
// byte adds one except continuation bytes (10xxxxxx), so "é" (two bytes) counts 1.
size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Each line of `text` behind "-- ", so a statement never escapes its comment.
std::string CommentedOut(std::string_view reason, std::string_view statement) {
  std::string out = "-- 未写入：" + std::string(reason) + "\n";
  size_t start = 0;
  while (start <= statement.size()) {
    size_t end = statement.find('\n', start);
    if (end == std::string_view::npos) end = statement.size();
    out += "-- ";
    out += statement.substr(start, end - start);
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The reason of a line kept on one line.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// Compares ASCII letters without regard to case; strings of different lengths never match. Each
// char is cast to unsigned char before tolower, since a negative value other than EOF is not
// allowed there.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The parts of a MySQL column's EXTRA text, or the reason it cannot be restated.
struct MySqlExtra {
  std::string on_update;
  bool auto_increment = false;
  bool invisible = false;
  std::string generated;  // "VIRTUAL" or "STORED"
  std::string unknown;    // a part this script does not know
};

// Splits on spaces, then reads the words left to right; marks made of several words consume the
// words after them. For example, "DEFAULT_GENERATED on update CURRENT_TIMESTAMP" ignores the first
// word and sets on_update to "CURRENT_TIMESTAMP".
MySqlExtra ParseMySqlExtra(std::string_view extra) {
  MySqlExtra out;
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < extra.size()) {
    while (i < extra.size() && extra[i] == ' ') ++i;
    size_t j = i;
    while (j < extra.size() && extra[j] != ' ') ++j;
    // Runs of spaces, and spaces at either end, produce no empty words.
    if (j > i) words.push_back(extra.substr(i, j - i));
    i = j;
  }
  for (size_t w = 0; w < words.size(); ++w) {
    const std::string_view word = words[w];
    if (EqualsNoCase(word, "auto_increment")) {
      out.auto_increment = true;
    } else if (EqualsNoCase(word, "INVISIBLE")) {
      out.invisible = true;
    } else if (EqualsNoCase(word, "DEFAULT_GENERATED")) {
      // MySQL's mark of an expression default, already in the default's text.
    } else if ((EqualsNoCase(word, "VIRTUAL") || EqualsNoCase(word, "STORED") ||
                EqualsNoCase(word, "PERSISTENT")) &&
               w + 1 < words.size() && EqualsNoCase(words[w + 1], "GENERATED")) {
      // PERSISTENT is written as STORED, so `generated` only ever holds one of the two values
      // named on the field.
      out.generated = EqualsNoCase(word, "VIRTUAL") ? "VIRTUAL" : "STORED";
      ++w;
    } else if (EqualsNoCase(word, "on") && w + 2 < words.size() &&
               EqualsNoCase(words[w + 1], "update")) {
      // The update value is the single word after "update", e.g. "CURRENT_TIMESTAMP(3)"; a value
      // containing a space would leave its later words to the checks above.
      out.on_update = std::string(words[w + 2]);
      w += 2;
    } else {
      // Parsing stops at the first word it does not know, so later words are never examined.
      out.unknown = std::string(word);
      break;
    }
  }
  return out;
}

// Collects the statements of all tables in out_ and counts the written and skipped ones. It holds
// references to the comment map and the options, so both must outlive it.
class ScriptWriter {
 public:
  ScriptWriter(const CommentMap& comments, const WritebackOptions& options, std::string database)
      : comments_(comments), options_(options), database_(std::move(database)) {}

  // Comments are looked up by the scan's table name, but statements name the catalogue name when
  // one was recorded. The table's comment comes first, then its columns in scan order.
  void Table(const qelva::Table& table) {
    const std::string own = table.CatalogueName.empty() ? table.Name : table.CatalogueName;
    std::string part;
    if (auto text = Wanted(table.Name, "", table.Comment))
      part += TableStatement(table, own, *text);
    for (const Column& column : table.Columns) {
      if (auto text = Wanted(table.Name, column.Name, column.Comment)) {
        part += ColumnStatement(table, own, column, *text);
      }
    }
    // A table with nothing to write, or to skip, adds not even its "-- name" header line.
    if (part.empty()) return;
    out_ += "\n-- " + OneLine(table.Name) + "\n" + part;
  }

  int StatementCount() const { return statements_; }
  int SkippedCount() const { return skipped_; }
  // Moves the buffer out, so it is meant to be called once, after every table.
  std::string Take() { return std::move(out_); }

 private:
  // The effective comment to write for a table (column empty) or column, or none.
  std::optional<std::string> Wanted(const std::string& table, const std::string& column,
                                    const std::string& original) const {
    // The key is made of the connection id, the database, the table and the column, with the
    // column empty for a table comment.
    const auto it = comments_.find(CommentKey(options_.conn_id, database_, table, column));
    if (it == comments_.end()) return std::nullopt;
    const std::string_view text = EffectiveText(it->second);
    // An empty effective text is never written, so this script cannot clear a comment. A text
    // equal to what the scan found is dropped, which keeps the script to real changes.
    if (text.empty() || text == original) return std::nullopt;
    if (options_.reviewed_only && !IsReviewed(ReviewOf(it->second))) return std::nullopt;
    return std::string(text);
  }

  std::string Name(std::string_view name) const { return SqlQuotedName(options_.dialect, name); }
  std::string Text(std::string_view text) const { return SqlTextLiteral(options_.dialect, text); }

  // Done and Skip are the only places where the two counters change; WritebackScript reads them
  // for the header.
  std::string Done(std::string statement) {
    ++statements_;
    return statement + "\n";
  }
  std::string Skip(std::string_view reason, std::string_view statement) {
    ++skipped_;
    return CommentedOut(reason, statement);
  }

  std::string TableStatement(const qelva::Table& table, const std::string& own,
                             const std::string& text) {
    switch (options_.dialect) {
      case WritebackDialect::kPostgres: {
        // COMMENT ON TABLE refuses a view; the statement names the relation's own kind.
        const std::string_view kind = table.Kind.empty() ? "TABLE" : std::string_view(table.Kind);
        const std::string s = "COMMENT ON " + std::string(kind) + " " +
                              Name(table.CatalogueSchema) + "." + Name(own) + " IS " + Text(text) +
                              ";";
        // The statement is built first, so that even a skipped one shows the full text; without a
        // recorded schema it would name an empty schema.
        if (table.CatalogueSchema.empty()) return Skip(kNoSchema, s);
        return Done(s);
      }
      case WritebackDialect::kSqlServer:
        // An existing comment, even an empty one, selects the update procedure.
        return SqlServerStatement(table, own, nullptr, text,
                                  !table.Comment.empty() || table.EmptyComment);
      case WritebackDialect::kMySql: {
        const std::string s =
            "ALTER TABLE " + MySqlTableName(table, own) + " COMMENT = " + Text(text) + ";";
        // The checks run in this order and the first that applies gives the reason: no recorded
        // schema, a view, then a text over the limit.
        if (table.CatalogueSchema.empty()) return Skip(kNoDefinition, s);
        if (table.Kind == "VIEW") return Skip("视图没有注释", s);
        if (CharCount(text) > kMySqlTableCommentMax) return Skip("注释超过 2048 个字符", s);
        return Done(s);
      }
    }
    // Reached only for a value outside the enum; the empty string adds nothing to the script.
    return "";
  }

  std::string ColumnStatement(const qelva::Table& table, const std::string& own,
                              const Column& column, const std::string& text) {
    switch (options_.dialect) {
      case WritebackDialect::kPostgres: {
        const std::string s = "COMMENT ON COLUMN " + Name(table.CatalogueSchema) + "." + Name(own) +
                              "." + Name(column.Name) + " IS " + Text(text) + ";";
        if (table.CatalogueSchema.empty()) return Skip(kNoSchema, s);
        // PostgreSQL text values cannot hold a NUL byte, so such a comment is only shown,
        // commented out.
        if (text.find('\0') != std::string::npos) return Skip("注释含有 NUL 字符", s);
        return Done(s);
      }
      case WritebackDialect::kSqlServer:
        return SqlServerStatement(table, own, &column, text,
                                  !column.Comment.empty() || column.EmptyComment);
      case WritebackDialect::kMySql:
        // MySQL sets a column comment only by restating the column, which MySqlColumn does.
        return MySqlColumn(table, own, column, text);
    }
    return "";
  }

  // sp_addextendedproperty where the scan found no MS_Description, else (an empty one
  // too) sp_updateextendedproperty, on the table's own schema.
  std::string SqlServerStatement(const qelva::Table& table, const std::string& own,
                                 const Column* column, const std::string& text, bool exists) {
    // sp_addextendedproperty fails when the property exists and sp_updateextendedproperty fails
    // when it does not, hence the choice by `exists`.
    std::string s =
        exists ? "EXEC sys.sp_updateextendedproperty" : "EXEC sys.sp_addextendedproperty";
    // Schema and object names are procedure arguments here, so they are passed as N'…' text
    // literals, not as quoted names.
    s += " @name = N'MS_Description', @value = " + Text(text) +
         ", @level0type = N'SCHEMA', @level0name = " + Text(table.CatalogueSchema) +
         ", @level1type = N'TABLE', @level1name = " + Text(own);
    if (column != nullptr) s += ", @level2type = N'COLUMN', @level2name = " + Text(column->Name);
    s += ";";
    if (table.CatalogueSchema.empty()) return Skip(kNoSchema, s);
    return Done(s);
  }

  // Falls back to the database name when no schema was recorded, so the commented-out statement
  // still reads sensibly; every such statement is skipped anyway.
  std::string MySqlTableName(const qelva::Table& table, const std::string& own) const {
    return Name(table.CatalogueSchema.empty() ? database_ : table.CatalogueSchema) + "." +
           Name(own);
  }

  // ALTER TABLE … MODIFY COLUMN restating the whole definition with the new comment.
  std::string MySqlColumn(const qelva::Table& table, const std::string& own, const Column& c,
                          const std::string& text) {
    // The clauses come in this order: type, character set, collation, then either the generated
    // expression or NULL, DEFAULT, ON UPDATE and AUTO_INCREMENT, then INVISIBLE, COMMENT and
    // CHECK. For example, `id` int NOT NULL with auto_increment and comment x becomes "`id` int
    // NOT NULL AUTO_INCREMENT COMMENT 'x'".
    const MySqlExtra extra = ParseMySqlExtra(c.Extra);
    std::string def = Name(c.Name) + " " + c.Type;
    if (!c.CharacterSet.empty()) def += " CHARACTER SET " + c.CharacterSet;
    if (!c.Collation.empty()) def += " COLLATE " + c.Collation;
    // A generated column gets no NULL, DEFAULT, ON UPDATE or AUTO_INCREMENT here.
    if (!extra.generated.empty()) {
      def += " GENERATED ALWAYS AS (" + c.Generated + ") " + extra.generated;
    } else {
      def += c.Nullable ? " NULL" : " NOT NULL";
      if (!c.DefaultSql.empty()) def += " DEFAULT " + c.DefaultSql;
      if (!extra.on_update.empty()) def += " ON UPDATE " + extra.on_update;
      if (extra.auto_increment) def += " AUTO_INCREMENT";
    }
    if (extra.invisible) def += " INVISIBLE";
    def += " COMMENT " + Text(text);
    if (!c.Check.empty()) def += " CHECK (" + c.Check + ")";
    const std::string s =
        "ALTER TABLE " + MySqlTableName(table, own) + " MODIFY COLUMN " + def + ";";

    // The definition is checked only after it is built, so a skipped statement shows what would
    // have run; the first failing check supplies the reason.
    if (table.CatalogueSchema.empty()) return Skip(kNoDefinition, s);
    if (table.Kind == "VIEW") return Skip("视图的列不能单独加注释", s);
    if (!extra.unknown.empty()) {
      return Skip("列的附加属性 " + OneLine(extra.unknown) + " 无法原样重述", s);
    }
    if (!extra.generated.empty() && c.Generated.empty()) {
      return Skip("扫描未读到生成列的表达式", s);
    }
    // MODIFY COLUMN drops any default that it does not restate, so a default whose SQL was not
    // read stops the statement.
    if (c.Default.Valid && c.DefaultSql.empty()) return Skip("扫描未读到默认值的写法", s);
    // The limit is 1024 characters as counted by CharCount.
    if (CharCount(text) > kMySqlColumnCommentMax) return Skip("注释超过 1024 个字符", s);
    return Done(s);
  }

  // kNoSchema is the reason used by PostgreSQL and SQL Server; kNoDefinition is used by MySQL,
  // where a missing schema means the column details were not read either.
  static constexpr std::string_view kNoSchema = "这次扫描未记录表所在的模式，请重新扫描后再导出";
  static constexpr std::string_view kNoDefinition =
      "这次扫描未读取重述列定义所需的信息，请重新扫描后再导出";

  const CommentMap& comments_;
  const WritebackOptions& options_;
  // The scanned database: it goes into each comment key and serves as the MySQL fallback
  // qualifier.
  const std::string database_;
  std::string out_;
  int statements_ = 0;
  int skipped_ = 0;
};

}  // namespace

// Every dialect doubles a single quote. MySQL also escapes backslash, LF, CR, NUL and Ctrl-Z, so
// it's a\b becomes 'it''s a\\b'. All other bytes, including multi-byte UTF-8, are copied
// unchanged.
std::string SqlTextLiteral(WritebackDialect dialect, std::string_view text) {
  std::string out = dialect == WritebackDialect::kSqlServer ? "N'" : "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "''";
      continue;
    }
    // PostgreSQL backslashes are left as they are; the script's standard_conforming_strings
    // setting makes them literal.
    if (dialect == WritebackDialect::kMySql) {
      switch (c) {
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\0':
          out += "\\0";
          continue;
        case '\x1a':
          out += "\\Z";
          continue;
        default:
          break;
      }
    }
    out += c;
  }
  out += '\'';
  return out;
}

// MySQL backquotes are the default. Only the closing character is doubled, so a]b under SQL Server
// becomes [a]]b], while a '[' inside a name is kept as it is.
std::string SqlQuotedName(WritebackDialect dialect, std::string_view name) {
  char open = '`', close = '`';
  if (dialect == WritebackDialect::kPostgres) open = close = '"';
  if (dialect == WritebackDialect::kSqlServer) open = '[', close = ']';
  std::string out(1, open);
  for (const char c : name) {
    if (c == close) out += close;
    out += c;
  }
  out += close;
  return out;
}

// The writer runs over the tables first, because the header reports its counts.
std::string WritebackScript(const Schema& schema, const CommentMap& comments,
                            const WritebackOptions& options) {
  ScriptWriter writer(comments, options, schema.Database);
  for (const Table& table : schema.Tables) writer.Table(table);

  std::string out = "-- Qelva 注释回写脚本：" + OneLine(options.title) + "\n";
  out += options.reviewed_only ? "-- 内容：已采纳或已修改的注释\n"
                               : "-- 内容：全部有效注释（含未审核的 AI 提议）\n";
  out += "-- 语句 " + std::to_string(writer.StatementCount()) + " 条，注释掉未写入的 " +
         std::to_string(writer.SkippedCount()) + " 条；只写与数据库现有注释不同的注释。\n";
  out += "-- 请阅读后自行执行，Qelva 不会修改被扫描的数据库。\n";
  // Session settings come before any statement, so the literals are read the way SqlTextLiteral
  // wrote them.
  switch (options.dialect) {
    // The mode list is wrapped in commas so the whole word can be removed:
    // ",A,NO_BACKSLASH_ESCAPES,B," becomes ",A,B," and then trims to "A,B".
    case WritebackDialect::kMySql:
      // The texts use backslash escapes; a session that turned them off would keep the
      // backslashes.
      out +=
          "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
          "',NO_BACKSLASH_ESCAPES,', ','));\n";
      break;
    case WritebackDialect::kPostgres:
      // With this setting on, a backslash in '…' is an ordinary character, which matches the
      // PostgreSQL literals.
      out += "SET standard_conforming_strings = on;\n";
      break;
    case WritebackDialect::kSqlServer:
      // SQL Server N'…' literals have no escapes to set up.
      break;
  }
  out += writer.Take();
  return out;
}

}  // namespace qelva
