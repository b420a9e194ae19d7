// The work digest of one project and the item states read from it.
#include "planning/overview/digest.hpp"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "project/changelog/changelog.hpp"
#include "storedb/razud/razud.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::overview {

namespace fs = std::filesystem;

// A kind not named here becomes a task, and so counts in the task totals and in the roll-up of its
// containers.
ItemKind item_kind(std::string_view t) {
  return t == "phase" ? ItemKind::Phase
         : t == "epic" ? ItemKind::Epic
         : t == "story" ? ItemKind::Story
         : t == "question" ? ItemKind::Question
                           : ItemKind::Task;
}

ItemStatus item_status(std::string_view t) {
  return t == "doing" ? ItemStatus::Doing
         : t == "blocked" ? ItemStatus::Blocked
         : t == "review" ? ItemStatus::Review
         : t == "done" ? ItemStatus::Done
                       : ItemStatus::Todo;
}

ItemPriority item_priority(std::optional<std::string_view> t) {
  if (!t) return ItemPriority::None;
  return *t == "p1" ? ItemPriority::P1 : *t == "p2" ? ItemPriority::P2 : *t == "p3" ? ItemPriority::P3 : ItemPriority::None;
}

bool WorkDigest::is_container(std::size_t i) const {
  const ItemKind k = items[i].kind;
  return k == ItemKind::Phase || k == ItemKind::Epic || k == ItemKind::Story;
}

// A container's own status is ignored: it is finished when all tasks under it are done, so 3 of 3
// is finished and 0 of 0 is not. This reads `total` and `done`, so work_digest may call it only
// after its roll-up.
bool WorkDigest::finished(std::size_t i) const {
  if (is_container(i)) return total[i] > 0 && done[i] == total[i];
  return items[i].status == ItemStatus::Done;
}

namespace {

// The time key into `out`, whose storage is reused from one call to the next.
void time_key_into(std::string_view ts, std::string& out) {
  // Bounds the key at 90 bytes. A cut that falls inside a UTF-8 character moves back over its
  // continuation bytes, so no half character is left.
  if (ts.size() > 90) {
    std::size_t cut = 90;
    // Back to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(ts[cut]) & 0xC0) == 0x80) --cut;
    ts = ts.substr(0, cut);
  }
  // Pads the fraction to six places so that keys compare as plain text: a time ending ":05"
  // becomes ":05.000000" and ":05.25" becomes ":05.250000". A longer fraction is left as it is.
  const std::size_t dot = ts.find('.');
  out.assign(ts);
  if (dot == std::string_view::npos) out += ".000000";
  else if (const std::size_t frac = ts.size() - dot - 1; frac < 6) out.append(6 - frac, '0');
}

}  // namespace

std::string time_key(std::string_view ts) {
  std::string out;
  time_key_into(ts, out);
  return out;
}

// The label "later" wins wherever it stands; otherwise the first label shaped like a milestone is
// taken.
std::optional<std::string> milestone_of(const std::vector<std::string>& labels) {
  if (std::find(labels.begin(), labels.end(), "later") != labels.end()) return "later";
  for (const std::string& l : labels) {
    if (l.size() < 2 || (l[0] != 'M' && l[0] != 'R')) continue;
    // `digit` says whether the last character read was a digit, so a dot must follow a digit and
    // cannot end the label: "M2" and "R1.3" pass, while "M.1", "M1." and "M1..2" do not.
    bool ok = true, digit = false;
    for (std::size_t i = 1; i < l.size() && ok; ++i) {
      if (l[i] >= '0' && l[i] <= '9') digit = true;
      else if (l[i] == '.' && digit) digit = false;
      else ok = false;
    }
    if (ok && digit) return l;
  }
  return std::nullopt;
}

// Checks only the length and the two dashes, not that the rest are digits.
std::optional<std::string> day_of(std::string_view ts) {
  if (ts.size() < 10 || ts[4] != '-' || ts[7] != '-') return std::nullopt;
  return std::string(ts.substr(0, 10));
}

namespace {

std::string text_digest(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

const json::Value* field_digest(const json::Value& record, std::string_view name) {
  const json::Value* f = record.find("fields");
  return f && f->is_object() ? f->find(name) : nullptr;
}

// Needs the items and the index of `d` filled, since a change to a known task is shown with its
// title. A task no longer in the list reads as "deleted tasks/<id>", and a tool outside the table
// as its name with spaces for underscores.
std::string change_summary(const json::Value& e, const WorkDigest& d) {
  const std::string tool = text_digest(e.find("tool"));
  const json::Value* args = e.find("args");
  const json::Value* collection = args && args->is_object() ? args->find("collection") : nullptr;
  const json::Value* id = args && args->is_object() ? args->find("id") : nullptr;
  if (collection && collection->is_string() && id && id->is_string())
    for (auto [name, verb] : {std::pair<std::string_view, std::string_view>{"record_move", "moved"},
                              {"record_patch", "updated"},
                              {"record_create", "created"},
                              {"record_delete", "deleted"}}) {
      if (tool != name) continue;
      if (collection->as_string() == "tasks")
        if (auto at = d.index.find(id->as_string()); at != d.index.end())
          return std::string(verb) + " " + id->as_string() + " \u00b7 " + d.items[at->second].title;
      return std::string(verb) + " " + collection->as_string() + "/" + id->as_string();
    }
  std::string out = tool;
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

}  // namespace

// Without tasks or edges there is no digest, while bugs, decisions or a changelog that cannot be
// read only add a warning. The steps build on each other: index, parents, roll-up, blockers, then
// the counts and the ready list.
Result<WorkDigest> work_digest(const fs::path& root, std::string_view project_id) {
  auto tasks = collections::load_tasks_cached(root, project_id);
  if (!tasks) return fail(std::move(tasks.error()));
  auto edges = collections::load_edges(root, project_id);
  if (!edges) return fail(std::move(edges.error()));
  WorkDigest d;
  // The items' `done_at` points into these tasks, so it is good only as long as they live.
  // digest_cached also compares this with the list it loads to see whether a digest is still
  // current.
  d.source = *tasks;
  const std::size_t n = (*tasks)->size();
  d.items.reserve(n);
  d.index.reserve(n);
  for (const auto& tp : **tasks) {
    const v2_tasks::Task& t = tp->task;
    const ItemStatus status = item_status(t.status);
    // The task list keeps no separate completion time: a done item's last
    // change is when it was finished.
    const std::string* done_at = status == ItemStatus::Done && t.updated_at ? &*t.updated_at : nullptr;
    // Taken before the push, so the size is the item's position. If an id occurs twice, both items
    // stay but the index leads to the later one.
    d.index[t.id] = d.items.size();
    d.items.push_back({t.id, t.title, t.labels, t.created_at, done_at, item_kind(t.kind), status,
                       item_priority(t.priority ? std::optional<std::string_view>(*t.priority) : std::nullopt)});
  }
  // Parents: a link stays when the walk up from it ends within 32 steps
  // without coming back to the item.
  d.parent.assign(n, std::nullopt);
  // The walk follows the tasks' own parent links, not `d.parent`, so the result does not depend on
  // the order of items. If A and B name each other, the walk from either comes back to it and both
  // links are dropped; a parent not in the list gives no link.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& up = (**tasks)[i]->task.parent;
    if (!up) continue;
    auto p = d.index.find(*up);
    if (p == d.index.end()) continue;
    std::size_t at = p->second;
    bool ends = false;
    for (int step = 0; step < 32; ++step) {
      if (at == i) break;
      const auto& next = (**tasks)[at]->task.parent;
      auto q = next ? d.index.find(*next) : d.index.end();
      // The top is reached when an ancestor has no parent, names one not in the list, or names
      // itself.
      if (q == d.index.end() || q->second == at) {
        ends = true;
        break;
      }
      at = q->second;
    }
    if (ends) d.parent[i] = p->second;
  }
  // Roll-up of tasks into their container ancestors.
  d.total.assign(n, 0), d.done.assign(n, 0), d.started.assign(n, 0);
  // A task counts once in every container above it, so one under a story in an epic adds to both.
  // A parent that is not a container is stepped over, and the walk goes on above it.
  for (std::size_t i = 0; i < n; ++i) {
    if (d.items[i].kind != ItemKind::Task) continue;
    const ItemStatus s = d.items[i].status;
    std::optional<std::size_t> up = d.parent[i];
    // A link that was kept has at most 32 ancestors above the item, so 33 hops are enough to reach
    // the top.
    for (int hop = 0; up && hop < 33; ++hop, up = d.parent[*up]) {
      if (!d.is_container(*up)) continue;
      ++d.total[*up];
      if (s == ItemStatus::Done) ++d.done[*up];
      if (s == ItemStatus::Doing || s == ItemStatus::Review || s == ItemStatus::Done) ++d.started[*up];
    }
  }
  d.blockers.assign(n, {});
  for (const auto& e : edges->doc.edges) {
    if (e.type != "depends_on") continue;
    auto from = d.index.find(e.from);
    if (from == d.index.end()) continue;
    // Dependencies on another project need that project's digest, so they are kept apart and left
    // out of `blockers`; item_states settles them later.
    if (e.to_project && *e.to_project != project_id) {
      d.cross_dependencies.push_back({*e.to_project, from->second, e.to});
      continue;
    }
    auto to = d.index.find(e.to);
    // A target that is not in the list blocks as well, since nothing shows that it is finished.
    if (to == d.index.end() || !d.finished(to->second)) d.blockers[from->second].push_back(e.to);
  }
  auto labelled = [](const DigestItem& it, std::string_view l) {
    return std::find(it.labels.begin(), it.labels.end(), l) != it.labels.end();
  };
  for (std::size_t i = 0; i < n; ++i) {
    const DigestItem& it = d.items[i];
    if (labelled(it, "issue")) d.issues.push_back(i);
    if (it.kind == ItemKind::Question || labelled(it, "question") || labelled(it, "Q")) d.questions.push_back(i);
    KindTotal* kt = it.kind == ItemKind::Epic ? &d.epics : it.kind == ItemKind::Story ? &d.stories
                    : it.kind == ItemKind::Task ? &d.tasks : nullptr;
    if (kt) ++kt->total, kt->finished += d.finished(i) ? 1 : 0;
    // The status counts, milestones, days and ready list below are for tasks alone.
    if (it.kind != ItemKind::Task) continue;
    const bool done = it.status == ItemStatus::Done;
    switch (it.status) {
      case ItemStatus::Todo: ++d.todo; break;
      case ItemStatus::Doing: ++d.doing; break;
      case ItemStatus::Review: ++d.review; break;
      case ItemStatus::Done: ++d.status_done; break;
      case ItemStatus::Blocked: ++d.blocked; break;
    }
    if (auto m = milestone_of(it.labels)) {
      auto& [fin, all] = d.milestones[*m];
      ++all;
      if (done) ++fin;
    }
    const auto created = day_of(it.created_at);
    if (created) ++d.added_per_day[*created];
    if (done) {
      auto day = it.done_at ? day_of(*it.done_at) : std::nullopt;
      // A finish without a usable day, or on a day before the item was created, is counted on the
      // day of creation; with neither day it is not counted.
      if (!day || (created && *created > *day)) day = created;
      if (day) ++d.done_per_day[*day];
    }
    // Ready as far as this project can tell: item_states still takes out those waiting on another
    // project.
    if (it.status == ItemStatus::Todo && d.blockers[i].empty()) d.ready.push_back(i);
  }
  if (auto bugs = collections::load_records(root, project_id, "bugs")) {
    for (const json::Value& b : bugs->doc.records) {
      const json::Value* st = field_digest(b, "status");
      // A bug whose status is missing or not a text counts as open.
      if (st && st->is_string()) {
        const std::string& s = st->as_string();
        if (s == "done" || s == "fixed" || s == "closed" || s == "wontfix" || s == "resolved") continue;
      }
      const std::string sev = text_digest(field_digest(b, "severity"));
      // The slots are low, medium, high and critical by position 0 to 3; a missing or unknown
      // severity goes to slot 1.
      ++d.open_bugs[sev == "low" ? 0 : sev == "high" ? 2 : sev == "critical" ? 3 : 1];
    }
  } else {
    d.warnings.push_back("bugs: " + bugs.error());
  }
  if (auto adr = collections::load_records(root, project_id, "adr")) {
    for (const json::Value& r : adr->doc.records) {
      // When the decision was taken, else when its record last changed.
      const json::Value* at = field_digest(r, "decidedAt");
      if (!at || !at->is_string()) at = r.find("updatedAt");
      d.decisions.push_back({text_digest(r.find("id")), text_digest(r.find("title")),
                             text_digest(field_digest(r, "status")), text_digest(at)});
    }
  } else {
    d.warnings.push_back("adr: " + adr.error());
  }
  if (auto log = changelog::tail(root, project_id, 20)) {
    for (const json::Value& e : *log)
      d.recent_changes.push_back(
          {text_digest(e.find("ts")), text_digest(e.find("actor")), text_digest(e.find("tool")), change_summary(e, d)});
  } else {
    d.warnings.push_back("changelog: " + log.error().message);
  }
  // The latest by time key; a tie goes to the later one in list order.
  std::string best_key, key;
  const std::string* latest = nullptr;
  // `latest` points at the text itself, so the lists walked here must not change until it is
  // copied into `last_activity`. The swap keeps the storage of both keys in use from one call to
  // the next.
  auto consider = [&](const std::string& ts) {
    time_key_into(ts, key);
    if (!latest || key >= best_key) best_key.swap(key), latest = &ts;
  };
  for (const ChangeEntry& c : d.recent_changes)
    if (!c.ts.empty()) consider(c.ts);
  // The items' times are used only when no recent change carries one.
  if (!latest)
    for (const DigestItem& it : d.items) consider(it.done_at ? *it.done_at : it.created_at);
  if (latest) d.last_activity = *latest;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  d.generated_secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // The part below a whole second: at 1.25 s the seconds are 1 and the nanoseconds 250,000,000.
  d.generated_nanos = static_cast<std::uint32_t>((std::chrono::duration_cast<std::chrono::nanoseconds>(now) -
                                                  std::chrono::seconds(d.generated_secs)).count());
  return d;
}

namespace {

// `written` and `activity` are the counters as read before the digest was made, and `at` is when
// it was stored.
struct CachedDigest {
  std::shared_ptr<const WorkDigest> digest;
  std::uint64_t written = 0, activity = 0;
  std::chrono::steady_clock::time_point at;
};

struct DigestCache {
  std::shared_mutex lock;
  std::map<std::pair<std::string, std::string>, CachedDigest> entries;
};

DigestCache& digest_cache() {
  // Never freed, so a thread still running while the program exits does not find the cache
  // destroyed.
  static DigestCache* cache = new DigestCache;
  return *cache;
}

}  // namespace

Result<std::shared_ptr<const WorkDigest>> digest_cached(const fs::path& root, std::string_view project_id) {
  std::pair<std::string, std::string> key{root.string(), std::string(project_id)};
  // Both counters are read before the data. Read afterwards, they could mark a digest made from
  // older data as current.
  const std::uint64_t written = collections::write_counter().load(std::memory_order_acquire);
  const std::uint64_t activity = razud::file_activity(root, project_id);
  auto tasks = collections::load_tasks_cached(root, project_id);
  if (!tasks) return fail(std::move(tasks.error()));
  DigestCache& cache = digest_cache();
  {
    std::shared_lock held(cache.lock);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) {
      const CachedDigest& e = it->second;
      // An entry is used only if no counter has moved, the task list is the same one, and it was
      // stored less than 30 seconds ago; the age limit covers changes that none of the others
      // show.
      if (e.written == written && e.activity == activity && e.digest->source == *tasks &&
          std::chrono::steady_clock::now() - e.at < std::chrono::seconds(30))
        return e.digest;
    }
  }
  // Made without holding the lock, so readers of other projects do not wait; two callers may make
  // the same digest at once, and the later store replaces the earlier.
  auto made = work_digest(root, project_id);
  if (!made) return std::unexpected(std::move(made.error()));
  auto digest = std::make_shared<const WorkDigest>(std::move(*made));
  std::unique_lock held(cache.lock);
  // A change reported while making it leaves the entry to the next call.
  if (collections::write_counter().load(std::memory_order_acquire) == written &&
      razud::file_activity(root, project_id) == activity)
    cache.entries[std::move(key)] = CachedDigest{digest, written, activity, std::chrono::steady_clock::now()};
  // Returned even when it was not stored, so this caller may get a digest that a change has just
  // overtaken.
  return digest;
}

// Nullopt means that the dependency does not block, which is also the answer for a project id that
// is not valid.
std::optional<std::string> cross_blocker(const fs::path& root, DigestsSeen& seen, const CrossDependency& dep) {
  if (!project::validate_id(dep.project)) return std::nullopt;
  auto it = seen.got.find(dep.project);
  if (it == seen.got.end()) {
    auto got = digest_cached(root, dep.project);
    // A failed load is remembered as null, so further dependencies on that project do not try
    // again within this call.
    it = seen.got.emplace(dep.project, got ? *got : nullptr).first;
  }
  // Only an item that is found and finished lifts the block; an unknown item or an unreadable
  // project still blocks, shown as "project:id".
  if (const WorkDigest* other = it->second.get())
    if (auto at = other->index.find(dep.to); at != other->index.end() && other->finished(at->second)) return std::nullopt;
  return dep.project + ":" + dep.to;
}

Result<std::vector<ItemState>> item_states(const fs::path& root, std::string_view project_id) {
  auto got = digest_cached(root, project_id);
  if (!got) return std::unexpected(std::move(got.error()));
  const WorkDigest& d = **got;
  const std::size_t n = d.items.size();
  std::vector<std::vector<std::string>> cross(n);
  DigestsSeen seen;
  for (const CrossDependency& dep : d.cross_dependencies)
    if (auto b = cross_blocker(root, seen, dep)) cross[dep.from].push_back(std::move(*b));
  std::vector<bool> ready(n, false);
  // The digest's ready list knows only this project's blockers, so an item with one in another
  // project is taken out here.
  for (std::size_t i : d.ready) ready[i] = cross[i].empty();
  std::vector<ItemState> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ItemState s{d.items[i].id, std::nullopt, d.done[i], d.total[i], ready[i], d.blockers[i]};
    s.blocked_by.insert(s.blocked_by.end(), cross[i].begin(), cross[i].end());
    // Only containers get a derived status, and the first case that fits wins: with 1 of 3 tasks
    // started it is "doing" even if the container has blockers, which count only while nothing
    // under it has started.
    if (d.is_container(i))
      s.derived_status = d.finished(i) ? "done" : d.started[i] > 0 ? "doing" : !s.blocked_by.empty() ? "blocked" : "todo";
    out.push_back(std::move(s));
  }
  return out;
}

Result<json::Value> item_states_json(const fs::path& root, std::string_view project_id) {
  auto states = item_states(root, project_id);
  if (!states) return std::unexpected(std::move(states.error()));
  return json::Value(json::Object{{"status", json::Value(collections::item_states_object(std::move(*states)))}});
}

}  // namespace rez::overview
