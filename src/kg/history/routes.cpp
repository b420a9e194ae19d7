/*
 * Answers the history routes by joining the local graph's answer with the builder's, and passes
 * two kinds of write on to the hosted platform. A list handler works out the caller's scope and
 * the project, starts the builder request, asks the local graph meanwhile, then waits and merges
 * through finish. The node, neighbors and trace handlers go through ref_query, which asks the
 * local graph first and the builder only if that answer falls short. The commits handler adds a
 * git log search of the project's own directory. Requests share one changeable thing, the grant
 * scope reader, which is guarded by a lock.
 */
#include "kg/history/routes.hpp"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/state/state.hpp"
#include "kg/history_local/history_local.hpp"
#include "net/http/http.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/builder/builder.hpp"
#include "repo/git/run.hpp"
#include "project/projects/projects.hpp"
#include "control/errors/errors.hpp"

namespace rez::history {

// Built once, on the first call; C++ makes that initialization safe between threads, and the
// returned reference stays valid afterwards. The string in each field is the outside key, so it
// can differ from the member, as projectId does from project_id.
const json::Record<TimelineQuery>& TimelineQuery::json_record() {
  using Q = TimelineQuery;
  static const auto r = json::record<Q>(
      "TimelineQuery", json::field("projectId", &Q::project_id), json::field("from", &Q::from),
      json::field("to", &Q::to), json::field("kinds", &Q::kinds), json::field("cursor", &Q::cursor),
      json::field("limit", &Q::limit), json::field("agent", &Q::agent), json::field("subtree", &Q::subtree));
  return r;
}

const json::Record<ForFileQuery>& ForFileQuery::json_record() {
  static const auto r = json::record<ForFileQuery>("ForFileQuery", json::field("projectId", &ForFileQuery::project_id),
                                                   json::field("path", &ForFileQuery::path));
  return r;
}

const json::Record<CommitsForRefQuery>& CommitsForRefQuery::json_record() {
  static const auto r = json::record<CommitsForRefQuery>(
      "CommitsForRefQuery", json::field("ref", &CommitsForRefQuery::ref),
      json::field("projectId", &CommitsForRefQuery::project_id), json::field("limit", &CommitsForRefQuery::limit));
  return r;
}

const json::Record<HistorySearchQuery>& HistorySearchQuery::json_record() {
  using Q = HistorySearchQuery;
  static const auto r = json::record<Q>("HistorySearchQuery", json::field("q", &Q::q),
                                        json::field("projectId", &Q::project_id), json::field("kinds", &Q::kinds),
                                        json::field("limit", &Q::limit), json::field("agent", &Q::agent),
                                        json::field("subtree", &Q::subtree));
  return r;
}

const json::Record<HistoryGraphQuery>& HistoryGraphQuery::json_record() {
  using Q = HistoryGraphQuery;
  static const auto r =
      json::record<Q>("HistoryGraphQuery", json::field("projectId", &Q::project_id), json::field("level", &Q::level),
                      json::field("expand", &Q::expand), json::field("limit", &Q::limit));
  return r;
}

// Holds depth alone, because the node's ref comes from the path's wildcard and not from the query
// string.
const json::Record<HistoryNodeDetailQuery>& HistoryNodeDetailQuery::json_record() {
  static const auto r = json::record<HistoryNodeDetailQuery>("HistoryNodeDetailQuery",
                                                             json::field("depth", &HistoryNodeDetailQuery::depth));
  return r;
}

const json::Record<HistoryNeighborsQuery>& HistoryNeighborsQuery::json_record() {
  using Q = HistoryNeighborsQuery;
  // The outside key edgeKinds fills edge_kinds, which the neighbors handler splits for the local
  // graph but sends as plain text to the builder.
  static const auto r =
      json::record<Q>("HistoryNeighborsQuery", json::field("depth", &Q::depth),
                      json::field("edgeKinds", &Q::edge_kinds), json::field("direction", &Q::direction));
  return r;
}

namespace {

namespace hl = history_local;
using Answer = Result<http::Response, api::Failure>;

// Guards g_grant_scope: requests read it under a shared lock, and set_grant_scope_reader replaces
// it under an exclusive one.
std::shared_mutex g_grant_scope_lock;
GrantScopeReader g_grant_scope;

// The shared lock is held while the reader runs, so a replacement waits for running lookups to
// end. A reader must therefore not call set_grant_scope_reader itself, or it would deadlock. With
// no reader installed the result is nullopt, the same as for a grant the reader does not know.
std::optional<GrantScope> grant_scope(std::string_view grant_id) {
  std::shared_lock lock(g_grant_scope_lock);
  if (!g_grant_scope) return std::nullopt;
  return g_grant_scope(grant_id);
}

// These overloads turn an absent value into JSON null, so handlers can name every key
// unconditionally and leave the nulls to drop_null_args.
json::Value history_opt(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }
json::Value history_opt(const std::optional<std::uint32_t>& n) { return n ? json::Value(*n) : json::Value(); }
json::Value history_opt(const std::optional<bool>& b) { return b ? json::Value(*b) : json::Value(); }
json::Value history_opt(const std::optional<std::vector<std::string>>& l) {
  if (!l) return {};
  json::Array a;
  for (const auto& s : *l) a.push_back(s);
  return json::Value(std::move(a));
}

// Returns nullopt, meaning no scope is applied, unless the caller is an agent with a grant id.
// Inside a scope, an unset project list means every project, while an empty list means none, so
// the two must not be swapped.
std::optional<hl::CallerScope> caller_scope(const api::Context& cx) {
  const auto& a = cx.call().actor;
  if (a.credential != actor::Credential::Agent || !a.grant_id) return std::nullopt;
  auto g = grant_scope(*a.grant_id);
  if (!g) return hl::CallerScope{"", std::vector<std::string>{}};  // an unknown grant sees no project
  hl::CallerScope s{g->agent, std::nullopt};
  // A "*" anywhere in the grant leaves projects unset, whatever else is listed. A grant of {"a",
  // "*"} is thus unrestricted by project, while {"a"} is copied as it stands.
  if (std::find(g->projects.begin(), g->projects.end(), "*") == g->projects.end()) s.projects = g->projects;
  return s;
}

// If the projects can't be listed the result is an empty list and not an error. Requests then go
// on, with project_ref falling back to the id as given.
std::vector<hl::ProjectEntry> load_projects(const api::Context& cx) {
  std::vector<hl::ProjectEntry> out;
  auto metas = projects::list_meta(cx.state().root);
  if (!metas) return out;
  for (const auto& m : *metas) out.push_back(hl::ProjectEntry{m.id, m.zevireru_project_id, m.title});
  return out;
}

// Resolves the id a caller gave, which may be a local id or a cloud id. Only a missing id gives
// nullopt; an id that matches nothing still yields an entry.
std::optional<hl::ProjectEntry> project_ref(const std::vector<hl::ProjectEntry>& projects,
                                            const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  // Local ids are tried over the whole list before any cloud id. With entries {id a, cloud b} and
  // {id b}, asking for "b" finds the second one; a single pass testing both would have picked the
  // first.
  for (const auto& p : projects) {
    if (p.id == *id) return p;
  }
  for (const auto& p : projects) {
    if (p.cloud_id == *id) return p;
  }
  // An unknown id stands in for the local id, cloud id and title, so both sides can still be asked
  // about a project this machine does not list.
  return hl::ProjectEntry{*id, *id, *id};
}

// The builder side: skipped for the permission's reason, else the GET of
// the path made for the permission's cloud project id, started at once so
// that a list query asks the local graph while it runs, and waited for
// (at most 10 s from its start) once the local answer is in.
using BuilderPath = std::function<std::string(const std::optional<std::string>& cloud_id)>;
struct BuilderSide {
  std::optional<hl::PendingBuilder> pending;
  hl::BuilderResult skipped;
  // Returns at once with the skip reason when nothing was started, and otherwise blocks on the
  // request. Handlers call it after ask_local_graph, since calling it earlier would make the two
  // questions run one after the other.
  hl::BuilderResult result() { return pending ? pending->wait() : skipped; }
};
// The path callback runs here, before the return, and only if asking is allowed. Callers may
// therefore let it capture their locals by reference.
BuilderSide builder_side(const hl::Permission& p, const BuilderPath& path) {
  if (!p.ask) return {std::nullopt, hl::BuilderResult::skipped(p.reason)};
  return {hl::PendingBuilder::start(path(p.cloud_id)), {}};
}
// For the cases where a handler itself decides against asking, without a Permission.
BuilderSide skipped_side(std::string reason) { return {std::nullopt, hl::BuilderResult::skipped(std::move(reason))}; }

// Ends in a slash, so handlers append the route's word directly, as in
// "/api/zevireru/history/search".
constexpr std::string_view kBuilderHistory = "/api/zevireru/history/";

http::Response history_json(std::uint16_t status, const json::Value& v) {
  return http::Response::json_text(status, json::write(v));
}

// The common end of the list queries.
// Each side's answer is handed over whole (a copy the merge may move from).
using Merge = hl::Merge;
// The builder's answer with this machine's project ids in its refs.
json::Value builder_answer(const hl::BuilderResult& b, const std::vector<hl::ProjectEntry>& projects) {
  // A skipped or failed builder becomes an empty object, so a merge can be given two JSON values
  // in every case.
  if (b.kind != hl::BuilderResult::Kind::Answer) return json::Value(json::Object{});
  // Copied because localize_refs rewrites the value in place, while the caller's result is const
  // and is read again later for the sources.
  json::Value v = b.answer;
  hl::localize_refs(v, projects);
  return v;
}

Answer finish(const std::vector<hl::ProjectEntry>& projects, const hl::LocalResult& local, const hl::BuilderResult& b,
              const Merge& merge, json::Value fallback) {
  auto a = hl::merged_answer(projects, local, b, merge, std::move(fallback));
  return history_json(a.status, a.body);
}

// Gives the merged list's length: the default when no limit was sent, else the limit forced into 1
// to max. For search (20, 50), none gives 20, 0 gives 1 and 500 gives 50.
std::size_t clamp_limit(const std::optional<std::uint32_t>& l, std::size_t def, std::size_t max) {
  if (!l) return def;
  return std::clamp<std::size_t>(*l, 1, max);
}

// A number of the query as the builder's query string carries it.
std::optional<std::string> history_text(const std::optional<std::uint32_t>& n) {
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

// Searches both sides. Filtering by agent rules the builder out, and neither agent nor subtree is
// part of its query string.
Answer search(api::Context& cx, const HistorySearchQuery& q) {
  const auto scope = caller_scope(cx);
  const auto projects = load_projects(cx);
  const auto project = project_ref(projects, q.project_id);
  json::Object args{{"q", q.q},
                    {"projectId", project ? json::Value(project->id) : json::Value()},
                    {"kinds", history_opt(hl::split_list(q.kinds))},
                    {"limit", history_opt(q.limit)},
                    {"agent", history_opt(q.agent)},
                    {"subtree", history_opt(q.subtree)}};
  // Started before the local graph is asked, so the two run side by side.
  auto side = q.agent ? skipped_side("not_needed")
                      : builder_side(hl::builder_permission(scope, project, true), [&](const auto& cloud) {
                          return std::string(kBuilderHistory) + "search" +
                                 hl::query_string({{"q", q.q}, {"projectId", cloud}, {"kinds", q.kinds},
                                                   {"limit", history_text(q.limit)}});
                        });
  const auto local = hl::ask_local_graph("graph_search", hl::add_caller_scope(hl::drop_null_args(json::Value(std::move(args))), scope));
  const auto b = side.result();
  // The limit goes to both sides as it was sent; this clamped number only bounds the merged hits.
  const std::size_t n = clamp_limit(q.limit, 20, 50);
  return finish(projects, local, b, [n](json::Value l, json::Value r) { return hl::merge_hits(std::move(l), std::move(r), n); },
                json::Value(json::Object{{"hits", json::Array{}}}));
}

// Reads the graph at one level, optionally with nodes expanded. The local graph is told the
// default level "L0" explicitly, while the builder gets the level only if the caller sent one.
Answer graph(api::Context& cx, const HistoryGraphQuery& q) {
  const auto scope = caller_scope(cx);
  const auto projects = load_projects(cx);
  const auto project = project_ref(projects, q.project_id);
  const std::string level = q.level.value_or("L0");
  json::Object args{{"level", level},
                    {"projectId", project ? json::Value(project->id) : json::Value()},
                    {"expand", history_opt(hl::split_list(q.expand))},
                    {"limit", history_opt(q.limit)}};
  const BuilderPath path = [&](const std::optional<std::string>& cloud) {
    std::optional<std::string> expand;
    // Each ref is put in its cloud form and joined with commas: the first is added without one, so
    // two refs r and s give "r,s". With no refs, expand stays unset.
    for (const auto& e : hl::split_list(q.expand).value_or(std::vector<std::string>{})) {
      expand = (expand ? *expand + "," : std::string()) + hl::to_cloud_ref(e, projects);
    }
    return std::string(kBuilderHistory) + "graph" +
           hl::query_string(
               {{"projectId", cloud}, {"level", q.level}, {"expand", expand}, {"limit", history_text(q.limit)}});
  };
  BuilderSide side;
  // With a project, its permission decides. Without one, only level "L0" can go to the builder,
  // with no cloud project id, and only for a caller not restricted to some projects. Any other
  // level without a project stays local.
  if (project) side = builder_side(hl::builder_permission(scope, project, false), path);
  else if (level == "L0") side = scope && scope->restricted() ? skipped_side("not_allowed") : builder_side({true, {}, ""}, path);
  else side = skipped_side("not_needed");
  const auto local = hl::ask_local_graph("graph", hl::add_caller_scope(hl::drop_null_args(json::Value(std::move(args))), scope));
  const auto b = side.result();
  return finish(projects, local, b, &hl::merge_graph_answers,
                json::Value(json::Object{{"nodes", json::Array{}}, {"edges", json::Array{}}, {"truncated", false}}));
}

Answer for_file(api::Context& cx, const ForFileQuery& q) {
  const auto scope = caller_scope(cx);
  const auto projects = load_projects(cx);
  const auto project = project_ref(projects, q.project_id);
  // Both keys are always filled here, so the args skip drop_null_args. Reading project->id relies
  // on project_ref returning an entry for every id it is given.
  json::Object args{{"projectId", project->id}, {"path", q.path}};
  auto side = builder_side(hl::builder_permission(scope, project, false), [&](const auto& cloud) {
    return std::string(kBuilderHistory) + "for-file" + hl::query_string({{"projectId", cloud}, {"path", q.path}});
  });
  const auto local = hl::ask_local_graph("graph_for_file", hl::add_caller_scope(json::Value(std::move(args)), scope));
  const auto b = side.result();
  return finish(projects, local, b, &hl::merge_file_items, json::Value(json::Object{{"items", json::Array{}}}));
}

// Lists items between two bounds. The local graph gets the bounds as parsed integers, with
// unusable text turned into null, while the builder gets the caller's text unchanged.
Answer timeline(api::Context& cx, const TimelineQuery& q) {
  const auto scope = caller_scope(cx);
  const auto projects = load_projects(cx);
  const auto project = project_ref(projects, q.project_id);
  // A bound is a whole number with an optional sign; any other text is none.
  const auto as_int = [](const std::optional<std::string>& t) -> json::Value {
    if (!t) return {};
    std::int64_t n = 0;
    std::string_view s = *t;
    // from_chars does not accept a leading plus, so it is removed first. The check for a minus
    // after it keeps "+-3" from being read as -3.
    if (s.starts_with('+')) {
      s.remove_prefix(1);
      if (s.starts_with('-')) return {};
    }
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops at the first character that doesn't fit, so the end must be compared too:
    // "15x" parses 15 but is refused. A number too large for 64 bits sets ec and is refused as
    // well.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return {};
    return json::Value(n);
  };
  json::Object args{{"projectId", project ? json::Value(project->id) : json::Value()},
                    {"from", as_int(q.from)},
                    {"to", as_int(q.to)},
                    {"kinds", history_opt(hl::split_list(q.kinds))},
                    {"cursor", history_opt(q.cursor)},
                    {"limit", history_opt(q.limit)},
                    {"agent", history_opt(q.agent)},
                    {"subtree", history_opt(q.subtree)}};
  // The builder is asked only about one project and without an agent filter; otherwise the local
  // graph answers alone.
  auto side = q.agent || !project ? skipped_side("not_needed")
                                  : builder_side(hl::builder_permission(scope, project, false), [&](const auto& cloud) {
                                      return std::string(kBuilderHistory) + "timeline" +
                                             hl::query_string({{"projectId", cloud}, {"from", q.from},
                                                               {"to", q.to}, {"kinds", q.kinds},
                                                               {"cursor", q.cursor}, {"limit", history_text(q.limit)}});
                                    });
  const auto local = hl::ask_local_graph("graph_timeline", hl::add_caller_scope(hl::drop_null_args(json::Value(std::move(args))), scope));
  const auto b = side.result();
  // A missing limit gives 50 merged items, and a larger one is cut to 200.
  const std::size_t n = clamp_limit(q.limit, 50, 200);
  return finish(projects, local, b, [n](const auto& l, const auto& r) { return hl::merge_timeline_items(l, r, n); },
                json::Value(json::Object{{"items", json::Array{}}}));
}

// node, neighbors and trace: the local graph first, the builder when needed.
// `what` is the builder path's word and `query` its query string; the ref
// goes to the builder in its cloud form.
Answer ref_query(api::Context& cx, const std::string& ref, const char* op, json::Value args, std::string_view what,
                 const std::string& query, const std::function<bool(const json::Value&)>& needs_builder,
                 const Merge& merge) {
  const auto scope = caller_scope(cx);
  const auto projects = load_projects(cx);
  // Unlike the list queries, this waits for the local answer before deciding about the builder,
  // because needs_builder has to look at it.
  const auto local = hl::ask_local_graph(op, hl::add_caller_scope(hl::drop_null_args(std::move(args)), scope));
  hl::BuilderResult b;
  // The order of the two tests matters: needs_builder is called only with a real answer. Any other
  // local outcome makes the builder needed.
  const bool needed = local.kind != hl::LocalResult::Kind::Answer || needs_builder(local.answer);
  if (!needed) b = hl::BuilderResult::skipped("not_needed");
  else if (scope && scope->restricted()) b = hl::BuilderResult::skipped("not_allowed");
  else b = builder_side({true, {}, ""}, [&](const auto&) {
    return std::string(kBuilderHistory) + std::string(what) + "/" + hl::encode_ref(hl::to_cloud_ref(ref, projects)) + query;
  }).result();
  const bool la = local.kind == hl::LocalResult::Kind::Answer, ba = b.kind == hl::BuilderResult::Kind::Answer;
  // One answering side is enough for a 200; the other enters the merge as an empty object.
  if (la || ba) {
    json::Value v = merge(la ? local.answer : json::Value(json::Object{}), builder_answer(b, projects));
    hl::fill_project_stubs(v, projects);
    hl::add_sources(v, local, b);
    return history_json(200, v);
  }
  // Reached when neither side answered. An error that answer_error picks out comes first, and only
  // without one is the ref reported as not found.
  if (auto e = hl::answer_error(local, b)) {
    auto ea = hl::error_answer(e->first, e->second, local, b);
    return history_json(ea.status, ea.body);
  }
  // An unreachable local graph is named in the 404 text, so the reader can tell a ref that was
  // looked up from one that could not be.
  const std::string message = local.kind == hl::LocalResult::Kind::Unreachable
                                  ? "no such node " + ref + " (the local graph is not there: " + local.message + ")"
                                  : "no such node " + ref;
  auto ea = hl::error_answer(404, message, local, b);
  return history_json(ea.status, ea.body);
}

// The ref of the path's wildcard tail (a ref holds ':' and '/').
std::string wildcard_ref(const api::Context& cx) { return std::string(cx.param("ref").value_or("")); }

// True only when the node has a "stub" field that is a boolean and true; a null pointer, a missing
// field or another type counts as a full node.
bool history_stub(const json::Value* v) {
  if (!v) return false;
  const auto* s = v->find("stub");
  return s && s->get_bool() && *s->get_bool();
}

Answer node(api::Context& cx, const HistoryNodeDetailQuery& q) {
  const std::string ref = wildcard_ref(cx);
  // The depth goes to the builder only.
  return ref_query(cx, ref, "graph_node", json::Value(json::Object{{"ref", ref}}), "node",
                   hl::query_string({{"depth", history_text(q.depth)}}),
                   [](const json::Value& a) { return history_stub(a.find("node")); }, &hl::merge_node_answers);
}

Answer neighbors(api::Context& cx, const HistoryNeighborsQuery& q) {
  const std::string ref = wildcard_ref(cx);
  json::Object args{{"ref", ref},
                    {"depth", history_opt(q.depth)},
                    {"edgeKinds", history_opt(hl::split_list(q.edge_kinds))},
                    {"direction", history_opt(q.direction)}};
  // The predicate below captures its own copy of the ref to compare nodes with.
  const std::string asked = ref;
  return ref_query(cx, ref, "graph_neighbors", json::Value(std::move(args)), "neighbors",
                   hl::query_string({{"depth", history_text(q.depth)}, {"edgeKinds", q.edge_kinds},
                                     {"direction", q.direction}}),
                   [asked](const json::Value& a) {
                     if (const auto* nodes = a.find("nodes"); nodes && nodes->get_array()) {
                       for (const auto& n : *nodes->get_array()) {
                         // Only a stub of the asked node itself calls for the builder. Stubs among
                         // its neighbors don't, nor does an answer in which the asked node is
                         // absent.
                         if (hl::hit_ref(n) == asked && history_stub(&n)) return true;
                       }
                     }
                     return false;
                   },
                   &hl::merge_graph_answers);
}

Answer trace(api::Context& cx) {
  const std::string ref = wildcard_ref(cx);
  return ref_query(cx, ref, "graph_trace", json::Value(json::Object{{"ref", ref}}), "trace", "",
                   [](const json::Value& a) {
                     const auto* p = a.find("path");
                     // A missing or empty path tells nothing, so the builder is asked. Otherwise
                     // only the last node counts: a path ending in a stub needs the builder, while
                     // a stub earlier on does not.
                     if (!p || !p->get_array() || p->get_array()->empty()) return true;
                     return history_stub(&p->get_array()->back());
                   },
                   &hl::merge_trace_answers);
}

// The commits of the project's repository whose message names the ref, and
// the commits the local graph links to it.
Answer commits_for_ref(api::Context& cx, const CommitsForRefQuery& q) {
  const std::string& ref = q.ref;
  const std::string& pid = q.project_id;
  const auto scope = caller_scope(cx);
  // The first project whose id, or whose builder id, is the one asked for.
  std::optional<std::string> local_id;
  // One pass tests both ids of each project, so list order decides between a local match and a
  // cloud match, unlike in project_ref.
  for (const auto& p : load_projects(cx)) {
    if (p.id == pid || p.cloud_id == pid) {
      local_id = p.id;
      break;
    }
  }
  // Stays an empty array when the project is unknown, can't be resolved or has no directory.
  json::Value local = json::Value(json::Array{});
  std::optional<api::Project> project;
  if (local_id) {
    if (auto p = api::Project::resolve_in(cx.state(), *local_id)) project = std::move(*p);
  }
  if (const auto& p = project; p && !p->dir.empty()) {
    // No limit gives 20, 0 gives 1 and 1000 gives 200.
    const unsigned n = std::clamp<unsigned>(q.limit.value_or(20), 1, 200);
    // Asks for nine fields per commit, split by the 0x1f control character, which leaves spaces
    // and punctuation in names and subjects harmless. The field order here fixes the indexes used
    // below.
    auto r = git::run(p->dir, {"log", "--all", "-" + std::to_string(n), "--grep=" + ref,
                               "--pretty=format:%H\x1f%h\x1f%P\x1f%an\x1f%ae\x1f%aI\x1f%ar\x1f%s\x1f%D"},
                      git::kQueryLimit);
    if (!r) {
      // A failed run puts an error object where the commit array would be; the route still answers
      // 200 with its other two lists.
      local = json::Value(api::error_object(r.error().message));
    } else if (r->success || r->stdout_bytes.empty()) {
      json::Array commits;
      const std::string& out = r->stdout_bytes;
      std::size_t at = 0;
      while (at < out.size()) {
        auto nl = out.find('\n', at);
        // Git's "format:" puts newlines between commits and none after the last, so the final line
        // ends at the end of the output.
        if (nl == std::string::npos) nl = out.size();
        std::vector<std::string> f;
        std::string line = out.substr(at, nl - at);
        for (std::size_t s = 0;;) {
          const auto sep = line.find('\x1f', s);
          // Empty fields are kept, so a root commit without parents or a commit without ref names
          // still splits into nine.
          f.push_back(line.substr(s, sep == std::string::npos ? std::string::npos : sep - s));
          if (sep == std::string::npos) break;
          s = sep + 1;
        }
        // A line with another number of fields is dropped, which also keeps the indexes in range.
        // Used are hash, short hash, subject (7), ISO author date (5) and ref names (8).
        if (f.size() == 9) {
          commits.push_back(json::Object{{"sha", f[0]}, {"short", f[1]}, {"subject", f[7]}, {"when", f[5]}, {"refs", f[8]}});
        }
        at = nl + 1;
      }
      local = json::Value(std::move(commits));
    } else {
      local = json::Value(api::error_object(r->stderr_bytes));
    }
  }
  json::Object args{{"ref", ref}, {"depth", 1}, {"edgeKinds", json::Array{"produced"}}, {"direction", "out"}};
  const auto answer = hl::ask_local_graph("graph_neighbors", hl::add_caller_scope(json::Value(std::move(args)), scope));
  json::Array linked;
  if (answer.kind == hl::LocalResult::Kind::Answer) {
    if (const auto* nodes = answer.answer.find("nodes"); nodes && nodes->get_array()) {
      for (const auto& n : *nodes->get_array()) {
        const auto* kind = n.find("kind");
        // The answer can hold the asked node too, so it is left out along with every node that
        // isn't a commit.
        if (hl::hit_ref(n) != ref && kind && kind->is_string() && kind->as_string() == "commit") linked.push_back(n);
      }
    }
  }
  // The builder's commits of the ref, for a caller who may see every project.
  json::Value cloud = json::Value(json::Array{});
  if (!(scope && scope->restricted())) {
    // No limit of the route's own: the builder client's bounds the call.
    const auto b = hl::ask_builder(
        std::string(kBuilderHistory) + "neighbors/" + hl::encode_ref(ref) + "?edgeKinds=committed&direction=out",
        std::nullopt);
    // Anything but a 200 answer leaves cloudLinked an empty array, without telling the caller why.
    if (b.kind == hl::BuilderResult::Kind::Answer && b.status == 200) {
      if (const auto* nodes = b.answer.find("nodes"); nodes && nodes->is_array()) cloud = *nodes;
    }
  }
  return history_json(200, json::Value(json::Object{
                               {"local", std::move(local)}, {"cloudLinked", std::move(cloud)}, {"graphLinked", std::move(linked)}}));
}

// ---- the hosted platform's history writes

// The body with an object's text `projectId` swapped for the id the hosted
// platform knows that project by, when it is linked; the key keeps its place.
json::Value map_project_id(json::Value body, const std::vector<project::Meta>& projects) {
  if (!body.is_object()) return body;
  json::Value* id = body.as_object().find("projectId");
  if (!id || !id->is_string()) return body;
  for (const auto& m : projects)
    if (m.id == id->as_string()) {
      // The pointer leads into body, so assigning through it changes the value in place. A project
      // without a hosted id keeps the local one, and the search ends at the first match either
      // way.
      if (m.zevireru_project_id) *id = json::Value(*m.zevireru_project_id);
      break;
    }
  return body;
}

// The platform's answer as it came (a status outside 100 to 999 is 502 with
// its body); a call that failed is 502 {"error": why}.
http::Response relay_answer(const Result<builder::Answer>& r) {
  if (!r) return api::error_reply(502, r.error().message);
  // Keeping the status within three digits also makes the narrowing to 16 bits below lossless.
  const long status = r->status >= 100 && r->status <= 999 ? r->status : 502;
  return history_json(static_cast<std::uint16_t>(status), r->body);
}

// Reads the body, maps its project id and sends it on. A body that can't be read returns a failure
// before anything is sent.
Answer forward_history(api::Context& cx, std::string_view method, std::string_view path) {
  auto body = json::read_body<json::Value>(cx.request().headers.get("content-type"), cx.request().body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  auto listed = projects::list_meta(cx.state().root);
  // If the projects can't be listed, the write still goes out, with its projectId as the caller
  // gave it.
  const json::Value mapped = map_project_id(std::move(*body), listed ? *listed : std::vector<project::Meta>{});
  return relay_answer(builder::request(method, path, mapped));
}

Answer put_layout(api::Context& cx) { return forward_history(cx, "PUT", "/api/zevireru/history/layout"); }
Answer post_commits(api::Context& cx) { return forward_history(cx, "POST", "/api/zevireru/history/commits"); }

}  // namespace

// Replaces the reader for all later requests, after waiting for lookups in progress. Until one is
// set, or after an empty one is set, agents with a grant id get the scope that sees no project.
void set_grant_scope_reader(GrantScopeReader reader) {
  std::unique_lock lock(g_grant_scope_lock);
  g_grant_scope = std::move(reader);
}

// Binds the paths to the handlers. The wildcard's name must stay "ref", since wildcard_ref looks
// the parameter up by that name.
void router(api::Routes& routes) {
  routes.get("/api/history/graph", &graph);
  routes.get("/api/history/search", &search);
  routes.get("/api/history/node/*ref", &node);
  routes.get("/api/history/neighbors/*ref", &neighbors);
  routes.get("/api/history/trace/*ref", &trace);
  routes.get("/api/history/timeline", &timeline);
  routes.get("/api/history/for-file", &for_file);
  routes.get("/api/history/commits-for-ref", &commits_for_ref);
  routes.put("/api/history/layout", &put_layout);
  routes.post("/api/history/commits", &post_commits);
}

}  // namespace rez::history

// Named outside the namespace, hence in full. These are the seven types the GET handlers take as
// their query; trace and the two writes take none.
REZ_QUERY_RECORD(rez::history::TimelineQuery);
REZ_QUERY_RECORD(rez::history::ForFileQuery);
REZ_QUERY_RECORD(rez::history::HistorySearchQuery);
REZ_QUERY_RECORD(rez::history::HistoryGraphQuery);
REZ_QUERY_RECORD(rez::history::HistoryNodeDetailQuery);
REZ_QUERY_RECORD(rez::history::HistoryNeighborsQuery);
REZ_QUERY_RECORD(rez::history::CommitsForRefQuery);
