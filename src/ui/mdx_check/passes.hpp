#pragma once
// What the parts of one check call of each other: the reading of the text,
// expression values and component elements during the walk, and the
// document passes after it.
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "ui/mdast/mdast.hpp"
#include "ui/mdx_check/checker.hpp"

namespace rez::mdx_check {

// One reading of a text with the check's two hooks; a parser that stops
// abnormally becomes `Crashed` instead of ending the check.
struct ParseOutcome {
  enum class Kind : std::uint8_t { Ok, Failed, Crashed };
  Kind kind = Kind::Crashed;
  std::optional<mdast::Node> tree;  // Ok
  mdast::ParseError error;          // Failed
};
ParseOutcome parse_mdx(std::string_view text, const mdast::Options& options);
MdxNode to_node(const mdast::Node& node);

// An expression's value: a JSON value, nothing (no value and no problem),
// or reported (problems were pushed at the node; no value).
struct ExprOutcome {
  enum class Kind : std::uint8_t { Value, Nothing, Reported };
  Kind kind = Kind::Nothing;
  json::Value value;
};
ExprOutcome read_expression(Checker& checker, const MdxNode& node, std::string_view source, bool as_prop);

// An element whose name is a contract component, against its entry.
void check_component(Checker& checker, const MdxNode& element, const Component& component);
// A lower-case element against the contract's `tags`.
void check_html_tag(Checker& checker, const MdxNode& element, std::string_view name);

// The document passes, in the order the driver runs them.
std::vector<Problem> check_design(const DocContext& doc);
std::vector<Problem> mockup_pass(const DocContext& doc);
std::vector<Problem> kit_pass(const DocContext& doc);
std::vector<Problem> stories_pass(const DocContext& doc);

}  // namespace rez::mdx_check
