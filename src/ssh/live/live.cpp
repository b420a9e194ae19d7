#include "ssh/live/live.hpp"

#include "base/text/text.hpp"

namespace rez::ssh_live {

json::Value Live::status_json(const std::string& id) const {
  bool up = false;
  {
    std::lock_guard lock(mutex_);
    up = sessions_.count(id) > 0;
  }
  json::Object o;
  o.push_back("status", json::Value(std::string(up ? "connected" : "idle")));
  o.push_back("forwards", json::Value(json::Array{}));
  return json::Value(std::move(o));
}

Result<std::shared_ptr<ssh::SessionChain>, ssh_manager::ManagerError> Live::open_session(
    ssh_manager::Manager& m, const std::string& id, const ssh_manager::Typed& typed) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  }
  auto c = m.found(id);
  if (!c) return std::unexpected(c.error());
  auto hops = m.route(*c, typed);
  if (!hops) return std::unexpected(hops.error());
  auto chain = ssh::session::connect(*hops, m.options());
  if (!chain) {
    using K = ssh::SshError::Kind;
    if (chain.error().kind == K::HostKeyUnknown || chain.error().kind == K::HostKeyChanged)
      m.park_key(id, chain.error().key, chain.error().kind == K::HostKeyChanged);
    return std::unexpected(ssh_manager::from_ssh(chain.error()));
  }
  auto made = std::make_shared<ssh::SessionChain>(std::move(*chain));
  std::lock_guard lock(mutex_);
  // Two first opens at once: the one kept first is everyone's.
  auto [it, inserted] = sessions_.emplace(id, made);
  return it->second;
}

Result<ssh::Probe, ssh_manager::ManagerError> Live::probe_host(ssh_manager::Manager& m, const std::string& id) {
  auto chain = open_session(m, id, {});
  if (!chain) return std::unexpected(chain.error());
  auto ran = ssh::session::run_command(**chain, ssh::probe::script(), std::nullopt, 65536, std::chrono::seconds(20));
  if (!ran) return std::unexpected(ssh_manager::ManagerError{502, "probe_failed", ran.error().message, {}});
  return ssh::probe::parse(text::lossy_utf8(ran->stdout_bytes));
}

bool Live::close_session(const std::string& id) {
  std::shared_ptr<ssh::SessionChain> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    gone = std::move(it->second);
    sessions_.erase(it);
  }
  ssh::session::close(*gone);
  return true;
}

void Live::stop() {
  std::map<std::string, std::shared_ptr<ssh::SessionChain>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(sessions_);
  }
  for (auto& [id, chain] : all) ssh::session::close(*chain);
}

void Live::wake(const std::string&) {}
void Live::start_auto(ssh_manager::Manager&) {}

Live& shared() {
  static Live live;
  return live;
}

}  // namespace rez::ssh_live
