#include "control/state/state.hpp"

namespace rez::state {

std::shared_ptr<ControlPlaneState> make(std::filesystem::path root) {
  auto s = std::make_shared<ControlPlaneState>();
  s->memory_dir = root / "memory";
  s->root = std::move(root);
  return s;
}

}  // namespace rez::state
