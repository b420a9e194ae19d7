/*
 * Checks logical key names and turns them into the bytes a terminal program reads. key_bytes runs
 * check_key_name first, splits the name at the plus signs, and takes the last part as the key and
 * the parts before it as modifiers. The key is then tried as a cursor key, a named key, a tilde
 * key, a function key and a single character, and the first match returns.
 */
#include "terminals/terminal_control/keys.hpp"

#include <charconv>
#include <vector>

namespace rez::seats {

namespace {

// Empty parts are kept: "ctrl+" gives "ctrl" and "", and an empty name gives one empty part, so
// the result always has a last element. The views point into the text behind `name`, which must
// outlive them.
std::vector<std::string_view> parts_of(std::string_view name) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto plus = name.find('+');
    out.push_back(name.substr(0, plus));
    if (plus == std::string_view::npos) return out;
    name.remove_prefix(plus + 1);
  }
}

constexpr char kEsc = '\x1b';

}  // namespace

Result<void, std::string> check_key_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 24;
  if (ok)
    for (auto part : parts_of(name)) {
      // Refuses a leading, trailing or doubled plus sign.
      if (part.empty()) ok = false;
      for (char c : part)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) ok = false;
    }
  if (ok) return {};
  return std::unexpected("'" + std::string(name) +
                         "' is not a logical key. Use names like enter, esc, tab, up, ctrl+c, shift+tab \u2014 text "
                         "belongs in a prompt, not in keys.");
}

Result<std::string, std::string> key_bytes(std::string_view name, bool app_cursor) {
  if (auto ok = check_key_name(name); !ok) return std::unexpected(ok.error());
  const auto parts = parts_of(name);
  bool ctrl = false, alt = false, shift = false;
  // Order and repetition do not matter, since each modifier only sets a flag.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto p = parts[i];
    if (p == "ctrl" || p == "control") ctrl = true;
    else if (p == "alt" || p == "opt" || p == "option" || p == "meta") alt = true;
    else if (p == "shift") shift = true;
    else return std::unexpected("'" + std::string(p) + "' is not a modifier in '" + std::string(name) + "' (ctrl, alt, shift)");
  }
  // One plus a bit for each modifier: ctrl+alt is 1 + 2 + 4 = 7, so ctrl+alt+left is ESC [1;7D. A
  // value of 1 means no modifier and is left out of the sequence.
  const int m = 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
  const std::string key(parts.back());
  // A modifier forces the "[1;" form even when ss3_plain is set, so shift+up is ESC [1;2A in
  // either cursor mode.
  const auto csi_letter = [&](char letter, bool ss3_plain) {
    if (m >= 2) return std::string{kEsc} + "[1;" + std::to_string(m) + letter;
    return std::string{kEsc} + (ss3_plain ? "O" : "[") + letter;
  };
  const auto tilde = [&](int n) {
    if (m >= 2) return std::string{kEsc} + "[" + std::to_string(n) + ";" + std::to_string(m) + "~";
    return std::string{kEsc} + "[" + std::to_string(n) + "~";
  };
  static constexpr std::pair<std::string_view, char> kCursor[] = {{"up", 'A'},    {"down", 'B'}, {"right", 'C'},
                                                                   {"left", 'D'},  {"home", 'H'}, {"end", 'F'}};
  for (auto [k, letter] : kCursor)
    if (key == k) return csi_letter(letter, app_cursor);
  if (key == "enter" || key == "return") return std::string("\r");
  if (key == "esc" || key == "escape") return std::string{kEsc};
  if (key == "tab") return shift && !alt && !ctrl ? std::string{kEsc} + "[Z" : std::string("\t");
  if (key == "space") return ctrl ? std::string(1, '\0') : std::string(" ");
  if (key == "backspace") return alt ? std::string{kEsc, '\x7f'} : std::string("\x7f");
  static constexpr std::pair<std::string_view, int> kTilde[] = {{"insert", 2}, {"del", 3},    {"delete", 3},
                                                                 {"pgup", 5},   {"pageup", 5}, {"pgdn", 6},
                                                                 {"pagedown", 6}};
  for (auto [k, n] : kTilde)
    if (key == k) return tilde(n);
  if (key.size() >= 2 && key[0] == 'f' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
    // The number must fit 0 to 255: f256 overflows and is refused just below, while f13 parses and
    // is refused by the range checks.
    unsigned char n = 0;
    const auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
    if (ec != std::errc() || end != key.data() + key.size())
      return std::unexpected("'" + std::string(name) + "' is not a function key");
    if (n >= 1 && n <= 4) return csi_letter(static_cast<char>('P' + n - 1), true);
    // The codes have gaps (no 16 or 22), hence a table: f6 is index 1 and gives 17.
    static constexpr int kFar[] = {15, 17, 18, 19, 20, 21, 23, 24};
    if (n >= 5 && n <= 12) return tilde(kFar[n - 5]);
    return std::unexpected("'" + std::string(name) + "' is not a function key (f1 to f12)");
  }
  if (key.size() == 1) {
    const char c = key[0];
    const bool letter = c >= 'a' && c <= 'z';
    std::string out;
    // 'c' is 99, so ctrl+c is 99 - 96 = 3. Ctrl is tested before shift, so ctrl+shift+a is 1.
    if (ctrl && letter) out = std::string(1, static_cast<char>(c - 96));
    else if (shift && letter) out = std::string(1, static_cast<char>(c - 32));
    else out = std::string(1, c);
    return alt ? std::string{kEsc} + out : out;
  }
  return std::unexpected("'" + key + "' is not a key REZ knows (in '" + std::string(name) +
                         "'). Names like enter, esc, tab, up, down, ctrl+c, shift+tab, f5.");
}

}  // namespace rez::seats
