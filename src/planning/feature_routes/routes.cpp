// The feature-map routes: the tree, one feature and the find.
#include "planning/feature_routes/routes.hpp"

#include <cstdint>
#include <optional>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/feature_routes/find.hpp"
#include "planning/features/tree.hpp"

namespace rez::feature_routes {

namespace {

struct FindBody {
  std::string q;
  std::optional<std::uint64_t> limit;
  static const json::Record<FindBody>& json_record();
};

const json::Record<FindBody>& FindBody::json_record() {
  static const auto r = json::record<FindBody>("FindBody", json::field("q", &FindBody::q).defaulted(),
                                               json::field("limit", &FindBody::limit));
  return r;
}

// An error text's answer: 404 for what is not there, 409 for what already
// runs, else 400; the body {"error": text}.
http::Response text_reply_routes(std::string text) {
  const std::uint16_t status = text.find("no such") != std::string::npos           ? 404
                               : text.find("already running") != std::string::npos ? 409
                                                                                    : 400;
  return http::Response::json_text(status, json::write(json::Value(json::Object{{"error", std::move(text)}})));
}

http::Response answer_routes(Result<json::Value, std::string> got) {
  if (!got) return text_reply_routes(std::move(got.error()));
  return http::Response::json_text(200, json::write(*got));
}

http::Response list(api::Context& cx, const api::Project& p) {
  return answer_routes(features::tree_view(cx.state().root, p.id));
}

http::Response get(api::Context& cx, const api::Project& p, const api::Param<"fid">& fid) {
  return answer_routes(features::feature_detail(cx.state().root, p.id, fid.value));
}

http::Response find(api::Context& cx, const FindBody& body, const api::Project& p) {
  return answer_routes(search(cx.state().root, p.id, body.q, body.limit));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/features", &list);
  routes.post("/api/projects/:id/features/find", &find);
  routes.get("/api/projects/:id/features/:fid", &get);
}

}  // namespace rez::feature_routes
