#pragma once
// The Chromium-family browser that prints artifacts and canvases to PDF
// headless, and the throw-away profile folder each render uses.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::pdf {

// REZ_PDF_BROWSER, then REZ_CHROME_BIN, then the configured path, then the
// Chromium-family programs on the program path (google-chrome-stable,
// google-chrome, chromium, chromium-browser, chrome, microsoft-edge,
// msedge); only an existing file counts.
std::optional<std::filesystem::path> find_browser(const std::optional<std::string>& configured);
// A new empty folder rez-pdf-<pid>-<16 hex> in the temporary folder, or
// "creating a render profile: <reason>".
Result<std::filesystem::path> make_profile_folder();

}  // namespace rez::pdf
