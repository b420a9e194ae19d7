/*
 * Looks after worktrees and the repository's private ignore list. worktree_summary gathers what a
 * worktree holds beyond the main checkout, which is what a caller needs to know before
 * worktree_remove discards it. The exclude functions build on each other:
 * ensure_checkpoint_excludes passes a fixed list to add_excludes, which finds the file through git
 * and lets add_excludes_to append what is not there yet. embedded_repos works on text alone and
 * picks the nested repositories out of git's messages.
 */
#include "repo/git/upkeep.hpp"

#include <algorithm>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/git/run.hpp"
#include "service/logs/logs.hpp"

namespace rez::git {

namespace fs = std::filesystem;

namespace {

Status tidy_run(const fs::path& folder, const std::vector<std::string>& args) {
  auto r = output_with(folder, args, kActionLimit);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return fail(std::string(text::trim(r->text)));
  return {};
}

// A final newline adds no empty line: "a\nb\n" calls each twice, and an empty text not at all.
// Blank lines in the middle are passed on. Each view points into the caller's text.
template <class Each>
void each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    each(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// git's trimmed output, or its words as the failure.
Result<std::string> trimmed_run(const fs::path& folder, const std::vector<std::string>& args) {
  auto r = output(folder, args);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return fail(std::string(text::trim(r->text)));
  return std::string(text::trim(r->text));
}

}  // namespace

const json::Record<WorktreeSummary>& WorktreeSummary::json_record() {
  static const auto r = json::record<WorktreeSummary>(
      "WorktreeSummary", json::field("branch", &WorktreeSummary::branch), json::field("base", &WorktreeSummary::base),
      json::field("ahead", &WorktreeSummary::ahead), json::field("committed", &WorktreeSummary::committed),
      json::field("dirty", &WorktreeSummary::dirty), json::field("dirtyCount", &WorktreeSummary::dirty_count),
      json::field("uncommitted", &WorktreeSummary::uncommitted), json::field("clean", &WorktreeSummary::clean));
  return r;
}

Result<WorktreeSummary> worktree_summary(const fs::path& main, const fs::path& worktree) {
  WorktreeSummary s;
  auto base = trimmed_run(main, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!base) return std::unexpected(std::move(base.error()));
  s.base = *base;
  // For a detached HEAD rev-parse prints the word "HEAD", which is no branch name, so the field
  // keeps its default. A failure here does not end the summary.
  if (auto b = trimmed_run(worktree, {"rev-parse", "--abbrev-ref", "HEAD"}); b && *b != "HEAD") s.branch = *b;
  // Two dots count the commits reachable from the worktree's HEAD but not from the base.
  auto ahead = trimmed_run(worktree, {"rev-list", "--count", "--end-of-options", s.base + "..HEAD"});
  if (!ahead) return std::unexpected(std::move(ahead.error()));
  s.ahead = static_cast<std::uint32_t>(text::parse_u64(*ahead).value_or(0));
  if (s.ahead > 0) {
    // Three dots compare with the merge base, not with the base's tip. If the base has gained
    // commits since the worktree branched off, a plain comparison would show them as changes made
    // here.
    auto committed = trimmed_run(worktree, {"diff", "--shortstat", s.base + "...HEAD", "--"});
    if (!committed) return std::unexpected(std::move(committed.error()));
    s.committed = *committed;
  }
  // Run through output, not trimmed_run, because a line such as " M a.txt" starts with a space
  // that belongs to its status code. With -uall a new folder is listed file by file, so the count
  // is of files.
  auto status = output(worktree, {"--no-optional-locks", "status", "--porcelain", "-uall"});
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status->ok) return fail(std::string(text::trim(status->text)));
  each_line(status->text, [&](std::string_view l) {
    if (l.empty()) return;
    // Only the first 50 lines are kept, but the count goes on: 70 changed files give 50 entries
    // and a dirty_count of 70.
    if (s.dirty.size() < 50) s.dirty.emplace_back(l);
    ++s.dirty_count;
  });
  // A failure here leaves the text at its default, since the lines above already show that there
  // are changes. Untracked files are in the count but not in this diff.
  if (s.dirty_count > 0)
    if (auto u = trimmed_run(worktree, {"diff", "--shortstat", "HEAD", "--"})) s.uncommitted = *u;
  s.clean = s.ahead == 0 && s.dirty_count == 0;
  return s;
}

Status worktree_remove(const fs::path& folder, const fs::path& path, bool force) {
  std::vector<std::string> args{"worktree", "remove"};
  if (force) args.push_back("--force");
  // The "--" keeps a path that begins with a dash from being read as an option.
  args.insert(args.end(), {"--", path.string()});
  return tidy_run(folder, args);
}

Status worktree_prune(const fs::path& folder) { return tidy_run(folder, {"worktree", "prune"}); }

std::optional<fs::path> exclude_path(const fs::path& folder) {
  // Git is asked for the path because in a linked worktree .git is a file and info/exclude lies in
  // the shared git folder. A relative answer counts from the folder git ran in.
  auto r = output(folder, {"rev-parse", "--git-path", "info/exclude"});
  if (!r || !r->ok) return std::nullopt;
  const fs::path p(std::string(text::trim(r->text)));
  if (p.empty()) return std::nullopt;
  return p.is_absolute() ? p : folder / p;
}

void add_excludes(const fs::path& folder, const std::vector<std::string>& lines) {
  if (const auto file = exclude_path(folder)) add_excludes_to(*file, lines);
}

void add_excludes_to(const fs::path& file_path, const std::vector<std::string>& lines) {
  const fs::path* file = &file_path;
  auto read = filesys::read_regular(*file, 16u << 20, false);
  std::string text = read.bytes ? std::move(*read.bytes) : std::string();
  std::vector<std::string> present;
  // Existing lines are compared trimmed, so one with trailing spaces or a carriage return still
  // counts as present and is not added again.
  each_line(text, [&](std::string_view l) { present.emplace_back(text::trim(l)); });
  bool added = false;
  for (const auto& line : lines) {
    if (std::find(present.begin(), present.end(), line) != present.end()) continue;
    // Without this, a last line that lacks its newline would merge with the new one: "*.log" and
    // ".env" would become "*.log.env".
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line + "\n";
    // Remembered so that a line given twice in one call is written once.
    present.push_back(line);
    added = true;
  }
  // When nothing is new the file is not touched, so repeated calls cost a read and no write.
  if (!added) return;
  (void)paths::create_dirs(file->parent_path());
  if (auto st = paths::write_atomic(*file, text); !st)
    logs::write_entry(logs::Level::Warn, "git", "exclude",
                      "could not update " + file->string() + ": " + st.error().message);
}

const std::vector<std::string>& checkpoint_excludes() {
  // The order matters, because in git's ignore rules the last matching pattern wins:
  // "!.env.example" has to follow ".env.*" to bring that file back.
  static const std::vector<std::string> lines{
      "# mossgate checkpoints: secrets and dependency folders are never committed on your behalf (delete a line "
      "to allow it)",
      "node_modules/", ".wrangler/", ".env", ".env.*", "!.env.example", "!.env.sample", "!.env.template",
      ".dev.vars", ".dev.vars.*", "!.dev.vars.example", "*.pem", "*.key"};
  return lines;
}

void ensure_checkpoint_excludes(const fs::path& folder) { add_excludes(folder, checkpoint_excludes()); }

std::vector<std::string> embedded_repos(std::string_view output) {
  constexpr std::string_view kWarning = "warning: adding embedded git repository:";
  constexpr std::string_view kError = "error: '";
  std::vector<std::string> out;
  // Two messages name a nested repository. "warning: adding embedded git repository: lib/x" gives
  // lib/x, and so does "error: 'lib/x/' does not have a commit checked out". Other errors that
  // quote a path are passed over, because the words after the closing quote must match.
  each_line(output, [&](std::string_view raw) {
    const std::string_view line = text::trim(raw);
    std::string_view path;
    if (line.starts_with(kWarning)) {
      path = text::trim(line.substr(kWarning.size()));
    } else if (line.starts_with(kError)) {
      const std::string_view rest = line.substr(kError.size());
      const auto close = rest.find('\'');
      if (close == std::string_view::npos ||
          rest.substr(close + 1).find("does not have a commit checked out") == std::string_view::npos)
        return;
      path = rest.substr(0, close);
    } else {
      return;
    }
    while (path.ends_with('/')) path.remove_suffix(1);
    // Compared after the trailing slashes are gone, so a repository named with and without one is
    // listed once, in the order of first mention.
    if (!path.empty() && std::find(out.begin(), out.end(), path) == out.end()) out.emplace_back(path);
  });
  return out;
}

}  // namespace rez::git
