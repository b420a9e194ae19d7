#pragma once
// Questions to the person as a project keeps them, and every change of
// them: the ask with its task row, the status moves, the answer, the
// delivery notes. Every writer holds the one questions lock (then the
// collection's store lock) and ends with the change notice that wakes the
// waits on that question.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "planning/questions/list.hpp"

namespace rez::questions {

namespace fs = std::filesystem;

// The one lock of every writer of questions.
std::mutex& write_lock();

// "<root>|<project>/<id>": the key of one question's waits and notices.
std::string waiting_key(const fs::path& root, std::string_view project, std::string_view id);

// The change notice: wakes the waits on the question and publishes the
// project's questions-changed event.
void notify(const fs::path& root, std::string_view project, std::string_view id);
// Where the notice goes besides the event (the waits register here).
void set_change_listener(std::function<void(const std::string& key)> listener);

struct AskRequest {
  std::string question;
  std::optional<std::string> body, html, parent, priority, step_id, source, type;
  std::vector<QOption> options;
  std::vector<std::string> recommended;
  AskedBy asked_by;
  std::optional<CardLink> card;
  bool multi = false, allow_free = false, blocking = false;
};
struct AskOutcome {
  QuestionData question;
  bool existed = false;
  std::string project;  // where the question is: a pending copy may be in another project
};
// Validates, finds a pending copy or an equal open question of the same
// asker, else stores a new open question with a task row of the same id.
Result<AskOutcome> ask(const fs::path& root, std::string_view project, const AskRequest& r);

// The project's question whose id, else legacy id, is `id`; "no such
// question: <id>".
Result<QuestionData> query(const fs::path& root, std::string_view project, std::string_view id);

// What refuses an answer before anything is stored: a question an
// automation proposal asked (its source "automation-proposal:...") is the
// owner's to answer, so a caller that is not on the person's side (an agent
// seat under a grant) gets the sentence; so does a question that cannot be
// read for another reason than not being there (the answer reports that).
std::optional<std::string> guard_answer(const fs::path& root, std::string_view project, std::string_view id,
                                        bool person_side);

// Every pending question with the same words asked from the same terminal,
// in every project (Part of the ask and of the answer); `self` left out.
std::vector<std::pair<std::string, QuestionData>> find_copies(const fs::path& root, std::string_view home,
                                                              std::string_view title, const AskedBy& asker,
                                                              const std::optional<std::pair<std::string, std::string>>& self);

// open, deferred or dismissed; answered questions only reopen.
Result<QuestionData> set_status(const fs::path& root, std::string_view project, std::string_view id,
                                             std::string_view status);
// A moot pending question dismissed with delivery "skipped" and the reason;
// settled ones are left as they are.
Result<void> retire(const fs::path& root, std::string_view project, std::string_view id,
                                 std::string_view reason);

// The delivery of an answered question moved to `state` when its current
// state (none counts as "pending") is one of `expected` (any when empty).
void set_delivery(const fs::path& root, std::string_view project, std::string_view id, std::string_view state,
                  std::optional<std::string> detail, const std::vector<std::string>& expected);
// The delivery set whatever it was (a retired question's reason).
void record_delivery(const fs::path& root, std::string_view project, std::string_view id, std::string_view state,
                     std::optional<std::string> detail, std::optional<std::string> at = std::nullopt);

// The decision an answer produced, or why recording it failed (trimmed,
// its first 500 characters); found by record id only.
void set_decision_link(const fs::path& root, std::string_view project, std::string_view id,
                       std::optional<std::string> decision_id, std::optional<std::string> error);

// Whether the answer came from the person in the Inbox: the caller the gate
// verified as the window (never a terminal credential or a grant, whatever
// it sent), answering in the Inbox.
bool answered_at_the_window(const Answer& a);

struct AnswerInput {
  std::vector<std::string> option_ids;
  std::string via;
  std::string answered_by;
  std::optional<std::string> text;
  std::optional<json::Value> data;
  bool record_decision = false;
  bool any_text = false;
  // When the answer was given, for one settled elsewhere earlier; none: now.
  std::optional<std::string> answered_at;
};
// Checks and stores the answer, mirrors it onto the task row and the
// changelog, notifies, and answers the same question's copies.
Result<QuestionData> answer(const fs::path& root, std::string_view project, std::string_view id,
                                         const AnswerInput& in);

// What a card shows, carried onto the pending question that mirrors it.
// Puts the question into a loaded collection: replaces the record of its id
// in place (keeping the ask key it may carry and the record's other
// members), or appends it.
void put_record(std::vector<json::Value>& records, const QuestionData& q);
// Sets the delivery, except that `pending` never replaces another state;
// notifies when it changed.
void mirror_delivery(const fs::path& root, std::string_view project, std::string_view id, const Delivery& d);

struct CardForm {
  std::string title;
  std::optional<std::string> body;
  std::vector<QOption> options;
  bool multi = false, allow_free = false, blocking = false;
  std::vector<std::string> recommended;
  CardLink card;
};
// Only an open or deferred question with a card link changes; gives whether
// it did (and notifies then).
Result<bool> refresh_from_card(const fs::path& root, std::string_view project, std::string_view id,
                               const CardForm& form);

// The card side's answer of a question that mirrors a card (the card
// answered first); unset, such questions are answered as any other.
using CardAnswerer = std::function<Result<QuestionData>(const fs::path& root, std::string_view project,
                                                                      const QuestionData& q, const AnswerInput& in)>;
void set_card_answerer(CardAnswerer f);
// The card side's close of the card a dismissed question mirrors: gives
// whether the card had been answered meanwhile.
using CardCloser = std::function<Result<bool>(const fs::path& root, std::string_view project,
                                                           const QuestionData& q, std::string_view closer)>;
void set_card_closer(CardCloser f);

// `answer` through the card side for a question that mirrors an open card.
Result<QuestionData> answer_card_aware(const fs::path& root, std::string_view project,
                                                    std::string_view id, const AnswerInput& in);
// A status move behind the card guard: a card question does not reopen
// once its card was settled, and dismissing it closes the card.
Result<QuestionData> set_status_guarded(const fs::path& root, std::string_view project,
                                                     std::string_view id, std::string_view status);

// The task rows of questions, kept in the project's task list by the
// module that owns it (set once at start; unset, asking fails).
struct TaskRow {
  std::string title, priority;
  std::optional<std::string> body, step_id, parent;
  std::vector<std::string> labels;
  bool done = false;
  std::optional<std::string> created_at;  // none: now
};
struct TaskFacts {
  std::string kind, title;
};
struct TaskRows {
  // The task of that id, or none.
  std::function<Result<std::optional<TaskFacts>>(const fs::path&, std::string_view, std::string_view)>
      find;
  // A new "question" task, "todo", assigned to "me": its id.
  std::function<Result<std::string>(const fs::path&, std::string_view, const TaskRow&)> create;
  std::function<void(const fs::path&, std::string_view, std::string_view)> remove;
  // Marks it done or not; "no such task '<id>'" when there is none.
  std::function<Result<void>(const fs::path&, std::string_view, std::string_view, bool done)> set_done;
  // The rows of kind "question": id and whether done.
  std::function<Result<std::vector<std::pair<std::string, bool>>>(const fs::path&, std::string_view)> question_rows;
};
void set_task_rows(TaskRows rows);

// Records the decision of an answer that asked for one (the thread's);
// gives the failure's sentence, which the question keeps.
using DecisionRecorder = std::function<Status(const fs::path&, std::string_view project, std::string_view id)>;
void set_decision_recorder(DecisionRecorder f);
// Lifts the project's Brainstorm records into questions before a listing.
using BrainstormLifter = std::function<Status(const fs::path&, std::string_view project)>;
void set_brainstorm_lifter(BrainstormLifter f);
void lift_for_listing(const fs::path& root, std::string_view project);

// Once per project and process: the prompts its state document still holds
// become questions (with task rows), their ids kept under the marker
// "prompts-to-questions" so that none is converted twice.
void migrate_prompts(const fs::path& root, std::string_view project);
// Once per project and process: a question row whose question was never
// stored (the service ended between the two writes) goes, and a row whose
// question settled (or reopened) meanwhile is brought in line with it.
void repair_task_rows(const fs::path& root, std::string_view project);
// A task row through the hooks (the prompts' conversion); "questions cannot
// keep task rows here" without them.
Result<std::string> store_create_row(const fs::path& root, std::string_view project, const TaskRow& row);
TaskRows store_task_rows();
// The question's record put into the collection (replacing one of its id).
Status store_insert(const fs::path& root, std::string_view project, const QuestionData& q);

// The task row of the question marked done (answered, dismissed) or not.
void mirror_to_task(const fs::path& root, std::string_view project, std::string_view id, std::string_view status);

// The questions of every project under the root that has any: (project,
// its questions), projects by name.
Result<std::vector<std::pair<std::string, std::vector<QuestionData>>>> gather_all(const fs::path& root);

}  // namespace rez::questions
