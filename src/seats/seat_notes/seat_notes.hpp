#pragma once
// The note each seat last recorded (a stage it reported done, with what it
// said about it), kept for the process: the executor's summary of a node
// whose seat has gone names it. At most kKept seats are kept; past that the
// seat whose note is oldest makes room.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rez::seat_notes {

inline constexpr std::size_t kKept = 1024;

// The seat's note, trimmed, in place of the one it had; a blank note or a
// blank seat name changes nothing.
void record(std::string_view seat, std::string_view note);
// The seat's note in the table, or none.
std::optional<std::string> recorded(std::string_view seat);
void forget(std::string_view seat);
// The seat's last note: the table's, else what `from_history` finds (the
// newest row of the seat's work history), else none. A blank seat has none
// and `from_history` is not asked.
std::optional<std::string> last_note(std::string_view seat,
                                     const std::function<std::optional<std::string>()>& from_history);

}  // namespace rez::seat_notes
