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

// The domains pass's answer: every key may be left out.
struct Step {
  std::string name;
  std::string summary;
  std::string node_id;
  static const json::Record<Step>& json_record();
};
struct Flow {
  std::string name;
  std::string summary;
  std::string entry_point;
  std::string entry_type;
  std::vector<Step> steps;
  static const json::Record<Flow>& json_record();
};
struct Domain {
  std::string name;
  std::string summary;
  std::vector<std::string> entities;
  std::vector<std::string> business_rules;
  std::vector<std::string> cross_domain_interactions;
  std::vector<Flow> flows;
  static const json::Record<Domain>& json_record();
};
struct CrossDomain {
  std::string from;
  std::string to;
  std::string description;
  static const json::Record<CrossDomain>& json_record();
};
struct Business {
  std::vector<Domain> domains;
  std::vector<CrossDomain> cross_domain;
  static const json::Record<Business>& json_record();
};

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
