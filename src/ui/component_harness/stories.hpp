#pragma once
// Stories files read without running them: the check of one file (its
// meta's title and its story exports), story names and ids.
//
// Least form: the meta and the exports are found by patterns over the text
// (the tolerant source scanner replaces them); the results' shape is the
// one callers keep.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::component_harness {

struct StoryEntry {
  std::string export_name;
  std::string name;  // the display name
  std::string id;
};
struct StoriesFile {
  std::string path;
  std::string title;
  std::vector<StoryEntry> stories;
  std::optional<std::string> component;
};
struct StoriesProblem {
  std::string path;
  std::string message;
  std::uint64_t line = 1;
};

// The file's title (the meta's literal `title`, else the fallback) and its
// story exports in file order, or the first problem.
Result<StoriesFile, StoriesProblem> check_story_file(std::string_view path, std::string_view source,
                                                     std::optional<std::string_view> fallback_title);
// Lower-cased; spaces and Storybook's punctuation to '-', runs collapsed,
// ends trimmed.
std::string sanitize_id_part(std::string_view text);
// The start-case display name of an export (PrimaryButton: Primary Button).
std::string story_name_from_export(std::string_view export_name);
// The sanitised title, "--", the sanitised name, also when one is empty.
std::string story_id_lenient(std::string_view title, std::string_view name);

}  // namespace rez::component_harness
