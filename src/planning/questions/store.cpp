/*
 * Keeps a project's questions as records of one collection and carries them from ask through
 * answer, status change and delivery. Changes go through store_edit, which locks the collection,
 * loads it, runs one step and saves when the step reports a change. Where the process-wide
 * write_lock is needed too, it is taken first and the collection's lock second. Task rows, cards,
 * decisions and brainstorm records are reached through registered hooks, which are copied out
 * under their own lock and called after it is released. After a change, notify tells the listener
 * and the event bus.
 */
#include "planning/questions/store.hpp"

#include <algorithm>
#include <iostream>
#include <shared_mutex>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"
#include "planning/questions/lookups.hpp"
#include "planning/questions/questions.hpp"
#include "planning/questions/rules.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/load.hpp"
#include "project/locks/locks.hpp"
#include "v2/project_records/ids.hpp"
#include "service/bus/events.hpp"
#include "storedb/db_client/db.hpp"
#include "v2/collections/collections.hpp"

namespace rez::questions {

namespace {

constexpr std::string_view kCollection = "ask_questions";

// The functions registered from outside, all guarded by mu. Callers copy one out under a shared
// lock and call the copy with mu released, so a hook may itself set or read hooks, and a replaced
// hook can still finish a call under way.
struct Hooks {
  std::shared_mutex mu;
  std::function<void(const std::string&)> listener;
  CardAnswerer card_answerer;
  CardCloser card_closer;
  TaskRows rows;
  DecisionRecorder decisions;
  BrainstormLifter lifter;
};
Hooks& store_hooks() {
  // Built on first use, so a setter that runs during static initialization finds it ready.
  static Hooks h;
  return h;
}

// What one edit of the collection gives: the question it touched, and
// whether anything needs saving.
struct Edit {
  std::optional<QuestionData> question;
  // A default Edit means the step found nothing to do; store_edit then returns it without saving.
  bool changed = false;
};
using EditStep = std::function<Result<Edit>(collections::DeclaredDoc&, bool from_store)>;

// The collection's lock, its load, the step, the save when it changed.
Result<Edit> store_edit(const fs::path& root, std::string_view project, const EditStep& step) {
  // The lock object lives until the function returns, so no other holder of this lock can write
  // between the load and the save.
  auto lock = locks::write_lock_waiting(root, project, "records/" + std::string(kCollection));
  if (lock.refused()) return fail(lock.refusal());
  auto loaded = collections::load_records(root, project, kCollection);
  if (!loaded) return fail(loaded.error());
  // A collection that loaded with a fault is refused before the step runs, because saving it would
  // write over what could not be read.
  if (loaded->fault) return fail(*loaded->fault);
  auto out = step(loaded->doc, loaded->from_store);
  // A refusal and an unchanged result both leave here, so a step that fails halfway through
  // changing doc has no effect on what is stored.
  if (!out || !out->changed) return out;
  if (auto saved = records::save_records(root, project, kCollection, loaded->doc, loaded->from_store); !saved)
    return fail(saved.error().message);
  collections::note_project_write(root, project, kCollection);
  return out;
}

// The pointer leads into the record itself and holds only while that record is unchanged. It is
// null when the id is missing or is not a string.
const std::string* store_record_id(const json::Value& r) {
  const json::Value* id = r.find("id");
  return id && id->is_string() ? &id->as_string() : nullptr;
}

// The first record, in list order, whose id (or, with legacy, whose
// question's legacyId) is `id`: one walk, so every lookup by a question's
// text finds the same record whichever way it matches.
std::optional<std::size_t> store_find(const collections::DeclaredDoc& doc, std::string_view id, bool legacy) {
  for (std::size_t i = 0; i < doc.records.size(); ++i) {
    // The earlier record wins, not the better match: if record 0 has the legacyId x and record 1
    // the id x, a lookup with legacy gives 0 and one without gives 1.
    if (const std::string* rid = store_record_id(doc.records[i]); rid && *rid == id) return i;
    // Parsing is needed for legacyId alone. A record that does not parse can therefore still be
    // found by its id, which is why callers check from_record again after a hit.
    if (legacy)
      if (auto q = from_record(doc.records[i]); q && q->legacy_id == id) return i;
  }
  return std::nullopt;
}

void store_log(const std::string& line) { std::cerr << "[questions] " << line << "\n"; }

// Any error while looking counts as no such project. The name becomes part of a path, so ask
// validates it before it comes here.
bool store_project_exists(const fs::path& root, std::string_view project) {
  std::error_code ec;
  return fs::is_directory(root / std::string(project), ec);
}

// Gives a copy, so that a caller works with one set of functions from start to end even if the
// hooks are replaced meanwhile.
TaskRows store_rows() {
  std::shared_lock lk(store_hooks().mu);
  return store_hooks().rows;
}

// An equal open question of the same asker in the project's own list.
std::optional<QuestionData> store_equal_open(const std::vector<QuestionData>& all, const QuestionData& q) {
  for (const auto& e : all) {
    // Deferred questions do not count as equal, and neither body, priority nor blocking is
    // compared: asking again with just another body gives back the question already open.
    if (e.status != "open" || e.title != q.title || e.html != q.html || e.type != q.type || e.parent != q.parent)
      continue;
    if (e.options.size() != q.options.size()) continue;
    bool same = true;
    // Options are compared place by place, so the same options in another order make a new
    // question.
    for (std::size_t i = 0; i < e.options.size() && same; ++i)
      same = e.options[i].id == q.options[i].id && e.options[i].label == q.options[i].label &&
             e.options[i].detail == q.options[i].detail && e.options[i].preview == q.options[i].preview;
    if (same && asker_match(e.asked_by, q.asked_by)) return e;
  }
  return std::nullopt;
}

}  // namespace

// Serializes changes to questions within this process. It is not recursive: code that holds it
// must not call answer, set_status, set_delivery or the other functions here that take it.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

// Root /data, project alpha and id task_001 give /data|alpha/task_001. Whoever waits for a
// question has to build the key here to match what notify sends.
std::string waiting_key(const fs::path& root, std::string_view project, std::string_view id) {
  return root.string() + "|" + std::string(project) + "/" + std::string(id);
}

void set_change_listener(std::function<void(const std::string&)> listener) {
  std::unique_lock lk(store_hooks().mu);
  store_hooks().listener = std::move(listener);
}

// Hands the listener the key of one question and the bus just the project. ask, set_delivery and
// set_decision_link call this while they still hold write_lock, so a listener must not take that
// lock or call back into a change.
void notify(const fs::path& root, std::string_view project, std::string_view id) {
  std::function<void(const std::string&)> listener;
  {
    std::shared_lock lk(store_hooks().mu);
    listener = store_hooks().listener;
  }
  if (listener) listener(waiting_key(root, project, id));
  bus::AppEvent e;
  e.kind = bus::AppEvent::Kind::QuestionsChanged;
  e.project = std::string(project);
  bus::publish_app_event(e);
}

void set_task_rows(TaskRows rows) {
  std::unique_lock lk(store_hooks().mu);
  store_hooks().rows = std::move(rows);
}

TaskRows store_task_rows() { return store_rows(); }

// Refuses when no create function is registered, since a question takes its id from its task row.
Result<std::string> store_create_row(const fs::path& root, std::string_view project, const TaskRow& row) {
  const TaskRows rows = store_rows();
  if (!rows.create) return fail(std::string("questions cannot keep task rows here"));
  return rows.create(root, project, row);
}

// Writes the question as it is given, replacing a record of the same id. It takes no write_lock,
// makes no task row and notifies nobody; those are left to the caller.
Status store_insert(const fs::path& root, std::string_view project, const QuestionData& q) {
  auto done = store_edit(root, project, [&](collections::DeclaredDoc& doc, bool) -> Result<Edit> {
    put_record(doc.records, q);
    return Edit{q, true};
  });
  if (!done) return fail(done.error().message);
  return {};
}

void set_decision_recorder(DecisionRecorder f) {
  std::unique_lock lk(store_hooks().mu);
  store_hooks().decisions = std::move(f);
}

void set_brainstorm_lifter(BrainstormLifter f) {
  std::unique_lock lk(store_hooks().mu);
  store_hooks().lifter = std::move(f);
}

// A failed lift is logged and not returned, so a listing still shows the questions that are there.
void lift_for_listing(const fs::path& root, std::string_view project) {
  BrainstormLifter f;
  {
    std::shared_lock lk(store_hooks().mu);
    f = store_hooks().lifter;
  }
  if (!f) return;
  if (auto ok = f(root, project); !ok)
    store_log("lifting " + std::string(project) + "'s brainstorm records: " + ok.error().message);
}

void set_card_answerer(CardAnswerer f) {
  std::unique_lock lk(store_hooks().mu);
  store_hooks().card_answerer = std::move(f);
}

void set_card_closer(CardCloser f) {
  std::unique_lock lk(store_hooks().mu);
  store_hooks().card_closer = std::move(f);
}

// Reads without write_lock, so the question may change right after. Callers that act on it depend
// on the checks which answer and set_status repeat inside their own edit.
Result<QuestionData> query(const fs::path& root, std::string_view project, std::string_view id) {
  migrate_prompts(root, project);
  auto all = list_raw(root, project);
  if (!all) return fail(all.error());
  if (auto q = list_lookups::question_by_id_or_second(std::move(*all), id)) return std::move(*q);
  return fail("no such question: " + std::string(id));
}

// Gives the sentence of a refusal, or none when the answer may go on. A person's side is never
// held back here.
std::optional<std::string> guard_answer(const fs::path& root, std::string_view project, std::string_view id,
                                        bool person_side) {
  if (person_side) return std::nullopt;
  auto q = query(root, project, id);
  if (!q) {
    const std::string& why = q.error().message;
    // An unknown question passes, so that answering it gives the ordinary refusal; any other read
    // failure refuses, because the source could not be checked. This goes by the error's words, so
    // it depends on query saying no such question.
    if (why.find("no such") != std::string::npos || why.find("not found") != std::string::npos) return std::nullopt;
    return "the question could not be looked at (" + why + "), so it was not answered";
  }
  // The source's prefix alone marks a proposal; what follows the colon plays no part.
  if (q->source && q->source->starts_with("automation-proposal:"))
    return std::string(
        "this question is an agent's proposal: only the owner answers it, in the Inbox or from his own CLI or MCP "
        "session");
  return std::nullopt;
}

// Both ways of reading leave out projects without questions and return the rest sorted by project
// id.
Result<std::vector<std::pair<std::string, std::vector<QuestionData>>>> gather_all(const fs::path& root) {
  std::vector<std::pair<std::string, std::vector<QuestionData>>> out;
  if (db::pool_present()) {
    // The projects live in the database: one read of every project's
    // question document; a document that does not read is passed over.
    auto docs = read_question_docs(question_docs_statement());
    if (!docs) return fail(docs.error().message);
    for (auto& [pid, doc] : *docs) {
      const json::Value* records = doc.find("records");
      if (!records || !records->is_array()) continue;
      std::vector<QuestionData> qs;
      // A record that does not parse as a question is left out and the others of its project still
      // count.
      for (const auto& r : records->as_array())
        if (auto q = from_record(r)) qs.push_back(std::move(*q));
      if (!qs.empty()) out.emplace_back(pid, std::move(qs));
    }
    // The order matters to ask, which takes the first copy found: with copies in alpha and beta it
    // answers with the one in alpha.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // An error code of its own, because the loop stops on ec: one entry that cannot be looked at
    // is passed over and the walk goes on.
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    std::string name = it->path().filename().string();
    if (!project::validate_id(name)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto qs = list_raw(root, name);
    // Here one project that cannot be read fails the whole call, unlike a document passed over in
    // the database case.
    if (!qs) return fail(qs.error());
    if (!qs->empty()) out.emplace_back(name, std::move(*qs));
  }
  return out;
}

std::vector<std::pair<std::string, QuestionData>> find_copies(
    const fs::path& root, std::string_view home, std::string_view title, const AskedBy& asker,
    const std::optional<std::pair<std::string, std::string>>& self) {
  std::vector<std::pair<std::string, QuestionData>> out;
  // Without a tab or an agent there is nothing to tell one asker from another, so no question
  // counts as a copy.
  if (!asker.tab_id && !asker.agent) return out;
  auto all = gather_all(root);
  // A failed read gives no copies instead of an error: looking for copies must not stop a question
  // from being asked or answered.
  if (!all) return out;
  list_lookups::DuplicateAsk ask;
  ask.wording = std::string(title);
  // The lookup's fields are numbered, not named: first to fourth carry tab, agent, view and the
  // tab's project, and loose_fourth below refers to the last of them.
  ask.first = asker.tab_id;
  ask.second = asker.agent;
  ask.third = asker.view;
  ask.fourth = asker.tab_project;
  ask.own = self;
  // Turns both ABC-12: one wording and abc-12 — another wording into abc-12; a title without a
  // reference gives none.
  ask.normalize = [](std::string_view t) { return task_reference(t); };
  for (auto& [pid, qs] : *all) {
    // At home a question may lack the tab's project; elsewhere both name it.
    ask.loose_fourth = pid == home;
    ask.current_key = pid;
    for (auto& q : list_lookups::pending_duplicates(std::move(qs), ask)) out.emplace_back(pid, std::move(q));
  }
  return out;
}

// Checks the request first without a lock, then under write_lock looks up the parent, searches for
// a pending copy, applies the bound, creates the task row and stores the record. A copy found on
// the way is returned with its project and nothing is written.
Result<AskOutcome> ask(const fs::path& root, std::string_view project, const AskRequest& r) {
  if (auto ok = project::validate_id(project); !ok) return fail(ok.error().message);
  if (!store_project_exists(root, project)) return fail("no such project: " + std::string(project));
  migrate_prompts(root, project);
  QuestionData q;
  q.title = clip(r.question, 500);
  if (q.title.empty()) return fail(std::string("a question needs its text — what do you need the human to decide?"));
  // A blank type counts as none given and is inferred below; a word that is no kind is refused.
  if (r.type && !text::trim(*r.type).empty()) {
    auto k = normalize_kind(*r.type);
    if (!k)
      return fail("type '" + *r.type +
                             "' must be one of: brainstorming, decision, process, technical, design, approval, info");
    q.type = *k;
  }
  q.body = clip_optional(r.body, 20000);
  // Stands after the title and body are cut, because inference reads both. Ship on Friday? without
  // a body gives decision when the source names no brainstorm.
  if (q.type.empty()) {
    AskedBy by = r.asked_by;
    q.type = brainstorm_origin(r.source, by).value_or(infer_kind(q.title, q.body));
  }
  if (r.html) {
    constexpr std::size_t kLimit = 1048576;
    // Counted in bytes, and refused when over, where title and body are simply cut: markup cut in
    // the middle would no longer be whole. Blank html is dropped.
    if (r.html->size() > kLimit)
      return fail("html may be at most " + std::to_string(kLimit) + " bytes, got " +
                             std::to_string(r.html->size()));
    if (!text::trim(*r.html).empty()) q.html = r.html;
  }
  auto priority = normalize_priority(r.priority.value_or(""));
  if (!priority)
    return fail("priority '" + r.priority.value_or("") +
                           "' must be one of: high, normal, low (or p1, p2, p3)");
  q.priority = *priority;
  // Each entry is matched as an exact id first and then as a label without regard to ASCII case,
  // so an id wins over an equal label. What is kept is the id, once: for an option o1 labelled
  // Yes, the entries o1 and yes give a single o1.
  for (const auto& entry : r.recommended) {
    const QOption* hit = nullptr;
    for (const auto& o : r.options)
      if (o.id == entry) {
        hit = &o;
        break;
      }
    if (!hit)
      if (auto at = option_index(r.options, text::trim(entry), [](const QOption& o) -> const std::string& { return o.label; }))
        hit = &r.options[*at];
    if (!hit) return fail("recommended '" + entry + "' is not one of the option ids or labels");
    if (std::find(q.recommended.begin(), q.recommended.end(), hit->id) == q.recommended.end())
      q.recommended.push_back(hit->id);
  }
  if (r.multi && r.options.empty()) return fail(std::string("multi needs options to choose between"));
  q.options = r.options;
  q.multi = r.multi;
  q.allow_free = r.allow_free;
  q.blocking = r.blocking;
  q.step_id = r.step_id;
  q.asked_by = r.asked_by;
  q.source = r.source;
  q.card = r.card;
  q.status = "open";

  const TaskRows rows = store_rows();
  // Both functions are checked before anything is written, so a missing one cannot leave a
  // question half made.
  if (!rows.find || !rows.create) return fail(std::string("questions cannot keep task rows here"));
  // Held until the return, so that the search for a copy, the count and the insert are one step.
  // Otherwise two equal asks in this process could each find no copy and both be stored.
  std::lock_guard lk(write_lock());
  // The parent is the item the question is about.
  if (r.parent && !text::trim(*r.parent).empty()) {
    auto found = rows.find(root, project, *r.parent);
    // An outer error means the lookup failed; an inner none means it worked and there is no such
    // item.
    if (!found) return fail(found.error().message);
    if (!*found)
      return fail("no such task '" + *r.parent +
                             "' — a question's parent is the item it is about; list them with rez_tasks");
    q.parent = *r.parent;
    // The label is a snapshot from the time of asking, such as task: Ship the beta; it is not read
    // again here when the item is renamed.
    q.about = label_line((*found)->kind, (*found)->title);
  }
  // A card's question skips the search for copies, the equal check and the bound, since cards are
  // counted with their cards.
  if (!r.card) {
    // A pending copy asked from the same terminal, in any project.
    auto copies = find_copies(root, project, q.title, q.asked_by, std::nullopt);
    if (!copies.empty()) return AskOutcome{std::move(copies.front().second), true, copies.front().first};
  }
  auto all = list_raw(root, project);
  if (!all) return fail(all.error());
  if (!r.card) {
    if (auto same = store_equal_open(*all, q)) return AskOutcome{std::move(*same), true, std::string(project)};
    // One asker's open questions are bounded, so another's stay in view.
    const auto held = std::count_if(all->begin(), all->end(), [&](const QuestionData& e) {
      return !e.card && (e.status == "open" || e.status == "deferred") && one_asker(e.asked_by, q.asked_by);
    });
    if (static_cast<std::size_t>(held) >= kAskerOpenQuestions)
      return fail(asker_bound_refusal(q.asked_by, kAskerOpenQuestions, "questions",
                                      "wait for the answers (or dismiss some) before asking more"));
  }

  const std::string now = time::now_rfc3339();
  // The task row comes first because its id becomes the question's id, which ties the two
  // together.
  TaskRow row;
  row.title = q.title;
  row.priority = q.priority;
  row.body = q.body;
  row.step_id = q.step_id;
  row.parent = q.parent;
  row.labels = {"question"};
  if (q.blocking) row.labels.push_back("blocking");
  auto made = rows.create(root, project, row);
  if (!made) return fail(made.error().message);
  q.id = *made;
  q.created_at = now;
  q.updated_at = now;
  auto stored = store_edit(root, project, [&](collections::DeclaredDoc& doc, bool) -> Result<Edit> {
    put_record(doc.records, q);
    return Edit{q, true};
  });
  if (!stored) {
    // Takes the row back when the record could not be stored, so no task is left that stands for a
    // question nobody can open.
    if (rows.remove) rows.remove(root, project, q.id);
    return fail(stored.error().message);
  }
  (void)changelog::append(root, project, "question_ask",
                          json::Value(json::Object{{"id", q.id},
                                                   {"title", q.title},
                                                   {"blocking", q.blocking},
                                                   {"askedBy", json::to_value(q.asked_by)}}));
  notify(root, project, q.id);
  return AskOutcome{std::move(q), false, std::string(project)};
}

// Answered and dismissed mark the task row done, open and deferred mark it not done again. The
// question's own state stands whatever happens here.
void mirror_to_task(const fs::path& root, std::string_view project, std::string_view id, std::string_view status) {
  const TaskRows rows = store_rows();
  if (!rows.set_done) return;
  auto r = rows.set_done(root, project, id, status == "answered" || status == "dismissed");
  // A question may have lost its task row, so that case stays silent; other failures are logged.
  if (!r && r.error().message.find("no such task") == std::string::npos)
    store_log("could not mirror " + std::string(id) + " onto its task row: " + r.error().message);
}

// Moves a question to open, deferred or dismissed. The check, the change and the task row happen
// under write_lock, the notice after it.
Result<QuestionData> set_status(const fs::path& root, std::string_view project, std::string_view id,
                                             std::string_view status) {
  if (status != "open" && status != "deferred" && status != "dismissed")
    return fail("status '" + std::string(status) +
                           "' must be open, deferred or dismissed — answering is its own call");
  migrate_prompts(root, project);
  QuestionData moved;
  {
    std::lock_guard lk(write_lock());
    auto done = store_edit(root, project, [&](collections::DeclaredDoc& doc, bool) -> Result<Edit> {
      auto at = store_find(doc, id, true);
      if (!at) return fail("no such question: " + std::string(id));
      auto q = from_record(doc.records[*at]);
      if (!q) return fail("question " + std::string(id) + " is unreadable");
      // An answered question can only go back to open; deferring or dismissing it directly would
      // hide an answer already given.
      if (q->status == "answered" && status != "open")
        return fail("question " + std::string(id) + " is already answered — reopen it first");
      if (status == "open") {
        // Reopening drops the answer and its delivery, so the next answer starts again from
        // pending and the old one cannot be delivered.
        q->answer.reset();
        q->delivery.reset();
      }
      q->status = std::string(status);
      q->updated_at = collections::now_rfc3339_micros();
      put_record(doc.records, *q);
      return Edit{std::move(*q), true};
    });
    if (!done) return fail(done.error().message);
    // From here on the question's own id is used, because the caller may have named it by its
    // legacyId, which the task row does not know.
    moved = std::move(*done->question);
    mirror_to_task(root, project, moved.id, moved.status);
    (void)changelog::append(root, project, "question_status",
                            json::Value(json::Object{{"id", moved.id}, {"status", moved.status}}));
  }
  notify(root, project, moved.id);
  return moved;
}

Result<void> retire(const fs::path& root, std::string_view project, std::string_view id,
                                 std::string_view reason) {
  auto q = query(root, project, id);
  if (!q) return fail(q.error().message);
  // A question already answered or dismissed is left alone and this counts as success, so retiring
  // twice does no harm.
  if (q->status != "open" && q->status != "deferred") return {};
  // set_status judges the stored state afresh: if an answer arrived after the query, it refuses
  // and that refusal is returned.
  auto moved = set_status(root, project, id, "dismissed");
  if (!moved) return fail(moved.error().message);
  // Uses record_delivery because set_delivery changes answered questions only, and this one has
  // just been dismissed.
  record_delivery(root, project, moved->id, "skipped", std::string(reason));
  return {};
}

// Changes the delivery of an answered question if its present state is one of expected; an empty
// expected accepts any state. This keeps a late report from replacing a newer one.
void set_delivery(const fs::path& root, std::string_view project, std::string_view id, std::string_view state,
                  std::optional<std::string> detail, const std::vector<std::string>& expected) {
  std::lock_guard lk(write_lock());
  (void)store_edit(root, project, [&](collections::DeclaredDoc& doc, bool) -> Result<Edit> {
    auto at = store_find(doc, id, false);
    if (!at) return Edit{};
    auto q = from_record(doc.records[*at]);
    if (!q || q->status != "answered") return Edit{};
    // No delivery yet counts as pending. With expected holding just pending, a question at queued
    // is left as it is.
    const std::string current = q->delivery ? q->delivery->state : "pending";
    if (!expected.empty() && std::find(expected.begin(), expected.end(), current) == expected.end()) return Edit{};
    q->delivery = Delivery{std::string(state), time::now_rfc3339(), detail};
    put_record(doc.records, *q);
    return Edit{std::move(*q), true};
  });
  notify(root, project, id);
}

namespace {
// The delivery set on the question; with `keep_settled`, a pending one never
// replaces another state. Notifies when it changed.
void store_deliver(const fs::path& root, std::string_view project, std::string_view id, std::string_view state,
                   std::optional<std::string> detail, bool keep_settled,
                   std::optional<std::string> when = std::nullopt) {
  bool changed = false;
  {
    std::lock_guard lk(write_lock());
    (void)store_edit(root, project, [&](collections::DeclaredDoc& doc, bool) -> Result<Edit> {
      auto at = store_find(doc, id, false);
      if (!at) return Edit{};
      auto q = from_record(doc.records[*at]);
      // Unlike set_delivery this works in any status, so a dismissed question can carry the reason
      // it was skipped.
      if (!q) return Edit{};
      // With keep_settled, a pending report leaves skipped in place, while a queued report would
      // still replace it.
      if (keep_settled && state == "pending" && q->delivery && q->delivery->state != "pending") return Edit{};
      // Leaves updated_at as it was: a delivery is not a change of the question's content.
      q->delivery = Delivery{std::string(state), when ? std::move(*when) : time::now_rfc3339(), detail};
      put_record(doc.records, *q);
      changed = true;
      return Edit{std::move(*q), true};
    });
  }
  if (changed) notify(root, project, id);
}
}  // namespace

void record_delivery(const fs::path& root, std::string_view project, std::string_view id, std::string_view state,
                     std::optional<std::string> detail, std::optional<std::string> at) {
  store_deliver(root, project, id, state, std::move(detail), false, std::move(at));
}

// Brings a question up to date with the card it mirrors and tells whether anything changed. A
// question that is missing, settled or without a card gives false, not an error.
Result<bool> refresh_from_card(const fs::path& root, std::string_view project, std::string_view id,
                               const CardForm& form) {
  bool changed = false;
  {
    std::lock_guard lk(write_lock());
    auto done = store_edit(root, project, [&](collections::DeclaredDoc& doc, bool) -> Result<Edit> {
      auto at = store_find(doc, id, false);
      if (!at) return Edit{};
      auto q = from_record(doc.records[*at]);
      if (!q || (q->status != "open" && q->status != "deferred") || !q->card) return Edit{};
      // Cut the same way as in ask before comparing. Otherwise a title of 600 characters would
      // differ from its stored 500 on each refresh and be saved and announced again and again.
      const std::string title = clip(form.title, 500);
      const std::optional<std::string> body = clip_optional(form.body, 20000);
      const auto same_options = [&] {
        if (q->options.size() != form.options.size()) return false;
        // Compares the options in their stored JSON form and in order, so a changed detail or
        // preview counts as well as a label.
        for (std::size_t i = 0; i < q->options.size(); ++i)
          if (json::to_value(q->options[i]) != json::to_value(form.options[i])) return false;
        return true;
      };
      // Nothing differs, so nothing is saved and no listener wakes. Kind, priority and html are
      // not part of this and stay as asked.
      if (q->title == title && q->body == body && same_options() && q->multi == form.multi &&
          q->allow_free == form.allow_free && q->recommended == form.recommended && q->blocking == form.blocking &&
          json::to_value(*q->card) == json::to_value(form.card))
        return Edit{};
      q->title = title;
      q->body = body;
      q->options = form.options;
      q->multi = form.multi;
      q->allow_free = form.allow_free;
      q->recommended = form.recommended;
      q->blocking = form.blocking;
      q->card = form.card;
      q->updated_at = collections::now_rfc3339_micros();
      put_record(doc.records, *q);
      changed = true;
      return Edit{std::move(*q), true};
    });
    if (!done) return fail(done.error().message);
  }
  if (changed) notify(root, project, id);
  return changed;
}

// Replaces the first record with the question's id, or appends a new one. This only changes the
// list in memory; the caller's edit has to save it.
void put_record(std::vector<json::Value>& records, const QuestionData& q) {
  json::Value fields = json::to_value(q);
  // Makes sure fields is an object, which the copying of the key below depends on.
  if (!fields.is_object()) fields = json::Value(json::Object{});
  for (auto& r : records)
    if (const std::string* id = store_record_id(r); id && *id == q.id) {
      // A key the question was asked under stays with it.
      if (const json::Value* f = r.find("fields"))
        if (const json::Value* k = f->find("key")) fields.as_object().set("key", *k);
      // Sets just these three keys, so that origin, createdAt and whatever else the record holds
      // survive the change.
      json::Object& o = r.as_object();
      o.set("title", q.title);
      o.set("fields", std::move(fields));
      o.set("updatedAt", q.updated_at);
      return;
    }
  records.emplace_back(json::Object{{"id", q.id},
                                    {"title", q.title},
                                    {"fields", std::move(fields)},
                                    {"origin", "authored"},
                                    {"createdAt", q.created_at},
                                    {"updatedAt", q.updated_at}});
}

// Passes keep_settled, so a mirrored pending cannot undo a state this question has already
// reached.
void mirror_delivery(const fs::path& root, std::string_view project, std::string_view id, const Delivery& d) {
  store_deliver(root, project, id, d.state, d.detail, true);
}

// Writes both values each time: recording a decision with no error clears an older error, and an
// error with no id clears an older link.
void set_decision_link(const fs::path& root, std::string_view project, std::string_view id,
                       std::optional<std::string> decision_id, std::optional<std::string> error) {
  std::lock_guard lk(write_lock());
  (void)store_edit(root, project, [&](collections::DeclaredDoc& doc, bool) -> Result<Edit> {
    auto at = store_find(doc, id, false);
    if (!at) return Edit{};
    auto q = from_record(doc.records[*at]);
    if (!q) return Edit{};
    q->decision_id = decision_id;
    q->decision_error = clip_optional(error, 500);
    put_record(doc.records, *q);
    return Edit{std::move(*q), true};
  });
  notify(root, project, id);
}

namespace {

// What the gate verified of the request this thread serves.
std::optional<std::string> verified_caller() {
  switch (actor::current_credential()) {
    case actor::Credential::None: return std::nullopt;
    case actor::Credential::Person: return std::string(actor::caller_is_window() ? "window" : "person");
    case actor::Credential::Terminal: return std::string("terminal");
    case actor::Credential::Agent: return std::string("agent");
    case actor::Credential::Other: return std::string("other");
  }
  return std::nullopt;
}

}  // namespace

// Both parts are needed: via is merely what the caller stated, while verified comes from the gate.
bool answered_at_the_window(const Answer& a) { return a.verified == "window" && a.via == "inbox"; }

// Checks and stores the answer under write_lock, then, with the lock released, notifies, records
// the decision if asked to, and gives the same answer to copies of the question in other projects.
Result<QuestionData> answer(const fs::path& root, std::string_view project, std::string_view id,
                                         const AnswerInput& in) {
  const std::string via(text::trim(in.via));
  if (via != "inline" && via != "inbox" && via != "mcp")
    return fail("via '" + in.via + "' must be one of: inline, inbox, mcp");
  auto text_in = clip_optional(in.text, 20000);
  if (in.data) {
    constexpr std::size_t kLimit = 262144;
    // The size is that of the written JSON. Data over the bound is refused, since cut JSON would
    // no longer parse, while text is cut to 20000 characters.
    const std::size_t bytes = json::write(*in.data).size();
    if (bytes > kLimit)
      return fail("answer data may be at most " + std::to_string(kLimit) + " bytes, got " +
                             std::to_string(bytes));
  }
  migrate_prompts(root, project);
  QuestionData answered;
  {
    std::lock_guard lk(write_lock());
    auto done = store_edit(root, project, [&](collections::DeclaredDoc& doc, bool) -> Result<Edit> {
      // A legacyId is accepted here too; what follows uses the id of the record that was found.
      auto at = store_find(doc, id, true);
      if (!at) return fail("no such question: " + std::string(id));
      auto q = from_record(doc.records[*at]);
      if (!q) return fail("question " + std::string(id) + " is unreadable");
      if (q->status == "answered")
        return fail("question " + std::string(id) + " is already answered — reopen it to ask again");
      if (q->status == "dismissed")
        return fail("question " + std::string(id) + " was dismissed — reopen it first");
      std::vector<std::string> ids;
      for (const auto& o : q->options) ids.push_back(o.id);
      for (const auto& chosen : in.option_ids)
        if (std::find(ids.begin(), ids.end(), chosen) == ids.end())
          return fail("'" + chosen + "' is not an option of this question (options: " +
                                 text::join(ids, ", ") + ")");
      if (in.option_ids.size() > 1 && !q->multi)
        return fail(std::string("this question takes one choice, not several"));
      // A question without options always takes text. One with options takes it when it allows
      // free text or when the caller sets any_text, as the loop over copies below does.
      if (text_in && !q->options.empty() && !q->allow_free && !in.any_text)
        return fail(std::string("this question did not ask for free text — choose one of its options"));
      // Blank text was already turned into none above, so an answer of spaces alone is refused
      // here.
      if (in.option_ids.empty() && !text_in && !in.data)
        return fail(std::string("an answer needs a choice, some text, or data"));
      const std::string now = time::now_rfc3339();
      Answer a;
      a.option_ids = in.option_ids;
      a.text = text_in;
      a.data = in.data;
      a.answered_by = in.answered_by.empty() ? "human" : in.answered_by;
      // An answer given elsewhere may bring its own time; the delivery gets the same time, so the
      // two agree.
      const std::string answered_at = in.answered_at && !in.answered_at->empty() ? *in.answered_at : now;
      a.answered_at = answered_at;
      a.via = via;
      a.verified = verified_caller();
      q->answer = std::move(a);
      q->status = "answered";
      q->record_decision = in.record_decision;
      // Each answer starts as pending, the state from which a later set_delivery with expected
      // pending may move it.
      q->delivery = Delivery{"pending", answered_at, std::nullopt};
      q->updated_at = collections::now_rfc3339_micros();
      put_record(doc.records, *q);
      return Edit{std::move(*q), true};
    });
    if (!done) return fail(done.error().message);
    if (!done->question) return fail(std::string("no such question"));
    answered = std::move(*done->question);
    mirror_to_task(root, project, answered.id, "answered");
    (void)changelog::append(root, project, "question_answer",
                            json::Value(json::Object{{"id", answered.id},
                                                     {"via", via},
                                                     {"options", json::to_value(answered.answer->option_ids)}}));
  }
  // write_lock is released by now. It has to be, since recording the decision and answering the
  // copies both take it again.
  notify(root, project, answered.id);
  if (answered.record_decision) {
    DecisionRecorder record;
    {
      std::shared_lock lk(store_hooks().mu);
      record = store_hooks().decisions;
    }
    // A recorder that fails does not undo the answer; its error is kept on the question instead.
    if (record)
      if (auto ok = record(root, project, answered.id); !ok)
        set_decision_link(root, project, answered.id, std::nullopt, ok.error().message);
    // Reads the question again so that the caller gets the decision link or error just written. If
    // the read fails, the answer as stored is returned.
    if (auto fresh = query(root, project, answered.id)) answered = std::move(*fresh);
  }
  // The same question asked from the same terminal in other projects.
  for (auto& [pid, copy] : find_copies(root, project, answered.title, answered.asked_by,
                                       std::make_pair(std::string(project), answered.id))) {
    std::vector<std::string> mapped;
    bool all = true;
    // Option ids belong to one question, so choices are carried over by label: o1 labelled Yes
    // here may be o3 labelled Yes there.
    for (const auto& chosen : answered.answer->option_ids) {
      const QOption* mine = nullptr;
      for (const auto& o : answered.options)
        if (o.id == chosen) mine = &o;
      const QOption* theirs = nullptr;
      if (mine)
        for (const auto& o : copy.options)
          if (o.label == mine->label) theirs = &o;
      if (!theirs) {
        all = false;
        break;
      }
      mapped.push_back(theirs->id);
    }
    // A copy that lacks even one chosen label is left unanswered, because a part of the choice
    // would be a different answer.
    if (!all) continue;
    AnswerInput c;
    c.option_ids = std::move(mapped);
    c.via = via;
    c.answered_by = answered.answer->answered_by;
    c.text = answered.answer->text;
    c.data = answered.answer->data;
    // The copy may not allow free text, but the human has already given this answer once, so its
    // text goes along.
    c.any_text = true;
    // Answering a copy looks for copies in turn; each round leaves one fewer pending, so this
    // ends. The copy is then marked skipped, if still pending, so the asker is not told the same
    // answer twice.
    if (answer_card_aware(root, pid, copy.id, c))
      set_delivery(root, pid, copy.id, "skipped", "answered together with " + answered.id + " of " + std::string(project),
                   {"pending"});
  }
  return answered;
}

// Sends the answer for an open or deferred card question to the registered card answerer, and any
// other to answer.
Result<QuestionData> answer_card_aware(const fs::path& root, std::string_view project,
                                                    std::string_view id, const AnswerInput& in) {
  CardAnswerer f;
  {
    std::shared_lock lk(store_hooks().mu);
    f = store_hooks().card_answerer;
  }
  if (f) {
    auto q = query(root, project, id);
    // A settled card or an unknown question falls through to answer, whose own checks give the
    // right refusal.
    if (q && q->card && (q->status == "open" || q->status == "deferred")) return f(root, project, *q, in);
  }
  return answer(root, project, id, in);
}

// Sets a status with the card in mind. A card that was closed or answered cannot be reopened from
// the question, since the agent has to show it again; a deferred one can.
Result<QuestionData> set_status_guarded(const fs::path& root, std::string_view project,
                                                     std::string_view id, std::string_view status) {
  auto q = query(root, project, id);
  if (q && q->card) {
    if (status == "open") {
      if (q->status == "dismissed")
        return fail(
            std::string("this question mirrors a card that was closed — the agent has to show it again"));
      if (q->status == "answered")
        return fail(
            std::string("this question mirrors a card that was answered — the agent has to show it again"));
    } else if (status == "dismissed" && q->status != "dismissed") {
      // The card is closed before the question is dismissed, so an answer given at the card in the
      // meantime is noticed first.
      CardCloser close;
      {
        std::shared_lock lk(store_hooks().mu);
        close = store_hooks().card_closer;
      }
      if (close) {
        const std::string who = actor::caller_is_window() ? "human" : actor::current_name();
        auto was_answered = close(root, project, *q, who);
        // True means the card was already answered, and the dismissal is refused to keep that
        // answer. An error from closing does not stop the dismissal.
        if (was_answered && *was_answered)
          return fail(std::string("this question was answered meanwhile (at the card)"));
      }
    }
  }
  // Questions without a card come straight here, and so do unknown ids, which set_status refuses
  // itself.
  return set_status(root, project, id, status);
}

}  // namespace rez::questions
