// The operations behind /api/db/triggers: list, create, replace, delete and
// test a rule, the deliveries and the watchable tables.
#include <algorithm>
#include <chrono>
#include <thread>

#include "orchestration/change_events/change_events.hpp"
#include "orchestration/change_events/store.hpp"
#include "base/clock/clock.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "store/machine/machine.hpp"

namespace rez::change_events {

namespace sdb = store::store_db;

// The record is built on the first call and kept for the life of the process; C++ makes that first
// construction thread-safe. The same holds for the records below.
const json::Record<ChangeDelivery>& ChangeDelivery::json_record() {
  using S = ChangeDelivery;
  static const auto r = json::record<S>(
      "ChangeDelivery", json::field("id", &S::id), json::field("eventId", &S::event_id),
      json::field("ruleId", &S::rule_id), json::field("at", &S::at), json::field("status", &S::status),
      json::field("httpStatus", &S::http_status), json::field("error", &S::error),
      json::field("durationMs", &S::duration_ms));
  return r;
}

const json::Record<WatchableTable>& WatchableTable::json_record() {
  using S = WatchableTable;
  static const auto r = json::record<S>("WatchableTable", json::field("schema", &S::schema),
                                        json::field("table", &S::table), json::field("attached", &S::attached),
                                        json::field("watchable", &S::watchable));
  return r;
}

namespace {

struct LastDelivery {
  std::string status, at;
  static const json::Record<LastDelivery>& json_record() {
    static const auto r = json::record<LastDelivery>("LastDelivery", json::field("status", &LastDelivery::status),
                                                     json::field("at", &LastDelivery::at));
    return r;
  }
};

// Shared by create and replace, which differ in where the id and `created_at` come from: new ones
// for create, the stored ones for replace. The table is stored under its present name, so
// "tasks_v2" is kept as "tasks".
ChangeRule rule_from_input_api(const RuleInput& in, std::string id, std::string created_at, std::string now) {
  ChangeRule r;
  r.id = std::move(id);
  r.name = in.name;
  r.enabled = in.enabled;
  r.schema = in.schema;
  r.table = translate_table(in.table);
  r.ops = in.ops;
  // A filter of blanks counts as no filter; any other is stored untrimmed.
  if (in.filter && !text::trim(*in.filter).empty()) r.filter = in.filter;
  r.target = in.target;
  r.created_at = std::move(created_at);
  r.updated_at = std::move(now);
  return r;
}

ChangeDelivery from_row_api(sdb::DeliveryRow row) {
  return ChangeDelivery{row.id,     std::move(row.event_id), std::move(row.rule_id), std::move(row.at),
                        std::move(row.status), row.http_status, std::move(row.error), row.duration_ms};
}

}  // namespace

// Header texts are masked before the rule becomes JSON, so no literal value enters the list. One
// failed lookup of a last delivery fails the whole list.
Result<json::Array> list_rules(const fs::path& root) {
  auto rules = load_rules(root);
  if (!rules) return fail_with(rules.error());
  auto db = open_store_if_present(root);
  json::Array out;
  for (const auto& rule : *rules) {
    json::Value v = json::to_value(mask_headers(rule));
    // Stays null when the rule has no delivery or there is no store yet; the member is written
    // either way.
    json::Value last;
    if (db) {
      auto got = sdb::last_delivery(*db, rule.id);
      if (!got) return fail(sdb::error_display(got.error()));
      if (*got) last = json::to_value(LastDelivery{(*got)->first, (*got)->second});
    }
    v.as_object().push_back("lastDelivery", std::move(last));
    out.push_back(std::move(v));
  }
  return out;
}

// Validates before the store is opened, so a refused rule touches nothing on disk. The answer
// carries the masked rule, while the stored one keeps the header values.
Result<ChangeRule> create_rule(const fs::path& root, const RuleInput& in) {
  if (auto ok = validate_input(in); !ok) return fail_with(ok.error());
  auto db = open_store(root);
  if (!db) return fail_with(db.error());
  const std::string now = time::now_rfc3339();
  const std::string base = rule_id_base(in.name);
  std::optional<std::string> id;
  // Draws a new six-character suffix until the id is free, at most 20 times. A failed lookup ends
  // the search at once, since it does not show that the id is free.
  for (int i = 0; i < 20 && !id; ++i) {
    std::string candidate = base + "-";
    rule_id_suffix(candidate, 6);
    auto taken = sdb::get_change_rule(**db, candidate);
    if (!taken) return fail(sdb::error_display(taken.error()));
    if (!*taken) id = std::move(candidate);
  }
  if (!id) return fail("could not mint a unique trigger rule id");
  ChangeRule rule = rule_from_input_api(in, *id, now, now);
  if (auto saved = save_rule(root, rule); !saved) return fail_with(saved.error());
  return mask_headers(std::move(rule));
}

// Replaces the whole rule except its id and creation time; a field left out of the input is not
// taken from the stored rule.
Result<ChangeRule> update_rule(const fs::path& root, const std::string& id, const RuleInput& in) {
  if (auto ok = validate_input(in); !ok) return fail_with(ok.error());
  auto stored = load_rule(root, id);
  if (!stored) return fail_with(stored.error());
  if (!*stored) return fail("no such trigger rule '" + id + "'");
  RuleInput next = in;
  const auto* old_http = std::get_if<HttpTarget>(&(*stored)->target);
  // Answers show header texts masked, so a client cannot send the old value back; an empty text
  // stands for "keep it". With "abc" stored under X-Secret, an input of "" stores "abc" again,
  // while an empty header with no stored namesake stays empty. This applies only when the old and
  // the new target are both http.
  if (auto* new_http = std::get_if<HttpTarget>(&next.target); new_http && old_http)
    for (auto& [name, value] : new_http->headers)
      if (const auto* s = std::get_if<std::string>(&value); s && s->empty())
        if (auto kept = old_http->headers.find(name); kept != old_http->headers.end()) value = kept->second;
  ChangeRule rule = rule_from_input_api(next, (*stored)->id, (*stored)->created_at, time::now_rfc3339());
  if (auto saved = save_rule(root, rule); !saved) return fail_with(saved.error());
  return mask_headers(std::move(rule));
}

// An unknown id, or a root without a store, is a success too. The cached rules are dropped in
// either case, but not after a failed delete.
Status delete_rule(const fs::path& root, const std::string& id) {
  if (auto db = open_store_if_present(root))
    if (auto gone = sdb::delete_change_rule(*db, id); !gone) return fail(sdb::error_display(gone.error()));
  invalidate_rules();
  return {};
}

// Sends from the calling thread, past the outbox, and looks at neither the rule's filter nor its
// enabled flag. A failed delivery is still a successful result, with status "error"; only a
// missing rule or a store failure is an error here.
Result<ChangeDelivery> test_rule(const fs::path& root, const std::string& id, const TestPauses& pauses) {
  auto stored = load_rule(root, id);
  if (!stored) return fail_with(stored.error());
  if (!*stored) return fail("no such trigger rule '" + id + "'");
  const ChangeRule& rule = **stored;
  const std::int64_t now = clock::now_unix_ms();
  ChangeEvent e;
  e.id = "test:" + std::to_string(now);
  e.at = stamp_ms(now);
  e.entity = translate_table(rule.table);
  e.source = "test";
  json::Value body = payload(e, rule);
  // Marks the row so that the receiver can tell a test from a real change.
  if (auto* ev = body.as_object().find("event"); ev && ev->is_object())
    ev->as_object().set("row", json::Value(json::Object{{"_test", json::Value(true)}}));
  const auto started = std::chrono::steady_clock::now();
  Sent sent = deliver(rule.target, body);
  // Three attempts at most, with 1 s after the first and 4 s after the second, so a target that
  // keeps failing holds the caller for at least 5 s. `pauses.sleep` lets a caller replace the
  // waiting.
  for (int attempt = 1; !sent && attempt < 3; ++attempt) {
    const std::int64_t pause = attempt == 1 ? 1'000 : 4'000;
    if (pauses.sleep) pauses.sleep(pause);
    else std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    sent = deliver(rule.target, body);
  }
  ChangeDelivery d;
  d.event_id = e.id;
  d.rule_id = rule.id;
  d.at = stamp_ms(clock::now_unix_ms());
  // Counted from before the first attempt, so the pauses between attempts are included.
  d.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (sent) {
    d.status = "ok";
    d.http_status = *sent;
  } else {
    d.status = "error";
    // The status is read back from the error text: "http 500" gives 500, and a text without that
    // beginning gives none.
    d.http_status = http_status_of(sent.error().message);
    d.error = sent.error().message;
  }
  auto db = open_store(root);
  if (!db) return fail_with(db.error());
  auto row = sdb::insert_delivery(**db, std::nullopt, d.event_id, d.rule_id, d.at, d.status, d.http_status, d.error,
                                  d.duration_ms);
  if (!row) return fail(sdb::error_display(row.error()));
  d.id = *row;
  return d;
}

Result<std::vector<ChangeDelivery>> list_deliveries(const fs::path& root, const std::optional<std::string>& rule_id,
                                                    std::int64_t limit) {
  std::vector<ChangeDelivery> out;
  auto db = open_store_if_present(root);
  if (!db) return out;
  // A limit of 0 or less becomes 1, and one above 200 becomes 200.
  auto rows = sdb::list_deliveries(*db, rule_id, std::clamp<std::int64_t>(limit, 1, 200));
  if (!rows) return fail(sdb::error_display(rows.error()));
  for (auto& r : *rows) out.push_back(from_row_api(std::move(r)));
  return out;
}

void table_row(std::string_view table, const std::set<std::string, std::less<>>& watched, bool watchable,
               std::vector<WatchableTable>& out) {
  out.push_back({"rez", std::string(table), watched.contains(table), watchable});
}

std::vector<WatchableTable> list_tables(const fs::path& root) {
  const Rules rules = rules_cached(root);
  std::set<std::string, std::less<>> watched;
  // Disabled rules do not count as watching. Names are translated first, so a rule that still says
  // "tasks_v2" marks "tasks".
  for (const ChangeRule& r : *rules)
    if (r.enabled) watched.insert(translate_table(r.table));
  std::vector<WatchableTable> out;
  for (auto t : watchable_entities()) table_row(t, watched, true, out);
  for (auto t : internal_tables()) table_row(t, watched, false, out);
  return out;
}

}  // namespace rez::change_events
