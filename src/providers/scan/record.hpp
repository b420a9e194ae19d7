#pragma once
// A scan's proposals landed as the project's technology choices: each
// proposal for a layer that has no choice yet becomes a proposed choice,
// for a person to approve later. Nothing already chosen is touched.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::scan {

// proposals: [{layer, choice, why or evidence}]. The layers taken are read
// once before writing (two proposals of one new layer are both written); a
// proposal that cannot be written is skipped. The number written, or why
// the project's choices could not be read.
Result<std::uint64_t> record_proposals(const std::filesystem::path& root, std::string_view project_id,
                                       const json::Value& proposals);

}  // namespace rez::scan
