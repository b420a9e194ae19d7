/*
 * Turns a project's feature records into graph data: a node, a text chunk and a set of edges for
 * each record. collect works in two passes: the first fills lookups by record id for node ids and
 * kinds, the second builds the output, so a record can refer to one that comes later in the list.
 * Parent and realizes edges are drawn only to records that were loaded, while edges to tasks,
 * documents, commits and code are drawn from the reference alone. A realizes link that cannot be
 * drawn becomes a warning and does not fail the run.
 */
#include "planning/feature_graph/kg_source.hpp"

#include <unordered_map>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "planning/features/readers.hpp"
#include "project/collections/feature_spec.hpp"
#include "planning/features/tree.hpp"
#include "project/collections/load.hpp"
#include "project/collections/presets.hpp"
#include "v2/project_records/records.hpp"

namespace rez::sources {

namespace {

constexpr std::string_view SOURCE_FEATURES = "features";

// The kind is part of the node id, so a record whose kind changes becomes a different node. Edges
// must take ids from here or from node_of to meet their node.
std::string node_id_features(const json::Value& record) {
  return features::node_kind(record) + ":" + std::string(features::record_id(record));
}

// The given props replace whatever plain_edge set, also when they are left empty.
model::Edge edge_features(std::string from, std::string to, std::string rel, json::Object props = {}) {
  model::Edge e = plain_edge(std::move(from), std::move(to), std::move(rel), SOURCE_FEATURES);
  e.props = std::move(props);
  return e;
}

// A part's code: the symbol when the graph holds it, else the file, else
// the document, else the file all the same.
std::string code_target_features(const SourceContext& cx, const std::string& ref) {
  // has_node may be unset. Nothing is known then, and each reference falls through to its file.
  auto known = [&](const std::string& id) { return cx.has_node && cx.has_node(id); };
  // For "src/a.cpp#run" the symbol is tried with the whole reference; after that the part behind
  // the hash is dropped, and file:src/a.cpp and doc:src/a.cpp are tried in turn.
  if (ref.find('#') != std::string::npos && known("symbol:" + ref)) return "symbol:" + ref;
  const std::string path = features::split_hash(ref).first;
  if (known("file:" + path)) return "file:" + path;
  if (known("doc:" + path)) return "doc:" + path;
  return "file:" + path;
}

// Looks at the first letter alone, and only in lower case: "area" takes "an", "page" takes "a",
// and an empty kind takes "a".
std::string article_features(std::string_view kind) {
  return !kind.empty() && std::string_view("aeiou").find(kind.front()) != std::string_view::npos ? "an" : "a";
}

}  // namespace

// Asks the collections that come out of resolving the project's type, not the project's own list
// by itself. Without a project the source does not apply.
bool FeaturesSource::applies(const SourceContext& cx) const {
  if (!cx.project) return false;
  for (const project::CollectionSpec& c : layout::resolve_preset(*cx.project, cx.project->meta.project_type).collections)
    if (c.id == features::COLLECTION) return true;
  return false;
}

Result<SourceOutput> FeaturesSource::collect(const SourceContext& cx) const {
  auto loaded = features::load_records(cx.root, cx.project_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::vector<json::Value>& records = *loaded;
  // Worked out over all records at once, before any node is built.
  const auto status = features::status_index(records);
  const TaskKindIndex task_kinds = load_task_kinds(cx);
  std::unordered_map<std::string, std::string> task_titles;
  // Tasks that fail to load are no error: the chunks just lack their task titles.
  if (auto tasks = collections::load_tasks_cached(cx.root, cx.project_id))
    for (const auto& t : **tasks) task_titles.emplace(t->task.id, t->task.title);
  // Both maps are filled together and so hold the same ids. With a repeated id, emplace keeps the
  // first record's entry in each.
  std::unordered_map<std::string, std::string> node_of, kind_of;
  for (const json::Value& r : records) {
    const std::string id(features::record_id(r));
    node_of.emplace(id, node_id_features(r));
    kind_of.emplace(id, features::node_kind(r));
  }
  const std::string project_node = "project:" + cx.project_id;
  const std::string at = time::now_rfc3339();
  // The prefix comes from the task's kind in the index, so the edge names the task's node under
  // that kind.
  auto task_node = [&](const std::string& id) { return task_kind_of(task_kinds, id) + ":" + id; };

  model::Batch b;
  std::vector<std::string> warnings;
  for (const json::Value& r : records) {
    const std::string id(features::record_id(r));
    const std::string kind = features::node_kind(r);
    const std::string nid = node_of.at(id);
    const json::Value* title_value = r.find("title");
    const std::string title = title_value && title_value->is_string() ? title_value->as_string() : std::string();
    const json::Value* summary_value = features::field(r, "summary");
    const std::string summary = summary_value && summary_value->is_string() ? summary_value->as_string() : std::string();
    // A parent that is not among the loaded records is dropped without a warning: the node gets
    // neither the edge nor the parent prop.
    std::optional<std::string> parent;
    if (auto p = features::node_parent(r); p && node_of.contains(*p)) parent = node_of.at(*p);

    json::Object props;
    for (std::string_view name : {"route", "source", "key", "confidence"})
      if (const json::Value* v = features::field(r, name); v && !v->is_null()) props.push_back(std::string(name), *v);
    if (features::is_locked(r)) props.push_back("locked", true);
    if (parent) props.push_back("parent", *parent);

    model::Node n;
    n.id = nid;
    n.kind = kind;
    n.title = title;
    n.summary = summary;
    const auto st = status.find(id);
    // The index goes first; the record's own status is used only when the index has no entry for
    // the id.
    n.status = st != status.end() ? st->second.status : features::node_status(r);
    n.props = std::move(props);
    n.source = std::string(SOURCE_FEATURES);
    n.origin = json::Value(json::Object{{"kind", "record"}, {"collection", "features"}, {"id", id}});
    const json::Value* updated = r.find("updatedAt");
    n.updated_at = updated && updated->is_string() ? updated->as_string() : std::string();
    b.nodes.push_back(std::move(n));

    // The chunk: what the feature is, where it lives and the work on it.
    std::string text = chunk_header(kind, title) + title;
    if (const std::string_view s = text::trim(summary); !s.empty()) text.append("\n").append(s);
    if (const json::Value* route = features::field(r, "route"); route && route->is_string() && !route->as_string().empty())
      text.append("\nroute: ").append(route->as_string());
    // Gives one line for each group that has references, such as "backend: a.cpp, b.cpp". Parts
    // without a string ref are passed over, and a group left empty adds no line.
    for (std::string_view group : {"backend", "frontend", "data", "jobs"}) {
      std::vector<std::string> refs;
      for (const json::Object& part : features::node_parts_of(r, group))
        if (const json::Value* ref = part.find("ref"); ref && ref->is_string()) refs.push_back(ref->as_string());
      if (!refs.empty()) text.append("\n").append(group).append(": ").append(text::join(refs, ", "));
    }
    std::vector<std::string> titles;
    // A task with no known title is missing from this text only; the built_by edges below do not
    // depend on titles.
    for (const std::string& t : features::node_tasks(r))
      if (auto it = task_titles.find(t); it != task_titles.end()) titles.push_back(it->second);
    if (!titles.empty()) text.append("\ntasks: ").append(text::join(titles, "; "));
    b.chunks.push_back(node_chunk(nid, 0, std::move(text)));

    // Each record hangs on the project directly, also when it has a parent.
    b.edges.push_back(edge_features(nid, project_node, "part_of"));
    // This edge runs from the parent to this record, and the record's own kind picks the relation.
    if (parent) b.edges.push_back(edge_features(*parent, nid, features::child_relation(kind)));
    for (const std::string& t : features::string_list(features::field(r, "tasks")))
      b.edges.push_back(edge_features(nid, task_node(t), "built_by"));
    for (const std::string& p : features::string_list(features::field(r, "prd")))
      b.edges.push_back(edge_features(nid, "prd:" + p, "specified_by"));
    for (const std::string& c : features::string_list(features::field(r, "commits")))
      b.edges.push_back(edge_features(nid, "commit:" + c, "shipped_in"));
    for (std::string_view group : {"backend", "frontend", "data", "jobs"})
      for (const json::Object& part : features::node_parts_of(r, group)) {
        const json::Value* ref = part.find("ref");
        // The edges below are built from the ref, so a part without one also loses its tasks and
        // prd entries.
        if (!ref || !ref->is_string()) continue;
        const std::string& rf = ref->as_string();
        b.edges.push_back(edge_features(nid, code_target_features(cx, rf), "implemented_in", json::Object{{"part", group}}));
        // The part and ref props tell work on one part from work on the whole record. A task
        // listed in both places gives two edges with different props.
        for (const std::string& t : features::string_list(part.find("tasks")))
          b.edges.push_back(edge_features(nid, task_node(t), "built_by", json::Object{{"part", group}, {"ref", rf}}));
        for (const std::string& p : features::string_list(part.find("prd")))
          b.edges.push_back(edge_features(nid, "prd:" + p, "specified_by", json::Object{{"part", group}, {"ref", rf}}));
      }
    // Only a loaded record that is a place gets the edge. The two warnings keep an unknown id
    // apart from a record of the wrong kind. node_of.at finds its entry because kind_of has the
    // same ids.
    for (const std::string& target : features::string_list(features::field(r, "realizes"))) {
      const auto k = kind_of.find(target);
      if (k == kind_of.end()) {
        warnings.push_back(id + " realizes '" + target + "', which is not a feature record: no realizes edge");
      } else if (features::is_place(k->second)) {
        b.edges.push_back(edge_features(nid, node_of.at(target), "realizes"));
      } else {
        warnings.push_back(id + " realizes '" + target + "', which is " + article_features(k->second) + " " + k->second +
                           ", not a place: no realizes edge");
      }
    }
    // The edge starts at the person and ends at this record. An owner without a string id is
    // skipped, and share is copied as it stands when it is there.
    if (const json::Value* owners = features::field(r, "owners"); owners && owners->is_array())
      for (const json::Value& o : owners->as_array()) {
        const json::Value* who = o.is_object() ? o.find("id") : nullptr;
        if (!who || !who->is_string()) continue;
        json::Object props_owner;
        if (const json::Value* share = o.find("share")) props_owner.push_back("share", *share);
        b.edges.push_back(edge_features("person:" + who->as_string(), nid, "changed", std::move(props_owner)));
      }
  }
  // The batch is moved away here, so nothing can be added to it later; the warnings travel beside
  // it and are set on the finished output.
  SourceOutput out = complete_output(std::move(b), SOURCE_FEATURES, at);
  out.warnings = std::move(warnings);
  return out;
}

// One instance, built on the first call and kept until the program ends, so callers may hold on to
// the reference.
const Source& features_source() {
  static const FeaturesSource source;
  return source;
}

}  // namespace rez::sources
