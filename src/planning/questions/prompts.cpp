// The prompts a project's state document held before questions were
// records, converted once into questions with task rows.
#include <algorithm>
#include <mutex>
#include <iostream>
#include <set>

#include "base/json/record.hpp"
#include "project/project_state/state_doc.hpp"
#include "planning/questions/lookups.hpp"
#include "planning/questions/rules.hpp"
#include "planning/questions/store.hpp"

namespace rez::questions {

namespace {

// Keys have the form "root|project". They live in process memory, so a restart considers every
// project afresh. `mu` guards `keys`.
struct Finished {
  std::mutex mu;
  std::set<std::string> keys;
};
Finished& prompts_finished() {
  static Finished f;
  return f;
}

// The marker of the state document that lists the prompts converted.
constexpr const char* kConvertedMarker = "prompts-to-questions";

void prompts_log(const std::string& project, const std::string& why) {
  std::cerr << "[questions] migrating " << project << "'s prompts: " << why << "\n";
}

}  // namespace

// Runs one pass per root and project in a process. A row whose question is gone is removed, and a
// row whose done flag disagrees with its question is corrected. A question without a row gets none
// here.
void repair_task_rows(const fs::path& root, std::string_view project) {
  static Finished repaired;
  const std::string key = root.string() + "|" + std::string(project);
  {
    std::lock_guard lk(repaired.mu);
    // The key goes in before the work, so a pass that ends early is not tried again by this
    // process.
    if (!repaired.keys.insert(key).second) return;
  }
  // Held over both reads and the writes, so no writer under the same lock can change a question
  // between the comparison and the repair.
  std::lock_guard lk(write_lock());
  const TaskRows rows = store_task_rows();
  if (!rows.question_rows || !rows.remove || !rows.set_done) return;
  auto listed = rows.question_rows(root, project);
  auto qs = list_raw(root, project);
  if (!listed || !qs) return;
  for (const auto& [id, done] : *listed) {
    auto q = std::find_if(qs->begin(), qs->end(), [&](const QuestionData& e) { return e.id == id; });
    if (q == qs->end()) {
      rows.remove(root, project, id);
      continue;
    }
    // Works both ways: an open or deferred question whose row says done gets its row set back.
    const bool settled = q->status == "answered" || q->status == "dismissed";
    if (settled != done) (void)rows.set_done(root, project, id, settled);
  }
}

// `finish` is reached only when nothing is pending or everything is converted and marked. The
// failure paths log and return without it, so the next call tries again.
void migrate_prompts(const fs::path& root, std::string_view project) {
  repair_task_rows(root, project);
  const std::string key = root.string() + "|" + std::string(project);
  {
    // Released before the work, as `finish` locks the same non-recursive mutex. Two calls may both
    // pass here; the check against `legacy` under the write lock covers that.
    std::lock_guard lk(prompts_finished().mu);
    if (prompts_finished().keys.contains(key)) return;
  }
  auto finish = [&] {
    std::lock_guard lk(prompts_finished().mu);
    prompts_finished().keys.insert(key);
  };
  const project_state::ProjectState state = project_state::load(root, project);
  if (state.prompts.empty()) return finish();
  std::set<std::string> converted;
  if (auto m = state.markers.find(kConvertedMarker); m != state.markers.end())
    converted.insert(m->second.begin(), m->second.end());
  // These pointers go into `state.prompts`, which is const and outlives the loop.
  std::vector<const project_state::Prompt*> pending;
  for (const auto& p : state.prompts)
    if (!converted.contains(p.id)) pending.push_back(&p);
  if (pending.empty()) return finish();

  const std::string pid(project);
  std::vector<std::string> done_ids;
  {
    std::lock_guard lk(write_lock());
    auto all = list_raw(root, project);
    if (!all) return prompts_log(pid, all.error());
    std::set<std::string> legacy;
    list_lookups::all_second_ids(std::move(*all), legacy);
    for (const project_state::Prompt* p : pending) {
      const std::string& id = p->id;
      // Stored by an earlier run that did not reach the marker, so the id only needs marking.
      if (legacy.contains(id)) {
        done_ids.push_back(id);
        continue;
      }
      std::vector<QOption> options;
      // Options that do not parse leave the list empty, and the prompt is still converted.
      if (!p->options.empty())
        if (auto parsed = parse_options(json::to_value(p->options))) options = std::move(*parsed);
      const std::string& text = p->question;
      const std::string& created = p->created_at;
      const auto& answer = p->answer;
      const auto& answered_at = p->answered_at;
      TaskRow row;
      row.title = clip(text, 500);
      row.priority = "p2";
      row.step_id = p->step_id;
      row.labels = {"question"};
      row.done = answer.has_value();
      row.created_at = created;
      // The row is made first because its id becomes the question's id.
      auto made = store_create_row(root, project, row);
      if (!made) return prompts_log(pid, made.error().message);
      QuestionData q;
      q.id = *made;
      q.title = row.title;
      q.options = options;
      q.allow_free = true;
      q.priority = "p2";
      q.step_id = row.step_id;
      q.asked_by.actor = "mcp";
      q.status = answer ? "answered" : "open";
      if (answer) {
        Answer a;
        // The match is exact: with options Red and Blue, "Blue" selects that option's id, while
        // "blue" matches none and is kept as text.
        for (const auto& o : options)
          if (o.label == *answer) a.option_ids.push_back(o.id);
        if (a.option_ids.empty()) a.text = *answer;
        a.answered_by = "human";
        a.answered_at = answered_at.value_or(created);
        a.via = "inline";
        q.answer = a;
        q.delivery = Delivery{"skipped", a.answered_at, std::string("answered before questions existed")};
      }
      q.legacy_id = id;
      q.type = infer_kind(text, std::nullopt);
      q.created_at = created;
      q.updated_at = answered_at.value_or(created);
      // Prompts stored earlier in this loop stay unmarked on this return; the next run finds them
      // through their `legacy_id`.
      if (auto stored = store_insert(root, project, q); !stored) return prompts_log(pid, stored.error().message);
      done_ids.push_back(id);
    }
  }
  // The converted ids under the marker, the state document reloaded under
  // its lock.
  auto marked = project_state::update(root, project, [&](project_state::ProjectState& fresh) {
    auto& list = fresh.markers[kConvertedMarker];
    // Another run may have marked an id already, so duplicates are left out.
    for (const auto& id : done_ids)
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    return true;
  });
  if (!marked) return prompts_log(pid, marked.error().message);
  finish();
}

}  // namespace rez::questions
