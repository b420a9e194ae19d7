// The n8n arm: the managed n8n engine of the automations area seen as one
// of the services, and the connect step a start of it waits for.
#include <memory>
#include <mutex>

#include "base/json/value.hpp"
#include "local/services/lifecycle.hpp"
#include "service/logs/logs.hpp"

namespace rez::services {

namespace {

constexpr const char* kName = "Automations (n8n)";

// The mutex guards `connect`, which one thread may replace while another is about to run it.
struct ConnectHook {
  std::mutex mu;
  std::function<Result<json::Value>(const std::filesystem::path&)> connect;
};
ConnectHook& connect_hook() {
  // Built on first use, so setting the hook does not depend on the order in which static objects
  // are initialised.
  static ConnectHook h;
  return h;
}

// The port of a base address: the digits after its last ':'.
std::optional<std::uint16_t> base_port(const std::string& base) {
  const auto colon = base.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string digits;
  for (std::size_t i = colon + 1; i < base.size() && base[i] >= '0' && base[i] <= '9'; ++i) digits += base[i];
  // At most five digits reach stoul, so it cannot throw; what is left to refuse is 0 and 65536 to
  // 99999.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  const unsigned long n = std::stoul(digits);
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

ServiceStatus n8n_status(const N8nEngine& engine) {
  ServiceStatus st;
  st.id = "n8n";
  st.name = kName;
  // Read once, so the port and both addresses of one status agree.
  const std::string base = engine.base_url();
  st.running = st.reachable = engine.healthy();
  // An engine run elsewhere counts as installed without looking for a command line on this
  // machine.
  st.installed = engine.managed() ? engine.cli_present() : true;
  st.docker_available = true;
  st.managed = true;
  st.port = base_port(base);
  st.public_uri = base;
  st.browse_uri = base;
  return st;
}

Arm n8n_arm(N8nEngine engine) {
  // The functions below share this one engine, and copies of the Arm keep it alive.
  auto e = std::make_shared<const N8nEngine>(std::move(engine));
  Arm a;
  a.status = [e](const ServiceEntry&) -> Result<ServiceStatus> { return n8n_status(*e); };
  a.install = [e](const ServiceEntry&) -> Result<ServiceStatus> {
    if (e->managed() && !e->cli_present())
      return fail(
          "n8n is not installed, and REZ does not install global npm packages for you — run "
          "tools/automation/setup.sh, or `npm install -g n8n`, then retry");
    return n8n_status(*e);
  };
  a.start = [e](const ServiceEntry&) -> Result<ServiceStatus> {
    // The engine's start includes the wait, so the status after it is read once the engine has had
    // its chance to answer.
    if (auto started = e->start(); !started) return std::unexpected(started.error());
    return n8n_status(*e);
  };
  a.stop = [e](const ServiceEntry&) -> Result<ServiceStatus> {
    e->stop();
    ServiceStatus st = n8n_status(*e);
    // The state is read after the stop. A managed engine that still answers is returned as
    // running, not as an error; only an unmanaged one is refused.
    if (st.reachable && !e->managed())
      return fail("n8n at " + e->base_url() +
                  " is not this process's child (attach mode, REZ_N8N_MANAGED=0) — stop it where it runs");
    return st;
  };
  a.logs = [e](const ServiceEntry&, std::size_t) -> Result<std::string> {
    return "n8n's managed child writes no log file — its stdout/stderr are discarded at spawn.\nIts own execution "
           "log lives in the editor at " +
           e->base_url() + "/home/executions, and its data directory is $REZ_N8N_HOME (default ~/.local/share/rez-n8n).";
  };
  // Whether it is installed cannot be told from here.
  a.installed = []() -> std::optional<bool> { return std::nullopt; };
  return a;
}

void set_n8n_connect(std::function<Result<json::Value>(const std::filesystem::path&)> connect) {
  ConnectHook& h = connect_hook();
  std::lock_guard lock(h.mu);
  h.connect = std::move(connect);
}

void connect_n8n_after_start(const std::filesystem::path& root) {
  // The hook is copied under the lock and called outside it, so a slow connection does not block
  // set_n8n_connect, and a hook may replace itself without deadlock.
  std::function<Result<json::Value>(const std::filesystem::path&)> connect;
  {
    ConnectHook& h = connect_hook();
    std::lock_guard lock(h.mu);
    connect = h.connect;
  }
  if (!connect) return;
  auto got = connect(root);
  if (!got) {
    logs::warn("n8n", "started, but could not connect: " + got.error().message);
    return;
  }
  // Anything but an object whose `connected` is the boolean true counts as not connected, so an
  // unexpected answer ends in the warning.
  const json::Value* connected = got->is_object() ? got->find("connected") : nullptr;
  if (connected && connected->is_bool() && connected->as_bool()) {
    logs::info_with_details("n8n", "started and connected");
    return;
  }
  const json::Value* needs = got->is_object() ? got->find("needs") : nullptr;
  logs::warn("n8n", "started, not connected yet (" +
                        (needs && needs->is_string() ? needs->as_string() : std::string("see Settings ▸ Automations")) +
                        ")");
}

}  // namespace rez::services
