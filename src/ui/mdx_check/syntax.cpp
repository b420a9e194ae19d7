// The syntax pass: the two size checks a text must pass before it is read,
// the reading with the check's hooks, and the repair-and-retry loop that
// turns each failed reading into one problem where the person must act.
#include "ui/mdx_check/syntax.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/passes.hpp"

namespace rez::mdx_check {
namespace {

// "not yet" answers of the expression hook in the current reading
thread_local std::uint32_t t_not_yet = 0;
// Once this many "not yet" answers are given, `expression_probe` no longer calls `still_open`,
// which scans its text from the first byte on each call, and accepts the expression as it stands.
constexpr std::uint32_t kNotYetLimit = 200;

// The code point at s[i] and its length (a broken sequence is one byte).
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte's high bits give the length; a stray continuation byte or an impossible lead
  // falls to 1. For the bytes C2 A0 the length is 2 and the code point is (0x02 << 6) | 0x20 =
  // 0xA0, the no-break space that `js_space` knows.
  std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence cut off by the end of the text is answered before its missing bytes are read.
  // 0xFFFD is not in `js_space`, so broken bytes count as content in `only_space_and_comments`.
  if (len == 1 || i + len > s.size()) return {0xFFFD, 1};
  std::uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// JavaScript's white space and line terminators.
bool js_space(std::uint32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
         c == 0xFEFF;
}

// Nothing but white space and comments; an unclosed block comment is
// something.
bool only_space_and_comments(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // `compare` clips its two bytes at the end of the text, so a lone "/" in last place matches
    // neither comment opener and is then refused as something other than white space.
    if (s.compare(i, 2, "/*") == 0) {
      std::size_t e = s.find("*/", i + 2);
      if (e == std::string_view::npos) return false;
      i = e + 2;
      continue;
    }
    if (s.compare(i, 2, "//") == 0) {
      std::size_t e = s.find('\n', i + 2);
      // A line comment needs no line break to end it: one that runs to the end of the text is
      // still only a comment, unlike an unclosed block comment.
      if (e == std::string_view::npos) return true;
      i = e + 1;
      continue;
    }
    auto [cp, len] = decode_at(s, i);
    if (!js_space(cp)) return false;
    i += len;
  }
  return true;
}

// Whether the expression's strings, comments or brackets are still open.
bool still_open(std::string_view s) {
  // `stack` stops at zero while `balance` may go below it, and the kinds of bracket are not told
  // apart. For ")(" the stack ends at 1 but the balance at 0, so the text does not count as open:
  // a surplus closer is left for the parser to judge instead of making it read on.
  std::size_t stack = 0;
  long long balance = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\'' || c == '`') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != c) {
        // An escaped character is stepped over together with its backslash, so \" does not end the
        // string. After a backslash in last place `j` passes the end, which is why the test below
        // is `>=` and not `==`.
        if (s[j] == '\\') ++j;
        ++j;
      }
      if (j >= s.size()) return true;
      i = j;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      std::size_t e = s.find("*/", i + 2);
      if (e == std::string_view::npos) return true;
      i = e + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      std::size_t e = s.find('\n', i + 2);
      // The rest of the text is comment, but brackets opened before it still count, so "(a // b"
      // is reported as open by the return below.
      if (e == std::string_view::npos) break;
      i = e;
    } else if (c == '(' || c == '[' || c == '{') {
      ++stack;
      ++balance;
    } else if (c == ')' || c == ']' || c == '}') {
      if (stack > 0) --stack;
      --balance;
    }
  }
  return stack > 0 && balance > 0;
}

// What `syntax_pass` hands back when it has no usable tree: a root without children, with at least
// one entry in the problem list saying why.
MdxNode empty_root() {
  MdxNode n;
  n.kind = "root";
  return n;
}

std::string_view trim_breaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Counts code points by leaving out UTF-8 continuation bytes (those of the form 10xxxxxx).
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Leading container markers of a line ("*", "+", "-" or a number with "."
// or ")" before a blank or the end, and ">").
std::size_t container_markers(std::string_view line) {
  // Markers are counted one after another until the first thing that is not one: "> - 1. text"
  // gives 3, while "-x" and "12 a" give 0. A ">" needs no blank after it, so ">>>" also gives 3.
  std::size_t count = 0;
  std::size_t i = 0;
  auto blank_or_end = [&](std::size_t k) { return k >= line.size() || line[k] == ' ' || line[k] == '\t'; };
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if ((c == '*' || c == '+' || c == '-') && blank_or_end(i + 1)) {
      ++count;
      ++i;
    } else if (c == '>') {
      ++count;
      ++i;
    } else if (c >= '0' && c <= '9') {
      std::size_t k = i;
      while (k < line.size() && line[k] >= '0' && line[k] <= '9') ++k;
      if (k < line.size() && (line[k] == '.' || line[k] == ')') && blank_or_end(k + 1)) {
        ++count;
        i = k + 1;
      } else {
        break;
      }
    } else {
      break;
    }
    // The caller only asks whether 33 is reached, so a longer run of markers is not scanned to its
    // end.
    if (count >= 33) break;
  }
  return count;
}

// Blanks out the block of non-blank lines around line `n` (from 1),
// keeping every byte's offset; false when there is nothing to blank.
bool repair(std::string& work, std::uint64_t n) {
  struct Line {
    std::size_t start, end;
  };
  // `n` comes from a position given by `LineIndex`, so lines must be split here as they are
  // counted there. "\r\n" is one break, and a line's `end` leaves its break out.
  std::vector<Line> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (work[i] == '\n' || work[i] == '\r') {
      lines.push_back({start, i});
      if (work[i] == '\r' && i + 1 < work.size() && work[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  lines.push_back({start, work.size()});
  auto blank = [&](std::size_t k) {
    for (std::size_t i = lines[k].start; i < lines[k].end; ++i) {
      if (work[i] != ' ' && work[i] != '\t') return false;
    }
    return true;
  };
  // A line number of 0 means the first line, and one past the end means the last, so `k` is a
  // valid index whatever comes in.
  std::size_t k = n == 0 ? 0 : std::min<std::size_t>(n, lines.size()) - 1;
  // A problem reported on a blank line belongs to the text above it, so the search goes upward.
  // With the lines "a", "b", "", "c" and n = 3 it lands on "b", and the block blanked is "a" and
  // "b". When only blank lines lie above, nothing is changed and the caller must stop.
  while (blank(k)) {
    if (k == 0) return false;
    --k;
  }
  std::size_t lo = k, hi = k;
  while (lo > 0 && !blank(lo - 1)) --lo;
  while (hi + 1 < lines.size() && !blank(hi + 1)) ++hi;
  // Each byte becomes one space and the breaks stay, so the offsets and line numbers of later
  // readings still hold for the person's own text. The blanked block also becomes a paragraph gap,
  // which keeps the blocks around it apart.
  for (std::size_t i = lines[lo].start; i < lines[hi].end; ++i) {
    if (work[i] != '\n' && work[i] != '\r') work[i] = ' ';
  }
  return true;
}

// The first "{" of the text still open at its end.
std::optional<std::size_t> first_open_brace(std::string_view s) {
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The byte after a backslash is skipped, so an escaped brace neither opens nor closes
    // anything.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '{') {
      open.push_back(i);
    } else if (s[i] == '}' && !open.empty()) {
      open.pop_back();
    }
  }
  if (open.empty()) return std::nullopt;
  // Each "}" takes away the latest "{", so the front of what is left is the earliest one never
  // closed. In "{a {b}" the braces at 0 and 3 are pushed, 3 is popped, and 0 is the answer.
  return open.front();
}

// True for an empty text as well, so a caller that needs content must test for that itself.
bool all_of_class(std::string_view s, std::string_view allowed) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || allowed.find(c) != std::string_view::npos;
  });
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

mdast::HookVerdict expression_probe(std::string_view text, mdast::ExpressionKind kind) {
  mdast::HookVerdict v;
  if (kind != mdast::ExpressionKind::Body && only_space_and_comments(text)) {
    v.answer = mdast::HookAnswer::Error;
    v.failure = static_cast<int>(mdast::ErrorKind::EmptyExpression);
    v.offset = 0;
    return v;
  }
  if (t_not_yet < kNotYetLimit && still_open(text)) {
    ++t_not_yet;
    v.answer = mdast::HookAnswer::NotYet;
  }
  return v;
}

void reset_expression_probe() { t_not_yet = 0; }

mdast::Options mdx_options(bool setext) {
  mdast::Options o = mdast::Options::mdx();
  o.heading_setext = setext;
  return o;
}

// Whatever the parser throws ends here as `Crashed`, which lets `syntax_pass` try again with other
// options. `tree` is filled only for `Ok` and `error` only for `Failed`, so look at `kind` before
// using either.
ParseOutcome parse_mdx(std::string_view text, const mdast::Options& options) {
  ParseOutcome out;
  reset_expression_probe();
  try {
    mdast::Hooks hooks;
    hooks.expression = expression_probe;
    hooks.esm = mdast::accept_esm;
    mdast::ParseResult r = mdast::parse(text, options, hooks);
    if (r.ok()) {
      out.kind = ParseOutcome::Kind::Ok;
      out.tree = std::move(r.tree);
    } else {
      out.kind = ParseOutcome::Kind::Failed;
      out.error = std::move(r.error);
    }
  } catch (...) {
    out.kind = ParseOutcome::Kind::Crashed;
  }
  return out;
}

// Copies the parser's tree recursively into the check's own node type. A type outside `kKept`
// becomes "other" but keeps its children, so passes that walk the tree still reach a component
// inside such a node. A pass that needs a new type by name must have it added to `kKept`, and to
// the conditions below for its value or url.
MdxNode to_node(const mdast::Node& node) {
  MdxNode n;
  const std::string& t = node.type;
  static constexpr std::string_view kKept[] = {"root", "paragraph", "text", "code", "link", "image", "definition",
                                               "table", "yaml", "toml", "mdxjsEsm", "mdxFlowExpression",
                                               "mdxTextExpression", "mdxJsxFlowElement", "mdxJsxTextElement"};
  bool kept = std::find(std::begin(kKept), std::end(kKept), t) != std::end(kKept);
  n.kind = kept ? t : "other";
  if (node.has_position) {
    n.start = node.start;
    n.start_line = node.start_line;
  }
  if (t == "text" || t == "code" || t == "yaml" || t == "toml" || t == "mdxjsEsm" || t == "mdxFlowExpression" ||
      t == "mdxTextExpression") {
    n.value = node.value;
  }
  if (t == "link" || t == "image" || t == "definition") n.url = node.url;
  if (t == "mdxJsxFlowElement" || t == "mdxJsxTextElement") {
    n.name = node.name;
    n.attributes.reserve(node.attributes.size());
    for (const mdast::Attribute& a : node.attributes) {
      JsxAttribute x;
      x.kind = a.kind == mdast::Attribute::Kind::Expression ? JsxAttribute::Kind::Expression : JsxAttribute::Kind::Named;
      x.name = a.name;
      x.value_kind = a.value_kind == mdast::Attribute::ValueKind::None      ? JsxAttribute::ValueKind::None
                     : a.value_kind == mdast::Attribute::ValueKind::Literal ? JsxAttribute::ValueKind::Literal
                                                                            : JsxAttribute::ValueKind::Expression;
      x.value = a.value;
      n.attributes.push_back(std::move(x));
    }
  }
  if (t == "code") {
    n.lang = node.lang;
    n.meta = node.meta;
  }
  n.children.reserve(node.children.size());
  for (const mdast::Node& c : node.children) n.children.push_back(to_node(c));
  return n;
}

std::string closing_tag_for(std::string_view opening) {
  if (opening == "<>") return "</>";
  // `substr(1)` would throw on an empty text, hence the guard; an empty opening ends up as "</>".
  // For `<Card title="x">` the scan stops at the blank and gives "</Card>".
  std::string_view rest = opening.empty() ? opening : opening.substr(1);
  std::size_t e = 0;
  while (e < rest.size() && rest[e] != ' ' && rest[e] != '\t' && rest[e] != '\n' && rest[e] != '\r' &&
         rest[e] != '/' && rest[e] != '>') {
    ++e;
  }
  return "</" + std::string(rest.substr(0, e)) + ">";
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_line_col(std::string_view text) {
  std::size_t run = 0;
  while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') || text[run] == ':')) ++run;
  // Only the leading run of digits and colons is looked at: "12:7-12:9" gives the lead "12:7" and
  // so (12, 7). A second colon, as in "1:2:3", is left in the column part and makes `number`
  // refuse it.
  std::string_view lead = text.substr(0, run);
  std::size_t colon = lead.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum below
    // cannot overflow.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  auto line = number(lead.substr(0, colon));
  auto col = number(lead.substr(colon + 1));
  if (!line || !col) return std::nullopt;
  return std::make_pair(*line, *col);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> find_opener(std::string_view text, std::size_t offset, char ch,
                                                                   const LineIndex& index) {
  offset = std::min(offset, text.size());
  if (offset == 0) return std::nullopt;
  // The line that holds the byte just before the offset.
  std::size_t line_start = offset - 1;
  while (line_start > 0 && text[line_start - 1] != '\n' && text[line_start - 1] != '\r') --line_start;
  if (text[offset - 1] == '\n' || text[offset - 1] == '\r') {
    // The byte before is the break itself: its line ends there.
    line_start = offset - 1;
    while (line_start > 0 && text[line_start - 1] != '\n' && text[line_start - 1] != '\r') --line_start;
  }
  // The comparison sees `i` before it is lowered, so the bytes looked at run from `offset - 1`
  // down to `line_start` inclusive, and the loop also ends properly when `line_start` is 0.
  for (std::size_t i = offset; i-- > line_start;) {
    if (text[i] != ch) continue;
    if (ch == '{' && i > 0 && text[i - 1] == '\\') continue;
    return index.position(i);
  }
  return std::nullopt;
}

// Works through three removals in order. "Unexpected character `<` (U+003C) before name (3:7)"
// first loses " (3:7)", then " `<`", then " (U+003C)", and leaves "Unexpected character before
// name".
std::string plain_parser_message(std::string_view reason) {
  std::string s(reason);
  // 1. A trailing place such as " (3:7)" or " (3:7-3:9)".
  std::size_t open = s.rfind(" (");
  if (open != std::string::npos) {
    std::string_view tail = std::string_view(s).substr(open + 2);
    if (!tail.empty() && tail.back() == ')') {
      std::string_view inner = tail.substr(0, tail.size() - 1);
      // Without a colon the group is not a place, so a message ending in " (12)" keeps it.
      if (!inner.empty() && all_of_class(inner, ":-") && inner.find(':') != std::string_view::npos) s.erase(open);
    }
  }
  // 2. The quoted character or code point after "Unexpected character".
  const std::string_view uc = "Unexpected character";
  for (std::size_t at = s.find(uc); at != std::string::npos; at = s.find(uc, at + uc.size())) {
    std::size_t k = at + uc.size();
    if (s.compare(k, 2, " `") == 0) {
      std::size_t close = s.find('`', k + 2);
      if (close != std::string::npos) s.erase(k, close + 1 - k);
    } else if (s.compare(k, 3, " U+") == 0) {
      std::size_t h = k + 3;
      while (h < s.size() && is_hex(s[h])) ++h;
      if (h - (k + 3) >= 4) s.erase(k, h - k);
    }
  }
  // 3. Every " (U+XXXX)" group.
  for (std::size_t at = s.find(" (U+"); at != std::string::npos; at = s.find(" (U+", at)) {
    std::size_t h = at + 4;
    while (h < s.size() && is_hex(s[h])) ++h;
    if (h - (at + 4) >= 4 && h < s.size() && s[h] == ')') {
      s.erase(at, h + 1 - at);
    } else {
      // Not a code point, so the search moves past it. After an erase `at` stays put instead,
      // because the text that followed has moved up to it.
      at += 4;
    }
  }
  return s;
}

Problem syntax_problem(std::string_view text, const LineIndex& index, const mdast::ParseError& error) {
  using mdast::ErrorKind;
  std::size_t end = trim_breaks(text).size();
  bool at_end = error.kind == ErrorKind::EndOfFileInTag || error.kind == ErrorKind::OpenExpression;
  // These two errors are about text that ran out, so they are placed where the text ends. Another
  // error without an offset falls back to the start of the file.
  std::size_t offset = at_end ? end : error.offset.value_or(0);
  auto [line, col] = index.position(offset);
  // The parser's offset can lie past the character the person has to change, so the problem is
  // moved back to that character when it stands on the same line, and stays at the error's own
  // place otherwise.
  auto opener = [&](char ch) {
    auto p = find_opener(text, error.offset.value_or(0), ch, index);
    return p ? *p : std::make_pair(line, col);
  };
  switch (error.kind) {
    case ErrorKind::UnclosedTag:
      // The fix cuts the last character, the ">", to offer the self-closing form: `<Card a={1}>`
      // becomes `<Card a={1} />`. A shorter tag gives nothing to quote, and the error takes the
      // general message at the end.
      if (error.tag.size() >= 2) {
        auto [l, c] = index.position(error.tag_offset);
        std::string fix = error.tag == "<>" ? std::string("add `</>` after the content")
                                            : "add `" + closing_tag_for(error.tag) + "` after the content, or write `" +
                                                  error.tag.substr(0, error.tag.size() - 1) + " />`";
        return problem(l, c, "syntax", "`" + error.tag + "` is never closed", std::move(fix));
      }
      break;
    case ErrorKind::WrongClosingTag:
      if (!error.tag.empty() && !error.closing.empty()) {
        std::uint64_t opened = index.position(error.tag_offset).first;
        return problem(line, col, "syntax",
                       "`" + error.closing + "` does not close `" + error.tag + "`, which was opened on line " +
                           std::to_string(opened),
                       "write `" + closing_tag_for(error.tag) + "`");
      }
      break;
    case ErrorKind::OpenExpression: {
      // `first_open_brace` knows nothing of strings, so in `{"}"` the quoted brace cancels the
      // opening one and none is left. The problem then stays at the end of the text.
      auto brace = first_open_brace(text);
      auto [l, c] = brace ? index.position(*brace) : std::make_pair(line, col);
      return problem(l, c, "escape-brace", "a `{` here starts an expression that is never closed",
                     "write \\{ for a literal {");
    }
    case ErrorKind::LtBeforeName: {
      auto [l, c] = opener('<');
      if (error.note == mdast::LtNote::Autolink) {
        return problem(l, c, "autolink", "autolinks like <https://example.com> do not work in MDX",
                       "write [text](https://example.com) or the bare address https://example.com");
      }
      if (error.note == mdast::LtNote::Comment) {
        return problem(l, c, "html-comment", "HTML comments do not work in MDX", "write {/* comment */}");
      }
      return problem(l, c, "escape-lt", "a `<` here starts a tag", "write \\< for a literal <");
    }
    case ErrorKind::ClosingTagClosesNothing: {
      auto [l, c] = opener('<');
      return problem(l, c, "syntax", "a closing tag has no opening tag before it", "remove it, or add the opening tag");
    }
    case ErrorKind::EmptyExpression: {
      auto [l, c] = opener('{');
      return problem(l, c, "expression", "an empty {} is not a value", "give a value, or remove the prop");
    }
    case ErrorKind::EndOfFileInTag:
      return problem(line, col, "syntax", "the file ends inside a tag", "finish the tag with `>` or `/>`");
    case ErrorKind::TooDeep:
      return problem(line, col, "depth", plain_parser_message(error.detail));
    case ErrorKind::TooLarge:
      return problem(line, col, "cap", plain_parser_message(error.detail), "split it into smaller files");
    case ErrorKind::Other:
      break;
  }
  std::string message = plain_parser_message(error.detail);
  // The detail may be empty from the start, or hold nothing but a place that the cleaning took
  // away.
  if (message.empty()) message = "this text could not be read here";
  return problem(line, col, "syntax", std::move(message));
}

MdxNode syntax_pass(std::string_view text, std::uint64_t angles, std::vector<Problem>& problems) {
  // 1. The "<" cap, before any reading.
  std::uint64_t count = 0;
  std::uint64_t line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      // Exactly `angles` characters are still allowed; the next one ends the pass before the
      // parser has run.
      if (++count > angles) {
        problems.push_back(problem(line, 1, "cap",
                                   "this file has more than " + std::to_string(angles) + " \"<\" characters",
                                   "split it into smaller files"));
        return empty_root();
      }
    } else if (c == '\n' || (c == '\r' && !(i + 1 < text.size() && text[i + 1] == '\n'))) {
      ++line;
    }
  }
  // 2. Container markers at a line's start, on the long lines only.
  std::vector<std::string_view> lines = line_views(text);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // A marker takes at least one character, so 33 of them cannot fit in a line this short.
    if (char_count(lines[k]) <= 32) continue;
    if (container_markers(lines[k]) >= 33) {
      problems.push_back(problem(k + 1, 1, "depth", "this file nests deeper than 32 levels"));
      return empty_root();
    }
  }
  // 3. Attempts: fewer the longer the text.
  std::string work(text);
  // An empty text counts as one byte, to keep the division below valid.
  std::size_t size = std::max<std::size_t>(1, text.size());
  std::size_t q = 8388608 / size;
  // `t` lies between 3 and 100, and the loop makes up to t + 1 rounds. A text of 100000 bytes
  // gives 8388608 / 100000 = 83, one of 50000 bytes gives 167 and is held to 100, and one of 3 MiB
  // gives 2 and is raised to 3.
  std::size_t t = std::min<std::size_t>(100, q >= 4 ? q : 3);
  bool setext = true;
  for (std::size_t u = 0; u <= t; ++u) {
    ParseOutcome out = parse_mdx(work, mdx_options(setext));
    if (out.kind == ParseOutcome::Kind::Crashed) {
      // Setext headings stay off for all later rounds too, so the crash is not met again at each
      // one.
      setext = false;
      out = parse_mdx(work, mdx_options(false));
      if (out.kind == ParseOutcome::Kind::Crashed) {
        problems.push_back(problem(1, 1, "syntax", "this file could not be read: the parser stopped on it"));
        return empty_root();
      }
    }
    mdast::ParseError error;
    bool failed = out.kind == ParseOutcome::Kind::Failed;
    if (failed) {
      error = std::move(out.error);
    } else {
      // The end-of-file probe: a "<" with no ">" after it near the end.
      std::string_view trimmed = trim_breaks(work);
      std::size_t lt = trimmed.rfind('<');
      if (lt != std::string_view::npos && trimmed.find('>', lt) == std::string_view::npos) {
        // The parser accepted the text, yet it may end inside a tag. A copy with U+FFFD added is
        // read to see whether the "<" fails once something follows it; `work` itself is untouched.
        // If the copy reads well, crashes or fails in another way, the first reading stands.
        std::string probe(trimmed);
        probe += "\xEF\xBF\xBD";
        ParseOutcome p = parse_mdx(probe, mdx_options(setext));
        if (p.kind == ParseOutcome::Kind::Failed &&
            (p.error.kind == mdast::ErrorKind::LtBeforeName || p.error.kind == mdast::ErrorKind::Other ||
             p.error.kind == mdast::ErrorKind::EndOfFileInTag)) {
          failed = true;
          error = mdast::ParseError{};
          error.kind = mdast::ErrorKind::EndOfFileInTag;
          error.offset = trimmed.size();
        }
      }
      // The tree may come from a repaired text: blocks blanked in earlier rounds are missing from
      // it, and `problems` already names them.
      if (!failed) return to_node(*out.tree);
    }
    LineIndex index(work);
    Problem found = syntax_problem(work, index, error);
    // The same problem twice in a row means the last repair did not help, so the loop stops
    // without reporting it again.
    if (!problems.empty() && problems.back() == found) return empty_root();
    std::uint64_t at_line = found.line;
    problems.push_back(std::move(found));
    // Too many nodes is the whole file's matter, as the caps are: once.
    if (u == t || error.kind == mdast::ErrorKind::TooLarge) return empty_root();
    // The block blanked is the one around the reported line, which may be where a tag or brace was
    // opened and not where the parser gave up.
    if (!repair(work, at_line)) return empty_root();
  }
  return empty_root();
}

}  // namespace rez::mdx_check
