#pragma once
// The body of POST /api/acp/route: the provider, and on whose behalf the
// model call is made.
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace rez::acp_gateway {

// Every key optional, also where the array form ends.
struct RouteMetaWire {
  std::optional<std::string> adapter, session, project, orchestration, node;
  static const json::Record<RouteMetaWire>& json_record() {
    static const auto r = json::record<RouteMetaWire>(
        "Meta", json::field("adapter", &RouteMetaWire::adapter).defaulted(),
        json::field("session", &RouteMetaWire::session).defaulted(),
        json::field("project", &RouteMetaWire::project).defaulted(),
        json::field("orchestration", &RouteMetaWire::orchestration).defaulted(),
        json::field("node", &RouteMetaWire::node).defaulted());
    return r;
  }
};

struct RouteBody {
  std::string provider;
  RouteMetaWire meta;  // missing: every field absent; null is refused
  static const json::Record<RouteBody>& json_record() {
    static const auto r = json::record<RouteBody>("RouteBody", json::field("provider", &RouteBody::provider),
                                                  json::field("meta", &RouteBody::meta).defaulted());
    return r;
  }
};

}  // namespace rez::acp_gateway
