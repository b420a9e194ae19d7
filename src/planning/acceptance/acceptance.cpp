/*
 * Puts together a project's acceptance checklist and records verdicts on its items.
 * derive_checklist builds the list anew from the outline's tasks, with ticks and marks from the
 * project state, followed by the PRD's criteria, which carry their own marks. record_verdict
 * accepts an id from that list, writes to whichever of the two stores the id's form points to,
 * logs the change and derives the list again for the summary it returns. The list itself is not
 * stored here, so an item disappears with its task or criterion.
 */
#include "planning/acceptance/acceptance.hpp"

#include "base/json/record.hpp"

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/load.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/project.hpp"
#include "project/tasks/task_list.hpp"
#include "v2/layout/parts.hpp"

namespace rez::acceptance {

namespace fs = std::filesystem;

const json::Record<AcceptanceItem>& AcceptanceItem::json_record() {
  using R = AcceptanceItem;
  static const auto r = json::record<R>(
      "AcceptanceItem", json::field("id", &R::id), json::field("source", &R::source),
      json::field("sectionId", &R::section_id).defaulted().skip_if_empty(), json::field("text", &R::text),
      json::field("kind", &R::kind).defaulted().skip_if_empty(),
      json::field("done", &R::done).defaulted().skip_if_empty(),
      json::field("verdict", &R::verdict).defaulted().skip_if_empty(),
      json::field("note", &R::note).defaulted().skip_if_empty(), json::field("at", &R::at).defaulted().skip_if_empty());
  return r;
}

const json::Record<Summary>& Summary::json_record() {
  using R = Summary;
  static const auto r = json::record<R>("AcceptanceSummary", json::field("total", &R::total),
                                        json::field("pass", &R::pass), json::field("fail", &R::fail),
                                        json::field("unmarked", &R::unmarked));
  return r;
}

const json::Record<Checklist>& Checklist::json_record() {
  using R = Checklist;
  static const auto r =
      json::record<R>("AcceptanceChecklist", json::field("items", &R::items), json::field("summary", &R::summary));
  return r;
}

// The scratch string keeps its memory between calls on the same thread, and the caller gets a copy
// of its text.
std::string checklist_json(const Checklist& checklist) {
  thread_local std::string scratch;
  scratch.clear();
  json::write_json_to(scratch, checklist);
  std::string out(scratch);
  // clear() normally keeps the capacity, so once a list has pushed it beyond 8 MiB (8 << 20 bytes)
  // the buffer is swapped with an empty string to give the memory back.
  if (scratch.capacity() > (std::size_t{8} << 20)) std::string().swap(scratch);
  return out;
}

const json::Record<Recorded>& Recorded::json_record() {
  using R = Recorded;
  static const auto r = json::record<R>("AcceptanceRecorded", json::field("ok", &R::ok), json::field("id", &R::id),
                                        json::field("verdict", &R::verdict), json::field("summary", &R::summary));
  return r;
}

namespace {

// The counts are unsigned, so pass and fail together must not exceed total; both callers add at
// most one per item. 10 items with 6 passed and 1 failed leave 3 unmarked.
VerdictCounts counted(std::size_t total, std::uint64_t pass, std::uint64_t fail) {
  return VerdictCounts{pass, fail, total - pass - fail};
}

Summary summary_of(std::size_t total, const VerdictCounts& c) {
  return Summary{static_cast<std::uint64_t>(total), c.pass, c.fail, c.unmarked};
}

}  // namespace

// An element that is no object, or whose verdict is missing, no string or another word, counts as
// unmarked instead of being left out, so the three counts add up to the array's size.
VerdictCounts verdict_counts(const json::Array& items) {
  std::uint64_t pass = 0, fail = 0;
  for (const auto& item : items) {
    const json::Value* v = item.is_object() ? item.find("verdict") : nullptr;
    const std::string* word = v ? v->get_string() : nullptr;
    pass += word && *word == "pass";
    fail += word && *word == "fail";
  }
  return counted(items.size(), pass, fail);
}

VerdictCounts verdict_counts(const std::vector<AcceptanceItem>& items) {
  std::uint64_t pass = 0, fail = 0;
  for (const auto& item : items) {
    pass += item.verdict == "pass";
    fail += item.verdict == "fail";
  }
  return counted(items.size(), pass, fail);
}

Summary summary(const json::Array& items) { return summary_of(items.size(), verdict_counts(items)); }
Summary summary(const std::vector<AcceptanceItem>& items) { return summary_of(items.size(), verdict_counts(items)); }

Result<std::vector<AcceptanceItem>> derive_checklist(const fs::path& root, std::string_view project_id) {
  auto p = project::get(root, project_id);
  if (!p) {
    // A project that is not there is named so, whatever the loader said.
    auto there = project::exists(root, project_id);
    if (!there) return std::unexpected(there.error());
    if (!*there) return fail("no such project: " + std::string(project_id));
    return std::unexpected(p.error());
  }
  auto st = project_state::load(root, project_id);
  auto prd = collections::load_prd(root, project_id);
  if (!prd) return fail(prd.error());

  std::vector<AcceptanceItem> items;
  std::size_t criteria = 0;
  for (const auto& section : prd->doc.sections) criteria += section.acceptance.size();
  // Four tasks a step is an estimate that saves reallocations; a longer list still grows.
  items.reserve(criteria + p->steps.size() * 4);
  for (const auto& step : p->steps)
    for (auto& t : tasks::tickables(step)) {
      AcceptanceItem item;
      // A task without a stored tick is not done.
      auto tick = st.checks.find(t.id);
      item.done = tick != st.checks.end() && tick->second;
      if (auto mark = st.acceptance.find(t.id); mark != st.acceptance.end()) {
        item.verdict = mark->second.verdict;
        item.note = mark->second.note;
        item.at = mark->second.at;
      }
      // Moved after the look-ups above, which still need the id.
      item.id = std::move(t.id);
      item.source = "outline";
      item.text = std::move(t.text);
      items.push_back(std::move(item));
    }
  for (auto& section : prd->doc.sections)
    for (auto& c : section.acceptance) {
      AcceptanceItem item;
      // split_prd_item_id takes this apart again: section s1 with criterion c2 gives prd:s1:c2. A
      // colon inside the section id would move the split.
      item.id = "prd:" + section.id + ":" + c.id;
      item.source = "prd";
      item.section_id = section.id;
      item.text = std::move(c.text);
      item.kind = std::move(c.kind);
      item.verdict = std::move(c.verdict);
      item.note = std::move(c.note);
      item.at = std::move(c.at);
      items.push_back(std::move(item));
    }
  return items;
}

std::optional<std::pair<std::string, std::string>> split_prd_item_id(std::string_view id) {
  if (!id.starts_with("prd:")) return std::nullopt;
  std::string_view rest = id.substr(4);
  const auto colon = rest.find(':');
  // The first colon divides, so a criterion id may hold more of them. "prd:s1" has none, "prd::c2"
  // an empty section and "prd:s1:" an empty criterion, and none of these is taken.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

Result<Recorded> record_verdict(const fs::path& root, std::string_view project_id, const AcceptanceBody& body) {
  auto before = derive_checklist(root, project_id);
  if (!before) return std::unexpected(before.error());
  bool listed = false;
  for (const auto& item : *before) listed = listed || item.id == body.id;
  if (!listed)
    return fail("'" + body.id +
                "' is not in the derived acceptance checklist \u2014 the items come from the outline's tasks and the "
                "PRD's acceptance criteria; GET /api/projects/" + std::string(project_id) +
                "/acceptance lists the current ids");
  const bool clearing = body.verdict == "clear";
  std::optional<std::string> note;
  // trim decides just whether there is a note: blanks alone count as none, while other text is
  // kept with its outer blanks.
  if (body.note && !text::trim(*body.note).empty()) note = *body.note;

  if (auto prd = split_prd_item_id(body.id)) {
    auto wrote = collections::prd_set_acceptance_verdict(root, project_id, prd->first, prd->second,
                                                         clearing ? std::nullopt : std::optional(body.verdict), note);
    if (!wrote) return fail(wrote.error().text);
  } else {
    auto wrote = project_state::update(root, project_id, [&](project_state::ProjectState& st) {
      // Clearing a mark that is not there returns false, as nothing changed.
      if (clearing) return st.acceptance.erase(body.id) > 0;
      // Replaces the whole mark, so a verdict given without a note drops the earlier note.
      st.acceptance[body.id] = project_state::AcceptanceMark{body.verdict, note, time::now_rfc3339()};
      return true;
    });
    if (!wrote) return std::unexpected(wrote.error());
  }
  (void)changelog::append(root, project_id, "acceptance",
                          json::Value(json::Object{{"itemId", body.id}, {"verdict", body.verdict}}));

  // The verdict is stored by now, and the changelog's result was ignored, so a failed log entry
  // does not fail the call. Deriving again makes the summary count what the stores now hold.
  auto after = derive_checklist(root, project_id);
  if (!after) return std::unexpected(after.error());
  return Recorded{true, body.id, clearing ? std::nullopt : std::optional(body.verdict), summary(*after)};
}

}  // namespace rez::acceptance
