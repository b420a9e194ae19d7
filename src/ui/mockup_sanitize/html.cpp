/*
 * Reads HTML in one pass and writes fresh markup from the names and values it recognised, never
 * copying a tag as written. sanitize_html moves a cursor from '<' to '<', sends the text between
 * through write_text, and passes each attribute of an allowed start tag to filter_attribute. That
 * decodes the value, checks the lists below, applies a rule for the attribute's name and quotes
 * the result anew; style values go on through rebuild_style to the CSS checks. A stack of open
 * elements keeps the output's end tags matched. Names are lowercased before lookup, so the lists
 * hold lowercase names.
 */
#include <algorithm>
#include <array>
#include <vector>

#include "base/text/text.hpp"
#include "ui/mockup_sanitize/sanitize.hpp"

namespace rez::mockup_sanitize {

namespace {

// An element on neither this list nor the SVG one loses its tags but keeps its content:
// "<custom-el>kept text</custom-el>" leaves "kept text".
constexpr std::array<std::string_view, 81> kHtmlElements = {
    "a",       "abbr",   "address", "article",  "aside",  "b",      "bdi",      "bdo",    "blockquote", "br",
    "button",  "caption", "cite",   "code",     "col",    "colgroup", "dd",     "del",    "details",    "dfn",
    "div",     "dl",     "dt",      "em",       "fieldset", "figcaption", "figure", "footer", "h1",     "h2",
    "h3",      "h4",     "h5",      "h6",       "header", "hgroup", "hr",       "i",      "img",        "input",
    "ins",     "kbd",    "label",   "legend",   "li",     "main",   "mark",     "menu",   "meter",      "nav",
    "ol",      "optgroup", "option", "output",  "p",      "pre",    "progress", "q",      "s",          "samp",
    "section", "select", "small",   "span",     "strong", "sub",    "summary",  "sup",    "table",      "tbody",
    "td",      "textarea", "tfoot", "th",       "thead",  "time",   "tr",       "u",      "ul",         "var",
    "wbr"};
constexpr std::array<std::string_view, 20> kSvgElements = {
    "svg",  "g",    "path", "circle",         "ellipse",        "line", "polyline", "polygon", "rect",  "text",
    "tspan", "defs", "lineargradient", "radialgradient", "stop", "clippath", "symbol", "use", "title", "desc"};
// These lose their content as well as their tags. sanitize_html tests this list before the allowed
// one.
constexpr std::array<std::string_view, 18> kDropWithContent = {
    "script",   "style",    "iframe", "frameset",  "object",        "applet", "template", "noscript", "noembed",
    "noframes", "xmp",      "plaintext", "foreignobject", "math", "audio", "video", "canvas", "head"};
// Written without an end tag and never put on the open stack.
constexpr std::array<std::string_view, 6> kVoid = {"br", "col", "hr", "img", "input", "wbr"};
constexpr std::array<std::string_view, 9> kGlobalAttrs = {"class", "id",     "title", "role",    "lang",
                                                          "dir",   "hidden", "style", "tabindex"};
// Consulted only for elements in kSvgElements, so width passes on a rect but not on a div; img has
// its own row in kElementAttrs.
constexpr std::array<std::string_view, 53> kSvgAttrs = {
    "viewbox",      "width",       "height",          "fill",          "stroke",           "stroke-width",
    "stroke-linecap", "stroke-linejoin", "stroke-dasharray", "stroke-dashoffset", "stroke-opacity", "stroke-miterlimit",
    "fill-opacity", "fill-rule",   "clip-rule",       "opacity",       "transform",        "d",
    "cx",           "cy",          "r",               "rx",            "ry",               "x",
    "y",            "x1",          "x2",              "y1",            "y2",               "points",
    "offset",       "stop-color",  "stop-opacity",    "gradientunits", "gradienttransform", "preserveaspectratio",
    "font-size",    "font-family", "font-weight",     "text-anchor",   "dominant-baseline", "clip-path",
    "href",         "focusable",   "dx",              "dy",            "fx",               "fy",
    "clippathunits", "vector-effect", "color",        "display",       "visibility"};
constexpr std::array<std::string_view, 18> kInputTypes = {
    "text", "checkbox", "radio", "range", "number", "email", "password", "search",   "tel",
    "url",  "date",     "time",  "datetime-local", "month", "week", "color", "button", "hidden"};
// Matters only when the value is empty: the attribute is then written as its bare name. With a
// value it is written in full, as in disabled="disabled".
constexpr std::array<std::string_view, 8> kBooleanAttrs = {"open",     "hidden",   "checked",  "disabled",
                                                           "readonly", "multiple", "selected", "reversed"};
constexpr std::array<std::string_view, 5> kPaintAttrs = {"fill", "stroke", "color", "display", "clip-path"};

struct ElementAttrs {
  std::string_view element;
  std::initializer_list<std::string_view> names;
};
// Attributes allowed on one element beyond the global ones. listed_for stops at the first row for
// an element, so each element needs all its names in a single row.
const ElementAttrs kElementAttrs[] = {
    {"a", {"href"}},
    {"img", {"src", "alt", "width", "height"}},
    {"input", {"type", "value", "checked", "disabled", "placeholder", "min", "max", "step", "readonly", "size",
               "maxlength"}},
    {"button", {"disabled", "type"}},
    {"label", {"for"}},
    {"td", {"colspan", "rowspan", "scope", "headers"}},
    {"th", {"colspan", "rowspan", "scope", "headers"}},
    {"ol", {"start", "reversed"}},
    {"li", {"value"}},
    {"select", {"disabled", "multiple", "size"}},
    {"option", {"selected", "value", "disabled", "label"}},
    {"optgroup", {"disabled", "label"}},
    {"textarea", {"rows", "cols", "placeholder", "disabled", "readonly"}},
    {"progress", {"value", "max"}},
    {"meter", {"value", "min", "max", "low", "high", "optimum"}},
    {"time", {"datetime"}},
    {"details", {"open"}},
    {"col", {"span"}},
    {"fieldset", {"disabled"}},
    {"output", {"for"}},
};

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_svg_element(std::string_view name) { return in_list(kSvgElements, name); }

bool listed_for(std::string_view element, std::string_view name) {
  for (const auto& row : kElementAttrs)
    if (row.element == element) return std::find(row.names.begin(), row.names.end(), name) != row.names.end();
  return false;
}

// Both prefixes are five characters long, hence the + 5. The caps of 40 and 60 count the prefix.
// Digits are allowed after "data-" but not after "aria-".
bool aria_or_data(std::string_view n) {
  if (n.starts_with("aria-") && n.size() <= 40)
    return std::all_of(n.begin() + 5, n.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
  if (n.starts_with("data-") && n.size() <= 60)
    return std::all_of(n.begin() + 5, n.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  return false;
}

// HTML lowercases nothing for the reader of this output, so SVG's mixed-case names are put back
// here. Other names return the argument's own view, which lives no longer than the caller's
// string.
std::string_view svg_attr_spelling(std::string_view n) {
  if (n == "viewbox") return "viewBox";
  if (n == "gradientunits") return "gradientUnits";
  if (n == "clippathunits") return "clipPathUnits";
  if (n == "gradienttransform") return "gradientTransform";
  if (n == "preserveaspectratio") return "preserveAspectRatio";
  return n;
}

// Matching is exact, including case: "Tab" is known and "tab" is not. An unknown name makes
// decode_references give up on the whole value.
std::optional<char32_t> named_reference(std::string_view r) {
  struct Ref {
    std::string_view name;
    char32_t c;
  };
  static constexpr Ref kRefs[] = {{"lt", '<'},      {"gt", '>'},      {"amp", '&'},       {"sol", '/'},
                                  {"num", '#'},     {"Tab", '\t'},    {"quot", '"'},      {"apos", '\''},
                                  {"nbsp", 0xA0},   {"lpar", '('},    {"rpar", ')'},      {"bsol", '\\'},
                                  {"semi", ';'},    {"colon", ':'},   {"comma", ','},     {"percnt", '%'},
                                  {"NewLine", '\n'}};
  for (const auto& ref : kRefs)
    if (ref.name == r) return ref.c;
  return std::nullopt;
}

std::optional<char32_t> numeric_reference(std::string_view r) {
  // r follows '#'.
  bool hex = false;
  if (!r.empty() && (r.front() == 'x' || r.front() == 'X')) {
    hex = true;
    r.remove_prefix(1);
  }
  if (!r.empty() && r.front() == '+') r.remove_prefix(1);
  if (r.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : r) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    // Checked after each digit, so v is at most 0xFFFFFFFF before the next step and v * 16 + 15
    // cannot overflow 64 bits. For "x41" v goes 4, then 4 * 16 + 1 = 65, which is "A".
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

// All or nothing: one '&' that does not begin a known reference gives none, and filter_attribute
// then drops the attribute. title="a & b" is lost this way.
std::optional<std::string> decode_references(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      out.push_back(raw[i++]);
      continue;
    }
    const auto semi = raw.find(';', i + 1);
    // At most 12 characters may stand between '&' and the next ';'.
    if (semi == std::string_view::npos || semi - i - 1 > 12) return std::nullopt;
    const auto body = raw.substr(i + 1, semi - i - 1);
    std::optional<char32_t> c = !body.empty() && body.front() == '#' ? numeric_reference(body.substr(1))
                                                                     : named_reference(body);
    if (!c) return std::nullopt;
    text::append_utf8(out, *c);
    i = semi + 1;
  }
  return out;
}

// The caller puts the result between double quotes, so a single quote can stay as it is.
std::string escape_attr_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c != '\0') out.push_back(c);
  }
  return out;
}

// Capitals fail here, so the caller lowercases the name first.
bool is_css_property(std::string_view p) {
  return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Splits the value at each ';' outside quotes and parentheses, then rebuilds it from the
// declarations that pass. "a:b(;);c:d" splits once and comes out as "a: b(;); c: d".
std::optional<std::string> rebuild_style(std::string_view v) {
  std::vector<std::string_view> decls;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quote) {
      // Skips the escaped character, so an escaped quote does not close the string.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (c == ';' && depth < 1) {
      // The test is depth < 1 rather than == 0, so an unmatched ')' that takes depth below zero
      // does not stop later splits.
      decls.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last declaration needs no ';' after it.
  decls.push_back(v.substr(start));
  std::string out;
  for (auto d : decls) {
    d = text::trim(d);
    if (d.empty()) continue;
    // Only the first colon separates name from value, so a value such as url(data:image/png,x)
    // stays whole.
    const auto colon = d.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string prop = text::ascii_lower(text::trim(d.substr(0, colon)));
    const auto value = text::trim(d.substr(colon + 1));
    // A refused declaration is dropped alone and its neighbours stay: "color: red; background:
    // url(img.png)" leaves "color: red".
    if (!is_css_property(prop) || value.empty() || !style_value_is_safe(value)) continue;
    if (!out.empty()) out += "; ";
    out += prop;
    out += ": ";
    out += value;
  }
  // With nothing kept the caller drops the attribute instead of writing an empty style.
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_space_html(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_name_char_html(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
         c == '_';
}
bool is_letter_html(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lowered_html(std::string_view s) { return text::ascii_lower(s); }

// raw is a view into sanitize_html's input, still undecoded, so that input must outlive it. name
// is a lowercased copy and owns its text.
struct Attr {
  std::string name;
  std::string_view raw;
};

}  // namespace

// Built on the first call and shared afterwards. The views point at string literals, so they stay
// valid for the whole program.
const std::unordered_set<std::string_view>& allowed_elements() {
  static const std::unordered_set<std::string_view> set = [] {
    std::unordered_set<std::string_view> s(kHtmlElements.begin(), kHtmlElements.end());
    s.insert(kSvgElements.begin(), kSvgElements.end());
    return s;
  }();
  return set;
}

std::string_view svg_tag_name(std::string_view n) {
  if (n == "clippath") return "clipPath";
  if (n == "lineargradient") return "linearGradient";
  if (n == "radialgradient") return "radialGradient";
  return n;
}

// The prefix is compared in lowercase, but the payload is read from the original value.
// Lowercasing ASCII does not change the length, so the prefix size fits both.
bool is_inline_image(std::string_view value) {
  const std::string v = text::ascii_lower(value);
  for (std::string_view prefix :
       {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/gif;base64,", "data:image/webp;base64,"}) {
    if (!std::string_view(v).starts_with(prefix)) continue;
    return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(prefix.size()), value.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
             c == '=';
    });
  }
  return false;
}

// '&' passes unchanged because text is not decoded here; a reference in the input stays the same
// reference in the output.
void write_text(std::string_view t, std::string& out) {
  for (char c : t) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c != '\0') out.push_back(c);
  }
}

// element and name must already be lowercase, and raw is the value as written in the input. The
// checks run on the decoded value, so a reference cannot hide a character from them.
std::optional<std::string> filter_attribute(std::string_view element, std::string_view name, std::string_view raw) {
  // Refused before the allow-lists are looked at. The colon test covers xlink:href, so a use
  // element needs a plain href.
  if ((name.size() >= 2 && name.starts_with("on")) || name.find(':') != std::string_view::npos) return std::nullopt;
  auto decoded = decode_references(raw);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  const bool svg = is_svg_element(element);
  if (!(in_list(kGlobalAttrs, name) || (svg && in_list(kSvgAttrs, name)) || listed_for(element, name) ||
        aria_or_data(name)))
    return std::nullopt;
  std::string value = std::move(*decoded);
  if (name == "src") {
    if (element != "img" || !is_inline_image(value)) return std::nullopt;
  } else if (name == "href") {
    if (!is_fragment_ref(value)) return std::nullopt;
  } else if (name == "type" && element == "button") {
    // The given type is replaced whatever it was, so a button never submits a form.
    value = "button";
  } else if (name == "type" && element == "input") {
    value = text::ascii_lower(value);
    // The lowercased value is also what gets written: "Email" becomes "email". "SUBMIT" is not
    // listed, so the input stays but loses its type.
    if (!in_list(kInputTypes, value)) return std::nullopt;
  } else if (name == "style") {
    auto rebuilt = rebuild_style(value);
    if (!rebuilt) return std::nullopt;
    value = std::move(*rebuilt);
  } else if (name == "tabindex") {
    // Positive values would change the page's focus order.
    if (value != "0" && value != "-1") return std::nullopt;
  } else {
    // The lowercase copy serves the tests only; the value written keeps its case.
    const std::string lower = text::ascii_lower(value);
    const bool paint = in_list(kPaintAttrs, name) || name == "stop-color" || name == "visibility";
    if (paint && lower.find("url") != std::string::npos) {
      // Tested on the value as written, and is_fragment_url knows only a lowercase "url(". So
      // fill="url(#g)" stays, while "URL(#g)" and "url(x.svg#g)" are dropped.
      if (!is_fragment_url(value)) return std::nullopt;
    } else {
      // Whitespace is removed before the comparison, so "java script:" and " JavaScript:x" are
      // both refused.
      std::string compact;
      for (char c : lower)
        if (!is_space_html(c) && c != '\v') compact.push_back(c);
      if (std::string_view(compact).starts_with("javascript:")) return std::nullopt;
    }
  }
  if (value.empty() && in_list(kBooleanAttrs, name)) return std::string(name);
  std::string out(svg ? svg_attr_spelling(name) : name);
  out += "=\"";
  out += escape_attr_value(value);
  out.push_back('"');
  return out;
}

// Each turn of the loop handles one text run and the markup after it, then moves pos past both.
// Unclosed constructs run to the end of the input, so every input ends normally.
std::string sanitize_html(std::string_view in, std::size_t limit) {
  std::string out;
  out.reserve(std::min(limit, in.size()));
  std::vector<std::string> open;
  std::string lowered_input;  // made once, when a dropped element needs its end searched
  std::size_t pos = 0;  // start of the pending text run
  // Reused for each tag. It holds a tag's first 64 attributes; later ones are read past but not
  // stored.
  std::vector<Attr> attrs;
  while (pos <= in.size()) {
    // Looked at once per turn, before writing. With limit 2, "abc<b>def" still writes "abc<b>" in
    // the first turn, stops in the second and gets its "</b>" at the end.
    if (out.size() > limit) break;
    const auto lt = in.find('<', pos);
    if (lt == std::string_view::npos) {
      write_text(in.substr(pos), out);
      break;
    }
    write_text(in.substr(pos, lt - pos), out);
    const auto rest = in.substr(lt);
    if (rest.starts_with("<!--")) {
      const auto end = in.find("-->", lt + 4);
      pos = end == std::string_view::npos ? in.size() : end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const auto end = in.find("]]>", lt + 9);
      pos = end == std::string_view::npos ? in.size() : end + 3;
      continue;
    }
    // Must come after the comment and CDATA tests: both also start with "<!" but may contain a '>'
    // before their real end.
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      const auto end = in.find('>', lt + 2);
      pos = end == std::string_view::npos ? in.size() : end + 1;
      continue;
    }
    std::size_t i = lt + 1;
    const bool end_tag = i < in.size() && in[i] == '/';
    if (end_tag) ++i;
    const std::size_t name_start = i;
    while (i < in.size() && is_name_char_html(in[i])) ++i;
    // Without a letter after it the '<' is plain text. Scanning resumes at the next character, so
    // "x</ y" becomes "x&lt;/ y".
    if (i == name_start || !is_letter_html(in[name_start])) {
      out += "&lt;";
      pos = lt + 1;
      continue;
    }
    const std::string name = lowered_html(in.substr(name_start, i - name_start));
    attrs.clear();
    bool self_closing = false;
    // Remembers whether '/' was the last thing before '>'. An attribute resets it, and a space
    // after the slash replaces it.
    char last_sep = 0;
    while (i < in.size() && in[i] != '>') {
      const char c = in[i];
      if (is_space_html(c) || c == '/') {
        last_sep = c;
        ++i;
        continue;
      }
      last_sep = 0;
      const std::size_t an = i;
      while (i < in.size() && !is_space_html(in[i]) && in[i] != '/' && in[i] != '=' && in[i] != '>') ++i;
      // Without this step i would not move and the loop would not end.
      if (i == an) {  // a '=' with no name before it
        ++i;
        continue;
      }
      std::string attr_name = lowered_html(in.substr(an, i - an));
      std::size_t j = i;
      while (j < in.size() && is_space_html(in[j])) ++j;
      std::string_view value;
      if (j < in.size() && in[j] == '=') {
        ++j;
        while (j < in.size() && is_space_html(in[j])) ++j;
        if (j < in.size() && (in[j] == '"' || in[j] == '\'')) {
          const char q = in[j];
          // Everything up to the matching quote is value, including '>' and spaces. An unclosed
          // quote takes the rest of the input.
          const auto close = in.find(q, j + 1);
          const std::size_t stop = close == std::string_view::npos ? in.size() : close;
          value = in.substr(j + 1, stop - j - 1);
          i = close == std::string_view::npos ? in.size() : close + 1;
        } else {
          const std::size_t vs = j;
          while (j < in.size() && !is_space_html(in[j]) && in[j] != '>') ++j;
          value = in.substr(vs, j - vs);
          i = j;
        }
      }
      // Without '=' the next item starts where the name ended.
      if (attrs.size() < 64 && !attr_name.empty()) attrs.push_back(Attr{std::move(attr_name), value});
    }
    self_closing = last_sep == '/';
    // A tag cut off by the end of the input is still treated as complete: "<div class=a" gives a
    // full div.
    pos = i < in.size() ? i + 1 : in.size();

    if (!end_tag && in_list(kDropWithContent, name)) {
      if (lowered_input.empty()) lowered_input = text::ascii_lower(in);
      // Offsets in the lowercased copy match those in the input. The name is matched as a prefix,
      // so "</scripts>" also ends a script; with no end found, the rest of the input is dropped.
      const auto close = lowered_input.find("</" + name, pos);
      const auto gt = close == std::string::npos ? std::string::npos : lowered_input.find('>', close);
      pos = gt == std::string::npos ? in.size() : gt + 1;
      if (pos >= in.size()) break;
      continue;
    }
    if (end_tag) {
      // Looks from the innermost open element outwards, then closes everything down to the match.
      // For "<b><i>x</b>" it writes "</i></b>". An end tag with no match writes nothing.
      for (std::size_t k = open.size(); k-- > 0;) {
        if (open[k] != name) continue;
        while (open.size() > k) {
          out += "</";
          out += svg_tag_name(open.back());
          out.push_back('>');
          open.pop_back();
        }
        break;
      }
    } else if (allowed_elements().contains(name)) {
      std::vector<std::string> kept;
      for (const auto& a : attrs)
        if (auto t = filter_attribute(name, a.name, a.raw)) kept.push_back(std::move(*t));
      const bool has_href = std::any_of(kept.begin(), kept.end(), [](const std::string& t) {
        return t.size() > 4 && t.starts_with("href=");
      });
      // A use element without a kept href refers to nothing, so its tag is left out.
      if (name != "use" || has_href) {
        out.push_back('<');
        out += svg_tag_name(name);
        for (const auto& t : kept) {
          out.push_back(' ');
          out += t;
        }
        if (in_list(kVoid, name)) {
          out.push_back('>');
        } else if (self_closing && is_svg_element(name)) {
          // Only SVG elements honour the slash: "<circle/>" gets its end tag at once, while
          // "<div/>in" stays open and becomes "<div>in</div>".
          out += "></";
          out += svg_tag_name(name);
          out.push_back('>');
        } else {
          out.push_back('>');
          // Elements opened beyond 256 levels are written but not tracked, so no end tag is
          // written for them.
          if (open.size() < 256) open.push_back(name);
        }
      }
    }
    if (pos >= in.size()) break;
  }
  // Also runs after the size limit stopped the loop, closing the innermost element first.
  while (!open.empty()) {
    out += "</";
    out += svg_tag_name(open.back());
    out.push_back('>');
    open.pop_back();
  }
  return out;
}

}  // namespace rez::mockup_sanitize
