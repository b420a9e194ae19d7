/*
 * Brings the workflow files in a repository in line with what generate gives for a pipeline spec,
 * and commits the result. Each file on disk is classed by managed_state, and that state with the
 * force flag decides whether it is written, kept or removed. file_states reports those decisions
 * without touching the disk, while write_generated carries them out; both then look at the known
 * workflow paths the spec no longer yields. The entries they return feed paths_to_commit, whose
 * list is meant for commit_paths. Nothing is cached between calls: the working tree and the git
 * index are the only state, so each call looks at them afresh.
 */
#include "pipeline/workflows/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "base/filesys/regular_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/run.hpp"

namespace rez::workflows {

namespace fs = std::filesystem;

namespace {

// The generated files are a few kilobytes; a larger file at a path is read
// as one the generator did not write.
constexpr std::uint64_t kMaxReadBytes = 4u << 20;

// An empty optional means the read gave no bytes, which is not the same as nothing being at the
// path; exists_at answers that second question.
std::optional<std::string> existing(const fs::path& repo, std::string_view rel) {
  const filesys::SmallRead read = filesys::read_regular(repo / rel, kMaxReadBytes, /*no_links=*/true);
  if (!read.bytes) return std::nullopt;
  return *read.bytes;
}

// lstat does not follow a link, so a link whose target is gone still counts as present. A failed
// lstat of any kind counts as absent.
bool exists_at(const fs::path& repo, std::string_view rel) {
  struct stat st {};
  return ::lstat((repo / rel).c_str(), &st) == 0;
}

// The folders on the way to a generated file are the repository's own: a
// link in place of one could lead the write anywhere on the machine.
Status own_folders(const fs::path& repo, std::string_view rel) {
  // Two paths grow together: one for the file system, and one relative to the repository for the
  // error message. For .rez/ci/ci.mjs the loop checks .rez and then .rez/ci; the file itself is
  // not checked.
  fs::path at = repo;
  fs::path shown;
  const fs::path parent = fs::path(rel).parent_path();
  for (const fs::path& part : parent) {
    at /= part;
    shown /= part;
    struct stat st {};
    // Once one folder is absent nothing can lie below it, so the walk ends here and the absent
    // folders are left for the caller to create.
    if (::lstat(at.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
      return fail(std::string(rel) + ": " + shown.string() +
                  " is not a folder of the repository (a link or a file stands in its place)");
  }
  return {};
}

bool planned(const std::vector<GeneratedFile>& files, std::string_view path) {
  return std::any_of(files.begin(), files.end(), [&](const GeneratedFile& f) { return f.path == path; });
}

// Work that is not the generator's own is overwritten only with force. A file already equal to the
// generated text is kept even then, so a forced run does not rewrite it.
std::string_view planned_action(ManagedState st, bool force) {
  switch (st) {
    case ManagedState::missing:
    case ManagedState::managed:
      return "written";
    case ManagedState::same:
      return "kept";
    case ManagedState::edited:
    case ManagedState::unmanaged:
      return force ? "written" : "kept";
  }
  return "kept";
}

// A workflow the document no longer asks for.
bool removed(ManagedState st, bool force) {
  // An outdated file of the generator's goes without force, and an edited one needs it. A foreign
  // file stays even with force, unlike in planned_action, where force lets a generated file
  // replace a foreign one at the same path.
  if (st == ManagedState::managed) return true;
  return force && st != ManagedState::unmanaged;
}

}  // namespace

// These words differ from the enumerator names and are carried in FileEntry::state.
// paths_to_commit compares against "current", so a change to that word has to be made in both
// places.
std::string_view state_name(ManagedState state) {
  switch (state) {
    case ManagedState::missing:
      return "missing";
    case ManagedState::same:
      return "current";
    case ManagedState::managed:
      return "outdated";
    case ManagedState::edited:
      return "edited";
    case ManagedState::unmanaged:
      return "foreign";
  }
  return "missing";
}

// A preview of write_generated with force off: the same states and the same two passes, so the
// actions listed are the ones an unforced write would take on an unchanged tree.
std::vector<FileEntry> file_states(const fs::path& repo, const pipeline::PipelineSpec& spec) {
  const std::vector<GeneratedFile> files = generate(spec);
  std::vector<FileEntry> out;
  for (const GeneratedFile& f : files) {
    const ManagedState st = managed_state(existing(repo, f.path), f.content);
    out.push_back({f.path, std::string(state_name(st)), std::string(planned_action(st, false))});
  }
  for (std::string_view path : workflow_paths()) {
    // Paths the spec still yields were listed in the first loop; skipping them here keeps each
    // from getting a second entry.
    if (planned(files, path) || !exists_at(repo, path)) continue;
    // Something is known to stand at this path, so a failed read is passed on as empty text and
    // not as an absent file.
    const ManagedState st = managed_state(existing(repo, path).value_or(std::string()), "");
    out.push_back({std::string(path), std::string(state_name(st)), removed(st, false) ? "removed" : "kept"});
  }
  return out;
}

// Files are handled one at a time and the first failure returns at once, leaving earlier writes in
// place; there is no rollback. The state in each entry is the one found before the write, so a
// file just brought up to date is reported as outdated and written.
Result<std::vector<FileEntry>> write_generated(const fs::path& repo, const pipeline::PipelineSpec& spec, bool force) {
  const std::vector<GeneratedFile> files = generate(spec);
  std::vector<FileEntry> out;
  for (const GeneratedFile& f : files) {
    const ManagedState st = managed_state(existing(repo, f.path), f.content);
    const std::string_view action = planned_action(st, force);
    if (action == "written") {
      // This check has to come before create_dirs and write_atomic, since both would otherwise act
      // through a link standing in for a folder.
      if (auto own = own_folders(repo, f.path); !own) return std::unexpected(own.error());
      const fs::path target = repo / f.path;
      if (auto made = paths::create_dirs(target.parent_path()); !made) return fail(f.path + ": " + made.error().message);
      if (auto written = paths::write_atomic(target, f.content); !written) return fail(f.path + ": " + written.error().message);
    }
    out.push_back({f.path, std::string(state_name(st)), std::string(action)});
  }
  for (std::string_view path : workflow_paths()) {
    if (planned(files, path) || !exists_at(repo, path)) continue;
    const ManagedState st = managed_state(existing(repo, path).value_or(std::string()), "");
    const bool gone = removed(st, force);
    if (gone) {
      if (auto own = own_folders(repo, path); !own) return std::unexpected(own.error());
      // A file that vanished between the existence check and this call is already in the wanted
      // condition, so ENOENT is not an error. unlink removes a link itself and leaves its target
      // alone.
      if (::unlink((repo / path).c_str()) != 0 && errno != ENOENT)
        return fail(std::string(path) + ": " + std::strerror(errno));
    }
    out.push_back({std::string(path), std::string(state_name(st)), gone ? "removed" : "kept"});
  }
  return out;
}

json::Value entries_json(const std::vector<FileEntry>& entries) {
  json::Array out;
  for (const FileEntry& e : entries)
    out.push_back(json::Object{{"path", e.path}, {"state", e.state}, {"action", e.action}});
  return out;
}

std::vector<std::string> paths_to_commit(const std::vector<FileEntry>& entries) {
  // The pipeline document goes in whatever the entries say, so the workflows are committed along
  // with their source. The set also sorts the paths and drops duplicates.
  std::set<std::string> paths{".rez/pipeline.yaml"};
  // A current file was kept, yet it may have been written by an earlier run and never committed,
  // so it is included. A kept file that is edited, foreign or outdated is left out:
  // written/outdated goes in, kept/current goes in, kept/edited does not.
  for (const FileEntry& e : entries)
    if (e.action != "kept" || e.state == "current") paths.insert(e.path);
  return {paths.begin(), paths.end()};
}

namespace {

// The limit holds for each git command separately, so a commit made of several steps can take
// longer than this in total.
constexpr std::chrono::milliseconds kStepLimit{60000};

Result<git::GitOutput> git_step(const fs::path& repo, std::vector<std::string> args) {
  return git::run(repo, args, kStepLimit);
}

std::string failed_text(const git::GitOutput& out) { return git::failure_text(out.stderr_bytes, out.stdout_bytes); }

// The paths of a listing git wrote with -z.
std::set<std::string> listed(std::string_view text) {
  // With -z, git ends each path with a NUL and does not quote unusual names. For "a", NUL, "b",
  // NUL the first pass takes "a" and moves start to 2, the second takes "b" and moves it to 4,
  // which ends the loop.
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    // A last path without its closing NUL is still taken.
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// Returns the new commit's id, or an empty optional when there is nothing to commit, which is not
// an error. The given paths are narrowed to those git can add, staged, compared with HEAD and then
// committed. A failure after the add leaves those paths staged.
Result<std::optional<std::string>> commit_paths(const fs::path& repo, std::string_view message,
                                                const std::vector<std::string>& paths) {
  if (paths.empty()) return std::optional<std::string>();
  // The index still lists a tracked file that has been deleted from disk, which is how the removal
  // of a workflow gets into the commit.
  std::vector<std::string> listing{"ls-files", "-z", "--"};
  listing.insert(listing.end(), paths.begin(), paths.end());
  auto tracked_run = git_step(repo, listing);
  if (!tracked_run) return std::unexpected(tracked_run.error());
  if (!tracked_run->success) return fail(failed_text(*tracked_run));
  const std::set<std::string> tracked = listed(tracked_run->stdout_bytes);
  std::vector<std::string> fresh;
  for (const std::string& p : paths)
    if (!tracked.count(p) && exists_at(repo, p)) fresh.push_back(p);
  std::set<std::string> ignored;
  if (!fresh.empty()) {
    std::string names;
    for (const std::string& p : fresh) names += p + '\0';
    // check-ignore exits with 1 when none of the paths is ignored, so a result without success is
    // normal here and only the listing is used. The names go through stdin, each ended by a NUL to
    // match -z.
    auto ignore_run = git::run_fed(repo, {"check-ignore", "-z", "--stdin"}, kStepLimit, std::move(names));
    if (!ignore_run) return std::unexpected(ignore_run.error());
    ignored = listed(ignore_run->stdout_bytes);
  }
  std::vector<std::string> chosen;
  // git add fails on a path that matches nothing and on an untracked path that is ignored, and one
  // such path would fail the whole step. Tracked paths pass even if an ignore rule matches them,
  // because ignore rules do not affect tracked files.
  for (const std::string& p : paths)
    if (tracked.count(p) || (exists_at(repo, p) && !ignored.count(p))) chosen.push_back(p);
  if (chosen.empty()) return std::optional<std::string>();
  // -A stages deletions as well as new and changed files, limited to the chosen paths.
  std::vector<std::string> add{"add", "-A", "--"};
  add.insert(add.end(), chosen.begin(), chosen.end());
  auto added = git_step(repo, add);
  if (!added) return std::unexpected(added.error());
  if (!added->success) return fail(failed_text(*added));
  // A repository without commits has no HEAD to compare with; the verification then fails, the
  // diff is skipped and the first commit is made.
  auto head = git_step(repo, {"rev-parse", "-q", "--verify", "HEAD"});
  if (!head) return std::unexpected(head.error());
  if (head->success) {
    std::vector<std::string> diff{"diff", "--cached", "--quiet", "HEAD", "--"};
    diff.insert(diff.end(), chosen.begin(), chosen.end());
    auto differs = git_step(repo, diff);
    if (!differs) return std::unexpected(differs.error());
    // With --quiet, git diff exits with 0 when there are no differences, so success here means the
    // chosen paths already match HEAD and git commit would have nothing to record.
    if (differs->success) return std::optional<std::string>();
  }
  // The identity arguments have to stand before the word commit, where git takes its own options;
  // after it they would be read as options of the subcommand.
  std::vector<std::string> commit = git::fallback_identity(repo);
  // --only limits the commit to the named paths, so other changes the user has staged stay in the
  // index and out of this commit.
  commit.insert(commit.end(), {"commit", "-q", "-m", std::string(message), "--only", "--"});
  commit.insert(commit.end(), chosen.begin(), chosen.end());
  auto made = git_step(repo, commit);
  if (!made) return std::unexpected(made.error());
  if (!made->success) return fail(failed_text(*made));
  auto id = git_step(repo, {"rev-parse", "HEAD"});
  if (!id) return std::unexpected(id.error());
  if (!id->success) return fail(failed_text(*id));
  // rev-parse ends its output with a newline, which must not become part of the id.
  return std::optional<std::string>(std::string(text::trim(id->stdout_bytes)));
}

}  // namespace rez::workflows
