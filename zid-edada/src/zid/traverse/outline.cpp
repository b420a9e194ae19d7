// The outline of one file and the map of the busiest folders: Razud's own
// answer where the host has one, else built from the project's graph.
#include <algorithm>
#include <charconv>
#include <map>

#include "base/json/record.hpp"
#include "zid/traverse/traverse.hpp"

namespace rez::traverse {

// The names given here are the JSON keys. A field without defaulted() must be present, so an entry
// lacking "signature" refuses the whole outline, while an empty signature is fine.
const json::Record<SkeletonEntry>& SkeletonEntry::json_record() {
  static const auto r = json::record<SkeletonEntry>(
      "SkeletonEntry", json::field("name", &SkeletonEntry::name), json::field("kind", &SkeletonEntry::kind),
      json::field("span", &SkeletonEntry::span), json::field("signature", &SkeletonEntry::signature));
  return r;
}
const json::Record<SkeletonOut>& SkeletonOut::json_record() {
  static const auto r = json::record<SkeletonOut>("SkeletonOut", json::field("file", &SkeletonOut::file),
                                                  json::field("entries", &SkeletonOut::entries));
  return r;
}
const json::Record<Hub>& Hub::json_record() {
  static const auto r = json::record<Hub>("Hub", json::field("name", &Hub::name), json::field("kind", &Hub::kind),
                                          json::field("path", &Hub::path), json::field("span", &Hub::span),
                                          json::field("inDegree", &Hub::in_degree));
  return r;
}
// A folder may come without languages or hubs, which then read as empty lists; path and the two
// counts are required.
const json::Record<RazudDirLike>& RazudDirLike::json_record() {
  static const auto r = json::record<RazudDirLike>(
      "RazudDirLike", json::field("path", &RazudDirLike::path), json::field("files", &RazudDirLike::files),
      json::field("symbols", &RazudDirLike::symbols), json::field("languages", &RazudDirLike::languages).defaulted(),
      json::field("hubs", &RazudDirLike::hubs).defaulted());
  return r;
}
const json::Record<RazudTotals>& RazudTotals::json_record() {
  static const auto r = json::record<RazudTotals>(
      "RazudTotals", json::field("files", &RazudTotals::files), json::field("symbols", &RazudTotals::symbols),
      json::field("edges", &RazudTotals::edges), json::field("languages", &RazudTotals::languages).defaulted());
  return r;
}
// A missing "dropped" reads as 0 and a negative one is kept as given.
const json::Record<RazudScope>& RazudScope::json_record() {
  static const auto r = json::record<RazudScope>("RazudScope", json::field("scope", &RazudScope::scope),
                                                 json::field("dirs", &RazudScope::dirs).defaulted(),
                                                 json::field("dropped", &RazudScope::dropped).defaulted());
  return r;
}
// Only the totals are required. This decides whether map() takes Razud's answer: a value with
// totals alone is accepted as a map without folders, one without totals sends map() to the graph.
const json::Record<RazudMapShape>& RazudMapShape::json_record() {
  static const auto r = json::record<RazudMapShape>("RazudMapShape", json::field("totals", &RazudMapShape::totals),
                                                    json::field("dirs", &RazudMapShape::dirs).defaulted(),
                                                    json::field("scopes", &RazudMapShape::scopes).defaulted());
  return r;
}
const json::Record<MapShape>& MapShape::json_record() {
  static const auto r = json::record<MapShape>("MapShape", json::field("totals", &MapShape::totals),
                                               json::field("dirs", &MapShape::dirs),
                                               json::field("scopes", &MapShape::scopes));
  return r;
}

// Strips leading L's, cuts at the first "-", drops one "+" and demands that the rest be digits:
// "L12-L40" becomes "12-L40", then "12", and gives 12. Whatever does not read gives 0, including
// "L-3", where the cut leaves nothing, and a number past the 64-bit range.
std::int64_t span_start_line(std::string_view span) {
  while (!span.empty() && span.front() == 'L') span.remove_prefix(1);
  // Without a "-", find gives npos and substr keeps the whole text, so "L7" still reads as 7.
  span = span.substr(0, span.find('-'));
  // from_chars takes no plus sign, so one is removed by hand; "L++1" keeps its second and ends as
  // 0.
  if (!span.empty() && span.front() == '+') span.remove_prefix(1);
  if (span.empty()) return 0;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(span.data(), span.data() + span.size(), n);
  // from_chars takes a leading "-", which the cut above has already ruled
  // out; anything left unread is a character that is no digit.
  if (ec != std::errc() || p != span.data() + span.size()) return 0;
  return n;
}

void sort_entries(std::vector<SkeletonEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const SkeletonEntry& a, const SkeletonEntry& b) {
    return span_start_line(a.span) < span_start_line(b.span);
  });
}

std::string symbol_name(const json::Object& props, const std::string& title) {
  const auto* v = props.find("name");
  return v && v->is_string() ? v->as_string() : title;
}

// "kind" is looked at only when "symbolKind" is absent. A symbolKind that is present but no text,
// such as 3, gives "symbol" even beside a usable kind.
std::string symbol_kind(const json::Object& props) {
  const auto* v = props.find("symbolKind");
  if (!v) v = props.find("kind");
  return v && v->is_string() ? v->as_string() : std::string("symbol");
}

namespace {

// The fallback also covers a value that is no integer or does not fit 64 signed bits.
std::int64_t outline_props_int(const json::Object& props, std::string_view key, std::int64_t fallback) {
  const auto* v = props.find(key);
  std::int64_t n = 0;
  if (v && v->is_integer() && v->get_i64(n)) return n;
  return fallback;
}

std::string outline_span(std::int64_t line, std::int64_t end) {
  return "L" + std::to_string(line) + "-L" + std::to_string(end);
}

}  // namespace

std::pair<std::int64_t, SkeletonEntry> skeleton_entry(const model::Node& n) {
  std::int64_t line = outline_props_int(n.props, "line", 0);
  std::int64_t end = outline_props_int(n.props, "endLine", line);
  const auto* sig = n.props.find("signature");
  return {line, SkeletonEntry{symbol_name(n.props, n.title), symbol_kind(n.props), outline_span(line, end),
                              sig && sig->is_string() ? sig->as_string() : std::string()}};
}

// Picks the symbol ids from the graph, then asks the store for the full nodes, whose props hold
// name, signature and lines. The order is whatever the store returns; callers sort.
Result<std::vector<std::pair<std::int64_t, SkeletonEntry>>> store_outline(std::string_view project,
                                                                          TraverseHost& host,
                                                                          const std::string& path) {
  auto h = host.open_graph(project);
  if (!h) return std::unexpected(h.error());
  if (!h->graph || !h->store) return fail("kg engine graph lock poisoned");
  const auto& g = *h->graph;
  std::vector<std::string> ids;
  std::string fid = "file:" + path;
  if (g.node(fid)) {
    // The file's outgoing links, narrowed to the symbols it contains; links of other relations or
    // to other kinds of node are passed over.
    for (const auto& l : g.links(fid, true)) {
      const auto* n = g.node(l.other);
      if (l.rel == "contains" && n && n->kind == "symbol") ids.push_back(l.other);
    }
  } else {
    // With no node for the file, symbols are found by the path in their origin instead, at the
    // cost of a walk over the whole graph.
    for (const auto& [id, n] : g.nodes())
      if (n.kind == "symbol" && graph::origin_text(n.origin, "path") == path) ids.push_back(id);
  }
  std::vector<std::pair<std::int64_t, SkeletonEntry>> out;
  auto full = h->store->nodes(ids);
  // A failed read of the nodes gives an empty outline, not an error, unlike a graph that could not
  // be opened.
  if (!full) return out;
  for (const auto& n : *full) out.push_back(skeleton_entry(n));
  return out;
}

// The path is normalised first, and a path refused there ends the call. Razud is asked only when
// the project has a repository folder; no answer, or one that does not read as an outline, falls
// through to the graph.
Result<SkeletonOut> skeleton(std::string_view project, TraverseHost& host, std::string_view path) {
  auto norm = host.normalise_path(project, path);
  if (!norm) return std::unexpected(norm.error());
  if (auto repo = host.repo_folder(project)) {
    if (auto got = host.run_razud(project, *repo, {"skeleton", *norm}, 20)) {
      if (auto sk = json::from_value<SkeletonOut>(*got)) {
        std::set<std::string> names;
        for (const auto& e : sk->entries) names.insert(e.name);
        bool added = false;
        // The graph only adds to Razud's outline here, so its failure is ignored and Razud's
        // entries stand.
        if (auto store = store_outline(project, host, *norm)) {
          for (auto& [line, e] : *store) {
            static const std::vector<std::string> extra{"constant", "variable", "test", "suite"};
            // Functions and other kinds are left to Razud, whose spans may differ from the
            // graph's. The match is by name alone, and an added name joins the set, so two graph
            // entries of one name add only the first.
            if (std::find(extra.begin(), extra.end(), e.kind) == extra.end() || names.contains(e.name)) continue;
            names.insert(e.name);
            sk->entries.push_back(std::move(e));
            added = true;
          }
        }
        // Razud's own order is kept when nothing was added. The sort works from the span texts
        // because Razud's entries carry no separate line number.
        if (added) sort_entries(sk->entries);
        return std::move(*sk);
      }
    }
  }
  auto store = store_outline(project, host, *norm);
  if (!store) return std::unexpected(store.error());
  std::stable_sort(store->begin(), store->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  SkeletonOut out{*norm, {}};
  for (auto& [line, e] : *store) out.entries.push_back(std::move(e));
  return out;
}

// Flattens the scopes: their folders follow the top-level ones in the order read, and a scope
// keeps only its name and dropped count.
MapShape razud_map(RazudMapShape m) {
  MapShape out{std::move(m.totals), std::move(m.dirs), {}};
  for (auto& s : m.scopes) {
    for (auto& d : s.dirs) out.dirs.push_back(std::move(d));
    json::Object o;
    o.push_back("scope", s.scope);
    o.push_back("dropped", s.dropped);
    out.scopes.emplace_back(std::move(o));
  }
  return out;
}

// Razud receives max_dirs as given; the limits of 1 and 200 apply only to the map built from the
// graph. As in skeleton, an answer of the wrong shape falls through to the graph.
Result<MapShape> map(std::string_view project, TraverseHost& host, std::uint64_t max_dirs) {
  if (auto repo = host.repo_folder(project)) {
    if (auto got = host.run_razud(project, *repo, {"map", "--max-dirs", std::to_string(max_dirs)}, 20))
      if (auto m = json::from_value<RazudMapShape>(*got)) return razud_map(std::move(*m));
  }
  auto h = host.open_graph(project);
  if (!h) return std::unexpected(h.error());
  if (!h->graph || !h->store) return fail("kg engine graph lock poisoned");
  const auto& g = *h->graph;
  std::vector<std::string> file_ids, symbol_ids;
  for (const auto& [id, n] : g.nodes()) {
    if (n.kind == "file") file_ids.push_back(id);
    if (n.kind == "symbol") symbol_ids.push_back(id);
  }
  // Full nodes by id. If a read fails, its ids are simply missing here, and the code below does
  // without languages or takes a hub's title from the graph.
  std::map<std::string, model::Node> full;
  for (const auto* ids : {&file_ids, &symbol_ids})
    if (auto got = h->store->nodes(*ids))
      for (auto& n : *got) full.insert_or_assign(n.id, std::move(n));

  struct Folder {
    std::uint64_t files = 0;
    std::set<std::string> langs;
    std::vector<std::string> symbols;
  };
  std::map<std::string, Folder> folders;
  std::set<std::string> all_langs;
  for (const auto& id : file_ids) {
    auto p = graph::origin_text(g.node(id)->origin, "path");
    if (!p) continue;
    // The file is counted before its full node is looked up, so a file without one still counts
    // and only its language is lost. A file with no path in its origin joins no folder.
    auto& f = folders[graph::dir_of(*p)];
    ++f.files;
    auto it = full.find(id);
    if (it == full.end()) continue;
    const auto* lang = it->second.props.find("lang");
    if (lang && lang->is_string()) {
      f.langs.insert(lang->as_string());
      all_langs.insert(lang->as_string());
    }
  }
  for (const auto& id : symbol_ids) {
    auto p = graph::origin_text(g.node(id)->origin, "path");
    if (!p) continue;
    // Looked up with find, not [], so a symbol never creates a folder. This needs the loop over
    // files to have run first: a symbol in a folder without a known file is left out here but
    // still counts in the totals.
    auto it = folders.find(graph::dir_of(*p));
    if (it != folders.end()) it->second.symbols.push_back(id);
  }
  MapShape out;
  for (auto& [dir, f] : folders) {
    if (f.files == 0) continue;
    RazudDirLike d{dir, f.files, f.symbols.size(), {f.langs.begin(), f.langs.end()}, {}};
    std::vector<std::pair<std::uint64_t, std::string>> ranked;
    for (const auto& s : f.symbols) {
      std::uint64_t in = 0;
      // Incoming links count only when their relation is a code relation. A symbol called twice
      // and contained in its file gets 2, not 3.
      for (const auto& l : g.links(s, false))
        if (std::find(code_relations().begin(), code_relations().end(), l.rel) != code_relations().end()) ++in;
      ranked.emplace_back(in, s);
    }
    // Highest in-degree first, equal ones by id. Since ids differ, no two elements tie and an
    // unstable sort still gives one fixed order.
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    // Cuts the hubs only: the folder's symbol count was taken above from the full list.
    if (ranked.size() > 5) ranked.resize(5);
    for (const auto& [in, s] : ranked) {
      const auto* lite = g.node(s);
      auto it = full.find(s);
      Hub hub;
      hub.name = it != full.end() ? symbol_name(it->second.props, it->second.title) : lite->title;
      hub.kind = it != full.end() ? symbol_kind(it->second.props) : std::string("symbol");
      hub.path = graph::origin_text(lite->origin, "path").value_or("");
      // Path and span come from the graph's origin, so a hub has them even without its full node.
      // A missing line gives 0 and a missing end repeats the start.
      std::int64_t line = graph::origin_int(lite->origin, "line").value_or(0);
      hub.span = "L" + std::to_string(line) + "-L" +
                 std::to_string(graph::origin_int(lite->origin, "endLine").value_or(line));
      hub.in_degree = in;
      d.hubs.push_back(std::move(hub));
    }
    out.dirs.push_back(std::move(d));
  }
  std::stable_sort(out.dirs.begin(), out.dirs.end(), [](const RazudDirLike& a, const RazudDirLike& b) {
    return a.symbols != b.symbols ? a.symbols > b.symbols : a.path < b.path;
  });
  // At least one folder and at most 200 are kept: 0 becomes 1, and 500 becomes 200. The cut
  // follows the sort, so the folders with the fewest symbols go.
  std::size_t keep = static_cast<std::size_t>(std::clamp<std::uint64_t>(max_dirs, 1, 200));
  if (out.dirs.size() > keep) out.dirs.resize(keep);
  // Totals describe the whole graph, including files and symbols without a folder above and
  // folders just cut.
  out.totals.files = file_ids.size();
  out.totals.symbols = symbol_ids.size();
  out.totals.edges = g.edges().size();
  out.totals.languages.assign(all_langs.begin(), all_langs.end());
  return out;
}

}  // namespace rez::traverse
