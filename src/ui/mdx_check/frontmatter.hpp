#pragma once
// The front matter of an MDX document: YAML between "---" lines, read into
// a JSON object and checked against the contract's keys.
#include <optional>
#include <string_view>

#include "base/json/value.hpp"
#include "ui/mdx_check/checker.hpp"

namespace rez::mdx_check {

// Whether the text holds a YAML anchor or alias (&name, *name) where YAML
// would read one: at the start, after "[" or "{", or after a blank or ","
// that follows (over spaces and tabs) a line start, ",", "-", ":", "?", "["
// or "{".
bool has_yaml_anchor(std::string_view text);

// One YAML document read into JSON. `mapping_like` is false for a document
// whose top is tagged (then it is no mapping, whatever it holds).
struct YamlDocument {
  json::Value value;  // null for an empty document
  bool tagged = false;
};
// None when the text is not YAML (or holds an alias, a key that is no
// scalar, a key twice, more than one document, or nests deeper than 64).
std::optional<YamlDocument> read_yaml(std::string_view text);

// The front-matter check of the root's first child (a "yaml" or "toml"
// node): its problems (rule "frontmatter") go through push_node_problem at
// the node; a mapping becomes the checker's front matter.
void check_frontmatter(Checker& checker, const MdxNode& node);

}  // namespace rez::mdx_check
