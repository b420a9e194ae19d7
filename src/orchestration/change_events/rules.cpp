// The rule record, its validation, where rules are stored and the cache the
// matcher reads.
#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "orchestration/change_events/change_events.hpp"

#include "base/random/random.hpp"
#include "orchestration/change_events/store.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "service/logs/logs.hpp"
#include "store/machine/machine.hpp"

namespace rez::json {

// A vault reference is an object: its array form is not one.
template <>
struct Codec<change_events::VaultRef> {
  using R = change_events::VaultRef;
  // Looks at the first character after white space without consuming it, so the record reader
  // still sees the whole object. This reader and the one over a parsed Value must refuse the same
  // shapes, or a rule would be accepted on one path only.
  static bool read(TextIn& in, R& out) {
    if (in.peek_ws() == '[') return in.fail_invalid_type(R::json_record().expecting());
    return R::json_record().read_text_into(in, &out);
  }
  static bool read(ValueIn& in, const Value& v, R& out) {
    if (v.is_array()) return in.fail_type(v, R::json_record().expecting());
    return R::json_record().read_value_into(in, v, &out);
  }
  static Value write(const R& r) { return R::json_record().write_from(&r); }
  static void write_text(TextOut& out, const R& r) { R::json_record().write_text_from(out, &r); }
};

}  // namespace rez::json

namespace rez::change_events {

namespace {
// Named arrays because a string literal cannot be a template argument. "kind" is the JSON key
// whose value selects the target type.
constexpr char kTargetName[] = "Target";
constexpr char kKindKey[] = "kind";
using TargetCodec = json::Tagged<kTargetName, kKindKey, N8nTarget, HttpTarget, InternalTarget>;
// No tag tells the two forms apart, only the JSON shape: a string is a literal header value, an
// object is a vault reference.
constexpr char kEnvValueName[] = "EnvValue";
using EnvValueCodec = json::Untagged<kEnvValueName, std::string, VaultRef>;
using HeadersCodec = json::MapCodec<std::map<std::string, EnvValue>, EnvValue, EnvValueCodec>;
}  // namespace

const json::Record<VaultRef>& VaultRef::json_record() {
  static const auto r = json::record<VaultRef>("VaultRef", json::field("$vault", &VaultRef::vault),
                                               json::field("service", &VaultRef::service),
                                               json::field("scope", &VaultRef::scope).skip_if_empty());
  return r;
}

const json::Record<N8nTarget>& N8nTarget::json_record() {
  static const auto r = json::record<N8nTarget>("N8nTarget", json::field("path", &N8nTarget::path));
  return r;
}

const json::Record<HttpTarget>& HttpTarget::json_record() {
  using S = HttpTarget;
  static const auto r = json::record<S>("HttpTarget", json::field("url", &S::url),
                                        json::field("method", &S::method).skip_if_empty(),
                                        json::field<HeadersCodec>("headers", &S::headers).defaulted().skip_if_empty(),
                                        json::field("allowInsecure", &S::allow_insecure).defaulted());
  return r;
}

const json::Record<InternalTarget>& InternalTarget::json_record() {
  static const auto r = json::record<InternalTarget>("InternalTarget");
  return r;
}

// What a client may send. The id and the two timestamps are absent because they are not the
// client's to choose; a missing "enabled" means true.
const json::Record<RuleInput>& RuleInput::json_record() {
  using S = RuleInput;
  static const auto r = json::record<S>(
      "RuleInput", json::field("name", &S::name), json::field("enabled", &S::enabled).defaults_to(true),
      json::field("schema", &S::schema), json::field("table", &S::table), json::field("ops", &S::ops),
      json::field("filter", &S::filter).defaulted(), json::field<TargetCodec>("target", &S::target));
  return r;
}

// Both the stored form and the API's answer. Rows already stored are read back through this
// record, so a new required field would make them unreadable, and load_rules would skip those
// rules.
const json::Record<ChangeRule>& ChangeRule::json_record() {
  using S = ChangeRule;
  static const auto r = json::record<S>(
      "ChangeRule", json::field("id", &S::id), json::field("name", &S::name), json::field("enabled", &S::enabled), json::field("schema", &S::schema),
      json::field("table", &S::table), json::field("ops", &S::ops),
      json::field("filter", &S::filter).skip_if_empty(), json::field<TargetCodec>("target", &S::target),
      json::field("createdAt", &S::created_at), json::field("updatedAt", &S::updated_at));
  return r;
}

// ---- vocabulary ----------------------------------------------------------------

const std::vector<std::string_view>& watchable_entities() {
  static const std::vector<std::string_view> v = {
      "tasks",       "records",    "outline",  "files",    "prd",       "scope",     "changelog",
      "comments",    "attachments", "brainstorm", "podcasts", "handoffs",  "questions", "artifacts",
      "state",       "project",    "projects", "plan.changed"};
  return v;
}

const std::vector<std::string_view>& internal_tables() {
  static const std::vector<std::string_view> v = {"workspace", "session", "sessions",  "tabs",
                                                  "hooks",     "git",     "worktrees", "quarantine"};
  return v;
}

// Maps earlier table names to the entity that now reports their changes, so a rule on "tasks_v2"
// watches "tasks". Two names may share an entity: "project_state" and "checks" both give "state".
// Other names give nothing, which translate_table turns into the name unchanged.
std::optional<std::string> entity_for_table(std::string_view table) {
  static constexpr std::pair<std::string_view, std::string_view> kOld[] = {{"tasks_v2", "tasks"},
                                                                           {"file_trees", "files"},
                                                                           {"outline_edges", "outline"},
                                                                           {"project_state", "state"},
                                                                           {"checks", "state"}};
  for (const auto& [from, to] : kOld)
    if (table == from) return std::string(to);
  return std::nullopt;
}

std::string translate_table(std::string_view table) { return entity_for_table(table).value_or(std::string(table)); }

namespace {
bool listed_rules(const std::vector<std::string_view>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}
}  // namespace

// Gives one name per entity, or none for what cannot be watched. "projects" is handled first
// because it is in the watchable list itself and would otherwise be returned as it stands; so
// "projects" gives "project", "checks" gives "state" and "tabs" gives nothing.
std::optional<std::string> canonical_entity(std::string_view table) {
  if (table == "projects") return std::string("project");
  if (auto e = entity_for_table(table)) return e;
  if (listed_rules(watchable_entities(), table)) return std::string(table);
  return std::nullopt;
}

// ---- validation ----------------------------------------------------------------

Status check_watch_target(std::string_view schema, std::string_view table) {
  if (schema != "rez") return fail("only the rez schema can be watched — got schema '" + std::string(schema) + "'");
  const std::string entity = translate_table(table);
  // The translated name is what both lists are asked about. Internal tables come first so that
  // they get their own refusal and not the general one, which lists every watchable name.
  if (listed_rules(internal_tables(), entity)) return fail("this holds internal app state and cannot be watched");
  if (listed_rules(watchable_entities(), entity)) return {};
  std::string list;
  for (auto e : watchable_entities()) {
    if (!list.empty()) list += ", ";
    list += e;
  }
  return fail("'" + std::string(table) + "' is not something REZ reports changes of — one of: " + list);
}

namespace {

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_iequal_rules(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

bool loopback_host_rules(std::string_view host) {
  if (ascii_iequal_rules(host, "localhost")) return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Status check_url_rules(const HttpTarget& t) {
  const auto sep = t.url.find("://");
  if (sep == std::string::npos) return fail("url must include a scheme (http:// or https://)");
  const std::string scheme = t.url.substr(0, sep);
  if (scheme == "https") return {};
  if (scheme != "http") return fail("unsupported url scheme '" + scheme + "' — use http or https");
  std::string_view rest = std::string_view(t.url).substr(sep + 3);
  // The authority ends at the first "/", "?" or "#". When there is none, find_first_of gives npos
  // and min falls back to the full length.
  std::string_view authority = rest.substr(0, std::min(rest.size(), rest.find_first_of("/?#")));
  // The port's ":" comes after any user-info ("@") and after a bracketed
  // IPv6 address: in "localhost:80@10.0.0.5" the request goes to 10.0.0.5,
  // so "localhost" must not be what is checked.
  std::string_view host = authority;
  const auto after = authority.find_last_of("@]");
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && (after == std::string_view::npos || colon > after))
    host = authority.substr(0, colon);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (loopback_host_rules(host) || t.allow_insecure) return {};
  return fail("http:// target '" + std::string(host) +
              "' is not loopback — use https://, or set allowInsecure: true if this is intentional");
}

std::string_view trim_ws_rules(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Returns the first fault found, so the order of the checks decides which message a client sees.
// Nothing is changed on the way: the n8n path is trimmed only to see whether it is blank, and
// repeated ops are accepted.
Status validate_input(const RuleInput& in) {
  if (in.ops.empty()) return fail("ops must name at least one of insert, update, delete");
  for (const auto& op : in.ops)
    if (op != "insert" && op != "update" && op != "delete")
      return fail("unknown op '" + op + "' — must be one of insert, update, delete");
  if (const auto* n = std::get_if<N8nTarget>(&in.target)) {
    if (trim_ws_rules(n->path).empty()) return fail("n8n target needs a path");
    if (n->path.find("://") != std::string::npos)
      return fail("n8n target's `path` is the webhook node's path only (e.g. \"my-flow\"), not a full URL");
  } else if (const auto* h = std::get_if<HttpTarget>(&in.target)) {
    if (auto ok = check_url_rules(*h); !ok) return ok;
    for (const auto& [name, value] : h->headers) {
      // A vault reference has no value at this point, so only its header name can be judged; a
      // literal is checked together with its name.
      const auto* literal = std::get_if<std::string>(&value);
      if (auto fault = header_fault(name, literal ? *literal : std::string_view())) return fail(std::move(*fault));
    }
  }
  if (auto ok = check_watch_target(in.schema, in.table); !ok) return ok;
  if (in.filter)
    if (auto ok = validate_filter(*in.filter); !ok) return ok;
  return {};
}

// ---- ids ------------------------------------------------------------------------

std::string rule_id_base(std::string_view name) {
  // Builds a lowercase slug of letters, digits and single dashes. "Tasks → stub!" becomes
  // "tasks---stub-", then "tasks-stub-" and finally "tasks-stub".
  std::string s;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    std::size_t len = 1;
    // The lead byte tells the length of a UTF-8 character, so the three bytes of "→" give one
    // dash.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) s += static_cast<char>(c);
    else if (c >= 'A' && c <= 'Z') s += static_cast<char>(c - 'A' + 'a');
    else s += '-';
    // The bound keeps i within the name when its last character is cut short.
    i += std::min(len, name.size() - i);
  }
  for (std::size_t p; (p = s.find("--")) != std::string::npos;) s.replace(p, 2, "-");
  while (!s.empty() && s.front() == '-') s.erase(s.begin());
  while (!s.empty() && s.back() == '-') s.pop_back();
  if (s.size() > 40) s.resize(40);
  // A name without a single ASCII letter or digit, such as "!!! ~~ ...", has been trimmed to
  // nothing by now and still needs an id base.
  if (s.empty()) s = "rule";
  return s;
}

void rule_id_suffix(std::string& out, std::size_t count) { out += random::readable_id(count); }

// ---- stored form ---------------------------------------------------------------

// A literal value is never shown, whatever it holds; a vault reference only
// names where the secret lives.
ChangeRule mask_headers(ChangeRule rule) {
  // The parameter is a copy, so masking leaves the caller's rule with its real values. It is for
  // rules about to be shown: saving a masked rule would overwrite the stored header values with
  // the mask.
  if (auto* h = std::get_if<HttpTarget>(&rule.target))
    for (auto& [name, value] : h->headers)
      if (std::holds_alternative<std::string>(value)) value = std::string(kMasked);
  return rule;
}

// Literal header values are written as they are, because this is the text that save_rule stores;
// use mask_headers before showing a rule.
std::string rule_json(const ChangeRule& rule) {
  std::string out;
  json::write_json_to(out, rule);
  return out;
}

Result<ChangeRule> parse_stored_rule(std::string_view text) {
  auto r = json::read<ChangeRule>(text);
  if (!r) return fail("stored trigger rule is invalid: " + r.error().text());
  return std::move(*r);
}

// A root without a store has no rules, which is an empty list and not a failure. A database error
// is one.
Result<std::vector<ChangeRule>> load_rules(const fs::path& root) {
  auto db = open_store_if_present(root);
  if (!db) return std::vector<ChangeRule>{};
  auto rows = store::store_db::list_change_rules(*db);
  if (!rows) return fail(store::store_db::error_display(rows.error()));
  std::vector<ChangeRule> out;
  for (const auto& [id, text] : *rows) {
    auto r = parse_stored_rule(text);
    // One unreadable row costs only that rule: it is logged and the others still load.
    if (!r) {
      logs::warn("db-trigger", "rule " + id + " is not readable and is skipped: " + r.error().message);
      continue;
    }
    out.push_back(std::move(*r));
  }
  // Oldest first, with the id deciding between rules created at the same moment, so the order is
  // the same on each load.
  std::stable_sort(out.begin(), out.end(), [](const ChangeRule& a, const ChangeRule& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  return out;
}

// Three outcomes: a failure, an empty optional when the store or the rule does not exist, and the
// rule. An unreadable row is a failure here, unlike in load_rules, because the caller asked for
// this very rule.
Result<std::optional<ChangeRule>> load_rule(const fs::path& root, const std::string& id) {
  auto db = open_store_if_present(root);
  if (!db) return std::optional<ChangeRule>{};
  auto text = store::store_db::get_change_rule(*db, id);
  if (!text) return fail(store::store_db::error_display(text.error()));
  if (!*text) return std::optional<ChangeRule>{};
  auto r = parse_stored_rule(**text);
  if (!r) return fail_with(r.error());
  return std::optional<ChangeRule>(std::move(*r));
}

Status save_rule(const fs::path& root, const ChangeRule& rule) {
  auto db = open_store(root);
  if (!db) return fail_with(db.error());
  if (auto put = store::store_db::put_change_rule(**db, rule.id, rule_json(rule)); !put)
    return fail(store::store_db::error_display(put.error()));
  // Must follow the write: dropped earlier, the cache could be refilled with the old rules before
  // the new one is stored.
  invalidate_rules();
  return {};
}

// ---- cache ----------------------------------------------------------------------

namespace {
// Holds the rules of one root at a time. A null rules pointer means nothing is cached; an empty
// list is a valid cached answer.
struct RulesCacheSlot {
  std::mutex m;
  std::optional<fs::path> root;
  Rules rules;
};
RulesCacheSlot& rules_cache_slot() {
  static RulesCacheSlot s;
  return s;
}
}  // namespace

// Returns a shared, read-only snapshot: a caller may keep using it after the cache is dropped.
// Asking for another root replaces the slot, so alternating between two roots reloads on each
// call.
Rules rules_cached(const fs::path& root) {
  auto& c = rules_cache_slot();
  std::lock_guard lk(c.m);
  if (c.root && *c.root == root && c.rules) return c.rules;
  // Loading happens under the lock, so an invalidation that arrives meanwhile waits and then drops
  // what was just read. Outside the lock, stale rules could be stored after the invalidation.
  auto loaded = load_rules(root);
  // A failed load gives an empty list, so the result is never null and change_loop can dereference
  // it unchecked.
  c.rules = std::make_shared<const std::vector<ChangeRule>>(loaded ? std::move(*loaded) : std::vector<ChangeRule>{});
  c.root = root;
  return c.rules;
}

// To be called after each change to the stored rules, as save_rule does; the next rules_cached
// then reads the store again.
void invalidate_rules() {
  {
    auto& c = rules_cache_slot();
    std::lock_guard lk(c.m);
    c.root.reset();
    c.rules.reset();
  }
  // Called once the block above has released the mutex, which is not recursive: code reached from
  // here may call rules_cached without locking itself out.
  wake_dispatcher();
}

}  // namespace rez::change_events

REZ_JSON_RECORD(rez::change_events::VaultRef);
