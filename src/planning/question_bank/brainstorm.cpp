// A project's brainstorm filled from the question bank and from free-form
// entries, and its records lifted into brainstorming questions.
#include <algorithm>
#include <map>
#include <mutex>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "planning/question_bank/bank.hpp"
#include "project/config/edits.hpp"
#include "project/config/store.hpp"
#include "project/projects/projects.hpp"
#include <iostream>
#include "planning/questions/list.hpp"
#include "planning/questions/store.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/doc_store.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/load.hpp"
#include "project/locks/locks.hpp"
#include "v2/layout/parts.hpp"

namespace rez::question_bank {

namespace {

namespace fs = std::filesystem;

// Additions and lifts, one at a time per process: the duplicate rule reads
// the brainstorm just before each creation.
std::mutex& brainstorm_lock() {
  // Not recursive: brainstorm_lift_locked expects the caller to hold it, and brainstorm_sweep must
  // not hold it when it calls lift_brainstorm.
  static std::mutex m;
  return m;
}

// The form titles are compared in: "  Who pays?  " and "who pays?" count as the same title.
std::string brainstorm_folded(std::string_view s) { return text::to_lower(text::trim(s)); }

// One shape for both kinds of addition: a bank question has bank_id and no body, a custom one has
// no bank_id and perhaps a body.
struct Entry {
  std::string title, round;
  std::optional<std::string> body, bank_id;
};

// Names the question a record was lifted into, under the brainstorm's lock.
Status brainstorm_mark(const fs::path& root, std::string_view project, const std::string& record,
                       const std::string& question) {
  auto lock = locks::write_lock_waiting(root, project, "brainstorm");
  if (lock.refused()) return fail(lock.refusal());
  // Loaded again under the write lock, because the whole question list is written back below;
  // saving the caller's earlier copy could undo a change made in between.
  auto loaded = collections::load_brainstorm(root, project);
  if (!loaded) return fail(loaded.error());
  if (loaded->fault) return fail(*loaded->fault);
  auto& doc = loaded->doc;
  auto it = std::find_if(doc.questions.begin(), doc.questions.end(), [&](const auto& q) { return q.id == record; });
  // A record that has gone meanwhile is no error: there is nothing to mark and nothing is written.
  if (it == doc.questions.end()) return {};
  it->migrated_to = question;
  // The brainstorm is saved back to where it was loaded from: the plain brainstorm.json as a whole
  // document, or the questions part of the folder store.
  if (!loaded->from_store) {
    auto saved = collections::doc_store::save_plain(root, project, "brainstorm.json", json::to_value(doc));
    if (!saved) return fail(saved.error());
  } else {
    auto h = collections::doc_store::folder_store(root, project);
    if (!h) return fail(h.error());
    auto saved = v2_project::save_part(**h, doc.questions);
    if (!saved) return fail(saved.error());
  }
  collections::note_project_write(root, project, "brainstorm");
  return {};
}

// A lifted question's body: the bank's hint for it, the round it was asked
// in, and why it was set aside.
template <class Rec>
std::string brainstorm_body(const Rec& rec, const std::map<std::string, std::string>& labels,
                            const std::map<std::string, std::string>& hints) {
  std::string body;
  if (rec.bank_id)
    if (auto h = hints.find(*rec.bank_id); h != hints.end()) body = h->second;
  if (!body.empty()) body += "\n\n";
  // A round without a label shows its id: with no hint and no label, round "edge-cases" gives
  // "_Brainstorming round: edge-cases._".
  auto label = labels.find(rec.round);
  body += "_Brainstorming round: " + (label != labels.end() ? label->second : rec.round) + "._";
  if (rec.status == "deferred" && rec.defer_reason && !text::trim(*rec.defer_reason).empty())
    body += "\n\nSet aside: " + *rec.defer_reason;
  return std::string(text::truncate_chars(text::trim(body), 20000));
}

// The caller holds brainstorm_lock. A record takes one of three ways: already marked, it is just
// reported; with a question that names it as source, it is marked; otherwise a question is asked,
// given the record's state, and the record marked. The first failure ends the lift, but records
// marked before it stay marked, so a repeat goes on from there.
Result<std::vector<std::pair<std::string, std::string>>> brainstorm_lift_locked(const fs::path& root,
                                                                                std::string_view project) {
  auto loaded = collections::load_brainstorm(root, project);
  if (!loaded) return fail(loaded.error());
  // Records that could not be read are not "none to lift": the sweep stays
  // pending for them.
  if (loaded->fault) return fail(*loaded->fault);
  std::vector<std::pair<std::string, std::string>> out;
  std::uint64_t lifted = 0;
  // The bank and the existing questions are read just when some record is still unlifted;
  // otherwise the loop below has only pairs to report.
  const bool any = std::any_of(loaded->doc.questions.begin(), loaded->doc.questions.end(),
                               [](const auto& q) { return !q.migrated_to; });
  // The rounds' labels and the bank's hints, and the questions an earlier
  // (interrupted) lift already made, by their source.
  std::map<std::string, std::string> labels, hints, made;
  if (any) {
    const Bank bank = load();
    for (const auto& r : rounds_or_builtin(bank.rounds)) labels[r.id] = r.label;
    for (const auto& q : bank.questions)
      if (q.hint) hints[q.id] = *q.hint;
    auto existing = questions::list_raw(root, project);
    if (!existing) return fail(existing.error());
    // emplace keeps the first question found for a source if several share it.
    for (const auto& q : *existing)
      if (q.source) made.emplace(*q.source, q.id);
  }
  for (const auto& rec : loaded->doc.questions) {
    if (rec.migrated_to) {
      out.emplace_back(rec.id, *rec.migrated_to);
      continue;
    }
    if (auto it = made.find("brainstorm:" + rec.id); it != made.end()) {
      if (auto ok = brainstorm_mark(root, project, rec.id, it->second); !ok) return fail(ok.error().message);
      out.emplace_back(rec.id, it->second);
      continue;
    }
    questions::AskRequest r;
    r.question = rec.title;
    r.body = brainstorm_body(rec, labels, hints);
    r.type = "brainstorming";
    // The key the lookup in `made` relies on: record "r1" gives "brainstorm:r1". Changing the
    // prefix in one place alone would make a repeated lift ask again.
    r.source = "brainstorm:" + rec.id;
    r.asked_by.actor = "kivd";
    r.asked_by.role = "brainstorm";
    r.allow_free = true;
    r.priority = "p2";
    auto asked = questions::ask(root, project, r);
    if (!asked) return fail(asked.error().message);
    // What the Brainstorm tab settled stays settled.
    if (rec.status == "resolved") {
      // Settled when the tab last changed it, not when it was lifted.
      const std::string settled = rec.updated_at && !rec.updated_at->empty() ? *rec.updated_at : rec.created_at;
      // The record's body becomes the answer, and a fixed note stands in when it is missing or
      // blank. Without a usable updated_at, the creation time is the answer's time.
      questions::AnswerInput a;
      a.answered_at = settled;
      a.via = "inbox";
      a.answered_by = "brainstorm tab";
      a.any_text = true;
      a.text = std::string(text::truncate_chars(
          text::trim(rec.body && !text::trim(*rec.body).empty() ? *rec.body
                                                                 : std::string("(settled in the Brainstorm tab without a note)")),
          20000));
      if (auto answered = questions::answer(root, project, asked->question.id, a); !answered)
        return fail(answered.error().message);
      questions::record_delivery(root, project, asked->question.id, "skipped",
                                 "answered in the Brainstorm tab, before questions lived in the task tree", settled);
    } else if (rec.status == "deferred") {
      // A deferred record has no answer to carry over, just its status; its reason is already in
      // the body. Other unsettled records stay as asked.
      if (auto set = questions::set_status(root, project, asked->question.id, "deferred"); !set)
        return fail(set.error().message);
    }
    // Marked last, so migrated_to names a question that exists.
    if (auto ok = brainstorm_mark(root, project, rec.id, asked->question.id); !ok) return fail(ok.error().message);
    out.emplace_back(rec.id, asked->question.id);
    ++lifted;
  }
  // Counts the questions asked in this call, not records that were merely marked, so a repeat that
  // asks nothing adds no changelog entry.
  if (lifted)
    (void)changelog::append(root, project, "brainstorm_to_questions",
                            json::Value(json::Object{{"questions", static_cast<std::int64_t>(lifted)}}));
  return out;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> lift_brainstorm(const fs::path& root,
                                                                         std::string_view project) {
  std::lock_guard lk(brainstorm_lock());
  return brainstorm_lift_locked(root, project);
}

// Safe to repeat after a failure, since a lift passes over records already marked.
Result<std::uint64_t> brainstorm_sweep(const fs::path& root) {
  auto w = config::load_workspace(config::store_for(root));
  if (!w) return fail(w.error().message);
  if (!w->brainstorm_sweep_pending) return std::uint64_t{0};
  auto metas = projects::list(root);
  if (!metas) return fail(metas.error().message);
  std::uint64_t total = 0;
  std::vector<std::string> failed;
  for (const auto& m : *metas) {
    // Counted before the lift, whose result also lists records lifted earlier: with five records,
    // three of them marked, the lift returns five pairs but the total grows by two.
    auto before = collections::load_brainstorm(root, m.id);
    std::size_t unlifted = 0;
    if (before)
      for (const auto& r : before->doc.questions)
        if (!r.migrated_to) ++unlifted;
    auto lifted = lift_brainstorm(root, m.id);
    if (!lifted) {
      std::cerr << "[questions] lifting " << m.id << "'s Brainstorm records: " << lifted.error().message << "\n";
      failed.push_back(m.id);
      // One project's failure doesn't hold up the others; its id is kept for the message and keeps
      // the flag from being cleared.
      continue;
    }
    total += unlifted;
  }
  if (!failed.empty())
    return fail("could not lift the Brainstorm records of: " + text::join(failed, ", ") + " (the sweep stays pending)");
  if (auto ok = config::clear_brainstorm_sweep(root); !ok) return fail(ok.error().message);
  return total;
}

// Works in two passes: first the ids and custom titles are resolved into entries, then the entries
// are created one by one. Unknown ids and blank titles therefore come before repeats in `skipped`,
// whatever their order in the request. The lock is held across both, so two callers can't both
// find a question missing and add it.
Result<AddOutcome> add_to_brainstorm(const fs::path& root, std::string_view project, const AddBody& b) {
  std::lock_guard lk(brainstorm_lock());
  AddOutcome out;
  const Bank bank = load();
  std::vector<Entry> entries;
  for (const auto& id : b.ids) {
    auto q = std::find_if(bank.questions.begin(), bank.questions.end(), [&](const Question& e) { return e.id == id; });
    if (q == bank.questions.end()) {
      out.skipped.push_back(id + ": no such question in the bank");
      continue;
    }
    entries.push_back(Entry{q->question, q->round, std::nullopt, q->id});
  }
  for (const auto& c : b.custom) {
    const std::string title(text::trim(c.title));
    if (title.empty()) {
      out.skipped.push_back("(blank): a custom question needs a title");
      continue;
    }
    entries.push_back(Entry{title, c.round, c.body, std::nullopt});
  }
  for (const auto& e : entries) {
    // Loaded anew for each entry, so one created a turn earlier is seen: an id given twice is
    // added once and skipped once.
    auto loaded = collections::load_brainstorm(root, project);
    if (!loaded) return fail(loaded.error());
    // Two rules for a repeat: the same bank id, even if the wording has changed since, or the same
    // round and folded title. The same title in another round is a new question.
    const bool asked = std::any_of(loaded->doc.questions.begin(), loaded->doc.questions.end(), [&](const auto& r) {
      if (e.bank_id && r.bank_id == e.bank_id) return true;
      return r.round == e.round && brainstorm_folded(r.title) == brainstorm_folded(e.title);
    });
    if (asked) {
      out.skipped.push_back(e.title + ": already asked");
      continue;
    }
    json::Object fields{{"round", e.round}};
    if (e.bank_id) fields.set("bankId", *e.bank_id);
    // A custom entry that comes with a body counts as already answered, which a later lift turns
    // into an answered question.
    if (e.body) {
      fields.set("body", *e.body);
      fields.set("status", "resolved");
    }
    auto made = collections::brainstorm_create(root, project,
                                               json::Value(json::Object{{"title", e.title}, {"fields", std::move(fields)}}));
    // A refused creation is reported with its reason and the rest go on.
    if (!made) {
      out.skipped.push_back(e.title + ": " + made.error().text);
      continue;
    }
    // An entry is added even without a string id, so the size of `added` equals the number
    // created.
    const json::Value* id = made->find("id");
    out.added.push_back(id && id->is_string() ? id->as_string() : std::string());
  }
  return out;
}

}  // namespace rez::question_bank
