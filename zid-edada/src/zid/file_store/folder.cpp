/*
 * Replaces files in a graph folder so that a crash leaves either old or new content, and several
 * files can change as one write. Bytes are staged in temporaries and flushed, then renamed over
 * their targets, and the touched folders are flushed last. For several files a plan listing the
 * renames is put in place before the first and removed after the last. A plan still present at
 * opening means the writer died in between, and finish_renames then carries out what is left.
 */
#include "zid/file_store/folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/filesys/filesys.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::file_store {

namespace {

std::string folder_error(const filesys::ReplaceError& e) { return filesys::os_error(e.error); }

}  // namespace

std::optional<std::string> project_gone(const fs::path& path) {
  // Climbs from the path itself towards the root and decides at the first folder named kg: for
  // /w/p/kg/a/x.json that is /w/p/kg, so /w/p must still be a folder. A path without such a part
  // is never reported as gone.
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    if (p.filename() == "kg") {
      const fs::path parent = p.parent_path();
      // A relative path that begins with kg names no project folder to check.
      if (parent.empty()) return std::nullopt;
      struct stat st {};
      if (filesys::current().stat(parent, st, true) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
      return parent.string() + " is gone: the project was deleted";
    }
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

Result<fs::path> write_temp(const fs::path& target, std::string_view bytes) {
  // This has to come before the folders are made, because create_service_dirs would otherwise
  // bring back the folder of a deleted project.
  if (auto gone = project_gone(target)) return fail(*gone);
  if (target.has_parent_path()) {
    if (int e = paths::create_service_dirs(target.parent_path()).value(); e != 0)
      return fail("create " + target.parent_path().string() + ": " + filesys::os_error(e));
  }
  const fs::path tmp = graph_util::temp_path(target);
  filesys::StageOptions o;
  o.flush = true;  // a rename of bytes that never reached the disk can leave an empty file after a crash
  if (auto st = filesys::stage(tmp, bytes, o); !st) return fail("write " + tmp.string() + ": " + folder_error(st.error()));
  return tmp;
}

namespace {

// write_temps, with the plan of the renames staged as one more file last
// when a plan is given (its temporary last among those given back).
Result<std::vector<fs::path>> folder_stage(const std::vector<TempFile>& files, const fs::path* plan);

}  // namespace

Result<std::vector<fs::path>> write_temps(const std::vector<TempFile>& files) { return folder_stage(files, nullptr); }

namespace {

// A path below the plan's folder as the plan names it.
std::string folder_relative(const fs::path& p, const fs::path& base) { return p.lexically_relative(base).string(); }

// Gives a JSON array of [temporary, target] pairs, relative to the plan's folder. The names are
// worked out from the text of the paths without touching the disk. Targets must lie below that
// folder, since finish_renames skips a pair with a ".." in it.
std::string folder_plan_text(const std::vector<StagedFile>& staged, const fs::path& plan) {
  const fs::path base = plan.parent_path();
  json::Array pairs;
  for (const auto& f : staged)
    pairs.push_back(json::Array{json::Value(folder_relative(f.tmp, base)), json::Value(folder_relative(f.target, base))});
  return json::write(json::Value(std::move(pairs)));
}

// Entry i of the result belongs to files[i], and a plan's temporary comes after them all;
// write_planned depends on both. The descriptors stay open from staging until the joint flush.
Result<std::vector<fs::path>> folder_stage(const std::vector<TempFile>& files, const fs::path* plan) {
  std::vector<fs::path> tmps;
  std::vector<int> fds;
  // Runs on each failure path, so that a failed call leaves none of the temporaries gathered so
  // far. Descriptors are closed first, then the files are removed.
  const auto undo = [&] {
    for (int fd : fds) (void)filesys::current().close(fd);
    for (const auto& t : tmps) (void)filesys::current().remove(t);
  };
  for (const auto& [target, parts] : files) {
    if (auto gone = project_gone(target)) {
      undo();
      return fail(*gone);
    }
    if (target.has_parent_path()) {
      if (int e = paths::create_service_dirs(target.parent_path()).value(); e != 0) {
        undo();
        return fail("create " + target.parent_path().string() + ": " + filesys::os_error(e));
      }
    }
    const fs::path tmp = graph_util::temp_path(target);
    filesys::StageOptions o;
    o.flush = false;  // flushed below, all together, before any rename
    auto st = filesys::stage_open(tmp, std::span<const std::string_view>(parts), o);
    if (!st) {
      undo();
      return fail("write " + tmp.string() + ": " + folder_error(st.error()));
    }
    // Added only once staging has succeeded, which keeps both lists in step with the files and
    // lets undo see finished stages only.
    tmps.push_back(tmp);
    fds.push_back(st->fd);
  }
  // The plan can be written only now, because it names the temporaries chosen in the loop above.
  if (plan) {
    std::vector<StagedFile> staged;
    for (std::size_t i = 0; i < files.size(); ++i) staged.push_back({tmps[i], files[i].target});
    const std::string text = folder_plan_text(staged, *plan);
    const fs::path tmp = graph_util::temp_path(*plan);
    filesys::StageOptions o;
    o.flush = false;
    auto st = filesys::stage_open(tmp, text, o);
    if (!st) {
      undo();
      return fail("write " + tmp.string() + ": " + folder_error(st.error()));
    }
    tmps.push_back(tmp);
    fds.push_back(st->fd);
  }
  if (int e = filesys::flush_files(fds); e != 0) {
    fds.clear();  // closed by flush_files
    undo();
    return fail("write " + (tmps.empty() ? fs::path() : tmps.front()).string() + ": " + filesys::os_error(e));
  }
  return tmps;
}

}  // namespace

Status commit_rename(const fs::path& tmp, const fs::path& target) {
  if (auto r = filesys::commit(tmp, target); !r) return fail("rename into " + target.string() + ": " + folder_error(r.error()));
  return {};
}

namespace {

// Renames the staged files in order, then flushes their folders; the plan
// (already in place) goes after. The first failure is the answer; the
// files not yet renamed are removed.
Status folder_renames(const std::vector<StagedFile>& staged, const std::optional<fs::path>& plan) {
  std::set<fs::path> folders;
  Status out;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (auto r = commit_rename(staged[i].tmp, staged[i].target); !r) {
      // Starts at i + 1: the temporary of the failed rename is left to commit_rename. Targets
      // renamed earlier keep their new content.
      for (std::size_t k = i + 1; k < staged.size(); ++k) (void)filesys::current().remove(staged[k].tmp);
      out = r;
      break;
    }
    // A set, so a folder that received several files is flushed once.
    folders.insert(staged[i].target.parent_path());
  }
  for (const auto& f : folders) filesys::sync_folder(f);
  // Kept after a crash only: then its renames are finished at the next open.
  if (plan) (void)filesys::current().remove(*plan);
  return out;
}

// Whether a path the plan names stays below its folder.
bool folder_inside(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel)
    if (part == "..") return false;
  return true;
}

}  // namespace

Status commit_all(std::vector<StagedFile> staged, const std::optional<fs::path>& plan) {
  // A single rename already happens whole or not at all, so one file needs no plan.
  const bool planned = plan && staged.size() > 1;
  if (planned) {
    // write_atomic answers with an error text, so a value here means failure. No target has
    // changed yet, and removing the temporaries undoes the whole write.
    if (auto failed = graph_util::write_atomic(*plan, folder_plan_text(staged, *plan))) {
      for (const auto& f : staged) (void)filesys::current().remove(f.tmp);
      return fail(*failed);
    }
  }
  return folder_renames(staged, planned ? plan : std::nullopt);
}

Status write_planned(const std::vector<TempFile>& files, const fs::path& plan) {
  const bool planned = files.size() > 1;
  auto tmps = folder_stage(files, planned ? &plan : nullptr);
  if (!tmps) return fail(tmps.error().message);
  std::vector<StagedFile> staged;
  // Runs to files.size() and not to the end of tmps, which leaves the plan's own temporary out of
  // the renames.
  for (std::size_t i = 0; i < files.size(); ++i) staged.push_back({(*tmps)[i], files[i].target});
  if (planned) {
    // The plan is in place, and its folder flushed, before any target
    // changes: a crash after that finds it at the next open.
    if (auto r = commit_rename(tmps->back(), plan); !r) {
      for (const auto& f : staged) (void)filesys::current().remove(f.tmp);
      return r;
    }
    filesys::sync_folder(plan.parent_path());
  }
  return folder_renames(staged, planned ? std::optional<fs::path>(plan) : std::nullopt);
}

// Safe to repeat: if this run is cut short as well, the plan is still there, and pairs already
// renamed are skipped next time because their temporary is gone.
void finish_renames(const fs::path& plan) {
  auto text = filesys::read_from(plan, 0);
  if (!text) return;
  const fs::path base = plan.parent_path();
  std::set<fs::path> folders;
  // Text that is not a JSON array yields no renames, yet the plan is still removed below, so a
  // damaged plan does not come up again at each open.
  if (auto v = json::parse(*text); v && v->get_array()) {
    for (const auto& pair : *v->get_array()) {
      const auto* two = pair.get_array();
      if (!two || two->size() != 2 || !(*two)[0].get_string() || !(*two)[1].get_string()) continue;
      const fs::path rel_tmp = *(*two)[0].get_string(), rel_target = *(*two)[1].get_string();
      if (!folder_inside(rel_tmp) || !folder_inside(rel_target)) continue;  // only ever names files below its folder
      const fs::path tmp = base / rel_tmp, target = base / rel_target;
      struct stat st {};
      if (filesys::current().stat(tmp, st, false) != 0) continue;  // renamed before the writer died
      if (commit_rename(tmp, target)) folders.insert(target.parent_path());
    }
  }
  // The renames are flushed before the plan is removed. In the other order a crash could lose a
  // rename together with the only record of it.
  for (const auto& f : folders) filesys::sync_folder(f);
  (void)filesys::current().remove(plan);
  filesys::sync_folder(base);
}

// Goes through subfolders too. Any plan has to be finished before this runs, since the sweep would
// delete the temporaries it still names.
void sweep_temp_files(const fs::path& folder) {
  auto names = filesys::current().list(folder);
  if (!names) return;
  for (const auto& n : *names) {
    const fs::path p = folder / n;
    struct stat st {};
    if (filesys::current().stat(p, st, false) != 0) continue;
    // The entry itself was examined, not what a link points to, so a link to a folder is not
    // entered. A folder whose name ends in .tmp is entered and kept.
    if (S_ISDIR(st.st_mode)) {
      sweep_temp_files(p);
    } else if (p.extension() == ".tmp") {
      (void)filesys::current().remove(p);
    }
  }
}

// Adds up the entries at every depth; folders count only through their contents. A folder that
// cannot be listed counts as 0.
std::uint64_t folder_size(const fs::path& folder) {
  auto names = filesys::current().list(folder);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const auto& n : *names) {
    const fs::path p = folder / n;
    struct stat st {};
    // An entry that vanished after the listing is left out of the sum instead of failing the call.
    if (filesys::current().stat(p, st, false) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += folder_size(p);
    else total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace rez::file_store
