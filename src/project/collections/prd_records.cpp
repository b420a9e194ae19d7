// Requirement sections: the readers of their fields and the record
// operations of the collection "prd", each a locked read-change-write of
// the requirements document.
#include <algorithm>
#include <set>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/collections/doc_store.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/task_fields.hpp"
#include "project/collections/views.hpp"
#include "v2/collections/collections.hpp"
#include "v2/layout/parts.hpp"

namespace rez::collections {

namespace {

using item_file::Acceptance;
using item_file::PrdSection;
using layout::PrdDoc;

// The keys taken under "fields". Create and patch check requests against this list, and patch also
// uses it to tell whether there is anything to change, so a new field must be added here and read
// in both.
constexpr std::array<std::string_view, 5> PRD_FIELDS = {"body", "level", "status", "acceptance", "priority"};

std::string js_prd_records(const json::Value& v) { return json::write(v); }

// A failed save is announced all the same: views reload and find the
// document as it still is.
Result<void, std::string> save_prd(const fs::path& root, std::string_view id, const PrdDoc& doc, bool from_store) {
  // The lambda gathers both storage paths into one result, so the announcement below also covers a
  // folder store that does not open.
  auto saved = [&]() -> Result<void, std::string> {
    if (!from_store) return doc_store::save_plain(root, id, "prd.json", json::to_value(doc));
    auto h = doc_store::folder_store(root, id);
    if (!h) return std::unexpected(h.error());
    return v2_project::save_part<PrdSection>(**h, doc.sections);
  }();
  if (!saved) note_project_write(root, id, "prd");
  return saved;
}

// Binds the shared locked write to this collection: load_prd reads the document, `change` edits it
// in memory and gives the caller's result or a refusal, save_prd stores it.
template <class R, class Change>
RecordResult<R> write_prd(const fs::path& root, std::string_view id, Change&& change) {
  return doc_store::locked_write<PrdDoc, R>(root, id, "prd", "prd.json", &load_prd, &save_prd,
                                            std::forward<Change>(change));
}

// The section's view, numbered within the list.
json::Value numbered_view(const std::vector<PrdSection>& sections, std::size_t at) {
  // A section's number depends on the whole list, so it is worked out afresh for each view. `at`
  // must be a valid index into sections; only a missing number is tolerated and becomes empty
  // text.
  const auto numbers = outline_numbers(sections);
  return prd_section_view(sections[at], at < numbers.size() ? numbers[at] : std::string());
}

std::optional<std::size_t> index_of(const std::vector<PrdSection>& sections, std::string_view id) {
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (sections[i].id == id) return i;
  return std::nullopt;
}

void stamp_prd_decision(json::Value& details, std::string_view status) { stamp_decision(details, status); }

Order ids_of(const std::vector<PrdSection>& sections) {
  Order out;
  out.reserve(sections.size());
  for (const auto& s : sections) out.push_back(s.id);
  return out;
}

// Unique ids: a repeated id gets a fresh "ac_<n>".
void unique_ids(std::vector<Acceptance>& list, std::uint64_t& counter) {
  std::set<std::string> used;
  for (auto& a : list) {
    if (used.contains(a.id)) a.id = "ac_" + std::to_string(++counter);
    used.insert(a.id);
  }
}

// Compares text and kind position by position, so a reordering counts as a change while a new
// verdict, note or id does not. prd_patch relies on this: recording a test result leaves an
// approved section approved.
bool acceptance_changed(const std::vector<Acceptance>& now, const std::vector<Acceptance>& next) {
  if (now.size() != next.size()) return true;
  for (std::size_t i = 0; i < now.size(); ++i)
    if (now[i].text != next[i].text || now[i].kind != next[i].kind) return true;
  return false;
}

}  // namespace

RecordResult<std::uint8_t> read_level(const json::Value& v) {
  std::uint64_t n = 0;
  // The range is tested before the value is narrowed to a byte: 258 is refused here, where a cast
  // first would turn it into 2.
  if (v.is_integer() && v.get_u64(n) && (n == 1 || n == 2)) return static_cast<std::uint8_t>(n);
  return std::unexpected(bad_request("level " + js_prd_records(v) +
                                     " must be 1 (a group) or 2 (a requirement) — three levels is numbering ceremony "
                                     "no PRD this size needs"));
}

// Null succeeds with an empty optional, which clears the priority. A value that is not a string is
// looked up as empty text, so a refusal shows '' and not what was sent.
RecordResult<std::optional<std::string>> read_requirement_priority(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  const std::string text = v.is_string() ? v.as_string() : std::string();
  if (contains(PRD_PRIORITIES, text)) return std::optional<std::string>(text);
  return std::unexpected(
      bad_request("priority '" + text + "' must be one of: " + join(PRD_PRIORITIES) + " (or null to clear)"));
}

// Builds the complete new list in request order: a stored item the request leaves out is gone from
// the result. Each entry is tied to a stored item by id or text, inherits its verdict, note and
// time, then applies what it sends itself. The first bad entry ends the read, and `current` is
// never changed.
RecordResult<std::vector<Acceptance>> read_acceptance(const json::Value& v, const std::vector<Acceptance>& current) {
  const json::Array* items = v.get_array();
  if (!items)
    return std::unexpected(bad_request("acceptance must be an array of {id?, text, kind?: " +
                                       join(ACCEPTANCE_KINDS, "|") + ", verdict?: pass|fail|null, note?}"));
  // New ids continue above the highest stored number: with ac_1 and ac_4 stored, the next one
  // drawn is ac_5 and the gap is not refilled.
  std::uint64_t counter = 0;
  for (const auto& a : current)
    if (auto n = store::counter_number("ac", a.id)) counter = std::max(counter, *n);
  std::vector<Acceptance> out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string at = "acceptance[" + std::to_string(i) + "]";
    const json::Object* o = (*items)[i].get_object();
    // Each step gives null when the one before it did, so an entry that is no object, has no text
    // or has text of another type meets the same error. Past that check `o` is not null.
    const json::Value* t = o ? o->find("text") : nullptr;
    const std::string* text = t ? t->get_string() : nullptr;
    if (!text || text::trim(*text).empty())
      return std::unexpected(bad_request(at + " needs text — what a tester observes"));
    Acceptance a;
    a.text = std::string(text::trim(*text));
    // The kind is not inherited from the stored item, unlike the verdict: an entry that omits it
    // or sends null becomes manual, so a caller must send another kind back to keep it.
    a.kind = "manual";
    if (const json::Value* k = o->find("kind"); k && !k->is_null()) {
      const std::string* ks = k->get_string();
      if (!ks || !contains(ACCEPTANCE_KINDS, *ks))
        return std::unexpected(bad_request(at + ".kind " + js_prd_records(*k) + " must be one of: " + join(ACCEPTANCE_KINDS)));
      a.kind = *ks;
    }
    const json::Value* idv = o->find("id");
    const std::string* sent_id = idv ? idv->get_string() : nullptr;
    const Acceptance* match = nullptr;
    // A sent id is matched by id alone; without one the trimmed text must equal the stored text,
    // so a list of bare texts keeps the ids and results of unchanged items. Two entries with the
    // same text both match the first such item, and unique_ids then renames the second.
    for (const auto& c : current)
      if (sent_id ? c.id == *sent_id : c.text == a.text) {
        match = &c;
        break;
      }
    // A sent id is kept even when no stored item has it; only an entry with neither an id nor a
    // match draws from the counter.
    a.id = sent_id ? *sent_id : match ? match->id : "ac_" + std::to_string(++counter);
    if (match) {
      a.verdict = match->verdict;
      a.note = match->note;
      a.at = match->at;
    }
    // Absent and null differ: without the key the inherited verdict stays, while null clears it
    // and its time but leaves the note. A sent pass or fail gets the current time even when it
    // repeats the stored verdict.
    if (const json::Value* verdict = o->find("verdict")) {
      const std::string* vs = verdict->get_string();
      if (verdict->is_null()) {
        a.verdict.reset();
        a.at.reset();
      } else if (vs && (*vs == "pass" || *vs == "fail")) {
        a.verdict = *vs;
        a.at = time::now_rfc3339();
      } else {
        return std::unexpected(bad_request(at + ".verdict " + js_prd_records(*verdict) + " must be pass, fail or null"));
      }
    }
    // A note that is null, blank or not a string clears the inherited one; it is not refused.
    if (const json::Value* note = o->find("note")) {
      const std::string* ns = note->get_string();
      if (ns && !text::trim(*ns).empty())
        a.note = std::string(text::trim(*ns));
      else
        a.note.reset();
    }
    out.push_back(std::move(a));
  }
  unique_ids(out, counter);
  return out;
}

// The whole request is read and checked before the locked write starts, so a malformed one never
// gets as far as loading the document.
RecordResult<json::Value> prd_create(const fs::path& root, std::string_view project_id, const json::Value& request,
                                     bool journal) {
  const std::optional<std::string> title = create_title(request);
  if (!title) return std::unexpected(bad_request("title is required — the section heading"));
  auto fields = fields_of(request);
  if (!fields) return std::unexpected(fields.error());
  if (auto known = check_known_fields(*fields, PRD_FIELDS); !known) return std::unexpected(known.error());
  std::uint8_t level = 1;
  if (const json::Value* l = fields->find("level")) {
    auto read = read_level(*l);
    if (!read) return std::unexpected(read.error());
    level = *read;
  }
  auto status = read_enum_field(*fields, "status", PRD_STATUSES);
  if (!status) return std::unexpected(status.error());
  auto body = read_create_body(*fields, request);
  if (!body) return std::unexpected(body.error());
  std::vector<Acceptance> acceptance;
  if (const json::Value* a = fields->find("acceptance")) {
    // A new section has no stored criteria to match, so generated ids begin at ac_1.
    auto read = read_acceptance(*a, {});
    if (!read) return std::unexpected(read.error());
    acceptance = std::move(*read);
  }
  std::optional<std::string> priority;
  if (const json::Value* p = fields->find("priority")) {
    auto read = read_requirement_priority(*p);
    if (!read) return std::unexpected(read.error());
    priority = *read;
  }
  const std::string st = status->value_or("draft");

  auto view = write_prd<json::Value>(root, project_id, [&](PrdDoc& doc, bool from_store) -> RecordResult<json::Value> {
    PrdSection s;
    // The id is chosen inside the change because it depends on the document as just loaded, its
    // counter and its present sections.
    s.id = doc_store::new_record_id("prd", from_store, doc.next, doc.sections,
                                    [](const PrdSection& x) { return x.id; });
    s.title = *title;
    s.body = *body;
    s.level = level;
    s.status = st;
    s.created_at = time::now_rfc3339();
    // prd_patch compares this stamp as text with baseUpdatedAt; the finer form makes it less
    // likely that two writes share one.
    s.updated_at = now_rfc3339_micros();
    s.acceptance = acceptance;
    s.priority = priority;
    doc.sections.push_back(std::move(s));
    return numbered_view(doc.sections, doc.sections.size() - 1);
  });
  if (!view) return std::unexpected(view.error());
  if (!journal) return std::move(*view);
  json::Value args = change_details("prd", view->find("id")->as_string());
  stamp_prd_decision(args, st);
  // The section is stored by now: a journal error reaches the caller although the section exists.
  if (auto j = doc_store::journal(root, project_id, "record_create", args); !j) return std::unexpected(j.error());
  return std::move(*view);
}

// Builds an ordinary create request, so the shortcut meets the same checks as a full one. It sends
// no status, and the requirement starts as a draft.
RecordResult<json::Value> prd_add_requirement(const fs::path& root, std::string_view project_id, std::string title,
                                              std::string body) {
  json::Object fields{{"level", 2}, {"body", std::move(body)}};
  return prd_create(root, project_id,
                    json::Value(json::Object{{"title", std::move(title)}, {"fields", json::Value(std::move(fields))}}));
}

// Parses the request before the lock, except for acceptance, which must be matched with the stored
// list. A field that is not sent keeps its stored value.
RecordResult<json::Value> prd_patch(const fs::path& root, std::string_view project_id, std::string_view collection,
                                    std::string_view record_id, const json::Value& request) {
  auto fields = fields_of(request);
  if (!fields) return std::unexpected(fields.error());
  // Tested before the check for unknown fields, so a patch with nothing but misspelt keys is told
  // which ones are accepted.
  if (!request.find("title") && !request.find("body") && !has_any(*fields, PRD_FIELDS))
    return std::unexpected(bad_request(
        "nothing recognisable to change — accepted: title, fields.{body, level, status, acceptance, priority} (body "
        "is also taken at the top level, and baseUpdatedAt guards against concurrent edits)"));
  if (auto known = check_known_fields(*fields, PRD_FIELDS); !known) return std::unexpected(known.error());
  auto title = read_title(request);
  if (!title) return std::unexpected(title.error());
  auto body = read_patch_body(*fields, request);
  if (!body) return std::unexpected(body.error());
  std::optional<std::uint8_t> level;
  if (const json::Value* l = fields->find("level")) {
    auto read = read_level(*l);
    if (!read) return std::unexpected(read.error());
    level = *read;
  }
  auto status = read_enum_field(*fields, "status", PRD_STATUSES);
  if (!status) return std::unexpected(status.error());
  // The outer optional is empty when priority was not sent, the inner one when null was sent to
  // clear it; a single optional would confuse the two.
  std::optional<std::optional<std::string>> priority;
  if (const json::Value* p = fields->find("priority")) {
    auto read = read_requirement_priority(*p);
    if (!read) return std::unexpected(read.error());
    priority = *read;
  }
  const json::Value* base = request.find("baseUpdatedAt");
  // The guard is optional: without a string here, or when the section has no updated_at, the patch
  // is applied to whatever is stored.
  const std::string* base_text = base ? base->get_string() : nullptr;
  const json::Value* acceptance_in = fields->find("acceptance");

  auto view = write_prd<json::Value>(root, project_id, [&](PrdDoc& doc, bool) -> RecordResult<json::Value> {
    auto at = index_of(doc.sections, record_id);
    if (!at) return std::unexpected(no_record(record_id, collection));
    PrdSection& s = doc.sections[*at];
    // Compared under the lock: of two patches sent against one updatedAt
    // only the first is applied.
    if (base_text && s.updated_at && *s.updated_at != *base_text)
      return std::unexpected(conflict(numbered_view(doc.sections, *at)));
    std::optional<std::vector<Acceptance>> acceptance;
    // Read before anything is assigned to the section, so a bad list refuses the patch with the
    // section still untouched.
    if (acceptance_in) {
      auto read = read_acceptance(*acceptance_in, s.acceptance);
      if (!read) return std::unexpected(read.error());
      acceptance = std::move(*read);
    }
    // Marks a change of what was approved: title, body, or the text and kind of the criteria. A
    // sent title counts even if it equals the stored one; level and priority do not count.
    bool content = false;
    if (*title) {
      s.title = **title;
      content = true;
    }
    std::optional<std::string> next_body = s.body;
    if (body->apply(next_body)) content = true;
    s.body = std::move(next_body);
    if (level) s.level = *level;
    if (acceptance) {
      if (acceptance_changed(s.acceptance, *acceptance)) content = true;
      s.acceptance = std::move(*acceptance);
    }
    if (priority) s.priority = *priority;
    // A sent status wins, whatever else changes. Otherwise an approved section with changed
    // content falls back to review: a new title alone gives review, a new priority alone leaves
    // approved, and a new title sent with status approved stays approved.
    if (*status)
      s.status = **status;
    else if (content && s.status == "approved")
      s.status = "review";
    s.updated_at = now_rfc3339_micros();
    return numbered_view(doc.sections, *at);
  });
  if (!view) return std::unexpected(view.error());
  json::Value args = change_details("prd", record_id);
  // Only a status the caller sent is stamped as a decision; the automatic fall back to review is
  // not.
  if (*status) stamp_prd_decision(args, **status);
  if (auto j = doc_store::journal(root, project_id, "record_patch", args); !j) return std::unexpected(j.error());
  return std::move(*view);
}

RecordResult<void> prd_delete(const fs::path& root, std::string_view project_id, std::string_view record_id) {
  auto done = write_prd<bool>(root, project_id, [&](PrdDoc& doc, bool) -> RecordResult<bool> {
    if (!index_of(doc.sections, record_id)) return std::unexpected(no_record(record_id, "prd"));
    // A task list that cannot be loaded refuses the delete, since tasks pointing at the section
    // could not be ruled out.
    auto tasks = load_tasks_cached(root, project_id);
    if (!tasks) return std::unexpected(store_error(tasks.error()));
    std::vector<std::string> pointing;
    for (const auto& t : **tasks)
      if (in_section(t->task, record_id)) pointing.push_back(t->task.id);
    if (!pointing.empty()) {
      std::string ids;
      for (const auto& id : pointing) ids += (ids.empty() ? "" : ", ") + id;
      return std::unexpected(bad_request("'" + std::string(record_id) + "' is the section " + ids +
                                         " point at — re-point or delete " +
                                         (pointing.size() == 1 ? "it" : "them") + " first"));
    }
    // Removes this section alone: the requirements under a deleted heading stay, and follow
    // whatever section comes before them.
    std::erase_if(doc.sections, [&](const PrdSection& s) { return s.id == record_id; });
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return doc_store::journal(root, project_id, "record_delete", change_details("prd", record_id));
}

RecordResult<Order> prd_move(const fs::path& root, std::string_view project_id, std::string_view collection,
                             std::string_view record_id, std::uint64_t to) {
  auto order = write_prd<Order>(root, project_id, [&](PrdDoc& doc, bool) -> RecordResult<Order> {
    auto found = index_of(doc.sections, record_id);
    if (!found) return std::unexpected(no_record(record_id, collection));
    auto& list = doc.sections;
    const std::size_t m = *found;
    const bool heading = list[m].level <= 1;
    // t is the length of the block to move. A heading takes the requirements after it along: for
    // levels 1, 2, 2, 1 and m = 0, t becomes 3. A requirement moves alone.
    std::size_t t = 1;
    if (heading)
      while (m + t < list.size() && list[m + t].level >= 2) ++t;
    std::vector<PrdSection> block(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(m)),
                                  std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(m + t)));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(m), list.begin() + static_cast<std::ptrdiff_t>(m + t));
    // `to` is a position in the list without the block, and one past the end means the end.
    std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(to, list.size()));
    // A heading must not land between another heading and its requirements, which would then
    // become its own, so it steps back to before that heading. With levels 1, 2, 1 left in the
    // list, to = 1 becomes 0 and to = 2 stays. Requirements go exactly where asked.
    if (heading && i != 0 && i != list.size())
      while (i > 0 && list[i].level >= 2) --i;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(block.begin()),
                std::make_move_iterator(block.end()));
    return ids_of(list);
  });
  if (!order) return std::unexpected(order.error());
  json::Value args = change_details("prd", record_id);
  // The journal records the position asked for, which may differ from the final one; the returned
  // order shows where the section ended up.
  args.as_object().push_back("to", to);
  if (auto j = doc_store::journal(root, project_id, "record_move", args); !j) return std::unexpected(j.error());
  return std::move(*order);
}

}  // namespace rez::collections

namespace rez::collections {

// Leaves the section's status and updated_at as they are, so a test result neither sends an
// approved section back to review nor trips the baseUpdatedAt guard of a patch.
RecordResult<void> prd_set_acceptance_verdict(const fs::path& root, std::string_view project_id,
                                              std::string_view section_id, std::string_view criterion_id,
                                              const std::optional<std::string>& verdict,
                                              const std::optional<std::string>& note) {
  auto done = write_prd<bool>(root, project_id, [&](PrdDoc& doc, bool) -> RecordResult<bool> {
    for (auto& section : doc.sections) {
      if (section.id != section_id) continue;
      for (auto& c : section.acceptance) {
        if (c.id != criterion_id) continue;
        c.verdict = verdict;
        // Note and time belong to a verdict: clearing it drops both, even when the caller passes a
        // note.
        c.note = verdict ? note : std::nullopt;
        c.at = verdict ? std::optional<std::string>(time::now_rfc3339()) : std::nullopt;
        return true;
      }
    }
    // Reached when the section is missing as well as when the criterion is; both give the same
    // message.
    return std::unexpected(bad_request("acceptance item " + std::string(criterion_id) + " vanished from " +
                                       std::string(section_id)));
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace rez::collections
