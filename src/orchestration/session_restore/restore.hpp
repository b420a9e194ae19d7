#pragma once
// Bringing the session journal's terminals back when the service starts:
// plain shells at once in their folders; agents, agent seats and run
// scripts held in their panes with a line saying what will start, one
// Inbox question to start them all, and the operations that release one or
// all of them. The run happens once per process, before the background
// loops, and keeps a report that GET /api/restore shows.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "terminals/terminal_restore/terminal_restore.hpp"

namespace rez::state {
struct ControlPlaneState;
}
namespace rez::restore_gate {
struct Gate;
}
namespace rez::pty {
struct TerminalInfo;
}
namespace rez::session_journal {
struct Pane;
}
namespace rez::terminal_launch {
struct SpawnRequest;
}

namespace rez::session_restore {

using Mode = terminal_restore::AgentsRestoreMode;

// False when REZ_RESTORE, trimmed and lower-cased, is 0, no, off or false.
bool enabled();

struct HeldPane {
  std::string id;
  std::optional<std::string> project_id, tab_id;
  std::string kind, profile;
  std::optional<std::string> conversation_id;
  std::string cwd, what;
  static const json::Record<HeldPane>& json_record();
};
struct PaneNote {
  std::string key, project, reason;
  static const json::Record<PaneNote>& json_record();
};
struct RefusedNote {
  std::string file;
  std::uint64_t index = 0;
  std::string reason;
  static const json::Record<RefusedNote>& json_record();
};
struct InboxNote {
  std::string project_id, question_id;
  static const json::Record<InboxNote>& json_record();
};

struct RestoreReport {
  std::string boot_id;
  std::uint64_t files = 0, restored = 0, started = 0;
  std::vector<HeldPane> held;
  std::vector<PaneNote> fell_back, skipped, deferred;
  std::vector<RefusedNote> refused;
  std::uint64_t archived = 0, history_panes = 0, history_bytes = 0, elapsed_ms = 0;
  std::optional<InboxNote> inbox;
  // (agent kind, conversation id) resumed by this run; not written.
  std::set<std::pair<std::string, std::string>> conversations;
  static const json::Record<RestoreReport>& json_record();
};

json::Value report_json(const RestoreReport& r);
// The last run's report of this process, or none.
std::optional<json::Value> last_report();

// What one pane came to.
struct RestoreOutcome {
  enum class Kind { Skipped, Failed, Restored };
  Kind kind = Kind::Skipped;
  std::string reason;  // skipped and failed
  std::optional<HeldPane> held;
  std::optional<std::string> fell_back;
  bool started_at_once = false;

  static RestoreOutcome skipped(std::string why) { return {Kind::Skipped, std::move(why), {}, {}, false}; }
  static RestoreOutcome failed(std::string why) { return {Kind::Failed, std::move(why), {}, {}, false}; }
};

// A folder a restored pane may work in: a path that names a folder now.
bool is_pane_folder(const std::filesystem::path& p);

struct PaneContext {
  std::filesystem::path root, sessions;
  std::string session_name;  // the checkout's stem, naming its saved screens
  std::string project_text;  // "_": no project
  std::optional<std::string> worktree;
  bool history = false;
  Mode mode = Mode::Ask;
};

RestoreOutcome restore_pane(const std::shared_ptr<restore_gate::Gate>& gate, const PaneContext& cx, const session_journal::Pane& pane,
                            RestoreReport& report);
// A pane of an agent seat, brought back as that seat through the seat
// start: skipped (started for an agent, live, a retired lead, agents off, a
// conversation another pane carries on), failed (its profile, arguments or
// start) or restored, held behind its line while its conversation waits
// for the go-ahead.
RestoreOutcome restore_seat(const std::shared_ptr<restore_gate::Gate>& gate, const PaneContext& cx,
                            const session_journal::Pane& pane, RestoreReport& report);
// The seat's name a pane keeps ("name", else "agent" of its seat).
std::optional<std::string> seat_name(const session_journal::Pane& pane);
// "seat <name> (<program> --resume <first 8 of the session>)".
std::string seat_label(std::string_view name, std::string_view program, const std::optional<std::string>& session);
// The whole run with the process's gate, stored as the last report.
RestoreReport restore_at_start(const std::shared_ptr<state::ControlPlaneState>& st,
                               const std::filesystem::path& sessions);
RestoreReport run(const std::shared_ptr<state::ControlPlaneState>& st, const std::shared_ptr<restore_gate::Gate>& gate,
                  const std::filesystem::path& sessions);

// "seat-<name>", "<tabId>-r<6 hex>" or "restored-<key>".
std::string terminal_id(const session_journal::Pane& pane);
// Whether the folder, canonical, lies in one of the project's folders.
bool folder_belongs_to_project(const std::filesystem::path& root, std::string_view project,
                               const std::filesystem::path& folder);
// The sentence ending a waiting pane's message: the lead-in (the gate's
// reason), then how it starts.
std::string start_hint(Mode mode, const std::optional<std::string>& lead_in);
// The start request of a restored terminal: the profile given ("shell" when
// a run script cannot start and a plain shell opens instead), the saved
// size, the run script or none, the rest from the pane and its checkout.
terminal_launch::SpawnRequest spawn_request(const PaneContext& cx, const session_journal::Pane& pane,
                                            const std::string& id, std::string profile,
                                            const std::optional<std::string>& script);
// One line per waiting pane, "- " and what it will start; the Inbox
// question lists the first 30.
std::vector<std::string> waiting_lines(const std::vector<HeldPane>& held);

// The sentence of a live, not waiting terminal (other than `leave_out`)
// that holds the conversation, or none.
std::optional<std::string> conversation_elsewhere(std::string_view kind, std::string_view id,
                                                  const std::optional<std::string>& leave_out);
std::optional<std::string> restoring_conflict(RestoreReport& report, std::string_view kind, std::string_view id);

// Releasing waiting terminals: one carriage return typed into the holder.
struct ReleaseOutcome {
  enum class Kind { Released, NotWaiting, Conflict };
  Kind kind = Kind::NotWaiting;
  std::string sentence;
};
ReleaseOutcome release_pane(std::string_view id);
bool release_if_held(std::string_view id);
std::size_t release_all();
std::optional<std::string> held_conflict(const pty::TerminalInfo& t);

// The window showed a waiting pane's tab: it starts in mode lazy or auto
// when its conversation runs nowhere else and the gate admits it.
struct WakeOutcome {
  enum class Kind { Released, NotWaiting, Deferred };
  Kind kind = Kind::NotWaiting;
  std::string sentence;
  bool retry = false;
};
WakeOutcome wake_pane(restore_gate::Gate& gate, Mode mode, std::string_view id);

// The text of the restore question.
inline constexpr std::string_view kQuestion = "Bring back the agents and scripts that were running before the restart?";

// Follows the restore question until it is answered or dismissed; on
// "resume" closes the gate's breaker and releases every waiting pane.
// Holds no thread while it waits.
void start_answer_waiter(const std::shared_ptr<state::ControlPlaneState>& st, std::string project,
                         std::string question_id);

}  // namespace rez::session_restore
