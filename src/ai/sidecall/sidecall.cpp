#include "ai/sidecall/sidecall.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include <re2/re2.h>

#include "ai/sidecall/gateway.hpp"
#include "ai/spend/ledger.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/time/time.hpp"
#include "base/paths/paths.hpp"
#include "proc/launch/launch.hpp"
#include "project/config/store.hpp"
#include "service/logs/logs.hpp"

namespace rez::sidecall {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPause = std::chrono::seconds(900);
constexpr int kInFlightMost = 3;
constexpr std::size_t kRing = 40;

struct State {
  std::mutex m;
  std::deque<json::Value> recent;
  Clock::time_point paused_until{};
  std::optional<std::string> pause_why;
  std::uint64_t calls = 0, skips = 0;
};
State& state() {
  static State* s = new State();
  return *s;
}
std::atomic<int>& in_flight() {
  static std::atomic<int> n{0};
  return n;
}
thread_local bool t_inside = false;

void finish(const Request& r, const Result<Answer, Error>& out, Clock::time_point start) {
  if (!out)
    logs::write_entry(logs::Level::Warn, logs::kServiceSource, "sidecall",
                      std::string(purpose_name(r.purpose)) + " (" + r.mechanism.value_or("no mechanism") +
                          (r.session ? ", session " + *r.session : std::string()) +
                          ") did nothing: " + error_text(out.error()));
  json::Object e;
  e.push_back("at", time::now_rfc3339());
  e.push_back("purpose", std::string(purpose_name(r.purpose)));
  e.push_back("mechanism", r.mechanism ? json::Value(*r.mechanism) : json::Value(nullptr));
  e.push_back("ok", out.has_value());
  e.push_back("skipped", out ? json::Value(nullptr) : json::Value(error_text(out.error())));
  e.push_back("route", out ? json::Value(out->route) : json::Value(nullptr));
  e.push_back("model", out ? json::Value(out->model) : json::Value(nullptr));
  e.push_back("usd", out ? out->usd : 0.0);
  e.push_back("ms", static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  auto& s = state();
  std::lock_guard lk(s.m);
  ++(out ? s.calls : s.skips);
  s.recent.push_back(json::Value(std::move(e)));
  while (s.recent.size() > kRing) s.recent.pop_front();
}

Result<Answer, Error> run_inner(const std::filesystem::path& root, const Request& r) {
  if (env::raw("REZ_SIDECALL") == "1") return std::unexpected(Error{Error::Kind::Nested, {}});
  if (t_inside) return std::unexpected(Error{Error::Kind::Nested, {}});
  {
    auto& s = state();
    std::lock_guard lk(s.m);
    if (s.pause_why) {
      if (Clock::now() < s.paused_until) return std::unexpected(Error{Error::Kind::Paused, *s.pause_why});
      s.pause_why.reset();
    }
  }
  const auto [configured, model] = light_tier_model(root);
  if (!model.starts_with("claude"))
    return std::unexpected(Error{Error::Kind::NoRoute, "the light tier's model '" + configured +
                                                           "' is not a Claude model; side calls speak Claude only: set "
                                                           "the light tier to one (Settings > AI tiers)"});
  Request copy = r;
  copy.max_tokens = std::clamp<std::uint32_t>(copy.max_tokens, 16, 2000);
  copy.timeout_secs = std::clamp<std::uint64_t>(copy.timeout_secs, 1, 120);
  // The vault's Anthropic key along the model-call route, else the Claude
  // command line.
  auto gateway = gateway_mechanism(copy.project, copy.timeout_secs, model);
  if (!gateway && !launch::resolve_program("claude", env::raw("PATH").value_or("")))
    return std::unexpected(
        Error{Error::Kind::NoRoute, gateway.error().message + ", and the Claude CLI is not on this app's PATH"});
  if (in_flight().fetch_add(1) >= kInFlightMost) {
    in_flight().fetch_sub(1);
    return std::unexpected(Error{Error::Kind::Busy, {}});
  }
  struct Inside {
    Inside() { t_inside = true; }
    ~Inside() {
      t_inside = false;
      in_flight().fetch_sub(1);
    }
  } inside;
  const auto started = Clock::now();
  auto got = [&] {
    if (gateway) return exchange(*gateway, copy);
    const Backend backend = default_backend();
    return cli_call(backend.program, backend.folder.string(), model, copy);
  }();
  if (!got) {
    switch (got.error().kind) {
      case MechanismError::Kind::Auth:
        pause(got.error().text);
        return std::unexpected(Error{Error::Kind::Paused, got.error().text});
      case MechanismError::Kind::Timeout: return std::unexpected(Error{Error::Kind::TimedOut, {}});
      case MechanismError::Kind::Other: return std::unexpected(Error{Error::Kind::Failed, got.error().text});
    }
  }
  spend::UsageBody u;
  u.key = "sidecall:" + r.label;
  u.source = "sdk";
  u.provider = "anthropic";
  u.agent_cli = "sidecall";
  u.model = model;
  u.session = r.session;
  u.project = r.project;
  u.orchestration = r.orchestration;
  u.node = r.node;
  u.parent_session = r.parent_session;
  u.gateway = got->route;
  u.purpose = std::string(purpose_name(r.purpose));
  u.mechanism = r.mechanism;
  u.input_tokens = got->input_tokens;
  u.output_tokens = got->output_tokens;
  u.cost_usd = got->cost;
  double usd = 0;
  if (auto booked = spend::record_usage(u))
    usd = booked->cost_usd;
  else
    logs::write_entry(logs::Level::Warn, logs::kServiceSource, "sidecall",
                      "a side call could not be written to the spend meter: " + booked.error().message);
  Answer a;
  a.text = std::move(got->text);
  a.model = model;
  a.route = got->route;
  a.input_tokens = got->input_tokens;
  a.output_tokens = got->output_tokens;
  a.usd = usd;
  a.ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return a;
}

}  // namespace

std::string_view purpose_name(Purpose p) {
  static constexpr std::string_view kNames[] = {"work", "judge", "proposer", "handoff", "scan", "summary", "graphify"};
  return kNames[static_cast<int>(p)];
}

std::string error_text(const Error& e) {
  switch (e.kind) {
    case Error::Kind::Nested: return "a side call may not start a side call (REZ_SIDECALL)";
    case Error::Kind::Paused: return "side calls are paused: " + e.detail;
    case Error::Kind::SpendCap: return "the spend cap is reached: " + e.detail;
    case Error::Kind::Busy: return std::to_string(kInFlightMost) + " side calls are already running";
    case Error::Kind::NoRoute: return "no route for a side call: " + e.detail;
    case Error::Kind::TimedOut: return "the side call timed out";
    case Error::Kind::Failed: return "the side call failed: " + e.detail;
  }
  return {};
}

std::string provider_model_id(std::string_view model) {
  static const RE2 short_name(R"((opus|sonnet|haiku)-\d+(\.\d+)?)");
  if (!RE2::FullMatch(re2::StringPiece(model.data(), model.size()), short_name)) return std::string(model);
  std::string id = "claude-" + std::string(model);
  for (char& c : id)
    if (c == '.') c = '-';
  return id;
}

std::pair<std::string, std::string> light_tier_model(const std::filesystem::path& root) {
  std::string configured = "haiku-5.5";
  if (auto ws = config::load_workspace(config::store_for(root)); ws && ws->ai.tiers && ws->ai.tiers->is_object())
    if (const json::Value* light = ws->ai.tiers->find("light"))
      if (const json::Value* m = light->find("model"); m && m->is_string() && !m->as_string().empty())
        configured = m->as_string();
  return {configured, provider_model_id(configured)};
}

void pause(std::string why) {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.pause_why = std::move(why);
  s.paused_until = Clock::now() + kPause;
}

void resume() {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.pause_why.reset();
}

Backend default_backend() { return Backend{"claude", paths::rez_config_dir() / "sidecall"}; }

Result<Answer, Error> run(const std::filesystem::path& root, const Request& r) {
  const auto start = Clock::now();
  auto out = run_inner(root, r);
  finish(r, out, start);
  return out;
}

json::Value status_json(const std::filesystem::path& root) {
  json::Object o;
  o.push_back("tier", "light");
  o.push_back("model", light_tier_model(root).first);
  const acp_gateway::ProviderPreset* anthropic = acp_gateway::provider_preset("anthropic");
  const std::string key = anthropic ? acp_gateway::key_state(*anthropic).state : std::string("missing");
  o.push_back("key", key);
  o.push_back("route", key == "set" ? "gateway key in the vault (the AI-gateway interface)"
                                    : "the Claude CLI (no usable gateway key)");
  auto& s = state();
  std::lock_guard lk(s.m);
  const auto now = Clock::now();
  if (s.pause_why && now < s.paused_until)
    o.push_back("paused", json::Value(json::Object{
                              {"secondsLeft", static_cast<std::uint64_t>(
                                                  std::chrono::duration_cast<std::chrono::seconds>(s.paused_until - now)
                                                      .count() +
                                                  1)},
                              {"why", *s.pause_why}}));
  else
    o.push_back("paused", nullptr);
  o.push_back("inFlight", static_cast<std::int64_t>(in_flight().load()));
  o.push_back("calls", s.calls);
  o.push_back("skips", s.skips);
  json::Array recent(s.recent.begin(), s.recent.end());
  o.push_back("recent", json::Value(std::move(recent)));
  return json::Value(std::move(o));
}

Result<Answer, Error> test_call(const std::filesystem::path& root) {
  static std::atomic<std::uint64_t> n{0};
  Request r;
  r.label = "test:" + std::to_string(clock::now_unix_ms()) + ":" + std::to_string(n.fetch_add(1));
  r.system = "Answer with one short word.";
  r.prompt = "Say OK.";
  r.timeout_secs = 20;
  r.max_tokens = 16;
  r.purpose = Purpose::Summary;
  return run(root, r);
}

}  // namespace rez::sidecall
