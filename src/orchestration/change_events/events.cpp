// Changes as rules see them, the payload a target gets, matching and
// queueing into the machine database's outbox.
#include "orchestration/change_events/change_events.hpp"
#include "orchestration/change_events/store.hpp"
#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "service/bus/bus.hpp"
#include "service/logs/logs.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"

namespace rez::change_events {

namespace {

// Turns a bus notice into outbox rows for the rules it concerns. event_from_bus makes the event,
// match_rules sorts the rules into those to send, each with its finished payload, and those whose
// filter failed, and enqueue stores both and wakes the dispatcher. An event has two JSON forms:
// filters see this flat row, with keys such as "entity" and "id", while targets get the nested
// payload, where the same values are called "table" and "record". The store openers at the end
// serve the dispatcher as well.
struct FilterRow {
  std::optional<std::string> project;
  std::string entity;
  std::optional<std::string> id;
  std::optional<std::string> rid;
  std::vector<std::string> fields;
  std::string source;
  static const json::Record<FilterRow>& json_record() {
    using S = FilterRow;
    static const auto r = json::record<S>("FilterRow", json::field("project", &S::project),
                                          json::field("entity", &S::entity), json::field("id", &S::id),
                                          json::field("rid", &S::rid), json::field("fields", &S::fields),
                                          json::field("source", &S::source));
    return r;
  }
};

struct PayloadEvent {
  std::string id, at, schema = "rez", table, op;
  std::optional<std::string> project, record;
  std::vector<std::string> fields;
  std::string source;
  std::optional<std::string> hlc, device;
  // payload() never sets these two, so a target gets null for both.
  json::Value row, old_row;
  static const json::Record<PayloadEvent>& json_record() {
    using S = PayloadEvent;
    // The fields are written in the order listed here, and the payload test compares the exact
    // text.
    static const auto r = json::record<S>(
        "PayloadEvent", json::field("id", &S::id), json::field("at", &S::at), json::field("schema", &S::schema),
        json::field("table", &S::table), json::field("op", &S::op), json::field("project", &S::project),
        json::field("record", &S::record), json::field("fields", &S::fields), json::field("source", &S::source),
        json::field("hlc", &S::hlc), json::field("device", &S::device), json::field("row", &S::row),
        json::field("old_row", &S::old_row));
    return r;
  }
};

struct PayloadRule {
  std::string id, name;
  static const json::Record<PayloadRule>& json_record() {
    static const auto r = json::record<PayloadRule>("PayloadRule", json::field("id", &PayloadRule::id),
                                                    json::field("name", &PayloadRule::name));
    return r;
  }
};

// The outermost object a target receives. The dispatcher reads event.id back from the stored text,
// so renaming either key would leave delivery rows without their event id.
struct Payload {
  PayloadEvent event;
  PayloadRule rule;
  static const json::Record<Payload>& json_record() {
    static const auto r = json::record<Payload>("ChangePayload", json::field("event", &Payload::event),
                                                json::field("rule", &Payload::rule));
    return r;
  }
};

}  // namespace

// Negative times become 1970-01-01T00:00:00.000Z; 1'700'000'000'123 gives
// 2023-11-14T22:13:20.123Z.
std::string stamp_ms(std::int64_t ms) { return time::rfc3339_ms_from_unix_ms(ms < 0 ? 0 : ms); }

// Recovers the status from an error text, so it depends on the sender starting such messages with
// "http ". "http 302: redirects are not followed" gives 302; "http x" and "connection refused"
// give nothing.
std::optional<std::int64_t> http_status_of(std::string_view error) {
  if (!error.starts_with("http ")) return std::nullopt;
  std::string_view rest = error.substr(5);
  // Stops after 18 digits, since the largest 18-digit number still fits in 64 bits and the sum
  // cannot overflow.
  std::size_t n = 0;
  std::int64_t v = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9' && n < 18) v = v * 10 + (rest[n++] - '0');
  if (n == 0) return std::nullopt;
  return v;
}

ChangeEvent event_from_bus(std::string_view bus_id, const bus::ChangeNotice& entry) {
  ChangeEvent e;
  // Sequence 7 on bus "ab" gives "ab:7". The id reaches the outbox only inside the payload.
  e.id = std::string(bus_id) + ":" + std::to_string(entry.seq);
  e.at = stamp_ms(static_cast<std::int64_t>(entry.ts));
  e.entity = entry.entity;
  e.fields = entry.fields;
  e.source = entry.source;
  e.project = entry.project;
  e.item_id = entry.id;
  e.rid = entry.rid;
  e.hlc = entry.hlc;
  e.device = entry.device;
  return e;
}

json::Value filter_row(const ChangeEvent& e) {
  return json::to_value(FilterRow{e.project, e.entity, e.item_id, e.rid, e.fields, e.source});
}

json::Value payload(const ChangeEvent& e, const ChangeRule& rule) {
  Payload p;
  p.event.id = e.id;
  p.event.at = e.at;
  p.event.table = e.entity;
  // A notice that names no changed fields cannot be called an update, so it goes out as the vaguer
  // "change".
  p.event.op = e.fields.empty() ? "change" : "update";
  p.event.project = e.project;
  // The rid wins when there is one; with neither, the record is null.
  p.event.record = e.rid ? e.rid : e.item_id;
  p.event.fields = e.fields;
  p.event.source = e.source;
  p.event.hlc = e.hlc;
  p.event.device = e.device;
  p.rule = PayloadRule{rule.id, rule.name};
  return json::to_value(p);
}

// Works only on its arguments and writes nothing. A rule whose filter fails is noted and the
// others are still tried.
Matched match_rules(const std::vector<ChangeRule>& rules, const ChangeEvent& e) {
  Matched m;
  // Built when the first rule with a filter needs it and then shared, so events that meet no
  // filter never pay for it.
  std::optional<json::Value> row;
  for (const auto& rule : rules) {
    // Rules store a table name and events an entity, so the name is translated before comparing:
    // "tasks_v2" matches "tasks".
    if (!rule.enabled || rule.schema != "rez" || translate_table(rule.table) != e.entity) continue;
    if (rule.filter) {
      if (!row) row = filter_row(e);
      // Three outcomes: an error is recorded as failed, false drops the rule silently, and true
      // falls through to the queue.
      auto pass = eval_filter(*row, *rule.filter);
      if (!pass) {
        m.failed.emplace_back(rule.id,
                              "filter for rule '" + rule.name + "' (" + rule.id + "): " + pass.error().message);
        continue;
      }
      if (!*pass) continue;
    }
    m.queued.emplace_back(rule.id, payload(e, rule));
  }
  return m;
}

// Returns how many rows are new, not how many rules matched. If the store does not open it returns
// 0, and the filter failures are not recorded either.
std::size_t enqueue(const fs::path& root, const ChangeEvent& e, const Matched& m) {
  auto db = open_store(root);
  if (!db) return 0;
  const std::int64_t now = clock::now_unix_ms();
  std::size_t added = 0;
  for (const auto& [rule_id, body] : m.queued) {
    auto put = store::store_db::enqueue_outbox(**db, rule_id, json::write(body), now);
    if (!put) {
      logs::warn("db-trigger",
                 "could not queue a delivery for rule " + rule_id + ": " + store::store_db::error_display(put.error()));
      continue;
    }
    // False means that the row was already there, as when the same event is queued twice; that is
    // no error.
    if (*put) ++added;
  }
  // No outbox row exists for these, so the delivery stands alone, without an outbox id, HTTP
  // status or duration.
  for (const auto& [rule_id, text] : m.failed)
    (void)store::store_db::insert_delivery(**db, std::nullopt, e.id, rule_id, stamp_ms(now), "error", std::nullopt,
                                           text, std::nullopt);
  // Comes after the inserts, so the woken thread finds the rows.
  if (added > 0) wake_dispatcher();
  return added;
}

store::store_db::DbPtr open_store_if_present(const fs::path& root) {
  std::error_code ec;
  // Looks for the file first, so a root without a database gives null before any attempt to open
  // it. With the error code overload, a failing lookup counts as absent instead of throwing.
  if (!fs::exists(root / ".rez" / "rez.sqlite", ec)) return nullptr;
  auto reg = store::open_cached(root);
  if (!reg || !*reg) return nullptr;
  return (*reg)->machine_db;
}

// Unlike the opener above, gives an error with a reason in place of null, so a successful result
// can be dereferenced.
Result<store::store_db::DbPtr> open_store(const fs::path& root) {
  auto reg = store::open_cached(root);
  if (!reg) return fail(reg.error());
  if (!*reg || !(*reg)->machine_db) return fail("the machine database of " + root.string() + " is not open");
  return (*reg)->machine_db;
}

}  // namespace rez::change_events
