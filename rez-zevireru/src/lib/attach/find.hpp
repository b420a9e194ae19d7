#pragma once
// How the window finds, starts or stands in for the service on its data
// folder: the two lock files (desktop.lock, the window's; kivd.lock, the
// service's), the rules that allow attaching and starting, the search for a
// running service, the three ways of starting kivd and the wait for it, and
// kivd.json while the window serves by itself. Everything here blocks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "service/daemon/daemon.hpp"

namespace rez::desktop {

namespace fs = std::filesystem;

// An open lock file; closing it (or dropping it) lets go of its lock.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LockFile& operator=(LockFile&& o) noexcept;
  ~LockFile() { close(); }
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// The window lock: desktop.lock in the data folder (made with its
// parents), locked without waiting, once more after 150 ms. None when it
// cannot be made, opened or locked.
std::optional<LockFile> take_window_lock(const fs::path& data);

enum class LockTry : std::uint8_t { Taken, NotTaken };
// One attempt, then one more 150 ms later when the first would block.
Result<LockTry, std::string> try_lock_with_retry(const LockFile& f);

enum class Probe : std::uint8_t { Free, Held };
// One attempt; a lock taken is let go at once.
Result<Probe, std::string> probe_lock(const LockFile& f);

// kivd.lock of the data folder (made with its parents), opened.
Result<LockFile, std::string> open_service_lock(const fs::path& data);
// kivd.lock opens and is free; an error counts as held.
bool service_lock_free(const fs::path& data);

// REZ_ATTACH, trimmed, is not exactly "never".
bool attach_allowed();
// REZ_DAEMON_HOST's yes or no word, else the root's workspace setting
// /terminal/restore/daemonHost, else false.
bool daemon_host_enabled(const fs::path& root);

// While kivd.lock is held: the service named by kivd.json once its health
// answers service "rez-platform" in mode "headless"; polled every 150 ms
// until the limit. None at once when the lock is free.
std::optional<daemon::DaemonInfo> find_service(const fs::path& data, std::chrono::milliseconds limit);

enum class StartKind : std::uint8_t { Unit, Transient, Detached };
std::string_view kind_name(StartKind k);  // "Unit", "Transient", "Detached"

struct Started {
  daemon::DaemonInfo info;
  StartKind kind = StartKind::Detached;
};
// Starts kivd as REZ_KIVD_START allows (a systemd user unit, a transient
// unit, a detached process), then waits up to the limit for it to answer.
Result<Started, std::string> start_service(const fs::path& data, const fs::path& root,
                                           std::chrono::seconds limit);

// REZ_KIVD_BIN when set (only when it names a file), else kivd beside this
// program, on the fresh search path, or in ~/.local/bin.
std::optional<fs::path> service_binary();

std::vector<std::string> systemd_run_args(const std::string& unit,
                                          const std::vector<std::pair<std::string, std::string>>& env,
                                          const fs::path& program, const fs::path& root, std::uint16_t port,
                                          const fs::path& data);

// Runs the program with its streams discarded: whether it exited 0.
bool run_ok(const std::string& program, const std::vector<std::string>& args);

// One start, fully detached: fork, setsid, fork, exec; stdin /dev/null,
// stdout and stderr appended to `log` (0600); no descriptor of the window
// reaches it (desktop.lock among them), nor MACHINE_TOKEN, and it does not
// end with the window. Errors: "{log path}: {error}" or the exec's error.
Status spawn_detached(const fs::path& program, const fs::path& root, std::uint16_t port, const fs::path& data,
                      const fs::path& log);

// Writes kivd.json for this process unless a service holds kivd.lock
// (then none, and kivd.json is left alone).
Result<std::optional<daemon::DaemonInfo>, std::string> claim_info(const fs::path& data, std::uint16_t port,
                                                                  const fs::path& root);
// Removes kivd.json when it names this process.
void remove_own_info(const fs::path& data);

}  // namespace rez::desktop

namespace rez::user_env {
// ~/.local/bin, npm's global bin, then PATH, ':'-joined.
std::string fresh_path();
}  // namespace rez::user_env
