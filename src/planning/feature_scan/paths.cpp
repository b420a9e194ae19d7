// The feature scan's text rules and folder walk.
#include "planning/feature_scan/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <array>
#include <mutex>
#include <span>
#include <unordered_map>

#include "base/filesys/regular_file.hpp"
#include "base/hash/hash.hpp"
#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"

namespace rez::features_scan {

namespace fs = std::filesystem;

namespace {

// These names are matched whole and tested against folders alone, so a plain file called "build"
// is still found.
constexpr std::array<std::string_view, 6> SKIPPED_PATHS = {"node_modules", "target", "dist", "build", "coverage", "vendor"};

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives an empty list. Callers
// lean on this when they read front() of a piece without a test. The pieces are views into the
// text, which must outlive them.
std::vector<std::string_view> segments_paths(std::string_view text, char sep = '/') {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t at = text.find(sep, start);
    const std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// As segments_paths, but any character of `seps` cuts. The end of the text counts as one more
// separator, which is why i runs up to text.size() and the last piece needs no step after the
// loop.
std::vector<std::string_view> split_any_paths(std::string_view text, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || seps.find(text[i]) != std::string_view::npos) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The first character upper-cased (full mapping), the rest unchanged.
std::string capitalise_paths(std::string_view word) {
  if (word.empty()) return {};
  const text::Decoded d = text::decode_step(word);
  // A decode that reports no length still takes one byte, so the split below stays within the
  // word, which is not empty here.
  const std::size_t len = d.len == 0 ? 1 : d.len;
  return text::to_upper(word.substr(0, len)) + std::string(word.substr(len));
}

// True for "*", "$id", ":id" and "[id]", so both the file-name spelling of a parameter and the
// spelling route_to_path writes count. The segment must not be empty, as front() is read.
bool is_param_paths(std::string_view seg) {
  return seg == "*" || seg.front() == '$' || seg.front() == ':' || seg.front() == '[';
}

bool is_ident_char_paths(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

std::string_view skip_space_paths(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return t.substr(i);
}

// What a scan saw of a folder or a file, kept with the stamp it had then:
// device, inode, kind, size and the change and modification times. The
// change time moves with every change of the entry (a folder's with every
// name added, removed or renamed in it) and cannot be set back, so an equal
// stamp means an equal listing or text. A stamp taken within SETTLE_NS_PATHS
// of its last change is not kept: a change later in the same tick of the
// file system's clock could leave the stamp as it was.
struct StampPaths {
  dev_t dev = 0;
  ino_t ino = 0;
  // The full st_mode is kept, so a change of permissions makes the stamp differ as well as a
  // change of kind.
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const StampPaths&) const = default;
};

// A tenth of a second in nanoseconds, the unit of the stamp's times.
constexpr std::int64_t SETTLE_NS_PATHS = 100'000'000;
// The limits in order: remembered folders, total bytes of remembered texts (64 MiB), and bytes of
// one remembered text (256 KiB). Reaching either of the first two empties that whole map, which
// costs later scans a fresh listing or read but no wrong answer.
constexpr std::size_t MEMO_FOLDERS_PATHS = 50'000;
constexpr std::size_t MEMO_TEXT_BYTES_PATHS = 64u << 20;
constexpr std::size_t MEMO_TEXT_ONE_PATHS = 256u << 10;

StampPaths stamp_paths(const struct stat& st) {
  return StampPaths{st.st_dev,
                    st.st_ino,
                    st.st_mode,
                    st.st_size,
                    std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The later of the two times decides. An entry changed 40 ms ago is not settled, one changed 200
// ms ago is. A modification time set in the future keeps an entry unsettled until the clock has
// passed it, so it is listed or read anew on each scan.
bool settled_paths(const StampPaths& s) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return std::max(s.mtime_ns, s.ctime_ns) + SETTLE_NS_PATHS < now_ns;
}

struct ItemPaths {
  std::string name;
  unsigned char type;  // DT_DIR, DT_REG or DT_LNK (anything else)
};

struct FolderMemoPaths {
  StampPaths stamp;
  std::vector<ItemPaths> items;
};

struct TextMemoPaths {
  StampPaths stamp;
  std::string text;
};

// Shared by every scan of the process (the scans of several projects run at
// once): each look takes the lock only for its own entry.
struct MemoPaths {
  std::mutex mu;
  std::unordered_map<std::string, FolderMemoPaths> folders;
  std::unordered_map<std::string, TextMemoPaths> texts;
  // The sum of the sizes in `texts`. It must change together with the map under `mu`, or the limit
  // on remembered bytes drifts from what is held.
  std::size_t text_bytes = 0;
};

MemoPaths& memo_paths() {
  static MemoPaths* m = new MemoPaths;  // never destroyed: a scan may outlive the statics
  return *m;
}

// The listing of an open folder into `items`, in name order, through the
// buffer the walk shares; an entry the listing gives no type for is looked
// at once (never through a link).
void read_listing_paths(int fd, std::vector<ItemPaths>& items, std::vector<char>& buffer) {
  items.clear();
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      // Records differ in length, so d_reclen leads to the next one. The step is taken before the
      // checks below, since each `continue` would otherwise read the same record for ever.
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat one {};
        // An entry that vanished between the listing and this look is left out.
        if (::fstatat(fd, e->d_name, &one, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Whatever is neither folder nor plain file is filed as DT_LNK, and the walks pass over
        // that type.
        type = S_ISDIR(one.st_mode) ? DT_DIR : S_ISREG(one.st_mode) ? DT_REG : DT_LNK;
      }
      items.push_back(ItemPaths{std::string(name), type});
    }
  }
  // The kernel lists names in no promised order. Sorting them by bytes keeps the walk's output,
  // and the hash that StampWalkPaths builds, the same from one run to the next.
  std::sort(items.begin(), items.end(), [](const ItemPaths& a, const ItemPaths& b) { return a.name < b.name; });
}

// The folder's entries as the memo holds them while its stamp holds.
bool remembered_listing_paths(const std::string& folder, const StampPaths& stamp, std::vector<ItemPaths>& items) {
  MemoPaths& memo = memo_paths();
  std::lock_guard lock(memo.mu);
  auto it = memo.folders.find(folder);
  // An entry with an outdated stamp is not erased here; the listing that follows a miss replaces
  // it when its own stamp has settled.
  if (it == memo.folders.end() || !(it->second.stamp == stamp)) return false;
  // Copied while the lock is held, as another thread may clear or replace the entry right
  // afterwards.
  items = it->second.items;
  return true;
}

// A listing kept for the next look, when its stamp had settled.
void remember_listing_paths(const std::string& folder, const StampPaths& stamp, const std::vector<ItemPaths>& items) {
  if (!settled_paths(stamp)) return;
  MemoPaths& memo = memo_paths();
  std::lock_guard lock(memo.mu);
  if (memo.folders.size() >= MEMO_FOLDERS_PATHS) memo.folders.clear();
  memo.folders.insert_or_assign(folder, FolderMemoPaths{stamp, items});
}

// A folder's entries in name order, from the memo while its stamp holds,
// else from the kernel's listing into the buffer the walk shares; false
// when it is not a folder (a link to one is not: `top` alone may be one)
// or cannot be read.
bool list_folder_paths(const std::string& folder, bool top, std::vector<ItemPaths>& items, std::vector<char>& buffer) {
  struct stat st {};
  // stat follows a link and lstat does not, which is how the top folder may be a link while a
  // linked folder further down is refused.
  if ((top ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (remembered_listing_paths(folder, stamp_paths(st), items)) return true;
  // The name may have come to mean something else since the look above, so the flags refuse a
  // non-folder and, below the top, a link at the moment of opening.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The stamp before the listing: a change while it is read moves the
  // stamp past this one, so the next scan lists the folder again.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return false;
  read_listing_paths(fd, items, buffer);
  remember_listing_paths(folder, stamp_paths(opened), items);
  return true;
}

bool skipped_folder_paths(std::string_view name) {
  return name.starts_with('.') || std::find(SKIPPED_PATHS.begin(), SKIPPED_PATHS.end(), name) != SKIPPED_PATHS.end();
}

// The folder's entries in name order, each sub-folder walked in turn; the
// entry's type comes from the listing (one look of its own only where the
// file system gives none), and a link is never followed.
void walk_at(const std::string& folder, bool top, std::size_t depth, std::vector<fs::path>& out, std::vector<char>& buffer) {
  std::vector<ItemPaths> items;
  if (!list_folder_paths(folder, top, items, buffer)) return;
  // One string serves all entries: it is cut back to `base` and the next name is appended, which
  // spares building a new path for each.
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  const std::size_t base = path.size();
  for (const ItemPaths& item : items) {
    path.resize(base);
    path += item.name;
    if (item.type == DT_DIR) {
      // The depth counts the folder itself, so at depth 1 its files are listed and its sub-folders
      // are not entered. The cap stops further descent only; the files of a folder already listed
      // are still added, so `out` can end up longer than WALK_CAP, which shows that the cap was
      // passed.
      if (skipped_folder_paths(item.name) || depth <= 1 || out.size() > WALK_CAP) continue;
      walk_at(path, false, depth - 1, out, buffer);
    } else if (item.type == DT_REG) {
      out.emplace_back(path);
    }
  }
}

// The stamps of what walk_at sees, mixed into a hasher, a link never
// followed. A folder's files are looked at by their paths, except in a
// folder of many, which is opened so that each is looked up from it alone.
struct StampWalkPaths {
  hash::Hasher& into;
  // Set by the caller before the first mix. One time serves the whole walk, and left at 0 it would
  // make everything count as unsettled.
  std::int64_t now_ns = 0;
  // Counts plain files met by this walker, not folders.
  std::size_t found = 0;
  // Goes from true to false and not back: one entry changed too recently is enough to make the
  // whole hash unfit for a later comparison.
  bool settled = true;
  std::vector<char> buffer;
  static constexpr std::size_t MANY_FILES = 16;

  // A folder still to be walked, and how deep below it.
  struct Pending {
    std::string folder;
    std::size_t depth;
  };

  // Field order and widths are part of the hash, so altering either makes every earlier hash
  // differ. A folder is mixed in under its full path and a file under its bare name, which
  // suffices because the file follows its folder.
  void mix(const StampPaths& s, std::string_view name) {
    into.write_str(name);
    into.write_u64(std::uint64_t(s.dev));
    into.write_u64(std::uint64_t(s.ino));
    into.write_u32(std::uint32_t(s.mode));
    into.write_i64(std::int64_t(s.size));
    into.write_i64(s.mtime_ns);
    into.write_i64(s.ctime_ns);
    // The reverse of settled_paths, measured against the walk's one time instead of asking the
    // clock for each entry.
    if (std::max(s.mtime_ns, s.ctime_ns) + SETTLE_NS_PATHS >= now_ns) settled = false;
  }

  // The folder and its files; its sub-folders walked in turn, or left in
  // `later` when that is given.
  void walk(const std::string& folder, bool top, std::size_t depth, std::span<const std::string_view> skip,
            std::vector<Pending>* later = nullptr) {
    struct stat st {};
    if ((top ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode)) {
      // A missing folder leaves a mark of its own, so its later appearance changes the hash.
      into.write_str("-");
      return;
    }
    const StampPaths stamp = stamp_paths(st);
    mix(stamp, folder);
    struct Closer {
      int fd = -1;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } open_folder;
    // Opens the folder on first need and hands back the same descriptor afterwards. A folder with
    // a remembered listing and few files is not opened at all, which saves calls on a repeated
    // scan.
    auto opened = [&] {
      if (open_folder.fd < 0)
        open_folder.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
      return open_folder.fd;
    };
    std::vector<ItemPaths> items;
    if (!remembered_listing_paths(folder, stamp, items)) {
      // Listed from the folder as it was stamped; one changed since moves
      // its stamp, so the next look lists it again.
      struct stat now {};
      // The stamp is already in the hash, so the listing must belong to that same state. If the
      // folder was changed or swapped since the look above, or cannot be opened, the walk gives up
      // on it and marks the result unsettled.
      if (opened() < 0 || ::fstat(open_folder.fd, &now) != 0 || !(stamp_paths(now) == stamp)) {
        settled = false;
        into.write_str("?");
        return;
      }
      // Grows on the first use only; after that the walker keeps the same 32 KiB for its other
      // folders.
      buffer.resize(32 * 1024);
      read_listing_paths(open_folder.fd, items, buffer);
      remember_listing_paths(folder, stamp, items);
    }
    const std::size_t files = std::count_if(items.begin(), items.end(), [](const ItemPaths& i) { return i.type == DT_REG; });
    // The result is not tested: if opening fails, the descriptor stays below 0 and the loop falls
    // back to looking up each file by its path.
    if (files >= MANY_FILES) opened();
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    const std::size_t base = path.size();
    for (const ItemPaths& item : items) {
      // `skip` holds names directly inside the top folder, files and folders alike. The walks
      // below it are given an empty list.
      if (top && std::find(skip.begin(), skip.end(), item.name) != skip.end()) continue;
      if (item.type == DT_DIR) {
        // The same conditions as in walk_at, so that the hash covers the folders the file walk
        // would enter. The two must be changed together.
        if (skipped_folder_paths(item.name) || depth <= 1 || found > WALK_CAP) continue;
        path.resize(base);
        path += item.name;
        // The depth is lowered here already, so whoever walks the pending folder passes it on
        // unchanged.
        if (later) later->push_back(Pending{path, depth - 1});
        else walk(path, false, depth - 1, {});
      } else if (item.type == DT_REG) {
        ++found;
        struct stat one {};
        int got;
        if (open_folder.fd >= 0) {
          got = ::fstatat(open_folder.fd, item.name.c_str(), &one, AT_SYMLINK_NOFOLLOW);
        } else {
          path.resize(base);
          path += item.name;
          got = ::lstat(path.c_str(), &one);
        }
        // A file that went away after the listing is marked as absent, which still makes the hash
        // differ from one taken while it was there.
        if (got != 0) into.write_str("-");
        else mix(stamp_paths(one), item.name);
      }
    }
  }
};

std::int64_t now_ns_paths() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void walk_paths(const fs::path& folder, std::size_t depth, std::vector<fs::path>& out) {
  // `out` may already hold files from earlier folders; they count towards the cap, so one list can
  // gather several walks under a single limit.
  if (depth == 0 || out.size() > WALK_CAP) return;
  std::vector<char> buffer(32 * 1024);
  walk_at(folder.native(), true, depth, out, buffer);
}

}  // namespace

void walk_files(const fs::path& folder, std::size_t depth, std::vector<fs::path>& out) { walk_paths(folder, depth, out); }

// Returns true only when the hash can stand for the tree later: nothing in it changed too recently
// and the cap was not passed. The hasher is fed in either case, so the caller must look at the
// result before keeping the hash.
bool walk_stamps(const fs::path& folder, std::size_t depth, hash::Hasher& into, std::span<const std::string_view> skip) {
  // The top levels one after another, until there are enough folders to
  // share out; then each of those walked whole on the batch's threads, and
  // their hashes mixed in in the order the folders were met.
  constexpr std::size_t SHARED_OUT = 64;
  StampWalkPaths w{into};
  w.now_ns = now_ns_paths();
  std::vector<StampWalkPaths::Pending> level;
  if (depth > 0) w.walk(folder.native(), true, depth, skip, &level);
  // Each round walks one level and gathers the next. With 10 sub-folders at the top, each holding
  // 8 more, the 10 are walked here and the 80 below them are shared out. A small tree empties
  // `level` first and needs no threads.
  while (!level.empty() && level.size() < SHARED_OUT) {
    std::vector<StampWalkPaths::Pending> next;
    for (const auto& p : level) w.walk(p.folder, false, p.depth, {}, &next);
    level = std::move(next);
  }
  struct Part {
    std::uint64_t hash = 0;
    std::size_t found = 0;
    bool settled = true;
  };
  std::vector<Part> parts(level.size());
  // Each index has its own hasher, walker and buffer and writes only its own element of `parts`,
  // so these need no lock. What the threads do share is the memo, which has its mutex.
  parallel::for_each_index(level.size(), [&](std::size_t i) {
    hash::Hasher h;
    StampWalkPaths part{h};
    // The same time for all parts, so that an entry is not judged by when its thread happened to
    // start.
    part.now_ns = w.now_ns;
    part.walk(level[i].folder, false, level[i].depth, {});
    parts[i] = Part{h.finish(), part.found, part.settled};
  });
  // Mixed in by index and not by which thread finished first; otherwise an unchanged tree could
  // give a different hash on each run.
  for (const Part& p : parts) {
    into.write_u64(p.hash);
    w.found += p.found;
    w.settled = w.settled && p.settled;
  }
  into.write_usize(w.found);
  // Each part counts its files from 0 and tests the cap against its own count, so only this sum
  // shows whether the tree as a whole went over it.
  return w.settled && w.found <= WALK_CAP;
}

// The stamp of one entry, not of what lies under it; for a link it is that of the link itself. The
// result says whether the stamp had settled, and absence counts as settled.
bool path_stamp(const fs::path& path, hash::Hasher& into) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    into.write_str("-");
    return true;
  }
  StampWalkPaths w{into};
  w.now_ns = now_ns_paths();
  w.mix(stamp_paths(st), path.native());
  return w.settled;
}

// An empty string stands for an empty file and equally for one that is missing, a link, unreadable
// or larger than `cap`; callers cannot tell these apart.
std::string read_scanned_text(const fs::path& file, std::size_t cap) {
  struct stat st {};
  // The cap is tested before the memo is asked, so a text remembered under a larger cap is not
  // handed to a caller with a smaller one.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > cap) return {};
  MemoPaths& memo = memo_paths();
  {
    // The lock covers just the lookup and the copy. It is released before the file is read, so a
    // slow disk does not hold up the other scans.
    std::lock_guard lock(memo.mu);
    if (auto it = memo.texts.find(file.native()); it != memo.texts.end() && it->second.stamp == stamp_paths(st))
      return it->second.text;
  }
  // Opened once, never through a link and never blocking on what is not a
  // plain file; the stamp kept is the one of the file that was read.
  auto f = filesys::RegularFile::open(file, /*no_links=*/true);
  // Tested again, as the file may have grown or been replaced since the first look.
  if (!f || f->size() > cap) return {};
  struct stat opened {};
  // Taken before the read: a write during it moves the file's stamp past this one, so the
  // remembered text no longer matches at the next look.
  if (::fstat(f->fd(), &opened) != 0) return {};
  auto text = f->read_at(0, f->size());
  if (!text) return {};
  const StampPaths stamp = stamp_paths(opened);
  // Kept only if it is small enough, as long as the stamp says, and settled. The length test turns
  // away a text whose file changed size between opening and stamping.
  if (text->size() <= MEMO_TEXT_ONE_PATHS && std::uint64_t(opened.st_size) == text->size() && settled_paths(stamp)) {
    std::lock_guard lock(memo.mu);
    if (memo.text_bytes + text->size() > MEMO_TEXT_BYTES_PATHS) {
      memo.texts.clear();
      memo.text_bytes = 0;
    }
    // For a new path this creates an empty entry, so the subtraction below takes off 0. For a
    // known one it takes off the old length: with 100 bytes held, replacing a text of 30 by one of
    // 50 gives 120. The count must be updated before the entry is overwritten.
    TextMemoPaths& kept = memo.texts[file.native()];
    memo.text_bytes = memo.text_bytes - kept.text.size() + text->size();
    kept = TextMemoPaths{stamp, *text};
  }
  return std::move(*text);
}

std::vector<fs::path> files_named(const fs::path& folder, std::string_view name) {
  std::vector<fs::path> all, out;
  // Depth 5 covers the folder's own files and those up to four folders below it.
  walk_files(folder, 5, all);
  for (auto& p : all)
    if (p.filename() == name) out.push_back(std::move(p));
  return out;
}

std::string route_to_path(std::string_view route) {
  std::string out;
  for (std::string_view seg : segments_paths(route)) {
    out += '/';
    if (seg == "$") {
      out += '*';
    } else if (seg.size() > 1 && seg.front() == '$') {
      out += ':';
      out += seg.substr(1);
    } else if (seg.front() == '[' && seg.back() == ']') {
      std::string_view inner = seg;
      while (!inner.empty() && inner.front() == '[') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == ']') inner.remove_suffix(1);
      if (inner.starts_with("...")) {
        out += '*';
      } else {
        out += ':';
        out += inner;
      }
    } else {
      out += seg;
    }
  }
  // No segments at all means the root.
  return out.empty() ? "/" : out;
}

std::string join_route(std::string_view parent, std::string_view child) {
  // A child that starts with "/" is absolute and the parent is ignored. Otherwise "/admin" and
  // "users" give "/admin/users", and an empty child gives the parent's own path.
  if (!child.empty() && child.front() == '/') return route_to_path(child);
  return route_to_path(std::string(parent) + "/" + std::string(child));
}

// Turns a page file into the route it serves: "blog/post.tsx" gives "blog/post", "blog/index.tsx"
// gives "blog", and "index.tsx" gives an empty string, which route_to_path makes "/".
std::string strip_extension_index(std::string_view path) {
  std::string stem(path);
  if (const std::size_t dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  if (stem == "index") return {};
  if (stem.ends_with("/index")) stem.resize(stem.size() - 6);
  return stem;
}

// One segment with a leading underscore, folder or file, means the file is no page. Otherwise
// "docs/[slug].md" loses its extension and becomes "/docs/:slug".
std::optional<std::string> route_from_file(std::string_view path) {
  for (std::string_view seg : segments_paths(path))
    if (seg.front() == '_') return std::nullopt;
  return route_to_path(strip_extension_index(path));
}

// Folders in round brackets group pages without showing in the address, so "(shop)/cart/[id]"
// gives "/cart/:id". A segment starting with "@" or "_" means the folder has no address of its
// own.
std::optional<std::string> next_segment_route(std::string_view folder) {
  std::string joined;
  for (std::string_view seg : segments_paths(folder)) {
    if (seg.front() == '@' || seg.front() == '_') return std::nullopt;
    if (seg.front() == '(' && seg.back() == ')') continue;
    joined += '/';
    joined += seg;
  }
  return route_to_path(joined);
}

std::optional<std::string> astro_page_route(std::string_view path) { return route_from_file(path); }

// Takes the last folder's name without its marks, so "app/(marketing)" gives "Marketing". When
// nothing nameable is left, route_title answers "Home", which is replaced by "Layout".
std::string layout_title(std::string_view folder) {
  const auto segs = segments_paths(folder);
  std::string_view last = segs.empty() ? folder : segs.back();
  while (!last.empty() && last.front() == '_') last.remove_prefix(1);
  while (!last.empty() && last.front() == '(') last.remove_prefix(1);
  while (!last.empty() && last.back() == ')') last.remove_suffix(1);
  std::string title = route_title("/" + std::string(last));
  return title == "Home" ? "Layout" : title;
}

std::optional<std::string> route_role(std::string_view route) {
  const auto segs = segments_paths(route);
  if (segs.empty()) return "home";
  if (segs.size() == 1 && segs[0] == "*") return "not-found";
  if (segs.back() == "not-found" || segs.back() == "__404" || segs.back() == "404") return "not-found";
  return std::nullopt;
}

namespace {
// The non-empty '/'-separated pieces of a text, one at a time.
struct SegmentWalk {
  std::string_view rest;
  bool next(std::string_view& piece) {
    while (!rest.empty()) {
      const std::size_t at = rest.find('/');
      piece = rest.substr(0, at);
      rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
      if (!piece.empty()) return true;
    }
    return false;
  }
};
}  // namespace

// True when `candidate` is a strict ancestor, compared by whole segments: "/users" is one of
// "/users/:id", but "/user" is not one of "/users". A route is not its own ancestor, as one
// segment must be left over, and "/" is none either, as at least one must be shared.
bool is_route_ancestor(std::string_view route, std::string_view candidate) {
  SegmentWalk r{route}, c{candidate};
  std::string_view a, b;
  std::size_t shared = 0;
  while (c.next(b)) {
    if (!r.next(a) || a != b) return false;
    ++shared;
  }
  return shared > 0 && r.next(a);
}

std::string route_title(std::string_view route) {
  const auto segs = segments_paths(route);
  std::size_t i = segs.size();
  while (i > 0 && is_param_paths(segs[i - 1])) --i;
  if (i == 0) return "Home";
  std::string words;
  for (std::string_view w : split_any_paths(segs[i - 1], "-_.")) {
    if (!words.empty()) words += ' ';
    words += capitalise_paths(w);
  }
  if (i == segs.size()) return words;
  // With parameters cut off, the page shows one item of a list, so a plural "s" goes: "/users/:id"
  // gives "User detail". At least three characters must remain, so "/bus/:id" stays "Bus detail".
  if (words.ends_with('s') && words.size() - 1 >= 3) words.pop_back();
  return words + " detail";
}

// Letters and digits of any script are kept in lower case, and each run of other characters
// becomes one "-": "Sign in / up" gives "sign-in-up". Invalid bytes count as separators, and a
// text without letters or digits gives an empty slug.
std::string slugify(std::string_view input) {
  std::string out;
  std::string_view rest = text::trim(input);
  while (!rest.empty()) {
    const text::Decoded d = text::decode_step(rest);
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (d.valid && (text::is_alphabetic(d.cp) || text::is_numeric(d.cp))) {
      out += text::to_lower(rest.substr(0, len));
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    rest.remove_prefix(len);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Only the first word is capitalised, unlike in route_title: "user_profile-card" gives "User
// profile card".
std::string humanize(std::string_view name) {
  std::string joined;
  for (std::string_view w : split_any_paths(name, "_-.")) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return capitalise_paths(joined);
}

// Gives the text between the quotes and whatever follows them, so a caller can go on parsing from
// the second part. The literal must come first, after optional white space, and ends at the next
// quote of the kind that opened it.
std::optional<std::pair<std::string, std::string>> string_literal(std::string_view input) {
  const std::string_view t = skip_space_paths(input);
  if (t.empty() || (t[0] != '"' && t[0] != '\'' && t[0] != '`')) return std::nullopt;
  const std::size_t close = t.find(t[0], 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(t.substr(1, close - 1)), std::string(t.substr(close + 1))};
}

// Splits "foo(bar)" into "foo" and "(bar)". A leading digit is accepted, so this is looser than
// the language's own rule.
std::optional<std::pair<std::string, std::string>> identifier(std::string_view input) {
  const std::string_view t = skip_space_paths(input);
  std::size_t n = 0;
  while (n < t.size() && is_ident_char_paths(t[n])) ++n;
  if (n == 0) return std::nullopt;
  return std::pair{std::string(t.substr(0, n)), std::string(t.substr(n))};
}

// Each kind of quote is handled in a pass of its own. Cutting at the quotes leaves the quoted
// texts at the odd positions: a 'x' b 'y gives four pieces, of which "x" is taken and "y" is not,
// because the last piece has no closing quote.
std::set<std::string> quoted_identifiers(std::string_view input) {
  std::set<std::string> out;
  for (char q : {'"', '\''}) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
      const std::size_t at = input.find(q, start);
      pieces.push_back(input.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
      const std::string_view inside = pieces[i];
      if (!inside.empty() && inside.size() <= 64 &&
          std::all_of(inside.begin(), inside.end(), [](char c) { return c != '$' && is_ident_char_paths(c); }))
        out.emplace(inside);
    }
  }
  return out;
}

// A text scan, not a parser: each piece runs from one "import " to the next, and the 7 is that
// word's length. From import { A as B, type C } from "./x" come the specifier "./x" and the names
// A and C.
std::vector<Import> parse_imports(std::string_view source) {
  std::vector<Import> out;
  std::vector<std::string_view> pieces;
  std::size_t at = source.find("import ");
  while (at != std::string_view::npos) {
    const std::size_t next = source.find("import ", at + 7);
    pieces.push_back(source.substr(at + 7, next == std::string_view::npos ? std::string_view::npos : next - at - 7));
    at = next;
  }
  for (std::string_view piece : pieces) {
    const std::size_t from = piece.find(" from ");
    if (from == std::string_view::npos) continue;
    std::string_view spec = skip_space_paths(piece.substr(from + 6));
    if (spec.empty() || (spec[0] != '"' && spec[0] != '\'')) continue;
    spec.remove_prefix(1);
    const std::size_t end = spec.find_first_of("\"'");
    Import imp;
    imp.specifier = std::string(spec.substr(0, end));
    std::string_view clause = text::trim(piece.substr(0, from));
    if (clause.starts_with("type ")) clause.remove_prefix(5);
    for (std::string_view part : split_any_paths(clause, ",{}")) {
      // The name before " as " is kept, the one the other module exports. For "* as ns" that
      // leaves "*", which fails the identifier test, so the import is recorded without names.
      if (const std::size_t as = part.find(" as "); as != std::string_view::npos) part = part.substr(0, as);
      part = text::trim(part);
      if (part.starts_with("type ")) part = text::trim(part.substr(5));
      if (!part.empty() && std::all_of(part.begin(), part.end(), is_ident_char_paths)) imp.names.emplace_back(part);
    }
    out.push_back(std::move(imp));
  }
  return out;
}

namespace {
// The probes of the ImportProbes living on this thread (full path -> plain
// file), and how many live.
thread_local std::unordered_map<std::string, bool> probes_paths;
// What an import's joined path (without its suffix) resolved to, by the
// folder and that path: many pages name the same module.
thread_local std::unordered_map<std::string, std::optional<std::string>> resolved_paths;
// A count and not a flag, so ImportProbes may be nested: the memos last until the outermost one
// ends.
thread_local int probes_live_paths = 0;

// A negative answer is remembered too. While an ImportProbes lives, a file created after its path
// was first probed therefore stays unseen on this thread.
bool plain_file_paths(const fs::path& full) {
  const bool remember = probes_live_paths > 0;
  if (remember)
    if (auto it = probes_paths.find(full.native()); it != probes_paths.end()) return it->second;
  std::error_code ec;
  // A link is never followed out of the repository: only plain files count.
  const fs::file_status st = fs::symlink_status(full, ec);
  const bool plain = !ec && fs::is_regular_file(st);
  if (remember) probes_paths.emplace(full.native(), plain);
  return plain;
}
}  // namespace

ImportProbes::ImportProbes() { ++probes_live_paths; }

// The count belongs to the thread, so an ImportProbes must end on the thread that made it. The
// last one to go empties both memos, and the next scan looks at the disk afresh.
ImportProbes::~ImportProbes() {
  if (--probes_live_paths == 0) {
    probes_paths.clear();
    resolved_paths.clear();
  }
}

// Paths are relative to `folder`. From "src/pages/home.tsx", "../ui/Button" starts at src/pages,
// steps back to src and gives "src/ui/Button", to which the suffixes are then added. Specifiers
// with neither a relative nor an alias prefix name packages and are not resolved.
std::optional<std::string> resolve_import(const fs::path& folder, std::string_view importing, std::string_view specifier) {
  if (specifier.size() < 2) return std::nullopt;
  std::vector<std::string> base;
  const auto importing_segs = segments_paths(importing);
  std::string_view rest;
  if (specifier.starts_with("./") || specifier.starts_with("../")) {
    for (std::size_t i = 0; i + 1 < importing_segs.size(); ++i) base.emplace_back(importing_segs[i]);
    rest = specifier;
  } else if (specifier.starts_with("@/") || specifier.starts_with("~/")) {
    // The list's size means "not found". The search runs backwards to take the "src" nearest to
    // the importing file, so in "apps/web/src/pages/a.tsx" the alias stands for "apps/web/src".
    // The last segment is the file itself and is left out.
    std::size_t src = importing_segs.size();
    for (std::size_t i = importing_segs.size(); i-- > 0;)
      if (i + 1 < importing_segs.size() && importing_segs[i] == "src") {
        src = i;
        break;
      }
    if (src == importing_segs.size())
      base = {"src"};
    else
      for (std::size_t i = 0; i <= src; ++i) base.emplace_back(importing_segs[i]);
    rest = specifier.substr(2);
  } else {
    return std::nullopt;
  }
  for (std::string_view seg : segments_paths(rest)) {
    if (seg == ".") continue;
    if (seg == "..") {
      // A path that climbs above the folder is refused.
      if (base.empty()) return std::nullopt;
      base.pop_back();
      continue;
    }
    base.emplace_back(seg);
  }
  std::string joined;
  for (const auto& s : base) {
    if (!joined.empty()) joined += '/';
    joined += s;
  }
  // The order decides when several files fit: the name as written comes first, then "Button.tsx"
  // before "Button/index.tsx".
  static constexpr std::array<std::string_view, 13> SUFFIXES = {"",       ".tsx",   ".ts",         ".jsx",        ".js",
                                                                ".mjs",   ".astro", ".vue",        ".svelte",     "/index.tsx",
                                                                "/index.ts", "/index.jsx", "/index.js"};
  std::string memo_key;
  if (probes_live_paths > 0) {
    memo_key = folder.native();
    // A folder's path cannot hold a zero byte, so the first one marks where the folder ends and
    // two different pairs cannot run together into one key.
    memo_key += '\0';
    memo_key += joined;
    if (auto it = resolved_paths.find(memo_key); it != resolved_paths.end()) return it->second;
  }
  std::optional<std::string> found;
  for (std::string_view suffix : SUFFIXES) {
    std::string candidate = joined + std::string(suffix);
    if (plain_file_paths(folder / candidate)) {
      found = std::move(candidate);
      break;
    }
  }
  // Failures are remembered as well, which saves a module that is not there from being tried under
  // all the suffixes for each page that names it.
  if (probes_live_paths > 0) resolved_paths.emplace(std::move(memo_key), found);
  return found;
}

}  // namespace rez::features_scan

namespace rez::features_scan {

std::vector<std::string_view> pieces_of(std::string_view text, char sep) { return segments_paths(text, sep); }

// Gives what follows `dir`, at the start of the path or after a "/": with "src/pages/", both
// "src/pages/a.tsx" and "apps/web/src/pages/a.tsx" give "a.tsx". The added slash keeps
// "mysrc/pages/" from matching.
std::optional<std::string> after_dir(std::string_view path, std::string_view dir) {
  if (path.starts_with(dir)) return std::string(path.substr(dir.size()));
  const std::string inner = "/" + std::string(dir);
  const auto at = path.find(inner);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(at + inner.size()));
}

// For element: <Home /> this reads "Home" after the first "<" that follows the word and returns
// what `imports` holds for it. A component that is not among the imports gives nothing.
std::optional<std::string> element_component(std::string_view text, const std::map<std::string, std::string>& imports) {
  const auto at = text.find("element");
  if (at == std::string_view::npos) return std::nullopt;
  const auto open = text.find('<', at);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t end = open + 1;
  while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
  const auto it = imports.find(std::string(text.substr(open + 1, end - open - 1)));
  if (it == imports.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> existing_file(const std::filesystem::path& root, std::string_view dir, std::string_view name) {
  std::string rel = std::string(dir) + "/" + std::string(name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(root / rel, ec)) return std::nullopt;
  return rel;
}

// The deepest ancestor wins: for "/admin/users/:id", "/admin/users" beats "/admin". Because
// is_route_ancestor refuses "/", a page with no other ancestor gets the fallback.
std::string enclosing_route_id(std::string_view path, const std::vector<std::string>& routes,
                               const std::vector<std::string>& groups, std::string_view group_base,
                               std::string_view fallback) {
  std::optional<std::string> best;
  std::size_t best_depth = 0;
  // The id is made only for a candidate that wins.
  auto consider = [&](const std::string& candidate, std::string_view prefix, std::string_view base) {
    if (!is_route_ancestor(path, candidate)) return;
    const std::size_t depth = segments_paths(candidate).size();
    // At equal depth the later candidate replaces the earlier one, and groups are considered after
    // routes, so a group beats a route of the same path.
    if (!best || depth >= best_depth) {
      best = std::string(prefix) + std::string(base) + candidate;
      best_depth = depth;
    }
  };
  for (const auto& r : routes) consider(r, "route:", "");
  for (const auto& g : groups) consider(g, "route-group:", group_base);
  return best ? *best : std::string(fallback);
}

std::optional<std::string> enclosing_app_route_id(std::string_view folder,
                                                  const std::map<std::string, AppFolder>& folders) {
  // Climbs one folder at a time, starting above the folder itself: "a/b/c" tries "a/b" and then
  // "a". The nearest one with a page or a layout answers, the page first when it has both.
  for (auto cut = folder.rfind('/'); cut != std::string_view::npos; cut = folder.rfind('/', cut - 1)) {
    const std::string_view up = folder.substr(0, cut);
    if (auto it = folders.find(std::string(up)); it != folders.end()) {
      if (it->second.page) return "route:" + next_segment_route(up).value_or("/");
      if (it->second.layout) return "route-layout:/" + std::string(up);
    }
    // With a slash at position 0, `cut - 1` would wrap round and the search would start again from
    // the end, without stopping.
    if (cut == 0) break;
  }
  return std::nullopt;
}

// Matches the key, a colon and exactly one space, then a quoted text: with the key "path", path:
// "/users" gives "/users". Only the first occurrence of the marker is tried.
std::optional<std::string> quoted_value(std::string_view text, std::string_view key) {
  const std::string marker = std::string(key) + ": ";
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t q = at + marker.size();
  if (q >= text.size() || (text[q] != '"' && text[q] != '\'')) return std::nullopt;
  const auto close = text.find(text[q], q + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(q + 1, close - q - 1));
}

std::string route_tree_path(const std::set<std::string>& known, const std::map<std::string, TreeRoute>& routes,
                            std::string_view name, bool by_id) {
  std::vector<std::string> parts;
  std::optional<std::string> at{std::string(name)};
  // Climbs from the route to its parents and collects their texts innermost first. The bound ends
  // the climb when parents refer to each other in a circle.
  for (int visited = 0; at && visited < 65; ++visited) {
    if (at->starts_with("rootRoute") || !known.contains(*at)) break;
    const auto it = routes.find(*at);
    if (it == routes.end()) break;
    const auto& r = it->second;
    // With `by_id` set, a route's id is preferred and its path is the stand-by.
    const std::optional<std::string>& text = by_id && r.id ? r.id : r.path;
    if (text) {
      std::string_view t = *text;
      while (!t.empty() && t.front() == '/') t.remove_prefix(1);
      while (!t.empty() && t.back() == '/') t.remove_suffix(1);
      parts.emplace_back(t);
    }
    at = r.parent;
  }
  std::string out;
  // Read backwards to put the outermost parent first: "$id" under "/users/" gives "/users/$id". A
  // route whose text is just "/" was trimmed to nothing and adds no segment.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (!it->empty()) out += "/" + *it;
  return out.empty() ? "/" : out;
}

std::string folder_text(const std::filesystem::path& base, std::string_view name) {
  // "." stands for the base itself; joining it would leave a trailing "/." in the text.
  if (name == ".") return text::lossy_utf8(base.string());
  return text::lossy_utf8((base / std::string(name)).string());
}

// Makes labels comparable: lower case, with each run of white space as one space and none at the
// ends, so "  Sign   In " gives "sign in".
std::string normalize_label(std::string_view input) {
  const std::string lower = text::to_lower(input);
  std::string out, word;
  std::string_view rest = lower;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (!rest.empty()) {
    const auto d = text::decode_step(rest);
    // Without a length there would be nothing to remove and the loop would not end.
    if (d.len == 0) break;
    if (text::is_whitespace(d.cp))
      flush();
    else
      word.append(rest.substr(0, d.len));
    rest.remove_prefix(d.len);
  }
  flush();
  return out;
}

}  // namespace rez::features_scan
