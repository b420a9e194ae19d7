#pragma once
// The texts the cards have handed out, kept for the process's life.
#include <string>
#include <string_view>

namespace rez::cards {
// Records a copy in the cards' process-wide set and returns the text.
std::string remember_text(std::string text);
bool remembered(std::string_view text);
}  // namespace rez::cards
