#include "project/stack_sets/stack_sets.hpp"

#include <string>

namespace rez::stack_sets {

bool is_slug(std::string_view id) {
  if (id.empty() || id.size() > 39) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || c != '-')) return false;
  }
  return true;
}

Status check_slug(std::string_view id) {
  if (is_slug(id)) return {};
  return fail("'" + std::string(id) +
              "' is not a valid look id (lower-case letters, digits and '-', at most 39 characters, starting with a "
              "letter or a digit).");
}

}  // namespace rez::stack_sets
