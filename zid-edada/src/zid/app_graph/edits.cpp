/*
 * Reads and edits the nodes and edges of the current generation of an application graph kept in
 * SQLite. The three edit calls, set_node, set_edge and remove_node, share one path: resolve the
 * actor to "person" or "agent", open a write transaction, look up the current generation, check
 * the request, write, then refresh the stored counts. A failure along the way is returned as an
 * ApiError and rolls the transaction back. Layer membership is held twice, in app_node.layer and
 * in the JSON list app_layer.node_ids, so an edit that moves or removes a node has to touch both.
 * The row readers and JSON records turn table rows and request bodies into the types used here.
 */
#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "zid/app_graph/app_graph.hpp"
#include "zid/authored/authored.hpp"
#include "zid/graph_util/graph_util.hpp"
#include "zid/model/object_codec.hpp"

namespace rez::app_graph {

using store::store_db::Stmt;

// The record is a function-local static, so it is built on the first call and the returned
// reference stays valid afterwards. The "source" key holds who last wrote the node's content, not
// a graph endpoint as it does on an edge.
const json::Record<AppNode>& AppNode::json_record() {
  static const auto r = json::record<AppNode>(
      "AppNode", json::field("id", &AppNode::id), json::field("type", &AppNode::type), json::field("name", &AppNode::name),
      json::field("filePath", &AppNode::file_path), json::field("lineRange", &AppNode::line_range),
      json::field("summary", &AppNode::summary), json::field("tags", &AppNode::tags),
      json::field("complexity", &AppNode::complexity), json::field("languageNotes", &AppNode::language_notes),
      json::field("meta", &AppNode::meta), json::field("domainMeta", &AppNode::domain_meta),
      json::field("featureId", &AppNode::feature_id), json::field("source", &AppNode::source),
      json::field("sourceProject", &AppNode::source_project), json::field("layer", &AppNode::layer),
      json::field("locked", &AppNode::locked), json::field("retired", &AppNode::retired),
      json::field("updatedAt", &AppNode::updated_at));
  return r;
}

// The defaulted() fields are the ones a caller may leave out. set_node reads an unset member as
// "keep the stored value" when the node exists, and as "use a default" when it has to create the
// node.
const json::Record<NodePut>& NodePut::json_record() {
  static const auto r = json::record<NodePut>(
      "NodePut", json::field("actor", &NodePut::actor), json::field("id", &NodePut::id),
      json::field("type", &NodePut::type).defaulted(), json::field("name", &NodePut::name).defaulted(),
      json::field("filePath", &NodePut::file_path).defaulted(), json::field("lineRange", &NodePut::line_range).defaulted(),
      json::field("summary", &NodePut::summary).defaulted(), json::field("tags", &NodePut::tags).defaulted(),
      json::field("complexity", &NodePut::complexity).defaulted(),
      json::field("languageNotes", &NodePut::language_notes).defaulted(),
      json::field("domainMeta", &NodePut::domain_meta).defaulted(), json::field("meta", &NodePut::meta).defaulted(),
      json::field("sourceProject", &NodePut::source_project).defaulted(),
      json::field("layer", &NodePut::layer).defaulted(), json::field("locked", &NodePut::locked).defaulted());
  return r;
}

// Here "source" and "target" are the node ids at the two ends. crossProject is not stored as such:
// edge_from_row works it out on each read.
const json::Record<AppEdge>& AppEdge::json_record() {
  static const auto r = json::record<AppEdge>(
      "AppEdge", json::field("source", &AppEdge::source), json::field("target", &AppEdge::target),
      json::field("type", &AppEdge::type), json::field("direction", &AppEdge::direction),
      json::field("weight", &AppEdge::weight), json::field("description", &AppEdge::description),
      json::field("origin", &AppEdge::origin), json::field("sourceProject", &AppEdge::source_project),
      json::field("crossProject", &AppEdge::cross_project));
  return r;
}

// The JSON keys are "source" and "target" while the members are src and dst. The alias lets a
// request use the short names as well, so renaming either key changes the accepted input.
const json::Record<EdgePut>& EdgePut::json_record() {
  static const auto r = json::record<EdgePut>(
      "EdgePut", json::field("actor", &EdgePut::actor), json::field("source", &EdgePut::src).alias("src"),
      json::field("target", &EdgePut::dst).alias("dst"), json::field("type", &EdgePut::type),
      json::field("direction", &EdgePut::direction).defaulted(), json::field("weight", &EdgePut::weight).defaulted(),
      json::field("description", &EdgePut::description).defaulted(),
      json::field("sourceProject", &EdgePut::source_project).defaulted());
  return r;
}

const json::Record<NodeRemove>& NodeRemove::json_record() {
  static const auto r = json::record<NodeRemove>("NodeRemove", json::field("actor", &NodeRemove::actor),
                                                 json::field("id", &NodeRemove::id));
  return r;
}

// mode is "deleted" or "retired", as chosen in remove_node, and edgesDropped is the number of edge
// rows that went with the node.
const json::Record<Removed>& Removed::json_record() {
  static const auto r = json::record<Removed>("Removed", json::field("id", &Removed::id),
                                              json::field("mode", &Removed::mode),
                                              json::field("edgesDropped", &Removed::edges_dropped));
  return r;
}

namespace {

ApiError edits_bad(std::string m) { return ApiError::make(400, "bad_request", std::move(m)); }

// Folds an absent value and a blank one into nullopt, so callers have a single "nothing given"
// case: "  core " becomes "core", and "   " becomes nullopt, which is bound as NULL.
std::optional<std::string> edits_trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// Writes the form in which tags and layer members are stored: a JSON array of strings, so an empty
// list is stored as "[]" rather than as NULL.
std::string edits_list(const std::vector<std::string>& l) {
  json::Array a;
  for (const auto& s : l) a.emplace_back(s);
  return json::write(json::Value(std::move(a)));
}

// Prepares, binds and runs one writing statement. The bind callback must set each parameter the
// SQL uses. Matching no row is not an error here: it gives 0, and callers that care must look at
// the number.
template <class Bind>
Answer<std::int64_t> edits_exec(Conn& c, std::string_view sql, Bind&& bind) {
  auto st = c.prepare(sql);
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  bind(*st);
  if (auto r = st->run(); !r) return fail_with(ApiError::from_sqlite(r.error()));
  // SQLite reports the rows changed by the latest write on the connection, so this has to be read
  // before another statement runs.
  return c.changes();
}

// Gives the generation id that the edit works on. Callers run it inside their transaction, so that
// the id and the rows written under it belong to one consistent view of the database.
Answer<std::int64_t> edits_require_current(Conn& c) {
  auto cur = current_generation(c);
  if (!cur) return fail_with(std::move(cur.error()));
  if (!*cur)
    return fail_with(ApiError::make(409, "no_generation", "this application has no generation yet: scan or import it first"));
  return **cur;
}

// A layer without a row, or with a NULL list, gives an empty vector rather than an error. Callers
// that need the layer to exist call edits_check_layer first.
Answer<std::vector<std::string>> edits_members(Conn& c, std::int64_t g, std::string_view layer) {
  auto st = c.prepare("SELECT node_ids FROM app_layer WHERE generation = ?1 AND id = ?2");
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  st->bind(1, g).bind(2, layer);
  auto row = st->step();
  if (!row) return fail_with(ApiError::from_sqlite(row.error()));
  std::vector<std::string> out;
  if (!*row || st->is_null(0)) return out;
  auto v = json::from_value<std::vector<std::string>>(json::parse(st->text(0)).value_or(json::Value()));
  return v ? *v : out;
}

// Replaces the whole list, so the caller must pass the complete membership and not just the
// change. If the layer row is gone the UPDATE matches nothing and this still succeeds.
Answer<void> edits_store_members(Conn& c, std::int64_t g, std::string_view layer, const std::vector<std::string>& m) {
  auto r = edits_exec(c, "UPDATE app_layer SET node_ids = ?3 WHERE generation = ?1 AND id = ?2",
                      [&](Stmt& st) { st.bind(1, g).bind(2, layer).bind(3, edits_list(m)); });
  if (!r) return fail_with(std::move(r.error()));
  return {};
}

// Removes each occurrence of the id, and skips the write when the size shows that nothing was
// removed.
Answer<void> edits_drop_from_layer(Conn& c, std::int64_t g, std::string_view layer, std::string_view id) {
  auto m = edits_members(c, g, layer);
  if (!m) return fail_with(std::move(m.error()));
  const std::size_t before = m->size();
  std::erase(*m, std::string(id));
  if (m->size() == before) return {};
  return edits_store_members(c, g, layer, *m);
}

// Adding an id that is already listed does nothing, which keeps the list free of duplicates; a new
// id goes at the end, so the existing order is kept.
Answer<void> edits_add_to_layer(Conn& c, std::int64_t g, std::string_view layer, std::string_view id) {
  auto m = edits_members(c, g, layer);
  if (!m) return fail_with(std::move(m.error()));
  if (std::find(m->begin(), m->end(), id) != m->end()) return {};
  m->emplace_back(id);
  return edits_store_members(c, g, layer, *m);
}

Answer<void> edits_check_layer(Conn& c, std::int64_t g, std::string_view layer) {
  auto st = c.prepare("SELECT 1 FROM app_layer WHERE generation = ?1 AND id = ?2");
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  st->bind(1, g).bind(2, layer);
  auto row = st->step();
  if (!row) return fail_with(ApiError::from_sqlite(row.error()));
  if (!*row) return fail_with(edits_bad("no layer '" + std::string(layer) + "' in the application"));
  return {};
}

// Recounts from the tables instead of adding or subtracting, so it gives the right totals
// whichever edit came before. Retired nodes are left out of the node count. It must run after the
// edit's last write to nodes or edges, and inside the same transaction.
Answer<void> edits_refresh_counts(Conn& c, std::int64_t g) {
  auto r = edits_exec(c,
                      "UPDATE app_generation SET nodes = (SELECT count(*) FROM app_node WHERE generation = ?1 AND retired "
                      "= 0), edges = (SELECT count(*) FROM app_edge WHERE generation = ?1) WHERE id = ?1",
                      [&](Stmt& st) { st.bind(1, g); });
  if (!r) return fail_with(std::move(r.error()));
  return {};
}

// BEGIN IMMEDIATE, body, COMMIT; ROLLBACK on any failure.
template <class T, class F>
Answer<T> edits_tx(Conn& c, F&& body) {
  // IMMEDIATE takes SQLite's write lock at the start, so what the body reads cannot be changed by
  // another writer before it writes. SQLite does not nest BEGIN, so a body must not call another
  // function that opens a transaction, such as set_edge from within set_node.
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return fail_with(ApiError::from_sqlite(b.error()));
  Answer<T> r = body();
  if (!r) {
    (void)c.exec("ROLLBACK");
    return r;
  }
  // A COMMIT can fail, for example with a busy database, and leave the transaction open. The
  // rollback closes it so that the next BEGIN on this connection can succeed.
  if (auto done = c.exec("COMMIT"); !done) {
    (void)c.exec("ROLLBACK");
    return fail_with(ApiError::from_sqlite(done.error()));
  }
  return r;
}

}  // namespace

// Returns the checked actor together with the class that the edits store and test. An actor such
// as "person:x" gives "person"; an accepted actor without that prefix gives "agent", and so is
// held to the lock rules.
Answer<std::pair<std::string, std::string>> actor_source(const std::optional<std::string>& actor) {
  auto a = authored::check_actor(actor);
  if (!a) return fail_with(ApiError::make(400, a.error().code, a.error().message));
  const std::string source = a->size() > 6 && a->starts_with("person:") ? "person" : "agent";
  return std::pair{*a, source};
}

// Reads columns by position, so it depends on the order in kNodeColumns: a column added or moved
// there must be matched here.
AppNode node_from_row(Stmt& st) {
  AppNode n;
  n.id = st.text(0);
  n.type = st.text(1);
  n.name = st.text(2);
  n.file_path = st.opt_text(3);
  // The range is set only when both ends are present; a row with just one end reads as having no
  // range.
  if (!st.is_null(4) && !st.is_null(5)) n.line_range = std::pair{st.int64(4), st.int64(5)};
  n.summary = st.text(6);
  // Tags that do not parse as a list of strings leave n.tags empty instead of failing the read.
  // Meta is treated the same way: anything but a JSON object leaves it empty.
  if (auto tags = json::from_value<std::vector<std::string>>(json::parse(st.text(7)).value_or(json::Value()))) n.tags = *tags;
  if (auto meta = json::parse(st.text(10)); meta && meta->is_object()) n.meta = *meta->get_object();
  // domain_meta and feature_id have no columns of their own; they are copied out of meta, which
  // keeps its entries too. To change what is stored, change meta, because set_node writes back
  // only that.
  if (const json::Value* d = n.meta.find("domainMeta"); d && !d->is_null()) n.domain_meta = *d;
  if (const json::Value* f = n.meta.find("featureId"); f && f->is_string()) n.feature_id = *f->get_string();
  n.complexity = st.opt_text(8);
  n.language_notes = st.opt_text(9);
  n.source = st.text(11);
  n.source_project = st.opt_text(12);
  n.layer = st.opt_text(13);
  n.locked = st.int64(14) != 0;
  n.retired = st.int64(15) != 0;
  n.updated_at = st.text(16);
  return n;
}

AppEdge edge_from_row(Stmt& st) {
  // NULL counts as the empty string on both sides: two NULLs are not cross-project, while NULL
  // against "a" is.
  const bool cross = st.opt_text(8).value_or("") != st.opt_text(9).value_or("");
  return AppEdge{st.text(0),     st.text(1), st.text(2),      st.text(3), st.real(4),
                 st.opt_text(5), st.text(6), st.opt_text(7), cross};
}

// Has three outcomes: an error, an empty optional when there is no such row, or the node. Retired
// nodes are returned as well, so a caller that needs a live node must test retired itself, as
// set_edge does.
Answer<std::optional<AppNode>> node_by_id(Conn& c, std::int64_t generation, std::string_view id) {
  // Once per node a walk reaches: kept prepared on the connection.
  static const std::string sql =
      "SELECT " + std::string(kNodeColumns) + " FROM app_node n WHERE n.generation = ?1 AND n.id = ?2";
  auto st = c.cached(sql);
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  st->bind(1, generation).bind(2, id);
  auto row = st->step();
  if (!row) return fail_with(ApiError::from_sqlite(row.error()));
  if (!*row) return std::optional<AppNode>();
  return std::optional<AppNode>(node_from_row(*st));
}

// Unlike node_by_id, this leaves retired nodes out. The order by id makes the result repeatable,
// and a failing step discards the rows read so far.
Answer<std::vector<AppNode>> nodes_of_type(Conn& c, std::int64_t generation, std::string_view type) {
  auto st = c.prepare("SELECT " + std::string(kNodeColumns) +
                      " FROM app_node n WHERE n.generation = ?1 AND n.type = ?2 AND n.retired = 0 ORDER BY n.id");
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  st->bind(1, generation).bind(2, type);
  std::vector<AppNode> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail_with(ApiError::from_sqlite(row.error()));
    if (!*row) return out;
    out.push_back(node_from_row(*st));
  }
}

// Creates the node if the id is new in the current generation, otherwise merges the given fields
// into it. An unset member leaves the stored value alone, while a blank optional text such as
// filePath or layer clears it.
Answer<AppNode> set_node(Conn& c, const NodePut& put) {
  auto who = actor_source(put.actor);
  if (!who) return fail_with(std::move(who.error()));
  const std::string source = who->second;
  const std::string now = graph_util::now_rfc3339();
  return edits_tx<AppNode>(c, [&]() -> Answer<AppNode> {
    auto g = edits_require_current(c);
    if (!g) return fail_with(std::move(g.error()));
    auto existing = node_by_id(c, *g, put.id);
    if (!existing) return fail_with(std::move(existing.error()));
    // Meta, complexity, line range and tags are checked before the create and update branches
    // part, so both follow the same rules. In the result of build_meta a null value means "remove
    // this key".
    auto meta = build_meta(put.meta, put.domain_meta);
    if (!meta) return fail_with(edits_bad(meta.error().message));
    auto complexity = normalize_complexity(put.complexity);
    if (!complexity) return fail_with(edits_bad(complexity.error().message));
    if (put.line_range)
      if (auto bad = check_line_range(put.line_range->first, put.line_range->second)) return fail_with(edits_bad(*bad));
    // Trims each tag and drops blank ones: [" api ", ""] becomes ["api"]. On update the list
    // replaces the old tags whenever tags were given, so an empty list clears them.
    std::vector<std::string> tags;
    if (put.tags)
      for (const std::string& t : *put.tags)
        if (!text::trim(t).empty()) tags.emplace_back(text::trim(t));
    if (!*existing) {
      std::string type = edits_trimmed(put.type).value_or("");
      // Without an explicit type, the part of the id before the first colon is used: "file:src/a"
      // gives "file". An id with no colon leaves the type empty, and check_type then decides.
      if (type.empty()) type = put.id.find(':') == std::string::npos ? std::string() : put.id.substr(0, put.id.find(':'));
      if (auto bad = check_type(put.id, type)) return fail_with(edits_bad(*bad));
      if (auto bad = check_node_id(put.id, type)) return fail_with(edits_bad(*bad));
      std::string name = edits_trimmed(put.name).value_or("");
      // The default name is what follows the first colon, so "file:src/a:b" gives "src/a:b". An id
      // with no colon becomes the name as a whole.
      if (name.empty()) name = put.id.find(':') != std::string::npos ? put.id.substr(put.id.find(':') + 1) : put.id;
      const std::optional<std::string> layer = edits_trimmed(put.layer);
      if (layer)
        if (auto ok = edits_check_layer(c, *g, *layer); !ok) return fail_with(std::move(ok.error()));
      // A null asks for a key to be removed, and a new node has nothing to remove, so nulls are
      // skipped rather than stored.
      json::Object stored_meta;
      for (const auto& [k, v] : *meta)
        if (!v.is_null()) stored_meta.push_back(k, v);
      auto r = edits_exec(c,
                          "INSERT INTO app_node (generation, id, type, name, file_path, line_start, line_end, summary, tags, "
                          "complexity, language_notes, meta, source, source_project, layer, locked, retired, updated_at)\n"
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
                          [&](Stmt& st) {
                            st.bind(1, *g).bind(2, put.id).bind(3, type).bind(4, name).bind(5, edits_trimmed(put.file_path));
                            // Both ends are bound from the same optional, so the two columns are
                            // either both set or both NULL, which is the shape node_from_row
                            // expects.
                            st.bind(6, put.line_range ? std::optional<std::int64_t>(put.line_range->first) : std::nullopt);
                            st.bind(7, put.line_range ? std::optional<std::int64_t>(put.line_range->second) : std::nullopt);
                            st.bind(8, put.summary.value_or("")).bind(9, edits_list(tags)).bind(10, *complexity);
                            st.bind(11, edits_trimmed(put.language_notes)).bind(12, json::write(json::Value(stored_meta)));
                            st.bind(13, source).bind(14, edits_trimmed(put.source_project)).bind(15, layer);
                            st.bind(16, std::int64_t{put.locked.value_or(false)}).bind(17, std::int64_t{0}).bind(18, now);
                          });
      if (!r) return fail_with(std::move(r.error()));
      // Completes the second record of membership. The layer was already checked before the
      // insert, so its list row is there to update.
      if (layer)
        if (auto a = edits_add_to_layer(c, *g, *layer, put.id); !a) return fail_with(std::move(a.error()));
    } else {
      AppNode n = std::move(**existing);
      // Sending the type the node already has is accepted; only a different one is refused, since
      // the id was checked against its type at creation.
      if (auto t = edits_trimmed(put.type); t && *t != n.type)
        return fail_with(edits_bad("the type of '" + put.id + "' is '" + n.type +
                                   "' and an id carries its type: remove the node and make another to change it"));
      // The lock binds agents only. It is tested before any field is merged and covers the whole
      // request, so an agent cannot clear the lock with locked=false either.
      if (n.locked && source == "agent")
        return fail_with(ApiError::make(403, "locked", "'" + put.id + "' is locked by a person: only a person can change it"));
      // The name is the one text field that cannot be cleared: a blank one is refused here,
      // whereas creation falls back to a name taken from the id.
      if (put.name) {
        if (text::trim(*put.name).empty()) return fail_with(edits_bad("the name cannot be empty"));
        n.name = std::string(text::trim(*put.name));
      }
      if (put.summary) n.summary = *put.summary;
      if (put.file_path) n.file_path = edits_trimmed(put.file_path);
      if (put.language_notes) n.language_notes = edits_trimmed(put.language_notes);
      if (put.source_project) n.source_project = edits_trimmed(put.source_project);
      if (put.line_range) n.line_range = put.line_range;
      if (put.tags) n.tags = tags;
      if (put.complexity) n.complexity = *complexity;
      // Meta is merged key by key: stored {"a":1,"b":2} with {"a":null,"c":3} becomes
      // {"b":2,"c":3}. Keys that are not mentioned stay.
      for (const auto& [k, v] : *meta) {
        if (v.is_null()) n.meta.erase(k);
        else n.meta.set(k, v);
      }
      // Kept before the merge overwrites n.layer, because the old layer's list still has to lose
      // this id.
      const std::optional<std::string> old_layer = n.layer;
      if (put.layer) {
        n.layer = edits_trimmed(put.layer);
        if (n.layer)
          if (auto ok = edits_check_layer(c, *g, *n.layer); !ok) return fail_with(std::move(ok.error()));
      }
      if (put.locked) n.locked = *put.locked;
      // Runs only on a real change of layer. Either side may be empty: from none to "ui" only
      // adds, from "ui" to none only drops, and a move from one layer to another does both.
      if (n.layer != old_layer) {
        if (old_layer)
          if (auto d = edits_drop_from_layer(c, *g, *old_layer, put.id); !d) return fail_with(std::move(d.error()));
        if (n.layer)
          if (auto a = edits_add_to_layer(c, *g, *n.layer, put.id); !a) return fail_with(std::move(a.error()));
      }
      // locked is left out on purpose of this test, so a request that only locks or unlocks does
      // not take over authorship. A scanned node that a person merely locks keeps source "scan",
      // and remove_node will still retire it rather than delete it.
      const bool content = put.name || put.file_path || put.line_range || put.summary || put.tags || put.complexity ||
                           put.language_notes || put.source_project || put.meta || put.domain_meta || put.layer;
      if (content) n.source = source;
      auto r = edits_exec(c,
                          "UPDATE app_node SET name = ?3, file_path = ?4, line_start = ?5, line_end = ?6, summary = ?7, "
                          "tags = ?8, complexity = ?9, language_notes = ?10, meta = ?11,\nsource = ?12, source_project = "
                          "?13, layer = ?14, locked = ?15, retired = ?17, updated_at = ?16 WHERE generation = ?1 AND id = ?2",
                          [&](Stmt& st) {
                            st.bind(1, *g).bind(2, put.id).bind(3, n.name).bind(4, n.file_path);
                            st.bind(5, n.line_range ? std::optional<std::int64_t>(n.line_range->first) : std::nullopt);
                            st.bind(6, n.line_range ? std::optional<std::int64_t>(n.line_range->second) : std::nullopt);
                            st.bind(7, n.summary).bind(8, edits_list(n.tags)).bind(9, n.complexity).bind(10, n.language_notes);
                            st.bind(11, json::write(json::Value(n.meta))).bind(12, n.source).bind(13, n.source_project);
                            st.bind(14, n.layer).bind(15, std::int64_t{n.locked}).bind(16, now).bind(17, std::int64_t{n.retired});
                          });
      if (!r) return fail_with(std::move(r.error()));
    }
    if (auto rc = edits_refresh_counts(c, *g); !rc) return fail_with(std::move(rc.error()));
    // Reads the row back inside the transaction, so the caller gets the node as stored, including
    // the fields node_from_row derives from meta.
    auto back = node_by_id(c, *g, put.id);
    if (!back) return fail_with(std::move(back.error()));
    if (!*back) return fail_with(ApiError::internal("the node just written is not there"));
    return std::move(**back);
  });
}

// An edge is looked up by generation, source, type and target, so two nodes can be joined by
// several edges of different types. Mind the argument order: the type comes between the two ids.
Answer<std::optional<AppEdge>> edge_by_key(Conn& c, std::int64_t generation, std::string_view src, std::string_view type,
                                           std::string_view dst) {
  static const std::string sql = "SELECT " + std::string(kEdgeColumns) + " " + std::string(kEdgeJoins) +
                                 " WHERE e.generation = ?1 AND e.src = ?2 AND e.type = ?3 AND e.dst = ?4";
  auto st = c.cached(sql);
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  st->bind(1, generation).bind(2, src).bind(3, type).bind(4, dst);
  auto row = st->step();
  if (!row) return fail_with(ApiError::from_sqlite(row.error()));
  if (!*row) return std::optional<AppEdge>();
  return std::optional<AppEdge>(edge_from_row(*st));
}

// Writes a whole edge rather than merging into an existing one, unlike set_node. Type, direction
// and weight depend on the request alone, so they are checked before the write lock is taken.
Answer<AppEdge> set_edge(Conn& c, const EdgePut& put) {
  auto who = actor_source(put.actor);
  if (!who) return fail_with(std::move(who.error()));
  const std::string type(text::trim(put.type));
  if (!edge_group(type))
    return fail_with(edits_bad(
        "the edge type '" + type +
        "' is not one of the 38 types (imports/exports/contains/inherits/implements/calls/subscribes/publishes/middleware/"
        "reads_from/writes_to/transforms/validates/depends_on/tested_by/configures/related/similar_to/deploys/serves/"
        "provisions/triggers/migrates/documents/routes/defines_schema/contains_flow/flow_step/cross_domain/cites/"
        "contradicts/builds_on/exemplifies/categorized_under/authored_by/instance_of/variant_of/uses_token)"));
  const std::string direction = edits_trimmed(put.direction).value_or("forward");
  if (direction != "forward" && direction != "backward" && direction != "bidirectional")
    return fail_with(edits_bad("the direction '" + direction + "' is not one of forward, backward, bidirectional"));
  const double weight = put.weight.value_or(1.0);
  // Written as a negated range test so that NaN is refused too: each comparison with NaN is false,
  // so "weight < 0 || weight > 1" would let it through. Both 0 and 1 are allowed.
  if (!(weight >= 0 && weight <= 1))
    return fail_with(edits_bad("the weight " + json::format_f64(weight) + " is outside 0..1"));
  return edits_tx<AppEdge>(c, [&]() -> Answer<AppEdge> {
    auto g = edits_require_current(c);
    if (!g) return fail_with(std::move(g.error()));
    std::optional<std::string> src_project;
    // Both ends must exist and be live; a retired node is reported just like an unknown one.
    for (const std::string* id : {&put.src, &put.dst}) {
      auto n = node_by_id(c, *g, *id);
      if (!n) return fail_with(std::move(n.error()));
      if (!*n || (*n)->retired)
        return fail_with(ApiError::make(404, "unknown_node", "no live node '" + *id + "' in the application"));
      // Compares addresses, not text, so it picks the source end even for an edge from a node to
      // itself.
      if (id == &put.src) src_project = (*n)->source_project;
    }
    // An absent or blank project falls back to that of the source node, which may itself be empty.
    const std::optional<std::string> project = edits_trimmed(put.source_project) ? edits_trimmed(put.source_project) : src_project;
    // On a key conflict SQLite's OR REPLACE deletes the old row and inserts this one. Fields left
    // out of the request therefore take their defaults instead of keeping old values: a repeated
    // put without a description or weight ends with NULL and 1.0.
    auto r = edits_exec(c,
                        "INSERT OR REPLACE INTO app_edge (generation, src, dst, type, direction, weight, description, "
                        "source, source_project, ord) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                        [&](Stmt& st) {
                          st.bind(1, *g).bind(2, put.src).bind(3, put.dst).bind(4, type).bind(5, direction);
                          st.bind_real(6, weight).bind(7, edits_trimmed(put.description)).bind(8, who->second);
                          st.bind(9, project).bind(10, std::int64_t{1000000000});
                        });
    if (!r) return fail_with(std::move(r.error()));
    if (auto rc = edits_refresh_counts(c, *g); !rc) return fail_with(std::move(rc.error()));
    auto back = edge_by_key(c, *g, put.src, type, put.dst);
    if (!back) return fail_with(std::move(back.error()));
    if (!*back) return fail_with(ApiError::internal("the edge just written is not there"));
    return std::move(**back);
  });
}

// Drops the node's edges and its layer entry, then either deletes the row or keeps it marked as
// retired. Each step shares one transaction, so a late failure brings the edges back too.
Answer<Removed> remove_node(Conn& c, const NodeRemove& rm) {
  auto who = actor_source(rm.actor);
  if (!who) return fail_with(std::move(who.error()));
  const std::string source = who->second;
  const std::string now = graph_util::now_rfc3339();
  return edits_tx<Removed>(c, [&]() -> Answer<Removed> {
    auto g = edits_require_current(c);
    if (!g) return fail_with(std::move(g.error()));
    auto node = node_by_id(c, *g, rm.id);
    if (!node) return fail_with(std::move(node.error()));
    if (!*node) return fail_with(ApiError::make(404, "unknown_node", "no node '" + rm.id + "' in the application"));
    if ((*node)->locked && source == "agent")
      return fail_with(ApiError::make(403, "locked", "'" + rm.id + "' is locked by a person: only a person can remove it"));
    // Matches edges in both directions. An edge from the node to itself is one row and is counted
    // once.
    auto edges = edits_exec(c, "DELETE FROM app_edge WHERE generation = ?1 AND (src = ?2 OR dst = ?2)",
                            [&](Stmt& st) { st.bind(1, *g).bind(2, rm.id); });
    if (!edges) return fail_with(std::move(edges.error()));
    if ((*node)->layer)
      if (auto d = edits_drop_from_layer(c, *g, *(*node)->layer, rm.id); !d) return fail_with(std::move(d.error()));
    Removed out{rm.id, "deleted", static_cast<std::uint64_t>(*edges)};
    // A scanned node is kept as a retired row instead of being deleted. Retiring overwrites source
    // with the remover's class, so on a second removal the "scan" test no longer holds; the
    // retired test is what keeps the row from being deleted then.
    if ((*node)->source == "scan" || (*node)->retired) {
      out.mode = "retired";
      // Setting locked as well means that an agent can no longer change or remove this id:
      // set_node and remove_node answer it with 403.
      auto r = edits_exec(c, "UPDATE app_node SET retired = 1, locked = 1, source = ?3, updated_at = ?4 WHERE generation = ?1 AND id = ?2",
                          [&](Stmt& st) { st.bind(1, *g).bind(2, rm.id).bind(3, source).bind(4, now); });
      if (!r) return fail_with(std::move(r.error()));
    } else {
      auto r = edits_exec(c, "DELETE FROM app_node WHERE generation = ?1 AND id = ?2",
                          [&](Stmt& st) { st.bind(1, *g).bind(2, rm.id); });
      if (!r) return fail_with(std::move(r.error()));
    }
    if (auto rc = edits_refresh_counts(c, *g); !rc) return fail_with(std::move(rc.error()));
    return out;
  });
}

}  // namespace rez::app_graph

// Placed after the namespace closes, hence the full names. Each type with a json_record() above
// has its line here.
REZ_JSON_RECORD(rez::app_graph::AppNode);
REZ_JSON_RECORD(rez::app_graph::NodePut);
REZ_JSON_RECORD(rez::app_graph::NodeRemove);
REZ_JSON_RECORD(rez::app_graph::Removed);
REZ_JSON_RECORD(rez::app_graph::AppEdge);
REZ_JSON_RECORD(rez::app_graph::EdgePut);
