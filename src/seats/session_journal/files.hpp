#pragma once
// The session journal's files: one small JSON file per project checkout in
// the journal folder, describing that checkout's terminals (profile,
// folders, size, tab, slot, agent and conversation, seat) so that a restart
// can start them again. A journal never holds a command line, an
// environment or a token: a pane with a member it does not know is refused
// whole when it is read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "terminals/seat_record/seat_record.hpp"

namespace rez::session_journal {

struct AgentInfo {
  std::string kind;
  std::optional<std::string> conversation_id;
  bool operator==(const AgentInfo&) const = default;
  static const json::Record<AgentInfo>& json_record();
};

// A pane's seat: the record its terminal keeps (terminals/seat_record).
using seat_record::GrantScope;
using seat_record::SeatMeta;
using seat_record::SeatTask;

// One terminal.
struct Pane {
  std::string key;
  std::uint32_t order = 0;
  std::string slot = "center";
  std::string profile;
  std::optional<std::string> tab_id, script, title;
  std::string cwd;
  std::optional<std::string> live_cwd;
  std::uint16_t cols = 80, rows = 24;
  std::optional<AgentInfo> agent;
  std::optional<SeatMeta> seat;
  std::int64_t started_at = 0;
  std::optional<std::uint32_t> carried;
  bool operator==(const Pane&) const = default;
  // Strict: a member not in the table refuses the pane.
  static const json::Record<Pane>& json_record();
};

// The journal files' version: 2 since a seat is a SeatMeta; a file of
// version 1 holds the seat as the seat registry kept it (its name as
// "agent" in older ones, its grant as the grant's id) and is read through
// older_seat().
inline constexpr std::uint32_t kJournalVersion = 2;

// The content of one journal file.
struct Group {
  std::uint32_t version = kJournalVersion;
  std::string boot_id;
  std::int64_t saved_at = 0;
  std::string project;  // "_" for terminals of no project
  std::optional<std::string> worktree;
  std::vector<Pane> panes;
  static const json::Record<Group>& json_record();
};

struct RefusedEntry {
  std::string file;
  std::string reason;
  std::size_t index = 0;
};

struct JournalRead {
  std::vector<Group> groups;
  std::vector<RefusedEntry> refused;
  std::vector<std::filesystem::path> archived;
};

inline constexpr std::string_view kDefaultSlot = "center";
inline std::string_view default_slot() { return kDefaultSlot; }

// A seat as a version-1 journal held it (the terminal's description then),
// in the form SeatMeta reads: the name from "name", else "agent"; a grant
// given as the grant's id turned into its scope (from the grant store, or
// just its agent, "forAgent", when the grant is gone); the keys SeatMeta
// does not have left out. The value unchanged when it is not an object.
json::Value older_seat(const json::Value& seat);

// ASCII letters, digits and "_" kept; every other run becomes one "-"; no
// leading or trailing "-"; at most max bytes; "p" when nothing is left.
std::string slug(std::string_view text, std::size_t max);
// The 64-bit FNV-1a of the bytes folded to 32 bits, as 8 hex digits.
std::string short_hash(std::string_view text);
// The file stem of a checkout: "<project slug>[@<worktree slug>]-<hash>".
std::string file_stem(std::string_view project, const std::optional<std::string>& worktree);
// 1 to max characters, each an ASCII letter, digit, ".", "_", ":" or "-".
bool is_name(std::string_view text, std::size_t max);
// is_name with at most 128 characters, starting with a letter or a digit.
bool is_plain_id(std::string_view text);
// Why a pane read from a file may not be used (the first field that fails,
// in the order key, slot, profile, tab id, run script, folders, size, agent,
// seat), or none. Values shown in the sentence are quoted with escapes.
std::optional<std::string> check_pane(const Pane& pane);

// {"project", "worktree" (null when absent), "panes"}: what decides whether
// a file must be written again.
json::Value identity_value(const Group& g);
// The group as its file holds it (two-space indentation).
std::string render_group(const Group& g);

// A journal file or saved screen written whole (paths::write_atomic, 0600)
// in its folder, which is made the user's alone (0700) when it is missing.
Status write_private(const std::filesystem::path& path, std::string_view bytes);
// Writes the group's file unless it already holds the same terminals: true
// when it wrote.
Result<bool> write_group(const std::filesystem::path& folder, const Group& g);
void note_written(const std::filesystem::path& folder, std::string_view stem);
bool was_written(const std::filesystem::path& folder, std::string_view stem);
// Deletes the journal files of other stems that this process wrote or read
// and that still parse as a group.
void prune(const std::filesystem::path& folder, const std::set<std::string>& keep);
// Every journal file of the folder: lenient on the file, strict on each
// pane; unreadable files archived beside themselves.
JournalRead read_all(const std::filesystem::path& folder);
// Moves the file to "<name>.corrupt-<ms>", keeping the newest three such
// copies; its new path, or none when the move failed.
std::optional<std::filesystem::path> quarantine(const std::filesystem::path& file);

// Reads a small regular file without following a link and without waiting
// on a FIFO or a device: opened O_NONBLOCK|O_NOFOLLOW, checked regular and
// at most `cap` bytes by fstat, then read.
Result<std::string, std::string> read_small_file(const std::filesystem::path& path, std::size_t cap);

}  // namespace rez::session_journal
