/*
 * Writes a projects folder out again in the first layout, into a new folder. export_v1 checks the
 * target, then opens each project and passes its store to write_v1_project, which reads each part
 * in its present form and writes it as one JSON file with a "next" counter worked out from the
 * items. The workspace document and the shared folders follow. Written files go through
 * write_bytes and copied ones through copy_tree. The first error stops the export and is returned
 * as text, and what was written up to then stays in the target.
 */
#include "upgrade/upgrade/export.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/json/record.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "project/project_state/state_doc.hpp"
#include "store/atomic/atomic.hpp"
#include "store/handle/handle.hpp"
#include "v2/collections/collections.hpp"
#include "v2/edges/edges.hpp"
#include "v2/item_files/item_files.hpp"
#include "v2/layout/parts.hpp"
#include "v2/project/changelog.hpp"
#include "v2/project/document.hpp"
#include "v2/tasks/tasks.hpp"
#include "upgrade/upgrade/upgrade.hpp"
#include "upgrade/upgrade/v1_files.hpp"
#include "v2/workspace/workspace.hpp"

namespace rez::upgrade {

namespace {

Result<void, std::string> fail(std::string s) { return std::unexpected(std::move(s)); }

// A regular file's bytes, or none.
std::optional<std::string> file_bytes(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  // A file that is there but cannot be read gives none too, so callers treat it like a missing
  // one.
  auto r = read_bytes(p);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A batch of one write, so the file goes through the same atomic writer as the store's own files.
Result<void, std::string> write_bytes(const fs::path& p, std::string bytes) {
  auto ok = store::atomic::apply_batch_ok({store::atomic::FileOp::write(p, std::move(bytes))});
  if (!ok) return fail("write " + p.string() + ": " + ok.error().text());
  return {};
}

template <class T>
json::Value item_array(const std::vector<T>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& i : items) a.push_back(item_file::to_value(i));
  return json::Value(std::move(a));
}

// Writes a list as an object with the items under the given key, then "next", then any further
// members. For the scope cards that is "cards", "next" and "seeded", in that order.
template <class T>
Result<void, std::string> write_part(const fs::path& path, std::string_view key, const std::vector<T>& items,
                                     json::Object more = {}) {
  json::Object o{{std::string(key), item_array(items)}, {"next", json::Value(next_counter_of(items))}};
  for (auto& [k, v] : more) o.push_back(k, std::move(v));
  return write_json_pretty(path, json::Value(std::move(o)));
}

// Is `inner` the folder `outer` or inside it, component by component?
bool inside(const fs::path& inner, const fs::path& outer) {
  // Works on the spelling alone: "/a/x/../b" is first reduced to "/a/b", and links are not
  // resolved, which export_v1 does before its second call.
  auto a = inner.lexically_normal(), b = outer.lexically_normal();
  auto i = a.begin();
  for (auto j = b.begin(); j != b.end(); ++j, ++i) {
    if (j->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/a/b/c" is inside "/a/b" but "/a/bc" is not, as a
    // comparison of plain text would have it.
    if (i == a.end() || *i != *j) return false;
  }
  return true;
}

}  // namespace

const json::Record<ExportV1Report>& ExportV1Report::json_record() {
  using R = ExportV1Report;
  // Built on the first call and shared afterwards. The strings are the member names that to_json
  // writes.
  static const auto r = json::record<R>(
      "V1ExportReport", json::field("to", &R::to),
      json::field("projects", &R::projects),
      json::field("skipped", &R::skipped),
      json::field("workspace", &R::workspace));
  return r;
}

json::Value ExportV1Report::to_json() const { return json::to_value(*this); }

Result<void, std::string> write_json_pretty(const fs::path& path, const json::Value& v) {
  return write_bytes(path, json::write_pretty(v) + "\n");
}

// Copies a folder's contents, merging into whatever the destination holds. The skip list applies
// to the top level only, since deeper calls get an empty one. Folders are created when a file or
// link needs them, so an empty source folder leaves no trace.
Result<void, std::string> copy_tree(const fs::path& source, const fs::path& destination,
                                    const std::vector<std::string>& skip) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  // A source that cannot be opened, such as one that does not exist, counts as nothing to copy.
  // Callers rely on this to name folders that a project may not have.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    // The status of the entry itself, so a link to a folder is not walked into as a folder.
    const auto st = fs::symlink_status(it->path(), ec);
    if (ec) return fail("copy " + it->path().string() + ": " + ec.message());
    if (fs::is_directory(st)) {
      if (auto r = copy_tree(it->path(), destination / name, {}); !r) return r;
      continue;
    }
    fs::create_directories(destination, ec);
    if (ec) return fail(ec.message());
    if (fs::is_symlink(st)) {
      // A link stays a link: what it points to is not read.
      const auto dest = fs::read_symlink(it->path(), ec);
      if (!ec) fs::create_symlink(dest, destination / name, ec);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(it->path(), destination / name, fs::copy_options::overwrite_existing, ec);
    }
    // Covers the link and the file branch alike. An entry of another kind, such as a socket, took
    // neither and is passed over without an error.
    if (ec) return fail("copy " + it->path().string() + ": " + ec.message());
  }
  return {};
}

// Writes one project in the first layout. Parts that are kept as separate items are gathered into
// single files first, then texts and other files are copied as they are. state.json comes near the
// end because it may be written twice: once as a plain copy and once with this machine's members
// put in.
Result<void, std::string> write_v1_project(store::StoreHandle& h, const fs::path& target) {
  auto project = v2_project::read_project_json(h);
  if (!project) return fail(project.error().message);
  if (auto w = write_bytes(target / "project.json", json::to_json_pretty(*project) + "\n"); !w) return w;

  auto tasks = v2_tasks::read_all(*v2_tasks::store_of(h));
  if (!tasks) return fail(tasks.error());
  {
    json::Array list;
    // Views into the tasks held by the result above, which has to stay alive and unchanged until
    // next_counter has run.
    std::vector<std::string_view> ids;
    for (const auto& r : tasks->tasks) {
      list.push_back(json::to_value(r.task));
      ids.push_back(r.task.id);
    }
    json::Array migrated;
    for (const auto& b : tasks->migrated) migrated.push_back(json::Value(b));
    json::Object o{{"tasks", json::Value(std::move(list))},
                   {"next", json::Value(next_counter(ids))},
                   {"migrated", json::Value(std::move(migrated))}};
    if (auto w = write_json_pretty(target / "tasks.json", json::Value(std::move(o))); !w) return w;
  }

  auto outline = edges::load_outline(h);
  if (!outline) return fail(outline.error());
  {
    // The counter is one more than the number of edges, so an outline with 3 edges gets 4 and an
    // empty one gets 1.
    edges::EdgeDoc doc{outline->edges, outline->edges.size() + 1, outline->layout};
    if (auto w = write_json_pretty(target / "outline_edges.json", json::to_value(doc)); !w) return w;
  }
  auto prd = v2_project::read_prd(h);
  if (!prd) return fail(prd.error());
  if (auto w = write_part(target / "prd.json", "sections", prd->sections); !w) return w;
  auto scope = v2_project::read_scope_tasks(h);
  if (!scope) return fail(scope.error());
  // The cards are the one list written here with an extra member, which carries over whether they
  // were seeded.
  if (auto w = write_part(target / "scope.json", "cards", scope->cards, {{"seeded", json::Value(scope->seeded)}}); !w)
    return w;
  auto brainstorm = layout::brainstorm_entries(h.folder);
  if (!brainstorm) return fail(brainstorm.error());
  if (auto w = write_part(target / "brainstorm.json", "questions", brainstorm->questions); !w) return w;
  auto comments = v2_project::read_part_doc(h);
  if (!comments) return fail(comments.error());
  if (auto w = write_part(target / "comments.json", "comments", comments->comments); !w) return w;
  auto attachments = layout::attachment_entries(h.folder);
  if (!attachments) return fail(attachments.error());
  if (auto w = write_part(target / "attachments.json", "attachments", attachments->attachments); !w) return w;
  auto handoffs = layout::handoff_entries(h.folder);
  if (!handoffs) return fail(handoffs.error());
  if (auto w = write_part(target / ".rez/handoffs.json", "items", handoffs->items); !w) return w;

  {
    auto tree = v2_project::load_file_tree(h);
    if (!tree) return fail(tree.error().message);
    // Both counters are worked out from the folders and files now present, replacing what the
    // loaded tree held, before the tree is written.
    tree->next_folder = next_counter_of(tree->folders);
    tree->next_file = next_counter_of(tree->files);
    if (auto w = write_json_pretty(target / "files.json", json::to_value(*tree)); !w) return w;
  }

  std::vector<std::string> collections;
  std::error_code ec;
  // A project without a records folder sets ec, which ends the loop before it starts and leaves no
  // collections to write.
  for (fs::directory_iterator it(h.folder / "records", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (it->is_directory(fe)) collections.push_back(it->path().filename().string());
  }
  // Sorted, so the files are written in the same order whatever order the directory gives.
  std::sort(collections.begin(), collections.end());
  // One file for each collection, named after its folder: records/risks becomes
  // records/risks.json.
  for (const auto& name : collections) {
    auto doc = collections::list_records(h, name);
    if (!doc) return fail(doc.error());
    json::Array list;
    std::vector<std::string_view> ids;
    for (const auto& r : doc->records) {
      list.push_back(json::Value(json::Object{{"id", json::Value(r.id)},
                                              {"title", json::Value(r.title)},
                                              {"fields", json::Value(r.fields)},
                                              {"origin", r.origin},
                                              {"createdAt", json::Value(r.created_at)},
                                              {"updatedAt", json::Value(r.updated_at)}}));
      ids.push_back(r.id);
    }
    json::Object o{{"records", json::Value(std::move(list))}, {"next", json::Value(next_counter(ids))}};
    if (auto w = write_json_pretty(target / "records" / (name + ".json"), json::Value(std::move(o))); !w) return w;
  }

  const auto log = v2_project::read_changelog(h);
  // An empty log writes no changelog.jsonl at all, and not an empty file.
  if (!log.empty()) {
    std::string text;
    for (const auto& e : log) {
      json::Object line;
      // Each line has these six members in this order. One that the entry lacks is written as
      // null, and members beyond these are left out.
      for (const char* key : {"seq", "ts", "tool", "args", "cwd", "actor"}) {
        const json::Value* v = e.is_object() ? e.find(key) : nullptr;
        line.push_back(key, v ? *v : json::Value(nullptr));
      }
      json::write_to(text, json::Value(std::move(line)));
      text += '\n';
    }
    if (auto w = write_bytes(target / "changelog.jsonl", std::move(text)); !w) return w;
  }

  // The first layout keeps a project's texts beside project.json, so the contents of docs/text go
  // to the top of the target and not into a subfolder.
  if (auto c = copy_tree(h.folder / "docs" / "text", target, {}); !c) return c;
  // Copied byte for byte without parsing, so even a file that is not valid JSON comes through.
  // Missing ones are passed over.
  for (const char* name : {"state.json", "recipe.json", "checks.json"})
    if (auto bytes = file_bytes(h.folder / name))
      if (auto w = write_bytes(target / name, std::move(*bytes)); !w) return w;

  // The first layout keeps this machine's members in state.json: the state
  // as the folder's files give it, with them in place, written whole in that
  // layout's form. A state.json that does not read as the document is left
  // as it was copied.
  const fs::path root = h.folder.parent_path();
  // With no members kept for this machine, the state.json copied above already says everything and
  // stands as it is.
  if (!project_state::load_machine(root, h.project_id).empty()) {
    const auto shared = file_bytes(h.folder / "state.json");
    // A missing state.json is written too, since this machine's members need a place to go. Only
    // one that is there and does not decode is kept from being replaced.
    if (!shared || json::read<project_state::ProjectState>(*shared))
      if (auto w = write_bytes(target / "state.json",
                               project_state::state_text(project_state::load_files(root, h.project_id), false));
          !w)
        return w;
  }
  for (const char* name : {"artifacts", "canvases", "podcasts", "assets", "sketch"})
    if (auto c = copy_tree(h.folder / name, target / name, {}); !c) return c;
  return {};
}

// Tells apart a document, no document and an error. The split form is used whenever the root has
// it, even if a workspace.json lies beside it.
Result<std::optional<json::Value>, std::string> load_workspace_document(const fs::path& root) {
  if (v2::has_workspace_layout(root)) {
    auto doc = v2::read_workspace_layout(root);
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) return std::optional<json::Value>{};
    return std::optional<json::Value>(json::Value(std::move(**doc)));
  }
  auto bytes = file_bytes(root / "workspace.json");
  // Missing is an answer and gives none, while a file that is there but does not parse is an error
  // that names its path.
  if (!bytes) return std::optional<json::Value>{};
  auto v = json::parse(*bytes);
  if (!v) return std::unexpected("parse " + (root / "workspace.json").string() + ": " + v.error().text());
  return std::optional<json::Value>(std::move(*v));
}

// Both checks on the target come before anything is created, so a refused export leaves the disk
// as it was.
Result<ExportV1Report, std::string> export_v1(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  // A target that does not exist yet, or is an empty folder, passes. After a failed export the
  // target usually holds files, so the next try needs another folder or an emptied one.
  if (fs::is_directory(target, ec) && fs::directory_iterator(target, ec) != fs::directory_iterator())
    return std::unexpected(target.string() + " is not empty; the downgrade export writes into a new folder");
  // As given, and with links resolved, so that no spelling of a folder
  // inside the projects folder gets through.
  std::error_code re;
  // weakly_canonical accepts a path whose last parts do not exist yet, as is usual for the target.
  const fs::path resolved_target = fs::weakly_canonical(fs::absolute(target), re);
  const fs::path resolved_root = fs::weakly_canonical(fs::absolute(root), re);
  // The plain spelling is compared in any case, and the resolved one only when resolving worked.
  // The second comparison catches a target reached through a link that leads into the projects
  // folder.
  if (inside(target, root) || (!re && inside(resolved_target, resolved_root)))
    return std::unexpected(std::string("the export folder is inside the projects folder; choose another place"));
  fs::create_directories(target, ec);
  if (ec) return std::unexpected("create " + target.string() + ": " + ec.message());

  ExportV1Report r;
  r.to = target.string();
  for (const auto& name : project_folders(root)) {
    auto opened = store::projects::open_project_at(root, name);
    if (!opened) return std::unexpected(opened.error());
    // No handle means that the folder is not in the newer layout. It is named in the report, with
    // what to do about it, and the export goes on.
    if (!*opened) {
      r.skipped.push_back(name + " (layout v1 already: copy its folder as it is)");
      continue;
    }
    if (auto w = write_v1_project(***opened, target / name); !w) return std::unexpected(w.error());
    r.projects.push_back(name);
  }
  auto doc = load_workspace_document(root);
  if (!doc) return std::unexpected(doc.error());
  // Without a workspace document the report's flag keeps its default and no file is written.
  if (*doc) {
    if (auto w = write_json_pretty(target / "workspace.json", **doc); !w) return std::unexpected(w.error());
    r.workspace = true;
  }
  // These folders belong to the whole workspace. A ".git" directly inside one of them is left
  // behind, and a folder that does not exist is passed over by copy_tree.
  for (const char* name : {"memory", "skills", "agent-roles", "presets"})
    if (auto c = copy_tree(v2::workspace_path(root, name), target / name, {".git"}); !c)
      return std::unexpected(c.error());
  return r;
}

}  // namespace rez::upgrade
