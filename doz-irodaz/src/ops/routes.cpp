// The fifteen knowledge-graph routes under /v1/projects/:id.
#include <functional>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "log/log.hpp"
#include "node_edges_glue.hpp"
#include "ops/ops.hpp"
#include "server/stores.hpp"
#include "zid/agent_history/agent_history.hpp"
#include "zid/authored/authored.hpp"
#include "zid/pattern/pattern.hpp"
#include "zid/queries/queries.hpp"
#include "zid/search/search.hpp"
#include "zid/sql_graph/sql_graph.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"
#include "zid/store_ops/store_ops.hpp"

namespace rez::ops {

namespace {

using zavava_server::Answer;
using zavava_server::ApiError;
using zavava_server::Outcome;
using zavava_server::Request;
using zavava_server::Route;
using zavava_server::ZavavaState;
using StatePtr = std::shared_ptr<ZavavaState>;

// The two refusals have different sources: what body_value refuses (content type or JSON syntax)
// is passed on as it came, while valid JSON of the wrong shape becomes a bad_request with the
// record reader's message.
template <class R>
Outcome<R> routes_record(const Request& req) {
  auto v = zavava_server::body_value(req);
  if (!v) return fail_with(v.error());
  auto r = json::from_value<R>(*v);
  if (!r) return fail_with(ApiError::bad_request(r.error().message));
  return std::move(*r);
}

// The jobs can only fail with an ApiError, so the status, code and message are carried over here,
// the status narrowed to 16 bits.
ApiError routes_authored(const authored::GraphError& e) {
  return ApiError{static_cast<std::uint16_t>(e.status()), e.answer_code(), e.message};
}

// The op member of a store or history body.
Outcome<std::string> routes_op(const json::Value& body) {
  // A body that is not an object leaves o null, so an array, a missing op and an op that is not a
  // string all end in the same bad_request.
  const json::Object* o = body.get_object();
  const json::Value* op = o ? o->find("op") : nullptr;
  if (!op || !op->get_string()) return fail_with(ApiError::bad_request("'op' is required"));
  return *op->get_string();
}

// "epoch" on an answer about the graph; left out (and logged) when unreadable.
void routes_add_epoch(json::Object& o, ZavavaState& s, const std::string& id) {
  if (auto epoch = store_epoch(s, id)) {
    o.push_back("epoch", *epoch);
    return;
  } else {
    zavava_log::log("error", "the store epoch could not be read",
                    json::Object{{"scope", id}, {"error", epoch.error().message}});
  }
}

// Runs a route's work as a job on the project's store (its open failure
// answered as the store's error).
Answer routes_on_store(const StatePtr& s, const std::string& id,
                const std::function<Outcome<Answer>(sqlite_store::GraphStore&)>& work) {
  // The id and the work are captured by reference, which holds because run_job hands back the
  // finished Answer while this frame is still alive. The store is opened inside the job, not
  // before it.
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    auto store = zavava_server::read_store(*s, id);
    if (!store) return fail_with(store.error());
    return work(**store);
  });
}

// The node's answer from the store's connection.
Outcome<Answer> routes_node_read(sqlite::Conn& c, const std::string& id, const std::string& ref) {
  auto row = sqlite::get_node(c, ref);
  // There are two layers to test: a failed result is a read error (500, its text hidden by
  // render), while an empty row in a good result is a node that does not exist (404).
  if (!row) return fail_with(ApiError::internal(row.error().message));
  if (!*row) return fail_with(ApiError{404, "unknown_node", "no node '" + ref + "' in project '" + id + "'"});
  return zavava_server::json_answer(json::Value(json::Object{{"node", zavava_server::node_view(**row)}}));
}

Answer routes_get_node(const StatePtr& s, Request& req) {
  const std::string id = req.param("id"), ref = req.param("node_ref");
  return routes_on_store(s, id, [&](sqlite_store::GraphStore& store) -> Outcome<Answer> {
    // The answer is built inside the callback, where the connection is at hand; only the finished
    // answer leaves it.
    return store.with_conn([&](sqlite::Conn& c) { return routes_node_read(c, id, ref); });
  });
}

Answer routes_neighbours(const StatePtr& s, Request& req) {
  const std::string id = req.param("id"), ref = req.param("node_ref");
  auto q = neighbours_query(req.query);
  // The query string is checked before the job starts, so a bad dir or limit is answered without
  // opening the store.
  if (!q) return zavava_server::render(q.error());
  return routes_on_store(s, id, [&](sqlite_store::GraphStore& store) -> Outcome<Answer> {
    return store.with_conn([&](sqlite::Conn& c) -> Outcome<Answer> {
      // The centre node is read first, so an unknown ref answers 404 instead of an empty neighbour
      // list.
      auto row = sqlite::get_node(c, ref);
      if (!row) return fail_with(ApiError::internal(row.error().message));
      if (!*row) return fail_with(ApiError{404, "unknown_node", "no node '" + ref + "' in project '" + id + "'"});
      // One edge more than the limit is asked for, to learn whether there are more. With limit 200
      // it asks for 201: if 201 come back the last is cut and truncated is true, if 200 come back
      // the list is whole. neighbours_query caps the limit (10000 becomes 2000), so the +1 cannot
      // wrap.
      auto edges = neighbour_edges(c, ref, q->dir, q->rels, q->limit + 1);
      if (!edges) return fail_with(ApiError::internal(edges.error().message));
      const bool truncated = edges->size() > q->limit;
      if (truncated) edges->resize(q->limit);
      json::Array items;
      for (const auto& e : *edges) {
        // An edge from the node to itself counts as "out", and its far node is then the centre
        // node again.
        const bool out = e.edge.from == ref;
        const std::string& other = out ? e.edge.to : e.edge.from;
        auto far = sqlite::get_node(c, other);
        if (!far) return fail_with(ApiError::internal(far.error().message));
        json::Object item;
        item.push_back("edge", zavava_server::edge_view(e));
        item.push_back("direction", out ? "out" : "in");
        // An edge whose far node is not stored stays in the list, with a null node and dangling
        // set to true, so the list keeps one item per edge.
        item.push_back("node", *far ? zavava_server::node_view(**far) : json::Value());
        item.push_back("dangling", !*far);
        items.emplace_back(std::move(item));
      }
      json::Object o;
      o.push_back("node", zavava_server::node_view(**row));
      o.push_back("neighbours", json::Value(std::move(items)));
      o.push_back("truncated", truncated);
      return zavava_server::json_answer(json::Value(std::move(o)));
    });
  });
}

// An apply's body with nothing beside its operation and batch, read from
// the text straight into the batch: the large writes skip the JSON tree.
struct RoutesApplyBody {
  std::string op;
  model::Batch batch;
  static const json::Record<RoutesApplyBody>& json_record() {
    // The record is built on the first call and shared afterwards. Because unknown keys are
    // denied, a body with a third key beside op and batch fails to read here and takes the general
    // way.
    static const auto r = json::record<RoutesApplyBody>("ApplyBody", json::field("op", &RoutesApplyBody::op),
                                                        json::field("batch", &RoutesApplyBody::batch))
                              .deny_unknown();
    return r;
  }
};

// Every other body, and an apply body this does not read whole, goes the
// general way (one JSON value, then the operation), which gives the
// refusals.
std::optional<model::Batch> routes_apply_batch(const Request& req) {
  // An empty return is not an error, only "not read this way". routes_store then calls body_value,
  // which runs the same body_refusal again and gives the caller its message.
  if (zavava_server::body_refusal(req)) return std::nullopt;
  auto b = json::read<RoutesApplyBody>(req.body);
  // A body with another op is dropped here even when its batch was read; it is parsed again as a
  // JSON value.
  if (!b || b->op != "apply") return std::nullopt;
  return std::move(b->batch);
}

Answer routes_store(const StatePtr& s, Request& req) {
  std::optional<model::Batch> batch = routes_apply_batch(req);
  // These two are placeholders for the fast path: once a batch has been read, the body stays null
  // and the op stays "apply", and the job looks at neither. On the general way both are filled
  // before the job starts.
  Outcome<json::Value> body = json::Value();
  Outcome<std::string> op = std::string("apply");
  if (!batch) {
    body = zavava_server::body_value(req);
    if (!body) return zavava_server::render(body.error());
    op = routes_op(*body);
    if (!op) return zavava_server::render(op.error());
  }
  const std::string id = req.param("id");
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    auto store = zavava_server::opened_store(*s, id);
    if (!store) return fail_with(store.error());
    // Whether batch is set picks the path. An "apply" that came the general way still has no batch
    // here, so it runs through run_store_op with its JSON body.
    auto r = batch ? store_ops::run_apply(**store, *batch) : store_ops::run_store_op(**store, *op, *body);
    if (!r) return fail_with(ApiError{r.error().status, r.error().code, r.error().message});
    Answer a{200, "application/json", {}, {}};
    // The operation's result is already JSON text, so it is wrapped by hand instead of being
    // parsed and written again. The wrapper adds 11 characters, 10 for the opening and 1 for the
    // closing brace, so the 12 reserved avoid a second allocation.
    a.body.reserve(r->size() + 12);
    a.body += "{\"result\":";
    a.body += *r;
    a.body += "}";
    return a;
  });
}

Answer routes_replay(const StatePtr& s, Request& req) {
  const std::string id = req.param("id");
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    auto store = zavava_server::store_for_write(*s, id);
    if (!store) return fail_with(store.error());
    auto r = zavava_server::replay_files(*s, id, **store);
    if (!r) return fail_with(r.error());
    // A successful replay may still carry no report; that is answered as a null "replay" with
    // status 200, not as an error.
    return zavava_server::json_answer(json::Value(json::Object{{"replay", *r ? json::to_value(**r) : json::Value()}}));
  });
}

// The four authored writes: actor first, then the scope, then the write.
template <class Body, class Write, class Shape>
Answer routes_authored_write(const StatePtr& s, Request& req, Write write, Shape shape) {
  // Body must have an actor member. Write takes the open store, the files directory and the body,
  // and its error must be one routes_authored can convert; Shape turns its value into the JSON
  // answer.
  auto body = routes_record<Body>(req);
  if (!body) return zavava_server::render(body.error());
  const std::string id = req.param("id");
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    // The actor is checked before the store is opened for writing, so a refused actor leaves the
    // store and the files directory untouched.
    if (auto actor = authored::check_actor(body->actor); !actor) return fail_with(routes_authored(actor.error()));
    auto store = zavava_server::store_for_write(*s, id);
    if (!store) return fail_with(store.error());
    auto dir = zavava_server::files_dir(*s, id);
    if (!dir) return fail_with(dir.error());
    auto r = write(**store, *dir, *body);
    if (!r) return fail_with(routes_authored(r.error()));
    return zavava_server::json_answer(shape(*r));
  });
}

// Setting and removing a node both answer through this, so a removal also returns a node under
// "node".
json::Value routes_node_answer(const sqlite::StoredNode& n) {
  return json::Value(json::Object{{"node", zavava_server::node_view(n)}});
}

// Linking and unlinking share this shape. The "dangling" list is there even when it is empty, so a
// client need not test for the key.
json::Value routes_link_answer(const authored::LinkOutcome& o) {
  json::Array d;
  for (const auto& e : o.dangling) d.emplace_back(e);
  return json::Value(json::Object{
      {"edge", zavava_server::edge_view(o.edge)}, {"dangling", json::Value(std::move(d))}, {"changed", o.changed}});
}

Answer routes_ingest(const StatePtr& s, Request& req) {
  auto body = routes_record<agent_history::Ingest>(req);
  if (!body) return zavava_server::render(body.error());
  const std::string id = req.param("id");
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    auto store = zavava_server::store_for_write(*s, id);
    if (!store) return fail_with(store.error());
    auto r = agent_history::ingest(**store, *body);
    // The ingest error says itself whose fault it was: the caller's gives a 400 with the message,
    // the rest a 500 whose message render keeps in the log.
    if (!r) return fail_with(r.error().callers_fault ? ApiError::bad_request(r.error().message)
                                                     : ApiError::internal(r.error().message));
    // Both sides carry the same prefix, so this holds exactly when source is "zuzaro". The indexes
    // are ensured only after the ingest has succeeded, and a failure here turns the whole answer
    // into a 500.
    if ("scan:" + body->source == "scan:zuzaro") {
      auto ix = (*store)->with_conn([](sqlite::Conn& c) { return agent_history::ensure_indexes(c); });
      if (!ix) return fail_with(ApiError::internal("history indexes: " + ix.error().message));
    }
    json::Object o;
    o.push_back("ingest", json::to_value(*r));
    // The epoch is added after the ingest, and failing to read it does not undo or fail the
    // answer.
    routes_add_epoch(o, *s, id);
    return zavava_server::json_answer(json::Value(std::move(o)));
  });
}

Answer routes_history(const StatePtr& s, Request& req) {
  auto body = zavava_server::body_value(req);
  if (!body) return zavava_server::render(body.error());
  auto op = routes_op(*body);
  if (!op) return zavava_server::render(op.error());
  const std::string id = req.param("id");
  // The op is checked before the scope, so a body without an op gets that refusal first, even
  // under a wrong project.
  if (id != zavava_server::kMachineScope)
    return zavava_server::render(ApiError::bad_request(
        "the history questions are asked of the machine scope: use the project '@machine'"));
  return routes_on_store(s, id, [&](sqlite_store::GraphStore& store) -> Outcome<Answer> {
    auto r = agent_history::ask(store, *op, *body);
    if (!r) {
      const std::string& t = r.error().message;
      // The status is chosen from the wording of the message. A text such as "scope: ..." or one
      // containing "needs " gives a 400 and reaches the caller; other texts give a 500 and are
      // hidden by render. Rewording those messages in agent_history therefore changes the status
      // unless this test changes with them.
      const bool callers = t.starts_with("no such history") || t.find("needs ") != std::string::npos ||
                           t.starts_with("scope:");
      return fail_with(callers ? ApiError::bad_request(t) : ApiError::internal(t));
    }
    json::Object o;
    o.push_back("result", std::move(*r));
    routes_add_epoch(o, *s, id);
    return zavava_server::json_answer(json::Value(std::move(o)));
  });
}

Answer routes_query(const StatePtr& s, Request& req) {
  auto body = routes_record<queries::QueryReq>(req);
  if (!body) return zavava_server::render(body.error());
  const std::string id = req.param("id");
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    // Both branches below fail with the same error type, so one conversion serves the pattern run
    // and the named query.
    auto coded = [](const queries::QueryError& e) {
      return ApiError{static_cast<std::uint16_t>(e.status()), e.code(), e.message};
    };
    // A name made only of blanks counts as not given, so a pattern beside the name "  " is
    // accepted. The test comes before the store is opened.
    if (body->pattern && text::trim(body->name).size() > 0)
      return fail_with(ApiError::bad_request("give either a 'pattern' or a 'name', not both"));
    auto store = zavava_server::read_store(*s, id);
    if (!store) return fail_with(store.error());
    if (body->pattern) {
      auto r = pattern::run(**store, *body, 20000, std::chrono::seconds(3));
      if (!r) return fail_with(coded(r.error()));
      return zavava_server::record_answer(*r);
    }
    // Reached only without a pattern; a body that has neither pattern nor name also lands here,
    // and run_named has to judge the empty name.
    auto r = queries::run_named(**store, *body, 100000);
    if (!r) return fail_with(coded(r.error()));
    return zavava_server::record_answer(*r);
  });
}

Answer routes_search(const StatePtr& s, Request& req) {
  auto body = routes_record<search::SearchRequest>(req);
  if (!body) return zavava_server::render(body.error());
  // A query of blanks is refused before the job, with a code of its own that a client can tell
  // from bad_request.
  if (text::trim(body->q).empty())
    return zavava_server::render(
        ApiError{400, "empty_query", "type something to search: the knowledge graph needs a query"});
  const std::string id = req.param("id");
  return routes_on_store(s, id, [&](sqlite_store::GraphStore& store) -> Outcome<Answer> {
    search::Reader reader(store);
    auto r = search::run(store, reader, *body, std::nullopt);
    // The reader keeps its failures instead of returning them, so it is asked before r is looked
    // at. Otherwise a result made from failed reads could go out as a good answer.
    if (auto kept = reader.take_error()) return fail_with(ApiError::internal(*kept));
    if (!r) return fail_with(ApiError::internal(r.error().message));
    return zavava_server::record_answer(*r);
  });
}

Answer routes_walk(const StatePtr& s, Request& req) {
  auto body = routes_record<WalkBody>(req);
  if (!body) return zavava_server::render(body.error());
  // The body is moved into the plan and must not be used after this; a plan that breaks the bounds
  // is answered without a job.
  auto plan = shape_walk(std::move(*body));
  if (!plan) return zavava_server::render(plan.error());
  const std::string id = req.param("id");
  return routes_on_store(s, id, [&](sqlite_store::GraphStore& store) -> Outcome<Answer> {
    // The set drops relations that were named twice.
    const std::set<std::string> rels(plan->rels.begin(), plan->rels.end());
    auto r = sql_graph::walk(store, plan->seeds, plan->out, rels, plan->depth, plan->cap, plan->include_inferred,
                             plan->include_ambiguous);
    if (!r) return fail_with(ApiError::internal(r.error().message));
    return zavava_server::record_answer(*r);
  });
}

Answer routes_subgraph(const StatePtr& s, Request& req) {
  auto body = routes_record<SubgraphBody>(req);
  if (!body) return zavava_server::render(body.error());
  // As with the walk, the defaults and bounds are settled here, so the job gets a plan with its
  // lens, depth, limit and direction filled in.
  auto plan = shape_subgraph(std::move(*body));
  if (!plan) return zavava_server::render(plan.error());
  const std::string id = req.param("id");
  return routes_on_store(s, id, [&](sqlite_store::GraphStore& store) -> Outcome<Answer> {
    auto r = sql_graph::subgraph(store, *plan);
    if (!r) return fail_with(ApiError::internal(r.error().message));
    return zavava_server::record_answer(*r);
  });
}

Answer routes_kg_node(const StatePtr& s, Request& req) {
  auto body = zavava_server::body_value(req);
  if (!body) return zavava_server::render(body.error());
  // Two ids are in play: this one, from the body, names the node, while the id from the path names
  // the project.
  auto node_id = store_ops::required_field<std::string>(*body, "id");
  if (!node_id) return zavava_server::render(ApiError::bad_request(node_id.error().message));
  const std::string id = req.param("id");
  return routes_on_store(s, id, [&](sqlite_store::GraphStore& store) -> Outcome<Answer> {
    auto node = sqlite_store::node(store, *node_id);
    if (!node) return fail_with(ApiError::internal(node.error().message));
    if (!*node) return fail_with(ApiError{404, "unknown_node", "no such kg node: " + *node_id});
    auto chunks = store.chunks_of(*node_id);
    if (!chunks) return fail_with(ApiError::internal(chunks.error().message));
    search::Reader reader(store);
    json::Array items;
    for (const auto& n : reader.neighbors({*node_id}, 1, sql_graph::NeighbourFilter{}, 200)) {
      auto row = reader.node(n.id);
      // A neighbour whose row cannot be had is skipped, not reported as dangling. If the cause was
      // a read failure, the check after the loop picks it up.
      if (!row) continue;
      for (const auto& via : n.vias) {
        // The cap counts items, not neighbours, because a neighbour yields one item for each
        // relation that links it. With two relations each, the list is full after 100 neighbours.
        if (items.size() >= 200) break;
        json::Object item;
        item.push_back("rel", via.rel);
        item.push_back("dir", via.out ? "out" : "in");
        item.push_back("node", json::to_value(*row));
        items.emplace_back(std::move(item));
      }
      // The break above leaves only the inner loop, so the outer loop needs its own test to stop
      // reading more rows.
      if (items.size() >= 200) break;
    }
    // Neither the neighbour list nor the row reads return their errors, so this check must stay
    // after the loop and before the answer is built.
    if (auto kept = reader.take_error()) return fail_with(ApiError::internal(*kept));
    json::Object o;
    o.push_back("node", json::to_value(**node));
    o.push_back("chunks", json::to_value(*chunks));
    o.push_back("neighbors", json::Value(std::move(items)));
    return zavava_server::json_answer(json::Value(std::move(o)));
  });
}

}  // namespace

// The names after the colons must match what the handlers pass to param: a misspelt one gives an
// empty string there, not an error. match_route compares the number of segments first, so
// nodes/:node_ref does not catch the longer neighbours path.
std::vector<Route> routes() {
  const std::string p = "/v1/projects/:id/";
  std::vector<Route> out;
  out.push_back({"GET", p + "nodes/:node_ref", &routes_get_node});
  out.push_back({"GET", p + "nodes/:node_ref/neighbours", &routes_neighbours});
  out.push_back({"POST", p + "store", &routes_store});
  out.push_back({"POST", p + "kg/search", &routes_search});
  out.push_back({"POST", p + "kg/walk", &routes_walk});
  out.push_back({"POST", p + "kg/subgraph", &routes_subgraph});
  out.push_back({"POST", p + "kg/node", &routes_kg_node});
  out.push_back({"POST", p + "graph/query", &routes_query});
  // The small lambdas bind the body type, the write and the answer shape, so the checks and their
  // order live once in routes_authored_write.
  out.push_back({"POST", p + "graph/node", [](const StatePtr& s, Request& r) {
                   return routes_authored_write<authored::NodeSet>(
                       s, r, [](auto& st, const auto& dir, const auto& b) { return authored::set_node(st, dir, b); },
                       &routes_node_answer);
                 }});
  out.push_back({"POST", p + "graph/node/remove", [](const StatePtr& s, Request& r) {
                   return routes_authored_write<authored::NodeRemove>(
                       s, r, [](auto& st, const auto& dir, const auto& b) { return authored::remove_node(st, dir, b); },
                       &routes_node_answer);
                 }});
  out.push_back({"POST", p + "graph/link", [](const StatePtr& s, Request& r) {
                   return routes_authored_write<authored::LinkSet>(
                       s, r, [](auto& st, const auto& dir, const auto& b) { return authored::link(st, dir, b); },
                       &routes_link_answer);
                 }});
  out.push_back({"POST", p + "graph/unlink", [](const StatePtr& s, Request& r) {
                   return routes_authored_write<authored::Unlink>(
                       s, r, [](auto& st, const auto& dir, const auto& b) { return authored::unlink(st, dir, b); },
                       &routes_link_answer);
                 }});
  out.push_back({"POST", p + "graph/replay", &routes_replay});
  out.push_back({"POST", p + "graph/ingest", &routes_ingest});
  out.push_back({"POST", p + "history", &routes_history});
  return out;
}

}  // namespace rez::ops
