#pragma once
// A project's PRD as one file to hand out: plain Markdown, or the document
// form with front matter whose texts are made safe for MDX.
#include <string>
#include <string_view>
#include <vector>

#include "v2/item_files/records.hpp"

namespace rez::prd_export {

// "<slug>-prd.<ext>": the title lower-cased, every character but ASCII
// letters and digits a hyphen, runs of hyphens one, none at the ends;
// "prd" when nothing is left.
std::string file_name(std::string_view title, std::string_view ext);
// The title heading, the review gate line and each section numbered, its
// body trimmed or "_Not yet drafted._". The document form (plain false)
// starts with front matter, escapes the titles and fences a body that would
// not read as MDX.
std::string render(std::string_view title, const std::vector<item_file::PrdSection>& sections, bool plain);

}  // namespace rez::prd_export
