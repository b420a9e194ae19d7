/*
 * Decides whether a link or a target string points at something that exists in a project, and
 * words each refusal so the caller learns what would have been accepted. For a record, both
 * check_link and check_target load the project, take its served specs and let
 * collection_for_record_id turn the id's prefix into the collection name that the record lookup
 * needs. read_links parses a whole set of links and passes them one by one through check_link. The
 * code keeps no state of its own between calls.
 */
#include "project/collections/targets.hpp"

#include <array>

#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/collections/task_fields.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"

namespace rez::collections {

std::optional<std::string> collection_for_record_id(const std::vector<project::CollectionSpec>& declared,
                                                    std::string_view id) {
  // The prefix and the collection name can differ: bq_001 gives "brainstorm" and tech_2 gives
  // "technology". This table is tried before the declared collections, so an id starting with
  // task_ resolves to tasks even if a declared name also begins it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> builtins = {{
      {"tech_", "technology"},
      {"task_", "tasks"},
      {"scope_", "scope"},
      {"prd_", "prd"},
      {"bq_", "brainstorm"},
      {"edge_", "outline_edges"},
  }};
  for (const auto& [prefix, name] : builtins)
    if (id.starts_with(prefix)) return std::string(name);
  const project::CollectionSpec* best = nullptr;
  // The size test comes first so that reading the character after the name stays in range, and the
  // underscore test keeps "risk" from claiming riskier_001. With "risk" and "risk_log" both
  // declared, risk_log_001 matches both, at lengths 4 and 8, and goes to risk_log.
  for (const auto& s : declared)
    if (id.size() > s.id.size() && id.starts_with(s.id) && id[s.id.size()] == '_' &&
        (!best || s.id.size() > best->id.size()))
      best = &s;
  if (!best) return std::nullopt;
  return best->id;
}

namespace {

// The document a link names: the path it carries (a "doc" link without one
// names the empty path, which is no document), else the rest of a "doc:" id.
std::optional<std::string> linked_document(const project::Link& l) {
  // A path wins over the kind and the id. With neither path nor kind, doc:notes/a.md gives
  // notes/a.md, and nullopt sends check_link on to the record lookup.
  if (l.path) return *l.path;
  if (l.kind && *l.kind == "doc") return std::string();
  if (l.id.starts_with("doc:")) return l.id.substr(4);
  return std::nullopt;
}

}  // namespace

RecordResult<void> check_link(const std::filesystem::path& root, std::string_view pid,
                              std::optional<std::string_view> own_id, const project::Link& l) {
  const std::string where = "link " + l.rel + " → '" + l.id + "': ";
  // The lookups below run in this project, which is the linking record's own unless the link names
  // another. Only a named one needs the existence check that follows.
  const std::string project = l.project_id.value_or(std::string(pid));
  if (l.project_id) {
    auto there = project::exists(root, project);
    if (!there) return std::unexpected(store_error(there.error().message));
    if (!*there)
      return std::unexpected(
          bad_request(where + "no project '" + project + "' — projectId names the project the target lives in"));
  }
  if (!l.project_id && own_id && l.id == *own_id)
    return std::unexpected(bad_request("a " + l.rel + " link cannot point at the item itself ('" + l.id + "')"));
  if (const auto doc = linked_document(l)) {
    // Read as the artifact reader reads: under the project's folder only,
    // no link followed; one byte is enough to know the file is there.
    if (project::read_artifact_capped(root, project, *doc, 0)) return {};
    return std::unexpected(bad_request("link " + l.rel + " → document '" + *doc + "': project '" + project +
                                       "' has no document at that path — GET /api/projects/" + project +
                                       "/artifacts lists its documents (for a plan, rez_plan_drift names the paths "
                                       "that changed)"));
  }
  // A link to the project itself is settled here, before the project has to be loaded.
  if (l.id == project) return {};
  auto p = project::get(root, project);
  if (!p) return std::unexpected(store_error(p.error().message));
  const Served served = served_specs(root, *p);
  auto col = collection_for_record_id(served.specs, l.id);
  // A task is looked up alone (no view made of it): a conversion links
  // thousands of tasks to their plan items. A plan's items keep the ids
  // their plan file gave them (t1, login-page): an id of no known prefix
  // still names a task when the project holds it.
  if (!col || *col == "tasks") {
    // An error here is a store failure, while an empty result means no such task. With a task_
    // prefix that is final; with an unknown prefix control falls to the next refusal, which lists
    // the accepted forms.
    auto task = find_task(root, project, l.id);
    if (!task) return std::unexpected(store_error(task.error()));
    if (*task) return {};
    if (col)
      return std::unexpected(bad_request(where + "no record '" + l.id + "' in tasks of project '" + project + "'"));
  }
  if (!col)
    return std::unexpected(bad_request(where + "'" + l.id + "' is not a record id of project '" + project +
                                       "' — a link names a record (task_001, prd_001, <collection>_NNN), the "
                                       "project itself, or a document by its path"));
  auto found = get(root, project, *col, l.id);
  if (found) return {};
  // Only a missing record is turned into a bad request about the link. Other errors go back
  // unchanged, so a store failure is not blamed on the caller's input.
  if (found.error().kind == RecordError::Kind::NotFound)
    return std::unexpected(bad_request(where + "no record '" + l.id + "' in " + *col + " of project '" + project + "'"));
  return std::unexpected(std::move(found.error()));
}

RecordResult<std::vector<project::Link>> read_links(const std::filesystem::path& root, std::string_view pid,
                                                    std::optional<std::string_view> own_id, const json::Value& value) {
  auto links = parse_links(value, pid);
  if (!links) return links;
  // The links are returned only after the last one has passed, so a caller never receives a partly
  // checked set.
  for (const project::Link& l : *links)
    if (auto ok = check_link(root, pid, own_id, l); !ok) return std::unexpected(std::move(ok.error()));
  return links;
}

}  // namespace rez::collections

namespace rez::api {

Result<void, ApiError> check_target(const std::filesystem::path& root, std::string_view project_id,
                                    std::string_view target) {
  if (target == "project") return {};
  // Loading waits until a branch needs it, so "project" and a target of unknown form are answered
  // without reading the store.
  const auto load = [&]() -> Result<project::Project, ApiError> {
    auto p = project::get(root, project_id);
    if (!p) return std::unexpected(api::from_text(p.error().message));
    return std::move(*p);
  };
  if (target.starts_with("rec:")) {
    const std::string_view id = target.substr(4);
    auto p = load();
    if (!p) return std::unexpected(p.error());
    const auto served = collections::served_specs(root, *p);
    auto col = collections::collection_for_record_id(served.specs, id);
    if (!col) {
      std::string text = "'" + std::string(id) +
                         "' is not a record id — records look like tech_2, task_001, scope_001, prd_001";
      if (!served.specs.empty()) {
        text += ", or <collection>_NNN for this project's own: ";
        for (std::size_t i = 0; i < served.specs.size(); ++i) text += (i ? ", " : "") + served.specs[i].id;
      }
      return std::unexpected(ApiError{400, std::move(text)});
    }
    // The prefix only chose the collection; this lookup shows that the record is there. The record
    // itself is dropped, since the caller needs just the yes or no.
    auto rec = collections::get(root, project_id, *col, id);
    if (!rec) return std::unexpected(store_error_response(std::move(rec.error())));
    return {};
  }
  if (target.starts_with("step:")) {
    const std::string_view id = target.substr(5);
    auto p = load();
    if (!p) return std::unexpected(p.error());
    for (const auto& s : p->steps)
      if (s.id == id) return {};
    return std::unexpected(ApiError{404, "no step '" + std::string(id) + "'"});
  }
  if (target.starts_with("blk:")) {
    const std::string_view id = target.substr(4);
    auto p = load();
    if (!p) return std::unexpected(p.error());
    // The target carries no step id, so the steps are searched in turn until one holds the block.
    // A well-formed target that finds nothing is a 404, while an unknown form below is a 400.
    for (const auto& s : p->steps)
      for (const auto& b : s.blocks)
        if (b.id == id) return {};
    return std::unexpected(ApiError{404, "no block '" + std::string(id) + "'"});
  }
  return std::unexpected(ApiError{400, "target '" + std::string(target) +
                                           "' must be 'project', 'rec:<recordId>', 'step:<stepId>' or 'blk:<blockId>'"});
}

}  // namespace rez::api
