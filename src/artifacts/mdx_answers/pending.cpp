/*
 * Lists the MDX feedback spots that still wait for an answer, for one project or across them.
 * Candidate documents come from a walk of the code folder and from the project's artifacts folder;
 * each is parsed for spots, compared with its saved answers, and becomes an item when something is
 * open. Two process-wide caches, each under its own mutex, hold the walks by age and the parsed
 * spots by file time and size. Walking and reading happen with no lock held.
 */
#include "artifacts/mdx_answers/pending.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "artifacts/mdx_answers/spots.hpp"
#include "artifacts/mdx_answers/store.hpp"
#include "artifacts/page/page.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/text/text.hpp"
#include "control/state/state.hpp"
#include "project/project_store/handler_steps.hpp"
#include "project/projects/projects.hpp"
#include "repo/repofs/repofs.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::mdx_answers {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 12> kSkippedFolders = {
    ".git", "node_modules", "target", "dist", "build", ".next", ".venv", "vendor", ".rez", ".worktrees", ".cache",
    "coverage"};
constexpr auto kWalkFresh = std::chrono::seconds(30);

struct WalkEntry {
  Clock::time_point at;
  std::vector<std::string> paths;
};
struct SpotsEntry {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::vector<Spot> spots;
};

struct Caches {
  std::mutex walks_mu;
  std::unordered_map<std::string, WalkEntry> walks;
  std::mutex spots_mu;
  std::unordered_map<std::string, SpotsEntry> spots;
};
Caches& caches() {
  static Caches c;
  return c;
}

bool ends_mdx_any_case(std::string_view name) {
  return name.size() >= 4 && text::ascii_lower(name.substr(name.size() - 4)) == ".mdx";
}

// Goes breadth first, so when the entry budget runs out the files nearest the root are already in
// the result. A folder that cannot be opened is passed over and the walk goes on.
std::vector<std::string> walk(const fs::path& code_folder) {
  std::vector<std::string> found;
  std::deque<std::pair<fs::path, std::size_t>> queue{{code_folder, 0}};
  std::size_t entries = 0;
  while (!queue.empty()) {
    auto [folder, depth] = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    std::vector<fs::directory_entry> listed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      listed.push_back(*it);
    }
    // Directory order is unspecified; sorting makes the result, and the place where the budget
    // cuts it, repeatable.
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
    for (const auto& entry : listed) {
      if (++entries > kWalkEntries) return found;
      std::error_code sec;
      // Must come before the directory test, which follows links: a link to a parent folder would
      // otherwise send the walk round in circles.
      if (entry.is_symlink(sec)) continue;
      const std::string name = entry.path().filename().string();
      if (entry.is_directory(sec)) {
        // The code folder has depth 0, so a folder at depth kWalkDepth is still listed but its
        // subfolders are not entered.
        if (depth < kWalkDepth &&
            std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) == kSkippedFolders.end())
          queue.emplace_back(entry.path(), depth + 1);
        continue;
      }
      if (!ends_mdx_any_case(name)) continue;
      std::string rel = entry.path().lexically_relative(code_folder).generic_string();
      if (!text::valid_utf8(rel)) continue;
      found.push_back(std::move(rel));
    }
  }
  return found;
}

// The spots of one document file within the bounds; none when it is passed
// over.
std::optional<std::vector<Spot>> file_spots(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes) return std::nullopt;
  // Whole nanoseconds, so two writes within one second can be told apart: 2 s and 5 ns give
  // 2000000005.
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  auto& c = caches();
  const std::string key = file.string();
  {
    std::lock_guard lk(c.spots_mu);
    if (auto it = c.spots.find(key); it != c.spots.end() && it->second.mtime_ns == mtime && it->second.size == size)
      return it->second.spots;
  }
  auto read = filesys::read_regular(file, kMaxDocumentBytes, true);
  if (!read.bytes) return std::nullopt;
  auto spots = spots_of_text(*read.bytes);
  if (!spots) return std::nullopt;
  std::lock_guard lk(c.spots_mu);
  // A full cache loses half its entries in hash order, not by age, so the other half still saves
  // parsing.
  if (c.spots.size() >= kSpotsCacheFiles) {
    std::size_t shed = 0;
    for (auto it = c.spots.begin(); it != c.spots.end() && shed < kSpotsCacheFiles / 2; ++shed) it = c.spots.erase(it);
  }
  // The time and size were taken before the read. If the file is written in between, the next
  // lookup sees a different stamp and parses it again.
  c.spots.insert_or_assign(key, SpotsEntry{mtime, size, *spots});
  return spots;
}

}  // namespace

std::vector<std::string> mdx_files(const fs::path& code_folder) {
  auto& c = caches();
  const std::string key = code_folder.string();
  {
    std::lock_guard lk(c.walks_mu);
    // A file created after a cached walk stays unlisted until that walk is 30 seconds old.
    if (auto it = c.walks.find(key); it != c.walks.end() && Clock::now() - it->second.at < kWalkFresh)
      return it->second.paths;
  }
  std::vector<std::string> paths = walk(code_folder);
  std::lock_guard lk(c.walks_mu);
  // Refreshing a known folder does not grow the map, so only a new folder at the limit empties it.
  if (c.walks.size() >= kWalkCacheFolders && !c.walks.contains(key)) c.walks.clear();
  c.walks.insert_or_assign(key, WalkEntry{Clock::now(), paths});
  return paths;
}

json::Array pending_of_project(const state::ControlPlaneState& st, std::string_view project) {
  json::Array items;
  auto p = api::project_or_error(st.root, project);
  if (!p) return items;
  std::vector<std::pair<AnswerTarget, fs::path>> docs;
  // Without a code folder the project's artifacts are still looked at.
  if (auto code = repofs::resolve_root(st.root, *p, st.worktrees.get()))
    for (auto& rel : mdx_files(*code)) {
      // Built before rel is moved into the target on the next line.
      fs::path file = *code / rel;
      docs.emplace_back(PathTarget{std::move(rel)}, std::move(file));
    }
  if (auto folder = project::project_dir(st.root, project)) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(*folder / "artifacts", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (text::valid_utf8(name) && name.ends_with(".mdx")) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
      std::string id = name;
      while (id.ends_with(".mdx")) id.resize(id.size() - 4);
      if (!artifacts::check_id(id)) continue;
      docs.emplace_back(ArtifactTarget{id}, *folder / "artifacts" / name);
    }
  }
  for (const auto& [target, file] : docs) {
    auto spots = file_spots(file);
    if (!spots) continue;
    const std::vector<Spot> firsts = first_of_each_id(*spots);
    // Also true for an empty list, so a document without spots is dropped here along with one
    // whose spots are all optional.
    if (std::none_of(firsts.begin(), firsts.end(), [](const Spot& s) { return !s.optional; })) continue;
    auto answers_file = answers_path(st.root, project, target);
    if (!answers_file) continue;
    // When no answers can be read, the document is treated as having none saved.
    AnswersFile answers = read_answers(*answers_file).value_or(AnswersFile{});
    json::Array waiting = open_blocks(firsts, {}, answers.answers);
    if (waiting.empty()) continue;
    json::Object item;
    item.push_back("projectId", std::string(project));
    // The count has to be taken before the array is moved into the item.
    item.push_back("unanswered", static_cast<std::uint64_t>(waiting.size()));
    item.push_back("waiting", std::move(waiting));
    if (const auto* path = std::get_if<PathTarget>(&target))
      item.push_back("path", path->path);
    else
      item.push_back("artifact", std::get<ArtifactTarget>(target).id);
    items.push_back(std::move(item));
    // Repository documents were queued ahead of artifacts, so they take the places under this cap
    // first.
    if (items.size() >= kItemsPerProject) break;
  }
  return items;
}

Result<json::Object> pending_items(const state::ControlPlaneState& st) {
  auto listed = projects::list(st.root);
  if (!listed) return std::unexpected(std::move(listed.error()));
  json::Array items;
  std::uint64_t total = 0;
  for (const auto& meta : *listed) {
    if (meta.archived) continue;
    // Checked between projects only, so the last one is added whole and the list can pass
    // kItemsInAll by up to kItemsPerProject - 1 items.
    if (items.size() >= kItemsInAll) break;
    for (auto& item : pending_of_project(st, meta.id)) {
      item.as_object().push_back("projectTitle", meta.title);
      std::uint64_t n = 0;
      if (const json::Value* u = item.find("unanswered")) (void)u->get_u64(n);
      // Sums spots, not items, and only those of listed documents: two items with one and three
      // open spots give 4.
      total += n;
      items.push_back(std::move(item));
    }
  }
  json::Object out;
  out.push_back("items", std::move(items));
  out.push_back("total", total);
  return out;
}

std::size_t walk_cache_size() {
  std::lock_guard lk(caches().walks_mu);
  return caches().walks.size();
}

std::size_t spots_cache_size() {
  std::lock_guard lk(caches().spots_mu);
  return caches().spots.size();
}

}  // namespace rez::mdx_answers
