/*
 * Rebuilds the terminals recorded in the session journal and reports what became of them. The run
 * hands each distinct pane to restore_pane, sorts the outcomes into one RestoreReport, clears the
 * questions left by earlier runs and, in mode Ask, may put a new question in the Inbox. The
 * finished report is stored as JSON in a mutex-guarded slot, from which last_report hands out
 * copies. The json_record functions fix the key names that readers of that JSON see.
 */
#include "orchestration/session_restore/restore.hpp"

#include <chrono>
#include <mutex>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "control/state/state.hpp"
#include "planning/questions/store.hpp"
#include "seats/session_journal/files.hpp"
#include "seats/session_journal/groups.hpp"
#include "service/logs/logs.hpp"
#include "terminals/restore_gate/restore_gate.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::session_restore {

namespace fs = std::filesystem;

bool enabled() { return !paths::env_switched_off("REZ_RESTORE"); }

// The record is built on the first call and then shared. Keys are written in the order of the
// fields here, and the route test compares that order, so moving a field changes the output.
const json::Record<HeldPane>& HeldPane::json_record() {
  static const auto r = json::record<HeldPane>(
      "HeldPane", json::field("id", &HeldPane::id), json::field("projectId", &HeldPane::project_id),
      json::field("tabId", &HeldPane::tab_id), json::field("kind", &HeldPane::kind),
      json::field("profile", &HeldPane::profile), json::field("conversationId", &HeldPane::conversation_id),
      json::field("cwd", &HeldPane::cwd), json::field("what", &HeldPane::what));
  return r;
}

const json::Record<PaneNote>& PaneNote::json_record() {
  static const auto r =
      json::record<PaneNote>("PaneNote", json::field("key", &PaneNote::key), json::field("project", &PaneNote::project),
                             json::field("reason", &PaneNote::reason));
  return r;
}

const json::Record<RefusedNote>& RefusedNote::json_record() {
  static const auto r = json::record<RefusedNote>("RefusedEntry", json::field("file", &RefusedNote::file),
                                                  json::field("index", &RefusedNote::index),
                                                  json::field("reason", &RefusedNote::reason));
  return r;
}

const json::Record<InboxNote>& InboxNote::json_record() {
  static const auto r = json::record<InboxNote>("Inbox", json::field("projectId", &InboxNote::project_id),
                                                json::field("questionId", &InboxNote::question_id));
  return r;
}

const json::Record<RestoreReport>& RestoreReport::json_record() {
  using R = RestoreReport;
  static const auto r = json::record<R>(
      "RestoreReport", json::field("bootId", &R::boot_id), json::field("files", &R::files),
      json::field("restored", &R::restored), json::field("started", &R::started), json::field("held", &R::held),
      json::field("fellBack", &R::fell_back), json::field("skipped", &R::skipped),
      json::field("deferred", &R::deferred), json::field("refused", &R::refused),
      json::field("archived", &R::archived), json::field("historyPanes", &R::history_panes),
      json::field("historyBytes", &R::history_bytes), json::field("elapsedMs", &R::elapsed_ms),
      json::field("inbox", &R::inbox));
  return r;
}

json::Value report_json(const RestoreReport& r) { return json::to_value(r); }

namespace {

struct Slot {
  // Guards value, which is empty until a run has finished and is replaced whole by the next one.
  std::mutex mu;
  std::optional<json::Value> value;
};
Slot& slot() {
  // Allocated and never deleted, so a thread that still asks for the report while the process
  // exits does not meet a destroyed mutex.
  static Slot* s = new Slot();
  return *s;
}

// Every project id of the root: the folders that hold a project record.
std::vector<std::string> project_ids(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !project::validate_id(name)) continue;
    auto json_path = project::project_json_path(root, name);
    // An error left in ec by this check does not end the walk: increment runs before the loop
    // condition is tested and sets ec afresh.
    if (json_path && fs::is_regular_file(*json_path, ec)) out.push_back(name);
  }
  // Directory order is unspecified; sorting makes it repeatable which projects dismiss_stale
  // reaches before its limit.
  std::sort(out.begin(), out.end());
  return out;
}

// The restore questions of earlier boots still open or deferred are moot.
void dismiss_stale(const fs::path& root) {
  // Counts matching questions over all projects together, not per project; after 200 of them the
  // whole sweep ends.
  std::size_t seen = 0;
  for (const auto& project : project_ids(root)) {
    auto list = questions::list_raw(root, project);
    if (!list) continue;
    for (const auto& q : *list) {
      if (seen >= 200) return;
      if ((q.status != "open" && q.status != "deferred") || q.title != kQuestion) continue;
      ++seen;
      // The title alone is not enough: the source must carry the "restore:" prefix that ask_inbox
      // writes. A question that fails this test stays as it is but has already counted toward the
      // limit.
      if (!q.source || !q.source->starts_with("restore:") || q.id.empty()) continue;
      (void)questions::set_status(root, project, q.id, "dismissed");
    }
  }
}

void ask_inbox(const std::shared_ptr<state::ControlPlaneState>& st, RestoreReport& report) {
  // Points into report.held, which must not change while this is in use. The first held pane with
  // a real project decides where the single question goes, although its text covers the held panes
  // of every project.
  const HeldPane* first = nullptr;
  for (const auto& h : report.held)
    if (h.project_id && !project::is_settings_key(*h.project_id)) {
      first = &h;
      break;
    }
  // With no project to hold the question none is asked, and the panes go on waiting for Enter.
  if (!first) return;
  const std::string project = *first->project_id;
  std::size_t agents = 0, scripts = 0;
  // The conditional picks the counter to raise: two claude panes and one script give agents 2 and
  // scripts 1. Any kind other than "script" counts as an agent.
  for (const auto& h : report.held) (h.kind == "script" ? scripts : agents) += 1;
  const auto lines = waiting_lines(report.held);
  std::string list;
  // Only the list is cut at 30 lines. With 42 held panes the body shows 30, while its counts and
  // the "Start all 42" label still cover them all.
  for (std::size_t i = 0; i < lines.size() && i < 30; ++i) list += (i ? "\n" : "") + lines[i];
  questions::AskRequest a;
  a.question = std::string(kQuestion);
  a.body = std::to_string(agents) + (agents == 1 ? " agent is" : " agents are") + " and " + std::to_string(scripts) +
           (scripts == 1 ? " run script is" : " run scripts are") +
           " waiting in their panes since Rez came back. Starting them resumes the agents in their conversations "
           "(this spends tokens) and runs the scripts again:\n\n" +
           list;
  // The id "resume" is what the answer waiter acts on, so it must stay the same in both places.
  a.options = {questions::QOption{"resume", "Start all " + std::to_string(report.held.size()),
                                  std::string("each pane carries on where it was"), std::nullopt},
               questions::QOption{"later", "Not now", std::string("press Enter in a pane to start just that one"),
                                  std::nullopt}};
  a.recommended = {"resume"};
  a.priority = "p2";
  a.asked_by.actor = "kivd";
  a.asked_by.view = "restore";
  // The prefix lets dismiss_stale of a later run recognise this question as its own kind.
  a.source = "restore:" + report.boot_id;
  auto asked = questions::ask(st->root, project, a);
  // A failed ask costs only the Inbox row: report.inbox stays empty and the run goes on.
  if (!asked) {
    logs::warn("restore", "the Inbox row could not be made: " + asked.error().message + "; the panes wait for Enter");
    return;
  }
  start_answer_waiter(st, asked->project, asked->question.id);
  report.inbox = InboxNote{asked->project, asked->question.id};
}

}  // namespace

std::optional<json::Value> last_report() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  return s.value;
}

RestoreReport run(const std::shared_ptr<state::ControlPlaneState>& st, const std::shared_ptr<restore_gate::Gate>& gate,
                  const fs::path& sessions) {
  // A steady clock, so that a change of the system time during the run cannot distort elapsed_ms.
  const auto began = std::chrono::steady_clock::now();
  RestoreReport report;
  auto journal = session_journal::read_all(sessions);
  // The terminal settings matter only to panes to restore: a start with no
  // journal leaves the workspace document to its first reader after the
  // listener answers (on a first start that read writes its defaults).
  const auto settings =
      journal.groups.empty() ? terminal_restore::Settings{} : terminal_restore::read_settings(st->root);
  report.files = journal.groups.size();
  for (const auto& e : journal.refused) report.refused.push_back(RefusedNote{e.file, e.index, e.reason});
  report.archived = journal.archived.size();
  // Has to be set before ask_inbox, which builds the question's source from it.
  report.boot_id = session_journal::boot_id();
  std::set<std::tuple<std::string, std::optional<std::string>, std::string>> seen;
  for (const auto& g : journal.groups) {
    PaneContext cx{st->root, sessions, session_journal::file_stem(g.project, g.worktree), g.project, g.worktree,
                   settings.history, settings.mode};
    for (const auto& pane : g.panes) {
      // The first pane with a given project, worktree and key wins. A later duplicate is dropped
      // without a note in the report.
      if (!seen.insert({g.project, g.worktree, pane.key}).second) continue;
      RestoreOutcome out;
      try {
        // An exception becomes a Failed outcome for this pane alone, so the remaining panes are
        // still tried and this one is carried forward.
        out = restore_pane(gate, cx, pane, report);
      } catch (const std::exception& e) {
        out = RestoreOutcome{RestoreOutcome::Kind::Failed, std::string("it could not be started: ") + e.what(), {}, {}, false};
      }
      switch (out.kind) {
        case RestoreOutcome::Kind::Skipped:
          logs::info_with_details("restore", g.project + " / " + pane.key + ": not restored: " + out.reason);
          report.skipped.push_back(PaneNote{pane.key, g.project, out.reason});
          break;
        case RestoreOutcome::Kind::Failed:
          logs::warn("restore", g.project + " / " + pane.key + ": not restored: " + out.reason +
                                    "; it stays in the journal for the next restart");
          // Unlike a skipped pane, a failed one is written back to the journal. In the report both
          // end up in the skipped list.
          session_journal::carry_pane(sessions, g.project, g.worktree, pane);
          report.skipped.push_back(PaneNote{pane.key, g.project, out.reason});
          break;
        case RestoreOutcome::Kind::Restored:
          ++report.restored;
          if (out.started_at_once) ++report.started;
          if (out.held) report.held.push_back(std::move(*out.held));
          // A pane that fell back is also counted as restored; the note only adds why it is not
          // what was journaled.
          if (out.fell_back) report.fell_back.push_back(PaneNote{pane.key, g.project, *out.fell_back});
          break;
      }
    }
  }
  // Must come before ask_inbox: the new question has the same title and source prefix, so the
  // reverse order would dismiss it at once.
  dismiss_stale(st->root);
  if (settings.mode == Mode::Ask && !report.held.empty()) ask_inbox(st, report);
  const auto spent = std::chrono::steady_clock::now() - began;
  report.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
  logs::info_with_details(
      "restore", "restored " + std::to_string(report.restored) + " pane(s) from " + std::to_string(report.files) +
                     " file(s) in " + std::to_string(report.elapsed_ms) + " ms: " + std::to_string(report.started) +
                     " start at once, " + std::to_string(report.held.size()) + " wait for a go-ahead (" +
                     std::to_string(report.deferred.size()) + " of them held back by the gate), " +
                     std::to_string(report.skipped.size()) + " skipped, " + std::to_string(report.refused.size()) +
                     " refused, " + std::to_string(report.archived) + " archived");
  {
    // Stored last, so that readers see the report with its inbox entry and elapsed time filled in,
    // never a half-built one.
    auto& s = slot();
    std::lock_guard lk(s.mu);
    s.value = report_json(report);
  }
  return report;
}

RestoreReport restore_at_start(const std::shared_ptr<state::ControlPlaneState>& st, const fs::path& sessions) {
  return run(st, restore_gate::global(), sessions);
}

}  // namespace rez::session_restore
