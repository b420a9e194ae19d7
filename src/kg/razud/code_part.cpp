/*
 * Turns razud's wiring into a batch for the knowledge graph: file, symbol and folder nodes, text
 * chunks, edges, and deletions. Lookup tables are built over the whole wiring first, then nodes
 * are added, and edges come last because an edge is kept only when both of its ends are in the
 * batch or already stored. With a list of changed files the same pass handles just those files and
 * also removes what they no longer hold. Edges that find no end are counted and summed up in one
 * warning.
 */
#include "kg/razud/code_part.hpp"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/code_source/code_source.hpp"
#include "kg/razud/ts_config.hpp"
#include "kg/walk/walk.hpp"
#include "zid/chunk/chunk.hpp"

namespace rez::razud {

namespace {

std::string part_plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

std::string part_lines_of(const std::filesystem::path& file, std::uint32_t first, std::uint32_t last) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Drops the carriage return of Windows line ends, which getline leaves in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  const std::uint32_t from = first == 0 ? 1 : first;
  const std::uint32_t to = std::min<std::uint32_t>(last, static_cast<std::uint32_t>(lines.size()));
  std::string out;
  for (std::uint32_t i = from; i <= to; ++i) {
    if (i > from) out += '\n';
    out += lines[i - 1];
  }
  return out;
}

std::string part_range(const std::pair<std::uint32_t, std::uint32_t>& r) {
  return "L" + std::to_string(r.first) + "-L" + std::to_string(r.second);
}

}  // namespace

// An end with no node in the map is taken for a path, so an import of "react" becomes
// "file:react", which then normally matches no node.
std::string file_node_id(const std::string& path, const std::unordered_map<std::string, std::string>& ids) {
  auto it = ids.find(path);
  return it != ids.end() ? it->second : "file:" + path;
}

std::vector<std::string> node_ids(const Wiring& w) {
  std::vector<std::string> out;
  std::unordered_set<std::string> given;
  for (const auto& n : w.nodes) {
    if (n.kind == "file") {
      out.push_back("file:" + n.path);
      continue;
    }
    std::string id = "symbol:" + n.id;
    if (given.contains(id)) id += "#" + std::to_string(span_lines(n.span).first);
    given.insert(id);
    out.push_back(std::move(id));
  }
  return out;
}

// Tells a target inside the repository from a package name. Relative and absolute spellings and
// those with a '#' count without a look at the disk; others must name something that exists under
// the repository.
bool is_local_specifier(const std::filesystem::path& repo, std::string_view spec) {
  if ((spec.size() >= 2 && (spec.starts_with("./") || spec.starts_with("../"))) || spec.starts_with("/") ||
      spec.find('#') != std::string_view::npos)
    return true;
  auto rel = normalize_repo_path(spec);
  if (!rel || rel->empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(repo / *rel, ec);
}

void code_part(const CodePartInput& in, const Wiring& w, model::Batch& batch, std::vector<std::string>& warnings) {
  const auto ids = node_ids(w);
  std::unordered_map<std::string, std::string> id_map;
  // These tables point into w.nodes, which is constant here and outlives them.
  std::unordered_map<std::string, const RazudNode*> file_map, symbol_map;
  std::unordered_map<std::string, std::size_t> name_counts;
  std::unordered_map<std::string, std::vector<const RazudNode*>> by_path;
  std::vector<std::string> file_order;
  for (std::size_t i = 0; i < w.nodes.size(); ++i) {
    const auto& n = w.nodes[i];
    id_map[n.id] = ids[i];
    if (n.kind == "file") {
      // The order is kept apart because an unordered map has none; it makes a full run follow the
      // wiring's order. A path met twice is listed once.
      if (!file_map.contains(n.path)) file_order.push_back(n.path);
      file_map[n.path] = &n;
    } else {
      symbol_map[n.id] = &n;
      ++name_counts[n.name];
      by_path[n.path].push_back(&n);
    }
  }
  // Collects for each target the distinct files with an inferred edge to it. The part of the
  // source before '#' is the file, so ten calls from one file count once.
  std::unordered_map<std::string, std::set<std::string>> callers;
  for (const auto& e : w.edges)
    if (e.confidence == "inferred") callers[e.target].insert(e.source.substr(0, e.source.find('#')));
  auto graph_id = [&](const RazudNode& n) {
    auto it = id_map.find(n.id);
    return it != id_map.end() ? it->second : "symbol:" + n.id;
  };
  const std::string now = time::now_rfc3339();

  // A changed path without a file node is passed over in this loop and becomes a deletion further
  // down.
  const std::vector<std::string> files = in.changed ? *in.changed : file_order;
  std::vector<std::string> processed;
  for (const auto& path : files) {
    auto f = file_map.find(path);
    if (f == file_map.end()) continue;
    const RazudNode& fn = *f->second;
    const std::string lang = language_for_path(path);
    model::Node node;
    node.id = "file:" + path;
    node.kind = "file";
    node.title = path;
    node.summary = fn.summary.value_or("");
    json::Object props{{"path", path}};
    if (!lang.empty()) props.push_back("lang", lang);
    if (auto s = scope_label(w.meta.scopes, path)) props.push_back("scope", *s);
    if (fn.chars) props.push_back("size", *fn.chars);
    if (!fn.body_hash.empty()) props.push_back("hash", fn.body_hash);
    props.push_back("razudId", fn.id);
    if (fn.summary_state) props.push_back("summaryState", *fn.summary_state);
    node.props = std::move(props);
    node.source = "razud";
    node.origin = json::Value(json::Object{{"path", path}});
    node.updated_at = now;
    batch.nodes.push_back(node);

    const auto syms = by_path.find(path);
    std::string body;
    if (!node.summary.empty()) body += node.summary + "\n";
    if (syms != by_path.end())
      for (const RazudNode* s : syms->second) {
        // An empty signature counts as none, so the summary takes its place in the file's outline.
        const std::string desc = s->signature && !s->signature->empty() ? *s->signature : s->summary.value_or("");
        body += s->name + " \u00b7 " + s->kind + " \u00b7 " + part_range(span_lines(s->span)) + " \u2014 " + desc + "\n";
      }
    std::vector<std::pair<std::string, std::string>> pairs{{"path", path}};
    if (!lang.empty()) pairs.emplace_back("lang", lang);
    // The limit applies to the body alone; the context header is put in front afterwards and is
    // never cut.
    auto [cut, truncated] = truncate_chars(body, 4000);
    model::Chunk fc;
    fc.node_id = node.id;
    fc.text = chunk::context_header("file", path, pairs) + cut;
    fc.meta = json::Object{{"path", path}};
    if (!lang.empty()) fc.meta.push_back("lang", lang);
    if (truncated) fc.meta.push_back("truncated", true);
    batch.chunks.push_back(std::move(fc));

    if (syms != by_path.end())
      for (const RazudNode* s : syms->second) {
        const std::string sid = graph_id(*s);
        // The node is added before the test below, so a symbol that gets no chunk can still be the
        // end of an edge.
        batch.nodes.push_back(symbol_node(*s, sid, w.meta.scopes));
        const auto range = span_lines(s->span);
        // A constant or module on a single line gets no chunk of its own; its name already stands
        // in the file's outline.
        if ((s->kind == "constant" || s->kind == "module") && range.first == range.second) continue;
        std::string sbody;
        if (s->signature && !s->signature->empty()) sbody += *s->signature + "\n";
        if (s->summary && !s->summary->empty()) sbody += *s->summary + "\n";
        if (s->crux && !s->crux->code.empty()) sbody += s->crux->code + "\n";
        // The source comes last, so the cut at 1600 characters takes it before the signature,
        // summary and crux.
        sbody += part_lines_of(in.repo / s->path, range.first, range.second);
        std::vector<std::pair<std::string, std::string>> sp{{"path", s->path + ":" + part_range(range)}};
        if (s->owner) sp.emplace_back("scope", *s->owner);
        auto [scut, strunc] = truncate_chars(sbody, 1600);
        model::Chunk sc;
        sc.node_id = sid;
        sc.text = chunk::context_header("symbol", s->name, sp) + scut;
        sc.meta = json::Object{{"path", s->path},
                               {"line", static_cast<std::uint64_t>(range.first)},
                               {"endLine", static_cast<std::uint64_t>(range.second)}};
        const std::string slang = language_for_path(s->path);
        if (!slang.empty()) sc.meta.push_back("lang", slang);
        sc.meta.push_back("symbolKind", s->kind);
        if (strunc) sc.meta.push_back("truncated", true);
        batch.chunks.push_back(std::move(sc));
      }
    // The folder plan gets paths with forward slashes, while the nodes keep the path as it was
    // given.
    std::string slashed = path;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    processed.push_back(std::move(slashed));
  }

  // In a partial run the loop above left out symbols of unchanged files. Those marked from_links
  // are added here without chunks, so edges to them find their end in the batch.
  if (in.changed) {
    const std::set<std::string> changed(in.changed->begin(), in.changed->end());
    for (const auto& n : w.nodes)
      if (n.from_links && n.kind != "file" && !changed.contains(n.path))
        batch.nodes.push_back(symbol_node(n, graph_id(n), w.meta.scopes));
  }

  // The plan covers the files handled in this run, not the whole wiring.
  const auto plan = walk::folder_plan(in.project_id, "file", processed);
  for (const auto& folder : plan.folders) {
    model::Node d;
    d.id = "dir:" + folder;
    d.kind = "dir";
    d.title = walk::folder_title(folder);
    d.props = json::Object{{"path", folder}};
    d.source = "razud";
    d.origin = json::Value(json::Object{{"path", folder}});
    d.updated_at = now;
    batch.nodes.push_back(std::move(d));
  }
  for (const auto& l : plan.links) {
    model::Edge e;
    e.from = l.from;
    e.to = l.to;
    e.rel = l.rel;
    e.source = "razud";
    batch.edges.push_back(std::move(e));
  }

  if (in.changed) {
    // Stays empty when no lookup is given. Then a vanished file's own node is still deleted, but
    // no symbol is, as the earlier ones are unknown.
    std::optional<std::map<std::string, std::vector<std::string>>> stored;
    if (in.stored_symbols) stored = in.stored_symbols(*in.changed);
    for (const auto& path : *in.changed) {
      if (!file_map.contains(path)) batch.delete_nodes.push_back("file:" + path);
      if (!stored) continue;
      auto filed = stored->find(path);
      if (filed == stored->end()) continue;
      // Stored ids that are not among the file's present symbols are deleted: with f and g stored
      // and f left, g goes. A file that has vanished keeps none, so its stored symbols all go.
      std::set<std::string> keep;
      if (auto syms = by_path.find(path); syms != by_path.end())
        for (const RazudNode* s : syms->second) keep.insert(graph_id(*s));
      for (const auto& id : filed->second)
        if (!keep.contains(id)) batch.delete_nodes.push_back(id);
    }
  }

  // Has to follow the last addition of a node, or edges to later nodes would be taken for edges
  // that lead nowhere.
  std::unordered_set<std::string> emitted;
  for (const auto& n : batch.nodes) emitted.insert(n.id);
  auto mapped = [&](const std::string& end) { return file_node_id(end, id_map); };
  // The stored graph is asked only when the batch lacks the node, so a partial run can link to
  // files it did not touch.
  auto present = [&](const std::string& id) { return emitted.contains(id) || (in.node_exists && in.node_exists(id)); };
  std::uint64_t skipped = 0, into_repo = 0;
  std::string example;
  for (const auto& e : w.edges) {
    const std::string from = mapped(e.source), to = mapped(e.target);
    const bool has_from = present(from), has_to = present(to);
    if (has_from && has_to) {
      model::Edge link;
      link.from = from;
      link.to = to;
      link.rel = e.relation;
      link.source = "razud";
      bool ambiguous = false;
      // An inferred edge is a guess and weighs 0.6, or 0.3 when its target is easy to mistake: a
      // name under 4 characters, one shared by 3 or more symbols, or a target with callers in 12
      // or more files. So "run" gets 0.3, while "load" with 2 namesakes in all and 11 calling
      // files keeps 0.6. Other edges keep the default weight.
      if (e.confidence == "inferred") {
        link.weight = 0.6f;
        if (auto s = symbol_map.find(e.target); s != symbol_map.end()) {
          const auto& name = s->second->name;
          auto cs = callers.find(e.target);
          ambiguous = text::char_count(name) < 4 || name_counts[name] >= 3 ||
                      (cs != callers.end() && cs->second.size() >= 12);
        }
        if (ambiguous) link.weight = 0.3f;
      }
      if (!e.confidence.empty()) link.props.push_back("confidence", e.confidence);
      if (ambiguous) link.props.push_back("ambiguous", true);
      batch.edges.push_back(std::move(link));
      continue;
    }
    ++skipped;
    // Splits the skipped edges for the warning: those that touch the repository are counted apart
    // and the rest are reported as packages or globals. With 5 skipped and 2 of them here, the
    // text says 3 imports and 2 of a file in the repo.
    const bool repo_edge = (has_to && !has_from) ||
                           (!has_to && (is_local_specifier(in.repo, e.target) || file_map.contains(e.target)));
    if (repo_edge) {
      ++into_repo;
      if (example.empty()) example = e.source + " \u2192 " + e.target;
    }
  }
  if (skipped > 0) {
    std::string warn = "razud: " + std::to_string(skipped) + " wiring edge" + part_plural(skipped) +
                       " pointed at an endpoint outside the repo and were skipped: " +
                       std::to_string(skipped - into_repo) + " import" + part_plural(skipped - into_repo) +
                       " of packages or globals";
    if (into_repo > 0)
      warn += ", " + std::to_string(into_repo) +
              " of a file in the repo that has no code node (a stylesheet, JSON, or a path that names nothing; e.g. " +
              example + ")";
    if (in.imports_resolved > 0)
      warn += "; " + std::to_string(in.imports_resolved) + " aliased or `.js`-spelled import" +
              part_plural(in.imports_resolved) + " REZ resolved to the file it names";
    warnings.push_back(std::move(warn));
  }
}

}  // namespace rez::razud
