#pragma once
// Where a project's version is written: the value at a dotted key of a JSON
// or TOML file of the checkout, the Android version code made from it, and
// the files that disagree with the version source.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "pipeline/spec/document.hpp"

namespace rez::version {

// The value at ref.key (dotted) of the file ref.file of the checkout, as
// text (a string as it is, a number or boolean as written); nothing when
// the file is missing, cannot be read, lies outside the checkout once its
// links are followed, or has no scalar at the key. A file that does not
// parse fails with "{file}: {the parser's complaint}".
Result<std::optional<std::string>> read_value(const std::filesystem::path& repo, const pipeline::VersionRef& ref);

// MAJOR × 1,000,000 + MINOR × 1,000 + PATCH of a semantic version (a
// pre-release or build suffix allowed) whose minor and patch are below 1000.
Result<std::uint64_t> code_from_semver(std::string_view version);

// One text per version file that disagrees with the versioning source;
// empty without a source. Never fails: a file that does not parse counts as
// one without the value.
std::vector<std::string> drift(const std::filesystem::path& repo, const pipeline::PipelineSpec& spec);

}  // namespace rez::version
