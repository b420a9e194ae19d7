/*
 * Maps looks to and from JSON and finds the first reason to refuse a list of them with its default
 * and its choices per shell. Both check_looks overloads go in the same order: the count, then the
 * looks in list order, then the default and the shells. Each check returns nothing on success or a
 * sentence for the user, and the first sentence ends the run. The JSON overload reads a look just
 * before checking it, so an unreadable third look never hides a bad second one.
 */
#include "terminals/terminal_look/terminal_look.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "terminals/shell_pref/shell_pref.hpp"
#include "project/stack_sets/stack_sets.hpp"

namespace rez::terminal_look {

const json::Record<TerminalLook>& TerminalLook::json_record() {
  using T = TerminalLook;
  // Built once, on the first call. The field order matters: the array form is read by position, so
  // ["a","A"] is id then name. Those two have no default and must be given; the other five may be
  // missing and are left out when unset.
  static const auto r = json::record<T>(
      "TerminalLook", json::field("id", &T::id), json::field("name", &T::name), json::field("theme", &T::theme).defaulted().skip_if_empty(),
      json::field("fontFamily", &T::font_family).defaulted().skip_if_empty(),
      json::field("fontSize", &T::font_size).defaulted().skip_if_empty(),
      json::field("cursorStyle", &T::cursor_style).defaulted().skip_if_empty(),
      json::field("cursorBlink", &T::cursor_blink).defaulted().skip_if_empty())
      .deny_unknown();
  return r;
}

namespace {

// Goes by code point and not by byte, since UTF-8 continuation bytes overlap the range 0x80 to
// 0x9F: À is C3 80, and a byte test would take its second byte for a control character.
bool has_control(std::string_view s) {
  for (std::string_view rest = s; !rest.empty();) {
    const auto d = text::decode_step(rest);
    const char32_t c = d.cp;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    rest.remove_prefix(d.len);
  }
  return false;
}

// The size is in bytes, which equals characters here because just ASCII gets through. An empty
// theme is refused; a look without one never reaches this test.
bool is_theme_id(std::string_view t) {
  if (t.empty() || t.size() > 60) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// The limit of 400 counts characters, not bytes. Quotes and commas pass, so 'JetBrains Mono',
// monospace is accepted, while Menlo; color: red stops at the semicolon.
bool is_font_stack(std::string_view f) {
  if (text::trim(f).empty() || text::char_count(f) > 400 || has_control(f)) return false;
  return f.find_first_of("{};<>\\") == std::string_view::npos;
}

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

// Step 2 for the look at `index`: a repeated id, else the look's own check.
std::optional<std::string> check_entry(const std::vector<TerminalLook>& earlier, const TerminalLook& look) {
  // The repeat is looked for first, so a second look 'a' with a bad font size is reported as a
  // repeated id. The callers add a look to earlier after it passes, so a look is never compared
  // with itself.
  for (const auto& e : earlier)
    if (e.id == look.id) return "terminal.looks: the id " + q(look.id) + " is used twice.";
  if (auto why = check_look(look)) return "terminal.looks: " + *why;
  return std::nullopt;
}

std::optional<std::string> check_rest(const std::vector<TerminalLook>& looks,
                                      const std::optional<std::string>& default_look,
                                      const std::map<std::string, std::string>& shell_looks) {
  auto is_look = [&](const std::string& id) {
    return std::any_of(looks.begin(), looks.end(), [&](const TerminalLook& l) { return l.id == id; });
  };
  // No default is fine even with an empty list; a default that is set must match an id exactly,
  // case included.
  if (default_look && !is_look(*default_look))
    return "terminal.defaultLook is " + q(*default_look) + ", which is not one of terminal.looks.";
  // Counted before the entries are looked at, so 41 shells give this sentence whatever their keys
  // and looks are.
  if (shell_looks.size() > kMaxShellLooks)
    return "terminal.shellLooks: at most " + std::to_string(kMaxShellLooks) + " shells; there are " +
           std::to_string(shell_looks.size()) + ".";
  // The map is walked in key order, not document order: with bad entries for zsh and bash, bash is
  // the one reported.
  for (const auto& [shell, look] : shell_looks) {
    if (auto why = platforms::os_list(json::Value(shell))) return "terminal.shellLooks: the key " + q(shell) + ": " + *why;
    if (!is_look(look))
      return "terminal.shellLooks: the look " + q(look) + " of shell " + q(shell) + " is not one of terminal.looks.";
  }
  return std::nullopt;
}

std::optional<std::string> count_check(std::size_t n) {
  if (n <= kMaxLooks) return std::nullopt;
  return "terminal.looks: at most " + std::to_string(kMaxLooks) + " looks; there are " + std::to_string(n) + ".";
}

}  // namespace

// Also used for the sentence about a bad font size, where a plain double of 100 would be written
// 100.0 instead of 100.
json::Value font_size_value(double size) {
  if (!std::isfinite(size)) return json::Value(nullptr);
  // The bound keeps the cast well inside the int64 range, outside which it would be undefined.
  // 12.0 becomes 12 and -0.0 becomes 0; 12.5 and 2000000000.0 stay doubles.
  if (std::fabs(size) < 1e9 && std::trunc(size) == size) return json::Value(static_cast<std::int64_t>(size));
  return json::Value(size);
}

// Unset optional fields pass unchecked, and cursor_blink needs no check as both its values are
// good. The id goes first because the later sentences quote it.
std::optional<std::string> check_look(const TerminalLook& look) {
  if (auto st = stack_sets::check_slug(look.id); !st) return st.error().message;
  // Trimming serves just the test for a blank name; the 40 characters are counted with outer
  // spaces included.
  if (text::trim(look.name).empty() || text::char_count(look.name) > 40 || has_control(look.name))
    return "the name of look " + q(look.id) + " is 1 to 40 characters, with no control characters.";
  if (look.theme && !is_theme_id(*look.theme))
    return "look " + q(look.id) + ": theme " + q(*look.theme) +
           " is not a theme id (letters, digits, '.', '_' and '-', at most 60).";
  if (look.font_family && !is_font_stack(*look.font_family))
    return "look " + q(look.id) +
           ": fontFamily is a font stack of at most 400 characters without { } ; < > \\ or control characters.";
  // Both ends are allowed: 6 and 72 pass, 5.9 and 72.5 do not. NaN and infinity are refused too,
  // and the sentence shows them as null.
  if (look.font_size && !(std::isfinite(*look.font_size) && *look.font_size >= 6 && *look.font_size <= 72))
    return "look " + q(look.id) + ": fontSize is " + json::write(font_size_value(*look.font_size)) +
           "; it must be from 6 to 72.";
  if (look.cursor_style && *look.cursor_style != "block" && *look.cursor_style != "underline" &&
      *look.cursor_style != "bar")
    return "look " + q(look.id) + ": cursorStyle is " + q(*look.cursor_style) + "; it must be block, underline or bar.";
  return std::nullopt;
}

std::optional<std::string> check_looks(const std::vector<TerminalLook>& looks,
                                       const std::optional<std::string>& default_look,
                                       const std::map<std::string, std::string>& shell_looks) {
  if (auto why = count_check(looks.size())) return why;
  std::vector<TerminalLook> earlier;
  for (const auto& look : looks) {
    if (auto why = check_entry(earlier, look)) return why;
    earlier.push_back(look);
  }
  return check_rest(looks, default_look, shell_looks);
}

std::optional<std::string> check_looks(const std::vector<json::Value>& looks,
                                       const std::optional<std::string>& default_look,
                                       const std::map<std::string, std::string>& shell_looks) {
  // Done before any look is read, so a list of 41 is refused for its length even if its first
  // entry is unreadable.
  if (auto why = count_check(looks.size())) return why;
  std::vector<TerminalLook> read;
  for (const auto& v : looks) {
    auto look = json::from_value<TerminalLook>(v);
    if (!look) return "terminal.looks: " + look.error().message;
    if (auto why = check_entry(read, *look)) return why;
    // The move must come after check_entry, which still needs the look's fields.
    read.push_back(std::move(*look));
  }
  return check_rest(read, default_look, shell_looks);
}

}  // namespace rez::terminal_look

REZ_JSON_RECORD(rez::terminal_look::TerminalLook);
