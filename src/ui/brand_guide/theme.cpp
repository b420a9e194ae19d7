/*
 * Turns a branding's palette and fonts into CSS custom properties and Dart constants, one colour
 * set for each of the light and dark modes. theme_css and theme_dart both check for an accent
 * first, take the base mode from the palette, then resolve colours through brand_role and
 * surface_role. The CSS path gathers ordered variable lists, which also feed the contrast rows.
 * The Dart path turns each hex into a literal and gives up on the first one it cannot read.
 */
#include "ui/brand_guide/theme.hpp"

#include <cmath>
#include <cstdio>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "ui/brand_guide/colour.hpp"

namespace rez::brand_theme {

namespace {

using Palette = std::vector<project::Swatch>;

// Null when the set lacks the name. The pointer is into the set, so it must not be kept across a
// push_back.
const std::string* value_of(const std::vector<CssVar>& set, std::string_view name) {
  for (const auto& v : set)
    if (v.name == name) return &v.value;
  return nullptr;
}

std::optional<std::string> hex_for(const Palette& palette, const std::string& key) {
  if (const auto* s = colour_roles::find_swatch(palette, key)) return s->hex;
  return std::nullopt;
}

// The font roles both forms write, with the CSS variable and fallback stack.
struct FontRole {
  std::string_view role, css, fallback;
};
// theme_dart pairs these rows by index with its own array of three, so a row added here needs that
// array and its loops widened too.
constexpr FontRole kFontRoles[] = {
    {"display", "--font-heading", "ui-sans-serif, system-ui, sans-serif"},
    {"body", "--font-body", "ui-sans-serif, system-ui, sans-serif"},
    {"mono", "--font-code", "ui-monospace, SFMono-Regular, Menlo, monospace"},
};

// An exact match; a role outside the table, such as "caption", gives null and theme_css leaves
// that font out.
const FontRole* font_role(std::string_view role) {
  for (const auto& r : kFontRoles)
    if (r.role == role) return &r;
  return nullptr;
}

// Ends without a newline; theme_css adds the one before the closing brace.
std::string lines_of(const std::vector<CssVar>& set) {
  std::string out;
  for (const auto& v : set) {
    if (!out.empty()) out += '\n';
    out += "  " + v.name + ": " + v.value + ";";
  }
  return out;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a two-byte "é" counts as
// one towards the line width.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The family as a single-quoted Dart string, trimmed first. O'Neil $ans becomes 'O\'Neil \$ans':
// an unescaped dollar sign would start an interpolation, and a bare quote would end the string.
std::string dart_font_literal(std::string_view family) {
  std::string out = "'";
  for (unsigned char c : std::string(text::trim(family))) {
    if (c == '$') out += "\\$";
    else if (c == '\'') out += "\\'";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7F) out += ' ';
    else out += static_cast<char>(c);
  }
  // U+0080 to U+009F arrive as C2 80..C2 9F.
  std::string cleaned;
  // These control characters take two bytes in UTF-8, so the bytewise loop above cannot see them.
  // Each pair becomes one space, and the extra ++i steps over its second byte.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) == 0xC2 && i + 1 < out.size() &&
        static_cast<unsigned char>(out[i + 1]) >= 0x80 && static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      cleaned += ' ';
      ++i;
      continue;
    }
    cleaned += out[i];
  }
  return cleaned + "'";
}

Result<std::string> dart_brand_colors(const Palette& palette, std::string_view base, std::string_view name,
                                      std::string_view mode) {
  std::vector<std::pair<std::string, std::string>> colours;
  // brand_role falls back to the plain swatch in either mode, so once accent_missing has passed,
  // one of the two is found and the empty default is not reached.
  const std::string seed = brand_role(palette, "accent", mode).value_or(brand_role(palette, "action", mode).value_or(""));
  colours.emplace_back("seed", seed);
  // Compared as text: the same colour written in another case still counts as a second one.
  if (auto action = brand_role(palette, "action", mode); action && *action != seed) colours.emplace_back("secondary", *action);
  if (auto v = brand_role(palette, "danger", mode)) colours.emplace_back("error", *v);
  if (auto v = brand_role(palette, "success", mode)) colours.emplace_back("success", *v);
  auto bg = surface_role(palette, base, "background", mode);
  if (bg) colours.emplace_back("background", *bg);
  if (auto v = surface_role(palette, base, "surface", mode)) colours.emplace_back("surface", *v);
  if (auto v = surface_role(palette, base, "text", mode)) colours.emplace_back("text", *v);
  else if (bg) colours.emplace_back("text", colour_roles::foreground_for(*bg));
  std::vector<std::string> args;
  for (const auto& [label, value] : colours) {
    auto lit = dart_colour(value);
    // One unreadable hex fails the whole declaration, so no partly filled constant is returned.
    if (!lit) return std::unexpected(lit.error());
    args.push_back(label + ": " + *lit);
  }
  return dart_const(name, "BrandColors", args);
}

}  // namespace

const json::Record<ContrastRow>& ContrastRow::json_record() {
  using R = ContrastRow;
  static const auto r = json::record<R>(
      "ContrastRow", json::field("mode", &R::mode), json::field("text", &R::text), json::field("textHex", &R::textHex),
      json::field("background", &R::background), json::field("backgroundHex", &R::backgroundHex),
      json::field("ratio", &R::ratio), json::field("needs", &R::needs));
  return r;
}

std::string base_mode(const Palette& palette) { return colour_roles::is_dark(palette) ? "dark" : "light"; }

// For "accent" in dark mode this tries "accent-dark", then "accent". The plain swatch serves both
// modes, which is what lets a palette with a single accent colour them both.
std::optional<std::string> brand_role(const Palette& palette, std::string_view key, std::string_view mode) {
  if (auto v = hex_for(palette, std::string(key) + "-" + std::string(mode))) return v;
  return hex_for(palette, std::string(key));
}

std::optional<std::string> surface_role(const Palette& palette, std::string_view base, std::string_view key,
                                        std::string_view mode) {
  if (auto v = hex_for(palette, std::string(key) + "-" + std::string(mode))) return v;
  // A plain surface swatch belongs to the base mode alone. With a black "background" the base is
  // dark, and the light set gets no background unless "background-light" exists; otherwise light
  // pages would take on the dark paper.
  if (mode == base) return hex_for(palette, std::string(key));
  return std::nullopt;
}

std::vector<CssVar> css_surface_vars(const Palette& palette, std::string_view base, std::string_view mode) {
  std::vector<CssVar> out;
  auto bg = surface_role(palette, base, "background", mode);
  if (bg) out.push_back({"--background", *bg});
  std::optional<std::string> fg = surface_role(palette, base, "text", mode);
  // A text swatch wins; without one, a foreground is derived from the background, so a set with a
  // background also has a foreground.
  if (!fg && bg) fg = colour_roles::foreground_for(*bg);
  if (fg) out.push_back({"--foreground", *fg});
  if (auto card = surface_role(palette, base, "surface", mode)) {
    out.push_back({"--card", *card});
    out.push_back({"--popover", *card});
    // The card can exist without a text or background swatch; then there is no foreground to pair
    // with it.
    if (fg) {
      out.push_back({"--card-foreground", *fg});
      out.push_back({"--popover-foreground", *fg});
    }
  }
  if (auto v = surface_role(palette, base, "muted", mode)) out.push_back({"--muted", *v});
  if (auto v = surface_role(palette, base, "border", mode)) {
    out.push_back({"--border", *v});
    out.push_back({"--input", *v});
  }
  return out;
}

// Call this after accent_missing has passed: with neither accent nor action, --primary and its
// companions would hold empty text.
std::vector<CssVar> css_brand_vars(const Palette& palette, std::string_view mode) {
  std::vector<CssVar> out;
  const std::string accent =
      brand_role(palette, "accent", mode).value_or(brand_role(palette, "action", mode).value_or(""));
  out.push_back({"--primary", accent});
  out.push_back({"--primary-foreground", colour_roles::foreground_for(accent)});
  out.push_back({"--ring", accent});
  out.push_back({"--chart-1", accent});
  std::optional<std::string> distinct = brand_role(palette, "action", mode);
  if (distinct && *distinct == accent) distinct.reset();
  std::optional<std::string> secondary = brand_role(palette, "secondary", mode);
  // A secondary swatch comes first, then the distinct action. With action #00aa00 and
  // "secondary-dark" #333333, the light --secondary is #00aa00 and the dark one #333333, while
  // --chart-2 stays #00aa00 in both.
  if (!secondary) secondary = distinct;
  if (secondary) {
    out.push_back({"--secondary", *secondary});
    out.push_back({"--secondary-foreground", colour_roles::foreground_for(*secondary)});
  }
  if (distinct) out.push_back({"--chart-2", *distinct});
  if (auto v = brand_role(palette, "danger", mode)) out.push_back({"--destructive", *v});
  if (auto v = brand_role(palette, "success", mode)) {
    out.push_back({"--success-foreground", colour_roles::foreground_for(*v)});
    out.push_back({"--success", *v});
  }
  return out;
}

std::vector<CssVar> css_colour_set(const Palette& palette, std::string_view base, std::string_view mode) {
  auto out = css_surface_vars(palette, base, mode);
  auto brand = css_brand_vars(palette, mode);
  out.insert(out.end(), brand.begin(), brand.end());
  return out;
}

std::vector<ContrastRow> contrast_rows(const std::vector<CssVar>& light, const std::vector<CssVar>& dark) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"--foreground", "--background"},         {"--card-foreground", "--card"},
      {"--foreground", "--muted"},              {"--primary-foreground", "--primary"},
      {"--secondary-foreground", "--secondary"}, {"--success-foreground", "--success"}};
  std::vector<ContrastRow> rows;
  for (auto [mode, set] : {std::pair{"light", &light}, std::pair{"dark", &dark}}) {
    for (auto [text, background] : kPairs) {
      const auto* t = value_of(*set, text);
      const auto* b = value_of(*set, background);
      // A set may lack either side, as the light set of a dark-based palette has no --background;
      // such a pair is passed over.
      if (!t || !b) continue;
      auto ratio = colour_roles::contrast_ratio(*t, *b);
      // A colour whose ratio cannot be computed gives no row. The limit is tested before rounding,
      // so a ratio of 4.496 is still listed, although its row then shows 4.5.
      if (!ratio || *ratio >= 4.5) continue;
      rows.push_back({mode, std::string(text), *t, std::string(background), *b, std::round(*ratio * 100.0) / 100.0, 4.5});
    }
  }
  return rows;
}

std::string contrast_warning(const ContrastRow& row) {
  char ratio[32], needs[32];
  // Two fixed decimals turn 3.2 into "3.20", while %g below keeps the limit as short as "4.5".
  std::snprintf(ratio, sizeof ratio, "%.2f", row.ratio);
  std::snprintf(needs, sizeof needs, "%g", row.needs);
  return row.mode + " mode: " + row.text + " " + row.textHex + " on " + row.background + " " + row.backgroundHex +
         " is " + ratio + ":1, below WCAG AA (" + needs +
         ":1) — choose a darker or lighter colour in the Branding palette";
}

// A palette holding only "accent-dark" fails here, because the light mode would have no swatch to
// fall back on.
std::optional<std::string> accent_missing(const Palette& palette) {
  if (palette.empty() || (!colour_roles::find_swatch(palette, "accent") && !colour_roles::find_swatch(palette, "action")))
    return std::string(kNoAccent);
  return std::nullopt;
}

Result<ThemeCss> theme_css(const project::Branding& branding) {
  if (auto missing = accent_missing(branding.palette)) return fail(*missing);
  const std::string base = base_mode(branding.palette);
  auto light = css_colour_set(branding.palette, base, "light");
  auto dark = css_colour_set(branding.palette, base, "dark");
  ThemeCss out;
  out.contrast = contrast_rows(light, dark);
  std::vector<std::string> imports;
  for (const auto& f : branding.fonts) {
    const auto* r = font_role(f.role);
    if (!r) continue;
    std::string family = f.family;
    // A double quote would end the CSS string early, so it is dropped: Sys"tem is written as
    // "System".
    std::erase(family, '"');
    // Added to the light set only, after the contrast check: .dark inherits the font variables
    // from :root.
    light.push_back({std::string(r->css), "\"" + family + "\", " + std::string(r->fallback)});
    const std::string trimmed(text::trim(f.family));
    // The variable is already written at this point; a system or blank family only goes without an
    // import.
    if ((f.source && text::ascii_lower(*f.source) == "system") || trimmed.empty()) continue;
    // "Open Sans" with weights 400 and 700 becomes family=Open+Sans:wght@400;700; without weights
    // the :wght part is left out.
    std::string entry = "family=" + text::replace_all(trimmed, " ", "+");
    if (!f.weights.empty()) entry += ":wght@" + text::join(f.weights, ";");
    imports.push_back(std::move(entry));
  }
  out.text =
      "/* Written by Rez Zevireru from the Branding tab \u2014 edit outside the markers, or re-run \"Write theme to "
      "code\". */\n";
  // CSS ignores an @import that follows other rules, so it has to come before :root.
  if (!imports.empty())
    out.text += "@import url(\"https://fonts.googleapis.com/css2?" + text::join(imports, "&") + "&display=swap\");\n";
  out.text += ":root {\n" + lines_of(light) + "\n}\n\n.dark {\n" + lines_of(dark) + "\n}\n";
  return out;
}

Result<std::string> dart_colour(std::string_view hex) {
  auto bad = [&] {
    return fail("palette: '" + std::string(hex) +
                "' is not a colour the Dart brand file can hold (#rgb, #rgba, #rrggbb or #rrggbbaa)");
  };
  std::string_view t = text::trim(hex);
  if (t.empty() || t.front() != '#') return bad();
  // Upper-casing first lets the digit check cover A to F only, and gives the literal its
  // upper-case digits.
  std::string d = text::ascii_upper(t.substr(1));
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return bad();
  // Opaque unless the text carries its own alpha. CSS puts alpha last and Dart first, so #abcd
  // becomes Color(0xDDAABBCC).
  std::string colour, alpha = "FF";
  switch (d.size()) {
    case 3:
    case 4:
      for (int i = 0; i < 3; ++i) colour += std::string(2, d[i]);
      if (d.size() == 4) alpha = std::string(2, d[3]);
      break;
    case 6: colour = d; break;
    case 8:
      colour = d.substr(0, 6);
      alpha = d.substr(6);
      break;
    default: return bad();
  }
  return "Color(0x" + alpha + colour + ")";
}

std::string dart_const(std::string_view name, std::string_view type, const std::vector<std::string>& args) {
  const std::string head = "const " + std::string(name) + " = " + std::string(type) + "(";
  std::string one = head + text::join(args, ", ") + ");";
  // The width leaves out the newline, and exactly 80 still fits. An empty argument list stays on
  // one line whatever its length.
  if (args.empty() || scalar_count(one) <= 80) return one + "\n";
  std::string out = head + "\n";
  for (const auto& a : args) out += "  " + a + ",\n";
  return out + ");\n";
}

Result<std::string> theme_dart(const project::Branding& branding) {
  if (auto missing = accent_missing(branding.palette)) return fail(*missing);
  const std::string base = base_mode(branding.palette);
  std::optional<std::string> fonts[3];
  // When a role appears twice, the last family that is not blank wins; a blank one does not clear
  // an earlier choice.
  for (const auto& f : branding.fonts) {
    if (text::trim(f.family).empty()) continue;
    for (int i = 0; i < 3; ++i)
      if (kFontRoles[i].role == f.role) fonts[i] = dart_font_literal(f.family);
  }
  std::vector<std::string> font_args;
  // Written in table order (display, body, mono), whatever order the branding lists its fonts in.
  for (int i = 0; i < 3; ++i)
    if (fonts[i]) font_args.push_back(std::string(kFontRoles[i].role) + ": " + *fonts[i]);
  auto light = dart_brand_colors(branding.palette, base, "brandLight", "light");
  if (!light) return std::unexpected(light.error());
  auto dark = dart_brand_colors(branding.palette, base, "brandDark", "dark");
  if (!dark) return std::unexpected(dark.error());
  return "// Written by Rez Zevireru from the Branding tab - edit outside the markers, or re-run \"Write theme to "
         "code\".\n" +
         *light + "\n" + *dark + "\n" + dart_const("brandFonts", "BrandFonts", font_args);
}

}  // namespace rez::brand_theme
