/*
 * Turns a sync identity into the text git commits carry, remembers who last wrote a path, and
 * looks into .git for operations left half done. The three parts are independent. The writer map
 * is the one shared state: record and lookup both reach it through registry() and hold its mutex
 * while they touch it.
 */
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>

#include "sync/repo/identity.hpp"
#include "sync/repo/provenance.hpp"
#include "sync/repo/repo_state.hpp"

namespace rez::sync {

std::string author_name(std::string_view name, std::string_view device) {
  return std::string(name) + " (" + std::string(device) + ")";
}

std::string author_email(std::string_view device) { return std::string(device) + "@" + std::string(kMailDomain); }

bool is_device_id(std::string_view device) {
  if (device.size() != 8) return false;
  // Upper case fails here: "0a1b2c3d" passes, "0A1B2C3D" does not.
  for (char c : device)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace provenance_registry {

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, std::pair<std::uint64_t, Provenance>> map;
  std::atomic<std::uint64_t> next{1};
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void record(const std::string& absolute_path, const Provenance& p) {
  auto& r = registry();
  const auto seq = r.next.fetch_add(1);
  std::lock_guard lock(r.mu);
  // The size is tested before the insert and without asking whether the path is already held, so
  // at 100,000 entries even a repeated path empties the map first. From then on lookup answers
  // nullopt for paths recorded earlier.
  if (r.map.size() > 99'999) r.map.clear();
  r.map.insert_or_assign(absolute_path, std::pair{seq, p});
}

std::optional<Provenance> lookup(const std::string& absolute_path) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.map.find(absolute_path);
  if (it == r.map.end()) return std::nullopt;
  return it->second.second;
}

}  // namespace provenance_registry

std::string RepoState::name() const {
  switch (kind) {
    case Kind::Clean: return "Clean";
    case Kind::NotARepo: return "NotARepo";
    case Kind::Merging: return "Merging";
    case Kind::Rebasing: return "Rebasing";
    case Kind::Detached: return "Detached";
    case Kind::OtherBranch: return "OtherBranch";
    case Kind::Locked: return "Locked";
  }
  return "Clean";
}

namespace repo_state {

std::optional<RepoState> probe(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto git = folder / ".git";
  if (!fs::is_directory(git, ec)) return RepoState{RepoState::Kind::NotARepo, {}};
  auto present = [&](const char* name) {
    std::error_code e;
    // symlink_status looks at the entry itself, so a dangling link still counts as a mark, while
    // an entry that cannot be examined counts as absent.
    const auto st = fs::symlink_status(git / name, e);
    return !e && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
  };
  // Tested before the other marks, so a folder holding both MERGE_HEAD and, say, sequencer answers
  // Merging.
  if (present("MERGE_HEAD")) return RepoState{RepoState::Kind::Merging, {}};
  for (const char* mark : {"rebase-merge", "rebase-apply", "CHERRY_PICK_HEAD", "REVERT_HEAD", "BISECT_LOG", "sequencer"})
    if (present(mark)) return RepoState{RepoState::Kind::Rebasing, {}};
  return std::nullopt;
}

}  // namespace repo_state

}  // namespace rez::sync
