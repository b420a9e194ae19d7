/*
 * Tests the Asana ids of a project's settings and turns the message of a failed sync step into a
 * reply, keeping no state.
 */
#include "project/asana/asana.hpp"

#include <string>

#include "base/text/text.hpp"
#include "control/errors/errors.hpp"

namespace rez::asana {

namespace {

// Only the trimmed text is tested: " 12 " passes, and the caller's value keeps its spaces.
Status check_gid(std::string_view field, std::string_view value) {
  const std::string_view t = text::trim(value);
  if (t.empty()) return fail("asana " + std::string(field) + " must not be empty");
  for (char c : t)
    if (c < '0' || c > '9')
      return fail("asana " + std::string(field) + " '" + std::string(t) +
                  "' doesn't look like an Asana gid (digits only) — gids are visible in an Asana task/project URL, "
                  "e.g. .../1234567890123456");
  return {};
}

}  // namespace

Status check_config(std::string_view workspace_gid, const std::optional<std::string>& project_gid) {
  // Tested first, so its error is the one reported when both are bad.
  if (auto st = check_gid("workspaceGid", workspace_gid); !st) return st;
  if (project_gid)
    if (auto st = check_gid("projectGid", *project_gid); !st) return st;
  return {};
}

ErrorReply error_reply(std::string_view message) {
  // The wording alone picks the status, so rewording a message can change it.
  const bool missing = message.starts_with("no such") || message.find("no linked") != std::string_view::npos;
  return ErrorReply{json::Value(api::error_object(std::string(message))), missing ? 404 : 400};
}

}  // namespace rez::asana
