// The shared pieces of the reader: option sets, content texts, character
// references, labels, and the MDX scanners for JSX tags and expressions.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "ui/mdast/mdast.hpp"
#include "ui/mdast/reader.hpp"

namespace rez::mdast {

Options Options::markdown() { return Options{}; }

// Starts from the same defaults as `markdown()`, so an option not named here has the same value in
// both sets. Raw HTML and autolinks go off together with JSX coming on, because all of them begin
// with `<` and MDX gives that character to tags.
Options Options::mdx() {
  Options o;
  o.code_indented = false;
  o.html_flow = false;
  o.html_text = false;
  o.autolink = false;
  o.math_flow = false;
  o.math_text = false;
  o.mdx_esm = true;
  o.mdx_expression_flow = true;
  o.mdx_expression_text = true;
  o.mdx_jsx_flow = true;
  o.mdx_jsx_text = true;
  return o;
}

// Ignores the text and hands back a default-made verdict, so the answer is whatever the member
// initializers of `HookVerdict` say.
HookVerdict accept_esm(std::string_view) { return HookVerdict{}; }

namespace detail {

void fail(ErrorKind kind, std::size_t offset, std::string detail) {
  Failure f;
  f.error.kind = kind;
  f.error.offset = offset;
  f.error.detail = std::move(detail);
  throw f;
}

// Increments before comparing, so the limit itself is still allowed: with `max_nodes` 3 the third
// node passes and the fourth ends the reading. The counter has to be the one shared by the whole
// tree, or each part would get a limit of its own.
void count_node(std::size_t& nodes, const Options& options, std::size_t offset) {
  if (++nodes > options.max_nodes) {
    Failure f;
    f.error.kind = ErrorKind::TooLarge;
    f.error.offset = offset;
    f.error.detail = "the text holds more than " + std::to_string(options.max_nodes) + " parts";
    throw f;
  }
}

// The line feed goes in before the piece is recorded, so `Piece::content` points at the first byte
// of the line and not at the break. Adding "ab" from offset 0 and "cd" from offset 5 gives the
// bytes "ab\ncd" and the pieces {0,0,2} and {3,5,2}. `start` must not exceed `end`, as the length
// is an unsigned difference.
void Content::add_line(std::string_view source, std::size_t start, std::size_t end) {
  if (!pieces.empty()) bytes.push_back('\n');
  pieces.push_back(Piece{bytes.size(), start, end - start});
  bytes.append(source.substr(start, end - start));
}

std::size_t Content::source_of(std::size_t i) const {
  if (pieces.empty()) return 0;
  // Finds the first piece that starts after `i`; the one before it holds `i`. This relies on the
  // pieces being ordered by content index, which `add_line` ensures by appending.
  auto it = std::upper_bound(pieces.begin(), pieces.end(), i,
                             [](std::size_t v, const Piece& p) { return v < p.content; });
  const Piece& p = it == pieces.begin() ? pieces.front() : *(it - 1);
  if (i < p.content) return p.source;
  std::size_t rel = i - p.content;
  // The joining line feed, and an index past the last byte, lie beyond the piece's length and are
  // held to its end. With pieces {0,0,2} and {3,5,2}, index 2 gives offset 2 and index 4 gives 5 +
  // 1 = 6.
  if (rel > p.length) rel = p.length;
  return p.source + rel;
}

std::size_t Content::source_end(std::size_t i) const {
  if (i == 0) return source_of(0);
  // Goes by the last byte inside the span and not by the first one after it. With pieces {0,0,2}
  // and {3,5,2}, `source_end(3)` is 3, while `source_of(3)` is already 5, past whatever the source
  // holds between the two lines.
  return source_of(i - 1) + 1;
}

std::string Tag::abbreviated() const {
  std::string s = closing ? "</" : "<";
  if (name) s += *name;
  s += '>';
  return s;
}

namespace {

bool scan_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Each look goes through `at`, so white space may run over a line end and pull in further lines.
// The -1 at the end of the text is not white space, which stops the loop.
std::size_t skip_ws(Content& t, std::size_t i) {
  while (scan_ws(t.at(i))) ++i;
  return i;
}

// A backquote is named in words because it would break the backquotes that the message puts around
// the character.
std::string quoted_char(int c) {
  if (c < 0) return "the end of the text";
  if (c == '`') return "a backquote";
  std::string s = "`";
  s += static_cast<char>(c);
  s += '`';
  return s;
}

// The end of the text inside a tag, or `kind` at `i`.
[[noreturn]] void tag_fail(Content& t, std::size_t i, ErrorKind kind, std::string detail = {}) {
  // Running out of text wins over the error the caller had in mind, so callers may pass the
  // position of a missing character without testing for the end first.
  if (t.at(i) < 0) fail(ErrorKind::EndOfFileInTag, t.source_end(t.size()));
  fail(kind, t.source_of(i), std::move(detail));
}

// Does the work of `tag_fail` for a `<` that starts no tag name, and builds the `Failure` itself
// because `fail` has no parameter for the note.
[[noreturn]] void lt_fail(Content& t, std::size_t i, LtNote note) {
  if (t.at(i) < 0) fail(ErrorKind::EndOfFileInTag, t.source_end(t.size()));
  Failure f;
  f.error.kind = ErrorKind::LtBeforeName;
  f.error.offset = t.source_of(i);
  f.error.note = note;
  throw f;
}

// A name part: identifier characters and "-" after the first.
std::size_t read_name(Content& t, std::size_t i, std::string& out) {
  // The first character gets no special test here: a digit or "-" would be taken, so callers check
  // it with `id_start` beforehand. The characters are added to `out`, which lets `scan_tag` build
  // "Tabs.Tab" in one string over several calls.
  while (true) {
    int c = t.at(i);
    if (c < 0 || !(id_cont(c) || c == '-')) break;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return i;
}

}  // namespace

// Reads from left to right with one or two indexes: the optional `/`, the name with its members or
// namespace, then attributes until `>` or `/>`. Positions in the returned tag are content indexes,
// while the `start` of an attribute is already a source offset. Any text that does not fit leaves
// through a thrown `Failure`, so a returned tag is complete.
Tag scan_tag(Content& t, std::size_t at, const Hooks& hooks) {
  Tag tag;
  tag.start = at;
  std::size_t i = at + 1;
  int c = t.at(i);
  if (c == '/') {
    tag.closing = true;
    ++i;
    c = t.at(i);
    while (c == ' ' || c == '\t') c = t.at(++i);
  }
  // Covers both `<>` and `</>`; `name` stays empty, which is how a fragment is told from a named
  // tag.
  if (c == '>') {
    tag.end = i + 1;
    return tag;  // fragment
  }
  if (c < 0) fail(ErrorKind::EndOfFileInTag, t.source_end(t.size()));
  // `<!` gets its own note because it is how an HTML comment begins, which a tag scanner cannot
  // read.
  if (!id_start(c)) lt_fail(t, i, c == '!' ? LtNote::Comment : LtNote::None);
  std::string name;
  i = read_name(t, i, name);
  c = t.at(i);
  // Tested before white space is skipped, so the `@` must touch the name, as in `<me@host>`, which
  // is the form of a Markdown mail autolink.
  if (c == '@') lt_fail(t, i, LtNote::Autolink);
  std::size_t j = skip_ws(t, i);
  c = t.at(j);
  // White space around the dots is skipped and not stored, so `<a . b>` has the name "a.b".
  // Members may be chained, but they do not mix with a namespace: in `<a:b.c>` the dot reaches the
  // attribute loop and is refused there.
  if (c == '.') {
    while (c == '.') {
      name.push_back('.');
      j = skip_ws(t, j + 1);
      c = t.at(j);
      if (!id_start(c)) tag_fail(t, j, ErrorKind::Other, "a member name after `.` in `<" + name + "` starts with a letter, `$` or `_`");
      j = read_name(t, j, name);
      j = skip_ws(t, j);
      c = t.at(j);
    }
  } else if (c == ':') {
    name.push_back(':');
    j = skip_ws(t, j + 1);
    c = t.at(j);
    if (!id_start(c)) lt_fail(t, j, (c == '+' || (c >= '/' && c <= '9')) ? LtNote::Autolink : LtNote::None);
    j = read_name(t, j, name);
    j = skip_ws(t, j);
    c = t.at(j);
  }
  tag.name = name;
  i = j;
  // A closing tag ends at its name: attributes and a second `/` are refused before the attribute
  // loop is reached.
  if (tag.closing) {
    if (c == '>') {
      tag.end = i + 1;
      return tag;
    }
    tag_fail(t, i, ErrorKind::Other, "the closing tag `</" + name + "` holds " + quoted_char(c) + " where only `>` may follow its name");
  }
  while (true) {
    i = skip_ws(t, i);
    c = t.at(i);
    if (c == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (c == '/') {
      i = skip_ws(t, i + 1);
      if (t.at(i) != '>') tag_fail(t, i, ErrorKind::Other, "a `/` in the tag `<" + name + "` is followed by " + quoted_char(t.at(i)) + " instead of `>`");
      tag.self_closing = true;
      tag.end = i + 1;
      return tag;
    }
    if (c == '{') {
      Attribute a;
      a.kind = Attribute::Kind::Expression;
      a.start = t.source_of(i);
      // The scanner returns the index just past the `}`, where the loop goes on. A spread has no
      // name, just the text between its braces in `value`.
      i = scan_expression(t, i, ExpressionKind::AttributeSpread, hooks, a.value);
      tag.attributes.push_back(std::move(a));
      continue;
    }
    if (c < 0) fail(ErrorKind::EndOfFileInTag, t.source_end(t.size()));
    if (!id_start(c)) tag_fail(t, i, ErrorKind::Other, "the tag `<" + name + "` holds " + quoted_char(c) + " where an attribute name or the end of the tag belongs");
    Attribute a;
    a.start = t.source_of(i);
    i = read_name(t, i, a.name);
    // Unlike in the tag name, no white space is skipped around this `:`, so the local name must
    // follow directly.
    if (t.at(i) == ':') {
      a.name.push_back(':');
      ++i;
      if (!id_start(t.at(i))) tag_fail(t, i, ErrorKind::Other, "the attribute `" + a.name + "` needs a local name after `:`");
      i = read_name(t, i, a.name);
    }
    // Looks ahead with `k` and leaves `i` right after the name. When no `=` follows, as for `b` in
    // `<a b c>`, the check further down still sees the character that touches the name.
    std::size_t k = skip_ws(t, i);
    if (t.at(k) == '=') {
      k = skip_ws(t, k + 1);
      c = t.at(k);
      if (c == '"' || c == '\'') {
        int q = c;
        std::size_t v = k + 1;
        // Looks for the same quote character and knows no backslash escapes, so the value "a\"
        // ends at its second quote. The value may span lines, since `at` fetches more text when it
        // needs to.
        while (true) {
          int d = t.at(v);
          if (d < 0) fail(ErrorKind::EndOfFileInTag, t.source_end(t.size()));
          if (d == q) break;
          ++v;
        }
        a.value_kind = Attribute::ValueKind::Literal;
        // The view is taken after the closing quote is found, because `at` may have grown `bytes`
        // and moved its storage. Character references are decoded; backslashes stay as they are.
        a.value = unescape(std::string_view(t.bytes).substr(k + 1, v - k - 1), false);
        i = v + 1;
      } else if (c == '{') {
        a.value_kind = Attribute::ValueKind::Expression;
        i = scan_expression(t, k, ExpressionKind::AttributeValue, hooks, a.value);
      } else {
        tag_fail(t, k, ErrorKind::Other, "the value of `" + a.name + "` on `<" + name + "` goes in quotes or braces");
      }
      c = t.at(i);
      // Something must separate a value from the next name, so `<a b="x"c>` is refused. The end of
      // the text is let through because the next round of the loop reports it as an unfinished
      // tag.
      if (!(scan_ws(c) || c == '/' || c == '>' || c == '{' || c < 0)) {
        tag_fail(t, i, ErrorKind::Other, "the tag `<" + name + "` holds " + quoted_char(c) + " right after the value of `" + a.name + "`");
      }
    } else {
      c = t.at(i);
      if (!(scan_ws(c) || c == '/' || c == '>' || c == '{' || c < 0)) {
        tag_fail(t, i, ErrorKind::Other, "the attribute name `" + a.name + "` on `<" + name + "` holds " + quoted_char(c));
      }
    }
    tag.attributes.push_back(std::move(a));
  }
}

std::size_t scan_expression(Content& t, std::size_t at, ExpressionKind kind, const Hooks& hooks,
                            std::string& value) {
  // Counts the braces opened inside the expression, without the outer one. In `{a{b}c}` the depth
  // goes to 1 at index 2 and back to 0 at index 4; the brace at 6 finds depth 0, so the hook sees
  // `a{b}c` and the result is 7.
  std::size_t depth = 0;
  std::size_t i = at + 1;
  while (true) {
    // Runs of ordinary bytes in one step.
    if (i < t.size()) {
      // The pointers are taken anew in each round, since the `at` call below may add a line and
      // move the bytes. If no brace is left, `i` lands on the size and `at` asks for that line.
      const char* p = t.bytes.data() + i;
      const char* e = t.bytes.data() + t.size();
      while (p < e && *p != '{' && *p != '}') ++p;
      i = static_cast<std::size_t>(p - t.bytes.data());
    }
    int c = t.at(i);
    // Reports the opening brace and not the end of the text, so the message points to the
    // expression that was left open.
    if (c < 0) fail(ErrorKind::OpenExpression, t.source_of(at));
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) {
        --depth;
      } else {
        std::string_view inner = std::string_view(t.bytes).substr(at + 1, i - at - 1);
        HookVerdict v;
        if (hooks.expression) v = hooks.expression(inner, kind);
        if (v.answer == HookAnswer::Ok) {
          // Copied out, because `inner` is a view into bytes that later reading may move.
          value.assign(inner);
          return i + 1;
        }
        if (v.answer == HookAnswer::Error) {
          Failure f;
          f.error.kind = static_cast<ErrorKind>(v.failure);
          // The hook's offset counts from the character after `{`. It is held to the length of the
          // text judged, so the reported position never goes past the closing brace.
          f.error.offset = t.source_of(at + 1 + std::min(v.offset, inner.size()));
          throw f;
        }
        // NotYet: this brace is part of the expression; read on.
      }
    }
    ++i;
  }
}

// --- character references ------------------------------------------------

namespace {

struct NamedEntity {
  const char* name;
  std::uint32_t cp;
  std::uint32_t cp2;  // 0 for the one-character references
};

// `find_entity` searches this table by halves, so the entries must stay sorted by the bytes of
// their names, capitals before small letters.
constexpr NamedEntity kEntities[] = {
#include "ui/mdast/entities.inc"
};

// Takes the name without `&` and `;`. `lower_bound` gives the first entry not less than the name,
// which may be a different one, hence the test for equality. Case counts.
const NamedEntity* find_entity(std::string_view name) {
  auto b = std::begin(kEntities);
  auto e = std::end(kEntities);
  auto it = std::lower_bound(b, e, name, [](const NamedEntity& n, std::string_view v) { return std::string_view(n.name) < v; });
  if (it != e && std::string_view(it->name) == name) return it;
  return nullptr;
}

bool is_hex(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
  // Zero, surrogates and values past the Unicode range become U+FFFD, so a numeric reference
  // cannot put invalid UTF-8 or a zero byte into the output.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Writes to `out` only once the whole reference is known to be good, so on a result of 0 the
// caller can copy the `&` as plain text. For `&#65;` it adds "A" and returns 5.
std::size_t decode_reference(std::string_view s, std::string& out) {
  if (s.size() < 3 || s[0] != '&') return 0;
  if (s[1] == '#') {
    std::size_t i = 2;
    bool hex = false;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      hex = true;
      ++i;
    }
    std::size_t digits_start = i;
    std::uint32_t cp = 0;
    // The limits keep `cp` far from overflowing its 32 bits: at most 0xFFFFFF or 9999999. One
    // digit more is not cut off; it stands where the `;` should be, and the whole is no reference.
    std::size_t max_digits = hex ? 6 : 7;
    while (i < s.size() && i - digits_start < max_digits &&
           (hex ? is_hex(s[i]) : (s[i] >= '0' && s[i] <= '9'))) {
      int c = s[i];
      // Setting bit 0x20 turns a capital hex digit into its small form, so "F" and "f" both give
      // 15.
      int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      ++i;
    }
    if (i == digits_start || i >= s.size() || s[i] != ';') return 0;
    append_utf8(out, cp);
    return i + 1;
  }
  std::size_t i = 1;
  while (i < s.size() && i <= 32 && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= '0' && s[i] <= '9'))) ++i;
  // Refuses an empty name, a name longer than the 32 characters the loop accepts, and one without
  // its `;`.
  if (i == 1 || i >= s.size() || s[i] != ';') return 0;
  const NamedEntity* e = find_entity(s.substr(1, i - 1));
  if (!e) return 0;
  append_utf8(out, e->cp);
  if (e->cp2 != 0) append_utf8(out, e->cp2);
  return i + 1;
}

// Makes a single pass, so what a reference yields is not decoded again: `&#38;lt;` becomes `&lt;`
// and stays so. A backslash before anything but ASCII punctuation, or at the very end, is kept.
std::string unescape(std::string_view s, bool escapes) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (escapes && c == '\\' && i + 1 < s.size() && ascii_punct(static_cast<unsigned char>(s[i + 1]))) {
      out.push_back(s[i + 1]);
      i += 2;
    } else if (c == '&') {
      std::size_t n = decode_reference(s.substr(i), out);
      if (n == 0) {
        out.push_back(c);
        ++i;
      } else {
        i += n;
      }
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string normalize_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  bool space = false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Notes that a space is due without writing it. It is written just before the next visible
      // character, so trailing white space vanishes, and leading white space is never noted
      // because `out` is still empty. "  Foo \n BAR " becomes "foo bar".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if (c == 0xC3 && i + 1 < label.size()) {
      // Latin-1 capitals À-Þ (but ×) fold to their small letters.
      unsigned char d = static_cast<unsigned char>(label[i + 1]);
      // In this block a small letter lies 0x20 above its capital: À is C3 80 and à is C3 A0. The
      // second byte 0x97 is the multiplication sign, which has no small form.
      if (d >= 0x80 && d <= 0x9E && d != 0x97) d = static_cast<unsigned char>(d + 0x20);
      out.push_back(static_cast<char>(c));
      out.push_back(static_cast<char>(d));
      ++i;
    } else if (c == 0xCE && i + 1 < label.size()) {
      // Greek capitals Α-Ο fold to α-ο; Π-Ω (0xCF block) below.
      unsigned char d = static_cast<unsigned char>(label[i + 1]);
      if (d >= 0x91 && d <= 0x9F) {
        out.push_back(static_cast<char>(0xCE));
        out.push_back(static_cast<char>(d + 0x20));
      } else if (d >= 0xA0 && d <= 0xA9) {
        // From Π on, the small letters fall into the next lead byte: Π is CE A0 and π is CF 80, so
        // the second byte goes down by 0x20 while the first goes up by one.
        out.push_back(static_cast<char>(0xCF));
        out.push_back(static_cast<char>(d - 0x20));
      } else {
        out.push_back(static_cast<char>(c));
        out.push_back(static_cast<char>(d));
      }
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Compares bytes, so `id` must have the same normalized form as the stored identifiers, and the
// list must be sorted before the first lookup.
bool Definitions::has_link(std::string_view id) const { return std::binary_search(links.begin(), links.end(), id); }
bool Definitions::has_footnote(std::string_view id) const {
  return std::binary_search(footnotes.begin(), footnotes.end(), id);
}

}  // namespace detail
}  // namespace rez::mdast
