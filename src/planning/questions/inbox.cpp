/*
 * Builds the Inbox listing in one pass over whole projects: questions are read into one holder,
 * counted and filtered, then sorted, capped and written as views. Listing every project leaves out
 * the hidden ones, while projects named in the selection are shown even when archived. Titles and
 * hidden flags come from a process-wide cache behind a mutex, which both the listing and each view
 * consult.
 */
#include "planning/questions/inbox.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/questions/store.hpp"

namespace rez::questions {

namespace {

struct LabelEntry {
  ProjectLabel label;
  std::chrono::steady_clock::time_point at;
};

std::mutex& inbox_label_mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, LabelEntry>& inbox_labels() {
  static std::map<std::string, LabelEntry> m;
  return m;
}

}  // namespace

ProjectLabel project_label(const state::ControlPlaneState& st, std::string_view project) {
  // The root is part of the key because the cache is shared by every state in the process, and two
  // roots may hold projects of the same name.
  const std::string key = st.root.string() + "|" + std::string(project);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(inbox_label_mu());
    auto it = inbox_labels().find(key);
    // A renamed or archived project can therefore show its old label for up to ten seconds. The
    // lock is released before the project is loaded, so two threads may load the same label at
    // once; the later store wins.
    if (it != inbox_labels().end() && now - it->second.at < std::chrono::seconds(10)) return it->second.label;
  }
  ProjectLabel label;
  auto p = api::Project::resolve_in(st, project);
  if (p) {
    if (const json::Value* t = p->meta.find("title"); t && t->is_string()) label.title = t->as_string();
    if (const json::Value* a = p->meta.find("archived"); a && a->is_bool()) label.hidden = a->as_bool();
  } else {
    // Only a project that is gone is hidden. Any other load error leaves its questions visible,
    // without a title.
    label.hidden = p.error().status() == 404;
  }
  std::lock_guard lk(inbox_label_mu());
  inbox_labels()[key] = LabelEntry{label, now};
  return label;
}

json::Value view(const state::ControlPlaneState& st, std::string_view project, const QuestionData& q) {
  json::Value v = json::to_value(q);
  if (!v.is_object()) return json::Value(nullptr);
  auto& o = v.as_object();
  // "bank:" is five characters, so "bank:b7" gives "b7". A bank id of the question's own comes
  // first.
  if (!q.bank_id && q.source && q.source->starts_with("bank:")) o.set("bankId", q.source->substr(5));
  o.set("projectId", std::string(project));
  auto label = project_label(st, project);
  o.set("projectTitle", label.title ? json::Value(*label.title) : json::Value(nullptr));
  return v;
}

Result<json::Value> list(const state::ControlPlaneState& st, const Selection& sel,
                                      const QuestionFilter& f) {
  // The questions stay where they were read; the listing orders and cuts
  // references to them, so ten thousand questions are never moved about.
  std::vector<std::pair<std::string, std::vector<QuestionData>>> held;
  if (sel.all) {
    auto all = gather_all(st.root);
    if (!all) return fail(all.error().message);
    held.reserve(all->size());
    for (auto& [pid, qs] : *all) {
      if (project_label(st, pid).hidden) continue;
      migrate_prompts(st.root, pid);
      held.emplace_back(std::move(pid), std::move(qs));
    }
  } else {
    // No kinds in the filter means every kind. The lift is skipped when brainstorming questions
    // would be filtered out anyway, and it runs before list_raw so that the read comes after it.
    const bool brainstorming = f.kinds.empty() || std::find(f.kinds.begin(), f.kinds.end(), "brainstorming") != f.kinds.end();
    held.reserve(sel.projects.size());
    for (const auto& pid : sel.projects) {
      migrate_prompts(st.root, pid);
      if (brainstorming) lift_for_listing(st.root, pid);
      auto qs = list_raw(st.root, pid);
      // One unreadable project fails the whole listing; no partial result is given.
      if (!qs) return fail(qs.error());
      held.emplace_back(pid, std::move(*qs));
    }
  }
  // Both pointers lead into `held`, which must not grow or move from here until the views are
  // written.
  struct Entry {
    const std::string* project;
    const QuestionData* question;
  };
  std::vector<Entry> entries;
  std::size_t total = 0;
  for (const auto& h : held) total += h.second.size();
  entries.reserve(total);
  std::int64_t open = 0, deferred = 0, answered = 0, dismissed = 0, blocking = 0;
  for (const auto& [pid, qs] : held)
    for (const auto& q : qs) {
      // Counted before the filter, so the counts describe the whole selection: with 3 open
      // questions and a filter that passes 1, "open" is still 3. `blocking` counts open questions
      // only.
      if (q.status == "open") {
        ++open;
        if (q.blocking) ++blocking;
      } else if (q.status == "deferred") {
        ++deferred;
      } else if (q.status == "answered") {
        ++answered;
      } else if (q.status == "dismissed") {
        ++dismissed;
      }
      if (passes(q, f)) entries.push_back(Entry{&pid, &q});
    }
  // Stable, so questions that list_before ranks equal keep the order of their projects and, within
  // one, the order they were read in.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return list_before(*a.question, *b.question); });
  const std::size_t cap = list_cap(f.limit);
  // Cut after sorting, so the first in order survive, and before the views, so only the questions
  // kept are turned into JSON.
  if (entries.size() > cap) entries.resize(cap);
  json::Array views;
  views.reserve(entries.size());
  for (const Entry& e : entries) views.push_back(view(st, *e.project, *e.question));
  return json::Value(json::Object{{"questions", std::move(views)},
                                  {"counts", json::Object{{"open", open},
                                                          {"deferred", deferred},
                                                          {"answered", answered},
                                                          {"dismissed", dismissed},
                                                          {"blocking", blocking}}},
                                  {"generatedAt", time::now_rfc3339()}});
}

}  // namespace rez::questions
