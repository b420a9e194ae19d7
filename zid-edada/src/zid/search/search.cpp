/*
 * Ranks graph nodes for a text query and returns them with snippets, reasons and linked nodes. The
 * run function takes chunk rankings and a name ranking from the store, turns chunk places into
 * node places, fuses the lists, then loads, filters, sorts and cuts the nodes. Next it uses a
 * GraphReader to add neighbours of the best hits, sorts and cuts again, and attaches related
 * nodes. A store failure ends the run with an error, but a Reader failure only looks like an empty
 * answer, so the caller has to ask take_error afterwards. The remaining functions are the scoring,
 * location, filter and edge helpers, and the JSON forms of the types.
 */
#include "zid/search/search.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "zid/model/object_codec.hpp"
#include "zid/registry/registry.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::search {

// The argument is unused; its type selects this overload.
const json::Words<Mode>& json_words(Mode) {
  static const json::Words<Mode> w{{"hybrid", Mode::Hybrid}, {"lexical", Mode::Lexical}, {"vector", Mode::Vector}};
  return w;
}

// The defaults repeat the member initialisers of the struct, so a parsed request and one built in
// code start alike; change both together.
const json::Record<SearchRequest>& SearchRequest::json_record() {
  static const auto r = json::record<SearchRequest>(
      "SearchBody", json::field("q", &SearchRequest::q).defaulted(),
      json::field("lens", &SearchRequest::lens).defaults_to("all"),
      json::field("kinds", &SearchRequest::kinds).defaulted(),
      json::field("families", &SearchRequest::families).defaulted(),
      json::field("status", &SearchRequest::status).defaulted(),
      json::field("source", &SearchRequest::source).defaulted(), json::field("path", &SearchRequest::path).defaulted(),
      json::field("limit", &SearchRequest::limit).defaults_to(20),
      json::field("expand", &SearchRequest::expand).defaults_to(1),
      json::field("mode", &SearchRequest::mode).defaults_to(Mode::Hybrid),
      json::field("perNode", &SearchRequest::per_node).defaults_to(1));
  return r;
}

const json::Record<ChunkView>& ChunkView::json_record() {
  static const auto r = json::record<ChunkView>("HitChunk", json::field("id", &ChunkView::id),
                                                json::field("snippet", &ChunkView::snippet),
                                                json::field("meta", &ChunkView::meta));
  return r;
}

const json::Record<RelatedNode>& RelatedNode::json_record() {
  static const auto r = json::record<RelatedNode>(
      "Related", json::field("id", &RelatedNode::id), json::field("kind", &RelatedNode::kind),
      json::field("title", &RelatedNode::title), json::field("status", &RelatedNode::status),
      json::field("rel", &RelatedNode::rel), json::field("dir", &RelatedNode::dir));
  return r;
}

// The "chunk" member repeats the first entry of "chunks"; both stay empty for a hit found by name
// or through the graph alone.
const json::Record<SearchHit>& SearchHit::json_record() {
  static const auto r = json::record<SearchHit>(
      "Hit", json::field("node", &SearchHit::node), json::field("score", &SearchHit::score),
      json::field("chunk", &SearchHit::chunk), json::field("chunks", &SearchHit::chunks),
      json::field("why", &SearchHit::why), json::field("related", &SearchHit::related));
  return r;
}

const json::Record<SearchEngine>& SearchEngine::json_record() {
  static const auto r = json::record<SearchEngine>("EngineInfo", json::field("lexical", &SearchEngine::lexical),
                                                   json::field("vector", &SearchEngine::vector),
                                                   json::field("model", &SearchEngine::model));
  return r;
}

// "candidates" counts the distinct chunks of the text and vector rankings before any node filter;
// name matches are not in it.
const json::Record<SearchAnswer>& SearchAnswer::json_record() {
  static const auto r = json::record<SearchAnswer>(
      "SearchResponse", json::field("hits", &SearchAnswer::hits), json::field<json::Usize>("candidates", &SearchAnswer::candidates),
      json::field("tookMs", &SearchAnswer::took_ms), json::field("engine", &SearchAnswer::engine),
      json::field("lens", &SearchAnswer::lens));
  return r;
}

// Later errors are dropped, so the one reported is the first that went wrong.
void Reader::keep(std::string_view op, const std::string& error) {
  std::lock_guard lock(mu_);
  if (!first_error_) first_error_ = std::string(op) + ": " + error;
}

// An unknown node and a failed read may look alike to the search; the kept error tells them apart.
std::optional<model::NodeRow> Reader::node(std::string_view id) {
  auto n = s_.node_row(id);
  if (!n) {
    keep("node", n.error().message);
    return std::nullopt;
  }
  return *n;
}

std::vector<sql_graph::Neighbour> Reader::neighbors(const std::vector<std::string>& seeds, std::uint8_t depth,
                                                    const sql_graph::NeighbourFilter& f, std::uint64_t limit) {
  auto n = sql_graph::neighbors(s_, seeds, depth, f, limit);
  if (!n) {
    keep("neighbors", n.error().message);
    return {};
  }
  return *n;
}

// Taking the error also clears it, so a second call answers empty until another read fails.
std::optional<std::string> Reader::take_error() {
  std::lock_guard lock(mu_);
  return std::exchange(first_error_, std::nullopt);
}

std::optional<model::NodeRow> MemoryReader::node(std::string_view id) {
  const graph::NodeLite* n = g_.node(id);
  if (!n) return std::nullopt;
  return *n;
}

// Translates between the two graph interfaces: the filter is copied into the in-memory graph's
// form, and each reached node is moved into the form that the SQLite reads give, so the search
// cannot tell the readers apart.
std::vector<sql_graph::Neighbour> MemoryReader::neighbors(const std::vector<std::string>& seeds, std::uint8_t depth,
                                                          const sql_graph::NeighbourFilter& f, std::uint64_t limit) {
  graph::NodeFilter filter;
  filter.rels.assign(f.rels.begin(), f.rels.end());
  filter.kinds.assign(f.kinds.begin(), f.kinds.end());
  filter.status = f.status;
  std::vector<sql_graph::Neighbour> out;
  for (graph::Reached& r : g_.neighbourhood(seeds, depth, filter, static_cast<std::size_t>(limit))) {
    sql_graph::Neighbour nb{std::move(r.id), r.depth, {}};
    for (graph::ReachedVia& v : r.via) nb.vias.push_back(sql_graph::ViaEdge{std::move(v.rel), std::move(v.from), v.outgoing});
    out.push_back(std::move(nb));
  }
  return out;
}

namespace {

// Higher score first, equal scores by ascending id. The id makes the order the same on every run,
// which matters because fused scores often tie.
bool search_hit_before(float sa, std::string_view ia, float sb, std::string_view ib) {
  if (sa > sb) return true;
  if (sa < sb) return false;
  return ia < ib;
}

// Splits into code points so that positions and widths count characters, not bytes. A decode
// length of zero still moves on by one byte, or the loop would not end.
std::vector<char32_t> search_chars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < s.size();) {
    const auto d = text::decode_step(s.substr(at));
    out.push_back(d.cp);
    at += d.len ? d.len : 1;
  }
  return out;
}

// Takes the half-open range from..to; the caller keeps to within cs.size().
std::string search_join(const std::vector<char32_t>& cs, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) text::append_utf8(out, cs[k]);
  return out;
}

// Null when v is no object, the key is absent or its value is not text. The pointer refers into v
// and lives no longer than it.
const std::string* search_text_member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.get_object();
  const json::Value* m = o ? o->find(key) : nullptr;
  return m ? m->get_string() : nullptr;
}

}  // namespace

// With weight 1, an id in first place of two lists scores 1/61 + 1/61, about 0.0328, and beats an
// id that is first in only one, about 0.0164. An id repeated within one list would add up again,
// so callers pass lists without repeats.
std::vector<Fused> fuse(const std::vector<RankList>& lists) {
  std::vector<Fused> out;
  // Holds indexes into out rather than pointers, because out can reallocate as it grows.
  std::unordered_map<std::string, std::size_t> at;
  for (const RankList& l : lists)
    for (std::size_t r = 0; r < l.ids.size(); ++r) {
      auto [it, fresh] = at.emplace(l.ids[r], out.size());
      if (fresh) out.push_back(Fused{l.ids[r], 0.0f, {}});
      Fused& f = out[it->second];
      f.score += l.weight / static_cast<float>(r + 61);
      if (std::find(f.reasons.begin(), f.reasons.end(), l.label) == f.reasons.end()) f.reasons.push_back(l.label);
    }
  for (Fused& f : out) std::sort(f.reasons.begin(), f.reasons.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const Fused& a, const Fused& b) { return search_hit_before(a.score, a.id, b.score, b.id); });
  return out;
}

// Works on the trimmed text in characters: finds where each token starts, picks the window with
// the most starts, and cuts there. Text without a match gives its beginning, and blank text gives
// an empty string.
std::string snippet(std::string_view raw, const std::vector<std::string>& tokens, std::size_t most) {
  const std::vector<char32_t> cs = search_chars(text::trim(raw));
  const std::size_t n = cs.size();
  if (n == 0) return "";
  const std::size_t w = std::min(n, most);
  const std::string trimmed = search_join(cs, 0, n);
  const std::vector<char32_t> low = search_chars(text::to_lower(trimmed));
  std::size_t start = 0;
  // Lower-casing can change the number of characters; positions in low would then not fit cs, so
  // the search is skipped and the window starts at 0.
  if (low.size() == n) {
    std::vector<std::size_t> pos;
    for (const std::string& t : tokens) {
      const std::vector<char32_t> tok = search_chars(text::to_lower(t));
      const std::size_t k = tok.size();
      // An empty token would match at every position and drown the real ones.
      if (k == 0 || k > n) continue;
      for (std::size_t i = 0; i + k <= n; ++i)
        if (std::equal(tok.begin(), tok.end(), low.begin() + static_cast<std::ptrdiff_t>(i))) pos.push_back(i);
    }
    std::sort(pos.begin(), pos.end());
    if (!pos.empty()) {
      std::size_t best = pos[0], best_count = 0;
      for (std::size_t a = 0; a < pos.size(); ++a) {
        std::size_t count = 0;
        // Counts the starts that lie less than w characters after this one. The strict comparison
        // below keeps the earliest of equally dense places.
        for (std::size_t b = a; b < pos.size() && pos[b] < pos[a] + w; ++b) ++count;
        if (count > best_count) {
          best_count = count;
          best = pos[a];
        }
      }
      // Leaves up to 24 characters of lead-in and keeps the window full at the end. With n 1000
      // and w 240, a best of 500 starts at 476, a best of 10 at 0, and a best of 990 at 760
      // instead of 966.
      start = std::min(n - w, best >= 24 ? best - 24 : 0);
    }
  }
  const std::size_t end = std::min(n, start + w);
  // The marks come on top of the window, so the result can be two characters longer than `most`.
  return std::string(start > 0 ? "\xE2\x80\xA6" : "") + search_join(cs, start, end) + (end < n ? "\xE2\x80\xA6" : "");
}

// A key present in the first object wins even if its value is unusable: a null "path" there gives
// no location although the second value has a good one.
std::optional<Location> locator_from_json(const json::Object* first, const json::Value& second) {
  const json::Object* other = second.get_object();
  auto member = [&](std::string_view key) -> const json::Value* {
    if (first && first->contains(key)) return first->find(key);
    return other ? other->find(key) : nullptr;
  };
  const json::Value* path = member("path");
  if (!path || !path->is_string()) return std::nullopt;
  // An unusable number drops only itself; the path is still returned.
  auto count = [](const json::Value* v) -> std::optional<std::uint64_t> {
    std::uint64_t u = 0;
    if (v && v->is_integer() && v->get_u64(u)) return u;
    return std::nullopt;
  };
  return Location{path->as_string(), count(member("line")), count(member("endLine"))};
}

std::string format_location(std::string_view path, std::optional<std::uint64_t> line,
                            std::optional<std::uint64_t> end) {
  std::string out(path);
  // An end without a line is ignored.
  if (!line) return out;
  out += ":L" + std::to_string(*line);
  if (end && *end > *line) out += "-L" + std::to_string(*end);
  return out;
}

// Only the query is lower-cased, so names must arrive in lower case to match. The branches run
// from strongest to weakest: for the query "runner test", the name "runner" gives 0.7, "test"
// gives 0.4, and "est" gives 0 because it is too short.
float name_match_score(std::string_view query, const std::vector<std::string>& names) {
  const std::string q = text::to_lower(query);
  if (q.empty()) return 0;
  float best = 0;
  for (const std::string& name : names) {
    float s = 0;
    if (q == name)
      s = 1.0f;
    else if (std::string_view(q).starts_with(name))
      s = 0.7f;
    else if (text::char_count(name) >= 4 && q.find(name) != std::string::npos)
      s = 0.4f;
    best = std::max(best, s);
  }
  return best;
}

json::Object chunk_meta(const model::Chunk& ch, const json::Value& locator) {
  json::Object meta = ch.meta;
  // A chunk with its own path keeps its meta untouched, so its path is never paired with a line
  // from the node's origin.
  if (meta.contains("path")) return meta;
  const auto loc = locator_from_json(nullptr, locator);
  if (!loc) return meta;
  meta.push_back("path", json::Value(loc->path));
  if (loc->line) meta.push_back("line", json::Value(static_cast<unsigned long long>(*loc->line)));
  if (loc->end_line) meta.push_back("endLine", json::Value(static_cast<unsigned long long>(*loc->end_line)));
  return meta;
}

// An empty list sets no limit. Values within one list are alternatives, while the different
// filters must all hold.
bool matches(const SearchRequest& req, const std::vector<std::string>& lens_kinds, const model::NodeRow& n) {
  auto in = [](const std::vector<std::string>& l, const std::string& v) { return std::find(l.begin(), l.end(), v) != l.end(); };
  if (!lens_kinds.empty() && !in(lens_kinds, n.kind)) return false;
  if (!req.kinds.empty() && !in(req.kinds, n.kind)) return false;
  if (!req.families.empty() && !in(req.families, n.family)) return false;
  // Only these three words filter, each standing for a group of statuses from the registry;
  // another value, such as "doing", lets every status through. A node without a status fails all
  // three.
  if (req.status && (*req.status == "done" || *req.status == "closed" || *req.status == "pending")) {
    const registry::StatusVocab& v = registry::get().status;
    const auto& group = *req.status == "done" ? v.done : *req.status == "closed" ? v.closed : v.pending;
    if (!n.status || !in(group, *n.status)) return false;
  }
  if (!req.source.empty() && !in(req.source, n.source)) return false;
  if (req.path) {
    const std::string* p = search_text_member(n.origin, "path");
    // A plain text prefix, not a directory test: "src/a" also takes "src/ab.cpp". A node without a
    // path passes only for an empty prefix. The view may refer to a temporary string, so it must
    // not outlive this expression.
    if (!std::string_view(p ? *p : std::string()).starts_with(*req.path)) return false;
  }
  return true;
}

Result<std::vector<model::Edge>> neighbour_edges(sqlite::Conn& c, std::string_view id, std::string_view direction,
                                                 const std::vector<std::string>& rels, std::uint64_t limit) {
  // Any direction other than "out" or "in" means both. Only these fixed strings enter the SQL; the
  // id is bound.
  const std::string dir = direction == "out" ? "src = ?1" : direction == "in" ? "dst = ?1" : "(src = ?1 OR dst = ?1)";
  // The relations are one bound JSON list, however many there are.
  const char* rel_cond = rels.empty() ? "" : " AND rel IN (SELECT value FROM json_each(?2))";
  // An edge is hidden when either end is marked as removed, but one that points to an id with no
  // node row at all stays.
  auto st = c.prepare("SELECT * FROM edges WHERE " + dir +
                      " AND edges.removed = 0 AND NOT EXISTS (SELECT 1 FROM nodes rn WHERE rn.removed = 1 AND (rn.id = "
                      "edges.src OR rn.id = edges.dst))" +
                      rel_cond + " ORDER BY rel, src, dst LIMIT ?3");
  if (!st) return fail(sqlite::context_error("neighbours", st.error().text));
  // SQLite reads a negative LIMIT as no limit, so the value is capped before the cast to a signed
  // type.
  st->bind(1, id).bind(3, static_cast<std::int64_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), INT64_MAX)));
  if (!rels.empty()) {
    json::Array list;
    for (const std::string& r : rels) list.emplace_back(r);
    st->bind(2, json::write(json::Value(std::move(list))));
  }
  std::vector<model::Edge> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("neighbours", row.error().text));
    if (!*row) break;
    out.push_back(sqlite_store::edge_answer(sqlite::edge_from_row(*st).edge));
  }
  return out;
}

namespace {

// The query's white-space separated words, each with whether it was quoted
// (backticks or double quotes) and its trimmed text.
std::vector<std::pair<bool, std::string_view>> search_words(std::string_view query) {
  // The words are views into the query, which must outlive the list.
  std::vector<std::pair<bool, std::string_view>> out;
  std::size_t at = 0;
  while (at < query.size()) {
    std::size_t end = query.find_first_of(" \t\r\n", at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view raw = query.substr(at, end - at);
    // Checked before trimming, and per word: in a quoted phrase of three words, the first and last
    // carry a quote mark and the middle one does not.
    const bool quoted = raw.find('`') != std::string_view::npos || raw.find('"') != std::string_view::npos;
    if (const std::string_view word = lexical::trim_word(raw); !word.empty()) out.emplace_back(quoted, word);
    at = end + 1;
  }
  return out;
}

bool search_identifier_shape(std::string_view word) {
  return word.find('_') != std::string_view::npos || !lexical::split_camel(word).empty();
}

// Both has_code_term and query_names use this test, so a word that makes the query count as code
// is also among its names.
bool search_code_word(std::string_view word) {
  return lexical::joined_by(word, "::") || lexical::joined_by(word, "#") || lexical::joined_by(word, ".") ||
         lexical::ends_with_line_number(word) || search_identifier_shape(word);
}

}  // namespace

// Quotes do not count here: a plain word in backticks is a name for query_names but does not make
// the name list weigh double under the file store's rule.
bool has_code_term(std::string_view query) {
  for (const auto& [quoted, word] : search_words(query))
    if (search_code_word(word)) return true;
  return false;
}

// Duplicates are compared after lower-casing, so "Foo_Bar foo_bar" gives one name; the order is
// that of first appearance.
std::vector<std::string> query_names(std::string_view query) {
  std::vector<std::string> out;
  for (const auto& [quoted, word] : search_words(query)) {
    if (!quoted && !search_code_word(word)) continue;
    std::string name = text::to_lower(word);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

Result<SearchAnswer> run(graph_store::GraphStore& store, GraphReader& reader, const SearchRequest& req,
                         const std::optional<VectorIn>& vec, const NameRule& rule) {
  const auto started = std::chrono::steady_clock::now();
  if (text::trim(req.q).empty())
    return fail(std::string("type something to search \xE2\x80\x94 the knowledge graph needs a query"));
  const registry::Lens* lens = registry::lens(req.lens);
  // A lens that the registry does not know leaves both lists empty, so no kind is excluded.
  const std::vector<std::string> lens_kinds = lens ? lens->kinds : std::vector<std::string>{};
  const std::vector<std::string> lens_rels = lens ? lens->rels : std::vector<std::string>{};
  const bool filtered = !req.kinds.empty() || !req.families.empty() || !req.source.empty() || req.status || req.path;
  // The request's filters apply after ranking, so a filtered search reads 180 entries per list
  // instead of 60 to have enough left. A lens alone does not raise the number.
  const std::size_t n = (filtered ? 3 : 1) * 60;
  SearchAnswer ans;
  ans.lens = req.lens;

  // Rankings.
  graph_store::Hits full, vector, names;
  if (req.mode != Mode::Vector) {
    auto l = store.lexical(req.q, n);
    if (!l) return fail_with(std::move(l.error()));
    full = std::move(*l);
  }
  // Vector mode without an embedding leaves all three rankings empty, and the answer then has no
  // hits.
  if (req.mode != Mode::Lexical && vec) {
    auto v = store.vector(vec->table.empty() ? vec->model : vec->table, vec->vector, n);
    if (!v) return fail_with(std::move(v.error()));
    vector = std::move(*v);
    if (vec->min_score)
      std::erase_if(vector, [&](const auto& hit) { return !(hit.second >= *vec->min_score); });
    ans.engine.vector = true;
    ans.engine.model = vec->model;
  }
  if (req.mode != Mode::Vector) {
    const auto terms = rule.terms(req.q);
    if (!terms.empty()) {
      auto m = store.name_match(terms, n);
      if (!m) return fail_with(std::move(m.error()));
      names = std::move(*m);
    }
  }
  // The chunks of both lists, each id once, are loaded in a single call.
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  for (const auto* list : {&full, &vector})
    for (const auto& [id, _] : *list)
      if (seen.insert(id).second) candidates.push_back(id);
  ans.candidates = candidates.size();
  std::vector<SearchHit> hits;
  if (!full.empty() || !vector.empty() || !names.empty()) {
    auto fetched = store.chunks(candidates);
    if (!fetched) return fail_with(std::move(fetched.error()));
    std::unordered_map<std::string, model::Chunk> by_id;
    // The pair builds its key before its value, so c.id is copied before c is moved from.
    for (model::Chunk& c : *fetched) by_id.emplace(c.id, std::move(c));
    // Turns a ranking of chunks into one of nodes, each node at the place of its best chunk. If
    // the first two chunks belong to one node and the third to another, the second node gets place
    // 1, not 2. Without this a node with many chunks would collect a score for each of them.
    auto node_list = [&](const graph_store::Hits& list) {
      std::vector<std::string> ids;
      std::set<std::string> once;
      for (const auto& [cid, _] : list)
        if (auto it = by_id.find(cid); it != by_id.end() && once.insert(it->second.node_id).second)
          ids.push_back(it->second.node_id);
      return ids;
    };
    std::vector<std::string> name_ids;
    for (const auto& [id, _] : names) name_ids.push_back(id);
    // Name hits are node ids already. At double weight, first place by name alone scores 2/61, as
    // much as first place in both other lists together.
    const auto fused = fuse({{"lexical", node_list(full), 1.0f},
                             {"vector", node_list(vector), 1.0f},
                             {"name", name_ids, rule.weighs_double(req.q) ? 2.0f : 1.0f}});
    // The pointers refer into by_id, which must not change from here on.
    std::map<std::string, std::vector<std::pair<const model::Chunk*, float>>> per_node;
    for (const auto* list : {&full, &vector})
      for (const auto& [cid, score] : *list)
        if (auto it = by_id.find(cid); it != by_id.end()) per_node[it->second.node_id].emplace_back(&it->second, score);
    std::vector<std::string> fused_ids;
    for (const Fused& f : fused) fused_ids.push_back(f.id);
    auto nodes = store.nodes(fused_ids);
    if (!nodes) return fail_with(std::move(nodes.error()));
    std::unordered_map<std::string, model::Node> node_by_id;
    for (model::Node& nd : *nodes) node_by_id.emplace(nd.id, std::move(nd));
    const std::size_t per = std::clamp<std::size_t>(req.per_node, 1, 20);
    const std::vector<std::string> tokens = lexical::tokenize(req.q);
    for (const Fused& f : fused) {
      auto it = node_by_id.find(f.id);
      // A ranked id that the store returns no node for is dropped.
      if (it == node_by_id.end()) continue;
      const model::Node& nd = it->second;
      SearchHit h;
      h.node = model::NodeRow{nd.id, nd.kind, nd.family, nd.title, nd.summary, nd.status, nd.source, nd.origin, nd.updated_at};
      if (!matches(req, lens_kinds, h.node)) continue;
      h.score = f.score;
      h.why = f.reasons;
      // For a node found only by name this creates an empty list, and the hit has no snippet.
      auto& chunks = per_node[f.id];
      std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      for (std::size_t k = 0; k < chunks.size() && k < per; ++k)
        h.chunks.push_back(ChunkView{chunks[k].first->id, snippet(chunks[k].first->text, tokens, 240),
                                     chunk_meta(*chunks[k].first, nd.origin)});
      if (!h.chunks.empty()) h.chunk = h.chunks.front();
      hits.push_back(std::move(h));
    }
  }
  // A limit of 0 gives one hit, and anything above 100 gives 100.
  const std::size_t limit = std::clamp<std::uint64_t>(req.limit, 1, 100);
  auto order = [&] {
    std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
      return search_hit_before(a.score, a.node.id, b.score, b.node.id);
    });
    if (hits.size() > limit) hits.resize(limit);
  };
  // Sorting and cutting first makes the front of the list the best hits, which serve as seeds.
  order();
  sql_graph::NeighbourFilter filter;
  // Only the lens relations narrow the walk; the kinds of the nodes found are checked by matches
  // below.
  filter.rels.insert(lens_rels.begin(), lens_rels.end());
  if (req.expand != 0 && !hits.empty()) {
    const std::uint8_t depth = std::min<std::uint8_t>(req.expand, 2);
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t k = 0; k < hits.size(); ++k) at.emplace(hits[k].node.id, k);
    const std::size_t seeds = std::min<std::size_t>(10, hits.size());
    std::vector<std::pair<std::string, float>> seed_list;
    // Ids and scores are copied because the loop below appends to hits, which can move its
    // elements.
    for (std::size_t k = 0; k < seeds; ++k) seed_list.emplace_back(hits[k].node.id, hits[k].score);
    for (const auto& [seed, score] : seed_list) {
      for (const sql_graph::Neighbour& nb : reader.neighbors({seed}, depth, filter, 40)) {
        // Names the link of the last step and the seed, as in "graph:depends_on:task:t1". At depth
        // 2 that link need not touch the seed.
        const std::string graph = "graph:" + (nb.vias.empty() ? std::string("related") : nb.vias[0].rel) + ":" + seed;
        // A node that is already a hit gains the reason but keeps its score. Seeds run from best
        // to worst, so a neighbour of several seeds keeps the share of the best one.
        if (auto it = at.find(nb.id); it != at.end()) {
          auto& why = hits[it->second].why;
          if (std::find(why.begin(), why.end(), graph) == why.end()) why.push_back(graph);
          continue;
        }
        auto node = reader.node(nb.id);
        if (!node || !matches(req, lens_kinds, *node)) continue;
        SearchHit h;
        h.node = std::move(*node);
        // The share is the same at depth 1 and 2: a seed with 1/61, about 0.0164, gives its
        // neighbours about 0.0057.
        h.score = score * 0.35f;
        h.why = {graph};
        at.emplace(nb.id, hits.size());
        hits.push_back(std::move(h));
      }
    }
    // Neighbours now compete with the ranked hits for the same limit and can push weak ones out.
    // The indexes in `at` no longer hold after this.
    order();
  }
  // Runs after the last cut, so reads are not spent on dropped hits. Related nodes follow the lens
  // relations but not the request's filters, so a node excluded as a hit can still appear here.
  for (SearchHit& h : hits) {
    for (const sql_graph::Neighbour& nb : reader.neighbors({h.node.id}, 1, filter, 8)) {
      if (nb.vias.empty()) continue;
      auto node = reader.node(nb.id);
      if (!node) continue;
      h.related.push_back(RelatedNode{node->id, node->kind, node->title, node->status, nb.vias[0].rel,
                                      nb.vias[0].out ? "out" : "in"});
    }
  }
  ans.hits = std::move(hits);
  // Covers the whole run, graph reads included; less than a millisecond reads as 0.
  ans.took_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return ans;
}

}  // namespace rez::search

// Each struct given a json_record above has its line here.
REZ_JSON_RECORD(rez::search::SearchRequest);
REZ_JSON_RECORD(rez::search::SearchAnswer);
REZ_JSON_RECORD(rez::search::SearchHit);
REZ_JSON_RECORD(rez::search::ChunkView);
REZ_JSON_RECORD(rez::search::RelatedNode);
REZ_JSON_RECORD(rez::search::SearchEngine);
