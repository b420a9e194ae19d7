/*
 * Reads the YAML at the head of a document into a JSON object and checks its keys against the
 * contract. The check first scans the raw text for anchors and aliases, because the reader would
 * turn an alias into a plain "not valid YAML". The reader then follows libyaml's events with a
 * stack of open lists and mappings, typing unquoted values on the way. A mapping is stored in the
 * checker before its keys are checked, so it is kept even when a key has the wrong type.
 */
#include "ui/mdx_check/frontmatter.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {

namespace {

// The most lists and mappings that may be open at once; opening a 65th makes the reader give up.
constexpr std::size_t kYamlDepth = 64;

bool anchor_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

bool one_of_fm(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Nothing left to read counts as no digits, so a lone `-` is not taken for a number.
bool yaml_digits(std::string_view s, std::size_t from, bool (*ok)(char)) {
  if (from >= s.size()) return false;
  for (std::size_t i = from; i < s.size(); ++i)
    if (!ok(s[i])) return false;
  return true;
}

// A plain scalar typed as YAML's core schema types it.
json::Value plain_scalar(std::string_view s) {
  // A key with nothing after it, such as `owner:`, arrives as an empty text and becomes null. This
  // test must stay first, since the code below reads s[0].
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const auto dec = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t sign = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (yaml_digits(s, sign, dec)) {
    std::string_view digits = s.substr(sign);
    // A negative number is parsed with its sign. Otherwise the sign is skipped, because
    // std::from_chars does not accept a `+`. `-0` is stored as the unsigned 0, the same value as
    // `0`.
    if (s[0] == '-') {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return v == 0 ? json::Value(std::uint64_t{0}) : json::Value(v);
    } else {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && p == digits.data() + digits.size()) return v;
    }
    // Whole numbers outside 64 bits become a double: 18446744073709551616 is one more than
    // std::uint64_t can hold.
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  // `0x1F` gives 31 and `0o17` gives 15; a sign in front is not accepted. A value too large for 64
  // bits falls through, fails the number scan at the `x` or `o`, and stays text.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const bool is_hex = s[1] == 'x';
    // The two lambdas have different types; the unary plus turns both into plain function pointers
    // so that the conditional has one type.
    if (yaml_digits(s, 2, is_hex ? +hex : +oct)) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, is_hex ? 16 : 8);
      if (ec == std::errc() && p == s.data() + s.size()) return v;
    }
  }
  const std::string_view rest = s.substr(sign);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN")
    return nullptr;  // no JSON number for these
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = sign;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && dec(s[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && dec(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the dot is enough: `1.` and `.5` are numbers, a lone `.` is text.
  // An exponent needs a digit of its own, so `1e` is text as well.
  bool ok = int_digits > 0 || (dot && frac_digits > 0);
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && dec(s[i])) ++i, ++exp_digits;
    ok = exp_digits > 0;
  }
  if (ok && i == s.size()) {
    const double d = std::strtod(std::string(s).c_str(), nullptr);
    // A number such as `1e999` overflows to infinity, which JSON cannot write, so it becomes null
    // like `.inf`.
    return std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
  }
  return std::string(s);
}

// libyaml's parser, freed when the reading ends.
struct YamlParser {
  yaml_parser_t p;
  bool ready = false;
  YamlParser() { ready = yaml_parser_initialize(&p) == 1; }
  ~YamlParser() {
    if (ready) yaml_parser_delete(&p);
  }
};
struct YamlEvent {
  yaml_event_t e;
  // Set only after a successful parse, so a failed one is not freed. The event's text goes with it
  // at the end of each loop turn, so whatever is kept must be copied out before.
  bool held = false;
  ~YamlEvent() {
    if (held) yaml_event_delete(&e);
  }
};

// What is being built: a list, or a mapping with the key it waits a value for.
struct YamlFrame {
  json::Value value;
  std::optional<std::string> key;
};

// A tag that libyaml marks as implied does not count, nor does the standard tag written out, such
// as `!!map` on a mapping.
bool explicit_tag(const yaml_char_t* tag, bool implicit, std::string_view standard) {
  if (!tag || implicit) return false;
  return std::string_view(reinterpret_cast<const char*>(tag)) != standard;
}

}  // namespace

bool has_yaml_anchor(std::string_view t) {
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] != '&' && t[i] != '*') continue;
    if (!anchor_name_char(t[i + 1])) continue;
    if (i == 0) return true;
    const char before = t[i - 1];
    // The length is given by hand and must match the seven characters of the set.
    if (!one_of_fm(before, std::string_view("\t\n\r ,[{", 7))) continue;
    // From the character before, back over spaces and tabs.
    std::size_t j = i - 1;
    // In `title: x *y` the walk back from the star meets `x`, so the star is plain text. In `-
    // *ref` it meets the dash, so it is an alias. A `[` or `{` right before the sign ends the walk
    // at once.
    while (true) {
      const char c = t[j];
      if (c != ' ' && c != '\t') {
        if (one_of_fm(c, "\n\r,-:?[{")) return true;
        break;
      }
      if (j == 0) return true;  // the start of the text
      --j;
    }
  }
  return false;
}

std::optional<YamlDocument> read_yaml(std::string_view text) {
  YamlParser parser;
  if (!parser.ready) return std::nullopt;
  // libyaml reads from this memory and does not copy it, so the text must outlive the parser.
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<YamlFrame> stack;
  int documents = 0;
  YamlDocument doc;
  bool have_root = false;
  // Places a finished value into its parent, or makes it the root.
  const auto place = [&](json::Value v) -> bool {
    if (stack.empty()) {
      doc.value = std::move(v);
      have_root = true;
      return true;
    }
    YamlFrame& top = stack.back();
    if (top.value.is_array()) {
      top.value.as_array().push_back(std::move(v));
      return true;
    }
    // A mapping's keys and values arrive in turn through this same function. For `a: 1` the first
    // call parks `a` in the frame, and the second stores the pair and clears the key for the next
    // one.
    if (!top.key) {
      const std::string* k = v.get_string();
      if (v.is_object() || v.is_array()) return false;  // a key that is no scalar
      std::string key = k ? *k : json::write(v);
      if (top.value.as_object().contains(key)) return false;  // a key twice
      top.key = std::move(key);
      return true;
    }
    top.value.as_object().push_back(std::move(*top.key), std::move(v));
    top.key.reset();
    return true;
  };
  // Scalar keys keep their text as written, whatever their type.
  const auto key_expected = [&] { return !stack.empty() && stack.back().value.is_object() && !stack.back().key; };
  while (true) {
    YamlEvent ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) return std::nullopt;
    ev.held = true;
    // Taken before the node is placed, because placing it changes both conditions.
    const bool root_node = stack.empty() && !have_root;
    switch (ev.e.type) {
      case YAML_STREAM_END_EVENT:
        if (documents > 1) return std::nullopt;
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return std::nullopt;
        break;
      case YAML_ALIAS_EVENT:
        return std::nullopt;
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.e.data.scalar;
        std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        if (root_node && explicit_tag(s.tag, s.plain_implicit || s.quoted_implicit, "")) doc.tagged = true;
        json::Value v;
        // Keys, quoted and block texts, and values tagged as strings skip the typing: `'12'` stays
        // text, while a plain 12 becomes a number.
        const bool as_text = key_expected() || s.style != YAML_PLAIN_SCALAR_STYLE ||
                             (s.tag && std::string_view(reinterpret_cast<const char*>(s.tag)) == YAML_STR_TAG);
        if (as_text) v = std::string(value);
        else v = plain_scalar(value);
        if (!place(std::move(v))) return std::nullopt;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack.size() >= kYamlDepth) return std::nullopt;
        const bool is_map = ev.e.type == YAML_MAPPING_START_EVENT;
        if (root_node) {
          const auto& tag = is_map ? ev.e.data.mapping_start.tag : ev.e.data.sequence_start.tag;
          const bool implicit = is_map ? ev.e.data.mapping_start.implicit : ev.e.data.sequence_start.implicit;
          if (explicit_tag(tag, implicit, is_map ? YAML_MAP_TAG : YAML_SEQ_TAG)) doc.tagged = true;
        }
        if (key_expected()) return std::nullopt;  // a key that is no scalar
        YamlFrame f;
        if (is_map) f.value = json::Object{};
        else f.value = json::Array{};
        stack.push_back(std::move(f));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The finished container is taken off the stack before it is placed, so that it lands in
        // its parent and not in itself.
        json::Value v = std::move(stack.back().value);
        stack.pop_back();
        if (!place(std::move(v))) return std::nullopt;
        break;
      }
      default:
        break;
    }
  }
}

void check_frontmatter(Checker& c, const MdxNode& node) {
  const auto refuse = [&](std::string message, std::optional<std::string> fix = std::nullopt) {
    push_node_problem(c, node, "frontmatter", std::move(message), std::move(fix));
  };
  if (node.kind == "toml") {
    refuse("TOML frontmatter (+++) is not supported", "use YAML between --- lines");
    return;
  }
  if (node.kind != "yaml") return;
  const std::string_view text = node.value ? std::string_view(*node.value) : std::string_view();
  if (has_yaml_anchor(text)) {
    refuse("YAML anchors and aliases (&name, *name) are not supported in frontmatter", "write each value out");
    return;
  }
  auto doc = read_yaml(text);
  if (!doc) {
    refuse("the frontmatter is not valid YAML");
    return;
  }
  // Empty front matter, or one holding only comments, is accepted and leaves the checker's front
  // matter untouched.
  if (doc->value.is_null() && !doc->tagged) return;
  if (!doc->value.is_object() || doc->tagged) {
    refuse("the frontmatter must be a list of `key: value` lines", "write title: My page");
    return;
  }
  // Keys the contract does not list are kept too and are not checked.
  c.frontmatter = std::move(doc->value.as_object());
  const json::Object* keys = c.contract.frontmatter_keys.get_object();
  if (!keys) return;
  for (const auto& [key, types] : *keys) {
    const json::Value* value = c.frontmatter.find(key);
    if (!value) continue;
    json::Object schema;
    // The values allowed for `kind` come from the contract's own list of kinds, not from the types
    // given for the key.
    if (key == "kind") {
      json::Array kinds;
      for (const auto& k : c.contract.frontmatter_kinds) kinds.push_back(k);
      schema.push_back("type", "string");
      schema.push_back("enum", std::move(kinds));
    } else if (const json::Array* list = types.get_array()) {
      // One type becomes a plain `type`. Two, such as string and number, become an `anyOf` with
      // one small schema for each.
      if (list->size() == 1) {
        schema.push_back("type", (*list)[0]);
      } else {
        json::Array any;
        for (const auto& t : *list) any.push_back(json::Object{{"type", t}});
        schema.push_back("anyOf", std::move(any));
      }
    }
    if (auto failure = check_schema(json::Value(std::move(schema)), *value, key))
      refuse("frontmatter `" + key + "` " + failure->message, failure->fix);
  }
}

}  // namespace rez::mdx_check
