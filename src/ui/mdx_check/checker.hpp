#pragma once
// The state of one MDX check, and what it hands back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_check/node.hpp"
#include "ui/mdx_check/problem.hpp"

namespace rez::mdx_check {

struct DataBlock {
  std::string id;
  std::string lang;  // lower-cased
  std::vector<std::string> fields;
  std::vector<json::Object> rows;
  std::uint64_t line = 0;  // the opening fence's line
};

// One story the caller knows of (the story pass checks references to them).
struct StoryRow {
  std::string id;           // default empty
  std::string import_path;  // "importPath"
  std::string export_name;  // "exportName"
  static const json::Record<StoryRow>& json_record();
};

struct CheckReport {
  std::vector<Problem> problems;  // sorted, cut to the contract's `problems`
  json::Object frontmatter;
  std::vector<DataBlock> data_blocks;
};

// The walk's state for one check.
struct Checker {
  Checker(const MdxContract& c, std::string_view t);
  const MdxContract& contract;
  std::string_view text;
  LineIndex index;
  std::vector<std::string> component_names;  // contract order
  std::vector<std::string> top_level_names;  // up to the first ".", no repeats
  json::Object frontmatter;
  std::vector<DataBlock> data_blocks;
  std::vector<Problem> problems;
  std::uint64_t elements = 0;
  std::uint64_t literal_nodes = 0;
  bool depth_reported = false;
  bool components_cap_reported = false;
  bool reference_budget_reported = false;
};

// What the document passes after the walk read.
struct DocContext {
  std::string_view text;
  const MdxContract& contract;
  const MdxNode& root;
  const LineIndex& index;
  const json::Object& frontmatter;
  std::optional<std::string_view> path;
  const std::vector<StoryRow>& stories;
  // The checker's data blocks (the kit pass reads their ids and fields);
  // none when the driver gives none.
  const std::vector<DataBlock>* data_blocks = nullptr;
};

// Node problems past this many in the checker's list are dropped.
inline constexpr std::size_t kCheckerProblemCap = 1000;

// A problem list of a pass of its own (no cap), with the text it speaks of.
struct ProblemList {
  std::vector<Problem>& problems;
  std::string_view text;
  const LineIndex& index;
};

// A node's line and column: its start, moved past spaces and tabs (so an
// indented element is placed at its "<").
std::pair<std::uint64_t, std::uint64_t> node_position(const Checker& c, const MdxNode& node);
// Appends a problem at node_position, unless the list holds
// kCheckerProblemCap problems already.
void push_node_problem(Checker& c, const MdxNode& node, std::string_view rule, std::string message,
                       std::optional<std::string> fix = std::nullopt);
// Appends a problem at the node's start offset, as it is; no cap.
void push_problem_at(ProblemList& list, const MdxNode& node, std::string_view rule, std::string message,
                     std::optional<std::string> fix = std::nullopt);
// A number read from a document: a whole number when finite, without a
// fraction and below 2^53 in magnitude (unsigned from 0 up, -0 included;
// signed below), else a fraction; NaN and the infinities are null.
json::Value json_number(double x);

}  // namespace rez::mdx_check
