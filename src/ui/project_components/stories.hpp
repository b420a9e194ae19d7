#pragma once
// A project's own stories: the stories files of its repository, found,
// read and checked.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {

struct ProjectStory {
  std::string export_name;
  std::string name;
  std::string id;
};
struct ProjectStoryFile {
  std::string name;    // the file name without its stories suffix
  std::string file;    // relative to the root, "/"-separated
  std::string folder;  // the part of `file` before its last "/"
  std::vector<ProjectStory> stories;
  bool has_docs = false;  // <name>.mdx beside the file
};
struct DiscoveredStories {
  std::vector<ProjectStoryFile> files;
  json::Array problems;  // {file, line, message}
  std::optional<std::string> note;
};

// The stories files of the project: git's tracked and unignored files of
// the five suffixes (the folder walk without git), read and checked,
// within the time limit. Never fails.
DiscoveredStories discover_stories(const std::filesystem::path& root, bool look_in_submodules,
                                   std::chrono::steady_clock::duration limit = std::chrono::seconds(8));
// The id of a project story: title project/<component>, the export's
// start-case name.
std::string project_story_id(std::string_view export_name, std::string_view component);
// Stories whose id an earlier file already made are dropped, with the
// warning "story id '<id>' is already made by <file>".
void dedupe_story_ids(std::vector<ProjectStoryFile>& files, std::vector<std::string>& warnings);
// The story rows {export, name, id}.
json::Array stories_json(const std::vector<ProjectStory>& stories);

}  // namespace rez::project_components
