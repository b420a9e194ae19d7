// The services the supervisor keeps, in the order it looks at them: the
// graph daemon, the agent daemon (its entry comes from above this floor)
// and the memory engine.
#include <mutex>

#include "kg/supervisor/supervisor.hpp"
#include "service/logs/logs.hpp"

namespace rez::supervisor {

namespace fs = std::filesystem;

namespace {

std::mutex g_maker_mu;
EntryMaker& zuzaro_maker() {
  static EntryMaker m;
  return m;
}

// The memory engine has no starter this supervisor can call yet: the
// managed memory service that runs it is not part of this copy, so the
// entry stays off and is never probed or started.
class MemoryService final : public ManagedService {
 public:
  std::string id() const override { return "memory"; }
  std::string name() const override { return "Memory (Dodezidov)"; }
  std::string description() const override {
    return "What agents remember between sessions: REZ's own memory, and the Dodezidov engine when it is on.";
  }
  bool wanted() const override { return false; }
  std::optional<ServiceEndpoint> endpoint() const override { return std::nullopt; }
  ServiceStatus status() override {
    ServiceStatus s;
    s.message = "Not running.";
    return s;
  }
  Result<std::string> start() override { return fail(std::string("the memory engine has no managed service here")); }
  Result<std::string> stop() override { return fail(std::string("the memory engine has no managed service here")); }
  std::vector<json::Value> actions() const override {
    return {action("Restart", "POST", "/api/services/dodezidov/start")};
  }
  std::chrono::seconds check_interval() const override { return std::chrono::seconds(30); }
};

}  // namespace

void set_zuzaro_entry(EntryMaker maker) {
  std::lock_guard lock(g_maker_mu);
  zuzaro_maker() = std::move(maker);
}

std::unique_ptr<ManagedService> memory_entry() { return std::make_unique<MemoryService>(); }

std::vector<std::unique_ptr<ManagedService>> supervised_list(const fs::path& root, std::function<void()> zavava_on_up) {
  std::vector<std::unique_ptr<ManagedService>> list;
  list.push_back(zavava_entry(root, std::move(zavava_on_up)));
  EntryMaker maker;
  {
    std::lock_guard lock(g_maker_mu);
    maker = zuzaro_maker();
  }
  Result<std::unique_ptr<ManagedService>> zuzaro = fail(std::string("this service was built without it"));
  if (maker) zuzaro = maker(root);
  if (zuzaro && *zuzaro)
    list.push_back(std::move(*zuzaro));
  else
    logs::warn("supervisor", "the agent daemon is not supervised: " +
                                 (zuzaro ? std::string("its entry is empty") : zuzaro.error().message));
  list.push_back(memory_entry());
  return list;
}

}  // namespace rez::supervisor
