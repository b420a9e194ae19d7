/*
 * Judges, names and lists shells by id. check_setting takes a whole setting and hands each text in
 * it to check_level_value, which rests on is_shell_id; for_os then picks the text for one OS
 * without judging it again. In the checks an empty optional means the value is acceptable and a
 * text is the sentence to show. shells_document joins the shells found with an install catalogue
 * and leaves in `missing` what the Inventory does not hold. Nothing here looks at the machine
 * itself: the caller brings the inventory and the catalogue.
 */
#include "terminals/shell_pref/shell_pref.hpp"

#include <algorithm>
#include <map>

#include "base/json/record.hpp"

namespace rez::shell_pref {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::string_view kMapForm = "a shell setting is a shell id or a map of OS to shell id.";

}  // namespace

// The size is tested before front() is read, so empty text is refused without touching a first
// character. Spaces, slashes and backslashes are outside the set, which is what keeps paths and
// command lines out: wsl:Ubuntu-22.04 passes, /bin/zsh fails on its first byte.
bool is_shell_id(std::string_view id) {
  if (id.empty() || id.size() > 80 || !ascii_alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
  });
}

std::string display_name(std::string_view id) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"git-bash", "Git Bash"},     {"pwsh", "PowerShell 7"},     {"pwsh-preview", "PowerShell 7 (preview)"},
      {"powershell", "Windows PowerShell"}, {"cmd", "Command Prompt"}, {"bash", "Bash"},
      {"zsh", "Zsh"},               {"fish", "Fish"},             {"nu", "Nushell"},
      {"sh", "sh"},
  };
  for (const auto& [k, v] : kNames)
    if (k == id) return std::string(v);
  constexpr std::string_view kWsl = "wsl:";
  // The size must exceed the prefix, so a bare "wsl:" falls through and is returned unchanged,
  // while "wsl:Debian" gives "Debian (WSL)".
  if (id.size() > kWsl.size() && id.starts_with(kWsl)) return std::string(id.substr(kWsl.size())) + " (WSL)";
  return std::string(id);
}

std::optional<std::string> check_default_shell(std::string_view value) {
  if (value == "auto" || is_shell_id(value)) return std::nullopt;
  return "terminal.defaultShell '" + std::string(value) +
         "' is not a shell id; use auto or an id such as pwsh, git-bash, zsh.";
}

std::optional<std::string> check_level_value(std::string_view value) {
  // This test has to come before is_shell_id: "auto" is four letters and would pass as an id.
  if (value == "auto") return std::string("'auto' is the machine's choice; leave this level unset to let the next one decide.");
  if (is_shell_id(value)) return std::nullopt;
  return "'" + std::string(value) +
         "' is not a shell id (git-bash, pwsh, powershell, cmd, wsl:<distro>, bash, zsh, fish, nu, sh) - a shell is "
         "chosen by id, never by path or command.";
}

std::optional<std::string> check_setting(const json::Value& setting) {
  if (const std::string* id = setting.get_string()) return check_level_value(*id);
  const json::Object* map = setting.get_object();
  if (!map) return std::string(kMapForm);
  if (map->empty()) return std::string("an OS map names at least one OS.");
  // The map is read in key order, every key before any value.
  std::map<std::string, const json::Value*> sorted;
  // The map holds pointers into the setting, so nothing is copied and the setting must outlive
  // this call. std::map's byte order makes the sentence independent of the order in which the keys
  // were written.
  for (const auto& [k, v] : *map) sorted[k] = &v;
  for (const auto& [os, _] : sorted)
    if (std::find(std::begin(kOsNames), std::end(kOsNames), os) == std::end(kOsNames))
      return "'" + os + "' is not an OS; use windows, linux, macos.";
  // The first bad value in key order decides the sentence: with {"macos": 5, "linux": "auto"} the
  // answer is the one about auto, since linux sorts before macos.
  for (const auto& [_, v] : sorted) {
    const std::string* id = v->get_string();
    if (!id) return std::string(kMapForm);
    if (auto why = check_level_value(*id)) return why;
  }
  return std::nullopt;
}

// The text is handed back without any check, so the setting should have passed check_setting
// first. A map that lacks this OS gives nothing; no other OS's value is used in its place.
std::optional<std::string> for_os(const json::Value& setting, std::string_view os) {
  if (const std::string* id = setting.get_string()) return *id;
  if (const json::Value* v = setting.find(os))
    if (const std::string* id = v->get_string()) return *id;
  return std::nullopt;
}

std::string_view current_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

// The pointer leads into `shells` and is good only while that vector is neither changed nor
// destroyed. When an id is there twice, the first one wins.
const Shell* Inventory::find(std::string_view id) const {
  for (const auto& s : shells)
    if (s.id == id) return &s;
  return nullptr;
}

std::string not_installed_reason(std::string_view id, const Inventory& machine) {
  const Shell* s = machine.find(id);
  return (s && !s->label.empty() ? s->label : display_name(id)) + " is not installed here";
}

const json::Record<Shell>& Shell::json_record() {
  // The field `program` is written under the key "path". The order here is the order of the keys
  // in the written JSON, which the tests compare as exact text.
  static const auto r = json::record<Shell>(
      "ShellEntry", json::field("id", &Shell::id), json::field("label", &Shell::label),
      json::field("kind", &Shell::kind), json::field("path", &Shell::program), json::field("args", &Shell::args),
      json::field("env", &Shell::env), json::field("version", &Shell::version), json::field("source", &Shell::source),
      json::field("os", &Shell::os));
  return r;
}

json::Value shell_json(const Shell& shell) { return json::to_value(shell); }

json::Value shells_document(const Inventory& inventory, const std::vector<Installable>& catalogue) {
  json::Object o;
  o.push_back("os", std::string(current_os()));
  // Without an auto shell the key is still written, with null as its value, so a reader can count
  // on it being there.
  o.push_back("auto", inventory.auto_id ? json::Value(*inventory.auto_id) : json::Value(nullptr));
  json::Array shells;
  for (const auto& s : inventory.shells) shells.push_back(shell_json(s));
  o.push_back("shells", json::Value(std::move(shells)));
  const bool any_wsl =
      std::any_of(inventory.shells.begin(), inventory.shells.end(), [](const Shell& s) { return s.kind == "wsl"; });
  json::Array missing;
  for (const auto& entry : catalogue) {
    if (entry.terminal) continue;
    // The catalogue's "wsl" stands for WSL as a whole, while found shells carry ids such as
    // wsl:Debian, so a lookup by id would miss them and the kind is asked instead.
    if (entry.id == "wsl" ? any_wsl : inventory.find(entry.id) != nullptr) continue;
    missing.push_back(entry.json);
  }
  o.push_back("missing", json::Value(std::move(missing)));
  return json::Value(std::move(o));
}

}  // namespace rez::shell_pref

REZ_JSON_RECORD(rez::shell_pref::Shell);

namespace rez::platforms {

// A plain text goes through the same rule as a level's value, "auto" included. In a map only the
// keys are judged: {"linux": "a b"} is accepted here, while check_setting would refuse its value.
std::optional<std::string> os_list(const json::Value& value) {
  if (const std::string* name = value.get_string()) return shell_pref::check_level_value(*name);
  const json::Object* map = value.get_object();
  if (!map) return std::string("a shell setting is a shell id or a map of OS to shell id.");
  if (map->empty()) return std::string("an OS map names at least one OS.");
  // The map serves only to sort the names, so that with several unknown ones the first in byte
  // order is reported: beos before win.
  std::map<std::string, bool> sorted;
  for (const auto& [k, _] : *map) sorted[k] = true;
  for (const auto& [os, _] : sorted)
    if (std::find(std::begin(shell_pref::kOsNames), std::end(shell_pref::kOsNames), os) ==
        std::end(shell_pref::kOsNames))
      return "'" + os + "' is not an OS; use windows, linux, macos.";
  return std::nullopt;
}

}  // namespace rez::platforms
