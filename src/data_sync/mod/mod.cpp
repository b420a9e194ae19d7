#include "data_sync/mod/mod.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "sync/schedule/schedule.hpp"

namespace rez::data_sync {

namespace {
json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
}  // namespace

json::Value to_json(const ProjectSyncStatus& s) {
  json::Object o;
  o.set("lastCheckpointAt", opt(s.lastCheckpointAt));
  o.set("lastCommit", opt(s.lastCommit));
  o.set("state", s.state.empty() ? std::string("idle") : s.state);
  o.set("error", opt(s.error));
  o.set("lastSyncAt", opt(s.lastSyncAt));
  o.set("lastSync", opt(s.lastSync));
  return o;
}

json::Value to_json(const SyncStatus& s) {
  json::Object o;
  o.set("target", s.target);
  o.set("project", s.project);
  o.set("at", s.at);
  o.set("state", s.state);
  o.set("message", s.message);
  o.set("code", opt(s.code));
  o.set("pushed", s.pushed);
  return o;
}

SyncStatus sync_status(std::string target, std::string project, std::string at, std::string state,
                       std::string message, std::optional<std::string> code, bool pushed) {
  return SyncStatus{std::move(target), std::move(project), std::move(at), std::move(state),
                    std::move(message),  std::move(code),    pushed};
}

std::optional<std::chrono::milliseconds> env_millis(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  auto d = schedule::parse_env_ms(raw);
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

std::vector<std::string> read_dir_sorted(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Not started yet: every operation answers its default.
bool started() { return false; }
std::filesystem::path root() { return {}; }
bool enabled() { return false; }
Result<void, std::string> set_enabled(bool) { return std::unexpected<std::string>("sync is not running"); }
void bump_generation() {}
std::uint64_t generation() { return 1; }
namespace {
thread_local bool t_suppressed = false;
}
void record_write(const std::filesystem::path&) {}
SuppressWrites::SuppressWrites() : prev_(t_suppressed) { t_suppressed = true; }
SuppressWrites::~SuppressWrites() { t_suppressed = prev_; }
void note_change(const std::string&) {}
void request_checkpoint(const std::string&) {}
void flush_pending() {}
std::vector<std::string> pending_projects() { return {}; }
ProjectSyncStatus status(const std::string&) { return {}; }
void set_state(const std::string&, const std::string&, std::optional<std::string>) {}
void ring_checkpoint_bell() {}
void ring_loop_bell() {}
Result<CheckpointOutcome, std::string> checkpoint(const std::string&, const std::string&) {
  return std::unexpected<std::string>("sync is not running");
}
Result<SyncAuthor, std::string> person_name() { return std::unexpected<std::string>("sync is not running"); }
std::filesystem::path merge_driver_path() { return "rez-merge"; }
bool merge_driver_found() { return false; }
Result<void, std::string> ensure_repo(const std::string&) {
  return std::unexpected<std::string>("sync is not running");
}
InitReport init_all_repos() { return {}; }
void refresh_project(const std::string&) {}
LoopView loop_view() { return {}; }
std::optional<SyncStatus> pair_status(const std::string&, const std::string&) { return std::nullopt; }
void clear_blocked(const std::string&) {}

}  // namespace rez::data_sync

namespace rez::data_sync::bundles {
void full_pass() {}
}  // namespace rez::data_sync::bundles
