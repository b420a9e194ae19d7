#pragma once
// The pieces this machine lends a sync of one project in its least form:
// who syncs (the projects root's machine database gives the device id and
// the "sync.person" setting) and the project clock.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.hpp"
#include "sync/repo/checkpoint.hpp"
#include "sync/repo/identity.hpp"

namespace rez::sync::data_sync {

// The setting trimmed when not empty, else USER, else USERNAME, else "someone".
std::string person_name(const std::optional<std::string>& setting);

// The identity for <root>/<project>: the given device and person, the rest
// from the root's machine database (opened only when something is missing).
Result<SyncIdentity, std::string> identity_for(const std::filesystem::path& project_folder,
                                               const std::optional<std::string>& device,
                                               const std::optional<std::string>& person);

// A hybrid-clock stamp for the device, later than every one it gave before.
runner::StampClock store_clock(const std::string& device);

}  // namespace rez::sync::data_sync
