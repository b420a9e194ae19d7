#pragma once
// Typing into a seat the way a person would, and making sure the agent took
// it. A short text is typed as one line and Enter pressed 150 ms later. A
// long brief is pasted as one bracketed paste (behind a lead sentence for
// Claude Code), Enter is pressed only once the screen shows more of the
// brief (or the agent's "[Pasted text" placeholder) than before the paste,
// and the agent must then start working within 8 s; Enter is pressed again
// at most twice while the brief still sits between the input box's rules.
// Nothing is typed into a seat on a dialog or not at its prompt, nor while
// another writer holds its terminal. Every failure is a sentence that starts
// with its code ("agent_not_found: ...").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/seats/seats.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
template <class R>
class Async;
}

namespace rez::seats {

// The writer label of all seat typing in the terminal claims table.
inline constexpr std::string_view kSeatWriter = "seat-api";
inline constexpr std::string_view kLeadSentence = "The task is in the brief I just pasted below. Please carry it out.";

// Over 600 characters, or 7 lines or more (a final line feed opens none).
bool is_long_brief(std::string_view text);
// Every control character (U+0000-U+001F, U+007F-U+009F) dropped but TAB;
// `keep_line_feeds` keeps LF too (a pasted brief). Ill-formed UTF-8 reads
// as U+FFFD. No ESC survives, so a brief cannot end its own paste.
std::string clean_text(std::string_view text, bool keep_line_feeds);
// The lead sentence and a blank when `lead`, then ESC [200~, the brief, ESC [201~.
std::string compose_paste(std::string_view brief, bool lead);
// White space removed from both: the occurrences of the brief's first 24
// and last 24 characters in the screen, and of "[Pastedtext".
std::size_t count_brief_marks(std::string_view screen, std::string_view brief);
// Whether the lines between the screen's last two rule lines (10 or more
// U+2500 once trimmed) show any mark of the brief.
bool brief_in_input_box(std::string_view screen, std::string_view brief);

// None for "working", "idle" and "done"; else agent_blocked (a dialog) or
// agent_not_ready (any other state), each saying nothing was sent.
std::optional<std::string> check_ready(std::string_view name, std::string_view state);

// Blocking writes into the seat's terminal as "seat-api": terminal_busy
// while another writer holds it, pane_not_found when it cannot be written.
Result<void, std::string> write_to_seat(const SeatEntry& seat, std::string_view bytes);
// Every key encoded first (the first bad one is the error, nothing
// written), then all of them in one write.
Result<void, std::string> send_keys(const SeatEntry& seat, const std::vector<std::string>& keys);
Result<void, std::string> press_enter(const SeatEntry& seat);

// The status of the live seat of the entry's name, or agent_not_found.
Result<json::Value, std::string> status_or_not_found(const SeatEntry& seat);

// The pauses of a brief; tests shorten them.
struct BriefTimings {
  std::chrono::milliseconds seen{5000};   // for the brief to show after the paste
  std::chrono::milliseconds stall{8000};  // for the agent to start after Enter
  std::chrono::milliseconds gap{1500};    // between two Enter presses
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds line_enter{150};  // between a typed line and its Enter
};

// Set by whoever waits for an operation once it no longer does (its client
// left): the operation stops at its next pause, typing nothing more.
using Abandoned = std::shared_ptr<const std::atomic<bool>>;

using Answer = Result<json::Value, std::string>;

// {"agent": status} after the line and Enter, or the failure.
api::Async<Answer> type_line(SeatEntry seat, std::string text, BriefTimings t = {}, Abandoned gone = {});
// {"agent": status} once the agent works (or is on a dialog), or the failure.
api::Async<Answer> paste_brief(SeatEntry seat, std::string brief, BriefTimings t = {}, Abandoned gone = {});

// The wanted states and limit of optional wait options: "until" (the texts
// of an array, else idle, done, blocked) and "timeout_ms" (a non-negative
// integer, else `default_ms`).
struct WaitFor {
  std::vector<std::string> until;
  std::uint64_t timeout_ms = 0;
};
WaitFor wait_options(const json::Value& options, std::uint64_t default_ms);

// Polls the live seat every 300 ms until its state is one of `until`
// ({"agent": status}), agent_not_found, or the timeout sentence. The state
// is read before the limit is compared, so a limit of 0 still looks once.
// Waits that start together share their first look; after it, looks fall
// on a beat of the poll interval that all waits share, one look per seat
// and beat however many wait on it, and a wait resumes only at its end.
api::Async<Answer> wait_for_agent(std::string name, std::vector<std::string> until, std::uint64_t timeout_ms,
                                  Abandoned gone = {}, std::chrono::milliseconds poll = std::chrono::milliseconds(300));

// The waits parked on a beat now, and how many looks at a seat the waits
// have taken since the process started.
struct WaitLooks {
  std::size_t parked = 0;
  std::uint64_t looks = 0;
};
WaitLooks wait_looks();

// `text` into the seat the caller holds (a long brief pasted, else a line);
// no lookup and no wait.
api::Async<Answer> type_brief(SeatEntry seat, std::string text, Abandoned gone = {}, BriefTimings t = {});

// The live seat of `name` given `text` (a long brief pasted, else a line),
// then with wait options the wait for a state, whose answer is the result.
api::Async<Answer> prompt_agent(std::string name, std::string text, std::optional<json::Value> wait,
                                std::uint64_t default_timeout_ms, Abandoned gone = {}, BriefTimings t = {});

}  // namespace rez::seats
