#pragma once
// Which optional integrations this machine has (offline voice, dictation,
// Gemini and NotebookLM podcasts, the n8n automation engine), what is wrong
// with each and how to fix it, and the one set-up at a time that installs
// one of them in the background: the report of GET /api/admin and the start
// of POST /api/admin/setup/:target.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::admin {

// The home folder joined with `relative` can be examined.
bool home_file_exists(std::string_view relative);
// {integrations, setup, toolsDir, secrets}.
json::Value integration_report(const std::optional<std::filesystem::path>& folder, bool gemini_script_present);
// The set-up started in the background (its script from the tools folder),
// or the sentence why not.
Status start_setup(std::string_view target, const std::optional<std::filesystem::path>& folder = std::nullopt);
// {target, running, step, error, finished}.
json::Value setup_progress();
// Ends the progress record: "done", or "fail" with the sentence.
void finish_setup(const std::optional<std::string>& error);
// Waits until no set-up runs (tests), at most `limit`.
bool wait_setup_idle(std::chrono::milliseconds limit);

void router(api::Routes& routes);

}  // namespace rez::admin
