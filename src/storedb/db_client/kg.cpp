/*
 * Rebuilds an AGE graph from nodes and edges, maintains and searches the rez.kg_ tables, and
 * mirrors secrets into the vault with a sidecar table beside it. The graph rebuild creates
 * vertices, reads back the ids AGE gave them, and uses those ids to create the edges, all in one
 * transaction. Graph and table jobs run through guarded, while the vault and sidecar jobs take the
 * caller's pool through on_pool. Jobs that write in several steps open a transaction and roll it
 * back on failure, and database errors come back as text that names the failed step.
 */
#include "storedb/db_client/kg.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/jobs.hpp"

namespace rez::db {

namespace {

// AGE's binary input of agtype: version byte 1, then the JSON text.
Param agtype(const json::Value& v) { return Param::bytes("\x01" + json::write(v)); }

// Shortest form that reads back to the same float, which may carry an exponent: 1e-7 becomes
// "1e-07". Only real_array_literal relies on it directly, since Postgres reads exponents in a real
// array.
std::string float_text(float f) {
  if (!std::isfinite(f)) return "0";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, end);
}

// The shortest text that reads back to the same float, never with an
// exponent (the vector type's reader is given plain decimals).
std::string fixed_float_text(float f) {
  // The vector type rejects NaN and infinities, so they become 0 and the vector keeps its number
  // of components.
  if (!std::isfinite(f)) return "0";
  // Wide enough for the extremes of float: the smallest positive one is written as "0.", 44 zeros
  // and a 1, which is 47 characters.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return float_text(f);
  return std::string(buf, end);
}

std::string replace_all_kg(std::string s, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement that itself contains the searched
  // text is not replaced again.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

}  // namespace

// The result is placed into Cypher text as a label, so only a-z, 0-9 and '_' may come out.
// "Depends-On" becomes "depends_on", "3d" becomes "k_3d" and empty text becomes "k_". Work is done
// per byte, so a two-byte UTF-8 letter gives two underscores. Different inputs can share a label,
// as "a-b" and "a_b" do.
std::string age_label(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += static_cast<char>(c);
    else out += '_';
  }
  // Cut before the prefix is added, so the longest result is 60 bytes, within the 63 that Postgres
  // keeps of a name.
  if (out.size() > 58) out.resize(58);
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out = "k_" + out;
  return out;
}

// SET LOCAL ends with the transaction, so this must run after begin. The search path is what lets
// the later statements call drop_graph, create_graph and cypher without a schema.
std::string age_session_sql() { return "LOAD 'age'; set local search_path = ag_catalog, \"$user\", public;"; }
std::string age_drop_sql(const std::string& g) {
  // Selecting from ag_graph calls drop_graph once per matching row. A graph that does not exist
  // yet gives no row, so the first rebuild passes without an error.
  return "SELECT drop_graph('" + g + "', true) FROM ag_graph WHERE name = '" + g + "';";
}
std::string age_create_sql(const std::string& g) { return "SELECT create_graph('" + g + "');"; }
// Pairs each vertex's own id property (sid) with the internal id AGE assigned (gid);
// rebuild_graph_job turns the pairs into the lookup for edges.
std::string age_vertex_ids_sql(const std::string& g) {
  return "SELECT sid, gid FROM cypher('" + g +
         "', $$ MATCH (n) RETURN n.id, id(n) $$) AS (sid ag_catalog.agtype, gid ag_catalog.agtype)";
}

namespace {

// Items grouped by label (labels in ascending byte order, input order within
// one), each group cut into batches of at most 500; `row` makes an item's
// row or none to leave it out, `step` the statement of a label's batch.
template <class T, class Label, class RowOf, class StepOf>
std::vector<AgeStep> label_batches(const std::vector<T>& items, Label label_of, RowOf row, StepOf step) {
  std::map<std::string, std::vector<const T*>> by_label;
  // Grouping uses the cleaned label, so kinds that clean to the same text share batches. The
  // pointers refer into items, which outlives this call.
  for (const T& item : items) by_label[age_label(label_of(item))].push_back(&item);
  std::vector<AgeStep> steps;
  for (const auto& [label, group] : by_label) {
    // A group of 1200 items is cut at 0, 500 and 1000, giving batches of 500, 500 and 200.
    for (std::size_t at = 0; at < group.size(); at += kAgeBatch) {
      json::Array rows;
      for (std::size_t i = at; i < std::min(group.size(), at + kAgeBatch); ++i)
        if (auto r = row(*group[i])) rows.push_back(std::move(*r));
      // When row left out every item of a batch there is nothing to send, so no statement is made
      // for it.
      if (rows.empty()) continue;
      AgeStep s = step(label);
      // Counted after the omissions: a batch of 500 with 3 items left out counts 497.
      // rebuild_graph_job adds these counts up for its answer, and the next line moves rows away,
      // so the size has to be read first.
      s.count = rows.size();
      s.rows = json::Object{{"rows", json::Value(std::move(rows))}};
      steps.push_back(std::move(s));
    }
  }
  return steps;
}

}  // namespace

// The label is the cleaned kind, while the kind property keeps the original text. A missing status
// is sent as JSON null, so every row has the same five keys.
std::vector<AgeStep> age_vertex_steps(const std::string& graph, const std::vector<KgNode>& nodes) {
  return label_batches(
      nodes, [](const KgNode& n) { return n.kind; },
      [](const KgNode& n) -> std::optional<json::Value> {
        json::Object r;
        r.push_back("id", n.id);
        r.push_back("kind", n.kind);
        r.push_back("family", n.family);
        r.push_back("status", n.status ? json::Value(*n.status) : json::Value());
        r.push_back("title", n.title);
        return json::Value(std::move(r));
      },
      [&](const std::string& label) {
        AgeStep s;
        // Only the graph name and the label are written into the text; the node data travels in
        // $1, an agtype map whose "rows" key Cypher reads as $rows.
        s.sql = "SELECT * FROM cypher('" + graph + "', $$ UNWIND $rows AS r CREATE (:" + label +
                " {id: r.id, kind: r.kind, family: r.family, status: r.status, title: r.title}) $$, $1) AS (v "
                "ag_catalog.agtype)";
        s.fail_prefix = "age: create " + label + " vertices: ";
        return s;
      });
}

// ids must hold the internal ids of vertices that already exist in this graph. An edge with an
// unknown end is left out silently, because there is nothing to attach it to.
std::vector<AgeStep> age_edge_steps(const std::string& graph, const std::vector<KgEdge>& edges,
                                    const std::map<std::string, std::int64_t>& ids) {
  return label_batches(
      edges, [](const KgEdge& e) { return e.rel; },
      [&](const KgEdge& e) -> std::optional<json::Value> {
        auto a = ids.find(e.from), b = ids.find(e.to);
        if (a == ids.end() || b == ids.end()) return std::nullopt;
        json::Object r;
        r.push_back("aid", json::Value(a->second));
        r.push_back("bid", json::Value(b->second));
        // JSON has no NaN or infinity, so such a weight is sent as null and the edge itself is
        // kept.
        r.push_back("weight", std::isfinite(e.weight) ? json::Value(static_cast<double>(e.weight)) : json::Value());
        return json::Value(std::move(r));
      },
      [&](const std::string& label) {
        AgeStep s;
        // Matches on AGE's internal ids rather than on the id property, so each row names exactly
        // the two vertices that the lookup chose.
        s.sql = "SELECT * FROM cypher('" + graph +
                "', $$ UNWIND $rows AS r MATCH (a), (b) WHERE id(a) = r.aid AND id(b) = r.bid CREATE (a)-[:" + label +
                " {weight: r.weight}]->(b) $$, $1) AS (v ag_catalog.agtype)";
        s.fail_prefix = "age: create " + label + " edges: ";
        return s;
      });
}

namespace {
// An agtype value as text: the leading version byte dropped, a trailing
// ::vertex, ::edge or ::path suffix stripped, then read as JSON.
std::optional<json::Value> agtype_json(std::string text) {
  if (!text.empty() && text[0] == '\x01') text.erase(0, 1);
  // Plain strings and integers carry none of these suffixes and go to the parser unchanged. At
  // most one suffix is removed.
  for (const char* suffix : {"::vertex", "::edge", "::path"}) {
    std::string_view s(suffix);
    if (text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0) {
      text.resize(text.size() - s.size());
      break;
    }
  }
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}
}  // namespace

// Answers the number of edge rows sent, not counting edges whose ends were not found. The old
// graph is dropped inside the same transaction, so a failure before the commit leaves it as it
// was.
Result<std::uint64_t> rebuild_graph_job(const std::string& graph, const std::vector<KgNode>& nodes,
                                        const std::vector<KgEdge>& edges) {
  // The graph name is placed into the statements: only the names the
  // mirror makes (ASCII lower-case letters, digits, '_') are accepted.
  for (char ch : graph)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'))
      return fail("'" + graph + "' is not a graph name");
  if (graph.empty()) return fail("'' is not a graph name");
  return guarded<std::uint64_t>([&](CachedClient& c) -> Result<std::uint64_t> {
    auto abort = [&](std::string text) -> Result<std::uint64_t> {
      (void)c.batch("rollback");
      return fail(std::move(text));
    };
    // Begin comes first because the session setup uses SET LOCAL, which has no effect outside a
    // transaction.
    if (auto b = c.batch("begin"); !b) return std::unexpected(as_error(b.error()));
    if (auto r = c.batch(age_session_sql()); !r) return abort("age: session setup: " + error_text(r.error()));
    if (auto r = c.batch(age_drop_sql(graph)); !r) return abort("age: drop_graph: " + error_text(r.error()));
    if (auto r = c.batch(age_create_sql(graph)); !r) return abort("age: create_graph: " + error_text(r.error()));
    for (const AgeStep& s : age_vertex_steps(graph, nodes))
      if (auto r = c.query_once(s.sql, {agtype(s.rows)}); !r) return abort(s.fail_prefix + error_text(r.error()));
    // Has to follow the vertex steps: the internal ids exist only once the vertices are created,
    // and this transaction sees its own uncommitted rows.
    auto rows = c.query_once(age_vertex_ids_sql(graph));
    if (!rows) return abort("age: fetch vertex ids: " + error_text(rows.error()));
    std::map<std::string, std::int64_t> ids;
    for (int i = 0; i < rows->size(); ++i) {
      auto sid = rows->opt_text_any(i, 0), gid = rows->opt_text_any(i, 1);
      if (!sid || !gid || !*sid || !*gid) continue;
      auto s = agtype_json(**sid), g = agtype_json(**gid);
      // Rows that do not give a string id and an integer internal id are passed over, and edges
      // naming such a vertex are then left out. If two vertices share an id, the one read last
      // takes the edges.
      if (!s || !g || !s->is_string()) continue;
      if (g->kind() == json::Kind::Int) ids[s->as_string()] = g->as_int();
    }
    std::uint64_t made = 0;
    // The edge steps are built only now because their rows contain the internal ids just
    // collected.
    for (const AgeStep& s : age_edge_steps(graph, edges, ids)) {
      if (auto r = c.query_once(s.sql, {agtype(s.rows)}); !r) return abort(s.fail_prefix + error_text(r.error()));
      made += s.count;
    }
    if (auto cm = c.batch("commit"); !cm) return abort(error_text(cm.error()));
    return made;
  });
}

// --- kg tables -----------------------------------------------------------------------

std::string vector_literal(const std::vector<float>& v) {
  // Gives pgvector's input form: 0.5 and -1 become "[0.5,-1]", and no components give "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + fixed_float_text(v[i]);
  return out + "]";
}

// Gives the input form of a Postgres real array, such as "{0.5,NaN}". Unlike vector_literal it
// keeps NaN and infinities, which the real type can hold.
std::string real_array_literal(const std::vector<float>& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    float f = v[i];
    if (std::isnan(f)) out += "NaN";
    else if (std::isinf(f)) out += f > 0 ? "Infinity" : "-Infinity";
    else out += float_text(f);
  }
  return out + "}";
}

// Stores a vector only if its chunk still has the hash the vector was made from. Success therefore
// does not mean that every item was written.
Status write_vectors_job(const std::string& project, const std::string& model, const std::vector<VectorItem>& items,
                         bool with_pgvector) {
  return guarded<void>([&](CachedClient& c) -> Status {
    std::vector<std::string> ids;
    for (const auto& it : items) ids.push_back(it.chunk_id);
    auto rows = c.query_once("select id, hash from rez.kg_chunks where project_id = $1 and id = any($2)",
                             {Param::text(project), Param::text_array(ids)});
    if (!rows) return fail("read rez.kg_chunks: " + error_text(rows.error()));
    std::map<std::string, std::string> hashes;
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->text(i, 0), hash = rows->text(i, 1);
      if (!id) return std::unexpected(id.error());
      if (!hash) return std::unexpected(hash.error());
      // Chunks missing from the table get no entry here, so the loop below treats them like
      // changed ones.
      hashes[*id] = *hash;
    }
    if (auto b = c.batch("begin"); !b) return std::unexpected(as_error(b.error()));
    for (const auto& it : items) {
      auto h = hashes.find(it.chunk_id);
      // If an item was made from hash "h1" and the chunk now has "h2", its vector describes old
      // text and is skipped without an error.
      if (h == hashes.end() || h->second != it.hash) continue;
      // The order must match $1 to $5 in both statements; the pgvector form appends its literal as
      // $6.
      Params p{Param::text(project), Param::text(it.chunk_id), Param::text(model), Param::text(it.hash),
               Param::text(real_array_literal(it.vector))};
      std::string sql =
          "insert into rez.kg_vectors (project_id, chunk_id, model, hash, vec) values ($1,$2,$3,$4,$5) on conflict "
          "(project_id, chunk_id, model) do update set hash = excluded.hash, vec = excluded.vec";
      // Only this form names the emb column and the vector type, so the plain one also works in a
      // database without pgvector. The inner cast makes $6 a text parameter, which the server then
      // converts to a vector.
      if (with_pgvector) {
        sql =
            "insert into rez.kg_vectors (project_id, chunk_id, model, hash, vec, emb) values "
            "($1,$2,$3,$4,$5,($6::text)::vector) on conflict (project_id, chunk_id, model) do update set hash = "
            "excluded.hash, vec = excluded.vec, emb = excluded.emb";
        p.push_back(Param::text(vector_literal(it.vector)));
      }
      if (auto r = c.query_once(sql, p); !r) {
        (void)c.batch("rollback");
        return fail("write rez.kg_vectors: " + error_text(r.error()));
      }
    }
    if (auto cm = c.batch("commit"); !cm) {
      (void)c.batch("rollback");
      return std::unexpected(as_error(cm.error()));
    }
    return {};
  });
}

// Clears the project's rows from the rez.kg_ tables in one transaction; the AGE graph is not
// touched.
Status clear_graph_job(const std::string& project) {
  return guarded<void>([&](CachedClient& c) -> Status {
    if (auto b = c.batch("begin"); !b) return std::unexpected(as_error(b.error()));
    // Vectors go before the chunks they name, and edges before nodes. The table names are
    // constants, so joining them into the statement is fine, while the project stays a parameter.
    for (const char* t : {"rez.kg_vectors", "rez.kg_chunks", "rez.kg_edges", "rez.kg_nodes", "rez.kg_meta"}) {
      if (auto r = c.query_once(std::string("delete from ") + t + " where project_id = $1", {Param::text(project)});
          !r) {
        (void)c.batch("rollback");
        return fail(std::string("delete from ") + t + ": " + error_text(r.error()));
      }
    }
    if (auto cm = c.batch("commit"); !cm) {
      (void)c.batch("rollback");
      return std::unexpected(as_error(cm.error()));
    }
    return {};
  });
}

Status write_meta_job(const std::string& project, const json::Value& doc) {
  return guarded<void>([&](CachedClient& c) -> Status {
    // A single statement either inserts the document or replaces the project's existing one, so no
    // explicit transaction is needed.
    auto r = c.query_once(
        "insert into rez.kg_meta (project_id, doc) values ($1, $2) on conflict (project_id) do update set doc = "
        "excluded.doc, updated_at = now()",
        {Param::text(project), Param::json(doc)});
    if (!r) return fail("write rez.kg_meta: " + error_text(r.error()));
    return {};
  });
}


// --- searches ----------------------------------------------------------------------

Result<KgHits> kg_lexical_job(const std::string& project, const std::string& token_query,
                              const std::string& word_query, std::int64_t limit) {
  // token_query is matched without stemming against tsv_lex; word_query is matched with English
  // stemming against tsv, but only in rows whose lex is null. With ranks 0.1 and 0.3, a row
  // without lex scores 0.3 and a row with lex scores 0.1. A null tsv_lex does no harm, since
  // Postgres' greatest ignores nulls. websearch_to_tsquery accepts free text without raising
  // syntax errors.
  return guarded<KgHits>([&](CachedClient& c) -> Result<KgHits> {
    auto rows = c.query(
        "select id, greatest( ts_rank_cd(tsv_lex, websearch_to_tsquery('simple', $2)), case when lex is null then "
        "ts_rank_cd(tsv, websearch_to_tsquery('english', $3)) else 0 end ) as rank from rez.kg_chunks where "
        "project_id = $1 and ( tsv_lex @@ websearch_to_tsquery('simple', $2) or (lex is null and tsv @@ "
        "websearch_to_tsquery('english', $3)) ) order by rank desc limit $4",
        {Param::text(project), Param::text(token_query), Param::text(word_query), Param::int64(limit)});
    if (!rows) return fail("lexical search: " + error_text(rows.error()));
    KgHits out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->text(i, 0);
      if (!id) return fail("lexical search: " + id.error().message);
      auto rank = rows->float32(i, 1);
      if (!rank) return fail("lexical search: " + rank.error().message);
      out.emplace_back(std::move(*id), *rank);
    }
    return out;
  });
}

Result<KgHits> kg_vector_job(const std::vector<float>& query, const std::string& project, const std::string& model,
                             std::int64_t k) {
  // A query of exactly 384 components casts both sides to that fixed size, and other lengths
  // compare against emb as stored. The model filter matters because distances between vectors of
  // different models mean nothing. Rows without emb cannot be compared and are left out.
  const std::string sql =
      query.size() == 384
          ? "select chunk_id, (emb::vector(384)) <=> ($1::text)::vector(384) as dist from rez.kg_vectors where "
            "project_id = $2 and model = $3 and emb is not null order by dist asc limit $4"
          : "select chunk_id, emb <=> ($1::text)::vector as dist from rez.kg_vectors where project_id = $2 and model "
            "= $3 and emb is not null order by dist asc limit $4";
  return guarded<KgHits>([&](CachedClient& c) -> Result<KgHits> {
    auto rows = c.query(sql, {Param::text(vector_literal(query)), Param::text(project), Param::text(model),
                              Param::int64(k)});
    if (!rows) return fail("vector search: " + error_text(rows.error()));
    KgHits out;
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->text(i, 0);
      if (!id) return fail("vector search: " + id.error().message);
      auto dist = rows->float64(i, 1);
      if (!dist) return fail("vector search: " + dist.error().message);
      // pgvector's <=> is the cosine distance, so this turns it into a similarity: distance 0.25
      // gives 0.75. Rows arrive nearest first, which puts the highest score first.
      out.emplace_back(std::move(*id), 1.0f - static_cast<float>(*dist));
    }
    return out;
  });
}

// The columns are lowered but the arrays are not, so the caller passes lower-case text, with the
// LIKE wildcards already in contains and prefix. Exact matches come first, then prefix matches,
// then shorter titles: for "parse", the title "parse" precedes "parser", which precedes "json
// parse". A path can make a row match but does not lift it in the order.
Result<std::vector<KgNameRow>> kg_name_match_job(const std::string& project, const std::vector<std::string>& contains,
                                                 const std::vector<std::string>& exact,
                                                 const std::vector<std::string>& prefix, std::int64_t limit) {
  return guarded<std::vector<KgNameRow>>([&](CachedClient& c) -> Result<std::vector<KgNameRow>> {
    // The coalesce calls also protect the order: a missing name would make the comparison null,
    // and Postgres puts nulls first in a descending sort.
    auto rows = c.query(
        "select id, title, doc->'props'->>'name' as name, doc->'props'->>'path' as path from rez.kg_nodes where "
        "project_id = $1 and (lower(title) like any($2) or lower(coalesce(doc->'props'->>'name', '')) like any($2) "
        "or lower(coalesce(doc->'props'->>'path', '')) like any($2)) order by (lower(title) = any($3) or "
        "lower(coalesce(doc->'props'->>'name', '')) = any($3)) desc, (lower(title) like any($4) or "
        "lower(coalesce(doc->'props'->>'name', '')) like any($4)) desc, length(title) asc limit $5",
        {Param::text(project), Param::text_array(contains), Param::text_array(exact), Param::text_array(prefix),
         Param::int64(limit)});
    if (!rows) return fail("name-match search: " + error_text(rows.error()));
    std::vector<KgNameRow> out;
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->text(i, 0), title = rows->text(i, 1);
      // A node may have no name or path in its props, so these two are read as optional, while id
      // and title must be present.
      auto name = rows->opt_text(i, 2), path = rows->opt_text(i, 3);
      if (!id) return fail("name-match search: " + id.error().message);
      if (!title) return fail("name-match search: " + title.error().message);
      if (!name) return fail("name-match search: " + name.error().message);
      if (!path) return fail("name-match search: " + path.error().message);
      out.push_back(KgNameRow{std::move(*id), std::move(*title), std::move(*name), std::move(*path)});
    }
    return out;
  });
}

// --- the secrets mirror -------------------------------------------------------------------

Status vault_put_job(const DbPool& pool, const std::string& name, const std::string& value,
                     const std::string& description) {
  // Looks the name up first because the vault has separate functions for changing and creating a
  // secret. The value is cut out of error text on both paths, as a database message may quote its
  // parameters.
  return on_pool<void>(pool, [&](CachedClient& c) -> Status {
    auto there = c.query_one_once("select exists(select 1 from vault.secrets where name=$1)", {Param::text(name)});
    if (!there) return fail("check existing secret: " + error_text(there.error()));
    auto b = there->boolean(0);
    if (!b) return fail("check existing secret: " + b.error().message);
    if (*b) {
      // The null stands in the place of the new name, so the secret keeps the one it has.
      auto r = c.query_once("select vault.update_secret((select id from vault.secrets where name=$1), $2, null, $3)",
                            {Param::text(name), Param::text(value), Param::text(description)});
      if (!r) return fail("update secret: " + replace_all_kg(error_text(r.error()), value, "<secret>"));
    } else {
      // create_secret takes the value before the name, so the parameters here are in a different
      // order from the update above.
      auto r = c.query_once("select vault.create_secret($1, $2, $3)",
                            {Param::text(value), Param::text(name), Param::text(description)});
      if (!r) return fail("create secret: " + replace_all_kg(error_text(r.error()), value, "<secret>"));
    }
    return {};
  });
}

// Deleting a name that is not there removes no rows and still succeeds, so the call can be
// repeated.
Status vault_delete_job(const DbPool& pool, const std::string& name) {
  return on_pool<void>(pool, [&](CachedClient& c) -> Status {
    auto r = c.query_once("delete from vault.secrets where name=$1", {Param::text(name)});
    if (!r) return fail("delete secret: " + error_text(r.error()));
    return {};
  });
}

Result<std::vector<SidecarRow>> sidecar_list_job(const DbPool& pool) {
  return on_pool<std::vector<SidecarRow>>(pool, [&](CachedClient& c) -> Result<std::vector<SidecarRow>> {
    // Makes the table on first use, so a fresh database gives an empty list instead of an error.
    if (auto t = ensure_sidecar_table(c); !t) return std::unexpected(t.error());
    auto rows = c.query_once(
        "select name, updated_at, deleted_at, by, fingerprint from public.rez_secrets_sync order by name");
    if (!rows) return fail("list sidecar: " + error_text(rows.error()));
    std::vector<SidecarRow> out;
    for (int i = 0; i < rows->size(); ++i) {
      auto name = rows->text(i, 0), updated = rows->text(i, 1), by = rows->text(i, 3), print = rows->text(i, 4);
      auto deleted = rows->opt_text(i, 2);
      // The four required columns are checked together before they are moved from. One unreadable
      // row fails the whole list, so a caller never gets a partial one.
      for (const Result<std::string>* t : {&name, &updated, &by, &print})
        if (!*t) return fail("list sidecar: " + t->error().message);
      if (!deleted) return fail("list sidecar: " + deleted.error().message);
      out.push_back(SidecarRow{std::move(*name), std::move(*updated), std::move(*deleted), std::move(*by),
                               std::move(*print)});
    }
    return out;
  });
}

// Replaces the whole row of that name. A row without deleted_at writes null, which clears a
// deletion mark stored earlier.
Status sidecar_put_job(const DbPool& pool, const SidecarRow& row) {
  return on_pool<void>(pool, [&](CachedClient& c) -> Status {
    if (auto t = ensure_sidecar_table(c); !t) return t;
    auto r = c.query_once(
        "insert into public.rez_secrets_sync (name, updated_at, deleted_at, by, fingerprint) values ($1,$2,$3,$4,$5) "
        "on conflict (name) do update set updated_at=excluded.updated_at, deleted_at=excluded.deleted_at, "
        "by=excluded.by, fingerprint=excluded.fingerprint",
        {Param::text(row.name), Param::text(row.updated_at),
         row.deleted_at ? Param::text(*row.deleted_at) : Param::null(), Param::text(row.by),
         Param::text(row.fingerprint)});
    if (!r) return fail("upsert sidecar row: " + error_text(r.error()));
    return {};
  });
}

Result<VaultCheck> vault_check_job(const DbPool& pool) {
  return on_pool<VaultCheck>(pool, [&](CachedClient& c) -> Result<VaultCheck> {
    VaultCheck v;
    // The version stays at its default when the extension is not installed or the query fails;
    // neither ends the check.
    if (auto row = c.query_opt_once("select extversion from pg_extension where extname='supabase_vault'"); row && *row)
      if (auto t = (*row)->opt_text(0); t) v.extension_version = *t;
    // A failed query also counts as false. For example, Postgres raises an error when a named role
    // or function does not exist.
    auto yes = [&](const char* sql) {
      auto row = c.query_one_once(sql);
      if (!row) return false;
      auto b = row->boolean(0);
      return b && *b;
    };
    // The regprocedure cast needs the full list of argument types. vault_put_job passes three
    // arguments to this function and leaves the uuid to its default.
    v.can_create = yes(
        "select has_function_privilege(current_user, 'vault.create_secret(text,text,text,uuid)'::regprocedure, "
        "'execute')");
    v.can_read = yes("select has_table_privilege(current_user, 'vault.decrypted_secrets', 'select')");
    v.anon_usage = yes("select has_schema_privilege('anon', 'vault', 'usage')");
    v.authenticated_usage = yes("select has_schema_privilege('authenticated', 'vault', 'usage')");
    return v;
  });
}

}  // namespace rez::db
