#pragma once
// The records of a project's preview routes: the query of its state (GET
// /api/projects/:id/preview) and stop (POST /api/projects/:id/preview/stop),
// whose `app` names the application (none: the project's current one); the
// body of its start (POST /api/projects/:id/preview); and the body of the
// app folder's override (POST /api/projects/:id/appdir).
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::previews {

struct PreviewQuery {
  std::optional<std::string> app;
  static constexpr bool kQuery = true;
  static const json::Record<PreviewQuery>& json_record();
};

// Every member optional: the program and its arguments, or a run script of
// the app folder; the address when the caller knows it; the application.
struct PreviewBody {
  std::optional<std::vector<std::string>> command;
  std::optional<std::string> script;
  std::optional<std::string> url;
  std::optional<std::string> app;
  static const json::Record<PreviewBody>& json_record();
};

// The app folder's override: an absolute path, or none (blank) to clear it.
struct AppDirBody {
  std::optional<std::string> dir;
  static const json::Record<AppDirBody>& json_record();
};

}  // namespace rez::previews
