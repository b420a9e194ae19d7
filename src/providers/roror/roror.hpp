#pragma once
// The machine runtime `roror`: the one interface every action on an app run
// on this machine goes through (deploy, start and stop, logs, backup,
// sharing, the runtime's own state and update), and its opener. On Linux
// the runtime is the program `rez-roror` (REZ_ROROR_BIN, else PATH), spoken
// to with one argument list per operation:
//
//   rez-roror version                                   -> {"version": …}
//   rez-roror app status <app>                          -> the status object, or null
//   rez-roror app deploy <app> --source <dir> [--take-over]
//   rez-roror app control <app> start|stop|restart
//   rez-roror app logs <app> --lines <n> [--build]      -> ["line", …], oldest first
//   rez-roror app backup <app>
//   rez-roror app expose <app> --mode <m> [--yes] [--hostname <h>] [--ttl <t>]
//                                                       -> an exposure, or {"refused": true, …}
//   rez-roror app unexpose <app> [--mode <m>]
//   rez-roror status [--check]                          -> the runtime's status object
//   rez-roror update
//
// Each answer is one JSON document on standard output; the long operations
// (deploy, backup, update) write their progress to standard error, one line
// each, as they go. A run that fails exits non-zero: its sentence is the
// answer's `error` text when it has one, else the last line it wrote to
// standard error. Each run is its own process group, ended whole at its
// limit.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::roror {

// What the opener answers where the runtime cannot run at all.
inline constexpr std::string_view kNeedsLinux =
    "running a Workers project on this machine needs Linux: roror does not run here";

enum class ControlAction : int { Start = 0, Stop = 1, Restart = 2 };

struct DeployRequest {
  std::filesystem::path source;  // the canonical folder the app is built from
  bool take_over = false;        // replace an app of this name built elsewhere
};

struct ExposeRequest {
  std::string mode;  // tailnet, funnel, quick or domain
  bool yes = false;  // the person accepts sharing an app without a sign-in
  std::optional<std::string> hostname;
  std::optional<std::string> ttl;
};

// The runtime's answer to a share: an exposure, or a refusal it explains.
struct ExposeAnswer {
  bool refused = false;
  json::Value value;
};

// Where the long operations put their progress lines as they come.
using ProgressSink = std::function<void(std::string line)>;

class MachineRuntime {
 public:
  virtual ~MachineRuntime() = default;
  // The runtime's own version (nothing here asks it; it tells a fake from
  // the real program when a person looks).
  virtual Result<json::Value> version() = 0;
  // None when the app is not deployed on this machine.
  virtual Result<std::optional<json::Value>> app_status(std::string_view app) = 0;
  virtual Result<json::Value> deploy(std::string_view app, const DeployRequest& request, const ProgressSink& sink) = 0;
  virtual Status control(std::string_view app, ControlAction action) = 0;
  virtual Result<std::vector<std::string>> logs(std::string_view app, bool build, unsigned lines) = 0;
  virtual Result<json::Value> backup(std::string_view app, const ProgressSink& sink) = 0;
  virtual Result<ExposeAnswer> expose(std::string_view app, const ExposeRequest& request) = 0;
  virtual Result<json::Value> unexpose(std::string_view app, const std::optional<std::string>& mode) = 0;
  virtual Result<json::Value> roror_status(bool check) = 0;
  virtual Result<json::Value> update(const ProgressSink& sink) = 0;
};

using Runtime = std::shared_ptr<MachineRuntime>;

// The runtime of this machine, or why there is none: "rez-roror is not
// installed: …" when neither REZ_ROROR_BIN nor PATH names it, "<path> is
// not an executable file" when the named file cannot run.
Result<Runtime> unsupported();
// Puts another opener in place of the program's (tests); an empty one
// restores the program.
using Opener = std::function<Result<Runtime>()>;
void set_opener(Opener opener);

// The adapter over a given rez-roror program.
Runtime program_runtime(std::filesystem::path program);

// The program the opener starts, or the sentence why there is none.
Result<std::filesystem::path> find_program();

}  // namespace rez::roror

namespace rez::machine_status {

// The runtime's status of an app as the deployments view reads it, kept a
// few seconds; the actions that change an app forget it.
Result<std::optional<json::Value>> get(roror::MachineRuntime& runtime, std::string_view app);
void forget(std::string_view app);
void forget_all();

}  // namespace rez::machine_status

namespace rez::machine {

// What a view shows of the runtime's status of an app: verdict, active,
// healthy, url, version, roror, commit, branch, dirty, restarts, exit3,
// rssBytes, login, warnings, stripped, secrets, exposures, backup, updatedAt
// and createdAt, each when present and in this order, then bucket (null
// when absent); the last backup's folder left out, each exposure only its
// mode, url, startedAt and expiresAt. Anything else (a token, a path) stays
// behind.
json::Value status_summary(const json::Value& status);

}  // namespace rez::machine
