/*
 * Keeps the one TabSource of the process, which set_tab_source replaces and tab_source lends by
 * reference, and finds the label a sender is shown by.
 */
#include "seats/tab_handoffs/handoffs.hpp"

namespace rez::handoffs {

namespace {
TabSource& source_slot() {
  static TabSource s;
  return s;
}
}  // namespace

void set_tab_source(TabSource source) { source_slot() = std::move(source); }
const TabSource& tab_source() { return source_slot(); }

std::string sender_label(std::string_view sender, const std::vector<TabSeat>& roster) {
  if (sender == "human") return "human";
  for (const auto& r : roster)
    if (r.view_id == sender) return r.label;
  return std::string(sender);
}

}  // namespace rez::handoffs
