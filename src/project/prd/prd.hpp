#pragma once
// A project's PRD as the checks summary counts it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result/result.hpp"

namespace rez::prd {

// (sections whose status is exactly "approved", all sections), or the
// loader's sentence (a PRD file that does not parse among them).
Result<std::pair<std::uint64_t, std::uint64_t>> approved_progress(const std::filesystem::path& root,
                                                                 std::string_view project);

}  // namespace rez::prd
