#include "bridge/remote/access.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "bridge/remote/settings.hpp"
#include "bridge/remote/store.hpp"
#include "bridge/remote/tokens.hpp"
#include "service/paths/spawn.hpp"

namespace rez::remote {

namespace {
struct Access final : gate::RemoteAccess {
  std::optional<std::string> verify_token(std::string_view token) override {
    // Only a token of this host's form costs a read of remote.json.
    if (!token_host_part(token)) return std::nullopt;
    auto g = grant_for_token(*shared_settings(), token);
    if (!g) return std::nullopt;
    return g->id;
  }
  void touch_grant(std::string_view grant_id) override { note_grant_seen(std::string(grant_id)); }
  std::optional<gate::Seat> verify_signed_url(std::string_view path, std::int64_t exp, std::string_view sig) override {
    return verify_signed_path(path, exp, sig);
  }
  std::optional<std::string> owner_subject() override { return shared_settings()->owner_sub; }
};

std::mutex& seen_lock() {
  static auto* m = new std::mutex();
  return *m;
}
std::map<std::string, std::chrono::steady_clock::time_point>& seen_at() {
  static auto* m = new std::map<std::string, std::chrono::steady_clock::time_point>();
  return *m;
}
std::mutex& hooks_lock() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<RevokeHook>& hooks() {
  static auto* v = new std::vector<RevokeHook>();
  return *v;
}
}  // namespace

std::shared_ptr<gate::RemoteAccess> gate_access() { return std::make_shared<Access>(); }

void note_grant_seen(const std::string& grant_id) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(seen_lock());
    auto [it, fresh] = seen_at().try_emplace(grant_id, now);
    if (!fresh) {
      if (now - it->second < std::chrono::seconds(60)) return;
      it->second = now;
    }
  }
  paths::post_blocking([grant_id] { touch_grant(grant_id); });
}

void on_grant_revoked(RevokeHook hook) {
  std::lock_guard lk(hooks_lock());
  hooks().push_back(std::move(hook));
}

void grant_revoked(const std::string& grant_id) {
  std::vector<RevokeHook> copy;
  {
    std::lock_guard lk(hooks_lock());
    copy = hooks();
  }
  for (const auto& h : copy) h(grant_id);
}

}  // namespace rez::remote
