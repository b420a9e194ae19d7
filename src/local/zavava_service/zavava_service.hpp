#pragma once
// The managed code-graph service doz-irodaz of a projects folder: where it
// lives for this user (ZavavaPaths), its status record, the program's
// install from the copy this installation carries, the systemd user unit,
// the detached start and the stop, the five actions and the keep-up.
//
// Everything that touches the machine goes through a ZavavaHost, so the
// decisions can be driven by a host that only records calls; machine_host()
// is the real one.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "service/user_service/user_service.hpp"

namespace rez::zavava_service {

inline constexpr std::string_view kUnitMarker = "# Managed by REZ Zevireru";
inline constexpr std::uint16_t kDefaultPort = 7481;

// Equal after the separators are made one kind ("\" read as "/" when
// `windows_separators`), or after every "/" became "\", or both resolve to
// existing folders with the same canonical components. Only the last step
// reads the file system; a path that does not resolve is different there.
bool same_root(std::string_view a, std::string_view b, bool windows_separators);

// ---- where the service lives
struct ZavavaPaths {
  std::filesystem::path root;
  std::filesystem::path home;
  std::string unit_name = "doz-irodaz.service";
  std::filesystem::path user_unit_dir;
  std::vector<std::filesystem::path> system_unit_dirs{"/etc/systemd/user", "/usr/lib/systemd/user"};
  std::filesystem::path installed;
  std::filesystem::path install_record;
  std::optional<std::filesystem::path> bundled;  // the installer's copy
  std::optional<std::uint16_t> port_override;    // DOZ_IRODAZ_PORT
  bool windows = false;

  std::filesystem::path zavava_dir() const { return root / ".rez" / "zavava"; }
  std::filesystem::path pid_file() const { return zavava_dir() / "pid"; }
  std::filesystem::path token_file() const { return zavava_dir() / "token"; }
  std::filesystem::path log_file() const { return zavava_dir() / "started-by-rez.log"; }
  // The override, else the port file's number, else 7481.
  std::uint16_t port() const;
};

// The places for this user and projects folder, from HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, DOZ_IRODAZ_BUNDLED, DOZ_IRODAZ_PORT and the running
// program's folder. The installer's copy is DOZ_IRODAZ_BUNDLED when it
// names a file, else doz-irodaz beside the running program, else
// doz-irodaz in rez-zevireru/tools/bin under the data home; none when that
// is the installed file itself. Never fails.
ZavavaPaths zavava_paths(const std::filesystem::path& root);

// The whole file as text, or none when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);

// ---- the machine
using RunOutcome = user_service::RunOutcome;

class ZavavaHost {
 public:
  virtual ~ZavavaHost() = default;
  virtual Result<RunOutcome> run(const std::string& program, const std::vector<std::string>& args) = 0;
  // GET /health on 127.0.0.1:port within 1.5 s: the parsed answer, or none.
  virtual std::optional<json::Value> health(std::uint16_t port) = 0;
  // Starts the program detached (its own session, no input, output
  // appended to the log) with exactly this environment: its pid, or
  // "cannot start {program}: {error}".
  virtual Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       const std::vector<std::pair<std::string, std::string>>& env,
                                       const std::filesystem::path& log) = 0;
  // Ends the process and its group by force.
  virtual Status terminate(pid_t pid) = 0;
  // POST /v1/shutdown with the token, 3 s.
  virtual Status request_shutdown(std::uint16_t port, const std::string& token) = 0;
  virtual bool is_alive(pid_t pid) = 0;
  virtual std::chrono::milliseconds start_wait() const { return std::chrono::seconds(15); }
  virtual void sleep(std::chrono::milliseconds d) = 0;
};
ZavavaHost& machine_host();

// ---- health and pid
bool is_zavava_health(const json::Value& answer);
// The answer's root when it names another folder than the projects folder.
std::optional<std::string> other_root(const ZavavaPaths& p, const json::Value& answer);
bool serves_this_root(const ZavavaPaths& p, const json::Value& answer);
// Ok for 2 up to 2147483647, else "{} is not a process id to signal".
Status check_pid(std::uint64_t pid);
// None without a pid file; the pid file's id; or why it cannot be used.
Result<std::optional<pid_t>> pid_of(const ZavavaPaths& p, const std::optional<json::Value>& health);

// ---- the unit
// The unit text for this folder, or why it cannot be written.
Result<std::string> render_unit(const ZavavaPaths& p);
// The projects folder that a managed unit file names when it is not root.
std::optional<std::string> unit_projects_folder(const std::filesystem::path& unit, const ZavavaPaths& p);
std::string unit_conflict_message(std::string_view other, const ZavavaPaths& p);

// ---- the program's install
struct FileStamp {
  std::uint64_t len = 0;
  std::uint64_t modified = 0;  // whole Unix seconds
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// Whether the installer's copy is newer than the copy this module installed.
bool installed_is_stale(const ZavavaPaths& p);
// "doz-irodaz is not installed at {} and this copy of REZ carries none: ..."
std::string not_installed_error(const ZavavaPaths& p);
// Copies the installer's copy into place through a temporary file and
// writes the install record: the sentence for the person, or the failure.
Result<std::string> install_binary(const ZavavaPaths& p);
// Deletes the copies a Windows upgrade moved aside ("{stem}.old-..." beside
// the installed program); one still running stays for the next time.
void delete_old_copies(const ZavavaPaths& p);

// ---- status
// The status record {unit, mode, root, binary, systemd, unitFile, enabled,
// active, answering, otherRoot, port, pid, health, next, problems,
// commands}; never fails.
json::Value status(const ZavavaPaths& p, ZavavaHost& host);

// ---- start, wait, stop
// The environment a started service gets, and nothing else: HOME, the
// projects folder, DOZ_IRODAZ_PORT when it is set, then PATH, USER, LOGNAME,
// LANG, LC_ALL, TMPDIR, TEMP, TMP, USERPROFILE, APPDATA, LOCALAPPDATA,
// SystemRoot and XDG_RUNTIME_DIR as this process has them.
std::vector<std::pair<std::string, std::string>> start_environment(const ZavavaPaths& p);
Result<pid_t> start_process(const ZavavaPaths& p, ZavavaHost& host);
// Asks until this folder's service answers or the limit passes, 300 ms apart.
bool wait_until_answers(const ZavavaPaths& p, ZavavaHost& host, std::chrono::milliseconds limit);
Status stop_process(const ZavavaPaths& p, ZavavaHost& host, pid_t pid);
// "{word}; it answers on 127.0.0.1:{port}." when it answered, else
// "{word}, but it does not answer yet. Show the logs if it stays that way."
std::string started_message(const ZavavaPaths& p, bool answered, std::string_view word);

// ---- actions and the keep-up
enum class Action : std::uint8_t { InstallBinary, Install, Start, Restart, Stop };
std::optional<Action> parse_action(std::string_view word);
struct ActionOutcome {
  std::string message;
  json::Value state;
};
Result<ActionOutcome> act(const ZavavaPaths& p, ZavavaHost& host, Action action, bool overwrite);
// Told when an action installed the program or its unit (the service
// supervisor watches the daemon from then on); given by the composition.
void set_install_listener(std::function<void()> listener);
// Upgrades the installed program when the installer's copy is newer (a
// running service is restarted on the new one), then starts the service
// when it does not answer for this folder. "The graph daemon is running."
// when it already does.
Result<ActionOutcome> ensure(const ZavavaPaths& p, ZavavaHost& host);

}  // namespace rez::zavava_service
