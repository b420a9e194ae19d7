#pragma once
// The project's documents folder setting: a folder relative to the
// repository, never inside its git folder.
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::docs_folder {

// Trimmed; "." (the repository itself) becomes the empty text. Refuses a
// NUL byte, an absolute path, a ".." part and a ".git" part (parts split on
// '/' and '\').
Result<std::string> normalise(std::string_view text);

}  // namespace rez::docs_folder
