#pragma once
// A project's state document, `ProjectState`: where the person stands in the
// project's guided steps (current step, ticks, verdicts, acceptance marks,
// purchases, feedback, prompts), the last board upload and the last publish,
// the lane, whether commands are trusted, the stages ticked done, the last
// verification results and markers.
//
// Where it lives (chosen on every call):
//  - a shared database is configured (db::pool_present): the row of
//    rez.project_state whose project_id is the id, the whole record;
//  - else a project folder without rez.json (layout v1): <root>/<id>/state.json,
//    the whole record, pretty, no final line feed;
//  - else (layout v2): <root>/<id>/state.json without this machine's members
//    (trustCommands, lastUpload), pretty with a final line feed, and those two
//    in <root>/<id>/.local/machine.json (`MachineState`, never synchronised),
//    which is absent while both are unset.
//
// Every change takes the project's "state" write lock, loads, changes and
// saves: `update` does exactly that. A save announces "state" for the
// project whatever its outcome.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::project_state {

// How the project's guide is read: "full" as authored, "fast" as the
// worklist the service can drive. Not set reads as full.
enum class Lane : std::uint8_t { Fast, Full };
const json::Words<Lane>& json_words(Lane);

// The person's acceptance verdict on one item of the acceptance checklist.
struct AcceptanceMark {
  std::string verdict;
  std::optional<std::string> note;
  std::string at;
  bool operator==(const AcceptanceMark&) const = default;
  static const json::Record<AcceptanceMark>& json_record();
};

// One entry of the project's feedback log.
struct Feedback {
  std::string id;
  std::string author;
  std::string text;
  std::optional<std::string> step_id;
  std::optional<std::string> block_id;
  std::string created_at;
  bool operator==(const Feedback&) const = default;
  static const json::Record<Feedback>& json_record();
};

// A question put to the person in the older prompt shape, and its answer.
struct Prompt {
  std::string id;
  std::string question;
  std::vector<std::string> options;
  std::optional<std::string> step_id;
  std::optional<std::string> answer;  // none while unanswered
  std::string created_at;
  std::optional<std::string> answered_at;
  bool operator==(const Prompt&) const = default;
  static const json::Record<Prompt>& json_record();
};

// The last upload of a sketch to a board: no longer made, but kept whole.
struct UploadRecord {
  std::string sketch_dir;
  std::string fqbn;
  std::string port;
  std::string at;
  std::optional<std::uint32_t> flash_bytes;
  std::optional<std::string> source_hash;
  bool operator==(const UploadRecord&) const = default;
  static const json::Record<UploadRecord>& json_record();
};

// The durable outcome of the last publish of the project's app.
struct PublishRecord {
  std::optional<std::string> url;
  std::string agent_id;
  std::optional<std::string> app_id;
  std::string mode = "recipe";
  bool verified = false;
  std::string visibility = "private";
  std::string at;
  bool operator==(const PublishRecord&) const = default;
  static const json::Record<PublishRecord>& json_record();
};

// The last accessibility run; the inner forms of the violations and of the
// counts by impact are the verification checks' own.
struct A11yResult {
  std::string at;
  std::string url;
  std::vector<json::Value> violations;
  json::OrderedMap<json::Value> counts;
  bool operator==(const A11yResult&) const = default;
  static const json::Record<A11yResult>& json_record();
};

// The last performance run, in milliseconds: each timing a JSON number kept
// as it was written.
struct PerfResult {
  std::string at;
  std::string url;
  json::Value ttfb_ms;
  json::Value dom_content_loaded_ms;
  json::Value load_ms;
  std::optional<json::Value> lcp_ms;  // when the page reported one
  bool operator==(const PerfResult&) const = default;
  static const json::Record<PerfResult>& json_record();
};

struct Verify {
  std::optional<A11yResult> a11y;
  std::optional<PerfResult> perf;
  bool empty() const { return !a11y && !perf; }
  bool operator==(const Verify&) const = default;
  static const json::Record<Verify>& json_record();
};

// The document. Every key is optional on input (a missing one takes the
// default below), unknown keys are skipped, and a key given twice or a value
// of the wrong kind makes the whole document unreadable.
struct ProjectState {
  std::uint64_t current_step = 0;
  std::map<std::string, bool> checks;
  std::map<std::string, std::string> verdicts;
  std::map<std::string, AcceptanceMark> acceptance;
  std::map<std::string, bool> purchased;
  std::vector<Feedback> feedback;
  std::vector<Prompt> prompts;
  std::string updated_at;  // YYYY-MM-DDTHH:MM:SSZ of the last save; "" before the first
  std::optional<UploadRecord> last_upload;
  std::optional<PublishRecord> last_publish;
  std::optional<Lane> lane;
  bool trust_commands = false;
  std::set<std::string> stages_done;
  Verify verify;
  std::map<std::string, std::vector<std::string>> markers;
  bool operator==(const ProjectState&) const = default;
  static const json::Record<ProjectState>& json_record();
};

// This machine's part of a layout v2 project's state: {} when empty.
struct MachineState {
  bool trust_commands = false;
  std::optional<UploadRecord> last_upload;
  bool empty() const { return !trust_commands && !last_upload; }
  bool operator==(const MachineState&) const = default;
  static const json::Record<MachineState>& json_record();
};

// The machine-local members of a state, and a state with them put in place.
MachineState machine_part(const ProjectState& s);
void put_machine_part(ProjectState& s, const MachineState& m);

// The texts of the files: pretty (two spaces), with or without a final line
// feed.
std::string state_text(const ProjectState& s, bool final_line_feed);
std::string machine_text(const MachineState& m);

// <root>/<id>/state.json and <root>/<id>/.local/machine.json once the id
// passes project::validate_id; else that check's sentence.
Result<std::filesystem::path> state_path(const std::filesystem::path& root, std::string_view id);
Result<std::filesystem::path> machine_path(const std::filesystem::path& root, std::string_view id);

// The state of a project; never fails: an invalid id, a database error, a
// missing row or file and a document that does not read all give the default
// (in layout v2 still with this machine's part in place).
ProjectState load(const std::filesystem::path& root, std::string_view id);
// Stamps updatedAt with the current UTC time and writes the state to its
// store; the first failure's sentence: the id check's, "serialize: {error}",
// the database's, a folder that cannot be made, "write state.json: {error}",
// "replace state.json: {error}", "write {path}: {error}", "remove {path}:
// {error}". Announces "state" for the project after every attempt.
Status save(const std::filesystem::path& root, std::string_view id, ProjectState state);

// The file halves of load and save (no database), and the layout v2 write:
// machine.json first (its failure writes nothing else), then state.json
// without this machine's members.
ProjectState load_files(const std::filesystem::path& root, std::string_view id);
Status save_files(const std::filesystem::path& root, std::string_view id, const ProjectState& state);
Status save_split(const std::filesystem::path& root, std::string_view id, const ProjectState& state);

// .local/machine.json: a missing or unreadable file (or an invalid id) is the
// empty part. The save writes only what changed: an unchanged part leaves the
// file alone, an empty one removes it.
MachineState load_machine(const std::filesystem::path& root, std::string_view id);
Status save_machine(const std::filesystem::path& root, std::string_view id, const MachineState& m);

// The one road of every change: under the project's "state" write lock
// (its refusal is the failure), load, let `change` change the record in
// memory and say whether it did, and save when it did. The state as it
// stands afterwards.
using Change = std::function<bool(ProjectState& state)>;
Result<ProjectState> update(const std::filesystem::path& root, std::string_view id, const Change& change);
// The same road over the project folder's own files (load_files and
// save_files) whatever store is configured: what brings a folder's older
// files forward changes those files, not a database row.
Result<ProjectState> update_files(const std::filesystem::path& root, std::string_view id, const Change& change);
// Under the same lock, this machine's part of the state as the folder's
// files give it now (the whole document of a layout v1 folder) saved as
// .local/machine.json (save_machine).
Status carry_machine_part(const std::filesystem::path& root, std::string_view id);

// Forgets what the state remembers of blocks that are gone: every `checks`
// entry keyed by one of the ids or by one followed by ':' and more, and every
// `verdicts` entry keyed by one of them; saved only when something went.
Status forget_blocks(const std::filesystem::path& root, std::string_view id, std::span<const std::string> block_ids);

// Forgets which projects the trust warning was given for (tests).
void reset_trust_warnings();

}  // namespace rez::project_state
