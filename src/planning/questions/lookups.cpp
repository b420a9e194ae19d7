/*
 * Walks a project's question list to find, select or index records. The lists come in by value, so
 * the functions move what they keep out of their own copy, and a caller that passes a named list
 * without moving it keeps it whole. The single searches go through lookups_first, and
 * pending_duplicates puts each task through is_pending_duplicate.
 */
#include "planning/questions/lookups.hpp"

#include "base/text/text.hpp"

namespace rez::list_lookups {

namespace {

bool lookups_pending(const Task& t) { return t.status == "open" || t.status == "deferred"; }

// The match is moved out, so its slot in tasks is left hollow. That suits the callers here, which
// own the list and return at once.
template <class Pass>
std::optional<Task> lookups_first(std::vector<Task>& tasks, Pass pass) {
  for (auto& t : tasks)
    if (pass(t)) return std::move(t);
  return std::nullopt;
}

// The normaliser gets the untrimmed texts and must give a value for both: two failures do not
// count as alike.
bool lookups_same_wording(const Task& t, const DuplicateAsk& ask) {
  if (text::trim(t.title) == text::trim(ask.wording)) return true;
  if (!ask.normalize) return false;
  const auto mine = ask.normalize(t.title);
  if (!mine) return false;
  const auto theirs = ask.normalize(ask.wording);
  return theirs && *mine == *theirs;
}

}  // namespace

std::optional<Task> task_by_id(std::vector<Task> tasks, std::string_view id) {
  return lookups_first(tasks, [&](const Task& t) { return t.id == id; });
}

std::optional<Task> question_by_id_or_second(std::vector<Task> tasks, std::string_view text) {
  return lookups_first(tasks, [&](const Task& t) { return t.id == text || (t.legacy_id && *t.legacy_id == text); });
}

std::optional<Task> task_by_reference(std::vector<Task> tasks, std::string_view reference) {
  return lookups_first(tasks, [&](const Task& t) { return t.source && *t.source == reference; });
}

std::vector<Task> first_open(std::vector<Task> tasks, std::size_t n) {
  std::vector<Task> out;
  for (auto& t : tasks) {
    if (out.size() == n) break;
    if (t.status == "open") out.push_back(std::move(t));
  }
  return out;
}

bool is_pending_duplicate(const Task& t, const DuplicateAsk& ask) {
  // 1 - 3: pending, not a question with an origin of its own, not the
  // caller's own question.
  if (!lookups_pending(t)) return false;
  if (t.source) return false;
  // Key and id must both match: own {"p1", "q1"} under current_key "p2" does not exclude q1.
  if (ask.own && ask.own->first == ask.current_key && ask.own->second == t.id) return false;
  // 4: the wording.
  if (!lookups_same_wording(t, ask)) return false;
  // 5 - 8: the asker's tab, agent, view and the tab's project.
  const questions::AskedBy& b = t.asked_by;
  // A task with a tab needs the same tab in the ask. One without needs an agent and an ask without
  // a tab, so a task with neither never passes.
  if (b.tab_id) {
    if (ask.first != b.tab_id) return false;
  } else if (!b.agent || ask.first) {
    return false;
  }
  // Comparing the optionals themselves lets both sides be absent, while one absent side fails.
  if (b.agent != ask.second) return false;
  if (b.view != ask.third) return false;
  // Loose fails only on two present, different projects; strict also fails when either or both are
  // absent.
  if (ask.loose_fourth) {
    if (b.tab_project && ask.fourth && *b.tab_project != *ask.fourth) return false;
  } else if (!b.tab_project || !ask.fourth || *b.tab_project != *ask.fourth) {
    return false;
  }
  return true;
}

std::vector<Task> pending_duplicates(std::vector<Task> tasks, const DuplicateAsk& ask) {
  std::vector<Task> out;
  for (auto& t : tasks)
    if (is_pending_duplicate(t, ask)) out.push_back(std::move(t));
  return out;
}

void references_by_link(std::vector<Task> tasks, std::string_view link, std::set<std::string>& into) {
  for (auto& t : tasks)
    if (t.parent && *t.parent == link && t.source) into.insert(std::move(*t.source));
}

std::vector<Task> open_by_link(std::vector<Task> tasks, std::string_view link) {
  std::vector<Task> out;
  for (auto& t : tasks)
    if (t.parent && *t.parent == link && t.status == "open") out.push_back(std::move(t));
  return out;
}

std::vector<std::string> open_ids_by_link(std::vector<Task> tasks, std::string_view link) {
  std::vector<std::string> out;
  for (auto& t : open_by_link(std::move(tasks), link)) out.push_back(std::move(t.id));
  return out;
}

void all_second_ids(std::vector<Task> tasks, std::set<std::string>& into) {
  for (auto& t : tasks)
    if (t.legacy_id) into.insert(std::move(*t.legacy_id));
}

void reference_table(std::vector<Task> tasks, std::map<std::string, std::string>& into) {
  // With q1 and then q4 on "bank:a" the table ends at q4, while task_by_reference gives q1.
  for (auto& t : tasks)
    if (t.source) into.insert_or_assign(std::move(*t.source), std::move(t.id));
}

std::vector<std::pair<Task, std::string>> pair_with(std::vector<Task> tasks, const std::string& text) {
  std::vector<std::pair<Task, std::string>> out;
  out.reserve(tasks.size());
  for (auto& t : tasks) out.emplace_back(std::move(t), text);
  return out;
}

}  // namespace rez::list_lookups
