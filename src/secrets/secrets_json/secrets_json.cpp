/*
 * Resolves named credentials from the environment first and then from one JSON file. Reads go
 * through a cache keyed by path, guarded by g_cache_mu and checked against the file's stamp.
 * Writes take g_write_mu, read the file afresh, change one member and replace the file whole. They
 * do not touch the cache: the next read sees the new stamp or distrusts a recent one. Members that
 * are not text stay hidden from readers but survive a write.
 */
#include "secrets/secrets_json/secrets_json.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <tuple>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::secrets_json {

namespace fs = std::filesystem;

namespace {

// Also the list of names that set accepts. A lookup does not consult it.
constexpr Credential kCatalogue[] = {
    {"GEMINI_API_KEY", "Google AI Studio key. Free tier. Used for podcast dialogue and two-voice audio."},
    {"DATABASE_URL",
     "Postgres connection URL. Stored here because the password is part of it; only a redacted form is ever "
     "returned."},
    {"DATABASE_URL_NEXT",
     "The parallel 'next' Postgres's connection URL — set when it is provisioned, used by migrate-next and switch."},
    {"DATABASE_URL_PREVIOUS",
     "The connection URL a migrate-next switch moved away from, so switching back to 'current' has somewhere to "
     "go."},
    {"MACHINE_TOKEN", "Machine token minted on first run; local tools present it to the control plane. Never returned."},
    {"GITHUB_TOKEN", "GitHub personal access token (repo scope) — lists and clones your repositories"},
    {"ASANA_TOKEN",
     "Asana personal access token — pulls/pushes/imports tasks for a project whose task backend is set to Asana "
     "(Settings → Integrations → Asana for the workspace/ project it talks to)."},
    {"SUPABASE_SYNC_DB_URL",
     "The secrets-sync target's Postgres connection URL (a Supabase project with the Vault extension) — only a "
     "redacted form is ever returned."},
    {"R2_ACCOUNT_ID", "Cloudflare account id — the subdomain of your R2 S3 endpoint."},
    {"R2_BUCKET", "R2 bucket name that project files are stored in."},
    {"R2_ACCESS_KEY_ID", "R2 API token Access Key ID."},
    {"R2_SECRET_ACCESS_KEY", "R2 API token Secret Access Key. Never returned."},
};

bool blank(std::string_view s) { return text::trim(s).empty(); }

// What a cached read was taken from: the same file, unchanged.
struct Stamp {
  // Device and inode change when a file is replaced by another; the size and the two times catch
  // edits in place.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size,
               static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// File times move in clock ticks, so two writes of one size within a tick
// can carry the same stamp: a file changed in the last two seconds is read
// again rather than trusted to its stamp.
bool recent(const Stamp& s) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long now_ns = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  constexpr long long kWindow = 2'000'000'000;
  // Either time is enough: a change 1.5 seconds ago gives 1,500,000,000, which is below the
  // window. A time in the future gives a negative difference and counts as recent too.
  return now_ns - s.mtime_ns < kWindow || now_ns - s.ctime_ns < kWindow;
}

struct Cached {
  Stamp stamp;
  // Failures are kept as well, so a broken file is not parsed again on each lookup until it
  // changes.
  Result<Contents> contents;
};

std::mutex g_cache_mu;
std::map<fs::path, Cached>& cache() {
  // Never freed, so code that still runs while the process exits can use the map.
  static auto* c = new std::map<fs::path, Cached>();
  return *c;
}

// Spans the whole read, change and replace in set; without it two threads could each write back a
// file lacking the other's change. It does not hold off other processes.
std::mutex g_write_mu;

const std::string kLeft = "; it is left as it is: mend it or move it away, then start kivd again";

// The file as it is now, members of every type kept; none: no file.
Result<std::optional<json::Object>> read_object(const fs::path& file, bool* tightened) {
  auto read = paths::read_private_file(file);
  if (!read) return fail(read.error().message);
  if (tightened) *tightened = read->tightened;
  // No file gives no object, while a blank file gives an empty one.
  if (!read->bytes) return std::optional<json::Object>();
  if (blank(*read->bytes)) return std::optional<json::Object>(json::Object{});
  auto v = json::parse(*read->bytes);
  if (!v) return fail(file.string() + " is not JSON (" + v.error().text() + ")" + kLeft);
  if (!v->is_object()) return fail(file.string() + " is not a JSON object" + kLeft);
  return std::optional<json::Object>(std::move(v->as_object()));
}

Result<Contents> read_uncached(const fs::path& file) {
  Contents c;
  auto obj = read_object(file, &c.tightened);
  if (!obj) return std::unexpected(obj.error());
  // Members of other types are left out here, so they look unset to every reader.
  if (*obj)
    for (const auto& [k, v] : **obj)
      if (v.is_string()) c.values[k] = v.as_string();
  return c;
}

std::optional<std::string> entry(const std::map<std::string, std::string>& m, std::string_view name) {
  auto it = m.find(std::string(name));
  if (it == m.end() || blank(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace

std::span<const Credential> catalogue() { return kCatalogue; }

fs::path path() { return paths::rez_config_dir() / "secrets.json"; }

Result<Contents> read(const fs::path& file) {
  std::lock_guard lk(g_cache_mu);
  auto before = stamp_of(file);
  if (!before) {
    // Without a stamp there is nothing to check a cached copy against, so it is dropped, and the
    // reader decides what the result is.
    cache().erase(file);
    return read_uncached(file);
  }
  if (auto it = cache().find(file); it != cache().end() && it->second.stamp == *before && !recent(*before))
    return it->second.contents;
  auto got = read_uncached(file);
  // That this process tightened the file stays known while the file is the
  // same one, so whoever reports it (the machine token's start-up step) can.
  if (auto it = cache().find(file); got && it != cache().end() && it->second.contents &&
                                    it->second.contents->tightened && it->second.stamp.dev == before->dev &&
                                    it->second.stamp.ino == before->ino)
    got->tightened = true;
  // Tightening changes the file's times: the stamp is taken after the read.
  if (auto after = stamp_of(file)) cache().insert_or_assign(file, Cached{*after, got});
  return got;
}

std::map<std::string, std::string> read_cached() {
  auto r = read(path());
  // A file that cannot be read looks like one without credentials; only read itself gives the
  // reason.
  if (!r) return {};
  return std::move(r->values);
}

std::optional<std::string> env_value(std::string_view name) {
  auto v = env::text(std::string(name).c_str());
  if (!v || blank(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> lookup(std::string_view name, const fs::path& file) {
  // The environment wins over the file, but a blank variable counts as unset and falls through.
  if (auto env = env_value(name)) return env;
  auto r = read(file);
  if (!r) return std::nullopt;
  return entry(r->values, name);
}

std::optional<std::string> lookup(std::string_view name) { return lookup(name, path()); }

bool is_set(std::string_view name) { return lookup(name).has_value(); }

// Skips the environment, so it can differ from lookup when a variable overrides the file.
std::optional<std::string> stored_value(std::string_view name) {
  auto r = read(path());
  if (!r) return std::nullopt;
  return entry(r->values, name);
}

Status set(std::string_view name, std::string_view value) { return set(name, value, path()); }

Status set(std::string_view name, std::string_view value, const fs::path& file) {
  bool known = false;
  for (const auto& c : kCatalogue) known = known || c.name == name;
  if (!known) return fail("unknown secret '" + std::string(name) + "'");
  std::lock_guard lk(g_write_mu);
  // A file that is unreadable or not a JSON object stops the write here; going on would replace it
  // with this one member.
  auto current = read_object(file, nullptr);
  if (!current) return std::unexpected(current.error());
  // The map sorts the members by name, so the file's order is not kept, and of a repeated key the
  // last one wins.
  std::map<std::string, json::Value> members;
  if (*current)
    for (auto& [k, v] : **current) members.insert_or_assign(k, std::move(v));
  const std::string_view trimmed = text::trim(value);
  // Setting a blank value removes the member, which is how a credential is cleared.
  if (trimmed.empty())
    members.erase(std::string(name));
  else
    members.insert_or_assign(std::string(name), json::Value(std::string(trimmed)));
  json::Object out;
  for (auto& [k, v] : members) out.push_back(k, std::move(v));
  const fs::path folder = file.parent_path();
  if (folder.empty()) return fail(file.string() + " has no folder");
  if (auto ec = paths::create_private_dirs(folder))
    return fail("create " + folder.string() + ": " + ec.message());
  ::chmod(folder.c_str(), 0700);
  if (auto s = paths::write_atomic(file, json::write_pretty(json::Value(std::move(out))) + "\n", 0600); !s)
    return s;
  return {};
}

}  // namespace rez::secrets_json
