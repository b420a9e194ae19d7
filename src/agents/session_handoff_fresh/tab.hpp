#pragma once
// A person's window tab as the source of a hand-off: its live terminal
// taken for a seat of the name "tab-<tab>" that the seat registry does not
// hold, so the hand-off leaves it open.
#include <optional>
#include <string>
#include <string_view>

#include "agents/seats/seats.hpp"

namespace rez::session_handoff_fresh {

// "tab-" and the tab id's letters and digits, '-' and '_' (lower-cased),
// at most 32 characters.
std::string tab_seat_name(std::string_view tab);
// The live terminal whose agent names the conversation `session`; else,
// when a tab is given, the live terminal of that tab (in `project` when
// one is given). The entry carries `session` as its agent session.
std::optional<seats::SeatEntry> tab_session(std::string_view session, const std::optional<std::string>& tab,
                                            const std::optional<std::string>& project);

}  // namespace rez::session_handoff_fresh
