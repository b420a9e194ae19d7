#include "governance/agent_grants/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "governance/toolsets/toolsets.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/machine_token/machine_token.hpp"
#include "control/routes/names.hpp"
#include "v2/project_records/ids.hpp"
#include "store/digest/digest.hpp"

namespace rez::agent_grants {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = routes::kAgentGrantPrefix;
constexpr std::size_t kSecretHex = 40;

// Held by every change from reading the file to refreshing the cache, and by
// a lookup that loads an empty cache. The cache lock is only ever taken
// inside it, never the other way round.
std::mutex g_write;
std::mutex g_cache_lock;
// Maps keyed by grant id, looked up by a view of it without a copy.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using ById = std::unordered_map<std::string, V, IdHash, std::equal_to<>>;

// The cached list with its grants by id (a token names its grant's id, so a
// request's lookup is one probe, however many grants there are).
struct Indexed {
  GrantList list;
  std::vector<standing_order::StandingOrder> orders;  // each grant's, read once
  ById<std::size_t> by_id;
  // The bytes the write frame wrote for this list; empty for a list read
  // from the file.
  std::string text;
  // The first second at which a mint has ended seat grants to drop (a week
  // after their end); none while no seat grant has ended or can end.
  std::optional<std::int64_t> purge_due;
};
// What the file looked like when the cache took its list: the write frame
// reads the file again only when it changed since.
struct GrantsFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  bool operator==(const GrantsFileStamp&) const = default;
};

std::optional<GrantsFileStamp> grants_file_stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return GrantsFileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim), st.st_mode, st.st_uid};
}

struct Slot {
  std::string path;
  std::shared_ptr<const Indexed> grants;
  std::optional<GrantsFileStamp> written;  // set by the write frame, after its write
};
std::optional<Slot> g_cache;
std::atomic<std::uint64_t> g_temp_counter{0};

std::shared_mutex g_seen_lock;
ById<std::int64_t> g_seen;  // grant id -> monotonic ms

// The token that last matched each grant's stored hash, kept in memory only
// (never written or logged): the same token again is compared with it in
// constant time instead of being hashed again. An entry counts only while
// the grant still holds the hash it was checked against.
struct Verified {
  std::string token_hash;
  std::string token;
};
std::shared_mutex g_verified_lock;
ById<Verified> g_verified;
constexpr std::size_t kMaxVerified = 4096;

enum class FileState { Missing, Loose, Broken, Ok };
struct FileRead {
  FileState state = FileState::Missing;
  GrantList list;
  std::string error;
};

std::string errno_text(int e) { return std::strerror(e); }

Result<GrantList> parse_list(std::string_view text) {
  auto file = json::read<GrantFile>(text);
  if (!file) return fail(file.error().text());
  return std::move(file->grants);
}

FileRead read_file(const fs::path& path) {
  FileRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return r;
    r.state = FileState::Broken;
    r.error = errno_text(errno);
    return r;
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    ::close(fd);
    r.state = FileState::Broken;
    r.error = "not a plain file";
    return r;
  }
  if (ok && (st.st_mode & 077) != 0) {
    ::close(fd);
    r.state = FileState::Loose;
    return r;
  }
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  int err = errno;
  ::close(fd);
  if (!ok) {
    r.state = FileState::Broken;
    r.error = errno_text(err);
    return r;
  }
  auto list = parse_list(text);
  if (!list) {
    r.state = FileState::Broken;
    r.error = list.error().message;
    return r;
  }
  r.state = FileState::Ok;
  r.list = std::move(*list);
  return r;
}

// The file's form: the pretty form of {"grants": [...]} with no line end
// after it, made here a grant at a time so that a mint appends its grant to
// the bytes written last instead of writing every grant again.
constexpr std::string_view kListHead = "{\n  \"grants\": [\n";
constexpr std::string_view kListTail = "\n  ]\n}";
constexpr std::string_view kEmptyList = "{\n  \"grants\": []\n}";


// One grant as the list holds it, two levels in (a text never holds a raw
// line end, so every line end starts an indented line).
void append_entry(std::string& out, const AgentGrant& g) {
  const std::string one = json::write_pretty(json::to_value(g));
  out.append("    ");
  for (char c : one) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
}

std::string file_text(const GrantList& list) {
  if (list.empty()) return std::string(kEmptyList);
  std::string out(kListHead);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.append(",\n");
    append_entry(out, list[i]);
  }
  out.append(kListTail);
  return out;
}

// The file's bytes with one more grant at the end of the list.
void append_to_text(std::string& text, const AgentGrant& g) {
  if (text == kEmptyList) {
    text.assign(kListHead);
  } else {
    text.resize(text.size() - kListTail.size());
    text.append(",\n");
  }
  append_entry(text, g);
  text.append(kListTail);
}

// An ended seat grant is dropped by a mint a week after its end.
constexpr std::int64_t kSeatGrantKeptSecs = 604'800;
std::optional<std::int64_t> purge_time(const AgentGrant& g) {
  if (!grant_meta::seat(g)) return std::nullopt;
  const std::optional<std::int64_t> end = g.revoked_at ? g.revoked_at : g.expires_at;
  if (!end) return std::nullopt;
  return *end + kSeatGrantKeptSecs;
}
bool purgeable(const AgentGrant& g, std::int64_t now) {
  const auto due = purge_time(g);
  return due && *due <= now;
}
void note_purge_time(std::optional<std::int64_t>& due, const AgentGrant& g) {
  if (const auto t = purge_time(g); t && (!due || *t < *due)) due = t;
}

void sweep_stale_temps(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  const std::string head = std::string(name) + ".";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(head) || !file.ends_with(".tmp")) continue;
    std::error_code tec;
    auto when = fs::last_write_time(it->path(), tec);
    if (tec || now - when <= std::chrono::seconds(3600)) continue;
    fs::remove(it->path(), tec);
  }
}

Status write_file(const fs::path& path, const std::string& bytes) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail(path.string() + " has no folder");
  if (auto ec = paths::create_private_dirs(folder)) return fail("create " + folder.string() + ": " + ec.message());
  // Temp files a writer left behind (it died between write and rename) are
  // cleared on the first write to the folder and then every ten minutes, not
  // on every write: a folder walk per mint would cost more than the write.
  {
    static std::mutex swept_lock;
    static std::string swept_folder;
    static std::int64_t swept_at = 0;
    const std::int64_t now_ms = clock::monotonic_ms();
    std::lock_guard lock(swept_lock);
    if (swept_folder != folder.native() || now_ms < swept_at || now_ms - swept_at >= 600'000) {
      sweep_stale_temps(folder, path.filename().string());
      swept_folder = folder.native();
      swept_at = now_ms;
    }
  }
  const fs::path tmp = folder / (path.filename().string() + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(g_temp_counter.fetch_add(1) + 1) + ".tmp");
  auto done = paths::replace_via(tmp, path, bytes, 0600);
  if (!done) {
    const auto& e = done.error();
    if (e.step == paths::ReplaceError::Step::Replace)
      return fail("replace " + path.string() + ": " + errno_text(e.error));
    return fail("open " + tmp.string() + ": " + errno_text(e.error));
  }
  return {};
}

// Adds the grant at the end of the index (the first grant of an id answers,
// as a walk of the list would).
void index_one(Indexed& ix, AgentGrant g) {
  ix.by_id.emplace(g.id, ix.list.size());
  ix.orders.push_back(grant_meta::standing_order(g));
  note_purge_time(ix.purge_due, g);
  ix.list.push_back(std::move(g));
}

std::shared_ptr<const Indexed> index(GrantList list, std::string text = {}) {
  auto out = std::make_shared<Indexed>();
  out->by_id.reserve(list.size());
  out->orders.reserve(list.size());
  out->list.reserve(list.size());
  for (auto& g : list) index_one(*out, std::move(g));
  out->text = std::move(text);
  return out;
}

SharedList list_of(std::shared_ptr<const Indexed> grants) {
  const GrantList* list = &grants->list;
  return SharedList(std::move(grants), list);
}

void put_cache(const fs::path& path, std::shared_ptr<const Indexed> grants,
               std::optional<GrantsFileStamp> written = std::nullopt) {
  std::lock_guard lock(g_cache_lock);
  g_cache = Slot{path.native(), std::move(grants), written};
}

// What the write frame wrote last, while the file is still the one it
// wrote (same file, size, times, mode and owner); otherwise nothing.
struct AsWritten {
  std::shared_ptr<const Indexed> grants;
  std::optional<GrantsFileStamp> stamp;
};
std::optional<AsWritten> as_written(const fs::path& path) {
  AsWritten out;
  {
    std::lock_guard lock(g_cache_lock);
    if (!g_cache || g_cache->path != path.native() || !g_cache->written) return std::nullopt;
    out.grants = g_cache->grants;
    out.stamp = g_cache->written;
  }
  if (grants_file_stamp(path) != out.stamp) return std::nullopt;
  return out;
}

std::shared_ptr<const Indexed> cached_index(const fs::path& path) {
  std::lock_guard lock(g_cache_lock);
  if (g_cache && g_cache->path == path.native()) return g_cache->grants;
  return nullptr;
}

// The change frame: the write lock, the file itself, the change, the whole
// file written and the cache refreshed (emptied when the write failed).
// change returns whether to write; its failure stops the frame unwritten.
// With the write lock held.
template <class F>
auto change_locked(const fs::path& path, F&& f) -> decltype(f(std::declval<GrantList&>())) {
  FileRead r;
  if (auto kept = as_written(path)) {
    r.state = FileState::Ok;
    r.list = kept->grants->list;
  } else {
    r = read_file(path);
  }
  if (r.state == FileState::Loose) return fail(std::string(kLooseFile));
  if (r.state == FileState::Broken)
    return fail(std::string(kFileName) + " cannot be read (" + r.error + "); fix it or move it away");
  auto out = f(r.list);
  if (!out) return out;
  std::string bytes = file_text(r.list);
  if (auto written = write_file(path, bytes); !written) {
    forget_cache();
    return fail(written.error().message);
  }
  put_cache(path, index(std::move(r.list), std::move(bytes)), grants_file_stamp(path));
  return out;
}

template <class F>
auto change(F&& f) -> decltype(f(std::declval<GrantList&>())) {
  std::lock_guard lock(g_write);
  return change_locked(grants_path(), std::forward<F>(f));
}

// A grant made from another needs that grant live ("no pane grant <id>"
// otherwise) and ends a second before it at the latest, whichever second
// the caller read its time in.
Status hold_to_parent(AgentGrant& g, const std::string& parent_id, const AgentGrant* parent, std::int64_t now) {
  if (!parent || !is_live(*parent, now)) return fail("no pane grant " + parent_id);
  if (parent->expires_at && (!g.expires_at || *g.expires_at > *parent->expires_at - 1))
    g.expires_at = *parent->expires_at - 1;
  return {};
}

// A new grant at the end of the list, with the write lock held: the bytes
// written last with the grant's own appended, written whole, and the cached
// index grown by the grant (in place when no lookup holds it, else a copy).
// None when the frame has to read the list afresh (the file changed since it
// was written, or ended seat grants are due to be dropped): change_locked
// does that.
std::optional<Status> append_locked(const fs::path& path, AgentGrant& g, std::int64_t now) {
  auto kept = as_written(path);
  if (!kept) return std::nullopt;
  const Indexed& seen = *kept->grants;
  if (seen.purge_due && *seen.purge_due <= now) return std::nullopt;
  if (auto parent = grant_meta::parent(g)) {
    const auto it = seen.by_id.find(*parent);
    if (auto ok = hold_to_parent(g, *parent, it == seen.by_id.end() ? nullptr : &seen.list[it->second], now); !ok)
      return ok;
  }
  std::shared_ptr<const Indexed> held = std::move(kept->grants);
  {
    std::lock_guard lock(g_cache_lock);
    if (g_cache && g_cache->grants == held) g_cache.reset();
  }
  // Out of the cache, the index is ours alone unless a lookup still holds it.
  std::shared_ptr<Indexed> grown;
  if (held.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);  // the last holder's reads are done
    grown = std::const_pointer_cast<Indexed>(std::move(held));
  } else {
    grown = std::make_shared<Indexed>(*held);
    held.reset();
  }
  append_to_text(grown->text, g);
  index_one(*grown, g);
  if (auto written = write_file(path, grown->text); !written) return fail(written.error().message);
  put_cache(path, std::move(grown), grants_file_stamp(path));
  return Status{};
}

// The revocation walk: every grant whose id or parent is on the work list
// (which grows as it goes) is revoked when it is not yet.
std::uint64_t revoke_cascade(GrantList& list, std::vector<std::string> work, std::int64_t now) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const std::string id = work[i];
    for (auto& g : list) {
      auto parent = grant_meta::parent(g);
      if (g.id != id && parent != id) continue;
      if (!g.revoked_at) {
        g.revoked_at = now;
        ++count;
      }
      if (std::find(work.begin(), work.end(), g.id) == work.end()) work.push_back(g.id);
    }
  }
  return count;
}

bool visible_ascii_store(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Result<std::uint64_t> revoke_where(std::string_view key, std::string_view value) {
  auto holds = [&](const AgentGrant& g) {
    const json::Value* v = g.extra.find(key);
    return v && v->get_string() && *v->get_string() == value;
  };
  {
    SharedList cached = load_cached();
    bool any = false;
    for (const auto& g : *cached) any = any || (holds(g) && !g.revoked_at);
    if (!any) return std::uint64_t{0};
  }
  std::uint64_t count = 0;
  auto done = change([&](GrantList& list) -> Status {
    std::vector<std::string> work;
    for (const auto& g : list)
      if (holds(g)) work.push_back(g.id);
    count = revoke_cascade(list, std::move(work), clock::now_unix_secs());
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return count;
}

}  // namespace

namespace {

// Every request with a grant looks the file up: the path is made again only
// when the variables it comes from change.
const fs::path& current_grants_path() {
  struct Memo {
    std::string xdg, home;
    bool set = false;
    fs::path path;
  };
  thread_local Memo memo;
  const std::string x = env::raw("XDG_CONFIG_HOME").value_or(""), h = env::raw("HOME").value_or("");
  if (!memo.set || memo.xdg != x || memo.home != h) {
    memo.path = paths::xdg_config_home() / "rez-platform" / kFileName;
    memo.xdg = x;
    memo.home = h;
    memo.set = true;
  }
  return memo.path;
}

}  // namespace

fs::path grants_path() { return current_grants_path(); }

Status check_agent_name(std::string_view name) {
  if (actor::usable_agent_name(name)) return {};
  return fail("'" + std::string(name) +
              "' is not a usable agent name. Start with a lowercase letter, then lowercase letters, digits, '_' "
              "or '-', up to 32 characters — 'reviewer', 'ui-2'.");
}

bool live_at(const AgentGrant& g, std::int64_t now) { return is_live(g, now); }

std::string sha256_hex(std::string_view bytes) { return store::digest::sha256_hex(bytes); }

std::optional<SharedList> cached_for_path(const fs::path& path) {
  if (auto hit = cached_index(path)) return list_of(std::move(hit));
  return std::nullopt;
}

void forget_cache() {
  std::lock_guard lock(g_cache_lock);
  g_cache.reset();
}

namespace {

std::shared_ptr<const Indexed> load_indexed() {
  const fs::path& path = current_grants_path();
  if (auto hit = cached_index(path)) return hit;
  std::lock_guard lock(g_write);
  if (auto hit = cached_index(path)) return hit;
  FileRead r = read_file(path);
  if (r.state != FileState::Ok) return index({});
  auto grants = index(std::move(r.list));
  put_cache(path, grants);
  return grants;
}

}  // namespace

SharedList load_cached() { return list_of(load_indexed()); }

GrantList list_all() { return *load_cached(); }

std::optional<AgentGrant> find_grant(std::string_view id) {
  auto list = load_cached();
  for (const auto& g : *list)
    if (g.id == id) return g;
  return std::nullopt;
}

std::optional<AgentGrant> find_live_grant(std::string_view agent) {
  auto list = load_cached();
  const std::int64_t now = clock::now_unix_secs();
  const AgentGrant* best = nullptr;
  for (const auto& g : *list) {
    if (g.agent != agent || grant_meta::seat(g) || !is_live(g, now)) continue;
    if (!best || g.created_at >= best->created_at) best = &g;
  }
  if (!best) return std::nullopt;
  return *best;
}

bool name_taken(std::string_view name) { return agent_has_live_grant(name); }

bool agent_has_live_grant(std::string_view agent) {
  if (agent == "lead") return true;
  return find_live_grant(agent).has_value();
}

std::optional<HeldGrant> find_held_by_token(std::string_view token) {
  token = trim_ascii(token);
  if (token.size() <= 4 || !token.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = token.substr(kPrefix.size());
  auto cut = rest.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view id = rest.substr(0, cut);
  std::string_view secret = rest.substr(cut + 1);
  if (secret.size() != kSecretHex || !is_hex(secret)) return std::nullopt;
  auto grants = load_indexed();
  const auto it = grants->by_id.find(id);
  if (it == grants->by_id.end()) return std::nullopt;
  const AgentGrant& g = grants->list[it->second];
  bool seen = false;
  {
    std::shared_lock lock(g_verified_lock);
    if (auto v = g_verified.find(id); v != g_verified.end() && v->second.token_hash == g.token_hash)
      seen = machine_token::equal_constant_time(v->second.token, token);
  }
  if (!seen) {
    if (!machine_token::equal_constant_time(g.token_hash, sha256_hex(token))) return std::nullopt;
    std::unique_lock lock(g_verified_lock);
    if (g_verified.size() >= kMaxVerified) g_verified.clear();
    g_verified.insert_or_assign(std::string(id), Verified{g.token_hash, std::string(token)});
  }
  const std::int64_t now = clock::now_unix_secs();
  if (!is_live(g, now)) return std::nullopt;
  const auto* order = &grants->orders[it->second];
  return HeldGrant{std::shared_ptr<const AgentGrant>(grants, &g),
                   std::shared_ptr<const standing_order::StandingOrder>(std::move(grants), order), now};
}

std::optional<AgentGrant> find_by_token(std::string_view token) {
  auto held = find_held_by_token(token);
  if (!held) return std::nullopt;
  return *held->grant;
}

std::optional<std::string> token_from_headers(const http::Headers& headers) {
  if (auto v = headers.get("x-rez-token"); v && visible_ascii_store(*v)) {
    auto t = trim_ascii(*v);
    if (t.starts_with(kPrefix)) return std::string(t);
  }
  if (auto v = headers.get("authorization"); v && visible_ascii_store(*v)) {
    auto space = v->find(' ');
    if (space == 6) {
      std::string_view scheme = v->substr(0, 6);
      bool bearer = true;
      for (std::size_t i = 0; i < 6; ++i)
        bearer = bearer && std::tolower(static_cast<unsigned char>(scheme[i])) == "bearer"[i];
      auto t = trim_ascii(v->substr(7));
      if (bearer && t.starts_with(kPrefix)) return std::string(t);
    }
  }
  return std::nullopt;
}

Result<Minted> mint(std::string_view agent, const std::vector<std::string>& toolsets,
                    const std::vector<std::string>& projects, std::optional<std::int64_t> ttl_secs,
                    const standing_order::StandingOrder& order, json::Object extra) {
  if (auto ok = check_agent_name(agent); !ok) return std::unexpected(ok.error());
  if (auto ok = standing_order::validate(order); !ok) return std::unexpected(ok.error());
  std::vector<std::string> sets;
  for (const auto& raw : toolsets) {
    std::string id(trim_ascii(raw));
    if (id == "zuzaro")
      return fail("a grant never includes the 'zuzaro' tool set: it makes agents with any standing order, and an "
                  "agent must not");
    if (!toolsets::is_known(id)) {
      std::string known;
      for (const auto& k : toolsets::parse_builtin_catalogue()) known += (known.empty() ? "" : ", ") + k;
      return fail("unknown tool set '" + id + "' — rez_toolsets lists them: " + known);
    }
    if (std::find(sets.begin(), sets.end(), id) == sets.end()) sets.push_back(std::move(id));
  }
  if (sets.empty()) return fail("a grant needs at least one tool set (core is always on)");
  sets = toolsets::sorted_unique(std::move(sets));
  std::vector<std::string> scope;
  for (const auto& raw : projects) {
    std::string id(trim_ascii(raw));
    if (id != "*")
      if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error());
    scope.push_back(std::move(id));
  }
  scope = toolsets::sorted_unique(std::move(scope));
  if (ttl_secs && (*ttl_secs < kMinTtlSecs || *ttl_secs > kMaxTtlSecs))
    return fail("ttlSecs must be between 60 seconds and a year");

  Minted m;
  m.grant.id = machine_token::random_hex(6);
  m.token = std::string(kPrefix) + m.grant.id + "_" + machine_token::random_hex(20);
  const std::int64_t now = clock::now_unix_secs();
  m.grant.token_hash = sha256_hex(m.token);
  extra.set("standingOrder", standing_order::to_json(order));
  m.grant.agent = std::string(agent);
  m.grant.toolsets = std::move(sets);
  m.grant.projects = std::move(scope);
  m.grant.created_at = now;
  if (ttl_secs) m.grant.expires_at = now + *ttl_secs;
  m.grant.extra = std::move(extra);

  if (auto added = add(m.grant, now); !added) return std::unexpected(added.error());
  return m;
}

Status add(AgentGrant& grant, std::int64_t now) {
  std::lock_guard lock(g_write);
  const fs::path path = grants_path();
  if (auto appended = append_locked(path, grant, now)) return *appended;
  return change_locked(path, [&](GrantList& list) -> Status {
    if (auto parent = grant_meta::parent(grant)) {
      auto it = std::find_if(list.begin(), list.end(), [&](const AgentGrant& g) { return g.id == *parent; });
      if (auto ok = hold_to_parent(grant, *parent, it == list.end() ? nullptr : &*it, now); !ok) return ok;
    }
    std::erase_if(list, [&](const AgentGrant& g) { return purgeable(g, now); });
    list.push_back(grant);
    return {};
  });
}

Result<Minted> mint_plain(std::string_view agent, const std::vector<std::string>& toolsets,
                          const std::vector<std::string>& projects, std::optional<std::int64_t> ttl_secs,
                          const standing_order::StandingOrder& order) {
  return mint(agent, toolsets, projects, ttl_secs, order, {});
}

Status revoke(std::string_view id) {
  return change([&](GrantList& list) -> Status {
    if (std::none_of(list.begin(), list.end(), [&](const AgentGrant& g) { return g.id == id; }))
      return fail("no such agent grant: " + std::string(id));
    revoke_cascade(list, {std::string(id)}, clock::now_unix_secs());
    return {};
  });
}

Result<std::uint64_t> revoke_by_seat(std::string_view seat) { return revoke_where("seat", seat); }
Result<std::uint64_t> revoke_by_pane(std::string_view pane) { return revoke_where("pane", pane); }

Status attach_pane(std::string_view id, std::string_view pane) {
  return change([&](GrantList& list) -> Status {
    for (auto& g : list) {
      if (g.id != id) continue;
      if (!grant_meta::pane_seat(g)) break;
      g.extra.set("pane", std::string(pane));
      return {};
    }
    return fail("no pane grant " + std::string(id));
  });
}

namespace {

// The first grant of the id in the list.
template <class List>
auto find_in(List& list, std::string_view id) -> decltype(&list.front()) {
  for (auto& g : list)
    if (g.id == id) return &g;
  return nullptr;
}

ChangeRefusal refused_as(ChangeRefusal::Kind kind) { return ChangeRefusal{kind, {}}; }

// The end a renewal aims at: now + the lifetime, a second before the
// parent's end at the latest.
std::int64_t renewal_target(const GrantList& list, const AgentGrant& g, std::int64_t now, std::int64_t lifetime) {
  std::int64_t target = now + lifetime;
  if (auto parent = grant_meta::parent(g))
    if (const AgentGrant* p = find_in(list, *parent); p && p->expires_at) target = std::min(target, *p->expires_at - 1);
  return target;
}

// Not found, not a seat grant, revoked or ended; none when it may be renewed.
std::optional<ChangeRefusal> renewal_refusal(const AgentGrant* g, std::int64_t now) {
  using K = ChangeRefusal::Kind;
  if (!g) return refused_as(K::NotFound);
  if (!grant_meta::seat(*g)) return refused_as(K::NotSeatGrant);
  if (!is_live(*g, now)) return refused_as(K::Ended);
  return std::nullopt;
}

bool renewal_due(const AgentGrant& g, std::int64_t now, std::int64_t lifetime) {
  return g.expires_at && *g.expires_at - now < lifetime / 2;
}

}  // namespace

Changed<Renewal> renew_seat_grant(std::string_view id, std::int64_t lifetime) {
  const std::int64_t now = clock::now_unix_secs();
  SharedList cached = load_cached();
  const AgentGrant* seen = find_in(*cached, id);
  if (auto no = renewal_refusal(seen, now)) return std::unexpected(*no);
  const std::optional<std::int64_t> before = seen->expires_at;
  if (!renewal_due(*seen, now, lifetime) || *seen->expires_at >= renewal_target(*cached, *seen, now, lifetime))
    return Renewal{*seen, false};
  std::optional<ChangeRefusal> refusal;
  AgentGrant stored;
  auto done = change([&](GrantList& list) -> Status {
    AgentGrant* g = find_in(list, id);
    if ((refusal = renewal_refusal(g, now))) return fail("refused");
    const std::int64_t target = renewal_target(list, *g, now, lifetime);
    if (renewal_due(*g, now, lifetime) && *g->expires_at < target) g->expires_at = target;
    stored = *g;
    return {};
  });
  if (refusal) return std::unexpected(*refusal);
  if (!done) return std::unexpected(ChangeRefusal{ChangeRefusal::Kind::Failed, done.error().message});
  const bool moved = stored.expires_at && (!before || *stored.expires_at > *before);
  return Renewal{std::move(stored), moved};
}

Changed<AgentGrant> set_standing_order(std::string_view id, const standing_order::StandingOrder& order) {
  if (auto ok = standing_order::validate(order); !ok)
    return std::unexpected(ChangeRefusal{ChangeRefusal::Kind::Failed, ok.error().message});
  const std::int64_t now = clock::now_unix_secs();
  std::optional<ChangeRefusal> refusal;
  AgentGrant stored;
  auto done = change([&](GrantList& list) -> Status {
    AgentGrant* g = find_in(list, id);
    if (!g) refusal = refused_as(ChangeRefusal::Kind::NotFound);
    else if (!is_live(*g, now)) refusal = refused_as(ChangeRefusal::Kind::Ended);
    if (refusal) return fail("refused");
    g->extra.set("standingOrder", standing_order::to_json(order));
    stored = *g;
    return {};
  });
  if (refusal) return std::unexpected(*refusal);
  if (!done) return std::unexpected(ChangeRefusal{ChangeRefusal::Kind::Failed, done.error().message});
  return stored;
}

void touch_last_seen(std::string_view id) {
  const std::int64_t now_ms = clock::monotonic_ms();
  auto recent = [&](const ById<std::int64_t>::const_iterator& it) {
    return it != g_seen.end() && (now_ms < it->second || now_ms - it->second < 60'000);
  };
  {
    std::shared_lock lock(g_seen_lock);
    if (recent(g_seen.find(id))) return;
  }
  {
    std::unique_lock lock(g_seen_lock);
    if (recent(g_seen.find(id))) return;
    g_seen.insert_or_assign(std::string(id), now_ms);
  }
  auto done = change([&](GrantList& list) -> Status {
    for (auto& g : list)
      if (g.id == id) {
        g.last_seen_at = clock::now_unix_secs();
        return {};
      }
    return fail("no such agent grant: " + std::string(id));
  });
  (void)done;  // a last-seen time that could not be written is only lost
}

json::Value grant_view(const AgentGrant& g) {
  json::Value v = json::to_value(g);
  v.as_object().erase("tokenHash");
  return v;
}

namespace {

constexpr std::int64_t kDefaultSeatTtlStore = 86'400;


}  // namespace

std::int64_t seat_grant_ttl_secs() {
  const auto raw = env::raw("REZ_SEAT_GRANT_TTL_SECS");
  if (!raw) return kDefaultSeatTtlStore;
  std::string_view s = text::trim_ascii(*raw);
  if (s.empty() || !text::valid_utf8(s)) return kDefaultSeatTtlStore;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kDefaultSeatTtlStore;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultSeatTtlStore;
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return kDefaultSeatTtlStore;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  return std::clamp<std::int64_t>(v, 60, kDefaultSeatTtlStore);
}

}  // namespace rez::agent_grants

namespace rez::grant_meta {
standing_order::StandingOrder standing_order(const agent_grants::AgentGrant& g) {
  if (const json::Value* v = g.extra.find("standingOrder"))
    if (auto o = standing_order::from_json(*v)) return *o;
  return {};
}
}  // namespace rez::grant_meta
