#pragma once
// A project's Asana link as its settings hold it.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::asana {

// The workspace gid, and the project gid when there is one, non-empty once
// trimmed and digits only.
Status check_config(std::string_view workspace_gid, const std::optional<std::string>& project_gid);

// The reply of a failed Asana sync step: {"error": message} with 404 when
// the message starts with "no such" or says "no linked" anywhere, else 400.
struct ErrorReply {
  json::Value body;
  int status = 400;
};
ErrorReply error_reply(std::string_view message);

}  // namespace rez::asana
