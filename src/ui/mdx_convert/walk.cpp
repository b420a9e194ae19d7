// The converter's walk over the Markdown tree: each construct that MDX reads
// differently becomes an edit of the source, a note, or an item left to the
// person.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/text/text.hpp"
#include "ui/mdast/mdast.hpp"
#include "ui/mdx_convert/escape.hpp"
#include "ui/mdx_convert/walk.hpp"

namespace rez::mdx_convert {

namespace {

// HTML directly under one of these parents counts as part of running text; under any other label
// it is handed to convert_html() as a block.
constexpr std::array<std::string_view, 9> kPhrasingParents = {
    "paragraph", "heading", "emphasis", "strong", "delete", "link", "linkReference", "tableCell", "footnoteDefinition"};

bool phrasing_parent(std::string_view parent) {
  return std::find(kPhrasingParents.begin(), kPhrasingParents.end(), parent) != kPhrasingParents.end();
}

std::string plural(std::uint64_t n, std::string_view one) {
  return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

std::string_view source_of(const ConvertState& state, const mdast::Node& node) {
  // substr() throws when the start lies past the end, so such a node yields an empty view; an end
  // beyond the text is cut back.
  if (node.start >= state.text.size() || node.end < node.start) return {};
  return state.text.substr(node.start, std::min(node.end, state.text.size()) - node.start);
}

// The text split at line feeds (a final empty piece when it ends in one).
std::vector<std::string_view> split_lines(std::string_view s) {
  // A CR stays at the end of its piece, so callers that look at the last character take it off
  // first. "a\n" gives "a" and an empty piece.
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', from);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, nl - from));
    from = nl + 1;
  }
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool blank(std::string_view line) {
  // An empty line counts as blank too, as all_of holds for an empty range.
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// ---------------------------------------------------------------- front matter

bool key_byte(char c) {
  // Space is left out, which also keeps quoted_line() away from indented lines and from "- " list
  // items.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The line with its value quoted, or none when it stays as it is.
std::optional<std::string> quoted_line(std::string_view line) {
  // Changes only simple "key: value" lines whose plain value YAML would misread: `title: A: b`
  // becomes `title: "A: b"`. The CR is remembered here and put back at the end, so that the
  // closing quote does not land behind it.
  const bool cr = !line.empty() && line.back() == '\r';
  const std::string_view body = without_cr(line);
  const std::size_t colon = body.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view key = body.substr(0, colon);
  if (!std::all_of(key.begin(), key.end(), key_byte)) return std::nullopt;
  if (colon + 1 >= body.size() || (body[colon + 1] != ' ' && body[colon + 1] != '\t')) return std::nullopt;
  const std::string_view value = text::trim(body.substr(colon + 1));
  if (value.empty()) return std::nullopt;
  // A value opening with one of these is already quoted, or has a special meaning in YAML that
  // quoting would destroy, such as a list, a block text or an alias.
  if (std::string_view("\"'[{|>&*!%@`#").find(value.front()) != std::string_view::npos) return std::nullopt;
  // Three things make a plain value unfit: a colon before a space, a colon at its end, and " #",
  // which starts a comment. A value like `a:b` has none of them and stays.
  if (value.find(": ") == std::string_view::npos && value.back() != ':' && value.find(" #") == std::string_view::npos)
    return std::nullopt;
  std::string out(key);
  out += ": \"";
  for (const char c : value) {
    // Both characters are special inside double quotes: `a\b: c` is written as `"a\\b: c"`.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  if (cr) out += '\r';
  return out;
}

void front_matter(ConvertState& state, const mdast::Node& node) {
  const std::vector<std::string_view> lines = split_lines(source_of(state, node));
  std::string rebuilt;
  std::uint64_t count = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) rebuilt += '\n';
    // The first line is the opening marker and is copied as it is.
    std::optional<std::string> q = i == 0 ? std::nullopt : quoted_line(lines[i]);
    if (!q) {
      rebuilt.append(lines[i]);
      continue;
    }
    if (count++ == 0) first = i;
    rebuilt += *q;
  }
  if (count == 0) return;
  // One edit replaces the whole block, however many values were quoted.
  state.edit(node.start, node.end, std::move(rebuilt));
  state.change(state.line_of(node.start) + first, "frontmatter",
               plural(count, "value") + " quoted (a plain YAML value cannot hold `: `)");
}

// ---------------------------------------------------------------- code spans

void code_span(ConvertState& state, const mdast::Node& node) {
  const std::string_view src = source_of(state, node);
  if (src.find('\n') == std::string_view::npos) return;
  const std::vector<std::string_view> lines = split_lines(src);
  bool opens = false, quote_like = false;
  // Starts at the second line: only a line that begins inside the span can put `<` or `{` at the
  // start of a line.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view t = text::trim_start(lines[i]);
    if (t.starts_with('<') || t.starts_with('{')) opens = true;
    if (t.starts_with('>')) quote_like = true;
  }
  if (!opens) return;
  // The source slice includes the markers of the surrounding blocks. Inside a quote, or where a
  // line starts with `>` in some container, joining could pull a marker into the code, so the span
  // is left alone.
  if (state.container_depth > 0 && quote_like) return;
  if (state.quote_depth > 0) return;
  // Markdown reads a line break inside a code span as a space, so joining the lines with one space
  // keeps its meaning.
  std::string joined(without_cr(lines[0]));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    joined += ' ';
    joined.append(text::trim_start(without_cr(lines[i])));
  }
  state.edit(node.start, node.end, std::move(joined));
  state.change(state.line_of(node.start), "code",
               "a code span over several lines, one starting with `<` or `{`, written on one line");
}

// ---------------------------------------------------------------- indented code

void indented_code(ConvertState& state, const mdast::Node& node) {
  const std::string_view text = state.text;
  std::size_t indent = node.start;
  while (indent < text.size() && (text[indent] == ' ' || text[indent] == '\t')) ++indent;
  const bool tab_first = node.start < text.size() && text[node.start] == '\t';
  // Fenced blocks arrive here too. A fence may be indented by at most three spaces, so a node with
  // less than four blanks and no leading tab is not indented code.
  if (indent - node.start <= 3 && !tab_first) return;
  const std::uint64_t line = state.line_of(node.start);
  const std::size_t line_start = state.line_start_of(node.start);
  // What stands before the code on its first line, such as "> ". With it, ">     a" and ">     b"
  // become "```", "> a", "> b" and "> ```".
  const std::string_view prefix = text.substr(line_start, node.start - line_start);
  const std::size_t L = prefix.size();
  // Taken from the start of the line, not of the node, so that the first L bytes can be cut from
  // each line alike.
  const std::vector<std::string_view> raw = split_lines(text.substr(line_start, node.end - line_start));
  struct CodeLine {
    std::string_view text;
    bool empty = false;
  };
  std::vector<CodeLine> lines;
  lines.reserve(raw.size());
  // Each use returns before the edit is made, so a block that cannot be converted stays exactly as
  // it was and is only reported.
  const auto stop = [&](std::string why) { state.leave(line, "indented code", std::move(why)); };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string_view l = without_cr(raw[i]);
    if (i == 0) {
      l.remove_prefix(std::min(L, l.size()));
    } else if (L > 0) {
      // The first L bytes need not equal the prefix; it is enough that they are blanks or quote
      // markers.
      const bool under = l.size() >= L && std::all_of(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(L),
                                                      [](char c) { return c == ' ' || c == '\t' || c == '>'; });
      if (!under) {
        // A line of nothing but markers, for instance ">" under the prefix "> ", is an empty line
        // of the code, not a break in it.
        if (std::all_of(l.begin(), l.end(), [](char c) { return c == ' ' || c == '\t' || c == '>'; })) {
          lines.push_back({{}, true});
          continue;
        }
        return stop("its lines are not under the same list or quote markers; fence it by hand");
      }
      l.remove_prefix(L);
    }
    // Exactly one level of indent goes. With six spaces, two remain, because they belong to the
    // code.
    if (l.starts_with("    "))
      lines.push_back({l.substr(4), false});
    else if (l.starts_with('\t'))
      lines.push_back({l.substr(1), false});
    else if (blank(l))
      lines.push_back({{}, true});
    else
      return stop("a line is not indented by four spaces; fence it by hand");
  }
  std::size_t longest = 0;
  for (const auto& c : lines) {
    std::size_t run = 0;
    while (run < c.text.size() && c.text[run] == '`') ++run;
    if (run >= 3) longest = std::max(longest, run);
  }
  // Code with a line that begins with four backticks gets a fence of five; without a run of three
  // or more, three are enough.
  const std::string fence(longest >= 3 ? longest + 1 : 3, '`');
  const std::string_view bare_prefix = text::trim_end(prefix);
  // The opening fence has no prefix because the edit starts at the node, behind the prefix already
  // in the source.
  std::string out = fence + state.newline;
  for (const auto& c : lines) {
    // An empty line gets the prefix without its trailing blanks: "> " becomes ">".
    if (c.empty)
      out.append(bare_prefix);
    else {
      out.append(prefix);
      out.append(c.text);
    }
    out += state.newline;
  }
  // No line end follows the closing fence, as the source's own one comes after the node.
  out.append(prefix);
  out += fence;
  state.edit(node.start, node.end, std::move(out));
  state.change(line, "code", "indented code (" + plural(lines.size(), "line") + ") fenced");
}

// ---------------------------------------------------------------- links and text

void autolink(ConvertState& state, const mdast::Node& node, std::string_view src) {
  if (src.size() < 2) return;
  const std::string_view inner = src.substr(1, src.size() - 2);
  std::string address(inner);
  // An `@` without a colon marks a mail address, which needs a scheme to work as a link target.
  // The text shown to the reader stays without it.
  if (inner.find('@') != std::string_view::npos && inner.find(':') == std::string_view::npos)
    address = "mailto:" + address;
  state.edit(node.start, node.end, "[" + escape_text(inner).text + "](" + encode_address(address) + ")");
  state.change(state.line_of(node.start), "autolink", "<" + std::string(inner) + "> written as a link");
}

void escape_rule(ConvertState& state, const mdast::Node& node) {
  // The whole text node is replaced in one edit, even for a single escaped character; a count of
  // zero leaves the source untouched.
  Escaped e = escape_text(source_of(state, node));
  if (e.count == 0) return;
  state.edit(node.start, node.end, std::move(e.text));
  state.change(state.line_of(node.start), "escape", std::to_string(e.count) + " bare `<` or `{` escaped");
}

void first_letter(ConvertState& state, const mdast::Node& node) {
  const std::string_view text = state.text;
  // MDX takes a top-level line that starts with one of these words for module code. A character
  // reference for the first letter reads the same to people but hides the word.
  for (const std::string_view word : {std::string_view("import"), std::string_view("export")}) {
    if (!text.substr(node.start).starts_with(word)) continue;
    const std::size_t after = node.start + word.size();
    if (after < text.size()) {
      const char c = text[after];
      // The word goes on, as in "important" or "exports", so it is not the keyword. A space,
      // punctuation or the end of the text does count.
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') continue;
    }
    const std::string reference = "&#" + std::to_string(static_cast<unsigned char>(text[node.start])) + ";";
    state.change(state.line_of(node.start), "esm",
                 "a paragraph starting with `" + std::string(word) +
                     "` would be read as code; its first letter is written as " + reference);
    // Kept apart from the edits because the paragraph's first text node may get its own edit at
    // the same offset; apply_edits() would drop one of the two. merge_first_letters() joins them
    // later.
    state.first_letters.emplace_back(node.start, reference);
  }
}

void walk_children(ConvertState& state, const mdast::Node& node, std::string_view parent) {
  for (const auto& child : node.children) walk(state, child, parent);
}

}  // namespace

// Sends each node to the rule of its kind. `parent` is a label and not always the real type:
// containers pass "other", so a paragraph inside them does not count as top level and HTML inside
// them still counts as a block.
void walk(ConvertState& state, const mdast::Node& node, std::string_view parent) {
  const std::string_view kind = node.type;
  // Rules that cut or replace source text run only when the node's range lies within it; most
  // kinds that merely hold children are walked regardless.
  const bool placed = node.has_position && node.start <= node.end && node.end <= state.text.size();
  if (kind == "root") return walk_children(state, node, "root");
  if (kind == "blockquote") {
    // A quote is also a container, so both counters rise. They must fall again after the children,
    // or code_span() would treat later spans as if they were quoted.
    ++state.container_depth;
    ++state.quote_depth;
    walk_children(state, node, "other");
    --state.quote_depth;
    --state.container_depth;
    return;
  }
  if (kind == "footnoteDefinition" || kind == "list" || kind == "listItem") {
    ++state.container_depth;
    // Passes its own name because it is among the phrasing parents; lists and their items are not.
    walk_children(state, node, kind == "footnoteDefinition" ? "footnoteDefinition" : "other");
    --state.container_depth;
    return;
  }
  if (kind == "delete" || kind == "emphasis" || kind == "strong" || kind == "linkReference" || kind == "heading" ||
      kind == "tableCell")
    return walk_children(state, node, kind);
  if (kind == "paragraph") {
    if (parent == "root" && placed) first_letter(state, node);
    return walk_children(state, node, "paragraph");
  }
  if (kind == "link") {
    if (!placed) return;
    const std::string_view src = source_of(state, node);
    // For "[text](address)" only the children are walked. An autolink is replaced as a whole and
    // its children are skipped, since their edits would fall inside its own. A link that starts
    // with neither character stays as it is.
    if (src.starts_with('[')) return walk_children(state, node, "link");
    if (src.starts_with('<')) autolink(state, node, src);
    return;
  }
  if (kind == "yaml") {
    if (placed) front_matter(state, node);
    return;
  }
  if (kind == "inlineCode") {
    if (placed) code_span(state, node);
    return;
  }
  if (kind == "code") {
    if (placed) indented_code(state, node);
    return;
  }
  if (kind == "text") {
    if (placed) escape_rule(state, node);
    return;
  }
  if (kind == "html") {
    // The last two arguments say whether the HTML stands as a block and whether it sits at the top
    // level.
    if (placed)
      convert_html(state, node.start, node.end, source_of(state, node), !phrasing_parent(parent), parent == "root");
    return;
  }
  if (kind == "toml" || kind == "inlineMath" || kind == "math" || kind == "definition") return;
  // Kinds without a rule are only passed through. A table, for example, reaches its cells this
  // way, and those then set their own label.
  walk_children(state, node, "other");
}

}  // namespace rez::mdx_convert
