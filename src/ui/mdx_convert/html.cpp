/*
 * Cuts raw HTML into tokens in one forward pass. `html_tokens` jumps from `<` to `<`, asks
 * `read_tag` what starts there and wraps the bytes between constructs as Text tokens. `read_tag`
 * decides by the first bytes and leaves element tags to `read_element`. A failed read returns
 * nullopt, and its `<` then falls into the surrounding text. Token texts are views, so the input
 * must outlive them, while names and attribute values are copies.
 */
#include "ui/mdx_convert/html.hpp"

#include "base/text/text.hpp"

namespace rez::mdx_convert {

namespace {

bool html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool name_byte(char c) { return ascii_letter(c) || (c >= '0' && c <= '9') || c == '-'; }

// Returns `s.size()` when only white space is left, so callers check the bound before they read
// the byte.
std::size_t skip_html_space(std::string_view s, std::size_t i) {
  while (i < s.size() && html_space(s[i])) ++i;
  return i;
}

HtmlToken whole_token(HtmlToken::Kind kind, std::string_view text, std::size_t length) {
  HtmlToken t;
  t.kind = kind;
  t.text = text;
  t.length = length;
  return t;
}

// The opening or closing tag at `rest`, its name starting at `i`.
std::optional<HtmlToken> read_element(std::string_view rest, bool closing, std::size_t i) {
  HtmlToken t;
  const std::size_t name_start = i;
  while (i < rest.size() && name_byte(rest[i])) ++i;
  t.name = text::ascii_lower(rest.substr(name_start, i - name_start));
  if (closing) {
    i = skip_html_space(rest, i);
    // A closing tag takes no attributes: `</b >` is read, `</b x>` stays text.
    if (i >= rest.size() || rest[i] != '>') return std::nullopt;
    t.kind = HtmlToken::Kind::CloseTag;
    t.length = i + 1;
    t.text = rest.substr(0, t.length);
    return t;
  }
  t.kind = HtmlToken::Kind::OpenTag;
  for (;;) {
    i = skip_html_space(rest, i);
    if (i >= rest.size()) return std::nullopt;
    // A slash counts only directly before `>`: `<br/>` closes itself, while `<br / >` is no tag at
    // all.
    if (rest[i] == '/') {
      if (i + 1 >= rest.size() || rest[i + 1] != '>') return std::nullopt;
      t.self_closing = true;
      t.length = i + 2;
      break;
    }
    if (rest[i] == '>') {
      t.length = i + 1;
      break;
    }
    const std::size_t attr_start = i;
    while (i < rest.size()) {
      const char c = rest[i];
      if (html_space(c) || c == '"' || c == '\'' || c == '/' || c == '<' || c == '=' || c == '>') break;
      ++i;
    }
    // No name byte was taken, so a quote, `<` or `=` stands where a name must begin. Going on
    // could leave `i` in place and repeat the loop forever.
    if (i == attr_start) return std::nullopt;
    HtmlAttribute attr{std::string(rest.substr(attr_start, i - attr_start)), std::nullopt};
    const std::size_t after_name = i;
    i = skip_html_space(rest, i);
    if (i < rest.size() && rest[i] == '=') {
      i = skip_html_space(rest, i + 1);
      if (i >= rest.size()) return std::nullopt;
      const char q = rest[i];
      if (q == '"' || q == '\'') {
        // Only the same quote ends the value, so `>` inside `alt="a > b"` does not end the tag.
        const std::size_t close = rest.find(q, i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        attr.value = std::string(rest.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        const std::size_t value_start = i;
        while (i < rest.size()) {
          const char c = rest[i];
          // `/` is not in this list, so `<a href=x/>` gets the value `x/` and is not self-closing.
          if (html_space(c) || c == '"' || c == '\'' || c == '<' || c == '=' || c == '>' || c == '`') break;
          ++i;
        }
        if (i == value_start) return std::nullopt;
        attr.value = std::string(rest.substr(value_start, i - value_start));
      }
    } else {
      i = after_name;
    }
    t.attributes.push_back(std::move(attr));
  }
  t.text = rest.substr(0, t.length);
  return t;
}

}  // namespace

std::optional<HtmlToken> read_tag(std::string_view rest) {
  if (rest.empty() || rest[0] != '<') return std::nullopt;
  if (rest.starts_with("<!--")) {
    // The search starts behind the opening, so the dashes of `<!-->` cannot also serve as the
    // comment's end.
    const std::size_t end = rest.find("-->", 4);
    if (end == std::string_view::npos) return whole_token(HtmlToken::Kind::Comment, rest.substr(4), rest.size());
    return whole_token(HtmlToken::Kind::Comment, rest.substr(4, end - 4), end + 3);
  }
  // Must come before the `<!` case, which would stop at the first `>`, even one inside the CDATA
  // content.
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t end = rest.find("]]>");
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 3;
    return whole_token(HtmlToken::Kind::Declaration, rest.substr(0, length), length);
  }
  if (rest.starts_with("<!") || rest.starts_with("<?")) {
    const std::size_t end = rest.find('>');
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    return whole_token(HtmlToken::Kind::Declaration, rest.substr(0, length), length);
  }
  const bool closing = rest.size() > 1 && rest[1] == '/';
  const std::size_t name_start = closing ? 2 : 1;
  if (name_start >= rest.size() || !ascii_letter(rest[name_start])) return std::nullopt;
  return read_element(rest, closing, name_start);
}

std::vector<HtmlToken> html_tokens(std::string_view html) {
  std::vector<HtmlToken> out;
  std::size_t pending = 0;
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i)) {
    auto token = read_tag(html.substr(i));
    if (!token) {
      // `pending` stays where it is, so this `<` becomes part of the next Text token.
      ++i;
      continue;
    }
    if (i > pending) {
      out.push_back(whole_token(HtmlToken::Kind::Text, html.substr(pending, i - pending), i - pending));
      out.back().offset = pending;
    }
    token->offset = i;
    i += token->length;
    pending = i;
    out.push_back(std::move(*token));
  }
  if (pending < html.size()) {
    out.push_back(whole_token(HtmlToken::Kind::Text, html.substr(pending), html.size() - pending));
    out.back().offset = pending;
  }
  return out;
}

// The pointer leads into `attributes` and holds only while that vector lives unchanged.
const HtmlAttribute* find_attribute(const std::vector<HtmlAttribute>& attributes, std::string_view name) {
  for (const auto& a : attributes)
    if (text::ascii_iequals(a.name, name)) return &a;
  return nullptr;
}

std::optional<std::string> href_of(const std::vector<HtmlAttribute>& attributes) {
  const HtmlAttribute* a = find_attribute(attributes, "href");
  if (!a) return std::nullopt;
  return a->value;
}

}  // namespace rez::mdx_convert
