#pragma once
// The targets view the window's card and the agents read: every resolved
// application with its six commands (defined, detected or open), the
// proposals, and the state of the proposals card. Plus the lookups other
// areas use to place work in the current application.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/targets/detect.hpp"
#include "project/targets/file.hpp"
#include "repo/resolve/targets.hpp"

namespace rez::targets {

using resolve::ResolvedApp;
using resolve::ResolvedTargets;

// "no application '<id>' in this project — it has <ids>".
std::string unknown_app_error(const ResolvedTargets& t, std::string_view id);

json::Value command_entry(const ResolvedTargets& t, const Local& local, const std::vector<DetectedScript>& scripts,
                          const ResolvedApp& app, std::string_view command);

// The whole view; only the named application's entry when one is named.
json::Value view(const ResolvedTargets& t, const Local& local, const std::optional<std::string>& app);

// Adds the offered command lines as candidates of the open entries.
void add_offered(json::Value& view, const Offered& offered);

// {for, app, folder, candidates, limits}, or the refusal of an unknown
// command or application.
Result<json::Value> detect_for_command(const ResolvedTargets& t, std::string_view command,
                                       const std::optional<std::string>& app);

// The production test of a command line or a file path.
bool is_production_step(std::string_view line_or_path);

struct CurrentApp {
  std::string id;
  std::string label;
  std::string folder;
  std::filesystem::path dir;
  std::uint8_t flag = 0;  // kept beside the dir; no flag is set yet
};
// The chosen current application, unless it is the implicit one.
std::optional<CurrentApp> current_app(const project::Meta& meta);
// The folders the reader ("graph", "components", else features) covers;
// none means the whole repository.
std::optional<std::vector<std::string>> scan_folders(const project::Meta& meta, std::string_view reader);

}  // namespace rez::targets
