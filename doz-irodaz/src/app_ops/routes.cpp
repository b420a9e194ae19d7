// The application-graph routes under /v1/projects/:id/app.
#include <initializer_list>

#include "app_ops/app_ops.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "ops/ops.hpp"
#include "server/stores.hpp"
#include "zid/app_generations/app_generations.hpp"
#include "zid/app_graph/app_graph.hpp"
#include "zid/authored/authored.hpp"

namespace rez::app_ops {

namespace {

using zavava_server::Answer;
using zavava_server::ApiError;
using zavava_server::Outcome;
using zavava_server::Request;
using zavava_server::Route;
using zavava_server::ZavavaState;
using StatePtr = std::shared_ptr<ZavavaState>;

// A store error's status held to 100..500: below 100 is 400, 500 and more
// is 500 internal.
ApiError routes_clamped(const app_graph::ApiError& e) {
  // After this check and the one below, the status lies in 100..499, so the cast to sixteen bits
  // loses nothing. A 404 keeps its status, code and message; a 0 becomes 400 with its own code and
  // message kept.
  if (e.status >= 500) return ApiError::internal(e.message);
  return ApiError{static_cast<std::uint16_t>(e.status < 100 ? 400 : e.status), e.code, e.message};
}

// The write frame: actor, machine scope, project folder, store, then the
// write under the store's lock.
template <class F>
Outcome<json::Value> routes_write(ZavavaState& s, const std::string& id, const std::optional<std::string>& actor,
                                  F&& write) {
  // An absent actor passes here: a generation may come without one, and for the edits the store's
  // own write refuses it. A given actor is checked before the scope and the store, so a malformed
  // one is reported even when the project has no database.
  if (actor) {
    auto ok = authored::check_actor(actor);
    if (!ok) return fail_with(ApiError{400, ok.error().code, ok.error().message});
  }
  // Refused before store_for_write is reached, so that an application write sent to the machine
  // scope leaves no machine database behind.
  if (id == zavava_server::kMachineScope)
    return fail_with(ApiError::bad_request("an Application lives in a project: the machine scope has none"));
  auto store = zavava_server::store_for_write(s, id);
  if (!store) return fail_with(store.error());
  auto r = (*store)->with_conn([&](sqlite::Conn& c) { return write(c); });
  // Errors of opening the store pass on as they are above; those that come out of the connection
  // carry the store's own status numbers and need the clamp.
  if (!r) return fail_with(routes_clamped(r.error()));
  return std::move(*r);
}

// The read frame: the project's store (none made), the view under its lock.
template <class F>
Outcome<json::Value> routes_read(ZavavaState& s, const std::string& id, F&& view) {
  // No actor or scope is checked for a read. A project without a database is refused by read_store
  // itself, and the view is then not called.
  auto store = zavava_server::read_store(s, id);
  if (!store) return fail_with(store.error());
  auto r = (*store)->with_conn([&](sqlite::Conn& c) { return view(c); });
  if (!r) return fail_with(routes_clamped(r.error()));
  return std::move(*r);
}

// Reads the raw body itself instead of going through body_value as the edits do, which is why a
// generation is accepted whatever content type it is sent with. The body error has to be looked at
// first, since the body is of no use when there is one.
Answer routes_put_generation(const StatePtr& s, Request& req) {
  if (req.body_error) return zavava_server::render(ApiError::bad_request(*req.body_error));
  auto in = json::read<app_graph::GenerationInput>(req.body);
  if (!in) return zavava_server::render(ApiError::bad_request("the body is not a generation: " + in.error().text()));
  // A blank actor counts as none, where the edits would refuse it. Resetting it before the length
  // check also means that 200 blanks are read as absent and not as too long.
  if (in->actor && text::trim(*in->actor).empty()) in->actor.reset();
  if (in->actor && in->actor->size() > 120)
    return zavava_server::render(ApiError::bad_request("actor is at most 120 characters"));
  const std::string id = req.param("id");
  // The job borrows the input and the id by reference, so it has to be over before this function
  // returns.
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    auto r = routes_write(*s, id, in->actor, [&](sqlite::Conn& c) -> app_graph::Answer<json::Value> {
      auto w = app_graph::write_generation(c, *in);
      if (!w) return fail_with(std::move(w.error()));
      // The answer is built from the written pair while the connection is still held.
      return app_graph::write_answer(w->first, w->second);
    });
    if (!r) return fail_with(r.error());
    return zavava_server::json_answer(*r);
  });
}

// The query string's value kinds: signed and unsigned 64-bit decimals (a
// leading '+', and '-' for the signed) and the switch "true" / "false".
Outcome<std::optional<std::int64_t>> routes_signed(std::string_view key, const std::optional<std::string>& value) {
  // Absent and empty differ: without the key the result is a success holding no number, while
  // "generation=" reaches the digit loop with nothing in it and is refused.
  if (!value) return std::optional<std::int64_t>();
  std::string_view t = *value;
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  bool ok = !t.empty();
  std::uint64_t v = 0;
  // The magnitude may be one larger below zero: -9223372036854775808 is a valid value,
  // +9223372036854775808 is not.
  const std::uint64_t most = negative ? 9223372036854775808ull : 9223372036854775807ull;
  for (char ch : t) {
    // Tests v * 10 + digit against the limit before computing it, so v cannot wrap. For a positive
    // value with v at 922337203685477580, a 7 gives (most - 7) / 10 = 922337203685477580 and
    // passes, while an 8 gives 922337203685477579 and is refused.
    if (ch < '0' || ch > '9' || v > (most - static_cast<std::uint64_t>(ch - '0')) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (!ok) return fail_with(ops::bad_query(std::string(key) + ": invalid digit found in string"));
  // The negation is done in unsigned arithmetic, where it cannot overflow: 3 becomes 2^64 - 3 and
  // is cast to -3, and a magnitude of 2^63 comes out as the smallest signed value, which negating
  // a signed number could not reach.
  return std::optional<std::int64_t>(negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v));
}

// Same reading as routes_signed without the minus: in "-1" the sign is left in place and fails as
// a character that is not a digit. "+5" reads as 5, and 18446744073709551615 is the largest value
// taken.
Outcome<std::optional<std::uint64_t>> routes_unsigned(std::string_view key, const std::optional<std::string>& value) {
  if (!value) return std::optional<std::uint64_t>();
  std::string_view t = *value;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  bool ok = !t.empty();
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9' || v > (~0ull - static_cast<std::uint64_t>(ch - '0')) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (!ok) return fail_with(ops::bad_query(std::string(key) + ": invalid digit found in string"));
  return std::optional<std::uint64_t>(v);
}

// The spelling is exact: "True", "1", "yes" and an empty value are refused rather than read as a
// guess.
Outcome<std::optional<bool>> routes_switch(std::string_view key, const std::optional<std::string>& value) {
  if (!value) return std::optional<bool>();
  if (*value == "true") return std::optional<bool>(true);
  if (*value == "false") return std::optional<bool>(false);
  return fail_with(ops::bad_query(std::string(key) + ": provided string was not `true` or `false`"));
}

// GenerationQuery: `generation`, a signed 64-bit integer, or the current one.
Outcome<std::optional<std::int64_t>> routes_generation_query(std::string_view query) {
  auto fields = ops::query_fields(query, {"generation"});
  if (!fields) return fail_with(fields.error());
  return routes_signed("generation", (*fields)[0]);
}

Outcome<app_graph::NodesQuery> routes_nodes_query(std::string_view query) {
  // The fields come back in the order of this list and are picked by position below, so a key put
  // in the middle shifts the numbers after it: "limit" is 10 and "offset" 11.
  auto f = ops::query_fields(query, {"generation", "type", "q", "layer", "complexity", "sourceProject", "filePath",
                                     "pathPrefix", "source", "includeRetired", "limit", "offset"});
  if (!f) return fail_with(f.error());
  app_graph::NodesQuery q;
  // The first value that does not read decides the error, in the order generation, includeRetired,
  // limit, offset.
  auto g = routes_signed("generation", (*f)[0]);
  if (!g) return fail_with(g.error());
  q.generation = *g;
  // The text filters are handed on as given. Their values are judged by list_nodes, so "type=File"
  // ends as a bad_request from the view and not as a bad_query from here.
  q.type = (*f)[1];
  q.q = (*f)[2];
  q.layer = (*f)[3];
  q.complexity = (*f)[4];
  q.source_project = (*f)[5];
  q.file_path = (*f)[6];
  q.path_prefix = (*f)[7];
  q.source = (*f)[8];
  auto retired = routes_switch("includeRetired", (*f)[9]);
  if (!retired) return fail_with(retired.error());
  q.include_retired = *retired;
  auto limit = routes_unsigned("limit", (*f)[10]);
  if (!limit) return fail_with(limit.error());
  q.limit = *limit;
  auto offset = routes_unsigned("offset", (*f)[11]);
  if (!offset) return fail_with(offset.error());
  q.offset = *offset;
  return q;
}

Outcome<app_graph::NeighboursQuery> routes_node_query(std::string_view query) {
  auto f = ops::query_fields(query, {"generation", "hops", "limit", "dir"});
  if (!f) return fail_with(f.error());
  app_graph::NeighboursQuery q;
  auto g = routes_signed("generation", (*f)[0]);
  if (!g) return fail_with(g.error());
  q.generation = *g;
  auto hops = routes_unsigned("hops", (*f)[1]);
  if (!hops) return fail_with(hops.error());
  q.hops = *hops;
  auto limit = routes_unsigned("limit", (*f)[2]);
  if (!limit) return fail_with(limit.error());
  q.limit = *limit;
  // The direction stays text here; a value such as "IN" is refused later, by the view.
  q.dir = (*f)[3];
  return q;
}

// MapQuery: `parent` is the level to open, `reveal` a node to show.
Outcome<app_graph::MapQuery> routes_map_query(std::string_view query) {
  auto f = ops::query_fields(query, {"generation", "parent", "reveal", "limit"});
  if (!f) return fail_with(f.error());
  app_graph::MapQuery q;
  auto g = routes_signed("generation", (*f)[0]);
  if (!g) return fail_with(g.error());
  q.generation = *g;
  // The record names its members differently from the query: "parent" fills path and "reveal"
  // fills node.
  q.path = (*f)[1];
  q.node = (*f)[2];
  auto limit = routes_unsigned("limit", (*f)[3]);
  if (!limit) return fail_with(limit.error());
  q.limit = *limit;
  return q;
}

// A read whose input was read from the request first.
template <class In, class View>
Answer routes_view(const StatePtr& s, Request& req, Outcome<In> in, View view) {
  // Input that did not read is answered before a job is started or a store looked for, so a
  // malformed query on a project without a database is a 400 and not a 404.
  if (!in) return zavava_server::render(in.error());
  const std::string id = req.param("id");
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    auto r = routes_read(*s, id, [&](sqlite::Conn& c) { return view(c, *in); });
    if (!r) return fail_with(r.error());
    return zavava_server::json_answer(*r);
  });
}

Answer routes_focus(const StatePtr& s, Request& req) {
  auto v = zavava_server::body_value(req);
  if (!v) return zavava_server::render(v.error());
  // body_value has already settled the content type and the JSON itself; what can fail here is the
  // shape of the record. The rest is the same read frame as for a query, with the record as its
  // input.
  auto body = json::from_value<app_graph::FocusQuery>(*v);
  if (!body) return zavava_server::render(ApiError::bad_request(body.error().message));
  return routes_view(s, req, Outcome<app_graph::FocusQuery>(std::move(*body)), &app_graph::focus_view);
}

// A read of one generation: overview or layers.
template <class View>
Answer routes_generation_view(const StatePtr& s, Request& req, View view) {
  // An empty number is passed on to the view as it is, and the view takes that as the current
  // generation.
  auto asked = routes_generation_query(req.query);
  if (!asked) return zavava_server::render(asked.error());
  const std::string id = req.param("id");
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    auto r = routes_read(*s, id, [&](sqlite::Conn& c) { return view(c, *asked); });
    if (!r) return fail_with(r.error());
    return zavava_server::json_answer(*r);
  });
}

// The three edits: the body as JSON, then its record; the actor is required
// by the store, the answer the one member `key`.
template <class Body, class Edit>
Answer routes_edit(const StatePtr& s, Request& req, std::string_view key, Edit edit) {
  auto v = zavava_server::body_value(req);
  if (!v) return zavava_server::render(v.error());
  auto body = json::from_value<Body>(*v);
  if (!body) return zavava_server::render(ApiError::bad_request(body.error().message));
  const std::string id = req.param("id");
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    // The body is read as its record before the actor is judged, so an edit without both its id
    // and its actor is told about the id.
    auto r = routes_write(*s, id, body->actor, [&](sqlite::Conn& c) -> app_graph::Answer<json::Value> {
      auto w = edit(c, *body);
      if (!w) return fail_with(std::move(w.error()));
      return json::Value(json::Object{{std::string(key), json::to_value(*w)}});
    });
    if (!r) return fail_with(r.error());
    return zavava_server::json_answer(*r);
  });
}

// The query string is not looked at: "?generation=9" still lists the generations instead of being
// refused.
Answer routes_generations(const StatePtr& s, Request& req) {
  const std::string id = req.param("id");
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    auto r = routes_read(*s, id, [](sqlite::Conn& c) { return app_generations::list_generations(c); });
    if (!r) return fail_with(r.error());
    return zavava_server::json_answer(*r);
  });
}

using GenerationView = app_graph::Answer<json::Value> (*)(sqlite::Conn&, std::optional<std::int64_t>);

}  // namespace

std::vector<Route> routes() {
  const std::string p = "/v1/projects/:id/app";
  std::vector<Route> out;
  out.push_back({"GET", p, [](const StatePtr& s, Request& r) {
                   return routes_generation_view(s, r, &app_graph::overview);
                 }});
  out.push_back({"POST", p + "/generation", &routes_put_generation});
  out.push_back({"GET", p + "/generations", &routes_generations});
  out.push_back({"GET", p + "/nodes", [](const StatePtr& s, Request& r) {
                   return routes_view(s, r, routes_nodes_query(r.query), &app_graph::list_nodes);
                 }});
  out.push_back({"GET", p + "/nodes/:node_ref", [](const StatePtr& s, Request& r) {
                   // The view below holds this string by reference; it lives in the handler until
                   // routes_view has returned the answer.
                   const std::string node = r.param("node_ref");
                   return routes_view(s, r, routes_node_query(r.query),
                                      [&](sqlite::Conn& c, const app_graph::NeighboursQuery& q) {
                                        return app_graph::node_view(c, node, q);
                                      });
                 }});
  // The four views share one signature, so a table of path and function pointer serves them. The
  // handler copies the pointer, because the loop's variables are gone by the time a request comes.
  for (const auto& [path, view] : std::initializer_list<std::pair<std::string_view, GenerationView>>{
           {"/layers", &app_graph::layers_view},
           {"/features", &app_graph::features_view},
           {"/flows", &app_graph::flows_view},
           {"/tour", &app_graph::tour_view}})
    out.push_back({"GET", p + std::string(path), [view](const StatePtr& s, Request& r) {
                     return routes_generation_view(s, r, view);
                   }});
  out.push_back({"GET", p + "/map", [](const StatePtr& s, Request& r) {
                   return routes_view(s, r, routes_map_query(r.query), &app_graph::map_view);
                 }});
  out.push_back({"POST", p + "/focus", &routes_focus});
  out.push_back({"POST", p + "/node", [](const StatePtr& s, Request& r) {
                   return routes_edit<app_graph::NodePut>(s, r, "node", &app_graph::set_node);
                 }});
  out.push_back({"POST", p + "/node/remove", [](const StatePtr& s, Request& r) {
                   return routes_edit<app_graph::NodeRemove>(s, r, "removed", &app_graph::remove_node);
                 }});
  out.push_back({"POST", p + "/edge", [](const StatePtr& s, Request& r) {
                   return routes_edit<app_graph::EdgePut>(s, r, "edge", &app_graph::set_edge);
                 }});
  return out;
}

}  // namespace rez::app_ops
