#include "project/project/switches.hpp"

#include <algorithm>

namespace rez::project {

void switch_entry(std::vector<std::string>& list, std::string_view entry, bool enabled) {
  std::erase(list, entry);
  if (enabled) {
    list.emplace_back(entry);
    std::sort(list.begin(), list.end());
  }
}

bool memory_flags_on(const Meta& m) {
  return (m.memory_sync && *m.memory_sync) || (m.memory_auto && (m.memory_auto->recall || m.memory_auto->retain));
}

void turn_memory_flags_off(Meta& m) {
  m.memory_sync = false;
  m.memory_auto = MemoryAuto{};
}

}  // namespace rez::project
