/*
 * Builds the desktop entry that registers the program for URLs of its own scheme, and picks such
 * URLs out of a command line. write_desktop_entry joins the builders: it takes the path and the
 * text from them, compares the text with the file on disk and writes on a difference. The file
 * name, icon, window class and scheme come from one identifier, so they change together.
 */
#include "lib/shell/desktop_entry.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/paths/paths.hpp"
#include "lib/desktop/config.hpp"
#include "lib/shell/shell.hpp"

namespace rez::shell {

namespace {

// The Exec key's quoting: an argument holding a reserved character is
// double-quoted, with '"', '`', '$' and '\' escaped inside; '%' is doubled.
std::string exec_argument(std::string_view path) {
  std::string out;
  bool quote = false;
  for (char c : path) {
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c)) quote = true;
    // These four are in the list above too, so a backslash added here ends up inside quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  // The desktop entry format escapes a backslash once more for the string value.
  std::string value;
  // For /opt/a$b the first loop gives /opt/a\$b; here it is quoted and becomes "/opt/a\\$b".
  for (char c : quote ? "\"" + out + "\"" : out) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace

std::string desktop_entry_name() { return std::string(desktop::kIdentifier) + ".desktop"; }

std::string desktop_entry_text(std::string_view program_path) {
  std::string t = "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=" + std::string(desktop::kProductName) + "\n";
  t += "Comment=Local workbench for building software with AI coding agents\n";
  t += "Exec=" + exec_argument(program_path) + " %u\n";
  t += "Icon=" + std::string(desktop::kIdentifier) + "\n";
  t += "Terminal=false\n";
  t += "Categories=Development;\n";
  t += "MimeType=x-scheme-handler/" + std::string(desktop::kIdentifier) + ";\n";
  t += "StartupWMClass=" + std::string(desktop::kIdentifier) + "\n";
  return t;
}

std::filesystem::path desktop_entry_path() {
  return paths::env_or_home("XDG_DATA_HOME", ".local/share") / "applications" / desktop_entry_name();
}

std::expected<bool, std::string> write_desktop_entry(std::string_view program_path) {
  const auto path = desktop_entry_path();
  const std::string text = desktop_entry_text(program_path);
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream have;
      have << in.rdbuf();
      // An unchanged entry is left alone, so false means no write rather than a failure.
      if (have.str() == text) return false;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create " + path.parent_path().string() + ": " + ec.message());
  auto written = paths::write_atomic(path, text, 0644);
  if (!written) return std::unexpected(written.error().message);
  return true;
}

bool is_deep_link(std::string_view arg) {
  const std::string_view scheme = desktop::kIdentifier;
  // The length test comes first so that the colon's index is inside the argument.
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != scheme[i]) return false;
  return true;
}

std::vector<std::string> deep_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // args[0] is the program itself, so the search starts at 1.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (is_deep_link(args[i])) out.push_back(args[i]);
  return out;
}

}  // namespace rez::shell
