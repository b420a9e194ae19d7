/*
 * Reads each copied project back from its folder, holds it against the database rows, and sums the
 * outcome in one report. verify_all goes through the project ids: it reads the rows, opens the
 * folder, turns the rows into content and hands both to compare_project, which gives back one
 * comparison per collection. Both sides are brought into the same JSON shape first, so that what
 * remains is a difference of content. A project that fails gets a reason in its own entry and the
 * loop goes on to the next. The workspace, session, notes and rules come last, through check_root,
 * and only when no projects were named.
 */
#include "upgrade/from_pg/verify.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json/record.hpp"
#include "memory/memory/note.hpp"
#include "base/json/parse.hpp"
#include "project/project_state/state_doc.hpp"
#include "storedb/db_client/db.hpp"
#include "store/blob/blob.hpp"
#include "store/digest/digest.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "v2/collections/collections.hpp"
#include "v2/edges/edges.hpp"
#include "upgrade/from_pg/canonical.hpp"
#include "upgrade/from_pg/content.hpp"
#include "upgrade/from_pg/marker.hpp"
#include "v2/item_files/item_files.hpp"
#include "v2/layout/parts.hpp"
#include "v2/project/changelog.hpp"
#include "v2/project/document.hpp"
#include "v2/tasks/tasks.hpp"
#include "upgrade/upgrade/v1_files.hpp"
#include "v2/workspace/workspace.hpp"

namespace rez::from_pg {

namespace {

using Failure = std::unexpected<std::string>;
using Clock = std::chrono::steady_clock;
using Items = std::vector<json::Value>;

// Uses the steady clock, so setting the system time during a long verification does not distort
// the seconds.
double since_verify(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Called for the database items and for the items read from the files alike. Since both take the
// same way through to_value and normalize_value, a mere difference of representation that the
// normalizer levels does not count as a difference.
template <class T>
Items normalized_items(const std::vector<T>& list) {
  Items out;
  out.reserve(list.size());
  for (const auto& i : list) out.push_back(upgrade::normalize_value(item_file::to_value(i)));
  return out;
}

// The two sides hold a record in different shapes: the rows give its fields as pairs, the files as
// something that becomes a JSON value whole. Both callers build their records here, so keys and
// key order agree.
json::Value record_value(const std::string& id, const std::string& title, json::Value fields, json::Value origin,
                         const std::string& created, const std::string& updated) {
  json::Object o;
  o.push_back("id", id);
  o.push_back("title", title);
  o.push_back("fields", std::move(fields));
  o.push_back("origin", std::move(origin));
  o.push_back("createdAt", created);
  o.push_back("updatedAt", updated);
  return json::Value(std::move(o));
}

// Turns the positions into one object keyed by id: an entry "a" at x 10, y 20 becomes {"a": {"x":
// 10, "y": 20}}.
json::Value layout_json(const edges::Layout& l) {
  json::Object o;
  for (const auto& [id, p] : l) o.push_back(id, json::Value(json::Object{{"x", json::Value(p.x)}, {"y", json::Value(p.y)}}));
  return json::Value(std::move(o));
}

// `toProject` is left out, not written as null, when the edge has no target project. Both sides
// are built here, so an absent value looks the same on each.
json::Value dependency_item(const edges::Edge& e) {
  json::Object o;
  o.push_back("from", e.from);
  o.push_back("to", e.to);
  if (e.to_project) o.push_back("toProject", *e.to_project);
  return json::Value(std::move(o));
}

// The changelog entries as the split layout keeps their records, numbered by position.
Items changelog_items(const std::vector<json::Value>& entries) {
  // Both sides start from 0, so entries are paired by place and not by content. If one is missing
  // near the start, the later ones move up and are held against different partners.
  Items out;
  for (auto& v : changelog_records(entries, 0)) out.push_back(upgrade::normalize_value(v));
  return out;
}

// Gives a whole document an id, so that it can be compared as a list of one item. Rows passed as
// the raw side are handed over with `normalize` false, which keeps them as the database stored
// them.
json::Value document(const json::Value& v, bool normalize) {
  return with_document_id(normalize ? upgrade::normalize_value(v) : v);
}

// Texts and assets are compared by their SHA-256, which keeps the compared items small however
// large the content is. Equal bytes give equal hashes, and a changed byte shows as a different
// `sha256` under the same id.
json::Value sha_item(const std::string& id, std::string_view bytes) {
  return json::Value(json::Object{{"id", json::Value(id)}, {"sha256", json::Value(store::digest::sha256_hex(bytes))}});
}

// A member created or updated that the database task lacks is stamped by
// the task store when it writes; it is not a difference.
void drop_stamps(Items& pg, Items& files, const std::vector<v2_tasks::Task>& tasks) {
  // The database tasks alone decide which stamps count, and the key is then erased on both sides.
  // A task with an empty created_at loses `createdAt` in both lists; one that has a created_at
  // keeps it, and a different value in the files is still a difference.
  std::set<std::string> no_created, no_updated;
  for (const auto& t : tasks) {
    if (t.created_at.empty()) no_created.insert(t.id);
    if (!t.updated_at) no_updated.insert(t.id);
  }
  for (Items* side : {&pg, &files})
    for (auto& v : *side) {
      auto id = item_id(v);
      // get_object gives null for a value that is not an object; such an item stays as it is.
      if (auto* o = v.get_object()) {
        if (no_created.contains(id)) o->erase("createdAt");
        if (no_updated.contains(id)) o->erase("updatedAt");
      }
    }
}

// Cuts only at the end: "text \n\n" becomes "text", while leading and inner whitespace stays. A
// string of nothing but whitespace becomes empty.
std::string strip_trailing_space(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// Applied to the database note and to the parsed file alike. Whitespace at the end of the body and
// the `links` member are taken out, so neither can make two notes differ; whatever else
// note_to_value writes is compared.
json::Value note_for_comparison(const memory::NoteRecord& n) {
  json::Value v = memory::note_to_value(n);
  auto& o = v.as_object();
  if (auto* body = o.find("body"); body && body->is_string()) *body = json::Value(strip_trailing_space(body->as_string()));
  o.erase("links");
  return v;
}

// Adds a sentence to `problems` for each thing that does not match instead of returning an error,
// so one unreadable note does not hide the next. It starts from what the snapshot holds: a
// workspace or session the database lacks is not checked, and extra files in the folder are not
// reported.
void check_root(const fs::path& root, const RootSnapshot& snapshot, std::vector<std::string>& problems) {
  if (snapshot.workspace) {
    // Three outcomes get three messages: an error means unreadable, an empty value means not
    // copied, and a value is compared. The database document passes through with_shared_keys
    // first; the one read back is taken as it is.
    auto back = v2::read_workspace_layout(root);
    if (!back) {
      problems.push_back("the workspace cannot be read back: " + back.error());
    } else if (!*back) {
      problems.push_back("the workspace was not copied");
    } else if (auto d = first_difference(v2::with_shared_keys(*snapshot.workspace), json::Value(**back))) {
      problems.push_back("the workspace does not read back as the database has it (first difference at " + *d + ")");
    }
  }
  if (snapshot.session) {
    auto text = read_file_bytes(root / "session.json");
    // A missing file is turned into an empty parse error, so a missing session and one that is not
    // valid JSON both end in the same message below.
    auto parsed = text ? json::parse(*text) : Result<json::Value, json::ParseError>(std::unexpected(json::ParseError{}));
    if (!parsed) problems.push_back("the session was not copied");
    else if (auto d = first_difference(*snapshot.session, *parsed))
      problems.push_back("the session does not read back as the database has it (first difference at " + *d + ")");
  }
  // The notes are read where the root copy wrote them: the shared workspace folder.
  const fs::path notes = v2::workspace_path(root, "memory");
  for (const auto& value : snapshot.memory) {
    auto note = memory::note_from_value(value);
    if (!note) continue;
    auto text = read_file_bytes(notes / (note->id + ".md"));
    if (!text) {
      problems.push_back("the memory note '" + note->id + "' cannot be read back: " + (notes / (note->id + ".md")).string() +
                         ": no such file");
      continue;
    }
    auto back = memory::parse_note(*text);
    if (!back) {
      problems.push_back("the memory note '" + note->id + "' cannot be read back: " + back.error());
      continue;
    }
    if (auto d = first_difference(note_for_comparison(*note), note_for_comparison(*back)))
      problems.push_back("the memory note '" + note->id + "' does not read back as the database has it (first difference at " +
                         *d + ")");
  }
  // The registry is opened only when there are rules to look up.
  if (!snapshot.rules.empty()) {
    auto registry = store::open_cached(root);
    if (!registry) {
      problems.push_back("the on-change rules cannot be read back: " + registry.error());
      // The rules are the last check of this method, so leaving here skips no other one.
      return;
    }
    for (const auto& rule : snapshot.rules) {
      const auto* id = rule.find("id");
      if (!id || !id->is_string()) continue;
      auto found = store::store_db::get_change_rule(*(*registry)->machine_db, id->as_string());
      // Looks for the rule's presence under its id and does not compare its content. A lookup that
      // fails is reported like a rule that is absent.
      if (!found || !*found) problems.push_back("the on-change rule '" + id->as_string() + "' was not copied");
    }
  }
}

}  // namespace

// Ids are matched whole and exactly: with {"a"} in the list, "a" is wanted and "ab" is not. An
// empty list wants every id.
bool MoveOptions::wants(const std::string& id) const {
  return projects.empty() || std::find(projects.begin(), projects.end(), id) != projects.end();
}

// Scales to milliseconds, rounds, and scales back: 1.23456 becomes 1234.56, then 1235, then 1.235.
double round_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// Tables whose kind has another name are looked up first, then those whose name is the kind
// itself. So "tasks_v2" gives "tasks", "checks" gives "state", "prd" gives "prd", and "logs" gives
// none. No name stands on the left of both lists, so their order does not change the answer.
std::optional<std::string> kind_for_table(std::string_view table) {
  static const std::pair<const char*, const char*> renamed[] = {
      {"projects", "project"},   {"checks", "state"},        {"tasks_v2", "tasks"},
      {"file_trees", "files"},   {"project_state", "state"}, {"outline_edges", "outline"}};
  static const char* kinds[] = {"tasks",       "records",    "outline",  "files",    "prd",
                                "scope",       "changelog",  "comments", "attachments", "brainstorm",
                                "podcasts",    "handoffs",   "questions", "artifacts", "state",
                                "project",     "plan.changed"};
  for (const auto& [old, kind] : renamed)
    if (table == old) return std::string(kind);
  for (const char* k : kinds)
    if (table == k) return std::string(k);
  return std::nullopt;
}

// Binds the JSON keys of the report to the members; to_json writes through it. The keys are
// spelled differently from the members (`task_total` is written as `taskTotal`), so renaming a
// member leaves the report's format alone, while changing a string here changes it. The record is
// built once, on first use.
const json::Record<ProjectVerification>& ProjectVerification::json_record() {
  using R = ProjectVerification;
  static const auto r = json::record<R>(
      "ProjectVerify", json::field("project", &R::project),
      json::field("ok", &R::ok),
      json::field("reason", &R::reason),
      json::field("collections", &R::collections),
      json::field("taskTotal", &R::task_total),
      json::field("adrTotal", &R::adr_total),
      json::field("changelogTotal", &R::changelog_total),
      json::field("postgresChanged", &R::postgres_changed),
      json::field("seconds", &R::seconds));
  return r;
}

json::Value ProjectVerification::to_json() const { return json::to_value(*this); }

const json::Record<Verification>& Verification::json_record() {
  using R = Verification;
  static const auto r = json::record<R>(
      "VerifyReport", json::field("root", &R::root),
      json::field("ok", &R::ok),
      json::field("projects", &R::projects),
      json::field("differences", &R::differences),
      json::field("explained", &R::explained),
      json::field("notMigrated", &R::not_migrated),
      json::field("rootProblems", &R::root_problems),
      json::field("recordsChecked", &R::records_checked),
      json::field("seconds", &R::seconds));
  return r;
}

json::Value Verification::to_json() const { return json::to_value(*this); }

// Each step reads one part back, returns at the first reader that fails, and otherwise appends a
// comparison. A failure late in the order therefore also drops the comparisons already made, and
// the caller gets only the error. The rows as stored go along as the raw list where there is one;
// dependencies, the layout, the changelog, artifacts and assets pass an empty list.
Result<std::vector<CollectionComparison>, std::string> compare_project(store::StoreHandle& h,
                                                                       const upgrade::ProjectContent& c,
                                                                       const ProjectRows& rows, const fs::path& root) {
  std::vector<CollectionComparison> out;
  // Fetches the stored items of a part by part name and array key. A project without that part
  // gives an empty list, not an error.
  auto raw = [&](const char* part, const char* key) {
    auto it = rows.parts.find(part);
    return it == rows.parts.end() ? Items{} : array_at(it->second, key);
  };

  // 1. tasks, in (rank, id) order on the files side
  auto ts = v2_tasks::store_of(h);
  auto listed = v2_tasks::list(*ts);
  if (!listed) return Failure(listed.error());
  Items pg_tasks, file_tasks;
  for (const auto& t : c.tasks) pg_tasks.push_back(upgrade::normalize_value(json::to_value(t)));
  for (const auto& r : *listed) file_tasks.push_back(upgrade::normalize_value(json::to_value(r.task)));
  drop_stamps(pg_tasks, file_tasks, c.tasks);
  out.push_back(compare_collection("tasks", pg_tasks, file_tasks, raw("tasks", "tasks"), item_id));

  // 2. dependencies the copy keeps, 3. the outline layout
  auto outline = edges::load_outline(h);
  if (!outline) return Failure(outline.error());
  // The ids of the database tasks filter the edges of both sides. An edge the copy leaves out by
  // this rule is thus missing from both lists and does not count as lost.
  const auto ids = upgrade::task_ids(c.tasks);
  Items pg_deps, file_deps;
  for (const auto& e : c.edges.edges)
    if (upgrade::dependency_edge_kept(e, ids)) pg_deps.push_back(dependency_item(e));
  for (const auto& e : outline->edges)
    if (upgrade::dependency_edge_kept(e, ids)) file_deps.push_back(dependency_item(e));
  out.push_back(compare_collection("dependencies", pg_deps, file_deps, {}, dependency_key));
  // The layout is added only when it differs, so an equal one leaves no entry in the report and
  // adds nothing to the number of records checked.
  json::Value pg_layout = layout_json(c.edges.layout), file_layout = layout_json(outline->layout);
  if (!(pg_layout == file_layout)) {
    // Wraps the whole layout as one item under a fixed id, so the two sides are paired with each
    // other.
    auto item = [](json::Value l) {
      return json::Value(json::Object{{"id", json::Value("layout")}, {"layout", std::move(l)}});
    };
    out.push_back(compare_collection("outline layout", {item(pg_layout)}, {item(file_layout)}, {}, item_id));
  }

  // 4-11. the part items
  auto prd = v2_project::read_prd(h);
  // The parts from here to the file tree follow one pattern: read, return on failure, then compare
  // the normalized items by their id.
  if (!prd) return Failure(prd.error());
  out.push_back(compare_collection("prd", normalized_items(c.prd.sections), normalized_items(prd->sections),
                                   raw("prd", "sections"), item_id));
  auto scope = v2_project::read_scope_tasks(h);
  if (!scope) return Failure(scope.error());
  out.push_back(compare_collection("scope", normalized_items(c.scope.cards), normalized_items(scope->cards),
                                   raw("scope", "cards"), item_id));
  auto brainstorm = layout::brainstorm_entries(h.folder);
  if (!brainstorm) return Failure(brainstorm.error());
  out.push_back(compare_collection("brainstorm", normalized_items(c.brainstorm.questions),
                                   normalized_items(brainstorm->questions), raw("brainstorm", "questions"), item_id));
  auto comments = v2_project::read_part_doc(h);
  if (!comments) return Failure(comments.error());
  out.push_back(compare_collection("comments", normalized_items(c.comments.comments),
                                   normalized_items(comments->comments), raw("comments", "comments"), item_id));
  auto attachments = layout::attachment_entries(h.folder);
  if (!attachments) return Failure(attachments.error());
  out.push_back(compare_collection("attachments", normalized_items(c.attachments.attachments),
                                   normalized_items(attachments->attachments), raw("attachments", "attachments"),
                                   item_id));
  auto handoffs = layout::handoff_entries(h.folder);
  if (!handoffs) return Failure(handoffs.error());
  out.push_back(compare_collection("handoffs", normalized_items(c.handoffs.items), normalized_items(handoffs->items),
                                   raw("handoffs", "items"), item_id));
  auto tree = v2_project::load_file_tree(h);
  if (!tree) return Failure(tree.error().message);
  // Folders and files are two collections out of a single read of the tree, and their raw items
  // both lie in the `tree` part.
  out.push_back(compare_collection("folders", normalized_items(c.files.folders), normalized_items(tree->folders),
                                   raw("tree", "folders"), item_id));
  out.push_back(compare_collection("files", normalized_items(c.files.files), normalized_items(tree->files),
                                   raw("tree", "files"), item_id));

  // 12. each record collection of the database
  for (const auto& col : c.collections) {
    // The names come from the database content, so a collection that exists only in the folder is
    // not looked at.
    auto back = collections::list_records(h, col.name);
    if (!back) return Failure(back.error());
    Items pg_records, file_records;
    for (const auto& r : col.doc.records) {
      json::Object fields;
      for (const auto& [k, v] : r.fields) fields.push_back(k, v);
      pg_records.push_back(upgrade::normalize_value(
          record_value(r.id, r.title, json::Value(std::move(fields)), json::Value(r.origin), r.created_at, r.updated_at)));
    }
    for (const auto& r : back->records)
      file_records.push_back(upgrade::normalize_value(
          record_value(r.id, r.title, json::Value(r.fields), r.origin, r.created_at, r.updated_at)));
    auto it = rows.records.find(col.name);
    Items raw_records = it == rows.records.end() ? Items{} : array_at(it->second, "records");
    // The "records/" prefix is part of the contract with verify_all, which finds the adr total
    // under "records/adr".
    out.push_back(compare_collection("records/" + col.name, pg_records, file_records, raw_records, item_id));
  }

  // 13. the changelog, numbered by position; the rows' entries as the
  // import writes them (an entry without an actor is written "unknown").
  std::vector<json::Value> as_imported;
  for (const auto& e : c.changelog) as_imported.push_back(upgrade::imported_changelog_fields(e));
  out.push_back(compare_collection("changelog", changelog_items(as_imported),
                                   changelog_items(v2_project::read_changelog(h)), {}, item_id));

  // 14. the project document
  auto project = v2_project::read_project_json(h);
  if (!project) return Failure(project.error().message);
  // Neither side is normalized here: both are written by json::to_value and must agree as they
  // stand.
  out.push_back(compare_collection("project", {document(json::to_value(c.project), false)},
                                   {document(json::to_value(*project), false)}, {document(rows.doc, false)}, item_id));

  // 15. the run state
  // (the files as written, while the database is still the store)
  const json::Value state = json::to_value(project_state::load_files(root, h.project_id));
  // Takes the place of a state the database does not have: the files must then read back as a
  // default ProjectState.
  const json::Value none = json::to_value(project_state::ProjectState{});
  out.push_back(compare_collection("state", {document(c.state.value_or(none), true)}, {document(state, true)},
                                   rows.state ? Items{document(*rows.state, false)} : Items{}, item_id));

  // 16, 17. recipe and checks, when the database has them
  auto single = [&](const char* name, const std::optional<json::Value>& value,
                    const std::optional<json::Value>& raw_value) -> Result<void, std::string> {
    // Without a value in the database there is nothing to hold the file against, so the name gets
    // no entry at all. Once there is a value, a file that cannot be read ends the whole
    // comparison.
    if (!value) return {};
    auto back = upgrade::read_json_file(h.folder / (std::string(name) + ".json"));
    if (!back) return Failure(back.error());
    out.push_back(compare_collection(name, {document(*value, true)}, {document(*back, true)},
                                     raw_value ? Items{document(*raw_value, false)} : Items{}, item_id));
    return {};
  };
  if (auto r = single("recipe", c.recipe, rows.recipe); !r) return Failure(r.error());
  if (auto r = single("checks", c.checks, rows.checks); !r) return Failure(r.error());

  // 18. artifacts, 19. assets, by their bytes' hashes
  Items pg_texts, file_texts;
  for (const auto& t : c.texts) {
    pg_texts.push_back(sha_item(t.path, t.bytes));
    // A text that cannot be read adds no item, so it remains on the database side without a
    // partner: three texts with one file missing are compared as three items against two. The
    // reader does not stop the comparison, unlike the part readers above.
    if (auto bytes = read_file_bytes(h.folder / "docs" / "text" / t.path)) file_texts.push_back(sha_item(t.path, *bytes));
  }
  out.push_back(compare_collection("artifacts", pg_texts, file_texts, {}, item_id));
  Items pg_assets, file_assets;
  const store::blob::BlobStore blobs(root);
  for (const auto& [name, bytes] : c.assets) {
    pg_assets.push_back(sha_item(name, bytes));
    // The same rule as for the texts, except that the bytes are read through the blob store.
    if (auto back = blobs.read(h.folder / "assets" / name)) file_assets.push_back(sha_item(name, *back));
  }
  out.push_back(compare_collection("assets", pg_assets, file_assets, {}, item_id));
  return out;
}

// Returns an error only when no database is connected or the project ids cannot be read. Trouble
// with a single project goes into that project's `reason`, and the remaining projects are still
// checked.
Result<Verification, std::string> verify_all(const fs::path& root, const MoveOptions& options,
                                             const RootSnapshot& snapshot) {
  if (!db::pool_present()) return Failure(std::string("no database is connected, so there is nothing to hold the files against"));
  const auto start = Clock::now();
  Verification v;
  v.root = root.string();
  auto ids = db::pg_project_ids();
  if (!ids) return Failure(ids.error().message);
  for (const auto& id : *ids) {
    if (!options.wants(id)) continue;
    // `ok` starts out false, so the two early exits below leave the project marked as failed, and
    // with it the whole report.
    ProjectVerification pv;
    pv.project = id;
    auto rows = read_project(id);
    if (!rows) {
      pv.reason = "could not be read from the database: " + rows.error().message;
      v.projects.push_back(std::move(pv));
      continue;
    }
    if (!store::projects::has_project_file(root, id)) {
      // An uncopied project is listed here and also gets an entry with a reason, so a full
      // verification is not ok until each project of the database has its folder.
      v.not_migrated.push_back(id);
      pv.reason = "not copied: no layout v2 folder of this name";
      v.projects.push_back(std::move(pv));
      continue;
    }
    const auto project_start = Clock::now();
    try {
      auto opened = store::projects::open_project_at(root, id);
      if (!opened) {
        pv.reason = opened.error();
      } else if (!*opened) {
        pv.reason = "the folder is not a layout v2 project yet (no rez.json): it has not been copied";
      } else {
        auto& h = ***opened;
        store::store_handle::close(h);
        auto content = content_from_rows(*rows);
        if (!content) {
          pv.reason = content.error();
        } else {
          auto compared = compare_project(h, *content, *rows, root);
          if (!compared) pv.reason = "reading the files back: " + compared.error();
          else pv.collections = std::move(*compared);
        }
      }
      // Gives the count in the database and the count in the files: 12 tasks against 11 become
      // {12, 11}. A name that is not among the comparisons, as after a failed read, gives {0, 0}.
      // The names must match those compare_project uses.
      auto total = [&](const char* name) {
        for (const auto& c : pv.collections)
          if (c.name == name) return std::pair{c.postgres, c.files};
        return std::pair<std::uint64_t, std::uint64_t>{0, 0};
      };
      pv.task_total = total("tasks");
      pv.adr_total = total("records/adr");
      pv.changelog_total = total("changelog");
      // Compares the fingerprint kept in the marker with one of the rows just read; a difference
      // means the rows are no longer those the marker describes. It is reported only and does not
      // touch `ok`. Without a marker the flag stays false.
      if (auto marker = read_pg_marker(root / id)) pv.postgres_changed = marker->fingerprint != rows_fingerprint(*rows);
    } catch (const std::exception& e) {
      // Comparisons finished before the exception are dropped, so the sums below count nothing for
      // a project that was not checked to its end.
      pv.collections.clear();
      pv.reason = std::string("stopped unexpectedly (") + e.what() + "); the other projects were not affected";
    } catch (...) {
      pv.collections.clear();
      pv.reason = "stopped unexpectedly (a panic); the other projects were not affected";
    }
    // Explained differences do not fail a project: with none differing and two explained it is
    // still ok. One differing item is enough to fail it.
    pv.ok = !pv.reason;
    for (const auto& c : pv.collections)
      if (c.differing > 0) pv.ok = false;
    pv.seconds = round_ms(since_verify(project_start));
    // Reached by projects that failed after the folder check as well, so the registry is told to
    // forget each one before the next is opened.
    if (auto registry = store::open_cached(root)) store::forget_project(*registry, id);
    for (const auto& c : pv.collections) {
      v.differences += c.differing;
      v.explained += c.explained.size();
      // Counts the database side, so a record found only in the files does not raise this number.
      v.records_checked += c.postgres;
    }
    v.projects.push_back(std::move(pv));
  }
  // The root belongs to the whole workspace; when projects are named it is left out, and the
  // snapshot is not used.
  if (options.projects.empty()) check_root(root, snapshot, v.root_problems);
  v.seconds = round_ms(since_verify(start));
  // Starts from the root's result, then a single failed project turns it false. With no projects
  // at all the root alone decides.
  v.ok = v.root_problems.empty();
  for (const auto& p : v.projects)
    if (!p.ok) v.ok = false;
  return v;
}

}  // namespace rez::from_pg
