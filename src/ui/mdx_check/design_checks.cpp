// The design document rules: place and kind, the library's set names, ids
// of pages, mockups and house-style sections, what mockups point at and
// hold, and component references.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/text/text.hpp"
#include "ui/mdx_check/checker.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_check/design.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::design_file {

using mdx_check::JsxAttribute;
using mdx_check::Literal;
using mdx_check::LiteralOutcome;
using mdx_check::MdxNode;

namespace {

// The depth limit attribute literals are read with.
constexpr std::uint64_t kAttrDepth = 16;

// A braced attribute value read as one literal, or nothing.
std::optional<Literal> braced_literal(const JsxAttribute& a) {
  LiteralOutcome o = mdx_check::parse_literal(a.value, kAttrDepth);
  // The literal handed back may still be or contain a reference, so callers have to deal with that
  // themselves.
  if (o.kind != LiteralOutcome::Kind::Value) return std::nullopt;
  return std::move(o.literal);
}

}  // namespace

// The search goes on past an attribute that gives no text, so a later one of the same name can
// still answer: a bare id followed by id="a" gives "a".
std::optional<std::string> string_attr(const MdxNode& element, std::string_view name) {
  for (const JsxAttribute& a : element.attributes) {
    if (a.kind != JsxAttribute::Kind::Named || a.name != name) continue;
    if (a.value_kind == JsxAttribute::ValueKind::Literal) return a.value;
    if (a.value_kind != JsxAttribute::ValueKind::Expression) continue;
    auto lit = braced_literal(a);
    if (lit && lit->kind == Literal::Kind::Value && lit->value.is_string()) return lit->value.as_string();
  }
  return std::nullopt;
}

std::optional<json::Value> literal_json(const Literal& literal) {
  switch (literal.kind) {
    case Literal::Kind::Value:
      return literal.value;
    case Literal::Kind::Reference:
      return std::nullopt;
    case Literal::Kind::List: {
      json::Array out;
      out.reserve(literal.items.size());
      for (const Literal& item : literal.items) {
        auto v = literal_json(item);
        // One reference at any depth makes each enclosing call return nothing, so a partly
        // converted list or object never gets out.
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return json::Value(std::move(out));
    }
    case Literal::Kind::Object: {
      json::Object out;
      for (const mdx_check::LiteralMember& m : literal.members) {
        auto v = literal_json(m.value);
        if (!v) return std::nullopt;
        out.set(m.key, std::move(*v));
      }
      return json::Value(std::move(out));
    }
  }
  // Reached only if kind holds a value outside the cases above.
  return std::nullopt;
}

json::Object props_json(const MdxNode& element) {
  json::Object out;
  for (const JsxAttribute& a : element.attributes) {
    if (a.kind != JsxAttribute::Kind::Named) continue;
    switch (a.value_kind) {
      case JsxAttribute::ValueKind::None:
        out.set(a.name, true);
        break;
      case JsxAttribute::ValueKind::Literal:
        out.set(a.name, a.value);
        break;
      case JsxAttribute::ValueKind::Expression:
        // When the expression gives no JSON, set is not called, so an earlier value under the same
        // name stays: a="x" followed by an a that holds a reference leaves "x".
        if (auto lit = braced_literal(a))
          if (auto v = literal_json(*lit)) out.set(a.name, std::move(*v));
        break;
    }
  }
  return out;
}

void collect_named(const MdxNode& node, std::span<const std::string_view> names, std::vector<const MdxNode*>& out) {
  if (mdx_check::is_jsx_element(node) && node.name) {
    // The pointers refer into the tree, so they are valid only as long as the tree is alive and
    // unchanged. The name is compared before the Mockup stop below, which is what lets a Mockup
    // itself be collected.
    if (std::find(names.begin(), names.end(), *node.name) != names.end()) out.push_back(&node);
    if (*node.name == "Mockup") return;
  }
  for (const MdxNode& child : node.children) collect_named(child, names, out);
}

std::optional<std::string> normalized_path(std::optional<std::string_view> path) {
  if (!path) return std::nullopt;
  std::string p(*path);
  // Backslashes go first, so that a leading ".\" is also seen as "./" and "..\" pieces are found
  // by the loop below.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.starts_with("./")) p.erase(0, 2);
  if (p.empty() || p == "-" || p == "/" || p.starts_with('/')) return std::nullopt;
  const auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 2 && p[1] == ':' && ascii_letter(p[0])) return std::nullopt;
  std::size_t start = 0;
  while (start <= p.size()) {
    // With no further slash, find gives npos and min turns that into the end of the text. Whole
    // pieces are compared: "a/../b" is refused, while "a..b" is an ordinary name.
    const std::size_t end = std::min(p.find('/', start), p.size());
    if (std::string_view(p).substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return p;
}

}  // namespace rez::design_file

namespace rez::mdx_check {

using design_file::kDesignPath;

namespace {

constexpr std::string_view kMockupRule = "design-mockup";

bool ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The characters of a text; an ill-formed byte stands as U+FFFD, which no
// name rule accepts.
std::u32string chars(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    // The loop ends only because decode_step takes at least one byte from a non-empty text.
    const text::Decoded d = text::decode_step(s);
    out.push_back(d.cp);
    s.remove_prefix(d.len);
  }
  return out;
}

// The limit counts characters, not bytes. The empty test must come first, since both c[0] and
// begin() + 1 need at least one character.
template <class First, class Rest>
bool name_rule(std::string_view s, std::size_t max, First first, Rest rest) {
  const std::u32string c = chars(s);
  if (c.empty() || c.size() > max || !first(c[0])) return false;
  return std::all_of(c.begin() + 1, c.end(), rest);
}

// Up to 32 characters starting with a lowercase letter: "web" and "ios-17" pass, "Web", "2d" and
// "-a" do not.
bool is_set_name(std::string_view s) {
  return name_rule(s, 32, ascii_lower, [](char32_t c) { return ascii_lower(c) || ascii_digit(c) || c == U'-'; });
}
// Either case may start the name, and hyphens are not allowed: "Button2" passes, "2Button" and
// "my-button" do not.
bool is_component_name(std::string_view s) {
  return name_rule(s, 48, [](char32_t c) { return ascii_lower(c) || ascii_upper(c); },
                   [](char32_t c) { return ascii_lower(c) || ascii_upper(c) || ascii_digit(c); });
}
// Unlike a set name, an id may start with a digit, so "2024-plan" passes here and would fail
// is_set_name.
bool is_id(std::string_view s) {
  return name_rule(s, 48, [](char32_t c) { return ascii_lower(c) || ascii_digit(c); },
                   [](char32_t c) { return ascii_lower(c) || ascii_digit(c) || c == U'-'; });
}

bool holds_reference(const Literal& l) {
  switch (l.kind) {
    case Literal::Kind::Reference:
      return true;
    case Literal::Kind::List:
      // Goes down through nested lists and objects, so a reference several levels deep is still
      // found.
      return std::any_of(l.items.begin(), l.items.end(), holds_reference);
    case Literal::Kind::Object:
      return std::any_of(l.members.begin(), l.members.end(), [](const LiteralMember& m) { return holds_reference(m.value); });
    case Literal::Kind::Value:
      return false;
  }
  return false;
}

void set_not_in_library(ProblemList& list, const MdxNode& at, const std::string& set,
                        const std::vector<std::string>& sets) {
  push_problem_at(list, at, "design-ref",
                  "the set `" + set + "` is not in this file's `library` (" + text::join(sets) + ")",
                  "add " + set + " to library");
}

}  // namespace

// Walks down through paragraphs and elements, so a forbidden node is found at whatever depth they
// nest. Text and ESM end the walk without a problem.
void check_mockup_content(ProblemList& list, const MdxNode& node) {
  if (node.kind == "text" || node.kind == "mdxjsEsm") return;
  if (node.kind == "paragraph") {
    // A paragraph's own inline content is held to the same rule.
    for (const MdxNode& child : node.children) check_mockup_content(list, child);
    return;
  }
  if (is_jsx_element(node)) {
    const std::string name = node.name.value_or("");
    for (const JsxAttribute& a : node.attributes) {
      if (a.kind != JsxAttribute::Kind::Named || a.value_kind != JsxAttribute::ValueKind::Expression) continue;
      LiteralOutcome o = parse_literal(a.value, 16);
      // A value that does not read as a literal adds no problem here; what is reported is a
      // literal with a reference in it, once per attribute.
      if (o.kind == LiteralOutcome::Kind::Value && holds_reference(o.literal)) {
        push_problem_at(list, node, kMockupRule,
                        "`" + a.name + "` on `<" + name +
                            ">` must be a literal: a string, number, true, false, null, a list or an object",
                        "write the value itself");
      }
    }
    for (const MdxNode& child : node.children) check_mockup_content(list, child);
    return;
  }
  if (node.kind == "mdxFlowExpression" || node.kind == "mdxTextExpression") {
    // An empty expression passes. Anything else in braces is reported, even a plain string
    // literal, because a mockup takes its text unbraced.
    if (parse_literal(node.value.value_or(""), 16).kind == LiteralOutcome::Kind::Empty) return;
    push_problem_at(list, node, kMockupRule, "an expression cannot be in a mockup: only library tags and plain text",
                    "remove it, or write \\{ for a literal brace");
    return;
  }
  // Anything else, placed at its first character that is not a space or tab.
  MdxNode at;
  // The node is const and may begin with indentation, so a fresh node carries the adjusted
  // position. The loop below stops at the end of the text. Children of the refused node are not
  // visited, so it gives one problem as a whole.
  at.start = node.start;
  const std::string_view text = list.text;
  while (at.start < text.size() && (text[at.start] == ' ' || text[at.start] == '\t')) ++at.start;
  push_problem_at(list, at, kMockupRule, "this cannot be in a mockup: it holds library tags and plain text only");
}

std::vector<Problem> check_design(const DocContext& doc) {
  std::vector<Problem> problems;
  // Holds a reference to problems, so what the helpers push through list ends up in the vector
  // returned.
  ProblemList list{problems, doc.text, doc.index};

  // 1. The gate.
  static constexpr std::array<std::string_view, 3> kGateNames = {"ComponentRef", "Page", "Mockup"};
  std::vector<const MdxNode*> gate;
  // A document is checked if it says kind: design, contains one of these three elements, or sits
  // at the design path. A GuideSection alone does not bring it in.
  design_file::collect_named(doc.root, kGateNames, gate);
  const json::Value* kind = doc.frontmatter.find("kind");
  const bool says_design = kind && kind->is_string() && kind->as_string() == "design";
  // 2. The path.
  const std::optional<std::string> path = design_file::normalized_path(doc.path);
  const bool is_design_file = path && *path == kDesignPath;
  if (!says_design && gate.empty() && !is_design_file) return problems;

  // 3. Where the file-level rules report.
  const MdxNode* file_node = &doc.root;
  if (!doc.root.children.empty() &&
      (doc.root.children.front().kind == "yaml" || doc.root.children.front().kind == "toml"))
    file_node = &doc.root.children.front();

  // 4. Place and kind.
  if (path) {
    // These two rules need a usable path, so for input without one neither runs. A document
    // elsewhere that merely contains mockups, without kind: design, breaks neither.
    if (says_design && !is_design_file) {
      push_problem_at(list, *file_node, "design-path",
                      "a project has one design file, `docs/design/design.mdx`; this file says `kind: design` and is `" +
                          *path + "`",
                      "move it to docs/design/design.mdx, or use another kind");
    } else if (is_design_file && !says_design) {
      push_problem_at(list, *file_node, "design-kind",
                      "this file is the project's design file, `docs/design/design.mdx`: its frontmatter must say "
                      "`kind: design`",
                      "add kind: design between the --- lines");
    }
  }

  // 5. The library.
  std::optional<std::vector<std::string>> sets;
  // sets stays unset when library is absent or malformed, and steps 7 and 8 then skip their
  // membership tests. An empty list is different: it sets an empty vector, and every set but
  // "project" is then reported as not listed.
  if (const json::Value* library = doc.frontmatter.find("library")) {
    const json::Array* items = library->get_array();
    const bool all_texts =
        items && std::all_of(items->begin(), items->end(), [](const json::Value& v) { return v.is_string(); });
    if (all_texts) {
      sets.emplace();
      for (const json::Value& v : *items) {
        const std::string& name = v.as_string();
        if (!is_set_name(name))
          push_problem_at(list, *file_node, "design-library",
                          "`" + name + "` is not a set name: use lowercase letters, digits and hyphens");
        // A badly formed name is still added, so a mockup that uses it is not reported a second
        // time as outside the library.
        sets->push_back(name);
      }
    } else {
      push_problem_at(list, *file_node, "design-library", "`library` must be a list of set names, like [web, ios]",
                      "write library: [web]");
    }
  }

  // 6. Ids, unique within one element name.
  std::vector<std::string> page_ids;
  // Each element name gets its own pass and its own seen list, so a Page and a Mockup may share an
  // id. Page ids must be complete before step 7 looks them up.
  for (std::string_view element_name : {"Page", "Mockup", "GuideSection"}) {
    const std::array<std::string_view, 1> one = {element_name};
    std::vector<const MdxNode*> elements;
    design_file::collect_named(doc.root, one, elements);
    std::vector<std::pair<std::string, std::uint64_t>> seen;  // id, line
    for (const MdxNode* e : elements) {
      const std::optional<std::string> id = design_file::string_attr(*e, "id");
      if (!id) continue;
      // An invalid id is not recorded, so a Mockup that points to such a Page is reported under
      // design-page as well.
      if (!is_id(*id)) {
        push_problem_at(list, *e, "design-id",
                        "`" + *id + "` is not a valid id: use lowercase letters, digits and hyphens, like `checkout-empty`");
        continue;
      }
      // Repeats are not added to seen, so a third use also names the line of the first.
      const auto first = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == *id; });
      if (first != seen.end()) {
        push_problem_at(list, *e, "design-id",
                        std::string(element_name) + " id `" + *id + "` is used twice (first at line " +
                            std::to_string(first->second) + ")",
                        "give it another id");
        continue;
      }
      seen.emplace_back(*id, doc.index.position(static_cast<std::size_t>(e->start)).first);
    }
    if (element_name == "Page")
      for (auto& s : seen) page_ids.push_back(std::move(s.first));
  }

  // 7. Mockups.
  static constexpr std::array<std::string_view, 1> kMockup = {"Mockup"};
  std::vector<const MdxNode*> mockups;
  design_file::collect_named(doc.root, kMockup, mockups);
  for (const MdxNode* m : mockups) {
    // A Mockup whose page is absent or not a text is passed over. The ids compared are the valid
    // ones gathered in step 6.
    if (auto page = design_file::string_attr(*m, "page");
        page && std::find(page_ids.begin(), page_ids.end(), *page) == page_ids.end()) {
      auto candidate = did_you_mean(*page, page_ids);
      push_problem_at(list, *m, "design-page", "no `Page` has the id `" + *page + "`",
                      candidate ? "did you mean `" + *candidate + "`?"
                                : "add <Page id=\"" + *page + "\" title=\"\u2026\" />");
    }
    // "project" is accepted without being listed in the library.
    if (auto set = design_file::string_attr(*m, "set");
        set && *set != "project" && sets && std::find(sets->begin(), sets->end(), *set) == sets->end())
      set_not_in_library(list, *m, *set, *sets);
    // Starts at the children, so the Mockup's own attributes are not held to the literal rule.
    for (const MdxNode& child : m->children) check_mockup_content(list, child);
  }

  // 8. Component references.
  static constexpr std::array<std::string_view, 1> kRef = {"ComponentRef"};
  std::vector<const MdxNode*> refs;
  design_file::collect_named(doc.root, kRef, refs);
  for (const MdxNode* r : refs) {
    const std::optional<std::string> of = design_file::string_attr(*r, "of");
    if (!of) continue;
    const std::size_t slash = of->find('/');
    // Exactly one slash is required: "web/Button" has its slash at 3 and none after it, while
    // "web/forms/Button" has a second and is refused.
    const bool two = slash != std::string::npos && of->find('/', slash + 1) == std::string::npos;
    const std::string set = two ? of->substr(0, slash) : std::string();
    // The tests run left to right, so the name after the slash is looked at only once a single
    // slash is known. "web/" fails here because the component name is empty.
    if (!two || !is_set_name(set) || !is_component_name(std::string_view(*of).substr(slash + 1))) {
      push_problem_at(list, *r, "design-ref", "`of` must be `<set>/<Name>`, like `web/Button`; this is `" + *of + "`",
                      "write the set, a slash and the component's name");
      continue;
    }
    // Only a well-formed reference gets this far, so one `of` leads to at most one problem.
    if (set != "project" && sets && std::find(sets->begin(), sets->end(), set) == sets->end())
      set_not_in_library(list, *r, set, *sets);
  }
  return problems;
}

}  // namespace rez::mdx_check
