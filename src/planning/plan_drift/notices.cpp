/*
 * Compares each project that follows a plan with the state it last acknowledged, and keeps its
 * Inbox notice in step with the result. refresh_notices computes a report for each link, reduces
 * it to a fingerprint and stops there when the link's last refresh saw the same one. Otherwise
 * write_notice closes outdated notices and asks a new one if there is drift, and plan.changed goes
 * out on the bus, first to each following project and then once to the plan. The fingerprints seen
 * live in process memory, while the notices are questions in the following project's store, found
 * again by a source key built from plan, link and fingerprint.
 */
#include "planning/plan_drift/notices.hpp"

#include <map>
#include <mutex>

#include "base/text/text.hpp"
#include "planning/questions/answer.hpp"
#include "planning/questions/ask.hpp"
#include "planning/questions/list.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "service/bus/bus.hpp"
#include "service/logs/logs.hpp"

namespace rez::plan_drift {

namespace {

// Serves as a marker as well as a text: write_notice compares the reason of a dismissed notice
// with it to tell its own dismissals from others. Once reworded, notices dismissed under the old
// text count as dismissed by someone else and are not asked again.
constexpr std::string_view kReplaced = "plan-drift: replaced by a newer change of the plan, or acknowledged";
constexpr std::size_t kMostLines = 12;

// The fingerprint each link's last refresh saw ("" without drift).
std::string swap_fingerprint(const std::string& key, const std::string& f) {
  // Guards the map, since refreshes may come from different threads. The map starts empty in each
  // process, which is why the first refresh of a link after a restart always goes on past the
  // fingerprint check.
  static std::mutex m;
  static std::map<std::string, std::string> last;
  std::lock_guard<std::mutex> g(m);
  auto [it, fresh] = last.emplace(key, f);
  if (fresh) return "\x01";  // nothing seen yet: differs from every fingerprint
  return std::exchange(it->second, f);
}

// A member that is missing or not a string gives the fallback, so an incomplete report still
// yields a readable line.
std::string text_or(const json::Value& v, std::string_view key, std::string_view otherwise) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string(otherwise);
}

// Returns a reference into v, or to one shared empty array when the path is missing or no array; v
// must therefore outlive the result. With b left empty only the first step is taken.
const json::Array& array_at(const json::Value& v, std::string_view a, std::string_view b = {}) {
  static const json::Array none;
  const json::Value* m = v.find(a);
  if (m && !b.empty()) m = m->find(b);
  return m && m->is_array() ? m->as_array() : none;
}

// Takes the detailed report and writes items first, then documents, then field definitions, so
// when the list is cut it is the later groups that go.
std::vector<std::string> change_lines(const json::Value& d) {
  std::vector<std::string> lines;
  auto quoted = [](const json::Value& e) { return "\xE2\x80\x9C" + text_or(e, "title", "") + "\xE2\x80\x9D"; };
  for (const auto& e : array_at(d, "items", "added"))
    lines.push_back("- added: " + text_or(e, "id", "?") + " " + quoted(e));
  for (const auto& e : array_at(d, "items", "changed")) {
    std::vector<std::string> labels;
    for (const auto& c : array_at(e, "changes"))
      if (const json::Value* l = c.find("label"); l && l->is_string()) labels.push_back(l->as_string());
    lines.push_back("- changed: " + text_or(e, "id", "?") + " " + quoted(e) + " (" + text::join(labels) + ")");
  }
  for (const auto& e : array_at(d, "items", "removed"))
    lines.push_back("- removed: " + text_or(e, "id", "?") + " " + quoted(e) + " (" + text_or(e, "why", "") + ")");
  for (const auto& e : array_at(d, "docs")) {
    const json::Value* removed = e.find("removed");
    const bool gone = removed && removed->is_bool() && removed->as_bool();
    lines.push_back(std::string(gone ? "- document removed from the plan: " : "- document changed: ") +
                    text_or(e, "path", "?"));
  }
  for (const auto& e : array_at(d, "fields"))
    lines.push_back("- field definition " + text_or(e, "change", "changed") + ": " + text_or(e, "name", ""));
  // With 15 changes the first 12 stay and the last line says "and 3 more", so a notice has at most
  // 13 lines.
  if (lines.size() > kMostLines) {
    const std::size_t more = lines.size() - kMostLines;
    lines.resize(kMostLines);
    lines.push_back("- and " + std::to_string(more) + " more (rez_plan_drift lists them all)");
  }
  return lines;
}

// The summary comes without a full stop, which is added here.
std::string notice_body(const std::string& summary_text, const std::vector<std::string>& lines) {
  std::string body = summary_text + ".\n\n";
  for (const auto& l : lines) body += l + "\n";
  body +=
      "\n\n**What to do:** ask this project's agent to bring the project up to date with its plan. It reads the change "
      "with `rez_plan_drift`, turns what matters into development tasks with `rez_plan_tasks_from_change` (each linked "
      "to its plan item or document), and acknowledges it with `rez_plan_ack`. A plan document's copy under `plan/` can "
      "be updated from the plan's **Projects** panel (What changed, Update the copy).\n\nThis notice goes by itself "
      "once the change is acknowledged; **Seen** only closes it.";
  return body;
}

// Only notices in these two states are closed or count as already standing; answered and dismissed
// ones are left as they are.
bool waiting(const questions::QuestionData& q) { return q.status == "open" || q.status == "deferred"; }

std::string dismissed_reason(const questions::QuestionData& q) {
  return q.answer && q.answer->text ? *q.answer->text : std::string();
}

Result<bool> dismiss(const fs::path& root, const std::string& project, const std::string& id) {
  questions::Answering a;
  a.dismiss = true;
  a.text = std::string(kReplaced);
  a.by = "kivd";
  a.via = "plan-drift";
  return questions::record_answer(root, project, id, a);
}

// Entries without the key are left out, so the result can be shorter than the list it is made
// from.
json::Value id_list(const json::Array& entries, std::string_view key) {
  json::Array out;
  for (const auto& e : entries)
    if (const json::Value* v = e.find(key)) out.push_back(*v);
  return json::Value(std::move(out));
}

// The notices of one link; a failure here is the caller's warning.
Result<void> write_notice(const fs::path& root, const std::string& project, const std::string& prefix,
                          const std::string& key, bool drifted, const std::string& plan_title,
                          const std::string& summary_text, const std::vector<std::string>& lines) {
  // Read once, before anything is dismissed. The later loops still see the old statuses, which
  // does no harm because the first loop dismisses only notices with a key other than the current
  // one.
  auto listed = questions::list_raw(root, project);
  if (!listed) return fail(listed.error());
  for (const auto& q : *listed)
    if (waiting(q) && q.source && q.source->starts_with(prefix) && *q.source != key)
      if (auto ok = dismiss(root, project, q.id); !ok) return std::unexpected(ok.error());
  // Without drift the fingerprint is empty and key equals prefix, so the loop above passes over a
  // notice whose source is the bare prefix; it is closed here.
  if (!drifted) {
    for (const auto& q : *listed)
      if (waiting(q) && q.source && *q.source == prefix) {
        if (auto ok = dismiss(root, project, q.id); !ok) return std::unexpected(ok.error());
        break;
      }
    return {};
  }
  // A notice for this very drift is not repeated while it waits, nor after somebody dismissed it.
  // One dismissed with kReplaced does not count: if the plan goes from change A to B and back to
  // A, the notice for A was closed by B and has to be asked again.
  for (const auto& q : *listed) {
    if (!q.source || *q.source != key) continue;
    if (waiting(q)) return {};
    if (q.status == "dismissed" && dismissed_reason(q) != kReplaced) return {};
  }
  questions::Ask ask;
  ask.title = "Plan \xE2\x80\x9C" + plan_title + "\xE2\x80\x9D changed since you last looked";
  ask.body = notice_body(summary_text, lines);
  ask.kind = "info";
  ask.priority = "p2";
  ask.options = {questions::QOption{"seen", "Seen", "closes this notice; the change stays to acknowledge", std::nullopt}};
  ask.origin_actor = "kivd";
  // Later refreshes recognise the notice by this key, so it must be the one the loops above
  // compare with.
  ask.origin_source = key;
  if (auto asked = questions::ask(root, project, ask); !asked) return std::unexpected(asked.error());
  return {};
}

}  // namespace

// For example plan q3, link plan_links_001 and fingerprint sha256:00ff12ab00ff12ab give
// plan-drift:q3:plan_links_001:00ff12ab00ff12ab. Everything before the digits is the prefix that
// refresh_notices builds by hand, so the two must change together.
std::string notice_key(std::string_view plan_id, std::string_view link_id, std::string_view fingerprint) {
  std::string_view digits = fingerprint;
  if (digits.starts_with("sha256:")) digits.remove_prefix(7);
  return "plan-drift:" + std::string(plan_id) + ":" + std::string(link_id) + ":" + std::string(digits);
}

// Returns the payloads published for links whose drift is new to this refresh, not for all that
// have drifted. A plan that does not exist or a project of another type gives an empty list; a
// store that cannot be read gives an error.
Read<std::vector<json::Value>> refresh_notices(const fs::path& root, std::string_view plan_id, bool startup) {
  std::vector<json::Value> held;
  const std::string plan(plan_id);
  auto there = project::exists(root, plan);
  if (!there) return std::unexpected(api::RecordError{api::RecordError::Kind::Store, there.error().message, {}});
  if (!*there) return held;
  auto p = project::get(root, plan);
  if (!p) return std::unexpected(api::RecordError{api::RecordError::Kind::Store, p.error().message, {}});
  if (!p->meta.project_type || *p->meta.project_type != "plan") return held;
  const std::string title = p->meta.title;
  auto links = plans::load_links(root, plan);
  if (!links) return std::unexpected(links.error());
  for (const auto& link : *links) {
    auto acked = acked_state(root, plan, link.id);
    if (!acked) return std::unexpected(acked.error());
    auto report = compute(root, plan, link, *acked, false);
    if (!report) return std::unexpected(report.error());
    const json::Value* changed = report->find("changed");
    const bool drifted = changed && changed->is_bool() && changed->as_bool();
    const std::string f = drifted ? fingerprint(*report) : std::string();
    // Also ends the work for a link that had no drift and still has none, as both are the empty
    // string. On a link's first refresh the value returned matches nothing, so even a link without
    // drift goes on and has notices left from an earlier run closed.
    if (swap_fingerprint(plan + "/" + link.id, f) == f) continue;
    const std::string key = notice_key(plan, link.id, f);
    const std::string prefix = "plan-drift:" + plan + ":" + link.id + ":";
    // After a restart the fingerprint map is empty and known drift looks new. A question already
    // stored under this key shows it was announced before, so neither the notice nor the event is
    // repeated. If the lookup fails, the link is handled as new.
    if (startup && drifted)
      if (auto q = questions::find_by_source(root, link.project, key); q && *q) continue;
    const std::string summary_text = summary(*report);
    std::vector<std::string> lines;
    json::Value detailed;
    // The plain report is enough for the fingerprint, summary and counts; the detailed one is
    // computed only for the lines of a notice.
    if (drifted) {
      auto d = compute(root, plan, link, *acked, true);
      if (!d) return std::unexpected(d.error());
      detailed = json::Value(std::move(*d));
      lines = change_lines(detailed);
    }
    // A failure here is only logged: the event below still goes out and the other links are still
    // handled.
    if (auto ok = write_notice(root, link.project, prefix, key, drifted, title, summary_text, lines); !ok)
      logs::warn("plan-drift",
                 "the Inbox notice of project '" + link.project + "' could not be written: " + ok.error().message);
    if (!drifted) continue;
    std::vector<std::string> areas;
    const json::Value* counts = report->find("counts");
    // Names just the areas with a positive count: 3 items, 2 docs and 0 fields give items and
    // docs.
    for (const char* area : {"items", "docs", "fields"}) {
      const json::Value* c = counts ? counts->find(area) : nullptr;
      std::int64_t n = 0;
      if (c && c->is_integer() && c->get_i64(n) && n > 0) areas.emplace_back(area);
    }
    json::Value payload(json::Object{
        {"plan", plan},
        {"planTitle", title},
        {"project", link.project},
        {"linkId", link.id},
        {"summary", summary_text},
        {"counts", counts ? *counts : json::Value()},
        {"items", json::Object{{"added", id_list(array_at(*report, "items", "added"), "id")},
                               {"changed", id_list(array_at(*report, "items", "changed"), "id")},
                               {"removed", id_list(array_at(*report, "items", "removed"), "id")}}},
        {"docs", id_list(array_at(*report, "docs"), "path")}});
    bus::publish(link.project, "plan.changed", plan, std::nullopt, areas, "plan-drift", payload);
    held.push_back(std::move(payload));
  }
  // The plan gets one event with the payloads of all its newly drifted links, where each project
  // got only its own.
  if (!held.empty()) {
    json::Array all(held.begin(), held.end());
    bus::publish(plan, "plan.changed", plan, std::nullopt, {}, "plan-drift",
                 json::Value(json::Object{{"plan", plan}, {"links", std::move(all)}}));
  }
  return held;
}

// For records the collection decides, and an unnamed one counts as a match because it could be any
// of them. Thus records in ask_questions do not matter, while a bare records change does. A
// collection that comes to affect the drift report has to be added here, or its changes will not
// start a refresh.
bool change_matters(std::string_view kind, const std::optional<std::string>& collection) {
  if (kind == "*" || kind == "tasks" || kind == "files" || kind == "outline" || kind == "artifacts") return true;
  if (kind != "records") return false;
  return !collection || *collection == "tasks" || *collection == "plan_links" || *collection == "plan_fields" ||
         *collection == "outline_edges";
}

// Computes the drift afresh and touches neither the stored fingerprints nor the notices, so
// calling it does not hold back a later notice. Every failure gives no line, the same as a plan
// without changes.
std::optional<std::string> briefing_line(const fs::path& root, std::string_view project_id) {
  auto cx = load_context(root, project_id);
  if (!cx) return std::nullopt;
  auto acked = acked_state(root, cx->plan_id, cx->link.id);
  if (!acked) return std::nullopt;
  auto report = compute(root, cx->plan_id, cx->link, *acked, false);
  if (!report) return std::nullopt;
  const json::Value* changed = report->find("changed");
  if (!changed || !changed->is_bool() || !changed->as_bool()) return std::nullopt;
  return "The plan \xE2\x80\x9C" + cx->plan_title + "\xE2\x80\x9D (" + cx->plan_id +
         ") this project was made from changed: " + summary(*report) +
         ". Read it with rez_plan_drift, turn it into tasks with rez_plan_tasks_from_change, then rez_plan_ack.";
}

}  // namespace rez::plan_drift
