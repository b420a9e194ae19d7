/*
 * Presents the `needs` entries of tasks as edges with stable ids, and keeps the canvas positions
 * in outline.json beside them. No edge is stored on its own: readers parse entries into edges, and
 * writers turn an edge back into entry text and hand whole lists to set_needs. Entries are matched
 * by target and project, not by type or lag, so changing or deleting an edge touches whatever
 * entries name its target. The four writers take the folder lock before they read the lists they
 * will replace.
 */
#include "v2/edges/edges.hpp"

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "store/atomic/atomic.hpp"
#include "store/digest/digest.hpp"
#include "v2/tasks/task_file.hpp"
#include "v2/tasks/tasks.hpp"

namespace rez::edges {

namespace {

namespace idx = store::index;
namespace vt = v2_tasks;
using Refs = std::vector<idx::NeedsRef>;

// Exactly 32 symbols, so five bits of a digest byte pick one without bias or overrun.
constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// The own project and an empty name both become "none", so "p3:task_a" and "task_a" count as the
// same target inside p3.
std::optional<std::string> other_project(std::string_view own, std::string_view project) {
  if (project.empty() || project == own) return std::nullopt;
  return std::string(project);
}

std::optional<std::string> normal(std::string_view own, const std::optional<std::string>& p) {
  return p ? other_project(own, *p) : std::nullopt;
}

std::string no_such_task(std::string_view id) { return "no such task: " + std::string(id); }

// Folds the two ways of having no list, a failed read and an absent task, into one failure
// sentence. An empty list is still a success.
Result<std::vector<std::string>, std::string> needs_or_fail(vt::TaskStore& s, std::string_view id) {
  auto n = vt::needs_of(s, id);
  if (!n) return std::unexpected(n.error());
  if (!*n) return std::unexpected(no_such_task(id));
  return std::move(**n);
}

std::optional<double> number(const json::Value* v) {
  if (!v) return std::nullopt;
  double d = 0;
  if (v->is_number() && v->get_f64(d)) return d;
  return std::nullopt;
}

}  // namespace

// Must stay in the shape read_layout accepts: per id an object with numeric x and y, under
// `layout`.
std::string outline_path_bytes(const Layout& layout) {
  json::Object map;
  for (const auto& [id, p] : layout)
    map.push_back(id, json::Value(json::Object{{"x", json::Value(p.x)}, {"y", json::Value(p.y)}}));
  std::string bytes = json::write_pretty(json::Value(json::Object{{"layout", json::Value(std::move(map))}}));
  bytes += '\n';
  return bytes;
}

// Hashes from, to and project with NUL separators, so "ab","c" and "a","bc" give different keys,
// then turns the low five bits of the first ten digest bytes into characters. Type and lag stay
// out, so an edge keeps its id when they change. The project is hashed as given: callers must pass
// none for the own project, or the id will not match the one load_outline computes.
std::string edge_id(std::string_view from, std::string_view to, const std::optional<std::string>& to_project) {
  std::string key(from);
  key += '\0';
  key += to;
  key += '\0';
  if (to_project) key += *to_project;
  const auto d = store::digest::sha256(key);
  std::string out = "edge_";
  for (int i = 0; i < 10; ++i) out += kAlphabet[d[i] & 31];
  return out;
}

// In project p3, the target task_a of proj_b with SS and lag 2 gives "proj_b:task_a (SS+2d)". FS
// with lag 0 renders as empty, and the parentheses are left out with it.
std::string render_entry(std::string_view own_project, std::string_view to, const std::optional<std::string>& to_project,
                         std::string_view dep_type, std::int64_t lag) {
  const auto other = normal(own_project, to_project);
  std::string target = other ? *other + ":" + std::string(to) : std::string(to);
  const std::string spec = dep_spec::render(dep_type, lag);
  return spec.empty() ? target : target + " (" + spec + ")";
}

// The note with type and lag is ignored: "task_a" and "task_a (SS+2d)" both match task_a.
bool entry_matches(std::string_view own_project, std::string_view entry, std::string_view to,
                   const std::optional<std::string>& to_project) {
  const auto ref = idx::parse_needs_ref(entry);
  return ref.id == to && other_project(own_project, ref.project) == normal(own_project, to_project);
}

// A note that does not parse, such as "XX", reads as FS with no lag, so one odd entry does not
// fail a whole listing.
dep_spec::Spec spec_of_entry(const idx::NeedsRef& entry) {
  if (entry.note.empty()) return {};
  auto s = dep_spec::parse(entry.note);
  return s ? *s : dep_spec::Spec{};
}

// A missing file, bad JSON or a missing `layout` reads as no layout. One malformed position
// discards the positions already read as well, so the result is the whole layout or nothing.
Layout read_layout(const std::filesystem::path& project_folder) {
  Layout out;
  auto text = store::read_with_retry(project_folder / "outline.json", store::atomic::kReadWaitsMs);
  if (!text) return out;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return out;
  const json::Value* layout = v->get_object()->find("layout");
  if (!layout || !layout->is_object()) return out;
  for (const auto& [id, pos] : *layout->get_object()) {
    if (!pos.is_object()) return {};
    auto x = number(pos.get_object()->find("x"));
    auto y = number(pos.get_object()->find("y"));
    if (!x || !y) return {};
    out[id] = Position{*x, *y};
  }
  return out;
}

// Builds the edge from the task as stored now. Having no matching entry is not a failure: the edge
// then comes back with its default type and lag. Pass to_project as none for the own project,
// since it goes into the id unchanged.
Result<Edge, std::string> edge_view(store::StoreHandle& h, std::string_view from, std::string_view to,
                                    const std::optional<std::string>& to_project) {
  auto s = vt::store_of(h);
  auto task = vt::get(*s, from);
  if (!task) return std::unexpected(task.error());
  if (!*task) return std::unexpected(no_such_task(from));
  Edge e;
  e.from = std::string(from);
  e.to = std::string(to);
  e.to_project = to_project;
  const auto needs = rez::task_file::needs_texts((*task)->extra);
  // Searched from the end, so the last entry for a target wins, as in load_outline.
  for (auto it = needs.rbegin(); it != needs.rend(); ++it) {
    if (!entry_matches(h.project_id, *it, to, to_project)) continue;
    auto spec = spec_of_entry(idx::parse_needs_ref(*it));
    e.dep_type = spec.type;
    e.lag = spec.lag;
    break;
  }
  e.id = edge_id(from, to, to_project);
  e.created_at = (*task)->task.created_at;
  e.updated_at = (*task)->task.updated_at;
  return e;
}

// Adds the edge or changes the one to the same target. The lock spans reading the list and writing
// it back, so another writer holding to the same lock cannot slip in between.
Result<Edge, std::string> put_edge(store::StoreHandle& h, std::string_view from, std::string_view to,
                                   std::optional<std::string> to_project, std::string_view dep_type, std::int64_t lag,
                                   bool restamp) {
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return std::unexpected(lock.error());
  to_project = normal(h.project_id, to_project);
  auto s = vt::store_of(h);
  auto old = needs_or_fail(*s, from);
  if (!old) return std::unexpected(old.error());
  const std::string entry = render_entry(h.project_id, to, to_project, dep_type, lag);
  std::vector<std::string> next;
  std::optional<std::size_t> at;
  // The new entry takes the place of the first match, and further matches are dropped. Putting a
  // as FF into [c, a, b, a (SS+1d)] gives [c, a (FF), b]. Without a match it goes to the end.
  for (const auto& n : *old) {
    if (entry_matches(h.project_id, n, to, to_project)) {
      if (!at) at = next.size();
      continue;
    }
    next.push_back(n);
  }
  next.insert(at ? next.begin() + static_cast<std::ptrdiff_t>(*at) : next.end(), entry);
  // An unchanged list is not written, so repeating a call leaves the task file and its update time
  // alone, even with restamp.
  if (next != *old) {
    if (auto ok = vt::set_needs(*s, {{std::string(from), next}}, restamp); !ok) return std::unexpected(ok.error());
  }
  // Read back after the write, so the times returned are those the task now has.
  return edge_view(h, from, to, to_project);
}

// An id is a hash and cannot be turned back into its ends, so ids are computed for the stored
// entries until one is equal. An unknown id is a success holding no edge; a failure means that
// reading went wrong.
Result<std::optional<Edge>, std::string> find_edge(store::StoreHandle& h, std::string_view id) {
  auto s = vt::store_of(h);
  std::optional<std::tuple<std::string, std::string, std::optional<std::string>>> found;
  auto walked = vt::for_each_needs(*s, [&](const std::string& task, const Refs& refs) {
    for (const auto& r : refs) {
      auto other = other_project(h.project_id, r.project);
      if (edge_id(task, r.id, other) == id) {
        found.emplace(task, r.id, other);
        return false;
      }
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  if (!found) return std::optional<Edge>{};
  auto e = edge_view(h, std::get<0>(*found), std::get<1>(*found), std::get<2>(*found));
  if (!e) return std::unexpected(e.error());
  return std::optional<Edge>{std::move(*e)};
}

// False means there was no such edge. The id stands for a target, so repeated entries for it go
// together, whatever their type or lag.
Result<bool, std::string> delete_edge(store::StoreHandle& h, std::string_view id) {
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return std::unexpected(lock.error());
  auto e = find_edge(h, id);
  if (!e) return std::unexpected(e.error());
  if (!*e) return false;
  auto s = vt::store_of(h);
  auto needs = vt::needs_of(*s, (*e)->from);
  if (!needs) return std::unexpected(needs.error());
  std::vector<std::string> next;
  for (const auto& n : needs->value_or(std::vector<std::string>{}))
    if (!entry_matches(h.project_id, n, (*e)->to, (*e)->to_project)) next.push_back(n);
  if (auto ok = vt::set_needs(*s, {{(*e)->from, next}}, false); !ok) return std::unexpected(ok.error());
  return true;
}

// Drops the entries that name this project's task; "proj_b:task_a" survives the removal of the
// local task_a. New lists are gathered during the walk and written in one call after it, so needs
// do not change while they are being walked.
Result<void, std::string> remove_edges_to(store::StoreHandle& h, std::string_view task_id) {
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return std::unexpected(lock.error());
  auto s = vt::store_of(h);
  std::map<std::string, std::vector<std::string>> changes;
  auto walked = vt::for_each_needs(*s, [&](const std::string& task, const Refs& refs) {
    std::vector<std::string> kept;
    bool hit = false;
    for (const auto& r : refs) {
      if (r.id == task_id && !other_project(h.project_id, r.project)) {
        hit = true;
        continue;
      }
      kept.push_back(idx::render_needs_ref(r));
    }
    // Tasks without a hit stay out of the changes, so their entries are not rewritten in the
    // rendered form.
    if (hit) changes[task] = std::move(kept);
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return vt::set_needs(*s, changes, false);
}

Result<Outline, std::string> load_outline(store::StoreHandle& h) {
  auto s = vt::store_of(h);
  Outline out;
  auto walked = vt::for_each_needs(*s, [&](const std::string& task, const Refs& refs) {
    auto t = vt::get(*s, task);
    // A task that cannot be read is passed over rather than failing the outline.
    if (!t || !*t) return true;
    // Repeats are looked for within one task. The later entry also takes the later place: [c
    // (SS+1d), a, c (FF+2d)] yields a, then c as FF+2d.
    std::vector<Edge> mine;
    for (const auto& r : refs) {
      Edge e;
      e.from = task;
      e.to = r.id;
      e.to_project = other_project(h.project_id, r.project);
      const auto spec = spec_of_entry(r);
      e.dep_type = spec.type;
      e.lag = spec.lag;
      e.id = edge_id(e.from, e.to, e.to_project);
      e.created_at = (*t)->task.created_at;
      e.updated_at = (*t)->task.updated_at;
      // The last entry for a target wins.
      std::erase_if(mine, [&](const Edge& x) { return x.id == e.id; });
      mine.push_back(std::move(e));
    }
    for (auto& e : mine) out.edges.push_back(std::move(e));
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  out.layout = read_layout(h.folder);
  return out;
}

// Makes the stored edges and layout equal to the document, so whatever the document lacks is
// removed. Needs are written before the layout; a failure there returns before outline.json is
// touched.
Result<void, std::string> replace_outline(store::StoreHandle& h, const Outline& doc) {
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return std::unexpected(lock.error());
  auto s = vt::store_of(h);
  auto current = vt::dependencies(*s);
  if (!current) return std::unexpected(current.error());
  std::map<std::string, std::vector<std::string>> now;
  for (const auto& d : *current) now[d.id] = d.needs;
  std::map<std::string, std::vector<std::string>> next;
  for (const auto& e : doc.edges) {
    if (e.type != "depends_on") continue;
    // An existing entry that means the same is kept as spelled. "task_a (ss 2d)" already says SS
    // with lag 2, so the list compares equal and the task is not rewritten as "(SS+2d)".
    std::optional<std::string> text;
    if (auto it = now.find(e.from); it != now.end()) {
      for (const auto& n : it->second) {
        if (!entry_matches(h.project_id, n, e.to, e.to_project)) continue;
        const auto spec = spec_of_entry(idx::parse_needs_ref(n));
        if (spec.type == e.dep_type && spec.lag == e.lag) {
          text = n;
          break;
        }
      }
    }
    if (!text) text = render_entry(h.project_id, e.to, e.to_project, e.dep_type, e.lag);
    auto& list = next[e.from];
    // Two equal edges in the document produce one entry.
    if (std::find(list.begin(), list.end(), *text) == list.end()) list.push_back(*text);
  }
  std::map<std::string, std::vector<std::string>> changes;
  for (const auto& [id, list] : next) {
    auto it = now.find(id);
    // A task the store did not list is passed on too, which leaves it to set_needs to deal with.
    if (it == now.end() || it->second != list) changes[id] = list;
  }
  // Tasks from which no depends_on edge of the document starts lose their needs.
  for (const auto& [id, list] : now)
    if (!next.contains(id)) changes[id] = {};
  if (auto ok = vt::set_needs(*s, changes, false); !ok) return std::unexpected(ok.error());

  // Comparing first keeps the file, and its modification time, untouched when no position changed.
  if (read_layout(h.folder) == doc.layout) return {};
  const auto path = h.folder / "outline.json";
  if (doc.layout.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a file that will not go reads as no layout either way
    return {};
  }
  auto ok = store::atomic::apply_batch_ok({store::atomic::FileOp::write(path, outline_path_bytes(doc.layout))});
  if (!ok) return std::unexpected("write outline.json: " + ok.error().text());
  return {};
}

// The project and the update time are left out when absent, not written as null.
json::Value edge_json(const Edge& e) {
  json::Object o{{"id", json::Value(e.id)},     {"from", json::Value(e.from)}, {"to", json::Value(e.to)},
                 {"type", json::Value(e.type)}};
  if (e.to_project) o.push_back("toProject", json::Value(*e.to_project));
  o.push_back("depType", json::Value(e.dep_type));
  o.push_back("lag", json::Value(e.lag));
  o.push_back("createdAt", json::Value(e.created_at));
  if (e.updated_at) o.push_back("updatedAt", json::Value(*e.updated_at));
  return json::Value(std::move(o));
}

json::Value outline_json(const Outline& o) {
  json::Array edges;
  for (const auto& e : o.edges) edges.push_back(edge_json(e));
  json::Object layout;
  for (const auto& [id, p] : o.layout)
    layout.push_back(id, json::Value(json::Object{{"x", json::Value(p.x)}, {"y", json::Value(p.y)}}));
  return json::Value(json::Object{{"edges", json::Value(std::move(edges))}, {"layout", json::Value(std::move(layout))}});
}

// An edge that is not an object fails the whole document, while `edges` or `layout` of the wrong
// kind counts as absent. Ids and times are not taken from the input, since load_outline derives
// them from the ends and the task.
Result<Outline, std::string> outline_from_json(const json::Value& v) {
  Outline out;
  const json::Object* o = v.get_object();
  if (!o) return std::unexpected(std::string("the outline is not a JSON object"));
  if (const json::Value* edges = o->find("edges"); edges && edges->is_array()) {
    for (const auto& ev : edges->as_array()) {
      const json::Object* eo = ev.get_object();
      if (!eo) return std::unexpected(std::string("an edge is not a JSON object"));
      auto text = [&](const char* k) -> std::optional<std::string> {
        const json::Value* x = eo->find(k);
        if (x && x->is_string()) return x->as_string();
        return std::nullopt;
      };
      Edge e;
      e.from = text("from").value_or("");
      e.to = text("to").value_or("");
      // A missing type becomes empty text rather than "depends_on", so replace_outline will skip
      // such an edge.
      e.type = text("type").value_or("");
      e.to_project = text("toProject");
      e.dep_type = text("depType").value_or("FS");
      if (auto lag = number(eo->find("lag"))) e.lag = static_cast<std::int64_t>(*lag);
      out.edges.push_back(std::move(e));
    }
  }
  if (const json::Value* layout = o->find("layout"); layout && layout->is_object()) {
    for (const auto& [id, pos] : *layout->get_object()) {
      // A malformed position is skipped alone here, unlike in read_layout, which then drops the
      // whole layout.
      if (!pos.is_object()) continue;
      auto x = number(pos.get_object()->find("x"));
      auto y = number(pos.get_object()->find("y"));
      if (x && y) out.layout[id] = Position{*x, *y};
    }
  }
  return out;
}

}  // namespace rez::edges
