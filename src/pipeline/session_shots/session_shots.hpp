#pragma once
// The screenshots of a manual-test session's steps, kept as
// "{session}-{step}-{n}.png" in the sessions folder's `shots`.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::session_shots {

inline constexpr std::size_t kMaxShotBytes = 8388608;

// Nothing when the bytes are a PNG image (its signature and more) of at
// most kMaxShotBytes; else "a screenshot is a PNG image" or "a screenshot
// may be at most 8388608 bytes".
Status check_png(std::string_view bytes);

// Whether a name is one the store gives: "{id}-{id}-{n}.png" of ids made of
// letters, digits, '_' and '-', at most 200 characters, so that it names a
// file inside the folder and nothing else.
bool shot_name(std::string_view name);

// Stores a checked PNG for the step under the first number no file of the
// folder holds for that session and step (1 first), created exclusively so
// that no shot, of this step or another, is ever overwritten, and written
// whole (a reader never sees part of it). The folder is made when missing.
// The file name, or "{name}: {error}"; an id that is not letters, digits,
// '_' and '-' is refused with "not a session or step id: '{id}'".
Result<std::string> store(const std::filesystem::path& folder, std::string_view session_id, std::string_view step_id,
                          std::string_view png);

}  // namespace rez::session_shots
