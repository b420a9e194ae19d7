/*
 * Decides whether a request carrying an agent's grant token may pass, and answers with a refusal
 * or the agent's identity. authorize_request checks the grant, the network, owner-only routes,
 * tool sets, projects and the standing order in that order, and the first check that fails gives
 * the answer. What depends on method and route alone is kept as RouteFacts in a shared map, with a
 * per-thread copy of the last one used. The lookup from agent to project is set from outside and
 * has its own lock.
 */
#include "agents/agent_grants/decision.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "agents/agent_grants/policy.hpp"
#include "agents/agent_grants/store.hpp"
#include "agents/standing_order/standing_order.hpp"

namespace rez::agent_grants {
namespace {

std::shared_mutex g_lookup_lock;
SeatProjectLookup g_lookup;

// Routes that span every project, with the query parameter that narrows
// each (empty: none does).
struct Spanning {
  // Compared as a whole with the result of route_key, so a row must spell method, path and :x
  // placeholders exactly as that does.
  std::string_view key;
  std::string_view param;
};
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

// Tab and the codes 32 to 126 pass, and so does an empty value.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// Gives the path as sent, still percent-encoded: /a/b?x=1 gives /a/b. A target that does not begin
// with a slash falls back to the request's path. The view points into the request, which must
// outlive it.
std::string_view uri_path(const http::Request& r) {
  std::string_view t = r.target;
  if (t.empty() || t[0] != '/') return r.path;
  return t.substr(0, t.find('?'));
}

// A target ending in a bare question mark gives an empty query; the request's own query field is
// used only when the target has no question mark.
std::string_view uri_query(const http::Request& r) {
  auto q = r.target.find('?');
  if (q == std::string::npos) return r.query;
  return std::string_view(r.target).substr(q + 1);
}

bool carries_body(std::string_view m) { return m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE"; }

// Looks at the bytes held first, then at the announced length, so a body can be refused on its
// header alone.
bool body_too_large(const http::Request& r) {
  if (r.body.size() > kMaxGrantBody) return true;
  if (auto cl = r.headers.get("content-length")) {
    std::uint64_t n = 0;
    for (char c : *cl) {
      if (c < '0' || c > '9') return false;
      // Stopping past 2^40 keeps the next multiplication by ten well inside 64 bits, however many
      // digits the header has.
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
  std::string key;
  RouteToolsets toolsets;
  std::vector<std::size_t> project_positions;  // of the pattern's project parameters
  // Points into a constant table, so it stays valid for as long as the facts are remembered.
  const Spanning* spanning = nullptr;  // the route's row of kNeedsProject
  bool all_projects = false;           // on kNeedsAllProjects
  std::vector<route_actions::Raw> actions;
  route_actions::Kinds kinds;
};

// The result is shared between requests and grants, so nothing here may depend on a query, a body
// or a grant.
RouteFacts facts_of(const std::string& method, const std::string& path) {
  RouteFacts f;
  f.key = route_key(method, path);
  f.toolsets = route_toolset_rows(method, path);
  f.project_positions = project_positions(path);
  for (const auto& row : kNeedsProject)
    if (row.key == f.key) {
      f.spanning = &row;
      break;
    }
  for (auto all : kNeedsAllProjects) f.all_projects = f.all_projects || all == f.key;
  f.actions = route_actions::lookup(method, path);
  f.kinds = route_actions::kinds_for_request(f.actions, method);
  return f;
}

// Routes are the table's patterns, but a request that matched none brings
// its own path: past this many the facts are worked out per request.
constexpr std::size_t kMaxRememberedRoutes = 4096;
std::shared_ptr<const RouteFacts> remembered_facts(const std::string& method, const std::string& path);
std::shared_mutex g_facts_lock;
// Entries are not removed or replaced: once the map is full, the routes already in it stay. Shared
// ownership lets a caller go on using its facts after the lock is released.
std::unordered_map<std::string, std::shared_ptr<const RouteFacts>> g_facts;

std::shared_ptr<const RouteFacts> route_facts(const std::string& method, const std::string& path) {
  // Requests of one thread come mostly to one route after another.
  struct Last {
    std::string method, path;
    std::shared_ptr<const RouteFacts> facts;
  };
  // Each thread has its own copy, so a repeat of the same route needs no lock. The null test
  // covers a thread's first call.
  thread_local Last last;
  if (last.facts && last.method == method && last.path == path) return last.facts;
  auto found = remembered_facts(method, path);
  last = Last{method, path, found};
  return found;
}

std::shared_ptr<const RouteFacts> remembered_facts(const std::string& method, const std::string& path) {
  std::string id = method + " " + path;
  {
    std::shared_lock lock(g_facts_lock);
    if (auto it = g_facts.find(id); it != g_facts.end()) return it->second;
  }
  // Built with no lock held, so two threads may both build facts for one route. emplace keeps the
  // first, and the other thread returns its own equal copy.
  auto made = std::make_shared<const RouteFacts>(facts_of(method, path));
  std::unique_lock lock(g_facts_lock);
  // With 4096 routes held, a new one is still answered but not remembered, which bounds what
  // unmatched paths can add.
  if (g_facts.size() < kMaxRememberedRoutes) g_facts.emplace(std::move(id), made);
  return made;
}

}  // namespace

void set_seat_project_lookup(SeatProjectLookup lookup) {
  std::unique_lock lock(g_lookup_lock);
  g_lookup = std::move(lookup);
}

// There are three outcomes: no lookup set or no answer from it counts as covered, an answer
// without a project counts as not covered, and a named project is put to covers_project.
bool covers_agent_seat(const AgentGrant& g, std::string_view agent) {
  SeatProject seat;
  {
    // The lookup runs under this lock, so it must not call set_seat_project_lookup, which would
    // wait for the same lock.
    std::shared_lock lock(g_lookup_lock);
    if (g_lookup) seat = g_lookup(agent);
  }
  if (!seat) return true;
  if (!*seat) return false;
  return covers_project(g, **seat);
}

gate::AgentGrantDecision authorize_request(const gate::AgentGrantRequest& in, const http::Request& request) {
  // 1-3: the grant, the network, the owner's own routes.
  auto found = find_held_by_token(in.token);
  if (!found) return unauthenticated_response();
  // Refers to the grant held through found, which therefore has to live to the end of the
  // function.
  const AgentGrant& g = *found->grant;
  if (in.remote)
    return refusal("an agent grant works on the machine it was minted on, not over the network", "loopback_only");
  if (in.owner_only) return refusal("owner only", "owner_only");

  // HEAD is judged as GET, so it meets the same table rows and tool sets.
  const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
  // This is the route's pattern, such as /api/agents/:x; the path actually asked for is in uri.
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
    // Project ids from path, query and body are gathered in one list and checked together at the
    // end, so a single id outside the grant refuses the whole request.
    std::vector<std::string> ids = path_projects(facts->project_positions, uri);
    if (!query.empty())
      for (auto& q : query_projects(query)) ids.push_back(std::move(q));
    if (const Spanning* row = facts->spanning) {
      std::vector<std::string> values;
      // For GET /api/agents, ?project=p1 gives the value p1, which joins the ids to check; without
      // it the request is refused. GET /api/sessions has no such parameter, so it is refused
      // whatever the query says.
      if (!row->param.empty() && !query.empty()) values = query_values(query, {row->param});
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
    // The colon in the pattern keeps fixed routes such as /api/agents/panes out, where the next
    // segment is not an agent's name. The prefix before the name is 12 characters long.
    if (path.size() >= 13 && path.starts_with("/api/agents/:") && uri.size() >= 12 && uri.starts_with("/api/agents/")) {
      std::string_view rest = uri.substr(12);
      // Cut at the slash before decoding, so an encoded slash stays part of the name: a%2Fb/x
      // gives a/b.
      const std::string name = percent_decode(rest.substr(0, rest.find('/')), false);
      if (!covers_agent_seat(g, name))
        return refusal("agent '" + name + "' does not run in one of this agent's projects (" + joined(g.projects) + ")",
                       "outside_projects");
    }
    if (carries_body(method)) {
      // The size is checked before the body is searched for project names.
      if (body_too_large(request)) return body_too_large_response();
      for (auto& p : body_text_projects(key, request.body)) ids.push_back(std::move(p));
    }
    for (const auto& id : ids)
      if (!covers_project(g, id))
        return refusal("project '" + id + "' is outside this agent's projects (" + joined(g.projects) + ")",
                       "outside_projects");
  }

  // 13-19: the route's kinds against the standing order.
  if (key != "GET /api/agent-grants/self") {
    const auto& rows = facts->actions;
    // A route with no action rows is refused before the standing order is consulted.
    if (rows.empty())
      return refusal_with_action(method + " " + path +
                                     " has no action kind, so no standing order can allow it to an agent; the owner's "
                                     "tools can still make the call",
                                 "standing_order_never", "unmapped");
    std::optional<std::string> approval;
    // A header with other characters counts as absent, so an Ask verdict then answers
    // approval_required and not approval_invalid.
    if (auto a = request.headers.get("x-rez-approval"); a && visible_ascii(*a)) approval = std::string(*a);
    // A grant for every project skipped the size check above, so a request of its own that sends
    // an approval meets it here.
    if (approval && carries_body(method) && body_too_large(request)) return body_too_large_response();
    // This step also takes the query and body, so its result belongs to one request and cannot be
    // kept with the route's facts.
    const auto kinds = route_actions::kinds_with_also(rows, facts->kinds, query, request.body);
    const auto e = standing_order::evaluate(*found->order, kinds.kinds, kinds.reads_only);
    if (e.verdict == standing_order::Verdict::Never)
      return refusal_with_action(method + " " + path + " is '" + e.kind +
                                     "', which is on this agent's 'never' list; no approval lifts it",
                                 "standing_order_never", e.kind);
    if (e.verdict == standing_order::Verdict::Ask) {
      if (!approval)
        return refusal_with_action(method + " " + path + " is '" + e.kind +
                                       "', which needs the owner's yes for this agent; ask rez-zuzaro for an approval "
                                       "and send it as X-Rez-Approval",
                                   "approval_required", e.kind);
      // No approval is made on this control plane yet, so none redeems.
      return refusal_with_action(method + " " + path + " is '" + e.kind +
                                     "' and needs the owner's yes: this is not an approval this control plane made "
                                     "(or it was made before the control plane last started)",
                                 "approval_invalid", e.kind, json::Object{{"reason", "malformed"}});
    }
  }

  // 20: through, marked with the grant.
  // The last use as the list holds it spares the common case the lookup
  // of this process's own writes.
  const std::int64_t seen = g.last_seen_at;
  // Writes only when the two times are at least 60 apart or live_at is the earlier. With seen at
  // 1000, a live_at of 1059 writes nothing, while 1060 and 990 both do.
  if (found->live_at < seen || found->live_at - seen >= 60) touch_last_seen(g.id);
  return gate::Agent{g.id, g.agent};
}

}  // namespace rez::agent_grants
