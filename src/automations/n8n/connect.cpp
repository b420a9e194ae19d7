/*
 * Joins this program to an n8n server: it reaches or starts n8n, signs in as its owner or creates
 * one, obtains an API key, an MCP token and a narrower key for agents, and registers n8n's MCP
 * server in the catalogue. connect() takes these steps in order under one mutex, notes its
 * progress as ConnectSteps and, once n8n is reached, ends through its tail lambda, which registers
 * the server and builds the report. status() tests the stored credentials against n8n again and
 * forms part of that report. The engine and the catalogue are reached through hooks that have to
 * be set beforehand. startup_register() does the registration alone, from credentials already
 * held.
 */
#include "automations/n8n/connect.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "automations/n8n/secrets.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"

namespace rez::n8n {

namespace {

// Guards g_engine and g_catalogue. Readers take a copy under it and call the hooks after letting
// go, so a slow hook holds up nobody and may itself set hooks without a deadlock.
std::mutex g_hooks_mu;
EngineHooks g_engine;
McpCatalogue g_catalogue;

// Held for the whole of connect(), waiting included, so two calls cannot both create an owner or
// mint keys. The second one starts once the first has stored its results.
std::mutex g_connect_mu;

// Holds one answer, for the base asked last; a question about another base misses and then
// replaces it.
struct VersionCache {
  std::string base;
  std::string version;  // empty after a failed read
  std::chrono::steady_clock::time_point at;
  bool filled = false;
};
// Held for the lookup and again for the store, but not during the sign-in between them. Two
// callers may therefore both ask n8n, and the later store stands.
std::mutex g_version_mu;
VersionCache g_version;

EngineHooks engine_hooks() {
  std::lock_guard lk(g_hooks_mu);
  return g_engine;
}
McpCatalogue catalogue() {
  std::lock_guard lk(g_hooks_mu);
  return g_catalogue;
}


// A name without an entry becomes a JSON null, so the field stays present in the document.
json::Value nullable(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? json::Value() : json::Value(it->second);
}

// Reading the version takes a full owner sign-in, so the answer is cached: ten minutes for a
// version, five for a failed read. After a failure at second 0, calls up to second 299 return null
// without asking n8n, and a call at second 300 tries again.
json::Value version_of(const std::string& base, const N8nSecrets& secrets) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(g_version_mu);
    if (g_version.filled && g_version.base == base) {
      if (!g_version.version.empty() && now - g_version.at < std::chrono::seconds(600)) return g_version.version;
      if (g_version.version.empty() && now - g_version.at < std::chrono::seconds(300)) return nullptr;
    }
  }
  auto email = secrets.get("owner_email");
  auto password = secrets.get("owner_password");
  // Leaves before the cache is written, so credentials saved later take effect on the next call
  // and not after a five-minute wait.
  if (!email || !password) return nullptr;
  std::string version;
  if (auto session = owner_sign_in(base, *email, *password)) {
    // A refused sign-in, a failed request and a versionCli that is missing or not a string all
    // leave version empty, which is stored below as a failed read.
    if (auto settings = owner_request(*session, "GET", "/rest/settings"))
      if (const auto* v = settings->find("versionCli"); v && v->is_string()) version = v->as_string();
  }
  std::lock_guard lk(g_version_mu);
  g_version = VersionCache{base, version, now, true};
  return version.empty() ? json::Value() : json::Value(version);
}

}  // namespace

void set_engine_hooks(EngineHooks hooks) {
  std::lock_guard lk(g_hooks_mu);
  g_engine = std::move(hooks);
}

// On unless the variable is exactly "0": an unset variable is an empty optional and so differs
// from it, and a word such as "false" leaves it on too.
bool managed() { return env::text("REZ_N8N_MANAGED") != std::optional<std::string>("0"); }

std::filesystem::path home() {
  // An empty variable counts as unset and gives the default folder below the home directory.
  if (auto h = env::text("REZ_N8N_HOME"); h && !h->empty()) return *h;
  return paths::home_dir() / ".local/share/rez-n8n";
}

// A missing hook is an ordinary failure here, whose text connect() passes on as its error. The two
// queries below answer false instead.
Status start_managed() {
  auto h = engine_hooks();
  if (!h.start_managed) return fail("the managed n8n engine is not part of this program");
  return h.start_managed();
}

bool cli_present() {
  auto h = engine_hooks();
  return h.cli_present && h.cli_present();
}

bool owned_by_this_process() {
  auto h = engine_hooks();
  return h.owned_by_this_process && h.owned_by_this_process();
}

void set_mcp_catalogue(McpCatalogue c) {
  std::lock_guard lk(g_hooks_mu);
  g_catalogue = std::move(c);
}

// The value is literal text: nothing in this code expands the placeholder, so the catalogue holds
// a reference to N8N_MCP_TOKEN and not the token. The same text is compared in
// register_mcp_server, so changing it makes existing entries count as out of date.
std::map<std::string, std::string> mcp_server_headers() { return {{"Authorization", "Bearer ${N8N_MCP_TOKEN:-}"}}; }

// Goes by the id alone: an entry named n8n in another catalogue, or one with another address,
// counts as registered as well.
bool mcp_server_registered(const std::filesystem::path& projects_root) {
  auto c = catalogue();
  if (!c.load) return false;
  for (const auto& e : c.load(projects_root))
    if (e.id == "n8n") return true;
  return false;
}

// Adds exactly one step on each path, which startup_register relies on when it looks at the last
// one. "kept" means that nothing was written.
void register_mcp_server(const std::filesystem::path& projects_root, const std::string& base,
                         std::vector<ConnectStep>& steps) {
  const std::string url = base + "/mcp-server/http";
  auto c = catalogue();
  if (!c.load || !c.write) {
    steps.push_back({"register", "failed", "the MCP server catalogue is not part of this program"});
    return;
  }
  for (const auto& e : c.load(projects_root)) {
    if (e.id != "n8n") continue;
    // An entry from another catalogue is left as it stands, even if its address differs from this
    // base.
    if (e.catalogue != "data") {
      steps.push_back({"register", "kept",
                       "an MCP server named n8n is already defined in the " + e.catalogue + " catalogue"});
      return;
    }
    if (e.url == url && e.headers == mcp_server_headers()) {
      steps.push_back({"register", "kept", "the n8n MCP server points at " + url});
      return;
    }
    // The program's own entry exists but its address or headers are out of date, for example after
    // the port changed, so it is written again under the same id.
    break;
  }
  McpEntry entry{"n8n", "data", url, mcp_server_headers()};
  if (auto written = c.write(projects_root, entry); !written) {
    steps.push_back({"register", "failed", written.error().message});
    return;
  }
  steps.push_back({"register", "done", "registered the n8n MCP server at " + url});
}

// Works from stored credentials without testing them against n8n, so it does not depend on n8n
// being up. Both the API key and the token must be held; otherwise nothing is registered.
void startup_register(const std::filesystem::path& projects_root) {
  const N8nSecrets& secrets = vault_secrets();
  // Has to come before base_url(), which would otherwise give an address that ignores the one in
  // the vault.
  load_url_from_vault(secrets);
  if (secrets.get("api_key") && secrets.get("mcp_token")) {
    std::vector<ConnectStep> steps;
    register_mcp_server(projects_root, base_url(), steps);
    // An entry that was already right is passed over in silence; a new registration and a failed
    // one are both logged.
    if (!steps.empty() && steps.back().state != "kept")
      logs::info_with_details("n8n", "startup: " + (steps.back().detail.empty() ? std::string("registered") : steps.back().detail));
  }
  (void)child_env(secrets);
}

// Tests what is stored against n8n and describes the outcome without changing credentials or the
// catalogue. The checks build on one another: no key is tried while n8n is unreachable, and the
// MCP token is tried only once the API key works. A false in these variables can thus mean "not
// tested", which the document shows as null.
json::Value status(const std::filesystem::path& projects_root, const N8nSecrets& secrets) {
  const std::string base = base_url();
  const bool reachable = health();
  const auto ids = secrets.entry_ids();
  const auto api = secrets.get("api_key");
  const bool api_valid = reachable && api && check_api_key(base, *api) == N8nKeyCheck::Works;
  const auto token = secrets.get("mcp_token");
  const bool token_valid = api_valid && token && check_mcp_token(base, *token) == N8nKeyCheck::Works;
  const auto agent = secrets.get("agent_api_key");
  const bool agent_valid = reachable && agent && check_api_key(base, *agent) == N8nKeyCheck::Works;
  const bool sign_in_stored = ids.contains("owner_email") && ids.contains("owner_password");
  // Has three states: empty when n8n is unreachable or the question failed. Both owner == false
  // and owner == true are then untrue, so an unknown owner is taken for neither.
  std::optional<bool> owner;
  if (reachable)
    if (auto o = owner_is_set_up(base)) owner = *o;
  const bool registered = mcp_server_registered(projects_root);
  const bool connected = api_valid && token_valid && registered;
  // Tells whether a connect() could get further without the user; the first rule that fits
  // decides. A missing registration needs no sign-in. A local n8n without an owner needs none
  // either, because connect() creates the owner itself. In the remaining cases a stored sign-in is
  // required: with an owner set up, the API key refused and no email stored, the answer is false.
  bool can_connect = false;
  if (!reachable)
    can_connect = false;
  else if (agent_valid && connected)
    can_connect = false;
  else if (api_valid && token_valid && !registered)
    can_connect = true;
  else if (owner == false && is_local_url(base))
    can_connect = true;
  else
    can_connect = sign_in_stored;
  // Stays false while the API key and the token both work, even without a stored sign-in, since
  // these two already serve.
  const bool needs_sign_in = reachable && owner == true && !sign_in_stored && !(api_valid && token_valid);
  // An override from the environment counts as stored, so this can be true while mcpTokenEntryId
  // is null.
  const bool token_stored = ids.contains("mcp_token") || env_override("mcp_token").has_value();
  // Null stands for "not checked", which keeps an unreachable n8n from looking like one that
  // refused the key.
  auto valid_or_null = [&](bool v) { return reachable ? json::Value(v) : json::Value(); };

  json::Object doc;
  doc.push_back("reachable", reachable);
  doc.push_back("base", base);
  doc.push_back("managed", managed());
  // An n8n run elsewhere counts as installed, because this program would not start it in that
  // case.
  doc.push_back("installed", managed() ? cli_present() : true);
  doc.push_back("version", reachable ? version_of(base, secrets) : json::Value());
  doc.push_back("ownerSetUp", owner ? json::Value(*owner) : json::Value());
  doc.push_back("connected", connected);
  doc.push_back("apiKey", json::Object{{"stored", api.has_value()}, {"valid", valid_or_null(api_valid)}});
  doc.push_back("agentKey", json::Object{{"stored", agent.has_value()}, {"valid", valid_or_null(agent_valid)}});
  // Here null depends on the API key and not on reachability, since the token is tried only after
  // that key works.
  doc.push_back("mcp", json::Object{{"tokenStored", token_stored},
                                    {"valid", api_valid ? json::Value(token_valid) : json::Value()},
                                    {"registered", registered},
                                    {"id", "n8n"},
                                    {"endpoint", base + "/mcp-server/http"}});
  doc.push_back("canConnect", can_connect);
  doc.push_back("needsSignIn", needs_sign_in);
  json::Object sign_in;
  sign_in.push_back("url", base);
  if (ids.contains("owner_email")) {
    auto email = secrets.get("owner_email");
    sign_in.push_back("email", email ? json::Value(*email) : json::Value());
  } else {
    sign_in.push_back("email", nullptr);
  }
  // These are the ids of vault entries, not their contents; the email above is the one stored
  // value put into the document.
  sign_in.push_back("emailEntryId", nullable(ids, "owner_email"));
  sign_in.push_back("passwordEntryId", nullable(ids, "owner_password"));
  sign_in.push_back("apiKeyEntryId", nullable(ids, "api_key"));
  sign_in.push_back("agentApiKeyEntryId", nullable(ids, "agent_api_key"));
  sign_in.push_back("mcpTokenEntryId", nullable(ids, "mcp_token"));
  sign_in.push_back("encryptionKeyEntryId", nullable(ids, "encryption_key"));
  doc.push_back("signIn", std::move(sign_in));
  return json::Value(std::move(doc));
}

// Draws 28 characters at random and repeats the whole draw until it holds a digit, a capital and a
// small letter. The alphabet leaves out l, I, O, 0 and 1, which are easily mistaken for one
// another.
N8nResult<std::string> owner_password() {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // The bound below is worked out from 57, so a changed alphabet stops the build here until the
  // bound is changed with it.
  static_assert(kAlphabet.size() == 57);
  // 228 = 4 × 57: a byte below it maps evenly onto the alphabet.
  constexpr unsigned kBound = 228;
  for (;;) {
    std::string out;
    while (out.size() < 28) {
      std::array<std::uint8_t, 32> bytes{};
      if (!random::random_bytes(bytes)) return n8n_fail(N8nError::invalid("the system's random source failed"));
      for (auto b : bytes) {
        // 256 is 4 × 57 + 28, so without this the first 28 characters would each come from five
        // byte values and the others from four. Byte 227 gives index 56, the last character; 228
        // to 255 are thrown away, which is why one block of 32 may not fill the password.
        if (b >= kBound) continue;
        out.push_back(kAlphabet[b % kAlphabet.size()]);
        if (out.size() == 28) break;
      }
    }
    bool digit = false, upper = false, lower = false;
    for (char c : out) {
      digit |= c >= '0' && c <= '9';
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
    }
    // A draw that lacks a kind is dropped whole. Putting a character in by hand would make its
    // place or value less random.
    if (digit && upper && lower) return out;
  }
}

// The wish list for the main key. It may name more than a given n8n offers, since mint_api_key
// asks for the offered ones alone.
const std::vector<std::string>& service_scopes() {
  static const std::vector<std::string> scopes = {
      "workflow:create",      "workflow:read",         "workflow:list",         "workflow:update",
      "workflow:delete",      "workflow:activate",     "workflow:deactivate",   "workflow:move",
      "execution:list",       "execution:read",        "execution:delete",      "execution:retry",
      "execution:stop",       "credential:create",     "credential:list",       "credential:update",
      "credential:delete",    "credential:move",       "tag:create",            "tag:list",
      "tag:read",             "tag:update",            "tag:delete",            "variable:list",
      "variable:create",      "variable:update",       "variable:delete",       "project:list",
      "folder:list",          "folder:read",           "folder:create",         "folder:update",
      "folder:delete",        "dataTable:list",        "dataTable:read",        "dataTable:create",
      "dataTable:update",     "dataTable:delete",      "dataTableRow:read",     "dataTableRow:create",
      "dataTableRow:update",  "dataTableRow:delete",   "dataTableRow:upsert",   "dataTableColumn:read",
      "dataTableColumn:create", "dataTableColumn:update", "dataTableColumn:delete"};
  return scopes;
}

// Filters by the end of the name: workflow:delete goes, dataTableRow:upsert stays. A scope added
// to the list above reaches the agents' key as well unless its name ends in ":delete".
std::vector<std::string> agent_scopes() {
  std::vector<std::string> out;
  for (const auto& s : service_scopes())
    if (!s.ends_with(":delete")) out.push_back(s);
  return out;
}

std::string default_owner_email() {
  // A variable holding nothing but white space is treated like an unset one.
  if (auto e = env::text("REZ_N8N_OWNER_EMAIL")) {
    std::string t(text::trim(*e));
    if (!t.empty()) return t;
  }
  return "owner@n8n.rez.local";
}

// Returns an error only while n8n cannot be reached or started. Later failures are steps inside a
// successful result, so callers have to read "connected" and "steps" to learn how it went. start
// allows a managed engine to be launched.
N8nResult<json::Value> connect(const std::filesystem::path& projects_root, const N8nSecrets& secrets, bool start) {
  std::lock_guard whole(g_connect_mu);
  // Drops cached secrets first, so that an address or sign-in saved a moment ago is used; the
  // address is loaded next because base is fixed for the whole run.
  secrets.forget_cached();
  load_url_from_vault(secrets);
  const std::string base = base_url();
  std::vector<ConnectStep> steps;
  // Stays null unless the user has to act. tail() reads it by reference, so it must be set before
  // tail() is called.
  json::Value needs;
  auto step = [&](std::string id, std::string state, std::string detail) {
    steps.push_back({std::move(id), std::move(state), std::move(detail)});
  };

  // Reach.
  if (health()) {
    step("reach", "kept", "n8n answers at " + base);
  } else if (start && managed()) {
    if (auto started = start_managed(); !started) return n8n_fail(N8nError::unreachable(started.error().message));
    step("reach", "done", "started the managed n8n at " + base);
  } else {
    return n8n_fail(N8nError::unreachable("n8n is not answering at " + base +
                                          " — start it (Settings ▸ Services), or set REZ_N8N_URL to where it runs"));
  }

  // The stored credentials, judged once.
  const auto stored = stored_credentials(secrets);
  // The result has four forms: empty when nothing is stored, otherwise Works, Refused or Unknown.
  // The steps below mint or read a new credential for the empty and the Refused form.
  auto judge = [&](const std::optional<std::string>& v, bool token) -> std::optional<N8nKeyCheck> {
    if (!v) return std::nullopt;
    return token ? check_mcp_token(base, *v) : check_api_key(base, *v);
  };
  const auto api = judge(stored.api_key, false);
  const auto agent = judge(stored.agent_api_key, false);
  const auto token = judge(stored.mcp_token, true);
  // Unknown passes as fine: an n8n that answers badly for a moment must not cause good credentials
  // to be replaced.
  auto fine = [](const std::optional<N8nKeyCheck>& c) { return c && *c != N8nKeyCheck::Refused; };

  // The common ending of the paths below. It reads the vault again instead of using the values
  // judged above, because the steps in between may have stored new ones.
  auto tail = [&]() -> json::Value {
    auto url = secrets.get("url");
    // Slashes at the end are ignored in the comparison, so an address that differs in nothing else
    // is not written again.
    if (!url || without_trailing_slashes(*url) != base) (void)secrets.put("url", base);
    // Done only for an engine this process owns, as the config file under home() belongs to that
    // one, and only while the vault has no key, so a stored key is not overwritten. A missing or
    // unreadable file adds no step.
    if (!secrets.get("encryption_key") && managed() && owned_by_this_process()) {
      std::ifstream in(home() / ".n8n" / "config");
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        if (auto cfg = json::parse(ss.str())) {
          if (const auto* k = cfg->find("encryptionKey"); k && k->is_string()) {
            const std::string key(text::trim(k->as_string()));
            if (!key.empty()) {
              if (auto put = secrets.put("encryption_key", key))
                step("encryption-key", "done", "copied the engine's encryption key into the vault (n8n/encryption_key)");
              else
                step("encryption-key", "failed", put.error().message);
            }
          }
        }
      }
    }
    if (secrets.get("mcp_token"))
      register_mcp_server(projects_root, base, steps);
    else
      step("register", "skipped", "not until REZ holds an MCP token");
    const auto now = stored_credentials(secrets);
    // Stricter than fine(): an Unknown answer is enough to keep a credential but not to call the
    // connection made. The agents' key is not part of this verdict.
    const bool connected = now.api_key && check_api_key(base, *now.api_key) == N8nKeyCheck::Works && now.mcp_token &&
                           check_mcp_token(base, *now.mcp_token) == N8nKeyCheck::Works &&
                           mcp_server_registered(projects_root);
    json::Array list;
    for (const auto& s : steps) list.emplace_back(json::Object{{"id", s.id}, {"state", s.state}, {"detail", s.detail}});
    json::Object report;
    report.push_back("connected", connected);
    report.push_back("steps", std::move(list));
    report.push_back("needs", needs);
    // Built after the registration, so the embedded status already shows the new entry.
    report.push_back("status", status(projects_root, secrets));
    return json::Value(std::move(report));
  };

  // One missing or refused credential is enough to go on to the sign-in. Those that are fine are
  // kept in their own steps further down.
  if (fine(api) && fine(agent) && fine(token)) {
    const bool all = *api == N8nKeyCheck::Works && *agent == N8nKeyCheck::Works && *token == N8nKeyCheck::Works;
    step("sign-in", "skipped",
         all ? "the stored API keys and MCP token still work"
             : "n8n did not answer well enough to judge the stored credentials; none is replaced");
    step("api-key", "kept", "stored in the vault (n8n/api_key)");
    step("agent-key", "kept", "stored in the vault (n8n/agent_api_key)");
    step("mcp-token", "kept", "stored in the vault (n8n/mcp_token)");
    return tail();
  }

  // Wait for n8n's REST interface (a fresh engine takes a moment).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  // Waits until the settings path answers 200 with JSON, asking at least once and pausing 400 ms
  // between tries. Running out of the 45 seconds is no error here: the owner question below then
  // fails and is reported as a step.
  for (;;) {
    auto got = send_request("GET", base + "/rest/settings", {}, std::nullopt);
    if (got && got->status == 200 && json::parse(got->body)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }

  const bool local = is_local_url(base);
  auto owner = owner_is_set_up(base);
  std::optional<N8nOwnerSession> session;
  if (!owner) {
    step("sign-in", "failed", owner.error().message);
    return tail();
  }
  if (*owner) {
    step("owner", "kept", "n8n already has an owner");
    if (stored.owner_email && stored.owner_password) {
      auto s = owner_sign_in(base, *stored.owner_email, *stored.owner_password);
      // The stored sign-in is tried once. A refusal ends the run with its step, since the steps
      // that follow need a session.
      if (!s) {
        step("sign-in", "failed", s.error().message);
        return tail();
      }
      step("sign-in", "done", "signed in as " + *stored.owner_email);
      session = std::move(*s);
    } else {
      step("sign-in", "failed",
           "n8n already has an owner and REZ has no sign-in for it. Save it in the vault — service n8n, names "
           "owner_email and owner_password — or save an API key (api_key), the agents' key (agent_api_key) and an MCP "
           "token (mcp_token).");
      needs = "owner-credentials";
      return tail();
    }
  } else if (!local) {
    step("owner", "failed",
         "n8n at " + base +
             " has no owner yet and is not on this machine: REZ will not create the owner account there. Set it up in "
             "n8n, then save its sign-in in the vault (service n8n: owner_email, owner_password).");
    needs = "owner-setup";
    return tail();
  } else {
    // Stored values win over the default email and a new password, so a second try after a
    // half-finished setup uses the same pair.
    const std::string email = stored.owner_email ? *stored.owner_email : default_owner_email();
    std::string password;
    if (stored.owner_password) {
      password = *stored.owner_password;
    } else {
      auto drawn = owner_password();
      if (!drawn) {
        step("sign-in", "failed", drawn.error().message);
        return tail();
      }
      password = std::move(*drawn);
    }
    // Written before n8n is asked, so a failure later never loses them.
    if (auto put = secrets.put("owner_email", email); !put) {
      step("sign-in", "failed", put.error().message);
      return tail();
    }
    if (auto put = secrets.put("owner_password", password); !put) {
      step("sign-in", "failed", put.error().message);
      return tail();
    }
    // The id sent with the setup request goes into the session next to the cookie that request
    // returns, so later requests carry the same pair.
    auto browser = random_hex();
    if (!browser) {
      step("sign-in", "failed", browser.error().message);
      return tail();
    }
    json::Object body{{"email", email}, {"firstName", "Rez"}, {"lastName", "Zevireru"}, {"password", password}};
    auto made = send_request("POST", base + "/rest/owner/setup", {{"browser-id", *browser}}, json::Value(std::move(body)));
    std::optional<std::string> failed;
    // Tested in this order because status and cookie can be read only when an answer came. A
    // redirect counts as a failure too, from status 300 up.
    if (!made)
      failed = made.error().message;
    else if (made->status >= 300)
      failed = failure_message(made->body);
    else if (!made->auth_cookie)
      failed = "n8n created the owner but set no session cookie";
    if (failed) {
      step("sign-in", "failed", *failed);
      return tail();
    }
    step("owner", "done", "created the owner " + email + "; its password is in the vault (n8n/owner_password)");
    // The setup answer's cookie serves as the session, so no separate sign-in is needed. From here
    // on session is set, as the other branches either signed in or returned; the steps below
    // dereference it without a check.
    session = N8nOwnerSession{base, *made->auth_cookie, *browser};
  }

  // API key.
  if (api == N8nKeyCheck::Works) {
    step("api-key", "kept", "stored in the vault (n8n/api_key)");
  } else if (api == N8nKeyCheck::Unknown) {
    step("api-key", "kept", "n8n did not answer the stored key properly; it is not replaced on that");
  } else if (auto minted = mint_api_key(*session, secrets, "Rez Zevireru", service_scopes(), "api_key")) {
    step("api-key", "done", "minted the API key \"Rez Zevireru\" and stored it in the vault (n8n/api_key)");
  } else {
    // Ends the run, unlike a failure in the MCP steps below: without the main key, neither MCP
    // access nor the agents' key is attempted.
    step("api-key", "failed", minted.error().message);
    return tail();
  }

  // MCP access.
  auto settings = owner_request(*session, "PATCH", "/rest/mcp/settings",
                                json::Value(json::Object{{"mcpAccessEnabled", true}, {"autoExposeNewWorkflows", true}}));
  // New workflows are covered by the setting just made and existing ones by a second request. If
  // that one fails, the step still counts as done and its text names the part that is missing.
  if (settings) {
    auto all = owner_request(*session, "PATCH", "/rest/mcp/workflows/toggle-access",
                             json::Value(json::Object{{"availableInMCP", true}, {"allWorkflows", true}}));
    if (all)
      step("mcp-access", "done", "MCP access is on and every workflow is available to it, new ones included");
    else
      step("mcp-access", "done",
           "MCP access is on and new workflows are exposed; exposing the existing ones failed (" + all.error().message +
               ")");
  } else if (settings.error().kind == N8nError::Kind::BadStatus &&
             (settings.error().status == 400 || settings.error().status == 403 || settings.error().status == 409)) {
    // A 400, 403 or 409 is read as n8n deciding this itself and not as a failure. Whatever the
    // outcome here, the run goes on to the token.
    step("mcp-access", "kept", "n8n manages MCP access itself (" + settings.error().message + ")");
  } else {
    step("mcp-access", "failed", settings.error().message);
  }

  // MCP token.
  if (token == N8nKeyCheck::Works) {
    step("mcp-token", "kept", "stored in the vault (n8n/mcp_token)");
  } else if (token == N8nKeyCheck::Unknown) {
    step("mcp-token", "kept", "n8n did not answer the stored token properly; it is not replaced on that");
  } else {
    // Asks for the token as it is, has it rotated if the answer holds no usable one, stores it and
    // then tries it. The first failure ends the lambda and becomes the step's text.
    auto read = [&]() -> N8nStatus {
      // A value that begins with '*' is taken for a masked display: "****abcd" yields nothing,
      // which leads to the rotation below.
      auto usable = [](const N8nResult<json::Value>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        const auto* k = v->find("apiKey");
        if (!k || !k->is_string() || k->as_string().empty() || k->as_string().front() == '*') return std::nullopt;
        return k->as_string();
      };
      auto shown = owner_request(*session, "GET", "/rest/mcp/api-key");
      if (!shown) return n8n_fail(std::move(shown.error()));
      auto value = usable(shown);
      if (!value) {
        auto rotated = owner_request(*session, "POST", "/rest/mcp/api-key/rotate");
        if (!rotated) return n8n_fail(std::move(rotated.error()));
        value = usable(rotated);
      }
      if (!value) return n8n_fail(N8nError::bad_status("n8n did not return an MCP token", 502));
      // Stored before it is tried. A token refused by the check below therefore stays in the
      // vault, where the next connect() judges it again and replaces it if it is still refused.
      if (auto put = secrets.put("mcp_token", *value); !put) return n8n_fail(N8nError::invalid(put.error().message));
      if (check_mcp_token(base, *value) != N8nKeyCheck::Works)
        return n8n_fail(N8nError::bad_status("the MCP token was refused by n8n's MCP server", 502));
      return {};
    };
    if (auto done = read())
      step("mcp-token", "done", "read the MCP token and stored it in the vault (n8n/mcp_token)");
    else
      step("mcp-token", "failed", done.error().message);
  }

  // The agents' key.
  if (agent == N8nKeyCheck::Works) {
    // The same choice as for the main key, made on the verdict from the start of the run. A failed
    // mint costs this step alone, because nothing after it depends on the key.
    step("agent-key", "kept", "stored in the vault (n8n/agent_api_key)");
  } else if (agent == N8nKeyCheck::Unknown) {
    step("agent-key", "kept", "n8n did not answer the stored agents' key properly; it is not replaced on that");
  } else if (auto minted = mint_api_key(*session, secrets, "Rez Zevireru (agents)", agent_scopes(), "agent_api_key")) {
    step("agent-key", "done",
         "minted the narrower key \"Rez Zevireru (agents)\" for agent sessions (no deletes) and stored it in the vault "
         "(n8n/agent_api_key)");
  } else {
    step("agent-key", "failed", minted.error().message);
  }
  return tail();
}

}  // namespace rez::n8n
