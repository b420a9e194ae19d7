// The kit pass: how tabs, tables, charts and the code-showing components are
// used, beyond what their props schemas say; and the attribute readers it
// stands on.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {

namespace {

// The depth limit of attribute literals read by the kit pass.
constexpr std::uint64_t kAttrLiteralDepth = 16;

// Scans the attributes in written order and returns the first match, so of a repeated attribute
// the first one is read. Attributes of another kind than Named are passed over. The pointer leads
// into the element's own list and is good only as long as that list is unchanged.
const JsxAttribute* named_attr(const MdxNode& element, std::string_view name) {
  for (const JsxAttribute& a : element.attributes)
    if (a.kind == JsxAttribute::Kind::Named && a.name == name) return &a;
  return nullptr;
}

// The data's columns, for looking names up: a document may give thousands.
struct ColumnSet {
  // Both members lean on the caller's vector: `names` refers to it and `set` holds views into its
  // strings. The vector must outlive the ColumnSet and stay unchanged, or the lookups read freed
  // text.
  const std::vector<std::string>& names;
  std::unordered_set<std::string_view> set;
  explicit ColumnSet(const std::vector<std::string>& n) : names(n), set(n.begin(), n.end()) {}
  bool has(std::string_view name) const { return set.contains(name); }
};

// The first block with the id wins when two share it. The result points into `blocks`, and null
// means that no block has the id.
const DataBlock* block_by_id(const std::vector<DataBlock>& blocks, std::string_view id) {
  for (const DataBlock& b : blocks)
    if (b.id == id) return &b;
  return nullptr;
}

// An unknown id and a block without fields give the same nullopt, which callers take as "columns
// not known" and skip their checks. An empty list would instead make each column name look
// missing.
std::optional<std::vector<std::string>> block_fields(const std::vector<DataBlock>& blocks, std::string_view id) {
  const DataBlock* block = block_by_id(blocks, id);
  if (block == nullptr || block->fields.empty()) return std::nullopt;
  return block->fields;
}

// Null for an absent literal, a list, an object or a reference, and for a value that is not text.
// The pointer leads into `lit`, so callers keep the optional in a local variable for as long as
// they use the text.
const std::string* literal_text(const std::optional<Literal>& lit) {
  if (!lit || lit->kind != Literal::Kind::Value) return nullptr;
  return lit->value.get_string();
}

bool literal_is_list(const std::optional<Literal>& lit) { return lit && lit->kind == Literal::Kind::List; }

// The columns a chart prop names: one text, or the text items of a list.
std::vector<std::string> named_columns(const std::optional<Literal>& lit) {
  // Items that are not text are dropped without a problem: `["a", 3, "b"]` gives a and b. A name
  // written twice stays twice, and so is reported twice when it is missing.
  std::vector<std::string> out;
  if (const std::string* s = literal_text(lit)) {
    out.push_back(*s);
  } else if (literal_is_list(lit)) {
    for (const Literal& item : lit->items)
      if (item.kind == Literal::Kind::Value && item.value.is_string()) out.push_back(item.value.as_string());
  }
  return out;
}

// Compares the labels of the element's direct children, exactly as written. The problem lands on
// the later tab, so three tabs with one label give two problems. The element must have a name,
// which check_kit_one has made sure of.
void check_tabs(KitChecker& kit, const MdxNode& element) {
  std::unordered_set<std::string> labels;
  for (const MdxNode& child : element.children) {
    // Tabs of a Tabs nested further down are left out here; the walk reaches that element later
    // and checks it with a label set of its own.
    if (!is_jsx_element(child) || !child.name || *child.name != "Tabs.Tab") continue;
    auto label_lit = attr_literal(child, "label");
    const std::string* label = literal_text(label_lit);
    // A label that is missing or not literal text cannot be compared, so the tab takes no part.
    if (label == nullptr) continue;
    if (!labels.insert(*label).second)
      kit_push_problem(kit, child, "kit-tabs",
                       ticked(*element.name) + " has two tabs labelled " + ticked(*label),
                       "give each tab its own label");
  }
}

// Reports each `key` in a literal `columns` list that the data lacks. It stays silent when
// data_columns cannot tell the columns or when `columns` is not a literal list.
void check_table_columns(KitChecker& kit, const MdxNode& element) {
  auto columns = data_columns(element, kit.data_blocks);
  if (!columns) return;
  auto listed = attr_literal(element, "columns");
  if (!literal_is_list(listed)) return;
  const ColumnSet known(*columns);
  for (std::size_t i = 0; i < listed->items.size(); ++i) {
    const Literal& item = listed->items[i];
    if (item.kind != Literal::Kind::Object) continue;
    const Literal* key = nullptr;
    for (const auto& [name, member] : item.members)
      if (name == "key") key = &member;  // the last one written counts, as in the resolved value
    if (key == nullptr || key->kind != Literal::Kind::Value || !key->value.is_string()) continue;
    const std::string& column = key->value.as_string();
    // `i` counts all items as written, also the ones skipped above: in `[1, {key: "b"}]` an
    // unknown b is reported as `columns[1].key`.
    if (!known.has(column))
      report_missing_column(kit, element, *element.name, "columns[" + std::to_string(i) + "].key", column, *columns);
  }
}

void check_table(KitChecker& kit, const MdxNode& element) {
  // A direct child only; a table wrapped in another element does not count as this element's
  // table.
  bool markdown_table = std::any_of(element.children.begin(), element.children.end(),
                                    [](const MdxNode& c) { return c.kind == "table"; });
  // Presence is enough here, so a `data` whose expression cannot be read as a literal still counts
  // as given.
  bool data = has_attr(element, "data");
  if (markdown_table && data) {
    kit_push_problem(kit, element, "kit-table",
                     ticked(*element.name) + " takes `data` or a Markdown table inside, not both", "remove one of them");
    // The columns are checked even in the conflicting case, so the author sees both kinds of
    // problem in one run.
    check_table_columns(kit, element);
  } else if (data) {
    check_table_columns(kit, element);
  } else if (!markdown_table) {
    kit_push_problem(kit, element, "kit-table", ticked(*element.name) + " needs `data` or a Markdown table inside",
                     "add data=\"id\" (a data block), or write a table inside");
  }
}

// First the rules on how the props combine, which need no data, then the column names, which do.
// The three combination rules are independent: a pie with `series` and a list for `y` gets three
// problems.
void check_chart(KitChecker& kit, const MdxNode& element) {
  const std::string shown = ticked(*element.name);
  auto type_lit = attr_literal(element, "type");
  const std::string* type_text = literal_text(type_lit);
  // A `type` that is absent or not literal text is treated as a bar chart, so the pie rules stay
  // quiet for it.
  const std::string type = type_text != nullptr ? *type_text : std::string("bar");
  auto y = attr_literal(element, "y");
  bool series = has_attr(element, "series");
  bool pie = type == "pie";
  if (series && literal_is_list(y))
    kit_push_problem(kit, element, "kit-chart",
                     shown + " `series` splits the rows by a column, so `y` must be one column, not a list",
                     "give y one column name");
  if (series && pie)
    kit_push_problem(kit, element, "kit-chart", "a pie takes no `series`", "remove series, or use a bar chart");
  if (pie && literal_is_list(y))
    kit_push_problem(kit, element, "kit-chart", "a pie plots one column: `y` must be one column, not a list",
                     "give y one column name");
  auto columns = data_columns(element, kit.data_blocks);
  // Without known columns no name can be judged; the problems pushed above stand.
  if (!columns) return;
  const ColumnSet known(*columns);
  for (std::string_view prop : {"x", "y", "series"}) {
    // `y` was read above and is handed over here instead of being parsed again. The move is sound
    // because "y" comes up once in the list and nothing reads `y` after the loop.
    auto lit = prop == "y" ? std::move(y) : attr_literal(element, prop);
    for (const std::string& column : named_columns(lit))
      if (!known.has(column)) report_missing_column(kit, element, *element.name, prop, column, *columns);
  }
}

// Counts the direct children of kind "code" and accepts exactly one. None and several get
// different messages, since the remedies differ.
void check_fence(KitChecker& kit, const MdxNode& element) {
  std::size_t count = std::count_if(element.children.begin(), element.children.end(),
                                    [](const MdxNode& c) { return c.kind == "code"; });
  if (count == 1) return;
  const std::string shown = ticked(*element.name);
  if (count >= 2)
    kit_push_problem(kit, element, "kit-fence",
                     shown + " takes one fenced code block inside (this has " + std::to_string(count) + ")",
                     "keep one block, or use one component for each");
  else
    kit_push_problem(kit, element, "kit-fence", shown + " needs one fenced code block inside",
                     "write the content between two ``` lines, each on its own line");
}

// Whether the walk goes below the node.
bool check_kit_one(KitChecker& kit, const MdxNode& node) {
  // Nodes without a component name are not checked themselves, but the walk goes on below them to
  // find components inside.
  if (!is_jsx_element(node) || !node.name) return true;
  const std::string& name = *node.name;
  // The false keeps the whole subtree off the walk, so no component inside a Mockup is checked by
  // this pass.
  if (name == "Mockup") return false;
  if (name == "Tabs") check_tabs(kit, node);
  else if (name == "Table") check_table(kit, node);
  else if (name == "Chart") check_chart(kit, node);
  else if (name == "Code" || name == "Mermaid" || name == "Terminal") check_fence(kit, node);
  return true;
}

}  // namespace

// True for a named attribute whatever its value; use it where attr_literal's nullopt would be
// ambiguous.
bool has_attr(const MdxNode& element, std::string_view name) { return named_attr(element, name) != nullptr; }

// A bare attribute reads as true, a quoted one as its text, and an expression goes through the
// literal reader with its references left unresolved. Nullopt means either no such attribute or an
// expression that is empty, malformed or too deep; has_attr tells the two apart.
std::optional<Literal> attr_literal(const MdxNode& element, std::string_view name) {
  const JsxAttribute* a = named_attr(element, name);
  if (a == nullptr) return std::nullopt;
  Literal out;
  switch (a->value_kind) {
    case JsxAttribute::ValueKind::None:
      out.value = true;
      return out;
    case JsxAttribute::ValueKind::Literal:
      out.value = a->value;
      return out;
    case JsxAttribute::ValueKind::Expression: {
      LiteralOutcome lit = parse_literal(a->value, kAttrLiteralDepth);
      if (lit.kind != LiteralOutcome::Kind::Value) return std::nullopt;
      return std::move(lit.literal);
    }
  }
  return std::nullopt;
}

// Differs from attr_literal in its expression case, which goes through json::parse, so the result
// is a plain JSON value and not a Literal that may hold references.
std::optional<json::Value> attribute_value(const MdxNode& element, std::string_view name) {
  const JsxAttribute* a = named_attr(element, name);
  if (a == nullptr) return std::nullopt;
  switch (a->value_kind) {
    case JsxAttribute::ValueKind::None:
      return json::Value(true);
    case JsxAttribute::ValueKind::Literal:
      return json::Value(a->value);
    case JsxAttribute::ValueKind::Expression: {
      auto parsed = json::parse(a->value);
      if (!parsed) return std::nullopt;
      return std::move(*parsed);
    }
  }
  return std::nullopt;
}

// Finds the columns from `data` in one of three forms: the id of a block as text, a reference such
// as `data.sales`, or rows written in place. Anything else, front matter references included,
// gives nullopt, meaning not known.
std::optional<std::vector<std::string>> data_columns(const MdxNode& element, const std::vector<DataBlock>& blocks) {
  auto data = attr_literal(element, "data");
  if (!data) return std::nullopt;
  if (const std::string* id = literal_text(data)) return block_fields(blocks, *id);
  if (data->kind == Literal::Kind::Reference) {
    if (data->path.size() >= 2 && data->path[0] == "data") return block_fields(blocks, data->path[1]);
    return std::nullopt;
  }
  if (data->kind != Literal::Kind::List) return std::nullopt;
  std::vector<std::string> names;
  // Collects each key once, in order of first appearance: `[{a: 1}, {b: 2, a: 3}]` gives a, b. The
  // views point into the keys held by `data`, not into `names`, whose strings may move when the
  // vector grows.
  std::unordered_set<std::string_view> named;
  for (const Literal& row : data->items) {
    if (row.kind != Literal::Kind::Object) continue;
    for (const auto& member : row.members)
      if (named.insert(member.key).second) names.push_back(member.key);
  }
  // An empty list, or rows without keys, counts as not known, so that no column is reported
  // against it.
  if (names.empty()) return std::nullopt;
  return names;
}

// The common way out for this pass's problems, and where the cap holds: once the list is full,
// further problems are dropped silently.
void kit_push_problem(KitChecker& kit, const MdxNode& node, std::string_view rule, std::string message,
                      std::optional<std::string> fix) {
  if (kit.problems.size() >= kKitProblemCap) return;
  ProblemList list{kit.problems, kit.index.text(), kit.index};
  push_problem_at(list, node, rule, std::move(message), std::move(fix));
}

void report_missing_column(KitChecker& kit, const MdxNode& element, std::string_view component,
                           std::string_view prop, std::string_view column, const std::vector<std::string>& columns) {
  if (kit.problems.size() >= kKitProblemCap) return;  // dropped before it costs anything
  std::string all;
  // Joins the ticked names up to kColumnListBytes. The size of each is worked out first, with two
  // bytes for the separator after the first name and two for the ticks: a and bc take 3 + 6 = 9.
  // The first name that does not fit ends the list, even if a later one would, and the ellipsis
  // comes on top of the limit.
  for (const std::string& c : columns) {
    std::size_t more = (all.empty() ? 0 : 2) + c.size() + 2;
    if (all.size() + more > kColumnListBytes) {
      all += ", \u2026";
      break;
    }
    if (!all.empty()) all += ", ";
    all += ticked(c);
  }
  std::string fix = "use one of the data's columns";
  if (auto candidate = did_you_mean(column, columns)) fix = "did you mean " + ticked(*candidate) + "?";
  kit_push_problem(kit, element, "kit-column",
                   ticked(component) + " " + ticked(prop) + " names the column " + ticked(column) +
                       ", which the data does not have (it has " + all + ")",
                   std::move(fix));
}

void check_kit_node(KitChecker& kit, const MdxNode& node) {
  // Depth first, parent before children, on a stack of its own: the tree
  // nests as deep as the reader let it.
  std::vector<const MdxNode*> todo{&node};
  while (!todo.empty()) {
    const MdxNode* n = todo.back();
    todo.pop_back();
    if (!check_kit_one(kit, *n)) continue;
    // Pushed in reverse so that the first child is popped first. Problems thus come out in
    // document order, and the cap keeps the earliest ones.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) todo.push_back(&*it);
  }
}

std::vector<Problem> kit_pass(const DocContext& doc, const std::vector<DataBlock>& blocks) {
  KitChecker kit{doc.root, doc.index, blocks, {}};
  check_kit_node(kit, doc.root);
  // A member is not moved implicitly on return; without std::move the list would be copied.
  return std::move(kit.problems);
}

std::vector<Problem> kit_pass(const DocContext& doc) {
  // Static, because the other overload takes a reference. With no blocks, ids cannot be looked up
  // and their column checks are skipped, while rows written in the attribute are still checked.
  static const std::vector<DataBlock> kNoBlocks;
  return kit_pass(doc, doc.data_blocks != nullptr ? *doc.data_blocks : kNoBlocks);
}

}  // namespace rez::mdx_check
