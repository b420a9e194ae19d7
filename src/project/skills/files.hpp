#pragma once
// File steps of the skills bank that never follow a symbolic link.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result/result.hpp"

namespace rez::skills {

// Whether the path itself is a symbolic link.
bool is_link(const std::filesystem::path& p);
// A regular file's whole text, opened without following a link; the errno
// on failure (ELOOP for a link, EINVAL for anything but a regular file).
Result<std::string, int> read_no_follow(const std::filesystem::path& p);

struct Bank;
// Seeds the bank: nothing, or "seed skills: <error>".
Status seeded_first(const Bank& bank);

struct AuxWalk {
  std::vector<std::string> files;  // regular files but the top-level SKILL.md, sorted
  std::vector<std::string> links;  // links met anywhere below, sorted
};
// Everything below a skill folder, relative with '/'; links are reported,
// never entered. The whole-file writer's temporary files are left out.
Result<AuxWalk> walk_aux(const std::filesystem::path& dir);

}  // namespace rez::skills
