/*
 * Issues, finds, lists and revokes gateway tokens through an in-memory map, from a token's SHA-256
 * to its record, that mirrors a per-user JSON file. A change takes the file lock, then the store's
 * mutex, reloads the map if the file differs, drops expired records, edits and saves. Lookups take
 * only the mutex, so a prune they make is written back later by save_pruned_tokens. The service's
 * own token stays apart, in process memory under its own mutex.
 */
#include "ai/ai_gateway/tokens.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"
#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"
#include "store/digest/digest.hpp"

namespace rez::ai_gateway::tokens {

namespace fs = std::filesystem;

const json::Record<TokenRecord>& TokenRecord::json_record() {
  static const auto r = json::record<TokenRecord>(
      "Grant", json::field("id", &TokenRecord::id).defaulted(),
      json::field("subject", &TokenRecord::subject).defaulted(), json::field("kind", &TokenRecord::kind).defaulted(),
      json::field("provider", &TokenRecord::provider).defaulted(),
      json::field("adapter", &TokenRecord::adapter).defaulted(),
      json::field("session", &TokenRecord::session).defaulted(),
      json::field("project", &TokenRecord::project).defaulted(),
      json::field("orchestration", &TokenRecord::orchestration).defaulted(),
      json::field("node", &TokenRecord::node).defaulted(),
      json::field("created", &TokenRecord::created).defaulted(),
      json::field("expires", &TokenRecord::expires).defaulted());
  return r;
}

namespace {

struct TokenFile {
  std::map<std::string, TokenRecord> tokens;
  static const json::Record<TokenFile>& json_record() {
    static const auto r = json::record<TokenFile>("File", json::field("tokens", &TokenFile::tokens));
    return r;
  }
};

// What this process last read or wrote at the path: a change of any of
// these means another process wrote the file since.
struct FileMark {
  bool exists = false;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark mark_of(const fs::path& p) {
  struct stat st {};
  // lstat describes a symbolic link itself, not its target. Any failure gives the default mark,
  // which load_tokens treats as an absent file and so as an empty store.
  if (::lstat(p.c_str(), &st) != 0) return {};
  // The inode tells apart a file swapped in by rename even when its size and time equal the old
  // one's.
  return FileMark{true, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// `m` guards every other field. While loaded_from is empty the map says nothing about the file,
// and the next operation loads it.
struct Store {
  std::mutex m;
  std::optional<fs::path> loaded_from;
  FileMark mark;
  std::int64_t marked_ms = 0;  // monotonic time the mark was last compared
  std::map<std::string, TokenRecord> map;
  std::int64_t next_expiry = INT64_MAX;  // the earliest `expires` in the map
};

// How long a hit may be answered without looking at the file, and so how long a record removed by
// another process can still be found here.
constexpr std::int64_t kRecheckMs = 100;

Store& store() {
  static Store s;
  return s;
}

// The text, its digest and the record are set together under `m`. They never enter the Store, so
// list does not show this token and revoke does not remove it.
struct OwnToken {
  std::mutex m;
  std::optional<std::string> text, key;
  TokenRecord record;
};

OwnToken& own() {
  static OwnToken o;
  return o;
}

std::string hex_of_tokens(const std::uint8_t* b, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

std::string random_hex_tokens(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  store::digest::random_bytes(b);
  return hex_of_tokens(b.data(), b.size());
}

void warn_tokens(const std::string& message) {
  logs::write_entry(logs::Level::Warn, logs::kServiceSource, "gateway", message);
}

// A file that does not read is kept aside under <name>.corrupt-<unix
// seconds> so that nothing is lost, and the store starts empty.
void set_aside_tokens(const fs::path& p, const std::string& why) {
  fs::path aside = p;
  aside += ".corrupt-" + std::to_string(clock::now_unix_secs());
  std::error_code ec;
  fs::rename(p, aside, ec);
  warn_tokens("the gateway's tokens file " + p.string() + " does not read (" + why + "); it was set aside as " +
              aside.string() + " and the gateway starts with no tokens");
}

std::map<std::string, TokenRecord> read_file_tokens(const fs::path& p) {
  auto got = paths::read_private_file(p);
  if (!got) {
    set_aside_tokens(p, got.error().message);
    return {};
  }
  if (!got->bytes) return {};
  auto parsed = json::read<TokenFile>(*got->bytes);
  if (!parsed) {
    set_aside_tokens(p, parsed.error().message);
    return {};
  }
  return std::move(parsed->tokens);
}

// Loads (the lock of the store held) unless the map in memory is what the
// file holds.
void note_expiry_tokens(Store& s) {
  // A full scan, needed when records were loaded or removed. An empty map leaves INT64_MAX, so
  // prune_tokens returns at once.
  s.next_expiry = INT64_MAX;
  for (const auto& [_, r] : s.map) s.next_expiry = std::min(s.next_expiry, r.expires);
}

void load_tokens(Store& s) {
  const fs::path p = file_path();
  const FileMark now = mark_of(p);
  // Set before the early return, so finding the file unchanged also starts a new recheck interval.
  s.marked_ms = clock::monotonic_ms();
  if (s.loaded_from == p && s.mark == now) return;
  s.map = now.exists ? read_file_tokens(p) : std::map<std::string, TokenRecord>{};
  s.loaded_from = p;
  // Marked again after the read, because an unreadable file has been moved away by then: the mark
  // becomes that of an absent file and the next load keeps the empty map.
  s.mark = mark_of(p);
  note_expiry_tokens(s);
}

bool prune_tokens(Store& s) {
  const std::int64_t now = clock::now_unix_secs();
  // Spares the scan while nothing can have expired. The bound is inclusive: a record with expires
  // 1000 is kept at 999 and dropped at 1000.
  if (now < s.next_expiry) return false;
  const bool pruned = std::erase_if(s.map, [now](const auto& kv) { return now >= kv.second.expires; }) > 0;
  note_expiry_tokens(s);
  return pruned;
}

void save_tokens(Store& s) {
  const fs::path p = s.loaded_from ? *s.loaded_from : file_path();
  TokenFile f;
  f.tokens = s.map;
  std::string text = json::write_pretty(json::to_value(f));
  text.push_back('\n');
  std::string failure;
  if (auto ec = paths::create_private_dirs(p.parent_path()))
    failure = "create " + p.parent_path().string() + ": " + ec.message();
  else if (auto w = paths::write_atomic(p, text, 0600); !w)
    failure = w.error().message;
  // The mark is left alone on failure. As long as the file stays unchanged, later loads still
  // match it and keep the unsaved change in memory instead of reading over it.
  if (!failure.empty()) {
    warn_tokens("the gateway's tokens could not be saved (" + failure + "); they hold until Rez restarts");
    return;
  }
  // Takes this process's own write as known; otherwise the next load would read the file back for
  // nothing.
  s.mark = mark_of(p);
}

// The file lock other processes of the user take around their changes, so
// that two writers never lose each other's tokens. Waits at most 5 s; past
// that the change goes ahead unlocked rather than not at all.
class FileLock {
 public:
  FileLock() {
    const fs::path p = file_path();
    (void)paths::create_private_dirs(p.parent_path());
    fs::path lock = p;
    lock += ".lock";
    // The lock sits on a file of its own because the tokens file is replaced on saving, and a lock
    // on the replaced file would not hold off a writer that opens the new one. Close-on-exec keeps
    // started programs from holding it.
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    for (int i = 0; i < 1000; ++i) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Writes a prune back: the file lock first, then the store's, as every
// change takes them.
void save_pruned_tokens() {
  FileLock file_lock;
  auto& s = store();
  std::lock_guard lk(s.m);
  load_tokens(s);
  prune_tokens(s);
  // Saves whatever prune_tokens returned: the caller has already pruned the map in memory, so this
  // prune may find nothing while the file still holds the expired records.
  save_tokens(s);
}

}  // namespace

fs::path file_path() { return config::json_file_path("gateway-tokens.json"); }

std::string digest_of(std::string_view text) { return store::digest::sha256_hex(text); }

TokenRecord make_record(const IssueSpec& spec) {
  TokenRecord r;
  // Drawn separately from the token's text, so the id can appear in lists and call records without
  // giving the token away.
  r.id = "gt_" + random_hex_tokens(6);
  r.subject = spec.subject;
  r.kind = spec.kind;
  r.provider = spec.provider;
  r.adapter = spec.adapter;
  r.session = spec.session;
  r.project = spec.project;
  r.orchestration = spec.orchestration;
  r.node = spec.node;
  r.created = clock::now_unix_secs();
  const std::int64_t life = std::max(spec.lifetime, kMinLifetime);
  // Compares before adding, since signed overflow is undefined; a sum too large becomes INT64_MAX,
  // which in practice never expires.
  r.expires = life > INT64_MAX - r.created ? INT64_MAX : r.created + life;
  return r;
}

std::pair<std::string, TokenRecord> mint(const IssueSpec& spec) {
  // 24 bytes give 48 hex digits, and with the 4 of the prefix make the 52 of kTokenLength. lookup
  // refuses any other length, so these numbers must change together.
  std::string text = std::string(kPrefix) + random_hex_tokens(24);
  TokenRecord record = make_record(spec);
  // Taken before the store's mutex, as in revoke and save_pruned_tokens. Waiting for another
  // process here therefore does not hold up lookups, which need only the mutex.
  FileLock file_lock;
  auto& s = store();
  std::lock_guard lk(s.m);
  load_tokens(s);
  prune_tokens(s);
  s.map[digest_of(text)] = record;
  s.next_expiry = std::min(s.next_expiry, record.expires);
  save_tokens(s);
  return {std::move(text), std::move(record)};
}

std::optional<TokenRecord> lookup(std::string_view presented) {
  const std::string_view t = text::trim(presented);
  // Text of the wrong shape is turned away before any hashing or lock.
  if (t.size() != kTokenLength || !t.starts_with(kPrefix)) return std::nullopt;
  const std::string key = digest_of(t);
  {
    auto& o = own();
    std::lock_guard lk(o.m);
    // The service's token is matched first, without the store or its file. The block ends before
    // the store's mutex is taken, so the two are never held together.
    if (o.key && *o.key == key) return o.record;
  }
  auto& s = store();
  std::optional<TokenRecord> found;
  bool pruned = false;
  {
    std::lock_guard lk(s.m);
    // The proxy looks tokens up on every call: a hit within 100 ms of the
    // last look at the file is answered from memory; a miss always looks.
    const bool fresh = s.loaded_from && clock::monotonic_ms() - s.marked_ms < kRecheckMs;
    if (!fresh) load_tokens(s);
    pruned = prune_tokens(s);
    auto it = s.map.find(key);
    // Only an answer from memory needs a second look, as when another process has just minted the
    // token; if the file was loaded above, a miss is final. prune_tokens stands left of || so that
    // it runs even if the first prune already removed something.
    if (it == s.map.end() && fresh) {
      load_tokens(s);
      pruned = prune_tokens(s) || pruned;
      it = s.map.find(key);
    }
    if (it != s.map.end()) found = it->second;
  }
  // The proxy looks tokens up on the runtime's threads: the file is written
  // on the blocking pool.
  if (pruned) paths::post_blocking(&save_pruned_tokens);
  return found;
}

std::vector<TokenRecord> list() {
  std::vector<std::pair<std::string, TokenRecord>> rows;
  bool pruned = false;
  {
    auto& s = store();
    std::lock_guard lk(s.m);
    load_tokens(s);
    pruned = prune_tokens(s);
    rows.assign(s.map.begin(), s.map.end());
  }
  // Must stay outside the block above: save_pruned_tokens locks the same mutex, which is not
  // recursive.
  if (pruned) save_pruned_tokens();
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.created > b.second.created; });
  std::vector<TokenRecord> out;
  out.reserve(rows.size());
  for (auto& [_, r] : rows) out.push_back(std::move(r));
  return out;
}

std::uint64_t revoke(std::string_view subject) {
  FileLock file_lock;
  auto& s = store();
  std::lock_guard lk(s.m);
  load_tokens(s);
  const bool pruned = prune_tokens(s);
  // Expired records were pruned just before, so the count covers live tokens only. The subject
  // must match exactly.
  const auto n = std::erase_if(s.map, [&](const auto& kv) { return kv.second.subject == subject; });
  if (n > 0) note_expiry_tokens(s);
  // An expiry prune is saved even when no subject matched; with neither, the file is not
  // rewritten.
  if (pruned || n > 0) save_tokens(s);
  return n;
}

std::string service_token() {
  auto& o = own();
  std::lock_guard lk(o.m);
  if (!o.text) {
    o.text = std::string(kPrefix) + random_hex_tokens(24);
    o.key = digest_of(*o.text);
    // Filled by position, so it depends on the order of IssueSpec's fields, where kind comes after
    // node. In forward_call the provider "*" fits every preset, and the kind "kivd" skips the
    // spend caps.
    o.record = make_record(IssueSpec{"kivd", "*", {}, {}, {}, {}, {}, "kivd", kServiceLifetime});
  }
  return *o.text;
}

void forget_loaded() {
  auto& s = store();
  std::lock_guard lk(s.m);
  // Clearing the path is what forces the reload, since both lookup's freshness test and
  // load_tokens check it. The file and the service's own token are left as they are.
  s.loaded_from.reset();
  s.map.clear();
  s.next_expiry = INT64_MAX;
}

}  // namespace rez::ai_gateway::tokens
