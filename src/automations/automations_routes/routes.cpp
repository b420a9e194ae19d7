/*
 * Serves the HTTP routes under `/api/automations` and reports which triggers and actions can be
 * used. A handler turns the request's seat into a `Caller`, refuses remote seats and, where the
 * route needs it, checks for the owner or for the projects the caller reaches. A change is written
 * to the store first and announced on the bus after. Stored documents go out as views, with
 * computed keys that are stripped again from what comes in. Callers other than the owner can
 * create an automation only as a proposal, which is then put to the owner as an Inbox question.
 */
#include "automations/automations_routes/routes.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <variant>

#include "automations/automation_spec.hpp"
#include "automations/automations_routes/card.hpp"
#include "automations/documents.hpp"
#include "automations/engine/engine.hpp"
#include "automations/ledger/ledger.hpp"
#include "automations/trigger_sources/sources.hpp"
#include "automations/webhook/webhook.hpp"
#include "automations/registry.hpp"
#include "automations/schedule/schedule.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/gate/gate.hpp"
#include "control/state/mode.hpp"
#include "control/state/state.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "service/bus/bus.hpp"
#include "service/logs/logs.hpp"

namespace rez::automations_routes {

namespace {

using Id = api::Param<"id">;
using Reply = Result<json::Value, api::Refusal>;

// Guards both `g_projects` and `g_origin`. The readers copy the function under the lock and call
// it after letting go, so a lookup may be slow, or set a new function, without blocking other
// requests or deadlocking.
std::mutex g_projects_mu;
GrantProjects g_projects;

std::vector<std::string> grant_projects(std::string_view grant_id) {
  GrantProjects f;
  {
    std::lock_guard lk(g_projects_mu);
    f = g_projects;
  }
  return f ? f(grant_id) : std::vector<std::string>{};
}

GrantOrigin g_origin;

// A value means that an automation started the agent holding this grant; `create_route` refuses to
// create anything for such a caller. With no lookup set, an agent counts as not started by one.
std::optional<std::string> grant_origin(std::string_view grant_id) {
  GrantOrigin f;
  {
    std::lock_guard lk(g_projects_mu);
    f = g_origin;
  }
  return f ? f(grant_id) : std::nullopt;
}

}  // namespace

// Sorts a seat into what the routes tell apart. No seat, and an owner's seat without `terminal`,
// keep the defaults of `Caller`. The terminal credential becomes a proposer with "*": it reaches
// the automations of each project and the machine-wide ones, yet fails the `owner` checks. The
// last branch takes in whatever seat is left over, so a seat type added later is refused until it
// gets a branch of its own.
Caller caller_of(const std::optional<gate::Seat>& seat) {
  Caller c;
  if (!seat) return c;
  if (const auto* a = std::get_if<gate::Agent>(&*seat)) {
    c.kind = Caller::Kind::Proposer;
    c.name = a->agent;
    c.grant_id = a->grant_id;
    c.projects = grant_projects(a->grant_id);
    c.origin = grant_origin(a->grant_id);
  } else if (const auto* o = std::get_if<gate::Owner>(&*seat); o && o->terminal) {
    c.kind = Caller::Kind::Proposer;
    c.name = "terminal";
    c.projects = {"*"};
  } else if (!std::holds_alternative<gate::Owner>(*seat)) {
    c.kind = Caller::Kind::Remote;
  }
  return c;
}

// Answers 403 without calling `next` for a remote seat. The handlers below make the same check
// themselves, so they also hold when called without this layer.
http::Response route_guard(router::Call& call, const router::Handler& next) {
  if (caller_of(call.seat).kind != Caller::Kind::Remote) return next(call);
  return http::Response::json_text(
      403, json::write(json::Value(json::Object{{"error", "a remote seat cannot read or change automations on this machine"},
                                                {"code", "remote_seat"}})));
}

namespace {

// The qualified name is needed: this overload hides the outer `caller_of` from plain lookup inside
// the unnamed namespace.
Caller caller_of(const api::Context& cx) { return automations_routes::caller_of(cx.call().seat); }

bool owner(const Caller& c) { return c.kind == Caller::Kind::Owner; }

// A project's automation is reached by a grant that lists the project or
// "*"; a machine-wide one only by "*".
bool covers(const Caller& c, const std::optional<std::string>& project) {
  if (owner(c)) return true;
  // A caller with projects {"p1"} reaches p1's automations but no machine-wide one, for which
  // `project` is empty and "*" is the one match. An empty list reaches nothing.
  for (const auto& p : c.projects)
    if (p == "*" || (project && p == *project)) return true;
  return false;
}

api::Refusal refusal(std::uint16_t status, std::string_view code, std::string sentence, json::Object extra = {}) {
  json::Object members{{"code", std::string(code)}};
  for (auto& [k, v] : extra) members.set(k, std::move(v));
  return api::error_with(status, std::move(sentence), json::Value(std::move(members)));
}

// Wraps the refusal in `std::unexpected`, which converts to a `Result` of whatever value type the
// calling function returns, so one helper serves them all.
std::unexpected<api::Refusal> refuse(std::uint16_t status, std::string_view code, std::string sentence,
                                     json::Object extra = {}) {
  return std::unexpected(refusal(status, code, std::move(sentence), std::move(extra)));
}

std::unexpected<api::Refusal> remote_seat() {
  return refuse(403, "remote_seat", "a remote seat cannot read or change automations on this machine");
}
std::unexpected<api::Refusal> owner_only(std::string_view verb) {
  return refuse(403, "owner_only",
                "only the owner can " + std::string(verb) +
                    " an automation; an agent can propose one (it is stored disabled until the owner enables it)");
}
std::unexpected<api::Refusal> not_found(std::string_view id) {
  return refuse(404, "not_found", "no such automation: " + std::string(id));
}

// "path: message" as the store writes a problem, split back; a text whose
// head is not a dotted field name is a message of the whole document.
json::Value problem_json(const std::string& p) {
  std::string path, message = p;
  // Only the first ": " is looked at. "params[0].name: missing" splits into the path
  // `params[0].name` and the message "missing"; "the body is not JSON: ..." has spaces in its
  // head, so it stays whole with an empty path.
  if (const auto colon = p.find(": "); colon != std::string::npos) {
    const std::string_view head(p.data(), colon);
    const bool field = !head.empty() && std::all_of(head.begin(), head.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '[' || c == ']';
    });
    if (field) {
      path = std::string(head);
      message = p.substr(colon + 2);
    }
  }
  return json::Value(json::Object{{"path", std::move(path)}, {"message", std::move(message)}});
}
json::Array problems_json(const std::vector<std::string>& problems) {
  json::Array out;
  for (const auto& p : problems) out.push_back(problem_json(p));
  return out;
}

std::unexpected<api::Refusal> invalid(const std::vector<std::string>& problems) {
  return refuse(400, "invalid", text::join(problems, "; "), json::Object{{"problems", problems_json(problems)}});
}

// A document without a boolean `enabled` counts as switched on. `held` wins over that flag: an
// automation waiting for the owner on this machine is shown as paused even when its file says
// enabled. `run_route` reads the flag the same way, and the two must stay in step or a view would
// show as enabled what a run refuses.
std::string state_of(const automations::AutomationEntry& e) {
  if (!e.document) return "broken";
  const json::Value* en = e.document->find("enabled");
  const bool enabled = !en || !en->is_bool() || en->as_bool();
  return enabled && !e.held ? "enabled" : "paused";
}

// The document as it is, and what this machine knows of it; the file only
// for the owner.
// The head of a run as a view shows it.
json::Value run_head(const ledger::RunRow& r) {
  const json::Value full = ledger::row_json(r);
  json::Object head;
  // `find` is dereferenced unchecked, so a name may be listed here only if `ledger::row_json`
  // writes it for a run of any status.
  for (std::string_view k : {"id", "status", "reason", "startedAt", "endedAt", "summary", "error", "trigger"})
    head.push_back(std::string(k), *full.find(k));
  return json::Value(std::move(head));
}

// The runs ledger where a view only shows it: none when it does not open.
ledger::DbPtr decoration_ledger(const api::Context& cx) {
  // A ledger that does not open gives null here, and the view is still served without its run
  // history. Routes that are about the runs themselves use `needed_ledger`, which refuses with
  // 500.
  auto db = ledger::open(cx.state().root);
  return db ? *db : nullptr;
}

// A document that parsed is sent whole with the computed keys set over it; a broken file gets a
// small view with its id as the name and the problems found, so it can still be listed. Without
// `db`, `lastRun` is null and the failure streak counts as 0; the routes that answer a write call
// it that way.
json::Value view_of(const automations::AutomationEntry& e, bool for_owner, const ledger::DbPtr& db = nullptr) {
  json::Object v;
  if (e.document && e.document->is_object()) {
    v = e.document->as_object();
    std::optional<ledger::RunRow> last;
    std::uint32_t streak = 0;
    if (db) {
      if (auto l = ledger::latest(*db, e.id); l && *l) last = std::move(**l);
      if (auto f = ledger::failure_streak(*db, e.id)) streak = *f;
    }
    std::string state = state_of(e);
    if (state == "enabled") {
      // Three failures in a row mark an enabled automation as failing unless `guard.failureStreak`
      // holds an unsigned integer of its own. With 5 there, a streak of 4 is still enabled and 5
      // is failing. A paused one keeps its state whatever its streak.
      std::uint32_t threshold = 3;
      if (const json::Value* g = e.document->find("guard"))
        if (const json::Value* f = g->find("failureStreak"); f && f->kind() == json::Kind::Uint) threshold = static_cast<std::uint32_t>(f->as_uint());
      if (streak >= threshold) state = "failing";
    }
    v.set("state", state);
    v.set("triggerText", automation_spec::describe_trigger(*e.document));
    v.set("actionText", automation_spec::describe_action(*e.document));
    v.set("summaryText", automation_spec::describe(*e.document));
    v.set("lastRun", last ? run_head(*last) : json::Value());
    v.set("nextRun", json::Value());
    v.set("failureStreak", streak);
    const auto health = trigger_sources::source_health(e.id);
    v.set("sourceHealth", health ? trigger_sources::health_json(*health) : json::Value());
    v.set("heldHere", e.held);
  } else {
    v.push_back("id", e.id);
    v.push_back("name", e.id);
    v.push_back("scope", json::Object{{"project", e.project ? json::Value(*e.project) : json::Value()}});
    v.push_back("enabled", false);
    v.push_back("state", "broken");
    v.push_back("problems", problems_json(e.problems));
    v.push_back("triggerText", json::Value());
    v.push_back("actionText", json::Value());
    v.push_back("lastRun", json::Value());
    v.push_back("nextRun", json::Value());
    v.push_back("failureStreak", 0);
    v.push_back("heldHere", false);
  }
  if (for_owner) v.set("file", e.path.string());
  return json::Value(std::move(v));
}

json::Value one(std::string_view member, json::Value v) {
  return json::Value(json::Object{{std::string(member), std::move(v)}});
}

// What a caller sends back of a view is read without the view's own keys.
constexpr std::array<std::string_view, 11> kViewKeys = {"state",         "triggerText",    "actionText", "summaryText",
                                                        "lastRun",       "nextRun",        "failureStreak",
                                                        "sourceHealth",  "heldHere",       "file",       "problems"};
// Lets a client send back the view it read after editing it. A computed key added to `view_of` has
// to be added to `kViewKeys` as well, or it would reach the store as if it belonged to the
// document.
json::Value without_view_keys(json::Value doc) {
  if (json::Object* o = doc.get_object())
    for (std::string_view k : kViewKeys) o->erase(k);
  return doc;
}

Result<json::Value, api::Refusal> body_json(const api::Context& cx) {
  const std::string& body = cx.request().body;
  auto v = json::parse(body);
  if (!v) return refuse(400, "invalid", "the body is not JSON: " + v.error().message);
  return std::move(*v);
}

std::unexpected<api::Refusal> store_failure(const automations::AutomationError& e, bool for_owner) {
  const std::string code = automations::error_code(e);
  if (code == "invalid") return invalid(e.problems.empty() ? std::vector<std::string>{e.sentence} : e.problems);
  // The client gets the document as it now stands along with the 409, under both `current` and
  // `automation`, so it can merge without another read.
  if (code == "conflict" && e.current) {
    json::Value current = view_of(*e.current, for_owner);
    return refuse(409, "conflict", e.sentence, json::Object{{"current", current}, {"automation", current}});
  }
  const std::uint16_t status = code == "not_found" ? 404 : code == "cap" ? 409 : code == "no_folder" ? 400 : 500;
  return refuse(status, code, e.sentence);
}

void changed(const automations::AutomationEntry& e) {
  bus::publish(e.project, "automations", e.id, std::nullopt, {}, "automations");
}

automations::Store store_of(const api::Context& cx) { return automations::approved_store(cx.state().root); }

// The automation of the path's id, as far as the caller may know of it.
Result<automations::AutomationEntry, api::Refusal> reached(const automations::Store& store, const Caller& c,
                                                           std::string_view id) {
  auto found = automations::find_by_id(store, id);
  // An automation outside the caller's projects gets the same 404 as one that does not exist, so
  // the answer does not tell an agent that it is there.
  if (!found || !covers(c, found->project)) return not_found(id);
  return std::move(*found);
}

std::int64_t clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// GET /api/automations
Reply list_route(api::Context& cx, const AutomationsQuery& q) {
  const Caller c = caller_of(cx);
  if (c.kind == Caller::Kind::Remote) return remote_seat();
  struct Row {
    std::optional<std::string> project;
    std::string name;
    json::Value view;
  };
  std::vector<Row> rows;
  const ledger::DbPtr db = decoration_ledger(cx);
  for (const auto& e : automations::list_all(store_of(cx))) {
    if (!covers(c, e.project)) continue;
    // The word "machine" is reserved in this filter for the automations without a project; another
    // value must equal the automation's project.
    if (q.project && (*q.project == "machine" ? e.project.has_value() : e.project != *q.project)) continue;
    json::Value view = view_of(e, owner(c), db);
    // The filters read the finished view. A broken file's view has no `action` or `trigger`, so it
    // drops out as soon as either filter is given, but `state=broken` finds it. A failing
    // automation is found as failing, not as enabled.
    auto kind_of = [&](std::string_view member) -> std::optional<std::string> {
      const json::Value* m = view.find(member);
      const json::Value* k = m ? m->find("kind") : nullptr;
      return k && k->is_string() ? std::optional<std::string>(k->as_string()) : std::nullopt;
    };
    if (q.kind && kind_of("action") != *q.kind) continue;
    if (q.trigger && kind_of("trigger") != *q.trigger) continue;
    if (const json::Value* st = view.find("state"); q.state && (!st || !st->is_string() || st->as_string() != *q.state))
      continue;
    const json::Value* name = view.find("name");
    // `name` points into `view`. Braced initialisers run from left to right, so the lower-case
    // copy is made before `view` is moved away.
    rows.push_back({e.project, name && name->is_string() ? text::to_lower(name->as_string()) : "", std::move(view)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.project != b.project) return a.project < b.project;  // machine-wide (none) first
    return a.name < b.name;
  });
  json::Array out;
  for (auto& r : rows) out.push_back(std::move(r.view));
  return one("automations", json::Value(std::move(out)));
}

// POST /api/automations
Reply create_route(api::Context& cx) {
  const Caller c = caller_of(cx);
  if (c.kind == Caller::Kind::Remote) return remote_seat();
  auto body = body_json(cx);
  if (!body) return std::unexpected(body.error());
  json::Value doc = without_view_keys(std::move(*body));
  if (doc.is_object() && doc.find("id"))
    return invalid({"id: a new automation has no id; the store gives it one"});
  // An automation cannot make or widen automations through the agent it started.
  if (c.origin)
    return refuse(403, "automation_origin",
                  "this agent was started by " + *c.origin + "; an automation cannot make or widen automations");
  // A scope without a text `project` counts as machine-wide, so a proposer needs "*" to create it.
  // For projects {"p1"}, a document scoped to p1 passes and one that leaves the scope out gets
  // 403.
  std::optional<std::string> target;
  if (const json::Value* s = doc.is_object() ? doc.find("scope") : nullptr)
    if (const json::Value* p = s->find("project"); p && p->is_string()) target = p->as_string();
  if (!covers(c, target)) {
    if (target)
      return refuse(403, "outside_projects",
                    "the automation belongs to project '" + *target + "', which is not one of this agent's projects");
    return refuse(403, "outside_projects",
                  "a machine-wide automation is reached only by an agent held to every project");
  }
  automations::CreateOptions options;
  // The options do not depend on what the body says of `enabled`: a caller other than the owner
  // asks the store for a document switched off and not approved, with the same name as creator and
  // proposer.
  if (!owner(c)) {
    options.created_by = "agent:" + c.name;
    options.proposed_by = options.created_by;
    options.disabled = true;
    options.approve = false;
  }
  const automations::Store store = store_of(cx);
  auto made = automations::write_new(store, doc, options);
  if (!made) return store_failure(made.error(), owner(c));
  changed(*made);
  json::Object out{{"automation", view_of(*made, owner(c))}};
  if (!owner(c)) {
    out.push_back("proposal", true);
    // The owner is asked in the project's Inbox; the automation stands,
    // switched off, whether or not the question could be asked.
    // A machine-wide proposal is asked in the first project there is.
    // Asked by the request's actor, for the agent that proposed it.
    automation_engine::InboxAsker asker;
    asker.actor = actor::current_name();
    asker.agent = c.name;
    asker.role.reset();
    auto asked = automation_engine::ask_proposal(cx.state().root, store, *made, asker);
    // The proposal is already stored at this point, so a question that could not be asked is
    // logged and returned as `questionError` next to the automation, and the request still
    // succeeds. A running engine is told which question belongs to the proposal.
    if (asked) {
      out.push_back("question", json::Object{{"project", asked->project}, {"id", asked->question_id}});
      if (auto engine = automation_engine::running()) engine->note_proposal(asked->project, made->id, asked->question_id);
    } else {
      const std::string sentence =
          "the Inbox question for the proposal " + made->id + " was not asked: " + asked.error().message;
      logs::warn("automations", sentence);
      out.push_back("questionError", sentence);
    }
  }
  return json::Value(std::move(out));
}

// GET /api/automations/:id
Reply get_route(api::Context& cx, const Id& id) {
  const Caller c = caller_of(cx);
  if (c.kind == Caller::Kind::Remote) return remote_seat();
  auto e = reached(store_of(cx), c, id.value);
  if (!e) return std::unexpected(e.error());
  return one("automation", view_of(*e, owner(c), decoration_ledger(cx)));
}

// PUT /api/automations/:id
Reply put_route(api::Context& cx, const Id& id) {
  const Caller c = caller_of(cx);
  if (c.kind == Caller::Kind::Remote) return remote_seat();
  if (!owner(c)) return owner_only("change");
  auto body = body_json(cx);
  if (!body) return std::unexpected(body.error());
  // `baseUpdatedAt` is the client's note of which version it edited, not a part of the document,
  // so it is taken out before the document is stored. Missing and null both mean no base; a value
  // of another type is refused instead of being ignored, since the caller would believe it had
  // named a version.
  std::optional<std::string> base;
  if (json::Object* o = body->get_object()) {
    if (const json::Value* b = o->find("baseUpdatedAt")) {
      if (b->is_string())
        base = b->as_string();
      else if (!b->is_null())
        return invalid({"baseUpdatedAt: the updatedAt you read, as a text; got " + json::write(*b)});
      o->erase("baseUpdatedAt");
    }
  }
  const automations::Store store = store_of(cx);
  auto e = automations::replace_document(store, id.value, without_view_keys(std::move(*body)), base);
  if (!e) return store_failure(e.error(), true);
  changed(*e);
  return one("automation", view_of(*e, true));
}

// DELETE /api/automations/:id
Reply delete_route(api::Context& cx, const Id& id) {
  const Caller c = caller_of(cx);
  if (c.kind == Caller::Kind::Remote) return remote_seat();
  if (!owner(c)) return owner_only("remove");
  const automations::Store store = store_of(cx);
  // Read before the removal because `forget_secret` needs the document once the file is gone.
  const std::optional<automations::AutomationEntry> found = automations::find_by_id(store, id.value);
  if (!found) return not_found(id.value);
  // The runs are marked before the file goes: they stay, labelled deleted.
  auto db = ledger::open(cx.state().root);
  // A ledger that does not open ends the request here with the file still in place, since the runs
  // could not be labelled before the file goes.
  if (!db) return refuse(500, "ledger", db.error().message());
  if (auto marked = ledger::mark_deleted(**db, id.value, clock_ms()); !marked)
    return refuse(500, "ledger", marked.error().message());
  auto e = automations::remove_document(store, id.value);
  if (!e) return store_failure(e.error(), true);
  // A webhook's secret goes with it (so does an unreadable file's, which
  // may have been one).
  webhook::forget_secret(id.value, found->document);
  changed(*e);
  return json::Value(json::Object{{"ok", true}, {"id", id.value}, {"runsKept", true}});
}

struct EnableBody {
  bool enabled = false;
  static const json::Record<EnableBody>& json_record();
};
const json::Record<EnableBody>& EnableBody::json_record() {
  static const auto r = json::record<EnableBody>("EnableBody", json::field("enabled", &EnableBody::enabled));
  return r;
}

// POST /api/automations/:id/enable
Reply enable_route(api::Context& cx, const Id& id, const EnableBody& body) {
  const Caller c = caller_of(cx);
  if (c.kind == Caller::Kind::Remote) return remote_seat();
  if (!owner(c)) return owner_only("enable or disable");
  auto e = automations::edit_document(store_of(cx), id.value, body.enabled);
  if (!e) return store_failure(e.error(), true);
  changed(*e);
  return one("automation", view_of(*e, true));
}

// POST /api/automations/validate
Reply validate_route(api::Context& cx) {
  // Judges a document without storing it. Problems are a normal answer, `ok` false with the list,
  // while a refusal means the request itself could not be used.
  const Caller c = caller_of(cx);
  if (c.kind == Caller::Kind::Remote) return remote_seat();
  auto body = body_json(cx);
  if (!body) return std::unexpected(body.error());
  const json::Value* given = body->is_object() ? body->find("document") : nullptr;
  if (!given) return invalid({"document: the automation document to judge"});
  json::Value doc = without_view_keys(automations::normalize_document(*given));
  // A document with an id is judged as an edit of a stored one: the fields
  // the store writes are filled where they are missing.
  const bool is_new = !doc.is_object() || doc.find("id") == nullptr;
  // `o` is null for a new document, which skips the filling, as that one is judged without the
  // store's fields. One `now` serves both times, so a document that lacked both gets an equal
  // `createdAt` and `updatedAt`.
  if (json::Object* o = is_new ? nullptr : doc.get_object()) {
    const std::string now = time::rfc3339_ms_from_unix_ms(clock_ms());
    if (!o->find("version")) o->set("version", 1);
    if (!o->find("createdBy")) o->set("createdBy", "owner");
    if (!o->find("createdAt")) o->set("createdAt", now);
    if (!o->find("updatedAt")) o->set("updatedAt", now);
  }
  const std::vector<std::string> problems = automations::validate_document(doc, is_new);
  json::Object out{{"ok", problems.empty()}, {"problems", problems_json(problems)}};
  // The texts and run times are worked out just for a document that passed. Up to five coming runs
  // are asked for, and `nextRuns` is left out when there are none.
  if (problems.empty()) {
    out.push_back("summary", automation_spec::describe(doc));
    out.push_back("triggerText", automation_spec::describe_trigger(doc));
    out.push_back("actionText", automation_spec::describe_action(doc));
    json::Array next;
    for (auto& t : schedule::next_runs(doc, clock_ms(), 5)) next.push_back(std::move(t));
    if (!next.empty()) out.push_back("nextRuns", std::move(next));
  }
  return json::Value(std::move(out));
}

// Unknown keys are denied, so a misspelt `params` is refused instead of starting a run on default
// values. `params` itself may be left out.
struct RunBody {
  json::OrderedMap<json::Value> params;
  std::optional<json::Value> payload;
  std::optional<std::string> note;
  static const json::Record<RunBody>& json_record();
};
const json::Record<RunBody>& RunBody::json_record() {
  static const auto r = json::record<RunBody>("RunBody", json::field("params", &RunBody::params).defaulted(),
                                              json::field("payload", &RunBody::payload),
                                              json::field("note", &RunBody::note))
                            .deny_unknown();
  return r;
}

// The values given against the parameters the document declares: the
// run's values in the order declared, defaults filled, or every problem.
Result<json::Value, std::vector<std::string>> run_values(const json::Value& doc,
                                                         const json::OrderedMap<json::Value>& given) {
  // A document that declares no parameters is resolved against an empty list, so values given for
  // it are still judged instead of passed through.
  const json::Value* declared = doc.find("params");
  auto r = automation_spec::resolve_params(declared ? *declared : json::Value(json::Array{}), given);
  if (r) return std::move(*r);
  std::vector<std::string> out;
  for (const auto& p : r.error()) out.push_back(automation_spec::problem_text(p));
  return std::unexpected(std::move(out));
}

// Names who started a run. An agent is labelled by its name whatever header it sends; the client
// header is read for the owner only, and a value not listed here falls back to "owner".
std::string starter_label(const api::Context& cx, const Caller& c) {
  if (!owner(c)) return "agent:" + c.name;
  const std::string client(cx.request().headers.get("x-rez-client").value_or(""));
  if (client == "ui") return "window";
  if (client == "cli" || client == "mcp") return client;
  return "owner";
}

// POST /api/automations/:id/run
Reply run_route(api::Context& cx, const Id& id) {
  const Caller c = caller_of(cx);
  if (c.kind == Caller::Kind::Remote) return remote_seat();
  const std::string& raw = cx.request().body;
  RunBody body;
  // A body that is empty or just white space means a run with default parameters, so `body` stays
  // as constructed; anything else must read as a `RunBody`.
  if (raw.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto read = json::read<RunBody>(raw);
    if (!read)
      return refuse(400, "invalid",
                    R"(the body must be {"params": {...}, "payload"?: ..., "note"?: "..."}: )" + read.error().detail());
    body = std::move(*read);
  }
  const automations::Store store = store_of(cx);
  auto e = reached(store, c, id.value);
  if (!e) return std::unexpected(e.error());
  if (!e->document)
    return refuse(409, "broken", id.value + " is not a valid automation file: " + text::join(e->problems, "; "),
                  json::Object{{"problems", problems_json(e->problems)}});
  const json::Value* en = e->document->find("enabled");
  const bool enabled = !en || !en->is_bool() || en->as_bool();
  // An agent gets one 403 for both held and switched off. This must come before the two checks
  // below, whose 409 sentences tell the reader to switch the automation on, which an agent cannot
  // do.
  if (!owner(c) && (e->held || !enabled))
    return refuse(403, "not_enabled", "the owner has not enabled this automation on this machine, so an agent cannot trigger it");
  if (e->held)
    return refuse(409, "held",
                  "this project automation is waiting for you to enable it on this machine (it came with a clone or "
                  "a pull, was changed outside REZ, or is an agent's proposal); switch it on first");
  if (!enabled) return refuse(409, "disabled", "this automation is switched off; switch it on to run it");
  if (const json::Value* r = e->document->find("runner"); r && r->is_string() && r->as_string() == "cloud")
    return refuse(409, "not_yet",
                  "this automation asks for a cloud runner, which is not available yet; it runs on this machine only");
  // Measured on the payload written out again, so spacing in the request does not count. 65536
  // bytes pass and 65537 are refused.
  if (body.payload && json::write(*body.payload).size() > 65536) return refuse(400, "invalid", "payload: at most 64 KB");
  auto values = run_values(*e->document, body.params);
  if (!values) return invalid(values.error());
  auto engine = automation_engine::running();
  if (!engine)
    return refuse(503, "engine_down", "the automation engine is not running in this REZ, so nothing can be run yet");
  automation_engine::RunRequest request;
  request.by = starter_label(cx, c);
  request.params = std::move(*values);
  request.payload = body.payload;
  request.note = body.note;
  auto row = engine->start_run(*e, std::move(request));
  if (!row) return refuse(409, row.error().code, row.error().sentence);
  return one("run", ledger::row_json(*row));
}

// POST /api/automations/:id/cancel
Reply cancel_route(api::Context& cx, const Id& id) {
  const Caller c = caller_of(cx);
  if (c.kind == Caller::Kind::Remote) return remote_seat();
  if (!owner(c)) return owner_only("cancel a run of");
  // An automation already removed may still have a run going, so its id is accepted while the
  // ledger knows a run of it.
  if (!automations::find_by_id(store_of(cx), id.value)) {
    auto db = ledger::open(cx.state().root);
    // The `decltype` gives both branches of the conditional one type. Its operand is not
    // evaluated, so a `db` that failed to open is not dereferenced; it counts as no run found.
    auto last = db ? ledger::latest(**db, id.value) : decltype(ledger::latest(**db, id.value))(std::nullopt);
    if (!last || !*last) return not_found(id.value);
  }
  auto engine = automation_engine::running();
  if (!engine) return refuse(503, "engine_down", "the automation engine is not running in this REZ");
  auto row = engine->cancel(id.value);
  if (!row) return refuse(409, row.error().code, row.error().sentence);
  return one("run", *row ? ledger::row_json(**row) : json::Value());
}

Result<ledger::DbPtr, api::Refusal> needed_ledger(const api::Context& cx) {
  auto db = ledger::open(cx.state().root);
  if (!db) return refuse(500, "ledger", db.error().message());
  return std::move(*db);
}

std::unexpected<api::Refusal> ledger_failure(const ledger::LedgerError& e) {
  if (e.kind == ledger::LedgerError::Kind::BadCursor) return refuse(400, "invalid", e.message());
  if (e.kind == ledger::LedgerError::Kind::NoSuchRun) return refuse(404, "not_found", e.message());
  return refuse(500, "ledger", e.message());
}

Reply runs_page(api::Context& cx, const RunsQuery& q, std::optional<std::string> automation) {
  const Caller c = caller_of(cx);
  if (c.kind == Caller::Kind::Remote) return remote_seat();
  std::optional<ledger::RunStatus> status;
  if (q.status) {
    status = ledger::status_named(*q.status);
    if (!status) return refuse(400, "invalid", "status: one of queued, running, waiting, succeeded, failed, skipped, cancelled, interrupted");
  }
  auto db = needed_ledger(cx);
  if (!db) return std::unexpected(db.error());
  // The id in the path wins over an `automation` in the query string. Without a limit in the
  // query, 50 runs are asked for.
  ledger::RunQuery rq{q.cursor, automation ? automation : q.automation, q.project, status, q.limit.value_or(50)};
  // An agent pages through its own projects' runs only.
  json::Array runs;
  std::optional<std::string> next;
  // The rows are filtered after the ledger has paged them, so a page can hold none that an agent
  // may see. The loop then goes on to the next page, for at most 20: with the default limit that
  // is up to 1000 rows in one request. After that `runs` may be empty while `nextCursor` is set,
  // so a client must go by the cursor and not by an empty page. The owner leaves after the first
  // page.
  for (int pages = 0; pages < 20; ++pages) {
    auto page = ledger::page(**db, rq);
    if (!page) return ledger_failure(page.error());
    for (const auto& r : page->runs)
      if (covers(c, r.project)) runs.push_back(ledger::row_json(r));
    next = page->next_cursor;
    if (owner(c) || !runs.empty() || !next) break;
    rq.cursor = next;
  }
  return json::Value(json::Object{{"runs", std::move(runs)}, {"nextCursor", next ? json::Value(*next) : json::Value()}});
}

// GET /api/automations/runs
Reply runs_route(api::Context& cx, const RunsQuery& q) { return runs_page(cx, q, std::nullopt); }

// GET /api/automations/:id/runs
Reply automation_runs_route(api::Context& cx, const Id& id, const RunsQuery& q) { return runs_page(cx, q, id.value); }

// GET /api/automations/runs/:run_id
Reply run_one_route(api::Context& cx, const api::Param<"run_id">& run_id) {
  const Caller c = caller_of(cx);
  if (c.kind == Caller::Kind::Remote) return remote_seat();
  auto db = needed_ledger(cx);
  if (!db) return std::unexpected(db.error());
  auto row = ledger::get(**db, run_id.value);
  if (!row) return ledger_failure(row.error());
  if (!*row || !covers(c, (*row)->project)) return refuse(404, "not_found", "no such run: " + run_id.value);
  return one("run", ledger::row_json(**row));
}

// GET /api/automations/capabilities
Reply capabilities_route(api::Context& cx) {
  if (caller_of(cx).kind == Caller::Kind::Remote) return remote_seat();
  // No account sign-in exists on this machine yet.
  return capabilities(false);
}

json::Value available(bool yes, std::string_view reason) {
  return json::Value(json::Object{{"available", yes}, {"reason", yes ? json::Value() : json::Value(std::string(reason))}});
}

}  // namespace

// Reports what this process can do now, read from the registry. Manual is available without
// condition, schedule follows the engine slot, and the other triggers and the actions follow the
// kinds registered. A kind registered after the call shows up in the next one, as no result is
// kept.
json::Value capabilities(bool signed_in) {
  const bool running = automations::engine() != nullptr;
  const std::vector<std::string> triggers = automations::trigger_kinds();
  const std::vector<std::string> actions = automations::action_kinds();
  auto has = [](const std::vector<std::string>& names, std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  json::Object t;
  t.push_back("manual", available(true, ""));
  t.push_back("schedule", available(running, "the automation engine is not running"));
  t.push_back("git", available(has(triggers, "git"), "coming"));
  const bool whole_event = has(triggers, "event");
  // One registered source is enough to make `event` available as a whole, while `sources` tells
  // them apart: with just `event:a` registered, a is available and the others say "coming".
  const bool some_event = whole_event || std::any_of(triggers.begin(), triggers.end(),
                                                     [](const std::string& n) { return n.starts_with("event:"); });
  json::Object event = available(some_event, "coming").as_object();
  json::Object sources;
  for (std::string_view s : automations::kEventSources)
    sources.push_back(std::string(s), automations::event_source_state(triggers, s));
  event.push_back("sources", std::move(sources));
  t.push_back("event", std::move(event));
  t.push_back("log", available(has(triggers, "log"), "coming"));
  t.push_back("webhook", available(has(triggers, "webhook"), "coming"));
  json::Object a;
  for (std::string_view k : {"workflow", "loop", "n8n", "script", "agent"})
    a.push_back(std::string(k), available(has(actions, k), "not built in this version"));
  json::Object engine{{"running", running}, {"mode", std::string(mode::as_text(mode::get()))}};
  return json::Value(json::Object{
      {"triggers", std::move(t)}, {"actions", std::move(a)}, {"engine", std::move(engine)}, {"signedIn", signed_in}});
}

void set_grant_projects(GrantProjects projects) {
  std::lock_guard lk(g_projects_mu);
  g_projects = std::move(projects);
}

void set_grant_origin(GrantOrigin origin) {
  std::lock_guard lk(g_projects_mu);
  g_origin = std::move(origin);
}

const json::Record<RunsQuery>& RunsQuery::json_record() {
  static const auto r = json::record<RunsQuery>(
      "RunsQuery", json::field("automation", &RunsQuery::automation), json::field("project", &RunsQuery::project),
      json::field("status", &RunsQuery::status), json::field("cursor", &RunsQuery::cursor),
      json::field("limit", &RunsQuery::limit));
  return r;
}

const json::Record<AutomationsQuery>& AutomationsQuery::json_record() {
  static const auto r = json::record<AutomationsQuery>(
      "AutomationsQuery", json::field("project", &AutomationsQuery::project), json::field("kind", &AutomationsQuery::kind),
      json::field("trigger", &AutomationsQuery::trigger), json::field("state", &AutomationsQuery::state));
  return r;
}

namespace {
// A proposal's card as the Inbox asks it.
automation_engine::InboxQuestion card_question(const json::Value& doc, const std::optional<std::string>& proposer,
                                               std::string_view asked_in) {
  const ProposalCard card = proposal_card(doc, proposer, asked_in);
  automation_engine::InboxQuestion q;
  q.title = card.title;
  q.body = card.body;
  // The key carries the digest of the document, so a question about changed content gets another
  // key.
  q.key = card.ref;
  q.priority.reset();
  for (const auto& o : card.options) {
    q.options.emplace_back(o.id, o.label);
    q.details.push_back(o.detail);
  }
  return q;
}
}  // namespace

void router(api::Routes& routes) {
  // The engine asks again, and at start, with the cards built here.
  automation_engine::set_card_maker(&card_question);
  routes.get("/api/automations", &list_route);
  routes.post("/api/automations", &create_route);
  routes.post("/api/automations/validate", &validate_route);
  routes.get("/api/automations/capabilities", &capabilities_route);
  routes.get("/api/automations/:id", &get_route);
  routes.put("/api/automations/:id", &put_route);
  routes.del("/api/automations/:id", &delete_route);
  routes.post("/api/automations/:id/enable", &enable_route);
  // The path of this route also fits `/:id`, which is registered before it with the same method.
  // Reaching it therefore rests on the router putting a literal segment ahead of a parameter, not
  // on the order of these calls.
  routes.get("/api/automations/runs", &runs_route);
  routes.get("/api/automations/runs/:run_id", &run_one_route);
  routes.post("/api/automations/:id/run", &run_route);
  routes.get("/api/automations/:id/runs", &automation_runs_route);
  routes.post("/api/automations/:id/cancel", &cancel_route);
}

}  // namespace rez::automations_routes

REZ_QUERY_RECORD(rez::automations_routes::AutomationsQuery);
REZ_QUERY_RECORD(rez::automations_routes::RunsQuery);
REZ_JSON_RECORD(rez::automations_routes::RunBody);
REZ_JSON_RECORD(rez::automations_routes::EnableBody);

namespace rez::json_error {

api::Refusal automations_response(std::uint16_t status, std::string code, std::string message) {
  return api::error_with(status, std::move(message), json::Value(json::Object{{"code", std::move(code)}}));
}

// Copies the two views into strings of its own and then takes the same path, so both forms give
// the same body.
api::Refusal automations_response_text(std::uint16_t status, std::string_view code, std::string_view message) {
  return automations_response(status, std::string(code), std::string(message));
}

}  // namespace rez::json_error
