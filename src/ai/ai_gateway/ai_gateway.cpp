#include "ai/ai_gateway/ai_gateway.hpp"

namespace rez::ai_gateway {
std::uint64_t revoke_subject_tokens(std::string_view) { return 0; }
}  // namespace rez::ai_gateway
