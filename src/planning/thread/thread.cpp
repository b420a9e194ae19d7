/*
 * Builds the time-ordered view of one work item from the records of one or more projects, and
 * writes two kinds of records that the view later shows. The read loads a snapshot per project,
 * then makes three passes over the snapshots in a fixed order: questions, decisions, tasks. Each
 * later pass matches against ids gathered by the earlier ones, so the passes cannot be swapped.
 * The writes join the same chain through links: a decision gets an "answers" link to its question,
 * and a task gets a "spawnedFrom" link to its decision. A link without a project id belongs to the
 * project of the record that holds it.
 */
#include "planning/thread/thread.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "planning/questions/inbox.hpp"
#include "planning/questions/rules.hpp"
#include "planning/questions/store.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "project/collections/writes.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_tree/tree.hpp"
#include "project/projects/projects.hpp"
#include "v2/tasks/task.hpp"

namespace rez::thread {

namespace {

using questions::QuestionData;

// Snapshot of one project, copied out of the loaded documents so that it outlives them.
// item_thread keeps pointers into items, so the vectors must not change once the passes begin.
struct ProjectData {
  std::string id;
  std::vector<v2_tasks::Task> items;
  std::vector<json::Value> decisions;  // adr records
  std::vector<QuestionData> questions;
};


// Cuts by bytes, which suits the ASCII stamps it is used on: 19 keeps the seconds and 10 keeps the
// date. "2024-05-01T10:20:30.123Z" gives "2024-05-01T10:20:30" and "2024-05-01". Shorter input
// comes back whole.
std::string thread_head(std::string_view s, std::size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// Null when fields is missing or is not an object. thread_text accepts that null, so the two can
// be chained without a check in between.
const json::Value* thread_fields(const json::Value& record) {
  const json::Value* f = record.find("fields");
  return f && f->is_object() ? f : nullptr;
}

// Null input, a missing key and a value that is not a string all give an empty string, so callers
// cannot tell absent from empty.
std::string thread_text(const json::Value* v, std::string_view key) {
  if (!v) return {};
  const json::Value* m = v->find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// The links of a decision record: {rel, id, projectId?} each.
std::vector<project::Link> thread_decision_links(const json::Value& record) {
  std::vector<project::Link> out;
  const json::Value* f = thread_fields(record);
  const json::Value* links = f ? f->find("links") : nullptr;
  if (!links || !links->is_array()) return out;
  // An element that does not parse as a link is dropped, and the rest of the list is still used.
  for (const auto& l : links->as_array())
    if (auto link = json::from_value<project::Link>(l)) out.push_back(std::move(*link));
  return out;
}

json::Value thread_links_json(const std::vector<project::Link>& links) {
  json::Array a;
  for (const auto& l : links) a.push_back(json::to_value(l));
  return json::Value(std::move(a));
}

// The first of the three reads that fails fails the whole project; there is no partly filled
// snapshot. item_thread turns that failure into an entry of "skipped".
Result<ProjectData> thread_load(const fs::path& root, const std::string& pid) {
  ProjectData d;
  d.id = pid;
  auto tasks = collections::load_tasks(root, pid);
  if (!tasks) return fail(tasks.error());
  for (const auto& t : *tasks->doc.tasks) d.items.push_back(t->task);
  auto adr = collections::load_records(root, pid, "adr");
  if (!adr) return fail(adr.error());
  d.decisions = adr->doc.records;
  auto qs = questions::list_raw(root, pid);
  if (!qs) return fail(qs.error());
  d.questions = std::move(*qs);
  return d;
}

// The pointer is into d.items and lives as long as that vector is left alone. Null means no item
// has the id.
const v2_tasks::Task* thread_item(const ProjectData& d, std::string_view id) {
  for (const auto& t : d.items)
    if (t.id == id) return &t;
  return nullptr;
}

// One row of the thread before sorting. key is a stamp cut to 19 characters, and rank orders rows
// of the same second: 0 question, 1 answer, 2 decision, 3 task, so that cause comes before effect.
struct Entry {
  std::string key, id;
  int rank = 0;
  json::Object obj;
};

// Compares project and id together, because two projects may use the same id. A link {id: T-1}
// held in project "a" names T-1 of "a" and does not match T-1 of "b".
bool thread_names(const project::Link& l, std::string_view holder, std::string_view project, std::string_view id) {
  return l.id == id && l.project_id.value_or(std::string(holder)) == project;
}

}  // namespace

// The one lock of the thread's writes of questions and decisions.
std::mutex& write_lock_of_threads() {
  // Constructed once, on the first call, and shared by every caller. It is not recursive: code
  // that holds it must not call decision_from_question, which locks it again.
  static std::mutex m;
  return m;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The strings are the JSON keys: decided_by travels as "decidedBy".
const json::Record<DecisionBody>& DecisionBody::json_record() {
  using R = DecisionBody;
  static const auto r = json::record<R>(
      "DecisionBody", json::field("title", &R::title).skip_if_empty(), json::field("decision", &R::decision).skip_if_empty(),
      json::field("context", &R::context).skip_if_empty(),
      json::field("consequences", &R::consequences).skip_if_empty(),
      json::field("decidedBy", &R::decided_by).skip_if_empty());
  return r;
}

const json::Record<SpawnTask>& SpawnTask::json_record() {
  using R = SpawnTask;
  static const auto r = json::record<R>(
      "SpawnTask", json::field("title", &R::title), json::field("body", &R::body).skip_if_empty(),
      json::field("kind", &R::kind).skip_if_empty(), json::field("priority", &R::priority).skip_if_empty(),
      json::field("labels", &R::labels).defaulted().skip_if_empty(),
      json::field("estimate", &R::estimate).skip_if_empty());
  return r;
}

const json::Record<SpawnInput>& SpawnInput::json_record() {
  using R = SpawnInput;
  static const auto r = json::record<R>("SpawnInput", json::field("tasks", &R::tasks).defaulted(),
                                        json::field("parent", &R::parent).skip_if_empty(),
                                        json::field("decisionProject", &R::decision_project).skip_if_empty());
  return r;
}

// Presence decides, not content: a role that is set but empty still wins and gives an empty label.
std::string asker_label(const questions::AskedBy& by) {
  if (by.role) return *by.role;
  if (by.view) return *by.view;
  if (by.agent) return *by.agent;
  return by.actor == "ui" ? "human" : by.actor;
}

// Lifts the fields to the top level, which is why item_thread can read "question", "decidedAt" and
// "status" straight from the view. A missing id or title becomes null, an origin that is not a
// string becomes "authored", and missing stamps are left out.
json::Value decision_view(const json::Value& record) {
  json::Object o;
  o.set("id", record.find("id") ? *record.find("id") : json::Value(nullptr));
  o.set("title", record.find("title") ? *record.find("title") : json::Value(nullptr));
  if (const json::Value* f = thread_fields(record))
    for (const auto& [k, v] : f->as_object()) o.set(k, v);
  const json::Value* origin = record.find("origin");
  o.set("origin", origin && origin->is_string() ? *origin : json::Value("authored"));
  for (const char* k : {"createdAt", "updatedAt"})
    if (const json::Value* v = record.find(k)) o.set(k, *v);
  return json::Value(std::move(o));
}

// Fails on a bad project id, an unknown scope, a failed listing, an unknown project or an item not
// found in its project. Trouble loading another project in scope does not fail the call. Nothing
// is written.
Result<json::Value> item_thread(const fs::path& root, std::string_view project, std::string_view item,
                                std::string_view scope) {
  const std::string P(project), I(item);
  if (auto ok = project::validate_id(P); !ok) return fail(ok.error().message);
  if (scope != "self" && scope != "tree" && scope != "all")
    return fail("scope '" + std::string(scope) + "' must be one of: self, tree, all");
  // A listing that fails is the thread's answer, never a root without the project.
  auto all_metas = projects::list_meta(root);
  if (!all_metas) return fail(std::move(all_metas.error().message));
  const std::vector<project::Meta>& metas = *all_metas;
  std::map<std::string, std::string> titles;
  // Serves twice: as the set of known project ids for the check below, and as the source of titles
  // for title_of.
  for (const auto& m : metas) titles[m.id] = m.title;
  if (!titles.contains(P)) return fail("no such project: " + P);
  // Falls back to the id, so a link to a project that is not in the listing still gets a readable
  // title.
  auto title_of = [&](const std::string& id) {
    auto it = titles.find(id);
    return it == titles.end() ? id : it->second;
  };
  // Scope decides which projects are loaded, and so what can be found: with "self", a question in
  // another project that is about this item does not appear.
  std::vector<std::string> in_scope;
  if (scope == "self") {
    in_scope = {P};
  } else if (scope == "tree") {
    auto up = project_tree::ancestors(metas, P);
    // Relies on ancestors ending with the outermost project. For root > a > P the top is root, so
    // "tree" covers the siblings and cousins of P as well as what lies below it. A project with no
    // ancestors is its own top.
    const std::string top = up.empty() ? P : up.back().id;
    in_scope = project_tree::collect(metas, top, project_tree::TreeScope::Subtree);
  } else {
    for (const auto& m : metas) in_scope.push_back(m.id);
  }
  // The item itself is looked up in P's snapshot, so P has to be loaded whatever the scope gave.
  if (std::find(in_scope.begin(), in_scope.end(), P) == in_scope.end()) in_scope.push_back(P);

  std::vector<ProjectData> data;
  json::Array skipped;
  for (const auto& pid : in_scope) {
    auto d = thread_load(root, pid);
    if (!d) {
      // The project stays in "projects" and is also named in "skipped", which tells the reader
      // that the thread may lack its records.
      skipped.push_back(pid);
      continue;
    }
    data.push_back(std::move(*d));
  }
  // Taken after the loading loop has ended: a push_back may move the elements of data and would
  // leave this pointer dangling.
  const ProjectData* home = nullptr;
  for (const auto& d : data)
    if (d.id == P) home = &d;
  const v2_tasks::Task* it = home ? thread_item(*home, I) : nullptr;
  if (!it) return fail("no such item: " + I + " in " + P + " — list items with rez_tasks");

  std::vector<Entry> entries;
  // Keys are {project, id}. The question pass fills thread_questions and answer_times for the
  // decision pass, which fills thread_decisions for the task pass.
  std::set<std::pair<std::string, std::string>> thread_questions, thread_decisions;
  std::map<std::pair<std::string, std::string>, std::string> answer_times;
  // The shape shared by all entry types. "rel" is left out when there is none, as for answers,
  // while the other unknown values are passed as null. "at" takes the stamp it is given; the sort
  // uses Entry::key instead.
  auto base = [&](std::string at, std::string type, std::optional<std::string> rel, const std::string& id,
                  const std::string& pid, json::Value title, json::Value status, json::Value by, json::Value via,
                  json::Value links) {
    json::Object o{{"at", std::move(at)}, {"type", std::move(type)}};
    if (rel) o.set("rel", *rel);
    o.set("id", id);
    o.set("projectId", pid);
    o.set("projectTitle", title_of(pid));
    o.set("title", std::move(title));
    o.set("status", std::move(status));
    o.set("by", std::move(by));
    o.set("via", std::move(via));
    o.set("links", std::move(links));
    return o;
  };
  // Questions and their answers.
  for (const auto& d : data)
    for (const auto& q : d.questions) {
      // The question's links are read from the task item with the same id in the same project.
      // Without such an item the question has no links and can match only by its parent or its own
      // id.
      const v2_tasks::Task* own = thread_item(d, q.id);
      bool about = false;
      if (own)
        for (const auto& l : own->links)
          if (l.rel == "about" && thread_names(l, d.id, P, I)) about = true;
      // Three ways in: asked under the item in its own project, linked to it as "about" from a
      // project in scope, or being the item itself.
      if (!((d.id == P && q.parent == I) || about || (d.id == P && q.id == I))) continue;
      thread_questions.insert({d.id, q.id});
      json::Object o = base(q.created_at, "question", std::string("about"), q.id, d.id, json::Value(q.title),
                            json::Value(q.status), json::Value(asker_label(q.asked_by)), json::Value(nullptr),
                            own ? thread_links_json(own->links) : json::Value(json::Array{}));
      json::Value v = json::to_value(q);
      v.as_object().set("projectId", d.id);
      v.as_object().set("projectTitle", title_of(d.id));
      o.set("question", std::move(v));
      entries.push_back(Entry{thread_head(q.created_at, 19), q.id, 0, std::move(o)});
      // An answer becomes a row of its own under the question's id. Its time is kept at 19
      // characters so that it compares directly with a decision's "when" below.
      if (q.status == "answered" && q.answer) {
        answer_times[{d.id, q.id}] = thread_head(q.answer->answered_at, 19);
        json::Object a = base(q.answer->answered_at, "answer", std::nullopt, q.id, d.id,
                              json::Value(questions::answer_summary(q)), json::Value("answered"),
                              json::Value(q.answer->answered_by), json::Value(q.answer->via), json::Value(json::Array{}));
        a.set("questionId", q.id);
        entries.push_back(Entry{thread_head(q.answer->answered_at, 19), q.id, 1, std::move(a)});
      }
    }
  // Decisions on the item or on its questions.
  for (const auto& d : data)
    for (const auto& rec : d.decisions) {
      const std::string did = thread_text(&rec, "id");
      const auto links = thread_decision_links(rec);
      const json::Value view = decision_view(rec);
      // The first link that names the item gives the entry its "rel". A decision reached just
      // through a question is shown with "answers".
      const project::Link* direct = nullptr;
      for (const auto& l : links)
        if (thread_names(l, d.id, P, I)) {
          direct = &l;
          break;
        }
      // The questions this decision answers, from its "answers" links and from its "question"
      // field. The field carries no project, so it is read as a question of the decision's own
      // project.
      std::vector<std::pair<std::string, std::string>> answered;
      for (const auto& l : links)
        if (l.rel == "answers") answered.push_back({l.project_id.value_or(d.id), l.id});
      const std::string qfield = thread_text(&view, "question");
      if (!qfield.empty()) answered.push_back({d.id, qfield});
      const bool answers = std::any_of(answered.begin(), answered.end(),
                                       [&](const auto& k) { return thread_questions.contains(k); });
      if (!direct && !answers) continue;
      thread_decisions.insert({d.id, did});
      const std::string created = thread_text(&view, "createdAt");
      const std::string decided = thread_text(&view, "decidedAt");
      // decidedAt is used as a date, so the time of day comes from createdAt when both fall on the
      // same day. Created 2024-05-02T09:00:00 and decided 2024-05-02 gives 09:00:00 that day;
      // decided 2024-04-30 gives 2024-04-30T00:00:00. A decidedAt shorter than a date falls back
      // to createdAt.
      std::string when;
      if (decided.size() < 10)
        when = thread_head(created, 19);
      else if (thread_head(created, 10) == thread_head(decided, 10))
        when = thread_head(created, 19);
      else
        when = thread_head(decided, 10) + "T00:00:00";
      // Moves the decision up to the latest answer it rests on, so that a date taken as midnight
      // does not sort before the answer. With "when" at 2024-05-01T00:00:00 and an answer at
      // 14:30:00 that day, it becomes 14:30:00, and rank then puts the decision after the answer.
      // Comparing as text works because the stamps have a fixed width.
      for (const auto& k : answered)
        if (auto at = answer_times.find(k); at != answer_times.end() && at->second > when) when = at->second;
      const json::Value* by = view.find("decidedBy");
      const json::Value* via = view.find("decidedVia");
      json::Object o = base(when + "Z", "decision", direct ? direct->rel : std::string("answers"), did, d.id,
                            json::Value(thread_text(&rec, "title")), json::Value(thread_text(&view, "status")),
                            by ? *by : json::Value(nullptr), via ? *via : json::Value(nullptr),
                            thread_links_json(links));
      o.set("decision", view);
      entries.push_back(Entry{when, did, 2, std::move(o)});
    }
  // Tasks spawned from the thread's decisions or from the item.
  for (const auto& d : data)
    for (const auto& t : d.items) {
      // Questions had their own pass, and the item is not a row spawned from itself.
      if (t.kind == "question" || (d.id == P && t.id == I) || t.links.empty()) continue;
      bool spawned = false;
      for (const auto& l : t.links) {
        if (l.rel != "spawnedFrom") continue;
        // Either origin is enough: a decision already in the thread, or the item directly. A task
        // spawned from an unrelated decision stays out.
        const std::pair<std::string, std::string> k{l.project_id.value_or(d.id), l.id};
        if (thread_decisions.contains(k) || k == std::make_pair(P, I)) spawned = true;
      }
      if (!spawned) continue;
      json::Object o = base(t.created_at, "task", std::string("spawnedFrom"), t.id, d.id, json::Value(t.title),
                            json::Value(t.status), json::Value(nullptr), json::Value(nullptr),
                            thread_links_json(t.links));
      o.set("task", json::Object{{"kind", t.kind}, {"parent", t.parent ? json::Value(*t.parent) : json::Value(nullptr)}});
      entries.push_back(Entry{thread_head(t.created_at, 19), t.id, 3, std::move(o)});
    }
  // Time first, then rank, then the item's own rows, then id. Rows that still tie, such as equal
  // ids in two projects, keep the order in which they were added.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.rank != b.rank) return a.rank < b.rank;
    if ((a.id == I) != (b.id == I)) return a.id == I;
    return a.id < b.id;
  });
  // The item's links, each resolved to what it names.
  auto summary = [&](const std::string& pid, const std::string& id) -> std::optional<json::Object> {
    // Searches the loaded snapshots, so a target in a project that is out of scope or skipped
    // gives nothing and is reported with "exists" false. A task is tried before a decision and
    // wins if both have the id. A decision without a status reads as "proposed".
    for (const auto& d : data) {
      if (d.id != pid) continue;
      if (const v2_tasks::Task* t = thread_item(d, id))
        return json::Object{{"kind", t->kind == "question" ? "question" : "task"},
                            {"title", t->title},
                            {"status", t->status}};
      for (const auto& rec : d.decisions)
        if (thread_text(&rec, "id") == id) {
          std::string status = thread_text(thread_fields(rec), "status");
          return json::Object{{"kind", "decision"},
                              {"title", thread_text(&rec, "title")},
                              {"status", status.empty() ? std::string("proposed") : status}};
        }
    }
    return std::nullopt;
  };
  json::Array links;
  for (const auto& l : it->links) {
    const std::string pid = l.project_id.value_or(P);
    auto s = summary(pid, l.id);
    links.push_back(json::Object{{"rel", l.rel},
                                 {"id", l.id},
                                 {"projectId", l.project_id ? json::Value(*l.project_id) : json::Value(nullptr)},
                                 {"projectTitle", title_of(pid)},
                                 {"exists", s.has_value()},
                                 {"kind", s ? *s->find("kind") : json::Value(nullptr)},
                                 {"title", s ? *s->find("title") : json::Value(nullptr)},
                                 {"status", s ? *s->find("status") : json::Value(nullptr)}});
  }
  // What links back to the item and is not an entry already.
  std::set<std::tuple<std::string, std::string, std::string>> listed;
  for (const auto& e : entries)
    listed.insert({e.obj.find("type")->as_string(), e.obj.find("projectId")->as_string(), e.id});
  json::Array backlinks;
  // Tests the record, not the single link: a task listed through "spawnedFrom" does not return
  // here because of a second link with another rel. A record that is not listed gives one backlink
  // per link to the item.
  auto backlink = [&](const std::string& rel, std::string kind, const std::string& pid, const std::string& id,
                      const std::string& title, const std::string& status) {
    if (listed.contains({kind, pid, id})) return;
    backlinks.push_back(json::Object{{"rel", rel},
                                     {"from", json::Object{{"kind", kind},
                                                           {"id", id},
                                                           {"projectId", pid},
                                                           {"title", title},
                                                           {"status", status},
                                                           {"projectTitle", title_of(pid)}}}});
  };
  for (const auto& d : data) {
    for (const auto& t : d.items)
      for (const auto& l : t.links)
        if (thread_names(l, d.id, P, I) && !(d.id == P && t.id == I))
          backlink(l.rel, t.kind == "question" ? "question" : "task", d.id, t.id, t.title, t.status);
    for (const auto& rec : d.decisions)
      for (const auto& l : thread_decision_links(rec))
        if (thread_names(l, d.id, P, I))
          backlink(l.rel, "decision", d.id, thread_text(&rec, "id"), thread_text(&rec, "title"),
                   thread_text(thread_fields(rec), "status"));
  }
  // Answers count in "entries" alone. One answered question with its decision gives entries 3,
  // questions 1, open 0, decisions 1.
  std::int64_t n_questions = 0, n_open = 0, n_decisions = 0, n_tasks = 0, n_specs = 0;
  json::Array entry_values;
  for (auto& e : entries) {
    const std::string& type = e.obj.find("type")->as_string();
    if (type == "question") {
      ++n_questions;
      if (const json::Value* s = e.obj.find("status"); s && s->is_string() && s->as_string() == "open") ++n_open;
    } else if (type == "decision") {
      ++n_decisions;
    } else if (type == "task") {
      ++n_tasks;
    } else if (type == "spec") {
      ++n_specs;
    }
    // Must come last in the loop, since type refers into the object that is moved away here.
    entry_values.push_back(json::Value(std::move(e.obj)));
  }
  json::Array projects;
  for (const auto& p : in_scope) projects.push_back(p);
  // Read before the result is built, because the initializer list moves entry_values away before
  // it reaches the counts.
  const std::int64_t n_entries = static_cast<std::int64_t>(entry_values.size());
  return json::Value(json::Object{
      {"item", json::Object{{"id", it->id},
                            {"projectId", P},
                            {"projectTitle", title_of(P)},
                            {"title", it->title},
                            {"kind", it->kind},
                            {"status", it->status},
                            {"parent", it->parent ? json::Value(*it->parent) : json::Value(nullptr)}}},
      {"entries", std::move(entry_values)},
      {"links", std::move(links)},
      {"backlinks", std::move(backlinks)},
      {"counts", json::Object{{"entries", n_entries},
                              {"questions", n_questions},
                              {"open", n_open},
                              {"decisions", n_decisions},
                              {"tasks", n_tasks},
                              {"specs", n_specs}}},
      {"scope", std::string(scope)},
      {"projects", std::move(projects)},
      {"skipped", std::move(skipped)},
      {"generatedAt", time::now_rfc3339()}});
}

// Can be repeated: when the question already has a decision in force, that one is returned with
// created false, and the body is ignored. Otherwise the decision is filled from the body, with the
// question and its answer supplying what the body leaves out.
Result<DecisionOutcome> decision_from_question(const fs::path& root, std::string_view project,
                                               std::string_view question, const DecisionBody& body) {
  const std::string P(project), Q(question);
  auto got = questions::query(root, P, Q);
  if (!got) return fail(got.error().message);
  const QuestionData q = std::move(*got);
  if (!q.answer || q.status != "answered")
    return fail("question " + Q + " is not answered yet — a decision records what was chosen; answer it first");
  // Held until return, so that the search for an existing decision and the creation of a new one
  // are one step. Without it, two calls in this process could both find none and both create.
  std::lock_guard lk(write_lock_of_threads());
  auto adr = collections::load_records(root, P, "adr");
  if (!adr) return fail(adr.error());
  for (const auto& rec : adr->doc.records) {
    const json::Value* f = thread_fields(rec);
    const std::string status = thread_text(f, "status");
    // A rejected or superseded decision does not count, so the same question can then get a new
    // one.
    if (thread_text(f, "question") != q.id || status == "rejected" || status == "superseded") continue;
    const std::string did = thread_text(&rec, "id");
    // Mends the link kept on the question when it points elsewhere or was not set.
    if (q.decision_id != did) questions::set_decision_link(root, P, q.id, did, std::nullopt);
    return DecisionOutcome{decision_view(rec), false};
  }
  // Blank text counts as not given, so a body field holding just spaces falls back to the derived
  // value.
  auto given = [](const std::optional<std::string>& v) { return v && !text::trim(*v).empty(); };
  const std::string& by = q.answer->answered_by;
  std::string decider;
  // The answerer turned into a readable name: "agent:planner" becomes "agent planner (answered via
  // mcp)", where 6 is the length of "agent:". Names that match no case pass through unchanged.
  if (by.empty() || by == "human")
    decider = "founder";
  else if (by == "mcp")
    decider = "agent (answered via mcp)";
  else if (by.starts_with("agent:"))
    decider = "agent " + by.substr(6) + " (answered via mcp)";
  else
    decider = by;
  // Differs from the other fields: a context that is present replaces the question's body even
  // when it is blank. The line on who asked and answered is appended in either case.
  std::string context = body.context ? *body.context : q.body.value_or("");
  if (!text::trim(context).empty()) context += "\n\n";
  context += "_Asked by " + asker_label(q.asked_by) + " on " + thread_head(q.created_at, 10) + "; answered by " +
             by + " via " + q.answer->via + " on " + thread_head(q.answer->answered_at, 10) + "._";
  // These links are what item_thread follows later: "answers" ties the decision to the question,
  // and "decides" ties it straight to the question's parent and to whatever the question is about.
  json::Array links{json::Value(json::Object{{"rel", "answers"}, {"id", q.id}})};
  if (q.parent) links.push_back(json::Object{{"rel", "decides"}, {"id", *q.parent}});
  auto tasks = collections::load_tasks(root, P);
  if (!tasks) return fail(tasks.error());
  for (const auto& t : *tasks->doc.tasks)
    if (t->task.id == q.id)
      for (const auto& l : t->task.links)
        if (l.rel == "about") {
          // projectId is copied just when the source link has one. The decision is created in the
          // question's own project, so a link without it still names the same target.
          json::Object o{{"rel", "decides"}, {"id", l.id}};
          if (l.project_id) o.set("projectId", *l.project_id);
          links.push_back(json::Value(std::move(o)));
        }
  std::string title;
  if (given(body.title)) {
    title = *body.title;
  } else {
    title = std::string(text::trim(q.title));
    // Counted in characters, not bytes. A derived title of 200 characters becomes 160 plus an
    // ellipsis; a title given in the body is not cut.
    if (text::char_count(title) > 160) title = std::string(text::truncate_chars(title, 160)) + "\u2026";
  }
  json::Object fields{{"question", q.id}, {"context", context}};
  if (!q.options.empty()) {
    json::Array options;
    for (const auto& o : q.options) {
      std::string t = o.label;
      if (o.detail && !text::trim(*o.detail).empty()) t += " \u2014 " + std::string(text::trim(*o.detail));
      options.push_back(json::Object{{"option", t}});
    }
    fields.set("options", std::move(options));
  }
  fields.set("decision", given(body.decision) ? *body.decision : questions::answer_summary(q));
  if (given(body.consequences)) fields.set("consequences", *body.consequences);
  fields.set("decidedBy", given(body.decided_by) ? *body.decided_by : decider);
  // Date only, which is why item_thread has to work out a time of day for the entry.
  fields.set("decidedAt", thread_head(q.answer->answered_at, 10));
  fields.set("status", "accepted");
  fields.set("links", std::move(links));
  auto made = collections::create(root, P, "adr", json::Object{{"title", title}, {"fields", std::move(fields)}});
  if (!made) {
    // The case is recognised by the wording of the error, so rewording that message in the
    // collections code would lose this advice and show the plain error instead.
    if (made.error().text.find("no collection 'adr'") != std::string::npos)
      return fail(std::string(
          "this project keeps no decision log (an `adr` collection) — apply the coding-full preset (POST "
          "/api/projects/:id/layout/preset) or declare one, then record the decision from this answer"));
    if (made.error().kind == api::RecordError::Kind::Conflict)
      return fail("the record changed since it was read: " + json::write(made.error().record));
    return fail(made.error().text);
  }
  // The reply may hold the record under "record" or be the record itself. written points into
  // made, which must stay alive until the view has been built.
  const json::Value* written = made->find("record");
  if (!written) written = &*made;
  if (!written->is_object())
    return fail("the written decision did not read back: " + json::write(*made));
  const std::string did = thread_text(written, "id");
  // Possible just now, since the id comes from the creation. If the link does not get written, the
  // next call finds the decision by its "question" field and sets it.
  questions::set_decision_link(root, P, q.id, did, std::nullopt);
  (void)changelog::append(root, P, "thread_decision", json::Value(json::Object{{"question", q.id}, {"decision", did}}));
  return DecisionOutcome{decision_view(*written), true};
}

// Checks the whole input before creating anything, so a bad third task leaves no first and second
// behind. A failure during creation is different: tasks already made stay. Nothing looks for tasks
// spawned by an earlier call.
Result<std::vector<json::Value>> tasks_from_decision(const fs::path& root, std::string_view project,
                                                     std::string_view decision, const SpawnInput& in) {
  const std::string P(project), D(decision);
  if (in.tasks.empty())
    return fail(std::string(
        "name the tasks to create — tasks: [{title, body?}] (one per thing the decision sets in motion)"));
  // 20 tasks pass and 21 are refused, before any file is read.
  if (in.tasks.size() > 20)
    return fail("at most 20 tasks per call, got " + std::to_string(in.tasks.size()) +
                " — a decision that needs more is an epic");
  for (const auto& t : in.tasks)
    if (text::trim(t.title).empty()) return fail(std::string("every task needs a title — one of them is blank"));
  // DP is the project that holds the decision and P the one that gets the tasks. They are the same
  // unless decision_project names another.
  std::string DP = P;
  if (in.decision_project && !text::trim(*in.decision_project).empty() && *in.decision_project != P)
    DP = *in.decision_project;
  {
    // The id is validated before it is joined to root, so a malformed one does not reach the file
    // system. The error_code overload reports a failed lookup as false instead of throwing.
    std::error_code ec;
    if (!project::validate_id(DP) || !fs::is_directory(root / DP, ec)) return fail("no such project: " + DP);
  }
  auto adr = collections::load_records(root, DP, "adr");
  if (!adr) return fail(adr.error());
  const json::Value* rec = nullptr;
  // rec points into adr, which therefore has to stay in scope while rec is used.
  for (const auto& r : adr->doc.records)
    if (thread_text(&r, "id") == D) rec = &r;
  if (!rec) return fail("no such decision: " + D + " in " + DP);
  auto tasks = collections::load_tasks(root, P);
  if (!tasks) return fail(tasks.error());
  auto find_item = [&](const std::string& id) -> const v2_tasks::Task* {
    for (const auto& t : *tasks->doc.tasks)
      if (t->task.id == id) return &t->task;
    return nullptr;
  };
  std::optional<std::string> parent;
  if (in.parent && !text::trim(*in.parent).empty()) {
    parent = std::string(text::trim(*in.parent));
  } else {
    // With no parent given, the first "decides" link that names an existing item of P is used. If
    // the decision lives in "a" and the tasks go to "b", a link without projectId means an item of
    // "a" and is passed over. When none fits, the tasks are created without a parent.
    for (const auto& l : thread_decision_links(*rec))
      if (l.rel == "decides" && l.project_id.value_or(DP) == P && find_item(l.id)) {
        parent = l.id;
        break;
      }
  }
  std::string parent_kind;
  if (parent) {
    const v2_tasks::Task* pt = find_item(*parent);
    if (!pt)
      return fail("no task '" + *parent + "' — parent names the task the new ones sit under; list them with rez_tasks");
    // An item without a kind is treated as a task, and the table below lets nothing sit under a
    // task.
    parent_kind = pt->kind.empty() ? "task" : pt->kind;
  }
  for (const auto& t : in.tasks) {
    const std::string kind = t.kind.value_or("task");
    if (kind != "epic" && kind != "story" && kind != "task")
      return fail("kind '" + kind + "' must be one of: epic, story, task");
    if (t.priority && *t.priority != "p1" && *t.priority != "p2" && *t.priority != "p3")
      return fail("priority '" + *t.priority + "' must be one of: p1, p2, p3");
    if (parent) {
      // Accepted pairs: story under epic, task under epic or story, epic under phase. Without a
      // parent this check does not run.
      const bool ok = (kind == "story" && parent_kind == "epic") ||
                      (kind == "task" && (parent_kind == "epic" || parent_kind == "story")) ||
                      (kind == "epic" && parent_kind == "phase");
      if (!ok)
        return fail("\u201c" + std::string(text::trim(t.title)) + "\u201d: a " + kind + " cannot sit under a " +
                    parent_kind +
                    " — an epic is a root (no parent); a story's parent must be an epic; a task's parent must be an "
                    "epic or a story, or absent");
    }
  }
  std::vector<json::Value> made;
  std::vector<std::string> ids;
  for (const auto& t : in.tasks) {
    // The kind is written out even when the caller left it to the default, so the stored task does
    // not depend on it.
    json::Object fields{{"kind", t.kind.value_or("task")}};
    if (parent) fields.set("parent", *parent);
    if (t.priority) fields.set("priority", *t.priority);
    if (!t.labels.empty()) fields.set("labels", json::to_value(t.labels));
    if (t.estimate) fields.set("estimate", *t.estimate);
    json::Object link{{"rel", "spawnedFrom"}, {"id", D}};
    // Needed just across projects: a link without projectId is read as naming the project of the
    // task that holds it, which would be P.
    if (DP != P) link.set("projectId", DP);
    fields.set("links", json::Array{json::Value(std::move(link))});
    json::Object request{{"title", std::string(text::trim(t.title))}};
    if (t.body) request.set("body", *t.body);
    request.set("fields", std::move(fields));
    auto one = collections::create(root, P, "tasks", request);
    if (!one) {
      std::string why = one.error().kind == api::RecordError::Kind::Conflict
                            ? "the record changed since it was read: " + json::write(one.error().record)
                            : one.error().text;
      // Tells the caller what already exists, so that a retry can leave it out, for example
      // "(created before this: T-7, T-8)".
      if (!ids.empty()) why += " (created before this: " + text::join(ids, ", ") + ")";
      return fail(why);
    }
    const json::Value* rec = one->find("record");
    // Read before the move on the next line, because rec may point into the reply that is moved
    // away.
    ids.push_back(thread_text(rec ? rec : &*one, "id"));
    made.push_back(std::move(*one));
  }
  (void)changelog::append(root, P, "thread_tasks",
                          json::Value(json::Object{{"decision", D}, {"tasks", json::to_value(ids)}}));
  // The creation replies in the order of in.tasks. The changelog result is discarded above, so a
  // failed log line does not turn created tasks into an error.
  return made;
}

}  // namespace rez::thread

REZ_JSON_RECORD(rez::thread::DecisionBody);
REZ_JSON_RECORD(rez::thread::SpawnTask);
REZ_JSON_RECORD(rez::thread::SpawnInput);
