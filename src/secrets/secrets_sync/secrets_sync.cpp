/*
 * Keeps the sync's state in one JSON file, which is changed by read, modify and save under a
 * StateLock; record_tombstone() shows the whole sequence. read_state_file() and save_state() take
 * no lock themselves, while load_state() does, so it must not be called by a thread that already
 * holds one. The wake signal is separate: an atomic flag in memory that touches neither the file
 * nor its lock.
 */
#include "secrets/secrets_sync/secrets_sync.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "service/logs/logs.hpp"

namespace rez::secrets_sync {

namespace fs = std::filesystem;

// These words are the form stored in the file, and they match by exact case. Renaming one makes
// files that hold it unreadable, and load_state() then gives the defaults.
const json::Words<Preset>& json_words(Preset) {
  static const json::Words<Preset> w{{"managed-local", Preset::ManagedLocal},
                                     {"custom", Preset::Custom},
                                     {"cloud", Preset::Cloud},
                                     {"rez-database", Preset::RezDatabase}};
  return w;
}

std::string_view preset_word(Preset p) { return json_words(p).text(p); }

const json::Record<Tombstone>& Tombstone::json_record() {
  static const auto r = json::record<Tombstone>("Tombstone", json::field("name", &Tombstone::name),
                                                json::field("deletedAt", &Tombstone::deletedAt));
  return r;
}

const json::Record<SecretsSyncState>& SecretsSyncState::json_record() {
  // The order of the fields here is the order of the keys in the file. An empty optional such as
  // lastSyncAt is written as null, not left out.
  static const auto r = json::record<SecretsSyncState>(
      "SecretsSyncState", json::field("version", &SecretsSyncState::version).defaults_to(1),
      json::field("preset", &SecretsSyncState::preset), json::field("label", &SecretsSyncState::label).defaulted(),
      json::field("enabled", &SecretsSyncState::enabled).defaulted(),
      json::field("defaultShare", &SecretsSyncState::defaultShare).defaulted(),
      json::field("machineId", &SecretsSyncState::machineId).defaulted(),
      json::field("lastSyncAt", &SecretsSyncState::lastSyncAt),
      json::field("tombstones", &SecretsSyncState::tombstones).defaulted());
  return r;
}

namespace {

std::mutex& sync_state_mutex() {
  // Never deleted, so code that still runs during process exit can lock it after other statics are
  // gone.
  static std::mutex* m = new std::mutex();
  return *m;
}

std::atomic<bool> g_sync_woken{false};

// The configuration folder, 0700 whatever the umask.
std::optional<std::string> sync_make_dir(const fs::path& dir) {
  std::error_code ec;
  // A folder that exists already is no error here, and it gets the 0700 as well.
  fs::create_directories(dir, ec);
  if (ec) return "create " + dir.string() + ": " + ec.message();
  ::chmod(dir.c_str(), 0700);
  return std::nullopt;
}

}  // namespace

std::string state_path() { return (paths::rez_config_dir() / "secrets-sync.json").string(); }

StateLock::StateLock() {
  // The mutex comes first and is released last, so one thread at a time in this process opens or
  // waits on the lock file.
  sync_state_mutex().lock();
  const fs::path lock = state_path() + ".lock";
  if (sync_make_dir(lock.parent_path())) return;  // the save reports the folder
  // O_CLOEXEC matters because a program started meanwhile would inherit the descriptor and keep
  // the flock after it is closed here. O_NOFOLLOW makes the open fail on a symbolic link.
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  ::fchmod(fd_, 0600);
  // A signal can interrupt the wait, so EINTR starts it again.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

StateLock::~StateLock() {
  // Closing the descriptor drops the flock. The lock file stays on disk: removing it could leave
  // two processes holding locks on different files of the same name.
  if (fd_ >= 0) ::close(fd_);
  sync_state_mutex().unlock();
}

std::optional<SecretsSyncState> read_state_file() {
  std::ifstream in(state_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto state = json::read<SecretsSyncState>(text.str());
  if (!state) return std::nullopt;
  return std::move(*state);
}

SecretsSyncState load_state() {
  StateLock held;
  return read_state_file().value_or(SecretsSyncState{});
}

Status save_state(const SecretsSyncState& state) {
  const fs::path path = state_path();
  if (auto bad = sync_make_dir(path.parent_path())) return fail(*bad);
  SecretsSyncState out = state;
  out.version = 1;
  return paths::write_atomic(path, json::write_pretty(json::to_value(out)), 0600);
}

std::string remote_name(const std::optional<std::string>& project, std::string_view service, std::string_view name) {
  // An empty project is not the same as none: it gives the scope "project:", which
  // split_remote_name() reads back as an empty project.
  const std::string scope = project ? "project:" + *project : std::string("global");
  return "rez/" + scope + "/" + std::string(service) + "/" + std::string(name);
}

std::optional<RemoteParts> split_remote_name(std::string_view remote) {
  if (!remote.starts_with("rez/")) return std::nullopt;
  remote.remove_prefix(4);
  const auto first = remote.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  // Only the first two slashes divide. "project:p1/gh/a/b" has them at 10 and 13, so the service
  // is the 2 bytes from 11, "gh", and the name is "a/b".
  const auto second = remote.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view scope = remote.substr(0, first);
  RemoteParts parts;
  parts.service = std::string(remote.substr(first + 1, second - first - 1));
  parts.name = std::string(remote.substr(second + 1));
  if (parts.service.empty() || parts.name.empty()) return std::nullopt;
  if (scope.starts_with("project:")) parts.project = std::string(scope.substr(8));
  else if (scope != "global") return std::nullopt;
  return parts;
}

void record_tombstone(const std::string& remote) {
  StateLock held;
  SecretsSyncState state = read_state_file().value_or(SecretsSyncState{});
  // A repeated delete keeps the first entry with its original time, and nothing is saved.
  for (const auto& t : state.tombstones)
    if (t.name == remote) return;
  state.tombstones.push_back(Tombstone{remote, time::now_rfc3339()});
  if (auto saved = save_state(state); !saved)
    logs::warn("secrets_sync", "could not record a local-delete tombstone: " + saved.error().message);
}

void wake() { g_sync_woken.store(true); }
// Reading and clearing are one step, so a wake() from another thread cannot fall between them and
// be lost.
bool take_wake() { return g_sync_woken.exchange(false); }

bool shares_new_entries() {
  const auto state = load_state();
  return state.preset.has_value() && state.defaultShare;
}

std::optional<std::int64_t> parse_utc_stamp(std::string_view text) {
  const std::string_view t = text::trim(text);
  // The zone is compared as text, so "-00:00" and a lowercase "z" are refused too. The suffix
  // alone proves nothing; the parser still judges the rest.
  if (!t.ends_with("Z") && !t.ends_with("+00:00")) return std::nullopt;
  return time::parse_rfc3339(t);
}

std::string new_machine_id() { return random::uuid_v4(); }

}  // namespace rez::secrets_sync

REZ_JSON_RECORD(rez::secrets_sync::Tombstone);
REZ_JSON_RECORD(rez::secrets_sync::SecretsSyncState);
