#include "orchestration/engine_node/engine_node.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::engine_node {

namespace {

struct NodeBody {
  std::optional<std::string> path;
  static const json::Record<NodeBody>& json_record() {
    static const auto r = json::record<NodeBody>("NodeBody", json::field("path", &NodeBody::path).defaulted());
    return r;
  }
};

Result<json::Value, api::Failure> get_node(api::Context&) { return status(); }

Result<json::Value, api::Failure> put_node(api::Context&, const NodeBody& body) {
  if (auto refused = set_node(body.path)) return std::unexpected(api::error_body(400, *refused));
  return status();
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/settings/node", &get_node);
  routes.put("/api/settings/node", &put_node);
}

}  // namespace rez::engine_node
