#pragma once
// What a seat was given beyond its terminal credential (its grants and its
// agent token), taken back when the seat ends. Least form: no seat is given
// anything yet, so there is nothing to take back.
#include <optional>
#include <string>
#include <string_view>

namespace rez::seat_grants {

// Takes back what the ended seat `name` was given; nothing yet.
void revoke_stopped_seat(std::string_view name);
// Takes back the seat's grants and agent token; the token revocation's
// failure sentence, or none.
std::optional<std::string> revoke_seat_access(std::string_view name);

}  // namespace rez::seat_grants
