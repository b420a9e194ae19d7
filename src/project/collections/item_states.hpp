#pragma once
// Where each plan item of a project stands: for phases, epics and stories a
// status derived from the tasks below them with their done/total counts, and
// for every item whether it is ready and what still holds it. The rule lives
// with the project overview, a floor above; the program wires it in here so
// the record views and the task tree's route answer alike.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::collections {

struct ItemState {
  std::string id;
  std::optional<std::string> derived_status;  // phases, epics and stories only
  std::uint64_t done = 0, total = 0;
  bool ready = false;
  std::vector<std::string> blocked_by;
};

// One state per plan item, in the task list's order.
using ItemStatesSource = Result<std::vector<ItemState>> (*)(const std::filesystem::path& root,
                                                            std::string_view project_id);
void set_item_states_source(ItemStatesSource source);

// The wired rule's answer; unwired, the error "item states are not available
// in this program".
Result<std::vector<ItemState>> item_states(const std::filesystem::path& root, std::string_view project_id);

// {<id>: {derivedStatus?, done?, total?, ready, blockedBy}} in item order; a
// repeated id keeps its first place and takes the last value.
json::Object item_states_object(std::vector<ItemState> states);

}  // namespace rez::collections
