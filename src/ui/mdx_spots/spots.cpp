/*
 * Finds the feedback elements in an MDX tree and either turns them into spot records or reports
 * what is badly written in them. `parse_spots` goes from raw text to a tree, repaired if need be,
 * and on to `extract_spots`; the checker enters through `mdx_pass` with a tree it already has.
 * Both paths take their elements from `spot_elements` and their attributes from `attr_value`, so
 * they agree on what counts as a spot and what a value is. Extraction reports nothing: it drops a
 * spot without a usable id and falls back to defaults elsewhere.
 */
#include "ui/mdx_spots/spots.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_check/design.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/props.hpp"
#include "ui/mdx_check/syntax.hpp"

namespace rez::mdx_answers {

namespace {

using mdx_check::JsxAttribute;
using mdx_check::MdxNode;

// JSX stands in the tree under two kinds, one for block position and one for inline position; a
// spot may be either.
bool is_element(const MdxNode& n) { return n.kind == "mdxJsxFlowElement" || n.kind == "mdxJsxTextElement"; }

// The first named attribute of that name; spreads have no name.
const JsxAttribute* named_attr(const MdxNode& element, std::string_view name) {
  // The first match wins, so a repeated attribute has no effect through this lookup. The pointer
  // leads into the element and lasts only as long as it does.
  for (const auto& a : element.attributes)
    if (a.kind == JsxAttribute::Kind::Named && a.name == name) return &a;
  return nullptr;
}

// Depth limit of the literal reader, as the design readers use it.
constexpr std::uint64_t kLiteralDepth = 16;

// Adds a node before descending into it, which gives document order with outer spots ahead of the
// ones inside them.
void collect(const MdxNode& node, std::vector<const MdxNode*>& out) {
  if (is_element(node) && node.name) {
    // Returning here skips the children too, so a Choice drawn inside a Mockup is neither
    // extracted nor checked.
    if (*node.name == "Mockup") return;
    if (is_spot_kind(*node.name)) out.push_back(&node);
  }
  // Runs for elements that are no spots, or have no name, as well, so spots nested at any depth
  // are reached.
  for (const auto& child : node.children) collect(child, out);
}

// A text with something in it besides Unicode white space and U+FEFF.
bool has_content(std::string_view s) {
  // Decodes one character at a time. A byte sequence that does not decode counts as content, so
  // only a text made wholly of blanks gives false.
  while (!s.empty()) {
    auto d = text::decode_step(s);
    // A step of at least one byte keeps the loop moving, and the cap at the remaining size keeps
    // `remove_prefix` within its bounds.
    const std::size_t len = std::max<std::size_t>(1, d.len);
    if (!d.valid || (!text::is_whitespace(d.cp) && d.cp != 0xFEFF)) return true;
    s.remove_prefix(std::min(len, s.size()));
  }
  return false;
}

// A whole number from 2 to 10, as written (7 or 4.0), else none.
std::optional<std::uint32_t> rating_top(const json::Value& v) {
  double x = 0;
  if (!v.is_number() || !v.get_f64(x)) return std::nullopt;
  // Both ends are included: 2 and 10 pass, while 1, 11 and 4.5 give none.
  if (!std::isfinite(x) || x != std::floor(x) || x < 2 || x > 10) return std::nullopt;
  return static_cast<std::uint32_t>(x);
}

using mdx_check::ticked;

}  // namespace



// The JSON type keeps the way the attribute was written: `multi` and `multi={true}` both give a
// boolean, but `multi="true"` gives a string, which callers asking for a boolean ignore.
std::optional<json::Value> attr_value(const MdxNode& element, std::string_view name) {
  const JsxAttribute* a = named_attr(element, name);
  if (!a) return std::nullopt;
  switch (a->value_kind) {
    case JsxAttribute::ValueKind::None:
      return json::Value(true);
    case JsxAttribute::ValueKind::Literal:
      return json::Value(a->value);
    case JsxAttribute::ValueKind::Expression: {
      auto parsed = mdx_check::parse_literal(a->value, kLiteralDepth);
      // An expression that is not a plain literal, such as a function call, is treated like an
      // absent attribute.
      if (parsed.kind != mdx_check::LiteralOutcome::Kind::Value) return std::nullopt;
      return design_file::literal_json(parsed.literal);
    }
  }
  return std::nullopt;
}

bool attr_reads_data(const MdxNode& element, std::string_view name) {
  for (const auto& a : element.attributes) {
    // Bare and quoted attributes of the name are passed over, since they cannot refer to data; the
    // first expression decides.
    if (a.kind != JsxAttribute::Kind::Named || a.name != name || a.value_kind != JsxAttribute::ValueKind::Expression)
      continue;
    auto parsed = mdx_check::parse_literal(a.value, kLiteralDepth);
    // An expression that is no literal counts as not reading data, so "feedback-literal" is not
    // raised for it.
    if (parsed.kind != mdx_check::LiteralOutcome::Kind::Value) return false;
    return !mdx_check::literal_references(parsed.literal).empty();
  }
  return false;
}

// The pointers lead into the tree under `root`, which has to outlive the returned vector.
std::vector<const MdxNode*> spot_elements(const MdxNode& root) {
  std::vector<const MdxNode*> out;
  collect(root, out);
  return out;
}



std::vector<Spot> extract_spots(const MdxNode& root, const mdx_check::LineIndex& index) {
  std::vector<Spot> out;
  for (const MdxNode* element : spot_elements(root)) {
    auto id = attr_value(*element, "id");
    // A spot is known by its id, so an element whose id is missing, not a string or not valid
    // makes no spot at all.
    if (!id || !id->is_string() || !is_spot_id(id->as_string())) continue;
    Spot spot;
    spot.id = id->as_string();
    spot.kind = *element->name;
    auto optional = attr_value(*element, "optional");
    // Only a boolean overrides the default, which is true for a Comment and false for other kinds.
    // A Rating with `optional="yes"` therefore stays required.
    spot.optional = optional && optional->is_bool() ? optional->as_bool() : spot.kind == "Comment";
    if (auto prompt = attr_value(*element, "prompt"); prompt && prompt->is_string()) {
      const std::string& p = prompt->as_string();
      // The length is counted in characters, not bytes, and exactly 400 is still accepted. A blank
      // or longer prompt is left out while the spot itself is kept.
      if (has_content(p) && text::char_count(p) <= 400) spot.prompt = p;
    }
    const char* list_attr = spot.kind == "Choice" ? "options" : spot.kind == "Checklist" ? "items" : nullptr;
    if (list_attr)
      if (auto list = attr_value(*element, list_attr); list && list->is_array()) spot.options = parse_options(*list);
    if (spot.kind == "Rating") {
      auto top = attr_value(*element, "max");
      // `max={7}` gives 7; a missing `max`, `max={11}` and the quoted `max="7"` all give 5.
      spot.max = top ? rating_top(*top).value_or(5) : 5;
    }
    if (spot.kind == "Choice") {
      auto multi = attr_value(*element, "multi");
      auto free = attr_value(*element, "allowFree");
      spot.multi = multi && multi->is_bool() && multi->as_bool();
      spot.allow_free = free && free->is_bool() && free->as_bool();
    }
    // The element's start is an offset into the text, so the index has to be built from the same
    // text the tree was parsed from.
    spot.line = index.position(static_cast<std::size_t>(element->start)).first;
    out.push_back(std::move(spot));
  }
  return out;
}

std::optional<std::vector<Spot>> parse_spots(std::string_view text) {
  // The reader's recursion grows with the document's nesting: it runs on a
  // worker with a large stack, and a reading that stops abnormally is a
  // document that could not be read.
  auto read = parallel::on_large_stack_value([&]() -> std::optional<std::vector<Spot>> {
    auto outcome = mdx_check::parse_mdx(text, mdx_check::mdx_options(true));
    // None means the document could not be read; a document that was read but has no spots gives
    // an empty list.
    if (outcome.kind == mdx_check::ParseOutcome::Kind::Crashed) return std::nullopt;
    // A text the reader refuses is read as the check reads it, repaired
    // where it broke (its problems are the check's business, not these).
    MdxNode root;
    if (outcome.kind == mdx_check::ParseOutcome::Kind::Ok && outcome.tree) {
      root = mdx_check::to_node(*outcome.tree);
    } else {
      std::vector<mdx_check::Problem> ignored;
      root = mdx_check::syntax_pass(text, mdx_check::contract().limits.angles, ignored);
    }
    mdx_check::LineIndex index(text);
    return extract_spots(root, index);
  });
  // Covers a worker that ended without a result. Otherwise the lambda's own answer is handed on,
  // which is itself none after a crashed parse.
  if (!read) return std::nullopt;
  return std::move(*read);
}


// Applies the three rules to one element at a time, so problems come grouped by element in
// document order. The option rule stands last because its `continue` statements end the work on
// the element.
std::vector<mdx_check::Problem> check_spots(std::string_view text, const MdxNode& root,
                                            const mdx_check::LineIndex& index) {
  std::vector<mdx_check::Problem> problems;
  // The list writes into `problems`, which is why the size of that vector can later tell whether a
  // step reported something.
  mdx_check::ProblemList list{problems, text, index};
  // Maps each valid id to the line of its first use. It spans the whole document and all kinds, so
  // a Rating and a Choice with the same id collide.
  std::map<std::string, std::uint64_t> first_line;
  for (const MdxNode* element : spot_elements(root)) {
    const std::string& kind = *element->name;
    // feedback-id
    if (auto id = attr_value(*element, "id"); id && id->is_string()) {
      const std::string& s = id->as_string();
      // An invalid id is not remembered, so repeating it is reported as invalid again and not as a
      // duplicate.
      if (!is_spot_id(s)) {
        mdx_check::push_problem_at(list, *element, "feedback-id",
                                   ticked(s) + " is not a valid id: use letters, digits, `_`, `.` and `-`, at most 48, like `launch-risk`");
      } else if (auto seen = first_line.find(s); seen != first_line.end()) {
        mdx_check::push_problem_at(list, *element, "feedback-id",
                                   kind + " id " + ticked(s) + " is used twice (first at line " +
                                       std::to_string(seen->second) + ")",
                                   "give it another id: an answer is kept by its id");
      } else {
        // Stored only at the first use, so a third element with the id is still pointed to the
        // first line, not the second.
        first_line.emplace(s, index.position(static_cast<std::size_t>(element->start)).first);
      }
    }
    // feedback-literal
    for (std::string_view attr : {"id", "optional", "max", "multi", "allowFree"})
      if (attr_reads_data(*element, attr))
        mdx_check::push_problem_at(list, *element, "feedback-literal",
                                   ticked(attr) + " of " + kind + " must be written out, not read from the frontmatter or a data block",
                                   "write the value in the tag: an answer is kept by what the file says");
    // feedback-option
    const char* list_attr = kind == "Choice" ? "options" : kind == "Checklist" ? "items" : nullptr;
    // Kinds without an option list are done here. A list that reads data has no written entries to
    // examine, and for that no problem is raised.
    if (!list_attr || attr_reads_data(*element, list_attr)) continue;
    auto options = attr_value(*element, list_attr);
    if (!options || !options->is_array()) continue;
    // Marks the count before the options are examined, so that earlier id or literal problems of
    // this element do not suppress the check of `recommended`.
    const std::size_t before = problems.size();
    // Option ids need to be unique only within one element, so this map starts empty for each; it
    // keeps the label that first made the id.
    std::map<std::string, std::string> labels;
    const json::Array& entries = options->as_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const json::Value& entry = entries[i];
      // Numbered by position from 1 and counting skipped entries too: the third entry has `item-3`
      // even if the second had no label.
      const std::string fallback = "item-" + std::to_string(i + 1);
      std::string label, oid;
      if (const std::string* s = entry.get_string()) {
        label = *s;
        oid = slug(label, fallback);
      } else if (const json::Object* o = entry.get_object()) {
        const json::Value* l = o->find("label");
        // An entry without a text label is passed over without a problem.
        if (!l || !l->is_string()) continue;
        label = l->as_string();
        const json::Value* given = o->find("id");
        // An id that is not a string is ignored, and the id is made from the label instead.
        if (given && given->is_string()) {
          if (!is_spot_id(given->as_string())) {
            mdx_check::push_problem_at(list, *element, "feedback-option",
                                       ticked(given->as_string()) + " is not a valid option id: use letters, digits, `_`, `.` and `-`, at most 48");
            // The rejected id stays out of `labels`, so it cannot also cause a duplicate report.
            continue;
          }
          oid = given->as_string();
        } else {
          oid = slug(label, fallback);
        }
      } else {
        continue;
      }
      // With { id: "x", label: "One" } and then { id: "x", label: "Two" }, the second entry is
      // reported, naming One, Two and x. The first label stays in the map for later clashes.
      if (auto seen = labels.find(oid); seen != labels.end()) {
        mdx_check::push_problem_at(list, *element, "feedback-option",
                                   ticked(seen->second) + " and " + ticked(label) + " both make the option id " + ticked(oid),
                                   "reword one, or give it an id: { id: \"...\", label: \"...\" }");
      } else {
        labels.emplace(oid, label);
      }
    }
    // recommended, a Choice whose options passed
    if (kind != "Choice" || problems.size() != before || attr_reads_data(*element, "recommended")) continue;
    auto recommended = attr_value(*element, "recommended");
    if (!recommended || !recommended->is_array()) continue;
    // Uses the same reading of the options as `extract_spots`, so a recommendation is compared
    // with the ids and labels the spot will really have.
    const std::vector<SpotOption> parsed = parse_options(*options);
    for (const auto& r : recommended->as_array()) {
      const std::string* s = r.get_string();
      if (!s) continue;
      // Either the id or the exact label will do; case and spacing have to match.
      const bool known = std::any_of(parsed.begin(), parsed.end(),
                                     [&](const SpotOption& o) { return o.id == *s || o.label == *s; });
      if (!known)
        mdx_check::push_problem_at(list, *element, "feedback-option",
                                   "`recommended` names " + ticked(*s) + ", which is not one of the options",
                                   "use an option's words or id");
    }
  }
  return problems;
}

// Adapts the check to the single-argument form the checker calls, using the tree and index already
// held by the document context.
std::vector<mdx_check::Problem> mdx_pass(const mdx_check::DocContext& doc) {
  return check_spots(doc.text, doc.root, doc.index);
}



}  // namespace rez::mdx_answers
