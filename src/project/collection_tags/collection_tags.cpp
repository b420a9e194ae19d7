/*
 * Maps a collection name and query text to the change topics and project files that a read of it
 * depends on, and hands these to answers::etag_for to get the tag. Fixed names have their own
 * entries; any other name is taken as a record collection. A new source of data for a read has to
 * be added here as well, or its tag would not move when that source changes.
 */
#include "project/collection_tags/collection_tags.hpp"

#include "project/answers/answers.hpp"

namespace rez::api {

namespace {

// Compares whole pairs of the raw query text: "a=1&view=index" matches, "view=indexes" does not,
// and an escaped spelling is not decoded.
bool has_view_index(std::optional<std::string_view> query) {
  if (!query) return false;
  std::string_view rest = *query;
  while (true) {
    auto amp = rest.find('&');
    // For the last pair amp is npos, and substr then takes the rest of the text.
    if (rest.substr(0, amp) == "view=index") return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

// Deliberately broad: a name such as "a..b" is caught too, although it holds no separator.
bool could_leave_folder(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

}  // namespace

etag::EtagInput collection_deps(std::string_view project_id, std::string_view col,
                                std::optional<std::string_view> query) {
  etag::EtagInput d;
  // A missing query and an empty one give the same key, ending in "?".
  d.key = "/api/projects/" + std::string(project_id) + "/c/" + std::string(col) + "?" + std::string(query.value_or(""));
  d.project = std::string(project_id);
  auto single = [&](std::string topic, std::string file) {
    d.project_topics = {std::move(topic)};
    d.files = {std::move(file)};
  };
  if (col == "prd") single("prd", "prd.json");
  else if (col == "tasks" && has_view_index(query)) single("tasks", "tasks.json");
  else if (col == "tasks") {
    // The full view derives each task's status from the outline, the state
    // and the project's steps.
    d.project_topics = {"tasks", "outline", "state", "project"};
    // Editing an outline edge or the state can change a derived status while tasks.json stays
    // untouched, so these files count as well.
    d.files = {"tasks.json", "outline_edges.json", "state.json", "project.json"};
  } else if (col == "scope") single("scope", "scope.json");
  else if (col == "brainstorm") single("brainstorm", "brainstorm.json");
  else if (col == "technology") single("project", "project.json");
  else if (col == "outline_edges") single("outline", "outline_edges.json");
  else {
    d.project_topics = {"records:" + std::string(col), "project"};
    // A name with a separator or ".." keeps its topic but adds no path, so the tag never looks at
    // a file outside the records folder.
    if (!could_leave_folder(col)) d.files.push_back("records/" + std::string(col) + ".json");
    d.files.push_back("project.json");
  }
  return d;
}

std::string collection_read_tag(const std::filesystem::path& root, std::string_view project_id,
                                std::string_view collection, std::optional<std::string_view> query) {
  return answers::etag_for(root, collection_deps(project_id, collection, query));
}

}  // namespace rez::api
