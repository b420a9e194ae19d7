// rezdev graph ROOT SCOPE OP: opens the graph database of SCOPE under ROOT
// (a project id: ROOT/.rez/index/<id>/graph.sqlite with the graph files in
// ROOT/<id>/.rez/graph; @machine: ROOT/.rez/machine.sqlite and
// ROOT/.rez/graph-machine), runs OP with the JSON on stdin, prints the
// answer and closes. A coded failure prints "<status> <code>: <message>".
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <type_traits>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "zid/agent_history/agent_history.hpp"
#include "zid/app_graph/app_graph.hpp"
#include "zid/authored/authored.hpp"
#include "zid/pattern/pattern.hpp"
#include "zid/queries/queries.hpp"
#include "zid/search/search.hpp"
#include "zid/sql_graph/sql_graph.hpp"
#include "zid/graph_files/graph_files.hpp"
#include "zid/replay/replay.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"
#include "zid/store_ops/store_ops.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rez;

// Carries out one graph operation per call: run_graph turns the root and scope into paths, reads
// the JSON body, opens the database and picks the branch for the operation's name. Each branch
// reads its own request type, hands it to the library that does the work, and prints one line of
// JSON or a failure. Authored edits and replay work with the graph files as well as the database;
// the other operations are given only the database.
struct GraphPlace {
  fs::path db, files;
  // scope is the kind of database, "machine" or "project", handed to the open call. id is the
  // scope argument as typed, so it is "@machine" for the machine database.
  std::string scope, id;
};

// Only the exact text "@machine" selects the machine database; every other scope is taken as a
// project id and becomes part of both paths. The braces fill the members in declaration order, so
// reordering GraphPlace would mix them up.
GraphPlace graph_place(const fs::path& root, const std::string& scope) {
  if (scope == "@machine") return {root / ".rez" / "machine.sqlite", root / ".rez" / "graph-machine", "machine", scope};
  return {root / ".rez" / "index" / scope / "graph.sqlite", graph_files::graph_dir(root / scope), "project", scope};
}

// Returns the exit code 0 so that a branch can end with a single return.
int graph_print(const json::Value& v) {
  std::cout << json::write(v) << "\n";
  return 0;
}

// Produces lines such as "403 locked: node task:t1 is locked: ...", with the status first and the
// code before the colon.
int graph_coded(const authored::GraphError& e) {
  return rezdev::fail(std::to_string(e.status()) + " " + std::string(e.answer_code()) + ": " + e.message);
}

// Empty input is read as {}, so an operation can be run without a body and the request type
// decides what is missing. The error is bare text; callers put the 400 in front.
template <class Body>
Result<Body> graph_body(const std::string& input) {
  auto b = json::read<Body>(input.empty() ? std::string("{}") : input);
  if (!b) return fail_with(b.error().text());
  return *b;
}

// The store operations exactly as the code-graph service runs them.
int graph_store_op(sqlite_store::GraphStore& s, const json::Value& req) {
  const json::Object* o = req.get_object();
  // Each lookup passes a null on to the next, so an array, an object without 'op' and an 'op' that
  // is not a string all end in the same refusal.
  const json::Value* op = o ? o->find("op") : nullptr;
  const std::string* name = op ? op->get_string() : nullptr;
  if (!name) return rezdev::fail("400 bad_request: 'op' is required");
  auto r = store_ops::run_store_op(s, *name, req);
  if (!r) return rezdev::fail(std::to_string(r.error().status) + " " + std::string(r.error().code) + ": " + r.error().message);
  // The answer is streamed as it stands, without passing through graph_print.
  std::cout << *r << "\n";
  return 0;
}

int run_graph(const rezdev::Args& a) {
  if (a.size() < 3) return rezdev::fail("usage: rezdev graph ROOT SCOPE OP");
  const GraphPlace place = graph_place(a[0], a[1]);
  const std::string& op = a[2];
  // "open" takes no body, so it must not wait for stdin. For the others the text is kept as a
  // string, which lets a branch parse it more than once.
  const std::string input = op == "open" ? std::string() : rezdev::read_stdin();
  auto opened = sqlite::open(place.db, place.scope);
  if (!opened) return rezdev::fail(opened.error().message);
  // Copied out now because the next statement moves the opened database into the store, and "open"
  // still has to report this path.
  const std::optional<fs::path> moved = opened->moved_to();
  auto store = sqlite_store::from_opened(std::move(*opened), place.db, place.id);
  if (!store) return rezdev::fail(store.error().message);
  // The store lives until the function returns, so this reference holds in every branch below.
  sqlite_store::GraphStore& s = **store;
  if (op == "open") {
    json::Object o;
    // A null movedTo means the database was opened in place; a path says where a damaged file was
    // put.
    o.push_back("movedTo", moved ? json::Value(moved->string()) : json::Value());
    return graph_print(json::Value(std::move(o)));
  }
  if (op == "store") {
    // Parsed directly, without the {} that graph_body puts in for empty input, because a store
    // request must at least name its 'op'.
    auto req = json::parse(input);
    if (!req) return rezdev::fail("400 bad_request: " + req.error().message);
    return graph_store_op(s, *req);
  }
  if (op == "node-set" || op == "node-remove") {
    // Result needs a value to start with, and this error is only a placeholder: both branches
    // either return early or assign r before it is read.
    Result<sqlite::StoredNode, authored::GraphError> r = fail_with(authored::GraphError::internal(""));
    if (op == "node-set") {
      auto b = graph_body<authored::NodeSet>(input);
      if (!b) return rezdev::fail("400 bad_request: " + b.error().message);
      // Takes the store and the files directory together, since an authored edit is kept in both;
      // replay rebuilds the database from those files.
      r = authored::set_node(s, place.files, *b);
    } else {
      auto b = graph_body<authored::NodeRemove>(input);
      if (!b) return rezdev::fail("400 bad_request: " + b.error().message);
      r = authored::remove_node(s, place.files, *b);
    }
    if (!r) return graph_coded(r.error());
    return graph_print(authored::stored_node_json(*r));
  }
  if (op == "link" || op == "unlink") {
    // A placeholder as in node-set: whichever of link and unlink runs replaces it before it is
    // looked at.
    Result<authored::LinkOutcome, authored::GraphError> r = fail_with(authored::GraphError::internal(""));
    if (op == "link") {
      auto b = graph_body<authored::LinkSet>(input);
      if (!b) return rezdev::fail("400 bad_request: " + b.error().message);
      r = authored::link(s, place.files, *b);
    } else {
      auto b = graph_body<authored::Unlink>(input);
      if (!b) return rezdev::fail("400 bad_request: " + b.error().message);
      r = authored::unlink(s, place.files, *b);
    }
    if (!r) return graph_coded(r.error());
    return graph_print(authored::link_outcome_json(*r));
  }
  if (op == "query") {
    auto req = graph_body<queries::QueryReq>(input);
    if (!req) return rezdev::fail("400 bad_request: " + req.error().message);
    // Query errors have a type of their own with accessor functions, so they need their own
    // formatter; pattern and named queries share it.
    auto coded = [](const queries::QueryError& e) {
      return rezdev::fail(std::to_string(e.status()) + " " + std::string(e.code()) + ": " + e.message);
    };
    // The presence of a pattern chooses the engine. Without one the request goes to the named
    // queries, which answer an unknown name with the list of valid ones.
    if (req->pattern) {
      // A name of nothing but spaces and tabs counts as not given, so {"pattern":"...","name":" "}
      // still runs as a pattern.
      if (!std::string_view(req->name).empty() && req->name.find_first_not_of(" \t") != std::string::npos)
        return rezdev::fail("400 bad_request: a query is a pattern or a named query, not both");
      // Unlike a named query, a pattern also gets a time limit, here three seconds.
      auto r = pattern::run(s, *req, 20000, std::chrono::seconds(3));
      if (!r) return coded(r.error());
      return graph_print(json::to_value(*r));
    }
    auto r = queries::run_named(s, *req, 100000);
    if (!r) return coded(r.error());
    return graph_print(json::to_value(*r));
  }
  if (op == "search") {
    auto req = graph_body<search::SearchRequest>(input);
    if (!req) return rezdev::fail("400 bad_request: " + req.error().message);
    search::Reader reader(s);
    auto r = search::run(s, reader, *req, std::nullopt);
    // The reader keeps a failure it met while reading, so it is asked before r is looked at.
    // Otherwise a search that lost some of its reads could pass for a complete answer.
    if (auto kept = reader.take_error()) return rezdev::fail("500 internal: " + *kept);
    if (!r) return rezdev::fail(r.error().message);
    return graph_print(json::to_value(*r));
  }
  if (op == "ingest") {
    auto req = graph_body<agent_history::Ingest>(input);
    if (!req) return rezdev::fail("400 bad_request: " + req.error().message);
    auto r = agent_history::ingest(s, *req);
    // The error itself says who is to blame: a malformed batch gives 400, a failure in the store
    // gives 500.
    if (!r) return rezdev::fail(std::string(r.error().callers_fault ? "400 bad_request: " : "500 internal: ") +
                                r.error().message);
    // Runs once the ingest has succeeded. A failure here is reported as 500 although the ingest
    // call has already returned its result.
    if (auto ix = s.with_conn([](sqlite::Conn& c) { return agent_history::ensure_indexes(c); }); !ix)
      return rezdev::fail("500 internal: " + ix.error().message);
    return graph_print(json::to_value(*r));
  }
  if (op == "history") {
    auto req = json::parse(input.empty() ? std::string("{}") : input);
    if (!req) return rezdev::fail("400 bad_request: " + req.error().message);
    const json::Object* o = req->get_object();
    const json::Value* q = o ? o->find("question") : nullptr;
    const json::Value* params = o ? o->find("params") : nullptr;
    // A question that is missing or not a string is passed on as empty text, and missing params as
    // null, which leaves the answer to ask.
    auto r = agent_history::ask(s, q && q->get_string() ? *q->get_string() : std::string(), params ? *params : json::Value());
    if (!r) return rezdev::fail(r.error().message);
    return graph_print(*r);
  }
  if (op == "app-generation") {
    auto in = graph_body<app_graph::GenerationInput>(input);
    if (!in) return rezdev::fail("400 bad_request: " + in.error().message);
    auto r = s.with_conn([&](sqlite::Conn& c) { return app_graph::write_generation(c, *in); });
    if (!r) return rezdev::fail(std::to_string(r.error().status) + " " + std::string(r.error().code) + ": " + r.error().message);
    // The write returns a pair, and write_answer joins its halves into the one object with
    // "generation" and "report".
    return graph_print(app_graph::write_answer(r->first, r->second));
  }
  if (op == "app-view") {
    // A missing view name becomes empty text, matches no view and ends in the "no application
    // view" refusal.
    const std::string view = a.size() > 3 ? a[3] : std::string();
    // All views run inside one call on the connection, so their errors leave by one path and are
    // printed once below. The return type is spelled out because the branches return different
    // types.
    auto r = s.with_conn([&](sqlite::Conn& c) -> app_graph::Answer<json::Value> {
      // Answered before the body is parsed, so stdin does not matter for this view.
      if (view == "generations") return app_graph::generations(c);
      // The other views take their query as JSON on stdin.
      auto query = [&]<class Q>(std::type_identity<Q>) -> app_graph::Answer<Q> {
        // The template parameter picks the request type, and a body that does not parse becomes an
        // ApiError, which lets view branches hand every failure back in the same form.
        auto q = graph_body<Q>(input);
        if (!q) return fail_with(app_graph::ApiError::make(400, "bad_request", q.error().message));
        return std::move(*q);
      };
      // Borrows the neighbours request for its generation member and ignores the rest. An empty
      // result stands for the current generation.
      auto generation = [&]() -> app_graph::Answer<std::optional<std::int64_t>> {
        auto q = query(std::type_identity<app_graph::NeighboursQuery>());
        if (!q) return fail_with(std::move(q.error()));
        return q->generation;
      };
      // These read one generation: the asked one ({"generation": N}), else the current one.
      using ViewFn = app_graph::Answer<json::Value> (*)(sqlite::Conn&, std::optional<std::int64_t>);
      // Works only for views with this exact signature; a view that needs more of the body gets
      // its own branch below. The body is parsed only once the name has matched.
      for (const auto& [name, fn] : std::initializer_list<std::pair<std::string_view, ViewFn>>{
               {"overview", &app_graph::overview}, {"layers", &app_graph::layers_view},
               {"features", &app_graph::features_view}, {"flows", &app_graph::flows_view},
               {"tour", &app_graph::tour_view}})
        if (view == name) {
          auto g = generation();
          if (!g) return fail_with(std::move(g.error()));
          return fn(c, *g);
        }
      if (view == "nodes") {
        auto q = query(std::type_identity<app_graph::NodesQuery>());
        if (!q) return fail_with(std::move(q.error()));
        return app_graph::list_nodes(c, *q);
      }
      if (view == "node") {
        // {"id": ..., then the neighbour walk's members}.
        auto q = query(std::type_identity<app_graph::NeighboursQuery>());
        if (!q) return fail_with(std::move(q.error()));
        // The input is parsed a second time because the id is read from the raw JSON, apart from
        // the typed walk members in q.
        auto v = json::parse(input.empty() ? std::string("{}") : input);
        const json::Value* id = v && v->get_object() ? v->get_object()->find("id") : nullptr;
        // A numeric id is refused like a missing one: ids are strings.
        if (!id || !id->get_string())
          return fail_with(app_graph::ApiError::make(400, "bad_request", "give the node as \"id\""));
        return app_graph::node_view(c, *id->get_string(), *q);
      }
      if (view == "focus") {
        auto q = query(std::type_identity<app_graph::FocusQuery>());
        if (!q) return fail_with(std::move(q.error()));
        return app_graph::focus_view(c, *q);
      }
      if (view == "map") {
        auto q = query(std::type_identity<app_graph::MapQuery>());
        if (!q) return fail_with(std::move(q.error()));
        return app_graph::map_view(c, *q);
      }
      // Reached by every unmatched view name, the empty one included.
      return fail_with(app_graph::ApiError::make(400, "bad_request", "no application view '" + view + "'"));
    });
    if (!r) return rezdev::fail(std::to_string(r.error().status) + " " + std::string(r.error().code) + ": " + r.error().message);
    return graph_print(*r);
  }
  if (op == "app-edge") {
    auto put = graph_body<app_graph::EdgePut>(input);
    if (!put) return rezdev::fail("400 bad_request: " + put.error().message);
    auto r = s.with_conn([&](sqlite::Conn& c) { return app_graph::set_edge(c, *put); });
    if (!r) return rezdev::fail(std::to_string(r.error().status) + " " + std::string(r.error().code) + ": " + r.error().message);
    return graph_print(json::to_value(*r));
  }
  if (op == "app-node" || op == "app-remove") {
    // Shared by app-node and app-remove, whose libraries report failures as ApiError.
    auto coded_app = [](const app_graph::ApiError& e) {
      return rezdev::fail(std::to_string(e.status) + " " + std::string(e.code) + ": " + e.message);
    };
    if (op == "app-node") {
      auto put = graph_body<app_graph::NodePut>(input);
      if (!put) return rezdev::fail("400 bad_request: " + put.error().message);
      auto r = s.with_conn([&](sqlite::Conn& c) { return app_graph::set_node(c, *put); });
      if (!r) return coded_app(r.error());
      return graph_print(json::to_value(*r));
    }
    // Only app-remove gets this far, since the app-node branch returns on every path.
    auto rm = graph_body<app_graph::NodeRemove>(input);
    if (!rm) return rezdev::fail("400 bad_request: " + rm.error().message);
    auto r = s.with_conn([&](sqlite::Conn& c) { return app_graph::remove_node(c, *rm); });
    if (!r) return coded_app(r.error());
    return graph_print(json::to_value(*r));
  }
  if (op == "subgraph") {
    auto body = graph_body<sql_graph::SubgraphBody>(input);
    if (!body) return rezdev::fail("400 bad_request: " + body.error().message);
    auto r = sql_graph::subgraph(s, *body);
    if (!r) return rezdev::fail("500 internal: " + r.error().message);
    return graph_print(json::to_value(*r));
  }
  if (op == "walk" || op == "neighbours") {
    auto req = json::parse(input.empty() ? std::string("{}") : input);
    // These two operations read their members by hand, so the one strict demand is an object. A
    // member of the wrong type is treated as absent, not refused.
    if (!req || !req->is_object()) return rezdev::fail("400 bad_request: the body is a JSON object");
    const json::Object& o = *req->get_object();
    // Elements that are not strings are skipped: ["calls", 3, "touched"] gives two entries. A
    // missing key gives an empty list.
    auto texts = [&](const char* key) {
      std::vector<std::string> out;
      if (const json::Value* v = o.find(key); v && v->get_array())
        for (const json::Value& e : *v->get_array())
          if (const std::string* t = e.get_string()) out.push_back(*t);
      return out;
    };
    // Returns nothing for a value that does not fit an unsigned 64-bit integer, and the caller
    // then uses its own default.
    auto number = [&](const char* key) -> std::optional<std::uint64_t> {
      std::uint64_t u;
      if (const json::Value* v = o.find(key); v && v->get_u64(u)) return u;
      return std::nullopt;
    };
    // Only a JSON true counts; the text "true" or the number 1 reads as false.
    auto flag = [&](const char* key) {
      const json::Value* v = o.find(key);
      return v && v->get_bool() && *v->get_bool();
    };
    const auto rels = texts("rels");
    if (op == "neighbours") {
      const json::Value* id = o.find("id");
      const json::Value* way = o.find("dir");
      const std::string direction = way && way->get_string() ? *way->get_string() : std::string("both");
      auto r = s.with_conn([&](sqlite::Conn& c) {
        // A missing id is passed on as empty text, and the limit is 100 unless the request sets
        // one.
        return search::neighbour_edges(c, id && id->get_string() ? *id->get_string() : std::string(), direction, rels,
                                       number("limit").value_or(100));
      });
      if (!r) return rezdev::fail("500 internal: " + r.error().message);
      json::Array a;
      for (const auto& e : *r) a.push_back(json::to_value(e));
      return graph_print(json::Value(std::move(a)));
    }
    const json::Value* dir = o.find("dir");
    // Anything but the exact text "in" walks outwards, "both" included. The same key defaults to
    // both directions under neighbours.
    const bool out = !(dir && dir->get_string() && *dir->get_string() == "in");
    std::optional<std::uint8_t> depth;
    // Capped before narrowing to eight bits: 300 becomes 255, where a bare cast would wrap round
    // to 44. With no depth given the value stays empty and walk chooses.
    if (auto d = number("depth")) depth = static_cast<std::uint8_t>(std::min<std::uint64_t>(*d, 255));
    // Turning rels into a set drops repeated relations. The cap is 500 when none is given.
    auto r = sql_graph::walk(s, texts("seeds"), out, std::set<std::string>(rels.begin(), rels.end()), depth,
                             number("cap").value_or(500), flag("includeInferred"), flag("includeAmbiguous"));
    if (!r) return rezdev::fail("500 internal: " + r.error().message);
    return graph_print(json::to_value(*r));
  }
  if (op == "replay") {
    // Brings the database in line with the graph files. Run again with the files unchanged, it
    // reports changed as 0.
    auto r = replay::replay(s, place.files);
    if (!r) return rezdev::fail(r.error().message);
    return graph_print(json::to_value(*r));
  }
  // By this point stdin has been read and the database opened, so even an unknown operation
  // touches the store at that place.
  return rezdev::fail("unknown graph operation '" + op + "'");
}

// Ties the word "graph" to run_graph. The usage text is kept apart from the chain of comparisons
// above, so a new operation has to be added in both.
const rezdev::Family kGraphFamily("graph", "ROOT SCOPE open|store|node-set|node-remove|link|unlink|replay|query|search|ingest|history|app-generation|app-node|app-edge|app-remove|app-view VIEW|subgraph|walk|neighbours", &run_graph);

}  // namespace
