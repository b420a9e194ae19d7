// The design file's component references: the sets added to its library
// line and one reference line per component, every other line kept.
#include <algorithm>

#include "base/text/text.hpp"
#include "ui/design_file/design_file.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {

namespace {

// Strips quotes from both ends, so 'web' and "web" compare equal to web.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return std::string(s);
}

bool blank(std::string_view line) { return text::trim(line).empty(); }

// The library line gains `set` when it lists sets and lacks it.
Outcome<void> add_library_set(std::vector<std::string>& lines, const std::string& set) {
  if (lines.size() < 2 || lines[0] != "---") return {};
  std::size_t close = 1;
  while (close < lines.size() && lines[close] != "---" && lines[close] != "...") ++close;
  // An unclosed or empty front matter is left alone and counts as success, as does one without a
  // library line; the reference lines are still added.
  if (close >= lines.size() || close == 1) return {};
  std::size_t lib = 1;
  while (lib < close && !lines[lib].starts_with("library:")) ++lib;
  if (lib == close) return {};
  std::string_view value = text::trim(std::string_view(lines[lib]).substr(8));
  if (auto hash = value.find(" #"); hash != std::string_view::npos) value = text::trim(value.substr(0, hash));
  // No value on the line itself means a block list below it. The new item goes after the last one
  // with that item's indent, or with two spaces under the key when there are none.
  if (value.empty()) {
    std::size_t last = lib;
    for (std::size_t i = lib + 1; i < close; ++i) {
      std::string_view item = text::trim_start(lines[i]);
      if (!item.starts_with("- ")) break;
      if (strip_quotes(text::trim(item.substr(2))) == set) return {};
      last = i;
    }
    std::string indent = "  ";
    if (last != lib) {
      const auto& l = lines[last];
      indent = l.substr(0, l.find_first_not_of(' '));
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1), indent + "- " + set);
    return {};
  }
  // An inline list is rebuilt: [web] plus ios becomes library: [web, ios]. Quotes are dropped and
  // empty pieces skipped, so [] gives [ios].
  if (value.starts_with("[") && value.ends_with("]")) {
    std::vector<std::string> items;
    std::string_view inner = value.substr(1, value.size() - 2);
    std::size_t start = 0;
    while (true) {
      auto comma = inner.find(',', start);
      auto part = strip_quotes(text::trim(inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start)));
      if (!part.empty()) items.push_back(part);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (std::find(items.begin(), items.end(), set) != items.end()) return {};
    items.push_back(set);
    std::string joined;
    for (const auto& i : items) joined += (joined.empty() ? "" : ", ") + i;
    lines[lib] = "library: [" + joined + "]";
    return {};
  }
  // A single value such as library: web ends up here.
  return std::unexpected(failure(422, "the design file's library line (" + std::string(value) +
                                          ") is not a list REZ can add " + set + " to; add it by hand"));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// Works on a list of lines in three steps: library sets first, since they can shift line numbers,
// then a read of the changed text to find the existing references, then one insertion of the new
// lines. References already present are not filtered out, so passing one again adds a second line.
Outcome<std::string> edit_design_refs(std::string_view input, const std::vector<DesignRef>& refs) {
  const bool crlf = input.find("\r\n") != std::string_view::npos;
  std::string text = text::replace_all(input, "\r\n", "\n");
  const bool ends_nl = text.ends_with("\n");
  std::vector<std::string> lines;
  {
    std::size_t start = 0;
    while (true) {
      auto at = text.find('\n', start);
      lines.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
    // Text ending in a newline splits into an empty last piece, which join_lines would turn into
    // an extra blank line.
    if (ends_nl) lines.pop_back();
  }
  for (const auto& r : refs)
    if (auto added = add_library_set(lines, r.set); !added) return std::unexpected(std::move(added.error()));

  // The references' lines as the design reader sees the text now.
  const auto summary = design_file::summary(join_lines(lines));
  std::optional<std::int64_t> last_ref;
  // Kept apart from last_ref, because a reference can be listed without a usable line number.
  bool any_ref = false;
  if (const auto* comps = summary.find("components"); comps && comps->is_array())
    for (const auto& c : comps->as_array()) {
      any_ref = true;
      std::int64_t n = 0;
      if (const auto* line = c.find("line"); line && line->get_i64(n) && n >= 0)
        last_ref = std::max(last_ref.value_or(0), n);
    }
  std::size_t at = lines.size();
  if (last_ref) {
    std::size_t i = *last_ref == 0 ? 0 : static_cast<std::size_t>(*last_ref - 1);
    at = lines.size();
    for (; i < lines.size(); ++i)
      if (lines[i].find("/>") != std::string::npos || lines[i].find("</ComponentRef>") != std::string::npos) {
        at = i + 1;
        break;
      }
  } else {
    auto heading = std::find(lines.begin(), lines.end(), "## Components");
    if (heading != lines.end()) {
      at = static_cast<std::size_t>(heading - lines.begin()) + 1;
      std::size_t i = at;
      while (i < lines.size() && blank(lines[i])) ++i;
      // A comment right under the heading stays there, and the references go after its closing
      // line. Without one they go straight below the heading.
      if (i < lines.size() && lines[i].starts_with("{/*")) {
        at = lines.size();
        for (; i < lines.size(); ++i)
          if (lines[i].find("*/}") != std::string::npos) {
            at = i + 1;
            break;
          }
      }
    } else {
      lines.emplace_back("");
      lines.emplace_back("## Components");
      at = lines.size();
    }
  }
  std::vector<std::string> insert;
  // The first reference gets a blank line above it; later ones join the existing block.
  if (!any_ref && at > 0 && !blank(lines[at - 1])) insert.emplace_back("");
  for (const auto& r : refs) insert.push_back(component_ref_tag(r.set, r.name, r.story));
  const std::size_t after = at + insert.size();
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
  if (after < lines.size() && !lines[after].empty() && lines[after].starts_with("#"))
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after), "");
  std::string out = join_lines(lines);
  if (crlf) out = text::replace_all(out, "\n", "\r\n");
  return out;
}

}  // namespace rez::project_components
