// rezdev kg symbols FILE: the language of the file's extension, its
// definitions, import specifiers and references, as the source reader sees them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "zid/tree/tree.hpp"

namespace {

// Implements the kg symbols command: it reads one source file, extracts its symbols, imports and
// references, and prints them as one line of JSON. run_kg_symbols does the work, copying the
// extractor's results into the output structs, whose json_record tables give the keys and fields
// to write. The static object at the end ties the command name to the function.
struct KgSymbolOut {
  std::string name;
  std::string kind;
  std::uint64_t line = 0;
  std::uint64_t endLine = 0;
  std::string signature;
  static const rez::json::Record<KgSymbolOut>& json_record() {
    static const auto r = rez::json::record<KgSymbolOut>(
        "KgSymbolOut", rez::json::field("name", &KgSymbolOut::name), rez::json::field("kind", &KgSymbolOut::kind),
        rez::json::field("line", &KgSymbolOut::line), rez::json::field("endLine", &KgSymbolOut::endLine),
        rez::json::field("signature", &KgSymbolOut::signature));
    return r;
  }
};

struct KgRefOut {
  std::string name;
  std::string kind;
  std::uint64_t line = 0;
  static const rez::json::Record<KgRefOut>& json_record() {
    static const auto r = rez::json::record<KgRefOut>("KgRefOut", rez::json::field("name", &KgRefOut::name),
                                                      rez::json::field("kind", &KgRefOut::kind),
                                                      rez::json::field("line", &KgRefOut::line));
    return r;
  }
};

struct KgSymbolsOut {
  std::string language;
  std::vector<KgSymbolOut> symbols;
  std::vector<std::string> imports;
  std::vector<KgRefOut> references;
  static const rez::json::Record<KgSymbolsOut>& json_record() {
    static const auto r = rez::json::record<KgSymbolsOut>(
        "KgSymbolsOut", rez::json::field("language", &KgSymbolsOut::language),
        rez::json::field("symbols", &KgSymbolsOut::symbols), rez::json::field("imports", &KgSymbolsOut::imports),
        rez::json::field("references", &KgSymbolsOut::references));
    return r;
  }
};

// Each failure returns through rezdev::fail before anything is printed, so standard output gets
// either the whole JSON line or nothing from here.
int run_kg_symbols(const rezdev::Args& a) {
  if (a.size() != 1) return rezdev::fail("kg symbols FILE");
  std::filesystem::path file(a[0]);
  std::string ext = file.extension().string();
  // extension() keeps the leading dot, while the lookup takes the name without it. A file without
  // an extension gives an empty string, from which nothing may be erased.
  if (!ext.empty()) ext.erase(0, 1);
  auto lang = rez::tree::language_for_extension(ext);
  if (!lang) return rezdev::fail("no parser reads '" + ext + "' files: " + a[0]);
  // Binary mode keeps line ends as they are on disk, so the parser sees the file's exact bytes on
  // Windows too.
  std::ifstream in(file, std::ios::binary);
  if (!in) return rezdev::fail("cannot read " + a[0]);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string source = ss.str();
  auto got = rez::tree::extract_symbols(*lang, source);
  if (!got) return rezdev::fail(got.error().message);
  KgSymbolsOut out;
  out.language = std::string(rez::tree::language_name(*lang));
  // The values fill the struct by position, so reordering the fields of KgSymbolOut would silently
  // swap name and kind, or line and endLine.
  for (const auto& s : got->symbols) out.symbols.push_back({s.name, s.kind, s.start_line, s.end_line, s.signature});
  out.imports = rez::tree::extract_imports(*lang, source);
  for (const auto& r : got->references) out.references.push_back({r.name, r.kind, r.line});
  std::printf("%s\n", rez::json::write(rez::json::to_value(out)).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Nothing here calls run_kg_symbols directly; its address is handed over when this object is
// constructed during static initialization.
static rezdev::Family kg_symbols_family("kg symbols", "FILE", &run_kg_symbols);
