#include "seats/agent_worktree/agent_worktree.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include "terminals/hook_channel/install.hpp"
#include "seats/materialize/parts.hpp"
#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "repo/git/runner.hpp"
#include "repo/worktrees/registry.hpp"

namespace rez::agent_worktree {

namespace fs = std::filesystem;

const json::Record<Provenance>& Provenance::json_record() {
  using P = Provenance;
  static const auto r = json::record<P>(
      "WorktreeProvenance", json::field("path", &P::path), json::field("project", &P::project).skip_if_empty(),
      json::field("branch", &P::branch).skip_if_empty(), json::field("base", &P::base).skip_if_empty(),
      json::field("createdAt", &P::created_at), json::field("createdBy", &P::created_by),
      json::field("task", &P::task).skip_if_empty(), json::field("purpose", &P::purpose).skip_if_empty());
  return r;
}

namespace {

constexpr unsigned kGitSeconds = 60;

Result<std::string, std::string> git(const fs::path& repo, std::vector<std::string> args, std::string_view label) {
  launch::Command cmd("git");
  cmd.args = {"-C", repo.string()};
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  return proc::run_with_deadline(std::move(cmd), kGitSeconds, label);
}

bool kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// `.worktrees` holds other checkouts: an ignore file of its own keeps the
// whole folder out of a repository that holds it.
void ignore_worktrees_folder(const fs::path& worktrees) {
  const fs::path ignore = worktrees / ".gitignore";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(ignore, ec))) return;
  (void)paths::write_atomic(ignore, "*\n");
}

std::optional<std::string> current_branch(const fs::path& repo) {
  auto out = git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}, "git rev-parse");
  if (!out) return std::nullopt;
  std::string b(text::trim(*out));
  if (b.empty() || b == "HEAD") return std::nullopt;
  return b;
}

}  // namespace

Result<std::string, std::string> worktree_name(std::string_view requested) {
  const std::string_view t = text::trim(requested);
  if (t.empty()) return std::unexpected(std::string("the worktree name is empty"));
  std::string out;
  bool run = false;
  for (char c : t) {
    if (kept(c)) {
      if (run && !out.empty()) out += '-';
      run = false;
      out += c;
    } else {
      run = true;
    }
  }
  const std::string name(t);
  if (out.empty()) return std::unexpected("'" + name + "' has no usable characters for a worktree name");
  if (out.find("..") != std::string::npos)
    return std::unexpected("'" + name + "' is not a usable worktree name — it must not contain '..'");
  if (out.front() == '-')
    return std::unexpected("'" + name + "' is not a usable worktree name — it must not start with '-'");
  return out;
}

Result<Opened, std::string> open_for(const fs::path& base, std::string_view project_id, std::string_view requested) {
  auto name = worktree_name(requested);
  if (!name) return std::unexpected(name.error());
  const std::string project(project_id);
  if (project.empty() || project.find('/') != std::string::npos || project == "." || project == "..")
    return std::unexpected("'" + project + "' is not a project id a worktree can be made for");
  const fs::path worktrees = base / ".worktrees";
  if (auto made = paths::create_dirs(worktrees / project); !made)
    return std::unexpected((worktrees / project).string() + ": " + made.error().message);
  ignore_worktrees_folder(worktrees);
  return Opened{*name, worktrees / project / *name};
}

Result<WorktreeInfo, std::string> ensure(const fs::path& base, std::string_view project_id, const fs::path& repo,
                                         const Request& request, const std::optional<ProvenanceInput>& provenance) {
  auto opened = open_for(base, project_id, request.name);
  if (!opened) return std::unexpected(opened.error());
  const std::string& name = opened->name;
  if (name.ends_with(".lock"))
    return std::unexpected("'" + name + "' cannot be a worktree name here — a branch component may not end in .lock");
  WorktreeInfo info;
  info.name = name;
  info.repo = repo;
  info.folder = opened->folder;
  info.branch = "agent/" + name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(opened->folder, ec))) {
    const fs::path here = fs::canonical(opened->folder, ec);
    if (ec) return std::unexpected(opened->folder.string() + ": " + ec.message());
    auto listed = worktrees::list_worktrees(repo);
    if (!listed) return std::unexpected(listed.error().message);
    const worktrees::Worktree* found = nullptr;
    for (const auto& w : *listed) {
      std::error_code wec;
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
    if (found->branch) info.branch = *found->branch;
  } else {
    // A branch of that name already there is checked out instead.
    const bool branch_exists =
        git(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + info.branch}, "git rev-parse").has_value();
    std::vector<std::string> args{"worktree", "add"};
    if (branch_exists) {
      args.push_back(opened->folder.string());
      args.push_back(info.branch);
    } else {
      args.insert(args.end(), {"--no-track", "-b", info.branch, opened->folder.string()});
      if (request.base && !text::trim(*request.base).empty()) args.emplace_back(text::trim(*request.base));
    }
    if (auto added = git(repo, std::move(args), "git worktree add"); !added) return std::unexpected(added.error());
    info.created = true;
    info.folder = fs::canonical(opened->folder, ec);
    if (ec) info.folder = opened->folder;
  }
  prepare(info.folder);
  if (info.created && provenance) {
    Provenance rec;
    rec.path = info.folder.string();
    rec.project = std::string(project_id);
    rec.branch = info.branch;
    rec.base = request.base && !text::trim(*request.base).empty() ? std::optional<std::string>(std::string(text::trim(*request.base)))
                                                                  : current_branch(repo);
    rec.created_at = std::max<std::int64_t>(0, clock::now_unix_secs());
    rec.created_by = provenance->created_by;
    rec.task = provenance->task;
    rec.purpose = provenance->purpose;
    if (auto appended = append_provenance(base, rec); !appended) {
      std::fprintf(stderr, "[agent_worktree] the provenance of %s was not written: %s\n", rec.path.c_str(),
                   appended.error().c_str());
      std::fflush(stderr);
    }
  }
  return info;
}

void prepare(const fs::path& folder) {
  if (!hooks::ensure_project_hook(folder)) return;
  std::vector<std::string> warnings;
  materialize::write_git_exclude(folder, {"/.claude/settings.json"}, warnings);
}

fs::path catalog_path(const fs::path& base) { return base / ".rez-catalog" / "worktrees.jsonl"; }

Result<void, std::string> append_provenance(const fs::path& base, const Provenance& record) {
  const fs::path file = catalog_path(base);
  if (auto made = paths::create_dirs(file.parent_path()); !made)
    return std::unexpected(file.parent_path().string() + ": " + made.error().message);
  const std::string line = json::write(json::to_value(record)) + "\n";
  std::ofstream out(file, std::ios::app | std::ios::binary);
  if (!out) return std::unexpected(file.string() + ": could not open it for appending");
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) return std::unexpected(file.string() + ": the line could not be written");
  return {};
}

std::map<std::string, Provenance> read_catalog(const fs::path& base) {
  std::map<std::string, Provenance> out;
  std::ifstream in(catalog_path(base), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view t = text::trim(line);
    if (t.empty()) continue;
    auto rec = json::read<Provenance>(t);
    if (!rec) continue;
    std::string key = rec->path;
    out[key] = std::move(*rec);
  }
  return out;
}

std::string creator_label(std::string_view client, const std::optional<std::string>& seat, bool terminal) {
  if (seat && !text::trim(*seat).empty()) return "seat:" + std::string(text::trim(*seat));
  if (client == "mcp") return "agent:mcp";
  if (client.starts_with("agent:") && client.size() > 6) return std::string(client);
  return terminal ? "agent:cli" : "person";
}

std::optional<std::string> task_title(std::string_view task) {
  if (task.empty()) return std::nullopt;
  std::string_view line = task.substr(0, task.find('\n'));
  if (line.starts_with("Goal:")) line = text::trim(line.substr(5));
  std::string title(line);
  if (text::char_count(title) > 160) {
    std::size_t chars = 0, i = 0;
    while (i < title.size() && chars < 160) {
      ++i;
      while (i < title.size() && (static_cast<unsigned char>(title[i]) & 0xC0) == 0x80) ++i;
      ++chars;
    }
    title = title.substr(0, i) + "…";
  }
  return title;
}

ProvenanceInput provenance_for(std::string_view created_by, const std::optional<std::string>& task,
                               const std::optional<std::string>& task_id) {
  ProvenanceInput in;
  in.created_by = std::string(created_by);
  in.task = task_id;
  if (task) in.purpose = task_title(*task);
  return in;
}

Result<void, std::string> remove_created(const fs::path& repo, const fs::path& folder) {
  auto removed = git(repo, {"worktree", "remove", folder.string()}, "git worktree remove");
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace rez::agent_worktree
