#pragma once
// The managed services' lifecycle: a service's live state, install, start,
// stop, logs, opening and probe, each looked up in the catalogue
// (project/services) and dispatched on the entry's lifecycle — a built-in
// arm, a compose project, argument vectors, or none. Every operation blocks
// while its children run; callers run them on blocking worker threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/services/services.hpp"

namespace rez::services {

// One service's live state; absent optional members are left out of the
// JSON.
struct ServiceStatus {
  std::string id;
  std::string name;
  bool running = false;
  bool reachable = false;
  bool installed = false;
  bool docker_available = false;
  bool managed = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> public_uri;
  std::optional<std::string> browse_uri;
  std::optional<std::string> error;
  static const json::Record<ServiceStatus>& json_record();
};

// One row of GET /api/services.
struct CatalogueRow {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  bool managed = false;
  bool requires_docker = true;
  std::optional<std::uint16_t> port;
  std::optional<std::string> browse_uri;
  std::optional<std::string> docs;
  bool builtin = false;
  static const json::Record<CatalogueRow>& json_record();
};

struct OpenResult {
  std::string url;
  bool started = false;  // this call asked the service to start
  bool ready = false;    // the service answered
  static const json::Record<OpenResult>& json_record();
};
// Why an open failed: `bad_request` for an unknown service, a failed start
// or no address (400); else the service did not answer in time (503).
struct OpenFailure {
  bool bad_request = true;
  std::string message;
};

struct ProbeResult {
  std::string id;
  std::string state;  // managed-running, managed-stopped, unmanaged, absent
  std::string detail;
  std::optional<std::string> url;
  std::optional<std::string> instance_name;
  bool needs_admin_key = false;
  std::optional<bool> admin_key_ok;
  static const json::Record<ProbeResult>& json_record();
};

// The optional body of POST /api/services/:id/probe.
struct ServiceProbeBody {
  std::optional<std::string> admin_key;
  static const json::Record<ServiceProbeBody>& json_record();
};

// The code of one built-in arm. A missing operation answers the arm's
// "not managed here yet" sentence.
struct Arm {
  std::function<Result<ServiceStatus>(const ServiceEntry&)> status;
  std::function<Result<ServiceStatus>(const ServiceEntry&)> install;
  std::function<Result<ServiceStatus>(const ServiceEntry&)> start;
  std::function<Result<ServiceStatus>(const ServiceEntry&)> stop;
  std::function<Result<std::string>(const ServiceEntry&, std::size_t lines)> logs;
  std::function<std::optional<bool>()> installed;
};
// The arm of a module that runs one instance whatever the entry says: each
// operation its function of no entry.
struct SingleArm {
  ServiceStatus (*status)();
  Result<ServiceStatus> (*install)();
  Result<ServiceStatus> (*start)();
  Result<ServiceStatus> (*stop)();
  Result<std::string> (*logs)(std::size_t lines);
  bool (*installed)();
};
Arm single_arm(SingleArm fns);

// Gives the arm's code (the composition fills the arms of the modules
// above this one). An arm without code reports the entry's own state and
// refuses to act.
void set_arm(std::string_view arm, Arm code);

// What a deployment that names itself says at an address (Convex): its
// instance name, and whether it takes an admin key — none when the key was
// not sent (the address is not one the key may go to).
struct InstanceProbe {
  std::function<std::optional<std::string>(const std::string& url)> instance_name;
  std::function<std::optional<bool>(const std::string& url, const std::string& key)> takes_key;
};
// Gives the probe of a service id (the composition fills Convex's).
void set_instance_probe(std::string_view id, InstanceProbe probe);

// The managed n8n engine as the automations area runs it (the composition
// fills it in): its base address, its health check, whether this program
// manages it (REZ_N8N_MANAGED), its command line, whether this process
// started it, and its start (with the wait) and stop.
struct N8nEngine {
  std::function<std::string()> base_url;
  std::function<bool()> healthy;
  std::function<bool()> managed;
  std::function<bool()> cli_present;
  std::function<bool()> owned_by_this_process;
  std::function<Status()> start;
  std::function<void()> stop;
};
// The n8n arm over that engine. It never installs n8n itself.
Arm n8n_arm(N8nEngine engine);
// The managed n8n's state, whatever the entry says.
ServiceStatus n8n_status(const N8nEngine& engine);

// The connection a start of n8n (or an open that started it) waits for
// before it answers: {connected, needs, ...} or the failure's text. The
// composition fills it; none: nothing is done.
void set_n8n_connect(std::function<Result<json::Value>(const std::filesystem::path& root)> connect);
// Runs it and logs the outcome under "n8n"; never fails its caller.
void connect_n8n_after_start(const std::filesystem::path& root);

// Records the person's opt-in to the memory engine in the workspace of the
// projects root (the composition fills it; none: nothing is recorded).
void set_memory_opt_in(std::function<Status(const std::filesystem::path& root)> record);
// The opt-in after the memory engine started (start, or an open that
// started it): a failure is logged as "started, but could not record the
// opt-in: <why>", never answered.
void record_memory_opt_in(const std::filesystem::path& root);

// Called after every change count (install, start, stop beginning and
// ending), so readers that keep service states read again.
void set_on_change(std::function<void()> hook);
// Added to at the beginning and the end of every install, start and stop.
std::uint64_t change_counter();

// The catalogue's rows, in its order.
std::vector<CatalogueRow> catalogue_rows();

// The state of an entry without an arm of its own: the engine (when the
// entry needs it), the browse address's TCP answer within 3 s, the compose
// file's presence and project.
ServiceStatus generic_status(const ServiceEntry& e);

Result<ServiceStatus> service_status(std::string_view id);
Result<ServiceStatus> install(std::string_view id);
Result<ServiceStatus> start(std::string_view id);
Result<ServiceStatus> stop(std::string_view id);
Result<std::string> logs(std::string_view id, std::size_t lines);
// Starts a managed service that is down and waits, polling every `poll`,
// until it answers or `wait` passed.
Result<OpenResult, OpenFailure> open(std::string_view id,
                                     std::chrono::milliseconds wait = std::chrono::seconds(60),
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(500));
// Yes, no, or none when it cannot be told.
std::optional<bool> installed(std::string_view id);
ProbeResult probe(std::string_view id, const std::optional<std::string>& admin_key);
ProbeResult absent_probe(std::string_view id, std::optional<std::string> url, bool docker_usable);
std::optional<std::string> probe_url(const ServiceEntry& e, const std::optional<ServiceStatus>& st);

// Runs an argument vector (no shell) in the folder (`~/` expanded) within
// the limit: its output, or the sentence of why it failed.
Result<std::string> run_argv(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                             std::chrono::seconds limit);

// "~/x" under the home folder; any other path unchanged.
std::filesystem::path expand_home(std::string_view path);

// A service's folder: the variable's value when it is set, else
// ~/.local/share/rez-services/<folder>.
std::filesystem::path service_home(const char* variable, std::string_view folder);

// The variable read as a port, else the default.
std::uint16_t port_from(const char* variable, std::uint16_t fallback);

// A file of a service's folder written whole (a sibling renamed over it),
// 0600, the folder made 0700 first when missing; "<path>: <why>" on failure.
Status write_service_file(const std::filesystem::path& folder, const std::filesystem::path& path,
                          std::string_view bytes);
// 32 bytes of the operating system's random source as 64 lowercase hex
// characters (instance secrets, tenant keys).
Result<std::string> random_hex_secret();
// A value for a service's `.env`: every `$` doubled for Compose's own
// interpolation; a line feed, carriage return or NUL refused with "this
// value contains a newline or NUL byte and cannot be written into <file>".
Result<std::string> escape_env_value(std::string_view value, std::string_view file);

// The sentence of an arm whose engine this build does not manage yet.
std::string not_here_yet(std::string_view id);

}  // namespace rez::services
