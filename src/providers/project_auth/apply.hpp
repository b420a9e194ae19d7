#pragma once
// Applying a sign-in recipe to a repository folder: every file planned and
// checked before any is written, files owned by their content hash (a file
// belongs to the sign-in only while its bytes hash to what it wrote), the
// previous sign-in's untouched files removed, the recipe's packages added
// to pubspec.yaml.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "providers/project_auth/project_auth.hpp"

namespace rez::project_auth {

// What one apply did, for the person.
struct ApplyResult {
  std::vector<std::string> written, identical, conflicts, dependencies, removed, kept, warnings;
  static const json::Record<ApplyResult>& json_record();
};

struct Applied {
  ApplyResult result;
  std::vector<AppliedFile> files;  // what the new sign-in owns
};

// Fails with "recipe '{id}' lacks {src}" or a safe_join sentence before
// anything is written; with "create {folder}: {error}" or "write {path}:
// {error}" when a write fails (files written before it stay).
Result<Applied> apply_recipe(const std::filesystem::path& repo, const Recipe& recipe,
                                          const std::optional<AuthRecord>& previous);

// The pubspec.yaml text with the packages not yet listed added under its
// `dependencies:` section; `added` gets "name constraint" of each. None
// (and a warning) when the text has no such section.
struct PubspecEdit {
  std::optional<std::string> text;  // none: leave the file as it is
  std::vector<std::string> added;
  std::optional<std::string> warning;
};
PubspecEdit add_dependencies(std::string_view text, const std::map<std::string, std::string>& packages);

}  // namespace rez::project_auth
