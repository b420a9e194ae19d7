/*
 * Switches project folders, and the workspace at their root, from layout v1 to v2 in place. run
 * lists the folders, hands them one at a time to upgrade_project, then calls upgrade_workspace and
 * sums the outcomes into one report. A project is read, written beside its old files, compared,
 * backed up, switched and cleaned up; a marker file in the folder records the phase, and a later
 * call picks its path from that marker and from whether rez.json exists. Both workers share one
 * process-wide mutex. Recovery rests on the order of the steps, so moving one changes what an
 * interrupted run can restore.
 */
#include "upgrade/upgrade/upgrade.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "base/json/record.hpp"
#include "service/bus/bus.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/remote_directory/remote_directory.hpp"
#include "project/collections/load.hpp"
#include "project/locks/locks.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "store/atomic/atomic.hpp"
#include "store/gitfiles/gitfiles.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/razud/razud.hpp"
#include "upgrade/upgrade/v1_files.hpp"
#include "upgrade/upgrade/write.hpp"
#include "v2/workspace/workspace.hpp"

namespace rez::upgrade {

namespace {

// One mutex for the whole process, taken by upgrade_project and upgrade_workspace. It is not
// recursive, so neither may call the other while holding it; run calls them in turn and does not
// hold it itself.
std::mutex& upgrade_lock() {
  static std::mutex m;
  return m;
}

Result<void, std::string> write_file(const fs::path& p, std::string bytes) {
  auto ok = store::atomic::apply_batch_ok({store::atomic::FileOp::write(p, std::move(bytes))});
  if (!ok) return std::unexpected(ok.error().text());
  return {};
}

// Looks at the entry itself and not through a link, so a dangling link still counts as present. An
// entry whose status cannot be read counts as absent.
bool exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Unlike exists_entry this follows links: a link to a regular file passes, a dangling one does
// not.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A rename that falls back to copy-then-remove across file systems; a
// source that could not be removed after its copy is a failure too.
Result<void, std::string> move_entry(const fs::path& from, const fs::path& to) {
  const auto moved = paths::move_path(from, to);
  switch (moved.kind) {
    case paths::MoveOutcome::Kind::Moved:
    case paths::MoveOutcome::Kind::Nothing:
      return {};
    case paths::MoveOutcome::Kind::TargetExists:
      return std::unexpected(to.string() + " already exists");
    default:
      return std::unexpected(moved.message);
  }
}

// A free place for what an interrupted attempt left: never over an earlier one.
fs::path free_place(const fs::path& base) {
  if (!exists_entry(base)) return base;
  for (int n = 2;; ++n) {
    // The number is appended to the whole name: with tasks and tasks.2 taken, the result is
    // tasks.3.
    fs::path p = base;
    p += "." + std::to_string(n);
    if (!exists_entry(p)) return p;
  }
}

ProjectUpgrade result(std::string_view id, std::string outcome) {
  ProjectUpgrade u;
  u.project = std::string(id);
  u.outcome = std::move(outcome);
  return u;
}

// Names the locks for one project in a fixed order: the constant parts, the record collections
// sorted by name, and changelog last. Two runs therefore ask for the same locks in the same
// sequence and cannot each wait for one the other holds.
std::vector<std::string> lock_names(const fs::path& folder) {
  std::vector<std::string> names = {"project", "tasks",    "outline_edges", "prd.json", "scope.json",
                                    "brainstorm", "comments", "attachments", "files",    "state"};
  std::vector<std::string> records;
  std::error_code ec;
  for (fs::directory_iterator it(folder / "records", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // More than five characters, so a file called just .json yields no empty id; notes.json gives
    // notes and later the lock records/notes.
    if (n.size() > 5 && n.ends_with(".json") && store::is_valid_id(n.substr(0, n.size() - 5)))
      records.push_back(n.substr(0, n.size() - 5));
  }
  std::sort(records.begin(), records.end());
  for (const auto& r : records) names.push_back("records/" + r);
  names.push_back("changelog");
  return names;
}

// The text documents an interrupted switch left at the top of the folder:
// the artifacts of the backed-up project document (else the folder's) whose
// file is still there beside its copy under docs/text.
std::vector<std::string> text_leftovers(const fs::path& root, std::string_view id, const fs::path& backup) {
  const fs::path folder = root / std::string(id);
  std::optional<project::Project> doc;
  // The backup comes first because the folder's project.json may already have been replaced by its
  // v2 form.
  if (auto bytes = read_bytes(backup / "project.json"))
    if (auto p = json::read<project::Project>(*bytes)) doc = std::move(*p);
  if (!doc)
    if (auto p = project::get(root, id)) doc = std::move(*p);
  std::vector<std::string> out;
  if (!doc) return out;
  std::set<std::string> seen;
  for (const auto& a : doc->artifacts) {
    // The paths come from the document and are joined to the folder, so one that is_safe_rel_path
    // refuses is dropped. The set drops a path that two artifacts share, which would otherwise be
    // retired twice.
    if (a.path == "briefing.md" || !store::is_safe_rel_path(a.path) || !seen.insert(a.path).second) continue;
    // Both files must exist: a document with no copy under docs/text is not a leftover and stays
    // where it is.
    if (is_regular(folder / a.path) && is_regular(folder / "docs" / "text" / a.path)) out.push_back(a.path);
  }
  return out;
}

// Every reader that keeps something derived from the project learns that it
// changed as a whole; the two notices are the only events of the upgrade.
void announce(const fs::path& root, const std::string& id) {
  // Runs after the switch and the clean-up, so a reader that reloads on these signals finds the v2
  // files.
  remote_directory::bump_generation(root, id);
  razud::note_file_activity(root, id);
  collections::advance_write_counter();
  bus::advance_projects_generation();
  // The first notice is addressed to the project with the entity *, the second carries no project
  // and tells listeners of the project list.
  bus::publish(id, "*", std::nullopt, std::nullopt, {}, "upgrade");
  bus::publish(std::nullopt, "projects", std::nullopt, std::nullopt, {}, "upgrade");
}

}  // namespace

const json::Record<ProjectUpgrade>& ProjectUpgrade::json_record() {
  using R = ProjectUpgrade;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The strings are the keys of the JSON report; renaming a member is harmless, renaming a
  // string changes the output.
  static const auto r = json::record<R>(
      "ProjectUpgrade", json::field("project", &R::project),
      json::field("outcome", &R::outcome),
      json::field("reason", &R::reason),
      json::field("counts", &R::counts),
      json::field("moved", &R::moved),
      json::field("notes", &R::notes),
      json::field("backup", &R::backup));
  return r;
}

json::Value ProjectUpgrade::to_json() const { return json::to_value(*this); }

const json::Record<WorkspaceUpgrade>& WorkspaceUpgrade::json_record() {
  using R = WorkspaceUpgrade;
  static const auto r = json::record<R>(
      "WorkspaceUpgrade", json::field("outcome", &R::outcome),
      json::field("moved", &R::moved),
      json::field("notes", &R::notes));
  return r;
}

json::Value WorkspaceUpgrade::to_json() const { return json::to_value(*this); }

const json::Record<UpgradeReport>& UpgradeReport::json_record() {
  using R = UpgradeReport;
  static const auto r = json::record<R>(
      "UpgradeReport", json::field("root", &R::root),
      json::field("dryRun", &R::dry_run),
      json::field("projects", &R::projects),
      json::field("workspace", &R::workspace),
      json::field("upgraded", &R::upgraded),
      json::field("already", &R::already),
      json::field("skipped", &R::skipped),
      json::field("failed", &R::failed),
      json::field("backup", &R::backup),
      json::field("restartRecommended", &R::restart_recommended),
      json::field("newProjectsV2", &R::new_projects_v2));
  return r;
}

json::Value UpgradeReport::to_json() const { return json::to_value(*this); }

std::vector<std::string> project_folders(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A root that cannot be opened, or an error while stepping, ends the loop; the result is then
  // empty or holds what was found so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // An error code of its own, because the loop condition stops on ec and one odd entry must not
    // end the listing.
    std::error_code fe;
    if (!it->is_directory(fe)) continue;
    const std::string name = it->path().filename().string();
    if (!text::valid_utf8(name) || !project::validate_id(name)) continue;
    if (is_regular(it->path() / "project.json")) out.push_back(name);
  }
  // Directory order is unspecified; sorting fixes the order in which projects are upgraded and
  // reported.
  std::sort(out.begin(), out.end());
  return out;
}

// The absence of rez.json is what makes a folder v1. exists_entry is used for it, so even a
// dangling link of that name counts as switched.
bool is_v1_project(const fs::path& root, std::string_view name) {
  if (!project::validate_id(name)) return false;
  const fs::path folder = root / std::string(name);
  return is_regular(folder / "project.json") && !exists_entry(folder / "rez.json");
}

Result<ProjectUpgrade, std::string> upgrade_project(const fs::path& root, std::string_view id, const RunContext& ctx) {
  const fs::path folder = root / std::string(id);
  // The id is validated before the disk is touched, since it becomes part of the path.
  if (!project::validate_id(id) || !is_regular(folder / "project.json")) {
    auto u = result(id, "skipped");
    u.reason = "not a project folder";
    return u;
  }
  // Such an id may be a valid project id in v1 and still clash in v2; session is an example. It is
  // reported as skipped, which also keeps run from writing the format file.
  if (!store::is_valid_slug(id)) {
    auto u = result(id, "skipped");
    u.reason = "'" + std::string(id) +
               "' is a name the projects folder keeps for itself in layout v2 (workspace, session, rez): rename the "
               "project first";
    return u;
  }
  std::string stamp = ctx.stamp ? *ctx.stamp : new_stamp();
  // The stamp becomes a folder name under the backup place, so a malformed one is refused before
  // anything uses it.
  if (!is_stamp(stamp)) return std::unexpected("'" + stamp + "' is not a backup stamp (like 20261023T100000Z)");

  std::lock_guard guard(upgrade_lock());
  const auto marker = read_marker(folder);
  // An interrupted attempt already put files under its own stamp. Going on with that stamp keeps
  // one attempt's backup in one folder, whatever stamp this run was given.
  if (marker) stamp = marker->stamp;
  const fs::path backup = from_pg::backup_dir(root, stamp) / std::string(id);

  // With rez.json present the switch has happened, so no content is converted here. What remains
  // is retiring old files and, when a marker is left, the steps that follow the switch.
  if (exists_entry(folder / "rez.json")) {
    std::vector<std::string> leftovers;
    for (auto n : kV1PartFiles)
      if (exists_entry(folder / std::string(n))) leftovers.emplace_back(n);
    std::vector<std::string> records;
    std::error_code ec;
    for (fs::directory_iterator it(folder / "records", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fe;
      const std::string n = it->path().filename().string();
      if (it->is_regular_file(fe) && n.ends_with(".json")) records.push_back("records/" + n);
    }
    std::sort(records.begin(), records.end());
    leftovers.insert(leftovers.end(), records.begin(), records.end());
    // A stop after the switch also leaves the text documents at the top of
    // the folder (their split copies are under docs/text).
    if (marker)
      for (const auto& path : text_leftovers(root, id, backup)) leftovers.push_back(path);
    // Without leftovers and without a marker there is nothing to finish. A marker alone still goes
    // on, because the machine keys or git files may be outstanding.
    if (leftovers.empty() && !marker) return result(id, "already-v2");
    if (ctx.dry_run) {
      auto u = result(id, "would-upgrade");
      u.moved = leftovers;
      return u;
    }
    auto moved = from_pg::retire_v1_files(folder, backup, leftovers);
    if (!moved) return std::unexpected(moved.error());
    if (marker) {
      // These two steps run only for a marker: a switched folder without one had them done, and
      // only stray v1 files are moved out of it.
      if (auto s = strip_machine_keys(folder, backup); !s) return std::unexpected(s.error());
      // The switch may have stopped between rez.json and the git files.
      if (auto g = store::layout::ensure_git_files(folder); !g)
        return std::unexpected("write the git files: " + g.error().text());
    }
    std::error_code rm;
    // Removed last. A failure above returns with the marker in place, and the next run enters this
    // branch again. The error code is ignored because the marker may not exist at all.
    fs::remove(from_pg::marker_path(folder), rm);
    // Judged by the files moved, so a run that only finished the keys or git files reports
    // already-v2 and names no backup.
    auto u = result(id, moved->empty() ? "already-v2" : "resumed");
    u.moved = *moved;
    if (!moved->empty()) u.backup = backup.string();
    return u;
  }

  // In the flipping phase project.json may already be in v2 form while rez.json is still missing,
  // so the backed-up copy is the one to read. In the writing phase the folder's own copy has not
  // been replaced yet.
  const bool from_backup = marker && marker->phase == "flipping" && is_regular(backup / "project.json");
  // The locks stay in this vector until the method returns, covering the read, the writes and the
  // retiring. A dry run takes none.
  std::vector<locks::WriteLock> held;
  if (!ctx.dry_run) {
    for (const auto& name : lock_names(folder)) {
      auto l = locks::write_lock_waiting(root, id, name);
      if (l.refused()) return std::unexpected(l.refusal());
      held.push_back(std::move(l));
    }
    // The mutex covers this process only. Another one may have finished the switch while this call
    // waited for the locks, so the question is asked again once they are held.
    if (exists_entry(folder / "rez.json")) return result(id, "already-v2");
  }
  // Taken before the first byte is read and compared twice below, to notice a program that writes
  // v1 files without taking the locks.
  const auto first = from_pg::v1_fingerprints(folder, {});

  project::Project doc;
  if (from_backup) {
    auto bytes = read_bytes(backup / "project.json");
    if (!bytes) return std::unexpected("read the backed-up project.json: " + bytes.error().message());
    auto p = json::read<project::Project>(*bytes);
    if (!p) return std::unexpected("the backed-up project.json does not parse: " + p.error().text());
    doc = std::move(*p);
  } else {
    auto p = project::get(root, id);
    if (!p) return std::unexpected(p.error().message);
    doc = std::move(*p);
  }
  auto read = read_v1_project(folder, std::move(doc));
  if (!read) return std::unexpected(read.error());
  const ProjectContent& content = *read;
  // Ids turn into file names in v2. An id such as Bad.Id is refused here, before any file is
  // written.
  if (auto ids = check_item_ids(content); !ids) return std::unexpected(ids.error());
  // Which text documents exist is known only from the content just read, so they cannot be part of
  // the first fingerprint and get a second one.
  std::vector<std::string> text_paths;
  for (const auto& t : content.texts) text_paths.push_back(t.path);
  const auto second = from_pg::v1_fingerprints(folder, text_paths);

  ProjectUpgrade u = result(id, from_backup ? "resumed" : "upgraded");
  u.counts = count_parts(content);
  if (content.changelog_left_out > 0)
    u.notes.push_back(std::to_string(content.changelog_left_out) +
                      " line(s) of changelog.jsonl were not JSON objects and are only in the backup");
  {
    // An edge with to_project set points into another project and is not counted. The rest count
    // when dependency_edge_kept rejects them against the ids of the tasks read.
    const auto tids = task_ids(content.tasks);
    std::uint64_t dangling = 0;
    for (const auto& e : content.edges.edges)
      if (!e.to_project && !dependency_edge_kept(e, tids)) ++dangling;
    if (dangling > 0)
      u.notes.push_back(std::to_string(dangling) +
                        " dependency edge(s) name a task that does not exist; a dependency is a `needs:` line of an "
                        "existing task, so they are only in the backup");
  }
  const auto names = v1_backup_names(content);
  // Everything up to here only reads, so a dry run meets the same read and id errors as a real
  // one. The moved list holds the planned names, whether or not each file exists.
  if (ctx.dry_run) {
    u.outcome = "would-upgrade";
    u.moved = names;
    return u;
  }
  if (from_pg::v1_fingerprints(folder, {}) != first)
    return std::unexpected(
        "a v1 file changed while it was being read (another program wrote to the project); nothing was changed. Run "
        "the upgrade again");

  // The list of entries this upgrade may remove again. On a fresh start it holds the v2 names not
  // yet in the folder, so an undo spares what was there before. After an interruption the marker's
  // list is used, because the half-written entries now exist and would otherwise pass for the
  // user's own.
  std::vector<std::string> created;
  if (marker) {
    created = marker->created;
  } else {
    std::vector<std::string> cols;
    for (const auto& c : content.collections) cols.push_back(c.name);
    for (auto& n : v2_entry_names(cols))
      if (!exists_entry(folder / n)) created.push_back(std::move(n));
  }
  auto opened = store::projects::open_store(root, std::string(id));
  if (!opened) return std::unexpected(opened.error());
  store::StoreHandle& h = **opened;
  // What an interrupted attempt wrote is kept aside in the backup, not deleted.
  for (const auto& name : created) {
    // On a fresh start the names in created do not exist, so nothing is set aside; the loop does
    // work when a marker supplied the list. A tasks folder goes to left-by-attempt/tasks in the
    // backup.
    if (!exists_entry(folder / name)) continue;
    if (auto m = move_entry(folder / name, free_place(backup / "left-by-attempt" / name)); !m)
      return std::unexpected("set aside " + name + " of the interrupted upgrade: " + m.error());
  }
  store::store_handle::close(h);

  // Written before the first v2 file. If the run stops after this point, the next one learns from
  // it which entries are its own and under which stamp.
  if (auto m = write_marker(folder, stamp, "writing", created); !m) return std::unexpected(m.error());
  if (auto w = write_v2_project(h, content); !w) {
    remove_new_files(folder, created, h);
    return std::unexpected("writing the v2 files: " + w.error() + "; the project was left as it was");
  }
  // The written files are read back while the v1 files are still untouched, so a mismatch is
  // undone by removing the new entries alone.
  if (auto v = verify_written(h, content); !v) {
    remove_new_files(folder, created, h);
    return std::unexpected(v.error() + "; nothing was changed");
  }
  // Asked before carry_machine_keys may create the file. The undo needs the answer to tell a
  // machine file that was there before from one made here.
  const bool keep_machine = is_regular(store::layout::machine_json_path(folder));
  if (auto c = carry_machine_keys(root, id); !c) {
    remove_new_files(folder, created, h);
    return std::unexpected(c.error() + "; nothing was changed");
  }
  // From this step on undo_new_folder replaces remove_new_files, since the machine file may have
  // been written too.
  if (auto b = backup_files(folder, backup, names); !b) {
    undo_new_folder(folder, created, h, keep_machine, folder);
    return std::unexpected("backing up the v1 files: " + b.error() + "; nothing was changed");
  }
  // The first comparison covered the read; this one covers the writing and the backup as well, and
  // now includes the text documents. It is the last check before the switch.
  if (from_pg::v1_fingerprints(folder, {}) != first || from_pg::v1_fingerprints(folder, text_paths) != second) {
    undo_new_folder(folder, created, h, keep_machine, folder);
    return std::unexpected(
        "a v1 file changed during the upgrade (another program wrote to the project); nothing was changed. Run the "
        "upgrade again");
  }
  // Must follow the backup and precede the switch: this phase tells the next run to take
  // project.json from the backup.
  if (auto m = write_marker(folder, stamp, "flipping", created); !m) return std::unexpected(m.error());
  if (auto s = write_project_json_v2(h, content.project); !s) {
    // The rollback needs the original bytes. If they cannot be read, the folder and its flipping
    // marker are left alone, so a later run can pick the upgrade up again.
    auto original = read_bytes(backup / "project.json");
    if (!original)
      return std::unexpected(s.error() + "; and the original project.json could not be read back from " +
                             backup.string() + " (" + original.error().message() +
                             "); run the upgrade again to finish it");
    (void)write_file(folder / "project.json", std::move(*original));
    // A marker file written before the failure would make the folder look switched.
    std::error_code ec;
    fs::remove(folder / "rez.json", ec);
    undo_new_folder(folder, created, h, keep_machine, folder);
    return std::unexpected(s.error() + "; nothing was changed");
  }
  // Old files go only after the switch; until then they are the project.
  auto moved = from_pg::retire_v1_files(folder, backup, names);
  if (!moved) return std::unexpected(moved.error());
  u.moved = *moved;
  // Needs rez.json in place, because it is the v2 form of state.json that leaves the machine keys
  // out.
  if (auto s = strip_machine_keys(folder, backup); !s) return std::unexpected(s.error());
  std::error_code ec;
  // The marker outlives the clean-up, so an error in the two steps above leaves it behind and the
  // next run completes them.
  fs::remove(from_pg::marker_path(folder), ec);
  announce(root, std::string(id));
  u.backup = backup.string();
  return u;
}

// Walks the tree recursively with the three paths in step, so the backup mirrors the source's
// subfolders. The source is left unchanged; removing it is up to the caller.
Result<void, std::string> merge_folder(const fs::path& source, const fs::path& target, const fs::path& backup,
                                       std::vector<std::string>& notes) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec.message());
  // A failed increment turns the iterator into the end iterator, so the loop simply stops; the
  // check after the loop tells that from a normal end.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    const auto st = fs::symlink_status(from, ec);
    if (ec) return std::unexpected(ec.message());
    // The status is that of the entry itself, so a link to a folder is handled as a link and not
    // descended into.
    if (fs::is_directory(st)) {
      if (auto m = merge_folder(from, to, backup / from.filename(), notes); !m) return m;
      continue;
    }
    if (!exists_entry(to)) {
      // A link is copied as a link, never followed.
      fs::copy(from, to, fs::copy_options::copy_symlinks, ec);
      if (ec) return std::unexpected("copy " + from.string() + ": " + ec.message());
      continue;
    }
    if (fs::is_symlink(st)) {
      std::error_code le;
      // Two links are equal when they name the same target; what lies behind them is not compared.
      if (fs::is_symlink(fs::symlink_status(to, le)) && fs::read_symlink(to, le) == fs::read_symlink(from, le)) continue;
    } else {
      auto a = read_bytes(from);
      auto b = read_bytes(to);
      // Only files that were both read and are identical are passed over. An unreadable one counts
      // as different and goes on to the backup step.
      if (a && b && *a == *b) continue;
    }
    fs::create_directories(backup, ec);
    if (ec) return std::unexpected(ec.message());
    fs::copy(from, backup / from.filename(), fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("copy " + from.string() + ": " + ec.message());
    notes.push_back(from.string() + " differs from the copy already in workspace/; the older one is in the backup");
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

Result<std::optional<WorkspaceUpgrade>, std::string> upgrade_workspace(const fs::path& root, std::string_view stamp,
                                                                       bool dry_run) {
  static constexpr std::string_view kShared[] = {"memory", "skills", "agent-roles", "presets"};
  std::error_code ec;
  const bool has_doc = exists_entry(root / "workspace.json");
  bool any = has_doc;
  for (auto n : kShared) any = any || fs::is_directory(root / std::string(n), ec);
  // Nothing to do is told by an empty optional, before the lock is taken; run then leaves the
  // workspace out of the report.
  if (!any) return std::optional<WorkspaceUpgrade>{};

  std::lock_guard guard(upgrade_lock());
  const fs::path backup = from_pg::backup_dir(root, stamp);
  WorkspaceUpgrade w{"already-v2", {}, {}};
  const std::string done = dry_run ? "would-upgrade" : "upgraded";
  if (has_doc) {
    auto bytes = read_bytes(root / "workspace.json");
    if (!bytes) return std::unexpected("read workspace.json: " + bytes.error().message());
    auto doc = json::parse(*bytes);
    // The document is handled before the shared folders, so a parse error returns with the folders
    // still in place.
    if (!doc)
      return std::unexpected("workspace.json does not parse (line " + std::to_string(doc.error().line) + ": " +
                             doc.error().message + "); the root's workspace was left as it was");
    w.outcome = done;
    w.moved.push_back("workspace.json");
    if (!dry_run) {
      if (auto b = write_file(backup / "workspace.json", *bytes); !b)
        return std::unexpected("back up workspace.json: " + b.error());
      // The split files already at the root are kept before they are replaced.
      std::vector<std::string> split = {"workspace.local.json"};
      for (const auto& [key, file] : v2::kWorkspaceCompanions) split.push_back("workspace/" + std::string(file));
      for (const auto& rel : split) {
        // A copy already in the backup is kept: a second run with the same stamp would otherwise
        // replace the earlier split files with those the first run wrote.
        if (!is_regular(root / rel) || exists_entry(backup / rel)) continue;
        auto old = read_bytes(root / rel);
        if (!old) return std::unexpected("back up " + rel + ": " + old.error().message());
        if (auto b = write_file(backup / rel, std::move(*old)); !b) return std::unexpected("back up " + rel + ": " + b.error());
      }
      if (auto wr = workspace_v2::write(root, *doc); !wr) return std::unexpected(wr.error());
      auto back = v2::read_workspace_layout(root);
      if (!back) return std::unexpected(back.error());
      const json::Value got = *back ? json::Value(**back) : json::Value(nullptr);
      // Both sides are normalized first, so the comparison is about content and not about how the
      // values happen to be laid out.
      if (normalize_value(got) != normalize_value(v2::with_shared_keys(*doc))) {
        fs::remove(root / "workspace.local.json", ec);
        return std::unexpected(std::string("the workspace does not read back the same in v2; it was left as it was"));
      }
      // Reached only after the comparison succeeded. Until then workspace.json is still there and
      // a new run splits it again. remove returning false without an error means the file was
      // already gone, which is fine.
      if (!fs::remove(root / "workspace.json", ec) && ec) return std::unexpected("remove workspace.json: " + ec.message());
    }
  }
  for (auto n : kShared) {
    const std::string name(n);
    if (!fs::is_directory(root / name, ec)) continue;
    w.outcome = done;
    w.moved.push_back(name + "/");
    if (dry_run) continue;
    ec = paths::create_service_dirs(root / "workspace");
    if (ec) return std::unexpected(ec.message());
    const fs::path target = root / "workspace" / name;
    // Without a target the whole folder is moved in one step; otherwise its files are merged one
    // by one.
    if (!exists_entry(target)) {
      if (auto m = move_entry(root / name, target); !m) return std::unexpected(m.error());
    } else {
      if (auto m = merge_folder(root / name, target, backup / name, w.notes); !m) return std::unexpected(m.error());
      // Follows a successful merge, when the source's files are in the target or in the backup.
      fs::remove_all(root / name, ec);
    }
  }
  return std::optional<WorkspaceUpgrade>{std::move(w)};
}

Result<UpgradeReport, std::string> run(const fs::path& root, const UpgradeOptions& options) {
  // With a database connected the folder does not hold the current projects, so upgrading it is
  // refused outright.
  if (db::pool_present())
    return std::unexpected(std::string(
        "a database is connected: the projects are in Postgres, not in this folder. Move them to files first "
        "(`50.45-T18`), then upgrade the folder"));
  UpgradeReport r;
  r.root = root.string();
  r.dry_run = options.dry_run;
  // One stamp for the whole run puts its backups under one folder; a project with a marker keeps
  // its earlier stamp.
  const std::string stamp = options.stamp ? *options.stamp : new_stamp();
  bool backup_used = false;
  for (const auto& name : project_folders(root)) {
    // An empty list selects all folders. A requested name without a project folder simply gets no
    // entry in the report.
    if (!options.projects.empty() &&
        std::find(options.projects.begin(), options.projects.end(), name) == options.projects.end())
      continue;
    auto one = upgrade_project(root, name, RunContext{options.dry_run, stamp});
    ProjectUpgrade u;
    if (one) {
      u = std::move(*one);
    } else {
      // One project's error becomes its reason and the loop goes on, so a broken project does not
      // hold up the others.
      u = result(name, "failed");
      u.reason = one.error();
    }
    // A planned upgrade is counted as upgraded, so in a dry run this number says how many projects
    // would change.
    if (u.outcome == "upgraded" || u.outcome == "resumed" || u.outcome == "would-upgrade")
      ++r.upgraded;
    else if (u.outcome == "already-v2")
      ++r.already;
    else if (u.outcome == "skipped")
      ++r.skipped;
    else
      ++r.failed;
    // moved is filled in a dry run too, so the report then names a backup folder that has not been
    // created.
    if (u.backup || !u.moved.empty()) backup_used = true;
    r.projects.push_back(std::move(u));
  }
  if (options.workspace) {
    auto w = upgrade_workspace(root, stamp, options.dry_run);
    // Unlike a project's error this one fails the whole run and no report is returned; projects
    // upgraded above stay upgraded.
    if (!w) return std::unexpected(w.error());
    if (*w) {
      r.restart_recommended = !(*w)->moved.empty();
      if (r.restart_recommended) backup_used = true;
      r.workspace = std::move(**w);
    }
  }
  if (backup_used) r.backup = from_pg::backup_dir(root, stamp).string();
  // The format file speaks for the whole root, so one skipped or failed project, or a run with no
  // projects, leaves it unwritten.
  if (r.skipped == 0 && r.failed == 0 && r.upgraded + r.already > 0 && !options.dry_run) {
    bool v1_left = false;
    // The run may have been limited to some projects, so all folders are looked at again; one
    // remaining v1 project is enough to hold the format back.
    for (const auto& name : project_folders(root)) v1_left = v1_left || is_v1_project(root, name);
    if (!v1_left) {
      auto text = read_bytes(root / ".rez" / "format");
      // The text is trimmed, so a file holding 2 without a newline is accepted and not rewritten.
      if (!text || std::string(text::trim(*text)) != "2")
        if (auto w = write_file(root / ".rez" / "format", "2\n"); !w) return std::unexpected("write .rez/format: " + w.error());
    }
  }
  // Asked after the format file may have been written, so the answer reflects this run.
  r.new_projects_v2 = store::store_format(root);
  return r;
}

}  // namespace rez::upgrade
