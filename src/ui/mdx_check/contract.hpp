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
};

struct DataSpec {
  std::string prop;
  std::optional<std::uint64_t> max_rows;    // "maxRows"
  std::optional<std::uint64_t> max_points;  // "maxPoints"
  std::optional<std::string> series_prop;   // "seriesProp"
};

struct Component {
  std::string name;
  std::string kind;      // "flow" or "text"
  std::string children;  // "markdown", "none", "text" or "tags"
  std::optional<std::vector<std::string>> allowed_children;  // "allowedChildren"
  std::optional<DataSpec> data;
  json::Value props;  // the JSON-Schema subset, an object schema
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

// The contract's text as built into the program.
std::string_view contract_text();
// Reads a contract text.
Result<MdxContract> read_contract(std::string_view text);
// The shared contract, read on first use.
const MdxContract& contract();

const Component* find_component(const MdxContract& contract, std::string_view name);
std::optional<std::string> did_you_mean(std::string_view name, const std::vector<std::string>& candidates);
bool is_jsx_element(const MdxNode& node);

}  // namespace rez::mdx_check
