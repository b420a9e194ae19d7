/*
 * Builds the spending report as one JSON value from the ledger's usage rows, the caps and their
 * raises. summary checks the filters and the grouping name before it opens the ledger, then runs
 * its queries one after another, and the first failure ends the report with that error.
 * report_group_rows supplies each grouped list, under the same start day and filters as the period
 * total. Today's figure and the orchestration totals leave the filters out, because they stand
 * beside limits.
 */
#include "ai/spend/report.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "ai/spend/caps.hpp"
#include "ai/spend/ledger.hpp"
#include "base/clock/clock.hpp"
#include "base/time/time.hpp"

namespace rez::spend {

namespace {

// JSON has no infinity or NaN, so such a figure is written as null.
json::Value report_usd(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

json::Value report_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

struct ReportRow {
  std::string id;
  // subagent_usd is a part of usd, not an addition to it. calls leaves out superseded rows, while
  // the cost and token sums still include them.
  double usd = 0, subagent_usd = 0;
  std::int64_t calls = 0, input = 0, output = 0;
  json::Object json() const {
    json::Object o;
    o.push_back("id", id);
    o.push_back("usd", report_usd(usd));
    o.push_back("calls", calls);
    o.push_back("inputTokens", input);
    o.push_back("outputTokens", output);
    o.push_back("subagentUsd", report_usd(subagent_usd));
    return o;
  }
};

// The column name is pasted into the SQL because a name cannot be bound as a parameter. It must
// therefore come from a literal or from kReportGroupings, never from a caller's text.
Result<std::vector<ReportRow>> report_group_rows(Ledger& l, const std::string& column, const SpendFilters& f,
                                                 const std::string& from) {
  std::string sql = "SELECT COALESCE(" + column +
                    ", ''), SUM(cost_usd), SUM(superseded IS NULL), SUM(input), SUM(output), SUM(CASE WHEN subagent IS "
                    "NOT NULL THEN cost_usd ELSE 0 END)\n         FROM usage WHERE day >= ?1";
  std::vector<std::string> params{from};
  filter_clause(f, sql, params);
  // Grouping by the first result column puts NULL and '' into one row with an empty id. Rows come
  // by cost, highest first, and then by id, even when the column is day; groups after the 50th are
  // dropped, so a list can add up to less than the period.
  sql += " GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 50";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(l.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return std::unexpected(to_error(std::string(sqlite3_errmsg(l.db))));
  int n = 1;
  // Parameters are numbered from 1 in the order of params: the start day is ?1, and whatever
  // filter_clause added follows.
  for (const auto& p : params) sqlite3_bind_text(st, n++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
  std::vector<ReportRow> rows;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ReportRow r;
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // SQLite owns the text only until the next step or finalize, so it is copied here.
    r.id = id ? id : "";
    r.usd = sqlite3_column_double(st, 1);
    r.calls = sqlite3_column_int64(st, 2);
    r.input = sqlite3_column_int64(st, 3);
    r.output = sqlite3_column_int64(st, 4);
    r.subagent_usd = sqlite3_column_double(st, 5);
    rows.push_back(std::move(r));
  }
  // Released before the result is checked, so that the error path does not leak the statement.
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::unexpected(to_error(std::string(sqlite3_errmsg(l.db))));
  return rows;
}

json::Array report_rows_json(const std::vector<ReportRow>& rows) {
  json::Array a;
  for (const auto& r : rows) a.push_back(json::Value(r.json()));
  return a;
}

struct ReportGrouping {
  const char* name;
  const char* column;
};
// The only names a caller may group by, each with its column. agentCli and agent_cli are both
// accepted for the same column.
constexpr ReportGrouping kReportGroupings[] = {
    {"purpose", "purpose"}, {"mechanism", "mechanism"}, {"session", "session"},     {"subagent", "subagent"},
    {"node", "node"},       {"orchestration", "orchestration"}, {"agentCli", "agent_cli"}, {"agent_cli", "agent_cli"},
    {"model", "model"},     {"day", "day"},             {"source", "source"},       {"project", "project"},
    {"gateway", "gateway"}};

}  // namespace

Result<json::Value> summary(std::uint32_t days, const SpendFilters& f, const std::optional<std::string>& group) {
  // An empty filter skips the check; any other must be a name the ledger itself accepts, so a
  // misspelt one gives an error and not an empty report.
  if (f.purpose && !f.purpose->empty())
    if (auto p = parse_purpose(f.purpose); !p) return std::unexpected(p.error());
  if (f.mechanism && !f.mechanism->empty())
    if (auto m = parse_mechanism(f.mechanism); !m) return std::unexpected(m.error());
  const char* group_column = nullptr;
  if (group && !group->empty()) {
    for (const auto& g : kReportGroupings)
      if (*group == g.name) group_column = g.column;
    if (!group_column) {
      std::string names;
      for (const auto& g : kReportGroupings) names += (names.empty() ? "" : ", ") + std::string(g.name);
      return std::unexpected(to_error("group by one of " + names));
    }
  }
  auto l = ensure_schema();
  if (!l) return std::unexpected(l.error());
  // 0 days becomes 1 and 500 becomes 90.
  const std::uint32_t n = std::clamp<std::uint32_t>(days, 1, 90);
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock::now_unix_secs()));
  const std::string day = time::rfc3339_from_unix_secs(now).substr(0, 10);
  // Today counts as one of the n days, hence n - 1: 7 days on 2026-12-07 start at 2026-12-01. The
  // first 10 characters are the YYYY-MM-DD that the day column holds, which sorts as text in date
  // order.
  const std::string from = time::rfc3339_from_unix_secs(now - static_cast<std::uint64_t>(n - 1) * 86400).substr(0, 10);
  const Caps caps = load_caps();
  auto today_usd = spent_usd(*l, SpendScope::day, day);
  if (!today_usd) return std::unexpected(today_usd.error());
  // cond and params are built once and shared by the next two queries, so both must keep ?1 for
  // the start day.
  std::string cond;
  std::vector<std::string> params{from};
  filter_clause(f, cond, params);
  auto period_usd = query_usd(*l, "SELECT SUM(cost_usd) FROM usage WHERE day >= ?1" + cond, params);
  if (!period_usd) return std::unexpected(period_usd.error());
  auto unpriced = query_usd(*l, "SELECT COUNT(*) FROM usage WHERE day >= ?1 AND priced_by = 'unpriced'" + cond, params);
  if (!unpriced) return std::unexpected(unpriced.error());
  auto daily_raises = raises_sum(*l, "daily", "", day);
  if (!daily_raises) return std::unexpected(daily_raises.error());

  auto by_orch = report_group_rows(*l, "orchestration", f, from);
  if (!by_orch) return std::unexpected(by_orch.error());
  json::Array orch_rows;
  for (const auto& r : *by_orch) {
    json::Object o = r.json();
    if (!r.id.empty()) {
      // The whole spending of the orchestration, without start day or filters, since the limit
      // beside it is not per period. r.usd can be smaller. Rows without an orchestration get
      // neither figure.
      auto total = query_usd(*l, "SELECT SUM(cost_usd) FROM usage WHERE orchestration = ?1", {r.id});
      if (!total) return std::unexpected(total.error());
      auto raised = raises_sum(*l, "orchestration", r.id, std::nullopt);
      if (!raised) return std::unexpected(raised.error());
      o.push_back("totalUsd", report_usd(*total));
      o.push_back("limitUsd", report_usd(caps.per_orchestration_usd + *raised));
    }
    orch_rows.push_back(json::Value(std::move(o)));
  }
  auto by_purpose = report_group_rows(*l, "purpose", f, from);
  if (!by_purpose) return std::unexpected(by_purpose.error());
  double overhead_usd = 0, work_usd = 0;
  std::int64_t overhead_calls = 0;
  for (const auto& r : *by_purpose) {
    // Scan, graphify and rows without a purpose count as neither overhead nor work, so the two
    // need not add up to the period. Work is a single group, so assigning it is enough.
    if (r.id == "judge" || r.id == "proposer" || r.id == "handoff" || r.id == "summary") {
      overhead_usd += r.usd;
      overhead_calls += r.calls;
    } else if (r.id == "work") {
      work_usd = r.usd;
    }
  }
  json::Object out;
  json::Object today_o;
  today_o.push_back("day", day);
  today_o.push_back("usd", report_usd(*today_usd));
  today_o.push_back("limitUsd", report_usd(caps.daily_usd + *daily_raises));
  out.push_back("today", json::Value(std::move(today_o)));
  json::Object period;
  period.push_back("from", from);
  period.push_back("days", static_cast<std::uint64_t>(n));
  period.push_back("usd", report_usd(*period_usd));
  out.push_back("period", json::Value(std::move(period)));
  json::Object filter;
  filter.push_back("purpose", report_text(f.purpose));
  filter.push_back("mechanism", report_text(f.mechanism));
  filter.push_back("session", report_text(f.session));
  filter.push_back("agentCli", report_text(f.agent_cli));
  filter.push_back("model", report_text(f.model));
  out.push_back("filter", json::Value(std::move(filter)));
  auto by_day = report_group_rows(*l, "day", f, from);
  if (!by_day) return std::unexpected(by_day.error());
  out.push_back("byDay", json::Value(report_rows_json(*by_day)));
  out.push_back("byOrchestration", json::Value(std::move(orch_rows)));
  for (const auto& [member, column] : {std::pair{"byAgentCli", "agent_cli"}, std::pair{"byModel", "model"},
                                       std::pair{"bySource", "source"}}) {
    auto rows = report_group_rows(*l, column, f, from);
    if (!rows) return std::unexpected(rows.error());
    out.push_back(member, json::Value(report_rows_json(*rows)));
  }
  out.push_back("byPurpose", json::Value(report_rows_json(*by_purpose)));
  auto by_mech = report_group_rows(*l, "mechanism", f, from);
  if (!by_mech) return std::unexpected(by_mech.error());
  out.push_back("byMechanism", json::Value(report_rows_json(*by_mech)));
  json::Object overhead;
  overhead.push_back("usd", report_usd(overhead_usd));
  overhead.push_back("calls", overhead_calls);
  overhead.push_back("workUsd", report_usd(work_usd));
  // Both figures are under the same filters: 2 of overhead in a period of 8 gives 0.25. An empty
  // period gives 0 instead of dividing by zero.
  overhead.push_back("shareOfPeriod", report_usd(*period_usd > 0 ? overhead_usd / *period_usd : 0.0));
  out.push_back("overhead", json::Value(std::move(overhead)));
  out.push_back("caps", json::to_value(caps));
  // The count came back through query_usd as a double, so it is turned into an integer again for
  // the JSON.
  out.push_back("unpriced", static_cast<std::int64_t>(*unpriced));
  if (group_column) {
    auto rows = report_group_rows(*l, group_column, f, from);
    if (!rows) return std::unexpected(rows.error());
    json::Object g;
    // Answers the name as the caller wrote it, not the column it stands for.
    g.push_back("by", *group);
    g.push_back("rows", json::Value(report_rows_json(*rows)));
    out.push_back("group", json::Value(std::move(g)));
  }
  return json::Value(std::move(out));
}

}  // namespace rez::spend
