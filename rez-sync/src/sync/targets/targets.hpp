#pragma once
// This machine's list of sync targets, kept as JSON in the projects root's
// setting "sync.targets": reading and writing it, checking and adding a
// target, and opening one for a sync.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "store/machine/machine.hpp"
#include "base/json/value.hpp"
#include "sync/gitremote/address.hpp"
#include "sync/gitremote/options.hpp"
#include "sync/target/target.hpp"

namespace rez::sync::targets {

struct TargetConfig {
  std::string id;
  std::string kind;  // "folder" or "git"
  std::string name;
  std::string location;
  bool enabled = true;
  bool autoPull = true;
  std::optional<std::string> layout;  // "rez-folder" or "plain"
  std::optional<gitremote::SshOptions> ssh;
  std::vector<std::string> seen;
  std::optional<std::string> marker;  // a folder target's marker id
  std::string createdAt;
  static const json::Record<TargetConfig>& json_record();
};

// How a git target's repository is laid out: this system's project
// folders, or an ordinary repository.
enum class Layout : std::uint8_t { RezFolder, Plain };
const json::Words<Layout>& json_words(Layout);
// The stored text of a layout ("rez-folder" or "plain"); none stays none.
std::optional<std::string> layout_text(std::optional<Layout> layout);

// The request that describes a target; every key may be left out of the
// object, while the array form must reach `ssh` (only `create` may be
// left off its end).
struct TargetInput {
  std::optional<std::string> kind, name, location;
  std::optional<bool> enabled, autoPull;
  std::optional<Layout> layout;
  std::optional<gitremote::SshOptions> ssh;
  bool create = false;  // make the folder when it is missing
  static const json::Record<TargetInput>& json_record();
};

using store::store_db::StoreDb;

// The stored list; empty when the setting is missing or does not read. Each
// change below (add, mark_seen, update, remove) reads, changes and writes
// the list under one lock of the process.
std::vector<TargetConfig> load_sync_targets(StoreDb& db);
Result<void, std::string> save_sync_targets(StoreDb& db, const std::vector<TargetConfig>& list);
// The record trimmed and checked, or the sentence that refuses it.
Result<TargetConfig, std::string> check_target(TargetConfig config);
// Builds, checks and stores a new target (a folder target's folder made a
// sync folder first); the stored record, or the sentence.
Result<TargetConfig, std::string> add_target(StoreDb& db, const std::string& device, const TargetInput& input);
// Adds the project to the target's "seen" list (sorted, once).
Result<void, std::string> mark_seen(StoreDb& db, const std::string& target_id, const std::string& project);
// Adds the names the target's "seen" list lacks (sorted, once each); the
// list is stored only when something was added.
Result<void, std::string> mark_seen(StoreDb& db, const std::string& target_id, const std::vector<std::string>& projects);
// Changes the target of that id with what the input gives of its name,
// `enabled` and `autoPull`, and for a git target also its layout and ssh
// settings (the others stay), checked as a new target is. A target's kind
// and place never change: `kind`, `location` and `create` are not looked
// at. The stored record, or the sentence ("no target <id>").
Result<TargetConfig, std::string> update(StoreDb& db, const std::string& target_id, const TargetInput& input);
// Drops every target of that id and stores the list; whether one went.
Result<bool, std::string> remove(StoreDb& db, const std::string& target_id);
// The target of that id, when the list has it.
std::optional<TargetConfig> find_target(StoreDb& db, const std::string& target_id);

// Opens the target for a sync: a folder target whose folder now holds
// another marker than the one it was made for is refused.
TargetResult<std::unique_ptr<SyncTarget>> connect_target(const TargetConfig& config, const std::string& device);

// The git target's settings from its record: the ssh options copied, the
// layout "plain" for http(s) addresses when unset, else "rez-folder". (No
// credential pairs for http(s) yet.)
gitremote::GitRemoteSettings git_settings(const TargetConfig& config);
// The place's test report (reachable, canWrite, [git,] projects, hint,
// class); never fails.
json::Value test_target(const TargetConfig& config, const std::string& device);

// "tgt_" and 10 lower-case hex digits.
std::string new_target_id();

}  // namespace rez::sync::targets
