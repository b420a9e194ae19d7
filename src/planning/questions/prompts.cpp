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
#include "project/locks/locks.hpp"

namespace rez::questions {

namespace {

struct Finished {
  std::mutex mu;
  std::set<std::string> keys;
};
Finished& prompts_finished() {
  static Finished f;
  return f;
}

std::optional<std::string> prompts_text(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

void prompts_log(const std::string& project, const std::string& why) {
  std::cerr << "[questions] migrating " << project << "'s prompts: " << why << "\n";
}

}  // namespace

void repair_task_rows(const fs::path& root, std::string_view project) {
  static Finished repaired;
  const std::string key = root.string() + "|" + std::string(project);
  {
    std::lock_guard lk(repaired.mu);
    if (!repaired.keys.insert(key).second) return;
  }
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
    const bool settled = q->status == "answered" || q->status == "dismissed";
    if (settled != done) (void)rows.set_done(root, project, id, settled);
  }
}

void migrate_prompts(const fs::path& root, std::string_view project) {
  repair_task_rows(root, project);
  const std::string key = root.string() + "|" + std::string(project);
  {
    std::lock_guard lk(prompts_finished().mu);
    if (prompts_finished().keys.contains(key)) return;
  }
  auto finish = [&] {
    std::lock_guard lk(prompts_finished().mu);
    prompts_finished().keys.insert(key);
  };
  auto state = project_state::load_at(root, project);
  if (!state) return;
  const json::Value* prompts = state->find("prompts");
  if (!prompts || !prompts->is_array() || prompts->as_array().empty()) return finish();
  std::set<std::string> converted;
  if (const json::Value* m = state->find("markers"))
    if (const json::Value* l = m->find("prompts-to-questions"); l && l->is_array())
      for (const auto& v : l->as_array())
        if (v.is_string()) converted.insert(v.as_string());
  std::vector<const json::Value*> pending;
  for (const auto& p : prompts->as_array())
    if (auto id = prompts_text(p, "id"); id && !converted.contains(*id)) pending.push_back(&p);
  if (pending.empty()) return finish();

  const std::string pid(project);
  std::vector<std::string> done_ids;
  {
    std::lock_guard lk(write_lock());
    auto all = list_raw(root, project);
    if (!all) return prompts_log(pid, all.error());
    std::set<std::string> legacy;
    list_lookups::all_second_ids(std::move(*all), legacy);
    for (const json::Value* p : pending) {
      const std::string id = *prompts_text(*p, "id");
      if (legacy.contains(id)) {
        done_ids.push_back(id);
        continue;
      }
      std::vector<QOption> options;
      if (const json::Value* o = p->find("options"); o && o->is_array())
        if (auto parsed = parse_options(*o)) options = std::move(*parsed);
      const std::string text = prompts_text(*p, "question").value_or("");
      const std::string created = prompts_text(*p, "createdAt").value_or("");
      const auto answer = prompts_text(*p, "answer");
      const auto answered_at = prompts_text(*p, "answeredAt");
      TaskRow row;
      row.title = clip(text, 500);
      row.priority = "p2";
      row.step_id = prompts_text(*p, "stepId");
      row.labels = {"question"};
      row.done = answer.has_value();
      row.created_at = created;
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
      if (auto stored = store_insert(root, project, q); !stored) return prompts_log(pid, stored.error().message);
      done_ids.push_back(id);
    }
  }
  // The converted ids under the marker, the state document reloaded under
  // its lock.
  auto lock = locks::write_lock_waiting(root, project, "state");
  if (lock.refused()) return prompts_log(pid, lock.refusal());
  auto fresh = project_state::load_at(root, project);
  if (!fresh) return prompts_log(pid, fresh.error());
  json::Value& markers = (*fresh)["markers"];
  if (!markers.is_object()) markers = json::Value(json::Object{});
  json::Value& list = markers.as_object()["prompts-to-questions"];
  if (!list.is_array()) list = json::Value(json::Array{});
  for (const auto& id : done_ids)
    if (std::find(list.as_array().begin(), list.as_array().end(), json::Value(id)) == list.as_array().end())
      list.as_array().push_back(id);
  if (auto ok = project_state::save_at(root, project, *fresh); !ok) return prompts_log(pid, ok.error().message);
  finish();
}

}  // namespace rez::questions
