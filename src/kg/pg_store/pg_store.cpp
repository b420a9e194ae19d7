/*
 * Answers graph store calls for one project out of Postgres: calls go to database jobs with the
 * project id, and what comes back is decoded, put in a fixed order or scored here. Unreadable
 * stored nodes, edges or meta turn the whole answer into an error rather than being skipped.
 * Vector search has two paths, one inside the database when pgvector is available and one that
 * scores loaded rows in memory. The in-memory path keeps rows per model in a cache guarded by a
 * mutex and a write counter, so the writes to graph and embeddings drop that cache both before and
 * after their job.
 */
#include "kg/pg_store/pg_store.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/kg.hpp"
#include "storedb/db_client/kg_nodes.hpp"
#include "zid/lexical/lexical.hpp"
#include "zid/provenance/provenance.hpp"

namespace rez::pg_store {

namespace gs = graph_store;

namespace {

// Takes the node apart by moving its strings, so the node must not be read afterwards. The source
// is the one field changed on the way: its scan prefix is stripped.
model::NodeRow row_of(model::Node&& n) {
  model::NodeRow r;
  r.id = std::move(n.id);
  r.kind = std::move(n.kind);
  r.family = std::move(n.family);
  r.title = std::move(n.title);
  r.summary = std::move(n.summary);
  r.status = std::move(n.status);
  r.source = std::string(provenance::strip_scan_prefix(n.source));
  r.origin = std::move(n.origin);
  r.updated_at = std::move(n.updated_at);
  return r;
}

// One document that can't be read fails the whole list, so callers never get a partial answer that
// looks complete.
Result<std::vector<model::Node>> decode_nodes(std::vector<json::Value>&& docs) {
  std::vector<model::Node> out;
  out.reserve(docs.size());
  for (const auto& d : docs) {
    auto n = db::read_stored_node(d);
    if (!n) return std::unexpected(n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

Result<std::vector<model::NodeRow>> decode_rows(std::vector<json::Value>&& docs) {
  auto nodes = decode_nodes(std::move(docs));
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<model::NodeRow> out;
  out.reserve(nodes->size());
  for (auto& n : *nodes) out.push_back(row_of(std::move(n)));
  return out;
}

// Only v is lower-cased; the terms are compared as they stand, so they must already be lower case
// to match.
bool lower_equals_any(std::string_view v, const std::vector<std::string>& terms) {
  const std::string low = text::to_lower(v);
  return std::find(terms.begin(), terms.end(), low) != terms.end();
}

// An empty term would match every text, which is why name_patterns drops empty ones before they
// get here.
bool lower_starts_with_any(std::string_view v, const std::vector<std::string>& terms) {
  const std::string low = text::to_lower(v);
  return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return low.starts_with(t); });
}

// The database answers rows in no set order; the store answers them as the
// file store does: by id, or in the order the ids were asked in (an id
// asked twice answered twice).
template <class T>
void by_id(std::vector<T>& rows) {
  std::sort(rows.begin(), rows.end(), [](const T& a, const T& b) { return a.id < b.id; });
}

// Ids that were not found are left out, so the answer can be shorter than the question. Asking b,
// a, b with only b found gives b, b.
template <class T>
std::vector<T> in_asked_order(std::vector<T>&& found, const std::vector<std::string>& ids) {
  // The keys are views into the rows' own ids and the values point at the rows, so found must stay
  // unchanged while the map is in use. Rows are copied out, not moved, because a repeated id needs
  // its row again.
  std::unordered_map<std::string_view, const T*> at;
  for (const auto& row : found) at.emplace(row.id, &row);
  std::vector<T> out;
  out.reserve(found.size());
  for (const auto& id : ids)
    if (auto it = at.find(id); it != at.end()) out.push_back(*it->second);
  return out;
}

}  // namespace

// Builds the SQL patterns and the bare terms in step: index i in all three lists comes from the
// same term. The LIKE wildcards % and _ are removed from the term first, so "50%" gives contains
// "%50%", prefix "50%" and exact "50".
NamePatterns name_patterns(const std::vector<std::string>& terms) {
  NamePatterns p;
  for (const auto& term : terms) {
    std::string bare;
    for (char ch : term)
      if (ch != '%' && ch != '_') bare += ch;
    // A term made only of wildcards would otherwise become "%%" and match every row.
    if (bare.empty()) continue;
    p.contains.push_back("%" + bare + "%");
    p.prefix.push_back(bare + "%");
    p.exact.push_back(std::move(bare));
  }
  return p;
}

// Ranks rows by cosine similarity to the query, best first, equal scores by id, at most k. For
// query (1, 0) and row (3, 4) the dot product is 3 and the squared lengths are 1 and 25, so the
// score is 3 / sqrt(25) = 0.6.
gs::Hits score_vectors(const std::vector<float>& query,
                       const std::vector<std::pair<std::string, std::vector<float>>>& rows, std::size_t k) {
  gs::Hits out;
  if (query.empty() || k == 0) return out;
  double qq = 0;
  for (float f : query) qq += static_cast<double>(f) * f;
  // A zero or non-finite length has no direction to compare and would make the division below
  // meaningless.
  if (qq == 0 || !std::isfinite(qq)) return out;
  const std::size_t w = query.size();
  for (const auto& [id, v] : rows) {
    // Rows of another width can't be compared, and the loop below would read past the end of a
    // shorter one.
    if (v.size() != w) continue;
    double dot = 0, vv = 0;
    for (std::size_t i = 0; i < w; ++i) {
      dot += static_cast<double>(v[i]) * query[i];
      vv += static_cast<double>(v[i]) * v[i];
    }
    // Besides avoiding a division by zero, this keeps NaN out of the scores, which the sort's
    // comparison could not order consistently.
    if (vv == 0 || !std::isfinite(vv) || !std::isfinite(dot)) continue;
    // Rounding can push the quotient of near-parallel vectors slightly past 1.
    double similarity = std::clamp(dot / std::sqrt(vv * qq), -1.0, 1.0);
    const float dist = static_cast<float>(1.0 - similarity);
    out.emplace_back(id, 1.0f - dist);
  }
  const std::size_t n = std::min(k, out.size());
  // Only the first n places are put in order; the rest stay unsorted and are cut off by the
  // resize.
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), out.end(),
                    [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  out.resize(n);
  return out;
}

PgStore::PgStore(std::string project_id, bool file_index) : project_(std::move(project_id)), file_index_(file_index) {}

gs::Answer<model::IndexMeta> PgStore::meta() {
  auto doc = db::get_kg_meta(project_);
  if (!doc) return std::unexpected(doc.error());
  // The outer result tells a failed read, the inner one a project with no stored meta. The latter
  // is no error and answers a default meta carrying just the project id.
  if (!*doc) {
    model::IndexMeta m;
    m.project_id = project_;
    return m;
  }
  auto m = json::from_value<model::IndexMeta>(**doc);
  if (!m) return fail("stored kg meta is not readable: " + m.error().message);
  return std::move(*m);
}

gs::Answer<void> PgStore::put_meta(const model::IndexMeta& m) { return db::write_meta_job(project_, json::to_value(m)); }

gs::Answer<gs::ApplyReport> PgStore::apply(const model::Batch& b) {
  Writing writing{*this};
  // Forgetting before and after the job covers readers that run meanwhile: one may load and cache
  // rows from before the write took effect, and the second call removes them. It comes ahead of
  // the error check, so a failed write clears the cache too.
  forget_vectors();
  auto n = db::write_kg_batch_job(project_, b);
  forget_vectors();
  if (!n) return std::unexpected(n.error());
  gs::ApplyReport r;
  r.nodes_upserted = n->nodes_upserted;
  r.edges_upserted = n->edges_upserted;
  r.chunks_upserted = n->chunks_upserted;
  r.nodes_deleted = n->nodes_deleted;
  r.chunks_kept_embedding = n->chunks_kept_embedding;
  return r;
}

// An unknown id gives an empty optional, not an error.
gs::Answer<std::optional<model::Node>> PgStore::node(std::string_view id) {
  auto found = nodes({std::string(id)});
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<model::Node>{};
  return std::optional<model::Node>(std::move(found->front()));
}

gs::Answer<std::vector<model::Node>> PgStore::nodes(const std::vector<std::string>& ids) {
  auto docs = db::kg_node_docs_job(project_, ids);
  if (!docs) return std::unexpected(docs.error());
  auto found = decode_nodes(std::move(*docs));
  if (!found) return std::unexpected(found.error());
  return in_asked_order(std::move(*found), ids);
}

gs::Answer<std::vector<std::string>> PgStore::node_ids() {
  auto ids = db::kg_node_ids_job(project_);
  if (ids) std::sort(ids->begin(), ids->end());
  return ids;
}

gs::Answer<std::vector<model::NodeRow>> PgStore::nodes_of_source(std::string_view source) {
  auto docs = db::kg_source_docs_job(project_, std::string(source));
  if (!docs) return std::unexpected(docs.error());
  auto rows = decode_rows(std::move(*docs));
  if (rows) by_id(*rows);
  return rows;
}

gs::Answer<std::vector<model::Chunk>> PgStore::chunks_of(std::string_view node_id) {
  return db::kg_chunks_of_job(project_, std::string(node_id));
}

gs::Answer<std::vector<model::Chunk>> PgStore::chunks(const std::vector<std::string>& ids) {
  auto found = db::kg_chunks_job(project_, ids);
  if (!found) return std::unexpected(found.error());
  return in_asked_order(std::move(*found), ids);
}

gs::Answer<std::vector<gs::ChunkLite>> PgStore::all_chunks_lite() {
  auto rows = db::kg_all_chunks_lite_job(project_);
  if (!rows) return std::unexpected(rows.error());
  std::vector<gs::ChunkLite> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(gs::ChunkLite{std::move(r.id), std::move(r.node_id), std::move(r.body)});
  by_id(out);
  return out;
}

gs::Answer<gs::Snapshot> PgStore::snapshot() {
  auto docs = db::kg_snapshot_job(project_);
  if (!docs) return std::unexpected(docs.error());
  gs::Snapshot s;
  auto rows = decode_rows(std::move(docs->nodes));
  if (!rows) return std::unexpected(rows.error());
  s.nodes = std::move(*rows);
  s.edges.reserve(docs->edges.size());
  for (const auto& d : docs->edges) {
    auto e = json::from_value<model::Edge>(d);
    if (!e) return fail("stored kg edge is not readable: " + e.error().message);
    s.edges.push_back(std::move(*e));
  }
  by_id(s.nodes);
  by_id(s.edges);
  return s;
}

gs::Answer<std::vector<model::Chunk>> PgStore::chunks_missing_embedding(std::string_view model, std::size_t limit) {
  if (limit == 0) return std::vector<model::Chunk>{};
  // Capped before the cast, since a larger size_t would turn into a negative limit.
  const auto cap = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
  return db::kg_chunks_missing_embedding_job(project_, std::string(model), cap);
}

gs::Answer<void> PgStore::put_embeddings(std::string_view model, const std::vector<gs::Embedding>& items) {
  if (items.empty()) return {};
  std::vector<db::VectorItem> rows;
  rows.reserve(items.size());
  // The hash travels with each vector, next to the chunk id it belongs to.
  for (const auto& it : items) rows.push_back(db::VectorItem{it.chunk_id, it.hash, it.vec});
  forget_vectors();
  auto done = db::write_vectors_job(project_, std::string(model), rows, db::pgvector_available());
  forget_vectors();
  return done;
}

gs::Answer<gs::Hits> PgStore::lexical(std::string_view query, std::size_t limit) {
  const std::string tokens = lexical::token_alternatives(query);
  const std::string words = lexical::word_alternatives(query);
  if (limit == 0 || (tokens.empty() && words.empty())) return gs::Hits{};
  return db::kg_lexical_job(project_, tokens, words, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
}

// Answers a model's rows from the cache if they were loaded under the current connection
// generation, else loads them. The lock is not held during the load, so two callers may load the
// same model at once. The shared pointer keeps the rows alive for a caller even after the cache is
// cleared.
gs::Answer<std::shared_ptr<const PgStore::VectorRows>> PgStore::vectors_of(const std::string& model) {
  // Read before the load, so if the generation changes meanwhile the entry carries the old number
  // and the next call loads afresh.
  const std::uint64_t connection = db::connection_generation();
  std::uint64_t writes = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = vectors_.find(model); it != vectors_.end() && it->second.connection == connection)
      return it->second.rows;
    writes = writes_;
  }
  auto rows = db::kg_load_vectors_job(project_, model);
  if (!rows) return std::unexpected(rows.error());
  auto shared = std::make_shared<const VectorRows>(std::move(*rows));
  std::lock_guard lock(mu_);
  // A changed counter means a write began or ended during the load, so these rows may be stale:
  // this caller still gets them, but they are not kept for later ones.
  if (writes == writes_) vectors_[model] = Cached{connection, shared};
  return shared;
}

void PgStore::forget_vectors() {
  std::lock_guard lock(mu_);
  // Raised under the same lock as the clearing, so a load in flight can't put its old rows back
  // afterwards.
  ++writes_;
  vectors_.clear();
}

gs::Answer<gs::Hits> PgStore::vector(std::string_view model, const std::vector<float>& query, std::size_t limit) {
  if (query.empty() || limit == 0) return gs::Hits{};
  const auto k = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
  if (db::pgvector_available()) return db::kg_vector_job(query, project_, std::string(model), k);
  auto rows = vectors_of(std::string(model));
  if (!rows) return std::unexpected(rows.error());
  return score_vectors(query, **rows, limit);
}

gs::Answer<gs::Hits> PgStore::name_match(const std::vector<std::string>& tokens, std::size_t limit) {
  if (tokens.empty() || limit == 0) return gs::Hits{};
  const NamePatterns p = name_patterns(tokens);
  if (p.exact.empty()) return gs::Hits{};
  // Eight times the limit but at least 200: a limit of 10 asks for 200 rows, 50 asks for 400. The
  // division test keeps the product from overflowing.
  const std::size_t asked = std::max<std::size_t>(limit > SIZE_MAX / 8 ? SIZE_MAX : limit * 8, 200);
  auto rows = db::kg_name_match_job(project_, p.contains, p.exact, p.prefix,
                                    static_cast<std::int64_t>(std::min<std::size_t>(asked, INT64_MAX)));
  if (!rows) return std::unexpected(rows.error());
  gs::Hits out;
  for (const auto& r : *rows) {
    if (out.size() >= limit) break;
    // Title and name are tested against the bare terms, since the other lists hold % signs. For
    // the term "config", "Config" scores 1.0, "configLoader" 0.7 and "parseConfig" 0.4. Hits keep
    // the order the job returned them in.
    const bool exact = lower_equals_any(r.title, p.exact) || (r.name && lower_equals_any(*r.name, p.exact));
    const bool prefix = lower_starts_with_any(r.title, p.exact) || (r.name && lower_starts_with_any(*r.name, p.exact));
    out.emplace_back(r.id, exact ? 1.0f : prefix ? 0.7f : 0.4f);
  }
  return out;
}

// 0 means the question failed, 1 that the job reports the project as lacking, 2 that it does not.
std::uint64_t PgStore::lexical_version() {
  auto lacks = db::kg_lacks_lex_job(project_);
  if (!lacks) return 0;
  return *lacks ? 1 : 2;
}

// The meta is read first because the job needs its model name for the counts.
gs::Answer<gs::Stats> PgStore::stats() {
  auto m = meta();
  if (!m) return std::unexpected(m.error());
  auto t = db::kg_stats_job(project_, m->model);
  if (!t) return std::unexpected(t.error());
  // A negative count would wrap to a huge unsigned number, so it becomes 0.
  auto count = [](std::int64_t n) { return n < 0 ? 0ull : static_cast<std::uint64_t>(n); };
  gs::Stats s;
  s.nodes = count(t->nodes);
  s.edges = count(t->edges);
  s.chunks = count(t->chunks);
  s.embedded = count(t->embedded);
  for (const auto& [k, n] : t->per_kind) s.per_kind[k] = count(n);
  for (const auto& [k, n] : t->per_source) s.per_source[k] = count(n);
  s.built_at = m->built_at;
  s.model = m->model;
  s.dims = m->dims;
  s.backend = "postgres";
  s.vectors = s.embedded == 0 ? "none" : db::pgvector_available() ? "pgvector" : "brute";
  s.bytes = count(t->bytes);
  return s;
}

gs::Answer<gs::Presence> PgStore::presence(std::string_view model) {
  auto s = stats();
  if (!s) return std::unexpected(s.error());
  // The second flag needs both embedded chunks and a meta model equal to the one asked for;
  // vectors of another model don't count.
  return gs::Presence{s->chunks > 0, s->embedded > 0 && s->model && *s->model == model};
}

gs::Answer<void> PgStore::clear() {
  Writing writing{*this};
  // Cleared on both sides of the job for the same reason as in apply.
  forget_vectors();
  auto done = db::clear_graph_job(project_);
  forget_vectors();
  return done;
}

}  // namespace rez::pg_store
