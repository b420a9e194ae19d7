/*
 * Converts tasks between structs, JSON values and the text of a task file, and reduces one to an
 * index row. parse turns front matter and body into one JSON object, reads a Task from it and
 * keeps the keys that Task does not write as extras; render merges the two again. Task has two
 * field tables: json_record for the task document, and the more lenient file_record, which
 * to_value, task_from_value, parse and render all go through. The tables are the only shared
 * state, each built on first use and constant afterwards.
 */
#include "v2/tasks/task_file.hpp"

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "store/text/record.hpp"

namespace rez::v2_tasks {

// The table is a function-local static: built once, on the first call, even with several threads,
// so the returned reference stays good. `done` may be absent in the input; `id` and `text` have no
// default.
const json::Record<ChecklistItem>& ChecklistItem::json_record() {
  using C = ChecklistItem;
  static const auto r = json::record<C>("ChecklistItem", json::field("id", &C::id), json::field("text", &C::text),
                                        json::field("done", &C::done).defaulted());
  return r;
}

const json::Record<ExternalRef>& ExternalRef::json_record() {
  using E = ExternalRef;
  static const auto r =
      json::record<E>("ExternalRef", json::field("provider", &E::provider), json::field("id", &E::id));
  return r;
}

// `verdict`, `by` and `at` have no default. The other three may be absent and are then left out
// again on writing.
const json::Record<Verdict>& Verdict::json_record() {
  using V = Verdict;
  static const auto r = json::record<V>(
      "Verdict", json::field("verdict", &V::verdict), json::field("summary", &V::summary).defaulted().skip_if_empty(),
      json::field("reviewer", &V::reviewer).defaulted().skip_if_empty(), json::field("evidence", &V::evidence).defaulted().skip_if_empty(),
      json::field("by", &V::by), json::field("at", &V::at));
  return r;
}

const json::Record<CodeReview>& CodeReview::json_record() {
  using C = CodeReview;
  static const auto r = json::record<C>("CodeReview", json::field("agent", &C::agent).defaulted().skip_if_empty(),
                                        json::field("human", &C::human).defaulted().skip_if_empty());
  return r;
}

const json::Record<Evidence>& Evidence::json_record() {
  using E = Evidence;
  static const auto r =
      json::record<E>("Evidence", json::field("kind", &E::kind), json::field("ref", &E::ref),
                      json::field("note", &E::note).defaulted().skip_if_empty(), json::field("at", &E::at));
  return r;
}

// The document form: an absent origin or kind is filled in as "authored" or "task", unlike in
// file_record. A key added here belongs in file_record too; otherwise parse would treat it as an
// extra. flatten puts the plan's keys on the same level as the task's own.
const json::Record<Task>& Task::json_record() {
  static const auto r = json::record<Task>(
      "Task", json::field("id", &Task::id), json::field("title", &Task::title),
      json::field("body", &Task::body).skip_if_empty(), json::field("status", &Task::status),
      json::field("priority", &Task::priority).skip_if_empty(), json::field("stepId", &Task::step_id).skip_if_empty(),
      json::field("prd", &Task::prd).skip_if_empty(), json::field("blockId", &Task::block_id).skip_if_empty(),
      json::field("assignee", &Task::assignee).skip_if_empty(),
      json::field("labels", &Task::labels).defaulted().skip_if_empty(),
      json::field("due", &Task::due).skip_if_empty(),
      json::field("checklist", &Task::checklist).defaulted().skip_if_empty(),
      json::field("qaVerdict", &Task::qa_verdict).skip_if_empty(), json::field("qaNote", &Task::qa_note).skip_if_empty(),
      json::field("origin", &Task::origin).defaults_to("authored"), json::field("createdAt", &Task::created_at),
      json::field("updatedAt", &Task::updated_at).skip_if_empty(),
      json::field("externalRef", &Task::external_ref).skip_if_empty(),
      json::field("review", &Task::review).skip_if_empty(),
      json::field("evidence", &Task::evidence).defaulted().skip_if_empty(),
      json::field("parent", &Task::parent).skip_if_empty(), json::field("kind", &Task::kind).defaults_to("task"),
      json::field("estimate", &Task::estimate).skip_if_empty(),
      json::field("links", &Task::links).defaulted().skip_if_empty(), json::flatten(&Task::plan));
  return r;
}

namespace {

// The task file's own form: the keys a file gives are kept and the ones it
// lacks stay absent (a missing title, status, origin or kind reads as the
// empty text and is not written back).
const json::Record<Task>& file_record() {
  // `title` and `createdAt` have a default but no skip_if_empty, so they are written even when
  // empty, while an empty status, origin or kind is dropped.
  static const auto r = json::record<Task>(
      "Task", json::field("id", &Task::id), json::field("title", &Task::title).defaulted(),
      json::field("body", &Task::body).skip_if_empty(), json::field("status", &Task::status).defaulted().skip_if_empty(),
      json::field("priority", &Task::priority).skip_if_empty(), json::field("stepId", &Task::step_id).skip_if_empty(),
      json::field("prd", &Task::prd).skip_if_empty(), json::field("blockId", &Task::block_id).skip_if_empty(),
      json::field("assignee", &Task::assignee).skip_if_empty(),
      json::field("labels", &Task::labels).defaulted().skip_if_empty(),
      json::field("due", &Task::due).skip_if_empty(),
      json::field("checklist", &Task::checklist).defaulted().skip_if_empty(),
      json::field("qaVerdict", &Task::qa_verdict).skip_if_empty(), json::field("qaNote", &Task::qa_note).skip_if_empty(),
      json::field("origin", &Task::origin).defaulted().skip_if_empty(),
      json::field("createdAt", &Task::created_at).defaulted(),
      json::field("updatedAt", &Task::updated_at).skip_if_empty(),
      json::field("externalRef", &Task::external_ref).skip_if_empty(),
      json::field("review", &Task::review).skip_if_empty(),
      json::field("evidence", &Task::evidence).defaulted().skip_if_empty(),
      json::field("parent", &Task::parent).skip_if_empty(), json::field("kind", &Task::kind).defaulted().skip_if_empty(),
      json::field("estimate", &Task::estimate).skip_if_empty(),
      json::field("links", &Task::links).defaulted().skip_if_empty(), json::flatten(&Task::plan));
  return r;
}

// Passed as the second template argument to json::to_value and json::from_value, which makes them
// use file_record in place of the task document's form. The two reads serve text input and an
// already parsed value.
struct FileForm {
  static bool read(json::TextIn& in, Task& t) { return file_record().read_text(in, t); }
  static bool read(json::ValueIn& in, const json::Value& v, Task& t) { return file_record().read_value(in, v, t); }
  static json::Value write(const Task& t) { return file_record().write(t); }
};

}  // namespace

json::Value to_value(const Task& t) { return json::to_value<Task, FileForm>(t); }

Result<Task, std::string> task_from_value(const json::Value& v) {
  auto r = json::from_value<Task, FileForm>(v);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace rez::v2_tasks

REZ_JSON_RECORD(rez::v2_tasks::ChecklistItem);
REZ_JSON_RECORD(rez::v2_tasks::ExternalRef);
REZ_JSON_RECORD(rez::v2_tasks::Verdict);
REZ_JSON_RECORD(rez::v2_tasks::CodeReview);
REZ_JSON_RECORD(rez::v2_tasks::Evidence);
REZ_JSON_RECORD(rez::v2_tasks::Task);

namespace rez::task_file {

namespace {

// Strips line feeds from the end only: "Body\n\n" becomes "Body", and a text of nothing but line
// feeds becomes empty. The result is a view into the caller's text.
std::string_view trim_trailing_lf(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<v2_tasks::TaskRecord, ParseFailure> parse(std::string_view id, std::string_view text,
                                                 std::string_view default_time) {
  auto parsed = store::record::parse(text);
  if (!parsed) return std::unexpected(ParseFailure{parsed.error().line, parsed.error().message});
  json::Object obj = std::move(parsed->fields);
  // The caller's id replaces whatever id the front matter gives.
  obj.set("id", json::Value(std::string(id)));
  // A `body` key in the front matter is discarded, since the body is the text below it. An empty
  // body sets no key, so Task::body stays unset rather than holding an empty string.
  obj.erase("body");
  std::string_view body = trim_trailing_lf(parsed->body);
  if (!body.empty()) obj.set("body", json::Value(std::string(body)));
  // Fills only keys that are missing; a time the file gives is kept as it stands.
  for (const char* k : {"createdAt", "updatedAt"})
    if (!obj.contains(k)) obj.set(k, json::Value(std::string(default_time)));
  // Given a copy of obj, because the loop below still needs the full set of keys.
  auto task = json::from_value<v2_tasks::Task, v2_tasks::FileForm>(json::Value(obj));
  if (!task) return std::unexpected(ParseFailure{1, "not the right shape: " + task.error().text()});
  // Must come before the next statement, which moves the task away.
  json::Value written = v2_tasks::to_value(*task);
  v2_tasks::TaskRecord out{std::move(*task), {}};
  const json::Object* w = written.get_object();
  // Extras are found by difference: for a file with title and rank, `written` holds title but not
  // rank, so rank goes to extra. A known key that was skipped as empty, such as an empty status,
  // lands there too, and render can then put it back.
  for (auto& [k, v] : obj.members())
    if (k != "body" && (!w || !w->contains(k))) out.extra.push_back(k, v);
  return out;
}

// The reverse of parse. The task's own keys go in first and win: an extra of the same name is used
// only where the task wrote none, so a status set later replaces an empty one kept in extra.
std::string render(const v2_tasks::Task& task, const json::Object& extra) {
  json::Value v = v2_tasks::to_value(task);
  json::Object obj = v.is_object() ? std::move(*v.get_object()) : json::Object{};
  std::string body;
  if (const json::Value* b = obj.find("body"); b && b->is_string()) body = b->as_string();
  obj.erase("body");
  for (const auto& [k, val] : extra)
    if (k != "body" && !obj.contains(k)) obj.push_back(k, val);
  // The path serves only to look up the key order, so the task's own id plays no part in it.
  return store::record::render(obj, body, store::record::key_order_for_path("tasks/x.md"));
}

// A value that is not text counts as absent: a rank held as a number gives nullopt, just like no
// rank at all.
std::optional<std::string> text_key(const json::Object& extra, std::string_view key) {
  const json::Value* v = extra.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Entries that are not text are skipped and the others keep their order: ["task_a", 3, "task_c"]
// gives task_a and task_c. A missing or non-list `needs` gives an empty list.
std::vector<std::string> needs_texts(const json::Object& extra) {
  std::vector<std::string> out;
  const json::Value* v = extra.find("needs");
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// Needs, rank and hlc come from the extras and the rest from the task. Kind and status may be
// empty text here, when the file did not give them.
store::index::IndexRow index_row(const v2_tasks::TaskRecord& rec) {
  store::index::IndexRow row;
  const auto& t = rec.task;
  row.id = t.id;
  for (const auto& n : needs_texts(rec.extra)) row.needs.push_back(store::index::parse_needs_ref(n));
  row.kind = t.kind;
  row.status = t.status;
  row.parent = t.parent;
  row.title = t.title;
  row.rank = text_key(rec.extra, "rank");
  row.hlc = text_key(rec.extra, "hlc");
  row.updated_at = t.updated_at;
  // Holds the task alone in its file form, without the extras, so rank, hlc and needs are found
  // only in the row's own fields.
  row.row = json::write(v2_tasks::to_value(t));
  return row;
}

}  // namespace rez::task_file
