// Story discovery: which stories files a project holds, and what they say.
#include "ui/project_components/stories.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include "repo/git/runner.hpp"
#include "ui/component_harness/stories.hpp"

namespace rez::project_components {

namespace fs = std::filesystem;

namespace {

// The root counts as depth 0, so folders down to depth 11 are read and a stories file may have at
// most eleven folders above it.
constexpr int kWalkDepth = 11;

// In a git pathspec a leading `*` also crosses "/", so one pattern for each suffix finds files at
// any depth.
std::vector<std::string> story_pathspecs() {
  std::vector<std::string> specs;
  for (auto s : stories_suffixes()) specs.push_back("*" + std::string(s));
  return specs;
}

// The entries of a NUL-separated listing that are stories paths.
void take_listing(const std::string& out, std::vector<std::string>& paths) {
  // Each entry normally ends in NUL, so start reaches the end of the text and the loop stops; a
  // last entry without its NUL is still taken, through the npos branch.
  std::size_t start = 0;
  while (start < out.size()) {
    auto at = out.find('\0', start);
    std::string entry = out.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!entry.empty() && is_story_path(entry)) paths.push_back(std::move(entry));
    if (at == std::string::npos) break;
    start = at + 1;
  }
}

// Gives nullopt both when git could not be run and when it ended with a failure; the caller then
// walks the folders instead, or notes that the submodules were not listed.
std::optional<std::string> git_list(const fs::path& root, std::vector<std::string> head) {
  // A read of the person's repository runs nothing its configuration names.
  std::vector<std::string> args{"-c", "core.quotepath=off", "-c", "core.fsmonitor=false"};
  args.insert(args.end(), head.begin(), head.end());
  // Everything after `--` is read as a path pattern, never as an option or a revision.
  args.emplace_back("--");
  for (auto& s : story_pathspecs()) args.push_back(std::move(s));
  auto ran = git::run_in(root, args);
  if (!ran || !ran->success) return std::nullopt;
  return std::move(ran->out);
}

// One ignore-file pattern, relative to the folder of its file.
struct IgnoreRule {
  // For a line `Skip.*` in c/.ignore the base is "c" and the pattern "Skip.*"; the rule then
  // speaks only for paths that start with "c/".
  std::string base;  // the folder's path from the root ("" at the root)
  std::string pattern;
  bool anchored = false;  // it names a path below base, not a name anywhere
  // Set by a trailing "/", which is cut from the pattern: `gen/` becomes "gen" and leaves a plain
  // file of that name alone.
  bool folders_only = false;
  bool negated = false;
};

// The rules of `.gitignore` and `.ignore` in a folder (and git's exclude
// file at the root), in the order git reads them.
void read_ignore_rules(const fs::path& dir, const std::string& base, std::vector<IgnoreRule>& rules) {
  // Order is weight here, since the last matching rule wins: the exclude file goes in front as the
  // weakest, and `.ignore` can overrule `.gitignore`.
  std::vector<fs::path> files{dir / ".gitignore", dir / ".ignore"};
  if (base.empty()) files.insert(files.begin(), dir / ".git/info/exclude");
  for (const auto& f : files) {
    auto text = read_small_text(f);
    if (!text) continue;
    std::size_t start = 0;
    while (start <= text->size()) {
      auto end = text->find('\n', start);
      std::string line = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
      // One past the size ends the loop after a last line without a newline; a text that ends in a
      // newline gives one more empty line, which is skipped below.
      start = end == std::string::npos ? text->size() + 1 : end + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.empty() || line.front() == '#') continue;
      IgnoreRule r{base, "", false, false, false};
      // The marks are peeled from the outside in, so `!gen/` ends as the pattern "gen" with both
      // negated and folders_only set.
      if (line.front() == '!') {
        r.negated = true;
        line.erase(0, 1);
      }
      if (!line.empty() && line.back() == '/') {
        r.folders_only = true;
        line.pop_back();
      }
      if (!line.empty() && line.front() == '/') line.erase(0, 1);
      r.anchored = line.find('/') != std::string::npos;
      r.pattern = std::move(line);
      // A line of marks alone, such as `!` or `/`, has no pattern left and makes no rule.
      if (!r.pattern.empty()) rules.push_back(std::move(r));
    }
  }
}

// Whether the last rule that matches the path ignores it.
bool ignored(const std::vector<IgnoreRule>& rules, const std::string& rel, const std::string& name, bool folder) {
  bool out = false;
  for (const auto& r : rules) {
    if (r.folders_only && !folder) continue;
    // The "/" is part of the comparison, so a rule from "c" does not reach into a sibling such as
    // "card".
    if (!r.base.empty() && !rel.starts_with(r.base + "/")) continue;
    const std::string below = r.base.empty() ? rel : rel.substr(r.base.size() + 1);
    const bool hit = r.anchored ? fnmatch(r.pattern.c_str(), below.c_str(), FNM_PATHNAME) == 0
                                : fnmatch(r.pattern.c_str(), name.c_str(), 0) == 0;
    if (hit) out = !r.negated;
  }
  return out;
}

// Shared by all levels of one walk. The rules work as a stack: a folder adds its own on top of its
// parents' before its entries are tested, and takes them off when it is done.
struct Walk {
  fs::path root;
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::string> paths;
  std::vector<IgnoreRule> rules;
  std::size_t seen = 0;
  bool cut = false;
};

void walk_stories(Walk& w, const fs::path& dir, const std::string& prefix, int depth) {
  if (depth > kWalkDepth || w.cut) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened is passed over quietly; the walk goes on with its siblings.
  if (ec) return;
  const std::size_t kept_rules = w.rules.size();
  read_ignore_rules(dir, prefix, w.rules);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // The clock is read once in 256 entries, so a tree smaller than that is walked whole even past
    // the deadline. Setting cut makes the callers up the recursion stop at their next folder.
    if (++w.seen % 256 == 0 && std::chrono::steady_clock::now() > w.deadline) {
      w.cut = true;
      return;
    }
    const std::string name = it->path().filename().string();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // Asks is_story_path about an invented file below this name: if even that is refused, the name
    // itself is one to skip, and its folder is not entered.
    if (!is_story_path(name + "/x.stories.tsx")) continue;  // a skipped folder name
    auto st = it->symlink_status(ec);
    // Links are not followed, which keeps the walk below the root and free of loops.
    if (ec || fs::is_symlink(st)) continue;
    const bool folder = fs::is_directory(st);
    // An ignored folder is not entered, so a negated rule for a file inside it cannot bring that
    // file back.
    if (ignored(w.rules, rel, name, folder)) continue;
    if (folder)
      walk_stories(w, it->path(), rel, depth + 1);
    else if (fs::is_regular_file(st) && is_story_path(rel))
      w.paths.push_back(rel);
  }
  // Back to the parents' rules. Those of a finished folder could match no sibling, as their base
  // differs, and would only lengthen each test.
  w.rules.resize(kept_rules);
}

}  // namespace

// The title comes from the component's name, not from the title in the stories file: export
// `Primary` of `Card` gives "project-card--primary".
std::string project_story_id(std::string_view export_name, std::string_view component) {
  return component_harness::story_id_lenient("project/" + std::string(component),
                                             component_harness::story_name_from_export(export_name));
}

json::Array stories_json(const std::vector<ProjectStory>& stories) {
  json::Array out;
  for (const auto& s : stories)
    out.emplace_back(json::Object{{"export", json::Value(s.export_name)}, {"name", json::Value(s.name)},
                                  {"id", json::Value(s.id)}});
  return out;
}

DiscoveredStories discover_stories(const fs::path& root, bool look_in_submodules,
                                   std::chrono::steady_clock::duration limit) {
  // Fixed before the listing, so the time git or the walk takes is also taken from the time for
  // reading files.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  DiscoveredStories found;
  std::vector<std::string> paths;
  bool cut = false;
  bool submodules_failed = false;
  std::error_code ec;
  std::optional<std::string> listed;
  // The link status is enough: `.git` may be a folder or, in a worktree or submodule, a file.
  // Without one, or when git fails, listed stays empty and the walk takes over.
  if (fs::exists(fs::symlink_status(root / ".git", ec)))
    listed = git_list(root, {"ls-files", "-co", "--exclude-standard", "-z"});
  if (listed) {
    take_listing(*listed, paths);
    if (look_in_submodules) {
      // A second listing, as git does not combine --recurse-submodules with untracked files. It
      // names the project's own tracked files again; if it fails, the first listing still stands.
      if (auto sub = git_list(root, {"ls-files", "--recurse-submodules", "-z"}))
        take_listing(*sub, paths);
      else
        submodules_failed = true;
    }
    // Git also lists tracked files that were deleted from the disk but not yet from the index.
    std::erase_if(paths, [&](const std::string& p) { return !file_exists_in(root, p); });
    std::sort(paths.begin(), paths.end());
    // unique drops only neighbours that are equal, so the sort has to come first.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  } else {
    Walk w{root, deadline, {}, {}, 0, false};
    walk_stories(w, root, "", 0);
    cut = w.cut;
    paths = std::move(w.paths);
    std::sort(paths.begin(), paths.end());
  }
  for (const auto& path : paths) {
    if (std::chrono::steady_clock::now() > deadline) {
      cut = true;
      break;
    }
    const auto slash = path.rfind('/');
    const std::string file_name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto suffix = stories_suffix(file_name);
    if (!suffix) continue;
    const std::string name = file_name.substr(0, file_name.size() - suffix->size());
    auto text = read_small_text(root / path);
    // Takes the path of the current turn by reference and is called only within that turn. A file
    // reported here gets no entry in found.files.
    auto problem = [&](std::uint64_t line, std::string message) {
      found.problems.emplace_back(json::Object{{"file", json::Value(path)}, {"line", json::Value(line)},
                                               {"message", json::Value(std::move(message))}});
    };
    if (!text) {
      problem(1, "is not text, or is larger than 256 KB");
      continue;
    }
    auto checked = component_harness::check_story_file(path, *text, std::nullopt);
    if (!checked) {
      problem(checked.error().line, checked.error().message);
      continue;
    }
    ProjectStoryFile rec;
    rec.name = name;
    rec.file = path;
    rec.folder = before_last_slash(path);
    for (const auto& s : checked->stories)
      rec.stories.push_back(ProjectStory{s.export_name, s.name, project_story_id(s.export_name, name)});
    // The "/" is added only below a folder: "src" and "Card" give src/Card.mdx, while a file at
    // the root gives Card.mdx and not /Card.mdx.
    rec.has_docs = file_exists_in(root, (rec.folder.empty() ? "" : rec.folder + "/") + name + ".mdx");
    found.files.push_back(std::move(rec));
  }
  std::vector<std::string> notes;
  if (cut)
    notes.push_back("The scan for stories took longer than 8 seconds, so this shows the " +
                    std::to_string(found.files.size()) + " stories files found so far.");
  if (look_in_submodules && submodules_failed)
    notes.emplace_back(
        "The submodules' stories could not be listed (git could not read them; is a submodule not downloaded yet? "
        "`git submodule update --init` fetches it).");
  if (!look_in_submodules && fs::exists(fs::symlink_status(root / ".gitmodules", ec)))
    notes.emplace_back(
        "Stories inside this repository's submodules are not looked at: turn on \u201cLook in submodules for "
        "stories\u201d below to include them, or open a submodule as its own project.");
  // Without notes the field stays nullopt rather than an empty text, so a caller can test for its
  // presence.
  if (!notes.empty()) {
    std::string note;
    for (const auto& n : notes) note += (note.empty() ? "" : " ") + n;
    found.note = std::move(note);
  }
  return found;
}

void dedupe_story_ids(std::vector<ProjectStoryFile>& files, std::vector<std::string>& warnings) {
  // Story id to the first file that made it. The order of files therefore decides who keeps an id.
  std::map<std::string, std::string> made_by;
  for (auto& f : files)
    std::erase_if(f.stories, [&](const ProjectStory& s) {
      // emplace leaves an existing entry alone, so `it` points at the first maker in both cases
      // and a third duplicate is reported against the first file too. A file that loses all its
      // stories stays in the list.
      auto [it, fresh] = made_by.emplace(s.id, f.file);
      if (fresh) return false;
      warnings.push_back("story id '" + s.id + "' is already made by " + it->second);
      return true;
    });
}

}  // namespace rez::project_components
