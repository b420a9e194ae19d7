#include "data_sync/bundles/follow.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "data_sync/mod/mod.hpp"
#include "service/bus/bus.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "sync/bundle/format.hpp"

namespace rez::bundles {

const json::Record<FollowBody>& FollowBody::json_record() {
  static const auto r = json::record<FollowBody>("FollowBody", json::field("folder", &FollowBody::folder));
  return r;
}

const json::Record<Follow>& Follow::json_record() {
  static const auto r = json::record<Follow>(
      "Follow", json::field("folder", &Follow::folder), json::field("done", &Follow::done).defaulted(),
      json::field("status", &Follow::status).defaulted(), json::field("checkedAt", &Follow::checkedAt).defaulted());
  return r;
}

const json::Record<FollowList>& FollowList::json_record() {
  static const auto r = json::record<FollowList>("FollowList", json::field("follows", &FollowList::follows));
  return r;
}

}  // namespace rez::bundles

REZ_JSON_RECORD(rez::bundles::FollowBody);
REZ_JSON_RECORD(rez::bundles::Follow);
REZ_JSON_RECORD(rez::bundles::FollowList);

namespace rez::bundles {

namespace fs = std::filesystem;
namespace machine = store::store_db;

namespace {

constexpr const char* kFollows = "sync.follows";

// Held from the read of the list to its write.
std::mutex& list_lock() {
  static std::mutex m;
  return m;
}
// One pass at a time: a folder's `done` moves in one place only.
std::mutex& pass_lock() {
  static std::mutex m;
  return m;
}

// The list read, changed by `change` and written back, under the list's lock.
template <class F>
std::vector<Follow> change_list(machine::StoreDb& db, F&& change) {
  std::lock_guard lock(list_lock());
  std::vector<Follow> list = follows_load(db);
  change(list);
  follows_save(db, list);
  return list;
}

// The parts of a path but the empty ones: "/a//b/" and "/a/b" are one folder.
std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

// Raises the loop's wake flag: its next turn comes now, and the pass with
// it at the next full one (Sync now, the schedule).
void wake() { data_sync::ring_loop_bell(); }

JobResult<machine::StoreDb*> store_of(const SyncService& service) {
  auto reg = store::open_cached(service.root);
  if (!reg) return std::unexpected(JobFailure{500, reg.error(), json::Value()});
  return (*reg)->machine_db.get();
}

// One folder's look: its new bundles taken in number order until one fails.
std::uint64_t look(const SyncService& service, Follow& f) {
  f.checkedAt = time::now_rfc3339();
  std::error_code ec;
  if (!fs::is_directory(f.folder, ec)) {
    f.status = "the folder is not there";
    return 0;
  }
  f.status = "up to date";
  std::uint64_t taken = 0;
  for (const auto& [number, path] : bundle::list_bundles(f.folder)) {
    if (number <= f.done) continue;
    auto done = import_job(service, path.string(), false, std::nullopt);
    if (!done) {
      const std::string n = std::to_string(number);
      if (done.error().status == 409 && done.error().extra.is_object() && done.error().extra.as_object().contains("untrusted"))
        f.status = "bundle " + n + " is signed by a source you have not trusted: open Settings → Sync to look at it";
      else
        f.status = "bundle " + n + ": " + done.error().sentence;
      break;
    }
    f.done = number;
    f.status = "took bundle " + std::to_string(number);
    ++taken;
  }
  return taken;
}

}  // namespace

std::vector<Follow> follows_load(machine::StoreDb& db) {
  auto text = machine::get_setting(db, kFollows);
  if (!text || !*text) return {};
  auto v = json::parse(**text);
  if (!v || !v->is_array()) return {};
  std::vector<Follow> out;
  for (const auto& item : v->as_array()) {
    auto f = json::from_value<Follow>(item);
    if (!f) return {};
    out.push_back(std::move(*f));
  }
  return out;
}

void follows_save(machine::StoreDb& db, const std::vector<Follow>& follows) {
  json::Array a;
  for (const auto& f : follows) a.push_back(json::to_value(f));
  (void)machine::put_setting(db, kFollows, json::write(json::Value(std::move(a))));
}

FollowList follows_of(const SyncService& service) {
  if (!has_store(service.root)) return {};
  auto db = store_of(service);
  if (!db) return {};
  return {follows_load(**db)};
}

JobResult<FollowList> follow_job(const SyncService& service, const std::string& folder) {
  const fs::path wanted(folder);
  std::error_code ec;
  if (!wanted.is_absolute() || !fs::is_directory(wanted, ec))
    return std::unexpected(
        JobFailure{400, folder + " is not a folder: give the full path of the folder the bundles arrive in", json::Value()});
  auto db = store_of(service);
  if (!db) return std::unexpected(db.error());
  auto list = change_list(**db, [&](std::vector<Follow>& l) {
    const auto parts = parts_of(wanted);
    for (const auto& f : l)
      if (parts_of(f.folder) == parts) return;
    l.push_back(Follow{folder, 0, "not looked at yet", ""});
  });
  wake();
  return FollowList{std::move(list)};
}

JobResult<FollowList> unfollow_job(const SyncService& service, const std::string& folder) {
  auto db = store_of(service);
  if (!db) return std::unexpected(db.error());
  // The text as followed, without the white space around it.
  const std::string_view wanted = text::trim(folder);
  return FollowList{change_list(**db, [&](std::vector<Follow>& l) {
    std::erase_if(l, [&](const Follow& f) { return f.folder == wanted; });
  })};
}

std::uint64_t follow_pass(const SyncService& service) {
  if (!service.enabled) return 0;
  std::lock_guard pass(pass_lock());
  auto db = store_of(service);
  if (!db) return 0;
  std::vector<Follow> seen;
  {
    std::lock_guard lock(list_lock());
    seen = follows_load(**db);
  }
  std::uint64_t taken = 0;
  for (Follow& f : seen) {
    taken += look(service, f);
    // The folder's outcome into the list as it is now: a follow or an
    // unfollow made while the bundles were being taken stays.
    change_list(**db, [&](std::vector<Follow>& l) {
      for (auto& now : l)
        if (now.folder == f.folder) {
          now.done = std::max(now.done, f.done);
          now.status = f.status;
          now.checkedAt = f.checkedAt;
          return;
        }
    });
  }
  if (taken > 0) bus::notify("sync");
  return taken;
}

void follow_pass_here() {
  if (auto service = this_service()) (void)follow_pass(*service);
}

}  // namespace rez::bundles
