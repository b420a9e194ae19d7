/*
 * Decides whether work may still spend money: a cap from the JSON file plus the raises booked in
 * the ledger gives a limit, and the ledger's running total is held against it. check_caps does
 * this for the day, then the orchestration, then the node, and api_budget_refusal turns the
 * outcome into text for the executor. Parsed caps are kept in one memo for the process, behind a
 * mutex. raise_cap adds ledger rows and leaves the file alone, so a raise counts from the next
 * check on.
 */
#include "ai/spend/caps.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "service/logs/logs.hpp"

namespace rez::spend {

// These defaults fill in single missing fields, while load_caps returns the struct's own
// initializers when there is no usable file. The two sets (20, 10 and 3) must be changed together.
const json::Record<Caps>& Caps::json_record() {
  static const auto r = json::record<Caps>("Caps", json::field("dailyUsd", &Caps::daily_usd).defaults_to(20.0),
                                           json::field("perOrchestrationUsd", &Caps::per_orchestration_usd).defaults_to(10.0),
                                           json::field("perNodeUsd", &Caps::per_node_usd).defaults_to(3.0));
  return r;
}

namespace {

// A broken caps file is told once per distinct fault, not on every check.
void caps_warn_once(const std::string& fault) {
  static std::mutex m;
  static std::set<std::string>* told = new std::set<std::string>();
  {
    // The lock covers only the set, so no other thread waits on it while the log entry is written.
    std::lock_guard lk(m);
    if (!told->insert(fault).second) return;
  }
  logs::write_entry(logs::Level::Warn, logs::kServiceSource, "spend",
                    caps_path() + " cannot be read (" + fault + "); the default caps are used");
}

// For messages only: the checks compare unrounded amounts, so a spend of 20.004 against a cap of
// 20 is refused as "20.00 of 20.00".
std::string caps_amount(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

std::string caps_path() { return (paths::rez_config_dir() / "spend-caps.json").string(); }

std::string today() { return time::now_rfc3339().substr(0, 10); }

namespace {

// The caps are read before every model call: a file read before is known
// again by its device, inode, size and change time, unless it changed in
// the last two seconds (a rewrite within the clock's step could keep all
// four), so a settled file is read once.
struct CapsMark {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const CapsMark&) const = default;
};

// `missing`: set when there is no file at the path.
std::optional<CapsMark> settled_mark(const std::string& path, bool* missing = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means there is no file. After another failure `missing` stays false, so
    // load_caps goes on to the read and can report its fault.
    if (missing) *missing = errno == ENOENT;
    return std::nullopt;
  }
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The later of the two times counts, because a program can set the modification time back while
  // the change time still moves.
  const std::int64_t changed = std::max(ns(st.st_mtim), ns(st.st_ctim));
  // A file changed 1.4 seconds ago gets no mark, so it is read again on each load until it has
  // settled. A time ahead of the clock gives a negative age and is treated the same way.
  if (now - changed < 2'000'000'000) return std::nullopt;
  return CapsMark{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// The members are written together under m, and an empty mark means nothing has been kept yet.
struct CapsMemo {
  std::mutex m;
  std::string path;
  std::optional<CapsMark> mark;
  Caps caps;
};

CapsMemo& caps_memo() {
  static auto* memo = new CapsMemo();  // read from threads that may outlive statics
  return *memo;
}

}  // namespace

Caps load_caps() {
  const std::string path = caps_path();
  bool missing = false;
  const std::optional<CapsMark> mark = settled_mark(path, &missing);
  if (missing) return {};  // no file: the defaults, with no read to try
  auto& memo = caps_memo();
  if (mark) {
    std::lock_guard lk(memo.m);
    if (memo.mark && *memo.mark == *mark && memo.path == path) return memo.caps;
  }
  auto text = json_file::read_text(path);
  if (!text) {
    caps_warn_once(text.error());
    return {};
  }
  // The read succeeded but gave no text, so the defaults apply without a warning.
  if (!*text) return {};
  auto caps = json::read<Caps>(**text);
  if (!caps) {
    caps_warn_once(caps.error().text());
    return {};
  }
  // Kept only when the file did not change while it was read.
  if (mark && settled_mark(path) == mark) {
    std::lock_guard lk(memo.m);
    memo.path = path;
    memo.mark = mark;
    memo.caps = *caps;
  }
  return *caps;
}

std::optional<std::string> save_caps(const Caps& c) {
  const std::pair<const char*, double> amounts[] = {
      {"dailyUsd", c.daily_usd}, {"perOrchestrationUsd", c.per_orchestration_usd}, {"perNodeUsd", c.per_node_usd}};
  // NaN passes both range comparisons, so isfinite has to reject it. The first bad amount ends the
  // save before the file is touched.
  for (const auto& [name, v] : amounts)
    if (!std::isfinite(v) || v < 0 || v > 100000) return std::string(name) + " is 0 to 100000 USD";
  const std::filesystem::path path = caps_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (auto w = paths::write_atomic(path, json::write_pretty(json::to_value(c)) + "\n", 0600); !w)
    return w.error().message;
  return std::nullopt;
}

// With a day only that day's raises count, without one the raises of all days. No matching row
// makes SUM null, which query_usd turns into 0.
Result<double> raises_sum(Ledger& l, const std::string& scope, const std::string& target,
                          const std::optional<std::string>& day) {
  if (day) return query_usd(l, "SELECT SUM(usd) FROM raises WHERE scope = ?1 AND target = ?2 AND day = ?3",
                            {scope, target, *day});
  return query_usd(l, "SELECT SUM(usd) FROM raises WHERE scope = ?1 AND target = ?2", {scope, target});
}

// Books a raise as a new row and returns nullopt, or the error text. Raises add up: two of 5 USD
// lift a daily cap of 20 to 30. A daily raise holds for its day only, the others have no end. A
// node's target must be written "orchestration/node", the form check_caps looks up.
std::optional<std::string> raise_cap(const std::string& scope, const std::string& target, double usd,
                                     const std::string& by) {
  if (scope != "daily" && scope != "orchestration" && scope != "node")
    return std::string("scope is daily, orchestration or node");
  if (!std::isfinite(usd) || !(usd > 0) || usd > 10000) return std::string("a raise is more than 0 and at most 10000 USD");
  if (scope != "daily" && text::trim(target).empty()) return "a raise of a " + scope + " cap names the " + scope;
  auto l = ensure_schema();
  if (!l) return l.error().message;
  const std::string at = ledger_now();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(l->db, "INSERT INTO raises (at, day, scope, target, usd, by) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                         -1, &st, nullptr) != SQLITE_OK)
    return std::string(sqlite3_errmsg(l->db));
  const std::string day = at.substr(0, 10);
  // A daily raise belongs to its day, so a target given with it is dropped.
  const std::string stored_target = scope == "daily" ? std::string() : target;
  sqlite3_bind_text(st, 1, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
  if (scope == "daily")
    sqlite3_bind_text(st, 2, day.data(), static_cast<int>(day.size()), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(st, 2);
  sqlite3_bind_text(st, 3, scope.data(), static_cast<int>(scope.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 4, stored_target.data(), static_cast<int>(stored_target.size()), SQLITE_TRANSIENT);
  sqlite3_bind_double(st, 5, usd);
  sqlite3_bind_text(st, 6, by.data(), static_cast<int>(by.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::string(sqlite3_errmsg(l->db));
  return std::nullopt;
}

namespace {

// What a cap check reads, in one statement and so in one read of the file
// (one snapshot, however many caps apply): the day's spend and raises, then
// the orchestration's and the node's.
constexpr const char* kCapFigures =
    "SELECT (SELECT pico FROM usage_totals WHERE scope = 'day' AND a = ?1 AND b = ''), "
    "(SELECT SUM(usd) FROM raises WHERE scope = 'daily' AND target = '' AND day = ?1), "
    "(SELECT pico FROM usage_totals WHERE scope = 'orchestration' AND a = ?2 AND b = ''), "
    "(SELECT SUM(usd) FROM raises WHERE scope = 'orchestration' AND target = ?2), "
    "(SELECT pico FROM usage_totals WHERE scope = 'node' AND a = ?2 AND b = ?3), "
    "(SELECT SUM(usd) FROM raises WHERE scope = 'node' AND target = ?4)";

}  // namespace

// The outer error means the figures could not be read; a refusal is an ordinary value. The first
// cap reached is the one reported. Reaching a limit is enough: with a cap of 20 and a raise of 5,
// a spend of exactly 25 is refused, and a cap of 0 with no raise refuses from the start.
Result<std::optional<CapRefusal>> check_caps(const std::optional<std::string>& orchestration,
                                             const std::optional<std::string>& node, const std::string& day) {
  auto l = ensure_schema();
  if (!l) return std::unexpected(l.error());
  const Caps caps = load_caps();
  // An empty name counts as absent, and a node without an orchestration is ignored, which leaves
  // only the daily cap.
  const bool in_orchestration = orchestration && !orchestration->empty();
  const bool at_node = in_orchestration && node && !node->empty();
  const std::string orch = in_orchestration ? *orchestration : std::string();
  const std::string target = at_node ? orch + "/" + *node : std::string();
  auto figures = query_usds(*l, kCapFigures, {day, orch, at_node ? *node : std::string(), target});
  if (!figures) return std::unexpected(figures.error());
  // The six subqueries form one row even when they match nothing, with nulls read as 0. This check
  // guards the indexing below.
  if (figures->size() != 6) return fail("the cap figures came back without their row");
  const auto& f = *figures;
  // Totals are in picodollars and raises in dollars: a total of 25000000000000 is 25 USD.
  double spent = f[0] / 1e12;
  double limit = caps.daily_usd + f[1];
  if (spent >= limit)
    return std::optional<CapRefusal>(CapRefusal{"daily", day,
                                                "the daily API spend cap is reached (" + caps_amount(spent) + " of " +
                                                    caps_amount(limit) + " USD today)",
                                                limit, spent});
  if (!in_orchestration) return std::optional<CapRefusal>();
  spent = f[2] / 1e12;
  limit = caps.per_orchestration_usd + f[3];
  if (spent >= limit)
    return std::optional<CapRefusal>(CapRefusal{"orchestration", orch,
                                                "orchestration " + orch + " reached its API spend cap (" +
                                                    caps_amount(spent) + " of " + caps_amount(limit) + " USD)",
                                                limit, spent});
  if (!at_node) return std::optional<CapRefusal>();
  spent = f[4] / 1e12;
  limit = caps.per_node_usd + f[5];
  if (spent >= limit)
    return std::optional<CapRefusal>(CapRefusal{"node", target,
                                                "node " + target + " reached its API spend cap (" + caps_amount(spent) +
                                                    " of " + caps_amount(limit) + " USD)",
                                                limit, spent});
  return std::optional<CapRefusal>();
}

std::optional<std::string> api_budget_refusal(const std::string& orchestration, const std::string& node,
                                              const std::optional<std::string>& transport) {
  // Other transports return here, before the ledger is opened.
  if (!transport || *transport != "acp") return std::nullopt;
  auto checked = check_caps(orchestration, node, today());
  // When the spend is unknown the run is refused, not admitted.
  if (!checked)
    return "the API spend could not be read (" + checked.error().message +
           "); nothing runs on the API budget until it can";
  if (!*checked) return std::nullopt;
  return (*checked)->message + "; the owner can raise it in Settings > Spend";
}

std::optional<NodeSpend> node_spend(const std::string& orchestration, const std::string& node) {
  auto l = ensure_schema();
  if (!l) return std::nullopt;
  auto spent = spent_usd(*l, SpendScope::node, orchestration, node);
  // The caller gets the same nullopt for a node that has spent nothing and for a ledger that could
  // not be read.
  if (!spent || *spent <= 0) return std::nullopt;
  auto raised = raises_sum(*l, "node", orchestration + "/" + node, std::nullopt);
  if (!raised) return std::nullopt;
  return NodeSpend{*spent, load_caps().per_node_usd + *raised};
}

}  // namespace rez::spend
