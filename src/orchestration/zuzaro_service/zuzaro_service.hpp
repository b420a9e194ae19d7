#pragma once
// The agent daemon rez-zuzaro as a service of the user's login: where it
// stands (its status document and log), the systemd user unit the service
// writes for it, and the seven actions the Agent section takes on it. With
// a systemd user session the daemon runs as that unit; without one the
// service starts it as a child of its own, which ends with the service.
//
// Everything that touches the machine goes through a ZuzaroHost, so that
// the decisions can be driven by a host that only records calls.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "service/user_service/user_service.hpp"

namespace rez::zuzaro_service {

inline constexpr std::string_view kManagedHeader = "# Managed by Rez Zevireru";
inline constexpr std::string_view kNodeMinimum = "22.19";

// A failure with the HTTP status the route answers it with.
struct ActionError {
  std::uint16_t status = 500;
  std::string message;
};

struct ZuzaroSettings {
  std::filesystem::path home;
  std::filesystem::path agents_root;
  std::string unit = "rez-zuzaro.service";
  std::array<std::filesystem::path, 2> system_unit_dirs{"/etc/systemd/user", "/usr/lib/systemd/user"};
  std::optional<std::string> agents_root_text;  // REZ_AGENTS_ROOT as given
  std::optional<std::filesystem::path> config_home;  // only when not home/.config
  std::filesystem::path zavava_dir;                  // <projects root>/.rez/zavava
  std::optional<std::uint16_t> zuzaro_port;           // REZ_ZUZARO_PORT
  std::uint16_t api_port = 7421;
  // Where the daemon script and the unit's program live.
  std::filesystem::path tools_dir;
};

// The unit name of REZ_ZUZARO_UNIT (none or blank: rez-zuzaro.service), or
// the sentence that refuses it.
Result<std::string> unit_name(const std::optional<std::string>& value);
Result<ZuzaroSettings> settings_from_env(const std::filesystem::path& projects_root);

std::filesystem::path user_unit_path(const ZuzaroSettings& s);
std::filesystem::path started_log_path(const ZuzaroSettings& s);
std::filesystem::path daemon_script(const ZuzaroSettings& s);
std::filesystem::path unit_program(const ZuzaroSettings& s);
std::uint16_t zuzaro_port(const ZuzaroSettings& s);

// The quoted form of a value for an Environment= line, or the refusal.
Result<std::string> escape_unit_value(std::string_view value);

enum class Action : std::uint8_t { Install, Start, Restart, Stop, Enable, Disable, InstallTools };
std::optional<Action> parse_action(std::string_view word);

// ---- Node
std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text);
bool is_recent_enough(std::string_view version);
struct NodeInstall {
  std::filesystem::path path;
  std::string version;  // without leading "v"
};
std::vector<NodeInstall> installations_in(const std::filesystem::path& folder);

// ---- the machine
using RunOutcome = user_service::RunOutcome;
// The last line of standard error, else of standard output, else "no
// reason given".
std::string failure_reason(const RunOutcome& r);

class ZuzaroHost {
 public:
  virtual ~ZuzaroHost() = default;
  // A program found on PATH with fixed arguments, output captured, for at
  // most `limit` (user_service::run): the error of starting it, or
  // "<program> did not answer in a minute" past the default limit.
  virtual Result<RunOutcome> run(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) = 0;
  // GET /health on 127.0.0.1:port within 1.5 s: its JSON body, or none.
  virtual std::optional<json::Value> probe_health(std::uint16_t port) = 0;
  virtual std::optional<NodeInstall> find_node() = 0;
  // Starts node with the script in a process group of its own, the given
  // environment only, output to the log file.
  virtual Status spawn_daemon(const std::filesystem::path& node, const std::filesystem::path& script,
                              const std::vector<std::pair<std::string, std::string>>& env,
                              const std::filesystem::path& log) = 0;
  virtual std::optional<pid_t> child_pid() = 0;
  virtual std::optional<std::uint64_t> child_uptime() = 0;
  // Ends the child's group; whether there was one to end.
  virtual bool stop_child() = 0;
  virtual std::chrono::milliseconds start_wait() const { return std::chrono::seconds(15); }
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // POST /shutdown on 127.0.0.1:port with the token as a bearer token,
  // within 3 s; whether a 2xx answered. The token is never logged.
  virtual bool post_shutdown(std::uint16_t port, const std::string& token) { return false; }
};
// A daemon the service started, stopped politely: with a shutdown token of
// 32 bytes or more in .zuzaro/token, POST /shutdown with it and wait up to
// 12 s for .zuzaro/lock to go; then the child is ended. Whether it was
// stopped by either.
bool stop_daemon(const ZuzaroSettings& s, ZuzaroHost& host);

// The machine's host, one for the process (it keeps the child it started).
ZuzaroHost& machine_host();

// ---- status and logs
// Whether systemctl --user answers here (5 s), and why not.
struct SessionKind {
  bool available = false;
  std::string reason;
};
SessionKind systemd_session(ZuzaroHost& host);
// The command a person runs to install the agent tools (REZ_SETUP_COMMAND
// replaces it).
std::string setup_command();
json::Value install_job_snapshot();
json::Value status(const ZuzaroSettings& s, ZuzaroHost& host);
json::Value logs(const ZuzaroSettings& s, ZuzaroHost& host, std::uint64_t lines);

// ---- the unit
Result<RunOutcome, ActionError> systemctl_user(ZuzaroHost& host, std::vector<std::string> args);
Result<void, ActionError> run_systemctl(ZuzaroHost& host, std::vector<std::string> args, std::string_view label);
std::string unit_text(const std::vector<std::string>& environment_lines);
Result<std::string, ActionError> write_unit(const ZuzaroSettings& s, ZuzaroHost& host,
                                            const std::filesystem::path& node, bool overwrite,
                                            const std::optional<std::filesystem::path>& named);
Result<bool, ActionError> reload_and_restart(const ZuzaroSettings& s, ZuzaroHost& host,
                                             const std::filesystem::path& marker);
// What bringing the unit's DOZ_IRODAZ_DIR line up to date came to.
struct RefreshOutcome {
  enum class Kind : std::uint8_t { NothingToDo, UpToDate, Note, Refreshed, Error } kind = Kind::NothingToDo;
  std::string text;        // the note or the error
  bool restarted = false;  // Refreshed: the unit was active and restarted
};
// The marker of a rewrite whose reload and restart are still owed.
std::filesystem::path refresh_marker_path(const ZuzaroSettings& s);
RefreshOutcome refresh_zavava_dir(const ZuzaroSettings& s, ZuzaroHost& host);
// At the service's start: the refresh for the projects root, its outcome
// in the log (source "zavava").
void refresh_unit_at_start(const std::filesystem::path& projects_root);
Result<std::string, ActionError> start_outcome(const ZuzaroSettings& s, ZuzaroHost& host, bool answers,
                                               std::string_view label);

// ---- actions
bool wait_answering(const ZuzaroSettings& s, ZuzaroHost& host, std::chrono::milliseconds timeout);
std::vector<std::pair<std::string, std::string>> daemon_env(const ZuzaroSettings& s,
                                                            const std::optional<std::filesystem::path>& node_dir);
struct ActionOutcome {
  std::string message;
  json::Value state;
};
Result<ActionOutcome, ActionError> run_action(const ZuzaroSettings& s, ZuzaroHost& host, Action action,
                                              bool overwrite);

}  // namespace rez::zuzaro_service
