#pragma once
// The output scanner: watches a terminal's raw output for the bell, working
// folder reports, notifications, progress, prompt and command marks and the
// system's own agent status reports. It only watches; the emulator parses
// the same bytes on its own.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rez::osc {

// One agent status (state 0 idle, 1 working, 2 done, 3 blocked, 4 error).
struct AgentStatus {
  std::string id;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> msg;
  std::optional<std::uint8_t> progress;
  std::uint8_t kind = 255;  // 0 permission, 1 question, 2 auth, 255 none
  std::uint8_t state = 0;
  bool operator==(const AgentStatus&) const = default;
};

struct Progress {
  bool has_percent = false;
  std::uint8_t percent = 0;
  std::uint8_t state = 0;
  bool operator==(const Progress&) const = default;
};

namespace ev {
struct Bell { bool operator==(const Bell&) const = default; };
struct Notification { std::string text; bool operator==(const Notification&) const = default; };
struct CwdChanged { std::string folder; bool operator==(const CwdChanged&) const = default; };
struct Mark { std::int32_t kind; std::int32_t exit_code; bool operator==(const Mark&) const = default; };
struct CommandStarted { std::optional<std::string> command_line; bool operator==(const CommandStarted&) const = default; };
struct Status { AgentStatus status; bool operator==(const Status&) const = default; };
struct StatusRemoved { std::string id; std::string reason; bool operator==(const StatusRemoved&) const = default; };
}  // namespace ev

using EventPayload = std::variant<Progress, ev::Mark, ev::CommandStarted, ev::Notification, ev::CwdChanged,
                                  ev::Bell, ev::Status, ev::StatusRemoved>;

struct OutputEvent {
  EventPayload payload;
  std::int64_t at = 0;  // Unix milliseconds
  // "progress", "mark", "command_started", "notification", "cwd_changed",
  // "bell", "status" or "status_removed".
  std::string_view kind() const;
  bool operator==(const OutputEvent&) const = default;
};

enum class ScanState : std::uint8_t { Ground, Escape, OscBody, OscEscape, StringBody, StringEscape };

inline constexpr std::size_t kPayloadMax = 4096;
inline constexpr std::size_t kExaminedMax = 512;
inline constexpr std::size_t kQueueMax = 1024;
inline constexpr std::size_t kStatusesMax = 256;

struct OutputScanner {
  std::optional<std::int64_t> last_bell_at;
  std::string payload;
  std::deque<OutputEvent> events;
  std::optional<std::string> notification;
  std::int64_t notification_at = 0;
  std::optional<std::string> cwd;
  std::int64_t cwd_at = 0;
  std::int32_t mark_kind = -1;
  std::int32_t mark_exit_code = 0;
  std::int64_t mark_at = 0;
  std::optional<Progress> progress;
  std::int64_t progress_at = 0;
  std::int64_t status_at = 0;
  std::uint8_t status_state = 0xFF;
  std::uint64_t generation = 0;
  std::uint64_t bell_count = 0;
  std::uint64_t dropped_reports = 0;
  std::uint64_t events_lost = 0;
  std::map<std::string, std::pair<AgentStatus, std::uint64_t>> statuses;
  std::uint64_t status_seq = 0;
  bool truncated = false;
  bool command_running = false;
  ScanState state = ScanState::Ground;
};

// Feeds one chunk of output, exactly as the terminal produced it.
void scan(OutputScanner& s, std::string_view bytes);
// The queued events, oldest first; the queue is left empty.
std::vector<OutputEvent> take_events(OutputScanner& s);
// The program in the terminal has ended.
void process_exited(OutputScanner& s);
void push_event(OutputScanner& s, EventPayload payload, std::int64_t at);
// End of an OSC string: acts on the collected body.
void dispatch(OutputScanner& s);

// Text rules.
bool is_control(char32_t c);
bool is_invisible_format(char32_t c);
std::string clean_text(std::string_view text, std::size_t limit);
std::optional<std::string> percent_decode(std::string_view text);
// Trims Unicode white space at both ends.
std::string trim(std::string_view text);

// Working-folder reports.
std::optional<std::string> parse_cwd(std::string_view rest);
std::optional<std::string> parse_cwd(std::string_view rest, const std::vector<std::string>& local_names);
bool host_is_local(std::string_view host, const std::vector<std::string>& local_names);
// The Windows form of a decoded path (drive letters, UNC); used on Windows only.
std::string to_windows_path(std::string_view path);
const std::vector<std::string>& local_host_names();
const std::string& primary_host_name();
std::optional<std::string> hostname_command();
std::optional<std::string> command_line(const std::vector<std::string_view>& fields);

// Agent status reports.
struct StatusSet { AgentStatus status; };
struct StatusClear { std::optional<std::string> id; };
struct StatusIgnored {};
struct StatusMalformed {};
using StatusReport = std::variant<StatusSet, StatusClear, StatusIgnored, StatusMalformed>;

void status_report(OutputScanner& s, std::string_view rest, std::int64_t at);
StatusReport parse_status(std::string_view text);
void apply_status(OutputScanner& s, const StatusReport& report, std::int64_t at);
void clear_active_statuses(OutputScanner& s, std::string_view reason);
std::optional<std::string> decode_text_field(std::string_view value, std::size_t limit);

}  // namespace rez::osc
