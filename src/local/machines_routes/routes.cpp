/*
 * Serves the HTTP routes under /api/machines by turning requests into calls on the shared machine
 * manager and its results into JSON. Handlers whose work goes on in the background pass through
 * `operation`, which gives the manager a sink and lets `answer` wait for the outcome if the
 * request asked for that. Those that finish within the call pass through `read`, while `events`
 * holds its request open by itself. All of them settle who the caller is before the manager acts,
 * and manager calls that may block run on the blocking pool. A hook kept here tells which projects
 * an agent's grant reaches.
 */
#include "local/machines_routes/routes.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/actor/actor.hpp"
#include "control/api/param.hpp"
#include "control/gate/gate.hpp"
#include "local/machines/bodies.hpp"
#include "local/machines/manager.hpp"

namespace rez::machines_routes {
namespace {

using machines::Machine;
using machines::MachineCaller;
using machines::MachineError;
using machines::Outcome;
using Id = api::Param<"id">;
using Snap = api::Param<"snap">;

MachineError bad_request(std::string m) { return MachineError{400, "bad_request", std::move(m), {}}; }

// Builds the body as `error`, `code`, then the details as further keys beside them. A status that
// does not have three digits, such as 0, is sent as 500.
http::Response error_response(const MachineError& e) {
  json::Object o;
  o.push_back("error", e.message);
  o.push_back("code", e.code);
  for (const auto& [k, v] : e.details) o.push_back(k, v);
  const std::uint16_t status = e.status >= 100 && e.status <= 999 ? e.status : 500;
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

// Adds to the stored record the operations it can take next. They are worked out for each answer
// from the record given, so a client need not know the state rules.
json::Value view(const Machine& m) {
  json::Value v = json::to_value(m);
  json::Array next;
  for (auto& n : machines::next_operations(m)) next.emplace_back(std::move(n));
  v.as_object().push_back("next", json::Value(std::move(next)));
  return v;
}

http::Response reply(std::uint16_t status, json::Object o) {
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

// A function-local static, so the hook exists from its first use, whichever of
// `set_grant_projects` and `caller` comes first.
GrantProjects& grant_projects() {
  static GrantProjects hook;
  return hook;
}

// Who acts: the owner, or an agent (by its grant, with the grant's projects,
// or by the X-REZ-Agent header of a session working for one).
Result<MachineCaller, MachineError> caller(const api::Context& cx) {
  // Returned as constructed when neither a seat nor the header names an agent: that is the owner,
  // with no project restriction set.
  MachineCaller who;
  // The seat is settled before the header is looked at. A seat with a grant returns from this
  // block, so the header cannot put another agent's name in place of the grant's.
  if (const auto& seat = cx.call().seat) {
    if (std::holds_alternative<gate::Remote>(*seat) || std::holds_alternative<gate::SignedIn>(*seat))
      return std::unexpected(MachineError{
          403, "owner_only",
          "machines are this computer's owner's: a remote seat or another account does not see or change them", {}});
    if (const auto* a = std::get_if<gate::Agent>(&*seat)) {
      who.actor = "agent:" + a->agent;
      who.agent = a->agent;
      // A grant no longer found reaches no project; "*" reaches every one.
      std::optional<std::vector<std::string>> held;
      // With no hook installed `held` stays empty, which ends the same way as a grant not found:
      // an empty project list. A grant holding "a" and "b" gives those two, and one holding "*"
      // leaves `projects` unset.
      if (const auto& hook = grant_projects()) held = hook(a->grant_id);
      if (!held) who.projects = std::vector<std::string>{};
      else if (std::find(held->begin(), held->end(), "*") == held->end()) who.projects = std::move(*held);
      return who;
    }
  }
  if (auto h = cx.request().headers.get("x-rez-agent")) {
    // A value with a byte outside tab and printable ASCII counts as blank, so the request goes on
    // as if the header were not sent. A readable value that is no agent name, such as "Bob" with
    // its capital, is answered with 400.
    const bool readable = std::all_of(h->begin(), h->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    const std::string value(readable ? text::trim(*h) : std::string_view());
    if (!value.empty()) {
      if (!actor::usable_agent_name(value))
        return std::unexpected(bad_request(
            "X-REZ-Agent " + json::write(json::Value(value)) + " is not an agent's name ('" + value +
            "' is not a usable agent name. Start with a lowercase letter, then lowercase letters, digits, '_' or '-', "
            "up to 32 characters — 'reviewer', 'ui-2'.); a session that works for an agent sends its name (REZ_AGENT)"));
      // The same "agent:" form as for a grant, so the actor reads alike either way. `projects` is
      // left unset here, since a header carries no grant.
      who.actor = "agent:" + value;
      who.agent = value;
    }
  }
  return who;
}

// Wraps the lookup so that a store that cannot be opened becomes a 500 answer with the store's own
// message.
Result<std::shared_ptr<machines::MachineManager>, MachineError> the_manager() {
  auto m = machines::manager();
  if (!m) return std::unexpected(MachineError{500, "internal", "the machines store: " + m.error().message, {}});
  return *m;
}

// A blank body is an empty object, so a POST without a body works. Valid JSON of another type,
// such as an array, is refused with 400.
Result<json::Object, MachineError> body_object(std::string_view body) {
  if (text::trim(body).empty()) return json::Object{};
  auto v = json::parse(body);
  if (!v) return std::unexpected(bad_request("the body: " + v.error().text()));
  if (!v->is_object()) return std::unexpected(bad_request("the body: a JSON object"));
  return std::move(v->as_object());
}

// The body read as its record; an empty body is the record with every key
// absent.
template <class T>
Result<T, MachineError> body_record(std::string_view body) {
  if (text::trim(body).empty()) return T{};
  auto r = json::read<T>(body);
  if (!r) return std::unexpected(bad_request("the body: " + r.error().text()));
  return std::move(*r);
}

std::optional<std::string> query(const api::Context& cx, std::string_view name) {
  return http::query_value(cx.request().query, name);
}

// A text parameter; an empty one is not given.
std::optional<std::string> text_query(const api::Context& cx, std::string_view name) {
  // Makes `?project=` mean the same as leaving the parameter out; otherwise a filter would look
  // for the empty text.
  auto v = query(cx, name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// How long an answer waits for its operation's background work: none, or
// seconds from 1 to 300 (`wait` true or 1 gives `waitSecs`, default 60; a
// number of seconds in `wait` itself is taken as the wait).
Result<std::optional<std::uint32_t>, MachineError> wait_option(const api::Context& cx, const json::Object* body) {
  // Clamps and does not refuse: 0 becomes 1 and 900 becomes 300.
  auto bounded = [](std::uint64_t s) { return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(s, 1, 300)); };
  std::uint64_t secs = 60;
  // The query wins over the body. A number in the body is written back as text so that both go
  // through the same check: 90 passes, while 1.5 leaves ".5" unread and is refused. A body value
  // that is not a number is passed over, and the default of 60 stays.
  std::optional<std::string> ws = query(cx, "waitSecs");
  if (!ws && body)
    if (const json::Value* v = body->find("waitSecs"); v && v->is_number()) ws = json::write(*v);
  if (ws) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(ws->data(), ws->data() + ws->size(), n);
    // The whole text must be digits that fit 64 bits. This is checked even when no wait is asked
    // for, so a malformed `waitSecs` gives 400 either way.
    if (ec != std::errc() || p != ws->data() + ws->size()) return std::unexpected(bad_request("waitSecs is 1 to 300"));
    secs = n;
  }
  // A `wait` in the query decides alone, and the body's is then not looked at. With waitSecs=90,
  // wait=true and wait=1 both give 90 seconds, while wait=45 gives 45 because a number above 1 is
  // itself the wait.
  if (auto w = query(cx, "wait")) {
    if (*w == "0" || *w == "false" || *w == "no" || w->empty()) return std::optional<std::uint32_t>();
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(w->data(), w->data() + w->size(), n);
    if (ec == std::errc() && p == w->data() + w->size() && n > 1) return std::optional(bounded(n));
    return std::optional(bounded(secs));
  }
  if (body)
    if (const json::Value* v = body->find("wait"); v && !v->is_null()) {
      // In the body a number is refused, unlike in the query; there the seconds go in `waitSecs`.
      // False, null and a missing key all end in no wait.
      if (!v->is_bool()) return std::unexpected(bad_request("the body: wait is true, false or null"));
      if (v->as_bool()) return std::optional(bounded(secs));
    }
  return std::optional<std::uint32_t>();
}

// The answer of an operation that handed work to its background task.
api::Async<http::Response> answer(std::shared_ptr<machines::MachineManager> m, Machine rec,
                                  api::Later<Outcome> later, std::optional<std::uint32_t> wait, bool created) {
  // Stays empty both when no wait was asked for and when the wait ran out. Either way the answer
  // below shows the machine as it stands and the work goes on.
  std::optional<Outcome> out;
  if (wait) out = co_await later.wait(std::chrono::seconds(*wait));
  // `rec` dates from when the operation began, and the background task may have changed the record
  // since. The older copy serves if the record is no longer found.
  const Machine now = m->find(rec.id).value_or(rec);
  json::Object o;
  // A failure is reported as such only if it arrived during the wait. A client that did not wait
  // finds it later in the machine's record or events.
  if (out && out->kind == Outcome::Kind::Failed) {
    o.push_back("error", out->message);
    o.push_back("code", out->code);
    o.push_back("machine", view(now));
    co_return reply(502, std::move(o));
  }
  // The gate turned the work down for lack of room: 409 with the limit that was hit, so a client
  // can tell this from a backend's failure at 502.
  if (out && out->kind == Outcome::Kind::Refused) {
    o.push_back("error", out->message);
    o.push_back("code", "resource_gate");
    o.push_back("limit", out->limit);
    o.push_back("machine", view(now));
    co_return reply(409, std::move(o));
  }
  o.push_back("machine", view(now));
  // 202 tells the client to look again, because the state is still a passing one. A create that
  // has settled within the wait gives 201, other settled operations 200.
  co_return reply(machines::is_busy(now.state) ? 202 : (created ? 201 : 200), std::move(o));
}

// The sink holds a copy of `later`, so it can outlive the request. The background task may call it
// after the answer has been sent.
machines::OutcomeSink sink_of(const api::Later<Outcome>& later) {
  return [later](Outcome o) { later.give(std::move(o)); };
}

// The frame of every operation handed to a background task: the caller,
// the body, the wait, the manager and its recovery, then the operation.
template <class Op>
api::Async<http::Response> operation(api::Context& cx, bool reads_body, bool created, Op op) {
  // The checks run from cheap to costly, and a refused caller, a bad body or a bad wait is
  // answered before the manager is touched.
  auto who = caller(cx);
  if (!who) co_return error_response(who.error());
  json::Object body;
  if (reads_body) {
    auto b = body_object(cx.request().body);
    if (!b) co_return error_response(b.error());
    body = std::move(*b);
  }
  // Without a body to read, the wait can come from the query alone.
  auto wait = wait_option(cx, reads_body ? &body : nullptr);
  if (!wait) co_return error_response(wait.error());
  api::Later<Outcome> later;
  using Began = Result<std::pair<std::shared_ptr<machines::MachineManager>, Machine>, MachineError>;
  // The lambda takes copies, because it runs on another thread. Recovery comes before the
  // operation, so that `op` works on records already brought up to date after a restart.
  auto ran = co_await api::on_pool([who = *who, body = std::move(body), sink = sink_of(later), op]() -> Began {
    auto m = the_manager();
    if (!m) return std::unexpected(m.error());
    (*m)->ensure_recovery();
    auto r = op(**m, who, body, sink);
    if (!r) return std::unexpected(r.error());
    return std::pair{*m, std::move(*r)};
  });
  // Two layers of failure: `ran` is empty-handed when the pool task itself failed, and `*ran`
  // holds an error when the manager refused the request. The second keeps its own status, the
  // first is a 500.
  if (!ran) co_return error_response(MachineError{500, "internal", ran.error(), {}});
  if (!*ran) co_return error_response(ran->error());
  co_return co_await answer((*ran)->first, std::move((*ran)->second), later, *wait, created);
}

// A plain read on the blocking pool after the recovery.
template <class F>
api::Async<http::Response> read(api::Context& cx, bool recover, F f) {
  auto who = caller(cx);
  if (!who) co_return error_response(who.error());
  // Handlers that change something and finish within the call, such as `edit` and `exec`, come
  // through here too; what sets them apart from `operation` is that there is no later outcome to
  // wait for. `f` builds the complete response on the pool thread.
  auto ran = co_await api::on_pool([who = *who, recover, f]() -> http::Response {
    auto m = the_manager();
    if (!m) return error_response(m.error());
    // The settings routes pass false, as they do not depend on the machines' states.
    if (recover) (*m)->ensure_recovery();
    return f(**m, who);
  });
  if (!ran) co_return error_response(MachineError{500, "internal", ran.error(), {}});
  co_return std::move(*ran);
}

// An unknown amount of free memory is written as null, so that a client does not take it for 0.
json::Value load_json(const machines::MachineManager& m) {
  const auto l = m.load();
  json::Object o;
  o.push_back("running", l.running);
  o.push_back("maxRunning", l.maxRunning);
  o.push_back("freeMiB", l.freeMiB ? json::Value(*l.freeMiB) : json::Value());
  o.push_back("minFreeMiB", l.minFreeMiB);
  return json::Value(std::move(o));
}

json::Value backends_json(const machines::MachineManager& m) {
  json::Array a;
  for (auto& n : m.backend_names()) a.emplace_back(std::move(n));
  return json::Value(std::move(a));
}

// ------------------------------------------------------------------ reads

// A yes: the texts "true", "1" and "yes"; anything else is a no.
bool flag(const api::Context& cx, std::string_view name) {
  // The comparison is exact, so "True" is a no, and so is a missing parameter.
  const auto v = query(cx, name);
  return v && (*v == "true" || *v == "1" || *v == "yes");
}

// One app of mossgate-os's apps folder as a read-only machine-like entry:
// only an app whose app.json says it is a "vm".
std::optional<json::Value> external_app_entry(const std::filesystem::path& dir) {
  // The error_code forms keep a file system error from throwing: an unreadable entry is skipped,
  // and the list goes on.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  std::ifstream in(dir / "app.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The shift binds tighter than the comparison: a text over 1048576 bytes is dropped, one of
  // exactly that size is parsed.
  if (text.size() > 1 << 20) return std::nullopt;
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A key that is missing, empty or not a text counts as not given, so the fallbacks below cover
  // all three.
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = doc->find(key);
    if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
    return std::nullopt;
  };
  // A missing kind compares as an empty optional, which is not equal to "vm", so such an app is
  // left out as well.
  if (text_of("kind") != std::optional<std::string>("vm")) return std::nullopt;
  const std::string folder = dir.filename().string();
  json::Object o;
  // The folder's name stands in for a missing id or name, so the entry can be told apart in a
  // list.
  o.push_back("id", text_of("id").value_or(folder));
  o.push_back("name", text_of("name").value_or(folder));
  if (auto t = text_of("title")) o.push_back("title", *t);
  o.push_back("kind", "vm");
  // An absent state is written as null, whereas an absent title leaves its key out.
  const auto st = text_of("state");
  o.push_back("state", st ? json::Value(*st) : json::Value());
  o.push_back("managedBy", "mossgate-os: shown here read-only, changed there");
  o.push_back("readOnly", true);
  // Empty, but present, so clients can read `next` here as they do on REZ's own machines and find
  // nothing to offer.
  o.push_back("next", json::Value(json::Array{}));
  return json::Value(std::move(o));
}

// The apps mossgate-os keeps in the data home, sorted
// by id (entries without a text id first); empty when the folder cannot be
// read.
json::Array external_apps() {
  const auto folder = paths::env_or_home("XDG_DATA_HOME", ".local/share") / "mossgate-os" / "apps";
  std::vector<json::Value> found;
  std::error_code ec;
  // The constructor and `increment` report through `ec`. A missing folder gives an empty list, and
  // an error on the way ends the loop with the entries found so far.
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (auto e = external_app_entry(it->path())) found.push_back(std::move(*e));
  auto id_of = [](const json::Value& v) -> std::optional<std::string> {
    const json::Value* id = v.find("id");
    if (id && id->is_string()) return id->as_string();
    return std::nullopt;
  };
  // Directory order is unspecified, so the answer would otherwise vary between calls. An empty
  // optional sorts before a filled one, and equal ids keep the order in which they were found.
  std::stable_sort(found.begin(), found.end(),
                   [&](const json::Value& a, const json::Value& b) { return id_of(a) < id_of(b); });
  json::Array out;
  for (auto& v : found) out.push_back(std::move(v));
  return out;
}

bool is_state_name(std::string_view t) {
  // Walks the enum by number, which relies on the states running from 0 without gaps and on
  // Missing being the last. A state added after it would not be recognised here until the bound is
  // moved.
  for (int i = 0; i <= static_cast<int>(machines::State::Missing); ++i)
    if (machines::state_text(static_cast<machines::State>(i)) == t) return true;
  return false;
}

api::Async<http::Response> list(api::Context& cx) {
  // The parameters are read before the handover, and the lambda below captures them by value, so
  // the pool thread does not go back to the request.
  const auto project = text_query(cx, "project");
  const auto state = text_query(cx, "state");
  const bool all = flag(cx, "all");
  const bool external = flag(cx, "external");
  // An unknown state is a 400 and not an empty list, so a misspelt filter is not mistaken for
  // having no machines.
  if (state && !is_state_name(*state))
    co_return error_response(bad_request("state: " + *state + " is not a machine state"));
  co_return co_await read(cx, true, [=](machines::MachineManager& m, const MachineCaller& who) {
    // Oldest first: by the creation time as written, then by id.
    auto recs = m.records();
    // The id breaks ties between records with the same creation text, which keeps the order the
    // same from call to call.
    std::sort(recs.begin(), recs.end(), [](const Machine& a, const Machine& b) {
      return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
    });
    json::Array out;
    for (const auto& r : recs) {
      // Deleted records need `all`, even when `state` asks for them: both filters must let a
      // record through.
      if (r.state == machines::State::Deleted && !all) continue;
      // Compares optionals, so a machine without a project does not match a project that was asked
      // for.
      if (project && r.project != project) continue;
      if (state && machines::state_text(r.state) != *state) continue;
      // Machines outside an agent's projects are left out silently, with no error to show that
      // they exist.
      if (!machines::may_use_project(who.projects, r.project)) continue;
      out.push_back(view(r));
    }
    json::Object o;
    o.push_back("machines", json::Value(std::move(out)));
    o.push_back("backends", backends_json(m));
    o.push_back("load", load_json(m));
    // The apps come from the owner's data home, so an agent that asks for them gets an answer
    // without the key.
    if (external && !who.is_agent()) o.push_back("external", json::Value(external_apps()));
    return reply(200, std::move(o));
  });
}

http::Response settings_answer(const machines::MachineManager& m, const machines::Settings& s) {
  json::Object o;
  o.push_back("settings", json::to_value(s));
  o.push_back("backends", backends_json(m));
  o.push_back("load", load_json(m));
  return reply(200, std::move(o));
}

api::Async<http::Response> settings_get(api::Context& cx) {
  co_return co_await read(cx, false, [](machines::MachineManager& m, const MachineCaller&) {
    return settings_answer(m, m.settings());
  });
}

api::Async<http::Response> settings_put(api::Context& cx) {
  auto body = body_object(cx.request().body);
  if (!body) co_return error_response(body.error());
  const json::Value* change = body->find("settings");
  // Without a "settings" key the manager is given a JSON null, and `put_settings` decides what
  // that means.
  json::Value given = change ? *change : json::Value();
  co_return co_await read(cx, false, [given](machines::MachineManager& m, const MachineCaller& who) {
    // Checked inside the callback because `read` is what works out the caller; it stands ahead of
    // `put_settings`, so an agent's request changes nothing.
    if (who.is_agent())
      return error_response(MachineError{
          403, "owner_only", "the machine settings (the gate's numbers and the defaults) are the owner's to change", {}});
    auto s = m.put_settings(given);
    if (!s) return error_response(s.error());
    return settings_answer(m, *s);
  });
}

api::Async<http::Response> get_one(api::Context& cx, const Id& id) {
  const bool with_events = flag(cx, "events");
  co_return co_await read(cx, true, [id = id.value, with_events](machines::MachineManager& m, const MachineCaller& who) {
    // `get_for` is the access check for the whole answer: `last_events` takes no caller, so it
    // must not be reached before this has succeeded.
    auto r = m.get_for(who, id);
    if (!r) return error_response(r.error());
    json::Object o;
    o.push_back("machine", view(*r));
    if (with_events) {
      json::Array ev;
      for (const auto& e : m.last_events(id, 50)) ev.push_back(json::to_value(e));
      o.push_back("events", json::Value(std::move(ev)));
    }
    return reply(200, std::move(o));
  });
}

api::Async<http::Response> snapshots(api::Context& cx, const Id& id) {
  co_return co_await read(cx, true, [id = id.value](machines::MachineManager& m, const MachineCaller& who) {
    // The record is fetched first for the answer's `machine` key, and a machine this caller may
    // not see ends here before the snapshots are asked for.
    auto r = m.get_for(who, id);
    if (!r) return error_response(r.error());
    auto l = m.snapshots(who, id);
    if (!l) return error_response(l.error());
    json::Object o;
    o.push_back("machine", view(*r));
    o.push_back("snapshots", json::to_value(*l));
    return reply(200, std::move(o));
  });
}

std::optional<std::uint64_t> number(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = *s;
  // One leading plus is allowed because from_chars does not take it: "+5" is 5. A minus, trailing
  // characters, an empty text and a number too big for 64 bits all give nothing, and the caller's
  // default applies.
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

// GET /api/machines/events: held while nothing matches, until the journal
// changes or the wait runs out; no thread waits meanwhile.
api::Async<http::Response> events(api::Context& cx) {
  auto who = caller(cx);
  if (!who) co_return error_response(who.error());
  machines::EventFilter f;
  f.since = number(query(cx, "since")).value_or(0);
  f.machine = text_query(cx, "machine");
  f.project = text_query(cx, "project");
  // Carries the caller's projects into the filter, so an agent's request is matched against those
  // it may see.
  f.allow = who->projects;
  // The limit defaults to 200: 0 becomes 1 and 5000 becomes 1000. The wait below is capped the
  // same way, so wait=120 holds for 30 seconds at most.
  f.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(number(query(cx, "limit")).value_or(200), 1, 1000));
  const std::uint64_t wait_s = std::min<std::uint64_t>(number(query(cx, "wait")).value_or(0), 30);
  // Opening the store and recovering may block, so just that part goes to the pool; the waiting
  // afterwards is done by the coroutine.
  auto got = co_await api::on_pool([]() -> Result<std::shared_ptr<machines::MachineManager>, MachineError> {
    auto m = the_manager();
    if (m) (*m)->ensure_recovery();
    return m;
  });
  if (!got) co_return error_response(MachineError{500, "internal", got.error(), {}});
  if (!*got) co_return error_response(got->error());
  auto m = **got;
  // Set once, before the loop, so that a wake-up for an event that does not match cannot lengthen
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  std::vector<machines::Event> found = m->read_events(f);
  while (found.empty() && wait_s > 0) {
    // Recomputed on each round: after a wake-up 10 seconds into a wait of 30, about 20 are left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    api::Later<bool> changed;
    const std::uint64_t seen = std::max(f.since, m->last_seq());
    const std::uint64_t ticket = m->on_change(seen, [changed] { changed.give(true); });
    auto woke = co_await changed.wait(left);
    if (!woke) {
      // The wait ran out with the callback still registered. Taking the ticket back keeps
      // abandoned waiters from piling up in the manager.
      m->forget_waiter(ticket);
      break;
    }
    // The journal changed, but perhaps for another machine or project. If nothing matches, the
    // loop waits again for the time left.
    found = m->read_events(f);
  }
  json::Array ev;
  for (const auto& e : found) ev.push_back(json::to_value(e));
  json::Object o;
  o.push_back("events", json::Value(std::move(ev)));
  // The client's next `since`. With events 43 and 47 it is 47; with none found the given value
  // comes back, so the client keeps its place.
  o.push_back("last", found.empty() ? f.since : found.back().seq);
  co_return reply(200, std::move(o));
}

// ------------------------------------------------------------------ changes

// A text given trimmed; a blank one is not given.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

bool project_id(std::string_view p) {
  // Refusing a leading dot rules out "." and ".." along with names such as ".git", while "a.b"
  // passes. The ranges are spelled out so that the result does not depend on the locale.
  if (p.empty() || p.size() > 128 || p.front() == '.') return false;
  return std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Checks a create body and turns it into the manager's request without needing the manager.
// `clone` uses it too, so both refuse the same project ids. What needs the settings is filled in
// afterwards by `create`.
Result<machines::CreateRequest, MachineError> create_request(const machines::CreateBody& b) {
  machines::CreateRequest r;
  r.project = trimmed(b.project);
  if (r.project && !project_id(*r.project))
    return std::unexpected(bad_request("project " + *r.project +
                                       " is not a project id (letters, digits, '.', '_' and '-', at most 128)"));
  if (b.kind) {
    // The empty Kind{} serves to choose the overload of `json_words`; its value is not used.
    auto kind = machines::json_words(machines::Kind{}).find(*b.kind);
    if (!kind) return std::unexpected(bad_request("kind " + *b.kind + " is not container, vm or remote"));
    r.kind = *kind;
  }
  r.backend = trimmed(b.backend);
  if (auto img = trimmed(b.image)) {
    // The characters are taken as unsigned: with a signed char, bytes of 0x80 and above would be
    // negative and count as blanks. The 200 are bytes, so a name outside ASCII reaches the limit
    // sooner.
    if (img->size() > 200 || std::any_of(img->begin(), img->end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
      return std::unexpected(bad_request("image: a name of at most 200 characters without blanks"));
    r.image = *img;
  }
  r.title = trimmed(b.title);
  if (b.lifetime) {
    auto lt = machines::json_words(machines::Lifetime{}).find(*b.lifetime);
    if (!lt) return std::unexpected(bad_request("lifetime is keep, stop or delete"));
    r.lifetime = *lt;
  }
  if (b.labels.size() > 16) return std::unexpected(bad_request("labels: at most 16"));
  // These prefixes are refused and not renamed, so that a caller's label cannot land on a key REZ
  // keeps for itself.
  for (const auto& [k, _] : b.labels)
    if (k.starts_with("user.") || k.starts_with("rez."))
      return std::unexpected(bad_request("label \"" + k + "\": user.* and rez.* are REZ's own (a backend stores a label k as user.k)"));
  r.labels = b.labels;
  if (b.limits) {
    // Tells a body with limits from one without any, which the filled-in numbers alone could not
    // show.
    r.limits_given = true;
    r.limits = machines::Settings{}.defaults;  // replaced by the settings' defaults where not given
    if (b.limits->cpus) r.limits.cpus = *b.limits->cpus;
    if (b.limits->memoryMiB) r.limits.memoryMiB = *b.limits->memoryMiB;
    if (b.limits->diskGiB) r.limits.diskGiB = *b.limits->diskGiB;
    if (b.limits->processes) r.limits.processes = *b.limits->processes;
  }
  if (b.network) r.network = *b.network;
  r.start = b.start;
  return r;
}

api::Async<http::Response> create(api::Context& cx) {
  // A JSON object first, then the record.
  if (auto o = body_object(cx.request().body); !o) co_return error_response(o.error());
  auto b = body_record<machines::CreateBody>(cx.request().body);
  if (!b) co_return error_response(b.error());
  // `operation` reads the body once more as a plain object, to find `wait` and `waitSecs` in it;
  // the lambda works from the record and ignores that object.
  co_return co_await operation(cx, true, true,
                               [body = std::move(*b)](machines::MachineManager& m, const MachineCaller& who,
                                                      const json::Object&,
                                                      const machines::OutcomeSink& done) -> Result<Machine, MachineError> {
                                 auto req = create_request(body);
                                 if (!req) return std::unexpected(req.error());
                                 // A network left out of the body takes the policy in the
                                 // settings, read at the time of the create.
                                 if (!body.network) req->network = m.settings().agentNetwork;
                                 if (req->limits_given) {
                                   // Limits not given in the body come from the settings' defaults.
                                   const auto d = m.settings().defaults;
                                   // A body with just cpus 4 keeps the 4 and takes memory, disk
                                   // and processes from the settings. The test is on the body,
                                   // because the request already holds numbers in all four places.
                                   if (!body.limits->cpus) req->limits.cpus = d.cpus;
                                   if (!body.limits->memoryMiB) req->limits.memoryMiB = d.memoryMiB;
                                   if (!body.limits->diskGiB) req->limits.diskGiB = d.diskGiB;
                                   if (!body.limits->processes) req->limits.processes = d.processes;
                                 }
                                 return m.create(who, *req, done);
                               });
}

api::Async<http::Response> start(api::Context& cx, const Id& id) {
  // Not a coroutine itself: it returns the one `operation` makes. The id is copied into the
  // lambda, since the reference need not last until the pool thread runs it.
  return operation(cx, true, false,
                   [id = id.value](machines::MachineManager& m, const MachineCaller& who, const json::Object&,
                                   const machines::OutcomeSink& done) { return m.start(who, id, done); });
}

api::Async<http::Response> stop(api::Context& cx, const Id& id) {
  return operation(cx, true, false,
                   [id = id.value](machines::MachineManager& m, const MachineCaller& who, const json::Object& body,
                                   const machines::OutcomeSink& done) {
                     const json::Value* f = body.find("force");
                     // Force needs a JSON true. The text "true", the number 1 and a missing key
                     // all ask for an ordinary stop.
                     return m.stop(who, id, f && f->is_bool() && f->as_bool(), done);
                   });
}

api::Async<http::Response> restart(api::Context& cx, const Id& id) {
  return operation(cx, true, false,
                   [id = id.value](machines::MachineManager& m, const MachineCaller& who, const json::Object&,
                                   const machines::OutcomeSink& done) { return m.restart(who, id, done); });
}

api::Async<http::Response> remove(api::Context& cx, const Id& id) {
  // The body is not read here, so `wait` and `waitSecs` count in the query alone, and a malformed
  // body does no harm.
  return operation(cx, false, false,
                   [id = id.value](machines::MachineManager& m, const MachineCaller& who, const json::Object&,
                                   const machines::OutcomeSink& done) { return m.remove(who, id, done); });
}

api::Async<http::Response> snapshot(api::Context& cx, const Id& id) {
  return operation(cx, true, false,
                   [id = id.value](machines::MachineManager& m, const MachineCaller& who, const json::Object& body,
                                   const machines::OutcomeSink& done) -> Result<Machine, MachineError> {
                     std::optional<std::string> name;
                     // A name that is missing or not a text is passed on as none, leaving the
                     // manager to deal with an unnamed snapshot.
                     if (const json::Value* n = body.find("name"); n && n->is_string()) name = n->as_string();
                     return m.snapshot(who, id, std::move(name), done);
                   });
}

api::Async<http::Response> exec(api::Context& cx, const Id& id) {
  // `read` works out the caller again below. Doing it here as well means a refused caller gets
  // that answer and not a complaint about the body.
  auto who = caller(cx);
  if (!who) co_return error_response(who.error());
  auto b = body_record<machines::ExecBody>(cx.request().body);
  if (!b) co_return error_response(b.error());
  machines::ExecRequest req;
  req.argv = std::move(b->argv);
  // The emptiness test must come first, as `argv[0]` does not exist in an empty list.
  if (req.argv.empty() || text::trim(req.argv[0]).empty())
    co_return error_response(bad_request("argv: the command and its arguments, at least the command"));
  if (req.argv.size() > 256) co_return error_response(bad_request("argv: at most 256 arguments"));
  req.cwd = trimmed(b->cwd);
  req.env = std::move(b->env);
  req.stdin_text = std::move(b->stdin_text);
  // The sizes of the arguments, the environment's names and values and the input are added up and
  // held to one limit: 600 KiB of input with 500 KiB of arguments is refused, though each would
  // fit alone. Exactly 1048576 bytes pass.
  std::size_t bytes = req.stdin_text ? req.stdin_text->size() : 0;
  for (const auto& w : req.argv) bytes += w.size();
  for (const auto& [k, v] : req.env) bytes += k.size() + v.size();
  if (bytes > 1048576) co_return error_response(bad_request("argv, env and stdin together are more than 1 MiB"));
  if (b->timeoutSecs) {
    // The range is checked before the cast, so the narrower type cannot cut the number. When it is
    // not given, the default in ExecRequest stays.
    if (*b->timeoutSecs < 1 || *b->timeoutSecs > 600) co_return error_response(bad_request("timeoutSecs is 1 to 600"));
    req.timeoutSecs = static_cast<std::uint32_t>(*b->timeoutSecs);
  }
  // The command's output is the answer itself, so the request stays open until it ends or times
  // out.
  co_return co_await read(cx, true, [id = id.value, req](machines::MachineManager& m, const MachineCaller& w) {
    auto r = m.exec(w, id, req);
    if (!r) return error_response(r.error());
    json::Object o;
    o.push_back("machine", r->first.id);
    o.push_back("exec", json::to_value(r->second));
    return reply(200, std::move(o));
  });
}

api::Async<http::Response> console(api::Context& cx, const Id& id) {
  // 200 lines unless given, held between 1 and 5000; the bound also makes the narrowing cast
  // exact.
  const auto lines = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(number(query(cx, "lines")).value_or(200), 1, 5000));
  co_return co_await read(cx, true, [id = id.value, lines](machines::MachineManager& m, const MachineCaller& who) {
    auto t = m.console(who, id, lines);
    if (!t) return error_response(t.error());
    json::Object o;
    o.push_back("machine", id);
    o.push_back("console", *t);
    return reply(200, std::move(o));
  });
}

api::Async<http::Response> restore(api::Context& cx, const Id& id) {
  return operation(cx, true, false,
                   [id = id.value](machines::MachineManager& m, const MachineCaller& who, const json::Object& body,
                                   const machines::OutcomeSink& done) -> Result<Machine, MachineError> {
                     // Unlike `snapshot`, a restore has no name to fall back on, so a missing one
                     // is a 400 before the machine is touched.
                     const json::Value* n = body.find("snapshot");
                     if (!n || !n->is_string()) return std::unexpected(bad_request("restore which snapshot? {snapshot}"));
                     auto name = machines::snapshot_name(n->as_string());
                     if (!name) return std::unexpected(name.error());
                     return m.restore(who, id, *name, done);
                   });
}

api::Async<http::Response> delete_snapshot(api::Context& cx, const Id& id, const Snap& snap) {
  // Goes through `read` because the manager answers with the finished record, so `wait` plays no
  // part here.
  co_return co_await read(cx, true, [id = id.value, snap = snap.value](machines::MachineManager& m, const MachineCaller& who) {
    auto name = machines::snapshot_name(snap);
    if (!name) return error_response(name.error());
    auto r = m.delete_snapshot(who, id, *name);
    if (!r) return error_response(r.error());
    json::Object o;
    o.push_back("machine", view(*r));
    return reply(200, std::move(o));
  });
}

api::Async<http::Response> clone(api::Context& cx, const Id& id) {
  // A JSON object first, then the record.
  if (auto o = body_object(cx.request().body); !o) co_return error_response(o.error());
  auto b = body_record<machines::CloneBody>(cx.request().body);
  if (!b) co_return error_response(b.error());
  co_return co_await operation(
      cx, true, true,
      [id = id.value, body = std::move(*b)](machines::MachineManager& m, const MachineCaller& who, const json::Object&,
                                            const machines::OutcomeSink& done) -> Result<Machine, MachineError> {
        // Only the fields a clone can choose are copied, so that `create_request` can check them.
        // Kind, image, limits and network stay unset in the request.
        machines::CreateBody made;
        made.title = body.title;
        made.project = body.project;
        made.start = body.start;
        auto req = create_request(made);
        if (!req) return std::unexpected(req.error());
        std::optional<std::string> snap;
        // A blank name counts as not given, and the manager is then asked to clone without naming
        // a snapshot. Any other name must pass `snapshot_name` first.
        if (auto t = trimmed(body.snapshot)) {
          auto name = machines::snapshot_name(*t);
          if (!name) return std::unexpected(name.error());
          snap = *name;
        }
        return m.clone(who, id, snap, *req, done);
      });
}

api::Async<http::Response> edit(api::Context& cx, const Id& id) {
  auto b = body_record<machines::EditBody>(cx.request().body);
  if (!b) co_return error_response(b.error());
  machines::EditRequest req;
  // A blank title clears it.
  if (b->title) req.title = trimmed(b->title);
  // An edit changes what was given: a key left out stays unset in the request, which is how the
  // manager tells it from a new value.
  if (b->lifetime) {
    auto lt = machines::json_words(machines::Lifetime{}).find(*b->lifetime);
    if (!lt) co_return error_response(bad_request("lifetime is keep, stop or delete"));
    req.lifetime = *lt;
  }
  if (b->limits) req.limits = *b->limits;
  req.network = b->network;
  co_return co_await read(cx, true, [id = id.value, req](machines::MachineManager& m, const MachineCaller& who) {
    auto r = m.edit(who, id, req);
    if (!r) return error_response(r.error());
    json::Object o;
    o.push_back("machine", view(*r));
    return reply(200, std::move(o));
  });
}

}  // namespace

// Replaces the hook that `caller` consults. Until it is installed, an agent coming by a grant
// reaches no project.
void set_grant_projects(GrantProjects projects) { grant_projects() = std::move(projects); }

// The fixed paths "settings" and "events" are registered ahead of ":id", whose pattern would fit
// them as well; keep that order when adding another fixed name at this level.
void router(api::Routes& routes) {
  routes.get("/api/machines", &list);
  routes.post("/api/machines", &create);
  routes.get("/api/machines/settings", &settings_get);
  routes.put("/api/machines/settings", &settings_put);
  routes.get("/api/machines/events", &events);
  routes.get("/api/machines/:id", &get_one);
  routes.patch("/api/machines/:id", &edit);
  routes.del("/api/machines/:id", &remove);
  routes.post("/api/machines/:id/start", &start);
  routes.post("/api/machines/:id/stop", &stop);
  routes.post("/api/machines/:id/restart", &restart);
  routes.post("/api/machines/:id/snapshot", &snapshot);
  routes.get("/api/machines/:id/snapshots", &snapshots);
  routes.del("/api/machines/:id/snapshots/:snap", &delete_snapshot);
  routes.post("/api/machines/:id/restore", &restore);
  routes.post("/api/machines/:id/clone", &clone);
  routes.post("/api/machines/:id/exec", &exec);
  routes.get("/api/machines/:id/console", &console);
}

}  // namespace rez::machines_routes
