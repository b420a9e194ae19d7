// Brings one group of the record index up to date with its folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/clock/clock.hpp"
#include "base/text/text.hpp"
#include "store/atomic/atomic.hpp"
#include "store/index/index.hpp"
#include "store/text/names.hpp"
#include "store/watch/watch.hpp"
#include "base/fault/fault.hpp"

namespace rez::store::index {

using namespace rez::store::store_db;

DbStatus upsert_row(Conn& c, const std::string& group, const IndexRow& r, const FileStamp& stamp,
                    const std::string& hash);
DbStatus delete_by_id(Conn& c, const std::string& group, const std::string& id, bool items, bool quarantine);

namespace {

struct ItemStat {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::string hash;
  bool present = false;  // listed by this refresh
};
struct QStat {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  bool present = false;
};
using ItemMap = std::unordered_map<std::string, ItemStat>;
using QMap = std::unordered_map<std::string, QStat>;

struct Outcome {
  enum class Kind { SameContent, Parsed, Unreadable, Missing, ReadFailed, Busy };
  Kind kind = Kind::ReadFailed;
  std::string id;
  FileStamp stamp;
  IndexRow row;
  std::string hash;
  std::uint64_t line = 0;
  std::string message;
};

std::int64_t now_ns() {
  auto ms = rez::clock::now_unix_ms();
  return ms < 0 ? 0 : ms * 1'000'000;
}

bool ends_with(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return i;
    if (i + 1 >= n || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if (i + k >= n || p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    i += len;
  }
  return n;
}

// Calls work(from, to) over [0, n): on the calling thread when threads is 1,
// else over consecutive chunks of ceil(n / threads) items, one worker thread
// each, all joined before it returns.
template <class F>
void in_chunks(std::size_t n, std::size_t threads, F& work) {
  if (threads < 2) {
    work(std::size_t{0}, n);
    return;
  }
  std::size_t chunk = (n + threads - 1) / threads;
  std::vector<std::thread> workers;
  for (std::size_t from = 0; from < n; from += chunk) workers.emplace_back(std::ref(work), from, std::min(from + chunk, n));
  for (auto& w : workers) w.join();
}

fs::path file_of(const fs::path& folder, const std::string& id, const std::string& ext) {
  return folder / (id + "." + ext);
}

Outcome read_candidate(const ScannedFile& f, const fs::path& folder, const std::string& ext, const ItemMap& items,
                       const RowBuilder& builder, std::atomic<bool>& busy) {
  Outcome o;
  o.id = f.id;
  o.stamp = f.stamp;
  auto r = atomic::read_retry(file_of(folder, f.id, ext), busy);
  if (!r && ext == "md" && r.error() == std::errc::no_such_file_or_directory)
    r = atomic::read_retry(file_of(folder, f.id, "mdx"), busy);
  if (!r) {
    if (r.error() == std::errc::no_such_file_or_directory) o.kind = Outcome::Kind::Missing;
    else if (atomic::is_busy_error(r.error())) o.kind = Outcome::Kind::Busy;
    else o.kind = Outcome::Kind::ReadFailed;
    return o;
  }
  const std::string& text = *r;
  if (!rez::text::valid_utf8(text)) {
    auto bad = first_invalid_utf8(text);
    o.kind = Outcome::Kind::Unreadable;
    o.message = "the file is not valid UTF-8";
    o.line = 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + static_cast<long>(bad), '\n'));
    return o;
  }
  o.hash = content_hash(text);
  if (auto it = items.find(f.id); it != items.end() && it->second.hash == o.hash) {
    o.kind = Outcome::Kind::SameContent;
    return o;
  }
  auto built = builder(f.id, text);
  if (!built) {
    o.kind = Outcome::Kind::Unreadable;
    o.line = built.error().line;
    o.message = built.error().message;
    return o;
  }
  o.kind = Outcome::Kind::Parsed;
  o.row = std::move(*built);
  return o;
}

// What one refresh works from: the group, its folder and the ids asked for.
struct RefreshJob {
  const RecordIndex& idx;
  const std::string& group;
  const fs::path& folder;
  const std::string& ext;
  const std::optional<std::vector<std::string>>& ids;
  const RowBuilder& builder;
  std::size_t threads;
  bool force;
  std::int64_t now;
};

// The stored state of the group.
struct Stored {
  ItemMap items;
  QMap quarantined;
};

// What changed since the stored state: the files to read, and the stored
// rows and quarantine entries whose files are gone.
struct Changes {
  std::vector<ScannedFile> candidates;
  std::vector<std::string> vanished_rows, vanished_q;
};

// 1. The stored state: every row and quarantine entry of the group, or
// those of the ids asked for. The rows' content hashes are read only when
// some file is to be read again (read_hashes): an unchanged folder does not
// need them.
DbResult<Stored> read_stored(const RefreshJob& job) {
  Stored out;
  out.items.reserve(1024);
  const std::string& group = job.group;
  auto add_item = [&](Stmt& s, int off, std::string id) {
    out.items.insert_or_assign(std::move(id), ItemStat{s.int64(off), s.int64(off + 1), {}, false});
  };
  auto stored = read(job.idx.db(), [&](Conn& c) -> DbStatus {
    if (job.ids) {
      for (const auto& id : *job.ids) {
        if (auto st = each_row(c, "SELECT mtime_ns, size FROM items WHERE grp = ?1 AND id = ?2",
                               [&](Stmt& s) { s.bind(1, group).bind(2, id); }, [&](Stmt& s) { add_item(s, 0, id); });
            !st)
          return st;
        if (auto st = each_row(c, "SELECT mtime_ns, size FROM quarantine WHERE grp = ?1 AND id = ?2",
                               [&](Stmt& s) { s.bind(1, group).bind(2, id); },
                               [&](Stmt& s) { out.quarantined[id] = QStat{s.int64(0), s.int64(1), false}; });
            !st)
          return st;
      }
      return {};
    }
    if (auto st = each_row(c, "SELECT id, mtime_ns, size FROM items WHERE grp = ?1",
                           [&](Stmt& s) { s.bind(1, group); }, [&](Stmt& s) { add_item(s, 1, s.text(0)); });
        !st)
      return st;
    return each_row(c, "SELECT id, mtime_ns, size FROM quarantine WHERE grp = ?1", [&](Stmt& s) { s.bind(1, group); },
                    [&](Stmt& s) { out.quarantined[s.text(0)] = QStat{s.int64(1), s.int64(2), false}; });
  });
  if (!stored) return db_fail(stored.error());
  return out;
}

// The stored content hashes of the candidates that have a row, so a file
// whose text did not change is only restamped.
DbStatus read_hashes(const RefreshJob& job, const std::vector<ScannedFile>& candidates, ItemMap& items) {
  std::size_t known = 0;
  for (const auto& f : candidates) known += items.contains(f.id) ? 1 : 0;
  if (known == 0) return {};
  auto got = read(job.idx.db(), [&](Conn& c) -> DbStatus {
    // One statement per candidate while few change; the whole group's
    // hashes once many do.
    if (known <= 64) {
      for (const auto& f : candidates) {
        auto it = items.find(f.id);
        if (it == items.end()) continue;
        if (auto st = each_row(c, "SELECT hash FROM items WHERE grp = ?1 AND id = ?2",
                               [&](Stmt& s) { s.bind(1, job.group).bind(2, f.id); },
                               [&](Stmt& s) { it->second.hash = s.text(0); });
            !st)
          return st;
      }
      return {};
    }
    return each_row(c, "SELECT id, hash FROM items WHERE grp = ?1", [&](Stmt& s) { s.bind(1, job.group); },
                    [&](Stmt& s) {
                      if (auto it = items.find(s.text(0)); it != items.end()) it->second.hash = s.text(1);
                    });
  });
  if (!got) return db_fail(got.error());
  return {};
}

FileStamp stamp_of(const struct stat& sb) {
  return watch::stamp_of_stat(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, static_cast<std::uint64_t>(sb.st_size));
}

// 2a. The listing of the ids asked for: each looked up by name (".mdx" for
// a missing ".md"); one that cannot be looked up is listed without a stamp.
void list_named(const RefreshJob& job, RefreshReport& report) {
  for (const auto& id : *job.ids) {
    if (!store::is_valid_id(id)) continue;
    struct stat sb;
    int rc = ::lstat(file_of(job.folder, id, job.ext).c_str(), &sb);
    if (rc != 0 && errno == ENOENT && job.ext == "md") rc = ::lstat(file_of(job.folder, id, "mdx").c_str(), &sb);
    if (rc != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      report.files.push_back(ScannedFile{id, {}});
      continue;
    }
    if (!S_ISREG(sb.st_mode)) continue;  // a folder, link, pipe or device is no record
    report.files.push_back(ScannedFile{id, stamp_of(sb)});
  }
}

// One file of the folder's listing.
struct Listed {
  std::string name, id;
  bool is_mdx = false;
  bool ok = false;
  FileStamp stamp;
};

// The folder's record files by name: valid ids with the group's extension
// (".mdx" too for ".md"); folders and links are left out here, pipes and
// devices once they are looked up.
std::vector<Listed> listed_names(DIR* dir, const std::string& ext) {
  std::vector<Listed> entries;
  const std::string suffix = "." + ext;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !rez::text::valid_utf8(name)) continue;
    if (e->d_type == DT_DIR || e->d_type == DT_LNK) continue;
    Listed en;
    if (ends_with(name, suffix)) {
      en.id = std::string(name.substr(0, name.size() - suffix.size()));
    } else if (ext == "md" && ends_with(name, ".mdx")) {
      en.id = std::string(name.substr(0, name.size() - 4));
      en.is_mdx = true;
    } else {
      continue;
    }
    if (!store::is_valid_id(en.id)) continue;
    en.name = std::string(name);
    entries.push_back(std::move(en));
  }
  return entries;
}

// 2b. The whole folder's listing. Linux listings carry no times or sizes:
// each entry is looked up once, spread over the worker threads when the
// folder is large. An ".mdx" beside an ".md" of the same id is a duplicate.
DbStatus list_folder(const RefreshJob& job, RefreshReport& report) {
  DIR* dir = ::opendir(job.folder.c_str());
  if (!dir) {
    // Only a folder that is not there holds nothing; one that cannot be
    // listed is the failure, named by its path.
    if (errno != ENOENT)
      return db_fail(StoreDbError::io("read " + job.folder.string() + ": " +
                                      std::error_code(errno, std::generic_category()).message()));
    return {};
  }
  std::vector<Listed> entries = listed_names(dir, job.ext);
  const int dfd = ::dirfd(dir);
  auto stat_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      struct stat sb;
      auto& en = entries[i];
      if (::fstatat(dfd, en.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(sb.st_mode)) continue;  // a folder, link, pipe or device is no record
      en.stamp = stamp_of(sb);
      en.ok = true;
    }
  };
  in_chunks(entries.size(), job.threads >= 2 && entries.size() >= 1024 ? job.threads : 1, stat_range);
  std::vector<ScannedFile> mdx;
  report.files.reserve(entries.size());
  for (auto& en : entries) {
    if (!en.ok) continue;
    (en.is_mdx ? mdx : report.files).push_back(ScannedFile{std::move(en.id), en.stamp});
  }
  ::closedir(dir);
  std::unordered_set<std::string> listed;
  if (!mdx.empty())
    for (const auto& f : report.files) listed.insert(f.id);
  for (auto& f : mdx) {
    if (listed.contains(f.id)) report.duplicates.push_back(f.id);
    else report.files.push_back(std::move(f));
  }
  std::sort(report.duplicates.begin(), report.duplicates.end());
  return {};
}

// 3. Candidates: the files whose stamp differs from the stored row's or
// quarantine entry's, or that changed in the last two seconds (a stamp
// that recent may not show the next write), or every file when forced.
Changes candidates_of(const RefreshJob& job, Stored& stored, RefreshReport& report) {
  Changes out;
  auto& items = stored.items;
  auto& quarantined = stored.quarantined;
  for (const auto& f : report.files) {
    bool recent = job.now - f.stamp.mtime_ns < 2'000'000'000;
    auto it = items.find(f.id);
    auto q = quarantined.find(f.id);
    if (it != items.end()) it->second.present = true;
    if (q != quarantined.end()) q->second.present = true;
    if (it != items.end() && !job.force && !recent && it->second.mtime_ns == f.stamp.mtime_ns &&
        it->second.size == static_cast<std::int64_t>(f.stamp.size) && q == quarantined.end()) {
      ++report.unchanged;
      continue;
    }
    if (q != quarantined.end() && !job.force && !recent && q->second.mtime_ns == f.stamp.mtime_ns &&
        q->second.size == static_cast<std::int64_t>(f.stamp.size))
      continue;
    out.candidates.push_back(f);
  }
  for (const auto& [id, s] : items)
    if (!s.present) out.vanished_rows.push_back(id);
  for (const auto& [id, s] : quarantined)
    if (!s.present) out.vanished_q.push_back(id);
  return out;
}

// 4. Read, hash and parse, over the worker threads when there are many; a
// row builder that throws fails the refresh with its sentence.
DbResult<std::vector<Outcome>> read_candidates(const RefreshJob& job, const Stored& stored, const Changes& changes) {
  const auto& candidates = changes.candidates;
  std::atomic<bool> busy{false};
  std::vector<Outcome> outcomes(candidates.size());
  std::mutex fault_m;
  std::optional<std::string> fault;
  auto read_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      try {
        outcomes[i] = read_candidate(candidates[i], job.folder, job.ext, stored.items, job.builder, busy);
      } catch (...) {
        std::string what = fault::caught("store refresh");
        std::lock_guard lk(fault_m);
        if (!fault) fault = "the row builder of " + job.group + " failed on " + candidates[i].id + ": " + what;
        return;
      }
    }
  };
  in_chunks(candidates.size(), job.threads >= 2 && candidates.size() >= 128 ? job.threads : 1, read_range);
  if (fault) return db_fail(StoreDbError::message(*fault));
  return outcomes;
}

// A file that does not read as a record goes into quarantine, with the
// line and sentence of its failure.
DbStatus quarantine_file(Conn& c, const RefreshJob& job, const Outcome& o) {
  fs::path p = file_of(job.folder, o.id, job.ext);
  std::error_code ec;
  if (job.ext == "md" && !fs::exists(p, ec)) p = file_of(job.folder, o.id, "mdx");
  auto s = c.cached(
      "INSERT OR REPLACE INTO quarantine (grp, id, path, line, message, mtime_ns, size, seen_at) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!s) return db_fail(s.error());
  s->bind(1, job.group).bind(2, o.id).bind(3, rez::text::lossy_utf8(p.string()));
  s->bind(4, static_cast<std::int64_t>(o.line)).bind(5, o.message).bind(6, o.stamp.mtime_ns);
  s->bind(7, static_cast<std::int64_t>(o.stamp.size)).bind(8, now_ns());
  return s->run();
}

// One read file's outcome written into the transaction.
DbStatus apply_outcome(Conn& c, const RefreshJob& job, const ItemMap& items, Outcome& o, RefreshReport& report) {
  const std::string& group = job.group;
  switch (o.kind) {
    case Outcome::Kind::SameContent: {
      auto s = c.cached("UPDATE items SET mtime_ns = ?3, size = ?4 WHERE grp = ?1 AND id = ?2");
      if (!s) return db_fail(s.error());
      s->bind(1, group).bind(2, o.id).bind(3, o.stamp.mtime_ns).bind(4, static_cast<std::int64_t>(o.stamp.size));
      if (auto st = s->run(); !st) return st;
      if (auto st = delete_by_id(c, group, o.id, false, true); !st) return st;
      ++report.touched;
      break;
    }
    case Outcome::Kind::Parsed:
      o.row.id = o.id;
      if (auto st = upsert_row(c, group, o.row, o.stamp, o.hash); !st) return st;
      if (auto st = delete_by_id(c, group, o.id, false, true); !st) return st;
      (items.contains(o.id) ? report.updated : report.added).push_back(o.id);
      break;
    case Outcome::Kind::Unreadable:
      return quarantine_file(c, job, o);
    case Outcome::Kind::Missing:
      if (items.contains(o.id)) {
        if (auto st = delete_by_id(c, group, o.id, true, false); !st) return st;
        report.removed.push_back(o.id);
      }
      break;
    case Outcome::Kind::ReadFailed:
      report.failed.push_back(o.id);
      break;
    case Outcome::Kind::Busy:
      if (!items.contains(o.id)) report.busy_new.push_back(o.id);
      report.failed.push_back(o.id);
      break;
  }
  return {};
}

// 5. One transaction (none when nothing changed).
DbStatus apply_changes(const RefreshJob& job, const Stored& stored, const Changes& changes,
                       std::vector<Outcome>& outcomes, RefreshReport& report) {
  if (changes.vanished_rows.empty() && changes.vanished_q.empty() && outcomes.empty()) return {};
  auto applied = write(job.idx.db(), [&](Conn& c) -> DbStatus {
    auto tx = Tx::begin(c);
    if (!tx) return db_fail(tx.error());
    for (const auto& id : changes.vanished_rows) {
      if (auto st = delete_by_id(c, job.group, id, true, false); !st) return st;
      report.removed.push_back(id);
    }
    for (const auto& id : changes.vanished_q)
      if (auto st = delete_by_id(c, job.group, id, false, true); !st) return st;
    for (auto& o : outcomes)
      if (auto st = apply_outcome(c, job, stored.items, o, report); !st) return st;
    return tx->commit();
  });
  if (!applied) return db_fail(applied.error());
  return {};
}

}  // namespace

std::size_t refresh_threads() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 4;
  return std::min<unsigned>(n, 8);
}

DbResult<RefreshReport> refresh(const RecordIndex& idx, const std::string& group, const fs::path& folder,
                                const std::string& ext, const std::optional<std::vector<std::string>>& ids,
                                const RowBuilder& builder, std::size_t threads, bool force) {
  const RefreshJob job{idx, group, folder, ext, ids, builder, threads, force, now_ns()};
  RefreshReport report;
  // The stored rows and the folder's listing are independent: a large
  // folder is listed on its own thread while the rows are read.
  DbStatus listed;
  std::optional<DbResult<Stored>> stored;
  if (ids) {
    list_named(job, report);
    stored = read_stored(job);
  } else {
    std::thread lister([&] {
      try {
        listed = list_folder(job, report);
      } catch (...) {
        listed = db_fail(StoreDbError::message("listing " + folder.string() + " failed: " + fault::caught("store refresh")));
      }
    });
    try {
      stored = read_stored(job);
    } catch (...) {
      lister.join();
      throw;
    }
    lister.join();
  }
  if (!*stored) return db_fail(stored->error());
  if (!listed) return db_fail(listed.error());
  Changes changes = candidates_of(job, **stored, report);
  if (auto hashes = read_hashes(job, changes.candidates, (*stored)->items); !hashes) return db_fail(hashes.error());
  auto outcomes = read_candidates(job, **stored, changes);
  if (!outcomes) return db_fail(outcomes.error());
  if (auto applied = apply_changes(job, **stored, changes, *outcomes, report); !applied)
    return db_fail(applied.error());
  // 6. What stays in quarantine.
  auto q = quarantine_list(idx, group);
  if (!q) return db_fail(q.error());
  report.quarantined = std::move(*q);
  return report;
}

}  // namespace rez::store::index
