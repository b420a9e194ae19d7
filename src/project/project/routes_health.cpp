// GET /api/projects/:id/health: the repository health report, kept ten
// minutes; `refresh` 1, yes or true computes it afresh. POST
// /api/projects/:id/feedback: one entry appended to the project's feedback
// log.
#include <cstdio>

#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "project/project_state/state_doc.hpp"
#include "control/errors/errors.hpp"
#include "project/project/health_query.hpp"
#include "project/project/routes.hpp"
#include "project/project_store/project.hpp"
#include "project/repo_health/report.hpp"

namespace rez::project {

namespace {

Result<json::Value, api::Failure> repo_health(api::Context& cx, const ProjectHealthQuery& q, const api::Project& p) {
  const bool refresh = q.refresh == "1" || q.refresh == "yes" || q.refresh == "true";
  auto loaded = project::get(cx.state().root, p.id);
  if (!loaded) return std::unexpected(api::error_body(500, loaded.error().message));
  return health::cached(cx.state().root, *loaded, refresh);
}

struct FeedbackBody {
  std::optional<std::string> author;
  std::string text;
  std::optional<std::string> step_id;
  std::optional<std::string> block_id;
  static const json::Record<FeedbackBody>& json_record() {
    using R = FeedbackBody;
    static const auto r =
        json::record<R>("FeedbackBody", json::field("author", &R::author), json::field("text", &R::text),
                        json::field("stepId", &R::step_id), json::field("blockId", &R::block_id));
    return r;
  }
};

// "fb_" and the entry's place in the log, at least three digits.
std::string feedback_id(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "fb_%03zu", n);
  return buf;
}

// The project is not looked up: the id goes to the state store as given.
Result<json::Value, api::Failure> add_feedback(api::Context& cx, const FeedbackBody& body, const api::Param<"id">& id) {
  project_state::Feedback entry;
  auto saved = project_state::update(cx.state().root, id.value, [&](project_state::ProjectState& s) {
    entry = project_state::Feedback{feedback_id(s.feedback.size() + 1), body.author.value_or("ai"), body.text,
                                    body.step_id, body.block_id, time::now_rfc3339()};
    s.feedback.push_back(entry);
    return true;
  });
  if (!saved) return std::unexpected(api::error_body(saved.error().message));
  return json::Value(json::Object{{"feedback", json::to_value(entry)}});
}

}  // namespace

void bind_health_routes(api::Routes& routes) {
  routes.get("/api/projects/:id/health", &repo_health);
  routes.post("/api/projects/:id/feedback", &add_feedback);
}

}  // namespace rez::project
