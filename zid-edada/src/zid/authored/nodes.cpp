/*
 * Creates, updates and removes nodes, and turns node documents into rows. set_node merges the
 * request with the stored row into one document, which goes to the node file first and then
 * through write_node_rows to the database; remove_node marks the file and the row as removed and
 * logs the links that fall with the node. Both decide inside one transaction, so the row they read
 * is the one they replace. The files are outside that transaction: a failure after the first file
 * write rolls back the rows only, which is why the refusals come before it.
 */
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "zid/authored/authored.hpp"
#include "zid/graph_files/graph_files.hpp"
#include "zid/graph_util/graph_util.hpp"
#include "zid/provenance/provenance.hpp"
#include "zid/registry/registry.hpp"

namespace rez::authored {

using Kind = GraphError::Kind;
using store::store_db::Stmt;

namespace {


// Works on code points, not bytes, because the range 0x7F to 0x9F also occurs inside UTF-8
// sequences: À is the bytes C3 80, yet as U+00C0 it passes.
bool nodes_has_control(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const auto d = text::decode_step(s.substr(at));
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return true;
    // Moves at least one byte on, so the loop ends even if a step reports no length.
    at += d.len ? d.len : 1;
  }
  return false;
}

}  // namespace

// The way back from a row to the document of a node file: the summary becomes the body and the
// origin becomes the locator.
model::NodeDoc node_doc_from_stored(const sqlite::StoredNode& n) {
  model::NodeDoc d;
  d.confidence = n.confidence;
  d.id = n.node.id;
  d.kind = n.node.kind;
  d.title = n.node.title;
  d.source = n.node.source;
  // A row without a recorded creator falls back to its source.
  d.created_by = n.created_by.value_or(n.node.source);
  d.updated_at = n.node.updated_at;
  d.props = n.node.props;
  d.body = n.node.summary;
  d.status = n.node.status;
  d.via = n.via;
  // An origin that is not an object leaves the locator empty.
  if (const json::Object* o = n.node.origin.get_object()) d.locator = *o;
  d.rev = n.rev;
  d.locked = n.locked;
  d.removed = n.removed;
  return d;
}

// Starts no transaction, so the caller must hold one for the node, chunk and vector rows to change
// together. The node row is written first; a removed node is then tombstoned and gets no note, and
// a node whose source is not an authored one ends there too. For the rest, the note chunk is
// rewritten only if its text changed.
Result<void> write_node_rows(Conn& c, const model::NodeDoc& doc) {
  const registry::Kind* k = registry::kind(doc.kind);
  sqlite::AuthoredNodeWrite w;
  model::Node& n = w.node;
  n.id = doc.id;
  n.kind = doc.kind;
  n.title = doc.title;
  n.summary = doc.body;
  n.status = doc.status;
  // A kind the registry does not know gives an empty family here, not an error; set_node refuses
  // such a kind before it calls this.
  n.family = k ? k->family : std::string();
  n.props = doc.props;
  n.source = doc.source;
  n.origin = json::Value(doc.locator);
  // Covers title, summary, status and props, so it must follow their assignments. A change of
  // lock, locator or confidence alone leaves it the same.
  n.hash = model::node_hash(n.title, n.summary, n.status, n.props);
  n.updated_at = doc.updated_at;
  w.actor = doc.source;
  w.confidence = doc.confidence;
  if (!doc.created_by.empty()) w.created_by = doc.created_by;
  w.via = doc.via;
  w.rev = doc.rev;
  w.removed = doc.removed;
  w.locked = doc.locked;
  if (auto r = sqlite::put_authored_node(c, w); !r) return r;
  if (doc.removed) return sqlite::tombstone_node(c, doc.id, doc.source, doc.via, doc.rev);
  if (!sqlite_store::is_authored_source(provenance::normalize_actor(doc.source))) return {};
  // Puts the note after the node's other chunks: with those at 0, 1 and 2 it gets 3, and without
  // any it gets 0. Authored chunks are left out, or the note would count itself and move up on
  // every write. IS NOT also keeps chunks whose meta lacks the key, for which a plain != would
  // give NULL and drop them.
  auto ord_st = c.prepare(
      "SELECT coalesce(max(ord) + 1, 0) FROM chunks WHERE node_id = ?1 AND json_extract(meta, '$.authored') IS NOT 1");
  if (!ord_st) return fail("chunks of " + doc.id + ": " + ord_st.error().text);
  ord_st->bind(1, doc.id);
  auto ord_row = ord_st->step();
  if (!ord_row) return fail("chunks of " + doc.id + ": " + ord_row.error().text);
  const std::int64_t ord = *ord_row ? ord_st->int64(0) : 0;
  model::Chunk note;
  note.id = doc.id + "#note";
  note.node_id = doc.id;
  note.ord = static_cast<std::uint32_t>(ord);
  note.text = doc.body.empty() ? doc.title : doc.title + "\n\n" + doc.body;
  note.hash = graph_util::sha256_hex(note.text);
  note.meta.set("authored", json::Value(true));
  auto chunk_fail = [&](const std::string& e) { return fail("chunk of " + doc.id + ": " + e); };
  auto hash_st = c.prepare("SELECT hash FROM chunks WHERE id = ?1");
  if (!hash_st) return chunk_fail(hash_st.error().text);
  hash_st->bind(1, note.id);
  auto hash_row = hash_st->step();
  // A failed read is a failed write: it must not pass for "no stored hash".
  if (!hash_row) return chunk_fail(hash_row.error().text);
  // The same text means the vectors still fit and must stay. Only the position may have moved,
  // when other chunks came or went, and the condition on ord skips an update that would change
  // nothing.
  if (*hash_row && hash_st->text(0) == note.hash) {
    auto up = c.prepare("UPDATE chunks SET ord = ?2 WHERE id = ?1 AND ord != ?2");
    if (!up) return chunk_fail(up.error().text);
    up->bind(1, note.id).bind(2, ord);
    if (auto r = up->run(); !r) return chunk_fail(r.error().text);
    return {};
  }
  // The text is new, so vectors made from the old text must go before the chunk is replaced. For a
  // first note this deletes nothing.
  auto del = c.prepare("DELETE FROM vectors WHERE chunk_id = ?1");
  if (!del) return chunk_fail(del.error().text);
  del->bind(1, note.id);
  if (auto r = del->run(); !r) return chunk_fail(r.error().text);
  return sqlite::put_chunk(c, note);
}

// Creates or updates a node. A field left out keeps its stored value, or gets a default on a new
// node. Writing to a removed node brings it back. There is no test for an unchanged node: sending
// the same content twice still raises the revision and adds an event.
Written<sqlite::StoredNode> set_node(sqlite_store::GraphStore& s, const fs::path& graph_dir, const NodeSet& body) {
  auto actor = check_actor(body.actor);
  if (!actor) return fail_with(std::move(actor.error()));
  if (auto bad = model::check_node_id(body.id)) return fail_with(GraphError::make(Kind::BadRequest, "bad_request", *bad));
  if (auto bad = check_confidence(body.confidence)) return fail_with(std::move(*bad));
  if (auto bad = check_via(body.via)) return fail_with(std::move(*bad));
  return transaction<sqlite::StoredNode>(s, [&](Conn& c) -> Written<sqlite::StoredNode> {
    auto got = sqlite::get_node(c, body.id);
    if (!got) return fail_with(GraphError::internal(got.error().message));
    const std::optional<sqlite::StoredNode>& stored = *got;
    if (auto bad = check_locks(c, *actor, {body.id}, "changes or unlocks")) return fail_with(std::move(*bad));
    // With a baseRev the caller expects an existing node, so a missing one is an error and is not
    // created.
    if (body.base_rev) {
      if (!stored)
        return fail_with(GraphError::make(Kind::NotFound, "unknown_node",
                                          "no node " + body.id + " to write over (baseRev " +
                                              std::to_string(*body.base_rev) + " was given)"));
      if (stored->rev != *body.base_rev) return fail_with(stale_rev("node " + body.id, stored->rev, *body.base_rev));
    }
    // The id starts with the kind, so another kind would need another id.
    if (body.kind && stored && *body.kind != stored->node.kind)
      return fail_with(GraphError::make(Kind::BadRequest, "bad_request",
                                        "node " + body.id + " is a " + stored->node.kind + ": its kind does not change"));
    const std::string kind = body.kind ? *body.kind : stored ? stored->node.kind : std::string(model::kind_of(body.id));
    const registry::Kind* k = registry::kind(kind);
    if (!k)
      return fail_with(GraphError::make(Kind::Unprocessable, "unknown_kind", "'" + kind + "' is not a kind of the registry"));
    // Catches a new node whose given kind and id disagree, such as kind epic with the id task:x.
    if (model::kind_of(body.id) != kind)
      return fail_with(GraphError::make(Kind::BadRequest, "bad_request",
                                        "the id " + body.id + " must start with its kind: '" + kind + ":'"));
    std::string title;
    // A title that is given but blank does not fall back to the stored one; it fails the check
    // below.
    if (body.title) title = std::string(text::trim(*body.title));
    else if (stored) title = stored->node.title;
    else return fail_with(GraphError::make(Kind::BadRequest, "bad_request", "a new node needs a title"));
    // The limit counts bytes, while the one for the summary counts characters: 200 two-byte
    // letters are 400 bytes and too long for a title, but count as 200 in a summary. The control
    // check also refuses line breaks.
    if (title.empty() || title.size() > 300 || nodes_has_control(title))
      return fail_with(GraphError::make(Kind::BadRequest, "bad_request", "'title' is 1 to 300 bytes of one line"));
    const std::string summary =
        body.summary ? std::string(text::trim(*body.summary)) : stored ? stored->node.summary : std::string();
    if (text::char_count(summary) > 4000)
      return fail_with(GraphError::make(Kind::BadRequest, "bad_request", "'summary' is at most 4000 characters"));
    std::optional<std::string> status;
    // Three cases: a status left out keeps the stored one, a blank one clears it, and anything
    // else is trimmed and lowercased, so " Done " becomes done.
    if (body.status) {
      const std::string low = text::to_lower(text::trim(*body.status));
      if (!low.empty()) status = low;
    } else if (stored) {
      status = stored->node.status;
    }
    // A kind that lists no statuses accepts any. A status carried over from the row is checked as
    // well.
    if (status && !k->statuses.empty() && std::find(k->statuses.begin(), k->statuses.end(), *status) == k->statuses.end())
      return fail_with(GraphError::make(Kind::Unprocessable, "bad_status",
                                        "a " + kind + " is " + text::join(k->statuses) + ", not '" + *status + "'"));
    // Given props replace the stored ones as a whole: {"b":2} over {"a":1} leaves only b.
    const json::Object props = body.props ? *body.props : stored ? stored->node.props : json::Object();
    if (auto bad = check_json_size(props, 16384, "props")) return fail_with(std::move(*bad));
    json::Value locator = body.locator ? *body.locator : stored ? stored->node.origin : json::Value(json::Object());
    if (auto bad = provenance::check_locator(locator))
      return fail_with(GraphError::make(Kind::BadRequest, "bad_request", *bad));
    // A null that passes the check becomes an empty object, so the locator is cleared.
    if (locator.is_null()) locator = json::Value(json::Object());

    model::NodeDoc doc;
    // The request goes first, then the stored value; with neither, the default depends on the
    // actor.
    doc.confidence = default_confidence(body.confidence ? body.confidence : stored ? stored->confidence : std::nullopt,
                                        *actor);
    doc.id = body.id;
    doc.kind = kind;
    doc.title = title;
    doc.body = summary;
    doc.status = status;
    doc.props = props;
    if (const json::Object* o = locator.get_object()) doc.locator = *o;
    // The source names the latest writer, while the creator is kept from the first write.
    doc.source = *actor;
    doc.created_by = stored && stored->created_by ? *stored->created_by : *actor;
    doc.updated_at = graph_util::now_rfc3339();
    doc.via = body.via ? body.via : stored ? stored->via : std::nullopt;
    // Counts on through a removal, so a node removed at revision 2 comes back at 3.
    doc.rev = stored ? stored->rev + 1 : 1;
    doc.locked = body.locked ? *body.locked : stored ? stored->locked : false;
    doc.removed = false;
    if (auto bad = graph_files::write_node(graph_dir, doc)) return fail_with(GraphError::internal(*bad));
    if (auto r = write_node_rows(c, doc); !r) return fail_with(GraphError::internal(r.error().message));
    // A removed node that is brought back has a stored row, so its event is node.update.
    if (auto r = sqlite::append_event(c, *actor, stored ? "node.update" : "node.create", body.id, rev_payload(doc.rev)); !r)
      return fail_with(GraphError::internal(r.error().message));
    auto again = sqlite::get_node(c, body.id);
    if (!again) return fail_with(GraphError::internal(again.error().message));
    if (!*again) return fail_with(GraphError::internal("the node just written is not there"));
    return std::move(**again);
  });
}

// Removes a node and logs the end of its authored links. The order matters: the links are read
// while they are still live, and the rows are tombstoned last.
Written<sqlite::StoredNode> remove_node(sqlite_store::GraphStore& s, const fs::path& graph_dir,
                                        const NodeRemove& body) {
  auto actor = check_actor(body.actor);
  if (!actor) return fail_with(std::move(actor.error()));
  if (auto bad = model::check_node_id(body.id)) return fail_with(GraphError::make(Kind::BadRequest, "bad_request", *bad));
  if (auto bad = check_via(body.via)) return fail_with(std::move(*bad));
  auto parsed = provenance::parse_actor(*actor);
  if (!parsed) return fail_with(GraphError::make(Kind::BadRequest, "bad_request", parsed.error().message));
  const registry::ActorDef* def = registry::actor(parsed->prefix);
  if (!def || !def->may_remove)
    return fail_with(GraphError::make(Kind::Forbidden, "forbidden", parsed->prefix + " may not remove nodes"));
  return transaction<sqlite::StoredNode>(s, [&](Conn& c) -> Written<sqlite::StoredNode> {
    auto got = sqlite::get_node(c, body.id);
    if (!got) return fail_with(GraphError::internal(got.error().message));
    if (!*got) return fail_with(GraphError::make(Kind::NotFound, "unknown_node", "no node " + body.id));
    const sqlite::StoredNode& stored = **got;
    // Checked before the node is found to be removed, so a repeat with the old baseRev is stale,
    // while one without it gets the tombstone back.
    if (body.base_rev && stored.rev != *body.base_rev)
      return fail_with(stale_rev("node " + body.id, stored.rev, *body.base_rev));
    if (stored.removed) return stored;
    // Stands after the return for removed nodes, so an agent may repeat the removal of a locked
    // node and just gets the stored row.
    if (stored.locked && parsed->prefix != "person")
      return fail_with(GraphError::make(Kind::Forbidden, "locked", "node " + body.id + " is locked: only a person removes it"));
    const std::int64_t r = stored.rev + 1;
    const std::string now = graph_util::now_rfc3339();
    auto path = graph_files::node_path(graph_dir, body.id);
    std::error_code ec;
    // A node that has no file and no authored source gets no file now; its removal is recorded in
    // the log alone. With the error code a failed lookup counts as no file and does not throw.
    if ((path && fs::is_regular_file(*path, ec)) || sqlite_store::is_authored_source(stored.node.source)) {
      // The file keeps the stored source; who removed the node is told by the log entry and the
      // event.
      model::NodeDoc doc = node_doc_from_stored(stored);
      doc.removed = true;
      doc.rev = r;
      doc.updated_at = now;
      if (body.via) doc.via = body.via;
      if (auto bad = graph_files::write_node(graph_dir, doc)) return fail_with(GraphError::internal(*bad));
    }
    // Matches the node at either end. Only links written by agents or persons get an unlink line,
    // and the ordering makes the lines come out the same way for the same links.
    auto st = c.prepare(
        "SELECT src, rel, dst FROM edges WHERE (src = ?1 OR dst = ?1) AND removed = 0 AND (source LIKE 'agent:%' OR "
        "source LIKE 'person:%') ORDER BY src, rel, dst");
    if (!st) return fail_with(GraphError::internal("edges of " + body.id + ": " + st.error().text));
    st->bind(1, body.id);
    for (;;) {
      auto row = st->step();
      if (!row) return fail_with(GraphError::internal("edges of " + body.id + ": " + row.error().text));
      if (!*row) break;
      model::UnlinkEntry u;
      u.src = st->text(0);
      u.rel = st->text(1);
      u.dst = st->text(2);
      u.by = *actor;
      u.at = now;
      // Says why the link ended; the reason the caller gave goes on the remove line that follows.
      u.via = body.id + " was removed";
      if (auto bad = graph_files::append_link(graph_dir, u)) return fail_with(GraphError::internal(*bad));
    }
    model::RemoveEntry rm;
    rm.id = body.id;
    rm.by = *actor;
    rm.at = now;
    rm.via = body.via;
    if (auto bad = graph_files::append_link(graph_dir, rm)) return fail_with(GraphError::internal(*bad));
    // Takes the node's links down as well: nothing else here changes the edge rows, so the query
    // above has to finish first.
    if (auto t = sqlite::tombstone_node(c, body.id, *actor, body.via, r); !t) return fail_with(GraphError::internal(t.error().message));
    if (auto e = sqlite::append_event(c, *actor, "node.remove", body.id, rev_payload(r)); !e)
      return fail_with(GraphError::internal(e.error().message));
    auto again = sqlite::get_node(c, body.id);
    if (!again) return fail_with(GraphError::internal(again.error().message));
    if (!*again) return fail_with(GraphError::internal("the node just removed is not there"));
    return std::move(**again);
  });
}

}  // namespace rez::authored
