/*
 * Turns a question into ranked passages from the graph store and renders them for two uses: a
 * markdown pack with references, and a plain passage list for the ask engine. Both build_pack and
 * ask_passages go through find_passages, which filters a lexical search, may fall back to node
 * names, and puts nodes named outright in the question first. The callers then cut the text to a
 * byte budget and add what the graph knows around those passages. Failing to open the graph or to
 * run the lexical search is returned as an error, while failing lookups for extras just leave the
 * extras out.
 */
#include "kg/context/pack.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "kg/context/text.hpp"
#include "zid/registry/registry.hpp"

namespace rez::context {

// The record is built on the first call and lives as long as the program, so the reference stays
// valid. The defaults for budget, lens, limit and the two include flags repeat the struct's member
// initialisers; change both together, or a request read from JSON will differ from one made in
// C++.
const json::Record<ContextRequest>& ContextRequest::json_record() {
  static const auto r = json::record<ContextRequest>(
      "ContextRequest", json::field("q", &ContextRequest::q).defaulted(),
      json::field("budget", &ContextRequest::budget).defaults_to(24000),
      json::field("lens", &ContextRequest::lens).defaults_to(std::string("all")),
      json::field("kinds", &ContextRequest::kinds).defaulted(),
      json::field("status", &ContextRequest::status).defaulted(),
      json::field("includePending", &ContextRequest::include_pending).defaults_to(true),
      json::field("includeGraph", &ContextRequest::include_graph).defaults_to(true),
      json::field("limit", &ContextRequest::limit).defaults_to(12));
  return r;
}
const json::Record<ContextRef>& ContextRef::json_record() {
  static const auto r = json::record<ContextRef>(
      "ContextRef", json::field("n", &ContextRef::n), json::field("nodeId", &ContextRef::node_id),
      json::field("chunkId", &ContextRef::chunk_id).defaulted().skip_if_empty(),
      json::field("kind", &ContextRef::kind), json::field("title", &ContextRef::title),
      json::field("status", &ContextRef::status).defaulted(), json::field("origin", &ContextRef::origin).defaulted());
  return r;
}
const json::Record<ContextStats>& ContextStats::json_record() {
  static const auto r = json::record<ContextStats>(
      "ContextStats", json::field("passages", &ContextStats::passages), json::field("bytes", &ContextStats::bytes),
      json::field("seeds", &ContextStats::seeds), json::field("tookMs", &ContextStats::took_ms));
  return r;
}
const json::Record<ContextPack>& ContextPack::json_record() {
  static const auto r = json::record<ContextPack>(
      "ContextPack", json::field("markdown", &ContextPack::markdown), json::field("refs", &ContextPack::refs),
      json::field("pending", &ContextPack::pending), json::field("features", &ContextPack::features),
      json::field("stats", &ContextPack::stats));
  return r;
}

namespace {

// The node kinds that build_pack lists under "Features"; nodes of other kinds can still show up as
// graph facts or pending work.
const std::vector<std::string>& pack_feature_kinds() {
  static const std::vector<std::string> v{"application", "surface", "page",    "tab",     "section",   "block",
                                          "element",     "product", "area", "feature", "capability"};
  return v;
}

bool pack_holds(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Tests plain ASCII ranges, independent of locale. A byte of a multi-byte UTF-8 character fails,
// so a word whose last part holds an accented letter gives no name.
bool pack_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A word with the quotes and punctuation around it taken off.
std::string_view pack_bare(std::string_view w) {
  // A dot is taken off at the end but kept at the front: "config.ts." becomes "config.ts", while
  // ".env" stays whole. A word made of nothing but these marks becomes empty. The result is a view
  // into the caller's text.
  const std::string_view edge = "`'\"()[]{}<>,;:?!";
  while (!w.empty() && edge.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && (edge.find(w.back()) != std::string_view::npos || w.back() == '.')) w.remove_suffix(1);
  return w;
}

// The name a code-like word gives: its last part after "::", "#" or ".";
// none when the word is no code.
std::optional<std::string> pack_word_name(std::string_view raw) {
  std::string_view w = pack_bare(raw);
  if (w.empty()) return std::nullopt;
  // Tested on the whole word, before the cut below drops the separators. It lets a plain last part
  // count as code: "Config::load" gives "load", though "load" alone would give nothing.
  bool qualified = w.find("::") != std::string_view::npos || w.find('#') != std::string_view::npos ||
                   w.find('.') != std::string_view::npos;
  std::string_view last = w;
  // Each separator cuts what the one before it left, so "src/app.ts#boot" ends as "boot" and
  // "a.b.loadDefaults" as "loadDefaults".
  for (std::string_view sep : {"::", "#", "."}) {
    auto at = last.rfind(sep);
    if (at != std::string_view::npos) last = last.substr(at + sep.size());
  }
  // The empty test must come first, as front() and begin() + 1 below need a character. "Foo#"
  // fails here with an empty last part, "3.14" because "14" starts with a digit, and "read-only"
  // because of its hyphen.
  if (last.empty() || !std::all_of(last.begin(), last.end(), pack_ident_char) ||
      (last.front() >= '0' && last.front() <= '9'))
    return std::nullopt;
  // The search for a capital starts at the second character, so "Where" at the start of a sentence
  // is no code while "parseConfig" is.
  bool shaped = last.find('_') != std::string_view::npos ||
                std::any_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                std::any_of(last.begin() + 1, last.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!qualified && !shaped) return std::nullopt;
  return std::string(last);
}

// The words are views into q, so q must outlive them. Runs of blanks give no empty words, as a
// word is added only when j has moved past i.
std::vector<std::string_view> pack_words(std::string_view q) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && (q[i] == ' ' || q[i] == '\t' || q[i] == '\n' || q[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < q.size() && !(q[j] == ' ' || q[j] == '\t' || q[j] == '\n' || q[j] == '\r')) ++j;
    if (j > i) out.push_back(q.substr(i, j - i));
    i = j;
  }
  return out;
}

// An unset filter lets everything through: no lens, a lens without kinds, an empty req.kinds or an
// absent status. This differs from ask_passages, where an empty list of kinds lets nothing
// through.
bool pack_kept(const Passage& p, const registry::Lens* lens, const ContextRequest& req) {
  if (lens && !lens->kinds.empty() && !pack_holds(lens->kinds, p.node.kind)) return false;
  if (!req.kinds.empty() && !pack_holds(req.kinds, p.node.kind)) return false;
  if (req.status && !status_in_class(*req.status, p.node.status)) return false;
  return true;
}

graph::NodeLite pack_lite(const model::Node& n) {
  return graph::NodeLite{n.id, n.kind, n.family, n.title, n.summary, n.status, n.source, n.origin, n.updated_at};
}

// A failed lookup is treated like a node without chunks, so a passage loses its text but not its
// place.
std::optional<model::Chunk> pack_first_chunk(graph_store::GraphStore& store, const std::string& node_id) {
  auto got = store.chunks_of(node_id);
  if (!got || got->empty()) return std::nullopt;
  return std::move(got->front());
}

// The lexical passages of a question: each node once with its best chunk.
Result<std::vector<Passage>> pack_search(graph_store::GraphStore& store, const std::string& q, std::size_t want) {
  // Several chunks of one node can hit, and they fold into one passage below, hence four times as
  // many hits as wanted: 12 becomes 48. The result can therefore be longer than want, and the
  // callers do the trimming.
  auto hits = store.lexical(q, want * 4);
  if (!hits) return std::unexpected(hits.error());
  std::vector<std::string> ids;
  for (const auto& [id, score] : *hits) ids.push_back(id);
  auto chunks = store.chunks(ids);
  if (!chunks) return std::unexpected(chunks.error());
  std::map<std::string, const model::Chunk*> by_id;
  // The maps hold pointers into *chunks and *nodes, so those results must stay alive and unchanged
  // until out is filled with copies.
  for (const auto& c : *chunks) by_id.emplace(c.id, &c);
  std::vector<std::pair<const model::Chunk*, float>> best;
  std::set<std::string> seen;
  // Goes through the hits in the store's order, not the order of the fetched chunks, so the first
  // hit of a node is the one that represents it. Hits whose chunk was not returned are skipped.
  for (const auto& [id, score] : *hits) {
    auto it = by_id.find(id);
    if (it == by_id.end() || !seen.insert(it->second->node_id).second) continue;
    best.emplace_back(it->second, score);
  }
  std::vector<std::string> node_ids;
  for (const auto& [c, s] : best) node_ids.push_back(c->node_id);
  auto nodes = store.nodes(node_ids);
  if (!nodes) return std::unexpected(nodes.error());
  std::map<std::string, const model::Node*> node_by_id;
  for (const auto& n : *nodes) node_by_id.emplace(n.id, &n);
  std::vector<Passage> out;
  for (const auto& [c, s] : best) {
    auto it = node_by_id.find(c->node_id);
    if (it == node_by_id.end()) continue;
    out.push_back(Passage{pack_lite(*it->second), *c, s, {"lexical"}});
  }
  return out;
}

std::string pack_location(const Passage& p) {
  auto from = [](const json::Value& v) -> std::optional<std::string> {
    auto path = graph::origin_text(v, "path");
    if (!path) return std::nullopt;
    std::string s = *path;
    if (auto line = graph::origin_int(v, "line")) s += ":L" + std::to_string(*line);
    if (auto end = graph::origin_int(v, "endLine")) s += "-L" + std::to_string(*end);
    return s;
  };
  std::optional<std::string> loc;
  // The chunk's own meta wins; the node's origin is used when there is no chunk or its meta has no
  // path.
  if (p.chunk) loc = from(json::Value(p.chunk->meta));
  if (!loc) loc = from(p.node.origin);
  return loc ? " \u00b7 " + *loc : std::string();
}

std::string pack_status(const std::optional<std::string>& s) { return s ? *s : std::string("-"); }

std::optional<std::string> pack_locator(const Passage& p) {
  std::string loc = pack_location(p);
  if (loc.empty()) return std::nullopt;
  // Drops the separator that pack_location put in front. The two literals must stay the same, or
  // the path loses characters or keeps part of the separator.
  return loc.substr(std::string_view(" \u00b7 ").size());
}

}  // namespace

bool names_symbol(std::string_view q) {
  for (auto w : pack_words(q))
    if (pack_word_name(w)) return true;
  return false;
}

// Keeps the order of first appearance and drops repeats; the comparison is case-sensitive.
std::vector<std::string> identifiers(std::string_view q) {
  std::vector<std::string> out;
  for (auto w : pack_words(q))
    if (auto n = pack_word_name(w); n && !pack_holds(out, *n)) out.push_back(*n);
  return out;
}

std::vector<std::string> symbol_matches(graph_store::GraphStore& store, std::vector<std::string> idents) {
  // Length is counted in characters, not bytes, and names of equal length keep the order of the
  // question. Since only two ids are kept, this order decides which names get a place.
  std::stable_sort(idents.begin(), idents.end(),
                   [](const std::string& a, const std::string& b) { return text::char_count(a) > text::char_count(b); });
  std::vector<std::string> found;
  for (const auto& ident : idents) {
    if (found.size() >= 2) break;
    auto hits = store.name_match({text::to_lower(ident)}, 3);
    if (!hits) continue;
    for (const auto& [id, score] : *hits) {
      // A score this close to 1 counts as an exact name; the small margin allows for float
      // rounding. The break below runs even if the id is already in found, so one identifier adds
      // at most one node.
      if (score < 0.999f) continue;
      if (!pack_holds(found, id)) found.push_back(id);
      break;
    }
  }
  return found;
}

Result<std::vector<Passage>> find_passages(const traverse::GraphHandle& h, const ContextRequest& req, bool fallback) {
  std::vector<Passage> out;
  if (text::trim(req.q).empty()) return out;
  const registry::Lens* lens = registry::get().lens(req.lens);
  // Kinds and status are filtered after the search, so the search reaches three times deeper when
  // either is set: a limit of 12 asks pack_search for 36. A lens also filters but does not raise
  // the factor.
  std::size_t factor = !req.kinds.empty() || req.status ? 3 : 1;
  auto found = pack_search(*h.store, req.q, std::max<std::size_t>(req.limit, 1) * factor);
  if (!found) return std::unexpected(found.error());
  for (auto& p : *found)
    if (pack_kept(p, lens, req)) out.push_back(std::move(p));
  // Reached also when the search had hits but the filters dropped them all. The passages made here
  // have no chunk and score 0, and errors in this step leave the list empty instead of failing the
  // call.
  if (out.empty() && fallback) {
    std::vector<std::string> terms;
    for (auto w : pack_words(req.q))
      if (auto b = pack_bare(w); !b.empty()) terms.push_back(text::to_lower(b));
    if (auto hits = h.store->name_match(terms, req.limit * factor)) {
      std::vector<std::string> ids;
      for (const auto& [id, s] : *hits) ids.push_back(id);
      if (auto nodes = h.store->nodes(ids))
        for (const auto& n : *nodes) {
          Passage p{pack_lite(n), std::nullopt, 0, {"name"}};
          if (pack_kept(p, lens, req)) out.push_back(std::move(p));
        }
    }
  }
  if (names_symbol(req.q)) {
    auto forced = symbol_matches(*h.store, identifiers(req.q));
    // Goes backwards because each match is inserted at the front: for [a, b], b goes in first and
    // a then lands before it.
    for (auto it = forced.rbegin(); it != forced.rend(); ++it) {
      const float top = std::numeric_limits<float>::max();
      auto at = std::find_if(out.begin(), out.end(), [&](const Passage& p) { return p.node.id == *it; });
      if (at != out.end()) {
        // Moved out before erase, which invalidates the iterator. Taking the passage out first
        // also keeps the node from appearing twice.
        Passage p = std::move(*at);
        out.erase(at);
        p.why.push_back("forced-name-match");
        p.score = top;
        if (!p.chunk) p.chunk = pack_first_chunk(*h.store, p.node.id);
        out.insert(out.begin(), std::move(p));
        continue;
      }
      // Not passed through pack_kept: a node named outright enters even if the lens, kinds or
      // status would drop it. That is why ask_passages tests lens and kinds again.
      auto nodes = h.store->nodes({*it});
      if (!nodes || nodes->empty()) continue;
      out.insert(out.begin(), Passage{pack_lite(nodes->front()), pack_first_chunk(*h.store, *it), top,
                                      {"forced-name-match"}});
    }
  }
  return out;
}

Result<std::vector<AskPassage>> ask_passages(traverse::TraverseHost& host, std::string_view project,
                                             const std::string& question, std::size_t count, std::size_t budget,
                                             const std::optional<std::string>& lens_name,
                                             const std::optional<std::vector<std::string>>& kinds) {
  std::vector<AskPassage> out;
  if (text::trim(question).empty()) return out;
  // No kind at all can match: nothing to search for.
  if (kinds && kinds->empty()) return out;
  auto h = host.open_graph(project);
  if (!h) return std::unexpected(h.error());
  ContextRequest req;
  req.q = question;
  // req.lens keeps its default here; the caller's lens is applied in the loop below. A count of 0
  // still searches for one passage, but the loop then stops before adding it.
  req.limit = std::max<std::size_t>(count, 1);
  if (kinds) req.kinds = *kinds;
  auto found = find_passages(*h, req, false);
  if (!found) return std::unexpected(found.error());
  const registry::Lens* lens = lens_name ? registry::get().lens(*lens_name) : nullptr;
  std::size_t examined = 0;
  for (const auto& p : *found) {
    if (lens && !lens->kinds.empty() && !pack_holds(lens->kinds, p.node.kind)) continue;
    if (kinds && !pack_holds(*kinds, p.node.kind)) continue;
    // Counted after the filters, so passages of other kinds do not use up count. A passage without
    // text does use one, although it adds nothing.
    if (examined++ >= count || budget == 0) break;
    std::string_view t = cut_bytes(p.chunk ? p.chunk->text : std::string_view(), budget);
    if (t.empty()) continue;
    out.push_back(AskPassage{p.node.id, p.node.kind, p.node.title, p.node.status, pack_locator(p), std::string(t)});
    budget -= t.size();
  }
  if (budget == 0) return out;
  // The facts get what the passages left, up to 1200 bytes: with 4000 given and 500 used the cap
  // is 1200, with 3500 used it is 500.
  const std::size_t cap = std::min<std::size_t>(budget, 1200);
  std::string facts;
  std::size_t looked = 0;
  for (const auto& a : std::vector<AskPassage>(out)) {
    // Looks at the first three passages whatever their kind. The size test runs between passages,
    // so facts can overshoot cap and is cut after the loop.
    if (looked++ >= 3 || facts.size() >= cap) break;
    if (a.kind == "symbol") {
      for (bool outgoing : {false, true}) {
        traverse::CallersRequest cr;
        cr.id = a.id;
        cr.outgoing = outgoing;
        cr.limit = 6;
        auto got = traverse::callers(project, host, cr);
        // A failed or empty lookup leaves out that direction's line. The checks guard front() and
        // must keep this order.
        if (!got || got->matches.empty() || got->matches.front().hits.empty()) continue;
        std::vector<std::string> labels;
        for (const auto& hit : got->matches.front().hits) labels.push_back(node_label(*hit.node));
        facts += "- " + a.title + (outgoing ? " calls" : " is called by") + ": " + text::join(labels, ", ") + "\n";
      }
    } else if (a.kind == "file" && a.location) {
      // Cuts "src/config.ts:L3-L9" to "src/config.ts". Without ":L", find gives npos and the path
      // stays whole.
      std::string path = a.location->substr(0, a.location->find(":L"));
      traverse::ImpactRequest ir;
      ir.paths = {path};
      ir.depth = 1;
      auto got = traverse::impact(project, host, ir);
      if (!got || got->work.empty()) continue;
      std::vector<std::string> items;
      for (const auto& w : got->work) {
        if (items.size() >= 6) break;
        items.push_back(w.node.title + " (" + w.node.kind + ")");
      }
      facts += "- " + path + " has open work nearby: " + text::join(items, ", ") + "\n";
    }
  }
  std::string cut(cut_bytes(facts, cap));
  // Comes last, and its id is no graph node, so it must not be looked up like the others.
  if (!cut.empty()) out.push_back(AskPassage{"facts:graph", "facts", "Graph facts", std::nullopt, std::nullopt, cut});
  return out;
}

Result<ContextPack> build_pack(traverse::TraverseHost& host, std::string_view project, ContextRequest req) {
  const auto start = std::chrono::steady_clock::now();
  // A budget of 0 becomes 1 and anything above 96000 becomes 96000; limit is held to 1 to 40.
  // Doing this before the search keeps the products of limit small.
  std::size_t budget = static_cast<std::size_t>(std::clamp<std::uint64_t>(req.budget, 1, 96000));
  req.limit = std::clamp<std::uint64_t>(req.limit, 1, 40);
  const registry::Lens* lens = registry::get().lens(req.lens);
  std::vector<std::string> lens_rels = lens ? lens->rels : std::vector<std::string>{};

  ContextPack pack;
  std::vector<Passage> passages;
  std::optional<traverse::GraphHandle> handle;
  if (!text::trim(req.q).empty()) {
    auto h = host.open_graph(project);
    if (!h) return std::unexpected(h.error());
    handle = std::move(*h);
    auto found = find_passages(*handle, req, true);
    if (!found) return std::unexpected(found.error());
    passages = std::move(*found);
    // Forced name matches stand at the front, so the cut takes weaker passages from the end.
    if (passages.size() > req.limit) passages.resize(req.limit);
  }
  // The budget covers the numbered entries alone. This heading and the sections added later are
  // not counted, so the markdown can be longer than the budget.
  pack.markdown = "# Context: " + req.q + "\n\n## Passages\n\n";
  std::size_t left = budget;
  for (std::size_t i = 0; i < passages.size() && left > 0; ++i) {
    const auto& p = passages[i];
    std::string entry = "[" + std::to_string(i + 1) + "] (" + p.node.kind + " \u00b7 " + p.node.id + " \u00b7 " +
                        pack_status(p.node.status) + pack_location(p) + ") " + p.node.title + "\n" +
                        (p.chunk ? p.chunk->text : std::string()) + "\n\n";
    std::string_view cut = cut_bytes(entry, left);
    // Stopping instead of skipping keeps the numbers without gaps, so "[n]" in the text and n in
    // refs agree. An entry cut short still gets its reference.
    if (cut.empty()) break;
    pack.markdown.append(cut);
    pack.refs.push_back(ContextRef{i + 1, p.node.id, p.chunk ? std::optional<std::string>(p.chunk->id) : std::nullopt,
                                   p.node.kind, p.node.title, p.node.status, p.node.origin});
    pack.stats.bytes += cut.size();
    left -= cut.size();
  }

  if (!passages.empty() && (req.include_graph || req.include_pending)) {
    // handle is set whenever there are passages, since a blank question leaves both empty.
    const auto& g = *handle->graph;
    std::vector<std::string> seeds;
    // Seeds come from all passages kept, including those the budget left out of the markdown.
    for (const auto& p : passages) seeds.push_back(p.node.id);
    auto line_of = [](const graph::NodeLite& n) {
      return "- " + n.id + " (" + pack_status(n.status) + ") " + n.title + "\n";
    };
    if (req.include_graph) {
      std::set<std::string> taken;
      // Features among the passages come first, in rank order, then those one hop away; taken
      // stops repeats, and the list ends at 8. The neighbourhood call here is not given the lens's
      // relations, unlike the ones for facts and pending work.
      for (const auto& p : passages)
        if (pack_holds(pack_feature_kinds(), p.node.kind) && taken.insert(p.node.id).second)
          pack.features.push_back(p.node);
      for (const auto& r : g.neighbourhood(seeds, 1, {}, 200)) {
        const auto* n = g.node(r.id);
        if (n && pack_holds(pack_feature_kinds(), n->kind) && taken.insert(n->id).second) pack.features.push_back(*n);
      }
      if (pack.features.size() > 8) pack.features.resize(8);
      if (!pack.features.empty()) {
        pack.markdown += "## Features\n\n";
        for (const auto& n : pack.features) pack.markdown += line_of(n);
        pack.markdown += "\n";
      }
      // Collected apart so that the heading is written only if some passage has neighbours. A step
      // reads like "implements feature:settings (active)".
      std::string facts = "## Graph facts\n\n";
      bool any = false;
      for (const auto& p : passages) {
        auto reached = g.neighbourhood({p.node.id}, 1, {lens_rels, {}}, 6);
        if (reached.empty()) continue;
        std::vector<std::string> steps;
        for (const auto& r : reached) {
          const auto* n = g.node(r.id);
          if (!n || r.via.empty()) continue;
          steps.push_back(r.via.front().rel + " " + n->id + " (" + pack_status(n->status) + ")");
        }
        facts += p.node.id + " (" + pack_status(p.node.status) + ") \u2014 " + text::join(steps, "; ") + "\n";
        any = true;
      }
      if (any) pack.markdown += facts + "\n";
    }
    if (req.include_pending) {
      const auto& pending_words = registry::get().status.pending;
      // Separate from the set used for features, so a feature with a pending status can appear in
      // both sections.
      std::set<std::string> taken;
      for (const auto& r : g.neighbourhood(seeds, 1, {lens_rels, {}}, 200)) {
        const auto* n = g.node(r.id);
        if (n && n->status && pack_holds(pending_words, *n->status) && taken.insert(n->id).second)
          pack.pending.push_back(*n);
      }
      // Newest first, then by id. The times are compared as text, which follows time order as long
      // as they share one ISO format. Sorting before the cut to 10 drops the oldest.
      std::stable_sort(pack.pending.begin(), pack.pending.end(), [](const auto& a, const auto& b) {
        return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id < b.id;
      });
      if (pack.pending.size() > 10) pack.pending.resize(10);
      if (!pack.pending.empty()) {
        pack.markdown += "## Pending nearby\n\n";
        for (const auto& n : pack.pending) pack.markdown += line_of(n);
      }
    }
  }
  pack.stats.passages = pack.refs.size();
  // Can exceed stats.passages, which counts the entries that fitted in the budget.
  pack.stats.seeds = passages.size();
  pack.stats.took_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return pack;
}

}  // namespace rez::context
