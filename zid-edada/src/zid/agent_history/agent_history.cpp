/*
 * Writes nodes, edges and withdrawals from one history source into the project graph and counts
 * what that source has stored. An ingest checks the whole request first, then looks up the named
 * nodes to tell the source's own from those of others, builds one batch, has it normalized and
 * applies it in a single transaction. Rows carry the source in canonical form, and that mark
 * decides what a later request may overwrite or withdraw. The counts and the partial indexes
 * select the same mark as an SQL literal, so both must stay in step with what normalize_actor
 * returns.
 */
#include "zid/agent_history/agent_history.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "zid/graph_util/graph_util.hpp"
#include "zid/model/object_codec.hpp"
#include "zid/provenance/provenance.hpp"
#include "zid/registry/registry.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::agent_history {

// The record is built on the first call and then shared, so the returned reference stays valid.
// The names in quotes are the JSON ones and may differ from the member's, as with updatedAt; id
// and kind are the fields not marked defaulted.
const json::Record<IngestNode>& IngestNode::json_record() {
  static const auto r = json::record<IngestNode>(
      "IngestNode", json::field("id", &IngestNode::id), json::field("kind", &IngestNode::kind),
      json::field("title", &IngestNode::title).defaulted(), json::field("summary", &IngestNode::summary).defaulted(),
      json::field("status", &IngestNode::status).defaulted(), json::field("props", &IngestNode::props).defaulted(),
      json::field("text", &IngestNode::text).defaulted(), json::field("updatedAt", &IngestNode::updated_at).defaulted());
  return r;
}

const json::Record<IngestEdge>& IngestEdge::json_record() {
  static const auto r = json::record<IngestEdge>(
      "IngestEdge", json::field("from", &IngestEdge::from), json::field("rel", &IngestEdge::rel),
      json::field("to", &IngestEdge::to), json::field("props", &IngestEdge::props).defaulted());
  return r;
}

// Only source is not marked defaulted, so a request may carry just the lists it needs.
const json::Record<Ingest>& Ingest::json_record() {
  static const auto r = json::record<Ingest>(
      "Ingest", json::field("source", &Ingest::source), json::field("nodes", &Ingest::nodes).defaulted(),
      json::field("edges", &Ingest::edges).defaulted(), json::field("deleteNodes", &Ingest::delete_nodes).defaulted(),
      json::field("deleteEdges", &Ingest::delete_edges).defaulted());
  return r;
}

const json::Record<IngestReport>& IngestReport::json_record() {
  static const auto r = json::record<IngestReport>(
      "IngestReport", json::field("nodes", &IngestReport::nodes), json::field("edges", &IngestReport::edges),
      json::field("deletedNodes", &IngestReport::deleted_nodes),
      json::field("deletedEdges", &IngestReport::deleted_edges), json::field("dropped", &IngestReport::dropped),
      json::field("conflicts", &IngestReport::conflicts));
  return r;
}

namespace {

// Marks an error that lies in the request itself, such as a bad id or an unknown kind;
// history_failure marks one that came from the store. The flag lets a caller tell the two apart.
IngestError history_fault(std::string m) { return IngestError{std::move(m), true}; }
IngestError history_failure(std::string m) { return IngestError{std::move(m), false}; }

// Tests decoded code points and not bytes, because the bytes 0x80 to 0x9F also occur inside
// ordinary UTF-8 characters: "À" is C3 80, yet its code point 0xC0 passes.
bool history_control(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const auto d = text::decode_step(s.substr(at));
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return true;
    // A step of length 0 still moves on by one byte, otherwise the loop would never end.
    at += d.len ? d.len : 1;
  }
  return false;
}

// Cuts to at most the given number of bytes without splitting a UTF-8 character. The byte at end
// is the first one dropped; while it is a continuation byte, the cut moves back. For "aé" (61 C3
// A9) and a limit of 2, the byte at 2 is A9, so end becomes 1 and "a" is left.
std::string history_cut_bytes(std::string_view s, std::size_t most) {
  if (s.size() <= most) return std::string(s);
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Sorting comes first because std::unique removes only neighbouring duplicates.
std::vector<std::string> history_sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Accepts 1 to 32 bytes, the first of which must be a lowercase letter: "a1" passes, "1a" does
// not. The test for empty has to stand before the read of s[0].
bool is_source_id(std::string_view s) {
  if (s.empty() || s.size() > 32 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// Only the node's source is normalized here; the actor is compared as given, so callers must pass
// it in canonical form already.
std::set<std::string> ids_written_by(const std::vector<model::Node>& nodes, std::string_view actor) {
  std::set<std::string> out;
  for (const model::Node& n : nodes)
    if (provenance::normalize_actor(n.source) == actor) out.insert(n.id);
  return out;
}

// Splits the same list the other way round from ids_written_by. An id that has no node in the list
// lands in neither set, which is how ingest recognizes a new node.
std::set<std::string> ids_written_by_others(const std::vector<model::Node>& nodes, std::string_view actor) {
  std::set<std::string> out;
  for (const model::Node& n : nodes)
    if (provenance::normalize_actor(n.source) != actor) out.insert(n.id);
  return out;
}

// Refusals of the request's own shape come before the first store access. A node that belongs to
// another source does not fail the request: it is left alone and its id reported under conflicts.
// Store errors and a batch that cannot be normalized end the ingest with nothing written.
Result<IngestReport, IngestError> ingest(sqlite_store::GraphStore& s, const Ingest& req) {
  if (!is_source_id(req.source))
    return fail_with(history_fault("source '" + req.source +
                                   "' is not a source id: lowercase letters, digits, '_' and '-', at most 32"));
  // The limit holds for the four lists together: 20000 items pass, 20001 are refused.
  if (req.nodes.size() + req.edges.size() + req.delete_nodes.size() + req.delete_edges.size() > 20000)
    return fail_with(history_fault("at most 20000 items in one request"));
  if (req.source != "zuzaro")
    return fail_with(history_fault("source '" + req.source +
                                   "' may not ingest here (allowed: zuzaro); a scanner's id is never one of them"));
  for (const IngestNode& n : req.nodes) {
    // The length is counted in bytes. The message shows at most 60 characters of the id, so an
    // overlong one does not flood it.
    if (n.id.empty() || n.id.size() > 300 || history_control(n.id))
      return fail_with(history_fault("node id '" + std::string(text::truncate_chars(n.id, 60)) + "' is not an id"));
    if (!registry::kind(n.kind))
      return fail_with(history_fault("'" + n.kind + "' is not a kind of the graph registry (node " + n.id + ")"));
  }
  // Props are measured as written JSON, so quotes, escapes and member names count towards the
  // limit.
  for (const IngestNode& n : req.nodes)
    if (json::write(json::Value(n.props)).size() > 65536)
      return fail_with(history_fault("the props of " + n.id + " are over 65536 bytes"));
  for (const IngestEdge& e : req.edges) {
    if (json::write(json::Value(e.props)).size() > 65536)
      return fail_with(history_fault("the props of " + e.from + " " + e.rel + " " + e.to + " are over 65536 bytes"));
    if (!registry::rel(e.rel))
      return fail_with(history_fault("'" + e.rel + "' is not a relation of the graph registry (" + e.from + " -> " +
                                     e.to + ")"));
  }
  // The transaction below reads d[0], d[1] and d[2] without a further check and relies on this
  // one.
  for (const auto& d : req.delete_edges)
    if (d.size() != 3) return fail_with(history_fault("a deleteEdges entry is [from, rel, to]"));

  const std::string source = provenance::normalize_actor(req.source);
  // One lookup serves both questions: which nodes may be written and which may be deleted.
  std::vector<std::string> asked;
  for (const IngestNode& n : req.nodes) asked.push_back(n.id);
  asked.insert(asked.end(), req.delete_nodes.begin(), req.delete_nodes.end());
  auto live = sqlite_store::nodes(s, history_sorted(std::move(asked)));
  if (!live) return fail_with(history_failure(live.error().message));
  // Stored sources come back in public form: made canonical, scan:zuzaro again.
  const std::set<std::string> owned = ids_written_by(*live, source), foreign = ids_written_by_others(*live, source);

  IngestReport rep;
  model::Batch batch;
  const std::string now = graph_util::now_rfc3339();
  for (const IngestNode& in : req.nodes) {
    // A new id is not in foreign and passes; only a node stored under a different source is held
    // back.
    if (foreign.contains(in.id)) {
      rep.conflicts.push_back(in.id);
      continue;
    }
    model::Node n;
    n.id = in.id;
    n.kind = in.kind;
    n.title = std::string(text::truncate_chars(in.title, 300));
    n.summary = history_cut_bytes(in.summary, 65536);
    n.status = in.status;
    n.props = in.props;
    n.source = source;
    n.origin = json::Value(json::Object());
    // Nodes without a time of their own share the one moment taken before the loop.
    n.updated_at = in.updated_at.value_or(now);
    batch.nodes.push_back(std::move(n));
    // The chunk is built from the request's full texts, not from the shortened title and summary,
    // and has its own limit of 8000 characters. Blank parts are left out so that they add no empty
    // lines: title "Fix", summary " " and text "done" give "Fix" and "done" on two lines.
    std::vector<std::string> parts;
    for (const std::string* p : {&in.title, &in.summary, &in.text})
      if (!text::trim(*p).empty()) parts.push_back(*p);
    model::Chunk ch;
    ch.node_id = in.id;
    ch.text = std::string(text::truncate_chars(text::join(parts, "\n"), 8000));
    batch.chunks.push_back(std::move(ch));
  }
  // Edges are not checked against foreign: this source may link nodes that others wrote, and the
  // edge itself is marked as its own.
  for (const IngestEdge& in : req.edges) {
    model::Edge e;
    e.from = in.from;
    e.rel = in.rel;
    e.to = in.to;
    e.props = in.props;
    e.source = source;
    batch.edges.push_back(std::move(e));
  }
  // Ids that are unknown or belong to another source are passed over without an error or an entry
  // under conflicts; the deletedNodes count shows how many really went.
  for (const std::string& id : req.delete_nodes)
    if (owned.contains(id)) batch.delete_nodes.push_back(id);

  // The ends of the edges are fetched in one query beforehand, so the predicate given to
  // normalize_batch answers from memory and needs no store access.
  std::vector<std::string> ends;
  for (const model::Edge& e : batch.edges) ends.push_back(e.from), ends.push_back(e.to);
  auto existing = sqlite_store::nodes(s, history_sorted(std::move(ends)));
  if (!existing) return fail_with(history_failure(existing.error().message));
  std::set<std::string> exists;
  for (const model::Node& n : *existing) exists.insert(n.id);
  // The set is keyed by std::string without a transparent comparison, hence the conversion from
  // string_view. What normalize_batch warns about reaches the caller as dropped.
  auto warnings =
      model::normalize_batch(batch, registry::get(), [&](std::string_view id) { return exists.contains(std::string(id)); });
  if (!warnings) return fail_with(history_fault(warnings.error().message));
  rep.dropped = std::move(*warnings);

  // The withdrawals and the batch are one transaction: nothing stays of a
  // failed ingest.
  auto applied = s.with_conn([&](sqlite::Conn& c) {
    return sqlite_store::in_transaction<sqlite_store::ApplyReport>(
        c, [&](sqlite::Conn& c) -> Result<sqlite_store::ApplyReport> {
          // The source condition keeps a request from withdrawing an edge that another source
          // wrote; such an entry matches no row and adds 0 to the count. Withdrawals run before
          // apply_rows, so the batch has the last word on an edge named in both lists.
          auto del = c.prepare(
              "DELETE FROM edges WHERE src = ?1 AND rel = ?2 AND dst = ?3 AND source = ?4 AND removed = 0");
          if (!del) return fail("delete edge: " + del.error().text);
          for (const auto& d : req.delete_edges) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            del->reset();
            del->bind(1, d[0]).bind(2, d[1]).bind(3, d[2]).bind(4, source);
            if (auto r = del->run(); !r) return fail("delete edge: " + r.error().text);
            rep.deleted_edges += static_cast<std::uint64_t>(c.changes());
          }
          return sqlite_store::apply_rows(c, batch);
        });
  });
  if (!applied) {
    rep.deleted_edges = 0;
    return fail_with(history_failure(applied.error().message));
  }
  // These counts are what the store reports as applied, not the sizes of the request's lists.
  // Withdrawn edges are counted inside the transaction, as they are no part of the batch.
  rep.nodes = applied->nodes_upserted;
  rep.edges = applied->edges_upserted;
  rep.deleted_nodes = applied->nodes_deleted;
  return rep;
}

// SQLite uses an index on an expression only for a query that repeats the expression, and a
// partial one only if the query implies its WHERE. Queries meant to profit must therefore keep the
// same CAST, json_extract path and source condition. IF NOT EXISTS makes repeated calls harmless,
// but it also means that a changed definition under an old name has no effect on an existing
// database.
Result<void> ensure_indexes(sqlite::Conn& c) {
  auto r = c.exec(
      "CREATE INDEX IF NOT EXISTS nodes_zuzaro_time ON nodes (CAST(json_extract(props, '$.occurredAt') AS INTEGER) DESC, "
      "id DESC) WHERE source = 'scan:zuzaro';"
      "CREATE INDEX IF NOT EXISTS nodes_zuzaro_agent ON nodes (json_extract(props, '$.agent'), "
      "CAST(json_extract(props, '$.occurredAt') AS INTEGER)) WHERE source = 'scan:zuzaro';"
      "CREATE INDEX IF NOT EXISTS nodes_zuzaro_rev ON nodes (CAST(json_extract(props, '$.agentRev') AS INTEGER)) WHERE "
      "source = 'scan:zuzaro';");
  if (!r) return fail(sqlite::context_error("history indexes", r.error().text));
  return {};
}

// Stub nodes are left out of both the total and the counts by kind, which share their conditions;
// edges have no such test.
Result<json::Value> count(sqlite::Conn& c) {
  auto one = [&](std::string_view sql) -> Result<long long> {
    auto st = c.prepare(sql);
    if (!st) return fail(sqlite::context_error("count", st.error().text));
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("count", row.error().text));
    return static_cast<long long>(*row ? st->int64(0) : 0);
  };
  // IS is needed in place of =: for a node without a stub member json_extract gives NULL, and NULL
  // = 1 stays NULL under NOT, which would drop the node. NULL IS 1 is 0, so the node is counted.
  auto nodes = one(
      "SELECT count(*) FROM nodes n WHERE n.removed = 0 AND n.source = 'scan:zuzaro' AND NOT (json_extract(n.props, "
      "'$.stub') IS 1)");
  if (!nodes) return fail_with(std::move(nodes.error()));
  auto edges = one("SELECT count(*) FROM edges WHERE removed = 0 AND source = 'scan:zuzaro'");
  if (!edges) return fail_with(std::move(edges.error()));
  auto st = c.prepare(
      "SELECT kind, count(*) FROM nodes n WHERE n.removed = 0 AND n.source = 'scan:zuzaro' AND NOT "
      "(json_extract(n.props, '$.stub') IS 1) GROUP BY kind ORDER BY kind");
  if (!st) return fail(sqlite::context_error("count", st.error().text));
  json::Object by_kind;
  for (;;) {
    // A step has three outcomes: an error, a row, or the end of the rows, which is a success
    // holding false.
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("count", row.error().text));
    if (!*row) break;
    by_kind.push_back(st->text(0), json::Value(static_cast<long long>(st->int64(1))));
  }
  json::Object o;
  o.push_back("nodes", json::Value(*nodes));
  o.push_back("edges", json::Value(*edges));
  o.push_back("byKind", json::Value(std::move(by_kind)));
  return json::Value(std::move(o));
}

// "count" is the one question answered here; another name gives an error that quotes it, without
// touching the store.
Result<json::Value> ask(sqlite_store::GraphStore& s, std::string_view question, const json::Value&) {
  if (question == "count") return s.with_conn([](sqlite::Conn& c) { return count(c); });
  return fail("no such history question '" + std::string(question) + "'");
}

}  // namespace rez::agent_history

REZ_JSON_RECORD(rez::agent_history::Ingest);
REZ_JSON_RECORD(rez::agent_history::IngestReport);
