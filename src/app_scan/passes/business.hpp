#pragma once
// The business-logic pass: the application's domains, the flows through
// them and the steps of each flow, each step pointing at a map node; and
// the domain, flow and step nodes with their edges made from it.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_scan/passes/model_passes.hpp"

namespace rez::passes {

struct BusinessLimits {
  std::pair<std::size_t, std::size_t> domains{2, 6}, flows{2, 5}, steps{3, 8};
};

struct BusinessResult {
  json::Value business = json::Array{};      // the domains, pruned
  json::Value cross_domain = json::Array{};  // links between two domains by name
  std::vector<std::string> notes;
  Usage usage;
  std::string failure;
};

BusinessResult domains_pass(const ScanContext& ctx, const std::vector<assemble::MapNode>& nodes,
                            const std::vector<assemble::MapEdge>& edges, const BusinessLimits& limits = {});
// Steps naming no node dropped, then flows without steps, then domains without flows.
void prune_business(json::Value& domains, const std::set<std::string>& node_ids);
std::pair<std::vector<assemble::MapNode>, std::vector<assemble::MapEdge>> link_edges(
    const json::Value& domains, const json::Value& cross_domain, const std::vector<assemble::MapNode>& nodes);
std::vector<const assemble::MapNode*> top_nodes(const std::vector<assemble::MapNode>& nodes,
                                                const std::vector<assemble::MapEdge>& edges,
                                                const std::set<std::string>& types, std::size_t max);

}  // namespace rez::passes
