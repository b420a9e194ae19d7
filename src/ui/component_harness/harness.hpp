#pragma once
// The preview harness of a component library or of a project's own stories:
// a small Vite and React project generated from the stories listing into one
// folder (files rewritten only when their bytes change), its fingerprint,
// and the packages its build needs in the package.json it installs from.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "ui/component_harness/listing.hpp"

namespace rez::component_harness {

inline constexpr int kHarnessVersion = 2;

struct HarnessWritten {
  std::filesystem::path dir;
  std::vector<StoriesProblem> problems;
  std::size_t stories = 0;
  std::size_t files = 0;
};

// Writes the file only when it does not already hold exactly these bytes
// (whole, through a temporary sibling); "cannot write <path>: <error>".
Status write_if_changed(const std::filesystem::path& dir, std::string_view rel, std::string_view bytes);

// The generated texts.
std::string entry_tsx(const StoriesListing& listing, const std::optional<std::string>& preview_module);
std::optional<std::string> example_entry(const StoriesListing& listing);
json::Value index_json(const StoriesListing& listing);
json::Value components_json(const StoriesListing& listing);
// The root's preview annotations module (`.storybook/preview`), if any.
std::optional<std::string> preview_module(const std::filesystem::path& root);

Result<HarnessWritten> write_harness(const StoriesListing& listing, const std::filesystem::path& root,
                                     const std::filesystem::path& harness_dir);
// The library's own stories into `<library>/.rez/harness`.
Result<HarnessWritten> write_library_harness(const std::filesystem::path& library);

// 16 lowercase hex digits naming everything a build depends on.
std::string library_fingerprint(const std::filesystem::path& library);
std::string project_fingerprint(const std::filesystem::path& project);

struct HarnessPackages {
  std::string text;                // the new package.json text
  std::vector<std::string> added;  // in the pinned table's order
};
// None when the text is not a JSON object.
std::optional<HarnessPackages> ensure_harness_dependencies(std::string_view package_json);

json::Value harness_written_json(const HarnessWritten& w);

// The unsigned decimal number that follows `prefix` in `text` (the text
// begins with the prefix; the rest is one optional "+" and digits, within
// 64 bits); none for anything else.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view prefix);

}  // namespace rez::component_harness
