#include "ui/ui_intel/routes.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "ui/ui_intel/engine.hpp"
#include "ui/ui_intel/queries.hpp"
#include "ui/ui_intel/search.hpp"

namespace rez::ui_intel {

namespace {

// 0 becomes 1, anything above the bound becomes the bound.
std::uint64_t clamped(std::uint64_t v, std::uint64_t bound) { return v == 0 ? 1 : (v > bound ? bound : v); }

template <class T>
Result<json::Value, api::Failure> results_of(Result<std::vector<T>> found, const std::string& domain,
                                             const std::string& query) {
  if (!found) return std::unexpected(api::error_body(500, found.error().message));
  json::Array results;
  for (const T& e : *found) results.push_back(json::to_value(e));
  json::Object o;
  o.push_back("domain", domain);
  o.push_back("query", query);
  o.push_back("total", static_cast<std::uint64_t>(found->size()));
  o.push_back("results", std::move(results));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> search_route(api::Context&, const UiIntelSearchQuery& q) {
  const std::string domain = q.domain.value_or("ux");
  const std::size_t limit = clamped(q.limit.value_or(10), 20);
  if (domain == "ux") return results_of(search_ux(q.q, limit), domain, q.q);
  if (domain == "color") return results_of(search_palettes(q.q, limit), domain, q.q);
  if (domain == "type") return results_of(search_fonts(q.q, limit), domain, q.q);
  if (domain == "style") return results_of(search_styles(q.q, limit), domain, q.q);
  return std::unexpected(
      api::error_body(400, "unknown domain '" + domain + "'; serves 'ux', 'color', 'type', 'style'"));
}

Result<json::Value, api::Failure> design_system_route(api::Context&, const DesignSystemBody& body) {
  auto ds = design_system(body.query, body.stack, clamped(body.guidelines.value_or(5), 15));
  if (!ds) return std::unexpected(api::error_body(500, ds.error().message));
  json::Value v = json::to_value(*ds);
  if (!v.is_object()) return std::unexpected(api::error_body(500, "serialize design system: not an object"));
  v.as_object().push_back("markdown", design_system_markdown(*ds));
  return v;
}

// The outside engine's JSON, or its refusal as the route's error answer.
Result<json::Value, api::Failure> engine_answer(const std::vector<std::string>& args) {
  auto answer = run_engine(args);
  if (!answer) return std::unexpected(api::error_body(answer.error().status, answer.error().message));
  return std::move(*answer);
}

// The outside engine's arguments: the query, "--design-system", then the
// stack and the three dials when given.
std::vector<std::string> pro_arguments(const ProDesignBody& body) {
  std::vector<std::string> args{body.query, "--design-system"};
  if (body.stack) args.insert(args.end(), {"--stack", *body.stack});
  const auto dial = [&](const char* flag, const std::optional<std::uint8_t>& v) {
    if (v) args.insert(args.end(), {flag, std::to_string(clamped(*v, 10))});
  };
  dial("--variance", body.variance);
  dial("--motion", body.motion);
  dial("--density", body.density);
  return args;
}

Result<json::Value, api::Failure> pro_design_system_route(api::Context&, const ProDesignBody& body) {
  return engine_answer(pro_arguments(body));
}

// GET /api/ui-intel/pro-search: the query, the domain and the stack when
// given, and at most `limit` results (5 when absent, kept within 1 to 20).
Result<json::Value, api::Failure> pro_search_route(api::Context&, const ProSearchQuery& q) {
  std::vector<std::string> args{q.q};
  if (q.domain) args.insert(args.end(), {"--domain", *q.domain});
  if (q.stack) args.insert(args.end(), {"--stack", *q.stack});
  args.insert(args.end(), {"--max-results", std::to_string(clamped(q.limit.value_or(5), 20))});
  return engine_answer(args);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/ui-intel/search", &search_route);
  routes.post("/api/ui-intel/design-system", &design_system_route);
  routes.post("/api/ui-intel/pro-design-system", &pro_design_system_route);
  // The rows of this module served later, each with the work that serves it.
  routes.get("/api/ui-intel/pro-search", &pro_search_route);
  routes.later({"POST /api/projects/:id/ui-intel/apply"}, "API handlers: styles, instructions, scans, git");
  routes.later({"POST /api/projects/:id/ui-intel/style"}, "API handlers: storage, databases, records");
  routes.later({"POST /api/projects/:id/ui-intel/palette", "POST /api/projects/:id/ui-intel/typography"},
               "API handlers: seat spawn and live panes");
}

}  // namespace rez::ui_intel
