/*
 * Turns HTTP requests under /api/orchestrations into operations for the agent daemon. Most
 * handlers are plain functions that build an operation name with its JSON arguments, or an answer
 * of their own. OrchForward runs such a handler, and OrchForwarded sends what it built and
 * suspends the coroutine until the reply arrives. Forwarded handlers that change something start
 * from orch_args, which joins body and caller, and set the path's ids afterwards. The node answer,
 * node defaults and executor routes make their own responses. The router at the end ties paths to
 * handlers, and the query records say which query keys are read.
 */
#include "orchestration/orchestrations/routes.hpp"

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <initializer_list>
#include <vector>

#include "orchestration/orch_exec/node_defaults.hpp"
#include "orchestration/orch_backend/backend.hpp"
#include "orchestration/orch_backend/caller.hpp"
#include "orchestration/orchestrations/executor.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/typing.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "project/config/store.hpp"

namespace rez::orchestrations {

const json::Record<OrchestrationListQuery>& OrchestrationListQuery::json_record() {
  using Q = OrchestrationListQuery;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The language makes this first initialization safe when several threads arrive together.
  static const auto r = json::record<Q>("OrchestrationListQuery", json::field("project", &Q::project),
                                        json::field("status", &Q::status), json::field("member", &Q::member),
                                        json::field("mine", &Q::mine), json::field("archived", &Q::archived),
                                        json::field("limit", &Q::limit));
  return r;
}

const json::Record<OrchestrationQuery>& OrchestrationQuery::json_record() {
  static const auto r =
      json::record<OrchestrationQuery>("OrchestrationQuery", json::field("events", &OrchestrationQuery::events));
  return r;
}

const json::Record<OrchestrationEventsQuery>& OrchestrationEventsQuery::json_record() {
  using Q = OrchestrationEventsQuery;
  // `after` and `limit` go through events, which forwards `after` as it stands but clamps `limit`.
  static const auto r = json::record<Q>("OrchestrationEventsQuery", json::field("node", &Q::node),
                                        json::field("after", &Q::after), json::field("limit", &Q::limit));
  return r;
}

const json::Record<WhoamiQuery>& WhoamiQuery::json_record() {
  // whoami sends these three on under the same names, so a key renamed here must be renamed there
  // too.
  static const auto r = json::record<WhoamiQuery>("WhoamiQuery", json::field("orch", &WhoamiQuery::orch),
                                                  json::field("node", &WhoamiQuery::node),
                                                  json::field("dispatch", &WhoamiQuery::dispatch));
  return r;
}

const json::Record<NodeDefaultsQuery>& NodeDefaultsQuery::json_record() {
  using Q = NodeDefaultsQuery;
  static const auto r = json::record<Q>("NodeDefaultsQuery", json::field("profile", &Q::profile),
                                        json::field("tier", &Q::tier), json::field("loadout", &Q::loadout),
                                        json::field("role", &Q::role));
  return r;
}

const json::Record<OrchestrationRemoveQuery>& OrchestrationRemoveQuery::json_record() {
  using Q = OrchestrationRemoveQuery;
  // Shared by node_remove and edge_remove; the edge route reads only `version` from it.
  static const auto r = json::record<Q>("OrchestrationRemoveQuery", json::field("force", &Q::force),
                                        json::field("reason", &Q::reason), json::field("version", &Q::version));
  return r;
}

namespace {

using Ctx = api::Context;
using Id = api::Param<"id">;
using NodeId = api::Param<"node">;
using EdgeId = api::Param<"edge">;
// A flag is on only for exactly "1", "yes" or "true".
bool orch_flag(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "yes" || *v == "true"); }
// An empty value counts as not given, so "?status=" adds no filter. Blanks are not trimmed here: a
// value of one space is given.
bool orch_given(const std::optional<std::string>& v) { return v && !v->empty(); }

// The common start of handlers that need the caller: the body, when asked for, joined with who is
// calling. On failure the error is a finished response, which the handler returns in place of an
// operation. Routes that take their input from the path and query pass false, and the body is not
// looked at.
Result<json::Object, http::Response> orch_args(Ctx& cx, bool read_body) {
  return with_caller(read_body ? optional_body(cx.request()) : std::nullopt, cx.call().seat, cx.request().headers);
}

// Only the named members stay, in their order.
void orch_keep(json::Object& o, const std::vector<std::string_view>& names) {
  auto& m = o.members();
  // A name missing from the object is not added, and the order is the object's own, not that of
  // `names`. With names caller and note, an object of note, extra, caller becomes note, caller. An
  // empty list would remove everything, which is why act tests for it first.
  std::erase_if(m, [&](const auto& member) {
    for (auto n : names)
      if (member.first == n) return false;
    return true;
  });
}

// What a forwarding handler gives: the operation and its arguments, or its
// own answer (a refused query or body).
struct OrchSend {
  // When set, `op` and `args` stay empty and nothing is sent; OrchForward::run must test it before
  // it uses them.
  std::optional<http::Response> answer;
  // A view, not a copy: the text must outlive the send. The handlers here pass string literals,
  // directly or through the Action constants.
  std::string_view op;
  json::Object args;
  // Left implicit so that a handler can return the error response of orch_args directly.
  OrchSend(http::Response r) : answer(std::move(r)) {}
  OrchSend(std::string_view o, json::Object a) : op(o), args(std::move(a)) {}
};
OrchSend orch_send(std::string_view op, json::Object args) { return OrchSend(op, std::move(args)); }

// co_await of a forwarded operation: resumes on the I/O thread the answer
// came on; no thread waits on the daemon meanwhile.
struct OrchForwarded {
  std::string_view op;
  json::Value args;
  std::optional<http::Response> out;
  // Set before the operation is sent, since the callback may need it at once on another thread.
  std::coroutine_handle<> waiter;
  // Settles the race between the reply and the suspension. Both sides exchange their own mark in,
  // and whichever comes second sees the other's mark and lets the coroutine go on, so it continues
  // exactly once.
  std::atomic<int> state{0};  // 1: suspended, 2: answered
  // Never ready beforehand, because the sending itself starts in await_suspend.
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    waiter = h;
    // The callback holds `this`, so the awaiter must stay in place until the reply comes. It lives
    // in the frame of the suspended coroutine, which keeps it there.
    forward_async(op, std::move(args), [this](http::Response r) {
      // The response is stored before the exchange: once state is 2, the other thread may read it
      // in await_resume.
      out.emplace(std::move(r));
      // Seeing 1 means the coroutine is suspended and must be resumed here. Seeing 0 means
      // await_suspend has not finished, and its own exchange will find the 2.
      if (state.exchange(2) == 1) waiter.resume();
    });
    // Returning false cancels the suspension. If the reply came first, state goes 0, 2, 1 and this
    // exchange yields 2, so the coroutine runs on in this thread. Otherwise state goes 0, 1, 2 and
    // the callback resumes it. After the exchange no member may be touched, since the coroutine
    // may already be running elsewhere.
    return state.exchange(1) != 2;  // answered already: go on at once
  }
  // Moves the response out, so it can be taken only once.
  http::Response await_resume() { return std::move(*out); }
};

// The route of a forwarding handler: the handler where the request was
// read (on the blocking pool when it reads files: an agent grant's
// projects, or the workspace's budget mode for `Files`), then the operation
// sent with no thread held while the daemon answers.
template <auto F, bool Files>
struct OrchForward;
// Matches the handler's pointer type to learn its parameters after the context, so that run has
// the same parameter list as the handler it wraps.
template <class... A, OrchSend (*F)(Ctx&, A...), bool Files>
struct OrchForward<F, Files> {
  static api::Async<http::Response> run(Ctx& cx, A... a) {
    // Optional because OrchSend has no default constructor and the two branches below fill it in
    // different places.
    std::optional<OrchSend> s;
    const auto& seat = cx.call().seat;
    if (Files || (seat && std::holds_alternative<gate::Agent>(*seat))) {
      // Capturing by reference works because the coroutine stays suspended, with its frame alive,
      // until the pool has run the handler.
      auto made = co_await api::on_pool([&] { return F(cx, a...); });
      // This is a failure of the pool run itself, not a refusal by the handler; a refusal arrives
      // as `answer` below.
      if (!made) co_return error_json(500, made.error());
      s.emplace(std::move(*made));
    } else {
      s.emplace(F(cx, a...));
    }
    // A refused query or body ends here, before the daemon hears of the request.
    if (s->answer) co_return std::move(*s->answer);
    // A named awaiter: g++ 12 destroys a temporary one of a co_await twice.
    OrchForwarded sending{s->op, json::Value(std::move(s->args))};
    http::Response answer = co_await sending;
    co_return answer;
  }
};
// The usual wrapper: the handler runs where the request was read, unless the caller is an agent
// grant.
template <auto F>
constexpr auto forwarded = &OrchForward<F, false>::run;
// For handlers that read workspace files whoever calls, so they go to the pool each time.
template <auto F>
constexpr auto forwarded_reading = &OrchForward<F, true>::run;

// ---- reads

OrchSend list(Ctx& cx, const OrchestrationListQuery& q) {
  // Only filters that were given are added; an absent key leaves the choice to the daemon.
  json::Object a;
  if (orch_given(q.project)) a.push_back("project", *q.project);
  if (orch_given(q.status)) a.push_back("status", *q.status);
  // `mine` wins over `member`: with both in the query, the caller's own name is used and the
  // `member` value is not read.
  if (orch_flag(q.mine)) {
    const json::Value me = caller_json(cx.call().seat, cx.request().headers);
    if (const json::Value* name = me.find("name"); name && name->is_string()) a.push_back("member", name->as_string());
  } else if (orch_given(q.member)) {
    a.push_back("member", *q.member);
  }
  if (orch_flag(q.archived)) a.push_back("archived", true);
  // A limit outside the range is pulled in rather than refused: 0 becomes 1 and 5000 becomes 1000.
  // Without a limit no key is sent.
  if (q.limit) a.push_back("limit", std::clamp<std::uint64_t>(*q.limit, 1, 1000));
  return orch_send("orch_list", std::move(a));
}

OrchSend events(Ctx&, const OrchestrationEventsQuery& q, const Id& id) {
  json::Object a;
  a.push_back("id", id.value);
  if (orch_given(q.node)) a.push_back("node", *q.node);
  // Tests presence, not value, so an `after` of 0 is still sent.
  if (q.after) a.push_back("after", *q.after);
  // The same clamping as in list, but with a ceiling of 5000.
  if (q.limit) a.push_back("limit", std::clamp<std::uint64_t>(*q.limit, 1, 5000));
  return orch_send("orch_events", std::move(a));
}

OrchSend export_draft(Ctx&, const Id& id) { return orch_send("orch_export", json::Object{{"id", id.value}}); }

OrchSend whoami(Ctx& cx, const WhoamiQuery& q) {
  auto a = orch_args(cx, false);
  if (!a) return std::move(a.error());
  // The pairs hold pointers to the optionals, hence the double dereference: `*v` asks whether the
  // key was given and `**v` is its text. A value of blanks only is skipped, so it does not touch
  // what orch_args put there.
  for (const auto& [name, v] : {std::pair{"orch", &q.orch}, std::pair{"node", &q.node}, std::pair{"dispatch", &q.dispatch}})
    if (*v && !text::trim(**v).empty()) a->set(name, std::string(text::trim(**v)));
  return orch_send("orch_whoami", std::move(*a));
}

OrchSend get(Ctx& cx, const OrchestrationQuery& q, const Id& id) {
  auto a = orch_args(cx, false);
  if (!a) return std::move(a.error());
  a->set("id", id.value);
  if (orch_flag(q.events)) a->set("events", true);
  return orch_send("orch_get", std::move(*a));
}

// What a node of a profile, tier, loadout and role starts with: the
// profile's program (the profile's name when it names none), and what the
// executor's rules settle for it.
http::Response node_defaults(Ctx& cx, const NodeDefaultsQuery& q) {
  // Answered in this process, without the daemon. The workspace is loaded anew for each request,
  // and a load that fails gives 500.
  auto w = config::load_workspace(config::store_for(cx.state().root));
  if (!w) return error_json(500, w.error().message);
  std::string profile = q.profile ? std::string(text::trim(*q.profile)) : std::string();
  // A profile that is absent, empty or only blanks falls back to this name, so the lookup below
  // has a name to work with.
  if (profile.empty()) profile = "claude";
  auto program = terminal_profiles::resolve_program(profile);
  // Turns an optional string into an optional view without copying. The views point into `q`, so
  // they hold only while the query does, which covers the call below.
  auto view = [](const std::optional<std::string>& v) { return v ? std::optional<std::string_view>(*v) : std::nullopt; };
  const auto d = orch_exec::node_defaults(*w, program ? program->program : profile, view(q.tier), view(q.loadout),
                                          view(q.role));
  return http::Response::json_text(200, json::write(d.to_json()));
}

// ---- making and archiving

OrchSend make_with(Ctx& cx, std::string_view op) {
  auto a = orch_args(cx, true);
  if (!a) return std::move(a.error());
  // Reads the workspace, so handlers built on make_with must be registered with forwarded_reading.
  // It runs after orch_args because it works on the finished arguments.
  default_budget_mode(cx.state().root, *a);
  return orch_send(op, std::move(*a));
}
OrchSend create(Ctx& cx) { return make_with(cx, "orch_create"); }
OrchSend import_draft(Ctx& cx) { return make_with(cx, "orch_import"); }

OrchSend archive(Ctx& cx, const Id& id) {
  auto a = orch_args(cx, false);
  if (!a) return std::move(a.error());
  a->set("id", id.value);
  return orch_send("orch_archive", std::move(*a));
}

// ---- edits: the body's keys, `caller`, then the path's ids

OrchSend edit(Ctx& cx, std::string_view op, std::initializer_list<std::pair<const char*, const std::string*>> ids) {
  // The shared body of the edit routes. `ids` holds pointers to strings owned by the calling
  // handler; they are copied into the arguments before this returns.
  auto a = orch_args(cx, true);
  if (!a) return std::move(a.error());
  // Set after the body is in, so the ids of the path count and not a body key of the same name.
  for (const auto& [k, v] : ids) a->set(k, *v);
  return orch_send(op, std::move(*a));
}
OrchSend update(Ctx& cx, const Id& id) { return edit(cx, "orch_update", {{"id", &id.value}}); }
OrchSend node_set(Ctx& cx, const Id& id, const NodeId& node) {
  return edit(cx, "orch_node_set", {{"id", &id.value}, {"node", &node.value}});
}
OrchSend edge_set(Ctx& cx, const Id& id, const EdgeId& edge) {
  return edit(cx, "orch_edge_set", {{"id", &id.value}, {"edge", &edge.value}});
}
OrchSend node_report(Ctx& cx, const Id& id, const NodeId& node) {
  return edit(cx, "orch_report", {{"id", &id.value}, {"node", &node.value}});
}

// The node inside `node`, or the body's own fields wrapped into one.
OrchSend node_add(Ctx& cx, const Id& id) {
  auto a = orch_args(cx, true);
  if (!a) return std::move(a.error());
  // A body that already has `node` goes on as it is. Otherwise everything left after `caller` and
  // `version` are taken out becomes the node: title and version turn into node {title}, version
  // and caller.
  if (!a->contains("node")) {
    // Relies on orch_args having put `caller` into the object; the pointer is not tested. It has
    // to come out before the wrapping, or it would end up inside the node.
    json::Value caller = std::move(*a->find("caller"));
    a->erase("caller");
    std::optional<json::Value> version;
    // `version` belongs to the request, not to the node, so it moves back to the outer object, and
    // only if the body had one.
    if (json::Value* v = a->find("version")) {
      version = std::move(*v);
      a->erase("version");
    }
    json::Object wrapped;
    wrapped.push_back("node", json::Value(std::move(*a)));
    if (version) wrapped.push_back("version", std::move(*version));
    wrapped.push_back("caller", std::move(caller));
    *a = std::move(wrapped);
  }
  // Set after the wrapping, so the orchestration's id lands beside the node and an `id` in the
  // body stays the node's own.
  a->set("id", id.value);
  return orch_send("orch_node_add", std::move(*a));
}

// The edge inside `edge`, or the twelve edge fields gathered into one.
OrchSend link(Ctx& cx, const Id& id) {
  auto a = orch_args(cx, true);
  if (!a) return std::move(a.error());
  // Unlike node_add, this picks known fields out and leaves the rest, such as `version` and
  // `caller`, at the top level. A field added to edges must also be added to this list, or it will
  // stay outside the edge.
  if (!a->contains("edge")) {
    json::Object edge;
    for (const char* k : {"id", "from", "to", "condition", "loop", "label", "when", "requires", "instructions", "carry",
                          "verify", "report"})
      if (json::Value* v = a->find(k)) {
        // The value is moved first and the emptied member erased next; erasing first would leave
        // `v` dangling.
        edge.push_back(k, std::move(*v));
        a->erase(k);
      }
    a->set("edge", json::Value(std::move(edge)));
  }
  // Must follow the gathering: until then `id` in the body means the edge's id, and setting the
  // path's id earlier would put the orchestration's id into the edge.
  a->set("id", id.value);
  return orch_send("orch_link", std::move(*a));
}

OrchSend node_remove(Ctx& cx, const OrchestrationRemoveQuery& q, const Id& id, const NodeId& node) {
  auto a = orch_args(cx, false);
  if (!a) return std::move(a.error());
  a->set("id", id.value);
  a->set("node", node.value);
  // `force` is sent only when on, so leaving it out and giving "0" reach the daemon alike.
  if (orch_flag(q.force)) a->set("force", true);
  if (orch_given(q.reason)) a->set("reason", *q.reason);
  if (q.version) a->set("version", *q.version);
  return orch_send("orch_node_remove", std::move(*a));
}

// An edge has no running state: only the version counts.
OrchSend edge_remove(Ctx& cx, const OrchestrationRemoveQuery& q, const Id& id, const EdgeId& edge) {
  auto a = orch_args(cx, false);
  if (!a) return std::move(a.error());
  a->set("id", id.value);
  a->set("edge", edge.value);
  if (q.version) a->set("version", *q.version);
  return orch_send("orch_unlink", std::move(*a));
}

// ---- actions: a keep list (empty: the whole body), then the path's ids and the word

struct Action {
  std::string_view op;
  // Names the body members that may pass. `caller` has to be among them, since the filter runs
  // after the caller was joined in.
  std::vector<std::string_view> keep;
  // The key under which the route's word is sent; null when the operation takes no word.
  const char* word_key;
};

OrchSend act(Ctx& cx, const Action& what, std::initializer_list<std::pair<const char*, const std::string*>> ids,
                   std::string_view word) {
  auto a = orch_args(cx, true);
  if (!a) return std::move(a.error());
  // Filter first, then ids and word: in the other order the filter would drop the ids, which no
  // keep list names.
  if (!what.keep.empty()) orch_keep(*a, what.keep);
  for (const auto& [k, v] : ids) a->set(k, *v);
  // Set last, so the path decides the word. A body with decision "approve" posted to the reject
  // route still goes out as "reject".
  if (what.word_key) a->set(what.word_key, std::string(word));
  return orch_send(what.op, std::move(*a));
}

// With an empty keep list, this and kGate pass the whole body on; the four below let only the
// named members through.
const Action kNodeControl{"orch_node_control", {}, "action"};
const Action kGate{"orch_gate", {}, "decision"};
const Action kEdgeDecide{"orch_edge_decide", {"caller", "reason"}, "decision"};
// The choice is the body's own `route` member, so there is no word to set, and node_route passes
// an empty one that act ignores.
const Action kRoute{"orch_route", {"caller", "reason", "route"}, nullptr};
const Action kControl{"orch_control", {"caller", "reason"}, "action"};
const Action kStartGate{"orch_start_gate", {"caller", "note"}, "decision"};

// Retry, skip and force are one operation that differs only in its `action` word.
OrchSend node_control(Ctx& cx, const Id& id, const NodeId& node, std::string_view word) {
  return act(cx, kNodeControl, {{"id", &id.value}, {"node", &node.value}}, word);
}
OrchSend node_retry(Ctx& cx, Id id, NodeId node) { return node_control(cx, id, node, "retry"); }
OrchSend node_skip(Ctx& cx, Id id, NodeId node) { return node_control(cx, id, node, "skip"); }
OrchSend node_force(Ctx& cx, Id id, NodeId node) { return node_control(cx, id, node, "force"); }
OrchSend node_approve(Ctx& cx, Id id, NodeId node) {
  return act(cx, kGate, {{"id", &id.value}, {"node", &node.value}}, "approve");
}
OrchSend node_reject(Ctx& cx, Id id, NodeId node) {
  return act(cx, kGate, {{"id", &id.value}, {"node", &node.value}}, "reject");
}
OrchSend node_route(Ctx& cx, Id id, NodeId node) {
  return act(cx, kRoute, {{"id", &id.value}, {"node", &node.value}}, "");
}
OrchSend edge_pass(Ctx& cx, Id id, EdgeId edge) {
  return act(cx, kEdgeDecide, {{"id", &id.value}, {"edge", &edge.value}}, "pass");
}
OrchSend edge_fail(Ctx& cx, Id id, EdgeId edge) {
  return act(cx, kEdgeDecide, {{"id", &id.value}, {"edge", &edge.value}}, "fail");
}
// The run's controls share orch_control and differ in the word; approving or rejecting the start
// is a separate operation, orch_start_gate.
OrchSend run_start(Ctx& cx, Id id) { return act(cx, kControl, {{"id", &id.value}}, "start"); }
OrchSend run_pause(Ctx& cx, Id id) { return act(cx, kControl, {{"id", &id.value}}, "pause"); }
OrchSend run_resume(Ctx& cx, Id id) { return act(cx, kControl, {{"id", &id.value}}, "resume"); }
OrchSend run_cancel(Ctx& cx, Id id) { return act(cx, kControl, {{"id", &id.value}}, "cancel"); }
OrchSend run_approve(Ctx& cx, Id id) { return act(cx, kStartGate, {{"id", &id.value}}, "approve"); }
OrchSend run_reject(Ctx& cx, Id id) { return act(cx, kStartGate, {{"id", &id.value}}, "reject"); }

// ---- the answer: recorded by the registry, then typed into the worker's seat

api::Async<http::Response> node_answer(Ctx& cx, Id id, NodeId node) {
  // Not a forwarded handler, because work remains after the daemon's reply: the answer still has
  // to be typed into a terminal.
  auto a = orch_args(cx, true);
  if (!a) co_return std::move(a.error());
  std::string text;
  if (const json::Value* t = a->find("text"); t && t->is_string()) text = t->as_string();
  std::string answerer = "the owner";
  // Read now, because the arguments are moved into the pool call below. It also relies on
  // orch_args having set `caller`.
  if (const json::Value* name = a->find("caller")->find("name"); name && name->is_string()) answerer = name->as_string();
  orch_keep(*a, {"caller", "text"});
  a->set("id", id.value);
  a->set("node", node.value);
  // The daemon call blocks, so it runs on the pool. The lambda owns the arguments; nothing in it
  // refers back to `a`.
  auto calling = api::on_pool([args = json::Value(std::move(*a))] { return backend()->call("orch_answer", args, zuzaro::kRequestLimit); });
  auto got = co_await calling;
  // Two layers of failure: the outer result is the pool run, the inner one is the daemon call.
  // Inside, no reply at all gives 503, and a refusal by the daemon is passed on as such.
  if (!got) co_return error_json(500, got.error());
  if (!*got) {
    const CallError& e = got->error();
    if (e.unreachable()) co_return error_json(503, "the agent daemon is not answering: " + e.message);
    co_return refusal_json(e);
  }
  json::Value r = std::move(**got);
  // A null reply becomes an empty object so that `delivered` can still be reported. A reply of
  // another non-object kind goes back unchanged.
  if (r.is_null()) r = json::Value(json::Object{});
  json::Object* out = r.get_object();
  std::optional<std::string> seat;
  if (const json::Value* s = out ? out->find("seat") : nullptr; s && s->is_string()) seat = s->as_string();
  std::optional<std::string> why;
  // From here the answer is already recorded, so a failed delivery no longer fails the request:
  // the status stays 200 and `why` tells the caller what is left to do.
  if (seat && seats::find_live(*seat)) {
    // Only this typed line has the text trimmed; the daemon was sent the text as given.
    const std::string line = "Answer from " + answerer + " to your question (orchestration " + id.value + ", node " +
                             node.value + "): " + std::string(text::trim(text));
    auto typing = seats::prompt_agent(*seat, line, std::nullopt, 10000);
    auto typed = co_await typing;
    if (!typed) why = "the node runs again, but the answer did not reach its terminal: " + typed.error();
  } else {
    why = "the node runs again, but its terminal is not on this machine: tell the worker yourself";
  }
  if (out) {
    // True exactly when `why` is empty. `error` is added only beside a false `delivered`.
    out->set("delivered", !why);
    if (why) out->set("error", *why);
  }
  co_return http::Response::json_text(200, json::write(r));
}

// ---- the local executor (the owner's)

// No agent grant reaches them, whatever the grant's tool sets name.
bool executor_by_grant(Ctx& cx) {
  // A request without a seat, or with a seat of another kind, is not a grant and passes.
  const auto& seat = cx.call().seat;
  return seat && std::holds_alternative<gate::Agent>(*seat);
}
constexpr std::string_view kExecutorOwners = "the local executor is the owner's: an agent grant cannot read or change it";
http::Response executor_status(Ctx& cx) {
  return executor_by_grant(cx) ? error_json(403, kExecutorOwners) : executor_view();
}
http::Response executor_governor(Ctx& cx) {
  // The grant is tested before the request is handed over, so a refused caller changes nothing.
  return executor_by_grant(cx) ? error_json(403, kExecutorOwners) : executor_change(cx.request());
}

}  // namespace

// Handlers that return an OrchSend need a forwarded wrapper; those that make their own response
// are registered directly. Only create and import read the workspace's budget mode and so use
// forwarded_reading.
void router(api::Routes& routes) {
  routes.get("/api/orchestrations", forwarded<&list>);
  routes.post("/api/orchestrations", forwarded_reading<&create>);
  routes.get("/api/orchestrations/whoami", forwarded<&whoami>);
  routes.get("/api/orchestrations/node-defaults", &node_defaults);
  routes.post("/api/orchestrations/import", forwarded_reading<&import_draft>);
  routes.get("/api/orchestrations/:id", forwarded<&get>);
  routes.patch("/api/orchestrations/:id", forwarded<&update>);
  // DELETE on an orchestration archives it: the handler sends orch_archive. On nodes and edges the
  // same verb sends a removal.
  routes.del("/api/orchestrations/:id", forwarded<&archive>);
  routes.get("/api/orchestrations/:id/events", forwarded<&events>);
  routes.get("/api/orchestrations/:id/export", forwarded<&export_draft>);
  routes.post("/api/orchestrations/:id/nodes", forwarded<&node_add>);
  routes.patch("/api/orchestrations/:id/nodes/:node", forwarded<&node_set>);
  routes.del("/api/orchestrations/:id/nodes/:node", forwarded<&node_remove>);
  routes.post("/api/orchestrations/:id/nodes/:node/retry", forwarded<&node_retry>);
  routes.post("/api/orchestrations/:id/nodes/:node/skip", forwarded<&node_skip>);
  routes.post("/api/orchestrations/:id/nodes/:node/force", forwarded<&node_force>);
  routes.post("/api/orchestrations/:id/nodes/:node/approve", forwarded<&node_approve>);
  routes.post("/api/orchestrations/:id/nodes/:node/reject", forwarded<&node_reject>);
  routes.post("/api/orchestrations/:id/edges", forwarded<&link>);
  routes.del("/api/orchestrations/:id/edges/:edge", forwarded<&edge_remove>);
  routes.patch("/api/orchestrations/:id/edges/:edge", forwarded<&edge_set>);
  routes.post("/api/orchestrations/:id/edges/:edge/pass", forwarded<&edge_pass>);
  routes.post("/api/orchestrations/:id/edges/:edge/fail", forwarded<&edge_fail>);
  routes.post("/api/orchestrations/:id/nodes/:node/route", forwarded<&node_route>);
  routes.post("/api/orchestrations/:id/start", forwarded<&run_start>);
  routes.post("/api/orchestrations/:id/pause", forwarded<&run_pause>);
  routes.post("/api/orchestrations/:id/resume", forwarded<&run_resume>);
  routes.post("/api/orchestrations/:id/cancel", forwarded<&run_cancel>);
  routes.post("/api/orchestrations/:id/nodes/:node/report", forwarded<&node_report>);
  routes.post("/api/orchestrations/:id/nodes/:node/answer", &node_answer);
  routes.post("/api/orchestrations/:id/approve", forwarded<&run_approve>);
  routes.post("/api/orchestrations/:id/reject", forwarded<&run_reject>);
  routes.get("/api/orchestrations/executor", &executor_status);
  routes.put("/api/orchestrations/executor", &executor_governor);
}

}  // namespace rez::orchestrations

// These stand outside the namespace and so spell out the full type names. Each query type with a
// json_record above has its line here.
REZ_QUERY_RECORD(rez::orchestrations::OrchestrationListQuery);
REZ_QUERY_RECORD(rez::orchestrations::OrchestrationQuery);
REZ_QUERY_RECORD(rez::orchestrations::OrchestrationEventsQuery);
REZ_QUERY_RECORD(rez::orchestrations::WhoamiQuery);
REZ_QUERY_RECORD(rez::orchestrations::NodeDefaultsQuery);
REZ_QUERY_RECORD(rez::orchestrations::OrchestrationRemoveQuery);
