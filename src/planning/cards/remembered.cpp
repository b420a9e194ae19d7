#include "planning/cards/remembered.hpp"

#include "base/text/text_set.hpp"

namespace rez::cards {

namespace {
text::TextSet& texts() {
  static auto* s = new text::TextSet;
  return *s;
}
}  // namespace

std::string remember_text(std::string text) {
  texts().insert(text);
  return text;
}

bool remembered(std::string_view text) {
  return texts().contains(text);
}

}  // namespace rez::cards
