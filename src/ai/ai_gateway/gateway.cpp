#include "ai/ai_gateway/gateway.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>

#include "ai/ai_gateway/ai_gateway.hpp"
#include "ai/ai_gateway/tokens.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "service/logs/logs.hpp"

namespace rez::ai_gateway {

namespace fs = std::filesystem;

const json::Record<Settings>& Settings::json_record() {
  static const auto r = json::record<Settings>("Settings", json::field("terminals", &Settings::terminals).defaulted(),
                                               json::field("port", &Settings::port).defaulted(),
                                               json::field("upstreams", &Settings::upstreams).defaulted());
  return r;
}

std::string_view auth_word(Auth a) {
  switch (a) {
    case Auth::XApiKey: return "x-api-key";
    case Auth::Bearer: return "bearer";
    case Auth::GoogKey: return "goog-key";
    case Auth::None: break;
  }
  return "none";
}

namespace {

constexpr GatewayPreset kPresets[] = {
    {"anthropic", "anthropic", "Anthropic", "https://api.anthropic.com", "", "/v1/models?limit=20", Auth::XApiKey,
     false},
    {"openai", "openai", "OpenAI", "https://api.openai.com", "/v1", "/models", Auth::Bearer, false},
    {"google", "google", "Google AI Studio", "https://generativelanguage.googleapis.com", "",
     "/v1beta/models?pageSize=20", Auth::GoogKey, false},
    {"openrouter", "openrouter", "OpenRouter", "https://openrouter.ai/api", "/v1", "/models", Auth::Bearer, false},
    {"groq", "groq", "Groq", "https://api.groq.com/openai", "/v1", "/models", Auth::Bearer, false},
    {"", "ollama", "Ollama (this machine)", "http://127.0.0.1:11434", "/v1", "/models", Auth::None, true},
    {"", "lmstudio", "LM Studio (this machine)", "http://127.0.0.1:1234", "/v1", "/models", Auth::None, true},
};

// The vault entry of each provider's key, by the machine's credential names.
std::string_view key_name_of(std::string_view provider) {
  if (provider == "anthropic") return "ANTHROPIC_API_KEY";
  if (provider == "openai") return "OPENAI_API_KEY";
  if (provider == "google") return "GEMINI_API_KEY";
  if (provider == "openrouter") return "OPENROUTER_API_KEY";
  if (provider == "groq") return "GROQ_API_KEY";
  return {};
}

std::optional<std::string> env_nonempty_gateway(const char* name) {
  auto v = env::raw(name);
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

std::shared_mutex& address_lock() {
  static std::shared_mutex m;
  return m;
}
std::optional<std::string>& address_slot() {
  static std::optional<std::string> a;
  return a;
}

void gateway_info(const std::string& message) {
  logs::write_entry(logs::Level::Info, logs::kServiceSource, "gateway", message);
}

bool has_control_or_space(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c == 0x7f) return true;
  // White space and control characters beyond ASCII.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    if (a == 0xc2 && (b < 0xa1)) return true;  // U+0080..U+00A0
  }
  return text::trim(s).size() != s.size();
}

}  // namespace

std::span<const GatewayPreset> presets() { return kPresets; }

const GatewayPreset* find_preset(std::string_view id) {
  for (const auto& p : kPresets)
    if (p.id == id) return &p;
  return nullptr;
}

const GatewayPreset* preset_for_provider(std::string_view provider) {
  if (provider.empty()) return nullptr;
  for (const auto& p : kPresets)
    if (p.provider == provider) return &p;
  return nullptr;
}

std::optional<std::string> first_adapter(std::string_view provider) {
  if (provider == "anthropic") return "claude";
  if (provider == "openai") return "codex";
  if (provider == "google") return "gemini";
  return std::nullopt;
}

fs::path settings_path() { return config::json_file_path("gateway.json"); }

Settings load_settings() {
  const fs::path p = settings_path();
  auto text = json_file::read_text(p);
  if (!text || !*text) return Settings{};
  auto s = json::read<Settings>(**text);
  if (s) return *s;
  fs::path aside = p;
  aside += ".corrupt-" + std::to_string(clock::now_unix_secs());
  std::error_code ec;
  fs::rename(p, aside, ec);
  logs::write_entry(logs::Level::Warn, logs::kServiceSource, "gateway",
                    "the gateway's settings " + p.string() + " do not read (" + s.error().message +
                        "); they were set aside as " + aside.string() + " and the defaults hold");
  return Settings{};
}

json::Value settings_value(const Settings& s) { return json::to_value(s); }

std::string write_settings_json(const Settings& s) { return json::write_pretty(settings_value(s)); }

std::optional<std::string> check_address(std::string_view address, std::string* refusal) {
  std::string_view t = text::trim(address);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  auto refuse = [&](std::string sentence) -> std::optional<std::string> {
    if (refusal) *refusal = std::move(sentence);
    return std::nullopt;
  };
  std::size_t scheme = 0;
  if (t.starts_with("http://")) scheme = 7;
  else if (t.starts_with("https://")) scheme = 8;
  if (scheme == 0 || t.size() == scheme) return refuse("an address starts with http:// or https://");
  const std::string_view rest = t.substr(scheme);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos || t.find_first_of("?#") != std::string_view::npos ||
      has_control_or_space(t))
    return refuse("'" + std::string(t) + "' is not an address of a server (http://host:port, no credentials, no query)");
  return std::string(t);
}

std::optional<std::string> save_settings(const Settings& s) {
  for (const auto& [id, address] : s.upstreams) {
    const GatewayPreset* p = find_preset(id);
    if (!p) return "no preset '" + id + "'";
    if (!p->local) return std::string(p->label) + " is not a server on this machine: its address is fixed";
    std::string why;
    if (!check_address(address, &why)) return why;
  }
  if (s.port && (*s.port < 1024 || (*s.port >= 7420 && *s.port <= 7422)))
    return "port " + std::to_string(*s.port) +
           " cannot be the gateway's (1024 or more, and never Rez's own 7420 to 7422)";
  const fs::path p = settings_path();
  if (auto ec = paths::create_private_dirs(p.parent_path()))
    return "create " + p.parent_path().string() + ": " + ec.message();
  std::string text = write_settings_json(s);
  text.push_back('\n');
  if (auto w = paths::write_atomic(p, text, 0600); !w) return w.error().message;
  return std::nullopt;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

std::uint16_t port() {
  if (auto v = env::raw("REZ_GATEWAY_PORT"))
    if (auto n = port_number(*v)) return *n;
  if (auto p = load_settings().port) return *p;
  return kDefaultPort;
}

std::optional<HostPort> address_host_port(std::string_view address) {
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  std::string_view authority = address.substr(0, address.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (port.empty()) return HostPort{host, port};
  if (port.size() < 2 || port.size() > 6 || port[0] != ':' ||
      !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return HostPort{host, port.substr(1)};
}

bool loopback_address(std::string_view address) {
  const auto hp = address_host_port(address);
  if (!hp) return false;
  const std::string_view host = hp->host;
  if (host == "[::1]" || (host.size() == 9 && std::equal(host.begin(), host.end(), "localhost", [](char a, char b) {
                            return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                          })))
    return true;
  // Four decimal parts, each 0 to 255, the first 127.
  int parts = 0;
  unsigned first = 0;
  for (std::string_view rest = host;; ++parts) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    unsigned n = 0;
    for (char c : part) n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 255) return false;
    if (parts == 0) first = n;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 3 && first == 127;
}

namespace {
// A keyed preset sent over plain http to a host off this machine: one
// warning a preset a process, naming the setting.
void warn_plain_http_gateway(const GatewayPreset& p, const std::string& name, const std::string& address) {
  if (p.provider.empty() || !address.starts_with("http://")) return;
  if (loopback_address(address)) return;
  std::string_view host = std::string_view(address).substr(7);
  host = host.substr(0, host.find_first_of("/?#"));
  static std::mutex m;
  static std::set<std::string, std::less<>> warned;
  std::lock_guard lk(m);
  if (!warned.emplace(p.id).second) return;
  logs::write_entry(logs::Level::Warn, logs::kServiceSource, "gateway",
                    name + " sends " + std::string(p.label) + " calls over plain http to " + std::string(host) +
                        ", off this machine: the key would travel unencrypted");
}
}  // namespace

std::string upstream_of(const GatewayPreset& p) {
  const std::string name = "REZ_GATEWAY_UPSTREAM_" + text::ascii_upper(p.id);
  if (auto v = env_nonempty_gateway(name.c_str())) {
    std::string s = *v;
    while (!s.empty() && s.back() == '/') s.pop_back();
    warn_plain_http_gateway(p, name, s);
    return s;
  }
  if (p.local) {
    const Settings s = load_settings();
    if (auto it = s.upstreams.find(std::string(p.id)); it != s.upstreams.end())
      if (auto checked = check_address(it->second)) return *checked;
  }
  return std::string(p.default_upstream);
}

std::optional<std::pair<const GatewayPreset*, std::string>> route_request_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
      {"/v1/messages", "anthropic"}, {"/v1/chat/completions", "openai"}, {"/v1/responses", "openai"}};
  for (const auto& [route, id] : kFixed)
    if (path == route || (path.starts_with(route) && path.size() > route.size() && path[route.size()] == '/'))
      return std::pair{find_preset(id), std::string(path)};
  std::string_view t = path;
  while (t.starts_with('/')) t.remove_prefix(1);
  const auto slash = t.find('/');
  const std::string_view id = t.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view{} : t.substr(slash + 1);
  const GatewayPreset* p = find_preset(id);
  if (!p) return std::nullopt;
  if (rest.find_first_of("%\\") != std::string_view::npos) return std::nullopt;
  for (std::size_t at = 0; at <= rest.size();) {
    const auto end = std::min(rest.find('/', at), rest.size());
    const std::string_view seg = rest.substr(at, end - at);
    if (seg == "." || seg == "..") return std::nullopt;
    at = end + 1;
  }
  return std::pair{p, "/" + std::string(rest)};
}

std::optional<std::string> listening_address() {
  std::shared_lock lk(address_lock());
  return address_slot();
}

namespace {
class BuiltinRoute final : public acp_gateway::InstalledRoute {
 public:
  std::string name() const override { return "builtin"; }
  std::optional<acp_gateway::RouteEndpoint> endpoint(std::string_view provider) const override {
    return builtin_route::endpoint(provider);
  }
  std::string status() const override { return builtin_route::status(); }
};
}  // namespace

void set_listening_address(std::optional<std::string> address) {
  const bool listening = address.has_value();
  {
    std::unique_lock lk(address_lock());
    address_slot() = std::move(address);
  }
  static const auto route = std::make_shared<const BuiltinRoute>();
  acp_gateway::set_builtin_route(listening ? route : nullptr);
}

std::string base_url(std::string_view address, const GatewayPreset& p) {
  return "http://" + std::string(address) + "/" + std::string(p.id) + std::string(p.base_suffix);
}

namespace {
std::function<std::string()>& active_source() {
  static std::function<std::string()> f;
  return f;
}
}  // namespace

void set_active_gateway_source(std::function<std::string()> source) { active_source() = std::move(source); }

std::string active_gateway() {
  if (const auto& f = active_source()) return f();
  auto doc = json_file::load_object_or_default(config::json_file_path("providers.json"));
  if (doc)
    if (const json::Value* active = doc->find("active"); active && active->is_object())
      if (const json::Value* v = active->as_object().find("ai_gateway"))
        if (const std::string* id = v->get_string()) return *id;
  return "direct";
}

namespace {
std::function<std::string(std::string_view)>& key_state_source() {
  static std::function<std::string(std::string_view)> f;
  return f;
}
}  // namespace

void set_key_states(std::function<std::string(std::string_view)> source) { key_state_source() = std::move(source); }

std::string key_state(std::string_view provider) {
  if (const auto& f = key_state_source()) return f(provider);
  const std::string_view name = key_name_of(provider);
  if (name.empty()) return "missing";
  auto v = secrets_json::lookup(name);
  if (!v) return "missing";
  return text::trim(*v) == "placeholder" ? "placeholder" : "set";
}

json::Value status_json() {
  const auto address = listening_address();
  const Settings settings = load_settings();
  json::Object counts;
  for (const auto& r : tokens::list()) {
    const json::Value* n = counts.find(r.kind);
    std::uint64_t was = 0;
    if (n) (void)n->get_u64(was);
    counts.set(r.kind, json::Value(static_cast<unsigned long long>(was + 1)));
  }
  const std::string active = active_gateway();
  json::Array views;
  for (const auto& p : kPresets) {
    json::Object v;
    v.push_back("id", std::string(p.id));
    v.push_back("label", std::string(p.label));
    v.push_back("local", p.local);
    v.push_back("auth", std::string(auth_word(p.auth)));
    v.push_back("keyState", p.provider.empty() ? json::Value(nullptr) : json::Value(key_state(p.provider)));
    v.push_back("vault", p.provider.empty() ? json::Value(nullptr) : json::Value("acp/" + std::string(p.provider)));
    v.push_back("baseUrl", address ? json::Value(base_url(*address, p)) : json::Value(nullptr));
    v.push_back("upstream", upstream_of(p));
    views.push_back(json::Value(std::move(v)));
  }
  json::Object o;
  o.push_back("listening", address.has_value());
  o.push_back("address", address ? json::Value("http://" + *address) : json::Value(nullptr));
  o.push_back("active", active == "builtin");
  o.push_back("activeGateway", active);
  o.push_back("settings", settings_value(settings));
  o.push_back("presets", json::Value(std::move(views)));
  o.push_back("tokens", json::Value(std::move(counts)));
  return json::Value(std::move(o));
}

SeatGatewayEnv seat_env(std::string_view agent, const std::optional<std::string>& project,
                        const std::function<bool(std::string_view)>& live_seat) {
  SeatGatewayEnv out;
  if (!load_settings().terminals) return out;
  const auto address = listening_address();
  if (!address || active_gateway() != "builtin") {
    out.notes.emplace_back(
        "agent CLIs are set to run through Rez's gateway, but it is not the active AI gateway (Settings > Providers) "
        "or not listening: this one keeps its own sign-in");
    return out;
  }
  if (live_seat && live_seat(agent)) return out;
  (void)tokens::revoke(agent);
  static constexpr std::array<std::array<std::string_view, 3>, 3> kFamilies = {{
      {"anthropic", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY"},
      {"openai", "OPENAI_BASE_URL", "OPENAI_API_KEY"},
      {"google", "GOOGLE_GEMINI_BASE_URL", "GEMINI_API_KEY"},
  }};
  for (const auto& [provider, base_var, key_var] : kFamilies) {
    if (key_state(provider) != "set") continue;
    const GatewayPreset* p = preset_for_provider(provider);
    if (!p) continue;
    tokens::IssueSpec spec;
    spec.subject = std::string(agent);
    spec.provider = std::string(p->id);
    spec.adapter = first_adapter(provider);
    spec.session = std::string(agent);
    spec.project = project;
    spec.kind = "seat";
    spec.lifetime = tokens::kSeatLifetime;
    auto [text, record] = tokens::mint(spec);
    out.env.emplace_back(std::string(base_var), base_url(*address, *p));
    out.env.emplace_back(std::string(key_var), std::move(text));
    gateway_info("token " + record.id + " issued to agent '" + std::string(agent) + "' for " + std::string(provider));
  }
  return out;
}

std::string acp_token(std::string_view provider, const AcpOptions& options) {
  const std::string subject =
      options.session && !options.session->empty() ? *options.session : "acp-" + std::string(provider);
  (void)tokens::revoke(subject);
  const GatewayPreset* p = preset_for_provider(provider);
  tokens::IssueSpec spec;
  spec.subject = subject;
  spec.provider = p ? std::string(p->id) : std::string(provider);
  spec.adapter = options.adapter ? options.adapter : first_adapter(provider);
  spec.session = options.session;
  spec.project = options.project;
  spec.orchestration = options.orchestration;
  spec.node = options.node;
  spec.kind = "acp";
  spec.lifetime = tokens::kAcpLifetime;
  auto [text, record] = tokens::mint(spec);
  gateway_info("token " + record.id + " issued to ACP session " + subject + " for " + spec.provider);
  return text;
}

std::optional<json::Value> acp_route(std::string_view provider, const AcpOptions& options) {
  const auto address = listening_address();
  const GatewayPreset* p = preset_for_provider(provider);
  if (!address || !p || active_gateway() != "builtin") return std::nullopt;
  json::Object o;
  o.push_back("provider", std::string(provider));
  o.push_back("gateway", "builtin");
  o.push_back("label", "Rez's gateway on " + *address);
  o.push_back("baseUrl", base_url(*address, *p));
  o.push_back("headers", json::Value(json::Object{}));
  o.push_back("key", options.service ? tokens::service_token() : acp_token(provider, options));
  o.push_back("placeholder", false);
  return json::Value(std::move(o));
}

const json::Record<GatewayCall>& GatewayCall::json_record() {
  using C = GatewayCall;
  static const auto r = json::record<C>(
      "GatewayCall", json::field("id", &C::id), json::field("at", &C::at), json::field("token", &C::token),
      json::field("subject", &C::subject), json::field("kind", &C::kind), json::field("provider", &C::provider),
      json::field("method", &C::method), json::field("path", &C::path), json::field("status", &C::status),
      json::field("ms", &C::ms), json::field("stream", &C::stream), json::field("model", &C::model),
      json::field("input", &C::input), json::field("output", &C::output), json::field("cacheRead", &C::cacheRead),
      json::field("cacheWrite", &C::cacheWrite), json::field("costUsd", &C::costUsd),
      json::field("metered", &C::metered), json::field("error", &C::error), json::field("bytes", &C::bytes));
  return r;
}

namespace {
struct CallLog {
  std::mutex m;
  std::deque<GatewayCall> calls;  // oldest first
};
CallLog& call_log() {
  static CallLog l;
  return l;
}
}  // namespace

std::string new_request_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "gwr_";
  std::uint64_t bits = rng();
  for (int i = 0; i < 12; ++i, bits >>= 4) id.push_back(kHex[bits & 15]);
  return id;
}

void log_call(GatewayCall call) {
  auto& l = call_log();
  std::lock_guard lk(l.m);
  l.calls.push_back(std::move(call));
  while (l.calls.size() > kCallLogSize) l.calls.pop_front();
}

std::vector<GatewayCall> recent_requests(std::size_t n) {
  auto& l = call_log();
  std::lock_guard lk(l.m);
  std::vector<GatewayCall> out;
  for (auto it = l.calls.rbegin(); it != l.calls.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

std::uint64_t revoke_tokens_of(std::string_view subject) {
  const std::uint64_t n = tokens::revoke(subject);
  if (n > 0)
    gateway_info(std::to_string(n) + " gateway token(s) of '" + std::string(subject) + "' revoked");
  return n;
}

}  // namespace rez::ai_gateway

namespace rez::ai_gateway::builtin_route {

std::optional<acp_gateway::RouteEndpoint> endpoint(std::string_view provider) {
  const auto address = listening_address();
  if (!address) return std::nullopt;
  const GatewayPreset* p = preset_for_provider(provider);
  if (!p) return std::nullopt;
  return acp_gateway::RouteEndpoint{"REZ's gateway on " + *address, base_url(*address, *p), "builtin"};
}

std::string status() {
  const auto address = listening_address();
  if (!address) return std::string(acp_gateway::kNotListening);
  return "listening on " + *address + " (loopback only)";
}

}  // namespace rez::ai_gateway::builtin_route
