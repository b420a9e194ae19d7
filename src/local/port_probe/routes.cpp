#include "local/port_probe/routes.hpp"

#include <cstdint>
#include <string>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "local/port_probe/port_probe.hpp"

namespace rez::port_probe {

const json::Record<ProbeQuery>& ProbeQuery::json_record() {
  static const auto r = json::record<ProbeQuery>("ProbeQuery", json::field("port", &ProbeQuery::port));
  return r;
}

namespace {

struct ProbeAnswer {
  std::uint16_t port = 0;
  bool open = false;
  static const json::Record<ProbeAnswer>& json_record() {
    static const auto r = json::record<ProbeAnswer>("ProbeAnswer", json::field("port", &ProbeAnswer::port),
                                                    json::field("open", &ProbeAnswer::open));
    return r;
  }
};

http::Response probe_route(api::Context&, const ProbeQuery& q) {
  auto port = parse_port(q.port.value_or(""));
  if (!port) return api::error_response(api::from_text(std::string(kBadPort)));
  return http::Response::json_text(200, json::to_json(ProbeAnswer{*port, loopback_open(*port)}));
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/probe", &probe_route); }

}  // namespace rez::port_probe

REZ_QUERY_RECORD(rez::port_probe::ProbeQuery);
