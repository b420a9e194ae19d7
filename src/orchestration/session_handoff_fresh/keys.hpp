#pragma once
// The process-wide sets of hand-off keys (a seat's name, a tab's key):
// running now, handed off already, failed. A hand-off claims its key in
// one step, so two requests for one session never both start.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::session_handoff_fresh {

enum class Claim { Claimed, Running, HandedOff };
// Claimed: the key was neither running nor handed off and is now running.
Claim claim(std::string_view key);
// The run's end: the key leaves running, and joins handed-off (success) or
// failed.
void finish(std::string_view key, bool handed_off);
// A fork's end: the key leaves running and joins neither of the others.
void release(std::string_view key);
bool is_running(std::string_view key);
bool was_handed_off(std::string_view key);
bool has_failed(std::string_view key);
// A hand-off asked for by hand tries again.
void clear_failed(std::string_view key);
// A new lead's take-over: the key may be handed off again.
void forget_handed_off(std::string_view key);
std::vector<std::string> running_keys();

// The name of the seat that takes over from `base` ("alpha-f3" with 'f'
// gives alpha-f2, ...): "-<letter><n>" for the first n from 2 to 99 that is
// not taken, the stem cut to keep 32 characters; "<stem, 30>-<letter>" when
// all are.
std::string fresh_seat_name(std::string_view base, char letter, const std::function<bool(std::string_view)>& taken);
// The first of base-n, for n from `start` up to (not including) `end`, that
// `taken` does not name; none when all are taken.
std::optional<std::string> free_variant(std::string_view base, int start, int end,
                                        const std::function<bool(std::string_view)>& taken);

}  // namespace rez::session_handoff_fresh
