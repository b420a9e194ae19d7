/*
 * Turns export names into display names and titles with names into story ids. `start_case` runs
 * six regex passes over an export name in a fixed order, and `sanitize_id_part` reduces a text to
 * lower case with single dashes. `story_id` joins two sanitised parts and refuses an empty one,
 * while `story_id_lenient` joins them regardless.
 */
#include "ui/component_harness/story_names.hpp"

#include "base/text/text.hpp"
#include "ui/component_harness/pattern.hpp"

namespace rez::component_harness {

namespace {

bool is_id_punct(char32_t c) {
  switch (c) {
    case U' ': case 0x2019: case 0x2013: case 0x2014: case 0x2015: case 0x2032: case 0xBF:
      return true;
    default:
      // The range test comes before the cast because a cut code point could look like ASCII:
      // U+012D would become 0x2D, a dash.
      return c < 0x80 && std::string_view("'`~!@#$%^&*()_|+-=?;:\",.<>{}[]\\/").find(static_cast<char>(c)) !=
                             std::string_view::npos;
  }
}

std::string join_groups(const std::vector<std::string_view>& g, bool space_after_first) {
  std::string s(g[1]);
  if (space_after_first) s += ' ';
  for (std::size_t i = 2; i < g.size(); ++i) s += g[i];
  return s;
}

}  // namespace

std::string sanitize_id_part(std::string_view input) {
  std::string lower = text::to_lower(input);
  std::string out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    text::Decoded d = text::decode_step(rest);
    rest.remove_prefix(d.len);
    if (is_id_punct(d.cp)) {
      // A dash is itself id punctuation, so typed dashes collapse with the rest: `Forms / Date`
      // gives one dash for its three marks.
      if (!out.empty() && out.back() != '-') out += '-';
      else if (out.empty()) out += '-';
    } else {
      text::append_utf8(out, d.cp);
    }
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

const std::vector<Pattern>& start_case_patterns() {
  // `start_case` picks these by index, so their order is part of the contract.
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> p;
    for (const char* src : {"([^\\n])([A-Z])([a-z])", "([a-z])([A-Z])", "(?i)([a-z])([0-9])", "(?i)([0-9])([a-z])",
                            "(\\s|^)(\\w)", " +"})
      p.push_back(*Pattern::compile(src));
    return p;
  }();
  return patterns;
}

std::string start_case(std::string_view export_name) {
  std::string s(export_name);
  for (char& c : s)
    if (c == '_' || c == '-' || c == '.') c = ' ';
  const auto& p = start_case_patterns();
  // `HTMLInputElement` is split here before `In` and `El`, giving `HTML Input Element`; the next
  // pass handles a capital with no small letter after it.
  s = p[0].replace_all(s, [](const auto& g) { return join_groups(g, true); });
  s = p[1].replace_all(s, [](const auto& g) { return join_groups(g, true); });
  // Digits are parted from letters on both sides: `with2 Icons` becomes `with 2 Icons`.
  s = p[2].replace_all(s, [](const auto& g) { return join_groups(g, true); });
  s = p[3].replace_all(s, [](const auto& g) { return join_groups(g, true); });
  s = p[4].replace_all(s, [](const auto& g) { return std::string(g[1]) + text::to_upper(g[2]); });
  s = p[5].replace_all(s, [](const auto&) { return std::string(" "); });
  return std::string(text::trim(s));
}

Result<std::string> story_id(std::string_view title, std::string_view name) {
  std::string t = sanitize_id_part(title);
  if (t.empty()) return fail("the title '" + std::string(title) + "' must include a letter or a digit");
  std::string n = sanitize_id_part(name);
  if (n.empty()) return fail("the name '" + std::string(name) + "' must include a letter or a digit");
  // Neither part can contain two dashes in a row, so `--` marks the border between title and name.
  return t + "--" + n;
}

std::string story_id_lenient(std::string_view title, std::string_view name) {
  return sanitize_id_part(title) + "--" + sanitize_id_part(name);
}

}  // namespace rez::component_harness
