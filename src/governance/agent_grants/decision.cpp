/*
 * Decides whether a request carrying an agent grant may go through, and trims the project and plan
 * lists a narrower grant gets back. authorize_request runs its checks in a fixed order (token,
 * network, owner-only routes, tool sets, named projects, standing order) and returns at the first
 * refusal. What depends on the route alone comes from a process-wide table that route_facts fills
 * on demand and route_verdict reads too. That table and the installed seat lookup are shared
 * between threads, each behind its own reader-writer lock. An admitted agent may carry a trim_to
 * list, which trim_answer later applies to the finished answer.
 */
#include "governance/agent_grants/decision.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "governance/agent_grants/policy.hpp"
#include "governance/agent_grants/store.hpp"
#include "governance/grant_approval/grant_approval.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "control/errors/errors.hpp"
#include "control/policy/policy.hpp"
#include "local/machines/journal.hpp"
#include "service/logs/logs.hpp"

namespace rez::agent_grants {
namespace {

std::shared_mutex g_lookup_lock;
SeatProjectLookup g_lookup;

// Routes that span every project, with the query parameter that narrows
// each (empty: none does).
struct Spanning {
  std::string_view key;
  std::string_view param;
};
// Rows are compared as exact text with the key route_key gives, so a row spelled differently from
// that key would silently never apply.
constexpr Spanning kNeedsProject[] = {
    {"GET /api/sessions", ""},           {"GET /api/worktrees", ""},
    {"GET /api/agents", "project"},      {"GET /api/questions", "scope"},
    {"GET /api/agent-sessions", "projectId"}, {"GET /api/work-records", "projectId"},
    {"GET /api/work-records/:x", "projectId"},
};

// Routes that show the terminals of every project.
constexpr std::string_view kNeedsAllProjects[] = {
    "GET /api/agents/panes",           "POST /api/agents/panes",          "DELETE /api/agents/panes/:x",
    "GET /api/agents/panes/:x/output", "GET /api/terminals",              "GET /api/terminals/:x/screen",
    "GET /api/terminals/:x/search",    "POST /api/terminals/:x/resolve-paths", "GET /api/terminals/events",
    "GET /api/terminals/:x/watchers",  "PUT /api/terminals/:x/watchers",  "POST /api/terminals",
    "GET /api/terminals/:x",           "DELETE /api/terminals/:x",        "POST /api/terminals/:x/send",
    "POST /api/terminals/:x/keys",     "POST /api/terminals/:x/restart",  "POST /api/terminals/:x/label",
    "POST /api/terminals/:x/wait",
};

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Tab is the one control character let through; an empty value passes.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// Falls back to the parsed path when the target is empty or does not start with "/". The view
// points into the request, so the request must outlive it.
std::string_view uri_path(const http::Request& r) {
  std::string_view t = r.target;
  if (t.empty() || t[0] != '/') return r.path;
  return t.substr(0, t.find('?'));
}

// Splits at the first "?", so "/a?x=1?y" gives "x=1?y"; a target without one falls back to the
// parsed query.
std::string_view uri_query(const http::Request& r) {
  auto q = r.target.find('?');
  if (q == std::string::npos) return r.query;
  return std::string_view(r.target).substr(q + 1);
}

constexpr std::string_view kSelfKey = "GET /api/agent-grants/self";

// The path with its query exactly as sent ("/" when empty): what an
// approval names.
std::string request_target(const http::Request& r) {
  // A target in another form is rebuilt from the parsed parts: an empty path with query "a=1"
  // becomes "/?a=1".
  if (!r.target.empty() && r.target[0] == '/') return r.target;
  std::string t = r.path.empty() ? std::string("/") : r.path;
  if (!r.query.empty()) t += "?" + r.query;
  return t;
}

bool carries_body(std::string_view m) { return m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE"; }

// Checks the bytes actually held first, then the length the header declares, so an oversized body
// is caught even if it was not read in. With the limit at 67108864, a declared 67108864 passes and
// 67108865 does not.
bool body_too_large(const http::Request& r) {
  if (r.body.size() > kMaxGrantBody) return true;
  if (auto cl = r.headers.get("content-length")) {
    std::uint64_t n = 0;
    for (char c : *cl) {
      if (c < '0' || c > '9') return false;
      // Stopping once n is past 2^40 keeps the next multiplication by ten far inside 64 bits,
      // however many digits the header has.
      if (n > (std::uint64_t{1} << 40)) return true;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n > kMaxGrantBody;
  }
  return false;
}

// What the decision reads of a route apart from the request: the same for
// every request of that method and route, so it is worked out once.
struct RouteFacts {
  std::string method, path;  // what the facts are of
  std::string key;
  RouteToolsets toolsets;
  std::vector<std::size_t> project_positions;  // of the pattern's project parameters
  const Spanning* spanning = nullptr;  // the route's row of kNeedsProject
  bool all_projects = false;           // on kNeedsAllProjects
  std::vector<route_actions::Raw> actions;
  route_actions::Kinds kinds;  // the rows' own, before any condition
  bool has_also = false;       // some row adds a stricter kind on a condition
  bool needs_body = false;     // one of those conditions looks at the body
  std::optional<policy::PolicyClass> policy_class;
};

// Everything here must depend on method and path only, since the result is reused for later
// requests of the route. Anything read from a query, body or grant belongs in authorize_request.
RouteFacts facts_of(const std::string& method, const std::string& path) {
  RouteFacts f;
  f.method = method;
  f.path = path;
  f.key = route_key(method, path);
  f.toolsets = route_toolset_rows(method, path);
  f.project_positions = project_positions(path);
  for (const auto& row : kNeedsProject)
    if (row.key == f.key) {
      // Points into a constant table with static storage, so the pointer stays good for as long as
      // the facts are kept.
      f.spanning = &row;
      break;
    }
  for (auto all : kNeedsAllProjects) f.all_projects = f.all_projects || all == f.key;
  f.actions = route_actions::lookup(method, path);
  // Worked out without query or body. When has_also is set, authorize_request works the kinds out
  // again with both.
  f.kinds = route_actions::kinds_for_request(f.actions, method);
  for (const auto& r : f.actions) f.has_also = f.has_also || !r.also.empty();
  f.needs_body = route_actions::needs_body(f.actions);
  f.policy_class = policy::class_of(method, path);
  return f;
}

// Routes are the table's patterns, but a request that matched none brings
// its own path: past this many the facts are worked out per request.
constexpr std::size_t kMaxRememberedRoutes = 4096;
std::shared_mutex g_facts_lock;
// Never emptied: the facts it holds live as long as the process.
std::unordered_map<std::string, std::unique_ptr<const RouteFacts>> g_facts;

// Facts the map holds, or ones made for this request alone.
struct FactsRef {
  const RouteFacts* facts = nullptr;
  // Set only for facts the map did not take; it keeps them alive as long as this reference. For
  // facts in the map it stays empty and the raw pointer is enough.
  std::shared_ptr<const RouteFacts> own;
  const RouteFacts* operator->() const { return facts; }
};

// Looks under the shared lock first, so known routes do not block each other. On a miss the facts
// are built with no lock held, then the exclusive lock is taken to store them.
FactsRef remembered_facts(const std::string& method, const std::string& path) {
  // The key is made in a buffer of the thread's, without an allocation once
  // it has grown.
  thread_local std::string id;
  id.assign(method).append(" ").append(path);
  {
    std::shared_lock lock(g_facts_lock);
    if (auto it = g_facts.find(id); it != g_facts.end()) return {it->second.get(), {}};
  }
  auto made = std::make_unique<const RouteFacts>(facts_of(method, path));
  std::unique_lock lock(g_facts_lock);
  // Another thread may have stored the same route between the two locks. Its entry wins and ours
  // is dropped, because other threads may already hold pointers to the stored one.
  if (auto it = g_facts.find(id); it != g_facts.end()) return {it->second.get(), {}};
  if (g_facts.size() >= kMaxRememberedRoutes) {
    std::shared_ptr<const RouteFacts> own = std::move(made);
    return {own.get(), own};
  }
  // Taken before the move empties made. The map owns the facts through a unique_ptr, so a later
  // rehash moves the pointer but not the facts.
  const RouteFacts* kept = made.get();
  g_facts.emplace(id, std::move(made));
  return {kept, {}};
}

FactsRef route_facts(const std::string& method, const std::string& path) {
  // Requests of one thread come mostly to one route after another.
  thread_local const RouteFacts* last = nullptr;
  // A hit takes no lock at all. It relies on entries never being erased from g_facts: last would
  // dangle in every thread that had remembered an erased route.
  if (last && last->method == method && last->path == path) return {last, {}};
  FactsRef found = remembered_facts(method, path);
  // Facts owned by the reference end with it, so only facts held by the map may be kept past this
  // call.
  if (!found.own) last = found.facts;
  return found;
}

}  // namespace

// Waits until no reader is inside the current lookup, then replaces it.
void set_seat_project_lookup(SeatProjectLookup lookup) {
  std::unique_lock lock(g_lookup_lock);
  g_lookup = std::move(lookup);
}

bool covers_agent_seat(const AgentGrant& g, std::string_view agent) {
  SeatProject seat;
  {
    std::shared_lock lock(g_lookup_lock);
    // The lookup runs with the shared lock held, possibly on several threads at once, so it must
    // not call set_seat_project_lookup. With none installed, seat stays empty and the answer below
    // is yes.
    if (g_lookup) seat = g_lookup(agent);
  }
  if (!seat) return true;
  if (!*seat) return false;
  return covers_project(g, **seat);
}

// Uses the kinds before any condition, so for a route with has_also set authorize_request can
// reach another verdict once it has read the query and body.
RouteVerdict route_verdict(const AgentGrant& g, const standing_order::StandingOrder& order, const std::string& method,
                           const std::string& pattern) {
  const auto facts = route_facts(method, pattern);
  RouteVerdict v;
  v.policy_class = facts->policy_class;
  v.reached = toolsets_cover(g, facts->toolsets);
  v.mapped = !facts->actions.empty();
  v.verdict = standing_order::evaluate(order, facts->kinds.kinds, facts->kinds.reads_only);
  return v;
}

gate::AgentGrantDecision authorize_request(const gate::AgentGrantRequest& in, const http::Request& request) {
  // 1-3: the grant, the network, the owner's own routes.
  auto found = find_held_by_token(in.token);
  if (!found) return unauthenticated_response();
  // Refers into found, which therefore has to stay in scope until the function returns.
  const AgentGrant& g = *found->grant;
  if (in.remote)
    return refusal("an agent grant works on the machine it was minted on, not over the network", "loopback_only");
  if (in.owner_only) return refusal("owner only", "owner_only");

  // HEAD is judged as GET throughout: the same facts, the same list trimming, and an approval is
  // redeemed under the name GET.
  const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
  const std::string& path = in.route;
  const auto facts = route_facts(method, path);
  const std::string& key = facts->key;
  const std::string_view uri = uri_path(request);
  const std::string_view query = uri_query(request);

  // 5: the tool sets.
  if (!toolsets_cover(g, facts->toolsets))
    return refusal(method + " " + path + " is outside this agent's tool sets (" + toolset_list_text(g) +
                       "); the owner can mint it a wider grant",
                   "outside_toolsets");

  // 6-12: the projects the request names.
  if (!holds_every_project(g)) {
    // Project ids from the path, the query and the body are gathered into one list and checked
    // together at the end of this block. A single id outside the grant refuses the whole request.
    std::vector<std::string> ids = path_projects(facts->project_positions, uri);
    if (!query.empty())
      for (auto& q : query_projects(query)) ids.push_back(std::move(q));
    if (const Spanning* row = facts->spanning) {
      std::vector<std::string> values;
      if (!row->param.empty() && !query.empty()) values = query_values(query, {row->param});
      // Either the route has no narrowing parameter or the request left it out. "GET /api/agents"
      // without ?project= is refused here, while ?project=a adds "a" to the ids to check.
      if (values.empty()) {
        const std::string suffix =
            row->param.empty() ? std::string(" — it cannot be narrowed, so it is not open to a grant held to a list of "
                                             "projects")
                               : " with ?" + std::string(row->param) + "=";
        return refusal(method + " " + path + " spans every project; name one of this agent's (" + joined(g.projects) +
                           ")" + suffix,
                       "needs_project");
      }
      for (auto& v : values) ids.push_back(std::move(v));
    }
    if (facts->all_projects)
      return refusal(method + " " + path +
                         " shows the terminals of every project; it is not open to a grant held to a list of "
                         "projects",
                     "needs_all_projects");
    // Both the pattern and the real path are tested: the pattern shows that the segment is a
    // parameter, the real path holds its value. From "/api/agents/bob/chat" the cut at 12 leaves
    // "bob/chat", and the name is "bob".
    if (path.size() >= 13 && path.starts_with("/api/agents/:") && uri.size() >= 12 && uri.starts_with("/api/agents/")) {
      std::string_view rest = uri.substr(12);
      const std::string name = percent_decode(rest.substr(0, rest.find('/')), false);
      if (!covers_agent_seat(g, name))
        return refusal("agent '" + name + "' does not run in one of this agent's projects (" + joined(g.projects) + ")",
                       "outside_projects");
    }
    if (carries_body(method)) {
      // The size is tested before the body is searched for projects, so an oversized body is never
      // parsed here.
      if (body_too_large(request)) return body_too_large_response();
      for (auto& p : body_text_projects(key, request.body)) ids.push_back(std::move(p));
    }
    for (const auto& id : ids)
      if (!covers_project(g, id))
        return refusal("project '" + id + "' is outside this agent's projects (" + joined(g.projects) + ")",
                       "outside_projects");
  }

  // 13-19: the route's kinds against the standing order.
  std::optional<gate::Redeemed> redeemed;
  // The grant's own self route skips the standing order, including the refusal for routes without
  // action rows. The token, tool set and project checks above still apply to it.
  if (key != kSelfKey) {
    const auto& rows = facts->actions;
    if (rows.empty())
      return refusal_with_action(method + " " + path +
                                     " has no action kind, so no standing order can allow it to an agent; the owner's "
                                     "tools can still make the call",
                                 "standing_order_never", "unmapped");
    std::optional<std::string> approval;
    // A header with other bytes counts as not sent, so an Ask route then answers
    // approval_required, not approval_invalid.
    if (auto a = request.headers.get("x-rez-approval"); a && visible_ascii(*a)) approval = std::string(*a);
    // The body the conditions and the approval look at.
    const bool with_body = carries_body(method);
    // Storage handed to body_state for the parsed body. It is declared outside the block below
    // because body is still read by note, much further down.
    std::optional<json::Value> held;
    route_actions::BodyState body;
    if (with_body && (facts->needs_body || approval)) {
      // Needed again although the project block has the same test: a grant that holds every
      // project skips that block.
      if (body_too_large(request)) return body_too_large_response();
      body = route_actions::body_state(request.body, held);
    }
    route_actions::Kinds with_also;
    if (facts->has_also) with_also = route_actions::kinds_for_request(rows, method, query, body);
    // Kinds worked out for this request replace the remembered ones only when some row has a
    // condition; other routes avoid the recomputation.
    const route_actions::Kinds& kinds = facts->has_also ? with_also : facts->kinds;
    // Decisions on machines are journalled with the request's path.
    std::optional<std::string> journal;
    if (path.size() >= 13 && path.starts_with("/api/machines") && method != "GET")
      journal = uri.empty() ? std::string("/") : std::string(uri);
    // Does nothing unless journal is set. It reuses the body parsed above and otherwise parses it
    // now; a body that does not parse is journalled as a null pointer.
    auto note = [&](std::string_view word, std::string_view kind) {
      if (!journal) return;
      std::optional<json::Value> parsed;
      const json::Value* b = body.value;
      if (!b && with_body && !request.body.empty())
        if (auto v = json::parse(request.body)) b = &parsed.emplace(std::move(*v));
      machines::journal_gate_decision(g.agent, word, kind, method, *journal, b);
    };
    const auto e = standing_order::evaluate(*found->order, kinds.kinds, kinds.reads_only);
    // Tested before the approval is looked at, so a request with a valid one is refused here
    // without redeeming it.
    if (e.verdict == standing_order::Verdict::Never) {
      note("refused", e.kind);
      return refusal_with_action(method + " " + path + " is '" + e.kind +
                                     "', which is on this agent's 'never' list; no approval lifts it",
                                 "standing_order_never", e.kind);
    }
    if (e.verdict == standing_order::Verdict::Ask) {
      if (!approval) {
        note("asked", e.kind);
        return refusal_with_action(method + " " + path + " is '" + e.kind +
                                       "', which needs the owner's yes for this agent; ask rez-zuzaro for an approval "
                                       "and send it as X-Rez-Approval",
                                   "approval_required", e.kind);
      }
      const std::string target = request_target(request);
      // The approval is checked against the grant, method, full target and body hash together. One
      // given for "/x?a=1" is therefore presented with a different target when sent for "/x?a=2".
      const auto check = grant_approval::redeem(*approval, g.id, method, target,
                                                sha256_hex(with_body ? std::string_view(request.body) : ""));
      if (check != grant_approval::Check::Valid) {
        note("refused", e.kind);
        return refusal_with_action(method + " " + path + " is '" + e.kind +
                                       "' and needs the owner's yes: " + std::string(grant_approval::reason_sentence(check)),
                                   "approval_invalid", e.kind,
                                   json::Object{{"reason", std::string(grant_approval::reason(check))}});
      }
      logs::write_entry(logs::Level::Info, logs::kServiceSource, "agent-grants",
                        "agent '" + g.agent + "' (grant " + g.id + ") made an approved request: " + method + " " +
                            target + " (" + e.kind + ")");
      note("approved", e.kind);
      // Handed on with the admitted agent below, so the caller can tell a request that used an
      // approval from one allowed outright.
      redeemed = gate::Redeemed{e.kind};
    } else if (journal) {
      // An allowed request has no single deciding kind, so all of them are journalled, as in
      // "a,b".
      std::string all;
      for (const auto& k : kinds.kinds) all += (all.empty() ? "" : ",") + k;
      note("allowed", all);
    }
  }

  // 20: through, marked with the grant.
  // The last use as the list holds it spares the common case the lookup
  // of this process's own writes.
  const std::int64_t seen = g.last_seen_at;
  // Writes only when the recorded use is at least 60 behind, or lies ahead of live_at, as after a
  // clock set back. With seen at 1000, a live_at of 1059 writes nothing; 1060 or 999 does.
  if (found->live_at < seen || found->live_at - seen >= 60) touch_last_seen(g.id);
  gate::Agent admitted{g.id, g.agent};
  admitted.redeemed = std::move(redeemed);
  // These two lists are not refused to a narrower grant; the agent carries its projects along so
  // that trim_answer can cut the answer down.
  if (!holds_every_project(g) && (key == "GET /api/projects" || key == "GET /api/plans")) admitted.trim_to = g.projects;
  return admitted;
}

json::Array project_list_filter(const json::Array& list, const AgentGrant& g) {
  json::Array out;
  for (const auto& e : list)
    if (const json::Value* id = e.find("id"); e.is_object() && id && id->is_string() && covers_project(g, id->as_string()))
      out.push_back(e);
  return out;
}

http::Response trim_answer(const gate::Agent& agent, http::Response answer) {
  if (!agent.trim_to || answer.status != 200) return answer;
  // A streamed answer has no complete body to filter, so it is replaced by an error and never
  // passed on untrimmed; the same goes for one over the size limit.
  if (answer.stream || answer.body.size() > kMaxGrantBody) return api::error_reply(500, "could not read the project list");
  auto v = json::parse(answer.body);
  if (!v || !v->is_object()) return answer;
  // A stand-alone grant holding just the project list, made so that project_list_filter can apply
  // the same covers_project rule as the request checks.
  AgentGrant g;
  g.projects = *agent.trim_to;
  for (const char* key : {"projects", "plans"})
    if (json::Value* list = v->as_object().find(key); list && list->is_array())
      *list = json::Value(project_list_filter(list->as_array(), g));
  answer.body = json::write(*v);
  // The rewritten body usually has another length, so the old header would misstate it.
  answer.headers.remove("content-length");
  return answer;
}

}  // namespace rez::agent_grants
