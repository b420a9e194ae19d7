#pragma once
// Values in MDX documents: the literal reader for expressions (JSON-like
// values plus `data.<id>` and `frontmatter.<key>` references), the schema
// check of component props, the messages' ways of showing values and
// addresses, the component element check's helpers and the kit pass over
// the finished tree. read_expression, check_component and kit_pass keep
// the signatures passes.hpp gives them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "ui/mdx_check/checker.hpp"
#include "ui/mdx_check/lines.hpp"

namespace rez::mdx_check {

// ---------------------------------------------------------------------------
// Literals

struct LiteralMember;

// What the literal reader yields.
struct Literal {
  enum class Kind : std::uint8_t {
    Value,      // null, true, false, a number or a text: `value`
    List,       // `items`, in order
    Object,     // `members`, in order (a key written twice keeps both)
    Reference,  // `path`: "data" and one id, or "frontmatter" and one or more keys
  };
  Kind kind = Kind::Value;
  json::Value value;
  std::vector<Literal> items;
  std::vector<LiteralMember> members;
  std::vector<std::string> path;
};

struct LiteralMember {
  std::string key;
  Literal value;
};

// The reader over one text: a position, a comment-seen mark and a
// nesting-limit mark. A text that is not valid UTF-8 is read through its
// lossy decoding.
class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text);
  LiteralReader(const LiteralReader&) = delete;
  LiteralReader& operator=(const LiteralReader&) = delete;

  // Passes blanks (tab, LF, VT, FF, CR, space), /* block */ and // line
  // comments; false on a block comment without its end.
  bool skip_blanks();
  bool at_end() const { return pos_ >= text_.size(); }
  bool comment_seen() const { return comment_seen_; }
  bool limit_hit() const { return limit_hit_; }

 private:
  friend std::optional<Literal> read_literal(LiteralReader& reader, std::uint64_t limit);
  std::optional<Literal> value(std::uint64_t level, std::uint64_t limit);
  std::optional<std::string> quoted();
  std::optional<Literal> number();
  std::optional<std::string> name();
  std::optional<Literal> name_path();
  // Inside a list or object: what follows the opening, or one item.
  enum class Next : std::uint8_t { More, Done, Fail };
  Next open(char close);
  Next after_item(char close);
  std::optional<Literal> list(std::uint64_t level, std::uint64_t limit);
  std::optional<Literal> object(std::uint64_t level, std::uint64_t limit);

  std::string owned_;  // the lossy decoding, when the text needed one
  std::string_view text_;
  std::size_t pos_ = 0;
  bool comment_seen_ = false;
  bool limit_hit_ = false;
};

// The reader never nests deeper than this, whatever limit it is given: a
// deeper list or object counts as over the limit.
inline constexpr std::uint64_t kLiteralNestingCeiling = 256;

// Reads one value at the reader's position, the outermost value at nesting
// level 1; a list or object deeper than `limit` sets the limit mark and
// fails. Nothing is skipped before the value.
std::optional<Literal> read_literal(LiteralReader& reader, std::uint64_t limit);

struct LiteralOutcome {
  enum class Kind : std::uint8_t {
    Value,       // exactly one literal, blanks and comments around it
    Empty,       // nothing but blanks and comments
    NotLiteral,  // anything else
  };
  Kind kind = Kind::NotLiteral;
  Literal literal;            // Value
  bool comment_seen = false;  // Empty
  bool limit_hit = false;     // NotLiteral
};
LiteralOutcome parse_literal(std::string_view text, std::uint64_t limit);

// A literal as a plain JSON value, its references looked up in the
// checker's data blocks and front matter. Paths that do not resolve are
// appended to `unresolved` and give null. Every value found through a
// reference adds its node count to the checker's; once the total passes the
// contract's `literalNodes`, `budget_spent` is set and every later reference
// of this resolution gives null without a lookup.
json::Value resolve_references(Checker& checker, const Literal& literal,
                               std::vector<std::vector<std::string>>& unresolved, bool& budget_spent);

// The references of a literal in source order (depth first, as written).
std::vector<std::vector<std::string>> literal_references(const Literal& literal);

// ---------------------------------------------------------------------------
// The schema check

struct SchemaFailure {
  std::string path;
  std::string message;
  std::optional<std::string> fix;
  bool address = false;  // set only by the `x-rez-url` check
  bool operator==(const SchemaFailure&) const = default;
};

// None when the value satisfies the schema (the JSON-Schema subset the
// contract uses). A schema that is not an object accepts every value.
std::optional<SchemaFailure> check_schema(const json::Value& schema, const json::Value& value,
                                          std::string_view path);

// What a schema expects, in words ("a list", "true or false", ...).
std::string type_word(const json::Value& schema);
// What a value is, in words ("a boolean", "a string", ...).
std::string value_word(const json::Value& value);
// A value inside a message: a text as it stands, anything else as compact
// JSON; squashed to 40 characters.
std::string show_value(const json::Value& value);
// Runs of blanks become one space, the ends are trimmed, and a text longer
// than `limit` characters keeps its first `limit` followed by "…".
std::string squash_text(std::string_view text, std::size_t limit);
// A whole number below 2^53 as a decimal integer, any other number as its
// shortest decimal without exponent.
std::string number_text(double x);

enum class AddressKind : std::uint8_t { secure_web, mail, relative, other, plain_web };
AddressKind address_kind(std::string_view address);
// secure_web, mail and relative.
bool address_allowed(AddressKind kind);
std::optional<std::string> address_fix(std::string_view address);

// 1 for a scalar, 1 plus the counts of the elements or member values of a
// list or object.
std::uint64_t count_nodes(const json::Value& value);
// The same, but the count stops once it passes `cap` (it is then cap + 1).
std::uint64_t count_nodes_upto(const json::Value& value, std::uint64_t cap);

// The text between backticks, as messages show names, values and paths.
std::string ticked(std::string_view s);

// An object whose one member `type` holds the name.
json::Value type_entry(std::string_view type_name);

// ---------------------------------------------------------------------------
// Attributes of an element

// Whether a named attribute of that name is there, whatever its value.
bool has_attr(const MdxNode& element, std::string_view name);
// The first named attribute of that name as a literal: true for a bare
// attribute, the text of a quoted one, the literal of a braced expression
// (depth limit 16); nothing when there is none or the expression is no
// literal.
std::optional<Literal> attr_literal(const MdxNode& element, std::string_view name);
// The same attribute as JSON: a braced expression is read as JSON text.
std::optional<json::Value> attribute_value(const MdxNode& element, std::string_view name);
// The columns of the element's `data`: a block's fields (by its id, or by a
// `data.<id>` reference), or the member names of inline rows in order of
// first appearance; nothing when unknown or empty.
std::optional<std::vector<std::string>> data_columns(const MdxNode& element,
                                                     const std::vector<DataBlock>& blocks);

// ---------------------------------------------------------------------------
// The kit pass

// The kit pass keeps at most this many problems, as the walk does: a
// document can name thousands of missing columns, and the driver keeps
// only the first problems after sorting anyway.
inline constexpr std::size_t kKitProblemCap = kCheckerProblemCap;
// A missing column's message lists the data's columns up to this many
// bytes, then "…".
inline constexpr std::size_t kColumnListBytes = 2000;

struct KitChecker {
  const MdxNode& root;
  const LineIndex& index;
  const std::vector<DataBlock>& data_blocks;
  std::vector<Problem> problems;  // in the order found, at most kKitProblemCap
};

// The node, then its children in order; a `Mockup` is neither checked nor
// entered.
void check_kit_node(KitChecker& kit, const MdxNode& node);
void report_missing_column(KitChecker& kit, const MdxNode& element, std::string_view component,
                           std::string_view prop, std::string_view column,
                           const std::vector<std::string>& columns);
// At the node's start offset as it stands.
void kit_push_problem(KitChecker& kit, const MdxNode& node, std::string_view rule, std::string message,
                      std::optional<std::string> fix = std::nullopt);
// kit_pass with the data blocks handed in (passes.hpp's form reads
// DocContext::data_blocks).
std::vector<Problem> kit_pass(const DocContext& doc, const std::vector<DataBlock>& blocks);

// ---------------------------------------------------------------------------
// Lines

// The lines of a text: lines.hpp.

}  // namespace rez::mdx_check

namespace rez::mdx_dialect {

// A story named in an `of={...}` expression: one identifier, or two joined
// with a point.
struct StoryRef {
  std::string first;
  std::optional<std::string> second;
  bool operator==(const StoryRef&) const = default;
};
// Nothing when the text is not such a reference, or when its first
// identifier is frontmatter, data, true, false, null or undefined.
std::optional<StoryRef> parse_story_ref(std::string_view text);

}  // namespace rez::mdx_dialect
