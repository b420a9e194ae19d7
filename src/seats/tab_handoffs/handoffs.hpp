#pragma once
// What the hand-off route needs besides the log (terminals/handoff_log):
// the project's tab agents, as the tab-agent module gives them, and how a
// sender is named.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::handoffs {

// What the hand-off route needs of the project's tab agents, given by the
// tab-agent module when it binds its routes (it stands above this one).
struct TabSeat {
  std::string view_id, label, name;
  bool running = false;
};
struct TabRefusal {
  unsigned status = 400;
  std::string message;
};
struct TabSource {
  // Whether the project's layout has that view with an agent panel.
  std::function<Result<void, TabRefusal>(const std::filesystem::path&, std::string_view project, std::string_view view)>
      find_view;
  // The project's roster, one row per dock-bearing view.
  std::function<Result<std::vector<TabSeat>, TabRefusal>(const std::filesystem::path&, std::string_view project)>
      roster;
  // The from-view → to-view edges of the project's process.
  std::function<std::vector<std::pair<std::string, std::string>>(const std::filesystem::path&, std::string_view project)>
      process_edges;
};
void set_tab_source(TabSource source);
const TabSource& tab_source();

// "human" stays; a roster view id gives its tab label; anything else as it is.
std::string sender_label(std::string_view sender, const std::vector<TabSeat>& roster);

}  // namespace rez::handoffs
