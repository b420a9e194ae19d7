// The services the supervisor keeps, in the order it looks at them: the
// graph daemon, the agent daemon (its entry comes from above this floor)
// and the memory engine.
#include <mutex>
#include <utility>

#include "kg/supervisor/supervisor.hpp"
#include "service/logs/logs.hpp"

namespace rez::supervisor {

namespace fs = std::filesystem;

namespace {

// Guards both statics below. They are replaced and copied out under this lock, so the copies can
// be called without holding it.
std::mutex g_maker_mu;
EntryMaker& zuzaro_maker() {
  static EntryMaker m;
  return m;
}

MemoryEngine& memory_engine() {
  static MemoryEngine e;
  return e;
}

// The memory engine through the managed service that runs it; without one
// the entry stays off and is never probed or started.
class MemoryService final : public ManagedService {
 public:
  explicit MemoryService(MemoryEngine engine) : engine_(std::move(engine)) {}
  std::string id() const override { return "memory"; }
  std::string name() const override { return "Memory (Dodezidov)"; }
  std::string description() const override {
    return "What agents remember between sessions: REZ's own memory, and the Dodezidov engine when it is on.";
  }
  // An engine without a wanted or a status function counts as off. tick asks this before it
  // probes, so with a default MemoryEngine a pass reaches neither status nor start.
  bool wanted() const override { return engine_.wanted && engine_.status && engine_.wanted(); }
  std::optional<ServiceEndpoint> endpoint() const override { return std::nullopt; }
  ServiceStatus status() override {
    if (engine_.status) return engine_.status();
    ServiceStatus s;
    s.message = "Not running.";
    return s;
  }
  Result<std::string> start() override { return act(engine_.start); }
  Result<std::string> stop() override { return act(engine_.stop); }
  std::vector<json::Value> actions() const override {
    return {action("Restart", "POST", "/api/services/dodezidov/start")};
  }
  std::chrono::seconds check_interval() const override { return std::chrono::seconds(30); }

 private:
  // Calling an empty std::function would throw, so a missing start or stop becomes a failed Result
  // instead.
  static Result<std::string> act(const std::function<Result<std::string>()>& f) {
    if (!f) return fail(std::string("the memory engine has no managed service here"));
    return f();
  }
  MemoryEngine engine_;
};

}  // namespace

void set_zuzaro_entry(EntryMaker maker) {
  std::lock_guard lock(g_maker_mu);
  zuzaro_maker() = std::move(maker);
}

void set_memory_engine(MemoryEngine engine) {
  std::lock_guard lock(g_maker_mu);
  memory_engine() = std::move(engine);
}

std::unique_ptr<ManagedService> memory_entry() {
  // The entry owns a copy, so a later set_memory_engine affects entries made afterwards and not
  // this one.
  MemoryEngine engine;
  {
    std::lock_guard lock(g_maker_mu);
    engine = memory_engine();
  }
  return std::make_unique<MemoryService>(std::move(engine));
}

std::vector<std::unique_ptr<ManagedService>> supervised_list(const fs::path& root, std::function<void()> zavava_on_up) {
  std::vector<std::unique_ptr<ManagedService>> list;
  list.push_back(zavava_entry(root, std::move(zavava_on_up)));
  // Copied out so the maker runs unlocked: std::mutex is not recursive, and a maker that called
  // set_zuzaro_entry would otherwise lock it twice.
  EntryMaker maker;
  {
    std::lock_guard lock(g_maker_mu);
    maker = zuzaro_maker();
  }
  // Starts as a failure, so an unset maker and a maker that fails both end in the one warning
  // below.
  Result<std::unique_ptr<ManagedService>> zuzaro = fail(std::string("this service was built without it"));
  if (maker) zuzaro = maker(root);
  // A success can still hold a null pointer. It must not enter the list, because tick dereferences
  // each entry without a check.
  if (zuzaro && *zuzaro)
    list.push_back(std::move(*zuzaro));
  else
    logs::warn("supervisor", "the agent daemon is not supervised: " +
                                 (zuzaro ? std::string("its entry is empty") : zuzaro.error().message));
  list.push_back(memory_entry());
  return list;
}

}  // namespace rez::supervisor
