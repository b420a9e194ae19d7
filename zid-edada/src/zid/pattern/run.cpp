#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <unordered_map>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "zid/pattern/pattern.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::pattern {

using queries::QueryError;
using store::store_db::Stmt;

const json::Record<PatternRow>& PatternRow::json_record() {
  static const auto r = json::record<PatternRow>("PatternRow", json::field("nodes", &PatternRow::nodes),
                                                 json::field("edges", &PatternRow::edges),
                                                 json::field("depth", &PatternRow::depth));
  return r;
}

const json::Record<PatternAnswer>& PatternAnswer::json_record() {
  static const auto r = json::record<PatternAnswer>(
      "PatternAnswer", json::field("query", &PatternAnswer::query), json::field("pattern", &PatternAnswer::pattern),
      json::field("rows", &PatternAnswer::rows), json::field("total", &PatternAnswer::total),
      json::field("truncated", &PatternAnswer::truncated), json::field("limits", &PatternAnswer::limits));
  return r;
}

namespace {

// The anchor rows: the first node term read through the index that fits it
// (nodes_kind for kinds, the key for an id), not by a scan of every node.
std::string run_anchor_where(const NodeTerm& first) {
  std::string where = "WHERE n.removed = 0";
  if (std::holds_alternative<KindsNode>(first)) where += " AND n.kind IN (SELECT value FROM json_each(?1))";
  else if (std::holds_alternative<IdNode>(first)) where += " AND n.id = ?2";
  return where + "\n";
}

// Step k of the walk in one direction: it takes the rows working on that
// step (w.seg = k) and reads edges through the index that fits it ((src,
// rel) or (dst, rel) for named relations, the end alone for any), with the
// step's relation and kind lists read out of their JSON once per statement.
// Its values are the step's parameters (8k - 1 on, as spec_rows numbers
// them); only the forms of its terms shape the text.
std::string run_step(std::size_t k, bool out, const Step& step, const NodeTerm& next) {
  const auto q = [&](std::size_t at) { return "?" + std::to_string(8 * k - 1 + at); };
  const std::string near = out ? "e.src" : "e.dst", far = out ? "e.dst" : "e.src";
  std::string sql =
      "UNION ALL\n"
      "SELECT w.seg + m.adv, CASE m.adv WHEN 1 THEN 0 ELSE w.hop + 1 END, n.id, w.depth + 1,\n"
      "w.nodes || n.id || char(31),\n"
      "w.rels || e.rel || char(29)\n"
      "FROM w\n"
      "CROSS JOIN edges e ON " +
      near + " = w.id";
  // One relation or kind is compared as the list's one value, taken out of
  // it once; several are a list the index or the filter runs through.
  if (step.rels.size() == 1) sql += " AND e.rel = json_extract(" + q(3) + ", '$[0]')";
  else if (!step.rels.empty()) sql += " AND e.rel IN (SELECT value FROM json_each(" + q(3) + "))";
  sql += "\nCROSS JOIN nodes n ON n.id = " + far + "\n";
  sql +=
      "CROSS JOIN (SELECT 0 AS adv UNION ALL SELECT 1) m\n"
      "WHERE w.seg = " + q(0) + " AND w.depth < ?3 AND e.removed = 0 AND n.removed = 0\n"
      "AND instr(w.nodes, char(31) || n.id || char(31)) = 0\n"
      "AND ((m.adv = 0 AND w.hop + 1 < " + q(5) + ")\n"
      "OR (m.adv = 1 AND w.hop + 1 >= " + q(4);
  if (const auto* kinds = std::get_if<KindsNode>(&next))
    sql += kinds->kinds.size() == 1 ? " AND n.kind = json_extract(" + q(6) + ", '$[0]')"
                                    : " AND n.kind IN (SELECT value FROM json_each(" + q(6) + "))";
  else if (std::holds_alternative<IdNode>(next)) sql += " AND n.id = " + q(7);
  return sql + "))\n";
}

// The walk: the anchor rows, then each step's own branch for each way it
// goes. spec_rows keeps every step's parameters in the statement, so each
// is bound whether or not a branch names it.
std::string run_prefix(const Pattern& p) {
  std::string w =
      " a(id) AS MATERIALIZED (SELECT n.id FROM nodes n " + run_anchor_where(p.nodes[0]) +
      "),\n"
      " w(seg, hop, id, depth, nodes, rels) AS (\n"
      "SELECT 1, 0, a.id, 0, char(31) || a.id || char(31), ''\n"
      "FROM a\n";
  for (std::size_t k = 0; k < p.steps.size(); ++k)
    for (const bool out : {true, false})
      if (out ? p.steps[k].o : p.steps[k].i) w += run_step(k + 1, out, p.steps[k], p.nodes[k + 1]);
  return "WITH RECURSIVE\n" + spec_rows(p.steps.size()) + "," + w + "LIMIT ?4 + (SELECT count(*) FROM a)\n)";
}

struct RunDeadline {
  std::chrono::steady_clock::time_point at;
};

int run_progress(void* p) {
  return std::chrono::steady_clock::now() >= static_cast<RunDeadline*>(p)->at ? 1 : 0;
}

std::optional<std::string> run_kinds(const NodeTerm& t) {
  if (const auto* k = std::get_if<KindsNode>(&t)) return queries::json_list(k->kinds);
  return std::nullopt;
}
std::optional<std::string> run_id(const NodeTerm& t) {
  if (const auto* i = std::get_if<IdNode>(&t)) return i->id;
  return std::nullopt;
}

// Calls f with each non-empty piece of s between separators, in order.
template <class F>
void run_split(std::string_view s, char sep, F&& f) {
  std::size_t start = 0;
  for (std::size_t k = 0; k <= s.size(); ++k)
    if (k == s.size() || s[k] == sep) {
      if (k > start) f(s.substr(start, k - start));
      start = k + 1;
    }
}

QueryError run_error(QueryError::Kind k, std::string m) { return QueryError{k, std::move(m)}; }

// A read transaction for the run, unless the connection is in one already;
// ended however the run ends.
struct RunSnapshot {
  explicit RunSnapshot(sqlite::Conn& conn) : c(conn), own(sqlite3_get_autocommit(conn.raw()) != 0 && conn.exec("BEGIN")) {}
  ~RunSnapshot() {
    if (own) (void)c.exec("COMMIT");
  }
  RunSnapshot(const RunSnapshot&) = delete;
  RunSnapshot& operator=(const RunSnapshot&) = delete;
  sqlite::Conn& c;
  const bool own;
};

}  // namespace

std::string spec_rows(std::size_t steps) {
  if (steps == 0) return "spec(seg, o, i, rels, minh, maxh, nks, nid) AS (SELECT 0, 0, 0, NULL, 0, 0, NULL, NULL WHERE 0)";
  std::string rows;
  for (std::size_t r = 0; r < steps; ++r) {
    if (r) rows += ", ";
    rows += "(";
    for (std::size_t k = 0; k < 8; ++k) rows += (k ? ", ?" : "?") + std::to_string(8 * r + 7 + k);
    rows += ")";
  }
  return "spec(seg, o, i, rels, minh, maxh, nks, nid) AS (VALUES " + rows + ")";
}

std::string select_sql(const Pattern& p) {
  // Every row of the walk once, as it is made, marked complete or not; the
  // run counts them and keeps the complete paths. A second read of the
  // walk (for its counts, or its complete paths apart) would make SQLite
  // store every row of it first.
  return run_prefix(p) + "\nSELECT seg = ?5, depth, nodes, rels FROM w";
}

Result<PatternAnswer, QueryError> run(sqlite_store::GraphStore& s, const queries::QueryReq& req, std::uint64_t valve,
                                      std::chrono::nanoseconds budget) {
  using K = QueryError::Kind;
  const std::string text(text::trim(req.pattern.value_or("")));
  if (text.empty())
    return fail_with(run_error(K::BadRequest,
                               "pattern is empty: write a shape such as feature:x -[implemented_in]-> file "
                               "<-[touched]- commit"));
  if (text::char_count(text) > 2000) return fail_with(run_error(K::BadRequest, "a pattern is at most 2000 characters"));
  auto parsed = parse(text);
  if (!parsed) return fail_with(run_error(K::BadPattern, render_error(parsed.error(), text)));
  const Pattern& p = *parsed;
  const std::uint32_t requested = req.depth ? std::max<std::uint32_t>(*req.depth, 1) : 8;
  const std::uint32_t depth = std::min<std::uint32_t>(requested, 32);
  std::uint64_t need = 0;
  for (const Step& st : p.steps) need += st.minh;
  if (need > depth)
    return fail_with(run_error(K::BadRequest, "this pattern needs at least " + std::to_string(need) +
                                                  " edges and the depth limit is " + std::to_string(depth) +
                                                  " (the most is 32): raise 'depth'"));
  const std::uint64_t limit = std::min<std::uint64_t>(req.limit ? std::max<std::uint64_t>(*req.limit, 1) : 200, 2000);

  return s.with_conn([&](sqlite::Conn& c) -> Result<PatternAnswer, QueryError> {
    // The walk and the reads of its nodes and edges see one state of the
    // file: another process's write between them cannot take a node from
    // under a path (the edge reads rely on the nodes read as live).
    const RunSnapshot snapshot(c);
    auto bind_all = [&](Stmt& st, std::int64_t bound_rows) {
      st.bind(1, run_kinds(p.nodes[0])).bind(2, run_id(p.nodes[0]));
      st.bind(3, static_cast<std::int64_t>(depth) + 1).bind(4, bound_rows);
      st.bind(5, static_cast<std::int64_t>(p.steps.size()) + 1);
      for (std::size_t k = 0; k < p.steps.size(); ++k) {
        const Step& sp = p.steps[k];
        const int b = static_cast<int>(8 * k + 7);
        st.bind(b, static_cast<std::int64_t>(k + 1)).bind(b + 1, std::int64_t{sp.o}).bind(b + 2, std::int64_t{sp.i});
        st.bind(b + 3, sp.rels.empty() ? std::optional<std::string>() : queries::json_list(sp.rels));
        st.bind(b + 4, static_cast<std::int64_t>(sp.minh)).bind(b + 5, static_cast<std::int64_t>(sp.maxh.value_or(33)));
        st.bind(b + 6, run_kinds(p.nodes[k + 1])).bind(b + 7, run_id(p.nodes[k + 1]));
      }
    };
    // The valve bounds the rows the steps add: the walk's statement counts
    // its anchor rows once, as it reads them, and lets that many more in.
    const std::int64_t bound = static_cast<std::int64_t>(std::min<std::uint64_t>(valve, INT64_MAX / 2));
    std::int64_t anchors = 0;

    PatternAnswer ans;
    ans.pattern = text;
    ans.limits.depth = depth;
    ans.limits.limit = limit;
    struct Raw {
      std::uint64_t depth;
      std::string nodes, rels;
    };
    std::vector<Raw> raw;
    std::int64_t made = 0;
    RunDeadline deadline{std::chrono::steady_clock::now() + budget};
    sqlite3_progress_handler(c.raw(), 1000, &run_progress, &deadline);
    bool interrupted = false;
    std::optional<std::string> failed;
    {
      auto st = c.cached(select_sql(p));
      if (!st) {
        failed = st.error().text;
      } else {
        bind_all(*st, bound);
        for (;;) {
          auto row = st->step();
          if (!row) {
            if (row.error().code == SQLITE_INTERRUPT) interrupted = true;
            else failed = row.error().text;
            break;
          }
          if (!*row) break;
          ++made;
          // The anchors are the walk's first rows, the only ones at depth 0.
          const std::int64_t at_depth = st->int64(1);
          if (at_depth == 0) ++anchors;
          if (st->int64(0) != 0) raw.push_back(Raw{static_cast<std::uint64_t>(at_depth), st->text(2), st->text(3)});
        }
      }
    }
    sqlite3_progress_handler(c.raw(), 0, nullptr, nullptr);
    if (interrupted) {
      ans.truncated = true;
      ans.limits.hit = {"time"};
      return ans;
    }
    if (failed) return fail_with(run_error(K::Internal, "pattern: " + *failed));
    // The complete paths, each once, by depth and then their nodes; the
    // total counts those within the depth limit.
    std::sort(raw.begin(), raw.end(), [](const Raw& x, const Raw& y) {
      return std::tie(x.depth, x.nodes, x.rels) < std::tie(y.depth, y.nodes, y.rels);
    });
    raw.erase(std::unique(raw.begin(), raw.end(),
                          [](const Raw& x, const Raw& y) {
                            return x.depth == y.depth && x.nodes == y.nodes && x.rels == y.rels;
                          }),
              raw.end());
    const std::int64_t cap = anchors + bound;
    ans.total = static_cast<std::uint64_t>(
        std::count_if(raw.begin(), raw.end(), [&](const Raw& r) { return r.depth < std::uint64_t{depth} + 1; }));
    if (raw.size() > limit + 1) raw.resize(limit + 1);
    bool deeper = false;
    std::vector<Raw> kept;
    for (Raw& r : raw) {
      if (r.depth > depth) {
        deeper = true;
        continue;
      }
      if (kept.size() < limit) kept.push_back(std::move(r));
    }
    // Each distinct node and step of the kept paths is numbered as it is
    // first met; the reads answer by those numbers and the rows take their
    // copies by number, the last row to use one taking it whole. The views
    // point into the kept paths' texts.
    std::unordered_map<std::string_view, std::uint32_t> node_no;
    std::vector<std::string_view> ids;
    std::map<std::tuple<std::uint32_t, std::string_view, std::uint32_t>, std::uint32_t> step_no;
    std::vector<queries::EdgeEnds> steps;
    std::vector<std::uint32_t> node_uses, step_uses;
    struct KeptPath {
      std::vector<std::uint32_t> nodes, steps;
      std::vector<std::string_view> rels;
    };
    std::vector<KeptPath> paths(kept.size());
    for (std::size_t r = 0; r < kept.size(); ++r) {
      KeptPath& path = paths[r];
      run_split(kept[r].nodes, '\x1f', [&](std::string_view id) {
        const auto [it, fresh] = node_no.try_emplace(id, static_cast<std::uint32_t>(ids.size()));
        if (fresh) {
          ids.push_back(id);
          node_uses.push_back(0);
        }
        ++node_uses[it->second];
        path.nodes.push_back(it->second);
      });
      run_split(kept[r].rels, '\x1d', [&](std::string_view rel) { path.rels.push_back(rel); });
      for (std::size_t k = 0; k < path.rels.size() && k + 1 < path.nodes.size(); ++k) {
        const auto [it, fresh] = step_no.try_emplace(std::tuple(path.nodes[k], path.rels[k], path.nodes[k + 1]),
                                                     static_cast<std::uint32_t>(steps.size()));
        if (fresh) {
          steps.push_back(queries::EdgeEnds{ids[path.nodes[k]], path.rels[k], ids[path.nodes[k + 1]]});
          step_uses.push_back(0);
        }
        ++step_uses[it->second];
        path.steps.push_back(it->second);
      }
    }
    auto nodes = queries::nodes_in_order(c, ids);
    if (!nodes) return fail_with(run_error(K::Internal, nodes.error().message));
    // Each step's edge read its own way first; the other way is read only
    // for the steps that way did not find (those taken against an edge).
    // Every node of every kept path was read live above in the same read
    // transaction, so the edge reads do not read the ends again.
    auto edges = queries::edges_in_order(c, steps, true);
    if (!edges) return fail_with(run_error(K::Internal, edges.error().message));
    std::vector<queries::EdgeEnds> back_steps;
    std::vector<std::uint32_t> back_of;
    for (std::size_t k = 0; k < steps.size(); ++k)
      if (!(*edges)[k]) {
        back_steps.push_back(queries::EdgeEnds{steps[k].dst, steps[k].rel, steps[k].src});
        back_of.push_back(static_cast<std::uint32_t>(k));
      }
    std::vector<std::optional<queries::EdgeStep>> back_edges(steps.size());
    if (!back_steps.empty()) {
      auto back = queries::edges_in_order(c, back_steps, true);
      if (!back) return fail_with(run_error(K::Internal, back.error().message));
      for (std::size_t k = 0; k < back_of.size(); ++k) back_edges[back_of[k]] = std::move((*back)[k]);
    }
    ans.rows.reserve(kept.size());
    for (std::size_t r = 0; r < kept.size(); ++r) {
      const KeptPath& path = paths[r];
      PatternRow row;
      row.depth = kept[r].depth;
      row.nodes.reserve(path.nodes.size());
      for (const std::uint32_t n : path.nodes) {
        auto& node = (*nodes)[n];
        if (!node)
          return fail_with(run_error(K::Internal, "pattern: node " + std::string(ids[n]) + " vanished while it was being read"));
        if (--node_uses[n] == 0) row.nodes.push_back(std::move(*node));
        else row.nodes.push_back(*node);
      }
      row.edges.reserve(path.steps.size());
      for (const std::uint32_t k : path.steps) {
        const bool last = --step_uses[k] == 0;
        if (auto& e = (*edges)[k]) {
          row.edges.push_back(last ? std::move(*e) : *e);
          row.edges.back().outgoing = true;
        } else if (auto& b = back_edges[k]) {
          row.edges.push_back(last ? std::move(*b) : *b);
          row.edges.back().outgoing = false;
        } else {
          return fail_with(run_error(K::Internal, "pattern: an edge vanished while it was being read (" +
                                                      std::string(steps[k].src) + " " + std::string(steps[k].rel) +
                                                      " " + std::string(steps[k].dst) + ")"));
        }
      }
      ans.rows.push_back(std::move(row));
    }
    if (limit < ans.total) ans.limits.hit.push_back("limit");
    if (made >= cap) ans.limits.hit.push_back("valve");
    if (deeper) ans.limits.hit.push_back(requested > 32 ? "maxDepth" : "depth");
    ans.truncated = !ans.limits.hit.empty();
    return ans;
  });
}

}  // namespace rez::pattern

REZ_JSON_RECORD(rez::pattern::PatternAnswer);
