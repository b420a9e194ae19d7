/*
 * Serves the answers to feedback spots over HTTP: read one document's answers, store one answer,
 * wait for a change, and list what still waits across projects. The three project routes go
 * through common_checks, which turns path or artifact into an AnswerTarget, and then hand the work
 * to answers_snapshot or record_answer in the store. The wait is a coroutine that does its file
 * work on a pool and sleeps on a subscription keyed by the answers file's path; record_answer
 * wakes that same key after a write.
 */
#include "artifacts/mdx_answers/routes.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "artifacts/mdx_answers/pending.hpp"
#include "artifacts/mdx_answers/queries.hpp"
#include "artifacts/mdx_answers/store.hpp"
#include "artifacts/mdx_answers/wake.hpp"
#include "artifacts/mdx_examples/allowed.hpp"
#include "artifacts/page/page.hpp"
#include "base/json/body.hpp"
#include "base/json/value.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "project/changelog/changelog.hpp"
#include "service/bus/bus.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::mdx_answers {

namespace {

using Reply = Result<json::Value, api::Failure>;

// A request without s waits 25 seconds, s=600 is cut to 110, and s=0 answers after a single read.
constexpr std::uint64_t kDefaultWaitSeconds = 25;
constexpr std::uint64_t kMostWaitSeconds = 110;
// The longest sleep between two reads, so a change that sends no wake, such as an edit of the
// document in another program, is still noticed after about 2 seconds.
constexpr auto kWaitSlice = std::chrono::milliseconds(2000);

Result<AnswerTarget, api::Failure> resolve_target(const std::optional<std::string>& path,
                                                  const std::optional<std::string>& artifact) {
  // Equal results mean that both or neither were sent, and both cases are refused; an empty string
  // counts as sent.
  if (path.has_value() == artifact.has_value())
    return std::unexpected(bad_request(
        "name the file with path=<repo-relative path>, or an MDX artifact with artifact=<id> (one of the two)"));
  if (path) {
    auto normal = mdx_examples::check_path(path);
    if (!normal) return std::unexpected(bad_request(normal.error().message));
    return AnswerTarget(PathTarget{std::move(*normal)});
  }
  if (auto ok = artifacts::check_id(*artifact); !ok) return std::unexpected(bad_request(ok.error().message));
  return AnswerTarget(ArtifactTarget{*artifact});
}

// The checks of every route under /api/projects/:id/: not the Settings
// workspace, a project that loads, one named document.
Result<AnswerTarget, api::Failure> common_checks(const state::ControlPlaneState& st, const std::string& id,
                                                 const std::optional<std::string>& path,
                                                 const std::optional<std::string>& artifact) {
  if (project::is_settings_key(id)) return std::unexpected(bad_request("the Settings workspace has no feedback spots"));
  if (auto p = api::Project::resolve_in(st, id); !p) return std::unexpected(std::move(p.error()));
  return resolve_target(path, artifact);
}

// GET /api/projects/:id/mdx/answers?path=|artifact=
Reply get_answers(api::Context& cx, const MdxAnswersQuery& q, const api::Param<"id">& id) {
  auto target = common_checks(cx.state(), id.value, q.path, q.artifact);
  if (!target) return std::unexpected(std::move(target.error()));
  // The last argument asks for the search for answers left behind by a rename, which walks the
  // answers folder; the wait passes false because it reads again and again.
  auto snap = answers_snapshot(cx.state(), id.value, *target, true);
  if (!snap) return std::unexpected(std::move(snap.error()));
  return json::Value(std::move(*snap));
}

// PUT /api/projects/:id/mdx/answers: the person's, at the window; the
// terminal credential and every grant are refused whatever they send,
// before anything else is looked at.
Reply put_answer(api::Context& cx, const api::Param<"id">& id) {
  if (auto refused = api::window_only(
          "only the person answers a feedback spot: it is answered in the file's preview (the human seat, "
          "X-REZ-Client: ui, which an agent grant cannot claim)"))
    return std::unexpected(api::Failure(std::move(*refused)));
  auto read = json::read_body<PutBody>(cx.request().headers.get("content-type"), cx.request().body);
  if (!read) return std::unexpected(api::Failure(api::from_body(std::move(read.error()))));
  const PutBody& body = *read;
  auto target = common_checks(cx.state(), id.value, body.path, body.artifact);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!body.spot_id) return std::unexpected(bad_request("send spotId: the id of the spot answered"));
  if (!body.value || body.value->is_null())
    return std::unexpected(bad_request("send value: {\u2026} (what the spot's kind answers with)"));
  if (!body.base_rev)
    return std::unexpected(
        bad_request("send baseRev: the rev of the answer you saw to this spot (0 when there is none)"));
  // The kind may be missing: record_answer takes the kind from the document and only compares a
  // claimed one with it.
  auto stored = record_answer(cx.state(), id.value, *target, *body.spot_id, body.kind, *body.value, *body.base_rev,
                              "human");
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Reached only once the answer is written, so a listener that reads on this notice finds it.
  bus::notify_project(id.value, "mdx.answer", target_text(*target), {*body.spot_id});
  // The journal's failure does not undo the answer.
  (void)changelog::append(cx.state().root, id.value, "mdx_answer",
                          json::Object{{"target", target_text(*target)}, {"spot", *body.spot_id}});
  return json::Value(std::move(*stored));
}

// What the wait's first job finds: the document, and the answers file whose
// notices wake the wait.
struct WaitStart {
  AnswerTarget target;
  std::string key;
};

// GET /api/projects/:id/mdx/answers/wait: answers once the document's
// revision passes `after` (or the first one read), once nothing waits, or
// when its time is up. It holds no thread while it waits: it listens on the
// answers file's notice, and re-reads on it, at least every 2 seconds.
api::Async<Reply> wait_answers(api::Context& cx, AnswerWaitQuery q, const api::Param<"id">& id) {
  // State, project and actor are kept in the coroutine's own frame and captured by value, because
  // the pool jobs run after this point and must not lean on the request's references.
  const auto st = cx.shared_state();
  const std::string project = id.value;
  const std::uint64_t seconds = std::min(q.s.value_or(kDefaultWaitSeconds), kMostWaitSeconds);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const actor::Actor who = api::actor_of(cx);
  auto starting = api::on_pool([=]() -> Result<WaitStart, api::Failure> {
    auto scope = actor::enter_scope(who);
    auto target = common_checks(*st, project, q.path, q.artifact);
    if (!target) return std::unexpected(std::move(target.error()));
    // The answers file's path doubles as the wake key, so it must be spelt exactly as
    // record_answer spells it; both take it from answers_path.
    auto file = answers_path(st->root, project, *target);
    if (!file) return std::unexpected(bad_request(file.error().message));
    return WaitStart{std::move(*target), file->string()};
  });
  auto started = co_await starting;
  // There are two layers of failure: the outer one is the pool job itself failing, answered as an
  // internal error; the inner one is a refusal by the checks, passed on as it is.
  if (!started) co_return std::unexpected(api::Failure(api::internal_error(started.error())));
  if (!*started) co_return std::unexpected(std::move(started->error()));
  const AnswerTarget target = (*started)->target;
  const std::string key = (*started)->key;
  // Without after, the first read sets the baseline and only a later revision counts as a change.
  // With after=7, a file already at revision 8 answers on the first read.
  std::optional<std::uint64_t> baseline = q.after;
  for (;;) {
    // Subscribed before the read: an answer stored between the two wakes.
    WakeSubscription sub = subscribe_wake(key);
    auto reading = api::on_pool([=] {
      auto scope = actor::enter_scope(who);
      return answers_snapshot(*st, project, target, false);
    });
    auto got = co_await reading;
    if (!got || !*got) {
      // Each turn of the loop has its own subscription, and every exit as well as the end of the
      // turn drops it; a new return in the loop needs the same call.
      unsubscribe_wake(key, sub.id);
      if (!got) co_return std::unexpected(api::Failure(api::internal_error(got.error())));
      co_return std::unexpected(std::move(got->error()));
    }
    json::Object snap = std::move(**got);
    std::uint64_t rev = 0;
    if (const json::Value* r = snap.find("rev")) (void)r->get_u64(rev);
    bool changed = false;
    if (!baseline)
      baseline = rev;
    else
      changed = rev > *baseline;
    const json::Value* status = snap.find("status");
    const bool complete = status && status->is_string() && status->as_string() == "complete";
    if (changed || complete) {
      unsubscribe_wake(key, sub.id);
      // A change that leaves spots waiting is reported as answered; complete is kept as it stands,
      // even when the revision moved too.
      if (!complete) snap.set("status", "answered");
      snap.push_back("timedOut", false);
      co_return json::Value(std::move(snap));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      unsubscribe_wake(key, sub.id);
      snap.push_back("timedOut", true);
      co_return json::Value(std::move(snap));
    }
    // The last sleep is cut to the time left: with 500 ms to go it lasts 500 ms, not 2000.
    const auto slice = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), kWaitSlice);
    auto woken = sub.later.wait(slice);
    (void)co_await woken;
    unsubscribe_wake(key, sub.id);
  }
}

// GET /api/mdx/answers/pending: the spots still waiting in every open
// project.
Reply pending_answers(api::Context& cx) {
  auto listed = pending_items(cx.state());
  if (!listed) return std::unexpected(bad_request(listed.error().message));
  return json::Value(std::move(*listed));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/mdx/answers", &get_answers);
  routes.put("/api/projects/:id/mdx/answers", &put_answer);
  routes.get("/api/projects/:id/mdx/answers/wait", &wait_answers);
  routes.get("/api/mdx/answers/pending", &pending_answers);
}

}  // namespace rez::mdx_answers
