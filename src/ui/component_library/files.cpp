// The library folder's files: where it is, whole-file writes, capped
// reads, the folder walk and hash, library.json and the set list, the
// provenance record and the merge of package dependencies.
#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/paths/paths.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "store/digest/digest.hpp"
#include "ui/component_library/changes.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::component_library {

namespace {

// Applies to read_text_capped alone; read_json and folder_hash read without a limit, so neither
// parses nor hashes a cut file.
constexpr std::size_t kCap = 262144;

// The default npos means no limit. An empty file gives an empty string and an unopenable one gives
// none, so callers can tell the two apart.
std::optional<std::string> read_bytes(const fs::path& p, std::size_t cap = std::string::npos) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  if (cap == std::string::npos) {
    out.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    out.resize(cap);
    in.read(out.data(), static_cast<std::streamsize>(cap));
    out.resize(static_cast<std::size_t>(in.gcount()));
  }
  // Reading a file shorter than the cap sets eof and fail, which is normal here, so only bad
  // counts as a read error.
  if (in.bad()) return std::nullopt;
  return out;
}

// Recurses with prefix holding the path so far: "src" at the top, then "src/Button.tsx" one level
// down. A folder that cannot be opened adds nothing and reports no error.
void walk_into(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::pair<std::string, fs::file_status>> entries;
  for (const auto& e : it) {
    std::error_code sec;
    // symlink_status does not follow links, so a link is seen as one and dropped below, and the
    // recursion cannot leave the folder or loop through it. An entry whose status fails matches
    // neither type and is left out.
    entries.emplace_back(text::lossy_utf8(e.path().filename().string()), e.symlink_status(sec));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, st] : entries) {
    if (name == "node_modules" || name == "storybook-static") continue;
    if (fs::is_symlink(st)) continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (fs::is_directory(st))
      walk_into(folder / name, rel, out);
    else if (fs::is_regular_file(st))
      out.push_back(rel);
  }
}

}  // namespace

// A link counts as existing even when its target is gone; a failed status counts as absent.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool is_real_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

ApiError file_error(const fs::path& p, const std::error_code& ec) {
  return ApiError{500, p.string() + ": " + ec.message()};
}

fs::path library_root(const fs::path& projects_root) {
  if (auto v = env::text("REZ_COMPONENTS"); v && !v->empty()) return fs::path(*v);
  return projects_root / "components";
}

// The id is joined as it stands, and an absolute one would replace root altogether, so load_sets
// runs check_set_id before it calls this.
fs::path set_folder(const fs::path& root, std::string_view id) { return root / "sets" / std::string(id); }

fs::path component_folder(const fs::path& root, std::string_view set, std::string_view name) {
  return set_folder(root, set) / std::string(name);
}

// Works on the text of the paths alone: nothing is looked up on disk and links are not resolved.
// With root /lib, /lib/sets/x/../ios gives "sets/ios"; the root itself gives an empty string, as
// an outside path does.
std::string relative_path(const fs::path& root, const fs::path& path) {
  const fs::path r = root.lexically_normal(), p = path.lexically_normal();
  auto ri = r.begin(), pi = p.begin();
  // Compares whole components, so /lib2 is not taken as inside /lib. A root ending in a slash has
  // an empty last component, where the match stops.
  for (; ri != r.end() && !ri->empty(); ++ri, ++pi)
    if (pi == p.end() || *ri != *pi) return {};
  std::string out;
  for (; pi != p.end(); ++pi) {
    if (pi->empty()) continue;
    // Can remain when the root is itself relative: root ".." and path "../../x" match on the first
    // component and leave "../x", which is outside.
    if (*pi == "..") return {};
    if (!out.empty()) out += '/';
    out += pi->string();
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Exact, case-sensitive match. walk_into does not use this list and skips only the last two names,
// so files under dist or build still count in folder_hash.
bool is_skipped_folder(std::string_view name) {
  for (std::string_view s : {".git", ".rez", "dist", "build", ".vite", ".turbo", "node_modules", "storybook-static"})
    if (name == s) return true;
  return false;
}

Result<void, ApiError> write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(file_error(path.parent_path(), ec));
  }
  if (auto w = paths::write_atomic(path, bytes); !w)
    return std::unexpected(ApiError{500, path.string() + ": " + w.error().message});
  return {};
}

Result<void, ApiError> write_json(const fs::path& path, const json::Value& value) {
  return write_file(path, json::write_pretty(value) + "\n");
}

// A file holding a literal null gives the same result as a missing one; callers here test
// is_object instead.
json::Value read_json(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return nullptr;
  auto v = json::parse(*bytes);
  if (!v) return nullptr;
  return std::move(*v);
}

std::optional<std::string> read_text_capped(const fs::path& path) {
  auto bytes = read_bytes(path, kCap);
  if (!bytes) return std::nullopt;
  // Decoding follows the cut, so a character split at the limit is replaced like any other invalid
  // bytes.
  return text::lossy_utf8(*bytes);
}

std::vector<std::string> walk_files(const fs::path& folder) {
  std::vector<std::string> out;
  walk_into(folder, "", out);
  return out;
}

std::string folder_hash(const fs::path& folder) {
  std::vector<std::string> paths;
  for (auto& p : walk_files(folder)) {
    // Catches a dot at the start of any path part: ".env" by its first character, "src/.cache/a"
    // by the "/." inside it.
    bool hidden = p.front() == '.' || p.find("/.") != std::string::npos;
    if (!hidden) paths.push_back(std::move(p));
  }
  // Whole-path order differs from the walk's: for a folder a holding x beside a.txt, the walk
  // gives a/x first, but here a.txt leads because '.' sorts before '/'. Changing the order changes
  // the digest.
  std::sort(paths.begin(), paths.end());
  store::digest::Sha256 sha;
  // The explicit length keeps the zero byte; built from the literal alone, the view would be
  // empty.
  const std::string_view zero("\0", 1);
  for (const auto& p : paths) {
    sha.update(p);
    // Without the separators, file "ab" holding "c" and file "a" holding "bc" would feed the same
    // bytes.
    sha.update(zero);
    if (auto bytes = read_bytes(folder / p)) sha.update(*bytes);
    sha.update(zero);
  }
  return store::digest::hex(sha.finish());
}

// ---------------------------------------------------------------- library.json and the sets

std::pair<LibraryFile, std::vector<std::string>> read_library_file(const fs::path& root) {
  auto bytes = read_bytes(root / "library.json");
  // A missing file gives no warning; load_sets then builds its list from the folders alone.
  if (!bytes) return {LibraryFile{}, {}};
  auto doc = json::read<LibraryFile>(*bytes);
  if (!doc)
    return {LibraryFile{},
            {"library.json is not valid (" + doc.error().text() +
             "); the sets are read from the folders of sets/ until it is fixed"}};
  return {std::move(*doc), {}};
}

Result<void, ApiError> write_library_json(const fs::path& root, const LibraryFile& file) {
  return write_file(root / "library.json", json::write_pretty(json::to_value(file)) + "\n");
}

std::pair<std::vector<SetEntry>, std::vector<std::string>> load_sets(const fs::path& root) {
  auto [doc, warnings] = read_library_file(root);
  std::vector<SetEntry> sets;
  // Looks in the growing result, so it finds duplicates within library.json and later keeps the
  // folder pass from adding a set again.
  auto listed = [&](std::string_view id) {
    return std::any_of(sets.begin(), sets.end(), [&](const SetEntry& s) { return s.id == id; });
  };
  for (auto& e : doc.sets) {
    if (!check_set_id(e.id)) {
      warnings.push_back("library.json names a set with a bad id '" + e.id + "'; it is skipped");
      continue;
    }
    if (listed(e.id)) {
      warnings.push_back("library.json names the set '" + e.id + "' twice; the second is skipped");
      continue;
    }
    // The set is listed even without its folder. The warning must be built before the entry is
    // moved from.
    if (!is_real_folder(set_folder(root, e.id)))
      warnings.push_back("the set '" + e.id + "' is in library.json but has no folder sets/" + e.id);
    sets.push_back(std::move(e));
  }
  std::vector<std::string> names;
  std::error_code ec;
  // A missing sets/ leaves ec set, so the loop does not run and no warning is added.
  for (fs::directory_iterator it(root / "sets", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec))) continue;
    std::string name = text::lossy_utf8(it->path().filename().string());
    if (name.starts_with(".") || listed(name)) continue;
    names.push_back(std::move(name));
  }
  // Directory iteration has no defined order; sorting keeps the listing and its warnings stable.
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    if (!check_set_id(name)) {
      warnings.push_back("sets/" + name + " is not a valid set id; it is not listed");
      continue;
    }
    warnings.push_back("sets/" + name + " is not in library.json; it is listed as a custom set");
    // Other fields keep their defaults, including Custom and version 1. The entry lives only in
    // the result; library.json is not written.
    SetEntry e;
    e.id = name;
    e.label = name;
    sets.push_back(std::move(e));
  }
  return {std::move(sets), std::move(warnings)};
}

// ---------------------------------------------------------------- provenance

json::Object read_provenance(const fs::path& root) {
  json::Value v = read_json(root / ".rez/provenance.json");
  if (v.is_object()) {
    // Returns the whole document, so members beside "components" survive a later write.
    if (const json::Value* c = v.as_object().find("components"); c && c->is_object()) return std::move(v.as_object());
  }
  return json::Object{{"components", json::Object{}}};
}

Result<void, ApiError> record_provenance(const fs::path& root, std::string_view id, json::Value entry) {
  // Held across read, change and write so that two recordings cannot overwrite each other's entry.
  // The mutex is not recursive: a caller must not already hold it.
  std::lock_guard lk(library_lock());
  json::Object doc = read_provenance(root);
  doc["components"].as_object().set(std::string(id), std::move(entry));
  return write_json(root / ".rez/provenance.json", json::Value(std::move(doc)));
}

// ---------------------------------------------------------------- packages

Result<bool, ApiError> merge_dependencies(const fs::path& folder, const std::map<std::string, std::string>& packages) {
  if (packages.empty()) return false;
  json::Value doc = read_json(folder / "package.json");
  if (!doc.is_object()) return false;
  json::Object& o = doc.as_object();
  // Only the name counts, not the version: with react in devDependencies, asking for react and
  // clsx adds clsx alone. A section that is not an object declares nothing.
  auto declared = [&](const char* key, const std::string& name) {
    const json::Value* d = o.find(key);
    return d && d->is_object() && d->as_object().contains(name);
  };
  bool changed = false;
  for (const auto& [name, version] : packages) {
    if (declared("dependencies", name) || declared("devDependencies", name)) continue;
    json::Value* deps = o.find("dependencies");
    // A missing or non-object "dependencies" is replaced by an empty object.
    if (!deps || !deps->is_object()) deps = &o.set("dependencies", json::Object{});
    deps->as_object().set(name, version);
    changed = true;
  }
  // Leaves an unchanged package.json with its own formatting and order.
  if (!changed) return false;
  // Sorts the existing entries along with the new ones.
  auto& members = o["dependencies"].as_object().members();
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (auto w = write_json(folder / "package.json", doc); !w) return std::unexpected(std::move(w.error()));
  return true;
}

}  // namespace rez::component_library
