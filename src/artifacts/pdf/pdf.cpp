#include "artifacts/pdf/pdf.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <system_error>

#include "base/env/env.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::pdf {

namespace fs = std::filesystem;

namespace {
std::optional<fs::path> existing_file_pdf(std::string_view text) {
  const std::string t(text::trim(text));
  if (t.empty()) return std::nullopt;
  std::error_code ec;
  if (fs::is_regular_file(t, ec)) return fs::path(t);
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> find_browser(const std::optional<std::string>& configured) {
  for (const char* var : {"REZ_PDF_BROWSER", "REZ_CHROME_BIN"})
    if (auto v = env::raw(var))
      if (auto f = existing_file_pdf(*v)) return f;
  if (configured)
    if (auto f = existing_file_pdf(*configured)) return f;
  for (const char* name :
       {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser", "chrome", "microsoft-edge", "msedge"})
    if (auto found = agent_cli::resolve_launch(name))
      if (auto f = existing_file_pdf(*found)) return f;
  return std::nullopt;
}

Result<fs::path> make_profile_folder() {
  std::array<std::uint8_t, 8> b{};
  if (!random::random_bytes(b)) return fail(std::string("creating a render profile: no random source"));
  std::uint64_t n = 0;
  for (auto x : b) n = (n << 8) | x;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(n));
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec) / ("rez-pdf-" + std::to_string(::getpid()) + "-" + hex);
  if (ec) return fail("creating a render profile: " + ec.message());
  fs::create_directories(dir, ec);
  if (ec) return fail("creating a render profile: " + ec.message());
  return dir;
}

}  // namespace rez::pdf
