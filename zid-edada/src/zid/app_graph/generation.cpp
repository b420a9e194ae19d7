/*
 * Checks an incoming graph in memory, then stores it as a new generation in one SQLite
 * transaction, merging in what was authored, locked or retired in the previous one.
 * write_generation runs gen_validate, opens the transaction and calls gen_store, which commits;
 * pruning and statistics follow as separate steps whose failure is just a warning. Inside
 * gen_store the order matters: fresh nodes, merged and carried nodes, edges, layers, tour, and
 * last the switch of app_current, because the later steps ask which nodes ended up live. A refused
 * graph leaves a 'failed' row with its reason.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "zid/app_graph/app_graph.hpp"
#include "zid/app_graph/rows.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::app_graph {

using store::store_db::Stmt;

namespace {

// Every problem counted, the first 20 kept.
class ProblemList {
 public:
  void push(std::string p) {
    ++count_;
    if (texts_.size() < 20) texts_.push_back(std::move(p));
  }
  bool empty() const { return count_ == 0; }
  // With 23 problems the text lists 20 and ends in "(and 3 more)". It promises that nothing was
  // stored, so it may be returned only before the first write or where the transaction will be
  // rolled back.
  ApiError refusal() const {
    std::string m = "the graph was refused, nothing was stored; " + std::to_string(count_) + " problem" +
                    (count_ == 1 ? "" : "s") + ": " + text::join(texts_, "; ");
    if (count_ > texts_.size()) m += " (and " + std::to_string(count_ - texts_.size()) + " more)";
    return ApiError::make(422, "invalid_graph", std::move(m));
  }

 private:
  std::size_t count_ = 0;
  std::vector<std::string> texts_;
};

// Holds at most 51 entries: 50 warnings, then the closing notice as the 51st. After that the size
// matches neither test and further warnings are ignored.
void gen_warn(std::vector<std::string>& w, std::string text) {
  if (w.size() < 50) w.push_back(std::move(text));
  else if (w.size() == 50) w.push_back("more warnings were left out");
}

// Blank text counts as absent, so an optional column gets NULL and not an empty string.
std::optional<std::string> gen_trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// Text form of a list column; an empty list becomes "[]", not NULL.
std::string gen_list(const std::vector<std::string>& l) {
  json::Array a;
  for (const auto& s : l) a.emplace_back(s);
  return json::write(json::Value(std::move(a)));
}

// A node that passed the checks, trimmed and ready to bind. Its layer is filled in after the
// layers have been read, since the node entries don't set it here.
struct VNode {
  std::string id, type, name;
  std::optional<std::string> file_path;
  std::optional<std::pair<std::int64_t, std::int64_t>> lines;
  std::string summary;
  std::vector<std::string> tags;
  std::optional<std::string> complexity, language_notes;
  json::Object meta;
  std::string source;
  std::optional<std::string> source_project, layer;
  bool locked = false;
};
struct VEdge {
  std::string src, dst, type, direction;
  double weight = 1.0;
  std::optional<std::string> description, source_project;
  std::string source;
  // Index in the input's edge array. It can have gaps or run out of sequence when duplicates were
  // folded together.
  std::int64_t ord = 0;
};
// The ids are free of repeats and belong to one layer each, but may name nodes that aren't in the
// input; gen_store resolves those.
struct VLayer {
  std::string id, name, description;
  std::vector<std::string> node_ids;
};
struct VTour {
  std::string title, description;
  std::vector<std::string> node_ids;
  std::optional<std::string> lesson;
};
// What gen_validate hands to gen_store. It exists only when no problem was found, so the store
// step doesn't repeat these checks.
struct Valid {
  std::vector<VNode> nodes;
  std::vector<VEdge> edges;
  std::vector<VLayer> layers;
  std::vector<VTour> tour;
  std::optional<std::string> commit;
  std::string mode;
  std::vector<std::string> warnings;
  std::uint64_t duplicates = 0;
};

// Text for the refusal message only; edge_group decides what is accepted. The names add up to the
// 38 stated in that message, so a new type means changing the list, the number and edge_group
// together.
const char* const kGroupForm =
    "structural: imports/exports/contains/inherits/implements; behavioural: calls/subscribes/publishes/middleware; "
    "dataFlow: reads_from/writes_to/transforms/validates; dependencies: depends_on/tested_by/configures; semantic: "
    "related/similar_to; infrastructure: deploys/serves/provisions/triggers; schema: "
    "migrates/documents/routes/defines_schema; domain: contains_flow/flow_step/cross_domain; knowledge: "
    "cites/contradicts/builds_on/exemplifies/categorized_under/authored_by; design: instance_of/variant_of/uses_token";

// Goes through the whole input and reports the problems together at the end. A bad item is skipped
// with 'continue' after its first problem, so it adds one entry and not a chain of follow-on
// errors.
Answer<Valid> gen_validate(const GenerationInput& in) {
  ProblemList problems;
  Valid v;
  const std::string mode = gen_trimmed(in.mode).value_or("full");
  static const std::vector<std::string> kModes = {"full", "incremental", "deterministic", "import"};
  // An unknown mode doesn't stop the run: the rest is still checked, so the caller sees the
  // graph's problems in the same answer.
  if (std::find(kModes.begin(), kModes.end(), mode) == kModes.end())
    problems.push("the mode '" + mode + "' is not one of " + text::join(kModes));
  v.mode = mode;
  const bool import = mode == "import";
  if (in.graph.kind && *in.graph.kind != "codebase")
    problems.push("the graph kind '" + *in.graph.kind + "' is not stored: an Application is a 'codebase'");
  if (in.graph.nodes.empty())
    problems.push("the graph has no nodes: a generation with nothing in it would retire the whole application");
  std::set<std::string> ids;
  for (const NodeIn& n : in.graph.nodes) {
    const std::string type(text::trim(n.type));
    if (auto bad = check_type(n.id, type)) {
      problems.push(*bad);
      continue;
    }
    if (auto bad = check_node_id(n.id, type)) {
      problems.push(*bad);
      continue;
    }
    // The id is recorded before the name and the other fields are checked, so a second copy is
    // reported as a duplicate even if the first was refused for one of those.
    if (!ids.insert(n.id).second) {
      problems.push("the node id '" + n.id + "' appears more than once");
      continue;
    }
    if (text::trim(n.name).empty()) {
      problems.push("node '" + n.id + "' has no name");
      continue;
    }
    auto complexity = normalize_complexity(n.complexity);
    // Holds the first failure of the checks below. Each later check runs only while it is empty,
    // and the values are read only once all have passed.
    std::optional<std::string> bad;
    if (!complexity) bad = complexity.error().message;
    else if (n.line_range) bad = check_line_range(n.line_range->first, n.line_range->second);
    Result<json::Object> meta = json::Object();
    if (!bad) {
      meta = build_meta(n.meta, n.domain_meta);
      if (!meta) bad = meta.error().message;
    }
    // A starting value only: it is replaced by normalize_source, or the node is refused.
    Result<std::string> source = std::string("scan");
    if (!bad) {
      source = normalize_source(n.source, import);
      if (!source) bad = source.error().message;
    }
    if (bad) {
      problems.push("node '" + n.id + "': " + *bad);
      continue;
    }
    VNode vn;
    vn.id = n.id;
    vn.type = type;
    vn.name = std::string(text::trim(n.name));
    vn.file_path = gen_trimmed(n.file_path);
    vn.lines = n.line_range;
    vn.summary = n.summary;
    for (const std::string& t : n.tags)
      if (!text::trim(t).empty()) vn.tags.emplace_back(text::trim(t));
    vn.complexity = *complexity;
    vn.language_notes = gen_trimmed(n.language_notes);
    vn.meta = std::move(*meta);
    vn.source = *source;
    vn.source_project = gen_trimmed(n.source_project);
    // A lock in the input counts only in import mode. In other modes the row starts unlocked, and
    // gen_store restores a lock from the previous generation.
    vn.locked = import && n.locked;
    v.nodes.push_back(std::move(vn));
  }
  // Maps source, target and type to the edge's slot in v.edges. Direction and weight are not part
  // of the key.
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> edge_at;
  for (std::size_t r = 0; r < in.graph.edges.size(); ++r) {
    const EdgeIn& e = in.graph.edges[r];
    const std::string type(text::trim(e.type));
    const std::string label = "edge '" + e.source + "' -[" + type + "]-> '" + e.target + "'";
    if (!edge_group(type)) {
      problems.push(label + " has the unknown type '" + type + "' (38 types, in groups: " + kGroupForm + ")");
      continue;
    }
    if (e.source.empty() || e.target.empty()) {
      problems.push("edge #" + std::to_string(r) + " (" + type + ") has no source or no target");
      continue;
    }
    const std::string dir = gen_trimmed(e.direction).value_or("forward");
    if (dir != "forward" && dir != "backward" && dir != "bidirectional") {
      problems.push(label + ": the direction '" + dir + "' is not one of forward, backward, bidirectional");
      continue;
    }
    const double weight = e.weight.value_or(1.0);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(weight >= 0 && weight <= 1)) {
      problems.push(label + ": the weight " + json::format_f64(weight) + " is outside 0..1");
      continue;
    }
    auto source = normalize_source(e.origin, import);
    if (!source) {
      problems.push(label + ": " + source.error().message);
      continue;
    }
    VEdge ve{e.source, e.target, type, dir, weight, gen_trimmed(e.description), gen_trimmed(e.source_project), *source,
             static_cast<std::int64_t>(r)};
    auto key = std::make_tuple(e.source, e.target, type);
    if (auto it = edge_at.find(key); it != edge_at.end()) {
      // The last duplicate wins but keeps the first one's slot. If inputs 0 and 3 share a key,
      // slot 0 ends up with the content of 3 and ord 3, and duplicates goes up by one.
      v.edges[it->second] = std::move(ve);
      ++v.duplicates;
    } else {
      edge_at.emplace(key, v.edges.size());
      v.edges.push_back(std::move(ve));
    }
  }
  std::set<std::string> layer_ids;
  // Node id to the first layer that listed it; this is what keeps a node in a single layer.
  std::map<std::string, std::string> claimed;
  for (const LayerIn& l : in.graph.layers) {
    if (text::trim(l.id).empty()) {
      problems.push("a layer has no id");
      continue;
    }
    if (!layer_ids.insert(l.id).second) {
      problems.push("the layer id '" + l.id + "' appears more than once");
      continue;
    }
    VLayer vl;
    vl.id = l.id;
    vl.name = text::trim(l.name).empty() ? l.id : std::string(text::trim(l.name));
    vl.description = l.description;
    for (const std::string& id : l.node_ids) {
      // A repeat inside one layer is skipped silently. A node already claimed by another layer is
      // skipped with a warning: listed in 'a' and then in 'b', it stays in 'a'.
      if (std::find(vl.node_ids.begin(), vl.node_ids.end(), id) != vl.node_ids.end()) continue;
      if (auto it = claimed.find(id); it != claimed.end()) {
        gen_warn(v.warnings, "node '" + id + "' is in layers '" + it->second + "' and '" + l.id + "': it stays in '" +
                                 it->second + "'");
        continue;
      }
      claimed.emplace(id, l.id);
      vl.node_ids.push_back(id);
    }
    v.layers.push_back(std::move(vl));
  }
  // Claimed ids that match no input node are not an error yet, because they may name a node
  // carried over from the previous generation.
  for (VNode& n : v.nodes)
    if (auto it = claimed.find(n.id); it != claimed.end()) n.layer = it->second;
  std::vector<std::pair<std::pair<std::int64_t, std::size_t>, const TourIn*>> steps;
  for (std::size_t k = 0; k < in.graph.tour.size(); ++k) {
    const TourIn& t = in.graph.tour[k];
    // Sorts by the given order, or by position + 1 without one, with the position as tie-breaker.
    // Steps with orders none, 1, none get the keys (1,0), (1,1), (3,2) and keep their sequence.
    // The pointers refer into the input, which outlives this list.
    steps.push_back({{t.order.value_or(static_cast<std::int64_t>(k) + 1), k}, &t});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, t] : steps) {
    if (text::trim(t->title).empty()) {
      problems.push("tour step #" + std::to_string(key.second) + " has no title");
      continue;
    }
    v.tour.push_back(VTour{std::string(text::trim(t->title)), t->description, t->node_ids, gen_trimmed(t->language_lesson)});
  }
  v.commit = gen_trimmed(in.commit);
  // The commit given with the request wins; the project's own hash is the fallback.
  if (!v.commit) v.commit = gen_trimmed(in.graph.project.git_commit_hash);
  if (!problems.empty()) return fail_with(problems.refusal());
  return v;
}

template <class Bind>
Answer<std::int64_t> gen_exec(Conn& c, std::string_view sql, Bind&& bind) {
  auto st = c.cached(sql);
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  bind(*st);
  if (auto r = st->run(); !r) return fail_with(ApiError::from_sqlite(r.error()));
  return c.changes();
}

// Used both as the INSERT column list and as the SELECT list when rows are copied, so the two
// can't drift apart. The generation, retired and updated_at columns are left out because each copy
// sets them in its own way.
const char* const kNodeCols =
    "id, type, name, file_path, line_start, line_end, summary, tags, complexity, language_notes, meta, source, "
    "source_project, layer, locked";

// Must run inside the caller's open transaction. On success it commits; on a failure before that
// it returns with the transaction still open, and the caller has to roll back. The warnings are
// moved out of v, so v isn't fit for a second call.
Answer<std::pair<AppGeneration, WriteReport>> gen_store(Conn& c, const GenerationInput& in, Valid& v,
                                                       const std::string& started_at) {
  const std::string now = graph_util::now_rfc3339();
  WriteReport rep;
  rep.warnings = std::move(v.warnings);
  rep.duplicate_edges = v.duplicates;
  // Read before app_current is switched below. For the first generation it is empty, and the merge
  // and carry steps are skipped.
  auto prev = current_generation(c);
  if (!prev) return fail_with(std::move(prev.error()));
  const std::optional<std::int64_t> p = *prev;
  auto ins = gen_exec(c,
                      "INSERT INTO app_generation (status, commit_hash, started_at, files_analysed, spend_usd, spend_tokens, "
                      "mode, actor, note, project_info) VALUES ('building', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                      [&](Stmt& st) {
                        st.bind(1, v.commit).bind(2, started_at).bind(3, std::max<std::int64_t>(in.files_analysed.value_or(0), 0));
                        // A spend that is negative, infinite or NaN is stored as 0; negative file
                        // and token counts are raised to 0 as well.
                        const double spend = in.spend_usd.value_or(0);
                        st.bind_real(4, std::isfinite(spend) && spend >= 0 ? spend : 0.0);
                        st.bind(5, std::max<std::int64_t>(in.spend_tokens.value_or(0), 0)).bind(6, v.mode);
                        st.bind(7, gen_trimmed(in.actor)).bind(8, gen_trimmed(in.note));
                        st.bind(9, project_info_text(in.graph.project));
                      });
  if (!ins) return fail_with(std::move(ins.error()));
  // Taken now, because the node inserts that follow would change the last row id.
  const std::int64_t g = c.last_insert_rowid();
  std::map<std::string, std::optional<std::string>> input_project;
  // Fresh rows go in first and all live. The merge below then compares them with the previous
  // generation by id.
  for (const VNode& n : v.nodes) {
    input_project[n.id] = n.source_project;
    auto r = gen_exec(c,
                      "INSERT INTO app_node (generation, id, type, name, file_path, line_start, line_end, summary, tags, "
                      "complexity, language_notes, meta, source, source_project, layer, locked, retired, updated_at)\n"
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
                      [&](Stmt& st) {
                        st.bind(1, g).bind(2, n.id).bind(3, n.type).bind(4, n.name).bind(5, n.file_path);
                        st.bind(6, n.lines ? std::optional<std::int64_t>(n.lines->first) : std::nullopt);
                        st.bind(7, n.lines ? std::optional<std::int64_t>(n.lines->second) : std::nullopt);
                        st.bind(8, n.summary).bind(9, gen_list(n.tags)).bind(10, n.complexity).bind(11, n.language_notes);
                        st.bind(12, json::write(json::Value(n.meta))).bind(13, n.source).bind(14, n.source_project);
                        st.bind(15, n.layer).bind(16, std::int64_t{n.locked}).bind(17, std::int64_t{0}).bind(18, now);
                      });
    if (!r) return fail_with(std::move(r.error()));
  }
  if (p) {
    struct Old {
      std::string id, name, summary, tags, source, meta;
      bool locked, retired;
    };
    // The rows are collected before anything is updated, so the SELECT isn't still running while
    // its own table changes.
    std::vector<Old> olds;
    // Picks previous rows that were authored or locked and whose id came in again as a plain
    // 'scan' row. When the incoming row has another source, it is left as it came in.
    auto read = statement_rows(c,
                         "SELECT p.id, p.name, p.summary, p.tags, p.locked, p.source, p.retired, p.meta FROM app_node p\n"
                         "WHERE p.generation = ?1 AND (p.source != 'scan' OR p.locked = 1)\n"
                         "AND EXISTS (SELECT 1 FROM app_node q WHERE q.generation = ?2 AND q.id = p.id AND q.source = 'scan')",
                         [&](Stmt& st) { st.bind(1, *p).bind(2, g); },
                         [&](Stmt& st) {
                           // The values follow the order of Old's fields, not of the SELECT:
                           // source is column 5, meta column 7, locked column 4 and retired column
                           // 6. Changing either list means rechecking these indexes.
                           olds.push_back(Old{st.text(0), st.text(1), st.text(2), st.text(3), st.text(5), st.text(7),
                                              st.int64(4) != 0, st.int64(6) != 0});
                         });
    if (!read) return fail_with(std::move(read.error()));
    for (const Old& o : olds) {
      std::string fresh_meta = "{}";
      auto m = statement_rows(c, "SELECT meta FROM app_node WHERE generation = ?1 AND id = ?2",
                        [&](Stmt& st) { st.bind(1, g).bind(2, o.id); }, [&](Stmt& st) { fresh_meta = st.text(0); });
      if (!m) return fail_with(std::move(m.error()));
      // Text that doesn't parse, or isn't an object, counts as an empty object, so it adds no keys
      // to the merge.
      auto as_object = [](const std::string& t) {
        auto v = json::parse(t);
        return v && v->is_object() ? *v->get_object() : json::Object();
      };
      json::Object merged = as_object(fresh_meta);
      // Fresh keys win and old ones fill the gaps, except featureId, where the old value wins.
      // Fresh {"a":1,"featureId":"x"} with old {"a":2,"b":3,"featureId":"y"} gives a=1, b=3,
      // featureId="y".
      for (const auto& [k, val] : as_object(o.meta))
        if (k == "featureId" || !merged.contains(k)) merged.set(k, val);
      // Name, summary, tags, lock and source come from the old row. Type, path, lines, complexity,
      // language notes and layer keep their fresh values, so the node still follows the code.
      auto up = gen_exec(c,
                         "UPDATE app_node SET name = ?3, summary = ?4, tags = ?5, locked = ?6, source = ?7, meta = ?8, "
                         "retired = ?9, updated_at = ?10 WHERE generation = ?1 AND id = ?2",
                         [&](Stmt& st) {
                           st.bind(1, g).bind(2, o.id).bind(3, o.name).bind(4, o.summary).bind(5, o.tags);
                           st.bind(6, std::int64_t{o.locked}).bind(7, o.source).bind(8, json::write(json::Value(merged)));
                           // A retirement survives a new sighting only together with a lock; an
                           // unlocked retired node comes back to life.
                           st.bind(9, std::int64_t{o.retired && o.locked}).bind(10, now);
                         });
      if (!up) return fail_with(std::move(up.error()));
      ++rep.kept_authored_text;
    }
    // Counts nodes that were retired before and are live now. It has to follow the updates above,
    // which can retire a fresh row again.
    auto revived = statement_rows(
        c,
        "SELECT count(*) FROM app_node p JOIN app_node q ON q.generation = ?2 AND q.id = p.id WHERE p.generation = ?1 "
        "AND p.retired = 1 AND q.retired = 0",
        [&](Stmt& st) { st.bind(1, *p).bind(2, g); }, [&](Stmt& st) { rep.revived = static_cast<std::uint64_t>(st.int64(0)); });
    if (!revived) return fail_with(std::move(revived.error()));
    const std::string head = std::string("INSERT INTO app_node (generation, ") + kNodeCols + ", retired, updated_at)\n";
    // Limits the three copies below to ids the new generation lacks. Their source and retired
    // conditions don't overlap, so a previous row is copied at most once. Say the input holds only
    // D, and before it there were A (scan, live), B (person) and C (scan, retired): B is carried
    // as it was, A is retired now, and C stays retired.
    const std::string not_new = " AND NOT EXISTS (SELECT 1 FROM app_node q WHERE q.generation = ?2 AND q.id = p.id)";
    auto carried = gen_exec(c, head + "SELECT ?2, " + kNodeCols + ", retired, updated_at FROM app_node p\nWHERE p.generation = ?1 AND p.source != 'scan'" + not_new,
                            [&](Stmt& st) { st.bind(1, *p).bind(2, g); });
    if (!carried) return fail_with(std::move(carried.error()));
    rep.carried = static_cast<std::uint64_t>(*carried);
    // A scanned node missing from the input is kept as a retired row stamped with the current
    // time, not dropped, so its id remains known to later generations.
    auto retired = gen_exec(c, head + "SELECT ?2, " + kNodeCols + ", 1, ?3 FROM app_node p\nWHERE p.generation = ?1 AND p.source = 'scan' AND p.retired = 0" + not_new,
                            [&](Stmt& st) { st.bind(1, *p).bind(2, g).bind(3, now); });
    if (!retired) return fail_with(std::move(retired.error()));
    rep.retired = static_cast<std::uint64_t>(*retired);
    // Already retired nodes keep their old updated_at, which still tells when they were retired,
    // and they don't count in the report.
    auto still = gen_exec(c, head + "SELECT ?2, " + kNodeCols + ", 1, updated_at FROM app_node p\nWHERE p.generation = ?1 AND p.source = 'scan' AND p.retired = 1" + not_new,
                          [&](Stmt& st) { st.bind(1, *p).bind(2, g); });
    if (!still) return fail_with(std::move(still.error()));
  }
  // Read back from the table and not taken from the input, because carried nodes can be edge ends
  // and locked retired ones can't.
  std::unordered_set<std::string> live;
  if (auto r = statement_rows(c, "SELECT id FROM app_node WHERE generation = ?1 AND retired = 0", [&](Stmt& st) { st.bind(1, g); },
                        [&](Stmt& st) { live.insert(st.text(0)); });
      !r)
    return fail_with(std::move(r.error()));
  for (const VEdge& e : v.edges) {
    if (!live.contains(e.src) || !live.contains(e.dst)) {
      // Names the source if it isn't live, otherwise the target; when both are missing, only the
      // source is named.
      gen_warn(rep.warnings, "edge '" + e.src + "' -[" + e.type + "]-> '" + e.dst + "' dropped: '" +
                                 (live.contains(e.src) ? e.dst : e.src) + "' is not a live node");
      ++rep.dropped_edges;
      continue;
    }
    std::optional<std::string> project = e.source_project;
    // An edge without a project of its own takes that of its source node, as given in the input. A
    // carried source node isn't in this map, so the project stays NULL.
    if (!project)
      if (auto it = input_project.find(e.src); it != input_project.end()) project = it->second;
    auto r = gen_exec(c,
                      "INSERT INTO app_edge (generation, src, dst, type, direction, weight, description, source, "
                      "source_project, ord) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                      [&](Stmt& st) {
                        st.bind(1, g).bind(2, e.src).bind(3, e.dst).bind(4, e.type).bind(5, e.direction);
                        st.bind_real(6, e.weight).bind(7, e.description).bind(8, e.source).bind(9, project).bind(10, e.ord);
                      });
    if (!r) return fail_with(std::move(r.error()));
  }
  if (p) {
    // Authored edges of the previous generation, counted before the copy; whatever isn't copied
    // was dropped. With 5 before and 3 copied, 2 are reported. SQLite's change count leaves out
    // rows that REPLACE deletes, so a replaced edge counts once.
    std::uint64_t before = 0;
    if (auto r = statement_rows(c, "SELECT count(*) FROM app_edge WHERE generation = ?1 AND source != 'scan'",
                          [&](Stmt& st) { st.bind(1, *p); }, [&](Stmt& st) { before = static_cast<std::uint64_t>(st.int64(0)); });
        !r)
      return fail_with(std::move(r.error()));
    // Runs after the fresh edges are in, so on a key clash the authored edge replaces the scanned
    // one. Both ends have to be live in the new generation.
    auto copied = gen_exec(
        c,
        "INSERT OR REPLACE INTO app_edge (generation, src, dst, type, direction, weight, description, source, "
        "source_project, ord)\nSELECT ?2, e.src, e.dst, e.type, e.direction, e.weight, e.description, e.source, "
        "e.source_project, e.ord FROM app_edge e\nWHERE e.generation = ?1 AND e.source != 'scan'\nAND EXISTS (SELECT 1 "
        "FROM app_node a WHERE a.generation = ?2 AND a.id = e.src AND a.retired = 0)\nAND EXISTS (SELECT 1 FROM app_node "
        "a WHERE a.generation = ?2 AND a.id = e.dst AND a.retired = 0)",
        [&](Stmt& st) { st.bind(1, *p).bind(2, g); });
    if (!copied) return fail_with(std::move(copied.error()));
    rep.carried_edges = static_cast<std::uint64_t>(*copied);
    rep.dropped_authored_edges = before > rep.carried_edges ? before - rep.carried_edges : 0;
    if (rep.dropped_authored_edges > 0) {
      rep.dropped_edges += rep.dropped_authored_edges;
      gen_warn(rep.warnings, std::to_string(rep.dropped_authored_edges) +
                                 " edge(s) made by a person or an agent were dropped: a node at one end is gone");
    }
  }
  std::unordered_set<std::string> input_ids;
  for (const VNode& n : v.nodes) input_ids.insert(n.id);
  // Runs parallel to v.layers: members[k] is the final node list of layer k, with live nodes only.
  std::vector<std::vector<std::string>> members(v.layers.size());
  ProblemList layer_problems;
  // Layer entries that aren't input nodes, kept with their layer index until the table shows
  // whether they were carried over.
  std::vector<std::pair<std::size_t, std::string>> pending;
  for (std::size_t k = 0; k < v.layers.size(); ++k)
    for (const std::string& id : v.layers[k].node_ids) {
      if (!input_ids.contains(id)) {
        pending.emplace_back(k, id);
        continue;
      }
      // An input node can still be retired here, when the merge kept its locked retirement.
      if (live.contains(id)) members[k].push_back(id);
      else gen_warn(rep.warnings, "layer '" + v.layers[k].id + "': node '" + id + "' is retired, so it is left out of the layer");
    }
  for (const auto& [k, id] : pending) {
    // Stays empty when no row exists, which tells an unknown node from a live (0) or retired (1)
    // one.
    std::optional<std::int64_t> retired;
    if (auto r = statement_rows(c, "SELECT retired FROM app_node WHERE generation = ?1 AND id = ?2",
                          [&](Stmt& st) { st.bind(1, g).bind(2, id); }, [&](Stmt& st) { retired = st.int64(0); });
        !r)
      return fail_with(std::move(r.error()));
    if (!retired) {
      layer_problems.push("layer '" + v.layers[k].id + "' names the node '" + id + "', which is not in the graph");
      continue;
    }
    // The new layer overrides the one copied from the previous generation. A retired node gets the
    // column too, but doesn't join the member list.
    if (auto r = gen_exec(c, "UPDATE app_node SET layer = ?3 WHERE generation = ?1 AND id = ?2",
                          [&](Stmt& st) { st.bind(1, g).bind(2, id).bind(3, v.layers[k].id); });
        !r)
      return fail_with(std::move(r.error()));
    if (*retired == 0) members[k].push_back(id);
  }
  {
    std::vector<std::tuple<std::string, std::string, bool>> carried_layers;
    // Finds nodes whose layer was copied along with the row. It runs after the pending entries, so
    // it sees the layers just assigned to them.
    if (auto r = statement_rows(c,
                          "SELECT id, layer, retired FROM app_node WHERE generation = ?1 AND layer IS NOT NULL AND (source "
                          "!= 'scan' OR retired = 1)",
                          [&](Stmt& st) { st.bind(1, g); },
                          [&](Stmt& st) { carried_layers.emplace_back(st.text(0), st.text(1), st.int64(2) != 0); });
        !r)
      return fail_with(std::move(r.error()));
    for (const auto& [id, layer, retired] : carried_layers) {
      // Input nodes got their layer from the input, so there is nothing to bring over.
      if (input_ids.contains(id)) continue;
      std::size_t k = 0;
      while (k < v.layers.size() && v.layers[k].id != layer) ++k;
      if (k < v.layers.size()) {
        // The search prevents a double entry: a carried node named by layer 'b' was already added
        // above and now shows up again with layer 'b'.
        if (!retired && std::find(members[k].begin(), members[k].end(), id) == members[k].end()) members[k].push_back(id);
      } else if (auto r = gen_exec(c, "UPDATE app_node SET layer = NULL WHERE generation = ?1 AND id = ?2",
                                   [&](Stmt& st) { st.bind(1, g).bind(2, id); });
                 !r) {
        return fail_with(std::move(r.error()));
      }
    }
  }
  // Checked after the loops so that the refusal names all unknown nodes at once; the caller's
  // rollback then undoes the rows written so far.
  if (!layer_problems.empty()) return fail_with(layer_problems.refusal());
  for (std::size_t k = 0; k < v.layers.size(); ++k) {
    auto r = gen_exec(c,
                      "INSERT INTO app_layer (generation, id, ord, name, description, node_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      [&](Stmt& st) {
                        st.bind(1, g).bind(2, v.layers[k].id).bind(3, static_cast<std::int64_t>(k)).bind(4, v.layers[k].name);
                        st.bind(5, v.layers[k].description).bind(6, gen_list(members[k]));
                      });
    if (!r) return fail_with(std::move(r.error()));
  }
  for (std::size_t s = 0; s < v.tour.size(); ++s) {
    // Tour steps are stored with ord from 1, while layers count from 0. A step whose nodes are all
    // gone is still stored, with an empty list.
    const VTour& t = v.tour[s];
    std::vector<std::string> kept;
    for (const std::string& id : t.node_ids) {
      bool there = false;
      if (auto r = statement_rows(c, "SELECT 1 FROM app_node WHERE generation = ?1 AND id = ?2 AND retired = 0",
                            [&](Stmt& st) { st.bind(1, g).bind(2, id); }, [&](Stmt&) { there = true; });
          !r)
        return fail_with(std::move(r.error()));
      // Retired nodes fail the query as well, so they get the same warning as unknown ones.
      if (there) kept.push_back(id);
      else gen_warn(rep.warnings, "tour step '" + t.title + "': node '" + id + "' is not in the graph, left out");
    }
    auto r = gen_exec(c,
                      "INSERT INTO app_tour (generation, ord, title, description, node_ids, language_lesson) VALUES (?1, "
                      "?2, ?3, ?4, ?5, ?6)",
                      [&](Stmt& st) {
                        st.bind(1, g).bind(2, static_cast<std::int64_t>(s + 1)).bind(3, t.title).bind(4, t.description);
                        st.bind(5, gen_list(kept)).bind(6, t.lesson);
                      });
    if (!r) return fail_with(std::move(r.error()));
  }
  // The totals are counted from the tables, so they include carried nodes and edges; retired nodes
  // are left out.
  if (auto r = gen_exec(c,
                        "UPDATE app_generation SET status = 'ready', finished_at = ?2,\nnodes = (SELECT count(*) FROM "
                        "app_node WHERE generation = ?1 AND retired = 0),\nedges = (SELECT count(*) FROM app_edge WHERE "
                        "generation = ?1) WHERE id = ?1",
                        [&](Stmt& st) { st.bind(1, g).bind(2, graph_util::now_rfc3339()); });
      !r)
    return fail_with(std::move(r.error()));
  // app_current has a single row, id 1, which is inserted the first time and updated afterwards.
  // Sharing the transaction with the content means the pointer can't name a half-written
  // generation.
  if (auto r = gen_exec(c,
                        "INSERT INTO app_current (id, generation) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET generation "
                        "= excluded.generation",
                        [&](Stmt& st) { st.bind(1, g); });
      !r)
    return fail_with(std::move(r.error()));
  if (auto r = c.exec("COMMIT"); !r) return fail_with(ApiError::from_sqlite(r.error()));
  auto stored = generation_record(c, g);
  if (!stored) return fail_with(std::move(stored.error()));
  if (!*stored) return fail_with(ApiError::internal("the generation just written is not there"));
  return std::pair{std::move(**stored), std::move(rep)};
}

}  // namespace

// Empties old generations but keeps their app_generation rows, marked as pruned. Generation 'keep'
// is never touched. It opens its own transaction, so it can't be called while one is open on this
// connection.
Answer<std::uint64_t> prune_generations(Conn& c, std::int64_t keep) {
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return fail_with(ApiError::from_sqlite(b.error()));
  // A lambda, so that each early error return, a failed COMMIT included, reaches the one ROLLBACK
  // below.
  auto body = [&]() -> Answer<std::uint64_t> {
    std::vector<std::int64_t> ids;
    auto r = statement_rows(c, "SELECT id FROM app_generation WHERE status = 'ready' AND pruned = 0 AND id != ?1 ORDER BY id DESC",
                      [&](Stmt& st) { st.bind(1, keep); }, [&](Stmt& st) { ids.push_back(st.int64(0)); });
    if (!r) return fail_with(std::move(r.error()));
    std::uint64_t pruned = 0;
    // The ids run from newest to oldest, and the first three are spared along with 'keep'. With
    // keep = 9 and 8, 7, 6, 5, 4 ready, generations 5 and 4 are emptied.
    for (std::size_t k = 3; k < ids.size(); ++k) {
      for (const char* table : {"app_node", "app_edge", "app_layer", "app_tour"})
        if (auto d = gen_exec(c, std::string("DELETE FROM ") + table + " WHERE generation = ?1",
                              [&](Stmt& st) { st.bind(1, ids[k]); });
            !d)
          return fail_with(std::move(d.error()));
      if (auto u = gen_exec(c, "UPDATE app_generation SET pruned = 1 WHERE id = ?1", [&](Stmt& st) { st.bind(1, ids[k]); }); !u)
        return fail_with(std::move(u.error()));
      ++pruned;
    }
    if (auto done = c.exec("COMMIT"); !done) return fail_with(ApiError::from_sqlite(done.error()));
    return pruned;
  };
  auto r = body();
  if (!r) (void)c.exec("ROLLBACK");
  return r;
}

// Either the new generation becomes current, with a report of what was kept, carried or dropped,
// or the error is returned and also recorded by 'failed'.
Answer<std::pair<AppGeneration, WriteReport>> write_generation(Conn& c, const GenerationInput& in) {
  const std::string started_at = graph_util::now_rfc3339();
  // Records the error as a 'failed' generation and trims those rows to the latest 20. After a
  // rollback only: inside the transaction the row would be undone with the rest. The results of
  // both statements are ignored, so the caller gets the original error and not one from the
  // bookkeeping.
  auto failed = [&](ApiError e) -> Answer<std::pair<AppGeneration, WriteReport>> {
    const std::string mode = gen_trimmed(in.mode).value_or("full");
    // An unknown mode is recorded as 'full'; the error text still quotes what was sent.
    const bool known = mode == "full" || mode == "incremental" || mode == "deterministic" || mode == "import";
    (void)gen_exec(c,
                   "INSERT INTO app_generation (status, commit_hash, started_at, finished_at, mode, actor, note, error, "
                   "project_info) VALUES ('failed', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   [&](Stmt& st) {
                     st.bind(1, gen_trimmed(in.commit)).bind(2, started_at).bind(3, graph_util::now_rfc3339());
                     st.bind(4, known ? mode : std::string("full")).bind(5, gen_trimmed(in.actor)).bind(6, gen_trimmed(in.note));
                     st.bind(7, std::string(e.code) + ": " + e.message).bind(8, project_info_text(in.graph.project));
                   });
    (void)gen_exec(c,
                   "DELETE FROM app_generation WHERE status = 'failed' AND id NOT IN (SELECT id FROM app_generation WHERE "
                   "status = 'failed' ORDER BY id DESC LIMIT ?1)",
                   [&](Stmt& st) { st.bind(1, std::int64_t{20}); });
    return fail_with(std::move(e));
  };
  // Done before the transaction opens, so a graph that is refused here never takes the write lock
  // for storing.
  auto valid = gen_validate(in);
  if (!valid) return failed(std::move(valid.error()));
  // IMMEDIATE takes the write lock at once, so no other connection can switch the current
  // generation between gen_store reading it and committing.
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return failed(ApiError::from_sqlite(b.error()));
  auto stored = gen_store(c, in, *valid, started_at);
  if (!stored) {
    (void)c.exec("ROLLBACK");
    return failed(std::move(stored.error()));
  }
  // The generation is already committed here, so a failed pruning or ANALYZE becomes a warning and
  // the write still counts as successful.
  if (auto p = prune_generations(c, stored->first.id); !p)
    gen_warn(stored->second.warnings, "old generations were not pruned: " + p.error().message);
  if (auto a = c.exec("ANALYZE app_node; ANALYZE app_edge;"); !a)
    gen_warn(stored->second.warnings, "statistics were not refreshed: " + a.error().text);
  return stored;
}

}  // namespace rez::app_graph
