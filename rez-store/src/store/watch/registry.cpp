// The known-file registry, the unreadable-file list and the write observer.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "base/clock/clock.hpp"
#include "base/hash/hash.hpp"
#include "base/text/text.hpp"
#include "store/digest/digest.hpp"
#include "store/text/hlc.hpp"
#include "store/text/record.hpp"
#include "store/watch/watch.hpp"

namespace rez::store::watch {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Maps a folder key to its name keys and their states. count is the sum of the inner map sizes,
// deleted entries included, and m guards both.
struct Registry {
  std::mutex m;
  std::unordered_map<std::string, std::unordered_map<std::string, KnownFile>> folders;
  std::size_t count = 0;
};
Registry& registry() {
  static Registry r;
  return r;
}
std::atomic<bool> overflow{false};
std::atomic<std::size_t> capacity{kRegistryCapacity};

struct Key {
  std::string folder, name;
};

// Both parts are required: a bare "a.txt" has no parent and "/dir/" has no file name, so both give
// nothing and the callers leave the registry alone.
std::optional<Key> key_of(const fs::path& path) {
  auto name = path.filename().string();
  auto folder = path.parent_path().string();
  if (name.empty() || folder.empty()) return std::nullopt;
  return Key{folder_key(folder, kWindows), name_key(name, kWindows)};
}

// Stores state for path; the registry mutex is taken here.
void store(const Key& k, KnownFile state) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  auto fit = r.folders.find(k.folder);
  bool is_new = fit == r.folders.end() || !fit->second.contains(k.name);
  // A full registry is emptied, not trimmed. With a capacity of 3, a fourth new file leaves just
  // that file, count 1 and overflow set, while updating one of the three drops nothing.
  if (is_new && r.count >= capacity.load()) {
    r.folders.clear();
    r.count = 0;
    overflow = true;
  }
  auto& files = r.folders[k.folder];
  auto [it, inserted] = files.insert_or_assign(k.name, std::move(state));
  if (inserted) ++r.count;
}

// Returns a copy, so the caller can use it after the mutex is released. A lookup followed by store
// is not atomic by itself; path_lock held around both makes it so among its holders.
std::optional<KnownFile> lookup(const Key& k) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  auto fit = r.folders.find(k.folder);
  if (fit == r.folders.end()) return std::nullopt;
  auto it = fit->second.find(k.name);
  if (it == fit->second.end()) return std::nullopt;
  return it->second;
}

std::function<void(const fs::path&)>& observer_slot() {
  static std::function<void(const fs::path&)> f;
  return f;
}
std::once_flag observer_once;
std::atomic<bool> observer_installed{false};

// The acquire load pairs with the release store in set_write_observer: once the flag reads true,
// the slot is fully written and does not change again, so it is called without a lock.
void notify(const fs::path& p) {
  if (!observer_installed.load(std::memory_order_acquire)) return;
  observer_slot()(p);
}

bool read_whole(const fs::path& p, std::string& out, std::error_code& ec) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno ? errno : ENOENT, std::generic_category());
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return true;
}

Fingerprint to_fp(const rez::store::digest::Digest& d) {
  Fingerprint f;
  std::copy(d.begin(), d.end(), f.begin());
  return f;
}

std::int64_t now_ns() { return rez::clock::now_unix_ms() * 1'000'000; }

}  // namespace

std::string folder_key(std::string_view t, bool windows) {
  if (!windows) return std::string(t);
  std::string s(t);
  // The longer prefix is tested first because it also begins with the shorter one.
  // \\?\UNC\Srv\Docs becomes \\srv\docs, and \\?\C:\Docs becomes c:\docs.
  if (s.rfind("\\\\?\\UNC\\", 0) == 0) s = "\\\\" + s.substr(8);
  else if (s.rfind("\\\\?\\", 0) == 0) s = s.substr(4);
  return rez::text::to_lower(s);
}

std::string name_key(std::string_view name, bool windows) {
  return windows ? rez::text::to_lower(name) : std::string(name);
}

FileStamp stamp_of_stat(std::int64_t sec, std::int64_t nsec, std::uint64_t size) {
  std::int64_t ns = sec < 0 ? 0 : sec * 1'000'000'000 + nsec;
  return FileStamp{ns, size, 0};
}

// Ends text that is not empty with exactly one line break: "a" with no break or with three gives
// the same result, and text of line breaks alone becomes empty.
std::string canonical_text(std::string_view text) {
  std::string s = rez::store::record::normalize_text(text);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  if (s.empty()) return s;
  s.push_back('\n');
  return s;
}

// Hashes files with the listed extensions, and content that is not valid UTF-8, byte for byte.
// Other content is hashed in canonical form, so extra final line breaks do not count as a change.
// The in-place branch must hash exactly what canonical_text would return, or equal texts would get
// different prints.
Fingerprint fingerprint(std::string_view file_name, std::string_view content) {
  static const char* kRaw[] = {"png", "jpg",  "jpeg", "gif", "webp", "avif", "bmp",  "ico",   "pdf", "zip",
                               "gz",  "zst",  "tar",  "7z",  "mp3",  "m4a",  "wav",  "ogg",   "flac", "mp4",
                               "mov", "webm", "woff", "woff2", "ttf", "otf",  "bin",  "db", "sqlite", "wasm"};
  auto dot = file_name.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : rez::text::ascii_lower(file_name.substr(dot + 1));
  if (dot != std::string_view::npos) {
    for (auto r : kRaw)
      if (ext == r) return to_fp(rez::store::digest::sha256(content));
  }
  if (!rez::text::valid_utf8(content)) return to_fp(rez::store::digest::sha256(content));
  if (rez::store::record::needs_normalizing(content)) return to_fp(rez::store::digest::sha256(canonical_text(content)));
  // Already in normal form: the canonical text is the content with one
  // final "\n", hashed in place rather than copied first.
  std::string_view body = content;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  rez::store::digest::Sha256 h;
  if (!body.empty()) {
    h.update(body);
    h.update("\n");
  }
  return to_fp(h.finish());
}

// Searches the first 256 KiB for a later line starting with "hlc: " and, if there is none, for the
// JSON member. Just the first hit is tried: if the 27 bytes after it, past an optional quote, do
// not parse, the result is empty.
std::optional<std::string> hlc_in_content(std::string_view content) {
  auto head = content.substr(0, 262144);
  std::size_t start;
  auto pos = head.find("\nhlc: ");
  if (pos != std::string_view::npos) {
    start = pos + 6;
  } else {
    pos = head.find("\"hlc\": ");
    if (pos == std::string_view::npos) return std::nullopt;
    start = pos + 7;
  }
  if (start < head.size() && head[start] == '"') ++start;
  if (head.size() < start + 27) return std::nullopt;
  auto cand = head.substr(start, 27);
  if (!rez::text::valid_utf8(cand) || !rez::store::hlc::parse(cand)) return std::nullopt;
  return std::string(cand);
}

// A missing or unparsable expected stamp sets no condition and matches anything; a valid one needs
// an identical actual stamp.
bool stamp_matches(const std::optional<std::string>& expected, const std::optional<std::string>& actual) {
  if (!expected || !rez::store::hlc::parse(*expected)) return true;
  return actual && *actual == *expected;
}

// Spreads paths over 64 mutexes by their folded key, so spellings that fold alike share a lock.
// Unrelated paths can share one too, and std::mutex is not recursive, so a thread must not take a
// second path lock while it holds one. The registry mutex is taken inside this lock, not around
// it.
std::unique_lock<std::mutex> path_lock(const fs::path& path) {
  static std::array<std::mutex, 64> locks;
  auto k = key_of(path);
  std::string key = k ? k->folder + "/" + k->name : path.string();
  return std::unique_lock<std::mutex>(locks[rez::hash::hash_str(key) % 64]);
}

std::string file_name_text(const fs::path& path) { return rez::text::lossy_utf8(path.filename().string()); }

// The observer is told first, even for a path that has no key. A given print is stored unchecked,
// so it must be the fingerprint of this content. Content without a stamp keeps the hlc recorded
// earlier.
void record_written(const fs::path& path, std::string_view content, const FileStamp& stamp, const Fingerprint* print) {
  notify(path);
  auto k = key_of(path);
  if (!k) return;
  KnownFile s;
  s.stamp = stamp;
  if (content.size() <= kFingerprintLimit) s.fingerprint = print ? *print : fingerprint(path.filename().string(), content);
  s.hlc = hlc_in_content(content);
  if (!s.hlc) {
    if (auto prev = lookup(*k)) s.hlc = prev->hlc;
  }
  store(*k, std::move(s));
}

// Leaves a deleted entry instead of erasing it, so a later observe of the missing file gives
// Absent and not Removed.
void record_removed(const fs::path& path) {
  notify(path);
  auto k = key_of(path);
  if (!k) return;
  KnownFile s;
  s.deleted = true;
  store(*k, std::move(s));
}

void record_appended(const fs::path& path, std::uint64_t size) {
  notify(path);
  auto k = key_of(path);
  if (!k) return;
  KnownFile s;
  s.size_only = size;
  store(*k, std::move(s));
}

void record_stamp(const fs::path& path, std::string_view text) {
  if (text.size() != 27 || !rez::store::hlc::parse(text)) return;
  auto k = key_of(path);
  if (!k) return;
  // Held from lookup to store so that no observe can slip in between and have its result
  // overwritten. A caller that already holds a path lock must not call this.
  auto guard = path_lock(path);
  KnownFile s = lookup(*k).value_or(KnownFile{});
  s.hlc = std::string(text);
  store(*k, std::move(s));
}

// With just the hlc kept, the entry has neither stamp nor fingerprint to compare, so the next
// observe that can read the file reports Changed.
void forget_content(const fs::path& path) {
  auto k = key_of(path);
  if (!k) return;
  KnownFile s;
  if (auto prev = lookup(*k)) s.hlc = prev->hlc;
  store(*k, std::move(s));
}

void forget_folder(const fs::path& folder) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  auto it = r.folders.find(folder_key(folder.string(), kWindows));
  if (it == r.folders.end()) return;
  r.count -= std::min(r.count, it->second.size());
  r.folders.erase(it);
}

std::optional<KnownFile> known_state(const fs::path& path) {
  auto k = key_of(path);
  if (!k) return std::nullopt;
  return lookup(*k);
}

std::vector<std::string> known_in_folder(const fs::path& folder) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  std::vector<std::string> out;
  auto it = r.folders.find(folder_key(folder.string(), kWindows));
  if (it == r.folders.end()) return out;
  for (auto& [name, s] : it->second)
    if (!s.deleted) out.push_back(name);
  return out;
}

std::vector<std::string> known_folders_under(const fs::path& folder) {
  fs::path base(folder_key(folder.string(), kWindows));
  auto& r = registry();
  std::lock_guard lk(r.m);
  std::vector<std::string> out;
  for (auto& [key, files] : r.folders) {
    if (!rel_path(base, fs::path(key))) continue;
    for (auto& [name, s] : files) {
      if (!s.deleted) {
        out.push_back(key);
        break;
      }
    }
  }
  return out;
}

std::size_t known_count() {
  auto& r = registry();
  std::lock_guard lk(r.m);
  return r.count;
}

// Reads and clears the flag in one step, so a single caller gets it; several drops before the call
// count as one.
bool take_overflow() { return overflow.exchange(false); }

void set_registry_capacity(std::size_t files) { capacity = files ? files : kRegistryCapacity; }

namespace {
// Records regular files the registry does not know yet, so that observe has a state to compare
// with, and returns how many were added. Links are skipped because symlink_status does not follow
// them, and a file that cannot be examined does not end the scan.
std::size_t baseline(const fs::path& folder, bool with_stamps) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    std::error_code e2;
    auto st = it->symlink_status(e2);
    if (e2 || !fs::is_regular_file(st)) continue;
    if (is_ignored_name(p.filename().string())) continue;
    struct stat sb;
    if (::stat(p.c_str(), &sb) != 0) continue;
    if (with_stamps && static_cast<std::uint64_t>(sb.st_size) > 262144) continue;
    auto k = key_of(p);
    if (!k) continue;
    auto guard = path_lock(p);
    // An existing entry may hold more than a stamp, a fingerprint or a deletion for instance, and
    // must not be overwritten.
    if (lookup(*k)) continue;
    KnownFile s;
    s.stamp = stamp_of_stat(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, static_cast<std::uint64_t>(sb.st_size));
    if (with_stamps) {
      std::string content;
      std::error_code re;
      if (read_whole(p, content, re)) s.hlc = hlc_in_content(content);
    }
    store(*k, std::move(s));
    ++n;
  }
  return n;
}
}  // namespace

std::size_t baseline_folder(const fs::path& folder) { return baseline(folder, false); }
std::size_t baseline_folder_stamps(const fs::path& folder) { return baseline(folder, true); }

// Compares the file with its entry, cheapest test first: existence, then stamp, then content. The
// path lock is held throughout, so when two threads meet the same change of a registered path, one
// reports it and the other sees the updated entry.
Observation observe(const fs::path& path) {
  using K = Observation::Kind;
  auto k = key_of(path);
  auto guard = path_lock(path);
  std::optional<KnownFile> known = k ? lookup(*k) : std::nullopt;
  // Reports Removed once: the entry is marked deleted, so the next call gives Absent.
  auto gone = [&]() -> Observation {
    if (known && !known->deleted) {
      if (k) store(*k, KnownFile{std::nullopt, std::nullopt, true, std::nullopt, std::nullopt});
      return {K::Removed};
    }
    return {K::Absent};
  };
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return gone();
    return {K::Failed};
  }
  if (S_ISLNK(sb.st_mode) || S_ISDIR(sb.st_mode)) return {K::Absent};
  FileStamp cur = stamp_of_stat(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, static_cast<std::uint64_t>(sb.st_size));
  if (known && known->stamp && !known->deleted && *known->stamp == cur && known->stamp->extra == 0) {
    // A second write soon after the first can leave time and size equal, so a matching stamp
    // settles the matter only when it is at least 2 s old. A small file written at 10 s is read
    // again at 11.5 s, but not at 12 s.
    if (now_ns() >= cur.mtime_ns + 2'000'000'000) return {K::Unchanged};
  }
  if (cur.size <= kFingerprintLimit) {
    std::string content;
    std::error_code ec;
    if (!read_whole(path, content, ec)) {
      if (ec.value() == ENOENT) return gone();
      return {K::Failed};
    }
    auto fp = fingerprint(path.filename().string(), content);
    auto h = hlc_in_content(content);
    if (!h && known) h = known->hlc;
    bool changed = !known || known->deleted || !known->fingerprint || *known->fingerprint != fp;
    // Stored even if the content is the same, so a file that was merely touched can match by stamp
    // next time.
    if (k) store(*k, KnownFile{cur, std::nullopt, false, fp, h});
    if (!changed) return {K::Unchanged};
    return Observation{K::Changed, cur, std::move(content), fp, h};
  }
  bool changed = !known || known->deleted || !known->stamp || *known->stamp != cur;
  if (!changed) return {K::Unchanged};
  std::optional<std::string> h = known ? known->hlc : std::nullopt;
  if (k) store(*k, KnownFile{cur, std::nullopt, false, std::nullopt, h});
  return Observation{K::Changed, cur, std::nullopt, std::nullopt, h};
}

Observation observe_size(const fs::path& path) {
  using K = Observation::Kind;
  auto k = key_of(path);
  auto guard = path_lock(path);
  std::optional<KnownFile> known = k ? lookup(*k) : std::nullopt;
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) {
    if (known && !known->deleted) {
      if (k) store(*k, KnownFile{std::nullopt, std::nullopt, true, std::nullopt, std::nullopt});
      return {K::Removed};
    }
    return {K::Absent};
  }
  if (S_ISLNK(sb.st_mode) || S_ISDIR(sb.st_mode)) return {K::Absent};
  auto size = static_cast<std::uint64_t>(sb.st_size);
  if (!known || !known->size_only || *known->size_only != size) {
    if (k) store(*k, KnownFile{std::nullopt, size, false, std::nullopt, std::nullopt});
    // Called with the path lock held, so the observer must not take a path lock, for example
    // through observe or record_stamp.
    notify(path);
    return Observation{K::Changed, stamp_of_stat(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, size), std::nullopt,
                       std::nullopt, std::nullopt};
  }
  return {K::Unchanged};
}

// ---- unreadable list ----

namespace {
// count repeats entries.size() so that readers can return early on an empty list without taking m.
// Each change to entries must update it under the lock.
struct Unreadable {
  std::mutex m;
  std::map<fs::path, UnreadableFile> entries;
  std::atomic<std::size_t> count{0};
};
Unreadable& unreadable() {
  static Unreadable u;
  return u;
}
}  // namespace

// Returns true when the entry is new or its line or reason has changed, so a caller can tell a
// repeated report from a fresh one.
bool mark_unreadable(const fs::path& path, const fs::path& root, std::uint64_t line, const std::string& reason) {
  auto& u = unreadable();
  std::lock_guard lk(u.m);
  auto it = u.entries.find(path);
  if (it != u.entries.end() && it->second.line == line && it->second.reason == reason) return false;
  UnreadableFile e;
  e.path = path;
  e.root = root;
  e.rel = rel_path(root, path).value_or(path.string());
  e.line = line;
  e.reason = reason;
  // Taken from the old entry before it is replaced, so the time of the first failure survives a
  // changed reason.
  e.first_ms = it != u.entries.end() ? it->second.first_ms : rez::clock::now_unix_ms();
  u.entries[path] = std::move(e);
  u.count = u.entries.size();
  return true;
}

bool is_unreadable(const fs::path& path) {
  auto& u = unreadable();
  if (u.count == 0) return false;
  std::lock_guard lk(u.m);
  return u.entries.contains(path);
}

bool clear_unreadable(const fs::path& path) {
  auto& u = unreadable();
  if (u.count == 0) return false;
  std::lock_guard lk(u.m);
  bool had = u.entries.erase(path) > 0;
  u.count = u.entries.size();
  return had;
}

void clear_unreadable_where(const std::function<bool(const UnreadableFile&)>& test) {
  auto& u = unreadable();
  std::lock_guard lk(u.m);
  // test runs with the list locked and must not call the functions here that lock it.
  std::erase_if(u.entries, [&](const auto& kv) { return test(kv.second); });
  u.count = u.entries.size();
}

std::vector<UnreadableFile> list_unreadable() {
  auto& u = unreadable();
  std::vector<UnreadableFile> out;
  if (u.count == 0) return out;
  {
    std::lock_guard lk(u.m);
    for (auto& [p, e] : u.entries) out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  return out;
}

fs::path quarantine_dir(const fs::path& root) { return root / ".local" / "quarantine"; }

// Copies a listed file to the quarantine folder of its root and leaves the original in place. An
// empty result, not an error, means the file is not listed or has vanished. At millisecond 1700,
// "a.txt" is copied to "a.txt.1700.broken".
Result<std::optional<fs::path>, std::error_code> keep_aside(const fs::path& path) {
  std::optional<UnreadableFile> entry;
  {
    auto& u = unreadable();
    if (u.count == 0) return std::optional<fs::path>();
    std::lock_guard lk(u.m);
    auto it = u.entries.find(path);
    if (it == u.entries.end()) return std::optional<fs::path>();
    entry = it->second;
  }
  fs::path dir = quarantine_dir(entry->root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  std::string name = path.filename().string();
  for (auto& ch : name)
    if (ch == '/' || ch == '\\') ch = '_';
  fs::path copy = dir / (name + "." + std::to_string(rez::clock::now_unix_ms()) + ".broken");
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<fs::path>();
    return std::unexpected(ec);
  }
  return std::optional<fs::path>(copy);
}

void set_write_observer(std::function<void(const fs::path&)> observer) {
  // The first call decides for good: an empty function also uses it up, and later calls do
  // nothing.
  std::call_once(observer_once, [&] {
    if (!observer) return;
    observer_slot() = std::move(observer);
    observer_installed.store(true, std::memory_order_release);
  });
}

}  // namespace rez::store::watch
