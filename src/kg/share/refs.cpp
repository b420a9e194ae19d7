/*
 * Builds a public answer's references by copying named fields one at a time, so whatever else a
 * ref or node holds stays inside. public_refs picks one lookup, from the opener that was set or
 * else from the project's own store, and hands it to public_ref for each ref. The opener is shared
 * state, and its mutex is held only while it is copied or replaced.
 */
#include "kg/share/refs.hpp"

#include <memory>
#include <mutex>

#include "kg/link/store_choice.hpp"
#include "v2/project_records/ids.hpp"
#include "kg/kg_engine/kg_engine.hpp"

namespace rez::share {

namespace {

std::mutex& refs_mu() {
  static std::mutex m;
  return m;
}
GraphOpener& refs_opener() {
  static GraphOpener g;
  return g;
}

std::string refs_text(const json::Value& ref, std::string_view key) {
  if (!ref.is_object()) return {};
  const json::Value* v = ref.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The project's own store while the graph service is off; none when the
// project has no kg folder (it is never made here).
std::optional<NodeProps> refs_file_store(const std::filesystem::path& root, const std::string& project_id) {
  auto dir = project::project_dir(root, project_id);
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(*dir / "kg", ec)) return std::nullopt;
  // The project's one open store, shared with its jobs and routes.
  auto opened = kg_engine::open_graph(root, project_id);
  if (!opened) return std::nullopt;
  std::shared_ptr<graph_store::GraphStore> store = (*opened)->shared_store();
  // The lookup owns a share of the store, which keeps the store alive for as long as the lookup is
  // held. A failed read and an unknown id both come out as no node.
  return NodeProps([store](const std::string& id) -> std::optional<json::Object> {
    auto n = store->node(id);
    if (!n || !*n) return std::nullopt;
    return (*n)->props;
  });
}

}  // namespace

void set_graph_opener(GraphOpener g) {
  std::lock_guard hold(refs_mu());
  refs_opener() = std::move(g);
}

json::Value public_ref(const json::Value& ref, const NodeProps& props) {
  json::Object out{{"title", refs_text(ref, "title")}, {"kind", refs_text(ref, "kind")}};
  const std::string node = refs_text(ref, "nodeId");
  // An empty std::function would throw when called, so props is tested first.
  if (!node.empty() && props) {
    if (auto p = props(node)) {
      json::Value obj(std::move(*p));
      const json::Value* path = obj.find("path");
      // Line numbers mean nothing without a file, so they go out only together with a path.
      if (path && path->is_string()) {
        out.push_back("path", *path);
        if (const json::Value* l = obj.find("line")) out.push_back("line", *l);
        if (const json::Value* e = obj.find("endLine")) out.push_back("endLine", *e);
      }
    }
  }
  return json::Value(std::move(out));
}

json::Value public_refs(const std::filesystem::path& root, const std::string& project_id,
                        const std::vector<json::Value>& refs) {
  GraphOpener open;
  {
    std::lock_guard hold(refs_mu());
    // Copied under the lock and called after it, so opening a slow graph does not hold up
    // set_graph_opener.
    open = refs_opener();
  }
  std::optional<NodeProps> props;
  if (open) props = open(root, project_id);
  else if (link::old_store_reason()) props = refs_file_store(root, project_id);
  json::Array out;
  // Without a lookup even the titles and kinds are left out.
  if (!props) return json::Value(std::move(out));
  for (const auto& r : refs) out.push_back(public_ref(r, *props));
  return json::Value(std::move(out));
}

}  // namespace rez::share
