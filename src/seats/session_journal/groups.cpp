/*
 * Turns running terminals into one journal group per checkout (project plus worktree) and keeps a
 * folder of JSON files and screen histories in step with them. Terminals become panes, panes are
 * sorted and grouped, panes a restore left waiting are merged in, and the writer then skips,
 * rewrites or prunes per file stem. State lives in two places: the process-wide carried store,
 * with its own mutex, and the caller's WriteCache, which links one round to the next and is locked
 * during a write.
 */
#include "seats/session_journal/groups.hpp"

#include "base/text/text.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/shells/shells.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "seats/session_journal/history.hpp"
#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "service/logs/logs.hpp"
#include "terminals/terminal_control/terminal_control.hpp"
#include "control/machine_token/machine_token.hpp"
#include "terminals/pty/pty.hpp"
#include "term/grid/grid.hpp"

namespace rez::session_journal {

namespace fs = std::filesystem;

std::string boot_id() {
  // The clock is read at the first call, not at process start, and every later call returns the
  // same string. A first call at 1700000000000 ms gives "18bcfe56800-" followed by the random
  // digits.
  static const std::string id = [] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(clock::now_unix_ms()));
    return std::string(buf) + "-" + machine_token::random_hex(4);
  }();
  return id;
}

std::optional<SeatMeta> seat_meta(const pty::TerminalInfo& t) {
  if (!t.seat || t.seat->name.empty()) return std::nullopt;
  return t.seat;
}

namespace {

std::optional<std::string> seat_name(const pty::TerminalInfo& t) {
  auto meta = seat_meta(t);
  if (!meta) return std::nullopt;
  return meta->name;
}

}  // namespace

std::string pane_key(const pty::TerminalInfo& t) {
  std::string text;
  // A named seat wins over a tab, and a tab over the terminal id, so a new terminal in the same
  // seat or tab gets the old key. A run terminal has its own: tab 7 gives "tab-7" and "tab-7-run",
  // so the two can stand side by side in one group.
  if (auto seat = seat_name(t))
    text = "seat-" + *seat;
  else if (t.tab_id && !t.tab_id->empty())
    text = "tab-" + *t.tab_id + (t.is_run ? "-run" : "");
  else
    text = "pty-" + t.id;
  // The hash covers the whole text before slugging, so two names that the slug makes alike still
  // get different keys.
  return slug(text, 40) + "-" + short_hash(text);
}

std::optional<std::string> reported_session(std::string_view kind, const std::string& folder,
                                            const std::optional<std::string>& tab, std::int64_t started_at) {
  if (kind != "claude" || !tab || tab->empty()) return std::nullopt;
  const std::string key = hooks::normal_folder(folder);
  // A binding last seen before the terminal started belongs to an earlier terminal of the same
  // tab, so it is passed over; an equal time counts as this terminal's. A stale binding or one
  // with an empty session falls through to the tab's latest report, which has to pass the same
  // time test.
  if (auto bound = hooks::binding(key, *tab); bound && bound->last_seen >= started_at && !bound->session_id.empty())
    return bound->session_id;
  if (auto latest = hooks::latest_for_tab(folder, *tab, true); latest && latest->updated_at >= started_at)
    return latest->session_id;
  return std::nullopt;
}

Pane pane_from_terminal(const pty::TerminalInfo& t, std::uint32_t order) {
  return restore_plan(t, order, &reported_session);
}

Pane restore_plan(const pty::TerminalInfo& t, std::uint32_t order, const SessionLookup& lookup) {
  Pane p;
  p.key = pane_key(t);
  p.order = order;
  const bool seated = seat_meta(t).has_value();
  // The terminal's own slot comes first; without one, a terminal with a named seat goes to "dock"
  // and others to the default slot.
  p.slot = t.slot ? *t.slot : seated ? "dock" : std::string(kDefaultSlot);
  p.profile = t.profile ? *t.profile : "shell";
  p.tab_id = t.tab_id;
  p.script = t.script;
  p.cwd = t.cwd;
  // The values are copied out inside the callback, so nothing refers to the grid after the call.
  // Without a grid the pane's size and title stay unset here.
  auto shown = pty::with_grid(t.id, [](grid::TerminalGrid& g) {
    auto info = g.info();
    return std::make_tuple(info.cols, info.rows, info.title);
  });
  if (shown) {
    p.cols = std::get<0>(*shown);
    p.rows = std::get<1>(*shown);
    if (auto title = std::get<2>(*shown); title && !title->empty()) p.title = std::string(text::truncate_chars(*title, 300));
  }
  // Set only when the folder differs from the starting one, so an absent live_cwd also covers a
  // terminal that never moved.
  if (auto live = pty::current_folder(t.id); live && *live != t.cwd) p.live_cwd = *live;
  if (t.agent && !t.agent->kind.empty()) {
    const auto found = lookup ? lookup(t.agent->kind, t.cwd, t.tab_id, t.started_at) : std::nullopt;
    const bool lookup_wins = t.agent->kind == "claude";
    // With "a" saved and "b" looked up, claude gets "b" and another kind gets "a". Whichever
    // source is preferred, the other fills in when it has nothing.
    p.agent = AgentInfo{t.agent->kind, lookup_wins ? (found ? found : t.agent->conversation_id)
                                                   : (t.agent->conversation_id ? t.agent->conversation_id : found)};
  } else if (auto plan = shells::launch_for_profile(p.profile); plan && plan->agent_kind) {
    p.agent = AgentInfo{*plan->agent_kind, lookup ? lookup(*plan->agent_kind, t.cwd, t.tab_id, t.started_at)
                                                  : std::nullopt};
  }
  p.seat = seat_meta(t);
  p.started_at = t.started_at;
  return p;
}

namespace {

// Oldest first. The id breaks ties, so terminals started in the same millisecond keep the same
// order from round to round.
bool sooner(const pty::TerminalInfo* a, const pty::TerminalInfo* b) {
  return a->started_at != b->started_at ? a->started_at < b->started_at : a->id < b->id;
}

void sort_by_stem(std::vector<JournalGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const JournalGroup& a, const JournalGroup& b) {
    return file_stem(a.group.project, a.group.worktree) < file_stem(b.group.project, b.group.worktree);
  });
}

Group empty_group(std::string project, std::optional<std::string> worktree, std::int64_t now) {
  Group g;
  g.boot_id = boot_id();
  g.saved_at = now;
  g.project = project.empty() ? "_" : std::move(project);
  if (worktree && !worktree->empty()) g.worktree = std::move(worktree);
  return g;
}

}  // namespace

std::vector<JournalGroup> collect_groups(const std::vector<pty::TerminalInfo>& terminals) {
  const std::int64_t now = clock::now_unix_ms();
  // These point into the caller's vector and are used only during this call.
  std::vector<const pty::TerminalInfo*> live;
  for (const auto& t : terminals)
    if (t.profile || seat_meta(t)) live.push_back(&t);
  // This sort has to come before by_key is filled: each insert overwrites the one before, so the
  // newest terminal of a key survives.
  std::sort(live.begin(), live.end(), sooner);
  using Checkout = std::pair<std::string, std::optional<std::string>>;
  std::map<std::tuple<std::string, std::optional<std::string>, std::string>, const pty::TerminalInfo*> by_key;
  for (const auto* t : live) {
    // An empty worktree counts as none, so both forms land in the same group.
    std::optional<std::string> wt = t->worktree && !t->worktree->empty() ? t->worktree : std::nullopt;
    by_key[{t->project_id.value_or(""), wt, pane_key(*t)}] = t;  // the later start stays
  }
  std::map<Checkout, std::vector<const pty::TerminalInfo*>> checkouts;
  for (const auto& [k, t] : by_key) checkouts[{std::get<0>(k), std::get<1>(k)}].push_back(t);
  std::vector<JournalGroup> out;
  for (auto& [checkout, ts] : checkouts) {
    // Walking by_key yielded the terminals in key order, so start order is restored before the
    // pane numbers are given out.
    std::sort(ts.begin(), ts.end(), sooner);
    JournalGroup jg{empty_group(checkout.first, checkout.second, now), {}};
    for (std::size_t i = 0; i < ts.size(); ++i) {
      jg.group.panes.push_back(pane_from_terminal(*ts[i], static_cast<std::uint32_t>(i)));
      // Pushed in step with the pane, because write_histories pairs panes and sources by index.
      jg.sources.push_back(ts[i]->id);
    }
    out.push_back(std::move(jg));
  }
  sort_by_stem(out);
  return out;
}

std::vector<JournalGroup> collect_groups() { return collect_groups(pty::list_terminals()); }

namespace {

struct CarriedPane {
  std::string project;
  std::optional<std::string> worktree;
  Pane pane;
};

struct Carried {
  // Guards by_folder.
  std::mutex mu;
  std::map<std::string, std::vector<CarriedPane>> by_folder;
};
Carried& carried() {
  // Never deleted, so the store stays usable while other statics are destroyed at exit.
  static Carried* c = new Carried();
  return *c;
}

bool same_checkout(const Group& g, const std::string& project, const std::optional<std::string>& worktree) {
  return g.project == project && g.worktree == worktree;
}

}  // namespace

void carry_pane(const fs::path& folder, const std::string& project, const std::optional<std::string>& worktree,
                const Pane& pane) {
  // The count travels in the pane itself: none becomes 1, 1 becomes 2, 2 becomes 3, and a pane
  // that arrives with 3 is not stored again.
  const std::uint32_t n = pane.carried.value_or(0);
  if (n > 2) return;  // carried three times in a row: it goes
  Pane copy = pane;
  copy.carried = n + 1;
  auto& c = carried();
  std::lock_guard lk(c.mu);
  c.by_folder[folder.string()].push_back(CarriedPane{project, worktree, std::move(copy)});
}

void merge_carried(const fs::path& folder, std::vector<JournalGroup>& groups) {
  auto& c = carried();
  std::lock_guard lk(c.mu);
  auto it = c.by_folder.find(folder.string());
  if (it == c.by_folder.end()) return;
  auto& list = it->second;
  // A live pane with the same key in the same checkout replaces the carried one for good: it
  // leaves the store, not just this round.
  std::erase_if(list, [&](const CarriedPane& cp) {
    return std::any_of(groups.begin(), groups.end(), [&](const JournalGroup& jg) {
      return same_checkout(jg.group, cp.project, cp.worktree) &&
             std::any_of(jg.group.panes.begin(), jg.group.panes.end(),
                         [&](const Pane& p) { return p.key == cp.pane.key; });
    });
  });
  const std::int64_t now = clock::now_unix_ms();
  // Copies are added and the list stays, so a waiting pane turns up again in each round until a
  // live one takes its key.
  for (const auto& cp : list) {
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const JournalGroup& jg) { return same_checkout(jg.group, cp.project, cp.worktree); });
    if (g == groups.end()) {
      groups.push_back(JournalGroup{empty_group(cp.project, cp.worktree, now), {}});
      // push_back may have moved the vector's storage, so the iterator is taken afresh.
      g = std::prev(groups.end());
    }
    // Added after the live panes and without an entry in sources, so the indexes of live panes and
    // their terminals still match.
    g->group.panes.push_back(cp.pane);
  }
  sort_by_stem(groups);
}

// ---------------------------------------------------------------- the writer

std::mutex& write_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::atomic<std::uint64_t>& last_write_count() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

namespace {

std::optional<std::pair<std::uintmax_t, std::int64_t>> file_stamp(const fs::path& p) {
  // lstat does not follow links, so a symlink in the file's place yields no stamp and write_all
  // cannot take it for an unchanged file.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(static_cast<std::uintmax_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

// The terminal's content version: the output bytes its screen took.
std::optional<std::uint64_t> content_version(const std::string& id) {
  return pty::with_grid(id, [](grid::TerminalGrid& g) { return g.bytes_fed(); });
}

// Everything the terminal's screen keeps, as styled text lines.
std::optional<session_history::HistorySnapshot> history_snapshot(const std::string& id) {
  return pty::with_grid(id, [](grid::TerminalGrid& g) {
    auto t = g.core().transcript(g.core().primary_history_lines());
    return session_history::HistorySnapshot{std::move(t.bytes), t.lines, t.cols, t.rows};
  });
}

void write_histories(const fs::path& folder, WriteCache& cache, const std::string& stem, const JournalGroup& jg,
                     WriteReport& r) {
  std::set<std::string> keys;
  // Carried panes are included, so prune_session is told to keep their histories although no
  // terminal feeds them now.
  for (const auto& p : jg.group.panes) keys.insert(p.key);
  // sources is shorter when carried panes were merged: with 3 panes and 2 sources only the first
  // two are visited.
  const std::size_t n = std::min(jg.group.panes.size(), jg.sources.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = jg.group.panes[i].key;
    // Read before the snapshot. Output arriving between the two is then saved under the older
    // version, which costs one more write next round; the other order could mark unsaved output as
    // current.
    const auto version = content_version(jg.sources[i]);
    if (!version) continue;  // gone, or no screen
    const auto at = std::make_pair(stem, key);
    if (auto seen = cache.history_versions.find(at); seen != cache.history_versions.end() && seen->second == *version)
      continue;  // its history is current
    auto snap = history_snapshot(jg.sources[i]);
    if (!snap) continue;
    auto wrote = session_history::write(folder, stem, key, std::move(*snap), clock::now_unix_ms());
    if (!wrote) {
      logs::warn("journal", "cannot write the history of " + key + ": " + wrote.error().message);
      continue;  // tried again by the next write
    }
    ++r.histories;
    r.bytes += *wrote;
    cache.history_versions[at] = *version;
  }
  session_history::prune_session(folder, stem, keys);
}

// The history folders of checkouts that have no terminal left, of those
// this process wrote or read (another process's stay, as its files do).
void remove_gone_histories(const fs::path& folder, const std::set<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // Collected first and removed after the loop, so the directory is not changed while it is being
  // walked.
  std::vector<fs::path> gone;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".history")) continue;
    // 8 is the length of ".history": "ab.history" has 10 characters and leaves "ab".
    const std::string stem = name.substr(0, name.size() - 8);
    if (keep.contains(stem) || !was_written(folder, stem)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) gone.push_back(it->path());
  }
  for (const auto& p : gone) fs::remove_all(p, ec);
}

}  // namespace

WriteReport write_all(const fs::path& folder, WriteCache& cache, const std::vector<JournalGroup>& groups,
                      Histories histories) {
  const std::int64_t began = clock::monotonic_ms();
  WriteReport r;
  std::uint64_t live = 0;
  std::set<std::string> keep;
  std::lock_guard lk(cache.mu);
  for (const auto& jg : groups) {
    const std::string stem = file_stem(jg.group.project, jg.group.worktree);
    // Added before the write is tried, so a failed write does not expose the checkout's existing
    // file and histories to the pruning below.
    keep.insert(stem);
    r.panes += jg.group.panes.size();
    // Counts live terminals only: 2 live panes and 1 carried add 3 to r.panes but 2 here.
    live += jg.sources.size();
    ++r.files;
    const fs::path path = folder / (stem + ".json");
    const std::string identity = json::write(identity_value(jg.group));
    auto seen = cache.by_stem.find(stem);
    auto stamp = file_stamp(path);
    // The identity shows that the terminals are unchanged, the size and time that the file is
    // still the one last seen. If either test fails, the group goes to write_group.
    if (seen != cache.by_stem.end() && stamp && seen->second.identity == identity &&
        seen->second.size == stamp->first && seen->second.mtime_ns == stamp->second) {
      note_written(folder, stem);  // the file still holds exactly these terminals
      if (histories == Histories::Keep) write_histories(folder, cache, stem, jg, r);
      continue;
    }
    auto wrote = write_group(folder, jg.group);
    if (!wrote) {
      logs::warn("journal", "cannot write " + stem + ": " + wrote.error().message);
      // Forgetting the entry makes the next round try again even if the group has not changed.
      cache.by_stem.erase(stem);
    } else {
      if (*wrote) {
        ++r.written;
        note_written(folder, stem);
      }
      // The stamp is taken after the write, and also when write_group reports that it wrote
      // nothing, so the next round can skip the file.
      if (auto now = file_stamp(path)) cache.by_stem[stem] = WriteCache::Seen{identity, now->first, now->second};
    }
    if (histories == Histories::Keep) write_histories(folder, cache, stem, jg, r);
  }
  for (auto it = cache.by_stem.begin(); it != cache.by_stem.end();)
    it = keep.contains(it->first) ? std::next(it) : cache.by_stem.erase(it);
  prune(folder, keep);
  remove_gone_histories(folder, keep);
  std::erase_if(cache.history_versions, [&](const auto& e) { return !keep.contains(e.first.first); });
  // Keep rearms the purge for the next switch-off. Unknown leaves the flag alone, so an unreadable
  // setting between two Off rounds does not cause a second purge.
  if (histories == Histories::Keep) {
    cache.histories_purged = false;
  } else if (histories == Histories::Off && !cache.histories_purged) {
    const std::size_t n = terminal_control::purge_screen_history(folder);
    cache.histories_purged = true;
    // With the versions forgotten, switching histories on again saves each live screen anew, even
    // one without new output.
    cache.history_versions.clear();
    if (n > 0) logs::info_with_details("journal", "history is off: " + std::to_string(n) + " file(s) deleted");
  }
  last_write_count().store(live);
  r.ms = static_cast<std::uint64_t>(clock::monotonic_ms() - began);
  return r;
}

WriteReport write_all(const fs::path& folder, WriteCache& cache, Histories histories) {
  auto groups = collect_groups();
  // Merging comes before the write because pruning goes by the groups passed in: a checkout with
  // only waiting panes would otherwise be missing from the stems to keep.
  merge_carried(folder, groups);
  return write_all(folder, cache, groups, histories);
}

}  // namespace rez::session_journal
