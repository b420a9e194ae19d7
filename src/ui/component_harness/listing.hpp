#pragma once
// The stories files of a folder, each put through the check: a component
// library's keep the titles their metas give them (`<set>/<Name>`); a
// project's own are put into the set `project`, titled from the file. And
// the two walks under them, and which files can change a harness.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ui/component_harness/stories.hpp"

namespace rez::component_harness {

struct StoriesListing {
  std::vector<StoriesFile> files;        // in the order of their relative paths
  std::vector<StoriesProblem> problems;
};

inline constexpr std::uintmax_t kMaxStoriesFileBytes = 1'000'000;
inline constexpr int kLibraryWalkDepth = 12;
inline constexpr int kProjectWalkDepth = 10;
inline constexpr std::size_t kProjectWalkFiles = 20'000;

bool is_stories_file_name(std::string_view name);
inline bool is_stories_file(std::string_view name) { return is_stories_file_name(name); }
bool is_skipped_library_folder(std::string_view name);
bool is_skipped_project_dir(std::string_view name);
bool is_harness_input(std::string_view rel_path);

// The walks: relative paths (`/` between segments) appended to `out`, links
// never followed, unreadable folders contributing nothing.
void walk_library_files(const std::filesystem::path& dir, const std::string& prefix, int depth,
                        std::vector<std::string>& out);
void walk_project_files(const std::filesystem::path& dir, const std::string& prefix, int depth,
                        std::vector<std::string>& out);
// Their results sorted byte-wise.
std::vector<std::string> list_library_files(const std::filesystem::path& dir);
std::vector<std::string> list_project_files(const std::filesystem::path& dir);
inline std::vector<std::string> list_files(const std::filesystem::path& dir) { return list_library_files(dir); }

// One listing's table of story ids: whether the story stays (its id is new,
// now entered with this path) or is to be removed (the problem appended).
using StoryIdTable = std::map<std::string, std::string, std::less<>>;
bool claim_story_id(StoryIdTable& table, std::vector<StoriesProblem>& problems, std::string_view path,
                    const StoryEntry& story);

StoriesListing read_stories_files(const std::filesystem::path& dir);
StoriesListing read_project_stories_files(const std::filesystem::path& dir);

// The project title a stories file gets: `project/<Name>`.
std::string project_title(std::string_view rel_path, std::string_view text);

json::Value stories_listing_json(const StoriesListing& l);

}  // namespace rez::component_harness
