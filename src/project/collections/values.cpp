/*
 * Joins and searches word lists by walking the span in order; an empty list gives an empty text,
 * or false.
 */
#include "project/collections/values.hpp"

#include <algorithm>

namespace rez::collections {

std::string join(Words words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

bool contains(Words words, std::string_view word) { return std::find(words.begin(), words.end(), word) != words.end(); }

}  // namespace rez::collections
