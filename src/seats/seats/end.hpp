#pragma once
// The end of a seat: the exit hook every seat's terminal carries, and
// ending a seat with a record of its run and a note to the window that its
// tab is closed and archived.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "seats/recorder/recorder.hpp"
#include "base/json/value.hpp"

namespace rez::seats {

// Installs the exit hook on the seat's terminal (it runs at once when the
// terminal has already ended).
void watch_seat_exit(const std::string& name, const std::string& terminal_id);
// The exit hook: reports the exit and, on the blocking pool (job
// "seat-end-<name>"), takes back what the seat was given unless a new seat
// took the name. Never blocks the thread that saw the exit.
void on_terminal_exit(const std::string& name, const std::string& terminal_id, std::int32_t code);

// When the window hears that the seat's tab is closed: on the blocking pool
// after the end (Later), or before the end returns (Now), for a caller that
// tells the window something next that must come after the close.
enum class TabCloseNote { Later, Now };

// Ends the seat: whether its terminal was live, and the record of its run;
// none when no seat of the name is registered.
std::optional<std::pair<bool, recorder::RunRecord>> end_seat_with_record(const std::string& name,
                                                                         recorder::EndReason reason,
                                                                         TabCloseNote note = TabCloseNote::Later);
bool end_seat(const std::string& name, recorder::EndReason reason, TabCloseNote note = TabCloseNote::Later);

// projectId, tabId, archived, seat, session, recordId, recorded, endedBy, successor.
json::Value tab_close_event(const recorder::RunRecord& run, const std::string& project, bool recorded);

}  // namespace rez::seats
