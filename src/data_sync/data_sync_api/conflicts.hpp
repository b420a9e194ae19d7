#pragma once
// The conflict records of the projects as the window sees them (every open
// one, one project's, one in detail with what is live now and the change in
// words), their resolution, and the change in words of two texts. They read
// the project folders under the root directly and need no sync loop.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "sync/conflicts/records.hpp"

namespace rez::api {
class Routes;
}

namespace rez::data_sync_api {

// The sum of the two texts' bytes a change in words takes at most.
inline constexpr std::size_t kDiffBytes = 8u * 1024 * 1024;

// The device inside a stamp ("<13 digits>-<4 hex>-<8 characters>", the
// milliseconds may carry a "+"); none when it is not one.
std::optional<std::string> stamp_device(std::string_view stamp);
// The stamp's time as "YYYY-MM-DDTHH:MM:SS.mmmZ"; none likewise.
std::optional<std::string> stamp_time(std::string_view stamp);

// A record with the project, its sentence, the two devices and its time
// added: the detail form. The list form leaves out the set-aside text.
json::Value conflict_view(const std::string& project, const sync::conflict::ConflictRecord& r);
json::Value conflict_summary(const std::string& project, const sync::conflict::ConflictRecord& r);

void conflict_routes(api::Routes& r);

}  // namespace rez::data_sync_api
