/*
 * Turns a failed conversion into a report and an error after taking its writes back. The journal
 * holds entries in the order of the writes; roll_back first sums them up, then takes them out and
 * hands them to the caller's undoer from the newest to the oldest. JournalFields and JournalDebug
 * build the one-line text of an entry, which names it in the report when it could not be undone.
 */
#include "planning/plan_convert/journal.hpp"

#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace rez::plan_convert {

namespace {

// Writes "name: value" pairs in the report's debug form.
class JournalFields {
 public:
  explicit JournalFields(std::string name) : out_(std::move(name)) {}
  // Quoting as JSON escapes quotes inside the value, so a path with quotes in it cannot be taken
  // for the end of the field.
  JournalFields& text(std::string_view name, std::string_view v) { return add(name, json::quote(v)); }
  // Keeps an absent value, None, apart from an empty one, Some("").
  JournalFields& maybe(std::string_view name, const std::optional<std::string>& v) {
    return add(name, v ? "Some(" + json::quote(*v) + ")" : std::string("None"));
  }
  JournalFields& list(std::string_view name, const std::vector<std::string>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + json::quote(v[i]);
    return add(name, s + "]");
  }
  // For values already in their final form, such as the JSON of a link's state or a nested
  // PlanRef, which quoting would turn into one escaped string.
  JournalFields& raw(std::string_view name, std::string v) { return add(name, std::move(v)); }
  // The first field opens the brace, so without fields there is none to close and the bare name is
  // returned.
  std::string done() { return out_ + (first_ ? "" : " }"); }

 private:
  // Fields appear in the order of the calls: the first one opens the brace, the later ones follow
  // a comma.
  JournalFields& add(std::string_view name, const std::string& v) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += std::string(name) + ": " + v;
    return *this;
  }
  std::string out_;
  bool first_ = true;
};

std::string journal_one(std::string_view name, std::string_view v) {
  return std::string(name) + "(" + json::quote(v) + ")";
}

std::string journal_plan_ref(const std::optional<project::PlanRef>& ref) {
  if (!ref) return "None";
  return "Some(" + JournalFields("PlanRef").text("plan_id", ref->plan_id).text("link_id", ref->link_id).done() + ")";
}

// Has one overload for each kind in UndoEntry. std::visit needs them all, so a new kind does not
// compile until it has its own here.
struct JournalDebug {
  std::string operator()(const undo::Project& e) const { return journal_one("Project", e.id); }
  std::string operator()(const undo::Parent& e) const {
    return JournalFields("Parent").text("id", e.id).maybe("prev", e.prev).done();
  }
  std::string operator()(const undo::Link& e) const { return journal_one("Link", e.id); }
  std::string operator()(const undo::LinkFields& e) const {
    return JournalFields("LinkFields")
        .text("rid", e.rid)
        .list("items", e.items)
        .list("docs", e.docs)
        .raw("state", json::write(e.state))
        .done();
  }
  std::string operator()(const undo::MetaPlan& e) const {
    return JournalFields("MetaPlan").text("id", e.id).raw("prev", journal_plan_ref(e.prev)).done();
  }
  std::string operator()(const undo::Doc& e) const {
    return JournalFields("Doc").text("project", e.project).text("path", e.path).maybe("prev", e.prev).done();
  }
  std::string operator()(const undo::Task& e) const {
    return JournalFields("Task").text("project", e.project).text("id", e.id).done();
  }
  std::string operator()(const undo::Edge& e) const {
    return JournalFields("Edge").text("project", e.project).text("id", e.id).done();
  }
  std::string operator()(const undo::EdgeBack& e) const {
    return JournalFields("EdgeBack")
        .text("project", e.project)
        .text("id", e.id)
        .text("to", e.to)
        .maybe("to_project", e.to_project)
        .done();
  }
  std::string operator()(const undo::Space& e) const { return journal_one("Space", e.id); }
  std::string operator()(const undo::SpaceMember& e) const {
    return JournalFields("SpaceMember").text("space", e.space).text("project", e.project).done();
  }
};

}  // namespace

std::string debug_form(const UndoEntry& entry) { return std::visit(JournalDebug{}, entry); }

const json::Record<SummaryRow>& SummaryRow::json_record() {
  static const auto r = json::record<SummaryRow>("SummaryRow", json::field("step", &SummaryRow::step),
                                                 json::field("writes", &SummaryRow::writes));
  return r;
}

std::vector<SummaryRow> Journal::summary() const {
  std::vector<SummaryRow> rows;
  for (const auto& e : entries_) {
    // Compares with the last row only, so a step that comes back after another gets a second row:
    // tasks, dependencies, tasks gives three. The row starts at 0 and the line below counts its
    // first entry.
    if (rows.empty() || rows.back().step != e.step) rows.push_back({e.step, 0});
    ++rows.back().writes;
  }
  return rows;
}

json::Value Journal::summary_json() const {
  json::Array rows;
  for (const auto& r : summary()) rows.push_back(json::to_value(r));
  return rows;
}

RolledBack roll_back(Journal& journal, std::string_view failed_step, const api::RecordError& error,
                     const Undoer& undo) {
  using K = api::RecordError::Kind;
  // Has to come before take(), which empties the journal. It covers the writes that later fail to
  // be undone as well; those are named in notUndone.
  json::Value undone = journal.summary_json();
  // A conflict is told by its record, written as JSON, the other kinds by their text.
  const std::string reason = error.kind == K::Conflict ? json::write(error.record) : error.text;
  std::vector<std::string> not_undone;
  // The entries leave the journal before the first undo runs, so a second roll-back would find
  // nothing to take back.
  auto entries = journal.take();
  // Later writes can rest on earlier ones, as a task does on its project, so the newest goes
  // first. A failure is noted and the loop goes on.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (auto done = undo(it->undo); !done)
      not_undone.push_back(it->step + ": " + debug_form(it->undo) + ": " + done.error().message);
  std::string closing = "Everything it had made was taken back: nothing changed.";
  if (!not_undone.empty()) {
    std::string joined;
    for (const auto& t : not_undone) joined += (joined.empty() ? "" : "; ") + t;
    closing = "Most of what it had made was taken back; these could not be: " + joined + ".";
  }
  // The texts are moved from here, so the closing sentence has to be joined before this.
  json::Array texts;
  for (auto& t : not_undone) texts.emplace_back(std::move(t));
  // The error's record is left empty; for a conflict, the reason already holds it as text.
  RolledBack out{
      json::Object{{"failedAt", std::string(failed_step)},
                   {"reason", reason},
                   {"undone", std::move(undone)},
                   {"notUndone", std::move(texts)}},
      api::RecordError{error.kind == K::Conflict ? K::GateNotReady : error.kind,
                       "The convert stopped at its " + std::string(failed_step) + " step: " + reason + ". " + closing,
                       {}}};
  return out;
}

}  // namespace rez::plan_convert
