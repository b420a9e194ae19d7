#pragma once
// Which agent each hosted workflow acts for: the origin notes of
// workflow-origins.json in the configuration folder (recorded, undone by
// their nonce, refreshed, stale after 90 days, at most 5,000), and the
// pending origins of creates still in flight or answered without naming
// their workflow, kept in memory by project.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::workflow_origins {

inline constexpr std::int64_t kStaleSecs = 7775999;
inline constexpr std::size_t kMaxEntries = 5000;
inline constexpr std::int64_t kPendingKeepSecs = 600;

struct Origin {
  std::string grant, agent;
  bool seat = false;
  bool operator==(const Origin&) const = default;
  // Read as ActorFields, a flattened part of a stored note: every key required.
  static const json::Record<Origin>& json_record();
};

// One stored note: the origin's members, then when it was written or last
// used (Unix seconds) and the nonce of the record that wrote it.
struct Note {
  Origin actor;
  std::int64_t at = 0;
  std::string nonce;
  bool operator==(const Note&) const = default;
  static const json::Record<Note>& json_record();
};

struct File {
  std::map<std::string, Note> workflows;
  static const json::Record<File>& json_record();
};

std::filesystem::path file_path();
// The stored map; empty when the file is missing, unreadable or malformed.
std::map<std::string, Note> load();

struct Receipt {
  std::string nonce;
  std::optional<Note> previous;
};
// Records the origin for a workflow id of 1 to 200 bytes with an agent;
// otherwise only the receipt is made.
Result<Receipt> record(std::string_view workflow_id, const Origin& origin);
// Puts back what the record replaced, only while its nonce is the note's.
Status undo(std::string_view workflow_id, const Receipt& receipt);
// The note's time set to now.
Status touch(std::string_view workflow_id);

// The first string of "/workflow/id", "/id", "/workflowId"; empty is none.
std::optional<std::string> workflow_id_of(const json::Value& answer);

// A pending origin while its create is in flight: registered when made,
// released exactly once when it goes out of scope, whatever way the create
// ended (answered, failed, thrown out of, cancelled). Kept, it counts ten
// minutes more; else it is removed.
class PendingOrigin {
 public:
  PendingOrigin(std::string key, Origin origin);
  PendingOrigin(PendingOrigin&& o) noexcept : key_(o.key_), keep_(o.keep_) { o.key_ = 0; }
  PendingOrigin(const PendingOrigin&) = delete;
  PendingOrigin& operator=(const PendingOrigin&) = delete;
  PendingOrigin& operator=(PendingOrigin&&) = delete;
  ~PendingOrigin();
  void keep() { keep_ = true; }
  std::uint64_t key() const { return key_; }
  bool kept() const { return keep_; }

 private:
  std::uint64_t key_ = 0;  // 0: moved from, nothing to release
  bool keep_ = false;
};
// Keep: the first entry of the guard's key counts ten minutes from now.
// Forget: every entry of the key goes. An entry already gone changes nothing.
void release(const PendingOrigin& guard) noexcept;

// Who the workflow acts for: its fresh note, else the first pending origin
// of the key that still counts.
std::optional<Origin> owner_for(std::string_view workflow_id, const std::optional<std::string>& key);

}  // namespace rez::workflow_origins
