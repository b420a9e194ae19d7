// Setting a library folder up on first use: the repository, the scaffold,
// library.json and the built-in sets, installed when new and updated when
// the person has not edited them; one commit for the lot.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <system_error>

#include "base/json/parse.hpp"
#include "service/logs/logs.hpp"
#include "store/digest/digest.hpp"
#include "ui/component_library/changes.hpp"
#include "ui/component_library/setup.hpp"

namespace rez::component_library {

namespace {

// Sets up the library folder once per process and remembers it. The stored tree becomes a scaffold
// and a sorted list of built-in sets, and `open` brings the folder on disk into line with both.
// For each set it compares the record in .rez/builtin.json with the folder's hash to choose
// between installing, updating, adopting and leaving alone, then writes both index files before
// the next set. The set-up runs under the library lock; `opened_mutex` guards just the set of
// finished roots and is held briefly.
std::mutex opened_mutex;
std::set<std::string>& opened() {
  static std::set<std::string> s;
  return s;
}

// The time in UTC in a form that fits a file name, such as 20300102T030405Z. It has no colons, and
// its fixed width makes names sort by time.
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Reads a version as 32 bits: a larger number keeps its low bits (4294967297 gives 1), while a
// missing, negative or non-integer value gives 0. A record without a usable version therefore
// counts as older than a shipped version of 1 or more.
std::uint32_t low_bits(const json::Value* v) {
  if (!v) return 0;
  if (v->kind() == json::Kind::Uint) return static_cast<std::uint32_t>(v->as_uint());
  if (v->kind() == json::Kind::Int && v->as_int() >= 0) return static_cast<std::uint32_t>(v->as_int());
  return 0;
}

}  // namespace

// Picks the files below one top folder and drops the folder from their paths: for "web",
// "web/ui/a.tsx" becomes "ui/a.tsx". The slash in the prefix keeps "web2/a.tsx" out.
std::vector<EmbeddedFile> embedded_files(std::span<const StoredFile> tree, std::string_view folder) {
  const std::string prefix = std::string(folder) + "/";
  std::vector<EmbeddedFile> direct, nested;
  for (const auto& f : tree) {
    std::string_view p = f.path;
    if (!p.starts_with(prefix)) continue;
    p.remove_prefix(prefix.size());
    (p.find('/') == std::string_view::npos ? direct : nested).push_back(EmbeddedFile{std::string(p), f.text});
  }
  // Files directly in the folder first, then each subfolder's, in order.
  std::stable_sort(nested.begin(), nested.end(), [](const EmbeddedFile& a, const EmbeddedFile& b) {
    // Compares the first path component alone, so the stable sort keeps the tree's own order
    // within a subfolder.
    return a.path.substr(0, a.path.find('/')) < b.path.substr(0, b.path.find('/'));
  });
  direct.insert(direct.end(), nested.begin(), nested.end());
  return direct;
}

// Built on the first call and shared afterwards. A set whose descriptor is missing, is not a JSON
// object or names no accepted `zevireru` is left out, and the others still load.
const EmbeddedLibrary& embedded_library() {
  static const EmbeddedLibrary lib = [] {
    EmbeddedLibrary out;
    const auto tree = stored_tree();
    out.scaffold = embedded_files(tree, "scaffold");
    std::vector<std::string> folders;
    for (const auto& f : tree) {
      std::string_view p = f.path;
      // A path without a slash gives its whole name as `top`; such a folder has no set.json below
      // it and is dropped in the next loop.
      const std::string top(p.substr(0, p.find('/')));
      if (top != "scaffold" && std::find(folders.begin(), folders.end(), top) == folders.end()) folders.push_back(top);
    }
    for (const auto& folder : folders) {
      const StoredFile* descriptor = nullptr;
      for (const auto& f : tree)
        if (std::string_view(f.path) == folder + "/set.json") descriptor = &f;
      if (!descriptor) continue;
      auto parsed = json::parse(descriptor->text);
      if (!parsed || !parsed->is_object()) {
        logs::warn("component_library", "built-in set " + folder + ": set.json is not JSON");
        continue;
      }
      const json::Object& d = parsed->as_object();
      const json::Value* z = d.find("zevireru");
      auto platform = z && z->is_string() ? parse_zevireru(z->as_string()) : std::nullopt;
      if (!platform) continue;
      BuiltinSet s;
      s.entry.id = folder;
      const json::Value* label = d.find("label");
      s.entry.label = label && label->is_string() ? label->as_string() : folder;
      s.entry.zevireru = *platform;
      s.entry.builtin = true;
      const json::Value* version = d.find("version");
      // Without a usable version the set counts as version 1, not the 0 that `low_bits` gives, so
      // it still ranks above a record that has no version.
      s.entry.version = version && (version->kind() == json::Kind::Uint ||
                                    (version->kind() == json::Kind::Int && version->as_int() >= 0))
                            ? low_bits(version)
                            : 1;
      if (const json::Value* v = d.find("licence"); v && v->is_string()) s.entry.licence = v->as_string();
      if (const json::Value* v = d.find("source"); v && v->is_string()) s.entry.source = v->as_string();
      if (const json::Value* deps = d.find("dependencies"); deps && deps->is_object())
        for (const auto& [name, ver] : deps->as_object())
          if (ver.is_string()) s.dependencies.emplace(name, ver.as_string());
      // The descriptor stays out of `files`, so it is neither installed nor part of the hash.
      for (auto& f : embedded_files(tree, folder))
        if (f.path != "set.json") s.files.push_back(std::move(f));
      out.sets.push_back(std::move(s));
    }
    // Sorting by id fixes the order in which `open` installs the sets and names them in its
    // commit.
    std::sort(out.sets.begin(), out.sets.end(),
              [](const BuiltinSet& a, const BuiltinSet& b) { return a.entry.id < b.entry.id; });
    return out;
  }();
  return lib;
}

// The hash of a set as shipped, to be compared with `folder_hash` of what is on disk. Files go in
// by path order, because `embedded_files` lists them in another: "z.css" comes before "a/b.tsx"
// there and after it here.
std::string shipped_hash(const BuiltinSet& set) {
  std::vector<const EmbeddedFile*> sorted;
  for (const auto& f : set.files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
  store::digest::Sha256 sha;
  // The length must be given, since a view made from the bare literal would be empty. The zero
  // byte marks where path and content end; without it, path "ab" with "c" and path "a" with "bc"
  // would feed the same bytes.
  const std::string_view zero("\0", 1);
  for (const auto* f : sorted) {
    sha.update(f->path);
    sha.update(zero);
    sha.update(f->bytes);
    sha.update(zero);
  }
  return store::digest::hex(sha.finish());
}

// Writes the whole set into a hidden staging folder and then renames it to its final name, so a
// half-written set never stands under that name. The target must be gone already, as a rename does
// not replace a folder that has content. Returns the hash to record.
Result<std::string, ApiError> install_builtin_set(const fs::path& root, const BuiltinSet& set) {
  const fs::path target = set_folder(root, set.entry.id);
  const fs::path staging = root / "sets" / ("." + set.entry.id + ".installing");
  std::error_code ec;
  // Leftovers of a stopped install must go first, or their files would be renamed into place along
  // with the new ones.
  if (exists_at(staging)) {
    fs::remove_all(staging, ec);
    if (ec) return std::unexpected(file_error(staging, ec));
  }
  for (const auto& f : set.files)
    if (auto w = write_file(staging / f.path, f.bytes); !w) {
      // The clean-up uses its own error code so that the caller gets the error that caused it.
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      return std::unexpected(std::move(w.error()));
    }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(file_error(target, ec));
  }
  return shipped_hash(set);
}

// Refreshes the entry with the set's id or appends a new one. An existing entry keeps its label,
// which is not copied here.
void upsert_builtin_entry(LibraryFile& file, const BuiltinSet& set) {
  for (auto& e : file.sets)
    if (e.id == set.entry.id) {
      e.version = set.entry.version;
      e.licence = set.entry.licence;
      e.source = set.entry.source;
      e.zevireru = set.entry.zevireru;
      e.builtin = true;
      return;
    }
  file.sets.push_back(set.entry);
}

// Makes the next `open` of a root go through the whole set-up again.
void forget_opened_for_tests() {
  std::lock_guard lk(opened_mutex);
  opened().clear();
}

// Safe to repeat: what exists is kept, and a later call for a finished root returns at the first
// check. On an error the root is not remembered, so the next call tries again.
Result<void, ApiError> open(const fs::path& root) {
  // Normalised as text, so "/a/./b" and "/a/b" share one key.
  const std::string key = root.lexically_normal().string();
  {
    std::lock_guard lk(opened_mutex);
    if (opened().contains(key)) return {};
  }
  // Two first callers can both pass the check above. The second waits here, then runs the steps
  // over a folder that is already set up.
  std::lock_guard lk(library_lock());
  std::error_code ec;
  if (fs::exists(root / "project.json", ec))
    return std::unexpected(ApiError{409, root.string() +
                                             " is a project's folder, not a library (a project is named like the "
                                             "library's folder); move the project or set $REZ_COMPONENTS"});
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(file_error(root, ec));
  bool made_repo = false;
  if (!fs::exists(root / ".git", ec)) {
    // The branch name is given on the command line so that the user's git configuration does not
    // decide it.
    auto g = git(root, {"-c", "init.defaultBranch=main", "init", "-q"});
    if (!g) return std::unexpected(std::move(g.error()));
    if (!g->succeeded) return std::unexpected(ApiError{500, "git init: " + g->text});
    made_repo = true;
  }
  // A staging folder left by a set-up that was stopped half-way goes first.
  for (fs::directory_iterator it(root / "sets", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.ends_with(".installing")) {
      std::error_code rec;
      fs::remove_all(it->path(), rec);
    }
  }
  // A missing sets folder ends the loop above with an error in `ec`; that is normal on first use
  // and is cleared.
  ec.clear();
  const auto& shipped = embedded_library();
  bool wrote_scaffold = false;
  for (const auto& f : shipped.scaffold) {
    // The ignore file is stored without its dot and gets it back here.
    const std::string target = f.path == "gitignore" ? ".gitignore" : f.path;
    // `symlink_status` does not follow links, so even a dangling link counts as present and is not
    // written over.
    if (fs::exists(fs::symlink_status(root / target, ec))) continue;
    if (auto w = write_file(root / target, f.bytes); !w) return w;
    wrote_scaffold = true;
  }
  auto [doc, warnings] = read_library_file(root);
  // An index that exists but does not read is kept aside before one is
  // written in its place, so the person's file is never lost.
  bool kept_aside = warnings.empty();
  auto keep_aside = [&]() -> Result<void, ApiError> {
    if (kept_aside) return {};
    kept_aside = true;
    const fs::path bad = root / ("library.json.bad-" + utc_stamp());
    std::error_code rec;
    fs::rename(root / "library.json", bad, rec);
    if (rec) return std::unexpected(file_error(bad, rec));
    logs::warn("component_library", warnings.front() + "; it was kept as " + bad.filename().string());
    return {};
  };
  // A missing or misshapen record file starts as an empty one. Folders that match the shipped
  // files are then adopted below, and others without a record stay untouched.
  json::Value builtin = read_json(root / ".rez/builtin.json");
  if (!builtin.is_object() || !builtin.as_object().find("sets") || !builtin.as_object().find("sets")->is_object())
    builtin = json::Object{{"sets", json::Object{}}};
  // Moving the unreadable index away has to come before the write that takes its name.
  auto write_both = [&]() -> Result<void, ApiError> {
    if (auto k = keep_aside(); !k) return k;
    if (auto w = write_library_json(root, doc); !w) return w;
    return write_json(root / ".rez/builtin.json", builtin);
  };
  std::vector<std::string> added, updated;
  for (const auto& set : shipped.sets) {
    json::Object& records = builtin.as_object()["sets"].as_object();
    const json::Value* entry = records.find(set.entry.id);
    const fs::path folder = set_folder(root, set.entry.id);
    const bool has_folder = fs::exists(fs::symlink_status(folder, ec));
    bool install = false, update = false;
    // Neither record nor folder means new. A record without a folder matches no branch, so a set
    // whose folder was removed does not come back.
    if (!entry && !has_folder) {
      install = true;
    } else if (entry && has_folder && entry->is_object()) {
      const std::uint32_t version = low_bits(entry->as_object().find("version"));
      const json::Value* hash = entry->as_object().find("hash");
      // An update needs an older recorded version and a folder that still hashes to the recorded
      // value. With version 1 recorded and 2 shipped, one edited file changes the hash and the
      // folder is left as it is.
      if (version < set.entry.version && hash && hash->is_string() && hash->as_string() == folder_hash(folder)) {
        fs::remove_all(folder, ec);
        if (ec) return std::unexpected(file_error(folder, ec));
        install = update = true;
      }
    }
    // A folder without an entry that holds exactly the shipped files is an
    // install stopped before its bookkeeping was written: it is taken as
    // installed rather than as the person's own set.
    const bool adopt = !entry && has_folder && folder_hash(folder) == shipped_hash(set);
    if (!install && !adopt) continue;
    auto hash = adopt ? Result<std::string, ApiError>(shipped_hash(set)) : install_builtin_set(root, set);
    if (!hash) return std::unexpected(std::move(hash.error()));
    // `entry` points into `records` and is not used after this change to it.
    records.set(set.entry.id, json::Object{{"version", set.entry.version}, {"hash", *hash}});
    upsert_builtin_entry(doc, set);
    if (auto m = merge_dependencies(root, set.dependencies); !m) return std::unexpected(std::move(m.error()));
    (update ? updated : added).push_back(set.entry.id);
    // Written after each set, so a stop at the third set leaves the first two recorded.
    if (auto w = write_both(); !w) return w;
  }
  const bool installed = !added.empty() || !updated.empty();
  // With no set installed, the index is written just when there is none.
  if (!installed && !fs::exists(root / "library.json", ec))
    if (auto w = write_both(); !w) return w;
  // A run that changed none of these makes no commit.
  if (made_repo || wrote_scaffold || installed) {
    std::string ids;
    for (const auto* list : {&added, &updated})
      for (const auto& id : *list) ids += (ids.empty() ? "" : ", ") + id;
    checkpoint(root, installed ? "library: built-in sets (" + ids + ")" : std::string("library: set up"));
  }
  // Taken while the library lock is held. The check at the top releases this mutex before asking
  // for the library lock, so the two are never waited for in opposite orders.
  std::lock_guard olk(opened_mutex);
  opened().insert(key);
  return {};
}

}  // namespace rez::component_library
