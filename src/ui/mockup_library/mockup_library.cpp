#include "ui/mockup_library/mockup_library.hpp"

#include <mutex>

namespace rez::mockup_library {

namespace {
std::mutex slot_mutex;
std::optional<std::filesystem::path>& slot() {
  static std::optional<std::filesystem::path> s;
  return s;
}
}  // namespace

void set_library_root(std::optional<std::filesystem::path> root) {
  std::lock_guard lk(slot_mutex);
  slot() = std::move(root);
}

std::optional<std::filesystem::path> library_root() {
  std::lock_guard lk(slot_mutex);
  return slot();
}

void decorate_listing(json::Object&, const std::filesystem::path&, const std::optional<std::filesystem::path>&, bool) {}

}  // namespace rez::mockup_library
