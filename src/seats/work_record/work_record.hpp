#pragma once
// Work records: one Markdown file per agent run, `<scope>/.rez/history/
// YYYY/MM/<id>.md`, a header of `key: <compact JSON>` lines between "---"
// fences and a plain-text body. This header holds the record, its file form
// (render, parse, names), the one writer (scrubbed, capped, replaced whole,
// never through a link), the listing and look-up, and the JSON the routes
// answer with.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::work_record {

enum class Outcome : std::uint8_t { Done, Partial, Failed, Exploratory };
enum class BodySource : std::uint8_t { Digest, AgentDone };
std::string_view outcome_word(Outcome o);
std::string_view body_word(BodySource b);

struct Successor {
  std::optional<std::string> seat, session;
  bool operator==(const Successor&) const = default;
  static const json::Record<Successor>& json_record();  // {seat, session}, null for none
};

struct WorkRecord {
  std::string id;
  std::string agent, cli;
  std::optional<std::string> model, seat, session, transcript, project;
  std::string started, ended;  // RFC 3339 UTC
  Outcome outcome = Outcome::Exploratory;
  BodySource body_source = BodySource::Digest;  // AgentDone: the agent's own report
  std::string stamp;  // what the record was made from (the recorder compares it)
  bool closed = false;
  std::optional<std::string> tab, label, started_by, ended_by, handoff;
  std::optional<Successor> successor;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> indexed;
  std::vector<std::string> touched, mentioned, dangling;
  std::string body;
  bool operator==(const WorkRecord&) const = default;
};

inline constexpr std::size_t kMaxFileBytes = 131072;   // a written file
inline constexpr std::size_t kMaxReadBytes = 262144;   // a file the readers take
inline constexpr std::size_t kMaxListEntries = 300;    // touched, mentioned, dangling
inline constexpr std::size_t kMaxEntryBytes = 300;

// ---- names ----------------------------------------------------------------

// The text itself when it is 1-64 bytes of ASCII letters, digits and '-';
// else its first 48 mapped characters (others become '_'), '-' and 12 hex
// digits of its SHA-256 ("x-<hex>" for the empty text).
std::string safe_name(std::string_view text);
// "work-" + safe_name(a) + "-" + safe_name(b).
std::string make_id(std::string_view a, std::string_view b);
// "YYYY/MM/<safe id>.md" below the history folder ("0000/00" when `started`
// does not begin with a date).
std::filesystem::path relative_path(const WorkRecord& r);
std::filesystem::path history_dir(const std::filesystem::path& scope);

// ---- text form --------------------------------------------------------------

std::string render(const WorkRecord& r);
// The reader's four refusals: "a work record starts with a front matter
// fence (---)", "the front matter has no closing fence", "the front matter
// has no id", "the front matter has no started".
Result<WorkRecord> parse(std::string_view text);
// {"seat": .. or null, "session": .. or null}; null for none.
json::Value successor_json(const std::optional<Successor>& s);

// ---- files ----------------------------------------------------------------------

// Secrets the credential guard finds replaced by "[redacted by REZ]".
std::string redact_text(std::string_view text);
// Refuses when `<scope>/.rez` or `<scope>/.rez/history` is a symbolic link:
// "<folder> is a symbolic link: work records are not written through one".
Status check_history_folders(const std::filesystem::path& scope);
// Places, scrubs, caps and writes the record whole; the path written.
Result<std::filesystem::path> write(const std::filesystem::path& scope, const WorkRecord& r);
// A record file's text: opened without following a link or blocking on a
// FIFO, a regular file of at most 256 KiB, valid UTF-8; none otherwise.
std::optional<std::string> read_record_file(const std::filesystem::path& path);

// ---- listing and look-up ----------------------------------------------------------

struct Listing {
  std::vector<WorkRecord> records;  // bodies cut to 400 characters
  bool more = false;                // the scope held more candidates than the limit
};
// The most recently changed records of a scope, newest first; a cached
// answer while the history folders' times are unchanged.
Listing list(const std::filesystem::path& scope, std::size_t limit);
// The record file named by the id in any month of the scope.
std::optional<std::pair<std::filesystem::path, WorkRecord>> find(const std::filesystem::path& scope,
                                                                  std::string_view id);
// By `ended`, then `id` (bytes); both reversed when descending.
void sort_by_end(std::vector<WorkRecord>& records, bool descending);

// ---- presentation ------------------------------------------------------------------

// The first non-blank body line without a "Started with:" or "Goal:" prefix,
// at most 100 characters; "<agent> run" when that is empty.
std::string title(const WorkRecord& r);
// The part of an `endedBy` before its first ':'.
std::string ended_kind(std::string_view ended_by);
// A record as the routes answer it. Whole: with `summary` and whole lists;
// else `excerpt` and the first 40 entries of each list.
struct WorkRecordView {
  std::string id, node;
  std::optional<std::string> project;
  std::string agent, cli;
  std::optional<std::string> model, seat, session, transcript;
  std::string started, ended, outcome, body;
  bool closed = false;
  std::optional<std::string> indexed;
  std::string title;
  std::uint64_t touched_count = 0, mentioned_count = 0, dangling_count = 0;
  std::optional<std::string> tab, label, started_by, ended_by, ended_kind, handoff;
  std::optional<Successor> successor;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> summary, excerpt;  // one of them
  std::vector<std::string> touched, mentioned, dangling;
  static const json::Record<WorkRecordView>& json_record();
};
WorkRecordView record_view(const WorkRecord& r, bool whole);
json::Value to_json(const WorkRecord& r, bool whole);

// ---- the knowledge-graph index -------------------------------------------------------

// A failed graph write: its code word, HTTP status (503: the service is not
// available) and message; "<code> (<status>): <message>".
struct GraphError {
  std::string code;
  std::uint16_t status = 500;
  std::string message;
  std::string text() const;
};
// The two writes the index needs, bound to the graph service's client.
class GraphWriter {
 public:
  virtual ~GraphWriter() = default;
  virtual Result<json::Value, GraphError> write_node(std::string_view project, std::string_view actor,
                                                     const json::Object& fields) = 0;
  virtual Result<json::Value, GraphError> write_link(std::string_view project, std::string_view actor,
                                                     const json::Object& fields) = 0;
};

// What the index writes: the run's node, its session's node and the links.
struct RunNodeProps {
  std::string agent, cli, outcome, started, ended, body;
  std::optional<std::string> model, seat, session;  // left out when absent
  static const json::Record<RunNodeProps>& json_record();
};
struct RunNode {
  std::string id, kind = "work", title, summary;
  RunNodeProps props;
  std::string via;
  std::optional<json::Value> locator;  // {path}, left out when absent
  static const json::Record<RunNode>& json_record();
};
struct SessionNodeProps {
  std::string agent, cli, session;
  static const json::Record<SessionNodeProps>& json_record();
};
struct SessionNode {
  std::string id, kind = "cli_session", title, status;
  SessionNodeProps props;
  std::string via;
  std::optional<json::Value> locator;  // {sessionFile}, left out when absent
  static const json::Record<SessionNode>& json_record();
};
struct RunLink {
  std::string src, rel, dst, via;
  static const json::Record<RunLink>& json_record();
};

struct IndexReport {
  std::vector<std::string> dangling, errors;
  std::optional<std::string> reason;  // why nothing was indexed
  std::uint32_t nodes = 0, links = 0;
  bool unavailable = false;  // a write failed with 503
};
// The run's node, its session's node and the links to what it touched and
// mentioned (at most 300 of each), written one by one; a failed run node or
// a 503 stops, other failures are listed and the rest goes on.
IndexReport index_in_graph(GraphWriter& writer, std::string_view actor, std::string_view project,
                           const WorkRecord& record, const std::filesystem::path& path);

}  // namespace rez::work_record
