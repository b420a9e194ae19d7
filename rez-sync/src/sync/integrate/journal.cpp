#include "sync/integrate/journal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/json/record_fwd.hpp"
#include "base/text/text.hpp"
#include "store/atomic/atomic.hpp"
#include "sync/records/records.hpp"

namespace rez::sync::integrate {
namespace {

namespace fs = std::filesystem;
namespace atomic = store::atomic;

IntegrateError failure(std::string text) { return IntegrateError::failure(std::move(text)); }

// The paths with local work: modified, staged, deleted or untracked.
Result<std::set<std::string>, IntegrateError> local_work(const git::GitCall& repo) {
  auto out = git::exec_checked(repo, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames"});
  if (!out) return std::unexpected(IntegrateError(out.error()));
  std::set<std::string> paths;
  std::string_view rest = out->stdout_bytes;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    if (end == std::string_view::npos) end = rest.size();
    const auto piece = rest.substr(0, end);
    if (piece.size() > 3) paths.emplace(piece.substr(3));
    rest.remove_prefix(std::min(rest.size(), end + 1));
  }
  return paths;
}

// Whether every file below the folder is one the apply deletes (an empty
// folder passes; a name that is not UTF-8 fails).
bool only_deleted_below(const fs::path& project, const fs::path& folder, const std::set<std::string>& deleted) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    const std::string rel = it->path().lexically_relative(project).generic_string();
    if (!text::valid_utf8(rel)) return false;
    std::string slashes = rel;
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    if (!deleted.count(slashes)) return false;
  }
  return !ec;
}

Result<void, IntegrateError> reset_to(const git::GitCall& repo, const std::string& target) {
  if (auto r = git::exec_checked(repo, {"reset", "-q", "--mixed", target}); !r) return std::unexpected(r.error());
  return {};
}

void drop_journal(const fs::path& project) {
  // A journal left behind is settled by the next recovery.
  (void)atomic::apply_batch_ok({atomic::FileOp::remove(journal_path(project))});
}

// Removes the folders a removal emptied, up to (never including) the project.
void prune_folders(const fs::path& project, const fs::path& file) {
  const fs::path root = project.lexically_normal();
  for (fs::path dir = file.parent_path().lexically_normal(); dir != root && !dir.empty(); dir = dir.parent_path()) {
    const auto rel = dir.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return;
    std::error_code ec;
    if (!fs::remove(dir, ec) || ec) return;
  }
}

// Staging files a batch cut short left in the folders of these paths.
void sweep_staging(const fs::path& project, const std::vector<records::JournalFile>& files) {
  std::set<fs::path> folders;
  for (const auto& f : files) folders.insert((project / f.path).parent_path());
  for (const auto& dir : folders) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) atomic::sweep_leftovers(dir);
  }
}

}  // namespace

fs::path journal_path(const fs::path& project) { return project / ".local" / "apply.json"; }

Result<void, IntegrateError> write_files(const git::GitCall& repo, const std::vector<FileOp>& ops,
                                         std::uint64_t batch_bytes) {
  std::vector<const FileOp*> removals, writes;
  for (const auto& op : ops) (op.id ? writes : removals).push_back(&op);

  std::vector<std::uint64_t> sizes;
  if (!writes.empty()) {
    std::vector<std::string> ids;
    for (const auto* w : writes) ids.push_back(*w->id);
    auto got = objects::blob_sizes(repo, ids);
    if (!got) return std::unexpected(IntegrateError(got.error()));
    for (const auto& s : *got) sizes.push_back(s.value_or(0));
  }

  const fs::path& project = repo.dir;
  for (std::size_t i = 0; i < removals.size(); i += kBatchOps) {
    const std::size_t n = std::min(kBatchOps, removals.size() - i);
    std::vector<atomic::FileOp> batch;
    for (std::size_t k = 0; k < n; ++k) batch.push_back(atomic::FileOp::remove(project / removals[i + k]->path));
    if (auto r = atomic::apply_batch_ok(batch); !r) return std::unexpected(failure(r.error().text()));
    for (std::size_t k = 0; k < n; ++k) prune_folders(project, project / removals[i + k]->path);
  }

  std::size_t i = 0;
  while (i < writes.size()) {
    std::size_t j = i + 1;
    std::uint64_t bytes = sizes[i];
    while (j < writes.size() && j - i < kBatchOps && bytes + sizes[j] <= batch_bytes) bytes += sizes[j++];
    std::vector<std::string> ids;
    for (std::size_t k = i; k < j; ++k) ids.push_back(*writes[k]->id);
    auto contents = objects::read_blobs(repo, ids);
    if (!contents) return std::unexpected(IntegrateError(contents.error()));
    std::vector<atomic::FileOp> batch;
    for (std::size_t k = i; k < j; ++k)
      batch.push_back(atomic::FileOp::write(project / writes[k]->path, std::move((*contents)[k - i])));
    if (auto r = atomic::apply_batch_ok(batch); !r) return std::unexpected(failure(r.error().text()));
    // An executable blob gets its execute bits where it has read bits, as
    // git's own checkout gives them.
    for (std::size_t k = i; k < j; ++k) {
      if (!writes[k]->executable) continue;
      const fs::path file = project / writes[k]->path;
      struct stat st{};
      if (::stat(file.c_str(), &st) == 0) ::chmod(file.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
    }
    i = j;
  }
  return {};
}

Result<ApplyResult, IntegrateError> apply(const git::GitCall& repo, const StoreHooks& hooks, const std::string& ours,
                                          const std::string& target,
                                          const std::vector<objects::TreeChange>& changes) {
  ApplyResult result;
  auto step = [&]() -> Result<void, IntegrateError> {
    auto busy = local_work(repo);
    if (!busy) return std::unexpected(busy.error());
    std::set<std::string> deleted;
    for (const auto& c : changes)
      if (c.status == 'D') deleted.insert(c.path);
    std::vector<std::string> blocked;
    const fs::path& project = repo.dir;
    for (const auto& c : changes) {
      if (busy->count(c.path)) {
        blocked.push_back(c.path);
        continue;
      }
      if (c.status != 'A') continue;
      std::error_code ec;
      const fs::path at = project / c.path;
      if (!fs::exists(at, ec)) continue;
      if (fs::is_directory(at, ec) && only_deleted_below(project, at, deleted)) continue;
      return std::unexpected(
          failure(c.path + " is a file of this machine that the other side also has; REZ will not write over it"));
    }
    if (!blocked.empty()) {
      std::sort(blocked.begin(), blocked.end());
      result.kind = ApplyResult::Kind::LocalChanges;
      result.paths = std::move(blocked);
      return {};
    }

    records::Journal journal{ours, target, {}};
    std::vector<FileOp> ops;
    for (const auto& c : changes) {
      const bool removal = c.status == 'D';
      const bool added = c.status == 'A';
      journal.files.push_back(records::JournalFile{c.path, added ? std::nullopt : std::optional(c.old_id),
                                                   removal ? std::nullopt : std::optional(c.new_id)});
      ops.push_back(FileOp{c.path, removal ? std::nullopt : std::optional(c.new_id), c.new_mode == "100755"});
    }
    if (auto w = atomic::apply_batch_ok({atomic::FileOp::write(journal_path(project), json::to_json(journal))}); !w)
      return std::unexpected(failure(w.error().text()));
    if (auto w = write_files(repo, ops); !w) return std::unexpected(w.error());
    if (auto r = reset_to(repo, target); !r) return std::unexpected(r.error());
    drop_journal(project);
    result.kind = ApplyResult::Kind::Applied;
    for (const auto& c : changes) result.paths.push_back(c.path);
    return {};
  };
  if (auto r = hooks.with_write_lock(step); !r) return std::unexpected(r.error());
  if (result.kind == ApplyResult::Kind::Applied && hooks.paths_changed) hooks.paths_changed(result.paths);
  return result;
}

Result<bool, IntegrateError> recover(const git::GitCall& repo, const StoreHooks& hooks) {
  const fs::path& project = repo.dir;
  std::error_code ec;
  if (!fs::exists(journal_path(project), ec) || ec) return false;
  bool settled = false;
  auto step = [&]() -> Result<void, IntegrateError> {
    auto text = atomic::read_text(journal_path(project));
    if (!text) return {};
    auto journal = json::read<records::Journal>(*text);
    if (!journal) {
      drop_journal(project);
      return {};
    }
    auto head = objects::commit_id(repo, "HEAD");
    if (!head) return std::unexpected(IntegrateError(head.error()));
    if (*head != journal->ours) {
      drop_journal(project);
      settled = *head == journal->target;
      return {};
    }
    // A batch cut short leaves its staging files beside its targets.
    sweep_staging(project, journal->files);

    std::vector<std::size_t> regular;
    std::string paths;
    for (std::size_t i = 0; i < journal->files.size(); ++i) {
      const auto st = fs::symlink_status(project / journal->files[i].path, ec);
      if (ec || !fs::is_regular_file(st)) continue;
      regular.push_back(i);
      if (!paths.empty()) paths += '\n';
      paths += journal->files[i].path;
    }
    std::vector<std::optional<std::string>> current(journal->files.size());
    if (!regular.empty()) {
      auto out = git::exec_checked(repo, {"hash-object", "--no-filters", "--stdin-paths"}, paths);
      if (!out) return std::unexpected(IntegrateError(out.error()));
      std::string_view rest = out->stdout_bytes;
      for (const auto i : regular) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        current[i] = std::string(line);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      }
    }
    std::vector<FileOp> needed;
    std::optional<objects::TreeListing> target_tree;
    for (std::size_t i = 0; i < journal->files.size(); ++i) {
      const auto& f = journal->files[i];
      if (current[i] == f.new_) continue;
      if (current[i] == f.old) {
        bool executable = false;
        if (f.new_) {
          // The journal keeps no modes: the target's tree has them.
          if (!target_tree) {
            auto listed = objects::list_tree(repo, journal->target);
            if (!listed) return std::unexpected(IntegrateError(listed.error()));
            target_tree = std::move(*listed);
          }
          auto it = target_tree->find(f.path);
          executable = it != target_tree->end() && it->second.mode == "100755";
        }
        needed.push_back(FileOp{f.path, f.new_, executable});
        continue;
      }
      // Changed since the crash: the person's edit stays, nothing is written.
      drop_journal(project);
      settled = true;
      return {};
    }
    if (auto w = write_files(repo, needed); !w) {
      drop_journal(project);
      return std::unexpected(failure("an interrupted sync could not be finished (" + w.error().text() +
                                     "); it was given up and the files are left as they are"));
    }
    if (auto r = reset_to(repo, journal->target); !r) return std::unexpected(r.error());
    drop_journal(project);
    settled = true;
    return {};
  };
  if (auto r = hooks.with_write_lock(step); !r) return std::unexpected(r.error());
  return settled;
}

}  // namespace rez::sync::integrate
