// Keeping a materialization's files out of git: the repository's own
// exclude file gains a line per file (a skill as its folder), never for a
// path the repository tracks, and never loses a line.
#include <set>
#include <system_error>

#include "terminals/hook_channel/small_file.hpp"
#include "seats/materialize/parts.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "repo/git/runner.hpp"
#include "repo/git/upkeep.hpp"

namespace rez::materialize {

namespace {

// Time limit handed to each git run, in seconds.
constexpr unsigned kGitSeconds = 30;

Result<std::string> git(const fs::path& folder, std::vector<std::string> args) {
  return git::run_text(folder, args, std::chrono::seconds(kGitSeconds));
}

// Gives none when .git is missing, cannot be examined or is itself a symbolic link, and the caller
// then does nothing. A .git folder is answered without running git.
std::optional<fs::path> exclude_file(const fs::path& project) {
  std::error_code ec;
  const auto st = fs::symlink_status(project / ".git", ec);
  if (ec) return std::nullopt;
  if (st.type() == fs::file_type::directory) return project / ".git" / "info" / "exclude";
  if (st.type() != fs::file_type::regular) return std::nullopt;
  // A linked worktree: the exclude file of its repository, as git names it.
  return git::exclude_path(project);
}

// The patterns' paths git tracks, asked in one run: a path is tracked when
// `git ls-files` prints it or a file below it.
std::set<std::string> tracked_of(const fs::path& project, const std::vector<std::string>& stripped) {
  std::set<std::string> out;
  if (stripped.empty()) return out;
  // Literal pathspecs keep a "*" or "[" in a file name from acting as a glob, "--" keeps a leading
  // dash from being read as an option, and -z prints names unquoted with a NUL after each.
  std::vector<std::string> args{"--literal-pathspecs", "ls-files", "-z", "--"};
  args.insert(args.end(), stripped.begin(), stripped.end());
  auto listed = git(project, std::move(args));
  if (!listed) return out;
  std::string_view rest(*listed);
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view file = rest.substr(0, nul);
    // The "/" test keeps a shared prefix from counting: ".claude/skills/a/x" marks
    // ".claude/skills/a" as tracked, but ".claude/skills/ab/x" does not.
    for (const auto& s : stripped)
      if (file == s || (file.size() > s.size() && file.substr(0, s.size()) == s && file[s.size()] == '/'))
        out.insert(s);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

// Turns an exclude pattern into a path git can be asked about: "/.claude/skills/foo/" becomes
// ".claude/skills/foo".
std::string strip_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

// The result holds the paths without leading and trailing slashes, so a caller has to look them up
// in that form, not as it passed them in.
std::set<std::string> tracked_paths(const fs::path& folder, const std::vector<std::string>& rels) {
  std::vector<std::string> stripped;
  for (const auto& r : rels) stripped.push_back(strip_slashes(r));
  return tracked_of(folder, stripped);
}

// Maps recorded files to root-anchored patterns, in record order and each once. Below the project,
// ".claude/skills/foo/SKILL.md" gives "/.claude/skills/foo/", and ".mcp.json" gives "/.mcp.json".
// Digests play no part.
std::vector<std::string> exclude_patterns(const fs::path& project, const MaterializedRecord& record) {
  constexpr std::string_view kSkills = ".claude/skills/";
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& [key, digest] : record) {
    const fs::path rel_path = fs::path(key).lexically_relative(project);
    // Paths outside the project have no place in its exclude file. The test is on the path's text
    // alone, so the file need not exist.
    if (rel_path.empty() || *rel_path.begin() == "..") continue;
    std::string rel = rel_path.string();
    for (char& c : rel)
      if (c == '\\') c = '/';
    std::string pattern;
    if (rel.size() >= 15 && rel.rfind(kSkills, 0) == 0) {
      const auto rest = rel.substr(kSkills.size());
      const auto slash = rest.find('/');
      // A file lying directly in the skills folder belongs to no skill folder, so it gets no
      // pattern.
      if (slash == std::string::npos || slash == 0) continue;
      pattern = "/.claude/skills/" + rest.substr(0, slash) + "/";
    } else {
      pattern = "/" + rel;
    }
    // Several files of one skill yield the same folder pattern; only the first is kept.
    if (seen.insert(pattern).second) out.push_back(std::move(pattern));
  }
  return out;
}

void update_git_exclude(const fs::path& project, const MaterializedRecord& record, std::vector<std::string>& warnings) {
  write_git_exclude(project, exclude_patterns(project, record), warnings);
}

// Appends the patterns the file does not have yet, leaving out tracked ones. Nothing here is
// returned as an error: a failed write ends up as a warning.
void write_git_exclude(const fs::path& project, const std::vector<std::string>& patterns,
                       std::vector<std::string>& warnings) {
  const auto file = exclude_file(project);
  if (!file) return;
  auto read = jsonfile::read_regular(*file, 16u << 20, false);
  std::string text = read.bytes ? std::move(*read.bytes) : std::string();
  std::set<std::string> lines;
  for (std::string_view rest(text); !rest.empty();) {
    const auto nl = rest.find('\n');
    // Lines are compared trimmed, so surrounding whitespace does not cause a pattern to be added a
    // second time.
    lines.insert(std::string(text::trim(rest.substr(0, nl))));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The two lists run in parallel: stripped[i] is the path form of missing[i], which the loop over
  // the git answer relies on.
  std::vector<std::string> missing, stripped;
  for (const auto& p : patterns)
    if (!lines.count(p) && std::find(missing.begin(), missing.end(), p) == missing.end()) {
      missing.push_back(p);
      stripped.push_back(strip_slashes(p));
    }
  const std::set<std::string> tracked = tracked_of(project, stripped);
  std::vector<std::string> add;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (tracked.count(stripped[i])) {
      warnings.push_back(stripped[i] + " is tracked by this repository — not adding it to .git/info/exclude");
      continue;
    }
    add.push_back(missing[i]);
  }
  // With nothing to add the file is not rewritten, so repeated runs leave it untouched.
  if (add.empty()) return;
  // Without this, the first new pattern would be glued to an unterminated last line, changing that
  // line and losing the pattern.
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const auto& p : add) text += p + "\n";
  (void)paths::create_dirs(file->parent_path());
  if (auto st = paths::write_atomic(*file, text); !st)
    warnings.push_back("could not update .git/info/exclude: " + st.error().message);
}

}  // namespace rez::materialize
