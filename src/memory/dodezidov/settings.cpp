// The memory engine's settings block, master switch, address, key, health
// and the answers every route shares.
#include <atomic>
#include <chrono>
#include <mutex>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "project/services/dodezidov_state.hpp"
#include "memory/dodezidov/dodezidov.hpp"
#include "project/config/store.hpp"
#include "project/config/edits.hpp"
#include "service/known_values/known_values.hpp"
#include "control/errors/errors.hpp"

namespace rez::dodezidov {

namespace {

// Keeps one process-wide flag for whether the memory engine is on and builds the answers that
// routes share about it. Reading the workspace settings also copies their enabled value into that
// flag, and enabled() then combines the flag with an API key from the environment. Writing the
// setting goes to the workspace file alone, so the flag follows at the next settings read or
// set_switch call. Address and key lookups go through the environment first, then the vault, and
// the status answers are assembled from those lookups plus the service's own state.
std::atomic<bool>& master_switch_settings() {
  static std::atomic<bool> on{false};
  return on;
}

// Known values are redacted here, so an error text built from paths or engine replies passes
// through redaction before it becomes JSON.
json::Value error_object_settings(std::string_view message) {
  return json::Value(api::error_object(known_values::redact_known_values(message)));
}

}  // namespace

// Has a side effect: the value read is also stored in the master switch. A workspace that cannot
// be read, or has no such block, yields the default settings, and the default enabled value is
// stored too.
config::DodezidovSettings settings_from_workspace(const fs::path& root) {
  config::DodezidovSettings s;
  if (auto w = config::read_workspace(config::store_for(root)); w && (*w)->dodezidov) s = *(*w)->dodezidov;
  set_switch(s.enabled);
  return s;
}

// A non-blank key in the environment turns the engine on by itself, even while the stored switch
// is off.
bool enabled() { return master_switch_settings().load() || env_value("DODEZIDOV_API_KEY").has_value(); }

void set_switch(bool on) { master_switch_settings().store(on); }

namespace {
std::mutex g_listener_mu;
std::function<void(bool)>& switch_listener() {
  static std::function<void(bool)> f;
  return f;
}
}  // namespace

void set_switch_listener(std::function<void(bool on)> listener) {
  std::lock_guard lock(g_listener_mu);
  switch_listener() = std::move(listener);
}

// The listener is copied under the lock and called after it is released, so a listener may itself
// call set_switch_listener without deadlocking. This only notifies; it does not store the flag.
void switched(bool on) {
  std::function<void(bool)> f;
  {
    std::lock_guard lock(g_listener_mu);
    f = switch_listener();
  }
  if (f) f(on);
}

// Unset and blank variables are both reported as absent, and the rest is trimmed: " k " gives "k".
std::optional<std::string> env_value(const char* name) {
  auto v = env::text(name);
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> vault_value(std::string_view) {
  // This machine keeps no vault yet: every entry reads absent, which the
  // callers turn into "not configured" where a key is needed.
  if (env::raw("REZ_DODEZIDOV_IGNORE_VAULT") == std::optional<std::string>("1")) return std::nullopt;
  return std::nullopt;
}

std::optional<std::string> tenant_key() {
  if (auto k = env_value("DODEZIDOV_API_KEY")) return k;
  return vault_value("tenant_api_key");
}

std::string api_url() {
  std::string base;
  if (auto u = env_value("DODEZIDOV_API_URL"))
    base = *u;
  else if (auto v = vault_value("url"))
    base = *v;
  else
    base = "http://127.0.0.1:" + std::to_string(services::dodezidov_ports().api);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The lock is held during the probe, so concurrent callers wait and share one answer instead of
// probing together. A disabled engine answers false without touching the cache.
bool is_up_cached() {
  if (!enabled()) return false;
  using Clock = std::chrono::steady_clock;
  static std::mutex mu;
  // Starting an hour in the past makes the first call probe rather than return the initial false.
  static Clock::time_point probed = Clock::now() - std::chrono::hours(1);
  static bool answer = false;
  std::lock_guard lk(mu);
  if (Clock::now() - probed < std::chrono::seconds(5)) return answer;
  answer = tenant_key().has_value() && services::dodezidov_status().reachable;
  // Stamped after the probe, so a slow one does not use up its own five seconds.
  probed = Clock::now();
  return answer;
}

Reply error_json(std::uint16_t status, std::string_view message) { return {status, error_object_settings(message)}; }

Reply not_configured() {
  json::Object o;
  o.push_back("error", "The memory engine (Dodezidov) is not configured or not running");
  o.push_back("hint",
              "Install and start it (Settings \u2192 Services \u2192 Agent memory), which generates a tenant API key "
              "into the vault (service \"dodezidov\", name \"tenant_api_key\"); or set "
              "DODEZIDOV_API_URL/DODEZIDOV_API_KEY for a headless seat.");
  return {412, json::Value(std::move(o))};
}

Reply disabled_answer() {
  json::Object o;
  o.push_back("error", kDisabledMessage);
  o.push_back("disabled", true);
  o.push_back("hint",
              "Decisions are recorded and recalled natively: rez_decide, rez_decisions, rez_recall and rez_briefing "
              "work without Dodezidov. To turn the memory engine on: start the service in Settings \u25b8 Services "
              "(or rez_mem_enable {enabled:true}).");
  return {412, json::Value(std::move(o))};
}

// The caller passes the switch state in; nothing here checks it against enabled(). A null message
// means the engine is on.
json::Value status_answer(bool on) {
  const auto st = services::dodezidov_status();
  json::Object o;
  o.push_back("enabled", on);
  o.push_back("message", on ? json::Value() : json::Value(kDisabledMessage));
  o.push_back("configured", tenant_key().has_value());
  o.push_back("apiUrl", api_url());
  o.push_back("controlPlaneUrl", st.control_plane_url);
  o.push_back("serviceRunning", st.running);
  o.push_back("serviceReachable", st.reachable);
  o.push_back("serviceInstalled", st.installed);
  auto details = services::dodezidov_details();
  o.push_back("details", details ? std::move(*details) : json::Value());
  return json::Value(std::move(o));
}

// Fields that were not looked up are null, meaning unknown, rather than false.
json::Value disabled_status() {
  json::Object o;
  o.push_back("enabled", false);
  o.push_back("message", kDisabledMessage);
  for (const char* k : {"configured", "apiUrl", "serviceRunning", "serviceReachable"}) o.push_back(k, json::Value());
  o.push_back("serviceInstalled", services::dodezidov_state().has_value());
  o.push_back("details", json::Value());
  return json::Value(std::move(o));
}

Status set_enabled(const fs::path& root, bool on) {
  return config::edit_workspace(config::store_for(root), [on](config::Workspace& w) -> Status {
    // A workspace without the block gets a default one; an existing block keeps its other fields.
    config::DodezidovSettings s = w.dodezidov.value_or(config::DodezidovSettings{});
    s.enabled = on;
    w.dodezidov = s;
    return {};
  });
}

Status clear_sweep_pending(const fs::path& root) {
  return config::edit_workspace(config::store_for(root), [](config::Workspace& w) -> Status {
    if (w.dodezidov) w.dodezidov->projects_sweep_pending = false;
    return {};
  });
}

// The first match wins: a named bank, the global scope, the project's bound bank, then "rez-" plus
// the project id. So bank " b1 " gives "b1" whatever the scope, and project "p1" with no binding
// gives "rez-p1".
Result<std::string> resolve_bank(const BoundBank& bound_bank, const std::optional<std::string>& project_id,
                                              const std::optional<std::string>& scope,
                                              const std::optional<std::string>& bank) {
  if (bank) {
    std::string_view b = text::trim(*bank);
    if (!b.empty()) return std::string(b);
  }
  // Case is ignored but white space is not: "GLOBAL" matches, " global" has seven characters and
  // falls through to the project.
  if (scope && scope->size() == 6 && text::ascii_lower(*scope) == "global") return std::string("rez-global");
  if (project_id && !text::trim(*project_id).empty()) {
    if (bound_bank) {
      // A blank binding counts as none; otherwise the bound name is returned untrimmed.
      if (auto bound = bound_bank(*project_id); bound && !text::trim(*bound).empty()) return *bound;
    }
    return "rez-" + *project_id;
  }
  return fail((kNoBank));
}

}  // namespace rez::dodezidov
