/*
 * Copies projects held as database rows into folders under a root, then holds the files against
 * the rows and records the result. run takes a lock, reads the project ids and the root snapshot,
 * sends one project at a time through move_one and copy_project to write_project, and lets
 * copy_root bring over the root's own documents. Writing project.json is the turning point of
 * write_project: between the upgrade marker and that step a failure is undone, after it a failure
 * is only reported. Two markers carry state between runs: the upgrade marker lists what an
 * unfinished attempt created, the copy marker holds the fingerprint and the verified flag.
 */
#include "upgrade/from_pg/move.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json/record.hpp"
#include "memory/memory/note.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "control/doc_format/doc_format.hpp"
#include "project/project_state/state_doc.hpp"
#include "storedb/db_client/db.hpp"
#include "store/atomic/atomic.hpp"
#include "store/blob/blob.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "store/text/names.hpp"
#include "store/text/record.hpp"
#include "upgrade/from_pg/canonical.hpp"
#include "upgrade/from_pg/content.hpp"
#include "upgrade/from_pg/marker.hpp"
#include "upgrade/upgrade/v1_files.hpp"
#include "v2/workspace/workspace.hpp"

namespace rez::from_pg {

namespace {

using Failure = std::unexpected<std::string>;
using Clock = std::chrono::steady_clock;

// The steady clock keeps the measured time right when the machine's wall clock is set during a
// run.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string pretty(const json::Value& v) { return store::record::normalize_text(json::write_pretty(v) + "\n"); }

// The error is the bare system or store text, so callers put the name of the file in front of it.
Result<void, std::string> write_whole(const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Failure(ec.message());
  auto w = store::atomic::apply_batch_ok({store::atomic::FileOp::write(file, bytes)});
  if (!w) return Failure(w.error().text());
  return {};
}

// A file, a link (as a link) or a folder with all it holds.
Result<void, std::string> copy_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone is still copied as a
  // link.
  auto st = fs::symlink_status(from, ec);
  // A missing source counts as success: the lists handed in name entries a project may not have.
  if (ec || !fs::exists(st)) return {};
  if (fs::is_directory(st)) {
    fs::create_directories(to, ec);
    if (ec) return Failure("create " + to.string() + ": " + ec.message());
    return upgrade::copy_folder(from, to);
  }
  fs::create_directories(to.parent_path(), ec);
  if (ec) return Failure("create " + to.parent_path().string() + ": " + ec.message());
  // Unlike the file copy below, copy_symlink fails when the target exists. put_back therefore
  // removes the target first, and keep_before_redo copies into a fresh folder.
  if (fs::is_symlink(st)) fs::copy_symlink(from, to, ec);
  else fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Failure("back up " + from.string() + ": " + ec.message());
  return {};
}

// A folder of this name that does not exist yet: name, name.2, name.3 ...
fs::path fresh_folder(const fs::path& base) {
  std::error_code ec;
  if (!fs::exists(base, ec)) return base;
  // With before-redo and before-redo.2 present the answer is before-redo.3. Only a name is chosen;
  // the caller creates the folder.
  for (int n = 2;; ++n) {
    fs::path p = base.string() + "." + std::to_string(n);
    if (!fs::exists(p, ec)) return p;
  }
}

// The entries this copy may remove and recreate, relative to the project folder. A redo takes the
// known v2 names plus the record folders on disk, a run after an interrupted attempt takes that
// attempt's own list, and a first copy takes just the names that do not exist yet, so whatever
// stood there before is neither removed nor listed as created.
std::vector<std::string> owned_entries(const WriteInput& in, const fs::path& folder) {
  std::vector<std::string> out;
  if (in.redo) {
    for (auto name : upgrade::kV2EntryNames) out.emplace_back(name);
    std::error_code ec;
    // A missing records folder sets ec, which ends the loop before its first pass.
    for (fs::directory_iterator it(folder / "records", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->is_directory(tec) && store::is_valid_id(it->path().filename().string()))
        out.push_back("records/" + it->path().filename().string());
    }
    out.push_back("records");
    // Sorting brings equal names together, which std::unique needs to drop the duplicates.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  if (in.interrupted) return *in.interrupted;
  std::vector<std::string> names;
  for (const auto& c : in.content->collections) names.push_back(c.name);
  for (auto& n : upgrade::v2_entry_names(names)) {
    std::error_code ec;
    // Asked of the link itself, so a dangling link counts as present and stays off the list.
    if (!fs::exists(fs::symlink_status(folder / n, ec))) out.push_back(std::move(n));
  }
  return out;
}

const char* const kReserved[] = {"workspace", "session", "rez"};

std::string id_sentence(const std::string& id) {
  return "project id '" + id +
         "' may only contain lowercase letters, digits, '-' and '_', and not be one of workspace, session, rez (the "
         "projects folder keeps those)";
}

// Step 10: the run state, recipe, checks and assets.
Result<void, std::string> write_extras(const fs::path& root, const fs::path& folder, const upgrade::ProjectContent& c,
                                       const std::string& id) {
  // The run state's files as they are, its save time kept: the database is
  // still the store while the copy is made.
  if (c.state)
    if (auto state = json::from_value<project_state::ProjectState>(*c.state))
      if (auto s = project_state::save_files(root, id, *state); !s) return Failure(s.error().message);
  // A part the content does not have writes no file, here and for the checks below.
  if (c.recipe)
    if (auto w = write_whole(folder / "recipe.json", pretty(*c.recipe)); !w) return Failure("write recipe.json: " + w.error());
  if (c.checks)
    if (auto w = write_whole(folder / "checks.json", pretty(*c.checks)); !w) return Failure("write checks.json: " + w.error());
  const store::blob::BlobStore blobs(root);
  // The folder is made inside the loop, so a project without assets gets no assets folder. When
  // something else stands at that path, the failure is reported under the name of the asset being
  // written.
  for (const auto& [name, bytes] : c.assets) {
    std::error_code ec;
    fs::create_directories(folder / "assets", ec);
    if (ec) return Failure("write the asset " + name + ": " + ec.message());
    auto w = blobs.write(folder / "assets" / name, bytes);
    if (!w) return Failure("write the asset " + name + ": " + w.error().text());
  }
  return {};
}

// What a redo replaces, kept first; put back when the redo fails.
struct RedoBackup {
  // Holds the kept entries under the same relative paths they have in the project folder.
  fs::path dir;
  // May name entries that did not exist; copying and putting back both pass over those.
  std::vector<std::string> names;
};

// Stops at the first entry that cannot be kept. The caller then returns before it has removed
// anything of the earlier copy.
Result<void, std::string> keep_before_redo(const fs::path& folder, const RedoBackup& b) {
  for (const auto& n : b.names)
    if (auto c = copy_entry(folder / n, b.dir / n); !c) return c;
  return {};
}

// Clears what the failed redo left under each kept name before copying the old entry back, so new
// and old files do not mix in one folder. The entries are copied, not moved, so the backup stays
// complete.
void put_back(const fs::path& folder, const RedoBackup& b) {
  for (const auto& n : b.names) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(b.dir / n, ec))) continue;
    upgrade::remove_path(folder / n);
    (void)copy_entry(b.dir / n, folder / n);
  }
}

// An outcome word not listed here counts as failed. A dry run's would-migrate counts as migrated,
// so the plan's totals read like those of the real run.
void count_into(MoveReport& r, const std::string& outcome) {
  if (outcome == "skipped") ++r.skipped;
  else if (outcome == "migrated" || outcome == "refreshed" || outcome == "would-migrate") ++r.migrated;
  else if (outcome == "already-migrated" || outcome == "verify-only") ++r.already;
  else ++r.failed;
}

// Starts from an empty move, so rows is 0 and counts are empty; a caller that already knows the
// row count sets it afterwards.
ProjectMove failed_move(const std::string& id, std::string reason) {
  ProjectMove m;
  m.project = id;
  return mark_failed(std::move(m), std::move(reason));
}

// Fills up to n and never cuts: p9 padded to 24 gets 22 spaces, while an id of 30 characters comes
// back unchanged.
std::string pad(std::string s, std::size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

// Rounds as printf does, so 0.128 gives 0.13. snprintf keeps the text inside the buffer and
// terminated.
std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Makes the root's cached registry forget the project, whose folder has just been worked on. A
// registry that does not open is passed over, since the project's outcome is already decided.
void release(const fs::path& root, const std::string& id) {
  if (auto registry = store::open_cached(root)) store::forget_project(*registry, id);
}

// Changes the flag and nothing else in the marker. A folder without a readable marker is left
// alone, so a skipped folder never gains one, and a flag that already has the value causes no
// write.
void set_verified(const fs::path& folder, bool verified) {
  auto m = read_pg_marker(folder);
  if (!m || m->verified == verified) return;
  m->verified = verified;
  (void)write_pg_marker(folder, *m);
}

// Read, copy, catch: one project's outcome in this run.
ProjectMove move_one(const fs::path& root, const MoveOptions& options, const std::string& id, const std::string& stamp) {
  const auto start = Clock::now();
  ProjectMove m;
  // Rows that cannot be read become a failed outcome and not an error of the run, so the loop over
  // the projects goes on.
  auto rows = read_project(id);
  if (!rows) {
    m = failed_move(id, rows.error().message);
  } else if (options.verify_only) {
    // Reports the rows and their fingerprint without looking at the folder; the comparison with
    // the files comes later, in verify_all.
    m.project = id;
    m.outcome = "verify-only";
    m.fingerprint = rows_fingerprint(*rows);
    m.rows = rows_count(*rows);
  } else {
    m = copy_project(root, options, *rows, stamp);
  }
  // Done after a failed copy too, because write_project may have opened the project's store before
  // it failed.
  if (!options.dry_run && !options.verify_only) release(root, id);
  // Set last, so the time covers whichever branch ran and the release as well.
  m.seconds = round_ms(since(start));
  return m;
}

// One mutex for the process, created on first use. run holds it to its end, so two runs cannot
// work on the same folders and markers at once.
std::mutex& run_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string stopped_unexpectedly(const std::string& what) {
  return "stopped unexpectedly (" + what + "); the other projects were not affected";
}

// Takes the move by value, so copy_project can hand over the one it has filled and the failure
// keeps its rows, counts and fingerprint.
ProjectMove mark_failed(ProjectMove move, std::string reason) {
  move.outcome = "failed";
  move.reason = std::move(reason);
  return move;
}

const json::Record<ProjectMove>& ProjectMove::json_record() {
  using R = ProjectMove;
  // Built on the first call and shared from then on.
  static const auto r = json::record<R>(
      "ProjectMove", json::field("project", &R::project),
      json::field("outcome", &R::outcome),
      json::field("reason", &R::reason),
      json::field("counts", &R::counts),
      json::field("rows", &R::rows),
      json::field("seconds", &R::seconds),
      json::field("moved", &R::moved),
      json::field("notes", &R::notes),
      json::field("fingerprint", &R::fingerprint));
  return r;
}

json::Value ProjectMove::to_json() const { return json::to_value(*this); }

const json::Record<MoveReport>& MoveReport::json_record() {
  using R = MoveReport;
  // The quoted names are what readers of the JSON see. They differ from several members, such as
  // dryRun for dry_run, so renaming a member must leave the string as it is.
  static const auto r = json::record<R>(
      "MoveReport", json::field("root", &R::root),
      json::field("dryRun", &R::dry_run),
      json::field("projects", &R::projects),
      json::field("workspace", &R::workspace),
      json::field("memoryNotes", &R::memory_notes),
      json::field("rootProblems", &R::root_problems),
      json::field("notes", &R::notes),
      json::field("rules", &R::rules),
      json::field("left", &R::left),
      json::field("migrated", &R::migrated),
      json::field("already", &R::already),
      json::field("skipped", &R::skipped),
      json::field("failed", &R::failed),
      json::field("rows", &R::rows),
      json::field("seconds", &R::seconds),
      json::field("rowsPerSecond", &R::rows_per_second),
      json::field("backup", &R::backup),
      json::field("verification", &R::verification));
  return r;
}

json::Value MoveReport::to_json() const { return json::to_value(*this); }

// The test for a verification comes before its use, as the optional is empty after a dry run.
// Projects that were already migrated do not stand in the way; a memory note that could not be
// read does, through root_problems.
bool MoveReport::clean() const {
  return failed == 0 && skipped == 0 && root_problems.empty() && !dry_run && verification && verification->ok;
}

// rows and content of the input must be set, and they must outlive the call. The order of the
// steps is what makes a failure recoverable: keep, clear, mark, write, verify, back up, commit,
// retire.
Result<std::vector<std::string>, std::string> write_project(const WriteInput& in) {
  const std::string& id = in.rows->id;
  const fs::path folder = in.root / id;
  const upgrade::ProjectContent& content = *in.content;
  // 1, 2
  const auto owned = owned_entries(in, folder);
  if (!store::is_valid_slug(id)) return Failure(id_sentence(id));
  auto opened = store::projects::open_store(in.root, id);
  if (!opened) return Failure(opened.error());
  store::StoreHandle& h = **opened;
  // 3, 4: a redo keeps what it replaces, whatever the earlier copy's state.
  std::optional<RedoBackup> before;
  if (in.redo) {
    // A fresh folder is chosen because a second redo under the same stamp would otherwise write
    // over what the first one kept.
    RedoBackup b{fresh_folder(backup_dir(in.root, in.stamp) / id / "before-redo"), owned};
    // These three are added to the kept names and not to owned, which is the list that gets
    // cleared and written into the upgrade marker.
    b.names.push_back("rez.json");
    b.names.push_back("project.json");
    b.names.push_back(".local/pg-migration.json");
    if (auto k = keep_before_redo(folder, b); !k) return Failure(k.error());
    before = std::move(b);
    // Removed only once the copies exist. copy_project takes a folder with rez.json for a v2
    // project, so without it a run that dies midway is picked up through the upgrade marker's
    // list.
    upgrade::remove_path(folder / "rez.json");
    upgrade::remove_path(marker_file(folder));
  }
  // 5, 6, 7: what an interrupted attempt listed is set aside in the run's
  // backup, not deleted; the rest of the owned entries go.
  if (in.interrupted && !in.redo) {
    const fs::path aside = backup_dir(in.root, in.stamp) / id / "left-by-attempt";
    for (const auto& n : owned) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(folder / n, ec))) continue;
      // Chosen per entry: if left-by-attempt/tasks is already taken, this one goes to
      // left-by-attempt/tasks.2.
      const fs::path to = fresh_folder(aside / n);
      fs::create_directories(to.parent_path(), ec);
      auto moved = paths::move_path(folder / n, to);
      // Stopping here matters, because the loop further down removes whatever still stands under
      // these names.
      if (moved.kind == paths::MoveOutcome::Kind::Failed || moved.kind == paths::MoveOutcome::Kind::TargetExists)
        return Failure("set aside " + n + " of the interrupted attempt: " + moved.message);
      // The entry was copied but its source remained, so the source is removed here to complete
      // the move.
      if (moved.kind == paths::MoveOutcome::Kind::CopiedSourceKept) upgrade::remove_path(folder / n);
    }
  }
  // This is the real clearing for a redo, whose entries were kept above. For a first copy the
  // names did not exist, and an interrupted attempt's entries have already been moved aside.
  for (const auto& n : owned) upgrade::remove_path(folder / n);
  // The handle object stays in use after this close: the writes, the check and the undo below all
  // take it.
  store::store_handle::close(h);
  // Written before the first project file, so if the process dies the next run finds in it the
  // names this attempt may have created.
  if (auto w = upgrade::write_marker(folder, in.stamp, "writing", owned); !w)
    return Failure("write the upgrade marker: " + w.error());
  // First takes the new copy away, then puts the earlier one back. The undo works on the same
  // owned names, so the other order would run it over the restored entries. The sentence it
  // returns becomes the reported reason.
  auto undo = [&](std::string error) -> Result<std::vector<std::string>, std::string> {
    std::string sentence = undo_copy(folder, owned, h, std::move(error));
    if (before) put_back(folder, *before);
    return Failure(std::move(sentence));
  };
  // 8 to 13
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return undo("create " + folder.string() + ": " + ec.message());
  if (auto w = upgrade::write_v2_project(h, content); !w) return undo("writing the v2 files: " + w.error());
  if (auto w = write_extras(in.root, folder, content, id); !w)
    return undo("writing the run state, recipe and assets: " + w.error());
  // Checked before the older files are touched, so a copy that does not match its content is
  // undone while they still stand.
  if (auto v = upgrade::verify_written(h, content); !v) return undo(v.error());
  const fs::path backup = backup_dir(in.root, in.stamp) / id;
  // The same list serves the backup before the commit and the retiring after it.
  const auto names = upgrade::v1_backup_names(content);
  if (auto b = upgrade::backup_files(folder, backup, names); !b)
    return undo("backing up the files that were here: " + b.error());
  // The commit point: this is the last step whose failure is undone.
  if (auto p = upgrade::write_project_json_v2(h, content.project); !p) return undo(p.error());
  // 14 to 17: past the commit point nothing is undone.
  auto moved = retire_v1_files(folder, backup, names);
  if (!moved) return Failure(moved.error());
  // verified starts as false. run sets it after comparing the files with the database, so a run
  // that stops before that leaves a copy the next one makes again.
  PgMigrationMarker marker;
  marker.stamp = in.stamp;
  marker.fingerprint = rows_fingerprint(*in.rows);
  marker.at = time::now_rfc3339();
  if (auto w = write_pg_marker(folder, marker); !w) return Failure(w.error());
  // Removed last. If the run stops earlier with rez.json in place, copy_project finds this marker
  // or an unverified copy marker, and either leads to a redo.
  upgrade::remove_path(marker_path(folder));
  return std::move(*moved);
}

ProjectMove copy_project(const fs::path& root, const MoveOptions& options, const ProjectRows& rows,
                         const std::string& stamp) {
  ProjectMove m;
  m.project = rows.id;
  m.rows = rows_count(rows);
  m.fingerprint = rows_fingerprint(rows);
  // An exception becomes a failed outcome, so one project cannot end the run for the others.
  try {
    auto content = content_from_rows(rows);
    if (!content) return failed_move(rows.id, content.error());
    // Bad item ids are refused before the folder is looked at. The row count is carried into the
    // fresh failure so that the report's total still includes this project.
    if (auto ids = upgrade::check_item_ids(*content); !ids) {
      auto f = failed_move(rows.id, ids.error());
      f.rows = m.rows;
      return f;
    }
    m.counts = upgrade::count_parts(*content);
    m.notes = content->notes;
    const fs::path folder = root / rows.id;
    std::error_code ec;
    const bool has_v2 = fs::is_regular_file(folder / "rez.json", ec);
    const auto marker = read_pg_marker(folder);
    const auto interrupted = upgrade::read_marker(folder);
    bool redo = false;
    // Both conditions are needed. Equal fingerprints say the rows have not changed since the copy,
    // and the flag says the files held at the last verification; rows that are unchanged with a
    // false flag still lead to a redo.
    if (has_v2 && marker) {
      if (marker->fingerprint == *m.fingerprint && marker->verified) {
        m.outcome = "already-migrated";
        return m;
      }
      redo = true;
    } else if (has_v2 && !interrupted) {
      // rez.json with neither marker means another command made the folder, so nothing in it is
      // changed.
      m.outcome = "skipped";
      m.reason =
          "a layout v2 folder of this name is already here and this command did not make it; it is left alone (move it "
          "away, or rename the project, and run again)";
      return m;
    } else if (has_v2) {
      // rez.json with an upgrade marker but no copy marker is an attempt that stopped late, so it
      // is replaced as a redo and its files are kept first.
      redo = true;
    }
    // Placed after the decisions above, so a plan still reports skipped and already-migrated. A
    // first copy and a redo both read would-migrate.
    if (options.dry_run) {
      m.outcome = "would-migrate";
      return m;
    }
    WriteInput in;
    in.root = root;
    // Borrowed pointers: rows belongs to the caller and content to this block, and both last until
    // write_project returns.
    in.rows = &rows;
    in.content = &*content;
    in.stamp = stamp;
    in.redo = redo;
    // The attempt's list is used just for a folder without rez.json; a redo works out its own,
    // wider list.
    if (interrupted && !redo) in.interrupted = interrupted->created;
    auto moved = write_project(in);
    if (!moved) return mark_failed(std::move(m), moved.error());
    m.moved = std::move(*moved);
    m.outcome = redo ? "refreshed" : "migrated";
    return m;
  } catch (const std::exception& e) {
    auto f = failed_move(rows.id, stopped_unexpectedly(e.what()));
    f.rows = m.rows;
    return f;
  } catch (...) {
    return failed_move(rows.id, stopped_unexpectedly("a panic"));
  }
}

Result<bool, std::string> copy_root(const fs::path& root, const std::string& stamp, const RootSnapshot& snapshot,
                                    MoveReport& report) {
  const fs::path backup = backup_dir(root, stamp);
  std::vector<std::string> line;
  std::vector<std::string> problems;
  std::error_code ec;
  if (snapshot.workspace) {
    const fs::path old = root / "workspace.json";
    // The old file is written to the backup before it is removed, so a failed backup ends the copy
    // with the file still in place.
    if (fs::is_regular_file(old, ec)) {
      auto bytes = read_file_bytes(old);
      if (!bytes) return Failure("read workspace.json: " + std::string(std::strerror(errno)));
      if (auto w = write_whole(backup / "workspace.json", *bytes); !w) return Failure("back up workspace.json: " + w.error());
      fs::remove(old, ec);
      if (ec) return Failure("remove workspace.json: " + ec.message());
      line.push_back("a workspace.json that was here is in the backup");
    }
    if (auto w = workspace_v2::write(root, *snapshot.workspace); !w) return Failure(w.error());
    line.push_back("workspace");
  }
  if (snapshot.session) {
    if (auto w = write_whole(root / "session.json", pretty(*snapshot.session)); !w)
      return Failure("write session.json: " + w.error());
    line.push_back("session");
  }
  // Memory notes go where the readers look: the shared workspace folder.
  const fs::path notes = v2::workspace_path(root, "memory");
  std::uint64_t counted = 0;
  bool noted_backup = false;
  // An unreadable note is reported and passed over, while a failed write ends the whole root copy.
  for (const auto& value : snapshot.memory) {
    std::string id_text = item_id(value).empty() ? "?" : item_id(value);
    auto note = memory::note_from_value(value);
    if (!note) {
      problems.push_back("the memory note '" + id_text + "' is not readable (" + note.error() + ") and was not copied");
      continue;
    }
    // Kept only when its text differs from what is about to be written, so running again over the
    // same notes adds nothing to the backup.
    if (auto existing = read_file_bytes(notes / (note->id + ".md")); existing && *existing != memory::note_text(*note)) {
      if (auto w = write_whole(backup / "memory" / (note->id + ".md"), *existing); !w)
        return Failure("back up the memory note '" + note->id + "': " + w.error());
      if (!noted_backup) line.push_back("a memory note that was here is in the backup");
      noted_backup = true;
    }
    if (auto w = memory::write_note(notes, *note); !w) return Failure(w.error());
    ++counted;
  }
  if (counted > 0) line.push_back("memory notes");
  std::string joined;
  for (const auto& s : line) joined += (joined.empty() ? "" : ", ") + s;
  report.workspace = joined.empty() ? "nothing to copy" : joined;
  report.memory_notes = counted;
  report.root_problems = std::move(problems);

  std::uint64_t rules = 0;
  if (!snapshot.rules.empty()) {
    auto registry = store::open_cached(root);
    if (!registry) return Failure(registry.error());
    for (const auto& rule : snapshot.rules) {
      // A rule that is not an object or has no text id is passed over without a note, as there is
      // no id to store it under.
      if (!rule.is_object()) continue;
      const auto* id = rule.find("id");
      if (!id || !id->is_string()) continue;
      json::Value copy = rule;
      auto& o = copy.as_object();
      const auto* t = o.find("table");
      std::string table = t && t->is_string() ? t->as_string() : std::string();
      // The first reason found is the one reported. A rule on kg_nodes that lists only insert and
      // also has a filter is noted for its table alone.
      std::optional<std::string> reason;
      if (auto kind = kind_for_table(table)) o.set("table", json::Value(*kind));
      else reason = "it watched the table '" + table + "', which no longer changes";
      std::vector<std::string> ops;
      if (const auto* a = o.find("ops"); a && a->is_array())
        for (const auto& x : a->as_array())
          if (x.is_string()) ops.push_back(x.as_string());
      // Insert and update passes, insert and delete does not, and an empty list passes because it
      // names no limit.
      if (!reason && !ops.empty() && std::find(ops.begin(), ops.end(), "update") == ops.end()) {
        std::string list;
        for (const auto& op : ops) list += (list.empty() ? "" : ", ") + op;
        reason = "it listed only " + list + " (a change of the files is one kind of event: it would fire on every change)";
      }
      // A filter of blanks alone counts as no filter.
      if (const auto* f = o.find("filter"); !reason && f && f->is_string() &&
                                             f->as_string().find_first_not_of(" \t\r\n") != std::string::npos)
        reason =
            "its filter was written over the old table's row (`new`, `old`); a filter reads the event now (project, "
            "entity, id, fields, source …): check it, then switch it on";
      if (reason) {
        // The rule is stored all the same, so its owner can adapt it and switch it on. Without a
        // reason its enabled value is left as it came.
        o.set("enabled", json::Value(false));
        report.notes.push_back("the rule '" + id->as_string() + "' was copied switched off: " + *reason);
      }
      auto put = store::store_db::put_change_rule(*(*registry)->machine_db, id->as_string(), json::write(copy));
      if (!put) return Failure(store::store_db::error_display(put.error()));
      ++rules;
    }
    // The change-event engine reads its rules from the store again when it
    // runs; nothing here holds them.
  }
  report.rules = rules;
  // Counts what the snapshot held, not what was written: one workspace, one session, two notes of
  // which one is unreadable, and four rules add 8.
  report.rows += (snapshot.workspace ? 1 : 0) + snapshot.memory.size() + (snapshot.session ? 1 : 0) +
                 snapshot.rules.size();
  // True also when it was a project of this run that made the folder, for instance by keeping what
  // a redo replaced.
  return fs::exists(backup, ec);
}

Result<MoveReport, std::string> run(const fs::path& root, const MoveOptions& options, const LogLine& log) {
  // Lives until run returns, so it covers the copying and the verification.
  doc_format::ForceMarkdown markdown;
  if (!db::pool_present())
    return Failure(std::string("no database is connected, so there is nothing to move: REZ is already working on files"));
  std::lock_guard hold(run_lock());
  const auto start = Clock::now();
  // One stamp for the whole run puts the backups of the projects and of the root under the same
  // folder.
  const std::string stamp = options.stamp ? *options.stamp : upgrade::new_stamp();
  if (!upgrade::is_stamp(stamp)) return Failure("'" + stamp + "' is not a backup stamp (like 20261023T100000Z)");
  MoveReport report;
  report.root = root.string();
  report.dry_run = options.dry_run;
  auto ids = db::pg_project_ids();
  if (!ids) return Failure(ids.error().message);
  log(std::to_string(ids->size()) + " project(s) in the database; copying into " + report.root +
      (options.dry_run ? " (dry run: nothing is written)" : ""));
  // Read once, before the first project. The root copy and both verifications use this same
  // snapshot.
  auto snapshot = db::pg_root_snapshot();
  if (!snapshot) return Failure(snapshot.error().message);
  report.left = snapshot->left;
  bool moved_any = false;
  for (const auto& id : *ids) {
    if (!options.wants(id)) continue;
    ProjectMove m = move_one(root, options, id, stamp);
    log(pad(id, 24) + " " + m.outcome + (m.reason ? ": " + *m.reason : "") + " (" + std::to_string(m.rows) +
        " rows, " + two_decimals(m.seconds) + "s)");
    count_into(report, m.outcome);
    report.rows += m.rows;
    if (!m.moved.empty()) moved_any = true;
    report.projects.push_back(std::move(m));
  }
  bool backup_exists = false;
  if (!options.dry_run && !options.verify_only) {
    auto copied = copy_root(root, stamp, *snapshot, report);
    if (!copied) return Failure(copied.error());
    backup_exists = *copied;
  }
  // Neither is set in a dry run or a verify-only run, so those reports name no backup.
  if (moved_any || backup_exists) report.backup = backup_dir(root, stamp).string();
  report.seconds = round_ms(since(start));
  // 150 rows in 0.5 seconds give 300. The time is rounded first and can become 0, which the test
  // keeps out of the division. Verification time is not part of it.
  report.rows_per_second =
      report.seconds > 0 ? static_cast<std::uint64_t>(std::llround(static_cast<double>(report.rows) / report.seconds)) : 0;
  if (options.dry_run) return report;

  log("holding the files against the database …");
  auto verification = verify_all(root, options, *snapshot);
  if (!verification) return Failure(verification.error());
  log("verification: " + std::to_string(verification->projects.size()) + " project(s) checked, " +
      std::to_string(verification->differences) + " difference(s), " + std::to_string(verification->explained) +
      " explained, " + two_decimals(verification->seconds) + "s");
  if (!options.verify_only) {
    std::vector<std::string> again;
    for (const auto& pv : verification->projects) {
      // Rows that changed in the meantime are no fault of the copy, so they do not cause a second
      // one.
      if (pv.ok || pv.postgres_changed) continue;
      auto earlier = std::find_if(report.projects.begin(), report.projects.end(),
                                  [&](const ProjectMove& m) { return m.project == pv.project; });
      // Only a copy found from an earlier run is made again. One written in this run from the same
      // rows and still not holding stays as a reported difference.
      if (earlier != report.projects.end() && earlier->outcome == "already-migrated") again.push_back(pv.project);
    }
    for (const auto& id : again) {
      // Without this copy_project would see a matching fingerprint and a true flag and answer
      // already-migrated again.
      set_verified(root / id, false);
      log(id + ": the copy that was here no longer holds; copying it again");
      ProjectMove m = move_one(root, options, id, stamp);
      auto earlier = std::find_if(report.projects.begin(), report.projects.end(),
                                  [&](const ProjectMove& e) { return e.project == id; });
      if (earlier == report.projects.end()) continue;
      // The project leaves the already count and enters the one of its new outcome, for example
      // already 1 to 0 and migrated 0 to 1. Its rows were added in the first pass and are not
      // added twice.
      --report.already;
      if (m.outcome == "skipped") ++report.skipped;
      else if (m.outcome == "migrated" || m.outcome == "refreshed") ++report.migrated;
      else ++report.failed;
      *earlier = std::move(m);
    }
    if (!again.empty()) {
      // Runs over everything again, so the report and the flags below describe the files as they
      // finally stand.
      verification = verify_all(root, options, *snapshot);
      if (!verification) return Failure(verification.error());
      log("verification again: " + std::to_string(verification->differences) + " difference(s), " +
          std::to_string(verification->explained) + " explained, " + two_decimals(verification->seconds) + "s");
    }
  }
  // Brings the markers in step with the result, in a verify-only run too. A false flag makes the
  // next run copy that project again.
  for (const auto& pv : verification->projects) set_verified(root / pv.project, pv.ok);
  report.verification = std::move(*verification);
  return report;
}

// Compares and reports without taking the run lock or setting the markers' flags, unlike run with
// the verify_only option.
Result<Verification, std::string> verify_only(const fs::path& root, const MoveOptions& options) {
  auto snapshot = db::pg_root_snapshot();
  if (!snapshot) return Failure(snapshot.error().message);
  return verify_all(root, options, *snapshot);
}

}  // namespace rez::from_pg
