#pragma once
// The knowledge graph's database jobs: the Apache AGE mirror rebuild, the
// vector, clearing and metadata writes of the kg tables, and the secrets
// mirror's vault and sidecar writes. Plain C++; the client stays in kg.cpp.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::db {

class DbPool;

struct KgNode {
  std::string id, kind, family;
  std::optional<std::string> status;
  std::string title;
};
struct KgEdge {
  std::string from, to, rel;
  float weight = 0;
};

// A vertex or edge label: ASCII letters lower-cased, letters, digits and '_'
// kept, anything else '_', at most 58 bytes, "k_" in front when empty or
// starting with a digit.
std::string age_label(std::string_view text);

// One statement of a rebuild with its batch of rows (the `rows` document).
struct AgeStep {
  std::string sql;
  json::Value rows;
  std::string fail_prefix;
  std::size_t count = 0;  // rows in the batch
};
inline constexpr std::size_t kAgeBatch = 500;
std::string age_session_sql();
std::string age_drop_sql(const std::string& graph);
std::string age_create_sql(const std::string& graph);
std::string age_vertex_ids_sql(const std::string& graph);
// The vertex batches, labels in ascending order, nodes in input order.
std::vector<AgeStep> age_vertex_steps(const std::string& graph, const std::vector<KgNode>& nodes);
// The edge batches over the vertices' graph ids; dangling edges are left
// out and a batch with no edge left is not run.
std::vector<AgeStep> age_edge_steps(const std::string& graph, const std::vector<KgEdge>& edges,
                                    const std::map<std::string, std::int64_t>& ids);
// Rebuilds the project's graph in one transaction; answers the edges made.
Result<std::uint64_t> rebuild_graph_job(const std::string& graph, const std::vector<KgNode>& nodes,
                                        const std::vector<KgEdge>& edges);

struct VectorItem {
  std::string chunk_id, hash;
  std::vector<float> vector;
};
// "[v1,v2,...]" with the shortest text of each float, NaN and infinities as 0.
std::string vector_literal(const std::vector<float>& v);
std::string real_array_literal(const std::vector<float>& v);
Status write_vectors_job(const std::string& project, const std::string& model, const std::vector<VectorItem>& items,
                         bool with_pgvector);
Status clear_graph_job(const std::string& project);
Status write_meta_job(const std::string& project, const json::Value& doc);

// --- the store's searches, one job of the shared pool each ----------------
// (chunk id, score), best first.
using KgHits = std::vector<std::pair<std::string, float>>;
// Chunks whose identifier tokens match the token query, or that have none
// yet and whose English words match the word query (both read by
// websearch_to_tsquery); ranked by the larger cover-density rank, at most
// `limit`. "lexical search: …" on failure.
Result<KgHits> kg_lexical_job(const std::string& project, const std::string& token_query,
                              const std::string& word_query, std::int64_t limit);
// The nearest stored `emb` vectors under the model by cosine distance, as
// 1 − distance; only for a database with pgvector. 384 components use the
// typed form the partial index serves. "vector search: …" on failure.
Result<KgHits> kg_vector_job(const std::vector<float>& query, const std::string& project, const std::string& model,
                             std::int64_t k);
struct KgNameRow {
  std::string id, title;
  std::optional<std::string> name, path;
};
// Nodes whose lower-cased title, props name or props path is like one of
// the contains-patterns: those whose title or name equals an exact term
// first, then those that start with a prefix-pattern, then shorter titles.
// "name-match search: …" on failure.
Result<std::vector<KgNameRow>> kg_name_match_job(const std::string& project, const std::vector<std::string>& contains,
                                                 const std::vector<std::string>& exact,
                                                 const std::vector<std::string>& prefix, std::int64_t limit);

struct SidecarRow {
  std::string name, updated_at;
  std::optional<std::string> deleted_at;
  std::string by, fingerprint;
};
// The secrets shared through a database's vault run on the pool of that
// database, which the caller opened (read_vault_secret in db.hpp too).
// Writing checks for the name first, so a name is never created twice; a
// failed check writes nothing.
Status vault_put_job(const DbPool& pool, const std::string& name, const std::string& value,
                     const std::string& description);
Status vault_delete_job(const DbPool& pool, const std::string& name);
// The sidecar rows, in name order ("list sidecar: ..." on failure).
Result<std::vector<SidecarRow>> sidecar_list_job(const DbPool& pool);
Status sidecar_put_job(const DbPool& pool, const SidecarRow& row);
// What the vault offers this connection: the extension's version (none when
// it is not installed), whether this role may create and read secrets, and
// whether the public roles `anon` and `authenticated` reach the vault schema.
// A question the database cannot answer (a role that does not exist) is no.
struct VaultCheck {
  std::optional<std::string> extension_version;
  bool can_create = false;
  bool can_read = false;
  bool anon_usage = false;
  bool authenticated_usage = false;
};
Result<VaultCheck> vault_check_job(const DbPool& pool);

}  // namespace rez::db
