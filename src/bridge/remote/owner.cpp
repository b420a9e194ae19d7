#include "bridge/remote/owner.hpp"

#include <cstdio>

#include "bridge/remote/settings.hpp"
#include "bridge/remote/store.hpp"

namespace rez::remote {

void set_owner_sub(const std::optional<std::string>& sub) {
  if (load_settings().owner_sub == sub) return;
  if (auto done = store_owner_sub(sub); !done) {
    std::fprintf(stderr, "[remote] owner sub: %s\n", done.error().message.c_str());
    std::fflush(stderr);
  }
}

}  // namespace rez::remote
