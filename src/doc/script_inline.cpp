/*
 * Turns ES module sources into one classic script. Parse splits each module into lines and records
 * its import lines and export lines; Orderer walks the imports depth first from the entry, giving
 * a dependencies-first order and catching cycles. InlineModules then writes each module in that
 * order inside its own function, replacing each import line with one destructuring constant and
 * dropping each export prefix, so every source line stays one output line.
 */
#include "doc/script_inline.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/text.h"

namespace qelva {
namespace {

// One `a` or `a as b` of an import list.
struct ImportedName {
  // The name the other module exports; `local` is the name bound here, equal to it when there is
  // no `as`.
  std::string exported;
  std::string local;
};

struct ImportLine {
  size_t line = 0;   // 0-based
  std::string from;  // the imported module's path, resolved
  std::vector<ImportedName> names;
};

// A module read apart: its lines, the imports to bind and the names it exports.
struct ParsedModule {
  const ScriptModule* source = nullptr;
  // Views into the module's text without their newline; a final newline adds no empty line, and
  // "a\n\nb" gives "a", "", "b".
  std::vector<std::string_view> lines;
  // This and export_lines fill in rising line order, which lets InlineModules walk each with a
  // single cursor.
  std::vector<ImportLine> imports;
  std::vector<std::string> exports;
  std::vector<size_t> export_lines;  // lines whose "export " prefix goes
};

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

bool ConsumeWord(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A keyword followed by at least one blank.
bool ConsumeKeyword(std::string_view& s, std::string_view keyword) {
  if (!s.starts_with(keyword) || s.size() == keyword.size() ||
      (s[keyword.size()] != ' ' && s[keyword.size()] != '\t')) {
    return false;
  }
  s.remove_prefix(keyword.size());
  SkipBlanks(s);
  return true;
}

std::string ReadIdentifier(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsIdentifierChar(s[n])) ++n;
  // A leading digit or no identifier character gives an empty string and leaves `s` as it was;
  // callers treat empty as failure.
  if (n == 0 || (s[0] >= '0' && s[0] <= '9')) return {};
  std::string id(s.substr(0, n));
  s.remove_prefix(n);
  return id;
}

// What may end a statement's line: an optional ";", blanks and a line comment.
bool OnlyEndRemains(std::string_view s) {
  SkipBlanks(s);
  ConsumeWord(s, ";");
  SkipBlanks(s);
  return s.empty() || s.starts_with("//");
}

// The directory part of a module path, with its trailing "/", or "".
std::string_view DirOf(std::string_view path) {
  // "views/docs.js" gives "views/", "a.js" gives "".
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// `spec` ("./x.js", "../y/z.js") relative to the module at `from`; nullopt when it is not
// relative or climbs above the modules' root.
std::optional<std::string> Resolve(std::string_view from, std::string_view spec) {
  // Bare specifiers ("lib") and absolute ones ("/x.js") are refused.
  if (!spec.starts_with("./") && !spec.starts_with("../")) return std::nullopt;
  std::vector<std::string_view> parts;
  auto push_all = [&](std::string_view text) {
    while (!text.empty()) {
      const size_t slash = text.find('/');
      const std::string_view part = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    }
    return true;
  };
  // Example: from "views/docs.js", "../markup.js" pushes "views", pops it for "..", then pushes
  // "markup.js", giving "markup.js"; from "a.js" the same spec fails at "..", and a spec naming no
  // file, such as "./", leaves parts empty.
  if (!push_all(DirOf(from)) || !push_all(spec) || parts.empty()) return std::nullopt;
  std::string out;
  for (const std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Reads `import { a, b as c } from './x.js';` after its "import"; nullopt when the line has
// another form.
std::optional<ImportLine> ReadImport(std::string_view s, std::string_view module_path) {
  SkipBlanks(s);
  // Default and namespace imports ("import x", "import * as x") fail here.
  if (!ConsumeWord(s, "{")) return std::nullopt;
  ImportLine out;
  while (true) {
    SkipBlanks(s);
    // An empty list "{}" and a trailing comma "{ a, }" are both accepted, since the loop checks
    // for "}" before each name.
    if (ConsumeWord(s, "}")) break;
    ImportedName name;
    name.exported = ReadIdentifier(s);
    if (name.exported.empty()) return std::nullopt;
    SkipBlanks(s);
    name.local = name.exported;
    if (ConsumeKeyword(s, "as")) {
      name.local = ReadIdentifier(s);
      if (name.local.empty()) return std::nullopt;
      SkipBlanks(s);
    }
    out.names.push_back(std::move(name));
    if (ConsumeWord(s, ",")) continue;
    SkipBlanks(s);
    if (!ConsumeWord(s, "}")) return std::nullopt;
    break;
  }
  SkipBlanks(s);
  if (!ConsumeKeyword(s, "from") || s.empty()) return std::nullopt;
  const char quote = s.front();
  if (quote != '\'' && quote != '"') return std::nullopt;
  const size_t end = s.find(quote, 1);
  if (end == std::string_view::npos) return std::nullopt;
  auto from = Resolve(module_path, s.substr(1, end - 1));
  if (!from) return std::nullopt;
  out.from = std::move(*from);
  if (!OnlyEndRemains(s.substr(end + 1))) return std::nullopt;
  return out;
}

// The name `export <declaration>` declares, read after "export "; empty when the
// declaration is of another form.
std::string ReadExportedName(std::string_view s) {
  // `async` must lead to `function`, which the branch below then reads like any other function.
  if (ConsumeKeyword(s, "async") && !s.starts_with("function")) return {};
  if (ConsumeWord(s, "function")) {
    SkipBlanks(s);
    if (ConsumeWord(s, "*")) SkipBlanks(s);
    std::string name = ReadIdentifier(s);
    SkipBlanks(s);
    // The name must be followed by "(", and `function (` with no name returns empty as well.
    return s.starts_with("(") ? name : std::string();
  }
  // `class` must be followed by "{" or "extends", the others by "=", ";" or the line's end.
  for (std::string_view keyword : {"class", "const", "let", "var"}) {
    if (!ConsumeKeyword(s, keyword)) continue;
    std::string name = ReadIdentifier(s);
    SkipBlanks(s);
    // One name per declaration: `const a = 1, b = 2` would export only a.
    if (keyword == "class" ? !(s.starts_with("{") || s.starts_with("extends"))
                           : !(s.starts_with("=") || s.starts_with(";") || s.empty())) {
      return {};
    }
    // The comma search stops at the first comment, bracket or quote, so `const a = f(1, 2)` and
    // `const s = 'a, b'` are accepted while `const a = 1, b = 2` is refused.
    const size_t value = std::min(s.find("//"), s.find_first_of("([{'\"`"));
    if (keyword != "class" && s.substr(0, value).find(',') != std::string_view::npos) return {};
    return name;
  }
  return {};
}

std::string Where(const ScriptModule& m, size_t line) {
  return std::string(m.path) + ":" + std::to_string(line + 1);
}

Result<ParsedModule> Parse(const ScriptModule& m) {
  ParsedModule out;
  out.source = &m;
  std::string_view text = m.text;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  for (size_t i = 0; i < out.lines.size(); ++i) {
    std::string_view line = out.lines[i];
    // Checked on every line, strings and comments included.
    if (line.find("<!--") != std::string_view::npos) {
      return Fail("script module " + Where(m, i) +
                  ": \"<!--\" cannot stand inside a page's script element");
    }
    // Only lines with the word at column 0 are read as statements: "importer" is ordinary code,
    // `import(` and `import.meta` pass through unchanged, and indented imports are not examined.
    if (ConsumeWord(line, "import") && (line.empty() || !IsIdentifierChar(line.front())) &&
        !line.starts_with("(") && !line.starts_with(".")) {
      auto parsed = ReadImport(line, m.path);
      if (!parsed) {
        return Fail("script module " + Where(m, i) +
                    ": only `import { name, … } from './module.js';` on one line can be "
                    "inlined");
      }
      parsed->line = i;
      out.imports.push_back(std::move(*parsed));
    } else if (ConsumeWord(line, "export") && (line.empty() || !IsIdentifierChar(line.front()))) {
      SkipBlanks(line);
      std::string name = ReadExportedName(line);
      if (name.empty()) {
        return Fail("script module " + Where(m, i) +
                    ": only `export` before a declaration of one function, class, const, "
                    "let or var can be inlined");
      }
      out.exports.push_back(std::move(name));
      out.export_lines.push_back(i);
    }
  }
  return out;
}

// Appends `text` with every "</script" (in any case) written "<\/script".
void AppendScriptSafe(std::string& out, std::string_view text) {
  constexpr std::string_view kClose = "</script";
  size_t pos = 0;
  while (pos < text.size()) {
    // Example: "a</SCRIPT>b" becomes "a<\/SCRIPT>b", while other "</" such as "</div" are copied
    // unchanged.
    size_t at = text.find("</", pos);
    while (at != std::string_view::npos &&
           !EqualFoldAscii(text.substr(at, kClose.size()), kClose)) {
      at = text.find("</", at + 2);
    }
    if (at == std::string_view::npos) {
      out += text.substr(pos);
      return;
    }
    out += text.substr(pos, at - pos);
    out += "<\\/";
    pos = at + 2;
  }
}

// Orders the modules `entry` needs, dependencies first; fails on an unknown module or a
// cycle.
class Orderer final {
 public:
  explicit Orderer(const std::map<std::string, ParsedModule, std::less<>>& modules)
      : modules_(modules) {}

  // `chain` holds the modules on the current import path and done_ the finished ones; `path` must
  // be among the modules, which InlineModules checks for the entry and the loop below checks for
  // each import before recursing.
  Status Visit(const std::string& path, std::vector<std::string>& chain) {
    const auto it = modules_.find(path);
    // Tested before the cycle check, so a module imported by two others is written once and counts
    // as no cycle.
    if (std::ranges::find(done_, path) != done_.end()) return {};
    if (auto open = std::ranges::find(chain, path); open != chain.end()) {
      std::string cycle;
      for (auto p = open; p != chain.end(); ++p) cycle += *p + " → ";
      // Example: a.js importing b.js importing a.js reports "a.js → b.js → a.js", starting from
      // the repeated module's place in the chain.
      return Fail("script modules import each other in a cycle: " + cycle + path);
    }
    chain.push_back(path);
    for (const ImportLine& imp : it->second.imports) {
      if (!modules_.contains(imp.from)) {
        return Fail("script module " + Where(*it->second.source, imp.line) + ": imports " +
                    imp.from + ", which is not among the page's modules");
      }
      if (auto s = Visit(imp.from, chain); !s) return s;
    }
    chain.pop_back();
    // Appended after all its imports, so dependencies precede their importers and the entry comes
    // last.
    done_.push_back(path);
    return {};
  }

  const std::vector<std::string>& Order() const { return done_; }

 private:
  const std::map<std::string, ParsedModule, std::less<>>& modules_;
  std::vector<std::string> done_;
};

}  // namespace

Result<std::string> InlineModules(std::span<const ScriptModule> modules, std::string_view entry) {
  std::map<std::string, ParsedModule, std::less<>> parsed;
  for (const ScriptModule& m : modules) {
    // Every module is parsed, so a form Parse refuses fails the call even in a module the entry
    // never reaches.
    auto p = Parse(m);
    if (!p) return std::unexpected(p.error());
    // A later module with the same path replaces an earlier one.
    parsed.insert_or_assign(std::string(m.path), std::move(*p));
  }
  if (!parsed.contains(entry)) {
    return Fail("script module " + std::string(entry) + " is not among the page's modules");
  }
  Orderer orderer(parsed);
  std::vector<std::string> chain;
  if (auto s = orderer.Visit(std::string(entry), chain); !s) return std::unexpected(s.error());

  // Each module's exports as the value of a constant named after its place in the order.
  std::map<std::string_view, std::string> binding;
  // The outer function keeps the module$ constants out of the global scope, and 'use strict'
  // covers every module inside it.
  std::string out = "(function () {\n'use strict';\n";
  for (size_t k = 0; k < orderer.Order().size(); ++k) {
    const std::string& path = orderer.Order()[k];
    const ParsedModule& m = parsed.find(path)->second;
    const bool is_entry = path == entry;
    // Example: entry "page.js" importing "markup.js" orders markup.js first, so it becomes `const
    // module$0 = (function () { … return { a, b }; })();` for exports a and b, and page.js runs
    // last as a plain call returning nothing.
    const std::string name = "module$" + std::to_string(k);
    binding[path] = name;
    out += is_entry ? "(function () {  // " : "const " + name + " = (function () {  // ";
    out += path;
    out += '\n';
    size_t next_import = 0;
    size_t next_export = 0;
    for (size_t i = 0; i < m.lines.size(); ++i) {
      std::string_view line = m.lines[i];
      if (next_import < m.imports.size() && m.imports[next_import].line == i) {
        // The import becomes a constant on its own line, so that line numbers stay.
        const ImportLine& imp = m.imports[next_import++];
        // The imported module is in `parsed`, as Orderer checked, and comes earlier in the order,
        // so binding already holds its constant.
        const ParsedModule& from = parsed.find(imp.from)->second;
        out += "const { ";
        for (size_t n = 0; n < imp.names.size(); ++n) {
          const ImportedName& iname = imp.names[n];
          if (std::ranges::find(from.exports, iname.exported) == from.exports.end()) {
            return Fail("script module " + Where(*m.source, i) + ": " + imp.from +
                        " does not export " + iname.exported);
          }
          if (n > 0) out += ", ";
          out += iname.exported;
          // `b as c` becomes the destructuring `b: c`.
          if (iname.local != iname.exported) out += ": " + iname.local;
        }
        // The whole import line, any trailing comment included, becomes this one line.
        out += " } = " + binding[imp.from] + ";\n";
        continue;
      }
      if (next_export < m.export_lines.size() && m.export_lines[next_export] == i) {
        ++next_export;
        // Parse found this line to begin with "export", so exactly that word and the blanks after
        // it are dropped.
        line.remove_prefix(std::string_view("export").size());
        SkipBlanks(line);
      }
      AppendScriptSafe(out, line);
      out += '\n';
    }
    if (is_entry) {
      out += "})();\n";
    } else {
      out += "return { ";
      for (size_t n = 0; n < m.exports.size(); ++n) {
        if (n > 0) out += ", ";
        out += m.exports[n];
      }
      out += " };\n})();\n";
    }
  }
  out += "})();\n";
  return out;
}

}  // namespace qelva
