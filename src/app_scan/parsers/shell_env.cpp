// Shell scripts (interpreter, functions, sourced files) and dotenv files
// (the names they set, never their values).
#include <re2/re2.h>

#include "app_scan/parsers/internal.hpp"
#include "base/text/text.hpp"

namespace rez::parsers {

namespace {

// Gives the text after the last slash: "/usr/bin/bash" becomes "bash" and "bash" stays as it is. A
// word ending in a slash gives an empty view, so callers test for empty before using the result.
// The view points into the argument and copies nothing.
std::string_view shell_env_after_slash(std::string_view w) {
  std::size_t sl = w.rfind('/');
  return sl == std::string_view::npos ? w : w.substr(sl + 1);
}

// Reads the first line alone and wants "#!" at its very start. When the program is env, the real
// interpreter is a later word, so options and NAME=value words are stepped over: "#!/usr/bin/env
// -S FOO=1 python3" gives "python3".
std::optional<std::string> shell_env_interpreter(const std::vector<std::string>& lines) {
  if (lines.empty() || lines[0].size() < 2 || lines[0].compare(0, 2, "#!") != 0) return std::nullopt;
  auto words = split_words(std::string_view(lines[0]).substr(2));
  if (words.empty()) return std::nullopt;
  std::string_view first = shell_env_after_slash(words[0]);
  if (first == "env") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].substr(0, 1) == "-" || words[i].find('=') != std::string_view::npos) continue;
      std::string_view r = shell_env_after_slash(words[i]);
      if (r.empty()) return std::nullopt;
      return std::string(r);
    }
    return std::nullopt;
  }
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

}  // namespace

ParsedFile read_shell(std::string_view path, std::string_view text) {
  auto lines = split_lines(text);
  std::string folder = before_last_slash(path);
  auto b = new_builder("file", "shell");
  auto interp = shell_env_interpreter(lines);
  for (const auto& line : lines) {
    std::string_view lead = text::trim_start(line);
    // Comment lines are dropped before any pattern runs, so a commented-out function or source
    // command is not recorded.
    if (lead.empty() || lead[0] == '#') continue;
    auto m = search(patterns::sh_function_paren(), line);
    // The keyword form is tried when the parenthesis form fails, so a line matching both adds one
    // command. A function line also skips the source check below.
    if (!m) m = search(patterns::sh_function_keyword(), line);
    if (m) {
      add_command(b, m->group(1));
      continue;
    }
    if (auto s = search(patterns::sh_source(), line)) add_reference(b, folder, s->group(1));
  }
  // The count and the summary are taken from the builder before finish moves it away.
  std::string phrase = counted(b.file.commands.size(), "function", "functions");
  std::string summary = interp ? "Shell script (" + *interp + ") with " + phrase + "." : "Shell script with " + phrase + ".";
  return finish(std::move(b), std::move(summary));
}

ParsedFile read_env(std::string_view, std::string_view text) {
  auto b = new_builder("config", "env");
  for (const auto& line : split_lines(text)) {
    std::string_view t = text::trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Group 1, the name, is the one part of the match passed on.
    if (auto m = search(patterns::env_assign(), t)) add_setting(b, m->group(1));
  }
  std::string summary =
      counted(b.file.settings.size(), "environment variable", "environment variables") + " (names only).";
  return finish(std::move(b), std::move(summary));
}

}  // namespace rez::parsers
