#pragma once
// The journal's groups built from the live terminals, the panes a restore
// left waiting (carried for at most three restores), the process's boot id,
// and the writer that turns one round of them into files.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "seats/session_journal/files.hpp"

namespace rez::pty {
struct TerminalInfo;
}

namespace rez::session_journal {

// "<ms since the epoch, hex>-<8 random hex digits>", made once per process.
std::string boot_id();

struct JournalGroup {
  Group group;
  std::vector<std::string> sources;  // the terminal ids of its live panes, in pane order
};

// A terminal's seat as a journal keeps it: none when it has none or it has
// no name.
std::optional<SeatMeta> seat_meta(const pty::TerminalInfo& t);
// "seat-<name>", "tab-<tab id>[-run]" or "pty-<terminal id>", as slug and hash.
std::string pane_key(const pty::TerminalInfo& t);
// The conversation to carry on for an agent kind, a terminal's folder,
// its tab and its start (ms since the epoch), or none.
using SessionLookup = std::function<std::optional<std::string>(
    std::string_view kind, const std::string& folder, const std::optional<std::string>& tab, std::int64_t started_at)>;
// The hook channel's answer: for claude, the session Claude's hooks last
// reported from the tab in that folder since the terminal started.
std::optional<std::string> reported_session(std::string_view kind, const std::string& folder,
                                            const std::optional<std::string>& tab, std::int64_t started_at);
// One pane from one terminal (its current title, at most 300 characters,
// folder and size read from the live terminal when it has them), its agent
// session from the lookup: for claude the lookup's session wins over the
// one saved with the terminal, for other kinds the saved one; a terminal
// without a saved agent whose profile drives one asks the lookup alone.
Pane restore_plan(const pty::TerminalInfo& t, std::uint32_t order, const SessionLookup& lookup);
// restore_plan with the hook channel's lookup.
Pane pane_from_terminal(const pty::TerminalInfo& t, std::uint32_t order);
// One group per checkout of the terminals that have a profile or a seat,
// sorted by file stem.
std::vector<JournalGroup> collect_groups(const std::vector<pty::TerminalInfo>& terminals);
std::vector<JournalGroup> collect_groups();  // from the terminal registry

void carry_pane(const std::filesystem::path& folder, const std::string& project,
                const std::optional<std::string>& worktree, const Pane& pane);
void merge_carried(const std::filesystem::path& folder, std::vector<JournalGroup>& groups);

// What the writer keeps from one round to the next: per file stem, the
// identity it last wrote or found and the file's size and change time then,
// so an unchanged checkout costs one stat.
struct WriteCache {
  struct Seen {
    std::string identity;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
  };
  std::mutex mu;
  std::map<std::string, Seen> by_stem;
  // Per (file stem, pane key): the terminal's content version when its
  // screen history was last written; and whether the histories were
  // dropped since the switch went off.
  std::map<std::pair<std::string, std::string>, std::uint64_t> history_versions;
  bool histories_purged = false;
};

// What the person's terminal-history switch says for one write: keep the
// screen histories, drop them all (once per switch-off), or nothing known
// (the settings could not be read: histories are neither written nor
// dropped).
enum class Histories : std::uint8_t { Unknown, Keep, Off };

struct WriteReport {
  std::uint64_t panes = 0, files = 0, written = 0, histories = 0, bytes = 0, ms = 0;
};

// The lock every whole journal write holds (periodic rounds and the last
// one at stop).
std::mutex& write_lock();
// How many panes the last write held.
std::atomic<std::uint64_t>& last_write_count();

// One whole write under write_lock() held by the caller: collect, merge the
// carried panes, write each group that changed and, while histories are
// kept, the screen history of each live pane whose screen changed; prune
// the files and histories of checkouts that have no terminal left.
WriteReport write_all(const std::filesystem::path& folder, WriteCache& cache, const std::vector<JournalGroup>& groups,
                      Histories histories = Histories::Unknown);
WriteReport write_all(const std::filesystem::path& folder, WriteCache& cache, Histories histories = Histories::Unknown);

}  // namespace rez::session_journal
