/*
 * Starts and stops two local child processes, n8n and an MCP HTTP sidecar, and tells whether each
 * one answers. Each has a slot whose mutex guards the child, its grant id and its token. A start
 * probes first, probes again under the lock, starts a child only if none is still coming up, then
 * releases the lock and waits for health. A stop empties the slot under the lock, then ends the
 * child and revokes its grant outside it. The sidecar borrows the engine's token if the engine is
 * running, and otherwise mints a grant of its own.
 */
#include "automations/n8n_engine/engine.hpp"

#include "service/unix_process/unix_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "automations/n8n/client.hpp"
#include "automations/n8n/connect.hpp"
#include "automations/script_action/script.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"
#include "base/paths/paths.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::n8n_engine {

namespace {

std::mutex g_source_mu;
GrantSource g_source;

// The engine slot: the managed n8n this process started, its group, its grant.
struct Slot {
  // Guards the fields below. It is held while a child is spawned, but not during the long wait for
  // its health.
  std::mutex mu;
  // Set only after a successful spawn. A child that exits by itself stays here until the next
  // start or stop clears it.
  std::optional<launch::Spawned> child;
  // Empty when no grant source was set, or when the sidecar uses the engine's grant; a stop then
  // has nothing to revoke.
  std::optional<std::string> grant_id;
  std::string token;  // the engine's grant token while it runs
};
Slot& slot() {
  static Slot s;
  return s;
}

// Hands out a copy, so mint and revoke run without g_source_mu held.
GrantSource source() {
  std::lock_guard lk(g_source_mu);
  return g_source;
}


std::uint16_t control_port() {
  if (auto p = launch::inherited("REZ_API_PORT"))
    if (auto n = env::port_word(*p)) return *n;
  return env::api_port();
}

// Uses the source set at this moment, which need not be the one that minted the grant. Without an
// id or a revoke function it does nothing.
void revoke(const std::optional<std::string>& id) {
  if (id)
    if (auto src = source(); src.revoke) src.revoke(*id);
}

// Under the slot's lock: whether the child it holds is still starting; one
// that ended is dropped with the grant minted for it.
bool still_starting(Slot& s) {
  if (!s.child) return false;
  auto done = s.child->child.try_wait();
  // Still running means the call worked and gave no exit status yet. An exit status or a failed
  // call falls through to the clean-up.
  if (done && !*done) return true;
  s.child.reset();
  // Runs with the slot's lock held, so the revoke function must not call back into anything that
  // locks the same slot.
  revoke(s.grant_id);
  s.grant_id.reset();
  return false;
}

// A program in a process group of its own, its streams discarded, with the
// service's environment stripped of its secrets, `entries` over it, and
// `token` (a grant, never the machine token) as its REZ_API_TOKEN.
Result<launch::Spawned, std::string> spawn_quiet(std::string program, std::vector<std::string> args,
                                                 const std::vector<std::pair<std::string, std::string>>& entries,
                                                 const std::string& token) {
  auto full = script_action::child_env(env::process_entries(), entries);
  // Written after the merge, so it replaces any REZ_API_TOKEN from the environment or the entries,
  // even when the token is empty.
  full["REZ_API_TOKEN"] = token;
  launch::Command c(std::move(program), std::move(args));
  // Without this the child would also inherit the variables that child_env took out.
  c.clear_env = true;
  for (const auto& [k, v] : full) c.set_env(k, v);
  c.in = launch::Stdio::Null;
  c.out = launch::Stdio::Null;
  c.err = launch::Stdio::Null;
  return launch::spawn_in_job_blocking(c);
}

// Asks `healthy` every `step` until it holds or `within` has passed.
bool wait_healthy(const std::function<bool()>& healthy, std::chrono::seconds within, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Asked before the deadline is looked at, so there is at least one try and one more after the
    // last sleep. A probe begun just before the deadline runs to its own timeout, so the wait can
    // last longer than `within`.
    if (healthy()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// Takes the child out of the slot, ends its group, waits for it and revokes its grant.
void stop_slot(Slot& s) {
  // Moved into locals so that the kill and the wait happen without the lock, and status calls are
  // not held up by them.
  std::optional<launch::Spawned> child;
  std::optional<std::string> grant;
  {
    std::lock_guard lk(s.mu);
    child = std::move(s.child);
    // A moved-from optional still counts as filled, so without the reset the slot would go on
    // claiming a child.
    s.child.reset();
    grant = std::move(s.grant_id);
    s.grant_id.reset();
    s.token.clear();
  }
  // The kill comes first because waiting on a live server would block; the wait then collects the
  // ended child. An empty slot skips both, so a second stop does nothing.
  if (child) {
    (void)launch::kill_tree(child->job);
    (void)child->child.wait();
  }
  revoke(grant);
}

}  // namespace

void set_grant_source(GrantSource s) {
  std::lock_guard lk(g_source_mu);
  g_source = std::move(s);
}

std::string program() {
  std::string name = env::text("REZ_N8N_BIN").value_or("");
  // A variable that is set but empty counts as unset.
  if (name.empty()) name = "n8n";
  // A name with a slash is a path already and is not looked up.
  if (name.find('/') != std::string::npos) return name;
  if (auto found = launch::resolve_program(name, agent_cli::fresh_path())) return *found;
  return name;
}

// Really runs the program and blocks until it exits, so it is called before the slot's lock is
// taken.
bool cli_present() {
  launch::Command c(program(), {"--version"});
  c.in = launch::Stdio::Null;
  c.out = launch::Stdio::Null;
  c.err = launch::Stdio::Null;
  auto ran = launch::run(c);
  return ran && ran->status.success();
}

bool healthy() {
  // Built once and shared by later calls. If it could not be built, every later call answers false
  // as well.
  static const std::optional<daemon::HttpClient> client =
      daemon::HttpClient::make(std::chrono::seconds(2), std::chrono::seconds(10), 1u << 20, daemon::TlsSettings{});
  if (!client) return false;
  daemon::HttpExchange x;
  x.url = n8n::base_url() + "/healthz";
  auto got = client->send(x);
  if (!got || got->status < 200 || got->status > 299) return false;
  auto parsed = json::parse(got->body);
  if (!parsed) return false;
  const auto* s = parsed->find("status");
  return s && s->is_string() && s->as_string() == "ok";
}

std::pair<std::string, std::uint16_t> port_of(const std::string& base) {
  const auto colon = base.rfind(':');
  std::string text = colon == std::string::npos ? base : base.substr(colon + 1);
  auto n = env::port_word(text);
  return {text, n.value_or(5678)};
}

// REZ_API and the token let workflows call back to the control plane, and they can read both only
// because N8N_BLOCK_ENV_ACCESS_IN_NODE is false. The secure cookie is off because the engine is
// served over plain HTTP.
std::vector<std::pair<std::string, std::string>> engine_env(const std::string& port_text, const std::string& token) {
  return {{"N8N_PORT", port_text},
          {"N8N_LISTEN_ADDRESS", "127.0.0.1"},
          {"N8N_USER_FOLDER", n8n::home().string()},
          {"N8N_SECURE_COOKIE", "false"},
          {"N8N_DIAGNOSTICS_ENABLED", "false"},
          {"N8N_VERSION_NOTIFICATIONS_ENABLED", "false"},
          {"N8N_PERSONALIZATION_ENABLED", "false"},
          {"N8N_HIRING_BANNER_ENABLED", "false"},
          {"REZ_API", "http://127.0.0.1:" + std::to_string(control_port()) + "/api"},
          {"REZ_API_TOKEN", token},
          {"N8N_BLOCK_ENV_ACCESS_IN_NODE", "false"}};
}

Status ensure() {
  // Any engine that answers will do, whoever started it.
  if (healthy()) return {};
  const std::string base = n8n::base_url();
  if (!n8n::managed())
    return fail("no automation engine is reachable at " + base +
                " (attach mode, REZ_N8N_MANAGED=0) — start n8n yourself, or unset REZ_N8N_MANAGED to let rez run its own");
  if (!cli_present()) return fail("n8n is not installed — run tools/automation/setup.sh, or `npm install -g n8n`");
  const auto home = n8n::home();
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return fail("creating " + home.string() + ": " + ec.message());
  const auto [port_text, port] = port_of(base);
  {
    Slot& s = slot();
    std::lock_guard lk(s.mu);
    // Another caller may have brought the engine up while this one waited for the lock.
    if (healthy()) return {};
    // A child that is alive but not answering yet belongs to an earlier caller. This one skips the
    // start, mints nothing and joins the wait below.
    if (!still_starting(s)) {
      // Checked before minting, so a held port leaves no grant to take back.
      if (auto busy = unix_process::port_busy_message(port, "n8n")) return fail(*busy);
      std::string token;
      std::optional<std::string> grant_id;
      if (auto src = source(); src.mint) {
        auto g = src.mint();
        if (!g) return fail("could not mint the engine's grant: " + g.error().message);
        token = g->token;
        grant_id = g->id;
      }
      auto spawned = spawn_quiet(program(), {}, engine_env(port_text, token), token);
      if (!spawned) {
        // No slot has taken this grant over yet, so nothing else would revoke it.
        revoke(grant_id);
        return fail("spawning n8n: " + spawned.error());
      }
      s.child = std::move(*spawned);
      s.grant_id = grant_id;
      s.token = token;
    }
  }
  // Waits without the lock, so stop() and status() can get in. On a timeout the child stays in its
  // slot, and the next ensure() finds it still starting or clears it away.
  if (!wait_healthy(&healthy, std::chrono::seconds(30), std::chrono::milliseconds(300)))
    return fail("n8n did not become healthy in time");
  return {};
}

bool owned_by_this_process() {
  Slot& s = slot();
  std::lock_guard lk(s.mu);
  return s.child.has_value();
}

json::Value status() {
  const bool reachable = healthy();
  return json::Value(json::Object{{"reachable", reachable},
                                  {"base", n8n::base_url()},
                                  {"managed", n8n::managed()},
                                  {"binFound", cli_present()},
                                  {"ownedByThisProcess", owned_by_this_process()}});
}

void stop() { stop_slot(slot()); }

std::string engine_token() {
  Slot& s = slot();
  std::lock_guard lk(s.mu);
  // The child is tested because the token text stays behind when still_starting() drops an ended
  // child.
  return s.child ? s.token : std::string();
}

// ---- the MCP HTTP sidecar ------------------------------------------------------

namespace {

// The sidecar's slot; its grant is one of its own only when the engine held none.
Slot& sidecar() {
  static Slot s;
  return s;
}

// Takes the token as an argument because ensure_mcp_http() calls it with the slot's lock held, and
// sidecar_token() would lock the same mutex again.
bool sidecar_answers(const std::string& token) {
  static const std::optional<daemon::HttpClient> client =
      daemon::HttpClient::make(std::chrono::seconds(2), std::chrono::seconds(10), 1u << 20, daemon::TlsSettings{});
  if (!client) return false;
  daemon::HttpExchange x;
  x.url = "http://127.0.0.1:" + std::to_string(mcp_http_port()) + "/";
  if (!token.empty()) x.headers = {{"authorization", "Bearer " + token}};
  auto got = client->send(x);
  return got && got->status >= 200 && got->status <= 299;
}

std::string sidecar_token() {
  Slot& s = sidecar();
  std::lock_guard lk(s.mu);
  return s.token;
}

}  // namespace

std::uint16_t mcp_http_port() {
  if (auto v = env::text("REZ_MCP_HTTP_PORT"))
    if (auto p = env::port_word(*v)) return *p;
  return 7420;
}

bool mcp_http_healthy() { return sidecar_answers(sidecar_token()); }

json::Value mcp_http_status() {
  const bool reachable = mcp_http_healthy();
  bool owned = false;
  {
    Slot& s = sidecar();
    std::lock_guard lk(s.mu);
    owned = s.child.has_value();
  }
  return json::Value(json::Object{{"reachable", reachable}, {"port", mcp_http_port()}, {"ownedByThisProcess", owned}});
}

Result<json::Value> ensure_mcp_http(const std::optional<std::filesystem::path>& folder) {
  if (mcp_http_healthy()) return mcp_http_status();
  // The sidecar calls back with the engine's grant (so n8n's workflows, which
  // hold it, may call the sidecar), or one of its own; never the machine token.
  std::string token = engine_token();
  // Filled only if a grant is minted here. With the engine's token it stays empty, so stopping the
  // sidecar leaves the engine's grant alone.
  std::optional<std::string> own;
  if (token.empty()) {
    auto src = source();
    if (!src.mint)
      return fail("no machine token minted yet — the sidecar refuses to listen with no way to authenticate it (same "
                  "rule server.mjs enforces on itself)");
    auto g = src.mint();
    if (!g) return fail("could not mint the sidecar's grant: " + g.error().message);
    token = g->token;
    own = g->id;
  }
  // Needed on each way out between the mint and the moment the slot takes the grant over.
  auto revoke_own = [&] { revoke(own); };
  const auto tools = paths::tools_dir(folder);
  if (!tools) {
    revoke_own();
    return fail("cannot find the tools directory — run ./install.sh, or start from a checkout");
  }
  const auto script = *tools / "mcp" / "server.mjs";
  std::error_code ec;
  if (!std::filesystem::exists(script, ec)) {
    revoke_own();
    return fail(script.string() + " is missing");
  }
  const std::uint16_t port = mcp_http_port();
  {
    Slot& s = sidecar();
    std::lock_guard lk(s.mu);
    // Asks with the token of the sidecar in the slot, which another caller may have started
    // meanwhile; the grant minted for this call is then not needed.
    if (sidecar_answers(s.token)) {
      revoke_own();
      return json::Value(json::Object{{"reachable", true}, {"port", port}, {"ownedByThisProcess", s.child.has_value()}});
    }
    if (still_starting(s)) {
      revoke_own();
    } else {
      if (auto busy = unix_process::port_busy_message(port, "the MCP HTTP sidecar")) {
        revoke_own();
        return fail(*busy);
      }
      auto spawned = spawn_quiet("node", {script.string()},
                                 {{"REZ_MCP_HTTP_PORT", std::to_string(port)},
                                  {"REZ_API", "http://127.0.0.1:" + std::to_string(control_port()) + "/api"}},
                                 token);
      if (!spawned) {
        revoke_own();
        return fail("spawning the MCP HTTP sidecar: " + spawned.error());
      }
      s.child = std::move(*spawned);
      // From here on the slot owns the grant, and stop_mcp_http() revokes it.
      s.grant_id = own;
      s.token = token;
    }
  }
  if (!wait_healthy(&mcp_http_healthy, std::chrono::seconds(10), std::chrono::milliseconds(200)))
    return fail("the MCP HTTP sidecar did not become healthy in time");
  return mcp_http_status();
}

void stop_mcp_http() { stop_slot(sidecar()); }

void install() {
  // Passed by position: the start, the command-line check, the ownership.
  n8n::set_engine_hooks({[] { return ensure(); }, [] { return cli_present(); }, [] { return owned_by_this_process(); }});
}

}  // namespace rez::n8n_engine
