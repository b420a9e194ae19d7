#pragma once
// The handbook built into the program: every file of the shipped copy by its
// path below the handbook folder ("/"-separated), in path order.
#include <optional>
#include <span>
#include <string_view>

namespace rez::handbook {

struct ShippedFile {
  std::string_view path;
  std::string_view bytes;
};

std::span<const ShippedFile> shipped_files();
// The handbook folder of the source tree this program was built from:
// seeding leaves that folder alone.
std::string_view source_tree_folder();
// The bytes of the shipped file at `path`, or none (a folder is no file).
std::optional<std::string_view> shipped_file(std::string_view path);

}  // namespace rez::handbook
