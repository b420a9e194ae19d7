// Raw HTML to MDX: formatting tags become Markdown marks, links, images,
// headings, bullets and rules their Markdown forms, the contract's tags stay
// with their allowed attributes, comments become {/* */}, and every other
// tag goes while the text inside it stays.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/text/text.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_convert/escape.hpp"
#include "ui/mdx_convert/html.hpp"
#include "ui/mdx_convert/walk.hpp"

namespace rez::mdx_convert {

namespace {

// How far ahead a formatting tag's closing tag is looked for.
constexpr std::size_t kCloseLookahead = 8192;
// How many `<` back from a `>` may start the tag that ends there, and how
// many tags next to a mark's text are passed over, at most.
constexpr int kTagStartTries = 16;
constexpr int kSkippedTags = 64;

constexpr std::string_view kMarkTags[] = {"b", "i", "s", "em", "del", "strong", "strike", "code", "tt"};

bool is_mark_tag(std::string_view name) {
  return std::find(std::begin(kMarkTags), std::end(kMarkTags), name) != std::end(kMarkTags);
}

bool is_heading_tag(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

bool is_html_space_byte(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::uint64_t line_feeds(std::string_view s) {
  return static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n'));
}

// The raw text a token covers in its node.
std::string_view raw_of(std::string_view html, const HtmlToken& t) { return html.substr(t.offset, t.length); }

// The character that starts at `at`, or none at the end.
std::optional<char32_t> char_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  return text::decode_step(text.substr(at)).cp;
}

// The character that ends just before `at`, or none at the start.
std::optional<char32_t> char_before(std::string_view text, std::size_t at) {
  if (at == 0 || at > text.size()) return std::nullopt;
  std::size_t from = at - 1;
  for (int back = 0; back < 3 && from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80; ++back) --from;
  const auto d = text::decode_step(text.substr(from, at - from));
  if (from + d.len != at) return text::kReplacement;
  return d.cp;
}

bool space_char(std::optional<char32_t> c) { return c && text::is_whitespace(*c); }
bool punct_char(std::optional<char32_t> c) { return c && is_punctuation_like(*c); }

// The closing tags of the formatting tags in the whole source: every
// "</name" followed by white space or ">" whose name is a mark tag's, with
// the end of the next ">" (found once for all, in one forward sweep).
void make_closing_tags(ConvertState& state) {
  state.closing_tags_made = true;
  const std::string_view text = state.text;
  std::size_t gt = 0;  // the last ">" found, or npos when none is left
  bool gt_known = false;
  for (std::size_t i = text.find("</"); i != std::string_view::npos; i = text.find("</", i + 1)) {
    std::size_t j = i + 2;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '-')) ++j;
    if (j >= text.size() || (text[j] != '>' && !is_html_space_byte(text[j]))) continue;
    const std::string name = text::ascii_lower(text.substr(i + 2, j - i - 2));
    if (!is_mark_tag(name)) continue;
    if (!gt_known || (gt != std::string_view::npos && gt < j)) {
      gt = text.find('>', j);
      gt_known = true;
    }
    state.closing_tags[name].push_back(ClosingTag{i, gt == std::string_view::npos ? 0 : gt + 1});
  }
}

// The closing tag of `name` within the look-ahead from `from`.
std::optional<ClosingTag> find_closing(ConvertState& state, std::size_t from, std::string_view name) {
  if (!state.closing_tags_made) make_closing_tags(state);
  const auto found = state.closing_tags.find(name);
  if (found == state.closing_tags.end()) return std::nullopt;
  const auto& list = found->second;
  const auto it = std::lower_bound(list.begin(), list.end(), from,
                                   [](const ClosingTag& c, std::size_t at) { return c.start < at; });
  if (it == list.end()) return std::nullopt;
  // "</", the name and the byte after it lie inside the look-ahead.
  const std::size_t window_end = from + text::prefix_bytes(state.text.substr(from), kCloseLookahead).size();
  if (it->start + 2 + name.size() >= window_end || it->end == 0) return std::nullopt;
  return *it;
}

// Whether Markdown would read a mark put in place of the opening tag that
// ends at `open_end` (it starts at `open_start`) and of its closing tag.
bool mark_reads(ConvertState& state, std::size_t open_start, std::size_t open_end, std::string_view name) {
  const std::string_view text = state.text;
  const auto close = find_closing(state, open_end, name);
  if (!close || close->start == open_end) return false;
  // First: past the complete tags, comments and declarations right after it.
  std::size_t pos = open_end;
  for (int skipped = 0; skipped < kSkippedTags && pos < close->start && text[pos] == '<'; ++skipped) {
    const auto t = read_tag(text.substr(pos, close->start - pos));
    if (!t) break;
    pos += t->length;
  }
  if (pos >= close->start) return false;
  const auto first = char_at(text, pos);
  // Last: before the complete tags that end right at the closing tag.
  std::size_t end = close->start;
  for (int skipped = 0; skipped < kSkippedTags && end > pos && text[end - 1] == '>'; ++skipped) {
    bool found = false;
    std::size_t q = end - 1;
    for (int tries = 0; tries < kTagStartTries && q > pos; ++tries) {
      q = text.rfind('<', q - 1);
      if (q == std::string_view::npos || q < pos) break;
      const auto t = read_tag(text.substr(q, end - q));
      if (t && t->length == end - q && (t->kind == HtmlToken::Kind::OpenTag || t->kind == HtmlToken::Kind::CloseTag)) {
        end = q;
        found = true;
        break;
      }
    }
    if (!found) break;
  }
  if (end <= pos) return false;
  const auto last = char_before(text, end);
  const auto before = char_before(text, open_start);
  const auto after = char_at(text, close->end);
  const bool left = !space_char(first) && (!punct_char(first) || !before || space_char(before) || punct_char(before));
  const bool right = !space_char(last) && (!punct_char(last) || !after || space_char(after) || punct_char(after));
  return left && right;
}

// The attribute names the contract allows on `name`, or none when the tag
// is not one of the contract's.
const json::Array* allowed_attributes(const mdx_check::MdxContract& contract, std::string_view name) {
  const json::Value* entry = contract.tags.find(name);
  return entry ? entry->get_array() : nullptr;
}

bool attribute_allowed(const json::Array& allowed, std::string_view name) {
  for (const auto& a : allowed)
    if (const auto* s = a.get_string(); s && text::ascii_iequals(*s, name)) return true;
  return false;
}

// A contract tag with only its allowed attributes.
std::string kept_tag(ConvertState& state, std::uint64_t line, const HtmlToken& t, const json::Array& allowed) {
  std::string out = "<" + t.name;
  for (const auto& a : t.attributes) {
    if (!attribute_allowed(allowed, a.name)) {
      state.leave(line, a.name + " on <" + t.name + ">",
                  "an attribute the contract does not allow on this tag; it was removed");
      continue;
    }
    out += ' ';
    out += text::ascii_lower(a.name);
    if (a.value) {
      out += "=\"";
      out += text::replace_all(*a.value, "\"", "&quot;");
      out += '"';
    }
  }
  out += t.self_closing || t.name == "br" ? " />" : ">";
  return out;
}

void markdown_change(ConvertState& state, std::uint64_t line, std::string_view raw) {
  state.change(line, "html", "`" + std::string(raw) + "` written as Markdown");
}

struct HtmlRun {
  ConvertState& state;
  std::uint64_t node_start;
  std::string_view html;
  bool block;
  std::string out;
  std::uint64_t line;
  std::optional<std::string> skip;

  void open_tag(const HtmlToken& t) {
    const std::string_view raw = raw_of(html, t);
    if ((t.name == "style" || t.name == "script") && !t.self_closing) {
      note_dropped_tag(state, line, t.name, raw);
      skip = t.name;
      return;
    }
    if (const json::Array* allowed = allowed_attributes(state.contract, t.name)) {
      std::string written = kept_tag(state, line, t, *allowed);
      if (written != raw) state.change(line, "html", "`" + std::string(raw) + "` kept as `" + written + "`");
      out += written;
      return;
    }
    if (t.name == "a") {
      if (t.self_closing) return;
      auto href = href_of(t.attributes);
      if (href) out += '[';
      state.open_links.push_back(std::move(href));
      markdown_change(state, line, raw);
      return;
    }
    if (is_mark_tag(t.name)) {
      const std::size_t open_start = node_start + t.offset;
      const bool written =
          t.name == "code" || t.name == "tt" || mark_reads(state, open_start, open_start + t.length, t.name);
      state.open_mark_index[t.name].push_back(state.open_marks.size());
      state.open_marks.push_back(OpenMark{t.name, written, false});
      if (written) {
        out += mark_for_tag(t.name);
        markdown_change(state, line, raw);
      } else {
        state.leave(line, "<" + t.name + "> next to punctuation or a space",
                    "Markdown would not read the mark here, so the tag was removed and its text kept");
      }
      return;
    }
    if (block && (is_heading_tag(t.name) || t.name == "li" || t.name == "hr")) {
      if (t.name == "li")
        out += "- ";
      else if (t.name == "hr")
        out += "\n---";
      else
        out += std::string(static_cast<std::size_t>(t.name[1] - '0'), '#') + " ";
      markdown_change(state, line, raw);
      return;
    }
    if (t.name == "img") {
      const HtmlAttribute* src = find_attribute(t.attributes, "src");
      if (src && src->value) {
        const HtmlAttribute* alt_attr = find_attribute(t.attributes, "alt");
        std::string alt;
        if (alt_attr && alt_attr->value)
          for (const char c : *alt_attr->value) {
            if (c == ']')
              alt += "\\]";
            else if (c == '[')
              alt += "\\[";
            else
              alt += c;
          }
        out += "![" + escape_text(alt).text + "](" + encode_address(*src->value) + ")";
        markdown_change(state, line, raw);
        return;
      }
    }
    note_dropped_tag(state, line, t.name, raw);
  }

  void close_tag(const HtmlToken& t) {
    if (state.contract.tags.find(t.name)) {
      out += "</" + t.name + ">";
      return;
    }
    if (t.name == "a") {
      if (state.open_links.empty()) return;
      auto link = std::move(state.open_links.back());
      state.open_links.pop_back();
      if (link) out += "](" + encode_address(*link) + ")";
      return;
    }
    if (is_mark_tag(t.name)) {
      const auto found = state.open_mark_index.find(t.name);
      if (found == state.open_mark_index.end() || found->second.empty()) return;
      OpenMark& mark = state.open_marks[found->second.back()];
      found->second.pop_back();
      mark.closed = true;
      if (mark.written) out += mark_for_tag(t.name);
      return;
    }
    if (t.name == "img" || t.name == "li" || t.name == "hr" || is_heading_tag(t.name)) return;
    note_dropped_tag(state, line, t.name, raw_of(html, t));
  }

  void token(const HtmlToken& t) {
    if (skip) {
      if (t.kind == HtmlToken::Kind::CloseTag && t.name == *skip) skip.reset();
      return;
    }
    switch (t.kind) {
      case HtmlToken::Kind::Comment:
        out += "{/*";
        out += text::replace_all(t.text, "*/", "* /");
        out += "*/}";
        state.change(line, "comment", "an HTML comment written as {/* */}");
        return;
      case HtmlToken::Kind::Declaration: note_dropped_tag(state, line, "<!\u2026>", t.text); return;
      case HtmlToken::Kind::Text: out += escape_text(t.text).text; return;
      case HtmlToken::Kind::OpenTag: open_tag(t); return;
      case HtmlToken::Kind::CloseTag: close_tag(t); return;
    }
  }
};

// The lines of an HTML block at the root without their leading indentation.
std::string unindented(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', from);
    std::string_view line = s.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    out.append(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    from = nl + 1;
  }
  return out;
}

}  // namespace

std::string_view mark_for_tag(std::string_view name) {
  if (name == "b" || name == "strong") return "**";
  if (name == "i" || name == "em") return "*";
  if (name == "s" || name == "del" || name == "strike") return "~~";
  return "`";
}

void note_dropped_tag(ConvertState& state, std::uint64_t line, std::string_view name, std::string_view text) {
  const auto [at, added] = state.dropped_index.try_emplace(std::string(name), state.dropped_tags.size());
  if (!added) {
    ++state.dropped_tags[at->second].count;
    return;
  }
  state.dropped_tags.push_back(DroppedTag{std::string(name), line, 1, std::string(text)});
}

void convert_html(ConvertState& state, std::uint64_t start, std::uint64_t end, std::string_view html, bool block,
                  bool root) {
  HtmlRun run{state, start, html, block, {}, state.line_of(start), std::nullopt};
  run.out.reserve(html.size());
  for (const auto& t : html_tokens(html)) {
    run.token(t);
    run.line += line_feeds(raw_of(html, t));
  }
  if (!block && run.out.empty()) {
    const std::string_view text = state.text;
    const bool space_before = start > 0 && text[start - 1] == ' ';
    const bool mark_after = end < text.size() && (text[end] == '*' || text[end] == '_' || text[end] == '~');
    if (space_before && mark_after && state.edits_reach <= start - 1) {
      state.edit(start - 1, end, "");
      return;
    }
  }
  if (block && root) run.out = unindented(run.out);
  if (run.out != html) state.edit(start, end, std::move(run.out));
}

}  // namespace rez::mdx_convert
