// The views from above: the layer graph, domains and flows, the tour and
// the features.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include <sqlite3.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "zid/app_graph/app_graph.hpp"
#include "zid/app_graph/rows.hpp"

namespace rez::app_graph {

using store::store_db::Stmt;

namespace {

json::Value layers_gen(std::int64_t g) { return json::Value(static_cast<long long>(g)); }

// A missing text is written as null, so the key stays in the object.
json::Value layers_opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value layers_tags(const std::vector<std::string>& tags) {
  json::Array a;
  for (const auto& t : tags) a.push_back(json::Value(t));
  return json::Value(std::move(a));
}

// One row of app_edge with the type left out, since each list holds a single type. The field order
// matters: the rows are built by position from the selected columns.
struct TypedEdge {
  std::string src, dst;
  double weight = 1.0;
  std::int64_t ord = 0;
  std::optional<std::string> description;
};

// Reads all edges of one type, ordered by ord and then by both ends, so that equal ord values
// still give the same order on each call. INDEXED BY makes SQLite refuse the statement if
// app_edge_type does not exist, so renaming or dropping that index breaks the views that call
// this.
Answer<std::vector<TypedEdge>> layers_edges_of_type(Conn& c, std::int64_t g, std::string_view type) {
  auto st = c.prepare(
      "SELECT src, dst, weight, ord, description FROM app_edge INDEXED BY app_edge_type WHERE generation = ?1 AND type = "
      "?2 ORDER BY ord, src, dst");
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  st->bind(1, g).bind(2, type);
  std::vector<TypedEdge> out;
  for (;;) {
    auto r = st->step();
    if (!r) return fail_with(ApiError::from_sqlite(r.error()));
    // A step without a row is the normal end of the result, and the one way out with a value.
    if (!*r) return out;
    out.push_back({st->text(0), st->text(1), st->real(2), st->int64(3), st->opt_text(4)});
  }
}

// A member of the node's domain metadata, or none.
const json::Value* layers_domain(const AppNode& n, std::string_view key) {
  // No metadata, metadata that is not an object and an absent key all end as a null pointer. A
  // pointer that is returned leads into n, so n has to outlive its use.
  if (!n.domain_meta) return nullptr;
  const json::Object* o = n.domain_meta->get_object();
  return o ? o->find(key) : nullptr;
}

// Only absence is replaced by an empty list. A value that is present is copied out as it stands,
// whatever its JSON type.
json::Value layers_domain_list(const AppNode& n, std::string_view key) {
  const json::Value* v = layers_domain(n, key);
  return v ? *v : json::Value(json::Array());
}

// Like layers_domain_list, but absence becomes null.
json::Value layers_domain_value(const AppNode& n, std::string_view key) {
  const json::Value* v = layers_domain(n, key);
  return v ? *v : json::Value();
}

// The members a domain and a flow item share, after id, name, summary, tags, complexity.
void layers_entry(json::Object& o, const AppNode& n) {
  o.push_back("entryPoint", layers_domain_value(n, "entryPoint"));
  o.push_back("entryType", layers_domain_value(n, "entryType"));
  o.push_back("sourceProject", layers_opt(n.source_project));
}

// Appends in the order the keys appear in the answer, so callers run it first on a new object and
// add their own members afterwards.
void layers_head(json::Object& o, const AppNode& n) {
  o.push_back("id", json::Value(n.id));
  o.push_back("name", json::Value(n.name));
  o.push_back("summary", json::Value(n.summary));
  o.push_back("tags", layers_tags(n.tags));
  o.push_back("complexity", layers_opt(n.complexity));
}

// The folder of a path: its pieces (blank and "." dropped) but the last,
// or "." for a file at the top.
std::string layers_parent_folder(std::string_view path) {
  // Splits by hand and works on pieces, so odd spellings of one folder meet: "src//./ui/a.ts"
  // gives src, ui, a.ts and so "src/ui". A leading slash is lost as well, and ".." is kept as an
  // ordinary piece.
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    std::string_view p = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!p.empty() && p != ".") pieces.push_back(p);
    // The check comes after the piece was stored, because the last piece has no slash behind it.
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // Covers a bare file name and also a path with no usable piece at all, such as an empty one.
  if (pieces.size() <= 1) return ".";
  std::string out;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (i) out += '/';
    out += pieces[i];
  }
  return out;
}

}  // namespace

// Puts the layer list, the edges between layers and the number of layer-less nodes into one
// answer. A failed resolve is passed on as the error. A resolve that succeeds without an id means
// there is no generation to show, and then the same keys come back empty.
Answer<json::Value> layers_view(Conn& c, std::optional<std::int64_t> asked) {
  auto chosen = resolve_generation(c, asked);
  if (!chosen) return fail_with(std::move(chosen.error()));
  json::Object out;
  if (!*chosen) {
    out.push_back("generation", json::Value());
    out.push_back("layers", json::Value(json::Array()));
    out.push_back("edges", json::Value(json::Array()));
    out.push_back("unassigned", json::Value(0));
    return json::Value(std::move(out));
  }
  const std::int64_t g = **chosen;
  auto layers = layer_list(c, g);
  if (!layers) return fail_with(std::move(layers.error()));
  // Edges whose two ends sit in different layers, per layer pair.
  json::Array edges;
  // The pair is directed: edges from core to ui and edges from ui to core are two rows with their
  // own counts. Edges inside one layer, or with an end in no layer, are left out. The busiest
  // pairs come first and the layer ids settle ties.
  auto st = generation_rows(
      c,
      "SELECT s.layer, d.layer, count(*), group_concat(DISTINCT e.type) FROM app_edge e JOIN app_node s ON s.generation "
      "= e.generation AND s.id = e.src JOIN app_node d ON d.generation = e.generation AND d.id = e.dst WHERE "
      "e.generation = ?1 AND s.layer IS NOT NULL AND d.layer IS NOT NULL AND s.layer != d.layer GROUP BY s.layer, "
      "d.layer ORDER BY count(*) DESC, s.layer, d.layer",
      g, [&](Stmt& s) -> Answer<void> {
        std::vector<std::string> types;
        const std::string all = s.text(3);
        // Splits the text that group_concat joined with commas: "calls,imports" gives two types.
        // For the last one comma is npos, and the huge length that results is cut by substr to the
        // end of the text. A type name with a comma in it would be torn apart.
        for (std::size_t at = 0;;) {
          const std::size_t comma = all.find(',', at);
          types.push_back(all.substr(at, comma - at));
          if (comma == std::string::npos) break;
          at = comma + 1;
        }
        // SQLite does not promise an order for the joined types, so they are sorted to keep the
        // answer stable.
        std::sort(types.begin(), types.end());
        json::Object e;
        e.push_back("from", json::Value(s.text(0)));
        e.push_back("to", json::Value(s.text(1)));
        e.push_back("count", json::Value(static_cast<long long>(s.int64(2))));
        e.push_back("types", layers_tags(types));
        edges.push_back(json::Value(std::move(e)));
        return {};
      });
  if (!st) return fail_with(std::move(st.error()));
  long long unassigned = 0;
  auto un = generation_rows(c, "SELECT count(*) FROM app_node WHERE generation = ?1 AND retired = 0 AND layer IS NULL", g,
                        [&](Stmt& s) -> Answer<void> {
                          unassigned = static_cast<long long>(s.int64(0));
                          return {};
                        });
  if (!un) return fail_with(std::move(un.error()));
  out.push_back("generation", layers_gen(g));
  out.push_back("layers", std::move(*layers));
  out.push_back("edges", json::Value(std::move(edges)));
  out.push_back("unassigned", json::Value(unassigned));
  return json::Value(std::move(out));
}

// Loads the domain, flow and step nodes, then joins them in memory through flow_step and
// contains_flow edges. The result nests steps in flows and flows in domains, with leftover flows
// and cross-domain edges beside them.
Answer<json::Value> flows_view(Conn& c, std::optional<std::int64_t> asked) {
  auto chosen = resolve_generation(c, asked);
  if (!chosen) return fail_with(std::move(chosen.error()));
  json::Object out;
  auto counts = [](std::size_t d, std::size_t f, std::size_t s) {
    json::Object o;
    o.push_back("domains", json::Value(static_cast<unsigned long long>(d)));
    o.push_back("flows", json::Value(static_cast<unsigned long long>(f)));
    o.push_back("steps", json::Value(static_cast<unsigned long long>(s)));
    return json::Value(std::move(o));
  };
  if (!*chosen) {
    out.push_back("generation", json::Value());
    out.push_back("domains", json::Value(json::Array()));
    out.push_back("unassignedFlows", json::Value(json::Array()));
    out.push_back("crossDomain", json::Value(json::Array()));
    out.push_back("counts", counts(0, 0, 0));
    return json::Value(std::move(out));
  }
  const std::int64_t g = **chosen;
  auto domains = nodes_of_type(c, g, "domain");
  if (!domains) return fail_with(std::move(domains.error()));
  auto flows = nodes_of_type(c, g, "flow");
  if (!flows) return fail_with(std::move(flows.error()));
  auto steps = nodes_of_type(c, g, "step");
  if (!steps) return fail_with(std::move(steps.error()));
  // These maps, and the entries and contained lists below, point into the vectors just loaded. The
  // vectors must not grow, shrink or be moved from until the answer is built.
  std::unordered_map<std::string, const AppNode*> step_by_id, flow_by_id;
  for (const auto& s : *steps) step_by_id.emplace(s.id, &s);
  for (const auto& f : *flows) flow_by_id.emplace(f.id, &f);

  struct Entry {
    double sort = 0;  // the step's own order, else the edge weight
    std::int64_t ord = 0;
    const AppNode* step = nullptr;
  };
  std::unordered_map<std::string, std::vector<Entry>> entries;
  auto flow_steps = layers_edges_of_type(c, g, "flow_step");
  if (!flow_steps) return fail_with(std::move(flow_steps.error()));
  // Edges that do not end in a loaded step are skipped. The source is not checked here: a group
  // whose key is not a flow's id is simply not looked up later.
  for (const auto& e : *flow_steps) {
    auto it = step_by_id.find(e.dst);
    if (it == step_by_id.end()) continue;
    const json::Value* order = it->second->meta.find("order");
    // The edge weight is the fallback. A numeric "order" in the step's own metadata replaces it; a
    // missing one, or one given as text, does not.
    double sort = e.weight;
    if (double d; order && order->is_number() && order->get_f64(d)) sort = d;
    entries[e.src].push_back({sort, e.ord, it->second});
  }
  std::unordered_map<std::string, std::vector<const AppNode*>> contained;
  std::set<std::string> assigned;
  auto contains = layers_edges_of_type(c, g, "contains_flow");
  if (!contains) return fail_with(std::move(contains.error()));
  // A flow named by edges from two domains is added to both lists, while the set holds its id
  // once.
  for (const auto& e : *contains) {
    auto it = flow_by_id.find(e.dst);
    if (it == flow_by_id.end()) continue;
    contained[e.src].push_back(it->second);
    assigned.insert(e.dst);
  }
  // Can run more than once for the same flow, so it copies the entry list before sorting it and
  // leaves the shared maps as they were.
  auto flow_item = [&](const AppNode& f) {
    json::Object o;
    layers_head(o, f);
    layers_entry(o, f);
    std::vector<Entry> list = entries.contains(f.id) ? entries[f.id] : std::vector<Entry>();
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
      // Equal sort values fall back to the edge's ord and then to the step id, so ties do not
      // depend on how the edges were read.
      if (a.sort != b.sort) return a.sort < b.sort;
      if (a.ord != b.ord) return a.ord < b.ord;
      return a.step->id < b.step->id;
    });
    json::Array step_items;
    long long order = 0;
    for (const Entry& en : list) {
      const AppNode& s = *en.step;
      json::Object si;
      si.push_back("id", json::Value(s.id));
      si.push_back("name", json::Value(s.name));
      si.push_back("summary", json::Value(s.summary));
      // Numbers the steps afresh from 1 after sorting: sort values 10, 20 and 20 are shown as 1, 2
      // and 3. The stored values themselves do not appear in the answer.
      si.push_back("order", json::Value(++order));
      si.push_back("filePath", layers_opt(s.file_path));
      si.push_back("lineRange", s.line_range ? json::Value(json::Array{json::Value(static_cast<long long>(s.line_range->first)),
                                                                        json::Value(static_cast<long long>(s.line_range->second))})
                                             : json::Value());
      si.push_back("complexity", layers_opt(s.complexity));
      si.push_back("tags", layers_tags(s.tags));
      si.push_back("sourceProject", layers_opt(s.source_project));
      step_items.push_back(json::Value(std::move(si)));
    }
    o.push_back("steps", json::Value(std::move(step_items)));
    return json::Value(std::move(o));
  };
  json::Array domain_items;
  for (const auto& d : *domains) {
    json::Object o;
    layers_head(o, d);
    o.push_back("entities", layers_domain_list(d, "entities"));
    o.push_back("businessRules", layers_domain_list(d, "businessRules"));
    o.push_back("crossDomainInteractions", layers_domain_list(d, "crossDomainInteractions"));
    layers_entry(o, d);
    json::Array fl;
    if (auto it = contained.find(d.id); it != contained.end())
      for (const AppNode* f : it->second) fl.push_back(flow_item(*f));
    o.push_back("flows", json::Value(std::move(fl)));
    domain_items.push_back(json::Value(std::move(o)));
  }
  json::Array unassigned;
  // Flows that no contains_flow edge named get the same item shape as those inside a domain.
  for (const auto& f : *flows)
    if (!assigned.contains(f.id)) unassigned.push_back(flow_item(f));
  auto cross = layers_edges_of_type(c, g, "cross_domain");
  if (!cross) return fail_with(std::move(cross.error()));
  json::Array cross_items;
  for (const auto& e : *cross) {
    json::Object o;
    o.push_back("from", json::Value(e.src));
    o.push_back("to", json::Value(e.dst));
    o.push_back("description", layers_opt(e.description));
    // JSON has no notation for infinity or NaN, so such a weight is written as null.
    o.push_back("weight", std::isfinite(e.weight) ? json::Value(e.weight) : json::Value());
    cross_items.push_back(json::Value(std::move(o)));
  }
  out.push_back("generation", layers_gen(g));
  out.push_back("domains", json::Value(std::move(domain_items)));
  out.push_back("unassignedFlows", json::Value(std::move(unassigned)));
  out.push_back("crossDomain", json::Value(std::move(cross_items)));
  // Counts the loaded nodes, not the nested output: a flow shown under two domains counts once,
  // and a step that belongs to no flow still counts.
  out.push_back("counts", counts(domains->size(), flows->size(), steps->size()));
  return json::Value(std::move(out));
}

// Reads the tour steps first and then looks up each node id they name, splitting the ids into
// nodes that can be shown and ids that are missing.
Answer<json::Value> tour_view(Conn& c, std::optional<std::int64_t> asked) {
  auto chosen = resolve_generation(c, asked);
  if (!chosen) return fail_with(std::move(chosen.error()));
  json::Object out;
  if (!*chosen) {
    out.push_back("generation", json::Value());
    out.push_back("steps", json::Value(json::Array()));
    out.push_back("count", json::Value(0));
    return json::Value(std::move(out));
  }
  const std::int64_t g = **chosen;
  struct Step {
    std::int64_t ord;
    std::string title, description, node_ids;
    std::optional<std::string> lesson;
  };
  std::vector<Step> rows;
  auto r = generation_rows(c, "SELECT ord, title, description, node_ids, language_lesson FROM app_tour WHERE generation = ?1 ORDER BY ord",
                       g, [&](Stmt& s) -> Answer<void> {
                         rows.push_back({s.int64(0), s.text(1), s.text(2), s.text(3), s.opt_text(4)});
                         return {};
                       });
  if (!r) return fail_with(std::move(r.error()));
  // Prepared once and reused for each id of each step.
  auto look = c.prepare("SELECT name, type, retired FROM app_node WHERE generation = ?1 AND id = ?2");
  if (!look) return fail_with(ApiError::from_sqlite(look.error()));
  json::Array steps;
  for (const Step& s : rows) {
    std::vector<std::string> ids;
    // A node_ids text that does not parse, or is not a list of strings, leaves ids empty. The step
    // is then still listed, with no nodes and nothing missing.
    if (auto v = json::parse(s.node_ids))
      if (auto list = json::from_value<std::vector<std::string>>(*v)) ids = std::move(*list);
    json::Array nodes, missing;
    for (const auto& id : ids) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset has to come first.
      look->reset();
      look->bind(1, g).bind(2, id);
      auto row = look->step();
      if (!row) return fail_with(ApiError::from_sqlite(row.error()));
      // A retired node counts as missing, just like an id without a row. The row test must stay on
      // the left, as the column can be read only when there is a row.
      if (!*row || look->int64(2) != 0) {
        missing.push_back(json::Value(id));
        continue;
      }
      nodes.push_back(json::Value(json::Object{
          {"id", json::Value(id)}, {"name", json::Value(look->text(0))}, {"type", json::Value(look->text(1))}}));
    }
    json::Object o;
    o.push_back("order", json::Value(static_cast<long long>(s.ord)));
    o.push_back("title", json::Value(s.title));
    o.push_back("description", json::Value(s.description));
    o.push_back("languageLesson", layers_opt(s.lesson));
    o.push_back("nodes", json::Value(std::move(nodes)));
    o.push_back("missing", json::Value(std::move(missing)));
    steps.push_back(json::Value(std::move(o)));
  }
  // Taken before steps is moved into the answer on the next lines; afterwards its size would no
  // longer be reliable.
  const auto count = static_cast<unsigned long long>(steps.size());
  out.push_back("generation", layers_gen(g));
  out.push_back("steps", json::Value(std::move(steps)));
  out.push_back("count", json::Value(count));
  return json::Value(std::move(out));
}

// Groups the file-like nodes by layer and folder, hangs the folders on the layer list, and adds
// the nodes that carry a feature id. Without a generation "unassigned" is null, while otherwise it
// is an array.
Answer<json::Value> features_view(Conn& c, std::optional<std::int64_t> asked) {
  constexpr std::size_t kFilesPerFolder = 100;
  auto chosen = resolve_generation(c, asked);
  if (!chosen) return fail_with(std::move(chosen.error()));
  json::Object out;
  if (!*chosen) {
    out.push_back("generation", json::Value());
    out.push_back("layers", json::Value(json::Array()));
    out.push_back("unassigned", json::Value());
    out.push_back("featureNodes", json::Value(json::Array()));
    return json::Value(std::move(out));
  }
  const std::int64_t g = **chosen;
  auto layers = layer_list(c, g);
  if (!layers) return fail_with(std::move(layers.error()));
  struct Folder {
    std::size_t count = 0;
    json::Array files;
  };
  // Layer (none: the layer-less group) -> folder -> files, folders in byte order.
  std::map<std::optional<std::string>, std::map<std::string, Folder>> groups;
  // The order by path decides which files survive the cap: the first hundred of each folder.
  auto r = generation_rows(
      c,
      "SELECT id, name, type, file_path, layer, complexity, summary, source_project FROM app_node WHERE generation = ?1 "
      "AND retired = 0 AND file_path IS NOT NULL AND type IN "
      "('file','config','document','pipeline','schema','resource','module') ORDER BY file_path, id",
      g, [&](Stmt& s) -> Answer<void> {
        const std::string path = s.text(3);
        Folder& f = groups[s.opt_text(4)][layers_parent_folder(path)];
        // Counted before the cap is tested, so the total stays true: a folder of 130 files reports
        // count 130 with 100 files listed.
        ++f.count;
        if (f.files.size() < kFilesPerFolder) {
          json::Object o;
          o.push_back("id", json::Value(s.text(0)));
          o.push_back("name", json::Value(s.text(1)));
          o.push_back("type", json::Value(s.text(2)));
          o.push_back("filePath", json::Value(path));
          o.push_back("complexity", layers_opt(s.opt_text(5)));
          o.push_back("summary", json::Value(s.text(6)));
          o.push_back("sourceProject", layers_opt(s.opt_text(7)));
          f.files.push_back(json::Value(std::move(o)));
        }
        return {};
      });
  if (!r) return fail_with(std::move(r.error()));
  auto folder_items = [](std::map<std::string, Folder>& folders, json::Array& into) {
    for (auto& [name, f] : folders) {
      json::Object o;
      o.push_back("folder", json::Value(name));
      o.push_back("count", json::Value(static_cast<unsigned long long>(f.count)));
      // Compares the sizes before the next line moves the files away; in the other order a full
      // folder could look truncated.
      o.push_back("filesTruncated", json::Value(f.files.size() < f.count));
      o.push_back("files", json::Value(std::move(f.files)));
      into.push_back(json::Value(std::move(o)));
    }
  };
  json::Array layer_items;
  for (const json::Value& l : layers->as_array()) {
    // Works on a copy of the layer's object, so the members from layer_list stay in front and
    // "folders" is added last. A layer without files gets an empty list.
    json::Object o = l.as_object();
    json::Array folders;
    const std::optional<std::string> id(*l.find("id")->get_string());
    if (auto it = groups.find(id); it != groups.end()) {
      folder_items(it->second, folders);
      // Taking out each group that found its layer is what leaves the unassigned ones behind for
      // the loop further down.
      groups.erase(it);
    }
    o.push_back("folders", json::Value(std::move(folders)));
    layer_items.push_back(json::Value(std::move(o)));
  }
  // The layer-less files first (the map's first key), then those of layer
  // ids without a layer row.
  json::Array unassigned;
  // The groups are flattened into one list, so a folder name can appear twice, for example "src"
  // from the layer-less files and "src" from an unknown layer id.
  for (auto& [_, folders] : groups) folder_items(folders, unassigned);
  json::Array feature_nodes;
  auto fr = generation_rows(
      c,
      "SELECT id, name, type, layer, file_path, json_extract(meta, '$.featureId') FROM app_node WHERE generation = ?1 AND "
      "retired = 0 AND json_extract(meta, '$.featureId') IS NOT NULL ORDER BY json_extract(meta, '$.featureId'), id",
      g, [&](Stmt& s) -> Answer<void> {
        // json_extract also returns numbers, and reading one as text would hide that. A feature id
        // that is not text fails the view and names the node.
        if (sqlite3_column_type(s.raw(), 5) != SQLITE_TEXT)
          return fail_with(ApiError::internal("sqlite: the feature id of '" + s.text(0) + "' is not text"));
        json::Object o;
        o.push_back("id", json::Value(s.text(0)));
        o.push_back("name", json::Value(s.text(1)));
        o.push_back("type", json::Value(s.text(2)));
        o.push_back("layer", layers_opt(s.opt_text(3)));
        o.push_back("filePath", layers_opt(s.opt_text(4)));
        o.push_back("featureId", json::Value(s.text(5)));
        feature_nodes.push_back(json::Value(std::move(o)));
        return {};
      });
  if (!fr) return fail_with(std::move(fr.error()));
  out.push_back("generation", layers_gen(g));
  out.push_back("layers", json::Value(std::move(layer_items)));
  out.push_back("unassigned", json::Value(std::move(unassigned)));
  out.push_back("featureNodes", json::Value(std::move(feature_nodes)));
  return json::Value(std::move(out));
}

}  // namespace rez::app_graph
