// rezdev family of the task store: tasks list|save|move|done|needs|new-id|
// progress ROOT PROJECT ..., and tasks revalidate ROOT PROJECT
// ID[=PREVIOUS_HLC]... [--removed ID]... (every qualifying file restamped).
#include <cstdio>
#include <map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "project/project_store/project.hpp"
#include "rezdev/rezdev.hpp"
#include "store/atomic/atomic.hpp"
#include "store/handle/handle.hpp"
#include "v2/items/items.hpp"
#include "v2/tasks/tasks.hpp"

namespace {

namespace json = rez::json;
namespace vt = rez::v2_tasks;

// Writes one line of JSON and returns 0, so a verb can end with it and hand the result back as its
// exit code.
int print_tasks(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

json::Value texts_tasks(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

json::Value records(const std::vector<vt::TaskRecord>& v) {
  json::Array a;
  for (const auto& r : v) a.push_back(vt::record_json(r));
  return json::Value(std::move(a));
}

// Expects ROOT in a[0] and PROJECT in a[1], with the verb already taken off. The project id is
// checked before the store is opened, so a bad one is reported in its own words.
rez::Result<std::shared_ptr<vt::TaskStore>, std::string> open(const rezdev::Args& a) {
  if (auto ok = rez::project::validate_id(a[1]); !ok) return std::unexpected(ok.error().message);
  vt::set_warm_up(false);  // one command, then the process ends
  auto h = rez::store::projects::open_store(a[0], a[1]);
  if (!h) return std::unexpected(h.error());
  // The store keeps the handle's task store; the handle lives for the process.
  static std::vector<rez::store::HandlePtr> kept;
  kept.push_back(*h);
  return vt::store_of(**h);
}

// All or nothing: the first entry that cannot be read ends the call with its message, and no tasks
// are returned.
rez::Result<std::vector<vt::Task>, std::string> read_tasks(const json::Value& list) {
  if (!list.is_array()) return std::unexpected(std::string("the input is not a list of tasks"));
  std::vector<vt::Task> out;
  for (const auto& v : list.as_array()) {
    // A copy, because the input is const and keys are erased from it. Erasing them lets the output
    // of `tasks list` be fed straight back to `tasks save`.
    json::Value own = v;
    // Extra keys of a listing (rank, needs, hlc) are the store's to set.
    if (json::Object* o = own.get_object())
      for (const char* k : {"rank", "needs", "hlc"}) o->erase(k);
    auto t = vt::task_from_value(own);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Here a[0] is the verb, a[1] ROOT and a[2] PROJECT, so a verb's own arguments start at a[3]. The
// store is opened before the verb is looked at, so a bad project is reported even when the verb is
// unknown.
int run_tasks(const rezdev::Args& a) {
  const std::string usage =
      "usage: rezdev tasks list|save|move|done|needs|new-id|progress|revalidate ROOT PROJECT ...";
  if (a.size() < 3) return rezdev::fail(usage);
  const std::string& verb = a[0];
  const rezdev::Args rest(a.begin() + 1, a.end());
  auto s = open(rest);
  if (!s) return rezdev::fail(s.error());
  vt::TaskStore& st = **s;
  if (verb == "list") {
    auto l = vt::list(st);
    if (!l) return rezdev::fail(l.error());
    return print_tasks(records(*l));
  }
  if (verb == "save") {
    // Two inputs are taken: a bare list of tasks, or an object with `tasks` and an optional
    // `migrated` list. Anything else falls through to read_tasks, which refuses what is not a
    // list.
    auto input = json::parse(rezdev::read_stdin());
    if (!input) return rezdev::fail(input.error().text());
    const json::Value* list = &*input;
    // The store's present blocks are the default, so a save that says nothing about them passes
    // them on unchanged. A `migrated` list replaces them entirely, and an empty one clears them;
    // entries that are not text are dropped.
    std::vector<std::string> blocks = vt::blocks(st);
    if (const json::Object* doc = input->get_object()) {
      list = doc->find("tasks");
      if (const json::Value* m = doc->find("migrated"); m && m->is_array()) {
        blocks.clear();
        for (const auto& b : m->as_array())
          if (b.is_string()) blocks.push_back(b.as_string());
      }
      if (!list) return rezdev::fail("missing field `tasks`");
    }
    auto tasks = read_tasks(*list);
    if (!tasks) return rezdev::fail(tasks.error());
    if (auto ok = vt::save_all(st, *tasks, blocks); !ok) return rezdev::fail(ok.error());
    // Counts the tasks in the input, not the files rewritten: moving one task in a list of three
    // still prints 3.
    return print_tasks(json::Object{{"saved", tasks->size()}});
  }
  if (verb == "move") {
    if (a.size() != 5) return rezdev::fail("usage: rezdev tasks move ROOT PROJECT ID POSITION");
    auto r = vt::move_to(st, a[3], std::stoull(a[4]));
    if (!r) return rezdev::fail(r.error());
    // Two layers: a failure has already returned above, and a success that carries no list prints
    // null.
    return print_tasks(*r ? texts_tasks(**r) : json::Value());
  }
  if (verb == "done") {
    if (a.size() < 4 || a.size() > 5) return rezdev::fail("usage: rezdev tasks done ROOT PROJECT ID [--undo]");
    // Four arguments mean done; the fifth, --undo, turns the flag to false.
    auto r = vt::set_done(st, a[3], a.size() == 4);
    if (!r) return rezdev::fail(r.error());
    return print_tasks(vt::record_json(*r));
  }
  if (verb == "needs") {
    // With an ID this only reads that task's needs. Without one it takes a whole map from stdin
    // and writes it.
    if (a.size() == 4) {
      auto r = vt::needs_of(st, a[3]);
      if (!r) return rezdev::fail(r.error());
      return print_tasks(*r ? texts_tasks(**r) : json::Value());
    }
    // {"task_b": ["task_a (SS+2d)"], ...} on stdin.
    auto input = json::parse(rezdev::read_stdin());
    if (!input || !input->is_object()) return rezdev::fail("the input is not an object of task ids to needs");
    std::map<std::string, std::vector<std::string>> needs;
    for (const auto& [id, v] : *input->get_object()) {
      // The entry is made before its value is looked at, so {"task_b": null} still passes task_b
      // on, with an empty list.
      auto& list = needs[id];
      if (const json::Array* arr = v.get_array())
        for (const auto& e : *arr)
          if (e.is_string()) list.push_back(e.as_string());
    }
    if (auto ok = vt::set_needs(st, needs, true); !ok) return rezdev::fail(ok.error());
    // Read back after the write, so the output shows the needs as stored and not as they were
    // typed.
    auto deps = vt::dependencies(st);
    if (!deps) return rezdev::fail(deps.error());
    json::Array out;
    for (const auto& d : *deps) out.push_back(json::Value(json::Object{{"id", json::Value(d.id)}, {"needs", texts_tasks(d.needs)}}));
    return print_tasks(json::Value(std::move(out)));
  }
  if (verb == "new-id") {
    auto r = vt::new_id(st);
    if (!r) return rezdev::fail(r.error());
    return print_tasks(json::Value(*r));
  }
  if (verb == "progress") {
    auto p = vt::progress(st);
    if (!p) return rezdev::fail(p.error());
    // `next` and `position` are printed as null when absent, so the four keys are there in every
    // reply.
    return print_tasks(json::Object{{"total", p->total},
                              {"done", p->done},
                              {"next", p->next ? json::Value(*p->next) : json::Value()},
                              {"position", p->position ? json::Value(*p->position) : json::Value()}});
  }
  if (verb == "revalidate") {
    std::vector<vt::ChangedTaskFile> changed;
    std::vector<std::string> removed;
    for (std::size_t i = 3; i < a.size(); ++i) {
      if (a[i] == "--removed" && i + 1 < a.size()) {
        removed.push_back(a[++i]);
        continue;
      }
      vt::ChangedTaskFile f;
      const auto eq = a[i].find('=');
      // For task_a=1700000000000-0000-aaaaaaaa the id is task_a and the rest is the previous hlc.
      // With no '=', find gives npos, the whole word is the id and previous_hlc stays unset.
      f.id = a[i].substr(0, eq);
      if (eq != std::string::npos) f.previous_hlc = a[i].substr(eq + 1);
      const auto path = vt::task_path(st, f.id);
      // The stamp is taken before the text. If the file is written in between, an old stamp goes
      // with newer text, never a new stamp with old text.
      auto stamp = rez::items::stamp_of(path);
      auto text = rez::store::read_with_retry(path, rez::store::atomic::kReadWaitsMs);
      // A file that cannot be stamped or read is left out of the change list, and the remaining
      // ids are still handled.
      if (!stamp || !text) continue;
      f.stamp = *stamp;
      f.text = std::move(*text);
      changed.push_back(std::move(f));
    }
    // The callback agrees to every path, so it holds no file back.
    auto r = vt::revalidate(st, changed, removed, [](const std::filesystem::path&) { return true; });
    if (!r) return rezdev::fail(r.error());
    return print_tasks(vt::report_json(*r));
  }
  return rezdev::fail(usage);
}

const rezdev::Family tasks_family("tasks", "list|save|move|done|needs|new-id|progress|revalidate ROOT PROJECT ...",
                                  &run_tasks);

}  // namespace
