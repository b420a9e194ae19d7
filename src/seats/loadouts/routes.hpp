#pragma once
// The loadouts API under /api/ai/loadouts: list, read with what this machine
// lacks, save and remove, each change journaled.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "seats/loadout_table/loadouts.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::loadouts {

void router(api::Routes& routes);

// DELETE /api/ai/loadouts/:id: why it goes (an agent must say).
struct RemoveLoadoutQuery {
  std::optional<std::string> reason;
  static constexpr bool kQuery = true;
  static const json::Record<RemoveLoadoutQuery>& json_record();
};

// ai-loadouts-journal.jsonl beside the workspace document.
std::filesystem::path journal_path(const std::filesystem::path& root);
// One compact JSON line appended in one write; "<path>: <cause>".
std::optional<std::string> append_journal(const std::filesystem::path& path, const json::Value& v);
// Stores the loadout under id in ai.loadouts under the workspace lock; the
// journaled change {at, by, loadout, before, after}.
Result<json::Value> save(const std::filesystem::path& root, const std::string& id, const Loadout& l,
                         const std::string& by);
// {ok, removed, builtin}, journaled with the removed record and the reason.
Result<json::Value> remove(const std::filesystem::path& root, const std::string& id, const std::string& by,
                           const std::optional<std::string>& reason);

}  // namespace rez::loadouts
