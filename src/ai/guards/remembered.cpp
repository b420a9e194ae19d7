/*
 * Adds texts to one shared set and answers whether a text was added.
 */
#include "ai/guards/remembered.hpp"

#include "base/text/text_set.hpp"

namespace rez::guards {

namespace {
text::TextSet& texts() {
  // Never deleted, so it stays usable while other statics are destroyed.
  static auto* s = new text::TextSet;
  return *s;
}
}  // namespace

std::string remember_text(std::string_view text) {
  texts().insert(text);
  return std::string(text);
}

bool remembered(std::string_view text) {
  return texts().contains(text);
}

}  // namespace rez::guards
