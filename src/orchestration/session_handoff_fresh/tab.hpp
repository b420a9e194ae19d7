#pragma once
// A person's window tab as the source of a hand-off: its live terminal
// taken for a seat of the name "tab-<tab>" that the seat registry does not
// hold, so the hand-off leaves it open.
#include <optional>
#include <string>
#include <string_view>

#include "governance/seat_grants/caller.hpp"
#include "seats/seats/seats.hpp"

namespace rez::session_handoff_fresh {

// "tab-" and the tab id's letters and digits, '-' and '_' (lower-cased),
// at most 32 characters.
std::string tab_seat_name(std::string_view tab);
// The live terminal whose agent names the conversation `session`; else,
// when a tab is given, the live terminal of that tab (in `project` when
// one is given). The entry carries `session` as its agent session.
std::optional<seats::SeatEntry> tab_session(std::string_view session, const std::optional<std::string>& tab,
                                            const std::optional<std::string>& project);

// The identity under which this session would hold a lease: its seat name
// when it is a registered seat, its agent session, and the tab and terminal
// the terminal registry reports for its terminal.
seat_grants::Who holder_identity(const seats::SeatEntry& e);

// The live terminal of a person's tab in the project (any project when
// none is given); none when no terminal of that tab runs.
std::optional<seats::SeatEntry> tab_terminal(std::string_view tab, const std::optional<std::string>& project);

// The live session that holds a project's lead lease: the seat the holder
// names; else the seat of its terminal; else what runs in its tab: the
// seat in that tab, or the tab's own terminal as "tab-<tab>" with the
// agent session its terminal, the hooks reported from its folder for that
// tab, or the holder names. None when nothing of it runs.
std::optional<seats::SeatEntry> lead_entry(const seat_grants::Who& holder, std::string_view project);

}  // namespace rez::session_handoff_fresh
