/*
 * Finds the rollout file that belongs to a terminal and builds a brief from the first request in
 * it. A process-wide table, guarded by a mutex, records which path each terminal got; a lookup
 * first tries that record, then goes through the candidates and skips recorded paths. The table
 * lives in memory only, so a new process starts with no assignments. Reading the request and
 * wording the brief do not touch the table.
 */
#include "orchestration/session_handoff_fresh/codex.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "seats/claude_sessions/transcript.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "seats/codex_sessions/codex_sessions.hpp"
#include "orchestration/session_handoff_fresh/terminal_session.hpp"

namespace rez::session_handoff_fresh {

namespace fs = std::filesystem;

namespace {

struct Given {
  std::mutex m;
  std::map<std::string, fs::path> by_terminal;
};
// Never deleted, so a late caller during static destruction still finds it.
Given& given() {
  static Given* g = new Given();
  return *g;
}

}  // namespace

std::optional<fs::path> find_codex_rollout(const fs::path& sessions, const std::string& terminal_id,
                                           std::string_view cwd, std::int64_t start_ms) {
  auto& g = given();
  std::set<fs::path> taken;
  {
    std::lock_guard lk(g.m);
    if (auto it = g.by_terminal.find(terminal_id); it != g.by_terminal.end()) {
      std::error_code ec;
      // A recorded path counts only while the file exists. If it is gone, or the check fails, the
      // search below runs and replaces the record.
      if (fs::exists(it->second, ec)) return it->second;
    }
    for (const auto& [t, p] : g.by_terminal) taken.insert(p);
  }
  // Candidates are taken in the order codex_candidates gives them, and the first one not recorded
  // wins. When all are recorded the answer is none and the table stays as it was.
  for (const auto& c : codex_candidates(sessions, cwd, start_ms)) {
    if (taken.count(c.file)) continue;
    std::lock_guard lk(g.m);
    g.by_terminal.insert_or_assign(terminal_id, c.file);
    return c.file;
  }
  return std::nullopt;
}

std::optional<fs::path> find_codex_rollout_default(const std::string& terminal_id, std::string_view cwd,
                                                   std::int64_t start_ms) {
  return find_codex_rollout(codex_sessions::sessions_dir(), terminal_id, cwd, start_ms);
}

std::optional<std::string> codex_first_request(const fs::path& rollout) {
  std::optional<std::string> out;
  (void)transcript::for_each_line(rollout, [&](std::string_view line) {
    // Lines that do not parse or have no payload object are passed over; returning true asks for
    // the next line, false stops the reading.
    auto v = json::parse(line);
    const json::Value* payload = v && v->is_object() ? v->find("payload") : nullptr;
    if (!payload || !payload->is_object()) return true;
    const json::Value* type = payload->find("type");
    const json::Value* message = payload->find("message");
    // The message must be a string too: a user message holding a number is skipped and a later one
    // can still be chosen.
    if (type && type->is_string() && type->as_string() == "user_message" && message && message->is_string()) {
      out = message->as_string();
      return false;
    }
    return true;
  });
  return out;
}

std::string codex_brief(std::string_view request, const fs::path& rollout) {
  return "The first thing this Codex session was asked:\n\n" + std::string(request) + "\n\nIts rollout is at " +
         rollout.string() + ".";
}

}  // namespace rez::session_handoff_fresh
