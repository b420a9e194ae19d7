// The store watcher's rules: pure functions and small in-memory structures.
#include <algorithm>
#include <system_error>

#include "store/text/names.hpp"
#include "store/watch/watch.hpp"

namespace rez::store::watch {

namespace {

// Decides which folders of a project are watched, what a changed path means, and when changes are
// acted on. One folder table feeds both watched_folders, which lists what exists on disk now, and
// folder_rule, which judges a single folder. classify turns a path relative to the project folder,
// the form rel_path yields, into a kind with its ids. Debounce and RateLimiter read no clock: the
// caller passes now, and each keeps its state until the matching take call empties it.
struct Row {
  const char* rel;
  bool recursive;
};
// The empty first row stands for the project folder itself and must stay first, because
// folder_rule starts its search at index 1.
constexpr Row kRows[] = {
    {"", false},          {"tasks", false},     {"docs", false},        {"docs/prd", false},
    {"docs/scope", false}, {"docs/brainstorm", false}, {"docs/text", true}, {"records", false},
    {"comments", false},  {"attachments", false}, {"handoffs", false},  {"files", false},
    {"folders", false},   {"artifacts", true},  {"canvases", false},    {"podcasts", true},
    {"assets", true},     {"log", false},       {"conflicts", false},   {".git", false},
};

bool ends_with(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}
bool starts_with(std::string_view s, std::string_view pre) { return s.substr(0, pre.size()) == pre; }

// Never returns an empty vector, so classify may use front and back unchecked: "" gives one empty
// part, and "tasks/" gives "tasks" and "".
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<std::string> record_id(std::string_view file) {
  auto r = store::layout::parse_record_file_name(file);
  if (!r) return std::nullopt;
  return r->id;
}

}  // namespace

std::vector<WatchedFolder> watched_folders(const fs::path& root) {
  std::vector<WatchedFolder> out;
  std::error_code ec;
  for (const auto& row : kRows) {
    fs::path p = *row.rel ? root / row.rel : root;
    if (fs::is_directory(p, ec)) out.push_back({p, row.recursive});
  }
  std::vector<fs::path> records;
  for (fs::directory_iterator it(root / "records", ec), end; !ec && it != end; it.increment(ec)) {
    if (store::is_valid_id(it->path().filename().string()) && it->is_directory(ec)) records.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(records.begin(), records.end());
  for (auto& r : records) out.push_back({r, false});
  return out;
}

// Three answers: no value means the folder has no rule of its own, false means watch it alone,
// true means watch what is below it too. So "docs/text" gives true but "docs/text/a" gives no
// value; a caller must carry the parent's recursion down itself.
std::optional<bool> folder_rule(const fs::path& root, const fs::path& folder) {
  auto rel = rel_path(root, folder);
  if (!rel || rel->empty()) return std::nullopt;
  for (std::size_t i = 1; i < std::size(kRows); ++i) {
    if (*rel == kRows[i].rel) return kRows[i].recursive;
  }
  auto parts = split(*rel);
  if (parts.size() == 2 && parts[0] == "records" && store::is_valid_id(parts[1])) return false;
  return std::nullopt;
}

bool is_ignored_name(std::string_view n) {
  if (n.empty()) return false;
  if (n.find(".tmp.") != std::string_view::npos) return true;
  if (ends_with(n, "~")) return true;
  if (starts_with(n, ".#") || starts_with(n, "._")) return true;
  for (auto suf : {".swp", ".swx", ".swo", ".crdownload", ".part", ".lock", ".sqlite", ".sqlite-wal", ".sqlite-shm"})
    if (ends_with(n, suf)) return true;
  for (auto exact : {"4913", ".DS_Store", "Thumbs.db", ".gitignore", "desktop.ini", ".gitattributes"})
    if (n == exact) return true;
  return false;
}

std::optional<std::string> json_id(std::string_view name) {
  if (!ends_with(name, ".json")) return std::nullopt;
  // The suffix check above guarantees at least five characters, so the subtraction cannot wrap.
  auto id = name.substr(0, name.size() - 5);
  if (!store::is_valid_id(id)) return std::nullopt;
  return std::string(id);
}

std::optional<PathKind> classify(std::string_view rel) {
  using K = PathKind::Kind;
  while (starts_with(rel, "./")) rel.remove_prefix(2);
  if (rel.empty()) return std::nullopt;
  auto c = split(rel);
  const auto last = c.back();
  // An empty last part means a trailing slash, so a folder path such as "tasks/" gets no kind.
  // Only the last part is tested against the ignored names.
  if (last.empty() || is_ignored_name(last)) return std::nullopt;
  const auto first = c[0];
  if (first == "repo" || first == ".git" || first == "node_modules" || first == ".local") return std::nullopt;
  const std::size_t n = c.size();

  // A three-part path under "docs" that is not prd, scope or brainstorm falls through, so
  // "docs/text/a.md" still reaches the text rule further down.
  if (n == 3) {
    if (first == "records" && store::is_valid_id(c[1])) {
      if (auto id = record_id(c[2])) return PathKind{K::Record, std::string(c[1]), *id};
      return std::nullopt;
    }
    if (first == "docs" && (c[1] == "prd" || c[1] == "scope" || c[1] == "brainstorm")) {
      if (c[2] == "_doc.json") return PathKind{K::Document, std::string(c[1]), {}};
      auto id = record_id(c[2]);
      if (!id) return std::nullopt;
      K k = c[1] == "prd" ? K::Prd : c[1] == "scope" ? K::Scope : K::Brainstorm;
      return PathKind{k, *id, {}};
    }
  }
  if (n == 2) {
    if (first == "tasks" || first == "comments") {
      auto id = record_id(c[1]);
      if (!id) return std::nullopt;
      return PathKind{first == "tasks" ? K::Task : K::Comment, *id, {}};
    }
    struct J {
      const char* folder;
      K kind;
    };
    for (J j : {J{"attachments", K::AttachmentFile}, J{"handoffs", K::HandoffFile}, J{"files", K::FileEntry},
                J{"folders", K::FolderEntry}}) {
      if (first == j.folder) {
        auto id = json_id(c[1]);
        if (!id) return std::nullopt;
        return PathKind{j.kind, *id, {}};
      }
    }
  }
  if (n == 1) {
    for (auto doc : {"rez.json", "project.json", "state.json", "recipe.json", "checks.json", "outline.json",
                     "migrated.json"}) {
      if (first == doc) return PathKind{K::RootDocument, std::string(first.substr(0, first.size() - 5)), {}};
    }
    return std::nullopt;
  }
  if (n >= 3 && first == "docs" && c[1] == "text") {
    // Cutting by length is sound because leading "./" was removed and the first two parts were
    // matched: "docs/text/a/b.md" leaves "a/b.md".
    auto below = rel.substr(std::string_view("docs/text/").size());
    if (store::is_safe_rel_path(below)) return PathKind{K::Text, {}, {}};
    return std::nullopt;
  }
  if (n >= 2) {
    if (first == "artifacts") return PathKind{K::Artifact, {}, {}};
    if (first == "canvases") return PathKind{K::Canvas, {}, {}};
    if (first == "podcasts") return PathKind{K::Podcast, {}, {}};
    if (first == "assets") return PathKind{K::Asset, {}, {}};
  }
  if (n == 2 && first == "log" && ends_with(c[1], ".jsonl"))
    return PathKind{starts_with(c[1], "changelog-") ? K::Changelog : K::Log, {}, {}};
  if (n == 2 && first == "conflicts" && ends_with(c[1], ".md")) return PathKind{K::ConflictNote, {}, {}};
  return std::nullopt;
}

// Compares whole components, so "/a/bc" is not under "/a/b". It is purely lexical: links and ".."
// are not resolved. A path equal to the root gives an empty string, not an absent value.
std::optional<std::string> rel_path(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) {  // a trailing separator of the root
      // Cancels the loop's ++p, since the empty component has no partner in path. Doing this
      // before the end check lets root "/a/b/" accept path "/a/b".
      --p;
      continue;
    }
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += p->string();
  }
  return out;
}

// ---- Debounce ----

void Debounce::add(const fs::path& p, Clock::time_point now) {
  pending_.insert(p);
  // Set only by the first add of a batch, while last_ moves with each add; deadline needs both.
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<Clock::duration> Debounce::deadline(Clock::time_point now) const {
  if (!first_ || !last_) return std::nullopt;
  // Waits for 60 ms of quiet, but at most 250 ms from the first add. One add at 0 is due at 60;
  // adds every 50 ms up to 200 would be due at 260, so the cap makes it 250.
  auto due = std::min(*last_ + std::chrono::milliseconds(60), *first_ + std::chrono::milliseconds(250));
  if (due <= now) return Clock::duration::zero();
  return due - now;
}

std::vector<fs::path> Debounce::take() {
  std::vector<fs::path> out(pending_.begin(), pending_.end());
  pending_.clear();
  // Clearing both times makes deadline return no value until the next add starts a new batch.
  first_.reset();
  last_.reset();
  return out;
}

// ---- RateLimiter ----

bool RateLimiter::allow(const fs::path& key, Clock::time_point now) {
  // Keeps the map from growing with keys no longer in use. Times are appended in call order, so
  // back() is the newest pass; keys with a pass still inside the window survive, even if the map
  // stays above 4096.
  if (passes_.size() > 4096) {
    for (auto it = passes_.begin(); it != passes_.end();) {
      if (it->second.empty() || now - it->second.back() >= window_) it = passes_.erase(it);
      else ++it;
    }
  }
  auto& list = passes_[key];
  while (!list.empty() && now - list.front() >= window_) list.erase(list.begin());
  // A sliding window: with a limit of 2 and a window of 10 s, passes at 0 and 4 refuse a call at
  // 6, and a call at 10 passes because the one at 0 has expired. A refusal is not added to the
  // list, so retrying does not lengthen the wait.
  if (list.size() < limit_) {
    list.push_back(now);
    return true;
  }
  held_.insert(key);
  return false;
}

Clock::duration RateLimiter::wait_time(const fs::path& key, Clock::time_point now) const {
  auto it = passes_.find(key);
  // The empty check matters when limit_ is 0: the size test alone would then let front() run on an
  // empty list.
  if (it == passes_.end() || it->second.size() < limit_ || it->second.empty()) return Clock::duration::zero();
  auto free_at = it->second.front() + window_;
  // Nothing is pruned here, so the oldest pass may already have expired; the result is then zero,
  // not negative.
  return free_at > now ? free_at - now : Clock::duration::zero();
}

std::set<fs::path> RateLimiter::take_held() {
  std::set<fs::path> out;
  out.swap(held_);
  return out;
}

}  // namespace rez::store::watch
