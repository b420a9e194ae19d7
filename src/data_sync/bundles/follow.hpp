#pragma once
// Followed folders of numbered bundles: the list (the setting
// "sync.follows", a JSON array of Follow), following and unfollowing, and
// the follow pass the sync loop runs at start-up, on its schedule and on
// Sync now. The pass imports each folder's new bundles in number order
// without trusting anyone; a bundle that cannot be taken is said in its
// folder's status and waits for a later pass.
//
// Every change of the list reads it and writes it back whole under one
// lock, so a follow, an unfollow and the pass never lose each other's
// changes; passes run one at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "data_sync/bundles/import.hpp"

namespace rez::store::store_db {
class StoreDb;
}

namespace rez::bundles {

struct FollowBody {
  std::string folder;
  static const json::Record<FollowBody>& json_record();
};

// One followed folder.
struct Follow {
  std::string folder;
  std::uint64_t done = 0;  // the number of the last bundle taken; 0 before the first
  std::string status;
  std::string checkedAt;  // RFC 3339 UTC; empty before the first look
  static const json::Record<Follow>& json_record();
};

struct FollowList {
  std::vector<Follow> follows;
  static const json::Record<FollowList>& json_record();
};

// "sync.follows"; unset, unreadable or holding one entry that does not read
// is an empty list.
std::vector<Follow> follows_load(store::store_db::StoreDb& db);
// The whole list as compact JSON; a failure to write is not reported.
void follows_save(store::store_db::StoreDb& db, const std::vector<Follow>& follows);
// The list of the service's store; empty when the store cannot be opened.
FollowList follows_of(const SyncService& service);

// Follows an existing folder given by its full path (once, however it is
// spelled) and wakes the loop; the list after it.
JobResult<FollowList> follow_job(const SyncService& service, const std::string& folder);
// Drops the entries whose folder is exactly this text once the white space
// around it is gone; the list after it.
JobResult<FollowList> unfollow_job(const SyncService& service, const std::string& folder);

// Imports the new bundles of every followed folder (nothing while sync is
// off); how many were taken.
std::uint64_t follow_pass(const SyncService& service);
// The pass on this process's service, for the sync loop.
void follow_pass_here();

}  // namespace rez::bundles
