/*
 * Does nothing on either call, and reports no failure.
 */
#include "agents/seat_grants/seat_grants.hpp"

namespace rez::seat_grants {

void revoke_stopped_seat(std::string_view) {}

std::optional<std::string> revoke_seat_access(std::string_view) { return std::nullopt; }

}  // namespace rez::seat_grants
