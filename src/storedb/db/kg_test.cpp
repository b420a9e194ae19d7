// The knowledge graph's statements: the AGE rebuild's batches and labels
// (AGE itself is not packaged here: its statements are checked as text and
// the real job's failure on a database without it), the vector, clearing
// and metadata writes on a real cluster, and the secrets mirror's writes
// where supabase_vault is missing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/kg.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace db = rez::db;
namespace json = rez::json;
using rez::testing::PgCluster;

namespace {

// Checks the AGE rebuild's generated text and rows without any connection, then runs the storage
// jobs on a real cluster. The cluster tests share one pattern: a job from the db namespace does
// the write, and the cluster's own sql call reads the tables to see what really landed. Failures
// are recognised by the prefix that names the step, since the rest of the message comes from the
// server.
TEST(AgeStatements, LabelsBatchesAndDanglingEdges) {
  // Letters are lowered and other characters become underscores, byte by byte: "é" is two bytes in
  // UTF-8, hence "__". A leading digit or an empty name gets "k_" in front.
  struct {
    const char* in;
    const char* out;
  } labels[] = {{"2fa", "k_2fa"}, {"Data Source", "data_source"}, {"", "k_"}, {"é", "__"}, {"Task_1", "task_1"}};
  for (const auto& l : labels) EXPECT_EQ(db::age_label(l.in), l.out) << l.in;
  // The cut to 58 keeps a label below PostgreSQL's limit of 63 bytes for identifiers.
  EXPECT_EQ(db::age_label(std::string(70, 'a')).size(), 58u);

  std::vector<db::KgNode> nodes;
  // 1201 nodes of one kind split into 500, 500 and 201. The Doc node is added last yet must come
  // out first, which shows that batches follow the label and not the input.
  for (int i = 0; i < 1201; ++i) nodes.push_back({"n" + std::to_string(i), "Task", "work", std::nullopt, "t"});
  nodes.push_back({"d1", "Doc", "docs", "open", "A doc"});
  auto steps = db::age_vertex_steps("kg_p_1234abcd", nodes);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].count, 1u);  // "doc" sorts before "task"
  EXPECT_EQ(steps[1].count, 500u);
  EXPECT_EQ(steps[2].count, 500u);
  EXPECT_EQ(steps[3].count, 201u);
  EXPECT_EQ(steps[0].sql,
            "SELECT * FROM cypher('kg_p_1234abcd', $$ UNWIND $rows AS r CREATE (:doc {id: r.id, kind: r.kind, family: "
            "r.family, status: r.status, title: r.title}) $$, $1) AS (v ag_catalog.agtype)");
  // The values travel as the $1 parameter, so titles never enter the SQL text. The label is
  // lowered to doc, but the kind property keeps its spelling, "Doc".
  EXPECT_EQ(json::write(steps[0].rows),
            "{\"rows\":[{\"id\":\"d1\",\"kind\":\"Doc\",\"family\":\"docs\",\"status\":\"open\",\"title\":\"A doc\"}]}");
  // A node without a status still carries the key, as null, so r.status resolves for every row in
  // the batch.
  EXPECT_EQ(steps[1].rows.find("rows")->as_array()[0].find("status")->is_null(), true);
  EXPECT_EQ(steps[1].fail_prefix, "age: create task vertices: ");

  // Edges are matched by the graph's numeric ids, looked up here by node id. An edge with an end
  // outside this map is dropped: "Depends On" has two edges and keeps one, as "gone" has no id.
  std::map<std::string, std::int64_t> ids{{"a", 11}, {"b", 12}};
  std::vector<db::KgEdge> edges{{"a", "b", "Depends On", 0.5f},
                                {"a", "gone", "Depends On", 1},
                                {"b", "a", "links", std::numeric_limits<float>::quiet_NaN()},
                                {"x", "y", "orphans", 1}};
  auto e = db::age_edge_steps("g", edges, ids);
  ASSERT_EQ(e.size(), 2u);  // the all-dangling "orphans" batch runs nothing
  EXPECT_EQ(e[0].count, 1u);
  EXPECT_EQ(json::write(e[0].rows), "{\"rows\":[{\"aid\":11,\"bid\":12,\"weight\":0.5}]}");
  // JSON has no NaN, so a weight that is not a number is sent as null.
  EXPECT_EQ(json::write(e[1].rows), "{\"rows\":[{\"aid\":12,\"bid\":11,\"weight\":null}]}");
  EXPECT_EQ(e[0].sql,
            "SELECT * FROM cypher('g', $$ UNWIND $rows AS r MATCH (a), (b) WHERE id(a) = r.aid AND id(b) = r.bid "
            "CREATE (a)-[:depends_on {weight: r.weight}]->(b) $$, $1) AS (v ag_catalog.agtype)");
  EXPECT_EQ(db::age_session_sql(), "LOAD 'age'; set local search_path = ag_catalog, \"$user\", public;");
  // Selecting from ag_graph makes the drop conditional: with no graph of that name there is no
  // row, and drop_graph is not called.
  EXPECT_EQ(db::age_drop_sql("g"), "SELECT drop_graph('g', true) FROM ag_graph WHERE name = 'g';");

  float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Values that are not finite become 0, which keeps the number of dimensions. 0.1f is written in
  // its shortest form, not with the digits of its double value.
  EXPECT_EQ(db::vector_literal({0.1f, nan, -inf, 2.0f}), "[0.1,0,0,2]");
  // The vector type's reader is given plain decimals, never an exponent.
  EXPECT_EQ(db::vector_literal({0.5f, nan, -2.0f, 1e-7f, 3e9f}), "[0.5,0,-2,0.0000001,3000000000]");
  EXPECT_EQ(db::vector_literal({}), "[]");
}

class Kg : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::connect(pg.url());
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(db::bootstrap_shared());
  }
  void TearDown() override { db::disconnect(); }
  PgCluster pg;
};

TEST_F(Kg, RebuildWithoutAgeFailsAndChangesNothing) {
  auto r = db::rebuild_graph_job("kg_p_1234abcd", {{"n", "Task", "w", std::nullopt, "t"}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("age: session setup: ", 0), 0u) << r.error().message;
  // This name holds a quote and a second statement. The call must fail, and the table looked up
  // next must still be there.
  EXPECT_FALSE(db::rebuild_graph_job("x'; drop schema rez cascade; --", {}, {}));
  EXPECT_EQ(pg.sql("select to_regclass('rez.meta') is not null;"), "t");
  // The connection is usable again afterwards.
  EXPECT_TRUE(db::pg_exists_by_key("rez.projects", "id", "p"));
}

TEST_F(Kg, VectorsLandOnlyOnChunksThatStillMatch) {
  pg.sql("insert into rez.kg_chunks (project_id, id, node_id, ord, hash, body) values ('p', 'c1', 'n', 0, 'h1', "
         "'one'), ('p', 'c2', 'n', 1, 'h2', 'two');");
  float nan = std::numeric_limits<float>::quiet_NaN();
  // A vector is stored only if its chunk exists with the same hash. c1 matches h1, c2 has h2 and
  // not "stale", and c9 has no chunk; the two misses are passed over without failing the job.
  // Unlike in the vector literal, NaN is kept in the vec array.
  ASSERT_TRUE(db::write_vectors_job("p", "m", {{"c1", "h1", {0.5f, nan}}, {"c2", "stale", {1}}, {"c9", "h", {1}}},
                                    false));
  EXPECT_EQ(pg.sql("select chunk_id, hash, vec::text from rez.kg_vectors;"), "c1|h1|{0.5,NaN}");
  // A second write for the same chunk and model replaces the row: the count stays 1.
  ASSERT_TRUE(db::write_vectors_job("p", "m", {{"c1", "h1", {0.25f, 1}}}, false));
  EXPECT_EQ(pg.sql("select count(*), max(vec::text) from rez.kg_vectors;"), "1|{0.25,1}");
  ASSERT_TRUE(db::write_vectors_job("p", "m", {}, false));
  // Without pgvector the emb form fails whole and rolls back.
  auto with = db::write_vectors_job("p", "m", {{"c1", "h1", {9}}}, true);
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error().message.rfind("write rez.kg_vectors: ", 0), 0u) << with.error().message;
  // The vector {9} from the failed call left no trace.
  EXPECT_EQ(pg.sql("select vec::text from rez.kg_vectors;"), "{0.25,1}");

  ASSERT_TRUE(db::write_meta_job("p", *json::parse("{\"v\":1}")));
  ASSERT_TRUE(db::write_meta_job("p", *json::parse("{\"v\":2}")));
  // The first star unwraps the result, the second the document, which may be absent. The later
  // write won.
  EXPECT_EQ(**db::get_kg_meta("p"), *json::parse("{\"v\":2}"));
  ASSERT_TRUE(db::clear_graph_job("p"));
  ASSERT_TRUE(db::clear_graph_job("nobody"));
  // Counts cannot be negative, so a sum of 0 means each of the three tables is empty.
  EXPECT_EQ(pg.sql("select (select count(*) from rez.kg_vectors) + (select count(*) from rez.kg_chunks) + (select "
                   "count(*) from rez.kg_meta);"),
            "0");
}

TEST_F(Kg, SecretsMirrorWithoutVaultAndItsSidecar) {
  const db::DbPool pool = *db::shared_pool();
  // With no vault schema the put already stops at its first lookup, before any write.
  auto put = db::vault_put_job(pool, "API_KEY", "hunter2", "d");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message.rfind("check existing secret: ", 0), 0u) << put.error().message;
  auto del = db::vault_delete_job(pool, "API_KEY");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message.rfind("delete secret: ", 0), 0u);
  // The listing makes the table first: an empty list, not a missing table.
  auto none = db::sidecar_list_job(pool);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  // A missing vault is an answer here and not an error: the check succeeds with no version and
  // every permission false.
  auto check = db::vault_check_job(pool);
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_FALSE(check->extension_version);
  EXPECT_FALSE(check->can_create || check->can_read || check->anon_usage || check->authenticated_usage);
  ASSERT_TRUE(db::sidecar_put_job(pool, {"API_KEY", "t1", std::nullopt, "me", "f1"}));
  // The same name again overwrites every other column, so one row remains with the values of the
  // second call.
  ASSERT_TRUE(db::sidecar_put_job(pool, {"API_KEY", "t2", "t3", "you", "f2"}));
  EXPECT_EQ(pg.sql("select name, updated_at, deleted_at, by, fingerprint from public.rez_secrets_sync;"),
            "API_KEY|t2|t3|you|f2");
  // An absent deletion time must be stored as SQL null, and the listing below must give it back as
  // absent, not as empty text.
  ASSERT_TRUE(db::sidecar_put_job(pool, {"B", "t1", std::nullopt, "me", "f1"}));
  EXPECT_EQ(pg.sql("select deleted_at is null from public.rez_secrets_sync where name = 'B';"), "t");
  auto rows = db::sidecar_list_job(pool);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "API_KEY");
  EXPECT_EQ((*rows)[0].deleted_at, "t3");
  EXPECT_EQ((*rows)[1].name, "B");
  EXPECT_FALSE((*rows)[1].deleted_at);
}

// Debian packages no supabase_vault: a schema of the extension's names and
// signatures stands in for it on the real server.
constexpr const char* kVaultStandIn = R"SQL(
create schema vault;
create table vault.secrets (id uuid primary key default gen_random_uuid(), name text unique, secret text,
                            description text);
create view vault.decrypted_secrets as select id, name, secret as decrypted_secret, description from vault.secrets;
create function vault.create_secret(new_secret text, new_name text default null, new_description text default '',
                                    new_key_id uuid default null) returns uuid language sql as $$
  insert into vault.secrets (name, secret, description) values (new_name, new_secret, new_description) returning id $$;
create function vault.update_secret(secret_id uuid, new_secret text default null, new_name text default null,
                                    new_description text default null, new_key_id uuid default null)
  returns void language sql as $$
  update vault.secrets set secret = coalesce(new_secret, secret), name = coalesce(new_name, name),
    description = coalesce(new_description, description) where id = secret_id $$;
create role anon;
grant usage on schema vault to anon;
)SQL";

TEST_F(Kg, SecretsMirrorWritesANameOnceAndReadsItBack) {
  pg.sql(kVaultStandIn);
  // The secrets' database is a pool of its own, not the shared connection.
  auto pool = db::open_pool(pg.url());
  ASSERT_TRUE(pool) << pool.error().message;
  ASSERT_TRUE(db::vault_put_job(*pool, "API_KEY", "one", "first"));
  // The name exists now, so this put updates it. With a count of 1, min() simply reads the only
  // row.
  ASSERT_TRUE(db::vault_put_job(*pool, "API_KEY", "two", "second"));
  EXPECT_EQ(pg.sql("select count(*), min(secret), min(description) from vault.secrets;"), "1|two|second");
  EXPECT_EQ(**db::read_vault_secret(*pool, "API_KEY"), "two");
  // The read succeeds and holds nothing: an unknown name is not an error.
  EXPECT_FALSE(*db::read_vault_secret(*pool, "OTHER"));
  auto check = db::vault_check_job(*pool);
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_FALSE(check->extension_version);
  EXPECT_TRUE(check->can_create);
  EXPECT_TRUE(check->can_read);
  EXPECT_TRUE(check->anon_usage);
  EXPECT_FALSE(check->authenticated_usage);  // no such role here
  ASSERT_TRUE(db::vault_delete_job(*pool, "API_KEY"));
  EXPECT_FALSE(*db::read_vault_secret(*pool, "API_KEY"));
}

}  // namespace
