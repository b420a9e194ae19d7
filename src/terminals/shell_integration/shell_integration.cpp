#include "terminals/shell_integration/shell_integration.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/hash/hash.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"

namespace rez::shell_integration {

namespace fs = std::filesystem;

namespace {

#include "terminals/shell_integration/scripts.inc"

struct Script {
  std::string_view rel;
  std::string_view text;
};
constexpr Script kScripts[] = {{"rez.bash", kBash},
                               {"zsh/.zshenv", kZsh},
                               {"fish/vendor_conf.d/rez-shell-integration.fish", kFish},
                               {"rez.ps1", kPowerShell}};

bool switched_off() {
  const char* v = std::getenv("REZ_SHELL_INTEGRATION");
  if (!v) return false;
  const std::string t = text::ascii_lower(text::trim(v));
  return t == "0" || t == "no" || t == "off" || t == "false";
}

std::optional<ShellKind> kind_of(const std::string& program) {
  std::string name = program.substr(program.find_last_of("/\\") == std::string::npos ? 0 : program.find_last_of("/\\") + 1);
  name = text::ascii_lower(name);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name == "bash") return ShellKind::Bash;
  if (name == "zsh") return ShellKind::Zsh;
  if (name == "fish") return ShellKind::Fish;
  if (name == "pwsh" || name == "powershell") return ShellKind::PowerShell;
  return std::nullopt;
}

bool arguments_allowed(ShellKind k, const std::vector<std::string>& args) {
  std::vector<std::string_view> allowed;
  switch (k) {
    case ShellKind::Bash: allowed = {"--login", "-l", "-i", "--noprofile"}; break;
    case ShellKind::Zsh: allowed = {"--login", "-l", "-i"}; break;
    case ShellKind::Fish: allowed = {"--login", "-l", "-i", "--interactive"}; break;
    case ShellKind::PowerShell: allowed = {"-l", "-login", "-nologo", "-interactive"}; break;
  }
  return std::all_of(args.begin(), args.end(), [&](const std::string& a) {
    const std::string given = k == ShellKind::PowerShell ? text::ascii_lower(a) : a;
    return std::find(allowed.begin(), allowed.end(), given) != allowed.end();
  });
}

bool has(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// rez.bash -> rez.tmp-<pid>; .zshenv -> .zshenv.tmp-<pid>.
fs::path temp_beside(const fs::path& target) {
  fs::path t = target;
  const std::string tail = "tmp-" + std::to_string(::getpid());
  if (target.has_extension() && !target.stem().empty()) return t.replace_extension(tail);
  return fs::path(target.string() + "." + tail);
}

}  // namespace

fs::path scripts_dir() {
  hash::Hasher h;
  for (const auto& s : kScripts) h.write_str(s.text);
  char buf[17];
  const std::string hex(hash::to_hex16(h.finish(), buf));
  return paths::env_or_home("XDG_DATA_HOME", ".local/share") / "shell-integration" / ("v-" + hex.substr(4));
}

Result<void, std::string> write_scripts(const fs::path& dir) {
  for (const auto& s : kScripts) {
    const fs::path target = dir / s.rel;
    {
      std::ifstream in(target, std::ios::binary);
      if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        if (ss.str() == s.text) continue;
      }
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("create " + target.parent_path().string() + ": " + ec.message());
    const fs::path temp = temp_beside(target);
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(s.text.data(), static_cast<std::streamsize>(s.text.size()));
      out.flush();
      if (!out) return std::unexpected("write " + temp.string() + ": the file could not be written");
    }
    fs::rename(temp, target, ec);
    if (ec) return std::unexpected("rename " + temp.string() + " to " + target.string() + ": " + ec.message());
  }
  return {};
}

std::optional<ShellKind> apply(const std::string& program, std::vector<std::string>& args,
                               std::map<std::string, std::string>& env) {
  if (switched_off()) return std::nullopt;
  const fs::path dir = scripts_dir();
  if (auto w = write_scripts(dir); !w) {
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
      if ((has(args, "-l") || has(args, "--login")) && !has(args, "--noprofile")) env["REZ_SI_BASH_LOGIN"] = "1";
      args = {"--rcfile", (dir / "rez.bash").string(), "-i"};
      break;
    case ShellKind::Zsh:
      if (auto z = inherited("ZDOTDIR")) env["REZ_SI_ZDOTDIR"] = *z;
      env["ZDOTDIR"] = (dir / "zsh").string();
      break;
    case ShellKind::Fish: {
      const auto previous = inherited("XDG_DATA_DIRS");
      env["REZ_SI_XDG_DATA_DIRS"] = previous.value_or("");
      env["XDG_DATA_DIRS"] = dir.string() + ":" + (previous ? *previous : std::string("/usr/local/share:/usr/share"));
      break;
    }
    case ShellKind::PowerShell: {
      std::string path = (dir / "rez.ps1").string(), quoted;
      for (char c : path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      for (const char* a : {"-ExecutionPolicy", "Bypass", "-NoExit", "-Command"}) args.emplace_back(a);
      args.push_back("try { . '" + quoted + "' } catch { }");
      break;
    }
  }
  return kind;
}

}  // namespace rez::shell_integration
