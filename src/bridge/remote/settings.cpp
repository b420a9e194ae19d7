/*
 * Reads, checks, caches and rewrites remote.json. A read goes from the private-file reader through
 * the JSON parser to from_json and ends in an outcome that the two locked entry points treat
 * differently: shared_settings falls back to in-memory defaults for a file it cannot use, while
 * edit_settings returns an error. Both hold the settings lock from the read to any write, so edits
 * within the process do not overwrite each other. A write replaces the file with a new one, which
 * is also how the cache notices a change.
 */
#include "bridge/remote/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/filesys/leftovers.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "service/daemon/daemon.hpp"
#include "base/paths/paths.hpp"
#include "service/known_values/known_values.hpp"
#include "control/machine_token/machine_token.hpp"

namespace rez::remote {

namespace fs = std::filesystem;

namespace {
// Guards remote.json and the cache below. It is not recursive, so a Change given to edit_settings
// must not call shared_settings, load_settings or edit_settings. The mutex is never freed, which
// keeps it usable while static objects are destroyed at exit.
std::mutex& settings_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

constexpr std::string_view kLooseSentence = "remote.json has loose permissions; refusing to use it (chmod 600)";

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Everything but the two names keeps the structs' initial values: serving off, port 7422, the
// loopback bind, no owner, no grants and no hosts.
RemoteFile fresh(std::string host_id) {
  RemoteFile f;
  f.host_id = std::move(host_id);
  f.host_name = machine_host_name();
  return f;
}

// Made once per process, so that repeated loads of a refused or damaged file show one host id and
// not a new one per call. It is not written to disk.
const std::string& fallback_host_id() {
  static const std::string id = new_host_id();
  return id;
}
}  // namespace

fs::path settings_path() { return paths::rez_config_dir() / "remote.json"; }

std::string new_host_id() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string id;
  // The alphabet has 32 characters and 256 is a multiple of 32, so the low five bits of a random
  // byte pick one without bias: 0x3B & 31 is 27, which gives '3'. Eight bytes make eight
  // characters.
  for (unsigned char b : machine_token::random_bytes(8)) id.push_back(kAlphabet[b & 31]);
  return id;
}

// Tries /etc/hostname, then HOSTNAME, then gethostname, and takes the first that is not blank
// after trimming. The fixed name at the end means the result is never empty.
std::string machine_host_name() {
  {
    std::ifstream in("/etc/hostname");
    if (in) {
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      s = trimmed(s);
      if (!s.empty()) return s;
    }
  }
  if (const auto h = env::raw("HOSTNAME")) {
    std::string s = trimmed(*h);
    if (!s.empty()) return s;
  }
  // gethostname need not terminate a name it cuts short. The buffer is zeroed and passed as one
  // byte shorter than it is, so a terminator is always left.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string s = trimmed(buf);
    if (!s.empty()) return s;
  }
  return "rez-host";
}

namespace {
// An absent text is stored as an explicit null; from_json reads null and a missing key alike for
// ownerSub and advertise.
json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

json::Value grant_json(const Grant& g) {
  json::Object o;
  o.push_back("id", g.id);
  o.push_back("name", g.name);
  o.push_back("tokenHash", g.token_hash);
  o.push_back("scope", g.scope);
  o.push_back("createdAt", g.created_at);
  o.push_back("lastSeenAt", g.last_seen_at);
  o.push_back("revokedAt", g.revoked_at ? json::Value(*g.revoked_at) : json::Value(nullptr));
  // tokenSealed and reach are left out when absent, while revokedAt is written as null; grant_from
  // takes both forms as none. An empty reach list is still written, so it stays distinct from no
  // list.
  if (g.token_sealed) o.push_back("tokenSealed", *g.token_sealed);
  if (g.reach) {
    json::Array a;
    for (const auto& r : *g.reach) a.push_back(json::Value(r));
    o.push_back("reach", std::move(a));
  }
  return json::Value(std::move(o));
}

json::Value host_json(const KnownHost& h) {
  json::Object o;
  o.push_back("id", h.id);
  o.push_back("name", h.name);
  o.push_back("url", h.url);
  json::Object auth;
  // HostAuth stores no kind: it follows from whether a token is there, and host_from turns the
  // kind back into the same state.
  if (h.auth.token) {
    auth.push_back("kind", "grant");
    auth.push_back("token", *h.auth.token);
  } else {
    auth.push_back("kind", "account");
  }
  o.push_back("auth", std::move(auth));
  o.push_back("addedAt", h.added_at);
  o.push_back("lastSeenAt", h.last_seen_at);
  return json::Value(std::move(o));
}

// Readers of one member: false when it is there with another kind, or
// missing and required.
bool read_text(const json::Value& v, const char* key, std::string& out, bool required = true) {
  const auto* x = v.find(key);
  // Null counts as missing. For an optional member out then keeps what it held, which is how a
  // grant without a scope stays "full".
  if (!x || x->is_null()) return !required;
  if (!x->is_string()) return false;
  out = x->as_string();
  return true;
}
bool read_u64(const json::Value& v, const char* key, std::uint64_t& out, bool required = true) {
  const auto* x = v.find(key);
  if (!x || x->is_null()) return !required;
  return x->get_u64(out);
}

// n serves the error texts alone: a bad second entry is reported as "grants[1]". One bad entry
// fails the whole document, so no grant is dropped silently.
Result<Grant, std::string> grant_from(const json::Value& v, std::size_t n) {
  const std::string at = "grants[" + std::to_string(n) + "]";
  if (!v.is_object()) return std::unexpected(at + " is not an object");
  Grant g;
  if (!read_text(v, "id", g.id) || !read_text(v, "name", g.name) || !read_text(v, "tokenHash", g.token_hash) ||
      !read_u64(v, "createdAt", g.created_at))
    return std::unexpected(at + " lacks id, name, tokenHash or createdAt");
  if (!read_text(v, "scope", g.scope, false) || !read_u64(v, "lastSeenAt", g.last_seen_at, false))
    return std::unexpected(at + " has a scope or lastSeenAt of the wrong kind");
  if (const auto* r = v.find("revokedAt"); r && !r->is_null()) {
    std::uint64_t t = 0;
    if (!r->get_u64(t)) return std::unexpected(at + ".revokedAt is not a time");
    g.revoked_at = t;
  }
  if (const auto* t = v.find("tokenSealed"); t && !t->is_null()) {
    if (!t->is_string()) return std::unexpected(at + ".tokenSealed is not a text");
    g.token_sealed = t->as_string();
  }
  if (const auto* r = v.find("reach"); r && !r->is_null()) {
    if (!r->is_array()) return std::unexpected(at + ".reach is not a list");
    std::vector<std::string> reach;
    for (const auto& e : r->as_array()) {
      if (!e.is_string()) return std::unexpected(at + ".reach holds a value that is not a text");
      reach.push_back(e.as_string());
    }
    g.reach = std::move(reach);
  }
  return g;
}

Result<KnownHost, std::string> host_from(const json::Value& v, std::size_t n) {
  const std::string at = "hosts[" + std::to_string(n) + "]";
  if (!v.is_object()) return std::unexpected(at + " is not an object");
  KnownHost h;
  if (!read_text(v, "id", h.id) || !read_text(v, "name", h.name) || !read_text(v, "url", h.url) ||
      !read_u64(v, "addedAt", h.added_at) || !read_u64(v, "lastSeenAt", h.last_seen_at, false))
    return std::unexpected(at + " lacks id, name, url, auth or addedAt");
  // auth is an object whose kind decides what else it needs: a grant must carry a token, while an
  // account leaves the token unset.
  const auto* a = v.find("auth");
  std::string kind;
  if (!a || !a->is_object() || !read_text(*a, "kind", kind)) return std::unexpected(at + ".auth has no kind");
  if (kind == "grant") {
    std::string token;
    if (!read_text(*a, "token", token)) return std::unexpected(at + ".auth of kind grant has no token");
    h.auth.token = std::move(token);
  } else if (kind != "account") {
    // Refused rather than taken for an account, because host_json would then write it back as
    // "account" and the stored kind would be lost.
    return std::unexpected(at + ".auth has the unknown kind " + kind);
  }
  return h;
}
}  // namespace

json::Value serve_json(const ServeSettings& serve) {
  json::Object s;
  s.push_back("enabled", serve.enabled);
  s.push_back("port", static_cast<unsigned>(serve.port));
  s.push_back("bind", serve.bind);
  s.push_back("advertise", opt_text(serve.advertise));
  return json::Value(std::move(s));
}

// Holds the grants' token hashes and the plain tokens for known hosts, so this form belongs in the
// private file; grant_view and host_view are the forms for showing.
json::Value to_json(const RemoteFile& f) {
  json::Object o;
  o.push_back("hostId", f.host_id);
  o.push_back("hostName", f.host_name);
  o.push_back("ownerSub", opt_text(f.owner_sub));
  o.push_back("serve", serve_json(f.serve));
  json::Array grants;
  for (const auto& g : f.grants) grants.push_back(grant_json(g));
  o.push_back("grants", std::move(grants));
  json::Array hosts;
  for (const auto& h : f.hosts) hosts.push_back(host_json(h));
  o.push_back("hosts", std::move(hosts));
  return json::Value(std::move(o));
}

// Only hostId and hostName are required; other members may be missing and keep their defaults. The
// first wrong member ends the read with its error, so no caller gets half a record. Unknown
// members are ignored, and the next write of the record therefore drops them.
Result<RemoteFile, std::string> from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(std::string("remote.json does not hold an object"));
  RemoteFile f;
  if (!read_text(v, "hostId", f.host_id)) return std::unexpected(std::string("missing field `hostId`"));
  if (!read_text(v, "hostName", f.host_name)) return std::unexpected(std::string("missing field `hostName`"));
  if (const auto* o = v.find("ownerSub"); o && !o->is_null()) {
    if (!o->is_string()) return std::unexpected(std::string("ownerSub is not a text"));
    f.owner_sub = o->as_string();
  }
  if (const auto* s = v.find("serve"); s && !s->is_null()) {
    if (!s->is_object()) return std::unexpected(std::string("serve is not an object"));
    // enabled, port and bind may be missing but not null: a null is of the wrong kind and fails
    // the document. advertise takes null as none.
    if (const auto* e = s->find("enabled")) {
      if (!e->is_bool()) return std::unexpected(std::string("serve.enabled is not a boolean"));
      f.serve.enabled = e->as_bool();
    }
    if (const auto* p = s->find("port")) {
      // The range is checked before the narrowing cast, so 65536 is an error and does not wrap to
      // 0.
      if (p->kind() != json::Kind::Uint || p->as_uint() > 65535)
        return std::unexpected(std::string("serve.port is not a port"));
      f.serve.port = static_cast<std::uint16_t>(p->as_uint());
    }
    // A file written before the loopback default keeps the bind it names;
    // one that names none gets the default.
    if (const auto* b = s->find("bind")) {
      if (!b->is_string()) return std::unexpected(std::string("serve.bind is not a text"));
      f.serve.bind = b->as_string();
    }
    if (const auto* a = s->find("advertise"); a && !a->is_null()) {
      if (!a->is_string()) return std::unexpected(std::string("serve.advertise is not a text"));
      f.serve.advertise = a->as_string();
    }
  }
  if (const auto* x = v.find("grants"); x && !x->is_null()) {
    if (!x->is_array()) return std::unexpected(std::string("grants is not a list"));
    for (std::size_t i = 0; i < x->as_array().size(); ++i) {
      auto g = grant_from(x->as_array()[i], i);
      if (!g) return std::unexpected(std::move(g.error()));
      f.grants.push_back(std::move(*g));
    }
  }
  if (const auto* x = v.find("hosts"); x && !x->is_null()) {
    if (!x->is_array()) return std::unexpected(std::string("hosts is not a list"));
    for (std::size_t i = 0; i < x->as_array().size(); ++i) {
      auto h = host_from(x->as_array()[i], i);
      if (!h) return std::unexpected(std::move(h.error()));
      f.hosts.push_back(std::move(*h));
    }
  }
  return f;
}

// Takes no lock of its own; load_locked and edit_settings call it with the settings lock held.
ReadOutcome read_settings_file() {
  ReadOutcome out;
  fs::path p = settings_path();
  auto read = paths::read_private_file(p);
  if (!read) {
    out.kind = ReadOutcome::Kind::Refused;
    out.error = read.error().message;
    return out;
  }
  // No bytes means there is no file, and kind keeps its initial Missing.
  if (!read->bytes) return out;
  // Noted before parsing, so that a damaged file still reports its changed mode.
  out.tightened = read->tightened;
  const std::string& text = *read->bytes;
  auto v = json::parse(text);
  if (!v) {
    out.kind = ReadOutcome::Kind::Damaged;
    out.error = v.error().text();
    return out;
  }
  auto f = from_json(*v);
  if (!f) {
    out.kind = ReadOutcome::Kind::Damaged;
    out.error = f.error();
    return out;
  }
  out.kind = ReadOutcome::Kind::Ok;
  out.file = std::move(*f);
  return out;
}

Status write_settings_file(const RemoteFile& f) {
  fs::path p = settings_path();
  if (!p.has_parent_path()) return fail(p.string() + " has no folder");
  fs::path dir = p.parent_path();
  if (auto ec = paths::create_private_dirs(dir)) return fail("create " + dir.string() + ": " + ec.message());
  std::string text = json::write_pretty(to_json(f));
  // The staging file stands beside the target because a rename works only within one file system.
  // Readers then find the old record or the new one, not a half-written text.
  const fs::path tmp = filesys::staging_sibling(p);
  if (auto w = paths::replace_via(tmp, p, text, 0600); !w) {
    const std::string e = std::strerror(w.error().error);
    switch (w.error().step) {
      case paths::ReplaceError::Step::Open: return fail("open " + tmp.string() + ": " + e);
      case paths::ReplaceError::Step::Write: return fail(e);
      case paths::ReplaceError::Step::Replace: return fail("replace " + p.string() + ": " + e);
    }
  }
  return {};
}

namespace {
// The file as it was last read whole and used: every change replaces it by
// a rename (a new file), so an unchanged identity, size, mode, owner and
// change times mean the same record; anything else reads it again.
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  struct timespec mtime{}, ctime{};
  // Nanoseconds count too, since two changes can fall within one second and leave the size equal.
  // ctime also moves on a change of mode or owner, which mtime does not show.
  bool operator==(const Seen& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mode == o.mode && uid == o.uid &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
// lstat describes a symbolic link itself, so a link put in the file's place does not pass for the
// file it points to. A failure gives none, and load_locked then reads afresh.
std::optional<Seen> seen_now(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return Seen{st.st_dev, st.st_ino, st.st_size, st.st_mode, st.st_uid, st.st_mtim, st.st_ctim};
}
// Holds the last good read and is used only under the settings lock. The record is const and
// shared, so a caller keeps its snapshot after the cache has moved on.
struct Cache {
  fs::path path;
  Seen seen;
  std::shared_ptr<const RemoteFile> file;
};
Cache& cache() {
  static auto* c = new Cache();
  return *c;
}

// Under the settings lock.
std::shared_ptr<const RemoteFile> load_locked() {
  const fs::path path = settings_path();
  const auto before = seen_now(path);
  Cache& c = cache();
  // The path is compared as well, since settings_path is worked out anew on each call.
  if (before && c.file && c.path == path && c.seen == *before) return c.file;
  auto r = read_settings_file();
  if (r.tightened) {
    std::fprintf(stderr, "[remote] %s was readable by others; its mode is now 0600\n", path.c_str());
    std::fflush(stderr);
  }
  switch (r.kind) {
    case ReadOutcome::Kind::Ok: {
      // The tokens other hosts gave this one are hidden wherever a log or
      // an error would show them.
      for (const auto& h : r.file.hosts)
        if (h.auth.token) known_values::note_known_value(*h.auth.token);
      auto file = std::make_shared<const RemoteFile>(std::move(r.file));
      // Kept only when the file did not change while it was read.
      const auto after = seen_now(path);
      // If a new file arrived during the read, storing the later state alone would tie the old
      // record to the new file, and the cache would go on serving it. Without a match the record
      // is still returned, but the next call reads again.
      if (after && before && *after == *before) c = Cache{path, *after, file};
      return file;
    }
    case ReadOutcome::Kind::Missing: {
      // The new host id is written at once, so that later calls and the next start find the same
      // one. When the write fails, the record still serves this call.
      RemoteFile f = fresh(new_host_id());
      if (auto w = write_settings_file(f); !w) {
        std::fprintf(stderr, "[remote] could not write remote.json: %s\n", w.error().message.c_str());
        std::fflush(stderr);
      }
      return std::make_shared<const RemoteFile>(std::move(f));
    }
    // The defaults given for a refused or damaged file are not cached: the next call looks at the
    // file again, so a mended one takes effect without a restart.
    case ReadOutcome::Kind::Refused:
      std::fprintf(stderr, "[remote] %s; remote access is off\n", r.error.c_str());
      std::fflush(stderr);
      return std::make_shared<const RemoteFile>(fresh(fallback_host_id()));
    case ReadOutcome::Kind::Damaged:
      // Never replaced by defaults: that would lose the grants and the
      // host id. Remote access stays off until the file is mended.
      std::fprintf(stderr, "[remote] remote.json cannot be read (%s); it is left as it is and remote access is off\n",
                   r.error.c_str());
      std::fflush(stderr);
      return std::make_shared<const RemoteFile>(fresh(fallback_host_id()));
  }
  return std::make_shared<const RemoteFile>(fresh(fallback_host_id()));
}
}  // namespace

// The lock covers the cache check, the read and the first write of a missing file. The record
// returned is const and can be read without it.
std::shared_ptr<const RemoteFile> shared_settings() {
  std::lock_guard lk(settings_lock());
  return load_locked();
}

// Copies the whole record, so the caller may alter its copy without touching the cached one;
// saving a change takes edit_settings.
RemoteFile load_settings() { return *shared_settings(); }

// Reads the file itself and not the cache, then lets the change work on a private copy, so an
// error from it leaves file and cache as they were. The cache needs no update here: the replaced
// file has another identity, and the next shared_settings reads it.
Result<RemoteFile> edit_settings(const Change& change) {
  std::lock_guard lk(settings_lock());
  auto r = read_settings_file();
  RemoteFile f;
  switch (r.kind) {
    case ReadOutcome::Kind::Ok: f = std::move(r.file); break;
    // The new host id reaches the disk only when the change succeeds.
    case ReadOutcome::Kind::Missing: f = fresh(new_host_id()); break;
    case ReadOutcome::Kind::Refused:
      std::fprintf(stderr, "[remote] %s\n", r.error.c_str());
      std::fflush(stderr);
      // The caller gets this fixed sentence whatever the reason for the refusal; the precise one
      // goes to standard error.
      return std::unexpected(std::string(kLooseSentence));
    case ReadOutcome::Kind::Damaged:
      return std::unexpected("remote.json cannot be read (" + r.error + "); it is left as it is");
  }
  if (auto done = change(f); !done) return std::unexpected(std::move(done.error()));
  if (auto w = write_settings_file(f); !w) return std::unexpected(w.error().message);
  return f;
}

// The override is not stored: with 7422 in the settings and REZ_REMOTE_PORT=9000 this gives 9000,
// while remote.json keeps 7422.
std::uint16_t serve_port(const ServeSettings& s) {
  return env::port("REZ_REMOTE_PORT").value_or(s.port);
}

}  // namespace rez::remote
