#pragma once
// The machines manager: the journal of machine events and the records
// rebuilt from it, the machine settings and the admission gate, the backends
// that hold the instances, the check that begins every operation, the
// operations' background work and the recovery after a restart.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "local/machines/record.hpp"

namespace rez::machines {

// ------------------------------------------------------------------ journal

struct Event {
  std::uint64_t seq = 0;
  std::string at;
  std::optional<std::string> machine;
  std::optional<std::string> project;
  std::string type;
  std::string actor;
  std::optional<State> from;
  std::optional<State> to;
  std::optional<json::Value> data;
  std::optional<Machine> record;
  static const json::Record<Event>& json_record();
};

// ------------------------------------------------------------------ settings

struct PerProject {
  std::uint32_t machines = 4;
  std::uint32_t running = 2;
  static const json::Record<PerProject>& json_record();
};

struct Settings {
  std::uint32_t maxRunning = 2;
  std::uint64_t minFreeMiB = 4096;
  PerProject perProject;
  Limits perMachine{4, 8192, 64, 4096};
  Limits defaults{2, 2048, 20, 2048};
  NetworkPolicy agentNetwork;
  std::optional<std::string> backend;
  static const json::Record<Settings>& json_record();
};

// The three checks of a settings document; the sentence of the first one
// that fails.
std::optional<std::string> validate_settings(const Settings& s);

// ------------------------------------------------------------------ errors

struct MachineError {
  std::uint16_t status = 500;
  std::string code = "internal";
  std::string message;
  json::Object details;
};

enum class BackendErrorKind : std::uint8_t { NotFound, Conflict, Unsupported, Unavailable, Timeout, Failed };
struct BackendError {
  BackendErrorKind kind = BackendErrorKind::Failed;
  std::string message;
};
MachineError to_api_error(const BackendError& e);

// A snapshot name as a route gives it: checked, a refusal quoting it.
Result<std::string, MachineError> snapshot_name(std::string_view name);

// ------------------------------------------------------------------ backends

enum class InstanceState : std::uint8_t { Running, Stopped, Frozen, Error };
const json::Words<InstanceState>& json_words(InstanceState);
State machine_state(InstanceState s);

struct Instance {
  std::string name;
  Kind kind = Kind::Vm;
  InstanceState state = InstanceState::Stopped;
  std::string image;
  Limits limits;
  std::map<std::string, std::string> labels;
  std::string createdAt;
  static const json::Record<Instance>& json_record();
};

struct InstanceSpec {
  std::string name;
  Kind kind = Kind::Vm;
  std::string image;
  std::map<std::string, std::string> labels;
  Limits limits;
  NetworkPolicy network;
};

struct ExecRequest {
  std::vector<std::string> argv;
  std::optional<std::string> stdin_text;
  std::uint32_t timeoutSecs = 60;
  std::optional<std::string> cwd;          // the working folder in the machine
  std::map<std::string, std::string> env;  // added to the command's environment
};
struct ExecOutput {
  std::int32_t exitCode = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  std::uint64_t durationMs = 0;
  static const json::Record<ExecOutput>& json_record();
};

template <class T>
using BackendResult = Result<T, BackendError>;

// A system that holds instances. Calls block; the manager runs them off the
// request's thread, outside every lock, under its time limit.
class MachineBackend {
 public:
  virtual ~MachineBackend() = default;
  virtual std::string name() const = 0;
  virtual std::vector<Kind> kinds() const = 0;
  virtual BackendResult<std::vector<Instance>> list() = 0;
  virtual BackendResult<std::optional<Instance>> get(const std::string& name) = 0;
  virtual BackendResult<Instance> create(const InstanceSpec& spec) = 0;
  virtual BackendResult<void> start(const std::string& name) = 0;
  virtual BackendResult<void> stop(const std::string& name, bool force) = 0;
  virtual BackendResult<void> restart(const std::string& name) = 0;
  virtual BackendResult<void> snapshot(const std::string& name, const std::string& snap) = 0;
  virtual BackendResult<std::vector<Snapshot>> snapshots(const std::string& name) = 0;
  virtual BackendResult<void> restore(const std::string& name, const std::string& snap) = 0;
  virtual BackendResult<void> delete_snapshot(const std::string& name, const std::string& snap) = 0;
  virtual BackendResult<Instance> clone(const std::string& source, const std::optional<std::string>& snap,
                                        const InstanceSpec& spec) = 0;
  virtual BackendResult<void> remove(const std::string& name) = 0;
  virtual BackendResult<void> set_limits(const std::string& name, const Limits& limits) = 0;
  virtual BackendResult<void> set_network(const std::string& name, const NetworkPolicy& network) = 0;
  virtual BackendResult<ExecOutput> exec(const std::string& name, const ExecRequest& req) = 0;
  virtual BackendResult<std::string> console(const std::string& name, std::uint32_t lines) = 0;
  virtual std::optional<std::string> socket(const std::string& name) = 0;
};

// The test backend "fake": instances in `state_file` (fake-backend.json),
// each call taking `delay`.
std::shared_ptr<MachineBackend> fake_backend(std::filesystem::path state_file, std::chrono::milliseconds delay);

// The backend with every call under a time limit: "the backend did not
// finish {what} within {seconds} s" (exec: "the backend did not answer
// within {secs} s", its own timeoutSecs and 15 s).
std::shared_ptr<MachineBackend> timed_backend(std::shared_ptr<MachineBackend> inner, std::chrono::milliseconds limit);

// The fake's delay from REZ_MACHINES_FAKE_DELAY_MS: decimal milliseconds
// with an optional leading '+', 300 otherwise.
std::chrono::milliseconds fake_delay(std::optional<std::string_view> raw);

// ------------------------------------------------------------------ callers

struct MachineCaller {
  std::string actor = "owner";
  std::optional<std::string> agent;
  std::optional<std::vector<std::string>> projects;  // none: every project
  bool is_agent() const { return agent.has_value(); }
};

// Whether a caller held to `allowed` (none: every project; "*" in it too)
// may use a machine or see an event of `project`; none of a project only
// without a list.
bool may_use_project(const std::optional<std::vector<std::string>>& allowed, const std::optional<std::string>& project);

// An operation's outcome as its background task ends it.
struct Outcome {
  enum class Kind : std::uint8_t { Done, Failed, Refused } kind = Kind::Done;
  std::string message;
  std::string code;
  std::string limit;
};
using OutcomeSink = std::function<void(Outcome)>;

struct Load {
  std::uint32_t running = 0;
  std::uint32_t maxRunning = 0;
  std::optional<std::uint64_t> freeMiB;
  std::uint64_t minFreeMiB = 0;
};

struct CreateRequest {
  std::optional<std::string> project;
  Kind kind = Kind::Vm;
  std::optional<std::string> backend;
  std::string image = "rez-guest";
  std::optional<std::string> title;
  Lifetime lifetime = Lifetime::Keep;
  std::map<std::string, std::string> labels;
  Limits limits;
  bool limits_given = false;
  NetworkPolicy network;
  bool start = false;
};

struct LimitsPatch {
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint64_t> memoryMiB;
  std::optional<std::uint64_t> diskGiB;
  std::optional<std::uint32_t> processes;
  static const json::Record<LimitsPatch>& json_record();
};

struct EditRequest {
  std::optional<std::optional<std::string>> title;  // set, or cleared by a blank
  std::optional<Lifetime> lifetime;
  LimitsPatch limits;
  std::optional<NetworkPolicy> network;
};

struct EventFilter {
  std::uint64_t since = 0;
  std::optional<std::string> machine;
  std::optional<std::string> project;
  // The projects of an agent held to some: only their events ("*": all).
  std::optional<std::vector<std::string>> allow;
  std::size_t limit = 500;
};

// Free memory in MiB, none when the system cannot tell.
using HostProbe = std::function<std::optional<std::uint64_t>()>;
// MemAvailable of /proc/meminfo.
std::optional<std::uint64_t> system_free_mib();

class MachineManager : public std::enable_shared_from_this<MachineManager> {
 public:
  // Opens (or makes) `folder`'s journal and reads its settings.
  // Every backend call ends as a timeout after `limit` (exec after its own
  // timeoutSecs and 15 s); the call is left to finish on its own.
  static Result<std::shared_ptr<MachineManager>> open(std::filesystem::path folder,
                                                      std::vector<std::shared_ptr<MachineBackend>> backends,
                                                      HostProbe probe,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(600));

  const std::filesystem::path& folder() const { return folder_; }
  Settings settings() const;
  Result<Settings, MachineError> put_settings(const json::Value& change);
  std::vector<std::string> backend_names() const;
  Load load() const;

  // Settles what a stopped service left busy; once per manager (later calls
  // return at once, or wait for the one under way).
  void ensure_recovery();

  std::vector<Machine> records() const;
  std::optional<Machine> find(std::string_view id) const;
  Result<Machine, MachineError> get_for(const MachineCaller& who, std::string_view id) const;
  std::vector<Event> read_events(const EventFilter& f) const;
  std::vector<Event> last_events(std::string_view id, std::size_t n) const;
  std::uint64_t last_seq() const;
  // Calls `wake` once at the next append (at once when the journal already
  // passed `seen`); the result forgets the call.
  std::uint64_t on_change(std::uint64_t seen, std::function<void()> wake);
  void forget_waiter(std::uint64_t ticket);

  // The operations. Each checks, journals its first change and hands the
  // backend's work to the blocking pool; `done` gets the task's outcome.
  Result<Machine, MachineError> create(const MachineCaller& who, const CreateRequest& req, OutcomeSink done);
  Result<Machine, MachineError> start(const MachineCaller& who, std::string_view id, OutcomeSink done);
  Result<Machine, MachineError> stop(const MachineCaller& who, std::string_view id, bool force, OutcomeSink done);
  Result<Machine, MachineError> restart(const MachineCaller& who, std::string_view id, OutcomeSink done);
  Result<Machine, MachineError> remove(const MachineCaller& who, std::string_view id, OutcomeSink done);
  // A snapshot by the given name, or one made from the time when none is
  // given; a name the record already lists is refused.
  Result<Machine, MachineError> snapshot(const MachineCaller& who, std::string_view id, std::optional<std::string> given,
                                         OutcomeSink done);
  Result<Machine, MachineError> restore(const MachineCaller& who, std::string_view id, std::string snap,
                                        OutcomeSink done);
  // In the request: the backend's deletion, then the record's list.
  Result<Machine, MachineError> delete_snapshot(const MachineCaller& who, std::string_view id, const std::string& snap);
  // A new machine from this one (at a snapshot when named), made like a new one.
  Result<Machine, MachineError> clone(const MachineCaller& who, std::string_view id, const std::optional<std::string>& snap,
                                      const CreateRequest& req, OutcomeSink done);
  // Title, lifetime, limits and network, each when given; an agent may only
  // narrow. Limits and network go to the backend first.
  Result<Machine, MachineError> edit(const MachineCaller& who, std::string_view id, const EditRequest& req);
  Result<std::vector<Snapshot>, MachineError> snapshots(const MachineCaller& who, std::string_view id);
  // Blocking: the backend's exec under the request's own timeout.
  Result<std::pair<Machine, ExecOutput>, MachineError> exec(const MachineCaller& who, std::string_view id,
                                                            const ExecRequest& req);
  Result<std::string, MachineError> console(const MachineCaller& who, std::string_view id, std::uint32_t lines);

  ~MachineManager();

 private:
  struct Impl;
  // The backend's start and the record's running state; with `after_create`
  // the gate is asked first, as a start after a make is.
  void run_start(const MachineCaller& who, const std::string& id, std::shared_ptr<MachineBackend> backend,
                 OutcomeSink done, bool after_create);
  using MakeCall = std::function<BackendResult<Instance>(MachineBackend&, const InstanceSpec&)>;
  // A new record journaled "creating" and `make` run in the background.
  Result<Machine, MachineError> create_with(const MachineCaller& who, const CreateRequest& req,
                                            std::optional<std::string> cloned_from, MakeCall make, OutcomeSink done);
  using SnapshotCall = std::function<BackendResult<void>(MachineBackend&, const std::string&, const std::string&)>;
  using SnapshotLearn = std::function<std::function<void(Machine&)>(MachineBackend&, const std::string&)>;
  // A take or restore: marked busy, the backend's call, then back to the
  // earlier state with what `learn` read from the backend.
  Result<Machine, MachineError> with_snapshot(const MachineCaller& who, std::string_view id, Op op, State busy,
                                              std::string_view action, std::string snap, std::string event,
                                              SnapshotCall call, SnapshotLearn learn, OutcomeSink done);
  // A stop or restart: marked stopping, the backend's call, then `settled`.
  Result<Machine, MachineError> settle_with(const MachineCaller& who, std::string_view id, Op op, std::string_view action,
                                            State settled,
                                            std::function<BackendResult<void>(MachineBackend&, const std::string&)> call,
                                            OutcomeSink done);
  explicit MachineManager(std::filesystem::path folder);
  std::filesystem::path folder_;
  std::unique_ptr<Impl> impl_;
};

// The process's manager of $XDG_CONFIG_HOME/rez-zevireru/machines, made on
// first use with the fake backend when REZ_MACHINES_FAKE is exactly "1".
Result<std::shared_ptr<MachineManager>> manager();

// The names of the operations a machine allows now, as answers list them.
std::vector<std::string> next_operations(const Machine& m);

}  // namespace rez::machines
