#pragma once
// The service's log: one JSON line per entry in the day's file
// "app-YYYY-MM-DD.jsonl" (UTC) in the log folder, written by one writer
// thread, with the latest entries also kept in memory (the ring).
//
// What any producer can make it hold is bounded: a message is cut at 2,048
// bytes and a detail at 8,192; a burst of one row (same level, scope and
// message) within a minute folds into one row with a repeat count after 20
// plain ones; the ring holds at most 2,000 rows and at most kRingBytes; a
// day file stops growing at 20 MiB (later rows of that day stay in the ring
// only, and the file's last row says so); day files older than 14 days are
// deleted. Rows any caller can cause without a credential (More::unverified)
// share a day budget of their own in the file, 1 MiB, so they cannot use up
// the day's room for the rest.
#include <chrono>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault/fault.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::logs {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2 };
std::string_view level_name(Level l);
const json::Words<Level>& json_words(Level);
// A level's name after trimming and ASCII lower-casing; none for any other
// text.
std::optional<Level> parse_level(std::string_view text);

// Who produced a row: the service itself, the window, the MCP server, the
// command line or an agent hook.
enum class Source : std::uint8_t { Service = 0, Ui = 1, Mcp = 2, Cli = 3, Hook = 4 };
std::string_view source_name(Source s);
// Read like a level.
std::optional<Source> parse_source(std::string_view text);

// The name that marks the service's own entries in "source".
inline constexpr std::string_view kServiceSource = "service";

inline constexpr std::size_t kRingRows = 2000;
inline constexpr std::size_t kRingBytes = 8u << 20;
inline constexpr std::size_t kMessageMax = 2048;
inline constexpr std::size_t kDetailMax = 8192;
inline constexpr std::uint64_t kDayFileCap = 20u << 20;
inline constexpr std::uint64_t kUnverifiedDayBudget = 1u << 20;

struct Entry {
  std::string id;
  std::string ts;
  Level level = Level::Info;
  std::string source;
  std::string scope;
  std::string message;
  std::optional<json::Value> detail;
  std::optional<std::string> project_id;
  std::optional<std::string> tab_id;
  std::optional<std::string> route;
  std::optional<std::uint16_t> status;
  // The row as one JSON object, members in this order, the optional ones
  // left out when absent; the day files' lines read back through it.
  static const json::Record<Entry>& json_record();
};

// The optional members of a row.
struct More {
  std::optional<json::Value> detail;
  std::optional<std::string> project_id;
  std::optional<std::string> tab_id;
  std::optional<std::string> route;
  std::optional<std::uint16_t> status;
  // A row a caller without a credential can cause at will: it is written to
  // the day's file only within the day's budget for such rows (the ring
  // keeps it either way).
  bool unverified = false;
};

// REZ_LOG_DIR when set (an empty value is the working folder), else
// "rez-platform/logs" under XDG_CONFIG_HOME (else ~/.config).
std::filesystem::path log_dir();

// Records one entry; never fails and never waits for the file. The
// message and every text inside the detail are cleared of the vault's
// known values; detail members named as secrets are redacted.
void write_entry(Level level, std::string_view source, std::string_view scope, std::string_view message,
                 More more = {});

// An exception that escaped a loop body or a task: one error row of the
// service with scope "panic", the exception's text as its message ("panic"
// when it carries no text) and the detail {"location": where}. Every panic
// is also counted under where (fault::count).
void panic(std::string_view where, std::exception_ptr e) noexcept;

void error_detail(std::string_view scope, std::string_view message);
void warn(std::string_view scope, std::string_view message);
void info_with_details(std::string_view scope, std::string_view message);

// The latest entries (at most 2,000), oldest first.
std::vector<Entry> ring_snapshot();
// Empties the ring (the repeat records and counters stay).
void clear_ring();
// The ring's size as it counts it against kRingBytes.
std::size_t ring_bytes();

// Waits until every entry recorded so far is in its file (at most the
// timeout). Used at stop and by tests.
bool flush(std::chrono::milliseconds timeout);

// The failures caught at the process's boundaries (fault::caught), by
// scope in the order first seen: how many, and what the first one said.
// Each scope's first failure is also an error entry of this log, with the
// scope as its scope and "caught: {what}" as its message.
std::vector<fault::Tally> caught_failures();

// The compact JSON line of an entry (without the line feed).
std::string render(const Entry& e);

// A text of at most max bytes as it is; a longer one cut to its first
// max - 12 bytes, on a character boundary, followed by "…truncated"
// (12 bytes), so it never exceeds max. max is at least 12.
std::string truncate_marked(std::string_view text, std::size_t max);

// Whether a member name holds a secret: its ASCII-lower-cased form holds
// "token", "secret", "password" or "key".
bool is_secret_key(std::string_view name);
// The value with every member named as a secret replaced by "[redacted]",
// at any depth.
json::Value redact_detail(const json::Value& value);

// Deletes the day files of the folder older than 14 days before now.
void prune_old_files(const std::filesystem::path& folder);
// Deletes every "*.jsonl" file of the folder; failures are passed over.
void delete_all_files(const std::filesystem::path& folder);

// The detail of a failed request's row, from its answer's body: for a JSON
// object with a member "error", {"error": that text cut to 500 bytes} (an
// empty text when the member is not a text); none for any other body.
std::optional<json::Value> reply_error_detail(std::string_view body);

// How many repeat records the table holds (records of ended windows are
// dropped once it holds 10,000).
std::size_t repeat_records();

}  // namespace rez::logs
