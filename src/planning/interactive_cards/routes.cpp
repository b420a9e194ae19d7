/*
 * Serves a project's cards over HTTP: showing, listing, reading, updating, answering, and waiting
 * for an answer. The router binds each path to a handler, which checks the shape of the request,
 * fills an input struct, calls the card functions with the state's root, and turns a CardError
 * into the reply. The wait is a coroutine: it subscribes to the card's changes, reads the card on
 * the pool, and sleeps on a Bell between reads until the card is no longer open or time is up.
 * That Bell is shared with the change callback, so its fields are touched only under its mutex.
 */
#include "planning/interactive_cards/routes.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/api/queries.hpp"
#include "control/state/state.hpp"
#include "planning/interactive_cards/delivery.hpp"
#include "planning/interactive_cards/props.hpp"
#include "planning/interactive_cards/status_list.hpp"
#include "planning/interactive_cards/store.hpp"
#include "planning/questions/card_mirror.hpp"
#include "planning/questions/rules.hpp"
#include "control/errors/errors.hpp"

namespace rez::interactive_cards {

namespace {

using Id = api::Param<"id">;
using Cid = api::Param<"cid">;

http::Response error_reply(const CardError& e) {
  return api::error_reply(static_cast<std::uint16_t>(e.status()), e.sentence);
}
http::Response bad(std::string s) { return error_reply(CardError{CardError::Kind::BadRequest, std::move(s)}); }
http::Response ok(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }

AskedBy asked_by(const api::Context& cx) {
  return questions::asked_by(actor::current_name(), [&](std::string_view h) { return cx.request().headers.get(h); },
                             nullptr);
}

std::string label_of(const api::Context& cx) {
  auto agent = cx.request().headers.get("x-rez-agent");
  return actor_label(actor::current_name(), agent);
}

// Unparsable text is refused with the parser's message, any other JSON than an object with the
// caller's own sentence. The error side is a finished response the handler can return as it is,
// and on success as_object may be used without another check.
Result<json::Value, http::Response> body_object(const api::Context& cx, std::string_view refusal) {
  auto parsed = json::parse(cx.request().body);
  if (!parsed) return std::unexpected(bad(parsed.error().text()));
  if (!parsed->is_object()) return std::unexpected(bad(std::string(refusal)));
  return std::move(*parsed);
}

// The response is defaulted so that a body without it still reads, leaving a null that
// respond_route refuses in its own words.
struct RespondBody {
  json::Value response;
  std::optional<std::string> via;
  static const json::Record<RespondBody>& json_record() {
    using R = RespondBody;
    static const auto r = json::record<R>("RespondBody", json::field("response", &R::response).defaulted(),
                                          json::field("via", &R::via));
    return r;
  }
};

// Wording for the two refusals only. The names accepted are spelled out again in show_route's
// loop, so a new field has to be added in both places and to what is read from ShowBody.
constexpr std::string_view kShowFields = "kind, props, title, blocking, ttlSeconds, v";

http::Response show_route(api::Context& cx, const Id& id) {
  auto body = body_object(cx, "send an object: " + std::string(kShowFields));
  if (!body) return std::move(body.error());
  // Done before the record is read, so a misspelt name is answered with the list of right ones.
  for (const auto& [k, v] : body->as_object())
    if (k != "kind" && k != "props" && k != "title" && k != "blocking" && k != "ttlSeconds" && k != "v")
      return bad("'" + k + "' is not a field of a card to show (it takes: " + std::string(kShowFields) + ")");
  auto read = json::from_value<ShowBody>(*body);
  if (!read) return bad("a card to show: " + read.error().text());
  // A missing kind and a blank one both end as an empty string and share one refusal. Whether a
  // non-empty kind exists is not decided here.
  std::string kind = read->kind ? std::string(text::trim(*read->kind)) : std::string();
  if (kind.empty()) return bad("a card needs its kind (kinds: " + kinds_list() + ")");
  ShowInput in;
  in.kind = std::move(kind);
  // Missing props go on as null instead of being refused at this point.
  in.props = read->props.value_or(json::Value(nullptr));
  // A null or blank title leaves the card without one; only a title that title_value refuses, such
  // as one over 200 characters, stops the call.
  if (read->title && !read->title->is_null()) {
    auto t = title_value(*read->title);
    if (!t) return bad(t.error().message);
    in.title = *t;
  }
  in.blocking = read->blocking.value_or(false);
  in.ttl_seconds = read->ttl_seconds;
  in.v = read->v;
  in.asked_by = asked_by(cx);
  auto shown = show_card(cx.state().root, id.value, in);
  if (!shown) return error_reply(shown.error());
  return ok(json::Object{{"card", card_view(id.value, shown->card)}, {"reused", shown->reused}});
}

http::Response list_route(api::Context& cx, const StatusListQuery& q, const Id& id) {
  auto statuses = parse_status_filter(q.status ? std::optional<std::string_view>(*q.status) : std::nullopt);
  if (!statuses) return error_reply(statuses.error());
  // A limit left out is passed as 0, so list_cards cannot tell it from an explicit limit of 0.
  auto listed = list_cards(cx.state().root, id.value, *statuses, q.limit.value_or(0));
  if (!listed) return error_reply(listed.error());
  return http::Response::json_text(200, json::write(*listed));
}

http::Response get_route(api::Context& cx, const Id& id, const Cid& cid) {
  auto c = get_card(cx.state().root, id.value, cid.value);
  if (!c) return error_reply(c.error());
  return ok(json::Object{{"card", card_view(id.value, *c)}});
}

http::Response update_route(api::Context& cx, const Id& id, const Cid& cid) {
  auto body = body_object(cx, "send an object: props, title, blocking or status:'closed'");
  if (!body) return std::move(body.error());
  const json::Object& o = body->as_object();
  for (const auto& [k, v] : o)
    if (k != "props" && k != "title" && k != "blocking" && k != "status")
      return bad("'" + k + "' is not a field of an update (it takes: props, title, blocking, status)");
  UpdateInput in;
  in.by = label_of(cx);
  // The caller is filled in only for someone other than the person, so an unset caller stands for
  // the person's own update.
  if (!actor::caller_is_person_itself(cx.request().headers)) in.caller = asked_by(cx);
  if (const json::Value* p = o.find("props")) in.props = *p;
  // Three cases are kept apart: no title field leaves Keep, null or blanks mean Clear, and a text
  // means Set. So '  ' removes the title, while ' Plan ' sets it to 'Plan'.
  if (const json::Value* t = o.find("title")) {
    if (t->is_null()) {
      in.title = UpdateInput::Title::Clear;
    } else {
      auto read = title_value(*t);
      if (!read) return bad(read.error().message);
      in.title = *read ? UpdateInput::Title::Set : UpdateInput::Title::Clear;
      if (*read) in.title_text = **read;
    }
  }
  // Null is refused here, unlike for the title; to keep the present value the field has to be left
  // out.
  if (const json::Value* b = o.find("blocking")) {
    if (!b->is_bool()) return bad("blocking must be true or false");
    in.blocking = b->as_bool();
  }
  if (const json::Value* s = o.find("status")) {
    if (!s->is_string() || s->as_string() != "closed") return bad("status can only be set to 'closed'");
    in.close = true;
  }
  // Catches an empty object. A title of null gets through, because clearing is a change.
  if (!in.props && in.title == UpdateInput::Title::Keep && !in.blocking && !in.close)
    return bad("send props, title, blocking or status:'closed'");
  auto c = update_and_sync(cx.state().root, id.value, cid.value, in);
  if (!c) return error_reply(c.error());
  return ok(json::Object{{"card", card_view(id.value, *c)}});
}

http::Response respond_route(api::Context& cx, const RespondBody& body, const Id& id, const Cid& cid) {
  // Only the person at the window answers: the machine token saying it is
  // the window, never the terminal credential or a grant, whatever they say.
  if (!actor::is_window(cx.call().actor))
    return error_reply(CardError{CardError::Kind::Forbidden,
                                 "only the person answers a card — it is shown in the Interactive panel (the human "
                                 "seat, X-REZ-Client: ui, which an agent grant cannot claim)"});
  // Covers both a response sent as null and one left out of the body.
  if (body.response.is_null()) return bad("send the response: {response: {…}}");
  AnswerInput in;
  in.value = body.response;
  in.via = body.via.value_or("panel");
  in.answered_by = label_of(cx);
  const fs::path root = cx.state().root;
  auto answered = answer_and_sync(root, id.value, cid.value, in);
  if (!answered) return error_reply(answered.error());
  // Comes before the move below, which empties the card this call reads.
  settle_delivery(cx.shared_state(), id.value, *answered);
  CardData shown = std::move(*answered);
  // Read again so the reply shows the card as stored after settling. The answer is already
  // recorded by now, so a failed read falls back to the card in hand and is not reported as an
  // error.
  if (auto again = get_card(root, id.value, cid.value)) shown = std::move(*again);
  return ok(json::Object{{"card", card_view(id.value, shown)}});
}

// ---------------------------------------------------------------- the wait

// The bell a wait sleeps on: rung by its card's change notices; a ring
// while nobody sleeps is kept for the next look.
struct Bell {
  // Guards both fields below; ring may be called while the wait is looking at them.
  std::mutex mu;
  bool rung = false;
  std::optional<api::Later<bool>> sleeper;
  // The sleeper is taken out under the lock, so no second ring can give to it, and is given to
  // after the lock is released. The woken wait takes the same mutex, so giving while holding it
  // could block the two on each other.
  void ring() {
    std::optional<api::Later<bool>> s;
    {
      std::lock_guard lk(mu);
      rung = true;
      s = std::exchange(sleeper, std::nullopt);
    }
    if (s) s->give(true);
  }
};

// Owns its strings and path, so the coroutine and the jobs it sends to the pool can copy it and
// need nothing from the request. The gone flag may be null and is tested before each use.
struct WaitArgs {
  fs::path root;
  std::string project, card;
  std::chrono::seconds length;
  AskedBy who;
  std::shared_ptr<std::atomic<bool>> gone;
};

http::Response wait_answer(const WaitArgs& w, const CardData& c, bool timed_out) {
  return ok(json::Object{{"card", card_view(w.project, c)}, {"timedOut", timed_out}});
}

// Whether the call comes from the card's asker: its grant, else its agent
// or its tab.
bool from_asker(const WaitArgs& w, const CardData& c) { return questions::same_asker(c.asked_by, w.who); }

// Each round reads the card afresh: while it is open the loop sleeps and reads again, and any
// other status ends the wait. The arguments are taken by value so they live in the coroutine's
// frame across its suspensions.
api::Async<http::Response> wait_loop(WaitArgs w) {
  const std::string key = change_key(w.root, w.project, w.card);
  // Shared with the callback, which holds its own reference, so a ring that overlaps the end of
  // this frame still finds a living Bell.
  auto bell = std::make_shared<Bell>();
  // Subscribed before the first read, so a change after it is not lost.
  Subscription heard(key, [bell] { bell->ring(); });
  // Counted as the card's waiting call only for the asker; released with
  // this frame however the wait ends.
  std::unique_ptr<WaiterGuard> waiting;
  // Fixed once, so early rings and repeated slices do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + w.length;
  // The answer is made in plain statements and handed out once, at the end.
  http::Response answer = http::Response::empty(500);
  for (;;) {
    // Awaited as named values: g++ 12 destroys some temporaries of a
    // co_await expression twice.
    auto reading = api::on_pool([w] { return get_card(w.root, w.project, w.card); });
    auto read = co_await std::move(reading);
    // Two layers can fail: the outer result is the pool job itself, reported as a Failure, and the
    // inner one is get_card's refusal, passed on as it is.
    if (!read) {
      answer = error_reply(CardError{CardError::Kind::Failure, read.error()});
      break;
    }
    if (!*read) {
      answer = error_reply(read->error());
      break;
    }
    CardData c = std::move(**read);
    // Needs the card, since the asker is written in it, and comes before the status is looked at,
    // so a card already answered at the first read also counts as delivered to this call.
    if (!waiting && from_asker(w, c)) waiting = register_waiter(key, w.gone);
    const std::string status = effective_status(c);
    if (status == "open") {
      const auto now = std::chrono::steady_clock::now();
      // Tested after the read, so a wait of 0 seconds still returns the card as it stands. A
      // caller that has left ends the loop the same way.
      if (now >= deadline || (w.gone && w.gone->load())) {
        answer = wait_answer(w, c, true);
        break;
      }
      // Slices of at most a second, so a caller that left is noticed.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // With 2500 ms left this gives 1000, with 400 left it gives 400. A remainder under a
      // millisecond is cut to 0 by the cast above and raised to 1, so the wait is never given a
      // length of zero.
      const auto slice = std::max(std::min(left, std::chrono::milliseconds(1000)), std::chrono::milliseconds(1));
      api::Later<bool> later;
      bool again = false;
      {
        // Looking at rung and leaving the sleeper happen under one lock. Were they apart, a ring
        // in between would find nobody to wake and the change would go unseen until the slice ran
        // out.
        std::lock_guard lk(bell->mu);
        if (bell->rung) {
          bell->rung = false;
          again = true;
        } else {
          bell->sleeper = later;
        }
      }
      if (again) continue;
      auto sleeping = later.wait(slice);
      // Whether the bell or the end of the slice woke it makes no difference: the card is read
      // again either way.
      co_await sleeping;
      {
        // Takes back a sleeper that was not rung. Clearing rung loses nothing, since the read that
        // follows sees any change that rang before this point.
        std::lock_guard lk(bell->mu);
        bell->sleeper.reset();
        bell->rung = false;
      }
      continue;
    }
    // An answer reaches a waiting call only while its caller is still there.
    if (status == "answered" && waiting && !(w.gone && w.gone->load())) {
      // The result is ignored on purpose: the caller gets the answer even if noting its delivery
      // fails.
      auto recording = api::on_pool([w] {
        record_delivery(w.root, w.project, w.card, "tool", "returned to a waiting call", {"pending"});
      });
      (void)co_await std::move(recording);
      // Read again so the reply includes the delivery just noted; if that fails, the card read
      // earlier is returned.
      auto rereading = api::on_pool([w] { return get_card(w.root, w.project, w.card); });
      auto reread = co_await std::move(rereading);
      if (reread && *reread) c = std::move(**reread);
    }
    // Reached for every status but open, so timedOut is false for a closed card as well as for an
    // answered one.
    answer = wait_answer(w, c, false);
    break;
  }
  co_return answer;
}

api::Async<http::Response> wait_route(api::Context& cx, api::WaitQuery q, const Id& id, const Cid& cid) {
  WaitArgs w;
  w.root = cx.state().root;
  w.project = id.value;
  w.card = cid.value;
  // Without s the wait lasts 25 seconds, and 300 is cut to 110. The cap is applied before the
  // conversion, so a huge number cannot overflow the duration.
  w.length = std::chrono::seconds(std::min<std::uint64_t>(q.s.value_or(25), 110));
  // Who waits: its grant, else the agent or tab its headers name.
  w.who = questions::asked_by("", [&](std::string_view h) { return cx.request().headers.get(h); }, nullptr);
  w.gone = cx.request().client_gone;
  auto waiting = wait_loop(std::move(w));
  http::Response answer = co_await std::move(waiting);
  co_return answer;
}

}  // namespace

// The names after the colons are those in the Id and Cid types, so both have to change together.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/interactive/cards", &list_route);
  routes.post("/api/projects/:id/interactive/cards", &show_route);
  routes.get("/api/projects/:id/interactive/cards/:cid", &get_route);
  routes.patch("/api/projects/:id/interactive/cards/:cid", &update_route);
  routes.post("/api/projects/:id/interactive/cards/:cid/respond", &respond_route);
  routes.get("/api/projects/:id/interactive/cards/:cid/wait", &wait_route);
}

}  // namespace rez::interactive_cards
