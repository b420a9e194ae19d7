#include "planning/find/routes.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "kg/ask/ask.hpp"
#include "kg/ask/runner.hpp"
#include "planning/find/ask_jobs.hpp"
#include "planning/find/find.hpp"
#include "control/errors/errors.hpp"

namespace rez::find {

// A project question: `q` is another name for `question`, one key of four;
// with `scope` the ask is scoped and `sources` and `k` are not read.
struct AskBody {
  std::string question;
  std::optional<std::string> scope, sources;
  std::optional<std::uint64_t> k;
  static const json::Record<AskBody>& json_record() {
    static const auto r = json::record<AskBody>(
        "AskBody", json::field("question", &AskBody::question).alias("q").defaulted(),
        json::field("scope", &AskBody::scope).defaulted(), json::field("sources", &AskBody::sources).defaulted(),
        json::field("k", &AskBody::k).defaulted());
    return r;
  }
};

namespace {

// The project is looked up by the find itself, so that a missing one
// answers the find's own sentence.
Result<FindAnswer, api::Failure> find_route(api::Context& cx, const FindBody& body, api::Param<"id"> id) {
  auto a = run_find(cx.state().root, id.value, body);
  if (!a)
    return std::unexpected(api::error_body(a.error().status, std::move(a.error().message)));
  return std::move(*a);
}

struct AskMessageBody {
  std::string text;
  static const json::Record<AskMessageBody>& json_record() {
    static const auto r =
        json::record<AskMessageBody>("AskMessageBody", json::field("text", &AskMessageBody::text).defaulted());
    return r;
  }
};

// The ids a started or continued job is polled by.
struct AskStarted {
  std::string jobId;
  std::string sessionId;
  std::optional<std::string> scope;
  static const json::Record<AskStarted>& json_record() {
    static const auto r = json::record<AskStarted>("AskStarted", json::field("jobId", &AskStarted::jobId),
                                                   json::field("sessionId", &AskStarted::sessionId),
                                                   json::field("scope", &AskStarted::scope).skip_if_empty());
    return r;
  }
};

// Chunks a first turn retrieves when the request names no count, and the most.
constexpr std::uint64_t kAskChunks = 12;

Result<AskStarted, api::Failure> ask_route(api::Context& cx, const api::Param<"id">& id, const AskBody& body) {
  std::optional<FindScope> scope;
  std::optional<std::set<std::string>> sources;
  std::uint64_t k = kAskChunks;
  if (body.scope) {
    scope = parse_scope(*body.scope);
    if (!scope)
      return std::unexpected(api::error_body(400, "scope '" + *body.scope + "' must be one of: self, tree, all"));
  } else {
    k = std::clamp<std::uint64_t>(body.k.value_or(kAskChunks), 1, kAskChunks);
    // The job's retrieval, first turn and follow-ups, keeps to these.
    if (body.sources && !text::trim(*body.sources).empty()) {
      auto s = parse_sources(*body.sources);
      if (!s) return std::unexpected(api::error_body(400, std::move(s.error().message)));
      sources = std::move(*s);
    }
  }
  if (auto p = api::Project::resolve(cx, id.value); !p) {
    if (const auto* e = std::get_if<api::ApiError>(&p.error().form()))
      return std::unexpected(api::error_body(e->status, e->message));
    return std::unexpected(std::move(p.error()));
  }
  const std::string& question = body.question;
  auto& st = ask::state();
  auto job = scope ? st.start_scoped(id.value, question, std::string(scope_name(*scope)))
                   : st.start(id.value, question, "legacy", std::nullopt, std::nullopt, std::move(sources));
  if (!job) {
    const bool running = job.error().message.find("running") != std::string::npos;
    return std::unexpected(api::error_body(running ? 409 : 400, std::move(job.error().message)));
  }
  if (scope)
    spawn_scoped_job(st, cx.state().root, *job, kScopedPassages);
  else
    ask::spawn_job(st, cx.state().root, *job, static_cast<std::uint32_t>(k));
  return AskStarted{job->id, job->sessionId, job->scope};
}

// A copy of the job as it stands; reading it counts as using it.
Result<ask::AskJob, api::Failure> get_ask_job(api::Context&, const api::Param<"job_id">& job_id) {
  auto job = ask::state().session_snapshot(job_id.value);
  if (!job) return std::unexpected(api::error_body(404, ask::no_such_job(job_id.value)));
  return std::move(*job);
}

// A follow-up on a finished job, whichever route started it: a scoped job
// gathers its scoped context again, any other retrieves three fresh chunks;
// both continue the program's session.
Result<AskStarted, api::Failure> ask_message_route(api::Context& cx, const api::Param<"job_id">& job_id,
                                                   const AskMessageBody& body) {
  auto& st = ask::state();
  auto job = st.follow_up(job_id.value, body.text);
  if (!job) {
    std::string& m = job.error().message;
    const std::uint16_t status = m.starts_with("no such") ? 404 : m.find("empty") != std::string::npos ? 400 : 409;
    return std::unexpected(api::error_body(status, std::move(m)));
  }
  if (job->engine == "scoped")
    spawn_scoped_job(st, cx.state().root, *job, kFollowUpPassages);
  else
    ask::spawn_job(st, cx.state().root, *job, kFollowUpPassages);
  return AskStarted{job->id, job->sessionId, std::nullopt};
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/projects/:id/find", &find_route);
  routes.post("/api/projects/:id/ask", &ask_route);
  routes.get("/api/ask/:job_id", &get_ask_job);
  routes.post("/api/ask/:job_id/message", &ask_message_route);
}

}  // namespace rez::find

REZ_JSON_RECORD(rez::find::AskBody);
