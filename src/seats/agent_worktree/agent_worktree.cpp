/*
 * Turns a requested name into a git worktree under the projects base, either reusing the one
 * already there or adding a new one on an "agent/" branch. `ensure` is the main path: it resolves
 * name and folder through `open_for`, opens or adds the worktree, runs `prepare` on it, and
 * appends a provenance record for a new one. Failures before the worktree is usable come back as
 * message strings, while a failed catalogue write is only printed to stderr. The remaining
 * functions mostly forward to `worktree_tidy` and `git`, reducing their error objects to the
 * message text.
 */
#include "seats/agent_worktree/agent_worktree.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include "terminals/hook_channel/install.hpp"
#include "seats/materialize/parts.hpp"
#include "base/clock/clock.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/git/worktree.hpp"

namespace rez::agent_worktree {

namespace fs = std::filesystem;

namespace {

// The branch of the repository's own checkout; none when it is detached.
std::optional<std::string> current_branch(const fs::path& repo) {
  // A detached checkout is reported by git as the literal "HEAD", which is no branch name. That
  // case and a failed git call both give none, so callers cannot tell them apart.
  auto head = git::abbrev_head(repo);
  if (!head || *head == "HEAD") return std::nullopt;
  return *head;
}

}  // namespace

Result<std::string, std::string> worktree_name(std::string_view requested) {
  auto name = git::worktree_name(requested);
  if (!name) return std::unexpected(std::move(name.error().message));
  return std::move(*name);
}

// The name is settled before `worktrees_folder` is called, so a refused name returns without
// reaching the folder step.
Result<Opened, std::string> open_for(const fs::path& base, std::string_view project_id, std::string_view requested) {
  auto name = worktree_name(requested);
  if (!name) return std::unexpected(name.error());
  auto folder = worktree_tidy::worktrees_folder(base, project_id);
  if (!folder) return std::unexpected(std::move(folder.error().message));
  return Opened{*name, *folder / *name};
}

Result<WorktreeInfo, std::string> ensure(const fs::path& base, std::string_view project_id, const fs::path& repo,
                                         const Request& request, const std::optional<ProvenanceInput>& provenance) {
  auto opened = open_for(base, project_id, request.name);
  if (!opened) return std::unexpected(opened.error());
  const std::string& name = opened->name;
  // Git refuses a ref component ending in .lock, and the name becomes the last component of the
  // branch: "release.lock" would give "agent/release.lock". The check sits here rather than in
  // `worktree_name`, so `open_for` alone still accepts such a name.
  if (name.ends_with(".lock"))
    return std::unexpected("'" + name + "' cannot be a worktree name here — a branch component may not end in .lock");
  WorktreeInfo info;
  info.name = name;
  info.repo = repo;
  info.folder = opened->folder;
  // This is the default branch; for a reused worktree it is replaced below by whatever branch git
  // reports there.
  info.branch = "agent/" + name;
  std::error_code ec;
  // `symlink_status` does not follow links, so a dangling symlink also counts as something
  // present. It then fails in `canonical` and is reported, instead of `worktree_add` being run on
  // top of it.
  if (fs::exists(fs::symlink_status(opened->folder, ec))) {
    const fs::path here = fs::canonical(opened->folder, ec);
    if (ec) return std::unexpected(opened->folder.string() + ": " + ec.message());
    auto listed = git::list_worktrees(repo);
    if (!listed) return std::unexpected(listed.error().message);
    const git::Worktree* found = nullptr;
    for (const auto& w : *listed) {
      std::error_code wec;
      // Both sides are canonical, so a symlink in either path does not hide a match. Each entry
      // has its own error code: a listed worktree whose folder is gone is passed over and the
      // search goes on. `wec` is read after the call that fills it, because && evaluates left to
      // right.
      if (fs::canonical(fs::path(w.path), wec) == here && !wec) {
        found = &w;
        break;
      }
    }
    if (!found)
      return std::unexpected(opened->folder.string() +
                             " exists but is not a worktree of this project's repository — pick another name, or "
                             "remove that folder");
    info.folder = here;
    // Someone may have switched the worktree to another branch since it was made. With no branch
    // listed, the "agent/" default stays in the result.
    if (found->branch) info.branch = *found->branch;
  } else {
    // A branch of that name already there is checked out instead.
    std::optional<std::string> from;
    // A base of only blanks counts as none, and the new worktree then starts from the repository's
    // HEAD.
    if (request.base && !text::trim(*request.base).empty()) from = std::string(text::trim(*request.base));
    auto added = git::worktree_add(repo, opened->folder, name, from.value_or("HEAD"), info.branch);
    if (!added) return std::unexpected(std::move(added.error().message));
    info.created = true;
    // The folder exists only after the add, so its canonical form is taken here. If that fails,
    // the uncanonical path is good enough and the creation still succeeds.
    info.folder = fs::canonical(opened->folder, ec);
    if (ec) info.folder = opened->folder;
  }
  // Runs for reused worktrees too, so a hook setting that has gone missing since creation gets
  // another chance to be written.
  prepare(info.folder);
  // Reuse appends nothing, which keeps the first creator on record.
  if (info.created && provenance) {
    Provenance rec;
    rec.path = info.folder.string();
    rec.project = std::string(project_id);
    rec.branch = info.branch;
    // Records the trimmed base when one was given, else the branch the repository's own checkout
    // is on. A detached checkout leaves the field empty.
    rec.base = request.base && !text::trim(*request.base).empty() ? std::optional<std::string>(std::string(text::trim(*request.base)))
                                                                  : current_branch(repo);
    rec.created_at = std::max<std::int64_t>(0, clock::now_unix_secs());
    rec.created_by = provenance->created_by;
    rec.task = provenance->task;
    rec.purpose = provenance->purpose;
    // The worktree exists by now, so a failed append must not turn the call into an error; it is
    // only logged.
    if (auto appended = agent_worktree::append_provenance(base, rec); !appended) {
      std::fprintf(stderr, "[agent_worktree] the provenance of %s was not written: %s\n", rec.path.c_str(),
                   appended.error().c_str());
      std::fflush(stderr);
    }
  }
  return info;
}

void prepare(const fs::path& folder) {
  // Without the hook in place the exclude step is skipped as well. The warnings it gathers are
  // dropped, since callers get no result from here.
  if (!hooks::ensure_project_hook(folder)) return;
  std::vector<std::string> warnings;
  materialize::write_git_exclude(folder, {"/.claude/settings.json"}, warnings);
}

fs::path catalog_path(const fs::path& base) { return worktree_tidy::catalog_path(base); }

Result<void, std::string> append_provenance(const fs::path& base, const Provenance& record) {
  if (auto written = worktree_tidy::append_provenance(base, record); !written)
    return std::unexpected(std::move(written.error().message));
  return {};
}

std::map<std::string, Provenance> read_catalog(const fs::path& base) { return worktree_tidy::read_catalog(base); }

std::string creator_label(std::string_view client, const std::optional<std::string>& seat, bool terminal) {
  return worktree_tidy::owner_label(client, seat, terminal);
}

std::optional<std::string> task_title(std::string_view task) { return worktree_tidy::purpose_line(task); }

ProvenanceInput provenance_for(std::string_view created_by, const std::optional<std::string>& task,
                               const std::optional<std::string>& task_id) {
  ProvenanceInput in;
  in.created_by = std::string(created_by);
  in.task = task_id;
  // The purpose is the shortened title of the task text, while `task` holds the id. Either can be
  // absent without the other.
  if (task) in.purpose = task_title(*task);
  return in;
}

Result<void, std::string> remove_created(const fs::path& repo, const fs::path& folder) {
  // The `false` means not forced, so git refuses a worktree with modified or untracked files and
  // that refusal is returned. The branch is left in place.
  if (auto removed = git::worktree_remove(repo, folder, false); !removed)
    return std::unexpected(std::move(removed.error().message));
  return {};
}

}  // namespace rez::agent_worktree
