/*
 * Creates, rewrites and removes links between two nodes. Both writes check the request on its own
 * first, then open a transaction in which they check locks and revision, append to the link log,
 * change the row, add a journal event and read the edge back for the answer. The append stands
 * after the last refusal, so a refused write leaves no line, while a later database failure rolls
 * back the rows and keeps the line. A request that would change nothing returns changed = false
 * and adds no line, event or revision.
 */
#include <cmath>

#include "base/json/write.hpp"
#include "zid/authored/authored.hpp"
#include "zid/graph_files/graph_files.hpp"
#include "zid/graph_util/graph_util.hpp"
#include "zid/provenance/provenance.hpp"
#include "zid/registry/registry.hpp"

namespace rez::authored {

using Kind = GraphError::Kind;

namespace {
// Names a link in error messages, such as "link a:1 -[calls]-> b:1".
std::string links_subject(std::string_view src, std::string_view rel, std::string_view dst) {
  return "link " + std::string(src) + " -[" + std::string(rel) + "]-> " + std::string(dst);
}
// Link and unlink events use the same key, so the journal entries of one edge share their subject.
std::string links_key(std::string_view src, std::string_view rel, std::string_view dst) {
  return model::edge_key(src, rel, dst);
}
}  // namespace

// Writes a link, over an existing or removed one if there is one. Fields left out are not filled
// in from the stored edge: weight becomes 1 and props become empty. The ends need not exist, but a
// removed node is refused as an end.
Written<LinkOutcome> link(sqlite_store::GraphStore& s, const fs::path& graph_dir, const LinkSet& body) {
  auto actor = check_actor(body.actor);
  if (!actor) return fail_with(std::move(actor.error()));
  if (auto bad = check_endpoint_id(body.src, "src")) return fail_with(std::move(*bad));
  if (auto bad = check_endpoint_id(body.dst, "dst")) return fail_with(std::move(*bad));
  if (body.src == body.dst)
    return fail_with(GraphError::make(Kind::BadRequest, "bad_request", "a node is not linked to itself"));
  if (auto bad = check_confidence(body.confidence)) return fail_with(std::move(*bad));
  if (auto bad = check_via(body.via)) return fail_with(std::move(*bad));
  const double weight = body.weight.value_or(1.0);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(weight >= 0.0 && weight <= 1.0))
    return fail_with(GraphError::make(Kind::BadRequest, "bad_request",
                                      "weight " + json::format_f64(weight) + " is outside 0..1"));
  const json::Object props = body.props.value_or(json::Object());
  if (auto bad = check_json_size(props, 4096, "props")) return fail_with(std::move(*bad));
  if (!registry::rel(body.rel))
    return fail_with(GraphError::make(Kind::Unprocessable, "unknown_rel", "unknown relation '" + body.rel + "'"));
  if (auto bad = registry::check_edge_props(body.rel, json::Value(props)))
    return fail_with(GraphError::make(Kind::Unprocessable, "bad_edge_prop", *bad));

  return transaction<LinkOutcome>(s, [&](Conn& c) -> Written<LinkOutcome> {
    // A lock on either end blocks the link. It is read inside the transaction, so no other writer
    // can set it between this check and the write.
    if (auto bad = check_locks(c, *actor, {body.src, body.dst}, "links")) return fail_with(std::move(*bad));
    std::string kinds[2];
    const std::string* ends[2] = {&body.src, &body.dst};
    for (int i = 0; i < 2; ++i) {
      auto n = sqlite::get_node(c, *ends[i]);
      if (!n) return fail_with(GraphError::internal(n.error().message));
      if (*n && (*n)->removed)
        return fail_with(GraphError::make(Kind::Unprocessable, "node_removed",
                                          "node " + *ends[i] +
                                              " was removed: it cannot be linked (write it again to bring it back)"));
      // An end without a node is judged by the prefix of its id, so links can be written before
      // their nodes: task:zz counts as a task.
      kinds[i] = *n ? (*n)->node.kind : std::string(model::kind_of(*ends[i]));
    }
    if (auto bad = registry::check_rel_ends(body.rel, kinds[0], kinds[1]))
      return fail_with(GraphError::make(Kind::Unprocessable, "rel_not_allowed", *bad));
    auto stored = sqlite::get_edge(c, body.src, body.rel, body.dst);
    if (!stored) return fail_with(GraphError::internal(stored.error().message));
    // A baseRev claims that the caller has read the edge, so a missing edge is an error here, not
    // a reason to create one. A removed edge still has its revision and is compared like any
    // other.
    if (body.base_rev) {
      if (!*stored)
        return fail_with(GraphError::make(Kind::NotFound, "unknown_edge",
                                          "no " + links_subject(body.src, body.rel, body.dst) + " to write over (baseRev " +
                                              std::to_string(*body.base_rev) + " was given)"));
      if ((*stored)->rev != *body.base_rev)
        return fail_with(stale_rev(links_subject(body.src, body.rel, body.dst), (*stored)->rev, *body.base_rev));
    }
    if (*stored) {
      const sqlite::StoredEdge& e = **stored;
      // A removed edge is not the same, so linking it again brings it back, and neither is one
      // written by another actor. The row holds the weight as a float: 0.1 reads back about 1.5e-9
      // off, which an exact comparison would take for a change. via and confidence count only when
      // the request gives them.
      const bool same = !e.removed && e.edge.source == *actor && e.edge.props == props &&
                        std::fabs(static_cast<double>(e.edge.weight) - weight) < 1e-6 &&
                        (!body.via || e.via == body.via) &&
                        (!body.confidence || (e.confidence && std::fabs(*e.confidence - *body.confidence) < 1e-9));
      if (same) {
        auto dangling = dangling_ends(c, body.src, body.dst);
        if (!dangling) return fail_with(GraphError::internal(dangling.error().message));
        return LinkOutcome{e, std::move(*dangling), false};
      }
    }
    // Revisions run on through a removal: linked at 1 and unlinked at 2, an edge comes back at 3.
    // A baseRev from before the removal therefore stays stale.
    const std::int64_t r = *stored ? (*stored)->rev + 1 : 1;
    model::LinkEntry entry;
    entry.src = body.src;
    entry.rel = body.rel;
    entry.dst = body.dst;
    entry.by = *actor;
    entry.at = graph_util::now_rfc3339();
    entry.via = body.via;
    entry.confidence = body.confidence;
    // The log keeps the weight as it was given, absent if it was left out; the row below gets the
    // resolved number.
    entry.weight = body.weight;
    entry.props = props;
    // From this line on, every failure is an internal error; refusals belong above it, because the
    // rollback does not take the appended line back.
    if (auto bad = graph_files::append_link(graph_dir, entry)) return fail_with(GraphError::internal(*bad));
    sqlite::AuthoredEdgeWrite w;
    w.edge.from = body.src;
    w.edge.to = body.dst;
    w.edge.rel = body.rel;
    w.edge.weight = static_cast<float>(weight);
    w.edge.props = props;
    w.edge.source = *actor;
    w.actor = *actor;
    w.confidence = body.confidence;
    w.via = body.via;
    w.rev = r;
    if (auto put = sqlite::put_authored_edge(c, w); !put) return fail_with(GraphError::internal(put.error().message));
    if (auto ev = sqlite::append_event(c, *actor, "edge.link", links_key(body.src, body.rel, body.dst), rev_payload(r)); !ev)
      return fail_with(GraphError::internal(ev.error().message));
    // Read back in the same transaction, so the answer shows the row as stored, with its weight as
    // a float.
    auto again = sqlite::get_edge(c, body.src, body.rel, body.dst);
    if (!again) return fail_with(GraphError::internal(again.error().message));
    if (!*again) return fail_with(GraphError::internal("the link just written is not there"));
    auto dangling = dangling_ends(c, body.src, body.dst);
    if (!dangling) return fail_with(GraphError::internal(dangling.error().message));
    return LinkOutcome{std::move(**again), std::move(*dangling), true};
  });
}

// Turns a link into a tombstone, so its revision lives on. The relation is not looked up in the
// registry, so a stored edge can be removed whatever the registry says about its relation.
Written<LinkOutcome> unlink(sqlite_store::GraphStore& s, const fs::path& graph_dir, const Unlink& body) {
  auto actor = check_actor(body.actor);
  if (!actor) return fail_with(std::move(actor.error()));
  if (auto bad = check_endpoint_id(body.src, "src")) return fail_with(std::move(*bad));
  if (auto bad = check_endpoint_id(body.dst, "dst")) return fail_with(std::move(*bad));
  if (auto bad = check_via(body.via)) return fail_with(std::move(*bad));
  auto parsed = provenance::parse_actor(*actor);
  if (!parsed) return fail_with(GraphError::make(Kind::BadRequest, "bad_request", parsed.error().message));
  // The right to remove hangs on the actor's prefix alone; a prefix the registry does not know is
  // refused like one without the right.
  const registry::ActorDef* def = registry::actor(parsed->prefix);
  if (!def || !def->may_remove)
    return fail_with(GraphError::make(Kind::Forbidden, "forbidden", parsed->prefix + " may not remove links"));
  return transaction<LinkOutcome>(s, [&](Conn& c) -> Written<LinkOutcome> {
    if (auto bad = check_locks(c, *actor, {body.src, body.dst}, "unlinks")) return fail_with(std::move(*bad));
    auto stored = sqlite::get_edge(c, body.src, body.rel, body.dst);
    if (!stored) return fail_with(GraphError::internal(stored.error().message));
    if (!*stored)
      return fail_with(GraphError::make(Kind::NotFound, "unknown_edge", "no " + links_subject(body.src, body.rel, body.dst)));
    // Compared before the check for a removed edge: an unlink with baseRev 1 takes the edge to 2,
    // and repeating it with baseRev 1 is then stale. Without a baseRev the repeat succeeds
    // unchanged.
    if (body.base_rev && (*stored)->rev != *body.base_rev)
      return fail_with(stale_rev(links_subject(body.src, body.rel, body.dst), (*stored)->rev, *body.base_rev));
    // Worked out once for both outcomes below; removing a link does not touch its end nodes, so
    // the list still holds afterwards.
    auto dangling = dangling_ends(c, body.src, body.dst);
    if (!dangling) return fail_with(GraphError::internal(dangling.error().message));
    if ((*stored)->removed) return LinkOutcome{**stored, std::move(*dangling), false};
    const std::int64_t r = (*stored)->rev + 1;
    model::UnlinkEntry entry;
    entry.src = body.src;
    entry.rel = body.rel;
    entry.dst = body.dst;
    entry.by = *actor;
    entry.at = graph_util::now_rfc3339();
    entry.via = body.via;
    if (auto bad = graph_files::append_link(graph_dir, entry)) return fail_with(GraphError::internal(*bad));
    if (auto t = sqlite::tombstone_edge(c, body.src, body.rel, body.dst, *actor, body.via, r); !t)
      return fail_with(GraphError::internal(t.error().message));
    if (auto ev = sqlite::append_event(c, *actor, "edge.unlink", links_key(body.src, body.rel, body.dst), rev_payload(r)); !ev)
      return fail_with(GraphError::internal(ev.error().message));
    auto again = sqlite::get_edge(c, body.src, body.rel, body.dst);
    if (!again) return fail_with(GraphError::internal(again.error().message));
    // The lookup is expected to find the removed edge, since a tombstone is a row like any other
    // with removed set.
    if (!*again) return fail_with(GraphError::internal("the link just removed is not there"));
    return LinkOutcome{std::move(**again), std::move(*dangling), true};
  });
}

}  // namespace rez::authored
