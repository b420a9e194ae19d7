#pragma once
// The Android emulator beside a project: the process-wide state, the host
// environment it reads instead of the live one, SDK discovery, and the adb
// steps the routes share. Every outside program runs from an argument vector
// through the state's command service, with the service's environment minus
// its machine token.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.hpp"

namespace rez::emulator {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- host and SDK

struct HostEnv {
  fs::path home;
  std::vector<fs::path> path;  // PATH split into folders; empty when unset
  std::optional<fs::path> android_home;
  std::optional<fs::path> android_sdk_root;
  std::optional<fs::path> java_home;
  std::optional<fs::path> adb_bin;  // REZ_ADB_BIN: the adb to run, before the SDK's
};

// The process's own environment now (a set but empty variable counts as unset).
HostEnv capture_host_env();
// home/.local/share/rez-zevireru/android (not created).
fs::path managed_root(const HostEnv& env);

struct SdkInfo {
  bool found = false;
  std::optional<fs::path> root;
  std::optional<std::string> source;  // env, default or managed
  std::optional<fs::path> adb, emulator, java, sdkmanager, avdmanager;
  bool ndk = false;
  bool build_tools = false;
};

// The program `name` in `dir` when it is a regular executable file.
std::optional<fs::path> find_tool(const fs::path& dir, std::string_view name);
// The first qualifying root of ANDROID_HOME, ANDROID_SDK_ROOT,
// home/Android/Sdk and the managed root's sdk: one whose platform-tools
// holds adb and whose emulator folder holds the emulator program.
SdkInfo discover_sdk(const HostEnv& env);

// The AVD folders to look in: REZ_AVD_HOME (when absolute), else the managed
// root's avd-home file, else home/.android/avd; then home/.android/avd.
std::vector<fs::path> avd_dirs(const HostEnv& env);
// The folder of avd_dirs that holds `<name>.ini`, else the first.
fs::path avd_home_of(const HostEnv& env, std::string_view name);
// A candidate AVD home under /var/lib/rez-avd/<user>: kept only when it
// already exists as a folder the user owns (never created there).
std::optional<fs::path> shared_avd_home(const fs::path& base, std::string_view user, uid_t uid);

// What a phone asks of its folder's disk: the bytes needed, its data disk,
// the quick-boot snapshot (0 when not counted) and whether the data disk is
// already there and still grows.
struct DiskNeed {
  std::uint64_t needed = 0;
  std::uint64_t data_disk = 0;
  std::uint64_t snapshot = 0;
  bool growing = false;
};
// Where a new phone goes and how large its data disk is made.
struct PhoneHome {
  fs::path folder;
  std::uint64_t free_bytes = 0;
  std::uint64_t data_disk = 0;
};
struct RoomCheck {
  std::string sentence;  // empty when the need fits
  std::uint64_t free_bytes = 0;
  std::uint64_t needed_bytes = 0;
  bool fits = false;
};
inline constexpr std::uint64_t kLargeDataDisk = 10737418240ull;  // 10 GiB
inline constexpr std::uint64_t kSmallDataDisk = 6442450944ull;   // 6 GiB

// The folders a new phone may go to, in order, each once: the override, the
// recorded folder, home/.android/avd, the user's folder under /var/lib.
std::vector<fs::path> phone_home_candidates(const fs::path& home, std::string_view user,
                                            const std::optional<fs::path>& override_dir,
                                            const std::optional<fs::path>& recorded,
                                            const fs::path& shared_base = "/var/lib/rez-avd");
// The first folder with room for a 10 GiB data disk (6 GiB only on a virtual
// machine), else for a 6 GiB one; else the sentence saying why none fits.
Result<PhoneHome> choose_phone_home(bool virtual_machine,
                                    const std::vector<std::pair<fs::path, std::uint64_t>>& candidates);
std::string room_sentence(const fs::path& folder, std::uint64_t free, const DiskNeed& need);
RoomCheck room_check(const fs::path& folder, std::uint64_t free, const DiskNeed& need);
// The candidates of this machine whose nearest existing folder is writable
// and whose free space reads, and the choice among them. The shared folder
// under /var/lib is only used when it is already the user's own.
Result<PhoneHome> locate_phone_home(const HostEnv& env, bool virtual_machine,
                                    const fs::path& shared_base = "/var/lib/rez-avd");
// Whether /proc/cpuinfo (or `cpuinfo`) names the hypervisor flag.
bool on_virtual_machine(const fs::path& cpuinfo = "/proc/cpuinfo");
// `text` with `key=value` in place of that key's line, or appended.
std::string set_ini_value(std::string_view text, std::string_view key, std::string_view value);
// A size as the person reads it: GiB with one decimal below 10, none from 10.
std::string gib_text(std::uint64_t bytes);

struct KvmCheck {
  std::string id, label;
  bool present = false;
  std::string detail;
};
struct KvmStep {
  std::string id, title, body, command;
};
struct KvmDiagnosis {
  std::string distro_id, distro_family, distro_name;
  std::string cpu_vendor, cpu_flag, cpu_module;
  std::uint32_t cpu_count = 0;
  std::vector<KvmCheck> checks;
  std::vector<KvmStep> steps;  // what to do, for the checks that failed
};
struct KvmStatus {
  bool ok = false;
  std::string message;
  KvmDiagnosis diagnosis;
};
// Whether /dev/kvm (or `dev` in tests) is there and open for reading and
// writing by this process; the sentence names the fix when not. The host
// facts come from `proc` (/proc), `etc` (/etc) and `sys` (/sys).
KvmStatus kvm_status(const fs::path& dev = "/dev/kvm", const fs::path& proc = "/proc", const fs::path& etc = "/etc",
                     const fs::path& sys = "/sys");

// ---------------------------------------------------------------- programs

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::milliseconds limit{60000};
  std::optional<std::string> input;  // fed on standard input
  // Each line of either stream while the command runs; called from the
  // reader of both streams, one line at a time.
  std::function<void(std::string)> on_line;
  // What the program leaves running once it has ended by itself stays (the
  // adb server a client starts on first use); a time-out still ends it all.
  // The program leads a session of its own.
  bool leave_descendants = false;
};

// An adb client command: its server, when this command starts it, belongs
// to the person's session like one a terminal's adb starts, and outlives
// the command.
Command adb_command(const fs::path& adb, std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// Cuts a stream into lines as its pieces arrive: a line ends at a line feed
// or a carriage return, its blanks are trimmed, ill-formed UTF-8 becomes
// U+FFFD, and an empty line is never handed on.
class OutputLines {
 public:
  explicit OutputLines(std::function<void(std::string)> handler) : handler_(std::move(handler)) {}
  void feed(std::string_view piece);
  // The stream ended: a last line without its line feed.
  void finish();

 private:
  void flush();
  std::function<void(std::string)> handler_;
  std::string pending_;
};

struct CommandOutput {
  bool exited = false;
  int code = -1;
  int signal = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool success() const { return exited && code == 0 && !timed_out; }
};

// A long-running child (the emulator) held by a pidfd: signals reach this
// process only, never a process that was handed its pid later.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  virtual pid_t pid() const = 0;
  // None while it runs; the end once it ended (exited, code, signal).
  virtual std::optional<CommandOutput> try_wait() = 0;
  virtual void terminate() = 0;
  virtual void kill() = 0;
};

class CommandService {
 public:
  virtual ~CommandService() = default;
  virtual Result<CommandOutput> run(const Command& cmd) = 0;
  // Starts cmd with both output streams appended to `log`.
  virtual Result<std::unique_ptr<ChildHandle>> spawn(const Command& cmd, const fs::path& log) = 0;
};

// Runs programs as children of this process (launch::run and a job).
std::shared_ptr<CommandService> system_commands();

struct EmulatorState;
// One tool run through the state's command service: a program that cannot
// start gives "could not start {name}: {why}", one that passes its limit
// "{name} timed out after {n}s" ({name} the program's file name).
Result<CommandOutput> run_tool(EmulatorState& st, const Command& cmd);

// Fetches a URL into a file: the body goes to `<dest>.part`, renamed to
// dest once whole; a wait of 120 s for the next bytes fails the fetch.
class DownloadService {
 public:
  using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;
  virtual ~DownloadService() = default;
  virtual Status download(const std::string& url, const fs::path& dest, const Progress& progress) = 0;
};
// https with the certificate checked; plain http only to a loopback host.
std::shared_ptr<DownloadService> system_downloads();

// ---------------------------------------------------------------- records

struct AdbDevice {
  std::string serial;
  std::string state;
  std::optional<std::string> avd;
  std::optional<std::string> transport;  // adb's transport_id: new for each connection of a device
};

struct RunningEmulator {
  std::string serial;
  std::string avd;
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> booted_at;
  std::string state = "booting";
  std::string log;
  std::optional<std::string> scope;
  std::string profile;
  std::string gpu;
  std::optional<std::string> error;
  bool snapshot = false;  // saves its quick-boot snapshot on exit
};

struct LastExit {
  std::string avd;
  std::uint64_t at = 0;
  std::string headline;
  std::optional<std::string> fatal;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  std::vector<std::string> log_tail;
  std::string log;
};

struct PortReverse {
  std::string device;
  std::uint16_t port = 0;
  bool operator==(const PortReverse&) const = default;
};

struct Frame {
  std::shared_ptr<const std::string> png;  // shared by the cache and its answers
  std::string etag;
  std::chrono::steady_clock::time_point taken;
};

struct InstallJob {
  std::string state = "idle";  // idle, running, done, failed
  std::optional<std::string> step;
  double progress = 0;
  std::vector<std::string> log;
  std::optional<std::string> error;
  bool toolchain = false;
};

// One value behind its own short lock; never held across a wait.
template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard<std::mutex> l(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard<std::mutex> l(mu_);
    value_ = std::move(v);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> l(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// Made by new_state only: the exit watch and the boot wait hold it alive.
// A process of an emulator's set, held by its pidfd: a signal through it
// never reaches a process that got the number later.
class HeldProcess {
 public:
  HeldProcess(std::uint32_t pid, int fd) : pid_(pid), fd_(fd) {}
  ~HeldProcess();
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  std::uint32_t pid() const { return pid_; }
  bool ended() const;
  void kill() const;

 private:
  std::uint32_t pid_;
  int fd_;
};
// The processes found with an emulator besides itself, by its pid.
struct ProcessSet {
  std::uint32_t pid = 0;
  std::vector<std::shared_ptr<HeldProcess>> members;
};

struct EmulatorState : std::enable_shared_from_this<EmulatorState> {
  std::optional<HostEnv> host_override;
  std::shared_ptr<CommandService> commands;
  std::shared_ptr<DownloadService> downloads;
  Locked<std::shared_ptr<ChildHandle>> child;
  Locked<InstallJob> install;
  Locked<std::optional<RunningEmulator>> running;
  Locked<std::map<std::string, Frame>> frames;
  Locked<std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>> sizes;
  Locked<std::vector<PortReverse>> reverses;
  // The AVD behind an emulator serial, by serial and adb transport id: an
  // emulator that restarts on the same port comes back on a new transport.
  Locked<std::map<std::pair<std::string, std::string>, std::string>> avd_names;
  Locked<std::optional<LastExit>> last_exit;
  std::mutex start_lock;  // held for a whole start
  Locked<std::optional<std::string>> gpu_fallback;
  Locked<std::optional<std::pair<bool, std::chrono::steady_clock::time_point>>> session_probe;
  Locked<std::optional<std::uint32_t>> expected_exit;
  Locked<ProcessSet> processes;
  // The KVM device the acceleration check opens.
  fs::path kvm_device = "/dev/kvm";
};

std::shared_ptr<EmulatorState> new_state(std::shared_ptr<CommandService> commands,
                                         std::optional<HostEnv> host_override = std::nullopt,
                                         std::shared_ptr<DownloadService> downloads = nullptr);
// The one state of this process, made on first use with the system runner.
EmulatorState& state();

HostEnv host_env(const EmulatorState& st);
std::pair<HostEnv, SdkInfo> discover(const EmulatorState& st);

// The environment the Android programs and the run scripts that ask for
// the Android toolchain get beside the service's own: ANDROID_HOME,
// ANDROID_SDK_ROOT, NDK_HOME, JAVA_HOME and PATH with the JDK's bin first.
std::vector<std::pair<std::string, std::string>> toolchain_env(const HostEnv& env, const SdkInfo& sdk);
std::vector<std::pair<std::string, std::string>> android_env(const SdkInfo& sdk);
// The newest folder of root/ndk in text order (9.0 beats 27.1), or none.
std::optional<fs::path> newest_ndk(const fs::path& root);
// The JDK home of a java program: its canonical path's bin folder's parent.
std::optional<fs::path> java_home_of(const fs::path& java);
// Why this SDK cannot build an Android app (no SDK, no Java), or none.
std::optional<std::string> sdk_problem(const SdkInfo& sdk);
// The environment a run script that names an Android toolchain gets: the
// toolchain's variables with PATH the JDK's bin folder, the SDK's
// platform-tools and emulator folders, then the service's PATH (when an
// SDK is found); and whether the SDK counts as usable.
std::pair<std::map<std::string, std::string>, bool> run_script_sdk_env(const HostEnv& env, const SdkInfo& sdk);
// That for this machine (the run scripts' Android lookup).
std::pair<std::map<std::string, std::string>, bool> run_script_sdk_env();

// ---------------------------------------------------------------- adb steps

inline constexpr std::string_view kNoSdk =
    "Android SDK not found — install it under Settings → Mobile, or set ANDROID_HOME";

Result<std::vector<std::string>> list_avds(EmulatorState& st, const SdkInfo& sdk);
Result<std::vector<AdbDevice>> adb_devices(EmulatorState& st, const SdkInfo& sdk);
// adb -s serial args…, whatever its exit status.
Result<CommandOutput> adb_capture(EmulatorState& st, std::string_view serial,
                                               const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit = std::chrono::seconds(60));
// The same, a failure unless adb exited 0: "adb <args>: <detail>".
Result<CommandOutput> adb_exec(EmulatorState& st, std::string_view serial,
                                            const std::vector<std::string>& args);
Result<std::string> pick_device(EmulatorState& st, const std::optional<std::string>& serial);
Result<std::pair<std::uint32_t, std::uint32_t>> screen_size(EmulatorState& st, std::string_view serial);
Status adb_reverse(EmulatorState& st, std::string_view serial, std::uint16_t port);
// Removes a device's frame, size and reverses.
void forget_device(EmulatorState& st, std::string_view serial);

// "\"<24 hex>\"": the first 12 bytes of the frame's SHA-256.
std::string frame_etag(std::string_view png);
struct NotModified {
  std::string etag;
};
using Capture = std::variant<NotModified, Frame>;
Result<Capture> capture_screen(EmulatorState& st, std::string_view serial,
                                            const std::optional<std::string>& if_none_match);

// ---------------------------------------------------------------- input

struct Tap {
  double x = 0, y = 0;
};
struct Swipe {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::uint32_t ms = 300;
};
struct TypeText {
  std::string text;
};
struct KeyPress {
  std::string code;
};
struct Rotate {
  std::uint8_t rotation = 0;
};
using InputAction = std::variant<Tap, Swipe, TypeText, KeyPress, Rotate>;

struct InputRequest {
  std::optional<Tap> tap;
  std::optional<Swipe> swipe;  // ms absent: 300
  std::optional<std::uint32_t> swipe_ms;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::uint8_t> rotate;
};

Result<InputAction> parse_input(const InputRequest& body);
Result<std::string> resolve_key(std::string_view key);
std::uint32_t pixel(double f, std::uint32_t n);
// Typed text as one argument of `input text` that the device's shell keeps
// as it is: space as %s, letters, digits and + , - . / : = @ _ as they are,
// everything else behind a backslash; tab, CR and LF dropped.
std::string escape_input_text(std::string_view text);

// ---------------------------------------------------------------- open and launch

// `adb shell` joins its arguments into one line for the device's shell: a
// word with anything beyond letters, digits and _ . / : = ? % + , @ ~ # -
// goes in single quotes there, so a query's & or an inner class's $ stays
// part of the address or the class name.
std::string device_shell_word(std::string_view word);

// The address the phone opens (http(s)://localhost:<port><path>[?query])
// and the port to reverse.
Result<std::pair<std::string, std::uint16_t>> phone_url(std::string_view url);
Result<std::string> launch_component(std::string_view package,
                                                  const std::optional<std::string>& activity);
inline constexpr std::string_view kNotInstalledHint =
    " — the app is not installed on this device, or the activity name is wrong (list built APKs with "
    "rez_emulator action=apks, install one with action=install-apk)";

// ---------------------------------------------------------------- disk

struct SpaceReport {
  std::string avd;
  std::string dir;
  std::uint64_t free_bytes = 0;
  std::uint64_t needed_bytes = 0;
  bool ok = true;
  std::string message;
};
SpaceReport space_report(const HostEnv& env, std::string_view avd);
// The data partition in bytes and the memory in MiB of an AVD's config.ini.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> parse_avd_config(std::string_view text);
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// ---------------------------------------------------------------- run

struct LaunchProfile {
  std::uint32_t cores = 2;
  std::uint32_t memory_mb = 2560;
  std::string gpu = "swiftshader_indirect";
  std::chrono::seconds boot_limit{240};
  bool snapshot_room = false;
  std::string summary;
};

std::vector<std::string> emulator_args(std::string_view avd, std::uint16_t port, const LaunchProfile& p);
std::string scope_unit_name(std::string_view avd, std::uint16_t port);
std::vector<std::string> scope_args(std::string_view unit, const LaunchProfile& p);
std::optional<std::string> gpu_fallback(std::string_view gpu, bool by_signal, int signal, std::uint64_t seconds);

struct CrashReport {
  std::string headline;
  std::optional<std::string> fatal;
  std::vector<std::string> tail;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
};
CrashReport crash_report(std::string_view log_tail, std::optional<int> code, std::optional<int> signal,
                         std::uint64_t seconds);

// The start's answer: 200 with the running record, or the sentence of the
// step that refused (400).
struct StartOutcome {
  std::optional<RunningEmulator> running;
  std::string error;
};
StartOutcome start_emulator(EmulatorState& st, const std::optional<std::string>& avd);

struct StopOutcome {
  bool ok = false;
  std::string serial;
  std::string message;
};
StopOutcome stop_emulator(EmulatorState& st, const std::optional<std::string>& serial);

// The managed install: claims the job (a copy of the running one when one
// runs, none when this call started it) and runs it on a thread of its own.
std::optional<InstallJob> start_install(EmulatorState& st, bool toolchain);
// The job's steps in order, run where it is called (the install thread).
void run_install_job(EmulatorState& st, bool toolchain);

// The service is stopping: the emulator it started ends with it.
void stop_all();

// The processes of an emulator besides itself: the members of its own
// rez-emulator-* scope, else its descendants (read from `proc`, the scope's
// members from `cgroup`).
std::vector<std::uint32_t> process_tree(std::uint32_t pid, const fs::path& proc = "/proc",
                                        const fs::path& cgroup = "/sys/fs/cgroup");
// One pass over the running emulator `pid`: its processes now join the
// held set (those that ended leave it). Nothing when it is not running.
void process_set_pass(EmulatorState& st, std::uint32_t pid);
// Passes about 2, 5, 10, 20 and 40 s after a start, on a thread of its own.
void pass_schedule(std::shared_ptr<EmulatorState> st, std::uint32_t pid);
// Kills every held process of the emulator `pid` and lets the set go.
void kill_process_set(EmulatorState& st, std::uint32_t pid);

// Waits up to `limit` for the held child of `pid` to end; true when gone.
bool wait_for_exit(EmulatorState& st, std::chrono::milliseconds limit, std::uint32_t pid);

}  // namespace rez::emulator
