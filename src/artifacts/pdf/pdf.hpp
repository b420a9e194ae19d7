#pragma once
// The Chromium-family browser that prints artifacts and canvases to PDF
// headless, and the throw-away profile folder each render uses.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "base/result/result.hpp"

namespace rez::pdf {

// REZ_PDF_BROWSER, then REZ_CHROME_BIN, then the configured path, then the
// Chromium-family programs on the program path (google-chrome-stable,
// google-chrome, chromium, chromium-browser, chrome, microsoft-edge,
// msedge); only an existing file counts.
// The hint of the "no pdf engine" answer.
inline constexpr std::string_view kNoEngineHint =
    "Install Google Chrome, Chromium or Microsoft Edge to export a PDF here, or set artifacts.pdfBrowser to a "
    "browser's absolute path. Without one, open the artifact in a browser and use its own Print \u2192 Save as PDF.";
std::optional<std::filesystem::path> find_browser(const std::optional<std::string>& configured);
// A new empty folder rez-pdf-<pid>-<16 hex> in the temporary folder, or
// "creating a render profile: <reason>".
Result<std::filesystem::path> make_profile_folder();

// The page address of a local file: "file://" and the path, with space,
// '"', '#', '%', '\'' and '?' escaped.
std::string file_url(const std::filesystem::path& path);
// The headless print: the ten arguments, the page last.
std::vector<std::string> browser_args(const std::filesystem::path& profile, const std::filesystem::path& out,
                                      std::string_view url);

// Prints a local page to `out` with the browser found for `configured`, in
// a profile folder of its own that goes with the render, within 30 s; the
// PDF's size, or the sentence of what failed ("no pdf engine", "pdf render
// timed out after 30s", "<browser> exited with exit code: N: <first three
// stderr lines>", "the renderer produced a file that is not a PDF", ...).
// The browser gets none of the service's credentials.
Result<std::uint64_t> print_to_pdf(const std::optional<std::string>& configured, const std::filesystem::path& page,
                                   const std::filesystem::path& out);

}  // namespace rez::pdf
