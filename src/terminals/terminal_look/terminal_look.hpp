#pragma once
// A terminal tab's look (theme, font, cursor) as the workspace document
// keeps it in terminal.looks, terminal.defaultLook and terminal.shellLooks,
// and the check the three pass together before the document is saved.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::terminal_look {

struct TerminalLook {
  std::string id;
  std::string name;
  std::optional<std::string> theme;
  std::optional<std::string> font_family;
  std::optional<double> font_size;
  std::optional<std::string> cursor_style;
  std::optional<bool> cursor_blink;
  bool operator==(const TerminalLook&) const = default;
  static const json::Record<TerminalLook>& json_record();
};

inline constexpr std::size_t kMaxLooks = 40;
inline constexpr std::size_t kMaxShellLooks = 40;

// Nothing when the look is acceptable, else the first sentence that says why.
std::optional<std::string> check_look(const TerminalLook& look);
// The three settings together; the first problem's sentence.
std::optional<std::string> check_looks(const std::vector<TerminalLook>& looks,
                                       const std::optional<std::string>& default_look,
                                       const std::map<std::string, std::string>& shell_looks);
// The same over the looks as the document holds them (JSON objects): a look
// that does not read is refused in its place in the list.
std::optional<std::string> check_looks(const std::vector<json::Value>& looks,
                                       const std::optional<std::string>& default_look,
                                       const std::map<std::string, std::string>& shell_looks);

// A font size as it is written: an integer when it has no fractional part
// (below 1e9 in size), else its shortest form; null when not finite.
json::Value font_size_value(double size);

}  // namespace rez::terminal_look
