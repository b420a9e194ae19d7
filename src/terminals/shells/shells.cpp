#include "terminals/shells/shells.hpp"

#include <string>
#include <vector>

#include "base/text/text.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"

namespace rez::shells {

namespace {

constexpr std::string_view kOsNames[] = {"windows", "linux", "macos"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Status check_id(std::string_view id) {
  if (id == "auto") return fail("'auto' is the machine's choice; leave this level unset to let the next one decide.");
  if (!is_shell_id(id))
    return fail("'" + std::string(id) +
                "' is not a shell id (git-bash, pwsh, powershell, cmd, wsl:<distro>, bash, zsh, fish, nu, sh) - a "
                "shell is chosen by id, never by path or command.");
  return {};
}

}  // namespace

bool is_shell_id(std::string_view id) {
  if (id.empty() || id.size() > 80 || !ascii_alnum(id.front())) return false;
  for (char c : id)
    if (!ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != ':' && c != '@' && c != '_') return false;
  return true;
}

Status check_setting(const json::Value& setting) {
  if (const std::string* id = setting.get_string()) return check_id(*id);
  const json::Object* map = setting.get_object();
  if (!map) return fail("a shell setting is a shell id or a map of OS to shell id.");
  if (map->empty()) return fail("an OS map names at least one OS.");
  for (const auto& [os, shell] : *map) {
    bool known = false;
    for (auto name : kOsNames) known = known || os == name;
    if (!known) return fail("'" + os + "' is not an OS; use windows, linux, macos.");
    const std::string* id = shell.get_string();
    if (!id) return fail("a shell setting is a shell id or a map of OS to shell id.");
    if (auto st = check_id(*id); !st) return st;
  }
  return {};
}

Status resolve_profile(std::string_view name, std::string_view reference) {
  constexpr std::string_view kShell = "shell:";
  if (reference.substr(0, kShell.size()) == kShell && is_shell_id(reference.substr(kShell.size()))) return {};
  const std::vector<std::string> profiles = terminal_profiles::load_catalogue();
  for (const auto& p : profiles)
    if (p == reference) return {};
  return fail(std::string(name) + " '" + std::string(reference) + "' is not a known terminal profile. Known: " +
              text::join(profiles));
}

}  // namespace rez::shells
