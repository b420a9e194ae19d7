// A brainstorm opened on an item: bank questions asked under it.
#include <algorithm>
#include <mutex>
#include <set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "planning/question_bank/bank.hpp"
#include "planning/questions/lookups.hpp"
#include "planning/questions/store.hpp"
#include "planning/thread/thread.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "project/project_store/project.hpp"

namespace rez::thread {

const json::Record<BrainstormInput>& BrainstormInput::json_record() {
  using R = BrainstormInput;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto r = json::record<R>("BrainstormInput", json::field("ids", &R::ids).defaulted(),
                                        json::field("round", &R::round).skip_if_empty(),
                                        json::field("limit", &R::limit).skip_if_empty());
  return r;
}

// The item id goes in twice, as the thread to read and as the parent of each follow-up, so the
// agent's questions land on the item this round was opened on.
std::string brainstorm_prompt(std::string_view title, std::string_view item, std::string_view project,
                              const std::vector<std::string>& asked) {
  std::string p = "Brainstorm \u201c" + std::string(title) + "\u201d (" + std::string(item) + ") with the person.\n\n";
  p += "First read its thread \u2014 `rez_thread {projectId: \"" + std::string(project) + "\", itemId: \"" +
       std::string(item) +
       "\"}` \u2014 for what is already asked, answered and decided. The opening round is already on the item as "
       "question items.";
  // With nothing open the sentence is left out, rather than ending in an empty list.
  if (!asked.empty()) p += "\n\nAlready asked (do not repeat): " + text::join(asked, "; ") + ".";
  p += "\n\nAsk follow-ups one at a time with `rez_ask_human {parent: \"" + std::string(item) +
       "\", question, options?}` (options where the answer is a choice) so they land under this item and in the "
       "Inbox, and wait for each answer. When an answer settles something, record it: `rez_decision_from_answer`. Do "
       "not draft the spec \u2014 when the decisions are in, the person drafts it from the thread.";
  return p;
}

// The item, the bank choice and the project's document are all checked before the lock is taken
// and the first question asked, so a bad request leaves nothing behind.
Result<json::Value> brainstorm(const fs::path& root, std::string_view project, std::string_view item,
                               const BrainstormInput& in) {
  const std::string P(project), I(item);
  auto tasks = collections::load_tasks(root, P);
  if (!tasks) return fail(tasks.error());
  // Points into `tasks`, which must stay alive and unchanged until the answer is built. The loop
  // does not stop at a match, so with a repeated id the last one counts.
  const v2_tasks::Task* it = nullptr;
  for (const auto& t : *tasks->doc.tasks)
    if (t->task.id == I) it = &t->task;
  if (!it) return fail("no such item: " + I + " in " + P);
  // `chosen` holds pointers into this bank, so it has to outlive the asking loop.
  const question_bank::Bank bank = question_bank::load();
  std::vector<const question_bank::Question*> chosen;
  // Named ids decide alone: `round` and `limit` are not looked at, the caller's order is kept, and
  // one unknown id refuses the whole request.
  if (!in.ids.empty()) {
    for (const auto& id : in.ids) {
      auto q = std::find_if(bank.questions.begin(), bank.questions.end(), [&](const auto& e) { return e.id == id; });
      if (q == bank.questions.end()) return fail("'" + id + "' is not a question in the bank — rez_question_bank lists them");
      chosen.push_back(&*q);
    }
  } else {
    std::string round;
    // An empty round means the same as none given: the bank's first round.
    if (in.round && !in.round->empty()) {
      if (std::none_of(bank.rounds.begin(), bank.rounds.end(), [&](const auto& r) { return r.id == *in.round; }))
        return fail("'" + *in.round + "' is not a round of the question bank");
      round = *in.round;
    } else {
      if (bank.rounds.empty()) return fail(std::string("the question bank declares no rounds"));
      round = bank.rounds.front().id;
    }
    // No limit gives 4, a limit of 0 becomes 1 and 20 becomes 8; the questions are then the
    // round's first ones in bank order.
    const std::uint64_t n = std::clamp<std::uint64_t>(in.limit.value_or(4), 1, 8);
    for (const auto& q : bank.questions)
      if (q.round == round && chosen.size() < n) chosen.push_back(&q);
  }
  // Only the round path can end here, since each named id has either added a question or returned.
  if (chosen.empty())
    return fail(std::string("the question bank has nothing to open with — name bank ids, or add questions to the bank"));

  // The project's own document gives the title its questions are shown
  // with; one that cannot be read stops the brainstorm before it asks.
  auto meta = project::get_meta(root, P);
  if (!meta) return fail(std::move(meta.error().message));
  const std::string project_title = meta->title;

  // Held from the listing to the last question, so two brainstorms on one item cannot both find a
  // bank question missing and ask it twice.
  std::lock_guard lk(write_lock_of_threads());
  auto listed = questions::list_raw(root, P);
  if (!listed) return fail(listed.error());
  std::set<std::string> keys;
  list_lookups::references_by_link(std::move(*listed), I, keys);
  json::Array asked, skipped;
  for (const auto* b : chosen) {
    // The same string is stored below as the question's `source`, which is how a later brainstorm
    // recognises it. A question already there is reported as skipped and is no error.
    const std::string key = "bank:" + b->id;
    if (keys.contains(key)) {
      skipped.push_back(b->question + ": already asked here");
      continue;
    }
    questions::AskRequest r;
    r.question = b->question;
    std::string body;
    if (b->hint && !b->hint->empty()) body = *b->hint + "\n\n";
    body += "_About \u201c" + it->title + "\u201d._";
    r.body = body;
    r.parent = I;
    r.asked_by.actor = actor::current_name();
    r.asked_by.role = "brainstorm";
    r.source = key;
    r.allow_free = true;
    auto made = questions::ask(root, P, r);
    if (!made) return fail(made.error().message);
    json::Value v = json::to_value(made->question);
    // These three keys are added to the answer's copy after the question has been made.
    v.as_object().set("bankId", b->id);
    v.as_object().set("projectId", P);
    v.as_object().set("projectTitle", project_title);
    asked.push_back(std::move(v));
  }
  // The first listing was moved away and predates the new questions. Reading again lets the prompt
  // name this round's questions along with older open ones.
  auto again = questions::list_raw(root, P);
  if (!again) return fail(again.error());
  std::vector<std::string> open_titles;
  for (auto& q : list_lookups::open_by_link(std::move(*again), I)) open_titles.push_back(std::move(q.title));
  (void)changelog::append(root, P, "thread_brainstorm",
                          json::Value(json::Object{{"item", I}, {"asked", static_cast<std::int64_t>(asked.size())}}));
  // `asked` is moved into the answer here, so the changelog entry, which needs its size, has to
  // come first.
  return json::Value(json::Object{
      {"item", json::Object{{"id", it->id}, {"title", it->title}, {"kind", it->kind}}},
      {"questions", std::move(asked)},
      {"skipped", std::move(skipped)},
      {"agent", json::Object{{"viewId", "brainstorm"},
                             {"role", "planning-brainstorm"},
                             {"prompt", brainstorm_prompt(it->title, I, P, open_titles)}}}});
}

}  // namespace rez::thread

REZ_JSON_RECORD(rez::thread::BrainstormInput);
