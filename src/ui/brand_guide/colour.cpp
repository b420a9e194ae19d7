/*
 * Reads hex colours, measures how light they are and completes a palette with the colours of its
 * other mode. Contrast and the dark test rest on luminance, which rests on the hex reading; a
 * colour that does not read travels up as an empty optional until a caller picks a default.
 * Building a palette folds every role to its canonical key first, because the later lookups
 * compare those keys exactly. No state is kept between calls.
 */
#include "ui/brand_guide/colour.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "base/text/fill.hpp"
#include "base/text/text.hpp"

namespace rez::colour_roles {

namespace {

// Turns an sRGB channel in 0..1 into linear light: a straight line near black, a power curve above
// it. 17/255 (hex 11) becomes about 0.0056.
double channel(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

std::string hex_of(const Rgb& c) {
  // Rounding and clamping to 0..255 keep each channel at two digits, so "#", six digits and the
  // terminator fill the eight bytes exactly.
  auto byte = [](double v) { return std::clamp(static_cast<int>(std::lround(v * 255.0)), 0, 255); };
  char out[8];
  std::snprintf(out, sizeof out, "#%02X%02X%02X", byte(c.r), byte(c.g), byte(c.b));
  return out;
}

constexpr std::string_view kDerivedNote =
    "derived by REZ from the palette's page and text colours; edit it to choose your own";

}  // namespace

std::optional<Rgb> parse_hex(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty() || t.front() != '#') return std::nullopt;
  t.remove_prefix(1);
  int d[8];
  // Checked before the loop writes to `d`, which has room for eight digits.
  if (t.size() != 3 && t.size() != 4 && t.size() != 6 && t.size() != 8) return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i)
    if ((d[i] = text::hex_digit(t[i])) < 0) return std::nullopt;
  const bool short_form = t.size() <= 4;
  // Times 17 doubles a digit: "a" is 10, and 170 is hex AA. The alpha digits must be valid hex
  // too, but no channel reads them.
  auto at = [&](int i) { return short_form ? d[i] * 17 : d[2 * i] * 16 + d[2 * i + 1]; };
  return Rgb{at(0) / 255.0, at(1) / 255.0, at(2) / 255.0};
}

std::optional<double> luminance(std::string_view text) {
  auto c = parse_hex(text);
  if (!c) return std::nullopt;
  return 0.2126 * channel(c->r) + 0.7152 * channel(c->g) + 0.0722 * channel(c->b);
}

std::optional<double> contrast_ratio(std::string_view a, std::string_view b) {
  auto la = luminance(a), lb = luminance(b);
  if (!la || !lb) return std::nullopt;
  // The 0.05 keeps the divisor above zero: white on black is 1.05 / 0.05 = 21.
  return (std::max(*la, *lb) + 0.05) / (std::min(*la, *lb) + 0.05);
}

std::string foreground_for(std::string_view background) {
  auto dark = contrast_ratio(background, "#0b0b0d"), light = contrast_ratio(background, "#fafafa");
  return dark && light && *dark > *light ? "#0b0b0d" : "#fafafa";
}

std::string role_key(std::string_view role) {
  std::string t = text::ascii_lower(text::trim(role));
  std::string base = t, mode;
  // Only a last part of "dark" or "light" is split off, so "accent-dim" stays whole. The aliases
  // apply to the base alone: "card-dark" becomes "surface-dark".
  if (auto dash = t.rfind('-'); dash != std::string::npos) {
    std::string tail = t.substr(dash + 1);
    if (tail == "dark" || tail == "light") {
      mode = tail;
      base = t.substr(0, dash);
    }
  }
  if (base == "ink" || base == "foreground") base = "text";
  else if (base == "card") base = "surface";
  else if (base == "error" || base == "destructive") base = "danger";
  else if (base == "primary") base = "action";
  return mode.empty() ? base : base + "-" + mode;
}

// The swatch's role is folded but `key` is not, so callers must pass a canonical key: "ink" would
// find nothing.
const project::Swatch* find_swatch(const std::vector<project::Swatch>& palette, std::string_view key) {
  for (const auto& s : palette)
    if (s.role && role_key(*s.role) == key) return &s;
  return nullptr;
}

bool is_dark(const std::vector<project::Swatch>& palette) {
  const auto* bg = find_swatch(palette, "background");
  // A missing or unreadable background counts as light.
  if (!bg) return false;
  auto l = luminance(bg->hex);
  return l && *l < 0.35;
}

std::vector<project::Swatch> swatches_from_palette(const std::vector<project::Swatch>& corpus) {
  std::vector<project::Swatch> out;
  for (const auto& s : corpus) {
    project::Swatch w{s.name, s.hex, std::nullopt, std::nullopt};
    if (s.role) w.role = role_key(*s.role);
    out.push_back(std::move(w));
  }
  if (!find_swatch(out, "surface"))
    if (const auto* bg = find_swatch(out, "background"))
      out.push_back({"Surface", bg->hex, "surface", "the page colour: the palette names no card colour"});
  const bool dark = is_dark(out);
  const std::string other = dark ? "light" : "dark";
  // Looked up again because adding the surface may have moved the vector's elements. `out` must
  // not grow while these pointers are in use.
  const auto* bg = find_swatch(out, "background");
  const auto* fg = find_swatch(out, "text");
  if (find_swatch(out, "background-" + other) || !bg || !fg) return out;
  const auto text_l = luminance(fg->hex);
  // The palette's own text becomes the other page only when it is extreme enough: #111111 (about
  // 0.006) does, #555555 (about 0.09) gives way to the fixed colour.
  std::string page = dark ? (text_l && *text_l > 0.6 ? fg->hex : "#FAFAFA")
                          : (text_l && *text_l < 0.03 ? fg->hex : "#0B0B0D");
  std::string ink = bg->hex;
  const std::string mode = " (" + other + ")";
  std::vector<project::Swatch> derived{
      {"Background" + mode, page, "background-" + other, std::string(kDerivedNote)},
      {"Text" + mode, ink, "text-" + other, std::string(kDerivedNote)}};
  const auto p = parse_hex(page), t = parse_hex(ink);
  for (auto [name, role, factor] : {std::tuple{"Surface", "surface", 0.06}, std::tuple{"Muted", "muted", 0.10},
                                    std::tuple{"Border", "border", 0.18}}) {
    // With a background that does not read, only the page and text are derived.
    if (!p || !t) break;
    // Moves `factor` of the way from page to ink: from 17 to 255 at 0.06 gives 31.28, so hex 1F.
    auto mix = [&](double a, double b) { return (b - a) * factor + a; };
    derived.push_back({std::string(name) + mode, hex_of({mix(p->r, t->r), mix(p->g, t->g), mix(p->b, t->b)}),
                       std::string(role) + "-" + other, std::string(kDerivedNote)});
  }
  out.insert(out.end(), derived.begin(), derived.end());
  return out;
}

}  // namespace rez::colour_roles
