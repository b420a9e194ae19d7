#pragma once
// The built-in skills shipped inside the program, in seeding order: each
// SKILL.md text and its auxiliary files. The texts live under data/skills/
// in the source tree and are compiled in at build time.
#include <span>
#include <string_view>

namespace rez::skills {

struct BuiltinFile {
  std::string_view path;  // relative to the skill folder, '/' separated
  std::string_view content;
};

struct Builtin {
  std::string_view slug;
  std::string_view text;  // SKILL.md
  std::span<const BuiltinFile> files;
};

std::span<const Builtin> builtins();

}  // namespace rez::skills
