// The feature set planned as feature-tree nodes and written through the
// feature tree's writer.
#include "planning/feature_scan/scan_tree.hpp"

#include <map>

#include "app_scan/driver/driver.hpp"
#include "app_scan/passes/model_passes.hpp"
#include "app_scan/passes/passes.hpp"
#include "planning/features/readers.hpp"
#include "planning/features/tree.hpp"

namespace rez::passes {

namespace {

// Turns a project's areas, features and capabilities into a parent-first plan of feature-tree
// nodes and hands it to the shared planned writer. Nodes are matched by "ua:" keys, which also
// connect them to map nodes, so plan and map have to spell keys alike. With no areas, nothing is
// written and existing records are only read to link route pages. The driver reaches this through
// a callback that must be installed first. Missing or wrongly typed JSON members read as empty
// text or a null list.
std::string text_write_tree(const json::Value& o, std::string_view key) {
  const auto* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The pointer refers into the given value, so it is valid only while that value lives unchanged.
// Null covers both a missing key and a member that is not an array.
const json::Array* list_write_tree(const json::Value& o, std::string_view key) {
  const auto* v = o.find(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

// key -> map node id of the map's feature nodes (a later node wins).
std::map<std::string, std::string> node_keys_write_tree(const json::Value& areas,
                                                        const std::vector<std::pair<std::string, std::string>>& routes) {
  std::map<std::string, std::string> out;
  for (const auto& n : feature_nodes(areas, routes).first)
    if (n.meta)
      if (const auto* k = n.meta->find("key"); k && k->is_string()) out[k->as_string()] = n.id;
  return out;
}

// Keeps only the files that resolve to a path accepted as a code reference; the rest drop out
// silently. An empty resolver therefore gives an empty list.
std::vector<std::string> files_write_tree(const json::Value& o, const MemberResolver& resolver) {
  std::vector<std::string> out;
  if (const auto* fs = list_write_tree(o, "files"))
    for (const auto& f : *fs) {
      if (!f.is_string()) continue;
      std::string_view id = f.as_string();
      // Only the text up to the first colon goes: "file:src/a.cpp" is looked up as "src/a.cpp",
      // and an id without a colon is looked up whole.
      if (const auto colon = id.find(':'); colon != std::string_view::npos) id.remove_prefix(colon + 1);
      auto path = resolver ? resolver(id) : std::nullopt;
      if (path && features::is_code_ref(*path)) out.push_back(std::move(*path));
    }
  return out;
}

}  // namespace

// Each parent is pushed before its children, and the product root is present even when the areas
// are not an array.
std::vector<features_scan::PlannedNode> plan_feature_tree(std::string_view name, const json::Value& areas,
                                                          const MemberResolver& resolver) {
  const auto ids = node_keys_write_tree(areas, {});
  // An empty string marks a key that has no node on the map; the node is planned all the same.
  auto map_id = [&](const std::string& key) {
    const auto it = ids.find(key);
    return it == ids.end() ? std::string() : it->second;
  };
  std::vector<features_scan::PlannedNode> plan;
  plan.push_back({.key = "ua:product",
                  .title = std::string(name),
                  .summary = "The feature set of " + std::string(name) + ", from its code.",
                  .kind = "product"});
  const auto* list = areas.get_array();
  if (!list) return plan;
  for (const auto& a : *list) {
    const std::string as = slug(text_write_tree(a, "name"));
    const std::string area_key = "ua:area:" + as;
    plan.push_back({.map_node_id = map_id(area_key),
                    .key = area_key,
                    .title = text_write_tree(a, "name"),
                    .summary = text_write_tree(a, "summary"),
                    .parent_key = "ua:product",
                    .kind = "area"});
    const auto* features = list_write_tree(a, "features");
    if (!features) continue;
    for (const auto& f : *features) {
      // The path carries the area's slug so equal feature names in different areas stay apart.
      // Slugs "billing" and "invoices" give "ua:feature:billing/invoices", and a capability
      // "export" below it gives "ua:capability:billing/invoices/export".
      const std::string fp = as + "/" + slug(text_write_tree(f, "name"));
      const std::string feature_key = "ua:feature:" + fp;
      plan.push_back({.map_node_id = map_id(feature_key),
                      .key = feature_key,
                      .title = text_write_tree(f, "name"),
                      .summary = text_write_tree(f, "summary"),
                      .parent_key = area_key,
                      .kind = "feature",
                      .files = files_write_tree(f, resolver)});
      const auto* caps = list_write_tree(f, "capabilities");
      if (!caps) continue;
      for (const auto& c : *caps) {
        const std::string cap_key = "ua:capability:" + fp + "/" + slug(text_write_tree(c, "name"));
        plan.push_back({.map_node_id = map_id(cap_key),
                        .key = cap_key,
                        .title = text_write_tree(c, "name"),
                        .summary = text_write_tree(c, "summary"),
                        .parent_key = feature_key,
                        .kind = "capability",
                        .files = files_write_tree(c, resolver)});
      }
    }
  }
  return plan;
}

features_scan::TreeWrite write_feature_tree(const std::filesystem::path& root, std::string_view project,
                                            std::string_view name, const json::Value& areas,
                                            const std::vector<std::pair<std::string, std::string>>& routes,
                                            const MemberResolver& resolver) {
  features_scan::TreeWrite out;
  // The empty array stands in for the areas, so this lookup holds route nodes only.
  const auto route_nodes = routes.empty() ? std::map<std::string, std::string>{} : node_keys_write_tree(json::Array{}, routes);
  const auto* list = areas.get_array();
  if (list && !list->empty()) return features_scan::write_planned(root, project, plan_feature_tree(name, areas, resolver), route_nodes);
  // Nothing to write; the route pages still learn the records they stand for.
  out.skipped = "no feature set yet (a model scan writes one): nothing written";
  // A failed load is not reported: the links stay empty and the skipped message is still returned.
  if (auto before = features::load_records(root, project)) {
    std::map<std::string, std::string> by_key;
    for (const auto& r : *before)
      if (const auto* k = features::field(r, "key"); k && k->is_string())
        by_key[k->as_string()] = std::string(features::record_id(r));
    // Joins the two maps on the key: route key K at map node "n1" and a record "r7" with key K
    // give links["n1"] = "r7". Routes without a record get no link.
    for (const auto& [key, node_id] : route_nodes)
      if (const auto it = by_key.find(key); it != by_key.end()) out.links[node_id] = it->second;
  }
  return out;
}

void install_feature_tree_writer() {
  driver::set_feature_tree_writer([](const std::filesystem::path& root, std::string_view project, std::string_view name,
                                     const json::Value& areas, const std::vector<std::pair<std::string, std::string>>& routes,
                                     const std::function<std::optional<std::string>(std::string_view)>& resolver) {
    auto tw = write_feature_tree(root, project, name, areas, routes, resolver);
    return driver::FeatureTreeWrite{std::move(tw.links), tw.json()};
  });
}

}  // namespace rez::passes
