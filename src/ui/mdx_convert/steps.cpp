/*
 * Turns the collected edits into the final text and compares readable words. merge_first_letters()
 * must run before apply_edits(), since it may still change or add edits; apply_edits() then sorts
 * them and copies the source around them in one sweep. On a second path, collect_text() gathers
 * the words of a tree, and text_difference() compares two such texts. stays_markdown() looks at
 * nothing but the path.
 */
#include "ui/mdx_convert/steps.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/text/text.hpp"
#include "ui/mdast/mdast.hpp"
#include "ui/mdx_convert/html.hpp"

namespace rez::mdx_convert {

namespace {

// How much of the texts around the first difference the note shows.
constexpr std::size_t kDiffLead = 20;
constexpr std::size_t kDiffSpan = 60;

}  // namespace

void report_dropped_tags(ConvertState& state) {
  for (const auto& d : state.dropped_tags) {
    std::string what;
    // Entries under this name are shown by their raw text, without a count. The others read like
    // "<font> (3×, first `<font size=2>`)".
    if (d.name == "<!\u2026>")
      what = std::string(text::truncate_chars(d.first, 40));
    else
      what = "<" + d.name + "> (" + std::to_string(d.count) + "\u00D7, first `" +
             std::string(text::truncate_chars(d.first, 60)) + "`)";
    state.leave(d.line, std::move(what), "not a tag REZ's MDX allows; the tag was removed and the text inside it kept");
  }
}

void merge_first_letters(ConvertState& state) {
  if (state.first_letters.empty()) return;
  // The first edit, in the order they were added, of each start.
  std::unordered_map<std::uint64_t, std::size_t> first_at;
  // try_emplace keeps the first index of each start, so a later edit at the same offset does not
  // displace it. Indices are stored, not pointers, because edit() below can make the vector
  // reallocate.
  for (std::size_t i = 0; i < state.edits.size(); ++i) first_at.try_emplace(state.edits[i].start, i);
  for (auto& [offset, reference] : state.first_letters) {
    const auto found = first_at.find(offset);
    if (found != first_at.end() && !state.edits[found->second].replacement.empty()) {
      std::string& replacement = state.edits[found->second].replacement;
      // The first character may be several bytes long and is replaced as a whole; the minimum of 1
      // covers a byte that does not decode. "import \{x}" with "&#105;" becomes "&#105;mport
      // \{x}".
      const std::size_t first = std::max<std::size_t>(1, text::decode_step(replacement).len);
      replacement.replace(0, first, reference);
    } else {
      // No edit supplies this letter, so the one byte in the source is replaced. An edit with an
      // empty replacement also ends up here, as it has no character to swap.
      state.edit(offset, offset + 1, reference);
    }
  }
}

std::string apply_edits(ConvertState& state) {
  // The end breaks ties so that an insertion [4, 4) comes before [4, 6): the cursor is still 4
  // after it and both are made. The other way round the insertion would be dropped. Equal ranges
  // keep the order in which they were added.
  std::stable_sort(state.edits.begin(), state.edits.end(),
                   [](const Edit& a, const Edit& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  const std::string_view text = state.text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::uint64_t cursor = 0;
  for (const auto& e : state.edits) {
    // After [1, 3) the cursor is 3, so [2, 4) is dropped, while an edit starting exactly at 3 is
    // fine. A dropped edit leaves the cursor alone, so the source text it meant to replace is
    // copied as it stands.
    if (e.start < cursor || e.end > text.size() || e.end < e.start) {
      state.leave(state.line_of(e.start), "an edit", "two fixes met in the same place; the second was not made");
      continue;
    }
    out.append(text.substr(cursor, e.start - cursor));
    out += e.replacement;
    cursor = e.end;
  }
  out.append(text.substr(cursor));
  return out;
}

// Spaces go around blocks and after each child so that words of neighbours do not run together.
// Surplus spaces do no harm, since words_of() treats a run of them as one break.
void collect_text(const mdast::Node& node, std::string& out) {
  const std::string_view t = node.type;
  if (t == "text" || t == "inlineCode") {
    if (node.value) out += *node.value;
    return;
  }
  if (t == "code") {
    out += ' ';
    if (node.value) out += *node.value;
    out += ' ';
    return;
  }
  if (t == "break") {
    out += ' ';
    return;
  }
  if (t == "html") {
    // Only the text between tags counts: "<b>c</b><!-- no -->" gives "c". Removing a tag but
    // keeping its content therefore makes no difference to the words.
    if (node.value)
      for (const auto& token : html_tokens(*node.value))
        if (token.kind == HtmlToken::Kind::Text) out.append(token.text);
    return;
  }
  static constexpr std::array<std::string_view, 8> kSilent = {
      "yaml", "toml", "mdxjsEsm", "mdxTextExpression", "mdxFlowExpression", "image", "imageReference", "definition"};
  if (std::find(kSilent.begin(), kSilent.end(), t) != kSilent.end()) return;
  for (const auto& child : node.children) {
    collect_text(child, out);
    out += ' ';
  }
}

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    bool space;
    if (b < 0x80) {
      space = b == ' ' || (b >= 0x09 && b <= 0x0D);
    } else {
      const auto d = text::decode_step(text.substr(i));
      len = std::max<std::size_t>(1, d.len);
      // A byte that does not decode is part of a word, and the step of at least 1 keeps the loop
      // moving.
      space = d.valid && text::is_whitespace(d.cp);
    }
    if (space) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::optional<std::string> text_difference(std::string_view original, std::string_view result) {
  const auto a = words_of(original);
  const auto b = words_of(result);
  if (a == b) return std::nullopt;
  // The words are joined because a removed or added tag can shift a word break: "ab c" and "a bc"
  // both become "abc" and count as equal.
  std::string ja, jb;
  for (const auto w : a) ja.append(w);
  for (const auto w : b) jb.append(w);
  if (ja == jb) return std::nullopt;
  const auto mismatch = std::mismatch(ja.begin(), ja.end(), jb.begin(), jb.end());
  // `same` may equal the length of `ja` when the original ran out first; indexing a std::string
  // there yields a zero byte, so the loop below stops at once. "é" and "ü" share their first byte
  // and differ in the second, so the loop goes back one byte.
  std::size_t same = static_cast<std::size_t>(mismatch.first - ja.begin());
  // Back to the first byte of the character the difference falls in.
  while (same > 0 && (static_cast<unsigned char>(ja[same]) & 0xC0) == 0x80) --same;
  const std::size_t n = text::char_count(std::string_view(ja).substr(0, same));
  // Counted in characters. A difference at character 32 starts both excerpts at 12, which lies in
  // the shared beginning, so the offset exists in both texts.
  const std::size_t from = n > kDiffLead ? n - kDiffLead : 0;
  const auto excerpt = [&](std::string_view s) {
    return std::string(text::truncate_chars(s.substr(text::char_offset(s, from)), kDiffSpan));
  };
  return "the original reads `" + excerpt(ja) + "` where the result reads `" + excerpt(jb) + "`";
}

std::optional<std::string> stays_markdown(std::string_view path) {
  const std::string normal = text::replace_all(path, "\\", "/");
  const std::size_t slash = normal.rfind('/');
  // Only the file name is compared without regard to case; the folder names below must match
  // exactly.
  const std::string name = text::ascii_upper(slash == std::string::npos ? normal : normal.substr(slash + 1));
  static constexpr std::array<std::string_view, 12> kNames = {"SKILL.MD",
                                                              "README.MD",
                                                              "CLAUDE.MD",
                                                              "AGENTS.MD",
                                                              "GEMINI.MD",
                                                              "LICENSE.MD",
                                                              "SECURITY.MD",
                                                              "CHANGELOG.MD",
                                                              "CONTRIBUTING.MD",
                                                              "CODE_OF_CONDUCT.MD",
                                                              "COPILOT-INSTRUCTIONS.MD",
                                                              "PULL_REQUEST_TEMPLATE.MD"};
  // The name is tried before the place, so .github/pull_request_template.md gets the reason for
  // its name.
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end())
    return std::string("other software reads this file by its .md name (D02)");
  for (const std::string_view place : {".claude/commands/", ".claude/rules/", ".cursor/rules/", ".github/"})
    if (normal.find(place) != std::string::npos)
      return std::string(
          "another program reads this file by its .md name and place (.claude/commands, .claude/rules, .github, ...; "
          "D02)");
  if (normal.find(".claude/agents/") != std::string::npos)
    return std::string("Claude Code reads .claude/agents/*.md by that name (D02)");
  return std::nullopt;
}

}  // namespace rez::mdx_convert
