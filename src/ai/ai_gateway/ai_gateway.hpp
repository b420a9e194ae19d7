#pragma once
// The local model gateway's tokens, as the rest of the service sees them.
// No gateway issues tokens here yet, so a subject never holds any.
#include <cstdint>
#include <string_view>

namespace rez::ai_gateway {
// Revokes every gateway token of the subject (a seat name or a session);
// the number revoked.
std::uint64_t revoke_subject_tokens(std::string_view subject);
}  // namespace rez::ai_gateway
