/*
 * Keeps the build state of harness libraries in memory, reports it as JSON and serves build files
 * from the cache folder. parse_library turns a requested library into the folder name that keys
 * both the registry map and the cache directories. Changes to an entry go through change_entry
 * under one lock, while status works on a copy and adds what it reads from the build's JSON files.
 * finish_build sets the hash that status uses to find those files and form the page's address.
 * serve_file does not consult the registry: it checks the folder, hash and path it is given and
 * reads from disk.
 */
#include "ui/harness_server/registry.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/filesys/regular_file.hpp"
#include "ui/component_harness/harness.hpp"

namespace rez::harness_server {

namespace fs = std::filesystem;

namespace {

struct Registry {
  // Guards entries. It is held only inside entry_copy and change_entry, through which the other
  // functions reach the map.
  std::mutex mu;
  std::map<std::string, HarnessEntry> entries;
};

Registry& registry() {
  static auto* r = new Registry();  // lives as long as the process
  return *r;
}

// ASCII only, and neither a dot nor a slash, so a name made of these characters is one path
// segment and cannot be "..".
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// Where a cut at `at` moves forward to a character's first byte.
std::size_t char_boundary_at_or_after(std::string_view s, std::size_t at) {
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

std::string_view state_word(HarnessState s) {
  switch (s) {
    case HarnessState::Idle: return "idle";
    case HarnessState::Off: return "off";
    case HarnessState::None: return "none";
    case HarnessState::Installing: return "installing";
    case HarnessState::Building: return "building";
    case HarnessState::Ready: return "ready";
    case HarnessState::Failed: return "failed";
  }
  // Reached only by a value outside the enum; the switch covers every named state.
  return "idle";
}

// The colon becomes a dash: "project:a_b-1" gives the folder "project-a_b-1". An id has 1 to 80
// characters, so the longest folder name is 88, within the 90 that serve_file accepts. The bare
// word "global" cannot clash with a project, whose folder starts with "project-".
Result<std::string> parse_library(std::string_view lib) {
  if (lib == "global") return std::string("global");
  const std::string given(lib);
  if (!lib.starts_with("project:"))
    return fail("'" + given + "' is not a library: it is `global` or `project:<id>`");
  std::string_view id = lib.substr(8);
  if (id.empty() || id.size() > 80 || !std::all_of(id.begin(), id.end(), id_char))
    return fail("'" + given + "' is not a library: a project id is letters, digits, - and _");
  return "project-" + std::string(id);
}

bool is_build_hash(std::string_view t) {
  return t.size() == 16 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

fs::path cache_root() {
  if (auto c = env::given("REZ_HARNESS_CACHE")) return fs::path(*c);
  fs::path base = paths::env_or_home("XDG_CACHE_HOME", ".cache");
  return base / "rez-zevireru" / "harness";
}

// Returns a copy, so the caller can read it without the lock; later changes do not show in it.
// Asking for an unknown folder adds an empty entry to the map.
HarnessEntry entry_copy(const std::string& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.entries[folder];
}

// The callback runs with the lock held, and the mutex is not recursive: a callback that calls
// entry_copy, append_log or another function that takes the lock would deadlock. The reference
// must not be kept after the callback returns.
void change_entry(const std::string& folder, const std::function<void(HarnessEntry&)>& change) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  change(r.entries[folder]);
}

// The cut only moves forward, so the result can be shorter than the limit. With "aé" (3 bytes) and
// limit 1 the cut starts at byte 2, inside the é, moves to 3 and leaves an empty text.
void keep_last_bytes(std::string& text, std::size_t limit) {
  if (text.size() > limit) text.erase(0, char_boundary_at_or_after(text, text.size() - limit));
}

std::uint16_t port_from(const std::optional<std::string>& value) {
  if (!value) return 0;
  auto n = component_harness::number_after(*value, "");
  // The range is checked before narrowing: 65537 cast to 16 bits would become port 1.
  if (!n || *n > 65535) return 0;
  return static_cast<std::uint16_t>(*n);
}

// Appending and trimming happen under one lock, so no copy of the entry shows a log above
// kLogLimit.
void append_log(const std::string& folder, std::string_view bytes) {
  change_entry(folder, [&](HarnessEntry& e) {
    e.log.append(bytes);
    keep_last_bytes(e.log, kLogLimit);
  });
}

void restart_build(const std::string& folder) {
  change_entry(folder, [](HarnessEntry& e) { e.state = HarnessState::Installing; });
}

void set_build_ms(const std::string& folder, std::chrono::steady_clock::time_point started) {
  auto now = std::chrono::steady_clock::now();
  std::uint64_t ms =
      now < started ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
  change_entry(folder, [&](HarnessEntry& e) { e.build_ms = ms; });
}

// A failure replaces the state and the error but leaves the hash, so status goes on pointing at
// the last good build. A success clears the earlier error.
bool finish_build(const std::string& folder, const Result<std::string>& outcome) {
  bool again = false;
  change_entry(folder, [&](HarnessEntry& e) {
    if (outcome) {
      e.hash = *outcome;
      e.state = HarnessState::Ready;
      e.error.reset();
    } else {
      e.state = HarnessState::Failed;
      e.error = outcome.error().message;
    }
    e.building_hash.reset();
    // The flag is read and cleared in the same locked step that records the outcome. A request
    // made before this step is returned exactly once, and one made after it waits for the next
    // finish_build.
    again = e.one_more;
    e.one_more = false;
  });
  return again;
}

std::string origin_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Has the same keys in the same order as the record from status, so a reader can treat both alike.
// It touches neither the registry nor the disk.
json::Value off_status(std::string_view lib, HarnessState state) {
  return json::Object{{"lib", std::string(lib)}, {"state", std::string(state_word(state))},
                      {"hash", nullptr},         {"url", nullptr},
                      {"origin", nullptr},       {"error", nullptr},
                      {"log", ""},               {"stories", 0},
                      {"problems", json::Array{}}, {"buildMs", nullptr},
                      {"index", json::Array{}},  {"components", json::Array{}}};
}

std::optional<json::Value> read_build_json(const fs::path& build, std::string_view name) {
  std::ifstream in(build / "rez" / std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  if (!v) return std::nullopt;
  return std::move(*v);
}

Result<json::Value> status(std::string_view lib, std::optional<std::uint16_t> port) {
  auto folder = parse_library(lib);
  if (!folder) return std::unexpected(folder.error());
  // Working on a copy frees the lock before the disk reads below, so a slow read does not hold up
  // a build that writes its log.
  const HarnessEntry e = entry_copy(*folder);
  json::Array index, components;
  if (e.hash) {
    const fs::path build = cache_root() / *folder / *e.hash;
    if (auto doc = read_build_json(build, "index.json"); doc && doc->is_object()) {
      if (const json::Value* entries = doc->as_object().find("entries"); entries && entries->is_object()) {
        for (const auto& [id, entry] : entries->as_object()) {
          // A missing key, or a parent that is not an object, becomes null, so the rows of the
          // index have the same keys whatever the build wrote.
          auto pick = [&](const json::Value* from, std::string_view key) {
            if (!from || !from->is_object()) return json::Value(nullptr);
            const json::Value* v = from->as_object().find(key);
            return v ? *v : json::Value(nullptr);
          };
          const json::Value* rez = entry.is_object() ? entry.as_object().find("rez") : nullptr;
          index.push_back(json::Object{{"id", pick(&entry, "id")},
                                       {"title", pick(&entry, "title")},
                                       {"name", pick(&entry, "name")},
                                       {"importPath", pick(&entry, "importPath")},
                                       {"exportName", pick(&entry, "exportName")},
                                       {"source", pick(rez, "source")},
                                       {"args", pick(rez, "args")}});
        }
      }
    }
    if (auto doc = read_build_json(build, "components.json"); doc && doc->is_object())
      if (const json::Value* list = doc->as_object().find("components"); list && list->is_array())
        components = list->as_array();
  }
  json::Array problems;
  for (const auto& p : e.problems)
    problems.push_back(json::Object{{"file", p.file}, {"line", p.line}, {"message", p.message}});
  json::Value origin = port ? json::Value(origin_of(*port)) : json::Value(nullptr);
  json::Value url = port && e.hash ? json::Value(origin_of(*port) + "/" + *folder + "/" + *e.hash + "/index.html")
                                   : json::Value(nullptr);
  return json::Value(json::Object{{"lib", std::string(lib)},
                                  {"state", std::string(state_word(e.state.value_or(HarnessState::Idle)))},
                                  {"hash", opt_text(e.hash)},
                                  {"url", std::move(url)},
                                  {"origin", std::move(origin)},
                                  {"error", opt_text(e.error)},
                                  {"log", e.log},
                                  {"stories", e.stories},
                                  {"problems", std::move(problems)},
                                  {"buildMs", e.build_ms ? json::Value(*e.build_ms) : json::Value(nullptr)},
                                  {"index", std::move(index)},
                                  {"components", std::move(components)}});
}

void prune_builds(const fs::path& folder, std::string_view keep) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> builds;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Names that are not 16 hex characters are left alone here; a "*.tmp" name fails this test and
    // is handled by the second pass.
    if (!it->is_directory(sec) || !is_build_hash(it->path().filename().string())) continue;
    builds.emplace_back(it->last_write_time(sec), it->path());
  }
  // A listing that broke off may lack the newest builds, and ranking the rest could remove the
  // wrong ones, so nothing is deleted.
  if (ec) return;
  std::sort(builds.begin(), builds.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Sorted newest first, so indexes 0 and 1 stay. The build named by keep survives at any age,
  // which can leave three.
  for (std::size_t i = 2; i < builds.size(); ++i) {
    if (builds[i].second.filename() == keep) continue;
    std::error_code rec;
    fs::remove_all(builds[i].second, rec);
  }
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec) && it->path().filename().string().ends_with(".tmp")) fs::remove_all(it->path(), sec);
  }
}

std::string_view content_type(std::string_view path) {
  auto dot = path.rfind('.');
  // Without a dot the whole path counts as the extension, so a file named "js" is served as
  // JavaScript. The comparison is case-sensitive: "x.HTML" falls through to the octet-stream
  // default.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},       {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},             {"map", "application/json"},
      {"svg", "image/svg+xml"},                 {"png", "image/png"},
      {"jpg", "image/jpeg"},                    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                     {"webp", "image/webp"},
      {"avif", "image/avif"},                   {"woff", "font/woff"},
      {"woff2", "font/woff2"},                  {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

http::Response not_found() { return http::Response::text(404, "not found"); }

// Builds the path only after its three parts have passed their checks, since they come from the
// request. A refused part and an unreadable file give the same 404, so the answer does not tell
// which it was.
http::Response serve_file(std::string_view folder, std::string_view hash, std::string_view path, std::uint16_t port) {
  if (path.empty() || path.find('\\') != std::string_view::npos) return not_found();
  for (std::size_t at = 0;;) {
    std::size_t slash = path.find('/', at);
    std::string_view seg = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // Empty segments are refused along with the dot ones, which covers a leading slash, a doubled
    // slash and a trailing one: "a/" leaves "" after its last slash.
    if (seg.empty() || seg == "." || seg == "..") return not_found();
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (folder.empty() || folder.size() > 90 || !std::all_of(folder.begin(), folder.end(), id_char)) return not_found();
  if (!is_build_hash(hash)) return not_found();
  const fs::path file = cache_root() / std::string(folder) / std::string(hash) / std::string(path);
  auto f = filesys::RegularFile::open(file, true);
  if (!f) return not_found();
  auto bytes = f->read_rest(0);
  if (!bytes) return not_found();
  const std::string o = origin_of(port);
  // Only example.html at the top of the build may use eval; "sub/example.html" gets the stricter
  // policy because the whole path is compared. The origin is spelled out with the port, so the
  // policy must be built per request.
  const std::string csp =
      path == "example.html"
          ? "sandbox allow-scripts; default-src 'none'; script-src " + o + " 'unsafe-eval'; style-src " + o +
                " 'unsafe-inline'; img-src " + o + " data: blob:; font-src " + o + " data:; connect-src 'none'"
          : "sandbox allow-scripts; default-src 'none'; script-src " + o + "; style-src " + o +
                " 'unsafe-inline'; img-src " + o + " data: blob:; font-src " + o + " data:; connect-src 'none'";
  http::Response r;
  r.status = 200;
  r.headers.add("Content-Type", std::string(content_type(path)));
  r.headers.add("Content-Security-Policy", csp);
  // The sandbox lacks allow-same-origin, so pages run with an opaque origin and their module
  // scripts and fonts count as cross-origin requests. Without this header the browser would block
  // them.
  r.headers.add("Access-Control-Allow-Origin", "*");
  r.headers.add("X-Content-Type-Options", "nosniff");
  r.headers.add("Referrer-Policy", "no-referrer");
  // HTML is revalidated on each use, while other files may be cached for a year. The hash is part
  // of the address, so a build with another hash is fetched anew.
  r.headers.add("Cache-Control", path.size() > 4 && path.ends_with(".html") ? "no-cache"
                                                                            : "public, max-age=31536000, immutable");
  r.body = std::move(*bytes);
  return r;
}

}  // namespace rez::harness_server
