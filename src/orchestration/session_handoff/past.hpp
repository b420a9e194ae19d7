#pragma once
// POST /api/agent-sessions/:id/handoff: a new agent (any agent program) on
// the work of a past session found on disk, its first prompt a brief of
// that session's transcript. The old session is not touched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "control/api/param.hpp"

namespace rez::api {
class Context;
template <class R>
class Async;
}  // namespace rez::api
namespace rez::http {
struct Response;
}

namespace rez::session_handoff {

struct HandoffBody {
  std::optional<std::string> profile, name, project_id, instructions;
  std::optional<std::uint64_t> timeout_ms;
  static const json::Record<HandoffBody>& json_record();
};

// "hand-" and the text's first eight ASCII letters and digits, lower-cased
// ("hand-off" when it has none).
std::string handoff_base_name(std::string_view text);
// A past session's hand-off seat: the id's base name, then "-2" to "-50"
// after it. The first candidate `live` says no seat bears; none when all
// fifty are live.
std::optional<std::string> past_handoff_name(std::string_view id, const std::function<bool(std::string_view)>& live);
// The seat that takes a session over: the name's base when no seat bears
// it, else the first of base-2 to base-99 no seat bears, else the base (the
// name stays taken).
std::string handoff_seat_name(std::string_view name, const std::vector<std::string>& seats);

// Where a hand-off puts the new agent: a project, and a worktree of it.
struct ProjectChoice {
  std::string project_id;
  std::optional<std::string> worktree;
};
struct SessionWorktree {
  std::string name;
  std::filesystem::path folder;
};
// The agent worktree the new agent works in: only when the choice names
// `project_id` and a worktree, that worktree of the project opens, and the
// session's folder is the worktree's folder or lies inside it (whole
// components). Otherwise none. Blocking (it opens the worktrees folder).
std::optional<SessionWorktree> session_worktree(const std::filesystem::path& root, std::string_view project_id,
                                                const ProjectChoice& choice, const std::optional<std::string>& cwd);

api::Async<http::Response> past_handoff(api::Context& cx, const HandoffBody& body, api::Param<"id"> path_id);

}  // namespace rez::session_handoff
