#pragma once
// The application context: the one value the window shell receives at
// start and keeps for the life of the process.
#include <cstdint>
#include <vector>

#include "lib/assets/assets.hpp"
#include "lib/desktop/config.hpp"
#include "lib/desktop/grants.hpp"

namespace rez::desktop {

struct Context {
  Config config;
  assets::Set assets;  // the shell's asset provider
  std::vector<std::uint8_t> window_icon;  // 32 x 32 RGBA, rows from the top
  PackageInfo package;
  Authority authority;
};

// 4,096 bytes: a white spanner with a small spark on a teal rounded square.
std::vector<std::uint8_t> default_window_icon();

// Built once, before the shell runs, from the embedded asset set.
Context make_context(assets::Set assets);

}  // namespace rez::desktop
