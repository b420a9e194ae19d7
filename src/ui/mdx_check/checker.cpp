/*
 * Sets up the state one check carries and turns nodes into placed problems. The constructor
 * indexes the text and copies the component names; node_position reads that index, and
 * push_node_problem adds to the checker's capped list. The contract and the text are only referred
 * to, so both must outlive the checker.
 */
#include "ui/mdx_check/checker.hpp"

#include <algorithm>
#include <cmath>

namespace rez::mdx_check {

Checker::Checker(const MdxContract& c, std::string_view t) : contract(c), text(t), index(t) {
  component_names.reserve(c.components.size());
  for (const Component& component : c.components) {
    component_names.push_back(component.name);
    // Without a dot, find gives npos and substr keeps the whole name; "Tabs.Tab" gives "Tabs".
    std::string top = component.name.substr(0, component.name.find('.'));
    if (std::find(top_level_names.begin(), top_level_names.end(), top) == top_level_names.end())
      top_level_names.push_back(std::move(top));
  }
}

std::pair<std::uint64_t, std::uint64_t> node_position(const Checker& c, const MdxNode& node) {
  // A start past the end is clamped to the text's size, so the index never gets a larger offset.
  std::size_t at = node.start < c.text.size() ? static_cast<std::size_t>(node.start) : c.text.size();
  while (at < c.text.size() && (c.text[at] == ' ' || c.text[at] == '\t')) ++at;
  return c.index.position(at);
}

void push_node_problem(Checker& c, const MdxNode& node, std::string_view rule, std::string message,
                       std::optional<std::string> fix) {
  if (c.problems.size() >= kCheckerProblemCap) return;
  const auto [line, col] = node_position(c, node);
  c.problems.push_back(problem(line, col, rule, std::move(message), std::move(fix)));
}

void push_problem_at(ProblemList& list, const MdxNode& node, std::string_view rule, std::string message,
                     std::optional<std::string> fix) {
  const auto [line, col] = list.index.position(static_cast<std::size_t>(node.start));
  list.problems.push_back(problem(line, col, rule, std::move(message), std::move(fix)));
}

json::Value json_number(double x) {
  if (!std::isfinite(x)) return json::Value();
  constexpr double kWhole = 9007199254740992.0;  // 2^53
  // The bound keeps both casts in range; 2^53 itself fails it and stays a double.
  if (std::fabs(x) < kWhole && std::trunc(x) == x) {
    if (x >= 0) return json::Value(static_cast<unsigned long long>(x));  // -0 too
    return json::Value(static_cast<long long>(x));
  }
  return json::Value(x);
}

}  // namespace rez::mdx_check
