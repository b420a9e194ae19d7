#pragma once
// Shell settings and terminal profile references as settings hold them: a
// shell is chosen by id (never by a path or a command), alone or per OS.
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::shells {

// 1 to 80 characters of ASCII letters, digits, '+', '-', '.', ':', '@' and
// '_', the first a letter or digit.
bool is_shell_id(std::string_view id);

// A shell setting: one shell id (a text) or an object of OS name to shell
// id. "auto" is refused (it is the machine's choice), as is any other text
// that is not a shell id, an empty map and a key that is not windows, linux
// or macos.
Status check_setting(const json::Value& setting);

// A terminal profile reference: "shell:" and a shell id, or a profile the
// terminal launcher can start; else "<name> '<reference>' is not a known
// terminal profile. Known: <profile ids>".
Status resolve_profile(std::string_view name, std::string_view reference);

}  // namespace rez::shells
