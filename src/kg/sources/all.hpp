#pragma once
// The sources built here, one shared instance each, in the registry's run
// order; the registry's other ids (history, razud, code, features,
// graph_files) are served by their own modules.
#include <span>
#include <string_view>

#include "kg/sources/source.hpp"

namespace rez::sources {

std::span<const Source* const> all();
// The source of that id among them, or null.
const Source* find(std::string_view id);

}  // namespace rez::sources
