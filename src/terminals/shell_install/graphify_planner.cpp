// The install planner of the code-graph tool, set by its own module.
#include <mutex>
#include <utility>

#include "terminals/shell_install/tickets.hpp"

namespace rez::shell_install {

namespace {

struct GraphifyPlannerSlot {
  std::mutex mu;
  ToolPlanner planner;
};

GraphifyPlannerSlot& graphify_planner_slot() {
  static GraphifyPlannerSlot s;
  return s;
}

}  // namespace

void set_graphify_planner(ToolPlanner planner) {
  auto& s = graphify_planner_slot();
  std::lock_guard lk(s.mu);
  s.planner = std::move(planner);
}

ToolPlanner graphify_planner() {
  auto& s = graphify_planner_slot();
  std::lock_guard lk(s.mu);
  return s.planner;
}

}  // namespace rez::shell_install
