#pragma once
// The check of one stories file: its meta (title, component, args and
// argTypes) and its stories (display names, ids, literal args and source
// lines), or the one problem that stops it. A pure function of its text:
// the file is read, never run.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "ui/component_harness/pattern.hpp"
#include "ui/component_harness/scan.hpp"
#include "ui/component_harness/story_names.hpp"

namespace rez::component_harness {

struct StoryEntry {
  std::string export_name;
  std::string name;
  std::string id;
  std::vector<LiteralProperty> args;
  std::string source;  // at most 4000 characters
};

struct StoriesFile {
  std::string path;
  std::string title;
  std::vector<LiteralProperty> args;
  std::vector<LiteralProperty> arg_types;
  std::vector<StoryEntry> stories;
  std::optional<std::string> component;
};

struct StoriesProblem {
  std::string path;
  std::string message;
  int line = 1;
};

// includeStories / excludeStories: a regular expression (matching anywhere
// in a name) or a list of exact names.
class StoryFilter {
 public:
  explicit StoryFilter(Pattern p) : filter_(std::move(p)) {}
  explicit StoryFilter(std::vector<std::string> names) : filter_(std::move(names)) {}
  bool matches(std::string_view export_name) const;

 private:
  std::variant<Pattern, std::vector<std::string>> filter_;
};

inline constexpr std::size_t kStorySourceChars = 4000;

Result<StoriesFile, StoriesProblem> check_story_file(std::string_view path, std::string_view source,
                                                     std::optional<std::string_view> fallback_title);

// JSON forms: a literal as data (numbers that are not finite and what is
// not a literal become null), and the check's results.
json::Value literal_json(const LiteralValue& v);
json::Object properties_json(const std::vector<LiteralProperty>& props);
json::Value stories_file_json(const StoriesFile& f);
json::Value stories_problem_json(const StoriesProblem& p);

}  // namespace rez::component_harness
