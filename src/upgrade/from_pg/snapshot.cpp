/*
 * Reads the documents and rows of the `rez` schema into memory, either for one project or for the
 * root, and derives a fingerprint, a row count and JSON from them. The pg_ functions at the end
 * get a client through guarded and pass it to the snapshot functions, which run read_rows or
 * read_root inside one read-only transaction. Both readers first fetch the set of existing tables
 * and skip those that are absent. The first failed read ends the snapshot with an error, so no
 * partly filled result is returned. The fingerprint, count and JSON work from the filled structs
 * alone and send no queries.
 */
#include "upgrade/from_pg/snapshot.hpp"

#include "base/json/write.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "store/digest/digest.hpp"
#include "upgrade/from_pg/canonical.hpp"

namespace rez::from_pg {

namespace {

Error err(std::string s) { return Error{std::move(s)}; }
template <class T>
Result<T> fail(std::string s) {
  return std::unexpected(err(std::move(s)));
}

// The quoted T and Z are copied literally by to_char, and fractions of a second are dropped: a
// timestamptz of 2026-01-01 02:00:00.9+02 becomes 2026-01-01T00:00:00Z.
constexpr const char* kUtc = "to_char(%s at time zone 'utc', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
std::string utc(const char* column) {
  // The fixed text of the format takes 58 characters, which leaves room for a column expression of
  // 101 and the final null; snprintf would cut a longer one short.
  char buf[160];
  std::snprintf(buf, sizeof buf, kUtc, column);
  return buf;
}

// A read-only repeatable-read transaction, rolled back when it goes.
class Snapshot {
 public:
  // Keeps a reference, so the client must outlive this object. Nothing is sent until begin is
  // called.
  explicit Snapshot(db::CachedClient& c) : c_(c) {}
  Status begin() {
    // Under repeatable read the later queries see the data as it stood at the first one, so tables
    // read one after another agree with each other even while others write.
    auto r = c_.batch("start transaction isolation level repeatable read read only");
    if (!r) return std::unexpected(err("start a read-only snapshot: " + db::error_text(r.error())));
    // Set after the start has succeeded, so a failed begin leaves nothing for the destructor to
    // roll back.
    open_ = true;
    return {};
  }
  Status end() {
    // Cleared before the rollback is sent, so that a rollback that fails here is not sent a second
    // time by the destructor.
    open_ = false;
    auto r = c_.batch("rollback");
    if (!r) return std::unexpected(err(db::error_text(r.error())));
    return {};
  }
  ~Snapshot() {
    // Covers the paths that leave without end, such as a failed read. A destructor has no way to
    // report an error, so the result is dropped.
    if (open_) (void)c_.batch("rollback");
  }

 private:
  db::CachedClient& c_;
  bool open_ = false;
};

// The project document is required, while the other documents and tables may be absent. Must run
// inside a Snapshot for its many queries to describe a single moment.
Result<ProjectRows> read_rows(db::CachedClient& c, const std::string& id) {
  auto tables = schema_tables(c);
  if (!tables) return std::unexpected(tables.error());
  ProjectRows rows;
  rows.id = id;
  auto doc = read_doc(c, *tables, "projects", "id", id);
  if (!doc) return std::unexpected(doc.error());
  // An absent `projects` table ends here too, since read_doc gives the same empty optional for a
  // missing table as for a missing row.
  if (!*doc) return fail<ProjectRows>("no project '" + id + "' in the database");
  rows.doc = std::move(**doc);
  // Paired by index with the table names on the next line: state with project_state, recipe with
  // recipes, checks with checks. Both arrays and the loop bound have to change together.
  std::optional<json::Value>* singles[] = {&rows.state, &rows.recipe, &rows.checks};
  const char* single_tables[] = {"project_state", "recipes", "checks"};
  for (int i = 0; i < 3; ++i) {
    auto d = read_doc(c, *tables, single_tables[i], "project_id", id);
    if (!d) return std::unexpected(d.error());
    *singles[i] = std::move(*d);
  }
  for (const auto& pt : part_tables()) {
    auto d = read_doc(c, *tables, pt.table, "project_id", id);
    if (!d) return std::unexpected(d.error());
    // A part without a row gets no entry at all, so it adds nothing to the fingerprint or the
    // count.
    if (*d) rows.parts.emplace(pt.part, std::move(**d));
  }
  db::Params key{db::Param::text(id)};
  auto failed = [](const char* table, const db::PgError& e) {
    return err(std::string("read rez.") + table + ": " + db::error_text(e));
  };
  if (tables->contains("records")) {
    auto r = c.query("select collection, doc from rez.records where project_id = $1 order by collection", key);
    if (!r) return std::unexpected(failed("records", r.error()));
    for (int i = 0; i < r->size(); ++i) {
      auto name = r->text(i, 0);
      auto d = r->json(i, 1);
      if (!name || !d) return fail<ProjectRows>("read rez.records: " + (!name ? name.error() : d.error()).message);
      rows.records.emplace(std::move(*name), std::move(*d));
    }
  }
  if (tables->contains("changelog")) {
    // The order by seq matters here: entries are appended as they arrive, and rows_fingerprint
    // hashes them in that order.
    auto r = c.query("select seq, entry, " + utc("at") + " from rez.changelog where project_id = $1 order by seq", key);
    if (!r) return std::unexpected(failed("changelog", r.error()));
    for (int i = 0; i < r->size(); ++i) {
      auto seq = r->int64(i, 0);
      auto entry = r->json(i, 1);
      // Read as optional because a null time is accepted; it is passed on below as empty text and
      // does not fail the read.
      auto at = r->opt_text(i, 2);
      if (!seq || !entry || !at)
        return fail<ProjectRows>("read rez.changelog: " +
                                 (!seq ? seq.error() : !entry ? entry.error() : at.error()).message);
      fill_entry_time(*entry, at->value_or(""));
      rows.changelog.emplace_back(*seq, std::move(*entry));
    }
  }
  if (tables->contains("artifacts")) {
    auto r = c.query("select path, body from rez.artifacts where project_id = $1 order by path", key);
    if (!r) return std::unexpected(failed("artifacts", r.error()));
    for (int i = 0; i < r->size(); ++i) {
      auto path = r->text(i, 0);
      // Bodies are read as text, whereas the assets below are read as raw bytes.
      auto body = r->text(i, 1);
      if (!path || !body) return fail<ProjectRows>("read rez.artifacts: " + (!path ? path.error() : body.error()).message);
      rows.artifacts.emplace(std::move(*path), std::move(*body));
    }
  }
  if (tables->contains("assets")) {
    auto r = c.query("select path, bytes from rez.assets where project_id = $1 order by path", key);
    if (!r) return std::unexpected(failed("assets", r.error()));
    for (int i = 0; i < r->size(); ++i) {
      auto path = r->text(i, 0);
      auto bytes = r->bytes(i, 1);
      if (!path || !bytes) return fail<ProjectRows>("read rez.assets: " + (!path ? path.error() : bytes.error()).message);
      rows.assets.emplace(std::move(*path), std::move(*bytes));
    }
  }
  if (tables->contains("podcasts")) {
    // Podcasts are counted, not read; the number feeds the row count and the JSON but not the
    // fingerprint.
    auto r = c.query_one("select count(*) from rez.podcasts where project_id = $1", key);
    if (!r) return std::unexpected(err(db::error_text(r.error())));
    auto n = r->int64(0);
    if (!n) return std::unexpected(n.error());
    rows.podcasts = *n;
  }
  return rows;
}

// Nothing is required here: a missing workspace or session stays an empty optional, and missing
// tables leave their lists empty.
Result<RootSnapshot> read_root(db::CachedClient& c) {
  auto tables = schema_tables(c);
  if (!tables) return std::unexpected(tables.error());
  RootSnapshot s;
  auto ws = read_singleton_doc(c, *tables, "workspace");
  if (!ws) return std::unexpected(ws.error());
  s.workspace = std::move(*ws);
  auto se = read_singleton_doc(c, *tables, "session");
  if (!se) return std::unexpected(se.error());
  s.session = std::move(*se);
  if (tables->contains("memory")) {
    auto r = c.query("select doc from rez.memory order by id", {});
    if (!r) return fail<RootSnapshot>("read rez.memory: " + db::error_text(r.error()));
    for (int i = 0; i < r->size(); ++i) {
      auto d = r->json(i, 0);
      if (!d) return fail<RootSnapshot>("read rez.memory: " + d.error().message);
      s.memory.push_back(std::move(*d));
    }
  }
  if (tables->contains("change_rules")) {
    // The operations come as a JSON array so that no text-array literal has
    // to be taken apart here.
    auto r = c.query("select id, name, enabled, schema, table_name, to_jsonb(ops), filter, target, " +
                         utc("created_at") + ", " + utc("updated_at") + " from rez.change_rules order by created_at",
                     {});
    if (!r) return fail<RootSnapshot>("read rez.change_rules: " + db::error_text(r.error()));
    for (int i = 0; i < r->size(); ++i) {
      auto id = r->text(i, 0);
      auto name = r->text(i, 1);
      auto enabled = r->boolean(i, 2);
      auto schema = r->text(i, 3);
      auto table = r->text(i, 4);
      auto ops = r->json(i, 5);
      auto filter = r->opt_text(i, 6);
      auto target = r->json(i, 7);
      auto created = r->text(i, 8);
      auto updated = r->text(i, 9);
      // Visits the results in column order and stops at the first that failed, so the message
      // names the leftmost unreadable column. It has to come before the object is built, because
      // the lines below dereference all ten results unchecked.
      for (const Error* e : {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
                             enabled ? nullptr : &enabled.error(), schema ? nullptr : &schema.error(),
                             table ? nullptr : &table.error(), ops ? nullptr : &ops.error(),
                             filter ? nullptr : &filter.error(), target ? nullptr : &target.error(),
                             created ? nullptr : &created.error(), updated ? nullptr : &updated.error()})
        if (e) return fail<RootSnapshot>("read rez.change_rules: " + e->message);
      json::Object o;
      o.push_back("id", *id);
      o.push_back("name", *name);
      o.push_back("enabled", *enabled);
      o.push_back("schema", *schema);
      o.push_back("table", *table);
      o.push_back("ops", std::move(*ops));
      // A null filter is written as JSON null, so the key is present in each rule.
      o.push_back("filter", *filter ? json::Value(**filter) : json::Value());
      o.push_back("target", std::move(*target));
      o.push_back("createdAt", *created);
      o.push_back("updatedAt", *updated);
      s.rules.push_back(json::Value(std::move(o)));
    }
  }
  for (const auto& [table, why] : left_tables()) {
    (void)why;
    // An absent table gets no entry in `left`, which keeps it apart from a table that exists and
    // holds 0 rows.
    if (!tables->contains(table)) continue;
    // A table name cannot be sent as a query parameter, so it is joined into the text; it comes
    // from the fixed list in left_tables.
    auto r = c.query_one(std::string("select count(*) from rez.") + table, {});
    if (!r) return std::unexpected(err(db::error_text(r.error())));
    auto n = r->int64(0);
    if (!n) return std::unexpected(n.error());
    s.left[table] = *n;
  }
  return s;
}

// Runs `read` between begin and end. T cannot be deduced from the arguments, so callers name it.
template <class T, class F>
Result<T> in_snapshot(db::CachedClient& c, F&& read) {
  Snapshot snap(c);
  if (auto b = snap.begin(); !b) return std::unexpected(b.error());
  auto out = read();
  // Returns with the transaction still open; the destructor of `snap` rolls it back.
  if (!out) return out;
  // A failed rollback turns a successful read into an error, and the rows already read are
  // discarded.
  if (auto e = snap.end(); !e) return std::unexpected(e.error());
  return out;
}

// Absent and JSON null come out the same, so neither the JSON nor the fingerprint can tell them
// apart.
json::Value opt_json(const std::optional<json::Value>& v) { return v ? *v : json::Value(); }

// Length of the array under `key` in one part document, or 0 when the project has no such part.
std::uint64_t items(const ProjectRows& rows, const char* part, const char* key) {
  auto it = rows.parts.find(part);
  return it == rows.parts.end() ? 0 : array_at(it->second, key).size();
}

}  // namespace

// Pairs a part's name with the table it is read from; the two can differ, as with tasks and
// tasks_v2. The part name is the key in ProjectRows::parts and goes into the fingerprint, so
// renaming one changes the fingerprints of projects that have it. A new part also needs a line in
// rows_count, or its document is counted without its items.
const std::vector<PartTable>& part_tables() {
  static const std::vector<PartTable> t = {
      {"tasks", "tasks_v2"},       {"edges", "outline_edges"}, {"prd", "prd"},
      {"scope", "scope"},          {"brainstorm", "brainstorm"}, {"comments", "comments"},
      {"attachments", "attachments"}, {"handoffs", "handoffs"}, {"tree", "file_trees"},
  };
  return t;
}

// Tables whose rows are counted but not read, each with the reason. read_root uses the names and
// ignores the reasons.
const std::vector<std::pair<const char*, const char*>>& left_tables() {
  static const std::vector<std::pair<const char*, const char*>> t = {
      {"logs", "the 14-day file logs are the only log store"},
      {"kg_meta", "the knowledge graph is rebuilt from the files"},
      {"kg_nodes", "the knowledge graph is rebuilt from the files"},
      {"kg_edges", "the knowledge graph is rebuilt from the files"},
      {"kg_chunks", "the knowledge graph is rebuilt from the files"},
      {"kg_vectors", "the knowledge graph is rebuilt from the files"},
      {"zevireru_doc_versions", "the platform docs mirror is retired"},
      {"zevireru_outbox", "the platform docs mirror is retired"},
      {"zevireru_conflicts", "the platform docs mirror is retired"},
  };
  return t;
}

// Callers fetch this set first because in PostgreSQL a query on a missing table fails and aborts
// the surrounding transaction, after which later queries fail as well. information_schema lists
// just the tables the connected role may access, so one without privileges looks absent.
Result<std::set<std::string>> schema_tables(db::CachedClient& c) {
  auto r = c.query("select table_name from information_schema.tables where table_schema = 'rez'", {});
  if (!r) return std::unexpected(err(r.error().message));
  std::set<std::string> out;
  for (int i = 0; i < r->size(); ++i) {
    auto t = r->text(i, 0);
    if (!t) return std::unexpected(t.error());
    out.insert(std::move(*t));
  }
  return out;
}

// The table and column are names from the callers' fixed lists; only the key
// travels as a parameter.
Result<std::optional<json::Value>> read_doc(db::CachedClient& c, const std::set<std::string>& tables,
                                            const std::string& table, const std::string& key_column,
                                            const std::string& key) {
  // Three outcomes are kept apart: an error when the query or decoding fails, an empty optional
  // when the table or row is missing, and otherwise the document.
  if (!tables.contains(table)) return std::optional<json::Value>();
  auto r = c.query_opt("select doc from rez." + table + " where " + key_column + " = $1", {db::Param::text(key)});
  if (!r) return fail<std::optional<json::Value>>("read rez." + table + ": " + db::error_text(r.error()));
  if (!*r) return std::optional<json::Value>();
  auto d = (*r)->json(0);
  if (!d) return fail<std::optional<json::Value>>("read rez." + table + ": " + d.error().message);
  return std::optional<json::Value>(std::move(*d));
}

Result<std::optional<json::Value>> read_singleton_doc(db::CachedClient& c, const std::set<std::string>& tables,
                                                      const std::string& table) {
  if (!tables.contains(table)) return std::optional<json::Value>();
  // There is no key to look up; the row is picked by its `only_one` column. Missing table and
  // missing row give an empty optional, as in read_doc.
  auto r = c.query_opt("select doc from rez." + table + " where only_one", {});
  if (!r) return fail<std::optional<json::Value>>("read rez." + table + ": " + db::error_text(r.error()));
  if (!*r) return std::optional<json::Value>();
  auto d = (*r)->json(0);
  if (!d) return fail<std::optional<json::Value>>("read rez." + table + ": " + d.error().message);
  return std::optional<json::Value>(std::move(*d));
}

Result<ProjectRows> snapshot_project(db::CachedClient& c, const std::string& id) {
  return in_snapshot<ProjectRows>(c, [&] { return read_rows(c, id); });
}

Result<RootSnapshot> snapshot_workspace(db::CachedClient& c) {
  return in_snapshot<RootSnapshot>(c, [&] { return read_root(c); });
}

// A single statement already sees one consistent state, so no Snapshot is opened. The table is not
// checked for first: a missing `projects` table is an error here, not an empty list.
Result<std::vector<std::string>> list_project_ids(db::CachedClient& c) {
  auto r = c.query("select id from rez.projects order by id", {});
  if (!r) return fail<std::vector<std::string>>("read rez.projects: " + db::error_text(r.error()));
  std::vector<std::string> ids;
  for (int i = 0; i < r->size(); ++i) {
    auto t = r->text(i, 0);
    if (!t) return fail<std::vector<std::string>>("read rez.projects: " + t.error().message);
    ids.push_back(std::move(*t));
  }
  return ids;
}

// Cuts an entry down to four fields in a fixed order, with null for those it lacks:
// {"tool":"x","extra":1} becomes {"ts":null,"tool":"x","actor":null,"args":null}.
json::Value changelog_fields(const json::Value& entry) {
  json::Object o;
  for (const char* k : {"ts", "tool", "actor", "args"}) {
    const auto* v = entry.find(k);
    o.push_back(k, v ? *v : json::Value());
  }
  return json::Value(std::move(o));
}

// SHA-256 over a run of named canonical texts. The order of the add calls and the name prefixes
// are part of the result, so changing either gives different fingerprints for the same rows. The
// podcast count is left out, so a change there goes unnoticed.
std::string rows_fingerprint(const ProjectRows& rows) {
  std::string bytes;
  // The null bytes mark where name and text end. Without them the pairs "ab", "c" and "a", "bc"
  // would both add the bytes "abc" and hash alike.
  auto add = [&](const std::string& name, const std::string& text) {
    bytes += name;
    bytes.push_back('\0');
    bytes += text;
    bytes.push_back('\0');
  };
  add("project", canonical_text(rows.doc));
  // State, recipe and checks are added even when absent, as null, unlike the parts below, which
  // add nothing when absent.
  add("state", canonical_text(opt_json(rows.state)));
  add("recipe", canonical_text(opt_json(rows.recipe)));
  add("checks", canonical_text(opt_json(rows.checks)));
  for (const auto& [name, doc] : rows.parts) add(name, canonical_text(doc));
  for (const auto& [name, doc] : rows.records) add("records/" + name, canonical_text(doc));
  for (const auto& [seq, entry] : rows.changelog) add("log/" + std::to_string(seq), canonical_text(entry));
  // The prefixes keep apart an artifact and an asset stored under the same path.
  for (const auto& [path, body] : rows.artifacts) add("artifact/" + path, canonical_text(json::Value(body)));
  // An asset enters through the hash of its bytes, since raw bytes need not be valid JSON text.
  for (const auto& [path, data] : rows.assets)
    add("asset/" + path, canonical_text(json::Value(store::digest::sha256_hex(data))));
  return store::digest::sha256_hex(bytes);
}

// Items of the part documents, records, changelog entries, artifacts, assets
// and podcasts, plus one for each document (the project document, the state,
// recipe and checks present, each part and records document).
std::uint64_t rows_count(const ProjectRows& rows) {
  // With the project document, a tasks part of 3 tasks, one collection of 2 records and 5
  // changelog entries, the sum is 3 + 2 + 5 items plus 1 + 1 + 1 documents, which is 13. The tree
  // part is asked twice because it holds both folders and files.
  std::uint64_t n = items(rows, "tasks", "tasks") + items(rows, "edges", "edges") + items(rows, "prd", "sections") +
                    items(rows, "scope", "cards") + items(rows, "brainstorm", "questions") +
                    items(rows, "comments", "comments") + items(rows, "attachments", "attachments") +
                    items(rows, "handoffs", "items") + items(rows, "tree", "folders") + items(rows, "tree", "files");
  for (const auto& [name, doc] : rows.records) n += array_at(doc, "records").size();
  n += rows.changelog.size() + rows.artifacts.size() + rows.assets.size();
  // The count is signed; a negative one would wrap to a huge number in the cast, so anything not
  // above zero adds 0.
  n += rows.podcasts > 0 ? static_cast<std::uint64_t>(rows.podcasts) : 0;
  n += 1 + (rows.state ? 1 : 0) + (rows.recipe ? 1 : 0) + (rows.checks ? 1 : 0) + rows.parts.size() + rows.records.size();
  return n;
}

// Artifact bodies are written out whole, while assets appear as hashes of their bytes, so this
// JSON is not enough to restore them.
json::Value ProjectRows::to_json() const {
  json::Object o;
  o.push_back("id", id);
  o.push_back("doc", doc);
  o.push_back("state", opt_json(state));
  o.push_back("recipe", opt_json(recipe));
  o.push_back("checks", opt_json(checks));
  json::Object p;
  for (const auto& [k, v] : parts) p.push_back(k, v);
  o.push_back("parts", json::Value(std::move(p)));
  json::Object r;
  for (const auto& [k, v] : records) r.push_back(k, v);
  o.push_back("records", json::Value(std::move(r)));
  json::Array cl;
  // Each entry becomes a pair of sequence number and entry, such as [7, {...}], which keeps the
  // order and the number together.
  for (const auto& [seq, e] : changelog) cl.push_back(json::Value(json::Array{json::Value(seq), e}));
  o.push_back("changelog", json::Value(std::move(cl)));
  json::Object a;
  for (const auto& [k, v] : artifacts) a.push_back(k, v);
  o.push_back("artifacts", json::Value(std::move(a)));
  json::Object as;
  for (const auto& [k, v] : assets) as.push_back(k, store::digest::sha256_hex(v));
  o.push_back("assets", json::Value(std::move(as)));
  o.push_back("podcasts", json::Value(podcasts));
  // Fingerprint and count are computed afresh from the members on each call, so they match the
  // rows printed beside them.
  o.push_back("fingerprint", rows_fingerprint(*this));
  o.push_back("rows", json::Value(rows_count(*this)));
  return json::Value(std::move(o));
}

// An absent workspace or session is written as null, and `left` maps each table found to its row
// count.
json::Value RootSnapshot::to_json() const {
  json::Object o;
  o.push_back("workspace", opt_json(workspace));
  o.push_back("session", opt_json(session));
  o.push_back("memory", json::Value(json::Array(memory)));
  o.push_back("rules", json::Value(json::Array(rules)));
  json::Object l;
  for (const auto& [k, v] : left) l.push_back(k, json::Value(v));
  o.push_back("left", json::Value(std::move(l)));
  return json::Value(std::move(o));
}

// Needs no client from the caller: pg_project_rows gets one through guarded and comes back to
// snapshot_project above.
Result<ProjectRows> read_project(const std::string& id) { return db::pg_project_rows(id); }

}  // namespace rez::from_pg

namespace rez::db {

Result<std::vector<std::string>> pg_project_ids() {
  return guarded<std::vector<std::string>>([](CachedClient& c) { return from_pg::list_project_ids(c); });
}

Result<from_pg::RootSnapshot> pg_root_snapshot() {
  return guarded<from_pg::RootSnapshot>([](CachedClient& c) { return from_pg::snapshot_workspace(c); });
}

Result<from_pg::ProjectRows> pg_project_rows(const std::string& id) {
  // Captures `id` by reference, which holds because the result is returned straight from this call
  // and the caller's string is still alive.
  return guarded<from_pg::ProjectRows>([&](CachedClient& c) { return from_pg::snapshot_project(c, id); });
}

}  // namespace rez::db
