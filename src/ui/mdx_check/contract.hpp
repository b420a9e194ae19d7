#pragma once
// The component contract: which components, HTML tags, import sources and
// front-matter keys an MDX document may use, each component's props, and
// the size limits of one document. Built into the program from
// data/mdx/components.json, read once, never changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::mdx_check {

struct MdxNode;

struct Limits {
  std::uint64_t bytes = 2097152;
  std::uint64_t depth = 32;
  std::uint64_t data_rows = 5000;    // "dataRows"
  std::uint64_t components = 200;
  std::uint64_t literal_depth = 16;  // "literalDepth"
  std::uint64_t literal_nodes = 100000;  // "literalNodes"
  std::uint64_t angles = 20000;
  std::uint64_t problems = 100;
  static const json::Record<Limits>& json_record();
};

struct DataSpec {
  std::string prop;
  std::optional<std::uint64_t> max_rows;    // "maxRows"
  std::optional<std::uint64_t> max_points;  // "maxPoints"
  std::optional<std::string> series_prop;   // "seriesProp"
  static const json::Record<DataSpec>& json_record();
};

struct Component {
  std::string name;
  std::string kind;      // "flow" or "text"
  std::string children;  // "markdown", "none", "text" or "tags"
  std::optional<std::vector<std::string>> allowed_children;  // "allowedChildren"
  std::optional<DataSpec> data;
  json::Value props;  // the JSON-Schema subset, an object schema
  // Read in the order name, allowedChildren, kind, children, data, props
  // (the array form's element order).
  static const json::Record<Component>& json_record();
};

struct MdxContract {
  std::uint64_t format = 1;
  Limits limits;
  json::Value tags;  // object: tag -> [attribute names]
  std::vector<std::string> imports;
  std::vector<std::string> frontmatter_kinds;
  json::Value frontmatter_keys;  // object: key -> [value types]
  std::vector<Component> components;
};

// The contract's text as built into the program, for readers that take it
// as generic JSON (the component listing, the design file).
std::string_view contract_text();
// Reads a contract text: "components.json: <reader's error>" when it does
// not read, "components.json has format <n>, this build reads 1" when its
// format is another. Members the contract does not read are passed over.
Result<MdxContract> read_contract(std::string_view text);
// read_contract of a text that is part of the build: a failure stops the
// process with a message naming the generated contract.
MdxContract read_builtin_contract(std::string_view text);
// The shared contract, read from contract_text() on first use; every later
// call returns the same object.
const MdxContract& contract();

// The first component whose name equals `name` byte for byte.
const Component* find_component(const MdxContract& contract, std::string_view name);
// The earliest candidate closest to `name` (Levenshtein distance over
// characters, case-sensitive) when it is at most two edits away and fewer
// edits than `name` has characters; a candidate equal to `name` is passed over.
std::optional<std::string> did_you_mean(std::string_view name, const std::vector<std::string>& candidates);
// A JSX element: "mdxJsxFlowElement" or "mdxJsxTextElement".
bool is_jsx_element(const MdxNode& node);

}  // namespace rez::mdx_check
