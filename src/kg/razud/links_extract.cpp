// The links step's reading of JavaScript and TypeScript files: exported
// values, named imports and, in test files, test cases and suites, added to
// the wiring as symbols and import edges.
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/text/text.hpp"
#include "kg/razud/links.hpp"
#include "zid/tree/grammar.hpp"

namespace rez::razud {

namespace {

// One value or test found in a file. Lines count from 1. Only the test walk sets owner, to the
// titles of the enclosing suites joined with " > "; an exported value has none.
struct Extracted {
  std::string name, kind;
  std::uint32_t line = 0, end_line = 0;
  std::string signature;
  std::optional<std::string> owner;
  bool exported = false;
};
struct NamedImport {
  std::string specifier;
  std::vector<std::string> names;
};
// What one read of a file gave. Size, mtime and test_file together decide whether the entry still
// holds; test_file belongs to them because the same text yields more symbols when it is read as a
// test file.
struct CacheEntry {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime;
  bool test_file = false;
  std::vector<Extracted> symbols;
  std::vector<NamedImport> imports;
};

// Guards extract_cache(). It is held for the lookup and for the store but not while a file is read
// and parsed, so two threads may parse the same file and the later store wins.
std::mutex& extract_mu() {
  static std::mutex m;
  return m;
}
// Keyed by the joined repository and file path. The map is never deleted, so no destructor can run
// at exit while another thread still uses it.
std::map<std::string, CacheEntry>& extract_cache() {
  static auto* c = new std::map<std::string, CacheEntry>();
  return *c;
}

// The view points into src and must not outlive it. A byte range that does not fit src gives an
// empty view, where substr could throw.
std::string_view extract_text(TSNode n, std::string_view src) {
  const auto a = ts_node_start_byte(n), b = ts_node_end_byte(n);
  if (b > src.size() || a > b) return {};
  return src.substr(a, b - a);
}

// Cuts at the first newline, drops a carriage return left by CRLF endings, then trims and limits
// the text to 160 characters. A statement that spans lines is therefore shown by its opening line
// alone.
std::string first_line_signature(TSNode n, std::string_view src) {
  std::string_view t = extract_text(n, src);
  t = t.substr(0, t.find('\n'));
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  auto [cut, _] = truncate_chars(text::trim(t), 160);
  return cut;
}

// Takes the text between the quotes, with escapes left as written. A template string holding "${"
// is refused because its value exists only at run time. The null check lets callers pass the
// result of a field lookup straight in.
std::optional<std::string> string_literal_text(TSNode n, std::string_view src) {
  if (ts_node_is_null(n)) return std::nullopt;
  const std::string_view kind = ts_node_type(n);
  const std::string_view t = extract_text(n, src);
  if (t.size() < 2) return std::nullopt;
  if (kind == "string" || (kind == "template_string" && t.find("${") == std::string_view::npos))
    return std::string(t.substr(1, t.size() - 2));
  return std::nullopt;
}

// Follows the callee down to its leftmost identifier, so modifiers do not matter: it.only leads to
// it, and describe.skip.each(rows) goes through the call and both members to describe. A name on
// the right does not count: foo.it ends at foo and gives nothing. The walk stops after 64 steps.
std::optional<std::string> test_call_kind(TSNode n, std::string_view src) {
  for (int guard = 0; guard < 64 && !ts_node_is_null(n); ++guard) {
    const std::string_view kind = ts_node_type(n);
    if (kind == "member_expression") {
      n = ts_node_child_by_field_name(n, "object", 6);
      continue;
    }
    if (kind == "call_expression") {
      n = ts_node_child_by_field_name(n, "function", 8);
      continue;
    }
    if (kind != "identifier") return std::nullopt;
    const std::string_view t = extract_text(n, src);
    if (t == "it" || t == "test" || t == "bench") return "test";
    if (t == "describe" || t == "context" || t == "suite") return "suite";
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_test_file(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto next = path.find('/', start);
    const std::string_view seg = path.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (seg == "e2e" || seg == "test" || seg == "tests" || seg == "__tests__") return true;
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return false;
}

// Appends to out in two passes: first the top-level statements for exports and imports, then, for
// test files, the whole tree, since test calls nest inside callbacks.
void extract_file(const tree::SourceTree& st, bool test_file, CacheEntry& out) {
  const std::string_view src = st.source();
  const TSNode root = ts_tree_root_node(st.syntax());
  const std::uint32_t count = ts_node_named_child_count(root);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode top = ts_node_named_child(root, i);
    const std::string_view kind = ts_node_type(top);
    if (kind == "export_statement") {
      for (std::uint32_t j = 0; j < ts_node_named_child_count(top); ++j) {
        const TSNode decl = ts_node_named_child(top, j);
        const std::string_view dk = ts_node_type(decl);
        // Only const, let and var declarations are taken here; exported functions and classes add
        // nothing.
        if (dk != "lexical_declaration" && dk != "variable_declaration") continue;
        const std::string vkind = extract_text(decl, src).starts_with("const") ? "constant" : "variable";
        for (std::uint32_t k = 0; k < ts_node_named_child_count(decl); ++k) {
          const TSNode d = ts_node_named_child(decl, k);
          if (std::string_view(ts_node_type(d)) != "variable_declarator") continue;
          const TSNode name = ts_node_child_by_field_name(d, "name", 4);
          // A destructuring pattern has no single identifier as its name, so "export const { x } =
          // o" is passed over.
          if (ts_node_is_null(name) || std::string_view(ts_node_type(name)) != "identifier") continue;
          // Span and signature come from the whole export statement, so in "export const a = 1, c
          // = 2;" both names share them. Tree-sitter rows start at 0, hence the + 1.
          out.symbols.push_back({std::string(extract_text(name, src)), vkind, ts_node_start_point(top).row + 1,
                                 ts_node_end_point(top).row + 1, first_line_signature(top, src), std::nullopt, true});
        }
      }
    } else if (kind == "import_statement") {
      auto spec = string_literal_text(ts_node_child_by_field_name(top, "source", 6), src);
      if (!spec) continue;
      NamedImport imp{*spec, {}};
      for (std::uint32_t j = 0; j < ts_node_named_child_count(top); ++j) {
        const TSNode clause = ts_node_named_child(top, j);
        if (std::string_view(ts_node_type(clause)) != "import_clause") continue;
        for (std::uint32_t k = 0; k < ts_node_named_child_count(clause); ++k) {
          const TSNode named = ts_node_named_child(clause, k);
          if (std::string_view(ts_node_type(named)) != "named_imports") continue;
          for (std::uint32_t m = 0; m < ts_node_named_child_count(named); ++m) {
            const TSNode spec_node = ts_node_named_child(named, m);
            if (std::string_view(ts_node_type(spec_node)) != "import_specifier") continue;
            // The name field holds the name in the exporting module: "a as b" records a, which is
            // what the index in augment_symbols is keyed by.
            const TSNode n = ts_node_child_by_field_name(spec_node, "name", 4);
            if (!ts_node_is_null(n)) imp.names.emplace_back(extract_text(n, src));
          }
        }
      }
      // Default, namespace and side-effect imports leave names empty and are not kept.
      if (!imp.names.empty()) out.imports.push_back(std::move(imp));
    }
  }
  if (!test_file) return;
  // An explicit stack keeps deeply nested source from using up the call stack. Each entry carries
  // the suite chain that encloses its node.
  std::vector<std::pair<TSNode, std::optional<std::string>>> stack{{root, std::nullopt}};
  while (!stack.empty()) {
    auto [node, chain] = stack.back();
    stack.pop_back();
    std::optional<std::string> inner = chain;
    if (std::string_view(ts_node_type(node)) == "call_expression") {
      auto ck = test_call_kind(ts_node_child_by_field_name(node, "function", 8), src);
      const TSNode args = ts_node_child_by_field_name(node, "arguments", 9);
      std::optional<std::string> name;
      if (!ts_node_is_null(args) && ts_node_named_child_count(args) > 0)
        name = string_literal_text(ts_node_named_child(args, 0), src);
      if (name && text::trim(*name).empty()) name.reset();
      // Both a known callee and a literal title are needed. In test.each(rows)('adds', fn) the
      // outer call gives a test named adds, while the inner call, whose first argument is no
      // string, gives nothing.
      if (ck && name) {
        out.symbols.push_back({*name, *ck, ts_node_start_point(node).row + 1, ts_node_end_point(node).row + 1,
                               first_line_signature(node, src), chain, false});
        // Only a suite lengthens the chain its children see: inside "outer", a suite "inner" makes
        // it "outer > inner".
        if (*ck == "suite") inner = chain ? *chain + " > " + *name : *name;
      }
    }
    const std::uint32_t n = ts_node_child_count(node);
    // Pushed last to first so that they pop in source order. That order decides which of several
    // equal titles gets the plain id.
    for (std::uint32_t i = n; i > 0; --i) stack.emplace_back(ts_node_child(node, i - 1), inner);
  }
}

std::optional<tree::Language> extract_language(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = text::ascii_lower(path.substr(dot + 1));
  if (ext == "jsx") return tree::Language::JavaScript;
  return tree::language_for_extension(ext);
}

}  // namespace

// Works in two phases. The first reads each file and adds its symbols; the second draws import
// edges, and must wait until the index is complete, because a file may import from one whose path
// sorts later.
void augment_symbols(const std::filesystem::path& repo, Wiring& w, LinkCounts& counts) {
  std::set<std::string> known_files, known_ids;
  for (const auto& n : w.nodes) {
    if (n.kind == "file") known_files.insert(n.path);
    known_ids.insert(n.id);
  }
  std::map<std::pair<std::string, std::string>, std::string> index;
  // emplace keeps the first id when a file has several symbols of one name.
  for (const auto& n : w.nodes)
    if (n.kind != "file") index.emplace(std::make_pair(n.path, n.name), n.id);
  std::vector<RazudNode> added_nodes;
  std::vector<RazudEdge> added_edges;
  std::map<std::string, std::vector<NamedImport>> imports_of;
  for (const auto& path : known_files) {
    auto lang = extract_language(path);
    if (!lang || (*lang != tree::Language::TypeScript && *lang != tree::Language::Tsx &&
                  *lang != tree::Language::JavaScript))
      continue;
    const bool test_file = is_test_file(path);
    const auto abs = repo / path;
    std::error_code ec;
    const auto size = std::filesystem::file_size(abs, ec);
    // The limit is 512 KiB (512 * 1024). A file that is larger, or cannot be measured, adds
    // nothing.
    if (ec || size > 524288) continue;
    const auto mtime = std::filesystem::last_write_time(abs, ec);
    if (ec) continue;
    CacheEntry entry;
    bool cached = false;
    {
      std::lock_guard hold(extract_mu());
      auto it = extract_cache().find(abs.string());
      if (it != extract_cache().end() && it->second.size == size && it->second.mtime == mtime &&
          it->second.test_file == test_file) {
        // Copied out under the lock, because another thread may replace or clear the entry once it
        // is released.
        entry = it->second;
        cached = true;
      }
    }
    if (!cached) {
      std::ifstream in(abs, std::ios::binary);
      if (!in) continue;
      std::ostringstream s;
      s << in.rdbuf();
      const std::string source = s.str();
      if (!text::valid_utf8(source)) continue;
      // Both values were taken before the read, so a later write that changes either one makes the
      // next lookup miss.
      entry.size = size;
      entry.mtime = mtime;
      entry.test_file = test_file;
      // A failed parse leaves the lists empty and is still stored, so the file is not parsed again
      // until its size or mtime changes.
      if (auto st = tree::SourceTree::parse(*lang, source)) extract_file(*st, test_file, entry);
      std::lock_guard hold(extract_mu());
      if (extract_cache().size() > 200000) extract_cache().clear();
      extract_cache()[abs.string()] = entry;
    }
    for (const auto& sym : entry.symbols) {
      // The wiring already has this value, so its node stays and no second one is added.
      if (sym.exported && index.contains({path, sym.name})) continue;
      const std::string display = sym.exported || !sym.owner ? sym.name : *sym.owner + " > " + sym.name;
      std::string id = path + "#" + display;
      if (known_ids.contains(id)) id += "#L" + std::to_string(sym.line);
      if (known_ids.contains(id)) continue;
      known_ids.insert(id);
      // Only exported values enter the index, so an added test can never be the target of an
      // import edge.
      if (sym.exported) index[{path, sym.name}] = id;
      added_edges.push_back(RazudEdge{path, id, "contains", "extracted"});
      RazudNode n;
      n.id = id;
      n.name = sym.name;
      n.kind = sym.kind;
      n.path = path;
      n.span = "L" + std::to_string(sym.line) + "-L" + std::to_string(sym.end_line);
      n.signature = sym.signature;
      n.exported = sym.exported;
      if (!sym.exported) n.owner = sym.owner;
      n.from_links = true;
      added_nodes.push_back(std::move(n));
      ++counts.symbols_added;
    }
    if (!entry.imports.empty()) imports_of[path] = entry.imports;
  }
  for (auto& n : added_nodes) w.nodes.push_back(std::move(n));
  for (auto& e : added_edges) w.edges.push_back(std::move(e));

  // Seeded with the edges already present, so neither an existing edge nor a name imported twice
  // by one file is added again.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& e : w.edges)
    if (e.relation == "imports") pairs.emplace(e.source, e.target);
  ResolveContext cx{repo, {}, {}};
  for (const auto& [path, list] : imports_of)
    for (const auto& imp : list) {
      auto resolved = resolve_import(cx, known_files, path, imp.specifier);
      if (!resolved) continue;
      for (const auto& name : imp.names) {
        auto sym = index.find({*resolved, name});
        if (sym == index.end()) continue;
        if (!pairs.emplace(path, sym->second).second) continue;
        w.edges.push_back(RazudEdge{path, sym->second, "imports", "extracted"});
        ++counts.import_edges;
      }
    }
}

}  // namespace rez::razud
