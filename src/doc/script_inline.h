// One classic script from the page's ES modules, for a document that must work opened from
// disk, where a browser loads no module files: the exported page carries the application's
// shared modules (escaping, relations, diagrams) this way instead of a copy of them.
//
//   const ScriptModule modules[] = {{"markup.js", kMarkupJs}, {"export_page.js", kPageJs}};
//   auto script = InlineModules(modules, "export_page.js");
//   if (!script) return std::unexpected(script.error());
//   page += "<script>" + *script + "</script>";
//
// The modules keep their own scopes: each runs once, in import order, inside a function of
// its own, so a module's private names neither leak nor collide. Only the forms the page's
// modules use are understood, and anything else is refused rather than passed on half-read:
//   - `import { a, b as c } from './x.js';` on one line, at the start of the line;
//   - `export ` before a top-level `function`, `async function`, `function*`, `class`,
//     `const`, `let` or `var` declaration of one name, at the start of the line.
// An import binds the value the module exported once it ran (as the page's modules export
// only functions and constants, that is the value a live binding would have).
//
// Thread-safe: no shared state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qelva {

struct ScriptModule {
  std::string_view path;  // as the modules name each other, "/"-separated: "views/docs.js"
  std::string_view text;  // the module's source
};

// The script that runs `entry` after the modules it imports, directly or not, each once,
// dependencies first; modules nobody imports are left out. The result is safe inside a
// <script> element ("</script" is written "<\/script", which means the same in strings,
// templates, regular expressions and comments). Fails, naming the module and line, on an
// import or export form it does not understand, an import of a module not among `modules`
// or of a name that module does not export, an import cycle, a "<!--" (which changes how
// a browser reads a script element), or an `entry` not among `modules`.
[[nodiscard]] Result<std::string> InlineModules(std::span<const ScriptModule> modules,
                                                std::string_view entry);

}  // namespace qelva
