#pragma once
// The few facts about this computer's shells that resolving a space needs,
// behind a small interface so that tests hand in fixed facts; the terminals
// give the one over the shells this machine detected.
#include <optional>
#include <string>
#include <string_view>

namespace rez::spaces_resolve {

class ShellLookup {
 public:
  virtual ~ShellLookup() = default;
  // The platform's name ("linux" here).
  virtual std::string os() const = 0;
  // The display name of the shell with exactly this id, none when there is
  // no such shell.
  virtual std::optional<std::string> shell_name(std::string_view id) const = 0;
  // The shell "auto" opens, none when none was found.
  virtual std::optional<std::string> default_shell() const = 0;
  bool has_shell(std::string_view id) const { return shell_name(id).has_value(); }
  // Why a level's shell cannot be given here: "<name> is not installed
  // here".
  virtual std::string missing_reason(std::string_view id) const { return std::string(id) + " is not installed here"; }
  // The shell a reference stands for when there is no default: "sh" on a
  // Unix, "cmd" on Windows.
  std::string fallback_shell() const { return default_shell().value_or(os() == "windows" ? "cmd" : "sh"); }
};

}  // namespace rez::spaces_resolve
