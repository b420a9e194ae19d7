#pragma once
// The local model gateway's tokens, as the rest of the service sees them:
// the one call a seat, pane or session end makes.
#include <cstdint>
#include <string_view>

namespace rez::ai_gateway {
// Revokes every live gateway token of the subject (a seat name or a
// session label) and logs how many went; the number revoked.
std::uint64_t revoke_tokens_of(std::string_view subject);
}  // namespace rez::ai_gateway
