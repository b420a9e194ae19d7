#pragma once
// The PRD template catalogue as the settings see it: the built-in
// templates merged with the person's file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::prd_templates {

// REZ_PRD_TEMPLATES when set, else prd-templates.json in the per-user
// configuration folder.
std::filesystem::path user_file_path();

// The template ids in catalogue order: standard, lean, technical, then the
// person's templates (one with a built-in id takes its place). A file that
// cannot be read or parsed adds nothing; a template whose id is not 1-64 of
// a-z, 0-9 and '-' (starting with a letter or digit) is skipped.
std::vector<std::string> catalogue_ids();

// "'<id>' is not a known PRD template — pick one of: <ids>" unless known.
Status check_id(std::string_view id);

}  // namespace rez::prd_templates
