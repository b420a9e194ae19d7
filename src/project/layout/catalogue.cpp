/*
 * Merges the shipped layout presets with those in the user's JSON file, and writes new ones to
 * that file. Lookups go through with_catalogue, which compares the file's stamp with the cached
 * one and calls load_catalogue when they differ. Loading turns each problem into a warning, while
 * save_preset refuses on the first one. Both use validate_preset, so a preset that was saved also
 * passes that check when loaded. The cache has its own lock, and saves are put in line by a second
 * one.
 */
#include "project/layout/catalogue.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <system_error>
#include <mutex>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "project/process_doc/validate.hpp"
#include "project/config/types.hpp"

namespace rez::layout {

const json::Record<PresetsFile>& PresetsFile::json_record() {
  // The field is defaulted, so a file holding just {} reads as an empty list.
  static const auto r =
      json::record<PresetsFile>("PresetsFile", json::field("presets", &PresetsFile::presets).defaulted());
  return r;
}

UserPresetsPath user_presets_path() {
  if (auto v = paths::env_raw("REZ_LAYOUT_PRESETS")) return {std::filesystem::path(*v), true};
  return {paths::rez_config_dir() / "layout-presets.json", false};
}

std::optional<FileTime> file_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds become one number: 5 s and 250 ns give 5,000,000,250. The size helps
  // to tell apart two writes that got the same time.
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  static_cast<std::uintmax_t>(st.st_size)};
}

namespace {

bool usable_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The file's text, or the system's sentence for why it cannot be read.
Result<std::string> read_text(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(std::generic_category().message(errno));
  std::string out;
  char buf[16384];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool bad = std::ferror(f);
  // Kept before fclose, which may set errno itself. A folder, for instance, can be opened with
  // "rb" on Linux and fails only at the read.
  const int err = errno;
  std::fclose(f);
  if (bad) return fail(std::generic_category().message(err));
  return out;
}

}  // namespace

Status validate_preset(const Preset& p) {
  if (!usable_id(p.id)) return fail("'" + p.id + "' is not a usable preset id (lowercase, digits, dashes)");
  // The layout must pass the check every project type passes.
  config::ProjectType probe;
  // The check puts this id in its sentences, as in "duplicate view id 'x' in project type
  // 'probe'".
  probe.id = "probe";
  probe.label = p.label;
  probe.family = p.family;
  probe.sections = p.sections;
  probe.views = p.views;
  if (auto ok = config::validate_project_type(probe); !ok)
    return fail("preset '" + p.id + "': " + ok.error().message);
  // The process goes through the check a stored process passes. The
  // collections are accepted as they are until their check is built.
  auto process = json::from_value<project::ProcessSpec>(p.process);
  if (!process) return fail("preset '" + p.id + "': " + process.error().message);
  if (auto ok = processes::validate(*process); !ok) return fail("preset '" + p.id + "': " + ok.error().message);
  return {};
}

Catalogue load_catalogue(const std::filesystem::path& path) {
  Catalogue c{builtin_presets(), {}};
  // No stamp means no user file, which is normal and gives no warning. A file that is there but
  // fails to open or read does give one.
  if (!file_time(path)) return c;
  const std::string where = path.string();
  auto text = read_text(path);
  if (!text) {
    c.warnings.push_back(where + ": " + text.error().message);
    return c;
  }
  auto file = json::read<PresetsFile>(*text);
  if (!file) {
    c.warnings.push_back(where + ": " + file.error().text());
    return c;
  }
  for (Preset& p : file->presets) {
    bool taken = false;
    // c.presets grows as the loop runs, so this also catches an id used twice within the user's
    // file: the first usable one stays.
    for (const Preset& q : c.presets) taken = taken || q.id == p.id;
    if (taken) {
      c.warnings.push_back(where + ": '" + p.id + "' is already defined by the bundled catalogue");
      continue;
    }
    if (auto ok = validate_preset(p); !ok) {
      c.warnings.push_back(where + ": " + ok.error().message);
      continue;
    }
    // Set here so that a preset from the file does not count as shipped, whatever it was read
    // with.
    p.builtin = false;
    c.presets.push_back(std::move(p));
  }
  return c;
}

namespace {

struct Entry {
  // None when the file was absent; that state is cached too, because two empty stamps compare
  // equal.
  std::optional<FileTime> stamp;
  Catalogue catalogue;
};

struct Cache {
  std::mutex lock;
  std::map<std::filesystem::path, Entry> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Runs f on the current catalogue of the user's file, under the cache lock.
template <class F>
auto with_catalogue(F&& f) {
  const auto path = user_presets_path().path;
  // Taken before the file is read. If the file changes in between, the new text is kept under the
  // old stamp, and the next call sees a difference and loads again.
  const auto stamp = file_time(path);
  Cache& c = cache();
  std::lock_guard g(c.lock);
  auto it = c.entries.find(path);
  if (it == c.entries.end() || it->second.stamp != stamp)
    it = c.entries.insert_or_assign(path, Entry{stamp, load_catalogue(path)}).first;
  // f runs with the lock held, and the mutex is not recursive: f must not call presets(),
  // catalogue() or clear_catalogue_cache(). It must give back copies, as the entry can be replaced
  // once the lock is released.
  return f(it->second.catalogue);
}

}  // namespace

std::optional<Preset> presets(std::string_view id) {
  return with_catalogue([&](const Catalogue& c) -> std::optional<Preset> {
    for (const Preset& p : c.presets)
      if (p.id == id) return p;
    return std::nullopt;
  });
}

Catalogue catalogue() {
  return with_catalogue([](const Catalogue& c) { return c; });
}

void clear_catalogue_cache() {
  Cache& c = cache();
  std::lock_guard g(c.lock);
  c.entries.clear();
}

Result<std::filesystem::path> save_preset(const Preset& p) {
  if (auto ok = validate_preset(p); !ok) return std::unexpected(ok.error());
  if (builtin_preset(p.id)) {
    std::string shipped;
    for (const Preset& b : builtin_presets()) shipped += (shipped.empty() ? "" : ", ") + b.id;
    return fail("'" + p.id + "' is a shipped preset — pick another id; shipped: " + shipped);
  }
  const UserPresetsPath where = user_presets_path();
  // One save at a time, so two saves never both start from the same file
  // and one of them is lost.
  static std::mutex saving;
  std::lock_guard one(saving);
  // Starts from the raw file and not from the catalogue, so entries that load_catalogue would skip
  // are still written back.
  PresetsFile file;
  if (file_time(where.path)) {
    // A file that is there but cannot be read is refused, never replaced:
    // its presets would be lost.
    auto text = read_text(where.path);
    if (!text) return fail("read " + where.path.string() + ": " + text.error().message);
    auto read = json::read<PresetsFile>(*text);
    if (!read) return fail(where.path.string() + " is not a presets file: " + read.error().text());
    file = std::move(*read);
  }
  // A replaced preset moves to the end: saving mine into [mine, other] gives [other, mine].
  std::erase_if(file.presets, [&](const Preset& q) { return q.id == p.id; });
  file.presets.push_back(p);
  const auto folder = where.path.parent_path();
  if (!folder.empty()) {
    // create_dirs brings its own sentence, which is passed on; create_private_dirs gives an error
    // code, so the sentence is made here.
    if (where.from_env) {
      if (auto made = paths::create_dirs(folder); !made) return std::unexpected(made.error());
    } else if (auto ec = paths::create_private_dirs(folder)) {
      return fail("create " + folder.string() + ": " + ec.message());
    }
  }
  if (auto w = paths::write_atomic(where.path, json::to_json_pretty(file) + "\n"); !w) return std::unexpected(w.error());
  // A rewrite with equal size and time would not show in the stamp, so the cache is emptied
  // outright. This takes the cache lock while saving is held; with_catalogue never takes them the
  // other way round.
  clear_catalogue_cache();
  return where.path;
}

json::Value preset_summary(const Preset& p) {
  json::Array views;
  for (const View& v : p.views) views.push_back(json::Object{{"id", v.id}, {"label", v.label}});
  json::Array collections, stages;
  for (auto& id : p.collection_ids()) collections.push_back(std::move(id));
  for (auto& id : p.stage_ids()) stages.push_back(std::move(id));
  json::Object o;
  o.push_back("id", p.id);
  o.push_back("label", p.label);
  o.push_back("description", p.description);
  o.push_back("family", p.family);
  o.push_back("builtin", p.builtin);
  // Without an alias the key is still there, with null.
  o.push_back("aliasOf", p.alias_of ? json::Value(*p.alias_of) : json::Value());
  o.push_back("legacy", p.legacy);
  o.push_back("views", std::move(views));
  o.push_back("collections", std::move(collections));
  o.push_back("stages", std::move(stages));
  return json::Value(std::move(o));
}

}  // namespace rez::layout

REZ_JSON_RECORD(rez::layout::PresetsFile);
