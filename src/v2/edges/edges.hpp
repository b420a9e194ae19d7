#pragma once
// Outline edges of a split-layout project. An arrow "from waits for to" is
// one entry of the waiting task's `needs` list ("task_a", "task_a (SS+2d)",
// "proj_b:task_a"); the canvas positions live in the project's
// `outline.json` under `layout`. Every write holds the project's folder lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "store/handle/handle.hpp"
#include "store/index/index.hpp"
#include "v2/edges/dep_spec.hpp"
#include "v2/edges/records.hpp"

namespace rez::edges {

struct Outline {
  std::vector<Edge> edges;
  Layout layout;
};

std::string edge_id(std::string_view from, std::string_view to, const std::optional<std::string>& to_project);
std::string render_entry(std::string_view own_project, std::string_view to, const std::optional<std::string>& to_project,
                         std::string_view dep_type, std::int64_t lag);
bool entry_matches(std::string_view own_project, std::string_view entry, std::string_view to,
                   const std::optional<std::string>& to_project);
dep_spec::Spec spec_of_entry(const store::index::NeedsRef& entry);
Layout read_layout(const std::filesystem::path& project_folder);
// The text of `outline.json` for a layout.
std::string outline_path_bytes(const Layout& layout);

Result<Edge, std::string> edge_view(store::StoreHandle& h, std::string_view from, std::string_view to,
                                    const std::optional<std::string>& to_project);
Result<Edge, std::string> put_edge(store::StoreHandle& h, std::string_view from, std::string_view to,
                                   std::optional<std::string> to_project, std::string_view dep_type, std::int64_t lag,
                                   bool restamp);
Result<std::optional<Edge>, std::string> find_edge(store::StoreHandle& h, std::string_view id);
Result<bool, std::string> delete_edge(store::StoreHandle& h, std::string_view id);
Result<void, std::string> remove_edges_to(store::StoreHandle& h, std::string_view task_id);
Result<Outline, std::string> load_outline(store::StoreHandle& h);
Result<void, std::string> replace_outline(store::StoreHandle& h, const Outline& doc);

json::Value edge_json(const Edge& e);
json::Value outline_json(const Outline& o);
// The edge and layout forms of a document (unknown keys ignored).
Result<Outline, std::string> outline_from_json(const json::Value& v);

}  // namespace rez::edges
