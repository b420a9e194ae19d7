#include "app_scan/assemble/assemble.hpp"

#include <algorithm>
#include <atomic>
#include <memory_resource>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/json/record.hpp"
#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"

namespace rez::assemble {

const json::Record<MapNode>& MapNode::json_record() {
  using N = MapNode;
  static const auto r = json::record<N>(
      "MapNode", json::field("id", &N::id), json::field("type", &N::type), json::field("name", &N::name),
      json::field("filePath", &N::file_path).skip_if_empty(), json::field("lineRange", &N::line_range).skip_if_empty(),
      json::field("summary", &N::summary).defaulted(), json::field("tags", &N::tags).defaulted(),
      json::field("complexity", &N::complexity).skip_if_empty(),
      json::field("languageNotes", &N::language_notes).skip_if_empty(),
      json::field("domainMeta", &N::domain_meta).skip_if_empty(), json::field("meta", &N::meta).skip_if_empty(),
      json::field("sourceProject", &N::source_project).skip_if_empty());
  return r;
}

const json::Record<MapEdge>& MapEdge::json_record() {
  using E = MapEdge;
  static const auto r = json::record<E>(
      "MapEdge", json::field("source", &E::source), json::field("target", &E::target), json::field("type", &E::type),
      json::field("direction", &E::direction).defaults_to(std::string("forward")),
      json::field("weight", &E::weight).defaulted(), json::field("description", &E::description).skip_if_empty());
  return r;
}

const json::Record<AssembleReport>& AssembleReport::json_record() {
  using R = AssembleReport;
  static const auto r = json::record<R>(
      "AssembleReport", json::field("files", &R::files), json::field("fileNodes", &R::file_nodes),
      json::field("symbolNodes", &R::symbol_nodes), json::field("subNodes", &R::sub_nodes),
      json::field("edges", &R::edges), json::field("duplicateEdges", &R::duplicate_edges),
      json::field("danglingEdges", &R::dangling_edges), json::field("unknownEdgeTypes", &R::unknown_edge_types),
      json::field("unresolvedModelEdges", &R::unresolved_model_edges),
      json::field("analysedFiles", &R::analysed_files), json::field("filesWithoutAnalysis", &R::files_without_analysis),
      json::field("lostSymbols", &R::lost_symbols), json::field("notes", &R::notes));
  return r;
}

json::Value report_json(const AssembleReport& r) { return json::to_value(r); }

namespace {

constexpr std::string_view kModelEdgeTypes[] = {
    "calls",      "depends_on", "reads_from", "writes_to", "validates", "transforms", "publishes",
    "subscribes", "middleware", "configures", "documents", "deploys",   "serves",     "routes",
    "triggers",   "related",    "inherits",   "implements", "tested_by"};

std::string complexity_of_assemble(std::uint64_t n) {
  if (n < 50) return "simple";
  if (n <= 200) return "moderate";
  return "complex";
}

std::string_view link_type_assemble(std::string_view format) {
  if (format == "markdown") return "documents";
  if (format == "compose" || format == "dockerfile") return "deploys";
  if (format == "makefile" || format == "gitlab-ci" || format == "github-workflow") return "triggers";
  return "related";
}

const std::string* str_member_assemble(const json::Value* a, std::string_view key) {
  if (!a) return nullptr;
  const auto* v = a->find(key);
  return v ? v->get_string() : nullptr;
}

std::string heuristic_summary_assemble(const InputFile& f, const structure::FileStructure* s, bool test,
                                       std::size_t imports) {
  const std::string& lang = f.language ? *f.language : f.category;
  std::string out;
  if (!s) return out.append("A ").append(lang).append(" file (").append(f.category).append(").");
  // One text written in place: the pieces joined by ", ", then ".".
  out.reserve(96);
  const auto count = [&](std::uint64_t n, std::string_view noun) {
    out.append(std::to_string(n)).append(1, ' ').append(noun);
    if (n != 1) out.push_back('s');
  };
  out.append(test ? "A test " : "A ").append(lang).append(" file of ");
  count(s->lines, "line");
  std::size_t classes = 0, functions = 0;
  for (const auto& sym : s->symbols) ++(sym.node_type == "class" ? classes : functions);
  const auto names = [&](bool of_classes, std::size_t most) {
    std::size_t put = 0;
    for (const auto& sym : s->symbols) {
      if ((sym.node_type == "class") != of_classes) continue;
      if (put == most) break;
      if (put++) out.append(", ");
      out.append(sym.name);
    }
  };
  if (classes) {
    out.append(", defining ");
    names(true, 3);
  }
  if (functions) {
    out.append(", with ");
    count(functions, "function");
    out.append(" (");
    names(false, 4);
    out.append(functions > 4 ? ", ...)" : ")");
  }
  if (imports) {
    out.append(", importing ");
    count(imports, "file");
    out.append(" of the application");
  }
  out.push_back('.');
  return out;
}

// An edge's source, target and type, seen in place.
struct EdgeKeyAssemble {
  std::string_view source, target, type;
  bool operator==(const EdgeKeyAssemble&) const = default;
};

}  // namespace

bool is_test_file(std::string_view raw) {
  const std::string p = text::ascii_lower(raw);
  const auto slash = p.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  if (name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos) return true;
  if (name.ends_with("_test.go") || name.ends_with("_test.py") || name.ends_with("_tests.rs")) return true;
  if (name.starts_with("test_") || name == "tests.rs") return true;
  if (p.find("/__tests__/") != std::string::npos || p.find("/tests/") != std::string::npos) return true;
  return p.starts_with("tests/") || p.starts_with("e2e/");
}

std::string count_phrase(std::uint64_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string file_node_type(const InputFile& f, const Parsed* p) {
  if (p && !p->node_type.empty()) return p->node_type;
  if (f.category == "docs") return "document";
  if (f.category == "data") return "schema";
  if (f.category == "infra") return "service";
  if (f.category == "config") return "config";
  return "file";
}

MapEdge new_edge(std::string source, std::string target, std::string type, double weight) {
  MapEdge e;
  e.source = std::move(source);
  e.target = std::move(target);
  e.type = std::move(type);
  e.weight = weight;
  return e;
}

bool is_file_node(const MapNode& n) { return n.meta && n.meta->is_object() && n.meta->find("category"); }

const SymbolIds::File* SymbolIds::find(std::string_view path) const {
  const auto it = std::lower_bound(files_.begin(), files_.end(), path,
                                   [](const File& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path == path ? &*it : nullptr;
}

void SymbolIds::Builder::add(std::string_view path, std::span<const std::string_view> ids) {
  const auto put = [&](std::string_view t) {
    const Text kept{text_.size(), t.size()};
    text_.insert(text_.end(), t.begin(), t.end());
    return kept;
  };
  entries_.push_back({put(path), ids_.size(), ids.size()});
  for (const auto id : ids) ids_.push_back(put(id));
}

SymbolIds SymbolIds::Builder::finish() {
  SymbolIds out;
  out.text_ = std::move(text_);
  const char* text = out.text_.data();
  const auto view = [&](Text t) { return std::string_view(text + t.at, t.size); };
  std::sort(entries_.begin(), entries_.end(),
            [&](const Entry& x, const Entry& y) { return view(x.path) < view(y.path); });
  out.ids_.reserve(ids_.size());
  out.files_.reserve(entries_.size());
  for (const auto& e : entries_) {
    const std::size_t first = out.ids_.size();
    for (std::size_t i = e.first; i < e.first + e.count; ++i) out.ids_.push_back(view(ids_[i]));
    out.files_.push_back({view(e.path), std::span<const std::string_view>(out.ids_).subspan(first, e.count)});
  }
  *this = Builder();
  return out;
}

AssembledMap build_map(const Input& in) {
  AssembledMap out;
  auto& rep = out.report;
  rep.files = in.files.size();
  // The lookups that live only as long as the build take their entries from
  // one arena, freed whole at the end.
  std::pmr::monotonic_buffer_resource arena(std::max<std::size_t>(in.files.size(), 64) * 256);
  std::vector<MapEdge> edges;

  // What the input holds of each file, looked up once: by the file's place
  // in the input, and the structures by path for the files it imports.
  struct Held {
    const structure::FileStructure* s;
    const Parsed* p;
    const json::Value* a;
    const std::vector<std::string>* imps;
  };
  // Each input map is walked once and its entries placed by the file's
  // place (a path listed twice shares what its first listing holds).
  std::vector<Held> held(in.files.size(), Held{nullptr, nullptr, nullptr, nullptr});
  std::vector<std::size_t> first_of(in.files.size());
  // A path's first place among the files.
  std::pmr::unordered_map<std::string_view, std::size_t> place(&arena);
  {
    place.reserve(in.files.size());
    for (std::size_t fi = 0; fi < in.files.size(); ++fi) first_of[fi] = place.emplace(in.files[fi].path, fi).first->second;
    auto at = [&](const std::string& path) -> Held* {
      auto it = place.find(path);
      return it == place.end() ? nullptr : &held[it->second];
    };
    for (const auto& [path, st] : in.structures)
      if (Held* h = at(path)) h->s = &st;
    for (const auto& [path, p] : in.parsed)
      if (Held* h = at(path)) h->p = &p;
    for (const auto& [path, a] : in.analyses)
      if (Held* h = at(path)) h->a = &a;
    for (const auto& [path, imps] : in.imports)
      if (Held* h = at(path)) h->imps = &imps;
    for (std::size_t fi = 0; fi < in.files.size(); ++fi)
      if (first_of[fi] != fi) held[fi] = held[first_of[fi]];
  }
  // Each file's symbols by name (the first of a name), sorted to be looked
  // up; a path listed twice looks into its first listing's.
  struct SymRef {
    std::string_view name, id;
    std::size_t hash;  // the id's
  };
  // One list for every file, each file's stretch of it in the files' order.
  std::vector<SymRef> sym_refs;
  std::vector<std::pair<std::size_t, std::size_t>> syms_of(in.files.size(), {0, 0});
  const auto sym_in = [&](std::size_t fi, std::string_view name) -> const SymRef* {
    const auto [from, to] = syms_of[first_of[fi]];
    const auto end = sym_refs.begin() + to;
    const auto it = std::lower_bound(sym_refs.begin() + from, end, name,
                                     [](const SymRef& a, std::string_view n) { return a.name < n; });
    return it != end && it->name == name ? &*it : nullptr;
  };
  const auto sym_at = [&](std::string_view path, std::string_view name) -> const SymRef* {
    const auto it = place.find(path);
    return it == place.end() ? nullptr : sym_in(it->second, name);
  };
  // Each file's id, whether it is a test, and its stretch of its slice's
  // list of the places of the files it imports (in its list's order, a
  // repeat kept).
  std::vector<std::string_view> fid_of(in.files.size());
  std::vector<char> test_of(in.files.size(), 0);
  std::vector<std::pair<std::size_t, std::size_t>> imported_of(in.files.size(), {0, 0});
  {
    // Room for the edges the files make: their symbols, sub-items and
    // references, imports (a tested_by each at most) and calls.
    std::size_t room = 0;
    for (const auto& h : held) {
      if (h.s) room += h.s->symbols.size() + h.s->calls.size();
      if (h.p) room += h.p->items.size() + h.p->refs.size() + h.p->links.size();
      if (h.imps) room += 2 * h.imps->size();
    }
    edges.reserve(room);
  }

  // 1. Files, their symbols and sub-items. Each file has its places among
  // the nodes: its own node, then its significant symbols, then its
  // sub-items. What the file's own and symbol nodes say is made in those
  // places, slice by slice on a few threads, each id hashed there; then, in
  // the files' order, each id is checked against every id before it. A node
  // whose id came before leaves its place empty, closed up at the end.
  std::vector<std::size_t> base(in.files.size()), sym_count(in.files.size(), 0);
  std::size_t total = 0;
  for (std::size_t fi = 0; fi < in.files.size(); ++fi) {
    base[fi] = total;
    if (const auto* s = held[fi].s)
      for (const auto& sym : s->symbols) sym_count[fi] += structure::is_significant(sym) ? 1 : 0;
    total += 1 + sym_count[fi] + (held[fi].p ? held[fi].p->items.size() : 0);
  }
  out.nodes.resize(total);
  const std::hash<std::string_view> id_hash;
  // The edges the files make first have their places too, in the same
  // order: each file's contains edges to its symbols, then to its sub-items,
  // then its sub-items' references. A place left unused (an id that came
  // before, a reference to no item) is passed over by the edge check.
  std::vector<std::size_t> edge_base(in.files.size());
  std::size_t placed_edges = 0;
  for (std::size_t fi = 0; fi < in.files.size(); ++fi) {
    edge_base[fi] = placed_edges;
    placed_edges += sym_count[fi] + (held[fi].p ? held[fi].p->items.size() + held[fi].p->refs.size() : 0);
  }
  edges.resize(placed_edges);
  std::vector<char> unused_edge(placed_edges, 0);
  // Each edge's key hashed from its ends' and type's hashes, as it is made.
  std::vector<std::size_t> key_of(placed_edges, 0);
  key_of.reserve(edges.capacity());
  const auto combine = [](std::size_t source, std::size_t target, std::size_t type) {
    return (source * 31 + target) * 31 + type;
  };
  const auto key_hash = [&](std::size_t source, std::size_t target, std::string_view type) {
    return combine(source, target, id_hash(type));
  };
  const std::size_t contains_hash = id_hash("contains"), imports_hash = id_hash("imports"),
                    tested_by_hash = id_hash("tested_by"), calls_hash = id_hash("calls");
  const auto add_edge = [&](MapEdge e, std::size_t key) {
    edges.push_back(std::move(e));
    key_of.push_back(key);
  };
  std::vector<std::size_t> hash_of(total, 0);
  std::vector<std::string_view> name_of(total);  // a symbol's name in the input
  // The ids met so far: an open-addressed table of node places, at least
  // twice their number, so a look is one hash and mostly one probe. The
  // places' ids stay where they are until the nodes are closed up.
  std::size_t id_slots = 16;
  while (id_slots < total * 2) id_slots *= 2;
  constexpr std::uint32_t kFreeSlot = ~std::uint32_t{0};
  std::vector<std::uint32_t> id_table(id_slots, kFreeSlot);
  // The id at node place `at` (hashed) checked against those before it: the
  // first node's id, and whether this one is new.
  const auto intern = [&](std::size_t at) -> std::pair<std::string_view, bool> {
    const std::string& id = out.nodes[at].id;
    const std::size_t h = hash_of[at];
    std::size_t k = h & (id_slots - 1);
    for (; id_table[k] != kFreeSlot; k = (k + 1) & (id_slots - 1)) {
      const std::uint32_t other = id_table[k];
      if (hash_of[other] == h && out.nodes[other].id == id) return {out.nodes[other].id, false};
    }
    id_table[k] = static_cast<std::uint32_t>(at);
    return {id, true};
  };
  const auto has_id = [&](std::string_view id) {
    const std::size_t h = id_hash(id);
    for (std::size_t k = h & (id_slots - 1); id_table[k] != kFreeSlot; k = (k + 1) & (id_slots - 1))
      if (const std::uint32_t other = id_table[k]; hash_of[other] == h && out.nodes[other].id == id) return true;
    return false;
  };
  const auto make_file = [&](std::size_t fi) {
    const auto& f = in.files[fi];
    const auto [s, p, a, imps] = held[fi];
    MapNode& n = out.nodes[base[fi]];
    n.type = file_node_type(f, p);
    n.id.reserve(n.type.size() + 1 + f.path.size());
    n.id.append(n.type).append(1, ':').append(f.path);
    hash_of[base[fi]] = id_hash(n.id);
    const bool test = is_test_file(f.path);
    test_of[fi] = test;
    if (const auto* t = a ? a->find("tags") : nullptr; t && t->is_array() && !t->as_array().empty()) {
      for (const auto& x : t->as_array())
        if (x.is_string()) n.tags.push_back(x.as_string());
    } else {
      n.tags.reserve(3);
      n.tags.push_back(f.category);
      if (f.language) n.tags.push_back(*f.language);
      if (test) n.tags.push_back("test");
      if (p) {
        std::set<std::string> types;
        for (const auto& it : p->items) types.insert(it.node_type);
        n.tags.insert(n.tags.end(), types.begin(), types.end());
      }
    }
    json::Object meta;
    meta.members().reserve(2);
    meta.push_back("category", f.category);
    if (p && !p->format.empty()) meta.push_back("format", p->format);
    n.meta = json::Value(std::move(meta));
    const auto slash = f.path.rfind('/');
    n.name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
    if (p && p->title && !text::trim(*p->title).empty() && p->node_type != "document")
      n.name = n.name + " (" + *p->title + ")";
    if (const auto* sum = str_member_assemble(a, "summary"); sum && !text::trim(*sum).empty())
      n.summary = *sum;
    else if (p && !p->summary.empty())
      n.summary = p->summary;
    else
      n.summary = heuristic_summary_assemble(f, s, test, imps ? imps->size() : 0);
    if (const auto* c = str_member_assemble(a, "complexity"))
      n.complexity = *c;
    else if (s)
      n.complexity = complexity_of_assemble(s->lines);
    if (const auto* ln = str_member_assemble(a, "languageNotes")) n.language_notes = *ln;
    if (s && s->lines > 0) n.line_range = std::pair<std::uint64_t, std::uint64_t>{1, s->lines};
    n.file_path = f.path;
    if (f.source < in.sources.size() && in.sources[f.source]) n.source_project = *in.sources[f.source];
    if (!s) return;
    // How often each name came so far (a file mostly holds a few symbols: a
    // look along them beats a table, which only a long list gets).
    std::unordered_map<std::string_view, std::uint64_t> counter;  // keys look into the input
    const bool few = s->symbols.size() <= 32;
    const auto seen_count = [&](std::size_t at, std::string_view name) -> std::uint64_t {
      if (!few) return ++counter[name];
      std::uint64_t k = 1;
      for (std::size_t j = 0; j < at; ++j)
        if (s->symbols[j].name == name && structure::is_significant(s->symbols[j])) ++k;
      return k;
    };
    const json::Value* model_syms = a ? a->find("symbols") : nullptr;
    std::size_t place_at = base[fi] + 1;
    for (std::size_t at = 0; at < s->symbols.size(); ++at) {
      const auto& sym = s->symbols[at];
      if (!structure::is_significant(sym)) continue;
      const auto k = seen_count(at, sym.name);
      const std::size_t here = place_at++;
      MapNode& sn = out.nodes[here];
      name_of[here] = sym.name;
      std::string& id = sn.id;
      id.reserve(sym.node_type.size() + f.path.size() + sym.name.size() + 6);
      id.append(sym.node_type).append(1, ':').append(f.path).append(1, ':').append(sym.name);
      if (k > 1) id.append(1, '~').append(std::to_string(k));
      hash_of[here] = id_hash(id);
      MapEdge& contains = edges[edge_base[fi] + (here - base[fi] - 1)];
      contains.source = n.id;
      contains.target = id;
      contains.type = "contains";
      contains.weight = 1.0;
      key_of[edge_base[fi] + (here - base[fi] - 1)] = combine(hash_of[base[fi]], hash_of[here], contains_hash);
      const std::uint64_t span = sym.end_line < sym.line ? 1 : sym.end_line - sym.line + 1;
      sn.type = sym.node_type;
      sn.name = sym.name;
      sn.file_path = f.path;
      sn.line_range = std::pair<std::uint64_t, std::uint64_t>{sym.line, sym.end_line};
      sn.tags.push_back(sym.kind);
      sn.complexity = complexity_of_assemble(span);
      json::Object meta_sym;
      meta_sym.members().reserve(3);
      meta_sym.push_back("kind", sym.kind);
      meta_sym.push_back("exported", sym.exported);
      meta_sym.push_back("signature", sym.signature);
      sn.meta = json::Value(std::move(meta_sym));
      sn.source_project = n.source_project;
      if (const std::string* ms = str_member_assemble(model_syms, sym.name)) {
        sn.summary = *ms;
      } else {
        const std::string_view sig = text::truncate_chars(sym.signature, 120);
        std::string& sum = sn.summary;
        sum.reserve(sig.size() + sym.kind.size() + 32);
        sum.append(sym.exported ? "Exported " : "Internal ").append(sym.kind).append(" (").append(sig).append("), ");
        sum.append(count_phrase(span, "line")).push_back('.');
      }
    }
  };
  sym_refs.reserve(total);
  std::vector<char> empty_place(total, 0);
  bool any_empty = false;
  SymbolIds::Builder symbols;
  std::vector<std::string_view> mine;
  // A made file checked against every id before it, in the files' order.
  const auto place_file = [&](std::size_t fi) {
    const auto& f = in.files[fi];
    const auto [s, p, a, imps] = held[fi];
    const std::string_view fid = intern(base[fi]).first;
    fid_of[fi] = first_of[fi] == fi ? fid : fid_of[first_of[fi]];
    (a ? rep.analysed_files : rep.files_without_analysis) += 1;
    // The source project the input holds (stays put while nodes are added).
    static const std::optional<std::string> kNoSourceAssemble;
    const std::optional<std::string>& source_project =
        f.source < in.sources.size() && in.sources[f.source] ? in.sources[f.source] : kNoSourceAssemble;
    ++rep.file_nodes;

    if (s) {
      mine.clear();
      const std::size_t first_ref = sym_refs.size();
      for (std::size_t at = base[fi] + 1; at < base[fi] + 1 + sym_count[fi]; ++at) {
        const auto [placed, fresh] = intern(at);
        if (!fresh) {
          empty_place[at] = 1;
          unused_edge[edge_base[fi] + (at - base[fi] - 1)] = 1;
          any_empty = true;
          continue;
        }
        sym_refs.push_back({name_of[at], placed, hash_of[at]});
        mine.push_back(placed);
        ++rep.symbol_nodes;
      }
      // A path listed twice keeps what its first listing holds.
      if (first_of[fi] == fi) symbols.add(f.path, mine);
      const auto named = sym_refs.begin() + first_ref;
      std::stable_sort(named, sym_refs.end(), [](const SymRef& x, const SymRef& y) { return x.name < y.name; });
      sym_refs.erase(std::unique(named, sym_refs.end(), [](const SymRef& x, const SymRef& y) { return x.name == y.name; }),
                     sym_refs.end());
      syms_of[fi] = {first_ref, sym_refs.size()};
    }
    if (p) {
      std::unordered_map<std::string, std::string> by_key;
      std::size_t at = base[fi] + 1 + sym_count[fi];
      std::size_t edge_at = edge_base[fi] + sym_count[fi];
      for (const auto& it : p->items) {
        const std::size_t here = at++, edge_here = edge_at++;
        MapNode& in_node = out.nodes[here];
        in_node.id = it.node_type + ":" + f.path + ":" + it.key;
        hash_of[here] = id_hash(in_node.id);
        if (!intern(here).second) {
          empty_place[here] = 1;
          unused_edge[edge_here] = 1;
          any_empty = true;
          continue;
        }
        const std::string& id = in_node.id;
        by_key.emplace(it.key, id);
        in_node.type = it.node_type;
        in_node.name = it.name;
        in_node.line_range = it.lines;
        in_node.summary = it.summary;
        in_node.tags = it.tags;
        in_node.file_path = f.path;
        in_node.meta = json::Value(json::Object{{"format", p->format}});
        in_node.source_project = source_project;
        edges[edge_here] = new_edge(std::string(fid), id, "contains", 1.0);
        key_of[edge_here] = combine(hash_of[base[fi]], hash_of[here], contains_hash);
        ++rep.sub_nodes;
      }
      for (const auto& r : p->refs) {
        const std::size_t edge_here = edge_at++;
        unused_edge[edge_here] = 1;
        auto t = by_key.find(r.target_key);
        if (t == by_key.end()) continue;
        std::string from(fid);
        if (r.source_key) {
          auto sk = by_key.find(*r.source_key);
          if (sk == by_key.end()) continue;
          from = sk->second;
        }
        key_of[edge_here] = key_hash(id_hash(from), id_hash(t->second), r.edge_type);
        edges[edge_here] = new_edge(std::move(from), t->second, r.edge_type, 0.6);
        unused_edge[edge_here] = 0;
      }
    }
  };
  {
    // The slices are made on a few threads; each finished slice is placed as
    // soon as every slice before it is, by whichever thread finds it so
    // while the others go on making theirs. What none was free to place is
    // placed here at the end, in the same order.
    constexpr std::size_t kSlice = 256;
    const std::size_t slices = (in.files.size() + kSlice - 1) / kSlice;
    const auto slice_end = [&](std::size_t k) { return std::min(in.files.size(), (k + 1) * kSlice); };
    const auto made = std::make_unique<std::atomic<bool>[]>(std::max<std::size_t>(slices, 1));
    std::mutex placing;
    std::size_t next = 0;  // the first slice not yet placed; under `placing`
    const auto place_ready = [&] {
      for (; next < slices && made[next].load(std::memory_order_acquire); ++next)
        for (std::size_t fi = next * kSlice; fi < slice_end(next); ++fi) place_file(fi);
    };
    parallel::for_each_index(slices, [&](std::size_t k) {
      for (std::size_t fi = k * kSlice; fi < slice_end(k); ++fi) make_file(fi);
      made[k].store(true, std::memory_order_release);
      if (std::unique_lock lk(placing, std::try_to_lock); lk.owns_lock()) place_ready();
    });
    const std::lock_guard lk(placing);
    place_ready();
  }
  out.symbols = symbols.finish();

  // 2. Imports, links and calls. Slice by slice on a few threads: each
  // file's imports and links, then its calls' caller and target symbols;
  // then their edges are made there too, in places kept for them in the
  // files' order (every import and link edge before the first call edge).
  struct FileEdge {
    std::size_t from, to;  // file places
    std::string_view type;
    std::size_t type_hash;
    double weight;
  };
  using CallPair = std::pair<const SymRef*, const SymRef*>;  // caller, target
  constexpr std::size_t kEdgeSlice = 256;
  const std::size_t edge_slices = (in.files.size() + kEdgeSlice - 1) / kEdgeSlice;
  const auto edge_slice_end = [&](std::size_t k) { return std::min(in.files.size(), (k + 1) * kEdgeSlice); };
  std::vector<std::vector<FileEdge>> file_edges_of(edge_slices);  // a slice's, in its files' order
  std::vector<std::vector<CallPair>> calls_of(edge_slices);
  std::vector<std::vector<std::size_t>> imported_in(edge_slices);  // imported_of's stretches are in its slice's
  parallel::for_each_index(edge_slices, [&](std::size_t k) {
    auto& file_edges = file_edges_of[k];
    auto& imported = imported_in[k];
    for (std::size_t fi = k * kEdgeSlice; fi < edge_slice_end(k); ++fi) {
      const auto& f = in.files[fi];
      const std::string_view fid = fid_of[fi];
      if (const auto* imps = held[fi].imps) {
        const bool test = test_of[fi];
        imported_of[fi].first = imported.size();
        for (const auto& t : *imps) {
          auto it = place.find(t);
          if (it == place.end()) continue;
          const std::size_t ti = it->second;
          imported.push_back(ti);
          file_edges.push_back({fi, ti, "imports", imports_hash, 0.7});
          if (test && !test_of[ti]) file_edges.push_back({ti, fi, "tested_by", tested_by_hash, 0.5});
        }
        imported_of[fi].second = imported.size();
      }
      if (const auto* p = held[fi].p) {
        const std::string_view type = link_type_assemble(p->format);
        const std::size_t type_hash = id_hash(type);
        const std::string folder =
            f.path.ends_with(f.name) ? f.path.substr(0, f.path.size() - f.name.size()) : std::string();
        for (const auto& l : p->links) {
          auto it = place.find(folder + l);
          if (it != place.end() && fid_of[it->second] != fid) file_edges.push_back({fi, it->second, type, type_hash, 0.5});
        }
      }
    }
    std::vector<const structure::Sym*> callers;
    auto& pairs = calls_of[k];
    for (std::size_t fi = k * kEdgeSlice; fi < edge_slice_end(k); ++fi) {
      const auto* s = held[fi].s;
      if (!s || s->calls.empty()) continue;
      callers.clear();
      for (const auto& sym : s->symbols)
        if (structure::is_significant(sym)) callers.push_back(&sym);
      for (const auto& [callee, line] : s->calls) {
        const structure::Sym* best = nullptr;
        for (const auto* c : callers)
          if (c->line <= line && line <= c->end_line && (!best || c->end_line - c->line < best->end_line - best->line))
            best = c;
        if (!best) continue;
        const SymRef* caller = sym_in(fi, best->name);
        if (!caller) continue;
        const SymRef* local = sym_in(fi, callee);
        if (local && local->id != caller->id) {
          pairs.emplace_back(caller, local);
        } else if (held[fi].imps) {
          std::size_t found = 0;
          for (std::size_t at = imported_of[fi].first; at < imported_of[fi].second; ++at) {
            if (found >= 3) break;
            const std::size_t ti = imported[at];
            const structure::FileStructure* ts = held[ti].s;
            if (!ts || !std::binary_search(ts->exports.begin(), ts->exports.end(), callee)) continue;
            if (const SymRef* it = sym_in(ti, callee)) {
              pairs.emplace_back(caller, it);
              ++found;
            }
          }
        }
      }
    }
  });
  {
    std::vector<std::size_t> file_edge_base(edge_slices), call_base(edge_slices);
    std::size_t at = edges.size();
    for (std::size_t k = 0; k < edge_slices; ++k) {
      file_edge_base[k] = at;
      at += file_edges_of[k].size();
    }
    for (std::size_t k = 0; k < edge_slices; ++k) {
      call_base[k] = at;
      at += calls_of[k].size();
    }
    edges.resize(at);
    key_of.resize(at);
    parallel::for_each_index(edge_slices, [&](std::size_t k) {
      for (std::size_t j = 0; j < file_edges_of[k].size(); ++j) {
        const FileEdge& fe = file_edges_of[k][j];
        MapEdge& e = edges[file_edge_base[k] + j];
        e.source = fid_of[fe.from];
        e.target = fid_of[fe.to];
        e.type = fe.type;
        e.weight = fe.weight;
        key_of[file_edge_base[k] + j] = combine(hash_of[base[fe.from]], hash_of[base[fe.to]], fe.type_hash);
      }
      for (std::size_t j = 0; j < calls_of[k].size(); ++j) {
        const auto [caller, target] = calls_of[k][j];
        MapEdge& e = edges[call_base[k] + j];
        e.source = caller->id;
        e.target = target->id;
        e.type = "calls";
        e.weight = 0.8;
        key_of[call_base[k] + j] = combine(caller->hash, target->hash, calls_hash);
      }
    });
  }

  // 4. The model's edges. Every edge before them joins ids the map made.
  const std::size_t made_edges = edges.size();
  for (std::size_t fi = 0; fi < in.files.size(); ++fi) {
    const json::Value* a = held[fi].a;
    const json::Value* es = a ? a->find("edges") : nullptr;
    if (!es || !es->is_array()) continue;
    for (const auto& e : es->as_array()) {
      const std::string* type = str_member_assemble(&e, "type");
      if (!type || std::find(std::begin(kModelEdgeTypes), std::end(kModelEdgeTypes), *type) == std::end(kModelEdgeTypes)) {
        ++rep.unknown_edge_types;
        continue;
      }
      std::optional<std::string> from, to;
      const std::string* src = str_member_assemble(&e, "source");
      if (src && !text::trim(*src).empty()) {
        if (const SymRef* it = sym_in(fi, *src))
          from = std::string(it->id);
        else if (has_id(*src))
          from = *src;
      } else {
        from = std::string(fid_of[fi]);
      }
      const std::string* tgt_raw = str_member_assemble(&e, "target");
      const std::string tgt = tgt_raw ? std::string(text::trim(*tgt_raw)) : std::string();
      if (has_id(tgt)) {
        to = tgt;
      } else if (auto it = place.find(tgt); it != place.end()) {
        to = std::string(fid_of[it->second]);
      } else if (const auto c1 = tgt.find(':'), c2 = tgt.rfind(':'); c1 != std::string::npos && c2 > c1) {
        const std::string head = tgt.substr(0, c1);
        if (head == "class" || head == "function")
          if (const SymRef* it =
                  sym_at(std::string_view(tgt).substr(c1 + 1, c2 - c1 - 1), std::string_view(tgt).substr(c2 + 1)))
            to = std::string(it->id);
      }
      if (!from || !to || *from == *to) {
        ++rep.unresolved_model_edges;
        continue;
      }
      auto edge = new_edge(*from, *to, *type, 0.6);
      if (const auto* d = str_member_assemble(&e, "description"); d && !text::trim(*d).empty())
        edge.description = std::string(text::truncate_chars(*d, 300));
      const std::size_t key = key_hash(id_hash(edge.source), id_hash(edge.target), edge.type);
      add_edge(std::move(edge), key);
    }
  }

  // 5. Edge check: the edges are judged where they lie, then the kept ones
  // are moved out.
  // The kept edges' places sit in one open-addressed table of at least
  // twice their number, so a look is one hash and mostly one probe.
  std::size_t slots = 16;
  while (slots < edges.size() * 2) slots *= 2;
  std::vector<std::uint32_t> table(slots, kFreeSlot);
  std::vector<char> keep(edges.size(), 0);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (i < unused_edge.size() && unused_edge[i]) continue;
    const MapEdge& e = edges[i];
    if (i >= made_edges && (!has_id(e.source) || !has_id(e.target))) {
      ++rep.dangling_edges;
      continue;
    }
    const EdgeKeyAssemble key{e.source, e.target, e.type};
    const std::size_t h = key_of[i];
    std::size_t at = h & (slots - 1);
    bool repeated = false;
    for (; table[at] != kFreeSlot; at = (at + 1) & (slots - 1)) {
      const MapEdge& k = edges[table[at]];
      if (key_of[table[at]] == h && EdgeKeyAssemble{k.source, k.target, k.type} == key) {
        repeated = true;
        break;
      }
    }
    if (repeated) {
      ++rep.duplicate_edges;
      continue;
    }
    table[at] = static_cast<std::uint32_t>(i);
    keep[i] = 1;
  }
  // The kept ones are moved forward where they lie, and the vector handed out.
  std::size_t put = 0;
  for (std::size_t i = 0; i < edges.size(); ++i)
    if (keep[i]) {
      if (put != i) edges[put] = std::move(edges[i]);
      ++put;
    }
  edges.resize(put);
  out.edges = std::move(edges);
  rep.edges = out.edges.size();

  // 6. Symbols the last map had that are still declared but missing now.
  if (in.previous_symbols) {
    // Both maps are in path order: gone through together.
    const auto files = out.symbols.files();
    auto now = files.begin();
    for (const auto& [path, prev] : *in.previous_symbols) {
      while (now != files.end() && now->path < path) ++now;
      if (now == files.end()) break;
      if (now->path != path) continue;
      // A file mostly holds a few symbols: a look along them beats a set,
      // which only a long list gets.
      const auto list = now->ids;
      std::unordered_set<std::string_view> have;
      if (list.size() > 16) have.insert(list.begin(), list.end());
      for (const auto& id : prev) {
        if (list.size() > 16 ? have.contains(id) : std::find(list.begin(), list.end(), id) != list.end()) continue;
        const auto colon = id.rfind(':');
        std::string name = colon == std::string::npos ? id : id.substr(colon + 1);
        if (const auto t = name.find('~'); t != std::string::npos) name.resize(t);
        if (!name.empty() && in.still_declared && in.still_declared(path, name)) rep.lost_symbols.push_back(id);
      }
    }
  }
  // The places of nodes whose ids came before are closed up.
  if (any_empty) {
    std::size_t put = 0;
    for (std::size_t i = 0; i < out.nodes.size(); ++i)
      if (!empty_place[i]) {
        if (put != i) out.nodes[put] = std::move(out.nodes[i]);
        ++put;
      }
    out.nodes.resize(put);
  }
  return out;
}

}  // namespace rez::assemble
