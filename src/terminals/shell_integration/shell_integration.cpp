/*
 * Makes a shell load a reporting script at its start by changing only its launch. apply checks the
 * folder that holds all versions, has write_scripts bring this version's tree up to date, and then
 * recognises the shell by its program name and arguments. Only after that does it change the
 * arguments or environment, in the way each shell needs, so every early return leaves the launch
 * untouched. The files on disk are the only state kept between calls, and they are checked again
 * each time.
 */
#include "terminals/shell_integration/shell_integration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/env/env.hpp"
#include "base/hash/hash.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"

namespace rez::shell_integration {

namespace fs = std::filesystem;

namespace {

#include "terminals/shell_integration/scripts.inc"

// `rel` is the path below the version folder. The zsh and fish paths are fixed by where those
// shells look: .zshenv in ZDOTDIR, and fish/vendor_conf.d under a data folder.
struct Script {
  std::string_view rel;
  std::string_view text;
};
constexpr Script kScripts[] = {{"rez.bash", kBash},
                               {"zsh/.zshenv", kZsh},
                               {"fish/vendor_conf.d/rez-shell-integration.fish", kFish},
                               {"rez.ps1", kPowerShell}};

bool switched_off() { return env::switched_off("REZ_SHELL_INTEGRATION"); }

std::optional<ShellKind> kind_of(const std::string& program) {
  // Cuts at either kind of slash, so "C:\Tools\pwsh.EXE" becomes "pwsh.EXE", then "pwsh.exe", then
  // "pwsh".
  std::string name = program.substr(program.find_last_of("/\\") == std::string::npos ? 0 : program.find_last_of("/\\") + 1);
  name = text::ascii_lower(name);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name == "bash") return ShellKind::Bash;
  if (name == "zsh") return ShellKind::Zsh;
  if (name == "fish") return ShellKind::Fish;
  if (name == "pwsh" || name == "powershell") return ShellKind::PowerShell;
  return std::nullopt;
}

// A list of what is allowed, not of what is refused: an argument not known here, such as bash's -c
// or a script's name, leaves the launch alone. No arguments at all pass.
bool arguments_allowed(ShellKind k, const std::vector<std::string>& args) {
  std::vector<std::string_view> allowed;
  switch (k) {
    case ShellKind::Bash: allowed = {"--login", "-l", "-i", "--noprofile"}; break;
    case ShellKind::Zsh: allowed = {"--login", "-l", "-i"}; break;
    case ShellKind::Fish: allowed = {"--login", "-l", "-i", "--interactive"}; break;
    case ShellKind::PowerShell: allowed = {"-l", "-login", "-nologo", "-interactive"}; break;
  }
  return std::all_of(args.begin(), args.end(), [&](const std::string& a) {
    // PowerShell ignores case in its parameters, so "-NoLogo" is compared as "-nologo"; the other
    // shells' options are compared as given.
    const std::string given = k == ShellKind::PowerShell ? text::ascii_lower(a) : a;
    return std::find(allowed.begin(), allowed.end(), given) != allowed.end();
  });
}

bool has(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// A folder or script every shell of the user loads: the user's own, a real
// folder or file (no link), and writable by nobody else.
bool owner_only_shell_integration(const fs::path& p, bool folder) {
  struct stat st{};
  // lstat looks at a link itself, not at its target, so a link fails the type test below.
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  // 022 is the write bit of group and others: 0755 passes, while 0775 leaves 020 and fails.
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool same_text_shell_integration(const fs::path& p, std::string_view text) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened counts as different, so write_scripts writes it.
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str() == text;
}

}  // namespace

fs::path scripts_dir() {
  hash::Hasher h;
  for (const auto& s : kScripts) h.write_str(s.text);
  char buf[17];
  const std::string hex(hash::to_hex16(h.finish(), buf));
  // Drops the first 4 of the 16 hex digits, which leaves 12 after "v-".
  return paths::env_or_home("XDG_DATA_HOME", ".local/share") / "shell-integration" / ("v-" + hex.substr(4));
}

Result<void, std::string> write_scripts(const fs::path& dir) {
  // Checked at every use, since a shell reads the scripts after this: when
  // a folder of the version's tree is a link, another's, or writable by
  // others, someone may have put files of their own in it (zsh and fish
  // load more than the one script), so the tree is made again, whole.
  std::vector<fs::path> folders{dir};
  // Collects the folders between each script and `dir`: the fish script adds fish/vendor_conf.d
  // and fish, while rez.bash adds none.
  for (const auto& s : kScripts)
    for (fs::path p = (dir / s.rel).parent_path(); p != dir; p = p.parent_path()) folders.push_back(p);
  const bool loose = std::any_of(folders.begin(), folders.end(), [](const fs::path& f) {
    std::error_code ec;
    // A missing folder is fine, since it is made below. One whose status cannot be read is not
    // "not found" and fails the owner check, so it counts as loose.
    return fs::symlink_status(f, ec).type() != fs::file_type::not_found && !owner_only_shell_integration(f, true);
  });
  if (loose) {
    logs::warn("shell-integration", dir.string() + " could be changed by someone else; it is made again");
    if (auto ec = paths::remove_tree(dir)) return std::unexpected("remove " + dir.string() + ": " + ec.message());
  }
  for (const auto& s : kScripts) {
    const fs::path target = dir / s.rel;
    // Both must hold: a script with the right text that others could write to is written again
    // too.
    if (owner_only_shell_integration(target, false) && same_text_shell_integration(target, s.text)) continue;
    if (auto ec = paths::create_private_dirs(target.parent_path()))
      return std::unexpected("create " + target.parent_path().string() + ": " + ec.message());
    if (auto w = paths::write_atomic(target, s.text, 0600); !w) return std::unexpected(w.error().message);
  }
  return {};
}

namespace {

// The folder of every version: made the user's alone, or tightened when it
// is the user's; another's folder, or a link there, is not used.
Result<void, std::string> check_base_shell_integration(const fs::path& base) {
  if (auto ec = paths::create_private_dirs(base)) return std::unexpected("create " + base.string() + ": " + ec.message());
  struct stat st{};
  // Looked at after the creation, because the path may have existed before as a link or as another
  // user's folder.
  if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(base.string() + " is not a folder of this user's");
  // Whoever can write to this folder could swap the version folder inside it, so the write bits
  // are taken away before any script is written.
  if ((st.st_mode & 022) != 0 && ::chmod(base.c_str(), 0700) != 0)
    return std::unexpected("tighten " + base.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

std::optional<ShellKind> apply(const std::string& program, std::vector<std::string>& args,
                               std::map<std::string, std::string>& env) {
  if (switched_off()) return std::nullopt;
  const fs::path dir = scripts_dir();
  // This runs before the program is looked at, so the scripts are written even when the program
  // turns out to be no known shell.
  auto w = check_base_shell_integration(dir.parent_path());
  if (w) w = write_scripts(dir);
  if (!w) {
    logs::warn("shell-integration", "the shell integration could not be written; terminals start without it: " + w.error());
    return std::nullopt;
  }
  const auto kind = kind_of(program);
  if (!kind || !arguments_allowed(*kind, args)) return std::nullopt;
  const auto inherited = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  switch (*kind) {
    case ShellKind::Bash:
      // bash reads --rcfile only when it is not a login shell, so the login option is dropped and
      // the wish for one passed on in a variable. --noprofile cancels that wish.
      if ((has(args, "-l") || has(args, "--login")) && !has(args, "--noprofile")) env["REZ_SI_BASH_LOGIN"] = "1";
      // Replaces all the arguments. bash wants its long options before the single-letter ones, so
      // --rcfile comes first.
      args = {"--rcfile", (dir / "rez.bash").string(), "-i"};
      break;
    case ShellKind::Zsh:
      // The person's own ZDOTDIR is saved before the next line overwrites it; when there was none,
      // no variable is set.
      if (auto z = inherited("ZDOTDIR")) env["REZ_SI_ZDOTDIR"] = *z;
      env["ZDOTDIR"] = (dir / "zsh").string();
      break;
    case ShellKind::Fish: {
      const auto previous = inherited("XDG_DATA_DIRS");
      env["REZ_SI_XDG_DATA_DIRS"] = previous.value_or("");
      // Setting the variable hides the standard default, so the default is spelled out when
      // nothing was inherited. With "/a:/b" inherited the result is the version folder followed by
      // ":/a:/b".
      env["XDG_DATA_DIRS"] = dir.string() + ":" + (previous ? *previous : std::string("/usr/local/share:/usr/share"));
      break;
    }
    case ShellKind::PowerShell: {
      std::string path = (dir / "rez.ps1").string(), quoted;
      // Inside PowerShell's single quotes a quote is written twice: "it's" becomes "it''s".
      for (char c : path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      // Added after the person's own arguments. -Command takes everything behind it as the
      // command, so it has to stay last; -NoExit keeps the shell open once the script is loaded.
      for (const char* a : {"-ExecutionPolicy", "Bypass", "-NoExit", "-Command"}) args.emplace_back(a);
      // The empty catch lets the shell start normally when the script fails to load.
      args.push_back("try { . '" + quoted + "' } catch { }");
      break;
    }
  }
  return kind;
}

}  // namespace rez::shell_integration
