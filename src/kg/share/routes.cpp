/*
 * Serves the routes that manage a project's shares and the public ones through which a share is
 * asked. The managing routes first resolve the project, then call the share functions and turn
 * their refusals into 404 or 400. The public routes answer on the loopback listener only and check
 * the share's id and token before they touch a question or job. ask_route starts or continues a
 * job in the shared ask state and waits for it in public_wait; if time runs out, the client goes
 * on with poll_route, which waits the same way.
 */
#include "kg/share/routes.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/state/state.hpp"
#include "kg/ask/ask.hpp"
#include "kg/ask/runner.hpp"
#include "kg/kg_api/errors.hpp"
#include "kg/share/queries.hpp"
#include "kg/share/refs.hpp"
#include "kg/share/share.hpp"
#include "service/logs/logs.hpp"
#include "control/errors/errors.hpp"

namespace rez::share {

namespace {

// All fields are defaulted, so a body without a name still parses and reaches create_share with an
// empty one.
struct CreateBody {
  std::string name;
  std::optional<std::string> lens;
  std::optional<std::uint32_t> ratePerMin;
  static const json::Record<CreateBody>& json_record() {
    static const auto r = json::record<CreateBody>("CreateBody", json::field("name", &CreateBody::name).defaulted(),
                                                   json::field("lens", &CreateBody::lens).defaulted(),
                                                   json::field("ratePerMin", &CreateBody::ratePerMin).defaulted());
    return r;
  }
};

// An absent field stays empty and is passed on that way, so patch_share can tell "not given" from
// a value such as false.
struct PatchBody {
  std::optional<bool> enabled;
  std::optional<std::string> name;
  std::optional<std::string> lens;
  std::optional<std::uint32_t> ratePerMin;
  static const json::Record<PatchBody>& json_record() {
    static const auto r = json::record<PatchBody>(
        "PatchBody", json::field("enabled", &PatchBody::enabled).defaulted(), json::field("name", &PatchBody::name).defaulted(),
        json::field("lens", &PatchBody::lens).defaulted(), json::field("ratePerMin", &PatchBody::ratePerMin).defaulted());
    return r;
  }
};

// Without jobId the question starts a new job; with it, the question continues that one.
struct PublicAskBody {
  std::string q;
  std::optional<std::string> jobId;
  static const json::Record<PublicAskBody>& json_record() {
    static const auto r = json::record<PublicAskBody>("PublicAskBody", json::field("q", &PublicAskBody::q).defaulted(),
                                                      json::field("jobId", &PublicAskBody::jobId).defaulted());
    return r;
  }
};

// The project's refusal: 404 when it says "no such", else 400.
api::Failure routes_error(std::string text) {
  // The status rests on these words in the message, so rewording a refusal in the share or project
  // code can change the reply's status.
  const bool missing = text.find("no such") != std::string::npos;
  return kg_api::error_reply(missing ? 404 : 400, std::move(text));
}

// A project refusal with a plain message is rebuilt by routes_error, so it looks like the other
// refusals here. Other forms of failure are passed on unchanged.
Result<void, api::Failure> routes_project(api::Context& cx, const std::string& id) {
  auto p = api::Project::resolve(cx, id);
  if (!p) {
    if (const auto* e = std::get_if<api::ApiError>(&p.error().form())) return std::unexpected(routes_error(e->message));
    return std::unexpected(std::move(p.error()));
  }
  return {};
}

json::Value routes_view(const ShareView& v) { return json::to_value(v); }

Result<json::Value, api::Failure> list_route(api::Context& cx, const api::Param<"id">& id) {
  if (auto p = routes_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  auto list = load_shares(cx.state().root, id.value);
  if (!list) return std::unexpected(routes_error(std::move(list.error().message)));
  json::Array views;
  // Each stored share goes through view() before it is written out; the stored record itself is
  // not serialised.
  for (const auto& s : *list) views.push_back(routes_view(view(s)));
  return json::Value(json::Object{{"shares", json::Value(std::move(views))}});
}

Result<http::Response, api::Failure> create_route(api::Context& cx, const api::Param<"id">& id,
                                                  const CreateBody& body) {
  if (auto p = routes_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  // Who made the share is taken from the request's headers and the current task grant, not from
  // the body.
  const Maker by{actor::request_author(cx.request().headers), actor::current_task_grant_id()};
  auto made = create_share(cx.state().root, id.value, body.name, body.lens, body.ratePerMin, by);
  if (!made) return std::unexpected(routes_error(std::move(made.error().message)));
  // The token is returned beside the view at creation. The list and patch routes reply with views
  // alone, so the client has to keep it from here.
  json::Object out{{"share", routes_view(made->share)}, {"token", made->token}};
  return http::Response::json_text(201, json::write(json::Value(std::move(out))));
}

Result<json::Value, api::Failure> patch_route(api::Context& cx, const api::Param<"id">& id,
                                              const api::Param<"sid">& sid, const PatchBody& body) {
  if (auto p = routes_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  // The fields are passed by position. Name and lens have the same type, so swapping them would
  // still compile.
  auto changed =
      patch_share(cx.state().root, id.value, sid.value, PatchFields{body.enabled, body.name, body.lens, body.ratePerMin});
  if (!changed) return std::unexpected(routes_error(std::move(changed.error().message)));
  return json::Value(json::Object{{"share", routes_view(*changed)}});
}

Result<http::Response, api::Failure> delete_route(api::Context& cx, const api::Param<"id">& id,
                                                  const api::Param<"sid">& sid) {
  if (auto p = routes_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  if (auto gone = delete_share(cx.state().root, id.value, sid.value); !gone)
    return std::unexpected(routes_error(std::move(gone.error().message)));
  return http::Response::empty(204);
}

// ---------------------------------------------------------------- public

http::Response public_reply(const PublicError& e) {
  return api::error_reply(e.status(), e.text());
}

http::Response public_json(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }

// The cause goes to the log only; the caller gets the fixed server sentence.
PublicError public_trouble(const std::string& why) {
  logs::write_entry(logs::Level::Error, "kg.share", "kg.share", "public route: spawn_blocking panicked: " + why);
  return PublicError{PublicError::Kind::Bad, std::string(kServerTrouble)};
}

// The answer of the job once it is done or failed, or "not done" after
// 45 seconds; snapshots every 250 ms.
api::Async<http::Response> public_wait(std::filesystem::path root, std::string job_id, std::uint64_t max_chars) {
  // A steady clock keeps the wait at 45 seconds even when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  for (;;) {
    auto snap = ask::state().session_snapshot(job_id);
    // A job that is no longer known counts as done with an empty answer, so a polling client stops
    // instead of asking for ever.
    if (!snap) {
      co_return public_json(json::Object{{"jobId", job_id}, {"done", true}, {"answer", std::string()},
                                         {"refs", json::Value(json::Array{})}});
    }
    // A failed job is still a 200 reply with done set; the client learns of the failure from the
    // error field.
    if (snap->status == ask::AskStatus::Error) {
      co_return public_json(json::Object{{"jobId", job_id},
                                         {"done", true},
                                         {"answer", std::string()},
                                         {"refs", json::Value(json::Array{})},
                                         {"error", snap->error.value_or("the ask job failed")}});
    }
    if (snap->status == ask::AskStatus::Done) {
      std::string answer;
      // Searched from the end because a job with follow-ups has several assistant turns, and the
      // last one answers the current question. With none, the answer stays empty.
      for (auto it = snap->turns.rbegin(); it != snap->turns.rend(); ++it)
        if (it->role == "assistant") {
          answer = it->text;
          break;
        }
      // Looking up nodes may block, so it runs on the pool. The lambda holds its own copies of the
      // path, project id and refs.
      auto building = api::on_pool([root, pid = snap->projectId, refs = snap->refs] { return public_refs(root, pid, refs); });
      auto built = co_await std::move(building);
      // If the pool call fails, only the references are lost and the answer still goes out.
      json::Value refs = built ? std::move(*built) : json::Value(json::Array{});
      // JSON has no form for infinity or NaN, so such a cost is sent as null, as is a missing one.
      json::Value cost = snap->costUsd && std::isfinite(*snap->costUsd) ? json::Value(*snap->costUsd) : json::Value();
      co_return public_json(json::Object{{"jobId", job_id},
                                         {"done", true},
                                         {"answer", cut_answer(answer, max_chars)},
                                         {"refs", std::move(refs)},
                                         {"costUsd", std::move(cost)}});
    }
    const auto now = std::chrono::steady_clock::now();
    // Tested after the snapshot, so a job that ended during the last pause is still reported. The
    // reply keeps the job's id for the next poll.
    if (now >= deadline) co_return public_json(json::Object{{"jobId", job_id}, {"done", false}});
    // Nothing here completes this object, so waiting on it serves as a timer that suspends the
    // coroutine for 250 ms without blocking a thread.
    api::Later<bool> later;
    auto sleeping = later.wait(std::chrono::milliseconds(250));
    co_await sleeping;
  }
}

// The share behind the call's id and token, looked up on the pool.
api::Async<Result<Authorized, PublicError>> public_lookup(std::filesystem::path root, std::string sid,
                                                          std::string token) {
  // authorize reads share files and may go through all projects, so it runs on the pool with its
  // own copies of the arguments.
  auto looking = api::on_pool([root, sid, token] { return authorize(root, sid, token); });
  auto found = co_await std::move(looking);
  // There are two layers of failure: this one means the pool call itself failed, while a refusal
  // by authorize sits inside the value and is returned below.
  if (!found) co_return std::unexpected(public_trouble(found.error()));
  co_return std::move(*found);
}

// Callers answer a request from another listener with the same NotFound that an unknown share
// gets.
bool public_listener_ok(const api::Context& cx) { return cx.request().listener == http::Listener::Loopback; }

// The order of the checks matters: listener, share and token, question, rate, and only then the
// job. A caller without a valid token therefore learns nothing about the question's limits and
// uses up none of the share's rate.
api::Async<http::Response> ask_route(api::Context& cx, const api::Param<"sid">& sid, const PublicAskBody& body) {
  if (!public_listener_ok(cx)) co_return public_reply(PublicError{PublicError::Kind::NotFound, {}});
  const std::filesystem::path root = cx.state().root;
  const std::string id = sid.value;
  const std::string token = bearer_token(cx.request().headers.get("authorization"));
  auto looking = public_lookup(root, id, token);
  auto found = co_await std::move(looking);
  if (!found) co_return public_reply(found.error());
  const std::string q(text::trim(body.q));
  if (q.empty())
    co_return public_reply(PublicError{PublicError::Kind::Bad, "the question is empty \u2014 nothing to ask"});
  // Counts characters, not bytes, and after trimming, so surrounding white space does not count
  // towards the 2000.
  if (text::char_count(q) > 2000)
    co_return public_reply(PublicError{PublicError::Kind::Bad, "the question must be 2000 characters or fewer"});
  // Taken after the question has passed its checks, so an empty or overlong one costs nothing. A
  // follow-up refused below has already used its token.
  if (!allow_question(id, found->share.ratePerMin)) co_return public_reply(PublicError{PublicError::Kind::TooMany, {}});
  auto& st = ask::state();
  // Only a placeholder, since the Result needs some value; both branches below replace it.
  Result<ask::AskJob> job = fail("");
  if (!body.jobId) {
    job = st.start(found->project_id, q, "kg", found->share.lens, id);
  } else {
    auto snap = st.session_snapshot(*body.jobId);
    // A job of another project or share is answered like an unknown one, so a valid token for one
    // share does not open another's conversation.
    if (!snap || snap->projectId != found->project_id || snap->shareId != id)
      co_return public_reply(PublicError{PublicError::Kind::NotFound, {}});
    job = st.follow_up(*body.jobId, q);
  }
  // engine_error separates a job that is still busy, answered with 409, from other refusals,
  // answered with 400.
  if (!job) co_return public_reply(engine_error(job.error().message));
  // The result of recording the use is ignored on purpose: a failure there must not stop a
  // question already accepted.
  auto recording = api::on_pool([root, pid = found->project_id, id] { record_use(root, pid, id); });
  (void)co_await std::move(recording);
  logs::write_entry(logs::Level::Info, "kg.share", "kg.share",
                    "ask started share=" + id + " project=" + found->project_id + " job=" + job->id);
  // A follow-up takes three fresh chunks; its session holds the first's.
  ask::spawn_job(st, root, *job, body.jobId ? 3 : 12);
  // Must come after spawn_job, as the wait only watches the job's state and starts nothing itself.
  auto waiting = public_wait(root, job->id, found->share.maxAnswerChars);
  http::Response answer = co_await std::move(waiting);
  co_return answer;
}

// Checks listener and token afresh on each call, but takes no token from the question bucket, so
// polling does not reduce what the share may ask.
api::Async<http::Response> poll_route(api::Context& cx, const api::Param<"sid">& sid,
                                      const api::Param<"job_id">& job_id) {
  if (!public_listener_ok(cx)) co_return public_reply(PublicError{PublicError::Kind::NotFound, {}});
  const std::filesystem::path root = cx.state().root;
  const std::string id = sid.value;
  const std::string token = bearer_token(cx.request().headers.get("authorization"));
  auto looking = public_lookup(root, id, token);
  auto found = co_await std::move(looking);
  if (!found) co_return public_reply(found.error());
  auto snap = ask::state().session_snapshot(job_id.value);
  // This must precede the wait: public_wait checks neither project nor share and would report an
  // unknown job as done.
  if (!snap || snap->projectId != found->project_id || snap->shareId != id)
    co_return public_reply(PublicError{PublicError::Kind::NotFound, {}});
  auto waiting = public_wait(root, job_id.value, found->share.maxAnswerChars);
  http::Response answer = co_await std::move(waiting);
  co_return answer;
}

api::Async<http::Response> widget_route(api::Context& cx, const WidgetQuery& q, const api::Param<"sid">& sid) {
  if (!public_listener_ok(cx)) co_return public_reply(PublicError{PublicError::Kind::NotFound, {}});
  // A browser opening a page cannot add a bearer header, so the token comes from the query here. A
  // missing one becomes empty and goes through the same lookup.
  const std::string token = q.t.value_or("");
  auto looking = public_lookup(cx.state().root, sid.value, token);
  auto found = co_await std::move(looking);
  if (!found) co_return public_reply(found.error());
  http::Response r = http::Response::text(200, std::string(widget_html()), "text/html; charset=utf-8");
  // Permits inline script and style and requests to the page's own origin, nothing else. A widget
  // page that loaded an outside script, font or image would find it blocked.
  r.headers.set("content-security-policy",
                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'");
  // The page is reached by an address that holds the token, so caches are told not to keep it.
  r.headers.set("cache-control", "no-store");
  // Keeps that address, token included, out of the Referer header of requests the page makes.
  r.headers.set("referrer-policy", "no-referrer");
  co_return r;
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/kg/shares", &list_route);
  routes.post("/api/projects/:id/kg/shares", &create_route);
  routes.patch("/api/projects/:id/kg/shares/:sid", &patch_route);
  routes.del("/api/projects/:id/kg/shares/:sid", &delete_route);
  routes.post("/api/public/ask/:sid", &ask_route);
  // This path also fits the pattern of the job route that follows, with "widget" in the place of
  // the job id; the fixed path is registered first.
  routes.get("/api/public/ask/:sid/widget", &widget_route);
  routes.get("/api/public/ask/:sid/:job_id", &poll_route);
}

}  // namespace rez::share
