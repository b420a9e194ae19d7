// The `rez` schema, its bootstrap and the database's description.

#include <cstdio>
#include <mutex>
#include <set>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "service/daemon/daemon.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/pq_lib.hpp"

namespace rez::db {

namespace {

// The keyed-document helpers rely on this shape: one text primary key as the conflict target, plus
// doc and updated_at. The name is joined into the statement as it is, so it must be a fixed name,
// as in build_schema.
std::string project_doc_table(const std::string& name) {
  return "create table if not exists rez." + name +
         " (project_id text primary key, doc jsonb not null, updated_at timestamptz not null default now());";
}
std::string id_doc_table(const std::string& name) {
  return "create table if not exists rez." + name +
         " (id text primary key, doc jsonb not null, updated_at timestamptz not null default now());";
}
// The check refuses false and the primary key refuses null and a second true, so the table can
// hold at most one row.
std::string singleton_table(const std::string& name) {
  return "create table if not exists rez." + name +
         " (only_one boolean primary key default true check (only_one), doc jsonb not null, updated_at timestamptz "
         "not null default now());";
}

// The order matters: the schema comes before its tables, and a table before its indexes. Each
// statement can be run again on an existing database, but "if not exists" leaves a table that is
// already there as it was. A column added to a create statement therefore reaches new databases
// only; older ones need an alter, as in lexical_statements.
std::vector<std::string> build_schema() {
  std::vector<std::string> s;
  s.push_back("create schema if not exists rez;");
  s.push_back(
      "create table if not exists rez.meta (key text primary key, value jsonb not null, updated_at timestamptz not "
      "null default now());");
  s.push_back(singleton_table("workspace"));
  s.push_back(singleton_table("session"));
  s.push_back(id_doc_table("projects"));
  s.push_back(project_doc_table("project_state"));
  s.push_back(
      "create table if not exists rez.artifacts (project_id text not null, path text not null, body text not null, "
      "updated_at timestamptz not null default now(), primary key (project_id, path));");
  s.push_back(
      "create table if not exists rez.assets (project_id text not null, path text not null, bytes bytea not null, "
      "updated_at timestamptz not null default now(), primary key (project_id, path));");
  s.push_back(id_doc_table("memory"));
  // seq has no default: the writer supplies it, and the primary key turns down a number used twice
  // within a project.
  s.push_back(
      "create table if not exists rez.changelog (project_id text not null, seq bigint not null, entry jsonb not "
      "null, at timestamptz not null default now(), primary key (project_id, seq));");
  for (const char* t : {"file_trees", "attachments", "comments", "tasks_v2"}) s.push_back(project_doc_table(t));
  s.push_back(
      "create table if not exists rez.podcasts (project_id text not null, id text not null, doc jsonb not null, "
      "updated_at timestamptz not null default now(), primary key (project_id, id));");
  for (const char* t : {"scope", "prd", "brainstorm", "outline_edges"}) s.push_back(project_doc_table(t));
  s.push_back(
      "create table if not exists rez.records (project_id text not null, collection text not null, doc jsonb not "
      "null, updated_at timestamptz not null default now(), primary key (project_id, collection));");
  for (const char* t : {"checks", "recipes", "handoffs"}) s.push_back(project_doc_table(t));
  s.push_back("create index if not exists projects_type_idx on rez.projects ((doc->'meta'->>'typeId'));");
  s.push_back(
      "create table if not exists rez.logs (id text primary key, ts timestamptz not null, level text not null, "
      "source text not null, scope text not null, message text not null, doc jsonb not null);");
  s.push_back("create index if not exists logs_ts_idx on rez.logs (ts desc);");
  s.push_back(project_doc_table("kg_meta"));
  s.push_back(
      "create table if not exists rez.kg_nodes (project_id text not null, id text not null, kind text not null, "
      "family text not null, source text not null, status text, title text not null, hash text not null, doc "
      "jsonb not null, updated_at timestamptz not null default now(), primary key (project_id, id));");
  s.push_back("create index if not exists kg_nodes_kind_idx on rez.kg_nodes (project_id, kind);");
  s.push_back("create index if not exists kg_nodes_source_idx on rez.kg_nodes (project_id, source);");
  s.push_back(
      "create table if not exists rez.kg_edges (project_id text not null, id text not null, src text not null, dst "
      "text not null, rel text not null, source text not null, doc jsonb not null, primary key (project_id, id));");
  s.push_back("create index if not exists kg_edges_src_idx on rez.kg_edges (project_id, src);");
  s.push_back("create index if not exists kg_edges_dst_idx on rez.kg_edges (project_id, dst);");
  // PostgreSQL keeps tsv in step with body by itself, so writers must not set it. The text search
  // configuration is named because a generated column needs an immutable expression, and
  // to_tsvector without one depends on a session setting.
  s.push_back(
      "create table if not exists rez.kg_chunks (project_id text not null, id text not null, node_id text not null, "
      "ord int not null, hash text not null, body text not null, meta jsonb not null default '{}'::jsonb, tsv "
      "tsvector generated always as (to_tsvector('english', body)) stored, primary key (project_id, id));");
  s.push_back("create index if not exists kg_chunks_node_idx on rez.kg_chunks (project_id, node_id);");
  s.push_back("create index if not exists kg_chunks_tsv_idx on rez.kg_chunks using gin (tsv);");
  // The model is part of the key, so one chunk can hold a vector for each model. vec is a plain
  // array and works without the vector extension.
  s.push_back(
      "create table if not exists rez.kg_vectors (project_id text not null, chunk_id text not null, model text not "
      "null, hash text not null, vec real[] not null, primary key (project_id, chunk_id, model));");
  s.push_back(
      "create table if not exists rez.change_events (id bigserial primary key, at timestamptz not null default "
      "now(), schema text not null, table_name text not null, op text not null, row jsonb, old_row jsonb, txid "
      "bigint, delivered_at timestamptz, attempts int not null default 0, last_error text);");
  // A partial index: a row leaves it once delivered_at is set, so its size follows the backlog and
  // not the whole history.
  s.push_back(
      "create index if not exists change_events_undelivered_idx on rez.change_events (delivered_at) where "
      "delivered_at is null;");
  s.push_back(
      "create table if not exists rez.change_rules (id text primary key, name text not null, enabled boolean not "
      "null default true, schema text not null, table_name text not null, ops text[] not null, filter text, target "
      "jsonb not null, created_at timestamptz not null default now(), updated_at timestamptz not null default "
      "now());");
  // event_id and rule_id are not foreign keys, so a delivery record can outlive its event or rule.
  s.push_back(
      "create table if not exists rez.change_deliveries (id bigserial primary key, event_id bigint not null, "
      "rule_id text not null, at timestamptz not null default now(), status text not null, http_status int, error "
      "text, duration_ms int);");
  s.push_back("create index if not exists change_deliveries_rule_idx on rez.change_deliveries (rule_id, at desc);");
  // The inner block catches any failure to record the event and turns it into a warning, so the
  // write that fired the trigger still goes through. An insert records only the new row, a delete
  // only the old one, and an update both. PostgreSQL sends the notification at commit, so a
  // listener that receives the id can already read the event row.
  s.push_back(R"(create or replace function rez.on_change() returns trigger language plpgsql as $fn$
declare new_id bigint;
begin
  begin
    insert into rez.change_events (schema, table_name, op, row, old_row, txid)
    values (TG_TABLE_SCHEMA, TG_TABLE_NAME, TG_OP,
            case when TG_OP in ('INSERT', 'UPDATE') then to_jsonb(NEW) else null end,
            case when TG_OP in ('UPDATE', 'DELETE') then to_jsonb(OLD) else null end,
            txid_current())
    returning id into new_id;
    perform pg_notify('rez_changes', new_id::text);
  exception when others then
    raise warning 'rez.on_change: %', sqlerrm;
  end;
  return coalesce(NEW, OLD);
end;
$fn$;)");
  s.push_back(R"(create or replace function rez.attach_change_trigger(p_schema text, p_table text) returns void language plpgsql as $fn$
begin
  execute format('drop trigger if exists %I on %I.%I', 'rez_change_' || p_table, p_schema, p_table);
  execute format('create trigger %I after insert or update or delete on %I.%I for each row execute function rez.on_change()', 'rez_change_' || p_table, p_schema, p_table);
end;
$fn$;)");
  s.push_back(R"(create or replace function rez.detach_change_trigger(p_schema text, p_table text) returns void language plpgsql as $fn$
begin
  execute format('drop trigger if exists %I on %I.%I', 'rez_change_' || p_table, p_schema, p_table);
end;
$fn$;)");
  s.push_back(
      "create table if not exists rez.zevireru_doc_versions (project_id text not null, doc_type text not null, "
      "version bigint not null, synced_at timestamptz not null default now(), primary key (project_id, "
      "doc_type));");
  // At most one row can wait per project, type and key. doc_key is declared not null because a
  // unique constraint counts nulls as distinct and would let duplicates in.
  s.push_back(
      "create table if not exists rez.zevireru_outbox (id bigserial primary key, project_id text not null, doc_type "
      "text not null, doc_key text not null default '', body jsonb not null, base_version bigint not null, "
      "created_at timestamptz not null default now(), unique (project_id, doc_type, doc_key));");
  s.push_back(
      "create index if not exists zevireru_outbox_order_idx on rez.zevireru_outbox (project_id, doc_type, doc_key, "
      "id);");
  // Unlike the outbox, this has no unique constraint, so repeated conflicts on one document are
  // each kept.
  s.push_back(
      "create table if not exists rez.zevireru_conflicts (id bigserial primary key, project_id text not null, "
      "doc_type text not null, doc_key text not null default '', local_body jsonb not null, remote_body jsonb not "
      "null, remote_version bigint not null, detected_at timestamptz not null default now());");
  s.push_back(
      "create index if not exists zevireru_conflicts_project_idx on rez.zevireru_conflicts (project_id, "
      "detected_at desc);");
  s.push_back(
      "create table if not exists rez.dodezidov_sync (project_id text not null, document_id text not null, hash "
      "text not null, synced_at timestamptz not null default now(), status text not null default 'ok', error "
      "text, primary key (project_id, document_id));");
  s.push_back("create index if not exists dodezidov_sync_project_idx on rez.dodezidov_sync (project_id);");
  return s;
}

// Names without their schema: probe_database adds "rez." for the query and uses the bare name as
// the key in counts.
const char* const kTables[] = {"projects", "project_state", "artifacts", "assets",  "memory",
                               "recipes",  "changelog",     "workspace", "session"};

// Only a newline is put between statements, so each must bring its own semicolon.
std::string join(const std::vector<std::string>& statements) {
  std::string out;
  for (const auto& s : statements) out += s + "\n";
  return out;
}

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

const std::vector<std::string>& schema_statements() {
  static const std::vector<std::string> s = build_schema();
  return s;
}

// These run after schema_statements, since they alter tables made there. lex is added before
// tsv_lex, whose expression reads it, and tsv_lex before its index. The coalesce gives a chunk
// without lex an empty vector instead of null. The 'simple' configuration does no stemming, so
// words are matched as written.
const std::vector<std::string>& lexical_statements() {
  static const std::vector<std::string> s = {
      "alter table rez.kg_chunks add column if not exists lex text;",
      "alter table rez.kg_chunks add column if not exists tsv_lex tsvector generated always as "
      "(to_tsvector('simple', coalesce(lex, ''))) stored;",
      "create index if not exists kg_chunks_tsv_lex_idx on rez.kg_chunks using gin (tsv_lex);",
      "create index if not exists kg_nodes_title_lower_idx on rez.kg_nodes (project_id, lower(title));",
  };
  return s;
}

const json::Record<DatabaseProbe>& DatabaseProbe::json_record() {
  // An unset schemaVersion is left out of the JSON; the other fields are written whatever their
  // value.
  static const auto r = json::record<DatabaseProbe>(
      "DbProbe", json::field("reachable", &DatabaseProbe::reachable),
      json::field("installed", &DatabaseProbe::installed),
      json::field("schemaVersion", &DatabaseProbe::schema_version).skip_if_empty(),
      json::field("expectedVersion", &DatabaseProbe::expected_version),
      json::field("serverVersion", &DatabaseProbe::server_version), json::field("counts", &DatabaseProbe::counts));
  return r;
}

json::Value DatabaseProbe::to_json() const { return json::to_value(*this); }

Result<DatabaseProbe> probe_database(CachedClient& c) {
  DatabaseProbe p;
  auto v = c.query_one_once("show server_version");
  if (!v) return fail("could not query the server: " + error_text(v.error()));
  auto sv = v->text(0);
  if (!sv) return std::unexpected(sv.error());
  p.server_version = *sv;
  // rez.meta stands for the whole schema: to_regclass gives null when it does not exist, which
  // makes this false.
  auto inst = c.query_one_once("select to_regclass($1) is not null", {Param::text("rez.meta")});
  if (!inst) return std::unexpected(as_error(inst.error()));
  auto b = inst->boolean(0);
  if (!b) return std::unexpected(b.error());
  p.installed = *b;
  // The queries below need the rez tables, so a database without them is reported here as a
  // success, with no version and no counts.
  if (!p.installed) return p;
  // A value that is not a whole number fails the cast, and with it the probe.
  auto ver = c.query_opt_once("select (value#>>'{}')::bigint from rez.meta where key='schema_version'");
  // The #>> operator with an empty path turns the whole JSON value into text before the cast, so
  // both 7 and "7" are read as 7, while "seven" ends up here.
  if (!ver) return fail("the schema_version recorded in rez.meta is not a whole number: " + error_text(ver.error()));
  // Without a version row the schema counts as installed but its version stays unset.
  if (*ver) {
    auto n = (*ver)->int64(0);
    if (!n) return std::unexpected(n.error());
    p.schema_version = *n;
  }
  for (const char* t : kTables) {
    auto n = c.query_one_once(std::string("select count(*) from rez.") + t);
    // A table that cannot be counted is left out of counts, so a missing key means unknown and 0
    // means empty.
    if (!n) continue;
    if (auto count = n->int64(0)) p.counts[t] = *count;
  }
  return p;
}

// Creates or upgrades the schema and then tries the optional extensions. Failures in the schema or
// in rez.meta end the call; a refused extension is only logged and recorded in its flag, because
// the store works without it. It can be run again on a database that is already set up.
Result<DatabaseProbe> bootstrap(CachedClient& c) {
  if (auto r = c.batch(join(schema_statements())); !r) return fail("could not create the schema: " + error_text(r.error()));
  if (auto r = c.batch(join(lexical_statements())); !r)
    return fail("could not add the schema 12 lexical columns/indexes: " + error_text(r.error()));
  // Written after both batches, so a recorded version means that their statements succeeded.
  auto version = c.query_once(
      "insert into rez.meta (key, value) values ('schema_version', $1::jsonb) on conflict (key) do update set value = "
      "excluded.value, updated_at = now()",
      {Param::json(json::Value(kSchemaVersion))});
  if (!version) return std::unexpected(as_error(version.error()));
  // Does nothing on conflict, so the first installer stays on record through later upgrades.
  auto by = c.query_once(
      "insert into rez.meta (key, value) values ('installed_by', $1::jsonb) on conflict (key) do nothing",
      {Param::json(json::Value(std::string("rez-platform ") + daemon::kVersion))});
  if (!by) return std::unexpected(as_error(by.error()));

  bool vector = false;
  // vector becomes true only when the extension, the emb column and the index are all there. The
  // column has no fixed size, but an hnsw index needs one, hence the cast to 384 dimensions and
  // the condition limiting the index to one model's rows.
  if (auto r = c.batch("create extension if not exists vector;"); !r) {
    say("[db] pgvector is not available on this connection (" + error_text(r.error()) +
        ") — the knowledge graph will use brute-force vector search instead.");
  } else if (auto step = c.batch(
                 "alter table rez.kg_vectors add column if not exists emb vector;\n"
                 "create index if not exists kg_vectors_hnsw_384 on rez.kg_vectors using hnsw ((emb::vector(384)) "
                 "vector_cosine_ops) where model = 'bge-small-en-v1.5';");
             !step) {
    say("[db] pgvector was enabled but its index could not be created: " + error_text(step.error()));
  } else {
    vector = true;
  }
  // Set on both outcomes, so a later bootstrap can also take the flag back.
  set_pgvector_available(vector);
  auto age = c.batch("create extension if not exists age;");
  if (!age)
    say("[db] Apache AGE is not available on this connection (" + error_text(age.error()) +
        ") — Cypher queries over the knowledge graph will be unavailable.");
  set_age_available(bool(age));
  auto graphql = c.batch("create extension if not exists pg_graphql;");
  if (!graphql)
    say("[db] pg_graphql is not available on this connection (" + error_text(graphql.error()) +
        ") — the GraphQL tab and the rez_graphql tool will report it unavailable until the database image is "
        "rebuilt.");
  set_graphql_available(bool(graphql));
  // cascade also installs the extensions this one depends on. There is no flag to set; a failure
  // is only logged.
  if (auto vault = c.batch("create extension if not exists supabase_vault cascade;"); !vault)
    say("[db] supabase_vault is not available on this connection (" + error_text(vault.error()) +
        ") — the REZ-database secrets-sync preset stays unavailable until the database image is rebuilt.");
  // Reads the state back from the database, so the caller gets what is stored and not what was
  // meant to be.
  return probe_database(c);
}

Status bootstrap_pool(const DbPool& pool) {
  auto r = on_pool<DatabaseProbe>(pool, [](CachedClient& c) { return bootstrap(c); });
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<DatabaseProbe> bootstrap_shared() {
  return guarded<DatabaseProbe>([](CachedClient& c) { return bootstrap(c); });
}

// Empty means only that no schema called rez exists; tables in other schemas do not count. The
// answer is true when the schema was created here, false when the database was left alone because
// rez exists or the role lacks the CREATE right, and an error when a step failed.
Result<bool> bootstrap_if_empty(const DbPool& pool) {
  return on_pool<bool>(pool, [](CachedClient& c) -> Result<bool> {
    auto row = c.query_one_once(
        "select not exists(select 1 from pg_namespace where nspname = 'rez'), "
        "has_database_privilege(current_user, current_database(), 'CREATE')");
    if (!row) return std::unexpected(as_error(row.error()));
    auto empty = row->boolean(0);
    auto may = row->boolean(1);
    if (!empty || !may) return fail("could not read the database's schemas");
    if (!*empty || !*may) return false;
    auto done = bootstrap(c);
    if (!done) return std::unexpected(done.error());
    return true;
  });
}

ConnectReport check_schema_on_connect() {
  ConnectReport rep;
  auto url = current_url();
  // With no address configured the report goes back with its default values.
  if (!url) return rep;
  rep.display_url = display_url(*url);
  auto probe = connect(*url);
  if (!probe) {
    say("[db] could not connect to the configured database (" + rep.display_url + "): " + probe.error().message);
    rep.outcome = ConnectOutcome::NotAnswering;
    rep.error = probe.error().message;
    return rep;
  }
  rep.outcome = ConnectOutcome::Connected;
  rep.server_version = probe->server_version;
  rep.schema_version = probe->schema_version;
  // Only an older version is upgraded: if 12 were expected, 11 would be bootstrapped, while 12 and
  // 13 would be left as they are. An installed schema without a recorded version enters neither
  // this branch nor the next.
  if (probe->schema_version && *probe->schema_version < kSchemaVersion) {
    auto done = bootstrap_shared();
    if (done) {
      say("[db] schema was v" + std::to_string(*probe->schema_version) + " — bootstrapped to v" +
          (done->schema_version ? std::to_string(*done->schema_version) : std::string("?")));
      rep.schema_version = done->schema_version;
    } else {
      // A failed upgrade does not count as a failed connection: the outcome stays Connected and
      // the report keeps the old version.
      say("[db] schema is behind (v" + std::to_string(*probe->schema_version) + ", this build expects v" +
          std::to_string(kSchemaVersion) + ") and the automatic bootstrap failed: " + done.error().message);
      say("[db] continuing on the old schema — run \"Create the schema\" in the admin panel, or POST "
          "/api/db/bootstrap.");
    }
  } else if (!probe->installed) {
    // A fresh, empty database is set up as a new store would be, when the
    // role may create the schema; anything else is left as it is.
    if (auto pool = shared_pool()) {
      auto made = bootstrap_if_empty(*pool);
      // A failure and a plain false both leave the report without a schema version.
      if (made && *made) {
        say("[db] the database was empty — created the rez schema at v" + std::to_string(kSchemaVersion));
        rep.schema_version = kSchemaVersion;
      }
    }
  }
  return rep;
}

// --- the missing-table rule -----------------------------------------------------

bool is_absent_table_error(const std::string& table, const TableFailure& f) {
  // 42P01 is PostgreSQL's code for an undefined table, and its message reads like: relation
  // "rez.prd" does not exist. Looking for the name with its quotes keeps a longer name from
  // matching a shorter one, and an error about some other table used by the statement is not taken
  // for this one.
  return f.sqlstate == "42P01" && f.error.message.find("\"" + table + "\"") != std::string::npos;
}

void note_absent_table(const std::string& table) {
  static std::mutex mu;
  // The set is never deleted, so calls made while the process shuts down can still use it.
  static std::set<std::string>* seen = new std::set<std::string>();
  std::lock_guard lock(mu);
  // insert reports whether the name was new, so each table is announced once per process.
  if (!seen->insert(table).second) return;
  say("[db] " + table +
      " does not exist on this connection yet (the schema needs bootstrapping — POST /api/db/bootstrap) — skipping "
      "the mirror for calls to it until then.");
}

std::string missing_schema_sentence(const std::string& table) {
  return "write " + table + ": the rez schema is not set up on this database (" + table +
         " does not exist), so nothing was stored — create it with POST /api/db/bootstrap (\"Create the schema\" "
         "in the admin panel), then try again.";
}

}  // namespace rez::db

REZ_JSON_RECORD(rez::db::DatabaseProbe);
