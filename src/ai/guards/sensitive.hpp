#pragma once
// Which paths the guards and the orchestration pick treat as sensitive.
#include <string_view>

namespace rez::guards {

// Whether a path names secrets, auth, payment, migrations or CI (an .env
// file, a migrations folder, a workflow, or an auth/payment/secret word set
// off by "/", "_", "." or "-"); ASCII case ignored.
bool sensitive_path(std::string_view path);

}  // namespace rez::guards
