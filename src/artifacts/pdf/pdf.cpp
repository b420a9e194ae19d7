/*
 * Finds a Chromium-family browser and runs it headless to turn a local page into a PDF file. A
 * render builds the page's address, picks the browser, makes a throw-away profile, clears the old
 * output, runs the process under a time limit and then inspects the file it left. Each step that
 * fails ends the render with a sentence for the caller, and the profile's guard cleans up on those
 * paths too. The exit status alone is not trusted: the output must exist and begin like a PDF.
 */
#include "artifacts/pdf/pdf.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <system_error>

#include "base/env/env.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "proc/launch/spawn.hpp"

#include <chrono>
#include <fstream>

namespace rez::pdf {

namespace fs = std::filesystem;

namespace {
// The trimmed text becomes the path, so stray spaces in a setting do no harm. The error-code
// overload makes a path that cannot be examined count as absent instead of throwing.
std::optional<fs::path> existing_file_pdf(std::string_view text) {
  const std::string t(text::trim(text));
  if (t.empty()) return std::nullopt;
  std::error_code ec;
  if (fs::is_regular_file(t, ec)) return fs::path(t);
  return std::nullopt;
}
}  // namespace

// A candidate that names no regular file is passed over, so a stale variable does not hide a
// working browser further down the list.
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
  // The eight bytes are folded into one number, the first byte highest, and printed with leading
  // zeros: a value of 42 gives 000000000000002a. The buffer holds those 16 digits and the
  // terminator.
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

std::string file_url(const fs::path& path) {
  std::string p = path.string();
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string out = p.starts_with('/') ? "file://" : "file:///";
  for (char c : p) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '"': out += "%22"; break;
      case '#': out += "%23"; break;
      case '%': out += "%25"; break;
      case '\'': out += "%27"; break;
      case '?': out += "%3F"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A separate user data folder keeps the render apart from a browser the user already has open. The
// virtual time budget is in milliseconds of page time, not the wall-clock limit that print_to_pdf
// sets.
std::vector<std::string> browser_args(const fs::path& profile, const fs::path& out, std::string_view url) {
  return {"--headless=new",
          "--disable-gpu",
          "--no-first-run",
          "--no-default-browser-check",
          "--no-pdf-header-footer",
          "--virtual-time-budget=8000",
          "--run-all-compositor-stages-before-draw",
          "--user-data-dir=" + profile.string(),
          "--print-to-pdf=" + out.string(),
          std::string(url)};
}

namespace {

// The profile folder goes with the render, whatever its end.
struct ProfileGuard {
  fs::path dir;
  // A failed removal is ignored, since the render's own result matters more than a leftover
  // folder.
  ~ProfileGuard() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string exit_text(const launch::ExitStatus& st) {
  if (!st.exited) return "signal: " + std::to_string(st.signal);
  // Codes with the top bit set read better in hexadecimal: -1073741819 is shown as 0xc0000005.
  const auto code = static_cast<std::uint32_t>(st.code);
  if (code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", code);
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(st.code);
}

// With n = 3, "a\r\nb\nc\nd" gives "a / b / c". Blank lines count towards n, and a last line
// without a line feed is still taken.
std::string first_lines(std::string_view err, std::size_t n) {
  std::vector<std::string> lines;
  for (std::string_view rest = err; !rest.empty() && lines.size() < n;) {
    const std::size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(text::lossy_utf8(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return text::join(lines, " / ");
}

}  // namespace

Result<std::uint64_t> print_to_pdf(const std::optional<std::string>& configured, const fs::path& page,
                                   const fs::path& out) {
  const std::string url = file_url(page);
  auto browser = find_browser(configured);
  if (!browser) return fail(std::string("no pdf engine"));
  auto profile = make_profile_folder();
  if (!profile) return fail(profile.error().message);
  // From here on every return removes the profile, so the guard must be in place before the first
  // step that can fail.
  ProfileGuard guard{*profile};
  std::error_code ec;
  // This comes after the browser and profile are secured, so a "no pdf engine" answer leaves an
  // earlier PDF in place. A file that was not there is no error.
  fs::remove(out, ec);  // a stale PDF never passes for a new one
  if (out.has_parent_path()) {
    fs::create_directories(out.parent_path(), ec);
    if (ec) return fail("creating " + out.parent_path().string() + ": " + ec.message());
  }
  launch::Command cmd(browser->string(), browser_args(*profile, out, url));
  for (const char* secret : {"MACHINE_TOKEN", "REZ_MACHINE_TOKEN", "REZ_API_TOKEN"}) cmd.remove_env(secret);
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(30);
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran) return fail("spawning " + browser->string() + ": " + ran.error());
  if (ran->timed_out) return fail(std::string("pdf render timed out after 30s"));
  if (!ran->status.success())
    return fail(browser->string() + " exited with " + exit_text(ran->status) + ": " + first_lines(ran->err, 3));
  const auto bytes = fs::file_size(out, ec);
  if (ec) return fail("the renderer exited cleanly but wrote no file to " + out.string() + ": " + ec.message());
  char head[5] = {0};
  std::ifstream in(out, std::ios::binary);
  if (!in.read(head, 5)) return fail(std::string("reading the rendered pdf: the file is shorter than 5 bytes"));
  if (std::string_view(head, 5) != "%PDF-") {
    // The false PDF is deleted so that nobody later takes it for a finished render.
    fs::remove(out, ec);
    return fail(std::string("the renderer produced a file that is not a PDF"));
  }
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace rez::pdf
