/*
 * Serves the cloud workflows of linked local projects: one route lists them, four others rerun,
 * pause, resume or cancel one. A listing finds the linked projects the caller reaches, fetches
 * each on the blocking pool through a short-lived shared cache, then merges rows and errors into
 * one answer. A command first reads the workflow, because only that tells which project it belongs
 * to and so whether the caller reaches it. Once a command succeeds, the project's cached listing
 * is dropped so that the next list shows the change.
 */
#include "automations/workflows_routes/routes.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "automations/automations_routes/routes.hpp"
#include "automations/texts.hpp"
#include "automations/workflow_action/workflow_action.hpp"
#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/projects/projects.hpp"
#include "service/runtime/blocking.hpp"

namespace rez::workflows_routes {

namespace {

using workflow_action::CloudError;
using Clock = std::chrono::steady_clock;
using Reply = Result<json::Value, api::Refusal>;

// Rows kept from one project's listing; the rest of a longer answer is left out without an error.
constexpr std::size_t kMostWorkflows = 200;
// How long one request is waited for. The whole listing waits four times this, 20 s, since its
// fetches may queue for permits.
constexpr std::chrono::seconds kFetchLimit{5};
constexpr std::string_view kVersionConflict = "the workflow changed since the version you read: read it again and retry";

api::Refusal answer(std::uint16_t status, std::string code, std::string message) {
  return json_error::automations_response(status, std::move(code), std::move(message));
}

struct CacheEntry {
  Listing listing;
  // Compared as an address to tell clients apart, and not dereferenced. A listing fetched through
  // one client is not served to another.
  const workflow_action::Client* owner = nullptr;
  // Taken from the steady clock, so a change of the system time neither ages nor revives an entry.
  Clock::time_point at;
};
struct Cache {
  std::mutex mu;
  // The transparent comparison lets find take a string_view without building a string for each
  // lookup.
  std::map<std::string, CacheEntry, std::less<>> entries;
};
Cache& cache() {
  static Cache c;
  return c;
}

// At most four fetches ask the builder at once, over every request.
struct Permits {
  std::mutex mu;
  std::condition_variable cv;
  int free = 4;
};
Permits& permits() {
  static Permits p;
  return p;
}

// A missing or null member reads as an empty string, which puts rows without a time at the end of
// the descending sort in list.
std::string text_or_empty(const json::Value& row, std::string_view member) {
  const json::Value* v = row.find(member);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Gives a value only for an integer that fits 64 bits. A string, a fraction or a missing member
// gives none, which later becomes null in the row.
std::optional<std::int64_t> usable_ms(const json::Value* v) {
  std::int64_t ms = 0;
  if (v && v->is_integer() && v->get_i64(ms)) return ms;
  return std::nullopt;
}

// id and title are the local project's, while platform is its id at the builder. Requests and
// cache keys use platform; answers show id and title.
struct Linked {
  std::string id, title, platform;
};

// A filter that names an unknown, archived, unlinked or unreachable project gives an empty list,
// not an error, so the caller cannot tell these cases apart.
Result<std::vector<Linked>, api::Refusal> linked_projects(const std::filesystem::path& root,
                                                          const std::optional<std::string>& filter, const Scope& scope) {
  auto listed = projects::list(root);
  if (!listed) return std::unexpected(answer(500, "projects", listed.error().message));
  std::vector<Linked> out;
  for (const auto& m : *listed) {
    if (m.archived || !scope.reaches(m.id) || (filter && *filter != m.id)) continue;
    // The id becomes part of a request path, so one that is not plain is skipped here.
    if (!m.zevireru_project_id || !automations::is_plain_id(*m.zevireru_project_id)) continue;
    out.push_back({m.id, m.title, *m.zevireru_project_id});
  }
  return out;
}

// One project's listing, through the cache unless asked fresh; the
// request itself on the blocking pool, waited for within the limit.
Listing fetch_project(const workflow_action::Client& client, const workflow_action::Client* owner, const std::string& platform,
                      bool refresh) {
  auto& p = permits();
  {
    std::unique_lock lk(p.mu);
    // Waits as long as it takes for a permit. The cache is looked at only afterwards, so a fetch
    // that queued can use what another stored in the meantime.
    p.cv.wait(lk, [&] { return p.free > 0; });
    --p.free;
  }
  // Returns the permit however the function is left, be it a cache hit, a result or an exception.
  // The lock is let go before the notify, so the woken waiter can take it at once.
  struct Release {
    Permits& p;
    ~Release() {
      {
        std::lock_guard lk(p.mu);
        ++p.free;
      }
      p.cv.notify_one();
    }
  } release{p};
  // A refresh skips only this lookup. Its result is still stored below, so later plain requests
  // benefit from it.
  if (!refresh)
    if (auto hit = cache_get(owner, platform)) return *hit;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Listing> out;
  };
  // Shared with the worker, which may still be running when the wait below gives up. For the same
  // reason the client and the id are captured by value.
  auto slot = std::make_shared<Slot>();
  runtime::spawn_blocking([slot, client, platform] {
    Listing l;
    // An exception must end up in the slot as an error. Otherwise the waiter would sit out the
    // full limit and report a timeout instead of the cause.
    try {
      auto reply = workflow_action::read_reply(client("GET", "/api/zevireru/projects/" + platform + "/workflows", std::nullopt));
      if (!reply) {
        l = std::unexpected(reply.error());
      } else {
        std::vector<json::Value> rows;
        if (const json::Value* a = reply->find("workflows"); a && a->is_array())
          for (const auto& w : a->as_array()) {
            // Checked before each push, so exactly 200 rows are kept when more arrive.
            if (rows.size() >= kMostWorkflows) break;
            rows.push_back(w);
          }
        l = std::move(rows);
      }
    } catch (const std::exception& e) {
      l = std::unexpected(CloudError{CloudError::Kind::Unreachable,
                                     std::string("the worker that asked the cloud failed: ") + e.what(), 0, {}, {}});
    }
    {
      std::lock_guard lk(slot->mu);
      slot->out = std::move(l);
    }
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  Listing result;
  // The predicate also covers a worker that finished before the wait began. An answer that comes
  // after the limit goes into a slot nobody reads and does not reach the cache.
  if (!slot->cv.wait_for(lk, kFetchLimit, [&] { return slot->out.has_value(); }))
    result = std::unexpected(CloudError{CloudError::Kind::Unreachable,
                                        "the cloud did not answer within " + std::to_string(kFetchLimit.count()) + " s",
                                        0, {}, {}});
  else
    result = *slot->out;
  // Released first, so the slot's lock is not held while the cache's lock is taken.
  lk.unlock();
  // Failures are stored too, timeouts included, so a builder that is down is not asked again by
  // each request that follows.
  cache_put(owner, platform, result);
  return result;
}

Scope scope_of(const automations_routes::Caller& c) {
  Scope s;
  s.owner = c.kind == automations_routes::Caller::Kind::Owner;
  s.projects = c.projects;
  return s;
}

// A caller without a grant id gets none, and a rerun then goes ahead without a step grant.
std::optional<workflow_action::StepGrant> grant_of(const automations_routes::Caller& c) {
  if (c.grant_id.empty()) return std::nullopt;
  return workflow_action::StepGrant{c.grant_id, c.name, workflow_action::grant_names_seat(c.grant_id)};
}

Reply remote_seat() {
  return std::unexpected(answer(403, "remote_seat", "a remote seat cannot read or change automations on this machine"));
}

Reply list_route(api::Context& cx, const WorkflowsQuery& q) {
  const auto caller = automations_routes::caller_of(cx.call().seat);
  if (caller.kind == automations_routes::Caller::Kind::Remote) return remote_seat();
  // Only "1" and "true" ask for a refresh. Any other value, such as "yes", is accepted and served
  // through the cache.
  const bool refresh = q.refresh && (*q.refresh == "1" || *q.refresh == "true");
  return list(cx.state().root, q.project, refresh, scope_of(caller), workflow_action::builder_client());
}

// The command is a template argument, so each route registers its own plain function while the
// checks are written once.
template <Command K>
Reply command_route(api::Context& cx, const api::Param<"wid">& wid) {
  const auto caller = automations_routes::caller_of(cx.call().seat);
  if (caller.kind == automations_routes::Caller::Kind::Remote) return remote_seat();
  // The id comes from the URL and goes into requests to the builder, so it is checked before
  // anything is sent.
  if (!automations::is_plain_id(wid.value))
    return std::unexpected(answer(400, "invalid", "'" + wid.value + "' is not a workflow id"));
  const std::string& body = cx.call().request.body;
  std::optional<std::uint64_t> version;
  // The body is optional: nothing but whitespace means no version guard. Anything else must parse
  // as a VersionGuard, or the request gets a 400 before the cloud is asked.
  if (body.find_first_not_of(" \t\r\n\f") != std::string::npos) {
    auto guard = json::read<VersionGuard>(body);
    if (!guard) return std::unexpected(answer(400, "invalid", "the body is { expectedVersion? }: " + guard.error().text()));
    version = guard->expected_version;
  }
  return command(cx.state().root, wid.value, K, version, scope_of(caller), grant_of(caller),
                 workflow_action::builder_client());
}

// Gives cache_forget the plain function form that router hands to the workflow action.
void forget_list(std::string_view platform) { cache_forget(platform); }

}  // namespace

const json::Record<WorkflowsQuery>& WorkflowsQuery::json_record() {
  static const auto r = json::record<WorkflowsQuery>("WorkflowsQuery", json::field("project", &WorkflowsQuery::project),
                                                     json::field("refresh", &WorkflowsQuery::refresh));
  return r;
}

const json::Record<VersionGuard>& VersionGuard::json_record() {
  static const auto r =
      json::record<VersionGuard>("VersionGuard", json::field("expectedVersion", &VersionGuard::expected_version))
          .deny_unknown();
  return r;
}

bool Scope::reaches(std::string_view project) const {
  if (owner) return true;
  // The entry "*" reaches all projects. A caller who is not the owner and has an empty list
  // reaches none.
  return std::any_of(projects.begin(), projects.end(), [&](const std::string& p) { return p == "*" || p == project; });
}

json::Value time_value(std::optional<std::int64_t> ms) {
  if (!ms) return json::Value();
  // Negative times are raised to 0, so -5 is shown as the start of 1970. A missing time stays
  // null.
  return json::Value(time::rfc3339_ms_from_unix_ms(std::max<std::int64_t>(*ms, 0)));
}

// Builds a row with the same members whatever the builder sent: what is missing, or a w that is no
// object at all, becomes null. command relies on this when a reply carries no workflow.
json::Value workflow_row(std::string_view project_id, std::string_view project_title, const json::Value& w) {
  json::Object row{{"projectId", std::string(project_id)}, {"projectTitle", std::string(project_title)}};
  auto copied = [&](std::string_view member) {
    const json::Value* v = w.is_object() ? w.find(member) : nullptr;
    return v ? *v : json::Value();
  };
  row.push_back("workflowId", copied("id"));
  for (std::string_view m : {"title", "kind", "status", "version"}) row.push_back(std::string(m), copied(m));
  const auto created = w.is_object() ? usable_ms(w.find("createdAt")) : std::nullopt;
  const auto finished = w.is_object() ? usable_ms(w.find("finishedAt")) : std::nullopt;
  // The builder's row is read for two times only, so the last update is the finish or, failing
  // that, the creation. Created at 1000 and finished at 5000 gives 5000; while unfinished it gives
  // 1000.
  row.push_back("updatedAt", time_value(finished ? finished : created));
  row.push_back("createdAt", time_value(created));
  row.push_back("finishedAt", time_value(finished));
  return json::Value(std::move(row));
}

// Turns a cloud failure into this API's own status. Signed out is 412 and unreachable 503, so a
// client can tell both from a refusal by the builder.
api::Refusal error_answer(const CloudError& e) {
  switch (e.kind) {
    case CloudError::Kind::SignedOut:
      return answer(412, "signed_out", e.sentence());
    case CloudError::Kind::Unreachable:
      return answer(503, "cloud_unreachable", e.sentence());
    case CloudError::Kind::Refused:
      break;
  }
  // The builder's 400 is passed on as a conflict with the workflow's state, with its message
  // shortened to one line.
  if (e.status == 400) return answer(409, "invalid_state", automations::summary_line(e.message, 300));
  if (e.status == 404) return answer(404, "not_found", "no such workflow");
  if (e.status == 409) {
    // A 409 has two meanings. The error code invalid_state in the body keeps the builder's own
    // sentence; any other body, or none, is taken as a version that has moved on.
    const json::Value* code = e.body ? e.body->find("error") : nullptr;
    if (code && code->is_string() && code->as_string() == "invalid_state") return answer(409, "invalid_state", e.sentence());
    return answer(409, "version_conflict", std::string(kVersionConflict));
  }
  // The remaining refusals, a 403 or a 500 for example, become 502: the fault lies between this
  // service and the builder, not in the caller's request.
  return answer(502, "cloud_refused", e.sentence());
}

std::optional<Listing> cache_get(const workflow_action::Client* owner, std::string_view key) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end() || it->second.owner != owner) return std::nullopt;
  // The cast drops fractions, so an entry aged 14.9 s counts as 14 and is still served, while at
  // 15 s it is stale.
  if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second.at).count() > 14) return std::nullopt;
  return it->second.listing;
}

void cache_put(const workflow_action::Client* owner, std::string_view key, const Listing& listing) {
  // Being signed out is not remembered, so a listing works right after the person signs in.
  if (!listing && listing.error().kind == CloudError::Kind::SignedOut) return;
  auto& c = cache();
  std::lock_guard lk(c.mu);
  const auto now = Clock::now();
  // Each store also clears entries of 60 s or more. They are long past being served, and projects
  // nobody lists any more would otherwise stay in the map.
  std::erase_if(c.entries, [&](const auto& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.second.at).count() > 59;
  });
  // There is one entry per key, so a store through another client replaces the earlier one.
  c.entries[std::string(key)] = CacheEntry{listing, owner, now};
}

// Drops the entry whichever client stored it, since a changed workflow makes every copy of the
// listing stale.
void cache_forget(std::string_view key) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  if (auto it = c.entries.find(key); it != c.entries.end()) c.entries.erase(it);
}

// Failures of single projects do not fail the call: they go into errors beside the rows of the
// others. Only an unreadable local project list gives a refusal.
Result<json::Value, api::Refusal> list(const std::filesystem::path& root, const std::optional<std::string>& project,
                                       bool refresh, const Scope& scope, const workflow_action::Client& client) {
  auto linked = linked_projects(root, project, scope);
  if (!linked) return std::unexpected(linked.error());
  auto signed_out_answer = [] {
    return json::Value(json::Object{{"workflows", json::Array{}}, {"signedIn", false}, {"errors", json::Array{}}});
  };
  // With no project to fetch, no reply can show whether the person is signed in, so that is asked
  // directly.
  if (linked->empty()) {
    if (!builder::signed_in()) return signed_out_answer();
    return json::Value(json::Object{{"workflows", json::Array{}}, {"signedIn", true}, {"errors", json::Array{}}});
  }
  // One fetch per project, all at once; each slot stays unfinished until
  // its fetch answers.
  struct Slots {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Listing>> out;
    std::size_t left = 0;
  };
  // Owned jointly by the workers, because the wait below can end before the last of them has
  // written its slot.
  auto slots = std::make_shared<Slots>();
  slots->out.resize(linked->size());
  slots->left = linked->size();
  for (std::size_t i = 0; i < linked->size(); ++i)
    // The cache knows the caller's client by its address.
    runtime::spawn_blocking([slots, i, client, owner = &client, platform = (*linked)[i].platform, refresh] {
      std::optional<Listing> got;
      try {
        got = fetch_project(client, owner, platform, refresh);
      } catch (...) {
      }
      {
        std::lock_guard lk(slots->mu);
        slots->out[i] = std::move(got);
        --slots->left;
      }
      slots->cv.notify_all();
    });
  std::vector<std::optional<Listing>> outcomes;
  {
    std::unique_lock lk(slots->mu);
    // Each fetch bounds itself; this only guards against a pool that never ran one.
    slots->cv.wait_for(lk, kFetchLimit * 4, [&] { return slots->left == 0; });
    // Copied under the lock and not moved out, because a late worker may still write to its slot.
    outcomes = slots->out;
  }
  json::Array rows, errors;
  std::vector<const Linked*> signed_out;
  std::size_t listed = 0;
  auto error_of = [](const Linked& p, std::string message) {
    return json::Value(json::Object{{"projectId", p.id}, {"projectTitle", p.title}, {"message", std::move(message)}});
  };
  for (std::size_t i = 0; i < linked->size(); ++i) {
    const Linked& p = (*linked)[i];
    const auto& o = outcomes[i];
    // Three layers are told apart here: an empty optional is a fetch that did not finish, a
    // Listing with a value is success, and one with an error is sorted by its kind.
    if (!o) {
      errors.push_back(error_of(p, "the list for this project did not finish"));
    } else if (*o) {
      ++listed;
      for (const auto& w : **o) rows.push_back(workflow_row(p.id, p.title, w));
    } else if (o->error().kind == CloudError::Kind::SignedOut) {
      signed_out.push_back(&p);
    } else {
      errors.push_back(error_of(p, o->error().sentence()));
    }
  }
  // Only when no project could be listed does the whole answer say signed out, and other errors
  // are then left out. If one project is listed and another is signed out, the rows are shown and
  // the second becomes an error.
  if (listed == 0 && !signed_out.empty()) return signed_out_answer();
  for (const Linked* p : signed_out) errors.push_back(error_of(*p, std::string(workflow_action::kSignedOutSentence)));
  // Newest first, comparing the times as text. Equal times fall back to the project title in
  // descending order, and rows still equal keep the order they arrived in.
  std::stable_sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
    const std::string ua = text_or_empty(a, "updatedAt"), ub = text_or_empty(b, "updatedAt");
    if (ua != ub) return ua > ub;
    return text_or_empty(a, "projectTitle") > text_or_empty(b, "projectTitle");
  });
  return json::Value(json::Object{{"workflows", std::move(rows)}, {"signedIn", true}, {"errors", std::move(errors)}});
}

Result<json::Value, api::Refusal> command(const std::filesystem::path& root, std::string_view wid, Command kind,
                                          std::optional<std::uint64_t> expected_version, const Scope& scope,
                                          const std::optional<workflow_action::StepGrant>& grant,
                                          const workflow_action::Client& client) {
  auto w = workflow_action::fetch_workflow(client, wid);
  if (!w) return std::unexpected(error_answer(w.error()));
  // Stays empty when the workflow names no usable project.
  std::string platform;
  if (const json::Value* p = w->find("projectId"); p && p->is_string() && automations::is_plain_id(p->as_string()))
    platform = p->as_string();
  auto listed = projects::list(root);
  if (!listed) return std::unexpected(answer(500, "projects", listed.error().message));
  const project::Meta* local = nullptr;
  for (const auto& m : *listed)
    if (m.zevireru_project_id && *m.zevireru_project_id == platform) {
      local = &m;
      break;
    }
  // A workflow outside the caller's scope gets the same answer as one with no local project, so
  // the reply does not reveal that it exists.
  if (!local || !scope.reaches(local->id))
    return std::unexpected(answer(404, "not_found", "no such workflow: " + std::string(wid)));
  json::Value out;
  if (kind == Command::Rerun) {
    // A rerun makes its own version check against the workflow just read, while the other commands
    // pass the expected version on to the builder. Expecting 4 and finding 5 gives a 409 before
    // anything is created; so does a workflow without a version.
    if (expected_version) {
      std::uint64_t at = 0;
      const json::Value* v = w->find("version");
      if (!v || !v->is_integer() || !v->get_u64(at) || at != *expected_version)
        return std::unexpected(answer(409, "version_conflict", std::string(kVersionConflict)));
    }
    auto started = workflow_action::run_again(client, platform, *w, grant);
    if (!started) return std::unexpected(error_answer(started.error()));
    out = json::Value(json::Object{{"ok", true},
                                   {"rerunOf", std::string(wid)},
                                   {"workflow", workflow_row(local->id, local->title, *started)}});
  } else {
    const std::string_view type = kind == Command::Pause ? "pause" : kind == Command::Resume ? "resume" : "cancel";
    auto reply = workflow_action::send_command(client, wid, json::Value(json::Object{{"type", std::string(type)}}),
                                               expected_version);
    if (!reply) return std::unexpected(error_answer(reply.error()));
    // The reply may carry the changed workflow, a status, both or neither. What is absent is
    // answered as null, and the project's id and title are filled in locally either way.
    const json::Value* changed = reply->is_object() ? reply->find("workflow") : nullptr;
    const json::Value* status = reply->is_object() ? reply->find("status") : nullptr;
    out = json::Value(json::Object{{"ok", true},
                                   {"workflow", workflow_row(local->id, local->title, changed ? *changed : json::Value())},
                                   {"status", status ? *status : json::Value()}});
  }
  // Reached only after success: a refused command returns earlier and leaves the cached listing in
  // place.
  cache_forget(platform);
  return out;
}

void router(api::Routes& routes) {
  // Lets the workflow action drop a cached listing through a function pointer, without depending
  // on these routes.
  workflow_action::set_forget_list(&forget_list);
  routes.get("/api/automations/workflows", &list_route);
  routes.post("/api/automations/workflows/:wid/rerun", &command_route<Command::Rerun>);
  routes.post("/api/automations/workflows/:wid/pause", &command_route<Command::Pause>);
  routes.post("/api/automations/workflows/:wid/resume", &command_route<Command::Resume>);
  routes.post("/api/automations/workflows/:wid/cancel", &command_route<Command::Cancel>);
}

}  // namespace rez::workflows_routes

REZ_QUERY_RECORD(rez::workflows_routes::WorkflowsQuery);
REZ_JSON_RECORD(rez::workflows_routes::VersionGuard);
