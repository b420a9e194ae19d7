#include "bridge/remote/owner.hpp"

#include <cstdio>

#include "bridge/remote/settings.hpp"

namespace rez::remote {

void set_owner_sub(const std::optional<std::string>& sub) {
  RemoteFile f = load_settings();
  if (f.owner_sub == sub) return;
  f.owner_sub = sub;
  if (auto done = write_settings_file(f); !done) {
    std::fprintf(stderr, "[remote] owner sub: %s\n", done.error().message.c_str());
    std::fflush(stderr);
  }
}

}  // namespace rez::remote
