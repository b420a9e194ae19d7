#pragma once
// The read-only tree of stack definitions and their skills the program
// carries (generated from data/stacks).
#include <span>
#include <string_view>

namespace rez::stack_sets {

struct TreeFile {
  std::string_view path;  // below data/stacks, '/' separated
  std::string_view text;
};
std::span<const TreeFile> tree_files();

}  // namespace rez::stack_sets
