// Seeding: the folder brought in step with the shipped copy at every start.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "local/handbook/handbook.hpp"
#include "local/handbook/internal.hpp"
#include "local/handbook/shipped.hpp"

namespace rez::handbook {

namespace {

struct ShippedEntry {
  std::string id;
  std::string_view bytes;
};

// The shipped entries: group/subgroup/slug.md, in the shipped tree's order.
std::vector<ShippedEntry> shipped_entries() {
  std::vector<ShippedEntry> out;
  for (const ShippedFile& f : shipped_files()) {
    if (!f.path.ends_with(".md")) continue;
    const std::string_view id = f.path.substr(0, f.path.size() - 3);
    if (std::count(id.begin(), id.end(), '/') != 2) continue;
    out.push_back({std::string(id), f.bytes});
  }
  return out;
}

// Removing a member moves the record's last member into its place.
void remove_member(json::Object& record, std::string_view id) {
  auto& m = record.members();
  auto it = std::find_if(m.begin(), m.end(), [&](const json::Member& x) { return x.first == id; });
  if (it == m.end()) return;
  if (it != m.end() - 1) *it = std::move(m.back());
  m.pop_back();
}

struct PendingWrite {
  fs::path path;
  std::string_view bytes;
};

// The seed's page writes, each whole and flushed as write_file_mkdirs makes
// it, on up to four threads at once: on a first start every shipped page is
// written, and the file system commits flushes that wait together in one
// go rather than one after another. The first failure is the answer; the
// pages written before it stay.
Status write_pages(const std::vector<PendingWrite>& writes) {
  constexpr std::size_t kWriters = 4;
  if (writes.size() < 2) {
    for (const PendingWrite& w : writes)
      if (auto ok = write_file_mkdirs(w.path, w.bytes); !ok) return ok;
    return {};
  }
  // The folders first, one thread: two writers never make the same one.
  for (const PendingWrite& w : writes)
    if (auto ok = ensure_dir(w.path.parent_path()); !ok) return ok;
  std::atomic<std::size_t> next{0};
  std::mutex failed_mu;
  std::optional<Status> failed;
  auto writer = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < writes.size();) {
      auto ok = write_file_mkdirs(writes[i].path, writes[i].bytes);
      if (ok) continue;
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::move(ok);
      next.store(writes.size());
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < std::min(kWriters, writes.size()); ++t) threads.emplace_back(writer);
    writer();
  }
  if (failed) return std::move(*failed);
  return {};
}

bool same_folder(const fs::path& a, const fs::path& b) {
  if (b.empty()) return false;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

}  // namespace

namespace {

// The start's seed, announced before the control plane serves and run
// beside its first answers: the routes wait for it to end.
struct StartSeed {
  std::mutex m;
  std::condition_variable ended;
  bool pending = false;
};
StartSeed& start_seed() {
  static StartSeed* s = new StartSeed();
  return *s;
}

}  // namespace

void seed_pending() {
  auto& s = start_seed();
  std::lock_guard lk(s.m);
  s.pending = true;
}

void wait_for_seed(std::chrono::milliseconds most) {
  auto& s = start_seed();
  std::unique_lock lk(s.m);
  s.ended.wait_for(lk, most, [&] { return !s.pending; });
}

Status seed() {
  // Ended, by a throw too: no route waits on a seed that is gone.
  struct Ended {
    ~Ended() {
      auto& s = start_seed();
      {
        std::lock_guard lk(s.m);
        s.pending = false;
      }
      s.ended.notify_all();
    }
  } ended;
  return seed_into(dir(), fs::path(std::string(source_tree_folder())));
}

Status seed_into(const fs::path& folder, const fs::path& source_tree_folder) {
  if (auto ok = ensure_dir(folder); !ok) return ok;
  if (same_folder(folder, source_tree_folder)) return {};
  std::lock_guard lock(write_lock());
  const auto manifest = shipped_file("handbook.json");
  const auto entries = shipped_entries();
  if (auto ok = ensure_dir(folder); !ok) return ok;
  if (auto ok = write_file_mkdirs(folder / "handbook.json", manifest.value_or("{\"groups\":[]}")); !ok) return ok;
  json::Object record = load_seed_record(folder);
  bool changed = false;
  std::vector<PendingWrite> writes;
  for (const ShippedEntry& e : entries) {
    const json::Value* v = record.find(e.id);
    const std::string* recorded = v ? v->get_string() : nullptr;
    if (recorded && *recorded == "deleted") continue;
    const std::string fresh = sha256_hex(e.bytes);
    fs::path path = entry_file(folder, e.id);
    if (is_mdx(path)) continue;
    auto disk = read_bytes(path);
    if (!disk.bytes) {
      writes.push_back({std::move(path), e.bytes});
      record.set(e.id, fresh);
      changed = true;
      continue;
    }
    const std::string on_disk = sha256_hex(*disk.bytes);
    // A page already as shipped whose record was never saved (a start
    // stopped between the page writes and the record): recorded now, so a
    // later shipped change still reaches it.
    if (on_disk == fresh) {
      if (!recorded || *recorded != fresh) {
        record.set(e.id, fresh);
        changed = true;
      }
      continue;
    }
    if (recorded && *recorded == on_disk) {
      writes.push_back({std::move(path), e.bytes});
      record.set(e.id, fresh);
      changed = true;
    }
  }
  if (auto ok = write_pages(writes); !ok) return ok;
  // What no longer ships and the person left untouched goes.
  std::vector<std::pair<std::string, std::string>> retired;
  for (const auto& [id, v] : record) {
    const std::string* h = v.get_string();
    if (!h || *h == "deleted") continue;
    if (std::any_of(entries.begin(), entries.end(), [&](const ShippedEntry& e) { return e.id == id; })) continue;
    retired.emplace_back(id, *h);
  }
  for (const auto& [id, recorded] : retired) {
    if (!parse_id(id)) continue;
    const fs::path path = entry_file(folder, id);
    auto disk = read_bytes(path);
    if (!disk.bytes) {
      if (disk.error == ENOENT) {
        remove_member(record, id);
        changed = true;
      }
      continue;
    }
    if (sha256_hex(*disk.bytes) != recorded) continue;
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) continue;
    remove_member(record, id);
    changed = true;
    fs::path up = path.parent_path();
    for (int i = 0; i < 2; ++i) {
      if (same_folder(up, folder) || up == folder) break;
      std::error_code rec;
      if (!fs::remove(up, rec) || rec) break;
      up = up.parent_path();
    }
  }
  if (changed) return save_seed_record(folder, record);
  return {};
}

}  // namespace rez::handbook
