/*
 * Brings the database into line with the graph files on disk. replay reads the directory, sets
 * aside node files that fail their check, writes the changed nodes and then applies the link,
 * unlink and remove log, all inside one in_transaction call on one connection. Both passes fill
 * the same report: a refused entry becomes a warning and is skipped, while a read or database
 * error ends the run. Nodes and links that already match the store are not written again.
 */
#include "zid/replay/replay.hpp"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/json/record.hpp"
#include "zid/authored/authored.hpp"
#include "zid/graph_files/graph_files.hpp"
#include "zid/registry/registry.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::replay {

using sqlite::Conn;

const json::Record<ReplayReport>& ReplayReport::json_record() {
  static const auto r = json::record<ReplayReport>(
      "ReplayReport", json::field("nodes", &ReplayReport::nodes), json::field("links", &ReplayReport::links),
      json::field("unlinks", &ReplayReport::unlinks), json::field("removes", &ReplayReport::removes),
      json::field("changed", &ReplayReport::changed), json::field("warnings", &ReplayReport::warnings));
  return r;
}

// Gives entries about the same thing one key, so a later one can override an earlier one: a link
// and an unlink of one edge share an 'e' key, a remove has 'n' and the node's id. Without the
// separator, src 'ab' with rel 'c' would look like src 'a' with rel 'bc'.
std::string entry_key(const model::LogEntry& e) {
  const char sep = '\x01';
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, model::RemoveEntry>) return std::string("n") + sep + x.id;
        else return std::string("e") + sep + x.src + sep + x.rel + sep + x.dst;
      },
      e);
}

namespace {

Result<void> replay_nodes(Conn& c, const std::vector<model::NodeDoc>& docs, ReplayReport& rep) {
  for (const model::NodeDoc& file : docs) {
    ++rep.nodes;
    auto got = sqlite::get_node(c, file.id);
    if (!got) return fail_with(std::move(got.error()));
    const std::int64_t r = std::clamp<std::int64_t>(file.rev, 1, 2147483648LL);
    // Equal content is not enough to skip: if the file carries a higher revision, the row is
    // written so that the stored revision catches up.
    if (*got && authored::node_unchanged(**got, file) && (*got)->rev >= r) continue;
    model::NodeDoc doc = file;
    // A written node must end up above the stored revision even if the file's own is lower: stored
    // 7 and file 3 give 8, while file 12 gives 12.
    doc.rev = *got ? std::max(r, (*got)->rev + 1) : r;
    if (doc.source.empty()) doc.source = *got ? (*got)->node.source : std::string("person:unknown");
    // Has to follow the source line, because the last fallback is the source just filled in.
    if (doc.created_by.empty()) doc.created_by = *got && (*got)->created_by ? *(*got)->created_by : doc.source;
    if (auto w = authored::write_node_rows(c, doc); !w) return w;
    ++rep.changed;
  }
  return {};
}

Result<void> replay_entries(Conn& c, const std::vector<model::LogEntry>& links,
                                         const std::unordered_set<std::string>& file_ids, ReplayReport& rep) {
  std::unordered_map<std::string, std::size_t> last;
  // Later indexes overwrite earlier ones, leaving the final position for each key. For link,
  // unlink, link of one edge only the third is applied, yet the report counts two links and one
  // unlink.
  for (std::size_t i = 0; i < links.size(); ++i) last[entry_key(links[i])] = i;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const model::LogEntry& entry = links[i];
    if (const auto* l = std::get_if<model::LinkEntry>(&entry)) {
      ++rep.links;
      // Comes before the actor check, so an overridden entry raises no warning, whatever its
      // actor.
      if (last[entry_key(entry)] != i) continue;
      auto actor = authored::check_actor(l->by);
      if (!actor) {
        rep.warnings.push_back("link " + l->src + " -[" + l->rel + "]-> " + l->dst + ": the actor '" + l->by +
                               "' is not an agent or a person: skipped");
        continue;
      }
      if (!registry::rel(l->rel) || l->src == l->dst) {
        rep.warnings.push_back("link " + l->src + " -[" + l->rel + "]-> " + l->dst +
                               ": not a link of the registry: skipped");
        continue;
      }
      auto stored = sqlite::get_edge(c, l->src, l->rel, l->dst);
      if (!stored) return fail_with(std::move(stored.error()));
      const double weight = l->weight.value_or(1.0);
      if (*stored) {
        const sqlite::StoredEdge& e = **stored;
        // Via and confidence are compared only when the entry states them. The weight needs a
        // tolerance because it passes through a float: 0.1 comes back about 0.0000000015 off the
        // double 0.1, which an exact comparison would take for a change. A removed edge never
        // counts as equal, so its link is written again.
        if (!e.removed && e.edge.source == *actor && e.edge.props == l->props &&
            std::fabs(static_cast<double>(e.edge.weight) - weight) < 0.000001 && (!l->via || e.via == l->via) &&
            (!l->confidence || (e.confidence && std::fabs(*e.confidence - *l->confidence) < 0.000000001)))
          continue;
      }
      sqlite::AuthoredEdgeWrite w;
      w.edge.from = l->src;
      w.edge.to = l->dst;
      w.edge.rel = l->rel;
      w.edge.weight = static_cast<float>(weight);
      w.edge.props = l->props;
      w.edge.source = *actor;
      w.actor = *actor;
      w.confidence = l->confidence;
      w.via = l->via;
      // A removed edge can still have a row, so linking it again continues its revision count
      // instead of restarting at 1.
      w.rev = *stored ? (*stored)->rev + 1 : 1;
      if (auto put = sqlite::put_authored_edge(c, w); !put) return put;
      ++rep.changed;
    } else if (const auto* u = std::get_if<model::UnlinkEntry>(&entry)) {
      ++rep.unlinks;
      if (last[entry_key(entry)] != i) continue;
      auto actor = authored::check_actor(u->by);
      if (!actor) {
        rep.warnings.push_back("unlink " + u->src + " -[" + u->rel + "]-> " + u->dst + ": the actor '" + u->by +
                               "' is not an agent or a person: skipped");
        continue;
      }
      auto stored = sqlite::get_edge(c, u->src, u->rel, u->dst);
      if (!stored) return fail_with(std::move(stored.error()));
      auto t = sqlite::tombstone_edge(c, u->src, u->rel, u->dst, *actor, u->via, *stored ? (*stored)->rev + 1 : 1);
      if (!t) return fail_with(std::move(t.error()));
      if (*t) ++rep.changed;
    } else {
      const auto& rm = std::get<model::RemoveEntry>(entry);
      ++rep.removes;
      if (last[entry_key(entry)] != i) continue;
      // A valid node file outranks a remove entry for the same id, wherever the entry stands in
      // the log.
      if (file_ids.contains(rm.id)) continue;
      auto actor = authored::check_actor(rm.by);
      if (!actor) {
        rep.warnings.push_back("remove " + rm.id + ": the actor '" + rm.by + "' is not an agent or a person: skipped");
        continue;
      }
      auto row = sqlite::get_node(c, rm.id);
      if (!row) return fail_with(std::move(row.error()));
      if (*row && (*row)->removed) continue;
      // A node with no row is still passed on, with revision 1; a row already marked removed was
      // skipped above.
      if (auto t = sqlite::tombstone_node(c, rm.id, *actor, rm.via, *row ? (*row)->rev + 1 : 1); !t) return t;
      ++rep.changed;
    }
  }
  return {};
}

}  // namespace

Result<ReplayReport> replay(sqlite_store::GraphStore& s, const std::filesystem::path& graph_dir) {
  return s.with_conn([&](Conn& c) {
    return sqlite_store::in_transaction<ReplayReport>(c, [&](Conn& c) -> Result<ReplayReport> {
      auto files = graph_files::read_all(graph_dir);
      if (!files) return fail_with(std::move(files.error()));
      ReplayReport rep;
      rep.warnings = std::move(files->warnings);
      std::vector<model::NodeDoc> valid;
      std::unordered_set<std::string> ids;
      for (model::NodeDoc& d : files->nodes) {
        if (auto bad = authored::check_node_file(d)) {
          rep.warnings.push_back("node file of " + d.id + ": " + *bad + ": skipped");
          continue;
        }
        // The id must be copied before the move below takes d's contents. Refused files do not get
        // this far, so a remove entry for their id still applies.
        ids.insert(d.id);
        valid.push_back(std::move(d));
      }
      if (auto r = replay_nodes(c, valid, rep); !r) return fail_with(std::move(r.error()));
      if (auto r = replay_entries(c, files->links, ids, rep); !r) return fail_with(std::move(r.error()));
      // A replay that changed nothing records no event.
      if (rep.changed > 0) {
        json::Object payload;
        payload.push_back("changed", json::Value(static_cast<unsigned long long>(rep.changed)));
        if (auto e = sqlite::append_event(c, "doz-irodaz", "graph.replay", "", json::Value(std::move(payload))); !e)
          return fail_with(std::move(e.error()));
      }
      return rep;
    });
  });
}

}  // namespace rez::replay

REZ_JSON_RECORD(rez::replay::ReplayReport);
