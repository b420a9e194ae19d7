#pragma once
// What the agents' hook events leave behind, in process memory: one status
// entry per agent session (keyed by its normalised folder and session id)
// with its sub-agent roster, the bindings of sessions to terminal tabs, and
// a short ring of status transitions the window turns into notifications.
// Each table has its own lock and no operation holds two at once; readers
// get copies.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::hooks {

enum class AgentStatus : std::uint8_t { Idle = 0, Working = 1, Blocked = 2, Waiting = 3, Done = 4, Error = 5, Unknown = 6 };
const json::Words<AgentStatus>& json_words(AgentStatus);
std::string_view status_word(AgentStatus s);

enum class SubagentState : std::uint8_t { Working = 0, Waiting = 1, Done = 2 };
const json::Words<SubagentState>& json_words(SubagentState);

enum class EventKind : std::uint8_t { Done = 0, Waiting = 1, Error = 2, Interrupted = 3 };
const json::Words<EventKind>& json_words(EventKind);

inline constexpr std::int64_t kStaleMs = 1'800'000;
inline constexpr std::size_t kMaxSubagents = 32;
inline constexpr std::size_t kMaxPendingTasks = 32;
inline constexpr std::size_t kRingSize = 200;

struct Subagent {
  std::string id;
  std::optional<std::string> agent_type;
  std::optional<std::string> description;
  SubagentState state = SubagentState::Working;
  std::optional<std::string> tool;
  std::int64_t started_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const Subagent&) const = default;
  static const json::Record<Subagent>& json_record();
};

struct LastError {
  std::optional<std::string> tool;
  std::string message;
  std::int64_t at = 0;
  bool operator==(const LastError&) const = default;
  static const json::Record<LastError>& json_record();
};

// A Task or Agent call of the main agent not yet paired with a sub-agent.
struct PendingTask {
  std::optional<std::string> description;
  std::optional<std::string> subagent_type;
  bool operator==(const PendingTask&) const = default;
};

struct StatusEntry {
  AgentStatus status = AgentStatus::Unknown;
  std::int64_t updated_at = 0;
  std::optional<std::string> title;
  std::string session_id;
  std::string cwd;  // normalised (normal_folder)
  std::optional<std::string> tab_id;
  std::optional<std::string> tool;
  std::optional<std::string> tool_target;
  std::optional<std::string> prompt;
  std::optional<std::string> waiting_on;
  bool interrupted = false;
  bool ended = false;
  std::optional<std::string> transcript_path;
  std::optional<LastError> last_error;
  std::vector<Subagent> subagents;
  bool stale = false;
  std::deque<PendingTask> pending;  // never written
  bool operator==(const StatusEntry&) const = default;
  static const json::Record<StatusEntry>& json_record();
};

struct TabSession {
  std::string tab_id;
  std::string cwd;
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> profile;
  std::optional<std::string> project_id;
  std::int64_t last_seen = 0;
  bool operator==(const TabSession&) const = default;
  static const json::Record<TabSession>& json_record();
};

struct LeadStatusEvent {
  std::uint64_t seq = 0;
  std::int64_t at = 0;
  EventKind kind = EventKind::Done;
  std::string cwd;  // as the event gave it
  std::string session_id;
  std::optional<std::string> tab_id;
  std::optional<std::string> title;
  std::optional<std::string> detail;
  bool operator==(const LeadStatusEvent&) const = default;
  static const json::Record<LeadStatusEvent>& json_record();
};

// last-status.json: {"version": 2, "entries": [...], "tab_sessions": [...]}.
// last-status.json: version (always written 2, not checked on read) and
// entries are needed, tab_sessions may be missing.
struct SavedTables {
  std::uint32_t version = 2;
  std::vector<StatusEntry> entries;
  std::vector<TabSession> tab_sessions;
  static const json::Record<SavedTables>& json_record();
};
// The text of last-status.json: its current form, else the earlier bare
// list of entries (no tab bindings); neither gives "data did not match any
// variant of untagged enum StoreFileOnDisk".
Result<SavedTables> read_saved_tables(std::string_view text);

// A folder text in its normal form: '\' becomes '/', runs of '/' become one
// (a leading "//" stays), a trailing '/' goes (not the root's, not after a
// drive "C:/"), a bare drive "C:" becomes "C:/", a drive letter upper case.
std::string normal_folder(std::string_view path);
// With the flag: the first text's normal form equals the second byte for
// byte; without it the two texts are compared as they are.
bool same_folder(std::string_view a, std::string_view b, bool slashes);

// ---- entries ----------------------------------------------------------------

StatusEntry new_status_entry(std::string cwd, std::string session_id, std::int64_t now);
// Silent more than 30 minutes (neither done nor error): idle and stale;
// working sub-agents older than 30 minutes: done. On a copy.
StatusEntry apply_staleness(StatusEntry e, std::int64_t now);
// A working or waiting session whose transcript ends in the person's
// interruption (no more than 3 s before its last update): done, interrupted.
StatusEntry apply_transcript_interrupt(StatusEntry e);
// Appends a task (its description clipped to 200 characters), dropping the
// oldest beyond 32.
void push_pending_task(StatusEntry& e, std::optional<std::string> description,
                       std::optional<std::string> subagent_type);
// Whether the person interrupted the last turn of a transcript, and when.
std::pair<bool, std::int64_t> transcript_interrupted(std::string_view text);

// ---- the tables -------------------------------------------------------------

struct EntryKey {
  std::string cwd, session_id;
  bool operator==(const EntryKey&) const = default;
};

// Under the registry's lock: drops ended sessions silent more than 5
// minutes, others silent more than 7 days, and all but the 3 newest of each
// (cwd, tab id); whether any went.
bool prune_registry(std::int64_t now);

// The registry's read-modify-write of one session under its lock: f gets
// the entry (none when there is none) and gives the entry to store, or none
// to leave the registry as it was. A store prunes the registry at now. The
// stored copy, or none.
using EntryChange = std::function<std::optional<StatusEntry>(const std::optional<StatusEntry>&)>;
std::optional<StatusEntry> update_entry(const EntryKey& key, std::int64_t now, const EntryChange& f);

// Tab bindings, keyed by normalised cwd, NUL, tab id.
void put_binding(const std::string& key_cwd, const std::string& tab, TabSession s);
std::optional<TabSession> binding(const std::string& key_cwd, const std::string& tab);
// Removes the binding when it belongs to the session.
void remove_binding_of(const std::string& key_cwd, const std::string& tab, std::string_view session_id);

// Appends a transition with the next sequence number; the oldest beyond 200
// goes. Its number.
std::uint64_t push_event(LeadStatusEvent ev);
// The last number handed out (0 before any) and the events after `since`.
std::pair<std::uint64_t, std::vector<LeadStatusEvent>> events_since(std::uint64_t since);

// Readers.
std::vector<StatusEntry> known_sessions();
std::optional<StatusEntry> status_for_tab(std::string_view cwd, std::string_view tab_id);
std::optional<StatusEntry> latest_for_session(std::string_view session_id);
std::optional<StatusEntry> latest_for_tab(std::string_view folder, std::string_view tab_id, bool slashes);
std::vector<StatusEntry> sessions_in_folder(std::string_view folder);
std::vector<TabSession> bindings_in_folders(const std::vector<std::string>& folders);
// At most once a minute: prunes the registry, saving when something went.
void sweep();

// Copies of both tables, each taken under its own lock.
SavedTables snapshot();
// Replaces both tables (start-up load).
void replace_tables(SavedTables t);
// Empties every table, the ring and the caches (tests).
void clear_tables();

}  // namespace rez::hooks
