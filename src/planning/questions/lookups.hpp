#pragma once
// The searches every caller makes over a project's questions as its task
// list holds them, in one place so that each applies the same test. A
// question record is read here as a task of kind "question": its id, its
// second id (`legacyId`, the id it had as a prompt), its reference
// (`source`, where it came from), its link (`parent`, the item it is asked
// about), its question status (`status`) and its wording (`title`).
//
// Each search takes the list by value and walks it once, in list order:
// a search stops at the first record that passes, a selection at the end.
// Texts compare byte for byte; a status compares as the exact word.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "planning/questions/list.hpp"

namespace rez::list_lookups {

using Task = questions::QuestionData;

// The first task of that id.
std::optional<Task> task_by_id(std::vector<Task> tasks, std::string_view id);
// The first task whose id is the text or whose second id is present and is
// it (one walk: an earlier match by second id wins over a later id).
std::optional<Task> question_by_id_or_second(std::vector<Task> tasks, std::string_view text);
// The first task whose reference is present and is the text.
std::optional<Task> task_by_reference(std::vector<Task> tasks, std::string_view reference);
// The first n tasks whose question status is "open" (fewer when there are
// fewer); the walk stops once n were taken.
std::vector<Task> first_open(std::vector<Task> tasks, std::size_t n);

// A new question, as the duplicate test compares it with the pending ones.
// The four context texts are the asker's terminal tab, agent, view and the
// tab's project, compared with the same members of each task's asker.
struct DuplicateAsk {
  std::string wording;
  std::optional<std::string> first, second, third, fourth;
  // Loose: a side that lacks the fourth text passes the fourth step.
  bool loose_fourth = false;
  // The caller's own question (its key and id), left out when `own_key`
  // is the caller's current key.
  std::optional<std::pair<std::string, std::string>> own;
  std::string current_key;
  // The question normalisation of both wordings when the trimmed ones
  // differ (none: that step is skipped).
  std::function<std::optional<std::string>(std::string_view)> normalize;
};
// Whether the task passes the duplicate test, its eight steps in order:
// pending; no reference; not the caller's own; the same wording (trimmed,
// else normalised); then the four context texts.
bool is_pending_duplicate(const Task& t, const DuplicateAsk& ask);
// The tasks that pass it, in list order.
std::vector<Task> pending_duplicates(std::vector<Task> tasks, const DuplicateAsk& ask);

// The first result the caller's function gives for a task whose question
// status is "open" or "deferred", in list order.
template <class R>
std::optional<R> first_answer_pending(std::vector<Task> tasks, const std::function<std::optional<R>(Task&)>& answer) {
  for (auto& t : tasks)
    if (t.status == "open" || t.status == "deferred")
      if (auto r = answer(t)) return r;
  return std::nullopt;
}

// For every task whose question status is not "dismissed", the caller's
// summary of it, given the task and the list the caller names joined with
// ", ".
template <class S>
std::vector<S> summaries_in_play(std::vector<Task> tasks, const std::function<std::vector<std::string>(const Task&)>& list,
                                 const std::function<S(Task&, std::string joined)>& summary) {
  std::vector<S> out;
  for (auto& t : tasks) {
    if (t.status == "dismissed") continue;
    std::string joined;
    for (const auto& part : list(t)) {
      if (!joined.empty()) joined += ", ";
      joined += part;
    }
    out.push_back(summary(t, std::move(joined)));
  }
  return out;
}

// The references of the tasks whose link is present and is the text, added
// to the caller's set.
void references_by_link(std::vector<Task> tasks, std::string_view link, std::set<std::string>& into);
// The tasks, in list order, whose link is present and is the text and
// whose question status is "open"; and their ids alone.
std::vector<Task> open_by_link(std::vector<Task> tasks, std::string_view link);
std::vector<std::string> open_ids_by_link(std::vector<Task> tasks, std::string_view link);
// The second id of every task that has one, added to the caller's set.
void all_second_ids(std::vector<Task> tasks, std::set<std::string>& into);
// reference -> id for every task that has a reference, entered into the
// caller's table; a later task of the same reference replaces the earlier.
void reference_table(std::vector<Task> tasks, std::map<std::string, std::string>& into);
// Every task paired with a copy of the text.
std::vector<std::pair<Task, std::string>> pair_with(std::vector<Task> tasks, const std::string& text);

}  // namespace rez::list_lookups
