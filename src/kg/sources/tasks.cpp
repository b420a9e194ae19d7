/*
 * Loads the project's tasks and stored edges, then works in two passes. The first maps each kept
 * task's id to its node id; the second builds nodes, chunks and edges, so a parent is found
 * wherever it stands in the list. Dependencies between tasks come last, through the same map. If
 * either load fails, its error is returned and no batch is built.
 */
#include "kg/sources/tasks.hpp"

#include <cmath>

#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "project/collections/load.hpp"

namespace rez::sources {

namespace {

// The node an evidence ref names, or none.
std::optional<std::string> tasks_evidence_target(const std::string& ref) {
  // Tested first, because a bare hash has neither slash nor dot and would be dropped below.
  // "src/a.cpp" becomes "file:src/a.cpp", while a plain word such as "done" names no node.
  if (is_commit_hash(ref)) return "commit:" + ref;
  if (ref.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
  if (ref.find('/') == std::string::npos && ref.find('.') == std::string::npos) return std::nullopt;
  return "file:" + ref;
}

bool tasks_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

Result<SourceOutput> TasksSource::collect(const SourceContext& cx) const {
  auto loaded = collections::load_tasks_cached(cx.root, cx.project_id);
  if (!loaded) return fail(loaded.error());
  auto edges = collections::load_edges(cx.root, cx.project_id);
  if (!edges) return fail(edges.error());
  const std::string project_node = "project:" + cx.project_id;
  const std::string at = time::now_rfc3339();

  // These point into the records that loaded holds, so loaded must outlive the loop below.
  std::vector<const v2_tasks::Task*> tasks;
  std::unordered_map<std::string, std::string> node_of;
  for (const auto& rec : **loaded) {
    // Skipped tasks stay out of node_of too, so a parent or dependency link to a question gives no
    // edge.
    if (rec->task.kind == "question") continue;
    tasks.push_back(&rec->task);
    node_of[rec->task.id] = task_node_id(rec->task);
  }
  auto lookup = [&](const std::optional<std::string>& id) -> const std::string* {
    if (!id) return nullptr;
    auto it = node_of.find(*id);
    return it == node_of.end() ? nullptr : &it->second;
  };

  model::Batch b;
  for (const auto* t : tasks) {
    const std::string kind = task_kind(*t);
    // Must match what task_node_id put in node_of, or parent and dependency edges would miss this
    // node.
    const std::string nid = kind + ":" + t->id;
    const std::string title = tasks_blank(t->title) ? t->id : t->title;
    const std::string* parent = lookup(t->parent);

    json::Object props;
    if (t->priority) props.push_back("priority", *t->priority);
    if (t->qa_verdict) props.push_back("qaVerdict", *t->qa_verdict);
    if (t->review) props.push_back("review", json::to_value(*t->review));
    if (!t->evidence.empty()) props.push_back("evidence", json::to_value(t->evidence));
    if (t->external_ref) props.push_back("externalRef", json::to_value(*t->external_ref));
    if (!t->checklist.empty()) props.push_back("checklist", json::to_value(t->checklist));
    if (parent) props.push_back("parent", *parent);
    // JSON has no NaN or infinity, so a non-finite estimate is kept as null; an absent one leaves
    // the key out.
    if (t->estimate) props.push_back("estimate", std::isfinite(*t->estimate) ? json::Value(*t->estimate) : json::Value());
    if (!t->labels.empty()) props.push_back("labels", json::to_value(t->labels));

    model::Node n;
    n.id = nid;
    n.kind = kind;
    n.title = title;
    n.summary = t->body.value_or("");
    n.status = t->status;
    n.props = std::move(props);
    n.source = "tasks";
    n.origin = origin_of("task", t->id);
    n.updated_at = t->updated_at.value_or(at);
    b.nodes.push_back(std::move(n));

    std::string text = chunk_header(kind, title) + title + "\n";
    if (t->body) text += *t->body + "\n";
    for (const auto& item : t->checklist) text += item.text + "\n";
    b.chunks.push_back(node_chunk(nid, 0, std::move(text)));

    b.edges.push_back(plain_edge(nid, project_node, "part_of", "tasks"));
    // Written while handling the child but pointing from parent to child.
    if (parent) b.edges.push_back(plain_edge(*parent, nid, "parent_of", "tasks"));
    // The "step:" prefix matches the ids the spec source gives its step nodes. Unlike the parent,
    // the step id isn't looked up here, so the edge is added whether or not that step exists.
    if (t->step_id) b.edges.push_back(plain_edge(nid, "step:" + *t->step_id, "implements", "tasks"));
    if (t->prd) b.edges.push_back(plain_edge(nid, "prd:" + *t->prd, "specifies", "tasks"));
    for (const auto& ev : t->evidence)
      if (auto to = tasks_evidence_target(ev.ref)) b.edges.push_back(plain_edge(nid, *to, "evidence_of", "tasks"));
  }
  for (const auto& e : edges->doc.edges) {
    // Only dependencies inside this project count, and both ends must be in node_of, so one naming
    // an unknown task is dropped without an error.
    if (e.type != "depends_on" || e.to_project) continue;
    auto from = node_of.find(e.from);
    auto to = node_of.find(e.to);
    if (from == node_of.end() || to == node_of.end()) continue;
    b.edges.push_back(plain_edge(from->second, to->second, "depends_on", "tasks"));
  }
  return complete_output(std::move(b), "tasks", at);
}

}  // namespace rez::sources
