/*
 * Checks one MDX text against a contract and gathers the problems in a report. `check_source` runs
 * `run_checks` on a large stack; that parses the text, lifts JSX out of paragraphs, collects the
 * data blocks and then walks the tree. The walks share a `Checker`, which holds the counters, the
 * once-only flags and the problems found so far. Further passes then read the finished state
 * through a `DocContext`. At the end the problems are sorted and cut to the contract's limit.
 */
#include "ui/mdx_check/check.hpp"

#include <algorithm>
#include <string>

#include "base/parallel/parallel.hpp"
#include "ui/mdx_check/data_blocks.hpp"
#include "ui/mdx_check/esm.hpp"
#include "ui/mdx_check/feedback.hpp"
#include "ui/mdx_check/frontmatter.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {

namespace {

// Tells components from HTML tags by an ASCII capital alone; `Tabs.Tab` counts as a component
// through its first letter.
bool capital_first(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

// The columns of a line's indentation: a tab moves to the next multiple of 4.
std::uint64_t indentation_of(std::string_view line) {
  // A space followed by a tab gives (1 / 4 + 1) * 4 = 4 columns, the same as a tab alone.
  std::uint64_t cols = 0;
  for (char ch : line) {
    if (ch == ' ') ++cols;
    else if (ch == '\t') cols = (cols / 4 + 1) * 4;
    else break;
  }
  return cols;
}

void check_url(Checker& c, const MdxNode& node, const std::string& url) {
  if (address_allowed(address_kind(url))) return;
  push_node_problem(c, node, "url",
                    ticked(show_value(json::Value(url))) +
                        " is not an allowed address; use https:, mailto: or a project-relative path",
                    address_fix(url));
}

void check_element(Checker& c, const MdxNode& node, bool inside_tags) {
  ++c.elements;
  // Fragments and HTML tags have been counted as well by this point. With a limit of 10 the
  // eleventh element brings the problem, and the flag keeps later ones from repeating it.
  if (c.elements > c.contract.limits.components && !c.components_cap_reported) {
    c.components_cap_reported = true;
    push_node_problem(c, node, "cap",
                      "this file has more than " + std::to_string(c.contract.limits.components) +
                          " components and tags");
  }
  if (!node.name) return;  // a fragment
  const std::string& name = *node.name;
  if (!capital_first(name)) {
    check_html_tag(c, node, name);
    return;
  }
  // Below a component whose children are "tags", a capitalized name is not looked up in the
  // contract, so it can't be reported as unknown. The expressions in its attributes are still
  // read, with their values dropped.
  if (inside_tags) {
    for (const JsxAttribute& a : node.attributes)
      if (a.kind == JsxAttribute::Kind::Expression || a.value_kind == JsxAttribute::ValueKind::Expression)
        (void)read_expression(c, node, a.value, true);
    return;
  }
  if (const Component* found = find_component(c.contract, name)) {
    check_component(c, node, *found);
    return;
  }
  auto candidate = did_you_mean(name, c.component_names);
  push_node_problem(c, node, "unknown-component",
                    "unknown component " + ticked(name) +
                        (candidate ? ", did you mean " + ticked(*candidate) + "?" : std::string()),
                    candidate ? "write " + ticked(*candidate) : "see `rez mdx components` for the list");
}

void check_indented_paragraph(Checker& c, const MdxNode& node) {
  const auto& starts = c.index.starts();
  const auto [line, col] = c.index.position(node.start);
  (void)col;
  // Line numbers start at 1 and `starts` at index 0, so the line's start is at `line - 1` and the
  // next line's start at `line`. The last line has no successor and runs to the end of the text.
  if (line == 0 || line > starts.size()) return;
  const std::size_t from = starts[line - 1];
  const std::size_t to = line < starts.size() ? starts[line] : c.text.size();
  // Four columns would make indented code in plain Markdown; MDX reads the same lines as a
  // paragraph, which is why the test sits on paragraphs.
  if (indentation_of(c.text.substr(from, to - from)) >= 4)
    push_node_problem(c, node, "indented-code", "indented code does not work in MDX", "fence the code with ``` lines");
}

// Stops at the cap and drops the rest, so one node with a flood of findings cannot grow the list
// past it.
void append_capped(Checker& c, std::vector<Problem> more) {
  for (auto& p : more) {
    if (c.problems.size() >= kCheckerProblemCap) return;
    c.problems.push_back(std::move(p));
  }
}

bool blank_text(const MdxNode& n) {
  if (n.kind != "text") return false;
  const std::string_view v = n.value ? std::string_view(*n.value) : std::string_view();
  return v.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A paragraph of JSX elements and expressions alone (white space between
// them aside) gives its place to them, as flow elements and expressions.
bool unravel_paragraph(std::vector<MdxNode>& siblings, std::size_t i) {
  MdxNode& p = siblings[i];
  if (p.kind != "paragraph" || p.children.empty()) return false;
  // Stays false for a paragraph of white space alone, which is then left in place.
  bool any = false;
  for (const MdxNode& c : p.children) {
    if (c.kind == "mdxJsxTextElement" || c.kind == "mdxTextExpression") any = true;
    else if (!blank_text(c)) return false;
  }
  if (!any) return false;
  std::vector<MdxNode> lifted;
  for (MdxNode& c : p.children) {
    if (blank_text(c)) continue;
    if (c.kind == "mdxJsxTextElement") c.kind = "mdxJsxFlowElement";
    else c.kind = "mdxFlowExpression";
    lifted.push_back(std::move(c));
  }
  // `p` refers to the element erased here, so its children must have been moved into `lifted`
  // before, and `p` must not be used afterwards.
  siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(i));
  siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(lifted.begin()),
                  std::make_move_iterator(lifted.end()));
  return true;
}

}  // namespace

void unravel_jsx_paragraphs(MdxNode& root) {
  std::vector<MdxNode*> todo{&root};
  while (!todo.empty()) {
    MdxNode* n = todo.back();
    todo.pop_back();
    // After a paragraph is replaced, `i` stays put and the first lifted node is looked at next.
    // That node is a flow element or expression, so the loop moves on.
    for (std::size_t i = 0; i < n->children.size();)
      if (!unravel_paragraph(n->children, i)) ++i;
    // Pointers to the children are taken once this list has its final shape. Later rounds change
    // the lists further down, not this one, so the pointers stay good.
    for (MdxNode& c : n->children) todo.push_back(&c);
  }
}

// Visits a node before its children, with the root at depth 1. `inside_tags` is handed down and
// can turn true but not back, so it holds for the whole subtree of a component whose children are
// "tags".
void walk(Checker& c, const MdxNode& node, std::uint64_t depth, const MdxNode* parent, bool inside_tags) {
  if (depth > c.contract.limits.depth) {
    // Each branch that is too deep is skipped, but the problem is reported for the first one
    // alone.
    if (!c.depth_reported) {
      c.depth_reported = true;
      push_node_problem(c, node, "depth",
                        "this file nests deeper than " + std::to_string(c.contract.limits.depth) + " levels");
    }
    return;
  }
  const std::string& kind = node.kind;
  bool children_inside = inside_tags;
  if ((kind == "link" || kind == "image" || kind == "definition") && node.url) {
    check_url(c, node, *node.url);
  } else if (kind == "mdxjsEsm") {
    append_capped(c, check_esm(node.value ? std::string_view(*node.value) : std::string_view(), node_position(c, node),
                               c.contract.imports, c.top_level_names));
  } else if (kind == "paragraph" && parent && parent->kind == "root") {
    // Limited to direct children of the root, since a paragraph in a list item is indented by
    // right.
    check_indented_paragraph(c, node);
  } else if (kind == "mdxFlowExpression" || kind == "mdxTextExpression") {
    ExprOutcome got = read_expression(c, node, node.value ? std::string_view(*node.value) : std::string_view(), false);
    // Arrays and objects are refused here because the expression stands in running text; the
    // problem is added on top of whatever `read_expression` itself does.
    if (got.kind == ExprOutcome::Kind::Value && (got.value.is_array() || got.value.is_object()))
      push_node_problem(c, node, "expression", "an expression in text must be a string, number, true, false or null",
                        "write it as a table, list or component instead");
  } else if (kind == "mdxJsxFlowElement" || kind == "mdxJsxTextElement") {
    check_element(c, node, inside_tags);
    if (node.name && capital_first(*node.name))
      if (const Component* found = find_component(c.contract, *node.name); found && found->children == "tags")
        children_inside = true;
  }
  for (const MdxNode& child : node.children) walk(c, child, depth + 1, &node, children_inside);
}

void walk_data_blocks(Checker& c, const MdxNode& node, std::uint64_t depth) {
  // Stops without a report, because `walk` has the same limit and reports it.
  if (depth > c.contract.limits.depth) return;
  if (node.kind == "code" && data_block_id(node.meta ? std::optional<std::string_view>(*node.meta) : std::nullopt)) {
    const auto [line, col] = node_position(c, node);
    FenceBlock block;
    block.content = node.value ? std::string_view(*node.value) : std::string_view();
    if (node.lang) block.lang = *node.lang;
    if (node.meta) block.meta = *node.meta;
    block.line = line;
    block.col = col;
    std::vector<Problem> found;
    // Collects into a list of its own first, so that these findings pass through `append_capped`
    // too.
    read_data_block(block, c.data_blocks, c.contract.limits.data_rows, found);
    append_capped(c, std::move(found));
  }
  for (const MdxNode& child : node.children) walk_data_blocks(c, child, depth + 1);
}

CheckReport stopped_report() {
  CheckReport r;
  r.problems.push_back(problem(1, 1, "syntax", "this file could not be checked: the checker stopped on it"));
  return r;
}

CheckReport run_checks(std::string_view text, const MdxContract& contract, std::optional<std::string_view> path,
                       const std::vector<StoryRow>& stories) {
  CheckReport report;
  const Limits& limits = contract.limits;
  // Measured before the byte order mark is removed and before any parsing, so an oversized text
  // costs no more than this comparison.
  if (text.size() > limits.bytes) {
    report.problems.push_back(problem(1, 1, "size",
                                      "the file is " + std::to_string(text.size()) + " bytes; the limit is " +
                                          std::to_string(limits.bytes) + " bytes",
                                      "split it into smaller files"));
    return report;
  }
  const bool bom = text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF";
  if (bom) text.remove_prefix(3);
  MdxNode root = syntax_pass(text, limits.angles, report.problems);
  // Must run before the walk and the later passes, so that they all see a lone component as a flow
  // element and not as part of a paragraph.
  unravel_jsx_paragraphs(root);
  Checker checker(contract, text);
  if (!root.children.empty() && (root.children[0].kind == "yaml" || root.children[0].kind == "toml"))
    check_frontmatter(checker, root.children[0]);
  // Goes over the whole tree first, so the blocks at the end of the file are already collected
  // when `walk` reaches an element at the top.
  walk_data_blocks(checker, root, 1);
  walk(checker, root, 1, nullptr, false);
  for (auto& p : checker.problems) report.problems.push_back(std::move(p));
  checker.problems.clear();
  DocContext doc{text, contract, root, checker.index, checker.frontmatter, path, stories};
  doc.data_blocks = &checker.data_blocks;
  using Pass = std::vector<Problem> (*)(const DocContext&);
  for (Pass pass : {&check_design, &mockup_pass, &kit_pass, &feedback_pass, &stories_pass})
    for (auto& p : pass(doc)) report.problems.push_back(std::move(p));
  if (bom)
    for (auto& p : report.problems)
      if (p.line == 1) ++p.col;
  // The passes add their problems one after the other, so position decides first, then rule and
  // message. This order must be set before the cut below, which then keeps the problems nearest
  // the top of the file.
  std::stable_sort(report.problems.begin(), report.problems.end(), [](const Problem& a, const Problem& b) {
    if (a.line != b.line) return a.line < b.line;
    if (a.col != b.col) return a.col < b.col;
    if (int r = a.rule.compare(b.rule)) return r < 0;
    return a.message.compare(b.message) < 0;
  });
  if (report.problems.size() > limits.problems)
    report.problems.erase(report.problems.begin() + static_cast<std::ptrdiff_t>(limits.problems), report.problems.end());
  // Moved out last, because `doc` reads from the checker while the passes run.
  report.frontmatter = std::move(checker.frontmatter);
  report.data_blocks = std::move(checker.data_blocks);
  return report;
}

CheckReport check_source(std::string_view text, const MdxContract& contract, std::optional<std::string_view> path,
                         const std::vector<StoryRow>& stories) {
  // `walk` and `walk_data_blocks` call themselves for each level of the tree, which is what needs
  // the stack. An empty result becomes a report with a single syntax problem, so callers get a
  // report either way.
  auto report = parallel::on_large_stack_value([&] { return run_checks(text, contract, path, stories); });
  if (!report) return stopped_report();
  return std::move(*report);
}

CheckReport check_text(std::string_view text) { return check_source(text, contract(), std::nullopt, {}); }

}  // namespace rez::mdx_check
