/*
 * Resolves the project, registers an ask job in the shared ask state, hands the job to the runner
 * and replies with its ids without waiting for the answer. A refusal at either of the first two
 * steps returns before anything is spawned.
 */
#include "kg/kg_api/ask_route.hpp"

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/state/state.hpp"
#include "kg/ask/ask.hpp"
#include "kg/ask/runner.hpp"
#include "kg/kg_api/errors.hpp"

namespace rez::kg_api {

namespace {

struct KgAskBody {
  std::string q;
  std::optional<std::string> lens;
  static const json::Record<KgAskBody>& json_record() {
    static const auto r = json::record<KgAskBody>("KgAskBody", json::field("q", &KgAskBody::q).defaulted(),
                                                  json::field("lens", &KgAskBody::lens).defaulted());
    return r;
  }
};

Result<http::Response, api::Failure> kg_ask_route(api::Context& cx, const api::Param<"id">& id, const KgAskBody& body) {
  if (auto p = api::Project::resolve(cx, id.value); !p) {
    // A failure with a plain message gets its status from the wording, so "no such project: x"
    // becomes 404; other forms pass through unchanged.
    if (const auto* e = std::get_if<api::ApiError>(&p.error().form())) return std::unexpected(error_reply_for(e->message));
    return std::unexpected(std::move(p.error()));
  }
  auto& st = ask::state();
  auto job = st.start(id.value, text::trim(body.q), "kg", body.lens, std::nullopt);
  if (!job) {
    // The word "running" in the refusal's text is what selects 409 over 400; it is searched before
    // the message is moved out.
    const bool running = job.error().message.find("running") != std::string::npos;
    return std::unexpected(error_reply(running ? 409 : 400, std::move(job.error().message)));
  }
  ask::spawn_job(st, cx.state().root, *job, 12);
  json::Object out{{"jobId", job->id}, {"sessionId", job->sessionId}};
  return http::Response::json_text(202, json::write(json::Value(std::move(out))));
}

}  // namespace

void ask_routes(api::Routes& routes) { routes.post("/api/projects/:id/kg/ask", &kg_ask_route); }

}  // namespace rez::kg_api
