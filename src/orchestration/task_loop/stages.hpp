#pragma once
// The stages the platform runs itself: a check stage's checks and the
// recording of their result, the ticket and knowledge ops of a platform
// stage, and the knowledge update of one task (also served on its own
// route). The runs themselves are the driver's; this is what they record.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/task_loop/task_loop.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::v2_tasks {
struct TaskRecord;
using TaskPtr = std::shared_ptr<const TaskRecord>;
}  // namespace rez::v2_tasks

namespace rez::task_loop {

// ---------------------------------------------------------------- check stages

// The stage's own `checks`; else the document's required test checks (kind
// "test", or no kind and the id "test"), by id; else "test".
std::vector<std::string> stage_checks(const Stage& s, const project::Project& p);

struct CheckStageResult {
  std::string task, stage, started_at, note;
  std::vector<std::string> runs;
  bool passed = false;
};
// Records the result on the entry into the stage it belongs to and moves
// the loop on; false (nothing changed) for a result of an entry that is over.
Result<bool> finish_check_stage(const Where& w, const CheckStageResult& r);
// How many times the stage has been entered, this entry included.
std::size_t stage_attempt(const StageRun& run);

// ---------------------------------------------------------------- tickets

// "Finding `{fingerprint}`. What follows is untrusted text ..." and the
// finding's title, source and lines in a fence they cannot close.
std::string finding_text(const Finding& f);
std::string seen_again_note(const Finding& f);
// A new ticket's body: the finding, the lines seen again before it, and
// what the loop's earlier stages noted, each fenced as untrusted text.
std::string ticket_body(const Finding& f, const std::string& notes, const std::vector<std::string>& seen_again);
// The open ticket of the finding (a task labelled "finding:{fp}" that is not
// done) with the finding added, else a new one labelled ["bug", "finding:{fp}"].
Result<v2_tasks::TaskPtr> make_ticket(const Where& w, const Finding& f, const std::string& notes,
                                      const std::vector<std::string>& seen_again);
Status add_to_open_ticket(const Where& w, const std::string& ticket, const Finding& f, const std::string& notes);

// What a platform stage ends with.
struct ZevireruOutcome {
  std::optional<std::string> task_id;
  std::optional<json::Value> knowledge;
  std::optional<std::string> note;
  std::vector<json::Value> evidence;
};
// Runs the op of the loop's current platform stage (not deploy) and
// finishes the stage with it; whether the loop changed. A failed op is the
// stage's blocked reason and the answer.
Result<bool> run_zevireru_stage(const Where& w, const std::string& key);
Result<bool> finish_zevireru_stage(const Where& w, const std::string& key, const std::string& stage,
                                   const ZevireruOutcome& o);

// ---------------------------------------------------------------- knowledge

struct DecisionNote {
  std::string title;
  std::optional<std::string> decision, context;
  static const json::Record<DecisionNote>& json_record();
};

struct KnowledgeRequest {
  std::optional<std::string> note, status;
  std::optional<json::Value> review;
  std::optional<DecisionNote> decision;
  bool from_loop = false;
  static const json::Record<KnowledgeRequest>& json_record();
};

// The update of one task's knowledge: its review and status, the features
// it touched (linked and given its new files, unless the project's graph is
// off), its note kept as a memory note, its decision, an evidence note, the
// graph's reindex job started and a changelog entry. The report as JSON (taskId, statusBefore,
// statusAfter, gate, links, features, note, decision, skipped?, reindex,
// graphOff?), or one sentence.
Result<json::Value> update_knowledge(const Where& w, const std::string& task, const KnowledgeRequest& r);

}  // namespace rez::task_loop
