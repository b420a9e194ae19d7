#pragma once
// Shell settings and terminal profile references as settings hold them: a
// shell is chosen by id (never by a path or a command), alone or per OS.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "terminals/shell_pref/shell_pref.hpp"

namespace rez::shells {

// The shell id rule and the setting check of shell_pref, as settings use
// them.
bool is_shell_id(std::string_view id);
Status check_setting(const json::Value& setting);

// The shells of this machine: those /etc/shells lists that exist, by the
// ids bash, zsh, fish, nu and sh (the first path of each id), and `auto` the
// one $SHELL names.
shell_pref::Inventory inventory();
// The same from the text of /etc/shells, the login shell and a test of
// whether a program exists.
shell_pref::Inventory inventory_from(std::string_view etc_shells, const std::optional<std::string>& login_shell,
                                     const std::function<bool(const std::string&)>& exists);

// The process-wide list of this machine's shells: detected at the first
// ask, kept until redetect() replaces it. A refresh that waited while
// another one detected takes that one's fresh list instead of detecting
// again.
std::shared_ptr<const shell_pref::Inventory> cached_inventory();
std::shared_ptr<const shell_pref::Inventory> redetect();

// A terminal profile reference: "shell:" and a shell id, or a profile the
// terminal launcher can start; else "<name> '<reference>' is not a known
// terminal profile. Known: <profile ids>".
Status resolve_profile(std::string_view name, std::string_view reference);

// What a terminal profile starts: for "shell" the default shell (no
// program: the terminal's own default) and for "shell:<id>" that shell of
// this machine; for an agent profile its program, arguments and agent kind.
struct LaunchPlan {
  std::optional<std::string> program;  // none: the default shell
  std::vector<std::string> args;
  std::string label;
  std::optional<std::string> agent_kind;
  bool person_drives = false;  // a terminal the person starts the program in (none on Linux)
};
// None for a profile the catalogue does not know.
std::optional<LaunchPlan> launch_for_profile(std::string_view profile);

}  // namespace rez::shells
