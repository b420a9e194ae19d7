/*
 * Matches an operation's name against a chain of cases, makes one store call for the match and
 * writes the result as JSON text. The arguments are read through required_field before the store
 * is called, so a refused argument leaves the store untouched. Two local macros hold the early
 * returns: a bad argument leaves as 400, a failed store call as 500. Operations with nothing to
 * report answer the text null, and two others answer fixed text without asking the store. Nothing
 * is kept between calls apart from the record description of the snapshot.
 */
#include "zid/store_ops/store_ops.hpp"

#include "base/json/record.hpp"

namespace rez::store_ops {

namespace {

struct StoreOpsSnapshot {
  std::vector<model::NodeRow> nodes;
  std::vector<model::Edge> edges;
  static const json::Record<StoreOpsSnapshot>& json_record() {
    // Built on the first call and shared afterwards; the language makes that first initialisation
    // safe between threads.
    static const auto r = json::record<StoreOpsSnapshot>("Wire", json::field("nodes", &StoreOpsSnapshot::nodes),
                                                         json::field("edges", &StoreOpsSnapshot::edges));
    return r;
  }
};

template <class T>
std::string store_ops_text(const T& v) {
  std::string out;
  // Room for a short answer without regrowing; a longer one still grows as usual.
  out.reserve(128);
  json::write_json_to(out, v);
  return out;
}

OpError store_ops_failed(std::string message) { return OpError{500, "internal", std::move(message)}; }

}  // namespace

// A body that is no object leaves o null and so counts as a missing member: both end in the same
// "is required" refusal.
template <class T>
Result<T, OpError> required_field(const json::Value& body, std::string_view name) {
  const json::Object* o = body.get_object();
  const json::Value* v = o ? o->find(name) : nullptr;
  if (!v) return fail_with(OpError{400, "bad_request", "'" + std::string(name) + "' is required"});
  auto r = json::from_value<T>(*v);
  if (!r) return fail_with(OpError{400, "bad_request", "'" + std::string(name) + "': " + r.error().message});
  return std::move(*r);
}

// The template's body is visible in this file alone, so a caller elsewhere links only against the
// types named here. A new type used outside needs its own line.
template Result<std::string, OpError> required_field<std::string>(const json::Value&, std::string_view);
template Result<std::vector<std::string>, OpError> required_field<std::vector<std::string>>(const json::Value&,
                                                                                         std::string_view);
template Result<std::uint64_t, OpError> required_field<std::uint64_t>(const json::Value&, std::string_view);

Result<std::string, OpError> run_apply(graph_store::GraphStore& s, const model::Batch& batch) {
  auto r = s.apply(batch);
  if (!r) return fail_with(store_ops_failed(r.error().message));
  return store_ops_text(*r);
}

Result<std::string, OpError> run_store_op(graph_store::GraphStore& s, std::string_view op, const json::Value& body) {
// Declares var in the surrounding block and may return from run_store_op, so it must stand inside
// braces, never as the body of a bare if. var is a Result and is read as *var. Arguments are
// checked in written order: with several missing, the first one listed is named.
#define STORE_OPS_ARG(var, T, name)                          \
  auto var = required_field<T>(body, name);                  \
  if (!var) return fail_with(std::move(var.error()));
#define STORE_OPS_CALL(var, expr)                            \
  auto var = (expr);                                         \
  if (!var) return fail_with(store_ops_failed(var.error().message));
  using Strings = std::vector<std::string>;
  if (op == "meta") {
    STORE_OPS_CALL(r, s.meta());
    return store_ops_text(*r);
  }
  if (op == "put_meta") {
    STORE_OPS_ARG(m, model::IndexMeta, "meta");
    STORE_OPS_CALL(r, s.put_meta(*m));
    return std::string("null");
  }
  if (op == "node") {
    STORE_OPS_ARG(id, std::string, "id");
    STORE_OPS_CALL(r, s.node(*id));
    return store_ops_text(*r);
  }
  if (op == "nodes") {
    STORE_OPS_ARG(ids, Strings, "ids");
    STORE_OPS_CALL(r, s.nodes(*ids));
    return store_ops_text(*r);
  }
  if (op == "node_ids") {
    STORE_OPS_CALL(r, s.node_ids());
    return store_ops_text(*r);
  }
  if (op == "nodes_of_source") {
    STORE_OPS_ARG(src, std::string, "source");
    STORE_OPS_CALL(r, s.nodes_of_source(*src));
    return store_ops_text(*r);
  }
  if (op == "snapshot") {
    STORE_OPS_CALL(r, s.snapshot());
    return store_ops_text(StoreOpsSnapshot{std::move(r->nodes), std::move(r->edges)});
  }
  if (op == "chunks") {
    STORE_OPS_ARG(ids, Strings, "ids");
    STORE_OPS_CALL(r, s.chunks(*ids));
    return store_ops_text(*r);
  }
  if (op == "chunks_of") {
    STORE_OPS_ARG(id, std::string, "id");
    STORE_OPS_CALL(r, s.chunks_of(*id));
    return store_ops_text(*r);
  }
  if (op == "all_chunks_lite") {
    STORE_OPS_CALL(r, s.all_chunks_lite());
    std::vector<std::vector<std::string>> rows;
    rows.reserve(r->size());
    // Rows go out by position, as [id, node id, text], not as objects. The strings are moved out
    // of the store's answer, which is not read again.
    for (auto& c : *r) rows.push_back({std::move(c.id), std::move(c.node_id), std::move(c.text)});
    return store_ops_text(rows);
  }
  if (op == "chunks_missing_embedding") {
    STORE_OPS_ARG(m, std::string, "model");
    STORE_OPS_ARG(limit, std::uint64_t, "limit");
    STORE_OPS_CALL(r, s.chunks_missing_embedding(*m, *limit));
    return store_ops_text(*r);
  }
  if (op == "put_embeddings") {
    // Kept as raw values because an item mixes two texts with an array of numbers, which no single
    // element type reads.
    STORE_OPS_ARG(items, std::vector<json::Value>, "items");
    STORE_OPS_ARG(m, std::string, "model");
    std::vector<graph_store::Embedding> list;
    for (const json::Value& it : *items) {
      const json::Array* parts = it.get_array();
      const std::string* id = parts && parts->size() == 3 ? (*parts)[0].get_string() : nullptr;
      const std::string* hash = parts && parts->size() == 3 ? (*parts)[1].get_string() : nullptr;
      // An item of the wrong shape gets a failed result here, so the one check below covers a
      // non-array, a length other than 3, an id or hash that is no text, and a vector that does
      // not read.
      auto vec = id && hash ? json::from_value<std::vector<float>>((*parts)[2])
                            : Result<std::vector<float>, json::ReadError>(fail_with(json::ReadError()));
      if (!vec)
        return fail_with(OpError{400, "bad_request", "'items': an embedding item is [chunkId, hash, vector]"});
      list.push_back({*id, *hash, std::move(*vec)});
    }
    // Reached only when the whole list has been read: one bad item refuses the request before
    // anything is handed to the store.
    STORE_OPS_CALL(r, s.put_embeddings(*m, list));
    return std::string("null");
  }
  if (op == "vector") {
    STORE_OPS_ARG(m, std::string, "model");
    STORE_OPS_ARG(v, std::vector<float>, "v");
    STORE_OPS_ARG(limit, std::uint64_t, "limit");
    STORE_OPS_CALL(r, s.vector(*m, *v, *limit));
    return store_ops_text(*r);
  }
  if (op == "lexical") {
    STORE_OPS_ARG(q, std::string, "q");
    STORE_OPS_ARG(limit, std::uint64_t, "limit");
    STORE_OPS_CALL(r, s.lexical(*q, *limit));
    return store_ops_text(*r);
  }
  if (op == "name_match") {
    STORE_OPS_ARG(tokens, Strings, "tokens");
    STORE_OPS_ARG(limit, std::uint64_t, "limit");
    STORE_OPS_CALL(r, s.name_match(*tokens, *limit));
    return store_ops_text(*r);
  }
  if (op == "presence") {
    STORE_OPS_ARG(m, std::string, "model");
    STORE_OPS_CALL(r, s.presence(*m));
    return store_ops_text(*r);
  }
  if (op == "stats") {
    STORE_OPS_CALL(r, s.stats());
    return store_ops_text(*r);
  }
  if (op == "apply") {
    STORE_OPS_ARG(b, model::Batch, "batch");
    return run_apply(s, *b);
  }
  if (op == "clear") {
    STORE_OPS_CALL(r, s.clear());
    return std::string("null");
  }
  if (op == "resident_bytes") return std::string("16777216");
  if (op == "lexical_version") return std::string("null");
#undef STORE_OPS_ARG
#undef STORE_OPS_CALL
  // Names are compared exactly, letter case included: "meta" is answered above, "Meta" ends here.
  return fail_with(OpError{400, "bad_request", "no such store operation '" + std::string(op) + "'"});
}

}  // namespace rez::store_ops

REZ_JSON_RECORD(rez::store_ops::StoreOpsSnapshot);
