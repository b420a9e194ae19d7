#pragma once
// The checks a request to the hosted builder's admin API passes before it is
// forwarded: its path under /api/builder/admin/, the namespace of our own
// repositories that is never deleted from here, and its query.
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::builder_admin {

// "/api/admin/" + rest, for at most 8 segments of ASCII letters, digits,
// '-', '.' and '_' (none empty, "." or "..", over 128 bytes) whose first is
// templates or git-artifacts; else the sentence.
Result<std::string> admin_path(std::string_view rest);
// A DELETE naming the protected namespace in any of its segments (any case).
bool names_protected_namespace(std::string_view method, std::string_view rest);
inline constexpr std::string_view kProtectedNamespace = "mossgate";
// "" or "?" + the trimmed query as it came, when every name and value is of
// ASCII letters, digits, ',', '-', '.', '/', ':' and '_' and it is at most
// 256 bytes; else the sentence.
Result<std::string> admin_query(std::optional<std::string_view> query);

}  // namespace rez::builder_admin
