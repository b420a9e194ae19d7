#pragma once
// The service supervisor: the local services this service keeps running
// (each an entry behind ManagedService), one pass over them that probes
// the ones due, decides what the person sees (up, off, down, other_root,
// starting, failed) and starts a stopped one again after a growing pause,
// giving up after five restarts in ten minutes; and the process-wide table
// of the latest row of each service.
//
// The pass takes the monotonic instant it runs at, so its decisions can be
// driven through any sequence of instants.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::supervisor {

using Instant = std::chrono::steady_clock::time_point;

// Who keeps a service's process running.
enum class Keeper : std::uint8_t { Systemd, ThisService, Outside };

// What one look at a service found.
struct ServiceStatus {
  std::string message;                    // one sentence for the person
  std::optional<std::string> other_root;  // another projects folder's daemon answers
  std::optional<std::string> version;
  bool up = false;           // something answers on its address
  bool own = false;          // what answers is the expected program
  bool this_folder = false;  // it serves this projects folder
  Keeper keeper = Keeper::ThisService;
};

struct ServiceEndpoint {
  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> socket;  // only when the file exists
  std::uint16_t port = 0;                       // never 0
};

// An action button: {"label", "method", "path"}.
json::Value action(std::string_view label, std::string_view method, std::string_view path);

class ManagedService {
 public:
  virtual ~ManagedService() = default;
  virtual std::string id() const = 0;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual bool wanted() const = 0;
  virtual std::optional<ServiceEndpoint> endpoint() const = 0;
  virtual ServiceStatus status() = 0;
  virtual Result<std::string> start() = 0;
  virtual Result<std::string> stop() = 0;
  // Something other than this supervisor restarts it.
  virtual bool left_to_systemd(const ServiceStatus& s) const { return s.keeper != Keeper::ThisService; }
  // Started whenever it is found down and wanted, also when never seen up.
  virtual bool restart_when_down() const { return false; }
  virtual std::vector<json::Value> actions() const = 0;
  virtual std::chrono::seconds check_interval() const { return std::chrono::seconds(10); }
  virtual void on_up() {}
};

// The row published for a service after each look.
struct ServiceHealth {
  std::string id;
  std::string name;
  std::string description;
  std::string state;  // up, off, down, other_root, starting, failed
  std::string detail;
  std::optional<json::Value> action;  // the fix the person is offered
  std::uint64_t restarts = 0;         // within the last ten minutes
  std::optional<std::uint16_t> port;
  bool supervised = false;  // set for up only
  // Up again after this supervisor started it, until the health board has
  // shown the person so (came_back). Not part of the published row.
  bool restarted = false;
  bool operator==(const ServiceHealth&) const = default;
};
json::Value to_json(const ServiceHealth& h);

// The supervisor's memory of one service.
struct Track {
  std::deque<Instant> restarts;  // the last ten minutes', oldest first
  std::optional<ServiceHealth> last;
  std::optional<Instant> next_check;
  std::optional<Instant> retry_at;
  std::optional<Instant> last_start;
  std::uint64_t attempts = 0;
  bool gave_up = false;
  bool owned = false;
  bool user_stopped = false;
  bool was_up = false;
};

inline constexpr std::chrono::seconds kRestartWindow{600};
inline constexpr std::size_t kMostRestarts = 5;
inline constexpr std::chrono::seconds kStartGrace{30};

// The pause before the start after `attempts` starts: 1, 2, 5, 10, then 30 s.
std::chrono::seconds restart_delay(std::uint64_t attempts);

class Supervisor {
 public:
  explicit Supervisor(std::vector<std::unique_ptr<ManagedService>> services);
  // The person's Stop: no automatic start until their Start.
  void mark_stopped(std::string_view id);
  // The person's Start: the track begins again (attempts, give-up, the stop
  // and every pending time cleared).
  void start_requested(std::string_view id);
  // One pass at `now`; `on_change` gets every row whose state or detail
  // differs from the last one published.
  void tick(Instant now, const std::function<void(const ServiceHealth&)>& on_change);
  // A watched service's memory begins, when it is one of this supervisor's.
  void add_service(std::string_view id);
  // A removed service's memory starts over: nothing pending, no attempts,
  // neither given up nor stopped by the person. The memory itself stays.
  void reset(std::string_view id);
  // A service that came back by itself is looked at on the next pass,
  // unless a restart is already scheduled.
  void recheck(std::string_view id);
  const Track* track(std::string_view id) const;
  const std::vector<std::unique_ptr<ManagedService>>& services() const { return services_; }

 private:
  std::vector<std::unique_ptr<ManagedService>> services_;
  std::map<std::string, Track, std::less<>> tracks_;
};

// ---- the graph daemon's entry
// {root, socket, port} from the projects folder's .rez/zavava/port (no
// environment override) and .rez/zavava.sock; none without a port.
std::optional<ServiceEndpoint> zavava_endpoint(const std::filesystem::path& root);
// The graph daemon's status document read as a status.
ServiceStatus zavava_summary(const json::Value& doc);
// The entry for the projects folder; `on_up` (may be empty) runs when the
// supervisor sees the daemon come up.
std::unique_ptr<ManagedService> zavava_entry(const std::filesystem::path& root, std::function<void()> on_up);

// ---- the supervised list
// The agent daemon's entry, or why none can be made for the projects
// folder; its service sits above this floor, so the composition gives it.
using EntryMaker = std::function<Result<std::unique_ptr<ManagedService>>(const std::filesystem::path& root)>;
void set_zuzaro_entry(EntryMaker maker);
// The memory engine as the managed services run it; its service sits
// above this floor, so the composition gives it: whether it is on for this
// run, one look, its start and stop.
struct MemoryEngine {
  std::function<bool()> wanted;
  std::function<ServiceStatus()> status;
  std::function<Result<std::string>()> start;
  std::function<Result<std::string>()> stop;
};
void set_memory_engine(MemoryEngine engine);
// The memory engine's entry over the engine given; off for the run while
// none is (or its `wanted` says no).
std::unique_ptr<ManagedService> memory_entry();
// The services supervised for the folder, in order: the graph daemon, the
// agent daemon when its entry can be made (else a warning), the memory
// engine.
std::vector<std::unique_ptr<ManagedService>> supervised_list(const std::filesystem::path& root,
                                                             std::function<void()> zavava_on_up);

// ---- the watched list and its changes
// What the installers, the memory switch and the health board say of a
// service; the loop applies them at the start of its next pass.
enum class Change : std::uint8_t { Removed, Added, CameBack };
// Adds the id once to the watched list; queues Added every time.
void watch(std::string_view id);
// Drops the id from the watched list; queues Removed every time.
void unwatch(std::string_view id);
bool is_watched(std::string_view id);
// For the health board, once it has shown that a service is up again after
// a restart: the row's restart notice is cleared and the loop looks at the
// service on its next pass (unless a restart is already scheduled).
void came_back(std::string_view id);
std::vector<std::pair<std::string, Change>> take_changes();
// The queued changes applied in order (ids the supervisor has no memory of
// are dropped), then one pass.
void apply_changes(Supervisor& sup, Instant now, const std::function<void(const ServiceHealth&)>& on_change);

// ---- the recorded rows
// Kept as the service's last row, published on the change bus (the
// "services" notice of the row's id, its state changed, the row as data)
// and logged under "supervisor" as "<id>: <state> (<detail>)" (info for up
// and off, else a warning).
void record_event(const ServiceHealth& row);
std::optional<ServiceHealth> last_event(std::string_view id);
std::vector<ServiceHealth> latest();

}  // namespace rez::supervisor
