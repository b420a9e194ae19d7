#pragma once
// The folder target: a plain folder (a USB stick, a shared drive, a folder a
// cloud client mirrors) that several machines reach in turn. It holds
//   rez-target.json   the marker ({"rezTarget": 1, "id": "fld_…", "createdAt": …})
//   repos/<id>.git    one bare repository per project (_workspace.git)
//   blobs/ab/<sha>    blobs named by their SHA-256
//   locks/<id>.lock   per-project leases (lease.json)
//   events.jsonl      one line per push, rotated to events.old past 1 MiB
// The marker's id is the folder's identity: a target remembers it, so
// another drive mounted at the same path is not taken for this one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "sync/target/target.hpp"

namespace rez::sync::folder {

namespace fs = std::filesystem;

struct Marker {
  std::uint32_t rezTarget = 1;
  std::string id;
  std::string createdAt;
  static const json::Record<Marker>& json_record();
};

inline constexpr std::string_view kMarkerName = "rez-target.json";
inline constexpr std::string_view kWorkspace = "_workspace";

class FolderTarget : public SyncTarget {
 public:
  FolderTarget(fs::path root, std::string marker_id, std::string name, std::string holder)
      : root_(std::move(root)), marker_id_(std::move(marker_id)), name_(std::move(name)), holder_(std::move(holder)) {}

  const fs::path& root() const { return root_; }
  const std::string& marker_id() const { return marker_id_; }
  const std::string& holder() const { return holder_; }

  TargetDescription describe() const override;
  TargetResult<std::string> ensure_repo(const std::string& project, bool workspace) override;
  TargetResult<std::optional<std::string>> repo_location(const std::string& project, bool workspace) override;
  TargetResult<GitEnv> git_transport(const std::string& project, bool for_push, std::chrono::seconds limit) override;
  TargetResult<std::optional<std::string>> head(const std::string& project, bool workspace) override;
  TargetResult<std::vector<std::string>> list_projects() override;
  TargetResult<std::optional<TargetLease>> take_lease(const std::string& project,
                                                      std::chrono::milliseconds duration) override;
  TargetResult<bool> put_blob(const std::string& name, ByteSource& source) override;
  TargetResult<std::unique_ptr<ByteSource>> open_blob(const std::string& name) override;
  TargetResult<std::optional<std::uint64_t>> blob_size(const std::string& name) override;
  TargetResult<std::vector<std::string>> missing_blobs(const std::vector<std::string>& names) override;
  TargetResult<std::unique_ptr<TargetNotifier>> open_notifier(const std::optional<std::string>& position) override;
  TargetResult<void> announce(const MovedEvent& event) override;

  // The folder is still there (its marker is a file); else the offline failure.
  TargetResult<void> check_present() const;
  // repos/<name>.git, the name "_workspace" or a valid project id.
  TargetResult<fs::path> repo_path(const std::string& project, bool workspace) const;
  TargetResult<fs::path> blob_path(const std::string& name) const;
  // A repository's hooks and configuration are still what the sync wrote.
  TargetResult<void> check_repo(const fs::path& repo) const;

 private:
  fs::path root_;
  std::string marker_id_, name_, holder_;
};

// Opens a folder that is already a sync folder.
TargetResult<FolderTarget> open(const fs::path& location, const std::string& name, const std::string& holder);
// Makes the folder a sync folder (repos, blobs, locks, a new marker) unless
// it is one already, then opens it. Without `make`, a missing folder is refused.
TargetResult<FolderTarget> prepare(const fs::path& location, const std::string& name, const std::string& holder,
                                   bool make);

// Writes the file whole through "<stem>.tmp-<16 hex><…>" beside it.
TargetResult<void> write_atomic(const fs::path& path, std::string_view bytes);
// 8 random bytes as 16 lower-case hex digits.
std::string random_hex16();
std::string hex_lower(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// Whether a process with that id runs on this machine.
bool process_running(std::uint32_t pid);
// Removes "*.lock" files older than 120 s below the folder, at most six
// folder levels deep; the number removed.
std::size_t sweep_stale_locks(const fs::path& folder, unsigned depth = 0);

}  // namespace rez::sync::folder
