#pragma once
// The terminal event stream: every terminal's lifecycle (created,
// restarted, exited with its cause, closed) and what its output reports
// (titles, marks, agent statuses...), numbered in one ring per run of the
// service, rate-limited per terminal for the chatty kinds, mirrored onto the
// change bus, read with a cursor and an epoch.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::terminal_events {

// Who an event is about.
struct Descriptor {
  std::string id;   // the stable id
  std::string pty;  // the PTY id
  std::string label;
  std::optional<std::string> project, profile;
  std::string kind;  // "tab", "pane", "seat", "run", "ssh" or "orchestration"
  std::uint32_t generation = 0;
};

struct Event {
  std::string type;
  json::Object fields;  // the type's own keys, in order
};

struct Stored {
  std::uint64_t seq = 0;
  std::int64_t ts = 0;
  Descriptor terminal;
  Event event;
  std::uint64_t dropped = 0;
};

// seq, ts, terminal, type, the type's keys, dropped (when not 0).
json::Value event_json(const Stored& e);

// 16 hexadecimal digits drawn once per run.
const std::string& epoch();
// The newest sequence number (0 before any event).
std::uint64_t head();
// Stores the event unless the terminal's rate bucket for its kind is empty.
bool publish(const Descriptor& d, Event e);

struct Filter {
  std::optional<std::string> terminal, project, kind, label;
  std::optional<std::vector<std::string>> types;
};
// The filter of a query; an unknown event type is refused with a sentence.
Result<Filter, std::string> make_filter(std::optional<std::string> project, std::optional<std::string> kind,
                                        std::optional<std::string> label, std::optional<std::string> terminal,
                                        const std::optional<std::string>& events);

struct Page {
  std::vector<Stored> events;
  std::uint64_t next = 0;
  bool gap = false;
};
// The events after `after` that pass the filter, at most `max`; a cursor
// of another run (epoch) or one that fell off the ring answers a gap.
Page events_since(std::uint64_t after, const std::optional<std::string>& epoch, const Filter& f, std::size_t max);
// {"epoch", "events", "next", "gap"}.
json::Value page_json(const Page& p);

// Called (outside the stream's lock) after each stored event; keep it short.
std::uint64_t add_waker(std::function<void()> wake);
void remove_waker(std::uint64_t id);

// "its program exited with code 3", and the other ending sentences.
std::string exit_reason_exit(std::int32_t code);
std::string exit_reason_signal(std::string_view signal);
std::string exit_reason_oomd(std::string_view scope);
std::string exit_reason_oom_killer(std::string_view detail);
inline constexpr std::string_view kReasonInterrupted = "REZ was restarted while it waited to resume it";
inline constexpr std::string_view kReasonKilled = "REZ ended it (its tab was closed, or it was started again)";
inline constexpr std::string_view kReasonCancelled =
    "it was cancelled (Ctrl-C, an interrupt, or the program said it went idle): not a failure";

// Connects the terminal registry to the stream (once per process).
void attach_to_terminals();

}  // namespace rez::terminal_events
