#pragma once
// The Markdown reader of the MDX tools: CommonMark with the GFM constructs,
// front matter and the MDX constructs (ESM, expressions, JSX), each switched
// on or off per reading. It yields an mdast tree whose nodes carry byte
// offsets into the text, or one typed failure. Written here, in C++: no
// JavaScript engine runs inside the service.
//
// Recursion is the reader's own business: every nesting construct (block
// quotes, lists, JSX elements, link labels, emphasis, expressions) is
// bounded by `Options::max_nesting`, and a construct nested deeper fails
// with `ErrorKind::TooDeep` instead of growing the stack with the input.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::mdast {

// Which constructs one reading recognises.
struct Options {
  // CommonMark
  bool attention = true;  // emphasis, strong
  bool block_quote = true;
  bool character_escape = true;
  bool character_reference = true;
  bool code_fenced = true;
  bool code_indented = true;
  bool code_text = true;
  bool definition = true;
  bool hard_break_escape = true;
  bool hard_break_trailing = true;
  bool heading_atx = true;
  bool heading_setext = true;
  bool html_flow = true;
  bool html_text = true;
  bool autolink = true;  // <https://…> and <a@b.c>
  bool label_start_image = true;
  bool label_start_link = true;
  bool label_end = true;
  bool list_item = true;
  bool thematic_break = true;
  // GFM
  bool gfm_autolink_literal = true;
  bool gfm_footnote_definition = true;
  bool gfm_label_start_footnote = true;
  bool gfm_strikethrough = true;
  bool gfm_strikethrough_single_tilde = true;
  bool gfm_table = true;
  bool gfm_task_list_item = true;
  // front matter: YAML between "---" lines, TOML between "+++" lines
  bool frontmatter = true;
  // math ($…$, $$ fences): neither option set reads math, and the reader
  // has no math constructs yet; these stay false.
  bool math_flow = false;
  bool math_text = false;
  // MDX
  bool mdx_esm = false;
  bool mdx_expression_flow = false;
  bool mdx_expression_text = false;
  bool mdx_jsx_flow = false;
  bool mdx_jsx_text = false;

  // Deepest nesting of any one construct before the reading fails with
  // `ErrorKind::TooDeep`.
  std::size_t max_nesting = 256;
  // Most nodes one tree may hold before the reading fails with
  // `ErrorKind::TooLarge`: the tree's memory stays bounded by it.
  std::size_t max_nodes = 400000;

  // CommonMark + GFM + front matter, no MDX, no math: how the converter
  // reads a Markdown file.
  static Options markdown();
  // The MDX check's reading: GFM, front matter and the MDX constructs; no
  // indented code, HTML, autolinks or math.
  static Options mdx();
};

enum class ExpressionKind : std::uint8_t { Body, AttributeSpread, AttributeValue };

enum class HookAnswer : std::uint8_t {
  Ok,
  Error,   // the expression is refused: the reading fails with `failure`
  NotYet,  // the expression may go on: the reader tries again with more text
};

// What a hook answers; `failure` and `offset` (relative to the expression's
// text) are read when `answer` is `Error`.
struct HookVerdict {
  HookAnswer answer = HookAnswer::Ok;
  int failure = 0;  // an `ErrorKind`, as int so hooks need not name it
  std::size_t offset = 0;
};

struct Hooks {
  // Called with the text between the braces of an MDX expression.
  std::function<HookVerdict(std::string_view text, ExpressionKind kind)> expression;
  // Called with the text of an ESM block (import/export lines).
  std::function<HookVerdict(std::string_view text)> esm;
};

// The import/export hook of every MDX reading: answers Ok for any block
// without reading it; imports and exports are checked on the tree.
HookVerdict accept_esm(std::string_view text);

// One attribute of a JSX element.
struct Attribute {
  enum class Kind : std::uint8_t {
    Expression,  // {...spread}: `value` is the text inside the braces
    Named,       // name, name="literal" or name={expression}
  };
  enum class ValueKind : std::uint8_t { None, Literal, Expression };
  Kind kind = Kind::Named;
  std::string name;
  ValueKind value_kind = ValueKind::None;
  std::string value;  // literal (character references decoded) or expression text
  std::size_t start = 0;  // byte offset of the attribute
};

// One node of the tree. `type` is the mdast type name: "root", "paragraph",
// "heading", "thematicBreak", "blockquote", "list", "listItem", "html",
// "code", "definition", "text", "emphasis", "strong", "inlineCode",
// "break", "link", "image", "linkReference", "imageReference",
// "footnoteDefinition", "footnoteReference", "delete", "table", "tableRow",
// "tableCell", "yaml", "toml", "math", "inlineMath", "mdxjsEsm",
// "mdxFlowExpression", "mdxTextExpression", "mdxJsxFlowElement",
// "mdxJsxTextElement".
struct Node {
  std::string type;
  bool has_position = true;
  std::size_t start = 0;  // byte offset of the first byte
  std::size_t end = 0;    // byte offset just past the last byte
  std::size_t start_line = 1;
  std::size_t end_line = 1;
  std::vector<Node> children;

  std::optional<std::string> value;  // text, code, inlineCode, html, yaml, toml, math, mdx*
  std::optional<std::string> url;    // link, image, definition
  std::optional<std::string> title;  // link, image, definition
  std::optional<std::string> alt;    // image, imageReference
  std::optional<std::string> identifier;  // definition, references, footnotes
  std::optional<std::string> label;
  std::optional<std::string> name;  // JSX element; absent for a fragment; keeps "Tabs.Tab"
  std::vector<Attribute> attributes;  // JSX element, source order
  std::optional<std::string> lang;  // code
  std::optional<std::string> meta;  // code
  std::uint8_t depth = 0;           // heading
  bool ordered = false;             // list
  std::optional<std::uint64_t> list_start;  // ordered list
  bool spread = false;              // list, listItem
  std::optional<bool> checked;      // task list item
  std::vector<std::string> align;   // table: "left", "right", "center" or ""
};

// Why a reading failed. The MDX check maps each kind to its rule, message
// and fix; the reader writes no sentence of its own for these.
enum class ErrorKind : std::uint8_t {
  UnclosedTag,          // `tag` never closed; `tag_offset` is where it opened
  WrongClosingTag,      // `closing` at `offset` does not close `tag` (opened at `tag_offset`)
  ClosingTagClosesNothing,  // "</x>" with no element open; `offset` is its "/"
  OpenExpression,       // a "{" whose expression does not end
  EmptyExpression,      // an attribute value or spread "{}" with nothing in it
  LtBeforeName,         // "<" not followed by a name; see `note`
  EndOfFileInTag,       // the text ends inside a tag
  TooDeep,              // a construct nests past `Options::max_nesting`
  TooLarge,             // the tree would hold more than `Options::max_nodes` nodes
  Other,                // anything else; `detail` says what
};

enum class LtNote : std::uint8_t { None, Autolink, Comment };

struct ParseError {
  ErrorKind kind = ErrorKind::Other;
  std::optional<std::size_t> offset;  // byte offset of the place, when known
  std::string tag;                    // the opening tag's text, e.g. "<Callout>"
  std::size_t tag_offset = 0;
  std::string closing;                // the closing tag's text, e.g. "</Tabs>"
  LtNote note = LtNote::None;
  std::string detail;                 // plain words for Other, TooDeep and TooLarge
};

struct ParseResult {
  std::optional<Node> tree;  // set on success
  ParseError error;          // read when `tree` is empty
  bool ok() const { return tree.has_value(); }
};

// Reads `text` with `options`. Never throws for any input; allocation
// failure aside, never recurses deeper than `options.max_nesting` frames
// per construct.
ParseResult parse(std::string_view text, const Options& options, const Hooks& hooks = {});

}  // namespace rez::mdast
