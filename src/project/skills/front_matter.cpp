// SKILL.md: a front matter between "---" lines, read with the store's YAML
// dialect, then the Markdown body.
#include <string>
#include <string_view>

#include "base/text/text.hpp"
#include "project/skills/skills.hpp"
#include "store/text/yaml.hpp"

namespace rez::skills {

namespace {

// The line at pos without its line break, and where the next line starts.
std::string_view line_at(std::string_view text, std::size_t pos, std::size_t& next) {
  // For "a\r\nb" at 0 the line is "a" and next is 3. Without a line break the line runs to the end
  // and next is the text's size, which ends the caller's loop.
  const std::size_t nl = text.find('\n', pos);
  next = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Trailing white space is allowed, leading is not.
bool is_fence(std::string_view line) { return text::trim_end(line) == "---"; }

}  // namespace

// Makes a one-line double-quoted item: a backslash and a quote are escaped, a line feed becomes a
// space and a carriage return is dropped.
std::string tag_item(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out.push_back(' ');
    else if (c == '\r') continue;
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Parsed parse_skill_md(std::string_view text) {
  Parsed out;
  std::size_t next = 0;
  // Without an opening fence, or with nothing after it, the whole text is the body.
  if (!is_fence(line_at(text, 0, next)) || next >= text.size()) {
    out.body = std::string(text);
    return out;
  }
  const std::size_t head_start = next;
  std::size_t pos = next;
  std::size_t head_end = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t after = 0;
    if (is_fence(line_at(text, pos, after))) {
      head_end = pos;
      next = after;
      break;
    }
    pos = after;
  }
  // An unclosed front matter is not one, so the text is kept whole, its first fence included.
  if (head_end == std::string_view::npos) {
    out.body = std::string(text);
    return out;
  }
  // Set before the header is parsed, so a header that fails still leaves the body.
  out.body = std::string(text::trim_start(text.substr(next)));
  auto head = store::yaml::parse(text.substr(head_start, head_end - head_start));
  // A header the dialect cannot read gives a skill without its fields; the
  // body is still the skill's.
  if (!head) return out;
  // A field of another type is ignored, as are tags that are not strings.
  if (const auto* d = head->find("description"); d && d->is_string()) out.description = d->as_string();
  if (const auto* c = head->find("category"); c && c->is_string()) out.category = c->as_string();
  if (const auto* t = head->find("tags"); t && t->is_array())
    for (const auto& v : t->as_array())
      if (v.is_string()) out.tags.push_back(v.as_string());
  out.third_party = out.category && *out.category == "third-party";
  return out;
}

// Writes the form that parse_skill_md reads back. Leading white space of the body is trimmed on
// both sides, so the blank line after the fence does not pile up.
std::string render_skill_md(const Skill& skill) {
  std::string out = "---\nname: " + skill.slug + "\ndescription: ";
  out += tag_item(skill.description);
  out += "\ncategory: ";
  out += category_word(skill.category);
  out += '\n';
  if (!skill.tags.empty()) {
    out += "tags: [";
    for (std::size_t i = 0; i < skill.tags.size(); ++i) {
      if (i) out += ", ";
      out += tag_item(skill.tags[i]);
    }
    out += "]\n";
  }
  out += "---\n\n";
  out += text::trim_start(skill.body);
  return out;
}

}  // namespace rez::skills
