#pragma once
// The agent daemon as an entry of the service supervisor: its texts, its
// status document read as a status, and its start through the actions.
#include <filesystem>
#include <memory>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "kg/supervisor/supervisor.hpp"

namespace rez::zuzaro_service {

// What one look at the agent daemon's status document found.
supervisor::ServiceStatus supervised_status(const json::Value& doc);
// The entry for the projects folder, or why the daemon's settings cannot
// be made from this environment.
Result<std::unique_ptr<supervisor::ManagedService>> supervised_entry(const std::filesystem::path& root);

}  // namespace rez::zuzaro_service
