// One component element against its contract entry: its attributes and
// their schemas, required props, data size, placement and content.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text/text.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {

namespace {

// The components whose "of" attribute may name a story instead of holding a value to be read.
constexpr std::array<std::string_view, 7> kStoryComponents = {"Meta",    "Story",    "Canvas",  "Stories",
                                                              "Primary", "Controls", "ArgTypes"};

bool is_story_component(std::string_view name) {
  return std::find(kStoryComponents.begin(), kStoryComponents.end(), name) != kStoryComponents.end();
}

std::string in_tag_ticks(std::string_view s) { return "`<" + std::string(s) + ">`"; }

// Multiplies, but stops at the largest 64-bit value instead of wrapping, so a huge product still
// compares as over a limit. The test for zero comes first because the check divides by a.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The working state for one element. It holds references to the checker, the node and the contract
// entry, so it must not outlive the check_component call that builds it. The attribute step fills
// seen and values, and the later steps read them.
struct ElementCheck {
  Checker& checker;
  const MdxNode& element;
  const Component& component;
  const std::string shown_name;  // the name between backticks
  const json::Object& properties;
  std::unordered_set<std::string> seen;  // an element may carry any number of attributes
  json::Object values;                   // only props of the contract, each once

  bool was_seen(const std::string& name) const { return seen.contains(name); }

  std::vector<std::string> property_names() const {
    std::vector<std::string> names;
    names.reserve(properties.size());
    for (const auto& p : properties) names.push_back(p.first);
    return names;
  }

  // Takes one attribute through to its schema. The name enters seen before anything can fail, so a
  // prop that is present but wrong is not also reported as missing by required(). It enters values
  // only when a value could be read.
  void attribute(const JsxAttribute& attr) {
    if (attr.kind == JsxAttribute::Kind::Expression) {
      // An expression attribute has no name to look up, so its outcome is not used and nothing
      // enters seen or values.
      read_expression(checker, element, attr.value, true);
      return;
    }
    // A repeat is reported and then ignored, so the first value is the one that counts.
    if (was_seen(attr.name)) {
      push_node_problem(checker, element, "prop", shown_name + " gets " + ticked(attr.name) + " twice");
      return;
    }
    seen.insert(attr.name);
    const json::Value* schema = properties.find(attr.name);
    if (schema == nullptr) {
      std::vector<std::string> names = property_names();
      std::string fix;
      // A close name is offered as the fix; otherwise the fix lists all props of the component, or
      // "none" when it has no props.
      if (auto candidate = did_you_mean(attr.name, names))
        fix = "did you mean " + ticked(*candidate) + "?";
      else
        fix = "props: " + (names.empty() ? std::string("none") : text::join(names, ", "));
      push_node_problem(checker, element, "prop", shown_name + " has no prop " + ticked(attr.name), std::move(fix));
      return;
    }
    json::Value value;
    switch (attr.value_kind) {
      case JsxAttribute::ValueKind::None:
        // An attribute written without a value, as in <X open />, counts as true and is checked
        // against the schema as such.
        value = true;
        break;
      case JsxAttribute::ValueKind::Literal:
        value = attr.value;
        break;
      case JsxAttribute::ValueKind::Expression: {
        // A story reference such as of={Buttons.Primary} is accepted here, before read_expression
        // would treat it as data. No value is stored, but the name is already in seen, so a
        // required "of" is satisfied.
        if (attr.name == "of" && is_story_component(component.name) && mdx_dialect::parse_story_ref(attr.value))
          return;
        ExprOutcome read = read_expression(checker, element, attr.value, true);
        // Without a value there is nothing to hold against the schema. The name stays in seen, so
        // the prop still counts as given.
        if (read.kind != ExprOutcome::Kind::Value) return;
        value = std::move(read.value);
        break;
      }
    }
    auto failure = check_schema(*schema, value, attr.name);
    // The value is stored even when its schema check failed, so data_size() can still count its
    // rows. It is moved from here, so the schema check has to come first.
    values.set(attr.name, std::move(value));
    if (!failure) return;
    // A failure about an address goes under the "url" rule with its message unchanged; other
    // failures get the component and the path of the bad value put in front.
    if (failure->address)
      push_node_problem(checker, element, "url", std::move(failure->message), std::move(failure->fix));
    else
      push_node_problem(checker, element, "prop",
                        shown_name + " " + ticked(failure->path) + " " + failure->message, std::move(failure->fix));
  }

  // Reports each name in the contract's "required" list that no attribute carried. It relies on
  // seen, so it must run after all attributes. A missing or non-array list means nothing is
  // required, and entries that are not strings are skipped.
  void required() {
    const json::Value* required = component.props.find("required");
    if (required == nullptr || !required->is_array()) return;
    for (const json::Value& r : required->as_array()) {
      const std::string* name = r.get_string();
      if (name == nullptr || was_seen(*name)) continue;
      std::optional<std::string> fix;
      const json::Value* schema = properties.find(*name);
      // The fix to add the prop is offered only when the prop's schema states a type.
      if (schema != nullptr && schema->is_object() && schema->find("type") != nullptr)
        fix = "add " + *name + "=\u2026";
      push_node_problem(checker, element, "prop", shown_name + " needs " + ticked(*name), std::move(fix));
    }
  }

  // Counts the rows behind the data prop, either in the data block a string names or in an inline
  // array, and holds them to the row and point limits. The checker's data blocks must have been
  // read before this, or a valid id would be reported as unknown.
  void data_size() {
    if (!component.data || values.empty()) return;
    const DataSpec& spec = *component.data;
    const json::Value* data = values.find(spec.prop);
    if (data == nullptr) return;
    std::uint64_t rows = 0;
    if (const std::string* id = data->get_string()) {
      const DataBlock* block = nullptr;
      // With repeated ids the first block in the list is the one that is counted.
      for (const DataBlock& b : checker.data_blocks)
        if (b.id == *id) {
          block = &b;
          break;
        }
      if (block == nullptr) {
        push_node_problem(checker, element, "data", "there is no data block with the id " + ticked(*id),
                          "add a fenced block with data=" + *id + " in its meta");
        return;
      }
      rows = block->rows.size();
    } else if (const json::Array* inline_rows = data->get_array()) {
      rows = inline_rows->size();
    } else {
      return;
    }
    // The component's own row limit wins; the contract's general limit applies only when there is
    // none.
    std::uint64_t cap = spec.max_rows.value_or(checker.contract.limits.data_rows);
    if (rows > cap)
      push_node_problem(checker, element, "cap",
                        shown_name + " takes at most " + std::to_string(cap) + " rows (this has " +
                            std::to_string(rows) + ")");
    // Going over the row limit does not end the method, so one element can get both a row and a
    // point problem.
    if (!spec.max_points) return;
    std::uint64_t points = rows;
    // Points are rows times series: 500 rows with 4 series make 2000 points. An empty series array
    // counts as one series, and without a series array the points equal the rows.
    if (spec.series_prop)
      if (const json::Value* series = values.find(*spec.series_prop); series != nullptr && series->is_array())
        points = saturating_mul(points, std::max<std::uint64_t>(series->as_array().size(), 1));
    if (points > *spec.max_points)
      push_node_problem(checker, element, "cap",
                        shown_name + " draws at most " + std::to_string(*spec.max_points) + " points (this has " +
                            std::to_string(points) + ")");
  }

  // A block component that is still a text element sits inside a line. One that stood alone in its
  // paragraph has become a flow element once unravel_jsx_paragraphs has run, so it is not
  // reported.
  void placement() {
    if (component.kind == "flow" && element.kind == "mdxJsxTextElement")
      push_node_problem(checker, element, "placement",
                        shown_name + " is a block: write its opening tag, its content and its closing tag on separate lines",
                        "put the opening tag, the content and the closing tag on their own lines");
  }

  // Without a list any child may appear. With one, only direct children that are named JSX
  // elements are compared, so text, expressions and nameless elements pass. Each child that is not
  // allowed is reported at its own place.
  void allowed_children() {
    if (!component.allowed_children) return;
    const std::vector<std::string>& allowed = *component.allowed_children;
    std::string allowed_text;
    for (const std::string& a : allowed) {
      if (!allowed_text.empty()) allowed_text += ", ";
      allowed_text += in_tag_ticks(a);
    }
    for (const MdxNode& child : element.children) {
      if (!is_jsx_element(child) || !child.name) continue;
      if (std::find(allowed.begin(), allowed.end(), *child.name) != allowed.end()) continue;
      push_node_problem(checker, child, "children",
                        shown_name + " takes only " + allowed_text + " inside, not " + in_tag_ticks(*child.name));
    }
  }

  // Applies the contract's "none" and "text" settings; any other setting checks nothing here. Both
  // report at most one problem: "none" at the element itself, "text" at the first child that does
  // not fit.
  void content() {
    if (component.children == "none") {
      for (const MdxNode& child : element.children) {
        // White space between the tags is not content, so <X> </X> passes; a text node without a
        // value counts as blank too.
        bool blank = child.kind == "text" && (!child.value || text::trim_ascii(*child.value).empty());
        if (blank) continue;
        push_node_problem(checker, element, "children", shown_name + " takes no children",
                          "write <" + component.name + " />");
        return;
      }
    } else if (component.children == "text") {
      for (const MdxNode& child : element.children) {
        // A paragraph is accepted as a whole, without a look at what it holds.
        if (child.kind == "text" || child.kind == "mdxTextExpression" || child.kind == "mdxFlowExpression" ||
            child.kind == "paragraph")
          continue;
        push_node_problem(checker, child, "children", shown_name + " takes plain text inside");
        return;
      }
    }
  }
};

// The fallback is static because the caller keeps the returned reference; a local empty object
// would leave it dangling.
const json::Object& props_properties(const Component& component) {
  static const json::Object kNone;
  const json::Value* p = component.props.find("properties");
  return p != nullptr && p->is_object() ? p->as_object() : kNone;
}

}  // namespace

// Runs the steps for one element in a fixed order: the attributes come first because required()
// reads the names they leave in seen and data_size() the values. The last three steps look only at
// the node and its contract entry.
void check_component(Checker& checker, const MdxNode& element, const Component& component) {
  // The braces fill the members in the order they are declared, so a new or moved member needs the
  // same change here.
  ElementCheck check{checker, element, component, ticked(component.name), props_properties(component), {}, {}};
  for (const JsxAttribute& attr : element.attributes) check.attribute(attr);
  check.required();
  check.data_size();
  check.placement();
  check.allowed_children();
  check.content();
}

}  // namespace rez::mdx_check

namespace rez::mdx_dialect {

namespace {

// Only ASCII letters, "_" and "$" can start a name, so a name with other letters is not taken as a
// story reference.
bool story_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool story_ident_part(char c) { return story_ident_start(c) || (c >= '0' && c <= '9'); }

// An identifier at the start of `s`; its length, 0 when there is none.
std::size_t story_ident(std::string_view s) {
  if (s.empty() || !story_ident_start(s[0])) return 0;
  std::size_t n = 1;
  while (n < s.size() && story_ident_part(s[n])) ++n;
  return n;
}

}  // namespace

// Accepts one identifier or two joined by a dot, with outer white space trimmed, and nothing else.
// "Buttons" gives only a first part and "Buttons.Primary" gives both. "A.B.C" is refused because
// the second identifier ends before the text does, and "A." because it is empty.
std::optional<StoryRef> parse_story_ref(std::string_view text) {
  std::string_view s = rez::text::trim(text);
  std::size_t n = story_ident(s);
  if (n == 0) return std::nullopt;
  StoryRef ref{std::string(s.substr(0, n)), std::nullopt};
  s.remove_prefix(n);
  if (!s.empty()) {
    if (s[0] != '.') return std::nullopt;
    s.remove_prefix(1);
    std::size_t m = story_ident(s);
    if (m == 0 || m != s.size()) return std::nullopt;
    ref.second = std::string(s);
  }
  // These words stand for values, not stories, so a text such as "data.sales" is refused and the
  // caller reads it as an ordinary expression. Only the first part is compared, so "Buttons.data"
  // is still a reference.
  static constexpr std::array<std::string_view, 6> kNotStories = {"frontmatter", "data", "true",
                                                                  "false",       "null", "undefined"};
  if (std::find(kNotStories.begin(), kNotStories.end(), ref.first) != kNotStories.end()) return std::nullopt;
  return ref;
}

}  // namespace rez::mdx_dialect
