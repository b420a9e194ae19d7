/*
 * Decides when the terminals' journal is written and when a write is withheld. `run` polls the
 * terminals' change count and hands each due round to a blocking job. `write_round` and
 * `final_write` both take the journal's write lock and compare `alive_count` with the last write's
 * count before they call `write_all`. `final_write` sets `STOPPING` before it waits for the lock,
 * so a round under way finishes first and later ones write nothing.
 */
#include "seats/session_keeper/keeper.hpp"

#include <mutex>
#include <string>

#include "seats/session_journal/groups.hpp"
#include "seats/session_journal/journal.hpp"
#include "seats/session_keeper/loop.hpp"
#include "base/fault/fault.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include "base/clock/clock.hpp"
#include "project/config/store.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::session_keeper {

std::atomic<bool> STOPPING{false};

namespace {
// Claimed by the one call that goes on to the final write; stays false while the journal is off.
std::atomic<bool> g_final_done{false};
}

std::uint64_t alive_count() {
  std::uint64_t n = 0;
  for (const auto& t : pty::list_terminals())
    if (t.profile || session_journal::seat_meta(t)) ++n;
  return n;
}

namespace {

// The person's terminal-history switch (terminal.restore.history).
session_journal::Histories histories_of(const std::filesystem::path& root) {
  // Settings that cannot be loaded give Unknown, not Off, so a failed read is not passed on as the
  // person's choice.
  auto w = config::load_workspace(config::store_for(root));
  if (!w) return session_journal::Histories::Unknown;
  return w->terminal.restore.history ? session_journal::Histories::Keep : session_journal::Histories::Off;
}

}  // namespace

bool write_round(const std::filesystem::path& folder, session_journal::WriteCache& cache, bool force,
                 const std::filesystem::path& root) {
  std::lock_guard lk(session_journal::write_lock());
  // Tested with the lock held: a round that waited out the final write sees the flag here and
  // cannot write over its result.
  if (STOPPING.load()) return false;
  const std::uint64_t now = alive_count();
  const std::uint64_t last = session_journal::last_write_count().load();
  // Adding to `now` avoids the unsigned wrap that `last - now` could give. With 5 at the last
  // write, 3 alive is held back and 4 is written; the forced round that follows writes even 3.
  if (last >= now + 2 && !force) {
    logs::info_with_details("journal", std::to_string(now) + " terminal(s) alive, the last write held " +
                                           std::to_string(last) + ": holding the write back one round");
    return true;
  }
  auto r = session_journal::write_all(folder, cache, histories_of(root));
  if (r.written > 0 || r.histories > 0)
    logs::info_with_details("journal", std::to_string(r.panes) + " pane(s) in " + std::to_string(r.files) +
                                           " file(s): " + std::to_string(r.written) + " written, " +
                                           std::to_string(r.histories) + " histories (" + std::to_string(r.bytes) +
                                           " bytes) in " + std::to_string(r.ms) + " ms");
  return false;
}

Report final_write(const state::ControlPlaneState& st, const std::filesystem::path& sessions) {
  STOPPING.exchange(true, std::memory_order_seq_cst);
  if (g_final_done.load() || !session_journal::enabled()) return {};
  // Two callers can both pass the load above; the exchange lets one through.
  if (g_final_done.exchange(true)) return {};
  std::lock_guard lk(session_journal::write_lock());
  const std::uint64_t alive = alive_count();
  const std::uint64_t last = session_journal::last_write_count().load();
  // Stricter than a round: one missing terminal is enough, so 2 alive of 3 skips the write. The
  // attempt is used up all the same, and a later call returns an empty report.
  if (alive < last) {
    logs::info_with_details("journal", "final write skipped: " + std::to_string(alive) + " of the " +
                                           std::to_string(last) +
                                           " terminals of the last write are still alive at the stop, so the "
                                           "journal is left as it was");
    return {};
  }
  session_journal::WriteCache cache;  // new: every pane's history is written again
  auto w = session_journal::write_all(sessions, cache, histories_of(st.root));
  Report r{w.files, w.panes, w.histories, w.bytes, w.ms};
  logs::info_with_details("journal", "final write: " + std::to_string(r.panes) + " pane(s) in " +
                                         std::to_string(r.files) + " file(s), " + std::to_string(r.histories) +
                                         " histories (" + std::to_string(r.bytes) + " bytes) in " +
                                         std::to_string(r.ms) + " ms");
  return r;
}

boost::asio::awaitable<void> run(std::filesystem::path folder, std::filesystem::path root) {
  if (!session_journal::enabled()) {
    logs::info_with_details("journal", "REZ_JOURNAL is off: no journal is kept");
    co_await runtime::global().stop_signal().wait();
    co_return;
  }
  auto cache = std::make_shared<session_journal::WriteCache>();
  std::optional<std::uint64_t> saved;
  // Ten seconds back, so the first pass is due at once.
  std::int64_t last_save = clock::monotonic_ms() - 10000;
  bool force = false;
  constexpr std::int64_t kEvery = 10000, kAtMost = 1000, kStopping = 500, kPoll = 100;
  for (;;) {
    std::int64_t next = kStopping;
    if (!STOPPING.load()) {
      const std::uint64_t changes = pty::version();
      const std::int64_t since = clock::monotonic_ms() - last_save;
      const bool unchanged = saved && *saved == changes;
      const bool due = unchanged ? since >= kEvery : since >= kAtMost;
      if (due) {
        // This count was taken before the write, so a change during the write still differs from
        // it and gets a round of its own.
        saved = changes;
        last_save = clock::monotonic_ms();
        bool held = false;
        try {
          // Captured by copy, the cache through its shared pointer, so the job holds what it uses.
          auto round = [folder, cache, force, root] { return write_round(folder, *cache, force, root); };
          auto job = runtime::run_blocking(std::move(round));
          held = co_await std::move(job);
        } catch (...) {
          fault::caught("journal round");  // counts as not held back
          held = false;
        }
        force = held;
        // Forgetting the count makes the forced round due after 1 second instead of 10, even if no
        // terminal changes meanwhile.
        if (held) saved.reset();
      }
      const std::int64_t since_now = clock::monotonic_ms() - last_save;
      const bool same = saved && *saved == pty::version();
      next = std::max<std::int64_t>(0, (same ? kEvery : kAtMost) - since_now);
    }
    // The registry's changes are noticed by looking at its change count
    // often; the waits above decide when a write is due.
    co_await runtime::sleep_for(std::chrono::milliseconds(std::min(next, kPoll) + 1));
  }
}

}  // namespace rez::session_keeper
