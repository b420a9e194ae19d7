/*
 * Decides which implementation serves each kind of provider and describes them all as JSON for a
 * settings view. The tables hold the fixed facts; compute_facts finds out what is set up on this
 * machine, and read_choices loads the user's picks from providers.json. resolve combines the two:
 * a pick wins if it can be used, otherwise the facts decide. Views and load_registry read both
 * through caches that are two seconds old at most, while set_active reads the file itself before
 * it rewrites it.
 */
#include "providers/providers/registry.hpp"

#include <chrono>
#include <mutex>

#include "ai/acp_gateway/keys.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "ai/ai_service/client.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare/cloudflare.hpp"

namespace rez::providers {

namespace {

using Clock = std::chrono::steady_clock;
// Long enough that one page load does not repeat the key and file lookups for each kind, short
// enough that a change made elsewhere soon shows.
constexpr auto kCacheAge = std::chrono::seconds(2);

struct KindRow {
  std::string_view name, label, summary;
};
// Read by index through index_of, so the rows must stand in the order of the ProviderKind values.
// A new kind needs its row at the matching place and a larger array size; otherwise names shift to
// the wrong kind or the read runs past the end.
constexpr std::array<KindRow, 8> kKindRows = {{
    {"ai_gateway", "AI gateway",
     "Where the model calls of agents and the AI section go: straight to a provider on your key, through REZ's own "
     "gateway, or through Cloudflare AI Gateway."},
    {"tunnel", "Tunnels", "How a preview or a dev server gets a link someone else can open."},
    {"edge_proxy", "Edge proxy", "How REZ's own APIs and yours are exposed to other machines."},
    {"webhook_inbox", "Webhook inbox", "Where a webhook sent to REZ is caught, shown and replayed."},
    {"mcp_from_api", "MCP from APIs", "Turning an API (an OpenAPI file) into an MCP server for agents."},
    {"dev_portal", "Developer portal", "A generated page of your APIs, MCP servers and keys."},
    {"object_store", "Storage and deploy targets",
     "Where files and deployments live: local folders and this machine, or Cloudflare R2, Workers and Pages."},
    {"identity", "Identity", "Who REZ says you are: a local profile that needs no account, or your mossgate account."},
}};

// The ids in this and the following tables are stored in providers.json and compared as text in
// resolve and health. Renaming one makes a saved pick unknown, and the kind falls back to its
// automatic choice without an error.
constexpr Implementation kAiGateway[] = {
    {"direct", "None: straight to the provider", "the provider's own prices, on your key", true, "",
     "Agents and side calls reach Anthropic, OpenAI or Google directly with the key in your vault. No metering beyond "
     "what REZ books from the agent's own usage."},
    {"builtin", "REZ's gateway", "free (runs in REZ); the provider's prices", true, "",
     "A loopback gateway in REZ with a token per agent, so no agent holds a provider key; every request metered with "
     "its purpose, capped and logged. Anthropic, OpenAI, Google, OpenRouter, Groq, Ollama and LM Studio."},
    {"cloudflare", "Cloudflare AI Gateway and the hosted AI section", "your Cloudflare plan; the provider's prices",
     false, "",
     "The AI section (chat, page agents, tenants) runs on the mossgate service, and ACP calls go through "
     "mossgate-gateway on Cloudflare AI Gateway."},
};
// The fifth column is the item, printed in brackets by health and set_active when the row is
// planned, and empty for rows that have none.
constexpr Implementation kTunnel[] = {
    {"local", "Local only", "free", true, "",
     "No public link: a preview stays on this machine. To share an app, use Tailscale, a quick tunnel or a domain of "
     "your own."},
    {"quick-tunnel", "cloudflared quick tunnel", "free; no account", true, "50.75-T20",
     "A temporary public address, behind REZ's preview gate."},
    {"ssh", "SSH tunnel", "free; a host you reach", true, "50.75-T21",
     "ssh -R to a host you control or a no-account service."},
    {"tailscale", "Tailscale Funnel and Serve", "your Tailscale plan", false, "50.75-T22",
     "Your tailnet, or the world through Funnel."},
    {"relay", "Self-hosted relay (Pangolin or frp)", "a server you rent", false, "50.75-T23",
     "Stable preview names for your apps and dev servers, through a relay on a server of yours."},
    {"cloudflare-named", "Cloudflare named tunnel", "your Cloudflare plan", false, "50.75-T24",
     "A tunnel on your own domain, made and removed through the Cloudflare API."},
};
constexpr Implementation kEdgeProxy[] = {
    {"local", "Loopback only", "free", true, "", "REZ's own listener answers on this machine and nothing else."},
    {"routes", "Route registry", "free", true, "50.75-T34",
     "Expose a local API through kivd, with a token or key and a rate limit."},
    {"caddy", "Caddy edge (on a managed machine)", "free", false, "50.75-T41",
     "The edge proxy a managed machine already runs, configured from the same registry."},
};
constexpr Implementation kWebhookInbox[] = {
    {"inbox", "REZ's webhook inbox", "free", true, "50.75-T28",
     "Catch any method, show headers and body, replay to a URL, an automation or a localhost port."},
    {"relay", "A public relay", "free or your plan", false, "50.75-T32",
     "A public address for an endpoint, forwarded to a local port."},
};
constexpr Implementation kMcpFromApi[] = {
    {"openapi", "OpenAPI to MCP", "free", true, "50.75-T36",
     "One tool per operation, auth from the vault, an allow-list per tool."},
};
constexpr Implementation kDevPortal[] = {
    {"artifact", "Generated portal page", "free", true, "50.75-T39",
     "A page of APIs, MCP servers and keys made from the registry."},
};
constexpr Implementation kObjectStore[] = {
    {"local", "Local folders and this machine", "free", true, "",
     "The file-first project store on this machine, and the machine's own app runtime as a deploy target."},
    {"cloudflare", "Cloudflare R2, Workers and Pages", "your Cloudflare plan", false, "",
     "Buckets, Workers and Pages of your account: browsed in Settings, deployed to, and read for the running "
     "version."},
};

// The mossgate-account row's summary names the identity service's host, a
// setting.
const Implementation* identity_rows() {
  // Static and declared before the rows, since the second row is built from it. The host is read
  // once, on the first call, so a later change of the variable has no effect in a running process.
  static const std::string summary = [] {
    std::string host = env::given("REZ_IDENTITY_HOST").value_or("id.mossgate.dev");
    return "One account for REZ, the builder and every mossgate app, at " + host + ". Sign-in is optional.";
  }();
  // implementations passes the length of this array as a literal 2, so a row added here stays
  // invisible until that number changes too.
  static const Implementation rows[] = {
      {"local", "Local profile", "free", true, "",
       "No sign-in. Projects, terminals, agents and the vault work on this machine; an account is something you add "
       "later."},
      {"mossgate-account", "mossgate account", "free", false, "", summary},
  };
  return rows;
}

std::size_t index_of(ProviderKind k) { return static_cast<std::size_t>(k); }

// One remembered value with the time it was computed. The lock guards both, and an empty value
// means that nothing has been computed yet or that the cache was reset.
template <typename T>
struct Cached {
  std::mutex lock;
  std::optional<std::pair<Clock::time_point, T>> value;
};

// A function-local static, so the cache is built on first use and does not depend on the order in
// which globals are initialised.
Cached<ProviderFacts>& facts_cache() {
  static Cached<ProviderFacts> c;
  return c;
}
Cached<Choices>& choices_cache() {
  static Cached<Choices> c;
  return c;
}

// Returns the remembered value while it is younger than kCacheAge and otherwise computes a new
// one. For example, a value stored at second 10 still answers at 11.9 but not at 12. The result is
// a copy, so a caller keeps a steady snapshot even if another thread replaces the value.
template <typename T, typename F>
T cached(Cached<T>& c, F compute) {
  {
    std::lock_guard lk(c.lock);
    if (c.value && Clock::now() - c.value->first < kCacheAge) return c.value->second;
  }
  T fresh = compute();  // outside the lock: two stale readers may both compute
  std::lock_guard lk(c.lock);
  // Stamped after the computation, so a slow compute does not use up the lifetime of its own
  // result.
  c.value.emplace(Clock::now(), fresh);
  return fresh;
}

// Holds the callback that registry_view asks about refused sign-ins. It starts out empty, and
// calling an empty std::function throws, so it is tested before use. The slot has no lock, so it
// has to be set before other threads can build a view.
std::function<std::optional<SessionRefusal>()>& refusal_source() {
  static std::function<std::optional<SessionRefusal>()> f;
  return f;
}

std::filesystem::path choices_file() { return config::json_file_path("providers.json"); }

// The document's `active` as a map of texts; none when the file is missing,
// unreadable, not a JSON object or its `active` is not a map of texts.
std::optional<Choices> active_of(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Choices out;
  // A document without the key is valid and means that nothing was chosen, which is different from
  // one whose "active" has the wrong type.
  const json::Value* active = doc->as_object().find("active");
  if (!active) return out;
  if (!active->is_object()) return std::nullopt;
  for (const auto& [k, v] : active->as_object()) {
    const std::string* id = v.get_string();
    // One value that is not text rejects the whole map: {"tunnel":"ssh","identity":1} gives none,
    // not a map with just the tunnel.
    if (!id) return std::nullopt;
    out.emplace(k, *id);
  }
  return out;
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  auto text = json_file::read_text(p);
  // There are two ways to have no text, a failed read and an empty result inside a successful one.
  // Callers treat both as no file.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// Gives "1 provider key", but "0 provider keys" and "2 provider keys".
std::string plural_keys(unsigned n) { return std::to_string(n) + " provider key" + (n == 1 ? "" : "s"); }

}  // namespace

std::string_view kind_name(ProviderKind k) { return kKindRows[index_of(k)].name; }
std::string_view kind_label(ProviderKind k) { return kKindRows[index_of(k)].label; }
std::string_view kind_summary(ProviderKind k) { return kKindRows[index_of(k)].summary; }

// Accepts the spellings people type: " AI-Gateway " is trimmed, lowered and has its hyphen turned
// into an underscore, so it matches ai_gateway. Labels such as "Edge proxy" do not match, because
// a space inside the text is kept.
std::optional<ProviderKind> parse_kind(std::string_view text) {
  std::string t(text::trim(text));
  for (char& c : t) {
    // Done by hand for A to Z, so the result does not depend on the locale and other bytes pass
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  for (ProviderKind k : kKinds)
    if (kind_name(k) == t) return k;
  return std::nullopt;
}

std::string kind_names() {
  std::string out;
  for (ProviderKind k : kKinds) out += (out.empty() ? "" : ", ") + std::string(kind_name(k));
  return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// kind without a table. The spans refer to static arrays, which is why lookup may return a pointer
// into them.
std::span<const Implementation> implementations(ProviderKind k) {
  switch (k) {
    case ProviderKind::AiGateway: return kAiGateway;
    case ProviderKind::Tunnel: return kTunnel;
    case ProviderKind::EdgeProxy: return kEdgeProxy;
    case ProviderKind::WebhookInbox: return kWebhookInbox;
    case ProviderKind::McpFromApi: return kMcpFromApi;
    case ProviderKind::DevPortal: return kDevPortal;
    case ProviderKind::ObjectStore: return kObjectStore;
    case ProviderKind::Identity: return {identity_rows(), 2};
  }
  // Reached when the value matches no enumerator; the empty span makes lookup find nothing.
  return {};
}

const Implementation* lookup(ProviderKind k, std::string_view id) {
  for (const Implementation& row : implementations(k))
    if (row.id == id) return &row;
  return nullptr;
}

void set_session_refusal_source(std::function<std::optional<SessionRefusal>()> source) {
  refusal_source() = std::move(source);
}

// Gathers the facts without using the cache. They are yes or no answers and one count, so no key
// or token is carried into the views.
ProviderFacts compute_facts() {
  ProviderFacts f;
  // Each of the five adds one when its preset exists and its key state is "set", so the count runs
  // from 0 to 5. Ollama and LM Studio are not in the list, as they need no key.
  for (std::string_view id : {"anthropic", "openai", "google", "openrouter", "groq"})
    if (const auto* preset = acp_gateway::provider_preset(id); preset && acp_gateway::key_state(*preset).state == "set")
      ++f.provider_keys;
  f.cloudflare_credentials = cloudflare::credentials().has_value();
  f.cloudflare_account = cloudflare::setting("CLOUDFLARE_ACCOUNT_ID").has_value();
  f.ai_service_token = ai_service::has_token();
  // A stored token is enough to count as signed in; whether the cloud still accepts it is a
  // separate matter, which registry_view takes from the refusal source.
  f.signed_in = ai_service::signed_in_identity().token.has_value();
  f.gateway_listening = ai_gateway::listening_address().has_value();
  return f;
}

ProviderFacts status_facts() { return cached(facts_cache(), compute_facts); }

Choices read_choices() {
  auto text = read_text(choices_file());
  if (!text) return {};
  // A file that does not parse is treated like one with no picks, so each kind falls back to its
  // automatic choice instead of failing.
  return active_of(*text).value_or(Choices{});
}

Choices choices() { return cached(choices_cache(), read_choices); }

// Pure: the answer depends on the arguments alone, so callers can pass cached or fresh facts. The
// second member of the result tells whether the choice was automatic, which kind_view shows as
// activeFrom.
Resolved resolve(ProviderKind k, const ProviderFacts& facts, const Choices& chosen) {
  // Identity follows the sign-in state, so even an entry written into the file by hand is passed
  // over.
  if (k != ProviderKind::Identity) {
    if (auto it = chosen.find(kind_name(k)); it != chosen.end())
      if (const Implementation* row = lookup(k, it->second); row && !row->planned()) return {it->second, false};
  }
  switch (k) {
    case ProviderKind::AiGateway:
      // Any one of the three is enough, and they are tested before the local gateway: with an
      // account id set and the gateway listening, the answer is "cloudflare", not "builtin".
      if (facts.cloudflare_account || facts.ai_service_token || facts.signed_in) return {"cloudflare", true};
      return {facts.gateway_listening ? "builtin" : "direct", true};
    case ProviderKind::Tunnel:
    case ProviderKind::EdgeProxy: return {"local", true};
    case ProviderKind::WebhookInbox: return {"inbox", true};
    case ProviderKind::McpFromApi: return {"openapi", true};
    case ProviderKind::DevPortal: return {"artifact", true};
    // Goes by the credentials, whereas the AI gateway above goes by the account id, so the two
    // kinds can resolve differently on one machine.
    case ProviderKind::ObjectStore: return {facts.cloudflare_credentials ? "cloudflare" : "local", true};
    case ProviderKind::Identity: return {facts.signed_in ? "mossgate-account" : "local", true};
  }
  return {"", true};
}

std::string load_registry(ProviderKind k) { return resolve(k, status_facts(), choices()).id; }

// Builds the storage client, or returns null when any step fails, so a caller has one thing to
// test. Facts, picks and the credentials source are passed in, which lets it run without reading
// the machine's settings.
std::shared_ptr<const cloudflare::Client> make_cloudflare_storage_backend(
    const ProviderFacts& facts, const Choices& choices,
    const std::function<std::optional<cloudflare::Credentials>()>& credentials) {
  // The cheap tests come first, and credentials is not called unless Cloudflare is the resolved
  // store and an account id is set. Choosing "local" therefore gives null even when a token is
  // present.
  if (resolve(ProviderKind::ObjectStore, facts, choices).id != "cloudflare" || !facts.cloudflare_account) return nullptr;
  auto creds = credentials();
  if (!creds) return nullptr;
  auto client = cloudflare::Client::make(*creds);
  if (!client) return nullptr;
  return std::make_shared<const cloudflare::Client>(std::move(*client));
}

std::shared_ptr<const cloudflare::Client> cloudflare_storage_backend() {
  // Decided on the first call and kept for the life of the process, a null result included.
  // Credentials or picks changed later do not reach this client until a restart. It skips the
  // caches, so the lasting decision rests on fresh values.
  static const std::shared_ptr<const cloudflare::Client> client =
      make_cloudflare_storage_backend(compute_facts(), read_choices(), [] { return cloudflare::credentials(); });
  return client;
}

Health health(ProviderKind k, const Implementation& row, const ProviderFacts& f) {
  // Tested first, so a planned row says so whatever the facts are, and the branches below deal
  // with rows that can be used.
  if (row.planned()) return {"planned", "not built yet (" + std::string(row.item) + ")"};
  if (k == ProviderKind::AiGateway && row.id == "cloudflare") {
    const bool t = f.ai_service_token, a = f.cloudflare_account, s = f.signed_in;
    // The order of these tests carries meaning. With an account and a token or a sign-in, both
    // halves work. Past this test, an account means that neither of the others is there; past the
    // next one, a token or a sign-in means that there is no account. What is left has nothing set.
    if ((t && a) || (a && s))
      return {"ready",
              "gateway mossgate-gateway reachable through your Cloudflare account; the AI section has a token or a "
              "sign-in"};
    if (a)
      return {"ready",
              "gateway mossgate-gateway reachable through your Cloudflare account; the AI section has no token or "
              "sign-in"};
    if (t || s)
      return {"ready", "the hosted AI section is reachable; ACP calls go direct (no Cloudflare account id on this machine)"};
    return {"not_connected", "not connected: add a Cloudflare account in Settings > Cloudflare, or sign in, to use it"};
  }
  if (k == ProviderKind::AiGateway && row.id == "builtin") {
    // Listening alone is not ready: with the gateway up and 0 keys the state is needs_setup, and
    // with 2 keys the detail reads "2 provider keys in the vault".
    if (f.gateway_listening && f.provider_keys > 0)
      return {"ready", "listening on loopback; " + plural_keys(f.provider_keys) + " in the vault, never handed to an agent"};
    if (f.gateway_listening)
      return {"needs_setup",
              "listening on loopback; no provider API key yet: add one in Settings > API keys (Ollama and LM Studio "
              "need none)"};
    return {"needs_setup", "not listening: REZ's log says why (a port in use, or REZ_GATEWAY=off)"};
  }
  if (k == ProviderKind::AiGateway && row.id == "direct") {
    if (f.provider_keys > 0) return {"ready", plural_keys(f.provider_keys) + " in the vault"};
    return {"needs_setup", "no provider API key yet: add one in Settings > API keys"};
  }
  if (k == ProviderKind::ObjectStore && row.id == "cloudflare") {
    if (f.cloudflare_credentials) return {"ready", "a Cloudflare API token and account are set"};
    return {"not_connected", "not connected: add a Cloudflare API token and account id in Settings > Secrets"};
  }
  if (k == ProviderKind::Identity && row.id == "mossgate-account") {
    if (f.signed_in) return {"ready", "signed in"};
    return {"not_connected", "not signed in: optional, nothing needs it until you link a project to the builder or sync"};
  }
  // Rows without a test of their own end here. This says that the part exists, not that anything
  // was contacted.
  return {"ready", "built in"};
}

// The JSON of one row. The caller passes in the id that resolve gave, so this function marks the
// active row but does not choose it.
json::Value implementation_view(ProviderKind k, const Implementation& row, const ProviderFacts& facts,
                                std::string_view active_id) {
  json::Object o;
  o.push_back("id", std::string(row.id));
  o.push_back("label", std::string(row.label));
  o.push_back("builtin", row.builtin);
  // Says whether the row is built at all, while health.state further down says whether it works on
  // this machine. A row can be "ready" here and "not_connected" there.
  o.push_back("status", row.planned() ? "planned" : "ready");
  o.push_back("item", row.planned() ? json::Value(std::string(row.item)) : json::Value(nullptr));
  o.push_back("cost", std::string(row.cost));
  o.push_back("summary", std::string(row.summary));
  Health h = health(k, row, facts);
  json::Object ho;
  ho.push_back("state", std::string(h.state));
  ho.push_back("detail", std::move(h.detail));
  o.push_back("health", json::Value(std::move(ho)));
  o.push_back("active", row.id == active_id);
  // Follows the same planned test as set_active, so the view does not offer a row that would be
  // refused for not being built.
  o.push_back("selectable", !row.planned());
  return json::Value(std::move(o));
}

json::Value kind_view(ProviderKind k, const ProviderFacts& facts, const Choices& chosen) {
  // Resolved once and used for both the kind and its rows, so the active id and the row flagged
  // active agree.
  const Resolved r = resolve(k, facts, chosen);
  json::Object o;
  o.push_back("kind", std::string(kind_name(k)));
  o.push_back("label", std::string(kind_label(k)));
  o.push_back("summary", std::string(kind_summary(k)));
  o.push_back("active", r.id);
  o.push_back("activeFrom", r.automatic ? "auto" : "chosen");
  o.push_back("choosable", k != ProviderKind::Identity);
  json::Array rows;
  for (const Implementation& row : implementations(k)) rows.push_back(implementation_view(k, row, facts, r.id));
  o.push_back("implementations", json::Value(std::move(rows)));
  return json::Value(std::move(o));
}

json::Value registry_view() {
  // Facts and picks are taken once and passed down, so the profile and all the kinds describe the
  // same moment even if a cache expires meanwhile.
  const ProviderFacts facts = status_facts();
  const Choices chosen = choices();
  const bool optional = sign_in_optional();
  json::Object profile;
  profile.push_back("mode", facts.signed_in ? "account" : "local");
  profile.push_back("label", facts.signed_in ? "mossgate account" : "Local profile");
  profile.push_back("signedIn", facts.signed_in);
  profile.push_back("signInOptional", optional);
  std::string says =
      facts.signed_in ? "Signed in to your mossgate account."
      : optional
          ? "Local profile: no sign-in. Everything on this machine works; sign in only when you want a project linked "
            "to the builder or sync."
          : "Local profile: this install asks everyone to sign in (REZ_REQUIRE_SIGN_IN), so the window shows the "
            "sign-in screen until you do.";
  std::optional<SessionRefusal> refused;
  // Asked only when signed in, as a local profile has no sign-in that could be refused.
  if (facts.signed_in && refusal_source()) refused = refusal_source()();
  // A single refusal may be a passing fault, so the text changes from the second in a row. With
  // count 1 the normal sentence stays and sessionRefused is left out, not sent as false.
  if (refused && refused->count >= 2)
    says = "The mossgate cloud refused your saved sign-in (HTTP " + std::to_string(refused->status) + ", " +
           std::to_string(refused->count) +
           " times in a row). Cloud features — the template list, syncing code to Ruz Irazuzaru — are paused, and REZ "
           "tries again by itself every few minutes (at most 15) until a sign-in works; to end it now, in the REZ "
           "window open the account menu and choose Sign out, then Sign in. REZ keeps working locally.";
  profile.push_back("says", std::move(says));
  if (refused && refused->count >= 2) profile.push_back("sessionRefused", true);
  json::Array kinds;
  for (ProviderKind k : kKinds) kinds.push_back(kind_view(k, facts, chosen));
  json::Object o;
  o.push_back("profile", json::Value(std::move(profile)));
  o.push_back("kinds", json::Value(std::move(kinds)));
  return json::Value(std::move(o));
}

// Stores a pick, or with no id removes it so that the kind goes back to its automatic choice.
// Returns none on success and otherwise a sentence to show. An id is checked in full before the
// file is touched, so a refused one changes nothing.
std::optional<std::string> set_active(ProviderKind k, std::optional<std::string_view> id) {
  if (id) {
    if (k == ProviderKind::Identity)
      return std::string(kind_label(k)) + " follows whether you are signed in; sign in or out in Settings > Account";
    const Implementation* row = lookup(k, *id);
    if (!row) {
      std::string ids;
      // Lists the valid ids after the unknown one, as in "it has inbox, relay" for the webhook
      // inbox.
      for (const Implementation& r : implementations(k)) ids += (ids.empty() ? "" : ", ") + std::string(r.id);
      return std::string(kind_label(k)) + " has no implementation '" + std::string(*id) + "'; it has " + ids;
    }
    if (row->planned())
      return std::string(row->label) + " is not built yet (" + std::string(row->item) + "); it cannot be chosen";
  }
  // Read fresh from disk, not from the cache: another writer may have
  // changed the file within the cache's two seconds.
  const std::filesystem::path file = choices_file();
  Choices now;
  if (auto text = read_text(file)) now = active_of(*text).value_or(Choices{});
  // The other kinds' picks stay in the map and are written back with this one. Erasing a kind that
  // has no pick is harmless.
  if (id)
    now[std::string(kind_name(k))] = std::string(*id);
  else
    now.erase(std::string(kind_name(k)));
  {
    std::lock_guard lk(choices_cache().lock);
    choices_cache().value.reset();
  }
  json::Object active;
  for (const auto& [kind, chosen] : now) active.push_back(kind, chosen);
  json::Object doc;
  doc.push_back("active", json::Value(std::move(active)));
  std::error_code ec;
  // The first pick may come before the folder exists. A folder that is already there is not an
  // error.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return "cannot create " + file.parent_path().string() + ": " + ec.message();
  if (auto written = paths::write_atomic(file, json::write_pretty(json::Value(std::move(doc))) + "\n"); !written)
    return written.error().message;
  return std::nullopt;
}

// Either variable alone makes sign-in required, and the comparison is exact: REZ_REQUIRE_SIGN_IN=1
// or REZ_AUTH_OPTIONAL=0 does it, while "true" or "no" does not. With neither set, sign-in is
// optional.
bool sign_in_optional() {
  return env::raw("REZ_REQUIRE_SIGN_IN") != "1" && env::raw("REZ_AUTH_OPTIONAL") != "0";
}

}  // namespace rez::providers
