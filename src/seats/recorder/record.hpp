#pragma once
// From the facts of one agent run to its work record: where it belongs,
// what its transcript and git show, its body and end line, and the write
// that leaves an unchanged record alone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/claude_sessions/claude_sessions.hpp"
#include "seats/recorder/recorder.hpp"
#include "seats/work_record/work_record.hpp"
#include "base/json/value.hpp"

namespace rez::recorder {

struct RecorderContext {
  std::filesystem::path root;
  // Each project's own folder, its repository folder and its worktrees.
  std::vector<claude_sessions::ProjectRoot> repositories;
  std::function<bool(std::string_view project)> history_on;  // history.record; on when unset
  std::function<bool(std::string_view project)> graph_on;    // the knowledge graph; on when unset
  bool machine_scope = false;   // history.recordMachineScope
  std::shared_ptr<work_record::GraphWriter> graph;  // none: no graph service is attached
  std::int64_t now = 0;         // Unix ms
};
// The context of one job over the projects root (its projects read now,
// the graph service's writer when the service is there).
RecorderContext make_context(const std::filesystem::path& root);
// The index's writer through the code-graph service of the projects root;
// none when the root names no service.
std::shared_ptr<work_record::GraphWriter> graph_writer(const std::filesystem::path& root);

struct RunFacts {
  std::string cli, id, stamp;
  std::optional<std::string> model, seat, session, transcript, folder;
  std::string agent;
  std::int64_t started = 0, ended = 0;  // Unix ms
  std::optional<claude_sessions::SessionSummary> source;
  bool from_session = false;
  bool window = false;  // look for the run's commits
  // What the working tree shows changed, relative to `folder`.
  std::vector<std::string> changed;
};

// What an agent's own report names besides its text.
struct ReportMarks {
  std::string actor;
  std::vector<std::string> touched, mentioned;
};

using IndexReport = work_record::IndexReport;
// {nodes, links, dangling, failed, unavailable, skipped, complete}.
json::Value index_json(const IndexReport& r);

struct RecordResult {
  enum class Kind : std::uint8_t { Written, IndexedMore, Unchanged, Failed, NotRecorded, Conflict, Invalid };
  Kind kind = Kind::Unchanged;
  std::string id;
  std::filesystem::path path;
  IndexReport index;
  std::string message;
};

struct ReportBody {
  std::vector<std::string> touched, mentioned;
  std::optional<std::string> session;
};

// Checks an agent's own report and records it; a refusal is the sentence
// of the first failing check (node ids, secrets, the session, a project
// that takes records: the last one as not recorded).
RecordResult record_report(const RecorderContext& cx, std::string_view agent, const RunReport& report,
                           const ReportBody& body, const std::string& actor);
// The id of a report's record: work-rez- and 24 hex digits of SHA-256 over
// the project, seat and key (each after its length as 8 bytes, big-endian).
std::string report_record_id(const RunReport& report);
// Facts of a session the pass found.
RunFacts session_facts(const claude_sessions::SessionSummary& s, const std::optional<RunReport>& report,
                       const std::optional<RunRecord>& seat);
// Facts of a seat's run without a session.
RunFacts seat_facts(const RunRecord& seat);

// The assembly: the record of the run, written unless unchanged.
RecordResult record_run(const RecorderContext& cx, const RunFacts& run, bool closed, const RunReport* report,
                        const ReportMarks* marks, const RunRecord* seat);

// kind:rest, kind 1-32 of [A-Za-z0-9_-], rest not empty, at most 300 bytes,
// no control characters.
bool is_node_id(std::string_view id);

// The body without an old "Ended: " paragraph, with the run's end line.
std::string ended_body(std::string_view body, const work_record::WorkRecord& end);
// Goal, Done, Left and Current step of a hand-off document inside the
// projects root; none when it cannot be read or has none.
std::optional<std::string> handoff_digest(const RecorderContext& cx, std::string_view path,
                                          const std::filesystem::path& base);
// The path relative to the root with '/' separators (lexically
// normalised); none outside the root, empty or starting with "../".
std::optional<std::string> path_in_root(std::string_view path, const std::filesystem::path& base,
                                        const std::filesystem::path& root);
std::filesystem::path normalize_path(const std::filesystem::path& p);
// The newest line of the hand-off log (`.rez-catalog/handoffs.jsonl` under
// the projects root; its last MiB) that `match` takes; none when the log
// cannot be read or no line matches.
std::optional<json::Value> newest_handoff_line(const std::filesystem::path& root,
                                               const std::function<bool(const json::Value&)>& match);
// The path with the home folder shown as "~/".
std::string display_home_relative(const std::filesystem::path& p);

}  // namespace rez::recorder
