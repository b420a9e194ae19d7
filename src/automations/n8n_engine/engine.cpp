#include "automations/n8n_engine/engine.hpp"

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
#include "service/daemon/http_client.hpp"

namespace rez::n8n_engine {

namespace {

std::mutex g_source_mu;
GrantSource g_source;

// The engine slot: the managed n8n this process started, its group, its grant.
struct Slot {
  std::mutex mu;
  std::optional<launch::Spawned> child;
  std::optional<std::string> grant_id;
};
Slot& slot() {
  static Slot s;
  return s;
}

GrantSource source() {
  std::lock_guard lk(g_source_mu);
  return g_source;
}

// Whether 127.0.0.1:port can be bound (nothing holds it).
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t control_port() {
  if (auto p = launch::inherited("REZ_API_PORT"))
    if (auto n = env::port_word(*p)) return *n;
  return env::api_port();
}

}  // namespace

void set_grant_source(GrantSource s) {
  std::lock_guard lk(g_source_mu);
  g_source = std::move(s);
}

std::string program() {
  std::string name = env::text("REZ_N8N_BIN").value_or("");
  if (name.empty()) name = "n8n";
  if (name.find('/') != std::string::npos) return name;
  if (auto found = launch::resolve_program(name, agent_cli::fresh_path())) return *found;
  return name;
}

bool cli_present() {
  launch::Command c(program(), {"--version"});
  c.in = launch::Stdio::Null;
  c.out = launch::Stdio::Null;
  c.err = launch::Stdio::Null;
  auto ran = launch::run(c);
  return ran && ran->status.success();
}

bool healthy() {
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
    if (healthy()) return {};
    bool starting = false;
    if (s.child) {
      auto done = s.child->child.try_wait();
      if (done && !*done) {
        starting = true;  // its start is under way
      } else {
        s.child.reset();
        if (s.grant_id) {
          if (auto src = source(); src.revoke) src.revoke(*s.grant_id);
          s.grant_id.reset();
        }
      }
    }
    if (!starting) {
      if (!port_free(port))
        return fail("port " + std::to_string(port) +
                    " is held by a program that does not answer as n8n (a stale n8n?) — stop it, or set REZ_N8N_URL "
                    "to another port");
      std::string token;
      std::optional<std::string> grant_id;
      if (auto src = source(); src.mint) {
        auto g = src.mint();
        if (!g) return fail("could not mint the engine's grant: " + g.error().message);
        token = g->token;
        grant_id = g->id;
      }
      // The service's own environment without its secrets, then the engine's.
      auto full = script_action::child_env(env::process_entries(), engine_env(port_text, token));
      // The engine's own grant, never the machine token nor the terminal credential.
      full["REZ_API_TOKEN"] = token;
      launch::Command c(program());
      c.clear_env = true;
      for (const auto& [k, v] : full) c.set_env(k, v);
      c.in = launch::Stdio::Null;
      c.out = launch::Stdio::Null;
      c.err = launch::Stdio::Null;
      auto spawned = launch::spawn_in_job_blocking(c);
      if (!spawned) {
        if (grant_id)
          if (auto src = source(); src.revoke) src.revoke(*grant_id);
        return fail("spawning n8n: " + spawned.error());
      }
      s.child = std::move(*spawned);
      s.grant_id = grant_id;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (healthy()) return {};
    if (std::chrono::steady_clock::now() >= deadline) return fail("n8n did not become healthy in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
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

void stop() {
  std::optional<launch::Spawned> child;
  std::optional<std::string> grant;
  {
    Slot& s = slot();
    std::lock_guard lk(s.mu);
    child = std::move(s.child);
    s.child.reset();
    grant = std::move(s.grant_id);
    s.grant_id.reset();
  }
  if (child) {
    (void)launch::kill_tree(child->job);
    (void)child->child.wait();
  }
  if (grant)
    if (auto src = source(); src.revoke) src.revoke(*grant);
}

void install() {
  n8n::set_engine_hooks({[] { return ensure(); }, [] { return cli_present(); }, [] { return owned_by_this_process(); }});
}

}  // namespace rez::n8n_engine
