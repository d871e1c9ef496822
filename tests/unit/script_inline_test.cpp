/*
 * Tests InlineModules, which joins a page's ES modules into one script starting from an entry
 * module. Each module becomes a function scope that returns its exported names, and each import
 * becomes a destructuring constant. Modules are emitted in dependency order, and modules the entry
 * never reaches are left out. The tests also check that "</script" in any case is escaped and
 * "<!--" is refused. Syntax outside the supported import and export forms is refused with a
 * module:line message. Other uses of the words import and export pass through as ordinary code.
 */
#include "doc/script_inline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qelva {
namespace {

// The modules' order follows their imports, whatever order they are given in; each keeps
// its own scope (page.js's own `helper` beside the one it imports from c.js as `h`); an
// import becomes a constant on the import's own line; a module nobody needs is left out.
TEST(ScriptInline, OrdersModulesByImportsAndKeepsTheirScopes) {
  // The modules are given out of dependency order. views/b.js reaches c.js through "../c.js" and
  // page.js through "./c.js"; both resolve to the same module.
  const std::vector<ScriptModule> modules = {
      {"page.js",
       "import { twice } from './views/b.js';\n"
       "import { base as start, helper as h } from \"./c.js\";  // renamed\n"
       "function helper() { return 1; }\n"
       "console.log(twice(start) + h() + helper());\n"},
      {"unused.js", "export const never = 1;\n"},
      {"views/b.js",
       "import { base } from '../c.js';\n"
       "export function twice(x) { return 2 * x + base; }\n"},
      {"c.js",
       "export const base = 20;\n"
       "export function helper() { return 3; }\n"
       "export function* items() { yield helper(); }\n"
       "export async function later() { return helper(); }\n"
       "export class Box extends Object {}\n"},
  };
  const auto script = InlineModules(modules, "page.js");
  ASSERT_TRUE(script) << script.error().message;
  // c.js becomes module$0 because both later modules need it, and numbers follow output order. The
  // `export` keyword is dropped and the return lists names in declaration order. `as` becomes a
  // renaming pattern, and the import's trailing comment is not kept. The entry is run but not
  // assigned.
  EXPECT_EQ(*script,
            "(function () {\n'use strict';\n"
            "const module$0 = (function () {  // c.js\n"
            "const base = 20;\n"
            "function helper() { return 3; }\n"
            "function* items() { yield helper(); }\n"
            "async function later() { return helper(); }\n"
            "class Box extends Object {}\n"
            "return { base, helper, items, later, Box };\n"
            "})();\n"
            "const module$1 = (function () {  // views/b.js\n"
            "const { base } = module$0;\n"
            "function twice(x) { return 2 * x + base; }\n"
            "return { twice };\n"
            "})();\n"
            "(function () {  // page.js\n"
            "const { twice } = module$1;\n"
            "const { base: start, helper: h } = module$0;\n"
            "function helper() { return 1; }\n"
            "console.log(twice(start) + h() + helper());\n"
            "})();\n"
            "})();\n")
      << *script;
}

// A closing script tag anywhere in a module, in any case, cannot end the page's element.
TEST(ScriptInline, ClosingScriptTagsCannotEndTheElement) {
  // "</script" appears in a string, a comment, a regex and a template literal, including a
  // "</scripture" that is not a tag.
  const std::vector<ScriptModule> modules = {
      {"page.js",
       "const a = '</script><b>';  // </Script>\n"
       "const b = /<\\/script>|<\\/SCRIPT/i.test(`</sCrIpT\n</scripture>`);\n"
       "const c = '<' + '/script';\n"}};
  const auto script = InlineModules(modules, "page.js");
  ASSERT_TRUE(script) << script.error().message;
  std::string lower = *script;
  // A lowercase copy lets one search catch every case variant.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(lower.find("</script"), std::string::npos) << *script;
  // Each "</" is written as "<\/", keeping the original case. The split '<' + '/script' is left as
  // it is, because it never spells the tag.
  EXPECT_NE(script->find("const a = '<\\/script><b>';  // <\\/Script>\n"), std::string::npos);
  EXPECT_NE(script->find("`<\\/sCrIpT\n<\\/scripture>`"), std::string::npos);
  EXPECT_NE(script->find("const c = '<' + '/script';"), std::string::npos);
}

// What the inliner does not understand is refused with the module and line, never passed on
// half-read into a page that would fail in the reader's browser.
TEST(ScriptInline, RefusesWhatItCannotInline) {
  struct Case {
    std::string name;
    std::vector<ScriptModule> modules;
    std::string entry;
    std::string message;
  };
  const ScriptModule lib = {"lib.js", "export function f() {}\nexport const k = 1;\n"};
  const std::vector<Case> cases = {
      {"import over lines",
       {{"p.js", "import {\n  f,\n} from './lib.js';\n"}, lib},
       "p.js",
       "p.js:1: only `import { name, … } from './module.js';`"},
      {"default import", {{"p.js", "import f from './lib.js';\n"}, lib}, "p.js", "p.js:1:"},
      {"namespace import",
       {{"p.js", "import * as lib from './lib.js';\n"}, lib},
       "p.js",
       "p.js:1:"},
      {"import for effect", {{"p.js", "\nimport './lib.js';\n"}, lib}, "p.js", "p.js:2:"},
      {"package import", {{"p.js", "import { f } from 'lib';\n"}, lib}, "p.js", "p.js:1:"},
      {"import above the root",
       {{"p.js", "import { f } from '../lib.js';\n"}, lib},
       "p.js",
       "p.js:1:"},
      {"text after the import",
       {{"p.js", "import { f } from './lib.js'; f();\n"}, lib},
       "p.js",
       "p.js:1:"},
      {"default export",
       {{"p.js", "export default 1;\n"}},
       "p.js",
       "p.js:1: only `export` before a declaration"},
      {"export list", {{"p.js", "const a = 1;\nexport { a };\n"}}, "p.js", "p.js:2:"},
      {"re-export", {{"p.js", "export * from './lib.js';\n"}, lib}, "p.js", "p.js:1:"},
      {"two names in one export", {{"p.js", "export const a = 1, b = 2;\n"}}, "p.js", "p.js:1:"},
      {"destructured export", {{"p.js", "export const { a } = o;\n"}}, "p.js", "p.js:1:"},
      {"unknown module",
       {{"p.js", "import { f } from './nope.js';\n"}, lib},
       "p.js",
       "p.js:1: imports nope.js, which is not among the page's modules"},
      {"name not exported",
       {{"p.js", "import { f, g } from './lib.js';\n"}, lib},
       "p.js",
       "p.js:1: lib.js does not export g"},
      {"private name",
       {{"p.js", "import { h } from './lib.js';\n"}, {"lib.js", "function h(){}"}},
       "p.js",
       "lib.js does not export h"},
      {"cycle",
       {{"p.js", "import { a } from './a.js';\n"},
        {"a.js", "import { b } from './b.js';\nexport const a = 1;\n"},
        {"b.js", "import { a } from './a.js';\nexport const b = 2;\n"}},
       "p.js",
       "script modules import each other in a cycle: a.js → b.js → a.js"},
      {"comment opener",
       {{"p.js", "const s = '<!--';\n"}},
       "p.js",
       "p.js:1: \"<!--\" cannot stand inside"},
      {"no entry", {lib}, "page.js", "script module page.js is not among the page's modules"},
  };
  // The expected message only has to appear within the error. If inlining wrongly succeeds, the
  // produced script is printed.
  for (const Case& c : cases) {
    const auto script = InlineModules(c.modules, c.entry);
    ASSERT_FALSE(script) << c.name << ":\n" << *script;
    EXPECT_NE(script.error().message.find(c.message), std::string::npos)
        << c.name << ": " << script.error().message;
  }
}

// Words that only begin like the two keywords, and the keywords out of place, are code like
// any other.
TEST(ScriptInline, LeavesOtherUsesOfTheKeywordsAlone) {
  // Words that only start with a keyword, a dynamic import() call, import.meta, and "export
  // default" on a line inside a template literal must not be read as import or export statements.
  const std::vector<ScriptModule> modules = {{"p.js",
                                              "const imported = 1, exports = 2;\n"
                                              "importScripts;\n"
                                              "exportable();\n"
                                              "  import('./lazy.js');\n"
                                              "const m = import.meta;\n"
                                              "const t = `\n  export default 1`;\n"}};
  const auto script = InlineModules(modules, "p.js");
  ASSERT_TRUE(script) << script.error().message;
  // Matched as a substring, since the module's text ends up inside wrapper functions.
  EXPECT_NE(script->find("const imported = 1, exports = 2;\nimportScripts;\nexportable();\n"
                         "  import('./lazy.js');\nconst m = import.meta;\n"
                         "const t = `\n  export default 1`;\n"),
            std::string::npos)
      << *script;
}

}  // namespace
}  // namespace qelva
