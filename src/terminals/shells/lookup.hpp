#pragma once
// The shell facts a space's resolution asks, over the shells this machine
// detected.
#include <memory>

#include "project/spaces/shell_lookup.hpp"

namespace rez::shell_pref {
struct Inventory;
}

namespace rez::shells {

// Over the process-wide detected list (shells::detected()).
std::unique_ptr<spaces_resolve::ShellLookup> detected_lookup();
// Over a given list, kept alive by the lookup.
std::unique_ptr<spaces_resolve::ShellLookup> lookup_over(std::shared_ptr<const shell_pref::Inventory> machine);

}  // namespace rez::shells
