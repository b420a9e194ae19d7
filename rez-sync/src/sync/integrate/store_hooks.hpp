#pragma once
// The store hooks of a project folder in their least form: the store's
// folder lock (".local/lock", waited on for up to 30 s) held around an
// apply or a recovery; changed paths go to the given callback, if any.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sync/integrate/journal.hpp"

namespace rez::sync::integrate {

StoreHooks folder_lock_hooks(std::filesystem::path project,
                             std::function<void(const std::vector<std::string>&)> changed = {});

}  // namespace rez::sync::integrate
