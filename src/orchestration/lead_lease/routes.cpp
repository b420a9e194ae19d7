/*
 * Serves the HTTP calls that read a project's lead lease, take or release it, and hold or resume
 * the lead's seats. Each POST handler here first copies who asks into an Asker, then runs its file
 * and seat work as jobs on a pool, because those jobs outlive the handler's current step. Hold and
 * resume share one gate, lead_of, which checks the project and then the lead; take and release do
 * their own checks. A pool job's result is two layers deep: the outer error means the job itself
 * failed and becomes a 500, the inner one is the job's own refusal.
 */
#include "orchestration/lead_lease/routes.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "seats/lead_seat/lease.hpp"
#include "seats/lead_seat/view.hpp"
#include "seats/seats/seats.hpp"
#include "orchestration/session_handoff_fresh/lead_drain.hpp"
#include "orchestration/session_handoff_fresh/lead_ready.hpp"
#include "orchestration/session_handoff_fresh/lead_watch.hpp"
#include "orchestration/session_handoff_fresh/run.hpp"
#include "orchestration/session_handoff_fresh/tab.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/changelog/changelog.hpp"
#include "v2/project_records/ids.hpp"
#include "service/logs/logs.hpp"

namespace rez::lead_lease {

namespace fs = std::filesystem;
namespace hf = session_handoff_fresh;

// The body of POST /api/projects/:id/lead, read strictly.
struct PostBody {
  // Exactly one of take and release has to be true; post_lead checks this, since the record alone
  // accepts any mix of the three flags.
  bool take = false;
  bool release = false;
  bool force = false;
  static const json::Record<PostBody>& json_record();
};
// The optional note of hold and resume.
struct SeatsBody {
  // Stays empty when the caller sends no note, and the notice then goes out without an addition.
  std::optional<std::string> text;
  static const json::Record<SeatsBody>& json_record();
};

// The answer to a take. retired names the holder that a forced take displaced and is empty when
// nobody was retired, as with a free lease or a holder that was gone.
struct TakeAnswer {
  bool ok = true;
  bool taken = true;
  std::optional<Who> retired;
  LeaseView status;
  static const json::Record<TakeAnswer>& json_record();
};
struct ReleaseAnswer {
  bool ok = true;
  bool released = true;
  LeaseView status;
  static const json::Record<ReleaseAnswer>& json_record();
};
// The answer to a hold: the seats now held, how telling each went, and a sentence on what the lead
// does next.
struct HoldAnswer {
  bool ok = true;
  std::vector<std::string> held;
  std::vector<hf::SeatTold> told;
  std::string next;
  static const json::Record<HoldAnswer>& json_record();
};
struct ResumeAnswer {
  bool ok = true;
  std::vector<std::string> resumed;
  std::vector<hf::SeatTold> told;
  static const json::Record<ResumeAnswer>& json_record();
};

// A missing flag reads as false, so {"take":true} is a complete body. Unknown keys are denied, so
// a misspelled force is an error and not silently a plain take.
const json::Record<PostBody>& PostBody::json_record() {
  static const auto r = json::record<PostBody>("PostBody", json::field("take", &PostBody::take).defaulted(),
                                               json::field("release", &PostBody::release).defaulted(),
                                               json::field("force", &PostBody::force).defaulted())
                            .deny_unknown();
  return r;
}
const json::Record<SeatsBody>& SeatsBody::json_record() {
  static const auto r = json::record<SeatsBody>("SeatsBody", json::field("text", &SeatsBody::text));
  return r;
}
const json::Record<TakeAnswer>& TakeAnswer::json_record() {
  static const auto r = json::record<TakeAnswer>(
      "TakeAnswer", json::field("ok", &TakeAnswer::ok), json::field("taken", &TakeAnswer::taken),
      json::field("retired", &TakeAnswer::retired), json::field("status", &TakeAnswer::status));
  return r;
}
const json::Record<ReleaseAnswer>& ReleaseAnswer::json_record() {
  static const auto r = json::record<ReleaseAnswer>("ReleaseAnswer", json::field("ok", &ReleaseAnswer::ok),
                                                    json::field("released", &ReleaseAnswer::released),
                                                    json::field("status", &ReleaseAnswer::status));
  return r;
}
const json::Record<HoldAnswer>& HoldAnswer::json_record() {
  static const auto r =
      json::record<HoldAnswer>("HoldAnswer", json::field("ok", &HoldAnswer::ok), json::field("held", &HoldAnswer::held),
                               json::field("told", &HoldAnswer::told), json::field("next", &HoldAnswer::next));
  return r;
}
const json::Record<ResumeAnswer>& ResumeAnswer::json_record() {
  static const auto r = json::record<ResumeAnswer>("ResumeAnswer", json::field("ok", &ResumeAnswer::ok),
                                                   json::field("resumed", &ResumeAnswer::resumed),
                                                   json::field("told", &ResumeAnswer::told));
  return r;
}

namespace {

using Answer = Result<json::Value, api::Failure>;

api::Failure error_reply(std::uint16_t status, std::string sentence) {
  return api::error_body(status, std::move(sentence));
}

// A lease operation's sentence: 400 when it is about the project id, else 500.
api::Failure error_response(const std::string& sentence) {
  // The status hangs on the wording of the sentence: "project id 'P1' may only contain lowercase
  // letters..." gives 400, while a lease file that does not parse gives 500. Rewording those
  // messages elsewhere changes the status here.
  const bool about_id =
      sentence.find("not a valid project") != std::string::npos || sentence.find("project id") != std::string::npos;
  return error_reply(about_id ? 400 : 500, sentence);
}

// Held and WasRetired both convert to Refusal, so either way of not being the lead gives a 409
// with the same body layout.
api::Failure refused(const Refusal& r, std::string_view project) {
  return api::Failure(api::Refusal{409, not_lead_body(r, project)});
}

// The id rule (400), then the project (404); nothing when it exists.
std::optional<api::Failure> check_project(const state::ControlPlaneState& st, const std::string& id) {
  // The form of the id is checked before any lookup, so a malformed id answers 400 and never "no
  // such project".
  if (auto ok = project::validate_id(id); !ok) return error_reply(400, ok.error().message);
  // "no such project: {id}" (404), or why the project does not load.
  auto p = api::Project::resolve_in(st, id);
  if (!p) return std::move(p.error());
  return std::nullopt;
}

template <class T>
json::Value as_value(const T& record) {
  return json::to_value(record);
}

// The lead check of the lead's own acts. A caller without identity passes
// as the person only: under the terminal credential it is refused while
// another session holds the lead and runs.
Result<Lease, api::Failure> require_lead(const fs::path& root, const std::string& project, const Who& who,
                                         bool person) {
  // This can write: a caller with identity takes a lease that is free or whose holder is gone.
  // Passing this check may therefore be what makes the caller the lead.
  auto checked = ensure_lead(root, project, who);
  if (!checked) return std::unexpected(error_response(checked.error().message));
  if (const auto* held = std::get_if<Held>(&*checked)) return std::unexpected(refused(*held, project));
  if (const auto* retired = std::get_if<WasRetired>(&*checked)) return std::unexpected(refused(*retired, project));
  // With Held and WasRetired returned above, Lease is the one alternative left, so this get cannot
  // throw.
  Lease lease = std::get<Lease>(std::move(*checked));
  // ensure_lead lets a caller without identity through as a mere reader, so the refusal has to be
  // made here. It applies only while the holder is alive; a free lease or a gone holder lets the
  // caller pass.
  if (who.empty() && !person && lease.holder && holder_alive(*lease.holder, project))
    return std::unexpected(refused(Held{*lease.holder, lease.since}, project));
  return lease;
}

// The note of a hold or resume: a body that does not read is no note.
std::optional<std::string> note_of(const http::Request& req) {
  if (req.body.empty()) return std::nullopt;
  auto body = json::read<SeatsBody>(req.body);
  return body ? body->text : std::nullopt;
}

// Who asks, read where the request's slots are in place.
struct Asker {
  // Held by value throughout, so a copy captured by a pool job depends on nothing in the request.
  // The shared pointer keeps the state alive until the last job is done with it.
  fs::path root;
  std::string project;
  Who who;
  bool person = false;
  std::shared_ptr<state::ControlPlaneState> st;
};
// Handlers call this before their first co_await; the pool jobs then work from the copy and never
// look at the request themselves.
Asker asker_of(api::Context& cx, const std::string& project) {
  return Asker{cx.state().root, project, seat_grants::caller_from_headers(cx.request().headers),
               actor::caller_is_person(), cx.shared_state()};
}

// Any caller may ask, the lead or not: there is no lead check, and the caller's identity only goes
// into building the view.
Result<LeaseView, api::Failure> get_lead(api::Context& cx, const api::Param<"id">& id) {
  if (auto bad = check_project(cx.state(), id.value)) return std::unexpected(std::move(*bad));
  const Who caller = seat_grants::caller_from_headers(cx.request().headers);
  auto view = lease_view(cx.state().root, id.value, caller);
  if (!view) return std::unexpected(error_response(view.error().message));
  return std::move(*view);
}

// Runs in stages: project check, body rules, then either the release or the take. After a take it
// tells the displaced holder, then logs and builds the answer.
api::Async<Answer> post_lead(api::Context& cx, const PostBody& body, const api::Param<"id">& id) {
  const Asker a = asker_of(cx, id.value);
  {
    auto checking = api::on_pool([a] { return check_project(*a.st, a.project); });
    auto checked = co_await checking;
    // Here the outer layer is the pool's failure, and the inner optional holds a refusal only when
    // the project check found a problem.
    if (!checked) co_return Answer(std::unexpect, error_reply(500, checked.error()));
    if (*checked) co_return Answer(std::unexpect, std::move(**checked));
  }
  // Equal flags cover both wrong cases at once: {} gives false and false, and asking for both
  // gives true and true.
  if (body.take == body.release)
    co_return Answer(std::unexpect,
                     error_reply(400, "say one of {take: true} or {release: true} (force only with take)"));
  // Past the check above, force without take can only mean a forced release, such as
  // {"release":true,"force":true}.
  if (body.force && !body.take) co_return Answer(std::unexpect, error_reply(400, "force goes with take"));
  if (body.force && !a.person)
    co_return Answer(std::unexpect, error_reply(403,
                                                "a forced take of the lead is the person's, by hand: an agent "
                                                "working under a grant cannot retire the lead"));
  if (body.release) {
    // No identity is demanded first: release itself answers Held to a caller that is not the
    // holder, and a free lease may be released by anyone.
    auto releasing = api::on_pool([a]() -> Answer {
      auto r = release(a.root, a.project, a.who);
      if (!r) return std::unexpected(error_response(r.error().message));
      if (const auto* held = std::get_if<Held>(&*r)) return std::unexpected(refused(*held, a.project));
      // Read after the release, so the status in the answer shows the lease as it now stands.
      auto view = lease_view(a.root, a.project, a.who);
      if (!view) return std::unexpected(error_response(view.error().message));
      return as_value(ReleaseAnswer{true, true, std::move(*view)});
    });
    auto released = co_await releasing;
    if (!released) co_return Answer(std::unexpect, error_reply(500, released.error()));
    co_return std::move(*released);
  }
  // The take; a take without identity is the caller's fault.
  if (a.who.empty()) co_return Answer(std::unexpect, error_reply(400, std::string(kNoTaker)));
  using Took = Result<Taken, api::Failure>;
  auto taking = api::on_pool([a, force = body.force]() -> Took {
    auto t = take(a.root, a.project, a.who, force);
    if (!t) return std::unexpected(error_response(t.error().message));
    if (const auto* held = std::get_if<Held>(&*t)) return std::unexpected(refused(*held, a.project));
    if (const auto* retired = std::get_if<WasRetired>(&*t)) return std::unexpected(refused(*retired, a.project));
    // The watch treats the taker's session afresh.
    hf::clear_handoff_marks(a.who, a.project);
    return std::get<Taken>(std::move(*t));
  });
  auto took = co_await taking;
  if (!took) co_return Answer(std::unexpect, error_reply(500, took.error()));
  if (!*took) co_return Answer(std::unexpect, std::move(took->error()));
  // Set only when a forced take pushed out a live holder; it decides whether a notice is typed and
  // what the log and changelog say.
  const std::optional<Who> displaced = (*took)->displaced;
  const std::string taker = seat_grants::caller_label(a.who);
  if (displaced) {
    auto finding = api::on_pool([a, d = *displaced] { return hf::lead_entry(d, a.project); });
    auto found = co_await finding;
    // The notice is a best effort. The lease has already passed, so a failed lookup, no entry
    // found or a failed notice does not fail the take.
    if (found && *found) {
      auto retiring = hf::type_retire_notice(a.root, **found, a.project, taker);
      (void)co_await retiring;
    }
  }
  auto finishing = api::on_pool([a, displaced, taker, force = body.force]() -> Answer {
    std::string line = a.project + ": " + taker + " took the lead";
    if (displaced) line += " from " + seat_grants::caller_label(*displaced) + " (retired)";
    logs::info_with_details("lead", line);
    json::Object args;
    args.push_back("by", json::to_value(a.who));
    // The key is written even when nobody was displaced, with null as its value.
    args.push_back("from", displaced ? json::to_value(*displaced) : json::Value());
    args.push_back("force", force);
    (void)changelog::append(a.root, a.project, "lead_take", json::Value(std::move(args)));
    // The lease has passed by this point, so an error here means only that the view could not be
    // read, not that the take was undone.
    auto view = lease_view(a.root, a.project, a.who);
    if (!view) return std::unexpected(error_response(view.error().message));
    return as_value(TakeAnswer{true, true, displaced, std::move(*view)});
  });
  auto finished = co_await finishing;
  if (!finished) co_return Answer(std::unexpect, error_reply(500, finished.error()));
  co_return std::move(*finished);
}

// The project check and the lead check of hold and resume, on the pool.
api::Async<Result<Lease, api::Failure>> lead_of(Asker a) {
  using Out = Result<Lease, api::Failure>;
  // The Asker parameter is by value because a coroutine keeps its own copy of it across the wait;
  // a reference could dangle.
  auto checking = api::on_pool([a]() -> Out {
    if (auto bad = check_project(*a.st, a.project)) return std::unexpected(std::move(*bad));
    return require_lead(a.root, a.project, a.who, a.person);
  });
  auto checked = co_await checking;
  if (!checked) co_return Out(std::unexpect, error_reply(500, checked.error()));
  co_return std::move(*checked);
}

api::Async<Answer> post_hold(api::Context& cx, const api::Param<"id">& id) {
  const Asker a = asker_of(cx, id.value);
  // The note is taken from the request here, ahead of the first wait, along with the asker.
  const std::string notice = with_note(hf::kHoldNotice, note_of(cx.request()));
  auto checking = lead_of(a);
  auto lease = co_await checking;
  if (!lease) co_return Answer(std::unexpect, std::move(lease.error()));
  // A person without identity acts for the recorded holder, so that holder's seats are the ones
  // held. The asker stands in only when the lease names nobody.
  const Who lead = lease->holder.value_or(a.who);
  auto holding = hf::hold_seats(a.root, a.project, lead, notice);
  auto held = co_await holding;
  if (!held) co_return Answer(std::unexpect, error_response(held.error()));
  HoldAnswer out;
  out.held = std::move(held->held);
  out.told = std::move(held->told);
  // Tests out.held because held->held was moved from just above.
  out.next = out.held.empty() ? "No seat of this lead is running: nothing to hold."
                              : "Wait for their reports (rez_agent_inbox_wait {as: \"lead\"}), then write the "
                                "hand-off with its Ledger and run `rez lead ready <doc>`.";
  co_return as_value(out);
}

api::Async<Answer> post_resume(api::Context& cx, const api::Param<"id">& id) {
  const Asker a = asker_of(cx, id.value);
  const std::optional<std::string> note = note_of(cx.request());
  auto checking = lead_of(a);
  auto lease = co_await checking;
  if (!lease) co_return Answer(std::unexpect, std::move(lease.error()));
  const Who lead = lease->holder.value_or(a.who);
  // The drain's held seats, else the lease's, else the lead's running seats;
  // those still live.
  auto naming = api::on_pool([a, lead, l = *lease] {
    // The sources are tried in order and not merged: with w2 in the drain and w1 in the lease,
    // only w2 is resumed. The lease's list matters after a pass, which removes the drain and
    // leaves its held seats there for the new lead.
    std::vector<std::string> names;
    if (l.drain && !l.drain->held.empty())
      names = l.drain->held;
    else if (!l.held.empty())
      names = l.held;
    else
      for (const auto& w : lead_workers(a.root, a.project, lead)) names.push_back(w.name);
    // Filtering comes after the choice, so when the chosen list holds only dead seats the result
    // is empty and no later source is tried.
    std::erase_if(names, [](const std::string& n) { return !seats::find_live(n); });
    return names;
  });
  auto names = co_await naming;
  if (!names) co_return Answer(std::unexpect, error_reply(500, names.error()));
  const std::string notice =
      with_note("REZ (lead hand-off): the lead is now " + seat_grants::caller_label(lead) +
                    ". Resume your work where you held; report and ask through the agent mail as before (to `lead`).",
                note);
  // The seats are told before the held list is cleared, so a failure up to here leaves the record
  // in place for another resume.
  auto telling = hf::tell_seats(*names, notice);
  auto told = co_await telling;
  auto clearing = api::on_pool([a] { return clear_held(a.root, a.project); });
  auto cleared = co_await clearing;
  if (!cleared) co_return Answer(std::unexpect, error_reply(500, cleared.error()));
  if (!*cleared) co_return Answer(std::unexpect, error_response(cleared->error().message));
  // names is moved only now, after its last other use in tell_seats.
  co_return as_value(ResumeAnswer{true, std::move(*names), std::move(told)});
}

}  // namespace

// Hold and resume take no typed body: they read the note themselves, so a body that does not parse
// still holds or resumes. The ready call is handled by the hand-off code.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/lead", &get_lead);
  routes.post("/api/projects/:id/lead", &post_lead);
  routes.post("/api/projects/:id/lead/ready", &session_handoff_fresh::lead_ready);
  routes.post("/api/projects/:id/lead/hold", &post_hold);
  routes.post("/api/projects/:id/lead/resume", &post_resume);
}

}  // namespace rez::lead_lease

// Each type above with a json_record() has its line here, under its full name outside the
// namespace. Asker has none, as it is never read from or written to JSON.
REZ_JSON_RECORD(rez::lead_lease::PostBody);
REZ_JSON_RECORD(rez::lead_lease::SeatsBody);
REZ_JSON_RECORD(rez::lead_lease::TakeAnswer);
REZ_JSON_RECORD(rez::lead_lease::ReleaseAnswer);
REZ_JSON_RECORD(rez::lead_lease::HoldAnswer);
REZ_JSON_RECORD(rez::lead_lease::ResumeAnswer);
