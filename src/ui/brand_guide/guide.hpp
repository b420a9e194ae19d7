#pragma once
// A project's house-style guide: the sections written from its branding,
// the rebuild that keeps every review whose text stands, and the one-off
// sections other catalogues add to it.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::guide {

// The first swatch's hex by the role words (whole lower-cased role), then
// the name words (ASCII case ignored), then the role prefixes; none when
// nothing matches.
std::optional<std::string> pick_swatch(const std::vector<project::Swatch>& palette,
                                       const std::vector<std::string_view>& roles,
                                       const std::vector<std::string_view>& names,
                                       const std::vector<std::string_view>& prefixes);

// The fresh guide of a branding: colour, type, space, states, motion and,
// when the branding lists assets, assets; every section proposed, stamped now.
project::StyleGuide generate(const project::Branding& branding);

// Rebuilds the branding's guide in place: a section whose text stands keeps
// its review, a reviewed one whose text changed goes back to proposed (its
// id listed), stored sections the rebuild no longer makes stay behind.
std::vector<std::string> regenerate(project::Branding& branding);

// Adds a proposed section unless one of this id is there; whether it was
// added, and the status of the section of that id.
std::pair<bool, project::TechStatus> add_section(project::Branding& branding, std::string id, std::string title,
                                                 std::string body);

// "no such project: <id>" when no project has the id; the store's own
// sentence when it cannot tell.
Status project_known(const std::filesystem::path& root, std::string_view id);

// The guide step after a branding change: the project's guide rebuilt,
// checked, saved and journalled ("guide_generate"); {guide, reopened}.
Result<json::Value> generate_for_project(const std::filesystem::path& root, std::string_view id);

}  // namespace rez::guide
