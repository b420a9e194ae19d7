// The start-up check of the grammars and queries.
#include <string>

#include "zid/tree/tree.hpp"

namespace rez::tree {

namespace {

struct SelfTestSample {
  Language lang;
  const char* source;
  const char* symbol;  // a definition the sample holds
};

constexpr SelfTestSample kSelfTestSamples[] = {
    {Language::TypeScript, "interface Probe { x: number }\nexport function probe(a: Probe): number { return a.x; }\n",
     "probe"},
    {Language::Tsx, "export function probe() { return <div className=\"p\">ok</div>; }\n", "probe"},
    {Language::JavaScript, "const probe = () => 1;\nmodule.exports = { probe };\n", "probe"},
    {Language::Rust, "struct Probe;\nimpl Probe { fn probe(&self) -> u8 { 1 } }\n", "probe"},
    {Language::Python, "class Probe:\n    def probe(self):\n        return 1\n", "probe"},
    {Language::Go, "package main\n\nfunc probe() int { return 1 }\n", "probe"},
};

}  // namespace

Status self_test() {
  for (const auto& s : kSelfTestSamples) {
    const std::string name(language_name(s.lang));
    auto got = extract_symbols(s.lang, s.source);
    if (!got) return fail(name + ": " + got.error().message);
    // The tags query compiled above; the import query must too (an empty
    // answer is allowed, a query that does not compile is not).
    (void)extract_imports(s.lang, s.source);
    if (!import_query_compiles(s.lang)) return fail(name + ": the import query does not compile");
    bool found = false;
    for (const auto& sym : got->symbols) found = found || sym.name == s.symbol;
    if (!found) return fail(name + ": the sample's definition '" + s.symbol + "' was not found");
  }
  return {};
}

}  // namespace rez::tree
