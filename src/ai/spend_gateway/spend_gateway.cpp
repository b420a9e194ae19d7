/*
 * Brings the cost of calls that went through a Cloudflare gateway into the spend ledger and keeps
 * it from being counted twice. A sync fetches recent log entries, ties them to sessions through
 * the ledger's acp rows, books them, and then settles: an acp turn covered by gateway rows gives
 * up its own figures to them. The cursor in the meta table is moved last, so a failed run is read
 * again by the next one. start runs this on a background thread and sync_now on request, and both
 * ask first whether a gateway is connected.
 */
#include "ai/spend_gateway/spend_gateway.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "ai/acp_gateway/keys.hpp"
#include "ai/ai_service/client.hpp"
#include "ai/spend/ledger.hpp"
#include "ai/spend/prices.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "secrets/vault/local_file.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::spend_gateway {

namespace {

constexpr std::int64_t kNs = 1'000'000'000;

// Nanoseconds since the Unix epoch, the unit in which times are compared here; empty when the text
// is no timestamp.
std::optional<std::int64_t> sg_ns(std::string_view text) {
  auto t = time::parse_timestamp(text);
  if (!t) return std::nullopt;
  return t->secs * kNs + t->nanos;
}

// A member that is missing, not a string or blank gives an empty result, so callers need only one
// test for absence.
std::optional<std::string> sg_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->get_string()) return std::nullopt;
  const std::string_view t = text::trim(*m->get_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string sg_error(sqlite3* db) { return sqlite3_errmsg(db); }

// A prepared statement, finalized when it goes.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() {
    if (st) sqlite3_finalize(st);
  }
};

// SQLite owns the text and may drop it at the next step or finalize, hence the copy. A NULL column
// becomes an empty optional.
std::optional<std::string> sg_column(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  if (!p) return std::nullopt;
  return std::string(p);
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so the string may go before the statement runs.
// An absent value is bound as NULL, which COALESCE in the settling update relies on.
void sg_bind(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
  if (v)
    sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(st, i);
}

// One statement that changes rows, its texts bound as ?1, ?2, ...
Status sg_update(sqlite3* db, const char* sql, std::initializer_list<std::optional<std::string>> params) {
  Stmt s;
  if (sqlite3_prepare_v2(db, sql, -1, &s.st, nullptr) != SQLITE_OK) return fail(sg_error(db));
  int i = 1;
  for (const auto& p : params) sg_bind(s.st, i++, p);
  if (sqlite3_step(s.st) != SQLITE_DONE) return fail(sg_error(db));
  return {};
}

Status sg_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before its buffer, which SQLite allocated, is freed.
    std::string m = err ? err : sg_error(db);
    sqlite3_free(err);
    return fail(m);
  }
  return {};
}

// What the ledger knows about a session id seen in the gateway's log. When that id is a
// subagent's, session holds the session it ran under.
struct Attribution {
  std::string session;
  std::optional<std::string> subagent, agent_cli, purpose, mechanism;
};

// Missing, negative or non-finite counts become 0, and a fraction is cut off: 12.9 gives 12.
std::uint64_t sg_tokens(const json::Value* v) {
  double d = 0;
  if (!v || !v->is_number() || !v->get_f64(d) || !std::isfinite(d) || d < 0) return 0;
  return static_cast<std::uint64_t>(d);
}

}  // namespace

const json::Record<GatewaySyncReport>& GatewaySyncReport::json_record() {
  static const auto r = json::record<GatewaySyncReport>(
      "GatewaySyncReport", json::field("fetched", &GatewaySyncReport::fetched),
      json::field("added", &GatewaySyncReport::added), json::field("usd", &GatewaySyncReport::usd),
      json::field("skipped", &GatewaySyncReport::skipped),
      json::field("unknownSession", &GatewaySyncReport::unknown_session),
      json::field("settled", &GatewaySyncReport::settled));
  return r;
}

// The environment is asked first, then the vault. A vault entry that cannot be revealed or is
// blank does not count.
bool connected() {
  if (acp_gateway::env_nonempty("CLOUDFLARE_ACCOUNT_ID")) return true;
  auto entry = vault::find_entry(std::nullopt, "cloudflare", "CLOUDFLARE_ACCOUNT_ID");
  if (!entry) return false;
  auto value = vault::reveal_value(*entry);
  return value && !text::trim(*value).empty();
}

// A missing row, an unreadable time and a failed query all give an empty result, which sync takes
// as a first run without a window.
std::optional<std::int64_t> read_cursor(spend::Ledger& l) {
  Stmt s;
  if (sqlite3_prepare_v2(l.db, "SELECT v FROM meta WHERE k = ?1", -1, &s.st, nullptr) != SQLITE_OK) return std::nullopt;
  sqlite3_bind_text(s.st, 1, "gateway_cursor", -1, SQLITE_STATIC);
  if (sqlite3_step(s.st) != SQLITE_ROW) return std::nullopt;
  auto v = sg_column(s.st, 0);
  return v ? sg_ns(*v) : std::nullopt;
}

// How long a turn must have rested before it may be settled: 120 seconds unless the variable holds
// a whole number, which is then held to 0..3600. So "-5" gives 0, "9999" gives 3600 and "2m" gives
// 120.
std::int64_t grace_seconds() {
  auto v = env::raw("REZ_SPEND_GATEWAY_GRACE_SECS");
  if (!v) return 120;
  std::string_view t = text::trim(*v);
  bool negative = false;
  if (t.starts_with('+') || t.starts_with('-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // Eighteen digits fit in 64 bits, so the conversion below cannot overflow or throw.
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string_view::npos) return 120;
  std::int64_t n = std::stoll(std::string(t));
  if (negative) n = -n;
  return std::clamp<std::int64_t>(n, 0, 3600);
}

Result<GatewaySyncReport> sync() {
  // Taken before the log is fetched. A turn that ends during the fetch is then measured against
  // the earlier time and cannot look older than it is.
  const std::int64_t started = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto ledger = spend::ensure_schema();
  if (!ledger) return std::unexpected(ledger.error());
  const auto cursor = read_cursor(*ledger);
  // Reaches ten minutes behind the cursor, so entries that showed up late in the log are still
  // found. Those read before are recognised by their key.
  const std::optional<std::int64_t> window = cursor ? std::optional<std::int64_t>(*cursor - 600 * kNs) : std::nullopt;
  std::vector<json::Value> entries;
  // At most ten pages of 50, so one run reads up to 500 entries. A page that fails ends the run
  // before anything is booked.
  for (std::uint32_t page = 1; page <= 10; ++page) {
    auto read = ai_service::gateway_logs(page, 50);
    if (!read.body) return fail(read.error);
    const json::Value* list = read.body->find("result");
    if (!list || !list->get_array()) list = read.body->find("logs");
    if (!list || !list->get_array()) break;
    std::optional<std::int64_t> oldest;
    for (const auto& e : *list->get_array()) {
      entries.push_back(e);
      if (auto at = sg_text(e, "created_at"))
        if (auto ns = sg_ns(*at)) oldest = oldest ? std::min(*oldest, *ns) : *ns;
    }
    if (list->get_array()->size() < 50) break;
    // Stops once a page reaches behind the window. This relies on the log listing newer entries
    // first.
    if (window && oldest && *oldest < *window) break;
  }
  GatewaySyncReport report;
  report.fetched = entries.size();
  // One lookup per session and run. A session that was not found is kept as an empty value, so it
  // is not looked up again either.
  std::map<std::string, std::optional<Attribution>> attributions;
  std::optional<std::int64_t> newest;
  for (const auto& e : entries) {
    const auto id = sg_text(e, "id");
    const auto created = sg_text(e, "created_at");
    const auto created_ns = created ? sg_ns(*created) : std::nullopt;
    const json::Value* success = e.find("success");
    const json::Value* code = e.find("status_code");
    double status = 0;
    json::Value meta;
    // The metadata may come as an object or as a string holding one. Anything else leaves meta
    // null, and the entry is then skipped for want of a session.
    if (const json::Value* m = e.find("metadata")) {
      if (m->is_object()) meta = *m;
      else if (m->get_string())
        if (auto parsed = json::parse(*m->get_string()); parsed && parsed->is_object()) meta = std::move(*parsed);
    }
    const auto session = meta.is_object() ? sg_text(meta, "session") : std::nullopt;
    // An entry needs an id, a readable time and a session, and must not have failed. success and
    // status_code count against it only when present: a status of 404 skips it, a missing status
    // does not.
    if (!id || !created_ns || (success && success->get_bool() && !*success->get_bool()) ||
        (code && code->is_number() && code->get_f64(status) && status >= 400) || !session) {
      ++report.skipped;
      continue;
    }
    if (created_ns) newest = newest ? std::max(*newest, *created_ns) : *created_ns;
    auto found = attributions.find(*session);
    if (found == attributions.end()) {
      // The latest acp row whose stream matches says who made the call. The stream is the subagent
      // where there is one and the session otherwise.
      Stmt s;
      std::optional<Attribution> who;
      if (sqlite3_prepare_v2(ledger->db,
                             "SELECT session, subagent, agent_cli, purpose, mechanism FROM usage\n"
                             "             WHERE source = 'acp' AND COALESCE(subagent, session) = ?1 ORDER BY at DESC, "
                             "id DESC LIMIT 1",
                             -1, &s.st, nullptr) != SQLITE_OK)
        return fail(sg_error(ledger->db));
      sqlite3_bind_text(s.st, 1, session->data(), static_cast<int>(session->size()), SQLITE_TRANSIENT);
      if (sqlite3_step(s.st) == SQLITE_ROW)
        who = Attribution{sg_column(s.st, 0).value_or(""), sg_column(s.st, 1), sg_column(s.st, 2), sg_column(s.st, 3),
                          sg_column(s.st, 4)};
      found = attributions.emplace(*session, who).first;
    }
    // The acp row may simply not be there yet. The entry stays unbooked, and the count keeps the
    // cursor from moving so that a later run can try again.
    if (!found->second) {
      ++report.unknown_session;
      continue;
    }
    const Attribution& who = *found->second;
    std::optional<std::string> provider = sg_text(e, "provider"), agent;
    // The provider gives an agent to fall back on, used below only when the acp row names none.
    // The Google variants are booked under one name.
    if (provider == "openai") agent = "codex";
    else if (provider == "google" || provider == "google-ai-studio" || provider == "google-vertex-ai") {
      provider = "google";
      agent = "gemini";
    } else if (provider == "anthropic") agent = "claude";
    const auto model = sg_text(e, "model");
    const std::uint64_t in = sg_tokens(e.find("tokens_in")), out = sg_tokens(e.find("tokens_out"));
    std::optional<double> cost;
    const json::Value* cached = e.find("cached");
    double given = 0;
    const json::Value* c = e.find("cost");
    // A cached answer costs nothing. Otherwise the log's own cost is taken if it is from 0 to
    // under 10000, but a zero only when no tokens were used: cost 0 with 1200 tokens goes on to
    // the price table. With no price there either, the cost stays empty.
    if (cached && cached->get_bool() && *cached->get_bool()) cost = 0.0;
    else if (c && c->is_number() && c->get_f64(given) && std::isfinite(given) && given >= 0 && given < 10000 &&
             (given > 0 || (in == 0 && out == 0)))
      cost = given;
    else if (model) {
      const auto table = spend::load_prices();
      // Gateways may write a version with dots where the table has dashes, so 4.6 is also tried as
      // 4-6, after the id as given.
      std::string dashed = *model;
      for (auto& ch : dashed)
        if (ch == '.') ch = '-';
      auto price = spend::price_for_model(table, *model);
      if (!price) price = spend::price_for_model(table, dashed);
      if (price) cost = spend::call_cost(*price, in, out, 0, 0);
    }
    spend::UsageBody row;
    // The prefix keeps gateway ids apart from the keys of other sources. The same log entry yields
    // the same key, which is what makes reading it twice harmless.
    row.key = "gw:" + *id;
    row.at = *created;
    row.source = "gateway";
    row.provider = provider;
    row.agent_cli = who.agent_cli ? who.agent_cli : agent;
    row.model = model;
    row.session = session;
    // The log's id was the subagent's own, so the session it ran under becomes the parent.
    if (who.subagent && *who.subagent == *session) row.parent_session = who.session;
    row.purpose = who.purpose;
    row.mechanism = who.mechanism;
    row.project = sg_text(meta, "project");
    row.orchestration = sg_text(meta, "orchestration");
    row.node = sg_text(meta, "node");
    row.gateway = "cloudflare";
    row.input_tokens = in;
    row.output_tokens = out;
    row.cost_usd = cost;
    auto booked = spend::record_usage(row);
    // Rows booked so far stay, but the cursor has not moved, so the next run reads the entries
    // again and skips those by their keys.
    if (!booked) return std::unexpected(booked.error());
    if (booked->recorded) {
      ++report.added;
      report.usd += booked->cost_usd;
    }
  }
  // Comes after the booking, because turns are matched against the gateway rows in the ledger.
  auto settled = settle(started);
  if (!settled) return std::unexpected(settled.error());
  report.settled = *settled;
  // The cursor stays put while a session is unknown and never goes back. It is cut down to whole
  // milliseconds, so it cannot land past the newest entry.
  if (report.unknown_session == 0 && newest) {
    const std::int64_t next = cursor ? std::max(*cursor, *newest) : *newest;
    const std::string text = time::rfc3339_ms_from_unix_ms(next / 1'000'000);
    if (auto done = sg_update(ledger->db,
                              "INSERT INTO meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                              {std::string("gateway_cursor"), text});
        !done)
      return std::unexpected(done.error());
  }
  return report;
}

namespace {

// An acp row of one stream. numbers holds its original figures as JSON, to be stored once the row
// is zeroed; tokens is input plus output, without the cache counts.
struct Turn {
  std::string key;
  std::int64_t at = 0;
  std::optional<std::string> session, subagent, purpose, mechanism;
  std::string numbers;
  double tokens = 0;
  bool superseded = false;
};

struct Request {
  std::string key;
  std::int64_t at = 0;
  double tokens = 0;
};

// Walks the turns of one stream in time order and hands each the gateway requests that fall in its
// window. The caller must hold a transaction, since zeroing a turn and tying its requests have to
// take effect together.
Result<std::uint64_t> settle_stream(sqlite3* db, const std::string& stream, std::int64_t now_ns, std::int64_t grace_ns) {
  std::vector<Turn> turns;
  {
    Stmt s;
    // Turns settled earlier are read as well, because their times still bound the window of the
    // turn after them.
    if (sqlite3_prepare_v2(db,
                           "SELECT key, at, session, subagent, purpose, mechanism, superseded IS NOT NULL, cost_usd, "
                           "input, output, cache_read, cache_write FROM usage\n"
                           "WHERE source = 'acp' AND gateway IN ('cloudflare', 'builtin') AND COALESCE(subagent, "
                           "session) = ?1 ORDER BY at, id",
                           -1, &s.st, nullptr) != SQLITE_OK)
      return fail(sg_error(db));
    sqlite3_bind_text(s.st, 1, stream.data(), static_cast<int>(stream.size()), SQLITE_TRANSIENT);
    for (int rc; (rc = sqlite3_step(s.st)) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return fail(sg_error(db));
      Turn t;
      t.key = sg_column(s.st, 0).value_or("");
      t.at = sg_ns(sg_column(s.st, 1).value_or("")).value_or(0);
      t.session = sg_column(s.st, 2);
      t.subagent = sg_column(s.st, 3);
      t.purpose = sg_column(s.st, 4);
      t.mechanism = sg_column(s.st, 5);
      t.superseded = sqlite3_column_int(s.st, 6) != 0;
      const double cost = sqlite3_column_double(s.st, 7);
      const auto in = sqlite3_column_int64(s.st, 8), out = sqlite3_column_int64(s.st, 9);
      json::Object n;
      // JSON has no infinity or NaN, so such a cost is kept as null.
      n.push_back("costUsd", std::isfinite(cost) ? json::Value(cost) : json::Value(nullptr));
      n.push_back("input", json::Value(static_cast<long long>(in)));
      n.push_back("output", json::Value(static_cast<long long>(out)));
      n.push_back("cacheRead", json::Value(static_cast<long long>(sqlite3_column_int64(s.st, 10))));
      n.push_back("cacheWrite", json::Value(static_cast<long long>(sqlite3_column_int64(s.st, 11))));
      t.numbers = json::write(json::Value(std::move(n)));
      t.tokens = static_cast<double>(std::max<sqlite3_int64>(0, in + out));
      turns.push_back(std::move(t));
    }
  }
  std::vector<Request> pool;
  {
    Stmt s;
    // Only requests not yet tied to a turn. Unpriced ones are left out, so a turn with a known
    // cost is not given up for a row without one.
    if (sqlite3_prepare_v2(db,
                           "SELECT key, at, input + output FROM usage WHERE source = 'gateway' AND settles IS NULL AND "
                           "priced_by <> 'unpriced' AND COALESCE(subagent, session) = ?1 ORDER BY at, id",
                           -1, &s.st, nullptr) != SQLITE_OK)
      return fail(sg_error(db));
    sqlite3_bind_text(s.st, 1, stream.data(), static_cast<int>(stream.size()), SQLITE_TRANSIENT);
    for (int rc; (rc = sqlite3_step(s.st)) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return fail(sg_error(db));
      auto at = sg_ns(sg_column(s.st, 1).value_or(""));
      if (!at) continue;
      pool.push_back(Request{sg_column(s.st, 0).value_or(""), *at,
                             static_cast<double>(std::max<sqlite3_int64>(0, sqlite3_column_int64(s.st, 2)))});
    }
  }
  std::uint64_t settled = 0;
  std::optional<std::int64_t> previous;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const Turn& t = turns[i];
    if (t.superseded) {
      previous = t.at;
      continue;
    }
    // The turns are in time order, so those after the first one too young are no older and the
    // walk can end.
    if (now_ns - t.at < grace_ns) break;
    const std::optional<std::int64_t> low = previous ? std::optional<std::int64_t>(*previous - 5 * kNs) : std::nullopt;
    // The window runs from 5 seconds before the previous turn, or without a lower bound for the
    // first, to 5 seconds after this one, and no further than halfway to the next. With turns at
    // 100 and 106 seconds the first window ends at 103, not 105.
    std::int64_t high = t.at + 5 * kNs;
    if (i + 1 < turns.size() && turns[i + 1].at > t.at) high = std::min(high, t.at + (turns[i + 1].at - t.at) / 2);
    auto inside = [&](const Request& r) { return (!low || r.at > *low) && r.at <= high; };
    double covered = 0;
    bool any = false;
    for (const auto& r : pool)
      if (inside(r)) {
        covered += r.tokens;
        any = true;
      }
    // The requests must account for at least half of the turn's tokens: 1000 need 500. Below that
    // the log may still be incomplete, and the turn keeps its figures. A turn without tokens needs
    // just one request.
    if (any && (t.tokens == 0 || covered >= 0.5 * t.tokens)) {
      std::vector<Request> taken, kept;
      // Windows can overlap, so requests that are taken leave the pool and cannot settle a second
      // turn.
      for (auto& r : pool) (inside(r) ? taken : kept).push_back(std::move(r));
      pool = std::move(kept);
      // The turn's row stays, with its old figures in superseded and zeros in the sums, so that
      // only the gateway rows count from here on.
      if (auto done = sg_update(db,
                                "UPDATE usage SET superseded = ?2, cost_usd = 0, input = 0, output = 0, cache_read = 0, "
                                "cache_write = 0, priced_by = 'superseded' WHERE key = ?1",
                                {t.key, t.numbers});
          !done)
        return std::unexpected(done.error());
      // The requests take over the turn's session, subagent and mechanism, even when empty. Their
      // own purpose is kept if the turn has none.
      for (const auto& r : taken)
        if (auto done = sg_update(db,
                                  "UPDATE usage SET settles = ?2, session = ?3, subagent = ?4, purpose = COALESCE(?5, "
                                  "purpose), mechanism = ?6 WHERE key = ?1",
                                  {r.key, t.key, t.session, t.subagent, t.purpose, t.mechanism});
            !done)
          return std::unexpected(done.error());
      ++settled;
    }
    // An unsettled turn bounds the next window too, so its older requests are not credited to a
    // later turn.
    previous = t.at;
  }
  return settled;
}

}  // namespace

Result<std::uint64_t> settle(std::int64_t now_ns) {
  auto ledger = spend::ensure_schema();
  if (!ledger) return std::unexpected(ledger.error());
  sqlite3* db = ledger->db;
  // The streams are collected and the query finalized before the first transaction, so no read is
  // open on the rows while they are changed.
  std::vector<std::string> streams;
  {
    Stmt s;
    if (sqlite3_prepare_v2(db,
                           "SELECT DISTINCT COALESCE(subagent, session) FROM usage WHERE source = 'acp' AND gateway IN "
                           "('cloudflare', 'builtin') AND superseded IS NULL AND session IS NOT NULL",
                           -1, &s.st, nullptr) != SQLITE_OK)
      return fail(sg_error(db));
    for (int rc; (rc = sqlite3_step(s.st)) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return fail(sg_error(db));
      if (auto v = sg_column(s.st, 0)) streams.push_back(*v);
    }
  }
  const std::int64_t grace_ns = grace_seconds() * kNs;
  std::uint64_t total = 0;
  for (const auto& stream : streams) {
    // IMMEDIATE takes the write lock at the start, so no other connection can change the rows
    // between reading them and updating them.
    if (auto begun = sg_exec(db, "BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    auto n = settle_stream(db, stream, now_ns, grace_ns);
    // Only this stream is undone; those committed before it stay settled.
    if (!n) {
      (void)sg_exec(db, "ROLLBACK");
      return std::unexpected(n.error());
    }
    if (auto done = sg_exec(db, "COMMIT"); !done) {
      (void)sg_exec(db, "ROLLBACK");
      return std::unexpected(done.error());
    }
    total += *n;
  }
  return total;
}

Result<json::Value> sync_now() {
  if (!connected())
    return fail("no Cloudflare gateway is connected (cloudflare/CLOUDFLARE_ACCOUNT_ID): there is no gateway cost to read");
  auto r = sync();
  if (!r) return std::unexpected(r.error());
  return json::to_value(*r);
}

void start() {
  // Only the exact text "off" disables the thread.
  if (auto off = env::raw("REZ_SPEND_GATEWAY_SYNC"); off && *off == "off") return;
  static std::once_flag once;
  // Later calls of start do nothing, so two threads never sync side by side from here.
  std::call_once(once, [] {
    runtime_threads::start_thread("spend-gateway", [] {
      runtime::Event& ends = runtime::global().stop_signal();
      // The wait doubles as the minute's pause and the stop check: it ends early on the stop
      // signal, and the first sync comes a minute after the start.
      while (!ends.wait_blocking(std::chrono::seconds(60))) {
        // Asked anew in each round, so a gateway connected later is picked up without a restart.
        if (!connected()) continue;
        // A failure is logged and the loop goes on; the unmoved cursor lets the next round catch
        // up.
        if (auto r = sync(); !r)
          logs::write_entry(logs::Level::Warn, logs::kServiceSource, "spend",
                            "the gateway's cost could not be read: " + r.error().message);
      }
    });
  });
}

}  // namespace rez::spend_gateway
