#pragma once
// The targets routes: the schema of the targets file, the view, one change,
// the whole-file write, and the candidates for one command.
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::targets_routes {

// An answer that failed: its status and body ({"error": sentence}, or the
// sentence itself when it is a JSON object).
struct Refused {
  std::uint16_t status = 400;
  json::Value body;
};
// 404 when the sentence holds "no such" or "No such file", else 400.
Refused by_text(const std::string& sentence);

void router(api::Routes& routes);

}  // namespace rez::targets_routes
