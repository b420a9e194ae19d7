/*
 * Answers the request for one sub-agent's card. The handler checks both ids, looks in the
 * session's latest hook record for the roster entry and the transcript path, falls back to the
 * session index for the path, and hands what it found to build_card.
 */
#include "seats/subagent_card/routes.hpp"

#include <system_error>

#include "seats/claude_sessions/claude_sessions.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "seats/subagent_card/card.hpp"
#include "base/clock/clock.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"

namespace rez::subagent_card {
namespace {

namespace fs = std::filesystem;

api::Failure refused(std::uint16_t status, std::string sentence) {
  return api::error_body(status, std::move(sentence));
}

Result<json::Value, api::Failure> subagent(api::Context& cx, const api::Param<"id">& path_id,
                                           const api::Param<"agent">& path_agent) {
  const std::string id = path_id.value;
  const std::string agent = path_agent.value;
  // Checked before any lookup, as both ids go on into lookups and error texts.
  if (!is_safe_id(id) || !is_safe_id(agent))
    return std::unexpected(refused(400, "a session id and an agent id are letters, digits, '-' and '_' only"));
  std::optional<json::Value> entry;
  std::optional<fs::path> transcript;
  if (auto h = hooks::latest_for_session(id)) {
    for (auto& s : session_subagents(*h))
      if (const json::Value* sid = s.find("id"); sid && sid->is_string() && sid->as_string() == agent) {
        // Moving out is fine: the array is a temporary of this loop, and the loop ends here.
        entry = std::move(s);
        break;
      }
    if (h->transcript_path)
      if (auto dir = subagents_dir(*h->transcript_path)) {
        std::error_code ec;
        // The hook's path counts only when its sub-agent folder exists; otherwise the index below
        // is asked. With ec, a failed check gives false instead of throwing.
        if (fs::is_directory(*dir, ec)) transcript = fs::path(*h->transcript_path);
      }
  }
  if (!transcript)
    if (auto row = claude_sessions::find_session(id)) transcript = fs::path(row->file_path);
  auto card = build_card(transcript, id, agent, entry, clock::now_unix_ms());
  if (!card)
    return std::unexpected(refused(404, "no sub-agent '" + agent + "' in session '" + id + "' on this computer"));
  return std::move(*card);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/agent-sessions/:id/subagents/:agent", &subagent);
}

}  // namespace rez::subagent_card
