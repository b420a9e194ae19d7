#pragma once
// The rules every level of the shell preference uses: what a shell id looks
// like, its display name, the checks of a setting with their sentences, a
// level's value for the running OS, and the document that lists the
// machine's shells for the window. A shell is chosen by id, never by a path
// or a command line.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::shell_pref {

// 1 to 80 bytes of ASCII letters, digits and + - . : @ _, the first a letter
// or a digit.
bool is_shell_id(std::string_view id);
// "Git Bash", "PowerShell 7", ..., "<distro> (WSL)" for "wsl:<distro>", the
// id itself for any other text (exact, case-sensitive).
std::string display_name(std::string_view id);

// terminal.defaultShell: "auto" or a shell id.
std::optional<std::string> check_default_shell(std::string_view value);
// One value inside a level: a shell id; "auto" has its own sentence.
std::optional<std::string> check_level_value(std::string_view value);
// One text, or an OS map (windows, linux, macos): every key is checked, in
// byte order, before any value.
std::optional<std::string> check_setting(const json::Value& setting);
// The text to use on that OS: one text whatever the OS, else the map's
// value under the OS name.
std::optional<std::string> for_os(const json::Value& setting, std::string_view os);

// The OS names in their order, and this build's.
inline constexpr std::string_view kOsNames[] = {"windows", "linux", "macos"};
std::string_view current_os();

// One shell found on this machine.
struct Shell {
  std::string id;
  std::string label;
  std::string program;
  // git-bash, pwsh, powershell, cmd, wsl, bash, zsh, fish, nu, sh or other.
  std::string kind;
  std::vector<std::string> args;                         // start arguments, from the kind
  std::map<std::string, std::string> env;  // variables set at start, by name
  std::optional<std::string> version;      // what the shell reported
  std::string source;                      // where it was found
  std::string os = "linux";

  // {id, label, kind, path, args, env, version, source, os}.
  static const json::Record<Shell>& json_record();
};

// The shells found, in discovery order, and the id `auto` stands for.
struct Inventory {
  std::vector<Shell> shells;
  std::optional<std::string> auto_id;
  const Shell* find(std::string_view id) const;
};

// "<label> is not installed here": the machine's own label for the id when
// it has one, else its display name.
std::string not_installed_reason(std::string_view id, const Inventory& machine);

// An entry of the install catalogue as the document lists it.
struct Installable {
  std::string id;
  bool terminal = false;  // a terminal program rather than a shell
  json::Value json;       // {id, label, summary, install}
};

// {os, auto, shells, missing}: `missing` the catalogue's shells this machine
// lacks (wsl counts as present when any WSL shell was found), in catalogue
// order, terminal programs left out.
json::Value shells_document(const Inventory& inventory, const std::vector<Installable>& catalogue);
// {id, label, kind, path, args, env, version, source, os}.
json::Value shell_json(const Shell& shell);

}  // namespace rez::shell_pref

namespace rez::platforms {
// A shell name (a plain text) or a map of OS names: nothing when it is
// acceptable, else the sentence why.
std::optional<std::string> os_list(const json::Value& value);
}  // namespace rez::platforms
