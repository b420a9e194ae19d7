#pragma once
// The texts the guard hooks have seen, kept for the process's life.
#include <string>
#include <string_view>

namespace rez::guards {
// Records the text in the guards' process-wide set and returns a copy.
std::string remember_text(std::string_view text);
bool remembered(std::string_view text);
}  // namespace rez::guards
