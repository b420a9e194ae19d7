/*
 * Keeps the parsed items of one-file-per-item folders in a caller's ItemCache, so that a listing
 * can pass over files whose stamp has not moved. list() scans the folder, then under the cache's
 * mutex drops entries without a file, reads again those whose stamp or extension differs, and
 * hands out the cached values; read() goes to the disk for one id and updates the same entries. A
 * file that fails to parse is reported to the quarantine and any earlier good value stays. Parsers
 * and the warning sink can run with the mutex held, so they must not call back into the same
 * cache.
 */
#include "v2/items/items.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text/text.hpp"
#include "service/logs/logs.hpp"
#include "store/atomic/atomic.hpp"
#include "store/text/names.hpp"
#include "v2/quarantine/quarantine.hpp"

namespace rez::items {

namespace {

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Gives the time in nanoseconds since 1970: 2 s and 5 ns become 2000000005. Earlier times and
// negative sizes become 0.
FileStamp stamp_from(const struct stat& sb) {
  FileStamp s;
  const std::int64_t sec = sb.st_mtim.tv_sec;
  s.mtime_ns = sec < 0 ? 0 : sec * 1'000'000'000 + sb.st_mtim.tv_nsec;
  s.size = sb.st_size < 0 ? 0 : static_cast<std::uint64_t>(sb.st_size);
  return s;
}

// The length test comes first because the subtraction is unsigned and would wrap for a short name.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The id is not checked here: it has to be a single valid name before it gets this far.
fs::path file_of(const fs::path& folder, std::string_view id, std::string_view ext) {
  return folder / (std::string(id) + "." + std::string(ext));
}

// Looks at the entry itself, so a link counts as present even when its target is missing.
bool present(const fs::path& p) {
  struct stat sb;
  return ::lstat(p.c_str(), &sb) == 0;
}

// A bad read of a file: quarantine it and keep the entry's last good value.
void note_bad(std::map<std::string, ItemEntry>& entries, const std::string& id, const std::string& ext,
              const fs::path& path, const FileStamp& stamp, const std::string& note, ReadOutcome* out) {
  warn_left_out(path, stamp, note);
  auto found = quarantine::report_file(path, note);
  auto it = entries.find(id);
  if (it != entries.end()) {
    // good_stamp and value stay, since they belong together. Setting the reason below makes
    // current_stamp() return this bad stamp, so the next listing knows the broken version already.
    it->second.bad_stamp = stamp;
    it->second.line = found.line;
    it->second.reason = found.reason;
    it->second.ext = ext;
  } else {
    // With no earlier version the value stays null and list() leaves the id out. The entry is
    // still kept for its stamp; without it each listing would parse the same broken file again.
    ItemEntry e;
    e.ext = ext;
    e.good_stamp = stamp;
    e.bad_stamp = stamp;
    e.line = found.line;
    e.reason = found.reason;
    entries.emplace(id, std::move(e));
  }
  if (out) {
    out->kind = ReadOutcome::Kind::Unreadable;
    out->line = found.line;
    out->reason = found.reason;
  }
}

// Builds a new entry rather than editing the old one, so bad_stamp, line and reason are gone and
// current_stamp() returns good_stamp. The twin flag would be lost too, hence the parameter.
ItemEntry good_entry(std::string ext, const FileStamp& stamp, Value v, bool twin_reported) {
  ItemEntry e;
  e.ext = std::move(ext);
  e.good_stamp = stamp;
  e.value = std::move(v);
  e.twin_reported = twin_reported;
  return e;
}

// One instance serves the whole process, not one per cache; m guards both the keys and the sink.
struct Warned {
  std::mutex m;
  std::set<std::string> keys;
  std::function<void(std::string_view)> sink;
};
Warned& warned() {
  static Warned w;
  return w;
}

}  // namespace

std::string extension_name(std::string_view ext) {
  if (ext == "json" || ext == "mdx") return std::string(ext);
  return "md";
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return std::nullopt;
  return stamp_from(sb);
}

// Plain and ".mdx" names are collected apart, because readdir may give x.mdx before x.md. The
// result holds the plain entries in directory order, then the ".mdx" ones that stand alone.
Result<std::vector<ScanEntry>, std::string> scan(const fs::path& folder, std::string_view ext, bool with_stamps) {
  const std::string suffix = "." + std::string(ext);
  const bool md = extension_name(ext) == "md";
  std::vector<ScanEntry> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    // A folder that does not exist is an empty list; any other failure, such as a regular file in
    // its place, is an error.
    if (errno == ENOENT) return out;
    return std::unexpected("read " + folder.string() + ": " + error_text(errno));
  }
  const int dfd = ::dirfd(dir);
  std::vector<std::pair<std::string, FileStamp>> mdx;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (!text::valid_utf8(name)) continue;
    std::string_view stem;
    bool is_mdx = false;
    if (ends_with(name, suffix)) {
      stem = name.substr(0, name.size() - suffix.size());
    } else if (md && name.size() >= 4 && ends_with(name, ".mdx")) {
      stem = name.substr(0, name.size() - 4);
      is_mdx = true;
    } else {
      continue;
    }
    if (!store::is_valid_id(stem)) continue;
    // Some file systems report DT_UNKNOWN, which passes here; the fstatat below settles it, but
    // only when stamps are asked for.
    if (d->d_type == DT_DIR || d->d_type == DT_LNK) continue;
    FileStamp stamp;
    if (with_stamps) {
      struct stat sb;
      // A file deleted since readdir returned its name fails here and is skipped.
      if (::fstatat(dfd, d->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(sb.st_mode) || S_ISLNK(sb.st_mode)) continue;
      stamp = stamp_from(sb);
    }
    if (is_mdx)
      mdx.emplace_back(std::string(stem), stamp);
    else
      out.push_back(ScanEntry{std::string(stem), extension_name(ext), stamp, std::nullopt});
  }
  ::closedir(dir);
  // The plain entries by stem, so that a folder of thousands of ".mdx"
  // items finds each one's twin at once rather than by a walk of the list.
  // (The room is made first: the index points into the entries' names.)
  out.reserve(out.size() + mdx.size());
  // The keys are views of the stems in out. A short std::string holds its characters inside the
  // object, so a reallocation by the push_back below would leave such a key dangling.
  std::unordered_map<std::string_view, std::size_t> plain;
  if (!mdx.empty()) {
    plain.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) plain.emplace(out[i].stem, i);
  }
  const std::size_t plain_count = out.size();
  for (auto& [stem, stamp] : mdx) {
    // With y.md at index 1, y.mdx sets out[1].twin_ext and gets no entry of its own; an x.mdx
    // without x.md is appended.
    if (auto it = plain.find(stem); it != plain.end() && it->second < plain_count) {
      out[it->second].twin_ext = "mdx";
      continue;
    }
    out.push_back(ScanEntry{std::move(stem), "mdx", stamp, std::nullopt});
  }
  return out;
}

// Drops the extension and the twin, so the caller cannot tell from the result whether a stem is a
// ".md" or a ".mdx".
Result<std::vector<std::pair<std::string, FileStamp>>, std::string> scan_files(const fs::path& folder,
                                                                               std::string_view ext) {
  auto s = scan(folder, ext);
  if (!s) return std::unexpected(s.error());
  std::vector<std::pair<std::string, FileStamp>> out;
  out.reserve(s->size());
  for (auto& e : *s) out.emplace_back(std::move(e.stem), e.stamp);
  return out;
}

Result<std::vector<std::string>, std::string> list_ids(const fs::path& folder, std::string_view ext) {
  auto s = scan_files(folder, ext);
  if (!s) return std::unexpected(s.error());
  std::vector<std::string> out;
  for (auto& [stem, stamp] : *s) out.push_back(std::move(stem));
  return out;
}

// Goes to the disk even when the cache holds the item. The mutex is held through the read and the
// parse, so other users of the same cache wait meanwhile.
ReadOutcome read(ItemCache& cache, const fs::path& folder, std::string_view ext, std::string_view id_view,
                 const Parser& parser) {
  const std::string id(id_view);
  ReadOutcome out;
  // A name becomes a file only once it passes the id rule.
  if (!store::is_valid_id(id)) return out;
  std::string extension;
  if (ext == "md") {
    // ".md" wins when both exist, and is also the name tried when neither does.
    extension = present(file_of(folder, id, "md")) ? "md" : present(file_of(folder, id, "mdx")) ? "mdx" : "md";
  } else {
    extension = extension_name(ext);
  }
  const fs::path path = file_of(folder, id, extension);
  std::lock_guard lk(cache.m);
  // Creates the folder's map even if the file proves missing; cached_items then gives an empty
  // list for it, not nullopt.
  auto& entries = cache.folders[folder];
  // Taken before the entry is erased or replaced below, so the old value still reaches the caller
  // with NotFound or Unreadable.
  if (auto it = entries.find(id); it != entries.end()) out.previous = it->second.value;

  struct stat sb;
  std::optional<FileStamp> stamp;
  if (::lstat(path.c_str(), &sb) == 0) {
    // A link in an item folder is never followed.
    if (S_ISLNK(sb.st_mode) || S_ISDIR(sb.st_mode)) {
      out.kind = ReadOutcome::Kind::Failed;
      out.message = "read " + path.string() + ": " + error_text(S_ISLNK(sb.st_mode) ? ELOOP : EISDIR);
      return out;
    }
    stamp = stamp_from(sb);
  }
  auto text = store::read_with_retry(path, {});
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      entries.erase(id);
      quarantine::clear_file(path);
      out.kind = ReadOutcome::Kind::NotFound;
      return out;
    }
    out.kind = ReadOutcome::Kind::Failed;
    out.message = "read " + path.string() + ": " + text.error().message();
    return out;
  }
  // If lstat failed but the read then succeeded, a stamp is made around the text's length. A
  // listing that finds a different one on the file reads it again.
  const FileStamp st = stamp.value_or(FileStamp{0, text->size(), 0});
  // Such text does not reach the parser, and the cache entry keeps its value and stamps.
  if (!text::valid_utf8(*text)) {
    auto found = quarantine::report_file(
        path, "read " + path.string() + ": " + std::make_error_code(std::errc::illegal_byte_sequence).message());
    out.kind = ReadOutcome::Kind::Unreadable;
    out.line = found.line;
    out.reason = found.reason;
    return out;
  }
  auto parsed = parser(id, *text, path.string());
  if (parsed) {
    quarantine::clear_file(path);
    // The entry and the outcome share one immutable item: the pointer is copied here and moved
    // below.
    entries[id] = good_entry(extension, st, *parsed, false);
    out.kind = ReadOutcome::Kind::Found;
    out.value = std::move(*parsed);
    return out;
  }
  note_bad(entries, id, extension, path, st, parsed.error(), &out);
  return out;
}

Result<Listed, std::string> list(ItemCache& cache, const fs::path& folder, std::string_view ext, const Parser& parser) {
  auto scanned = scan(folder, ext);
  if (!scanned) return std::unexpected(scanned.error());
  std::lock_guard lk(cache.m);
  auto& entries = cache.folders[folder];

  std::set<std::string_view> present;
  for (const auto& e : *scanned) present.insert(e.stem);
  // An entry whose file the scan did not find goes, together with its reports, which would
  // otherwise outlive the file.
  for (auto it = entries.begin(); it != entries.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    quarantine::clear_file(file_of(folder, it->first, it->second.ext));
    if (it->second.twin_reported) quarantine::clear_file(file_of(folder, it->first, "mdx"));
    it = entries.erase(it);
  }

  Listed out;
  out.reserve(scanned->size());
  for (auto& e : *scanned) {
    auto it = entries.find(e.stem);
    // For a broken file current_stamp() is the bad stamp, so a known broken version counts as
    // fresh and is not parsed again.
    bool fresh = it != entries.end() && it->second.ext == e.ext && it->second.current_stamp() == e.stamp;
    const fs::path path = file_of(folder, e.stem, e.ext);
    if (!fresh) {
      // The scan looked before the lock was taken: another reader may have
      // cached a newer version meanwhile. The file's stamp now, just before
      // its read, is the one the entry keeps, so that an older look never
      // puts back a stamp the file has left (a write that checks the stamp
      // would then be refused for good).
      if (auto now = stamp_of(path)) e.stamp = *now;
      fresh = it != entries.end() && it->second.ext == e.ext && it->second.current_stamp() == e.stamp;
    }
    if (!fresh) {
      // The stamp kept is the one the file had all through its read: a
      // write that lands between the look and the read makes it look again.
      // One write in place moves the stamp more than once (the truncation,
      // the time, then the size), so every read is checked, the last one
      // too; a file still moving after a few reads keeps a stamp no file
      // has, and the next listing reads it again.
      auto text = store::atomic::read_text(path);
      // Allows five reads: the one above and four in here. If the stamp has moved again after the
      // fifth (again is 4), the empty stamp is kept. A file that has vanished ends the loop, and
      // its failed read is handled below.
      for (int again = 0;; ++again) {
        const auto after = stamp_of(path);
        if (!after || *after == e.stamp) break;
        if (again == 4) {
          e.stamp = FileStamp{};
          break;
        }
        e.stamp = *after;
        text = store::atomic::read_text(path);
      }
      // A busy error says nothing about the file itself, so the whole listing fails and this entry
      // is not marked bad. Entries refreshed earlier in the loop stay.
      if (!text && text.error().busy)
        return std::unexpected(folder.string() + " cannot be listed just now: read " + path.string() + ": " +
                               text.error().code.message() + " (too many files open? try again in a moment)");
      // Any other read error takes the path of a failed parse, with the error as its note, so an
      // earlier good value stays listed.
      Result<Value, std::string> parsed = text ? parser(e.stem, *text, path.string())
                                               : Result<Value, std::string>(std::unexpected(
                                                     "read " + path.string() + ": " + text.error().code.message()));
      if (parsed) {
        quarantine::clear_file(path);
        // Carried over because good_entry starts afresh; a lost flag would mean a second report
        // for the same twin.
        const bool twin = it != entries.end() && it->second.twin_reported;
        entries[e.stem] = good_entry(e.ext, e.stamp, std::move(*parsed), twin);
      } else {
        note_bad(entries, e.stem, e.ext, path, e.stamp, parsed.error(), nullptr);
      }
      // For a new id the old iterator is still end(), so the entry just inserted is looked up.
      it = entries.find(e.stem);
    }
    ItemEntry& entry = it->second;
    if (e.twin_ext && !entry.twin_reported) {
      quarantine::report_file(file_of(folder, e.stem, *e.twin_ext), twin_note(folder, e.stem, e.ext, *e.twin_ext));
      entry.twin_reported = true;
    } else if (!e.twin_ext && entry.twin_reported) {
      quarantine::clear_file(file_of(folder, e.stem, "mdx"));
      quarantine::clear_file(file_of(folder, e.stem, "md"));
      entry.twin_reported = false;
    }
    // Null means the id has not parsed since its entry was made; a file that broke later appears
    // with its last good value.
    if (entry.value) out.emplace_back(e.stem, entry.value);
  }
  return out;
}

// Shaped like a parse note, with line and reason in the brackets: for x, md and mdx the reason
// starts "x has two files, x.md and x.mdx". The path is that of the second file, the one not
// shown.
std::string twin_note(const fs::path& folder, std::string_view stem_v, std::string_view a_v, std::string_view b_v) {
  const std::string stem(stem_v), a(a_v), b(b_v);
  const fs::path pb = file_of(folder, stem, b);
  return pb.string() + " does not parse (line 1: " + stem + " has two files, " + stem + "." + a + " and " + stem + "." +
         b + "; REZ shows the first and does not merge them) \u2014 keep one: move or delete " + stem + "." + b +
         " (or copy what you want from it into " + stem + "." + a + ")";
}

// Touches no cache, so twin_reported does not change; list() goes by that flag alone.
void mark_mdx_twin(const fs::path& folder, std::string_view id) {
  quarantine::report_file(file_of(folder, id, "mdx"), twin_note(folder, id, "md", "mdx"));
}

void release_mdx_twin(const fs::path& folder, std::string_view id) { quarantine::clear_file(file_of(folder, id, "mdx")); }

// Caches an item the caller already holds, without reading the file. If no stamp is passed, the
// file's current one is used, and without a file nothing is remembered. The stamp has to belong to
// the item's text, because list() takes a match to mean the item is current.
void remember(ItemCache& cache, const fs::path& folder, std::string_view ext, std::string_view id, Value item,
              std::optional<FileStamp> stamp) {
  if (!store::is_valid_id(id)) return;
  const fs::path path = file_of(folder, id, ext);
  if (!stamp) stamp = stamp_of(path);
  if (!stamp) return;
  quarantine::clear_file(path);
  std::lock_guard lk(cache.m);
  cache.folders[folder][std::string(id)] = good_entry(extension_name(ext), *stamp, std::move(item), false);
}

// The folder's map stays even when it becomes empty, and reports in the quarantine are not
// cleared.
void forget(ItemCache& cache, const fs::path& folder, std::string_view id) {
  std::lock_guard lk(cache.m);
  auto it = cache.folders.find(folder);
  if (it != cache.folders.end()) it->second.erase(std::string(id));
}

void forget_folder(ItemCache& cache, const fs::path& folder) {
  std::lock_guard lk(cache.m);
  cache.folders.erase(folder);
}

void forget_under(ItemCache& cache, const fs::path& prefix) {
  std::lock_guard lk(cache.m);
  std::erase_if(cache.folders, [&](const auto& kv) {
    // Compares whole components: the prefix p/records covers itself and p/records/notes but not
    // p/recordsx.
    auto [p, f] = std::mismatch(prefix.begin(), prefix.end(), kv.first.begin(), kv.first.end());
    // A trailing separator of the prefix leaves one empty component.
    return p == prefix.end() || (std::next(p) == prefix.end() && p->empty());
  });
}

// Answers in id order without a look at the disk; nullopt means the folder has no map at all.
std::optional<Listed> cached_items(ItemCache& cache, const fs::path& folder) {
  std::lock_guard lk(cache.m);
  auto it = cache.folders.find(folder);
  if (it == cache.folders.end()) return std::nullopt;
  Listed out;
  for (const auto& [id, e] : it->second)
    if (e.value) out.emplace_back(id, e.value);
  return out;
}

std::optional<std::pair<Value, FileStamp>> cached_value(ItemCache& cache, const fs::path& folder, std::string_view id) {
  std::lock_guard lk(cache.m);
  auto it = cache.folders.find(folder);
  if (it == cache.folders.end()) return std::nullopt;
  auto e = it->second.find(std::string(id));
  if (e == it->second.end() || !e->second.value) return std::nullopt;
  // good_stamp goes with the value; after a failed parse current_stamp() is that of a text the
  // value did not come from.
  return std::pair{e->second.value, e->second.good_stamp};
}

// Also answers for an entry without a value, where cached_value returns nullopt.
std::optional<std::string> cached_extension(ItemCache& cache, const fs::path& folder, std::string_view id) {
  std::lock_guard lk(cache.m);
  auto it = cache.folders.find(folder);
  if (it == cache.folders.end()) return std::nullopt;
  auto e = it->second.find(std::string(id));
  if (e == it->second.end()) return std::nullopt;
  return e->second.ext;
}

std::vector<std::string> cached_ids_with_extension(ItemCache& cache, const fs::path& folder, std::string_view ext) {
  std::lock_guard lk(cache.m);
  std::vector<std::string> out;
  auto it = cache.folders.find(folder);
  if (it == cache.folders.end()) return out;
  for (const auto& [id, e] : it->second)
    if (e.value && e.ext == ext) out.push_back(id);
  return out;
}

// With neither file present the ".md" path comes back, so a result does not prove that a file
// exists.
fs::path md_path(const fs::path& folder, std::string_view id) {
  fs::path md = file_of(folder, id, "md");
  if (present(md)) return md;
  fs::path mdx = file_of(folder, id, "mdx");
  if (present(mdx)) return mdx;
  return md;
}

void warn_left_out(const fs::path& path, const FileStamp& stamp, std::string_view reason) {
  auto& w = warned();
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lk(w.m);
    // Bounds the memory: a call that finds 1,025 keys empties the set, after which a version
    // already warned about can be logged once more.
    if (w.keys.size() > 1024) w.keys.clear();
    std::string key = path.string() + "|" + std::to_string(stamp.mtime_ns) + "|" + std::to_string(stamp.size);
    if (!w.keys.insert(std::move(key)).second) return;
    // Copied so that it runs after the lock is released; a sink that itself warns or sets a sink
    // does not deadlock on m.
    sink = w.sink;
  }
  const std::string message = path.string() + " is left out of the list: " + std::string(reason);
  if (sink)
    sink(message);
  else
    logs::warn("store", message);
}

// An empty function brings back the service log. A call that has already copied the old sink may
// still run it after this returns, so its captures must live long enough.
void set_warn_sink(std::function<void(std::string_view)> sink) {
  auto& w = warned();
  std::lock_guard lk(w.m);
  w.sink = std::move(sink);
}

}  // namespace rez::items
