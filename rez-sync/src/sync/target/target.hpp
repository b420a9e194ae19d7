#pragma once
// A sync target: a place this machine syncs projects with (a folder on a
// shared or removable drive, a git server, a machine reached over ssh). The
// sync runner drives every kind through this one interface; operations a
// kind does not have answer "unsupported" with the sentences below.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "sync/errors/errors.hpp"
#include "sync/git/git.hpp"

namespace rez::sync {

template <class T>
using TargetResult = Result<T, SyncError>;

struct TargetDescription {
  std::string kind;      // "folder", "git"
  std::string identity;  // the folder's marker id, the address, ...
  std::string name;
  std::string location;
  std::uint32_t version = 1;
  std::array<bool, 6> flags{};
};

// What git needs to reach the target: secret pairs (masked in every
// captured text) and plain pairs.
struct GitEnv {
  git::Pairs secret;
  git::Pairs plain;
  // The other side's programs for a target git reaches through its local
  // transport (git::guarded_pack_command); empty: git's own.
  std::string receive_pack;
  std::string upload_pack;
};

// What the target is told after a push.
struct MovedEvent {
  std::string project;
  std::string sha;
  std::string by;
  bool is_workspace = false;
};

// A held lease; the give-back runs once, on release() or when dropped.
class TargetLease {
 public:
  TargetLease() = default;
  explicit TargetLease(std::function<void()> give_back) : give_back_(std::move(give_back)) {}
  TargetLease(TargetLease&& o) noexcept : give_back_(std::exchange(o.give_back_, nullptr)) {}
  TargetLease& operator=(TargetLease&& o) noexcept {
    if (this != &o) {
      release();
      give_back_ = std::exchange(o.give_back_, nullptr);
    }
    return *this;
  }
  ~TargetLease() { release(); }
  void release() {
    if (auto f = std::exchange(give_back_, nullptr)) f();
  }
  // Keeps the lease past this handle: it then ends by expiry.
  void keep() { give_back_ = nullptr; }

 private:
  std::function<void()> give_back_;
};

// A stream of bytes read piece by piece: how many bytes went into `into`
// (0 at the end), or the reason reading failed.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t, std::string> read(std::span<char> into) = 0;
};

// What a notifier saw: its cursor (on the first wait), or a push another
// machine recorded.
struct TargetChange {
  enum class Kind { Cursor, Moved } kind = Kind::Moved;
  std::string position;
  std::string project, repo, ref, sha, by;  // Moved
  std::string at;
};

class TargetNotifier {
 public:
  virtual ~TargetNotifier() = default;
  virtual TargetResult<std::vector<TargetChange>> wait(std::chrono::milliseconds limit) = 0;
  virtual std::string position() const = 0;
};

class SyncTarget {
 public:
  virtual ~SyncTarget() = default;

  virtual TargetDescription describe() const = 0;
  // "{kind} has no pairing: it needs no join code"
  virtual TargetResult<std::string> join_code();
  // Creates the project's repository when missing; its address.
  virtual TargetResult<std::string> ensure_repo(const std::string& project, bool workspace) = 0;
  // The repository's address when it exists.
  virtual TargetResult<std::optional<std::string>> repo_location(const std::string& project, bool workspace) = 0;
  virtual TargetResult<GitEnv> git_transport(const std::string& project, bool for_push,
                                             std::chrono::seconds limit) = 0;
  // The commit of the repository's main, when there is one.
  virtual TargetResult<std::optional<std::string>> head(const std::string& project, bool workspace) = 0;
  // "this target answers one project at a time"
  virtual TargetResult<std::map<std::string, std::string>> all_heads();
  virtual TargetResult<std::vector<std::string>> list_projects() = 0;
  // No lease unless the target keeps them.
  virtual TargetResult<std::optional<TargetLease>> take_lease(const std::string& project,
                                                              std::chrono::milliseconds duration);
  // Blobs: "this target holds no blobs". put_blob answers whether it was there already.
  virtual TargetResult<bool> put_blob(const std::string& name, ByteSource& source);
  virtual TargetResult<std::unique_ptr<ByteSource>> open_blob(const std::string& name);
  virtual TargetResult<std::optional<std::uint64_t>> blob_size(const std::string& name);
  virtual TargetResult<std::vector<std::string>> missing_blobs(const std::vector<std::string>& names);
  // "this target has no notifier: REZ looks for changes on the schedule"
  virtual TargetResult<std::unique_ptr<TargetNotifier>> open_notifier(const std::optional<std::string>& position);
  virtual TargetResult<void> announce(const MovedEvent& event) = 0;
  // "this target has no members"
  virtual TargetResult<std::vector<std::string>> members();
};

// The bytes of a text, as a ByteSource.
class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  Result<std::size_t, std::string> read(std::span<char> into) override;

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// Everything a source gives, up to its end.
Result<std::string, std::string> read_all(ByteSource& source);

}  // namespace rez::sync
