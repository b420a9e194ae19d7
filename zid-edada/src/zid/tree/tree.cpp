// Symbol and import extraction over the tree-sitter runtime.
#include "zid/tree/tree.hpp"

#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/text/text.hpp"
#include "zid/tree/grammar.hpp"

extern "C" {
// The entry points of the grammars. They need C linkage, or the linker would look for C++ mangled
// names.
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_go(void);
}

namespace rez::tree {

std::string_view language_name(Language l) {
  switch (l) {
    case Language::TypeScript: return "TypeScript";
    case Language::Tsx: return "Tsx";
    case Language::JavaScript: return "JavaScript";
    case Language::Rust: return "Rust";
    case Language::Python: return "Python";
    case Language::Go: return "Go";
  }
  // Reached only for a value outside the enum. With no default label in the switch, a compiler can
  // warn when a new language has no case.
  return "";
}

std::optional<Language> language_for_extension(std::string_view ext) {
  // Lower-casing first makes "TS" and "ts" the same. The comparisons are of whole strings, so
  // ".ts" with its dot matches nothing and gives nullopt.
  const std::string e = text::to_lower(ext);
  if (e == "ts" || e == "mts" || e == "cts") return Language::TypeScript;
  if (e == "tsx") return Language::Tsx;
  if (e == "js" || e == "mjs" || e == "cjs" || e == "jsx") return Language::JavaScript;
  if (e == "rs") return Language::Rust;
  if (e == "py" || e == "pyi") return Language::Python;
  if (e == "go") return Language::Go;
  return std::nullopt;
}

const TSLanguage* grammar(Language lang) {
  switch (lang) {
    case Language::TypeScript: return tree_sitter_typescript();
    case Language::Tsx: return tree_sitter_tsx();
    case Language::JavaScript: return tree_sitter_javascript();
    case Language::Rust: return tree_sitter_rust();
    case Language::Python: return tree_sitter_python();
    case Language::Go: return tree_sitter_go();
  }
  // Null only for a value outside the enum; each listed language returns from the switch.
  return nullptr;
}

namespace {

// The compiler's refusal as a sentence: what was wrong and where.
std::string tree_query_error_text(std::string_view src, std::uint32_t offset, TSQueryError kind) {
  const char* what = "query error";
  switch (kind) {
    case TSQueryErrorSyntax: what = "syntax error"; break;
    case TSQueryErrorNodeType: what = "invalid node type"; break;
    case TSQueryErrorField: what = "invalid field"; break;
    case TSQueryErrorCapture: what = "invalid capture"; break;
    case TSQueryErrorStructure: what = "impossible pattern"; break;
    case TSQueryErrorLanguage: what = "incompatible language"; break;
    case TSQueryErrorNone: break;
  }
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset && i < src.size(); ++i) {
    if (src[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  // The excerpt runs from the offset to the next blank, tab, newline or closing parenthesis, or to
  // the end of the text. When the offset stands on one of those it is empty, and the "near" part
  // is left out of the message.
  std::size_t end = src.find_first_of(" \n\t)", offset);
  std::string_view near = src.substr(std::min<std::size_t>(offset, src.size()),
                                     (end == std::string_view::npos ? src.size() : end) - std::min<std::size_t>(offset, src.size()));
  std::string out = std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(col);
  if (!near.empty()) out += " near '" + std::string(near) + "'";
  return out;
}

// One compile; the error text when it fails.
std::pair<TSQuery*, std::string> tree_compile_text(Language lang, const std::string& text) {
  std::uint32_t offset = 0;
  TSQueryError kind = TSQueryErrorNone;
  TSQuery* q = ts_query_new(grammar(lang), text.data(), static_cast<std::uint32_t>(text.size()), &offset, &kind);
  // On success the caller owns the query: either it goes into a slot for the life of the process,
  // or the caller must call ts_query_delete.
  if (q) return {q, {}};
  return {nullptr, tree_query_error_text(text, offset, kind)};
}
std::pair<TSQuery*, std::string> tree_compile(Language lang, bool imports) {
  return tree_compile_text(lang, imports ? std::string(import_query(lang)) : tags_query(lang));
}

// Compiled queries, one per language and kind (tags, imports, and the two
// as one query, the tags' patterns first), each compiled on its first use;
// never freed, shared read-only by every cursor.
enum class QueryKind { Tags = 0, Imports = 1, Both = 2 };
const TSQuery* compiled_kind(Language lang, QueryKind kind) {
  // The flag lets threads that ask at the same moment wait for one compile. A text that does not
  // compile leaves null behind and is not tried again through this slot.
  struct Slot {
    std::once_flag once;
    TSQuery* query = nullptr;  // null: the text did not compile
  };
  // The enumerators' values are the indexes, so Language must keep counting from 0 without gaps,
  // as kLanguages lists it, and a new QueryKind needs a larger second dimension.
  static Slot slots[std::size(kLanguages)][3];
  Slot& slot = slots[static_cast<std::size_t>(lang)][static_cast<std::size_t>(kind)];
  std::call_once(slot.once, [&] {
    // The newline between the two texts keeps the first import pattern off the last tags line,
    // where a trailing comment would swallow it.
    if (kind == QueryKind::Both)
      slot.query = tree_compile_text(lang, tags_query(lang) + "\n" + std::string(import_query(lang))).first;
    else
      slot.query = tree_compile(lang, kind == QueryKind::Imports).first;
  });
  // Reading the slot without a lock is sound because call_once returns only after the compile,
  // whichever thread ran it, has finished.
  return slot.query;
}
const TSQuery* compiled_query(Language lang, bool imports) {
  return compiled_kind(lang, imports ? QueryKind::Imports : QueryKind::Tags);
}

// Node offsets are bytes into the text that was parsed, so src must be that same text. A range
// that does not fit gives an empty view; otherwise the view points into src and copies nothing.
std::string_view tree_node_text(TSNode n, std::string_view src) {
  std::uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
  if (a > src.size() || b > src.size() || b < a) return {};
  return src.substr(a, b - a);
}

// The text of a capture name or predicate string (the length is known only
// after the call).
std::string_view tree_capture_name(const TSQuery* q, std::uint32_t id) {
  std::uint32_t len = 0;
  // The view points into memory the query owns, so it is good only while the query lives.
  const char* p = ts_query_capture_name_for_id(q, id, &len);
  return {p, len};
}
std::string_view tree_string_value(const TSQuery* q, std::uint32_t id) {
  std::uint32_t len = 0;
  const char* p = ts_query_string_value_for_id(q, id, &len);
  return {p, len};
}

// "^(a|b)$" is one of the alternatives, "^x$" is x exactly, anything else a
// plain substring.
bool tree_pattern_matches(std::string_view t, std::string_view s) {
  // The size check keeps front() and back() off an empty string.
  if (s.size() >= 2 && s.front() == '^' && s.back() == '$') {
    std::string_view inside = s.substr(1, s.size() - 2);
    if (inside.size() >= 2 && inside.front() == '(' && inside.back() == ')') {
      std::string_view alts = inside.substr(1, inside.size() - 2);
      for (;;) {
        // For "b" against "^(a|b)$", alts starts as "a|b": "a" differs, the prefix up to the bar
        // goes, and "b" is left. No bar is found then, so substr takes all the rest, which
        // matches.
        std::size_t bar = alts.find('|');
        if (alts.substr(0, bar) == t) return true;
        if (bar == std::string_view::npos) return false;
        alts.remove_prefix(bar + 1);
      }
    }
    return t == inside;
  }
  return t.find(s) != std::string_view::npos;
}

// Whether every text predicate of the match's pattern holds; directives and
// other predicates pass.
bool predicates_hold(const TSQuery* q, const TSQueryMatch& m, std::string_view src) {
  // The runtime gives all predicates of a pattern as one flat array, each closed by a Done step.
  // (#eq? @name "x") is String, Capture, String, Done: i is 0, j stops at 3, and j - i == 3 picks
  // out an operator with one capture and one string. Other shapes fall through and pass.
  std::uint32_t steps = 0;
  const TSQueryPredicateStep* s = ts_query_predicates_for_pattern(q, m.pattern_index, &steps);
  std::uint32_t i = 0;
  while (i < steps) {
    std::uint32_t j = i;
    while (j < steps && s[j].type != TSQueryPredicateStepTypeDone) ++j;
    // s[i] is the operator, s[i+1 .. j) its arguments.
    if (j > i && s[i].type == TSQueryPredicateStepTypeString && j - i == 3 &&
        s[i + 1].type == TSQueryPredicateStepTypeCapture && s[i + 2].type == TSQueryPredicateStepTypeString) {
      std::string_view op = tree_string_value(q, s[i].value_id);
      std::string_view arg = tree_string_value(q, s[i + 2].value_id);
      bool known = op == "eq?" || op == "not-eq?" || op == "match?" || op == "not-match?";
      if (known) {
        const TSQueryCapture* cap = nullptr;
        // The first capture with the wanted id is the one tested. When the match holds none, the
        // predicate passes.
        for (std::uint16_t c = 0; c < m.capture_count; ++c) {
          if (m.captures[c].index == s[i + 1].value_id) {
            cap = &m.captures[c];
            break;
          }
        }
        if (cap) {
          std::string_view t = tree_node_text(cap->node, src);
          // Text that is not UTF-8 is not compared at all, so the predicate passes, in its "not-"
          // forms too.
          if (text::valid_utf8(t)) {
            bool ok = true;
            if (op == "eq?") ok = t == arg;
            else if (op == "not-eq?") ok = t != arg;
            else if (op == "match?") ok = tree_pattern_matches(t, arg);
            else ok = !tree_pattern_matches(t, arg);
            if (!ok) return false;
          }
        }
      }
    }
    // Steps over the Done entry. If the steps ran out without one, j equals steps and the loop
    // ends.
    i = j + 1;
  }
  return true;
}

// Owns one runtime cursor. Copying is ruled out because two destructors would free the same
// cursor.
struct QueryCursor {
  TSQueryCursor* c = ts_query_cursor_new();
  QueryCursor() = default;
  QueryCursor(const QueryCursor&) = delete;
  QueryCursor& operator=(const QueryCursor&) = delete;
  ~QueryCursor() { ts_query_cursor_delete(c); }
};

// The thread's own query cursor, made once: each run of a query starts it
// afresh, so one serves every query the thread runs, one after another.
TSQueryCursor* thread_cursor() {
  // Made on the thread's first call and freed when the thread ends. Starting a query drops the one
  // in progress, so code that runs between two ts_query_cursor_next_match calls must not start a
  // query of its own.
  thread_local QueryCursor cursor;
  return cursor.c;
}

// The thread's own parser of each language, made once: a parse that ends
// leaves the parser ready for the next text, and the tree it gave owns
// everything it holds, so one parser serves every file the thread reads.
class ThreadParsers {
 public:
  ThreadParsers() = default;
  // A copy would leave two owners deleting the same parsers.
  ThreadParsers(const ThreadParsers&) = delete;
  ThreadParsers& operator=(const ThreadParsers&) = delete;
  ~ThreadParsers() {
    for (TSParser* p : parsers_)
      if (p) ts_parser_delete(p);
  }
  // The parser set to the language; null when the runtime refuses its grammar.
  TSParser* get(Language lang) {
    // A reference to the slot, so a parser made below is kept for the next call.
    TSParser*& p = parsers_[static_cast<std::size_t>(lang)];
    if (!p) {
      p = ts_parser_new();
      // A refused grammar puts the slot back to null. The next call then tries again instead of
      // handing out a parser with no language set.
      if (!ts_parser_set_language(p, grammar(lang))) {
        ts_parser_delete(p);
        p = nullptr;
      }
    }
    return p;
  }

 private:
  // Indexed by the Language value. The empty braces start each slot as null, which get() reads as
  // not made yet and the destructor skips.
  TSParser* parsers_[std::size(kLanguages)] = {};
};

// The whole definition must be UTF-8, not just its first line; otherwise the signature is empty.
// Without a newline, find gives npos and the whole definition is the line.
std::string tree_signature(std::string_view def) {
  if (!text::valid_utf8(def)) return {};
  std::string_view line = def.substr(0, def.find('\n'));
  // In a text with CRLF line ends the cut at '\n' leaves the '\r' behind.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(text::truncate_chars(text::trim(line), 160));
}

// What one match of the tags query says: a definition (the first at a
// node's bytes; a later one there only names a function's kind) or a
// reference.
struct SymbolReader {
  explicit SymbolReader(std::string_view source) : source(source) {}
  // A view, not a copy: the text must outlive the reader. The symbols in out hold their own
  // strings.
  std::string_view source;
  FileSymbols out;
  // Maps a definition node's start and end byte to its index in out.symbols. An index stays right
  // when the vector grows and moves its elements, which a pointer would not.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> seen;
  // Sorts the captures by name first, since they may come in any order, and then records at most
  // one symbol or reference. A definition wins when a match carries both.
  void take(const TSQuery* q, const TSQueryMatch& m) {
    const TSQueryCapture* name = nullptr;
    const TSQueryCapture* def = nullptr;
    const TSQueryCapture* ref = nullptr;
    std::string_view def_kind, ref_kind;
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      std::string_view cn = tree_capture_name(q, m.captures[i].index);
      if (cn == "name") {
        name = &m.captures[i];
      } else if (cn.starts_with("definition.")) {
        def = &m.captures[i];
        // 11 is the length of "definition.", so "definition.method" leaves "method"; the 10 below
        // does the same for "reference.".
        def_kind = cn.substr(11);
      } else if (cn.starts_with("reference.")) {
        ref = &m.captures[i];
        ref_kind = cn.substr(10);
      }
    }
    if (!name) return;
    std::string_view nt = tree_node_text(name->node, source);
    if (nt.empty() || !text::valid_utf8(nt)) return;
    if (def) {
      auto key = std::make_pair(ts_node_start_byte(def->node), ts_node_end_byte(def->node));
      if (auto it = seen.find(key); it != seen.end()) {
        Symbol& s = out.symbols[it->second];
        // Only "function" gives way to another kind: function then method ends as method, and
        // method then function stays method. Name, signature and lines remain those of the first
        // match.
        if (s.kind == "function" && def_kind != "function") s.kind = std::string(def_kind);
        return;
      }
      // Must come before push_back, while size() is still the index the new symbol will get.
      seen.emplace(key, out.symbols.size());
      // The runtime counts rows from 0, so one is added; 1ull also widens the sum to 64 bits.
      out.symbols.push_back(Symbol{std::string(nt), std::string(def_kind),
                                   tree_signature(tree_node_text(def->node, source)),
                                   ts_node_start_point(def->node).row + 1ull, ts_node_end_point(def->node).row + 1ull});
    } else if (ref) {
      // A reference kind other than "call" is stored as "type". The line is that of the name, not
      // of the whole expression, and repeats are kept: two patterns on one expression give two
      // entries.
      out.references.push_back(SymbolRef{std::string(nt), ref_kind == "call" ? "call" : "type",
                                         ts_node_start_point(name->node).row + 1ull});
    }
  }
};

// What one match of the import query says: its specifiers as written, less
// one pair of enclosing quotes.
void take_imports(const TSQuery* q, const TSQueryMatch& m, std::string_view source, std::vector<std::string>& out) {
  for (std::uint16_t i = 0; i < m.capture_count; ++i) {
    std::string_view cn = tree_capture_name(q, m.captures[i].index);
    if (cn != "spec") continue;
    std::string_view t = tree_node_text(m.captures[i].node, source);
    if (!text::valid_utf8(t)) continue;
    t = text::trim(t);
    for (char quote : {'"', '\'', '`'}) {
      // At least two characters, so a lone quote is not taken for a pair. The break stops after
      // one kind of quote: a name in single quotes inside double quotes keeps the single ones.
      if (t.size() >= 2 && t.front() == quote && t.back() == quote) {
        t = t.substr(1, t.size() - 2);
        break;
      }
    }
    // A specifier with nothing between its quotes is dropped.
    if (!t.empty()) out.emplace_back(t);
  }
}

}  // namespace

Result<SourceTree> SourceTree::parse(Language lang, std::string_view source) {
  // One set of parsers per thread, because a parser holds the state of its current parse and
  // cannot serve two threads at once.
  thread_local ThreadParsers parsers;
  TSParser* parser = parsers.get(lang);
  if (!parser) {
    const TSLanguage* g = grammar(lang);
    return fail("tree-sitter: incompatible language version " + std::to_string(ts_language_version(g)) +
                ", expected " + std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + " to " +
                std::to_string(TREE_SITTER_LANGUAGE_VERSION));
  }
  ts_parser_reset(parser);  // nothing of the text before carries over
  // The null stands for no earlier tree, so the text is read from its start and not as an edit of
  // another one.
  TSTree* t = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  if (!t) {
    ts_parser_reset(parser);  // a parse that gave up leaves no half-read text behind
    return fail("tree-sitter produced no parse tree");
  }
  // The SourceTree takes over the tree and frees it, but it only views the source.
  return SourceTree(lang, source, t);
}

// The source of the move is left with a null tree, so just one of the two destructors frees it.
SourceTree::SourceTree(SourceTree&& o) noexcept
    : lang_(o.lang_), source_(o.source_), tree_(std::exchange(o.tree_, nullptr)) {}

SourceTree& SourceTree::operator=(SourceTree&& o) noexcept {
  // Without this check a self-move would delete the tree and then keep the dead pointer.
  if (this != &o) {
    if (tree_) ts_tree_delete(tree_);
    lang_ = o.lang_;
    source_ = o.source_;
    tree_ = std::exchange(o.tree_, nullptr);
  }
  return *this;
}

SourceTree::~SourceTree() {
  if (tree_) ts_tree_delete(tree_);
}

// The tree may go at the end of this call, since the answer holds strings of its own.
Result<FileSymbols> extract_symbols(Language lang, std::string_view source) {
  auto t = SourceTree::parse(lang, source);
  if (!t) return std::unexpected(t.error());
  return extract_symbols(*t);
}

Result<FileSymbols> extract_symbols(const SourceTree& tree) {
  const Language lang = tree.language();
  const std::string_view source = tree.source();
  const TSQuery* q = compiled_query(lang, false);
  if (!q) {
    // The slot keeps only null, not the reason, so the text is compiled once more to get the
    // message. Should that attempt succeed, there is no message to give and the new query has to
    // be freed here.
    auto [again, msg] = tree_compile(lang, false);
    if (again) {
      ts_query_delete(again);
      return fail("tags query");
    }
    return fail("tags query: " + msg);
  }
  SymbolReader reader(source);
  TSQueryCursor* cur = thread_cursor();
  ts_query_cursor_exec(cur, q, ts_tree_root_node(tree.syntax()));
  TSQueryMatch m;
  while (ts_query_cursor_next_match(cur, &m))
    if (predicates_hold(q, m, source)) reader.take(q, m);
  return std::move(reader.out);
}

std::vector<std::string> extract_imports(Language lang, std::string_view source) {
  auto t = SourceTree::parse(lang, source);
  // A failed parse looks the same to the caller as a text without imports.
  if (!t) return {};
  return extract_imports(*t);
}

std::vector<std::string> extract_imports(const SourceTree& tree) {
  std::vector<std::string> out;
  const std::string_view source = tree.source();
  const TSQuery* q = compiled_query(tree.language(), true);
  if (!q) return out;
  TSQueryCursor* cur = thread_cursor();
  ts_query_cursor_exec(cur, q, ts_tree_root_node(tree.syntax()));
  TSQueryMatch m;
  while (ts_query_cursor_next_match(cur, &m))
    if (predicates_hold(q, m, source)) take_imports(q, m, source, out);
  return out;
}

SymbolsAndImports extract_symbols_and_imports(const SourceTree& tree) {
  const Language lang = tree.language();
  const TSQuery* both = compiled_kind(lang, QueryKind::Both);
  const TSQuery* tags = compiled_query(lang, false);
  // When either query is missing the two readers run apart, so each fails on its own: a broken
  // import text still lets the symbols through, and a broken tags text is reported with its
  // message.
  if (!both || !tags) return {extract_symbols(tree), extract_imports(tree)};
  // The tags' patterns come first in the query, numbered as in their own.
  const std::uint32_t tag_patterns = ts_query_pattern_count(tags);
  const std::string_view source = tree.source();
  SymbolReader symbols(source);
  std::vector<std::string> imports;
  TSQueryCursor* cur = thread_cursor();
  ts_query_cursor_exec(cur, both, ts_tree_root_node(tree.syntax()));
  TSQueryMatch m;
  while (ts_query_cursor_next_match(cur, &m)) {
    // Capture and string ids belong to the query that ran, so predicates and names must be looked
    // up in both, never in tags.
    if (!predicates_hold(both, m, source)) continue;
    if (m.pattern_index < tag_patterns)
      symbols.take(both, m);
    else
      take_imports(both, m, source, imports);
  }
  return {std::move(symbols.out), std::move(imports)};
}

}  // namespace rez::tree

namespace rez::tree {

// The first call compiles the query; later calls read the kept result, a failure included.
bool import_query_compiles(Language lang) { return compiled_query(lang, true) != nullptr; }

}  // namespace rez::tree
