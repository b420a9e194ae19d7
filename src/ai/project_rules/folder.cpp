/*
 * Turns a project's rules folder into parsed rules and decides whether each of them may run. A
 * load lists the folder first and compares that listing with the one cached for the same root, so
 * files are opened again only after a difference. What cannot be used still becomes a rule
 * carrying its error or over-limit mark, which rule_state then reports. Slow evaluations are
 * counted per rule hash in a second process-wide table, and rule_state consults it for trusted
 * warning rules. Each table has its own mutex.
 */
#include "ai/project_rules/folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "base/filesys/regular_file.hpp"

namespace rez::project_rules {

namespace fs = std::filesystem;

namespace {

struct Listed {
  std::string name;
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  bool link = false;
  bool operator==(const Listed& o) const { return name == o.name && mtime_ns == o.mtime_ns && size == o.size; }
};

struct FolderCache {
  std::mutex mu;
  std::map<std::string, std::pair<std::vector<Listed>, Rules>> by_root;
};
FolderCache& folder_cache() {
  // Never deleted, so the cache stays usable by threads still running while static objects are
  // destroyed at exit.
  static FolderCache* c = new FolderCache();
  return *c;
}

struct Strikes {
  std::mutex mu;
  // The count of strikes in a row and the time of the latest one.
  std::map<std::string, std::pair<int, std::chrono::steady_clock::time_point>> by_hash;
};
Strikes& strikes() {
  static Strikes* s = new Strikes();
  return *s;
}

// An error opening or walking the folder ends the loop, so a missing folder gives an empty listing
// instead of an exception.
std::vector<Listed> folder_listing(const fs::path& dir) {
  std::vector<Listed> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 3 || !name.ends_with(".md")) continue;
    struct stat st {};
    // lstat describes a link itself, not its target, which is how load can tell links apart. A
    // file that vanished since the directory was read is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Listed l;
    l.name = name;
    l.mtime_ns = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    l.size = static_cast<std::uint64_t>(st.st_size);
    l.link = S_ISLNK(st.st_mode);
    out.push_back(std::move(l));
  }
  // Directory order is unspecified. Without the sort an unchanged folder could compare as
  // different, and which files fall within the limit would vary.
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.name, a.mtime_ns, a.size) < std::tie(b.name, b.mtime_ns, b.size);
  });
  return out;
}

ProjectRule folder_unread(const std::string& name, std::string error) {
  ProjectRule r = parse_rule(name, "");
  r.error = std::move(error);
  return r;
}

}  // namespace

// The lock is released while files are read, so a slow disk does not hold up other roots. Two
// threads may therefore parse the same folder at once, and the later store replaces the earlier.
Rules load(const fs::path& root) {
  const fs::path dir = root / ".rez" / "rules";
  auto listing = folder_listing(dir);
  auto& cache = folder_cache();
  if (listing.empty()) {
    std::lock_guard lk(cache.mu);
    cache.by_root.erase(root.string());
    return std::make_shared<const std::vector<ProjectRule>>();
  }
  {
    std::lock_guard lk(cache.mu);
    if (auto it = cache.by_root.find(root.string()); it != cache.by_root.end() && it->second.first == listing)
      return it->second.second;
  }
  auto rules = std::make_shared<std::vector<ProjectRule>>();
  rules->reserve(listing.size());
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const Listed& l = listing[i];
    if (i >= kRuleFilesMax) {
      ProjectRule r = parse_rule(l.name, "");
      // The error is cleared because rule_state tests it before the limit and would otherwise call
      // the rule invalid. Index 499 is the last one read.
      r.error.reset();
      r.over_limit = true;
      rules->push_back(std::move(r));
    } else if (l.link) {
      rules->push_back(folder_unread(l.name, "this is a symbolic link; a rule must be a file of the folder"));
    } else if (l.size > kRuleBytesMax) {
      rules->push_back(folder_unread(
          l.name, "the file is " + std::to_string(l.size) + " bytes; a rule may be " + std::to_string(kRuleBytesMax) +
                      " at most"));
    } else {
      const auto read = filesys::read_regular(dir / l.name, kRuleBytesMax, true);
      if (!read.bytes)
        rules->push_back(folder_unread(l.name, "could not read the file: " + std::string(std::strerror(read.error))));
      else
        rules->push_back(parse_rule(l.name, *read.bytes));
    }
  }
  Rules shared = std::move(rules);
  std::lock_guard lk(cache.mu);
  // Stored under the listing taken before the reads: if a file's time or size changed in between,
  // the next load sees a difference and parses again.
  cache.by_root[root.string()] = {std::move(listing), shared};
  return shared;
}

// The first test that applies wins, so a broken rule is invalid even when disabled, and a disabled
// one stays off even when trusted. Trust needs both the file name and the hash to match.
RuleState rule_state(const ProjectRule& r, const project::guards::Settings& s) {
  if (r.error) return {"invalid", *r.error};
  if (r.over_limit)
    return {"over-limit", "only the first " + std::to_string(kRuleFilesMax) + " files of the folder are read, by name"};
  if (!r.enabled) return {"disabled", "the file says `enabled: false`"};
  const auto trusted = s.rules_trusted.find(r.file);
  if (trusted != s.rules_trusted.end() && trusted->second == r.hash) {
    if (r.action == RuleAction::Warn && resting(r.hash))
      return {"slow", "its pattern took over " + std::to_string(kSlowMs) + " ms on " + std::to_string(kStrikesToRest) +
                          " events in a row, so this warning rests for " + std::to_string(kRest.count() / 60) +
                          " minutes"};
    return {"on", std::nullopt};
  }
  if (trusted != s.rules_trusted.end())
    return {"needs-trust", "this file changed since you trusted it: read it and trust it again"};
  if (r.tracked) return {"needs-trust", "this file came from git: it stays off until you read it and trust it"};
  return {"needs-trust", "new here: it stays off until you read it and trust it, since anything can write this folder"};
}

int record_strike(const std::string& hash, std::chrono::steady_clock::time_point now) {
  auto& s = strikes();
  std::lock_guard lk(s.mu);
  // A new entry starts at 0 so that the line below makes it 1. Strikes at 0, 100 and 200 seconds
  // return 1, 2 and 3; one at 900 comes 700 after the last, beyond the 600 of kRest, and returns
  // 1.
  auto [it, made] = s.by_hash.try_emplace(hash, 0, now);
  auto& [count, last] = it->second;
  count = (made || now - last < kRest) ? count + 1 : 1;
  last = now;
  return count;
}

void clear_strikes(const std::string& hash) {
  auto& s = strikes();
  std::lock_guard lk(s.mu);
  s.by_hash.erase(hash);
}

// Takes the strikes mutex itself, so it must not be called with that lock held.
bool resting(const std::string& hash, std::chrono::steady_clock::time_point now) {
  auto& s = strikes();
  std::lock_guard lk(s.mu);
  const auto it = s.by_hash.find(hash);
  return it != s.by_hash.end() && now - it->second.second < kRest && it->second.first >= kStrikesToRest;
}

}  // namespace rez::project_rules
