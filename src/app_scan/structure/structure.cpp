/*
 * Turns the text of one code file into a record of its declarations, imports, exports, calls and
 * line count. The path chooses the language, and one parse of the text supplies symbols,
 * references and imports. Each symbol kept is marked as exported by its language's own rule, and
 * the names so marked are merged with those found by reading JavaScript and TypeScript export
 * lists line by line. When the parse fails the record is still returned, with the language, the
 * line count and whatever the line reading found.
 */
#include "app_scan/structure/structure.hpp"

#include <algorithm>
#include <set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "app_scan/links_scan/links_scan.hpp"
#include "zid/tree/tree.hpp"

namespace rez::structure {

const json::Record<Sym>& Sym::json_record() {
  // Built once on first use and shared afterwards. The order of the fields is the order of the
  // members in the JSON, and also of the elements when a symbol is read from an array.
  static const auto r = json::record<Sym>(
      "Sym", json::field("nodeType", &Sym::node_type), json::field("kind", &Sym::kind), json::field("name", &Sym::name),
      json::field("line", &Sym::line), json::field("endLine", &Sym::end_line),
      json::field("signature", &Sym::signature), json::field("exported", &Sym::exported));
  return r;
}

const json::Record<FileStructure>& FileStructure::json_record() {
  using F = FileStructure;
  static const auto r = json::record<F>(
      "FileStructure", json::field("lang", &F::lang), json::field("symbols", &F::symbols),
      json::field("imports", &F::imports), json::field("exports", &F::exports), json::field("calls", &F::calls),
      json::field("lines", &F::lines));
  return r;
}

namespace {

// Folds the many kinds of declaration into two; a kind with no match gives nothing, and the caller
// then leaves the symbol out.
std::optional<std::string_view> node_type_structure(std::string_view kind) {
  for (std::string_view k : {"enum", "type", "class", "trait", "union", "struct", "object", "interface"})
    if (kind == k) return "class";
  if (kind == "method" || kind == "function") return "function";
  return std::nullopt;
}

bool starts_export_structure(std::string_view t) {
  t = text::trim_start(t);
  return t.starts_with("export ") || t.starts_with("export\t") || t.starts_with("module.exports");
}

bool is_upper_structure(std::string_view name) {
  if (name.empty()) return false;
  const auto d = text::decode_step(name);
  if (!d.valid) return false;
  if (d.cp >= 'A' && d.cp <= 'Z') return true;
  if (d.cp < 0x80 || !text::is_alphabetic(d.cp)) return false;
  const std::string one(name.substr(0, d.len));
  // Beyond ASCII, a capital is a letter that lower-casing changes and upper-casing does not: "Ä"
  // passes, while a letter without case fails the first half.
  return text::to_lower(one) != one && text::to_upper(one) == one;
}

// Filters the pieces of an export list: 'q' in quotes, "*" and the empty piece of "export {}" are
// all turned away.
bool export_name_ok_structure(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_step(s.substr(i));
    if (!d.valid) return false;
    if (!(text::is_alphanumeric(d.cp) || d.cp == '$' || d.cp == '_')) return false;
    i += d.len;
  }
  return true;
}

std::vector<std::string_view> split_lines_structure(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Stopping at the end of the text means a final break adds no empty line: "a\n" gives one line,
  // in agreement with count_lines.
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const auto end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

std::optional<FileStructure> file_structure(std::string_view path, std::string_view text) {
  const auto lang = links_scan::language_of_path(path);
  if (!lang) return std::nullopt;
  FileStructure fs;
  fs.lang = text::ascii_lower(tree::language_name(*lang));
  fs.lines = count_lines(text);
  const bool js = *lang == tree::Language::TypeScript || *lang == tree::Language::Tsx ||
                  *lang == tree::Language::JavaScript;
  const auto lines = split_lines_structure(text);
  std::vector<std::string> exports;
  // One parse, and one run over its tree, serve the symbols and the imports.
  auto parsed = tree::SourceTree::parse(*lang, text);
  tree::SymbolsAndImports read = parsed ? tree::extract_symbols_and_imports(*parsed)
                                        : tree::SymbolsAndImports{std::unexpected(parsed.error()), {}};
  const Result<tree::FileSymbols>& found = read.symbols;
  if (found) {
    for (const auto& c : found->symbols) {
      const auto nt = node_type_structure(c.kind);
      if (!nt) continue;
      Sym s;
      s.node_type = std::string(*nt);
      s.kind = c.kind;
      s.name = c.name;
      s.line = c.start_line;
      // Keeps the rule that the end is never below the start, which the span in is_significant
      // relies on.
      s.end_line = std::max(c.end_line, c.start_line);
      s.signature = c.signature;
      switch (*lang) {
        case tree::Language::Rust: {
          const auto t = text::trim_start(s.signature);
          s.exported = t.starts_with("pub ") || t.starts_with("pub(");
          break;
        }
        case tree::Language::Python:
          s.exported = !s.name.starts_with('_');
          break;
        case tree::Language::Go:
          s.exported = is_upper_structure(s.name);
          break;
        default:
          // The signature may lack the export word, so the source line where the symbol starts is
          // tried too. Lines count from 1, and the bounds are tested before indexing.
          s.exported = starts_export_structure(s.signature) ||
                       (s.line >= 1 && s.line <= lines.size() && starts_export_structure(lines[s.line - 1]));
      }
      if (s.exported) exports.push_back(s.name);
      fs.symbols.push_back(std::move(s));
    }
    std::set<std::pair<std::string, std::uint64_t>> seen;
    // The set drops a repeat of the same name on the same line while the calls keep the order in
    // which they were found.
    for (const auto& r : found->references)
      if (r.kind == "call" && seen.emplace(r.name, r.line).second) fs.calls.emplace_back(r.name, r.line);
  }
  if (js) {
    for (auto line : lines) {
      line = text::trim_start(line);
      if (!line.starts_with("export {")) continue;
      auto body = line.substr(line.find('{') + 1);
      // Without a closing brace the list runs to the end of the line, so "export { a, b" still
      // gives a and b.
      if (const auto close = body.find('}'); close != std::string_view::npos) body = body.substr(0, close);
      std::size_t at = 0;
      // Being at the very end is allowed, so the empty piece after a last comma is looked at and
      // rejected.
      while (at <= body.size()) {
        const auto comma = body.find(',', at);
        std::string_view piece = body.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        // The name seen from outside is the one after " as ": "b as c" exports c.
        if (const auto as = piece.rfind(" as "); as != std::string_view::npos) piece = piece.substr(as + 4);
        piece = text::trim(piece);
        if (export_name_ok_structure(piece)) exports.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
    }
  }
  std::sort(exports.begin(), exports.end());
  // unique removes neighbours alone, so the sort has to come first. A function both declared with
  // export and named in a list is then kept once.
  exports.erase(std::unique(exports.begin(), exports.end()), exports.end());
  fs.exports = std::move(exports);
  if (parsed) fs.imports = std::move(read.imports);
  return fs;
}

bool is_significant(const Sym& s) {
  if (s.exported) return true;
  // An end before the start counts as one line; the unsigned subtraction would otherwise wrap to a
  // huge span.
  const std::uint64_t span = s.end_line < s.line ? 1 : s.end_line - s.line + 1;
  if (s.node_type == "function") return span >= 10;
  if (s.node_type == "class") return span >= 20;
  return false;
}

}  // namespace rez::structure

REZ_JSON_RECORD(rez::structure::FileStructure);
REZ_JSON_RECORD(rez::structure::Sym);
