/*
 * Turns bash scripts and command texts into an argv and environment that can start on this host,
 * and prepares the PATH and program name of a started tool. The choice has a fixed order: plain
 * bash off Windows, Git Bash where its path is given, and cmd.exe only if the caller allows it and
 * every line passes the filter for simple lines. Otherwise a refusal comes back as an error. No
 * process is started here and no state is kept.
 */
#include "local/emulator/shell_commands.hpp"

#include <algorithm>

#include "files/agent_cli/agent_cli.hpp"

namespace rez::emulator {

namespace {

constexpr std::string_view kGitForWindows = "https://git-scm.com/download/win";

std::string no_git_bash(const std::string& what) {
  return what + " is written for bash, and this computer has no Git Bash. Install Git for Windows (" +
         std::string(kGitForWindows) + "), then try again.";
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// The search resumes after the inserted text, so a replacement is not scanned again. `what` must
// not be empty: an empty text matches everywhere and the loop would not end.
std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

// A line cmd.exe runs as bash would: no expansion, quoting, pipes,
// background starts, assignments, builtins or tests.
bool simple_line(const std::string& raw) {
  const std::string line = trim(raw);
  if (line.empty()) return false;
  // cmd.exe reads several of these differently from bash: a single quote does not quote there, and
  // % expands variables.
  if (line.find_first_of("$`';()*~%") != std::string::npos) return false;
  if (line.find("/dev/") != std::string::npos) return false;
  // Blanking out && and || leaves lone operators to find: `a && b` passes, while `a & b` and `a |
  // b` still hold their sign and are refused.
  const std::string chained = replace_all(replace_all(line, "&&", " "), "||", " ");
  if (chained.find_first_of("&|") != std::string::npos) return false;
  const auto w = words(line);
  static const char* const kBuiltins[] = {"export", "exec", "source", ".",  "set",   "cd",      "unset",
                                          "eval",   "if",   "for",    "while", "case", "function"};
  if (w.front().find('=') != std::string::npos) return false;
  for (const char* b : kBuiltins)
    if (w.front() == b) return false;
  for (const auto& x : w)
    if (x == "[" || x == "[[" || x == "true" || x == "false") return false;
  return true;
}

// A final newline adds no empty line, but a blank line between others is kept, and simple_line
// then refuses it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(b, e - b);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    b = e + 1;
  }
  return out;
}

// Makes a key for comparing, not a path to use. With `slashes` false, C:/A and C:\A keep different
// keys.
std::string folded(std::string s, bool slashes) {
  if (slashes) std::replace(s.begin(), s.end(), '/', '\\');
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Windows PATH folders: ';' between them, a double-quoted part may hold ';'.
std::vector<std::string> windows_folders(const std::string& path) {
  std::vector<std::string> out{""};
  bool quoted = false;
  for (char c : path) {
    // Quotes toggle the state and are dropped, so `"C:\x;y";C:\B` gives the folders C:\x;y and
    // C:\B.
    if (c == '"') quoted = !quoted;
    else if (c == ';' && !quoted) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

}  // namespace

HostShell this_host_shell() { return HostShell{}; }

// CHERE_INVOKING keeps the login shell in the current folder instead of moving it to the home
// folder.
std::vector<std::pair<std::string, std::string>> git_bash_env() { return {{"CHERE_INVOKING", "1"}, {"MSYSTEM", "MINGW64"}}; }

Result<ShellInvocation> bash_script_command(const std::string& script, const HostShell& host) {
  if (!host.windows) return ShellInvocation{{"bash", script}, {}};
  if (!host.git_bash) return std::unexpected(Error{no_git_bash(script)});
  return ShellInvocation{{*host.git_bash, "--login", script}, git_bash_env()};
}

Result<ShellInvocation> bash_command_for_host(const std::vector<std::string>& base, const std::string& command,
                                              const HostShell& host, bool allow_cmd, const std::string& subject) {
  if (!host.windows) {
    ShellInvocation out{base, {}};
    out.argv.push_back(command);
    return out;
  }
  if (host.git_bash) {
    ShellInvocation out{{*host.git_bash, "--login"}, git_bash_env()};
    // The first item of `base` is the program name, which the Git Bash path replaces. The check
    // keeps begin() + 1 valid for an empty `base`.
    if (!base.empty()) out.argv.insert(out.argv.end(), base.begin() + 1, base.end());
    out.argv.push_back(command);
    return out;
  }
  const auto lines = lines_of(command);
  if (!allow_cmd || lines.empty() || !std::all_of(lines.begin(), lines.end(), simple_line))
    return std::unexpected(Error{no_git_bash(subject)});
  std::string joined;
  // The lines `npm ci` and `npm test` become `npm ci && npm test`, so the second starts only after
  // the first succeeds.
  for (const auto& l : lines) joined += (joined.empty() ? "" : " && ") + l;
  return ShellInvocation{{host.command_shell, "/d", "/s", "/c", joined}, {}};
}

std::optional<std::string> adapt_bash_launch(ScriptLaunch& launch, const HostShell& host, bool allow_cmd,
                                             const std::string& subject) {
  const auto& a = launch.argv;
  if (a.size() != 3 || a[0] != "bash" || (a[1] != "-c" && a[1] != "-ec")) return std::nullopt;
  auto inv = bash_command_for_host({"bash", a[1]}, a[2], host, allow_cmd, subject);
  if (!inv) return inv.error().message;
  // The launch is first changed here, after the refusal has returned, and `a` refers to this same
  // argv.
  launch.argv = std::move(inv->argv);
  for (auto& [k, v] : inv->env) launch.env[k] = std::move(v);
  return std::nullopt;
}

std::string tool_search_path(const std::string& inherited, const std::optional<std::string>& home, bool windows) {
  if (!home || home->empty()) return inherited;
  if (!windows) {
    const std::string candidate = *home + "/.local/bin";
    std::size_t b = 0;
    // With <= an empty last folder is looked at too. Whole folders are compared, so
    // /home/a/.local/bin2 is no match for /home/a/.local/bin.
    while (b <= inherited.size()) {
      std::size_t e = inherited.find(':', b);
      if (e == std::string::npos) e = inherited.size();
      if (inherited.compare(b, e - b, candidate) == 0) return inherited;
      b = e + 1;
    }
    return candidate + ":" + inherited;
  }
  std::string h = *home;
  while (!h.empty() && (h.back() == '\\' || h.back() == '/')) h.pop_back();
  const std::string candidate = h + "\\.local\\bin";
  const auto folders = windows_folders(inherited);
  // Presence is judged with slashes folded as well, and a match returns the inherited text
  // untouched, duplicates included.
  for (const auto& f : folders)
    if (folded(f, true) == folded(candidate, true)) return inherited;
  std::vector<std::string> kept{candidate};
  std::vector<std::string> seen{folded(candidate, false)};
  // The first spelling of a folder wins and empty ones are dropped: `C:\A;;c:\a\;C:\B` leaves C:\A
  // and C:\B behind the candidate.
  for (const auto& f : folders) {
    if (f.empty() || f.find('"') != std::string::npos) continue;
    const std::string key = folded(f, false);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    kept.push_back(f);
  }
  std::string out;
  // A folder holding ';' is quoted again, or a reader of the PATH would split it in two.
  for (const auto& f : kept) out += (out.empty() ? "" : ";") + (f.find(';') != std::string::npos ? "\"" + f + "\"" : f);
  return out;
}

std::string resolve_tool_program(const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos) return name;
  if (auto found = agent_cli::resolve_launch(name)) return *found;
  return name;
}

std::string reword_not_on_path(const std::string& message, const std::string& program) {
  // The refusal is recognised by this exact wording, so a message phrased otherwise passes through
  // as it is.
  if (message.find("was not found in any folder of the PATH") == std::string::npos) return message;
  return "`" + program +
         "` was not found on this computer's PATH, so it cannot be started. Install it (or add its folder to the PATH), "
         "then try again.";
}

}  // namespace rez::emulator
