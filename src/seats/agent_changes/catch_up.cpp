// The catch-up: the edits the hooks missed (a dropped payload, a session
// without the hook) read back from the sessions' own transcripts or working
// trees, each session once after its last activity.
#include <sys/stat.h>

#include <algorithm>
#include <fcntl.h>

#include "seats/agent_changes/capture.hpp"
#include "seats/agent_changes/store.hpp"

namespace rez::agent_changes {

namespace {

// The session's index stamped as captured now, so that the next sweep
// passes it over until the session is active again.
void stamp_captured(const std::filesystem::path& store, std::string_view session) {
  const auto idx = index_path(store, session);
  struct stat st {};
  // An absent index is not created here, and lstat together with AT_SYMLINK_NOFOLLOW keeps a link
  // at that path from passing the stamp on to its target.
  if (::lstat(idx.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::utimensat(AT_FDCWD, idx.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

// Runs capture_session over the list up to the first entry with ends_list set. A session whose
// outcome carries a reason is only counted as skipped. The others are kept with their position in
// the input, because skipped ones leave gaps and the sweep needs that position to find the
// matching store.
CapturedAll capture_all(const HistorySettings& s, const std::vector<AgentSession>& sessions, std::int64_t now) {
  CapturedAll all;
  for (std::size_t i = 0; i < sessions.size() && !sessions[i].ends_list; ++i) {
    CaptureOutcome o = capture_session(s, sessions[i], now);
    if (o.reason) {
      ++all.skipped;
      continue;
    }
    // The errors must be copied out before o is moved into the result below.
    for (const auto& e : o.errors) all.failures.push_back(sessions[i].session_id + ": " + e);
    all.captured.emplace_back(i, std::move(o));
  }
  return all;
}

CatchUpCounts catch_up_sweep(const HistorySettings& s, const std::vector<claude_sessions::SessionSummary>& sessions,
                             std::int64_t now) {
  std::vector<const claude_sessions::SessionSummary*> recent;
  for (const auto& row : sessions)
    if (row.modified_at >= now - kCatchUpWindowMs) recent.push_back(&row);
  // Newest first, so that the cut to kCatchUpSessions drops the least recently active rows; rows
  // with equal times keep the order of the listing.
  std::stable_sort(recent.begin(), recent.end(), [](const auto* a, const auto* b) { return a->modified_at > b->modified_at; });
  if (recent.size() > kCatchUpSessions) recent.resize(kCatchUpSessions);
  CatchUpCounts c;
  std::vector<AgentSession> due;
  std::vector<std::filesystem::path> stores;
  for (const auto* row : recent) {
    if (!row->cwd || row->cwd->empty()) continue;
    auto scope = resolve_scope(s, *row->cwd);
    if (!scope) {
      ++c.skipped;
      continue;
    }
    auto store = store_root(scope->store_folder);
    // An index at most kCaughtUpSlackMs older than the session's last activity counts as caught
    // up. Without an index time the session is due.
    if (auto at = index_modified_ms(store, row->id); at && *at >= row->modified_at - kCaughtUpSlackMs) continue;
    AgentSession session{row->agent, row->id, std::nullopt, 0, row->modified_at, row->cwd};
    if (!row->file_path.empty()) session.transcript = std::filesystem::path(row->file_path);
    // due and stores grow in step, so that one position names both a session and its store after
    // the capture.
    due.push_back(std::move(session));
    stores.push_back(std::move(store));
  }
  CapturedAll all = capture_all(s, due, now);
  c.skipped += all.skipped;
  for (const auto& [i, o] : all.captured) {
    ++c.sessions;
    c.edits += o.stored.size();
    c.already += o.already;
    c.failed += o.errors.size();
    // A session with errors gets no stamp, so this sweep does not mark it as caught up.
    if (o.errors.empty()) stamp_captured(stores[i], due[i].session_id);
  }
  c.failures = std::move(all.failures);
  return c;
}

std::string catch_up_line(const CatchUpCounts& c, std::uint64_t dropped) {
  return "catch-up: read " + std::to_string(c.sessions) + " session(s), stored " + std::to_string(c.edits) +
         " edit(s), " + std::to_string(c.already) + " already had, " + std::to_string(c.skipped) + " skipped, " +
         std::to_string(c.failed) + " failed; " + std::to_string(dropped) + " hook payload(s) dropped since start";
}

std::optional<std::string> catch_up_failures_line(const CatchUpCounts& c) {
  if (c.failures.empty()) return std::nullopt;
  constexpr std::size_t kShown = 10;
  std::string line = "catch-up: ";
  // With 12 failures the line names the first 10 and ends in " and 2 more".
  for (std::size_t i = 0; i < c.failures.size() && i < kShown; ++i) {
    if (i) line += "; ";
    line += c.failures[i];
  }
  if (c.failures.size() > kShown) line += " and " + std::to_string(c.failures.size() - kShown) + " more";
  return line;
}

}  // namespace rez::agent_changes
