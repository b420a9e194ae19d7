/*
 * Checks the language table, the symbol and import readers and the import resolver against short
 * sources written inline. Most cases parse a text, pick symbols or references by name and compare
 * kinds, lines or whole lists, so a change to a query's patterns shows up here. Two tests guard
 * shared state: one repeats the same reads after other texts and on several threads, the other
 * holds the single-run reader to the answers of the two separate ones. The resolver tests answer
 * the existence question from a lambda, which lets them see the candidates and their order.
 */
#include "zid/tree/tree.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace rez::tree {
namespace {

namespace fs = std::filesystem;

TEST(TreeLanguage, ExtensionsMapToTheSixLanguages) {
  struct Case {
    const char* ext;
    // nullopt marks an extension that must be refused, such as "h" or no extension at all.
    std::optional<Language> want;
  } cases[] = {{"ts", Language::TypeScript}, {"TS", Language::TypeScript}, {"mts", Language::TypeScript},
               {"cts", Language::TypeScript}, {"tsx", Language::Tsx},     {"jsx", Language::JavaScript},
               {"cjs", Language::JavaScript}, {"rs", Language::Rust},     {"pyi", Language::Python},
               {"go", Language::Go},          {"h", std::nullopt},        {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(language_for_extension(c.ext), c.want) << c.ext;
}

TEST(TreeSelfTest, EveryGrammarLoadsAndEveryQueryCompiles) {
  auto st = self_test();
  // self_test stops at its first failure, so the message names one language; the loop after it
  // asks about each import query in turn.
  ASSERT_TRUE(st) << st.error().message;
  for (Language l : kLanguages) EXPECT_TRUE(import_query_compiles(l)) << language_name(l);
}

// Gives one entry per definition of that name, in match order, and an empty list when there is
// none. Comparing with a one-element list therefore also proves that the definition was not
// reported twice.
std::vector<std::string> kinds_of(const FileSymbols& fs, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& s : fs.symbols)
    if (s.name == name) out.push_back(s.kind);
  return out;
}

TEST(TreeSymbols, RustMethodsInsideImplAreMethodsAndFreeFunctionsFunctions) {
  const char* src =
      "struct Store { n: u8 }\n"
      "impl Store {\n"
      "    fn get(&self) -> u8 {\n"
      "        helper(self.n)\n"
      "    }\n"
      "}\n"
      "fn helper(x: u8) -> u8 { x }\n"
      "trait Shape { fn area(&self) -> f64; }\n"
      "mod inner {}\n"
      "macro_rules! twice { ($e:expr) => { $e * 2 } }\n"
      "fn main() { let s = Store { n: 1 }; s.get(); println!(\"x\"); }\n";
  auto got = extract_symbols(Language::Rust, src);
  ASSERT_TRUE(got) << got.error().message;
  // A function in an impl block must come out once, as a method. If a function pattern matches the
  // same node too, the reader has to fold both into one symbol.
  EXPECT_EQ(kinds_of(*got, "get"), std::vector<std::string>{"method"});
  EXPECT_EQ(kinds_of(*got, "helper"), std::vector<std::string>{"function"});
  EXPECT_EQ(kinds_of(*got, "Store"), std::vector<std::string>{"class"});
  EXPECT_EQ(kinds_of(*got, "Shape"), std::vector<std::string>{"interface"});
  EXPECT_EQ(kinds_of(*got, "inner"), std::vector<std::string>{"module"});
  EXPECT_EQ(kinds_of(*got, "twice"), std::vector<std::string>{"macro"});
  for (const auto& s : got->symbols) {
    if (s.name == "get") {
      EXPECT_EQ(s.start_line, 3u);
      EXPECT_EQ(s.end_line, 5u);
      EXPECT_EQ(s.signature, "fn get(&self) -> u8 {");
    }
  }
  std::set<std::string> refs;
  // Joining name and kind in a set folds repeated references together, so the checks below test
  // presence and not number or order.
  for (const auto& r : got->references) refs.insert(r.name + ":" + r.kind);
  EXPECT_TRUE(refs.count("helper:call"));
  EXPECT_TRUE(refs.count("get:call"));
  // A macro call counts as a call, under its name without the exclamation mark.
  EXPECT_TRUE(refs.count("println:call"));
  EXPECT_TRUE(refs.count("Store:type"));  // the impl block
}

TEST(TreeSymbols, SignaturesKeepTheFirstLineTrimmedAndAtMost160Characters) {
  // Long enough to force the cut: "function " takes 9 characters, so 151 of the 200 letters fit
  // into 160.
  std::string long_name(200, 'a');
  std::string src = "  function " + long_name + "(x) {\r\n  return x;\n}\n";
  auto got = extract_symbols(Language::JavaScript, src);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->symbols.size(), 1u);
  EXPECT_EQ(got->symbols[0].signature.size(), 160u);
  EXPECT_EQ(got->symbols[0].signature, ("function " + long_name).substr(0, 160));
  // Characters, not bytes: a cut never splits one.
  std::string wide = "function f() { return '" + std::string(80, 'x') + std::string("\xc3\xa9\xc3\xa9\xc3\xa9") +
                     std::string(100, 'y') + "'; }\n";
  auto w = extract_symbols(Language::JavaScript, wide);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->symbols.size(), 1u);
  // The text before the x's has 23 characters, so 80 x's and 3 accented letters make 106, and 54
  // y's fill up the 160. Each accented letter takes two bytes, hence 3 bytes more than characters.
  EXPECT_EQ(w->symbols[0].signature, wide.substr(0, 160 + 3));
}

TEST(TreeSymbols, JavaScriptRulesForConstructorsRequireAndNew) {
  const char* src =
      "class A {\n  constructor() {}\n  run() { return new B(); }\n}\n"
      "const fs = require('fs');\n"
      "const f = function () {};\n"
      "obj.go(1);\n"
      "exports.x = 5;\n";
  auto got = extract_symbols(Language::JavaScript, src);
  ASSERT_TRUE(got);
  // A constructor is left out of the symbols, while the other method of the class is kept.
  EXPECT_TRUE(kinds_of(*got, "constructor").empty());
  EXPECT_EQ(kinds_of(*got, "run"), std::vector<std::string>{"method"});
  EXPECT_EQ(kinds_of(*got, "A"), std::vector<std::string>{"class"});
  // A function assigned to a const takes the name of the const.
  EXPECT_EQ(kinds_of(*got, "f"), std::vector<std::string>{"function"});
  int new_refs = 0, require_calls = 0, go_calls = 0;
  for (const auto& r : got->references) {
    if (r.name == "B") {
      ++new_refs;
      // The class after new is a type reference, not a call.
      EXPECT_EQ(r.kind, "type");
    }
    if (r.name == "require") ++require_calls;
    if (r.name == "go" && r.kind == "call") ++go_calls;
  }
  EXPECT_EQ(new_refs, 1);
  // require is read as an import, which the specifier check below confirms, so it must not show up
  // among the calls as well.
  EXPECT_EQ(require_calls, 0);
  EXPECT_EQ(go_calls, 1);
  EXPECT_EQ(extract_imports(Language::JavaScript, src), std::vector<std::string>{"fs"});

  // TypeScript and TSX have a second new-expression pattern: two references.
  for (Language l : {Language::TypeScript, Language::Tsx}) {
    auto ts = extract_symbols(l, "const b = new Foo();\n");
    ASSERT_TRUE(ts);
    int foo = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& r : ts->references) foo += r.name == "Foo";
    EXPECT_EQ(foo, 2) << language_name(l);
  }
}

TEST(TreeSymbols, TypeScriptPythonAndGoDefinitions) {
  auto ts = extract_symbols(Language::TypeScript,
                            "export interface Cfg { a: string }\nexport function parseConfigFile(p: Cfg): Cfg {\n"
                            "  return p;\n}\nnamespace N {}\n");
  ASSERT_TRUE(ts);
  EXPECT_EQ(kinds_of(*ts, "Cfg"), std::vector<std::string>{"interface"});
  EXPECT_EQ(kinds_of(*ts, "parseConfigFile"), std::vector<std::string>{"function"});

  auto py = extract_symbols(Language::Python, "LIMIT = 3\nclass K:\n    def m(self):\n        print(1)\n");
  ASSERT_TRUE(py);
  // An assignment at module level is reported as a constant.
  EXPECT_EQ(kinds_of(*py, "LIMIT"), std::vector<std::string>{"constant"});
  EXPECT_EQ(kinds_of(*py, "K"), std::vector<std::string>{"class"});
  // Python methods keep the kind "function", unlike those of Rust, JavaScript and Go.
  EXPECT_EQ(kinds_of(*py, "m"), std::vector<std::string>{"function"});

  auto go = extract_symbols(Language::Go,
                            "package main\n\nimport \"fmt\"\n\ntype T struct{}\n\nfunc (t T) M() {}\n\n"
                            "func main() { fmt.Println(1) }\n");
  ASSERT_TRUE(go);
  EXPECT_EQ(kinds_of(*go, "T"), std::vector<std::string>{"type"});
  EXPECT_EQ(kinds_of(*go, "M"), std::vector<std::string>{"method"});
  EXPECT_EQ(kinds_of(*go, "main"), std::vector<std::string>{"function"});
  int t_refs = 0;
  // The && binds tighter than +=, so 1 is added only when name and kind both match.
  for (const auto& r : go->references) t_refs += r.name == "T" && r.kind == "type";
  EXPECT_GE(t_refs, 1);  // the declaration refers to its own name too
  EXPECT_EQ(extract_imports(Language::Go, "package main\nimport \"fmt\"\n"), std::vector<std::string>{"fmt"});
}

TEST(TreeImports, SpecifiersOfEachLanguageLoseOnePairOfQuotes) {
  // Covers named and default imports and a re-export, with single and double quotes; the
  // specifiers come in source order.
  EXPECT_EQ(extract_imports(Language::TypeScript,
                            "import {u} from './util';\nimport React from \"react\";\nexport * from './x';\n"),
            (std::vector<std::string>{"./util", "react", "./x"}));
  // "mod util;" points to another file and counts as an import, while a module with a body does
  // not. The braces of a use list stay as written and are not split into one entry per name.
  EXPECT_EQ(extract_imports(Language::Rust, "mod util;\nmod inline {}\nuse crate::model::{Node, Edge};\n"),
            (std::vector<std::string>{"util", "crate::model::{Node, Edge}"}));
  // An alias is dropped, and a from-import gives the module with its leading dots, not the names
  // taken from it.
  EXPECT_EQ(extract_imports(Language::Python, "import os.path\nimport a.b as c\nfrom ..pkg import x\n"),
            (std::vector<std::string>{"os.path", "a.b", "..pkg"}));
  EXPECT_EQ(extract_imports(Language::JavaScript, "const a = require('tpl');\n"), std::vector<std::string>{"tpl"});
}

// The candidates offered, in order, and the answer when the last one exists.
std::vector<std::string> offered(Language l, const char* importer, const char* spec) {
  std::vector<std::string> seen;
  (void)resolve_import(l, importer, spec, [&](const fs::path& p) {
    // The generic form has forward slashes on every platform, so the expected lists need no
    // variants.
    seen.push_back(p.generic_string());
    // Refusing each candidate makes the resolver go through its whole list; accepting one would
    // end it there.
    return false;
  });
  return seen;
}

// Each thread keeps one parser per language and one query cursor: what a
// text reads as never depends on what the thread read before it (another
// language, a text full of errors, the same text again) nor on threads
// reading at once.
TEST(TreeReuse, ATextReadsTheSameWhateverTheThreadReadBefore) {
  struct Case {
    Language lang;
    const char* src;
  } cases[] = {
      {Language::TypeScript, "import { a } from './a';\nexport function f(x: number) { return a(x); }\nclass C {}\n"},
      {Language::Tsx, "import R from 'react';\nexport const V = () => <div>{g()}</div>;\nfunction g() { return 1; }\n"},
      {Language::JavaScript, "const m = require('./m');\nfunction h() { return m.k(); }\n"},
      {Language::Rust, "use crate::x::Y;\npub fn run() { helper(); }\nfn helper() {}\nstruct S;\n"},
      {Language::Python, "import os\nfrom pkg import m\nclass A:\n    def v(self):\n        return m.f()\n"},
      {Language::Go, "package p\nimport \"fmt\"\nfunc Run() { fmt.Println(1) }\ntype T struct{}\n"},
  };
  // Unclosed brackets and strings, bytes that are not UTF-8 and an empty text: inputs that could
  // leave a parser or cursor in an odd state for the next read.
  const char* broken[] = {"export function (((", "def f(:\n  \"\"\"", "fn {{{{ impl", "\xff\xfe\x00{", ""};
  struct Read {
    FileSymbols symbols;
    std::vector<std::string> imports;
  };
  // Reads symbols and imports from one tree, so the thread's cursor is used twice in a row. EXPECT
  // is used because the lambda returns a value, which ASSERT does not allow.
  const auto read = [](const Case& c) {
    auto t = SourceTree::parse(c.lang, c.src);
    EXPECT_TRUE(t) << language_name(c.lang);
    if (!t) return Read{};
    auto s = extract_symbols(*t);
    EXPECT_TRUE(s) << language_name(c.lang);
    return Read{s ? *s : FileSymbols{}, extract_imports(*t)};
  };
  std::vector<Read> first;
  // The baseline that every later read is compared with.
  for (const auto& c : cases) first.push_back(read(c));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Without these two checks, readers that found nothing would still pass the comparisons below.
    EXPECT_FALSE(first[i].symbols.symbols.empty()) << language_name(cases[i].lang);
    EXPECT_FALSE(first[i].imports.empty()) << language_name(cases[i].lang);
  }
  // Every broken text in every language, then each case again, backwards.
  for (const auto& c : cases)
    for (const char* b : broken) {
      // The answers are thrown away; what matters is the state these reads leave behind in the
      // thread.
      auto t = SourceTree::parse(c.lang, b);
      if (t) {
        (void)extract_symbols(*t);
        (void)extract_imports(*t);
      }
    }
  // The test comes before the decrement, so with six cases i runs from 5 to 0 and the unsigned
  // index is not used after it wraps.
  for (std::size_t i = std::size(cases); i-- > 0;) {
    const Read again = read(cases[i]);
    EXPECT_EQ(again.symbols.symbols, first[i].symbols.symbols) << language_name(cases[i].lang);
    EXPECT_EQ(again.symbols.references, first[i].symbols.references) << language_name(cases[i].lang);
    EXPECT_EQ(again.imports, first[i].imports) << language_name(cases[i].lang);
  }
  // Trees outlive the reads after them on the same thread.
  auto kept = SourceTree::parse(cases[0].lang, cases[0].src);
  ASSERT_TRUE(kept);
  // These reads reuse the parser and cursor of the thread that made the kept tree. If the tree
  // depended on the parser's memory, the comparison after this would fail.
  for (const auto& c : cases) (void)read(c);
  auto from_kept = extract_symbols(*kept);
  ASSERT_TRUE(from_kept);
  EXPECT_EQ(from_kept->symbols, first[0].symbols.symbols);
  EXPECT_EQ(extract_imports(*kept), first[0].imports);
  // Several threads at once, each through every case many times.
  std::vector<std::thread> threads;
  // Atomic because six threads may add to it at once. The total is checked after the join.
  std::atomic<int> differing{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        // Starts the threads on different cases: thread 2 begins with case 2 and reaches case 0 in
        // round 4, as 6 % 6 is 0. Different languages are thus parsed at the same time.
        const std::size_t i = static_cast<std::size_t>(t + round) % std::size(cases);
        const Read r = read(cases[i]);
        if (r.symbols.symbols != first[i].symbols.symbols || r.symbols.references != first[i].symbols.references ||
            r.imports != first[i].imports)
          ++differing;
      }
    });
  // The threads hold references to the locals of this test, so they must end before those go out
  // of scope, and before the count is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(differing.load(), 0);
}

// One run over the tree reads what the two readers read apart, in the same
// order: definitions met twice, references, nested and dynamic imports and
// broken texts of every language.
TEST(TreeReuse, SymbolsAndImportsInOneRunAreTheTwoReadersOwn) {
  struct Case {
    Language lang;
    const char* src;
  } cases[] = {
      {Language::TypeScript,
       "import { a } from './a';\nexport { b } from './b';\nexport function f(x: number) { return a(x); }\n"
       "export class C { m(): void { g(); } }\ninterface I { k: number }\ntype T = I;\n"
       "function g() { const r = require('./r'); return new C(); }\nexport default function () {}\n"},
      {Language::Tsx, "import R from 'react';\nexport const V = () => <div>{g()}</div>;\nfunction g() { return 1; }\n"},
      {Language::JavaScript,
       "const m = require('./m');\nfunction h() { const n = require(\"./n\"); return m.k(n); }\nclass K { constructor() {} }\n"},
      {Language::Rust,
       "use crate::x::Y;\nmod inner;\npub fn run() { use std::fmt; helper(); }\nfn helper() {}\nstruct S;\n"
       "impl S { pub fn go(&self) { run(); } }\ntrait Tr { fn t(&self); }\nenum E { A }\n"},
      {Language::Python,
       "import os\nfrom pkg import m\nimport a.b as c\nclass A:\n    def v(self):\n        import json\n"
       "        return m.f()\n\ndef top():\n    return A().v()\n"},
      {Language::Go,
       "package p\nimport (\n  \"fmt\"\n  x \"strings\"\n)\nfunc Run() { fmt.Println(x.ToUpper(\"a\")) }\n"
       "type T struct{}\nfunc (t T) M() { Run() }\ntype I interface{ M() }\n"},
  };
  const char* broken[] = {"export function (((", "def f(:\n  \"\"\"", "fn {{{{ impl", "\xff\xfe\x00{", ""};
  // Returns nothing, so ASSERT may be used inside: a failure leaves this text and the test goes on
  // with the next one.
  const auto same = [](Language lang, std::string_view src) {
    auto t = SourceTree::parse(lang, src);
    ASSERT_TRUE(t) << language_name(lang);
    // The separate readers give the expected answer; all three calls work on the same tree.
    const auto apart = extract_symbols(*t);
    const auto imports = extract_imports(*t);
    const auto both = extract_symbols_and_imports(*t);
    // Both must succeed or both fail. This has to hold before the comparison below dereferences
    // the combined result, which is guarded by the separate one alone.
    ASSERT_EQ(static_cast<bool>(both.symbols), static_cast<bool>(apart)) << language_name(lang) << ": " << src;
    if (apart) {
      EXPECT_EQ(both.symbols->symbols, apart->symbols) << language_name(lang) << ": " << src;
      EXPECT_EQ(both.symbols->references, apart->references) << language_name(lang) << ": " << src;
    }
    EXPECT_EQ(both.imports, imports) << language_name(lang) << ": " << src;
  };
  for (const auto& c : cases) {
    same(c.lang, c.src);
    // Each broken text is read as every language, so most are wrong for the grammar as well as
    // unfinished.
    for (const char* b : broken) same(c.lang, b);
  }
}

TEST(TreeResolve, CandidatesComeInTheFixedOrder) {
  // The path as written comes first, then six extensions, then four index files in the directory
  // of that name: eleven candidates in all.
  EXPECT_EQ(offered(Language::TypeScript, "src/app/main.ts", "./util"),
            (std::vector<std::string>{"src/app/util", "src/app/util.ts", "src/app/util.tsx", "src/app/util.js",
                                      "src/app/util.jsx", "src/app/util.mjs", "src/app/util.cjs",
                                      "src/app/util/index.ts", "src/app/util/index.tsx", "src/app/util/index.js",
                                      "src/app/util/index.jsx"}));
  // A bare name is a package and not a project file, so nothing is offered.
  EXPECT_TRUE(offered(Language::TypeScript, "src/app/main.ts", "react").empty());
  // The specifier is joined to the importer's directory and then folded: a/b/../lib/x becomes
  // a/lib/x.
  EXPECT_EQ(offered(Language::JavaScript, "a/b/c.js", "../lib/x").front(), "a/lib/x");
  // A bare Rust path is looked for beside the importing file, as a file and as a directory with
  // mod.rs.
  EXPECT_EQ(offered(Language::Rust, "src/a.rs", "util"), (std::vector<std::string>{"src/util.rs", "src/util/mod.rs"}));
  // The last segments of a path may name items and not modules, so one segment is dropped at a
  // time, longest path first: a/b/Item, then a/b, then a, each in both file forms.
  EXPECT_EQ(offered(Language::Rust, "core/src/tree.rs", "crate::a::b::Item"),
            (std::vector<std::string>{"core/src/a/b/Item.rs", "core/src/a/b/Item/mod.rs", "core/src/a/b.rs",
                                      "core/src/a/b/mod.rs", "core/src/a.rs", "core/src/a/mod.rs"}));
  EXPECT_TRUE(offered(Language::Rust, "src/a.rs", "std::io::Read").empty());
  // The first dot is the importer's own package, a/b, and the second goes up to a. The dots left
  // in pkg.mod turn into directories.
  EXPECT_EQ(offered(Language::Python, "a/b/c.py", "..pkg.mod"),
            (std::vector<std::string>{"a/pkg/mod.py", "a/pkg/mod/__init__.py"}));
  // A single dot with no name stands for the package itself, so its __init__.py is the one
  // candidate.
  EXPECT_EQ(offered(Language::Python, "a/b/c.py", "."), std::vector<std::string>{"a/b/__init__.py"});
  EXPECT_TRUE(offered(Language::Python, "a/b/c.py", "os.path").empty());
  // Go offers nothing even for a relative specifier.
  EXPECT_TRUE(offered(Language::Go, "main.go", "./x").empty());
}

TEST(TreeResolve, TheFirstExistingCandidateIsAnswered) {
  std::set<std::string> files{"src/app/util.ts", "core/src/model.rs"};
  auto exists = [&](const fs::path& p) { return files.count(p.generic_string()) > 0; };
  EXPECT_EQ(resolve_import(Language::TypeScript, "src/app/main.ts", "./util", exists)->generic_string(),
            "src/app/util.ts");
  // The names in braces are no part of the file path; the module before them is what resolves,
  // from the src directory of the importer.
  EXPECT_EQ(resolve_import(Language::Rust, "core/src/tree.rs", "crate::model::{Node, Edge}", exists)->generic_string(),
            "core/src/model.rs");
  // When no candidate is accepted the answer is empty, not a guess at the likeliest path.
  EXPECT_FALSE(resolve_import(Language::TypeScript, "src/app/main.ts", "./nope", exists));
}

TEST(TreeResolve, NormalizeFoldsDotsLexically) {
  EXPECT_EQ(normalize_path("a/./b/../c").generic_string(), "a/c");
  // A ".." with no component before it is dropped and not kept.
  EXPECT_EQ(normalize_path("../x").generic_string(), "x");
  // The first ".." folds a, and the second finds only the root and stays there.
  EXPECT_EQ(normalize_path("/a/../../b").generic_string(), "/b");
}

}  // namespace
}  // namespace rez::tree
