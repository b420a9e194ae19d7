/*
 * Walks an application's source folders, gives each file it keeps a category and language by its
 * name, and judges whether the listing is small enough for a model scan. preflight does the main
 * work: it resolves the sources, walks them under a shared count and time limit, merges the
 * counts, sorts the files and sets a warning or refusal. list_files runs it and passes the result
 * to listing_gate, which names the biggest folders. A single folder is walked in parallel, with
 * threads writing to slots of their own that are joined between steps; several folders are walked
 * serially, sharing one set of seen paths.
 */
#include "app_scan/driver/preflight.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <future>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

#include "base/json/record.hpp"
#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "base/filesys/regular_file.hpp"
#include "kg/walk/ignore.hpp"
#include "app_scan/links_scan/links_scan.hpp"
#include "project/app_scan/census.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"

namespace rez::driver {

namespace {

// Consulted after links_scan has found no language. The extension itself becomes the language
// label, so "h" and "hpp" are counted apart. Entries must be lower case, because they are compared
// with a lowered name.
constexpr std::string_view kOtherCodePreflight[] = {"java", "kt",  "kts",   "rb",   "php",    "c",     "cc",
                                                    "cpp",  "cxx", "h",     "hpp",  "cs",     "swift", "dart",
                                                    "vue",  "svelte", "astro", "scala", "lua", "ex",   "exs"};

template <std::size_t N>
bool in_preflight(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// Any failure, from a missing .git to a git error or timeout, gives no commit instead of an error,
// so a source that is not a repository still gets scanned.
std::optional<std::string> head_commit_preflight(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::exists(root / ".git", ec)) return std::nullopt;
  auto out = git::output_with(root, {"rev-parse", "HEAD"}, std::chrono::seconds(10));
  if (!out || !out->ok) return std::nullopt;
  std::string c(text::trim(out->text));
  // The output must look like a hash: at least 7 characters, all lower-case hex. Anything else git
  // prints is dropped, not recorded as a commit.
  if (c.size() < 7 || c.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return c;
}

}  // namespace

// The first match wins, so order matters. Whole-name rules come before extension rules:
// "compose.yml" is infra/compose, while "settings.yml" falls through to config/yaml. No value
// means the file is left out of the listing.
std::optional<std::pair<std::string, std::string>> classify_file(const std::string& name) {
  const std::string lower = text::ascii_lower(name);
  if (lower == "dockerfile" || lower.starts_with("dockerfile.") || lower.ends_with(".dockerfile"))
    return std::pair<std::string, std::string>{"infra", "dockerfile"};
  if (lower == "makefile" || lower == "gnumakefile") return std::pair<std::string, std::string>{"infra", "makefile"};
  if (lower.starts_with("docker-compose.") || lower.starts_with("compose."))
    if (lower.ends_with(".yml") || lower.ends_with(".yaml")) return std::pair<std::string, std::string>{"infra", "compose"};
  if (const auto l = links_scan::language_of_path(name))
    return std::pair<std::string, std::string>{"code", text::ascii_lower(tree::language_name(*l))};
  const auto dot = lower.rfind('.');
  // A leading dot is not an extension: ".json" gets no kind from the rules below, while "a.json"
  // is config.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = lower.substr(dot + 1);
  auto pair = [](const char* c, std::string l) { return std::pair<std::string, std::string>{c, std::move(l)}; };
  if (in_preflight(kOtherCodePreflight, ext)) return pair("code", ext);
  if (ext == "sh" || ext == "bash" || ext == "zsh") return pair("script", "shell");
  if (ext == "md" || ext == "mdx") return pair("docs", "markdown");
  // Both spellings of GraphQL share one label, so the language counts are not split between them.
  if (ext == "sql" || ext == "graphql" || ext == "gql" || ext == "proto") return pair("data", ext == "gql" ? "graphql" : ext);
  if (ext == "tf") return pair("infra", "terraform");
  if (ext == "json" || ext == "toml" || ext == "xml" || ext == "gradle") return pair("config", ext);
  if (ext == "yaml" || ext == "yml") return pair("config", "yaml");
  if (ext == "html" || ext == "css" || ext == "scss") return pair("markup", ext);
  return std::nullopt;
}

// Secret-like and large files have their own totals and are not part of "files", the categories or
// the languages, since the walk never lists them.
json::Value Preflight::counts() const {
  json::Object cats, langs;
  for (const auto& [k, n] : categories) cats.push_back(k, n);
  for (const auto& [k, n] : languages) langs.push_back(k, n);
  return json::Object{{"files", files.size()},      {"categories", std::move(cats)}, {"languages", std::move(langs)},
                      {"secretLike", secret_like}, {"large", large},                {"sources", sources.size()}};
}

// The stopped flag shows up in the refusal wording alone; the milder text ignores it.
std::string large_listing_text(std::size_t files, bool stopped, bool refused) {
  if (!refused)
    return std::to_string(files) +
           " files: a large application; a model scan may be worth scoping first (the biggest folders are listed)";
  return std::to_string(files) + " files" + (stopped ? " (the count stopped at its limit)" : "") +
         ": a model scan of all of it is refused; scope the application (a member's scope, or a .kivignore) or run "
         "a deterministic scan";
}

// Joins the five numbers with dots, so device 1, inode 2, size 3 and times 4 and 5 give
// "1.2.3.4.5". A change in any of them gives a different stamp.
std::string file_stamp_text(std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::int64_t mtime_ns,
                            std::int64_t ctime_ns, std::int64_t now_ns) {
  // A file touched this recently could change again without its times or size showing it, so it
  // gets an empty stamp. Times in the future end up here too.
  if (std::max(mtime_ns, ctime_ns) >= now_ns - kStampSettleNs) return {};
  // Written into one buffer: the walk makes one for every file.
  char buf[5 * 21];
  char* at = buf;
  const auto put = [&](auto v, bool dot) {
    if (dot) *at++ = '.';
    at = std::to_chars(at, buf + sizeof buf, v).ptr;
  };
  put(device, false);
  put(inode, true);
  put(size, true);
  put(mtime_ns, true);
  put(ctime_ns, true);
  return std::string(buf, at);
}

// Sources that are not folders or cannot be resolved are skipped, so an entry's source index
// refers to p.sources and not to the input list.
Preflight preflight(const std::vector<scan_files::Source>& in, unsigned seconds, bool commits) {
  namespace fs = std::filesystem;
  Preflight p;
  // Stamps are judged against the time the walk began: a file written
  // while it walks is too fresh.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  // A file can only be met twice when more than one folder is walked.
  std::size_t walks = 0;
  // A source without a scope counts as one walk of its root. One source with two scopes makes two
  // walks and so takes the serial way.
  for (const auto& src : in) walks += std::max<std::size_t>(src.scope.size(), 1);
  const bool once = walks <= 1;
  std::unordered_set<std::string> seen;
  std::atomic<std::size_t> found{0};
  std::atomic<bool> truncated{false};
  // Holds places in p.sources, not pointers, because that vector may still grow and move while git
  // runs.
  std::vector<std::pair<std::size_t, std::future<std::optional<std::string>>>> heads;
  const auto began = std::chrono::steady_clock::now();
  for (const auto& src : in) {
    std::error_code ec;
    if (!fs::is_directory(src.root, ec)) continue;
    scan_files::Source s = src;
    // The canonical root has no links in it, and the walked paths start with its text, which the
    // prefix cut in relative relies on.
    s.root = fs::canonical(src.root, ec);
    if (ec) continue;
    const std::size_t index = p.sources.size();
    // git answers while the source is walked.
    if (!s.commit && commits)
      heads.emplace_back(index, std::async(std::launch::async, [root = s.root] { return head_commit_preflight(root); }));
    p.sources.push_back(s);
    // The source's .kivignore (git's pattern rules) scopes what a scan reads.
    walk::IgnoreFile kivignore;
    if (auto text = filesys::read_regular(s.root / ".kivignore", 256 * 1024, /*no_links=*/true); text.bytes)
      kivignore = walk::IgnoreFile(s.root, *text.bytes);
    std::vector<fs::path> starts;
    if (s.scope.empty()) starts.push_back(s.root);
    for (const auto& f : s.scope) {
      fs::path start = (s.root / f).lexically_normal();
      // A scope such as "src/" normalizes to a path with an empty last part. Dropping that part
      // makes it the same start as "src"; a scope of "." becomes the root itself.
      if (start.has_parent_path() && start.filename().empty()) start = start.parent_path();
      starts.push_back(std::move(start));
    }
    // Every walked path is the root, a separator and the file's relative
    // path, so that is cut off the string; anything else takes the path rules.
    const std::string root_text = s.root.native() + (s.root.native().ends_with('/') ? "" : "/");
    // With root "/a", "/a/b/c" gives "b/c". The search for a double slash begins at the root's own
    // trailing separator, so a second slash right after it is caught as well.
    auto relative = [&](std::string_view text) {
      if (text.starts_with(root_text) && text.find("/./") == std::string_view::npos &&
          text.find("/../") == std::string_view::npos &&
          text.find("//", root_text.size() - 1) == std::string_view::npos)
        return std::string(text.substr(root_text.size()));
      return fs::path(text).lexically_relative(s.root).generic_string();
    };
    // What a walk of part of the source found; the parts walked at once
    // are joined after.
    struct Part {
      std::vector<ScanFileEntry> files;
      std::uint64_t secret_like = 0, large = 0;
    };
    // Runs on several threads at once in the parallel walk, so it writes to the part it is given
    // and otherwise to the atomics. The seen set has no lock and is touched in the serial walk
    // alone.
    const auto file_into = [&](Part& part, const app_scan::WalkEntry& it) {
      if (!kivignore.empty() && kivignore.match(relative(it.path), it.folder) == 1) return app_scan::WalkStep::skip;
      if (!it.regular) return app_scan::WalkStep::go_on;
      // The count covers listed files across all sources. Parallel slices test it before they add
      // to it, so the total can end slightly above the limit.
      if (found.load() >= 400'000 || std::chrono::steady_clock::now() - began > std::chrono::seconds(seconds)) {
        truncated = true;
        return app_scan::WalkStep::stop;
      }
      // Scopes "src" and "src/a" both meet the files under "src/a"; the first meeting keeps them.
      // Testing this before the secret and size checks keeps those totals from counting a file
      // twice.
      if (!once && !seen.emplace(it.path).second) return app_scan::WalkStep::go_on;
      const std::string name(it.name);
      if (app_scan::is_secret_file(name)) {
        ++part.secret_like;
        return app_scan::WalkStep::go_on;
      }
      const auto kind = classify_file(name);
      if (!kind) return app_scan::WalkStep::go_on;
      // Asked for after the name tests, so files that fail them cost no lookup. A file whose stamp
      // cannot be had is left out.
      const auto stamp = it.stamp();
      if (!stamp) return app_scan::WalkStep::go_on;
      if (stamp->size > scan_files::kMaxFileBytes) {
        ++part.large;
        return app_scan::WalkStep::go_on;
      }
      ScanFileEntry e;
      e.rel_path = relative(it.path);
      e.map_path = s.name.empty() ? e.rel_path : s.name + "/" + e.rel_path;
      e.abs = std::string(it.path);
      e.category = kind->first;
      e.lang = kind->second;
      e.size = stamp->size;
      e.source = index;
      e.stamp = file_stamp_text(stamp->device, stamp->inode, stamp->size, stamp->mtime_ns, stamp->ctime_ns, now_ns);
      part.files.push_back(std::move(e));
      ++found;
      return app_scan::WalkStep::go_on;
    };
    // Changes p without a lock, so it must run on the calling thread once the threads filling the
    // part are done.
    const auto join = [&](Part& part) {
      p.secret_like += part.secret_like;
      p.large += part.large;
      for (auto& e : part.files) {
        ++p.categories[e.category];
        ++p.languages[e.lang];
        p.files.push_back(std::move(e));
      }
      part = Part{};
    };
    // A folder met, kept open to be walked from.
    using Open = std::pair<int, std::string>;
    const auto split_into = [&](Part& part, std::vector<Open>& below, const app_scan::WalkEntry& it) {
      if (!it.folder) return file_into(part, it);
      if (!kivignore.empty() && kivignore.match(relative(it.path), true) == 1) return app_scan::WalkStep::skip;
      // The name ends the walk's path text, so it ends with its NUL.
      const int fd = ::openat(it.dir_fd, it.name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) below.emplace_back(fd, std::string(it.path));
      // The walk must not descend by itself: the folder waits in below and is listed with the next
      // level.
      return app_scan::WalkStep::skip;
    };
    for (const auto& from : starts) {
      if (truncated) break;
      std::error_code wec;
      if (fs::is_symlink(from, wec)) continue;
      Part top;
      if (!once) {
        app_scan::walk_source(from, [&](const app_scan::WalkEntry& it) { return file_into(top, it); });
        join(top);
        continue;
      }
      // One walk: level by level, the folders of a level listed at once on
      // the batch's threads, each through the descriptor its parent's
      // listing opened (never following a link), each handing on the
      // folders it holds; then the level's files looked at in slices on
      // the same threads, through their folders' descriptors.
      std::vector<Open> level;
      app_scan::walk_source(from, [&](const app_scan::WalkEntry& it) { return split_into(top, level, it); });
      join(top);
      struct Met {
        std::size_t folder;  // the level's place of its folder
        std::string path;
        std::size_t name_at;
      };
      while (!level.empty() && !truncated) {
        // Each has one slot per folder of the level, sized beforehand, so threads write without
        // locks and the result order does not depend on which finishes first.
        std::vector<int> kept(level.size(), -1);
        std::vector<std::vector<Open>> below(level.size());
        std::vector<std::vector<Met>> met(level.size());
        parallel::for_each_index(level.size(), [&](std::size_t i) {
          auto& [fd, path] = level[i];
          // The original descriptor goes to walk_source_at and is not used here again. The
          // duplicate keeps the folder reachable for the file checks that follow.
          kept[i] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
          app_scan::walk_source_at(fd, std::move(path), [&](const app_scan::WalkEntry& it) {
            if (it.folder) return split_into(top, below[i], it);  // a folder touches no part
            if (it.regular) met[i].push_back({i, std::string(it.path), it.path.size() - it.name.size()});
            return app_scan::WalkStep::go_on;
          });
        });
        // These point into met, which must stay unchanged until the slices are done.
        std::vector<const Met*> files;
        for (const auto& m : met)
          for (const auto& f : m) files.push_back(&f);
        constexpr std::size_t kSlice = 128;
        // Rounds up: 300 files make 3 parts, the last holding the 44 files from 256 to 299.
        std::vector<Part> parts((files.size() + kSlice - 1) / kSlice);
        parallel::for_each_index(parts.size(), [&](std::size_t k) {
          for (std::size_t j = k * kSlice; j < std::min(files.size(), (k + 1) * kSlice); ++j) {
            if (truncated) return;
            const Met& f = *files[j];
            app_scan::WalkEntry e;
            e.path = f.path;
            e.name = std::string_view(f.path).substr(f.name_at);
            e.regular = true;
            e.dir_fd = kept[f.folder];
            if (e.dir_fd < 0 || file_into(parts[k], e) == app_scan::WalkStep::stop) return;
          }
        });
        for (const int fd : kept)
          if (fd >= 0) ::close(fd);
        // Parts cut short by the limit are joined too, so a truncated result keeps what was found
        // before the stop.
        for (auto& part : parts) join(part);
        level.clear();
        for (auto& b : below)
          for (auto& o : b) level.push_back(std::move(o));
      }
      // Empty after a full walk. After a stop it holds folders opened but never walked, whose
      // descriptors would otherwise leak.
      for (auto& [fd, _] : level) ::close(fd);
    }
    // The flag is never reset, so sources after a stop are still recorded but not walked.
    p.truncated = p.truncated || truncated;
  }
  // Waits for each git lookup. One that fails leaves the commit unset.
  for (auto& [index, head] : heads) p.sources[index].commit = head.get();
  // Sorted by map path through their places, so each entry moves once.
  std::vector<std::uint32_t> order(p.files.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return p.files[a].map_path < p.files[b].map_path; });
  std::vector<ScanFileEntry> sorted;
  sorted.reserve(order.size());
  for (const auto i : order) sorted.push_back(std::move(p.files[i]));
  p.files = std::move(sorted);
  const auto n = p.files.size();
  if (n > kRefusedApplication) {
    p.refuse_model_scan = true;
    p.warning = large_listing_text(n, p.truncated, true);
  } else if (n > kLargeApplication) {
    p.warning = large_listing_text(n, false, false);
  }
  return p;
}

const json::Record<ScanGate>& ScanGate::json_record() {
  static const auto r = json::record<ScanGate>("ScanGate", json::field("files", &ScanGate::files),
                                               json::field("refused", &ScanGate::refused),
                                               json::field("message", &ScanGate::message),
                                               json::field("folders", &ScanGate::folders));
  return r;
}

// No value means the listing may go ahead. A stopped listing is always gated and refused, whatever
// its size, because its count is just a lower bound.
std::optional<ScanGate> listing_gate(const std::vector<ScanFileEntry>& files, bool stopped) {
  const auto n = files.size();
  if (n <= kGateLargeListing && !stopped) return std::nullopt;
  std::map<std::string, std::uint64_t> per_folder;
  for (const auto& f : files) {
    const auto slash = f.map_path.rfind('/');
    // Counts by direct parent: "a/b/c.ts" adds to "a/b" and not to "a". Files without a folder go
    // under ".".
    ++per_folder[slash == std::string::npos ? std::string(".") : f.map_path.substr(0, slash)];
  }
  std::vector<std::pair<std::string, std::uint64_t>> ranked(per_folder.begin(), per_folder.end());
  // The map hands over folders in name order and the stable sort keeps it among equal counts, so
  // the same listing gives the same top 12.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > 12) ranked.resize(12);
  json::Array folders;
  for (const auto& [folder, count] : ranked) folders.push_back(json::Object{{"folder", folder}, {"files", count}});
  ScanGate g;
  g.files = n;
  g.folders = json::Value(std::move(folders));
  g.refused = n > kGateRefusedListing || stopped;
  g.message = large_listing_text(n, stopped, g.refused);
  return g;
}

FileListing list_files(const std::vector<scan_files::Source>& sources) {
  Preflight p = preflight(sources, 60, /*commits=*/false);
  FileListing out;
  // Must come before the move below, which empties p.files.
  out.gate = listing_gate(p.files, p.truncated);
  out.files = std::move(p.files);
  return out;
}

// Results follow the table's order, not that of the packages: {"vite", "react"} gives React, then
// Vite. Package names must match exactly.
std::vector<std::string> detect_frameworks(const std::vector<std::string>& packages,
                                           const std::vector<ScanFileEntry>& files) {
  static const std::pair<std::string_view, std::string_view> kByPackage[] = {
      {"react", "React"},         {"next", "Next.js"},   {"vue", "Vue"},         {"svelte", "Svelte"},
      {"astro", "Astro"},         {"express", "Express"}, {"fastify", "Fastify"}, {"@nestjs/core", "NestJS"},
      {"@tanstack/react-router", "TanStack Router"},      {"react-router", "React Router"},
      {"@tauri-apps/api", "Tauri"}, {"electron", "Electron"}, {"vite", "Vite"},   {"tailwindcss", "Tailwind CSS"}};
  std::vector<std::string> out;
  auto add = [&](std::string_view f) {
    if (std::find(out.begin(), out.end(), f) == out.end()) out.emplace_back(f);
  };
  for (const auto& [pkg, name] : kByPackage)
    if (std::find(packages.begin(), packages.end(), pkg) != packages.end()) add(name);
  for (const auto& f : files) {
    // Matches a manifest at the root of a source; one in a subfolder, such as
    // "crates/x/Cargo.toml", does not count.
    if (f.rel_path == "Cargo.toml") add("Cargo");
    if (f.lang == "dockerfile" || f.lang == "compose") add("Docker");
  }
  return out;
}

}  // namespace rez::driver
