#pragma once
// The checker's syntax tree, made from the reader's mdast tree once a
// reading succeeded. Every later pass of a check reads it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rez::mdx_check {

struct JsxAttribute {
  enum class Kind : std::uint8_t {
    Expression,  // {...}: `value` is the text inside the braces
    Named,
  };
  enum class ValueKind : std::uint8_t { None, Literal, Expression };
  Kind kind = Kind::Named;
  std::string name;
  ValueKind value_kind = ValueKind::None;
  std::string value;
};

struct MdxNode {
  // "root", "paragraph", "text", "code", "link", "image", "definition",
  // "table", "yaml", "toml", "mdxjsEsm", "mdxFlowExpression",
  // "mdxTextExpression", "mdxJsxFlowElement", "mdxJsxTextElement"; every
  // other mdast type is "other".
  std::string kind;
  std::uint64_t start = 0;       // byte offset; 0 without a position
  std::uint64_t start_line = 0;  // 0 without a position
  std::vector<MdxNode> children;
  std::optional<std::string> value;  // text, code, yaml, toml, mdxjsEsm, expressions
  std::optional<std::string> url;    // link, image, definition
  std::optional<std::string> name;   // JSX element; absent for a fragment
  std::vector<JsxAttribute> attributes;
  std::optional<std::string> lang;  // code
  std::optional<std::string> meta;  // code
};

}  // namespace rez::mdx_check
