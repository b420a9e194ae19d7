#include "control/legacy_tidy/legacy_tidy.hpp"

#include "base/json/record.hpp"
#include "control/routes/names.hpp"

namespace rez::legacy_tidy {

const json::Record<Removed>& Removed::json_record() {
  static const auto r =
      json::record<Removed>("RetiredRoute", json::field("error", &Removed::error), json::field("hint", &Removed::hint),
                            json::field("moved", &Removed::moved));
  return r;
}

Removed removed(std::string_view path) {
  if (path.empty()) path = "/";
  constexpr std::string_view kBase = "/api/" REZ_RETIRED_TERMINAL;
  std::string_view rest = path.starts_with(kBase) ? path.substr(kBase.size()) : std::string_view();
  Removed r;
  if (rest.starts_with("/agents"))
    r.moved = "/api/agents" + std::string(rest.substr(7));
  else if (rest.starts_with("/panes"))
    r.moved = "/api/agents/panes" + std::string(rest.substr(6));
  else
    r.moved = "/api/agents";
  r.hint = REZ_RETIRED_TERMINAL " is not part of Rez any more: agents run in Rez's own terminals. " +
           std::string(path) + " is now " + r.moved +
           " (the MCP tools keep their names; rez_" REZ_RETIRED_TERMINAL "_status and rez_" REZ_RETIRED_TERMINAL
           "_start are removed).";
  return r;
}

}  // namespace rez::legacy_tidy
