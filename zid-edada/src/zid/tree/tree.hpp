#pragma once
// Definitions, references and import specifiers of source files in six
// languages, read with tree-sitter and the queries this module carries (one
// tags query and one import query per language, each compiled once per
// process). The parser's headers stay in the .cpp files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

struct TSTree;

namespace rez::tree {

// Always in this order; the text form is the name as written.
enum class Language : std::uint8_t { TypeScript, Tsx, JavaScript, Rust, Python, Go };
inline constexpr Language kLanguages[] = {Language::TypeScript, Language::Tsx,  Language::JavaScript,
                                          Language::Rust,       Language::Python, Language::Go};
std::string_view language_name(Language l);
// The language of a file extension (no leading dot; compared lower-cased):
// ts mts cts, tsx, js mjs cjs jsx, rs, py pyi, go.
std::optional<Language> language_for_extension(std::string_view ext);

// One definition: name, kind ("function", "method", "class", "constant",
// "module", "interface", "type", "macro"), its first line trimmed and cut to
// 160 characters, and its 1-based line span (end inclusive).
struct Symbol {
  std::string name;
  std::string kind;
  std::string signature;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  bool operator==(const Symbol&) const = default;
};

// One reference: the name, "call" or "type", and its 1-based line.
struct SymbolRef {
  std::string name;
  std::string kind;
  std::uint64_t line = 0;
  bool operator==(const SymbolRef&) const = default;
};

struct FileSymbols {
  std::vector<Symbol> symbols;
  std::vector<SymbolRef> references;
};

// A source text parsed once, for the readers that share it (symbols,
// imports, code chunks). The text must outlive it.
class SourceTree {
 public:
  // Fails when the runtime refuses the grammar ("tree-sitter: ...") or gives
  // no tree ("tree-sitter produced no parse tree").
  static Result<SourceTree> parse(Language lang, std::string_view source);
  SourceTree(SourceTree&& o) noexcept;
  SourceTree& operator=(SourceTree&& o) noexcept;
  SourceTree(const SourceTree&) = delete;
  SourceTree& operator=(const SourceTree&) = delete;
  ~SourceTree();
  Language language() const { return lang_; }
  std::string_view source() const { return source_; }
  const TSTree* syntax() const { return tree_; }

 private:
  SourceTree(Language lang, std::string_view source, TSTree* tree) : lang_(lang), source_(source), tree_(tree) {}
  Language lang_;
  std::string_view source_;
  TSTree* tree_ = nullptr;
};

// The symbols and references of one UTF-8 source text, in match order.
// Fails only when the runtime refuses the grammar ("tree-sitter: ..."), the
// parser gives no tree, or the tags query does not compile ("tags query: ...").
Result<FileSymbols> extract_symbols(Language lang, std::string_view source);
Result<FileSymbols> extract_symbols(const SourceTree& tree);

// The import specifiers of a source text as written, less one pair of
// enclosing quotes; empty on any failure.
std::vector<std::string> extract_imports(Language lang, std::string_view source);
std::vector<std::string> extract_imports(const SourceTree& tree);

// Both of those from one run over the tree: the same symbols, references
// and import specifiers in the same order, one query of the two queries'
// patterns going over the tree once.
struct SymbolsAndImports {
  Result<FileSymbols> symbols;
  std::vector<std::string> imports;
};
SymbolsAndImports extract_symbols_and_imports(const SourceTree& tree);

// The project file an import specifier names: candidates built from the
// importing file's path are offered to `exists` in a fixed order and the
// first it accepts is answered (relative in, relative out). Only relative
// specifiers of TypeScript, JavaScript and Python, and crate/self/super/bare
// module paths of Rust resolve; Go never does.
using ExistsFn = std::function<bool(const std::filesystem::path&)>;
std::optional<std::filesystem::path> resolve_import(Language lang, const std::filesystem::path& importer,
                                                    std::string_view spec, const ExistsFn& exists);

// The path with "." dropped and each ".." folding the component before it,
// without looking at the file system.
std::filesystem::path normalize_path(const std::filesystem::path& p);

// The tags query text of a language (TypeScript and TSX: the JavaScript
// text, a newline, then their own addition) and the import query text.
std::string tags_query(Language lang);
std::string_view import_query(Language lang);

// Whether the language's import query compiled (compiling it on first use).
bool import_query_compiles(Language lang);

// The start-up check: every language's grammar is accepted by the runtime,
// its two queries compile, and a small sample of it parses to the symbols it
// holds. The first failure is the answer, naming the language.
Status self_test();

}  // namespace rez::tree
