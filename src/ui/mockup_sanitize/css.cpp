/*
 * Judges CSS by a normalised copy while passing on the text it was given. forms_of undoes
 * comments, escapes, letter case and whitespace, and the token and url() checks run on that
 * result, so an escaped or spaced-out spelling meets the same lists as a plain one. sanitize_css
 * cuts a stylesheet into top-level rules and keeps or drops each one whole. style_value_is_safe
 * applies the shared checks to a single declaration value.
 */
#include <array>

#include "base/text/text.hpp"
#include "ui/mockup_sanitize/sanitize.hpp"

namespace rez::mockup_sanitize {

namespace {

bool is_unicode_space_css(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int hex_value_css(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Searched as substrings of the compact form, so entries must be lowercase and free of whitespace.
// A match anywhere counts: "behavior" also drops a rule that sets scroll-behavior.
constexpr std::array<std::string_view, 11> kScriptTokens = {
    "expression(", "javascript:", "vbscript:", "behavior", "-moz-binding", "image-set(",
    "cross-fade(", "element(",    "paint(",    "src(",     "attr("};
constexpr std::array<std::string_view, 3> kRefusedAtRules = {"@import", "@charset", "@namespace"};

struct Forms {
  std::string lower;
  std::string compact;
};

// Escapes are decoded before lowercasing because an escape can yield a capital: "\45 xpression("
// becomes "Expression(" and only then "expression(".
Forms forms_of(std::string_view text) {
  Forms f;
  f.lower = text::ascii_lower(normalise_css(text));
  f.compact.reserve(f.lower.size());
  for (std::size_t i = 0; i < f.lower.size();) {
    const auto d = text::decode_step(std::string_view(f.lower).substr(i));
    // A reported length of 0 still moves on by one byte, so the loop ends.
    const std::size_t len = d.len ? d.len : 1;
    if (!(d.valid && is_unicode_space_css(d.cp))) f.compact.append(f.lower, i, len);
    i += len;
  }
  return f;
}

bool has_script_token(std::string_view compact) {
  for (auto t : kScriptTokens)
    if (compact.find(t) != std::string_view::npos) return true;
  return false;
}

std::string_view strip_quotes_css(std::string_view s) {
  s = text::trim(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool data_type_allowed(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("font/") || type == "application/font-woff" ||
         type == "application/vnd.ms-fontobject" || type == "application/x-font-woff";
}

}  // namespace

std::string normalise_css(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
      continue;
    }
    if (s[i] == '\\') {
      if (i + 1 >= s.size()) break;
      if (hex_value_css(s[i + 1]) >= 0) {
        std::size_t j = i + 1;
        std::uint32_t cp = 0;
        int n = 0;
        // An escape takes at most six hex digits: "\0000411" reads 000041 as "A" and leaves "1" as
        // text. Six digits also keep cp well inside 32 bits.
        while (j < s.size() && n < 6 && hex_value_css(s[j]) >= 0) {
          cp = cp * 16 + static_cast<std::uint32_t>(hex_value_css(s[j]));
          ++j;
          ++n;
        }
        // One whitespace character after the digits belongs to the escape, so "\41 b" is "Ab"
        // while two spaces give "A b".
        if (j < s.size()) {
          const auto d = text::decode_step(s.substr(j));
          if (d.valid && is_unicode_space_css(d.cp)) j += d.len;
        }
        const bool scalar = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        text::append_utf8(out, scalar ? static_cast<char32_t>(cp) : U'\uFFFD');
        i = j;
        continue;
      }
      // The escaped character is kept as it is, whole.
      const auto d = text::decode_step(s.substr(i + 1));
      const std::size_t len = d.len ? d.len : 1;
      out.append(s.substr(i + 1, len));
      i += 1 + len;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// The length limits count the '#', so 1 to 99 characters may follow it.
bool is_fragment_ref(std::string_view t) {
  if (t.size() < 2 || t.size() > 100 || t.front() != '#') return false;
  for (char c : t.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == ':' || c == '_'))
      return false;
  return true;
}

bool is_fragment_url(std::string_view value) {
  const auto v = text::trim(value);
  if (!v.starts_with("url(") || !v.ends_with(")") || v.size() < 5) return false;
  return is_fragment_ref(strip_quotes_css(v.substr(4, v.size() - 5)));
}

// Expects the compact form: "url(" is matched in lowercase only. Each argument must be a fragment
// or a data: URL of an allowed type, and a missing ')' refuses the whole text.
bool css_urls_are_safe(std::string_view c) {
  std::size_t at = 0;
  for (;;) {
    const auto u = c.find("url(", at);
    if (u == std::string_view::npos) return true;
    const auto close = c.find(')', u + 4);
    if (close == std::string_view::npos) return false;
    const auto arg = text::trim(strip_quotes_css(c.substr(u + 4, close - u - 4)));
    if (arg.size() > 4) {
      if (arg.starts_with("data:")) {
        // For "data:image/png;base64,AA" the type is "image/png". A bare "data:" leaves an empty
        // type, which is refused.
        const auto rest = arg.substr(5);
        const auto type = rest.substr(0, rest.find_first_of(";,"));
        if (!data_type_allowed(type)) return false;
      } else if (!is_fragment_ref(arg)) {
        return false;
      }
    } else if (!is_fragment_ref(arg)) {
      return false;
    }
    at = close + 1;
  }
}

bool style_value_is_safe(std::string_view value) {
  const Forms f = forms_of(value);
  if (f.compact.find_first_of("<@") != std::string::npos) return false;
  if (has_script_token(f.compact)) return false;
  return css_urls_are_safe(f.compact);
}

std::string sanitize_css(std::string_view css, std::size_t limit) {
  std::vector<std::string> rules;
  std::string current;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < css.size(); ++i) {
    const char c = css[i];
    if (!quote && c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      const auto end = css.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      // Stops on the closing '/', and the loop's own ++i steps past it.
      i = end + 1;
      continue;
    }
    current.push_back(c);
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && i + 1 < css.size()) {
        // Takes the escaped character along, so an escaped quote does not end the string.
        current.push_back(css[++i]);
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // Depth 2 or more means a block nested in an at-rule such as @media, which stays part of the
      // same rule. Otherwise the brace ends the rule, even a stray one at depth 0.
      if (depth >= 2) {
        --depth;
      } else {
        depth = 0;
        rules.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        current.clear();
      }
    } else if (c == ';' && depth == 0) {
      rules.push_back(std::move(current));
      current.clear();
    }
  }
  // An unclosed last rule is judged like the others; trailing whitespace alone is not a rule.
  if (!text::trim(current).empty()) rules.push_back(std::move(current));

  std::string out;
  for (const auto& rule : rules) {
    const Forms f = forms_of(rule);
    bool refused = false;
    for (auto at : kRefusedAtRules) refused = refused || f.compact.find(at) != std::string::npos;
    if (refused || has_script_token(f.compact)) continue;
    // Tested on lower, which keeps whitespace, because only an unbroken "</" or "<!--" is meant
    // here.
    if (f.lower.find("</") != std::string::npos || f.lower.find("<!--") != std::string::npos) continue;
    if (!css_urls_are_safe(f.compact)) continue;
    // The first kept rule that does not fit ends the output; shorter rules after it are not tried.
    if (out.size() + rule.size() > limit) break;
    out += rule;
    out.push_back('\n');
  }
  return out;
}

}  // namespace rez::mockup_sanitize
