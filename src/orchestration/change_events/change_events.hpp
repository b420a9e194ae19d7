#pragma once
// Change rules: when an entity of the project data changes, tell something.
// A rule posts the change to an n8n workflow, calls an HTTP endpoint or
// writes it into the service log. Rules live in the machine database of the
// projects root; every change on the bus is matched against them, queued in
// that database's outbox, and sent by the thread "change-dispatch" with
// retries, each attempt a delivery row.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::bus {
struct ChangeNotice;
}

namespace rez::change_events {

namespace fs = std::filesystem;

// ---- rules -------------------------------------------------------------------

struct N8nTarget {
  static constexpr std::string_view json_tag = "n8n";
  std::string path;
  static const json::Record<N8nTarget>& json_record();
};

// A vault entry named in place of a header's literal value: read from an
// object only, its other keys ignored.
struct VaultRef {
  std::string vault, service;
  std::optional<std::string> scope;
  bool operator==(const VaultRef&) const = default;
  static const json::Record<VaultRef>& json_record();
};

// A header's value: a literal text, or a vault reference.
using EnvValue = std::variant<std::string, VaultRef>;

struct HttpTarget {
  static constexpr std::string_view json_tag = "http";
  std::string url;
  std::optional<std::string> method;
  // Header name -> value; kept and written in ascending byte order of the
  // names, whatever order a request gave them in, a later repeat of a name
  // replacing the earlier value.
  std::map<std::string, EnvValue> headers;
  bool allow_insecure = false;
  static const json::Record<HttpTarget>& json_record();
};

struct InternalTarget {
  static constexpr std::string_view json_tag = "internal";
  static const json::Record<InternalTarget>& json_record();
};

using Target = std::variant<N8nTarget, HttpTarget, InternalTarget>;

// The body of create and replace.
struct RuleInput {
  std::string name;
  bool enabled = true;
  std::string schema;
  std::string table;
  std::vector<std::string> ops;
  std::optional<std::string> filter;
  Target target;
  static const json::Record<RuleInput>& json_record();
};

struct ChangeRule {
  std::string id;
  std::string name;
  bool enabled = true;
  std::string schema;
  std::string table;
  std::vector<std::string> ops;
  std::optional<std::string> filter;
  Target target;
  std::string created_at;
  std::string updated_at;
  static const json::Record<ChangeRule>& json_record();
};

using Rules = std::shared_ptr<const std::vector<ChangeRule>>;

// The watchable entities (18) and the internal app-state tables (8), in order.
const std::vector<std::string_view>& watchable_entities();
const std::vector<std::string_view>& internal_tables();
// The entity an old table name stood for ("tasks_v2" -> "tasks", ...), or none.
std::optional<std::string> entity_for_table(std::string_view table);
// The old-table map's answer, else the name itself.
std::string translate_table(std::string_view table);
// "project" for "projects"; else the old-table map's answer; else a
// watchable entity's own name; else none.
std::optional<std::string> canonical_entity(std::string_view table);

Status check_watch_target(std::string_view schema, std::string_view table);
Status validate_input(const RuleInput& in);

// The id base of a rule name: ASCII-lowercased, runs of other characters
// one "-", at most 40 characters, "rule" when nothing is left.
std::string rule_id_base(std::string_view name);
// Appends `count` characters drawn from "abcdefghjkmnpqrstvwxyz0123456789".
void rule_id_suffix(std::string& out, std::size_t count);

// The rule with every literal header value of an http target shown as
// "•••"; a vault reference names a secret and is none, so it shows.
ChangeRule mask_headers(ChangeRule rule);
std::string rule_json(const ChangeRule& rule);
Result<ChangeRule> parse_stored_rule(std::string_view text);

Result<std::vector<ChangeRule>> load_rules(const fs::path& root);
Result<std::optional<ChangeRule>> load_rule(const fs::path& root, const std::string& id);
Status save_rule(const fs::path& root, const ChangeRule& rule);
// The rules of the root, loaded once and kept until a rule changes; a load
// failure reads as no rules.
Rules rules_cached(const fs::path& root);
// Empties the cache and wakes the dispatcher.
void invalidate_rules();

// ---- filters -----------------------------------------------------------------

Status check_filter_syntax(std::string_view filter);
Status validate_filter(std::string_view filter);
// true, false, or the error text; at most about 2 s of work.
Result<bool> eval_filter(const json::Value& row, std::string_view filter);

// ---- events and payloads -------------------------------------------------------

struct ChangeEvent {
  std::string id;
  std::string at;
  std::string entity;
  std::vector<std::string> fields;
  std::string source;
  std::optional<std::string> project, item_id, rid, hlc, device;
};

// YYYY-MM-DDTHH:MM:SS.mmmZ of Unix milliseconds.
std::string stamp_ms(std::int64_t ms);
// The status of an error text that begins "http {status}".
std::optional<std::int64_t> http_status_of(std::string_view error);
ChangeEvent event_from_bus(std::string_view bus_id, const bus::ChangeNotice& entry);
// What a filter sees as `new`.
json::Value filter_row(const ChangeEvent& e);
json::Value payload(const ChangeEvent& e, const ChangeRule& rule);

struct Matched {
  std::vector<std::pair<std::string, json::Value>> queued;    // rule id, payload
  std::vector<std::pair<std::string, std::string>> failed;    // rule id, error text
};
Matched match_rules(const std::vector<ChangeRule>& rules, const ChangeEvent& e);
// Queues the payloads and records the filter failures; the rows added.
std::size_t enqueue(const fs::path& root, const ChangeEvent& e, const Matched& m);

// ---- delivery ------------------------------------------------------------------

using Sent = Result<std::optional<std::int64_t>>;  // the HTTP status, none for internal
Sent deliver(const Target& target, const json::Value& payload);
Result<std::int64_t> send_http(const std::string& url, const std::string& method,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const json::Value& payload);
// Why a header cannot go out as written: a name that is not an HTTP token,
// or a value holding a line break or NUL, which would end the header early
// and start another of the value's choosing. None when it can.
std::optional<std::string> header_fault(std::string_view name, std::string_view value);
// REZ_N8N_URL, else the managed engine's local address.
std::string n8n_base_url();

// ---- dispatch ------------------------------------------------------------------

// What the dispatcher uses of the world: the clock and the sender.
struct DispatchWorld {
  std::function<std::int64_t()> now_ms;
  std::function<Sent(const Target&, const json::Value&)> send;
};
DispatchWorld real_world();
// One pass over the due rows at `pass_start`; how long to sleep after it (ms).
std::int64_t dispatch_pass(const fs::path& root, std::int64_t pass_start, const DispatchWorld& world);
// One turn of the dispatcher thread: a pass at the world's now, then the
// prune of week-old rows when an hour has gone since `last_prune` (moved to
// now when it runs); the sleep after it. A pass that throws is logged and
// the next turn comes a second later.
std::int64_t dispatch_turn(const fs::path& root, const DispatchWorld& world, std::int64_t& last_prune);
// Starts the thread "change-dispatch" for the root, once per process.
void start_dispatcher(const fs::path& root);
// Ends a sleep of the dispatcher early.
void wake_dispatcher();

// ---- the routes' operations ------------------------------------------------------

struct ChangeDelivery {
  std::int64_t id = 0;
  std::string event_id;
  std::string rule_id;
  std::string at;
  std::string status;
  std::optional<std::int64_t> http_status;
  std::optional<std::string> error;
  std::optional<std::int64_t> duration_ms;
  static const json::Record<ChangeDelivery>& json_record();
};

struct WatchableTable {
  std::string schema = "rez";
  std::string table;
  bool attached = false;
  bool watchable = true;
  static const json::Record<WatchableTable>& json_record();
};

// The pauses between the test route's attempts.
struct TestPauses {
  std::function<void(std::int64_t ms)> sleep;
};

Result<json::Array> list_rules(const fs::path& root);
Result<ChangeRule> create_rule(const fs::path& root, const RuleInput& in);
Result<ChangeRule> update_rule(const fs::path& root, const std::string& id, const RuleInput& in);
Status delete_rule(const fs::path& root, const std::string& id);
Result<ChangeDelivery> test_rule(const fs::path& root, const std::string& id, const TestPauses& pauses = {});
Result<std::vector<ChangeDelivery>> list_deliveries(const fs::path& root, const std::optional<std::string>& rule_id,
                                                    std::int64_t limit);
// Appends the row of one table: schema "rez", the name, attached when an
// enabled rule watches it (the watched set), and whether a rule may be made
// on it.
void table_row(std::string_view table, const std::set<std::string, std::less<>>& watched, bool watchable,
               std::vector<WatchableTable>& out);
// The tables rules can name: the entities (watchable) first, then the
// internal state, each attached when an enabled rule watches it.
std::vector<WatchableTable> list_tables(const fs::path& root);

}  // namespace rez::change_events
