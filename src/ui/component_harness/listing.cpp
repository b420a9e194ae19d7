/*
 * Walks a folder for stories files, checks them and gathers the parsed files beside the problems
 * that kept others out. Both readers take the same path: a sorted list of relative paths, a filter
 * on the file name, a size-bounded read, check_story_file, then a claim on the story ids in a
 * table that lives for one listing. Since the paths are sorted before ids are claimed, the file
 * that sorts first keeps a contested id. The project reader has one more stage, which derives the
 * title from the file and rebuilds the ids from it.
 */
#include "ui/component_harness/listing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/text/text.hpp"
#include "ui/component_harness/story_names.hpp"

namespace rez::component_harness {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoriesSuffixes[] = {".stories.tsx", ".stories.ts", ".stories.jsx", ".stories.js",
                                                 ".stories.mjs"};
constexpr std::string_view kLibrarySkips[] = {".git", ".rez", "dist", "build", ".vite", ".turbo", "node_modules",
                                              "storybook-static"};
// Skipped in projects only; a library may keep stories under a folder such as `vendor` or
// `coverage`.
constexpr std::string_view kProjectSkips[] = {"out",   ".next",  ".venv",   ".nuxt",    "target",     ".cache",
                                              "vendor", ".output", "coverage", ".worktrees", ".svelte-kit"};
// Written in lower case and without the dot, because is_harness_input lowers the extension before
// the lookup: `logo.SVG` is found as `svg`.
constexpr std::string_view kHarnessExtensions[] = {
    "ts",  "tsx", "js",   "jsx",  "mjs",  "cjs", "mts", "cts",  "css",  "scss", "sass", "less", "json",
    "svg", "png", "jpg",  "jpeg", "gif",  "webp", "avif", "ico", "woff", "woff2", "ttf", "otf",  "html"};

template <class R>
bool one_of(const R& names, std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Depth-first walk behind both listings. `depth` is that of `dir` itself, so files directly in a
// folder at max_depth are still listed, while its subfolders return at once. With `project` set,
// files must also pass is_harness_input.
template <class Keep>
void walk(const fs::path& dir, const std::string& prefix, int depth, int max_depth, std::vector<std::string>& out,
          std::size_t max_files, const Keep& keep_dir, bool project) {
  // The count is tested on entering a folder, not per file, so a folder once entered is read on
  // even if that takes `out` past max_files.
  if (depth > max_depth || out.size() >= max_files) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    std::error_code sec;
    // symlink_status describes the entry itself, so a link to a folder is seen as a link.
    // Following it could list files twice or run in a circle.
    fs::file_status st = entry.symlink_status(sec);
    if (sec || fs::is_symlink(st)) continue;
    std::string name = entry.path().filename().string();
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (fs::is_directory(st)) {
      if (keep_dir(name)) walk(entry.path(), rel, depth + 1, max_depth, out, max_files, keep_dir, project);
    } else if (!project || is_harness_input(rel)) {
      out.push_back(std::move(rel));
    }
  }
}

// The file's text, or the problem that leaves it out.
Result<std::string, StoriesProblem> read_text(const fs::path& file, const std::string& rel) {
  auto f = filesys::RegularFile::open(file, true);
  if (!f) return std::unexpected(StoriesProblem{rel, "cannot be read: " + std::string(std::strerror(f.error())), 1});
  if (f->size() > kMaxStoriesFileBytes) return std::unexpected(StoriesProblem{rel, "the file is larger than 1 MB", 1});
  // One byte beyond the limit is asked for, so a file that grew after its size was taken is
  // reported as too large instead of being cut short.
  auto bytes = f->read_at(0, kMaxStoriesFileBytes + 1);
  if (!bytes)
    return std::unexpected(StoriesProblem{rel, "cannot be read: " + std::string(std::strerror(bytes.error())), 1});
  if (bytes->size() > kMaxStoriesFileBytes)
    return std::unexpected(StoriesProblem{rel, "the file is larger than 1 MB", 1});
  return text::lossy_utf8(*bytes);
}

std::string_view file_name(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// Keeps ASCII only: `date-picker` becomes `datepicker`, and a name in another script may come out
// empty, which project_title has to handle.
std::string letters_and_digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

void drop_duplicates(StoriesFile& f, StoryIdTable& table, std::vector<StoriesProblem>& problems) {
  // The predicate has effects: it enters the id in the table or appends a problem. erase_if calls
  // it once per story, so an id repeated within one file is caught too.
  std::erase_if(f.stories, [&](const StoryEntry& s) { return !claim_story_id(table, problems, f.path, s); });
}

}  // namespace

bool is_stories_file_name(std::string_view name) {
  for (auto suffix : kStoriesSuffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

bool is_skipped_library_folder(std::string_view name) { return one_of(kLibrarySkips, name); }

bool is_skipped_project_dir(std::string_view name) {
  return is_skipped_library_folder(name) || one_of(kProjectSkips, name);
}

bool is_harness_input(std::string_view rel) {
  std::vector<std::string_view> segments;
  std::size_t at = 0;
  // An empty `rel` still yields one empty segment, which keeps segments.back() below valid.
  while (true) {
    std::size_t slash = rel.find('/', at);
    segments.push_back(rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The last segment is tested as well, so a plain file called `coverage` is no input.
    if (is_skipped_project_dir(segments[i])) return false;
    // The dot rule is for folders: `.hidden/a.ts` is out, but the file `.eslintrc.cjs` goes on to
    // the extension test.
    if (i + 1 < segments.size() && segments[i].starts_with('.') && segments[i] != ".storybook") return false;
  }
  std::string_view name = segments.back();
  if (name == "package.json") return true;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return one_of(kHarnessExtensions, text::ascii_lower(name.substr(dot + 1)));
}

void walk_library_files(const fs::path& dir, const std::string& prefix, int depth, std::vector<std::string>& out) {
  // Libraries have no file limit, and files are listed whatever their extension; the readers
  // filter them later.
  walk(dir, prefix, depth, kLibraryWalkDepth, out, SIZE_MAX,
       [](const std::string& name) { return !is_skipped_library_folder(name); }, false);
}

void walk_project_files(const fs::path& dir, const std::string& prefix, int depth, std::vector<std::string>& out) {
  // Applies the folder rules of is_harness_input early, so a skipped folder is not even opened.
  walk(dir, prefix, depth, kProjectWalkDepth, out, kProjectWalkFiles,
       [](const std::string& name) {
         return !is_skipped_project_dir(name) && (!name.starts_with('.') || name == ".storybook");
       },
       true);
}

std::vector<std::string> list_library_files(const fs::path& dir) {
  std::vector<std::string> out;
  walk_library_files(dir, "", 0, out);
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> list_project_files(const fs::path& dir) {
  std::vector<std::string> out;
  walk_project_files(dir, "", 0, out);
  std::sort(out.begin(), out.end());
  return out;
}

bool claim_story_id(StoryIdTable& table, std::vector<StoriesProblem>& problems, std::string_view path,
                    const StoryEntry& story) {
  auto it = table.find(story.id);
  if (it != table.end()) {
    // The table keeps the first path, so a third file with this id is also reported against the
    // first.
    problems.push_back({std::string(path), "story id '" + story.id + "' is already made by " + it->second, 1});
    return false;
  }
  table.emplace(story.id, std::string(path));
  return true;
}

StoriesListing read_stories_files(const fs::path& dir) {
  StoriesListing out;
  StoryIdTable ids;
  for (const std::string& rel : list_library_files(dir)) {
    if (!is_stories_file_name(file_name(rel))) continue;
    auto text = read_text(dir / rel, rel);
    if (!text) {
      out.problems.push_back(std::move(text.error()));
      continue;
    }
    auto checked = check_story_file(rel, *text, std::nullopt);
    if (!checked) {
      out.problems.push_back(std::move(checked.error()));
      continue;
    }
    drop_duplicates(*checked, ids, out.problems);
    out.files.push_back(std::move(*checked));
  }
  return out;
}

std::string project_title(std::string_view rel, std::string_view text) {
  std::string name;
  // `project/_` serves as a marker: getting it back means the file gave no title of its own.
  // Otherwise the last title segment is used, so `Forms/Date Picker` gives `DatePicker`. A file
  // that fails the check falls through to its file name.
  if (auto first = check_story_file(rel, text, std::string("project/_")); first && first->title != "project/_") {
    auto slash = first->title.rfind('/');
    name = letters_and_digits(slash == std::string::npos ? std::string_view(first->title)
                                                         : std::string_view(first->title).substr(slash + 1));
  }
  if (name.empty()) {
    std::string_view file = file_name(rel);
    std::string_view stem = file.substr(0, file.find(".stories."));
    std::string base(stem);
    // An index file is named after its folder: `src/Button/index.stories.tsx` gives `Button`. At
    // the root there is no folder to take, hence `Component`.
    if (stem.empty() || stem == "index") {
      auto slash = rel.rfind('/');
      if (slash == std::string_view::npos) {
        base = "Component";
      } else {
        std::string_view folder = rel.substr(0, slash);
        base = std::string(file_name(folder));
      }
    }
    name = letters_and_digits(base);
    // Also guarantees that name[0] below exists.
    if (name.empty()) name = "Component";
  }
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return "project/" + name;
}

StoriesListing read_project_stories_files(const fs::path& dir) {
  StoriesListing out;
  StoryIdTable ids;
  for (const std::string& rel : list_project_files(dir)) {
    if (!is_stories_file_name(file_name(rel))) continue;
    auto text = read_text(dir / rel, rel);
    if (!text) {
      out.problems.push_back(std::move(text.error()));
      continue;
    }
    const std::string title = project_title(rel, *text);
    auto checked = check_story_file(rel, *text, title);
    if (!checked) {
      out.problems.push_back(std::move(checked.error()));
      continue;
    }
    // The check may have returned the title written in the file. It is replaced, and the ids are
    // rebuilt below so that they agree with it.
    checked->title = title;
    bool bad = false;
    for (auto& story : checked->stories) {
      auto id = story_id(title, start_case(story.export_name));
      if (!id) {
        out.problems.push_back({rel, "story '" + story.export_name + "': " + id.error().message, 1});
        bad = true;
      } else {
        story.id = std::move(*id);
      }
    }
    // One story without an id leaves the whole file out, before its other ids are claimed. The
    // loop above runs to its end first, so the other failing stories are reported too.
    if (bad) continue;
    drop_duplicates(*checked, ids, out.problems);
    // Unlike in a library listing, a file with no story left is dropped; its duplicates are
    // already among the problems.
    if (!checked->stories.empty()) out.files.push_back(std::move(*checked));
  }
  return out;
}

json::Value stories_listing_json(const StoriesListing& l) {
  json::Array files, problems;
  for (const auto& f : l.files) files.push_back(stories_file_json(f));
  for (const auto& p : l.problems) problems.push_back(stories_problem_json(p));
  return json::Object{{"files", std::move(files)}, {"problems", std::move(problems)}};
}

}  // namespace rez::component_harness
