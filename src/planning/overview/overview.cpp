// The project overview roll-up.
#include "planning/overview/overview.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "artifacts/page/page.hpp"
#include "base/json/record.hpp"
#include "base/parallel/parallel.hpp"
#include "base/time/time.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "project/project_tree/tree.hpp"
#include "project/projects/projects.hpp"
#include "planning/overview/digest.hpp"
#include "storedb/razud/razud.hpp"

namespace rez::overview {

namespace fs = std::filesystem;

// A missing word means Tree, while an empty word that is present falls through to the error, since
// it matches none of the three names. Matching is exact, so case and spaces count.
Result<Scope> parse_scope(std::optional<std::string_view> word) {
  if (!word || *word == "tree") return Scope::Tree;
  if (*word == "self") return Scope::Self;
  if (*word == "all") return Scope::All;
  return fail("scope '" + std::string(*word) + "' must be one of: self, tree, all");
}

// Rounds to one decimal by scaling to thousandths first: 1 of 3 gives 333.33, rounded to 333, then
// 33.3. The zero test comes first, so 0 of 0 is 0.0 and not 100.0.
double pct(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0.0;
  if (done >= total) return 100.0;
  const double r = std::round(static_cast<double>(done) / static_cast<double>(total) * 1000.0) / 10.0;
  // Rounding can reach 100.0 before the work is finished: 9999 of 10000 gives 999.9, which rounds
  // to 1000. The cap keeps 100.0 for the branch above.
  return r < 99.9 ? r : 99.9;
}

// Drops the trailing Z and gives every time a fraction of at least six digits. Without this "05Z"
// would sort after "05.5Z", because 'Z' is a higher byte than '.'; here they become "05.000000"
// and "05.500000".
std::string sortable_time(std::string_view ts) {
  while (!ts.empty() && ts.back() == 'Z') ts.remove_suffix(1);
  const std::size_t dot = ts.find('.');
  if (dot == std::string_view::npos) return std::string(ts) + ".000000";
  std::string frac(ts.substr(dot + 1));
  // A longer fraction is kept whole, so no digits are lost; byte order still holds against the
  // padded ones.
  if (frac.size() < 6) frac.append(6 - frac.size(), '0');
  return std::string(ts.substr(0, dot)) + "." + frac;
}

// Reads the year, month and day at fixed positions and ignores what follows the tenth character,
// so a full timestamp works as well. Fewer than ten characters, as in "2000-3-1", give nullopt.
std::optional<std::int64_t> parse_day(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<std::int64_t> {
    // from_chars takes no leading plus sign, so one is removed here first.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The end pointer must reach the end of the part, otherwise "1x" would pass as 1.
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    return v;
  };
  auto y = number(text.substr(0, 4)), m = number(text.substr(5, 2)), d = number(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  // Days from the civil date, March-based years.
  std::int64_t year = *y - (*m <= 2 ? 1 : 0);
  // C++ division rounds towards zero, so a negative year is shifted by 399 first to land in the
  // era below: year -1 gives era -1 and year 399 of that era.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  // March becomes month 0 and February month 11, which puts the leap day at the end of the counted
  // year, where it shifts no later month.
  const std::int64_t mp = (*m + 9) % 12;
  // The fraction yields the days before each month: 0 for March, 31 for April, 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + *d - 1;
  // No term for every 400th year is needed, since yoe stays below 400.
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the last number moves day zero to 1970-01-01. For
  // 2000-03-01 the era is 5 and doe is 0, so 730485 - 719468 gives 11017.
  return era * 146097 + doe - 719468;
}

namespace {

// The counts of one project, or of several added together. Both the totals of the scope and the
// numbers of each child are made by adding these, so a new field must also be added in add() or it
// stays at zero in every sum.
struct Summary {
  std::uint64_t done = 0, total = 0, todo = 0, doing = 0, review = 0, status_done = 0, blocked = 0, ready = 0,
                open_issues = 0;
  std::optional<std::string> last_activity;
  void add(const Summary& o) {
    done += o.done, total += o.total, todo += o.todo, doing += o.doing, review += o.review,
        status_done += o.status_done, blocked += o.blocked, ready += o.ready, open_issues += o.open_issues;
    // The comparison uses the sortable form, but the text is kept as it was written. On equal
    // times the one already held stays.
    if (o.last_activity && (!last_activity || sortable_time(*o.last_activity) > sortable_time(*last_activity)))
      last_activity = o.last_activity;
  }
};

// A project's numbers from its digest, before other projects are asked
// about the dependencies on them.
Summary summary_of(const WorkDigest& d) {
  // The ready count starts as the digest's own; build() later takes off the items that wait on
  // another project.
  Summary s;
  s.total = d.tasks.total, s.done = d.status_done, s.status_done = d.status_done, s.doing = d.doing,
  s.review = d.review, s.blocked = d.blocked, s.todo = d.todo, s.ready = d.ready.size();
  // The issues are positions in d.items, not ids, so the status is looked up there.
  for (std::size_t i : d.issues) s.open_issues += d.items[i].status != ItemStatus::Done ? 1 : 0;
  s.last_activity = d.last_activity;
  return s;
}

// The milestone order: "M" labels, then the others, "later" last; within a
// class by the numbers after the first character.
std::pair<int, std::vector<std::uint32_t>> milestone_key(std::string_view label) {
  // Pairs and vectors compare element by element, so "M2" as {0, {2}} comes before "M2.1" as {0,
  // {2, 1}}, and both before "M10" as {0, {10}}.
  std::pair<int, std::vector<std::uint32_t>> key{label == "later" ? 2 : label.starts_with('M') ? 0 : 1, {}};
  // An empty label must leave here, since substr(1) on an empty view throws.
  if (label.empty()) return key;
  std::string_view rest = label.substr(1);
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // A part that is empty, holds other characters or overflows 32 bits is passed over, so
    // "M2.x.3" has the numbers 2 and 3.
    if (ec == std::errc() && end == part.data() + part.size() && !part.empty()) key.second.push_back(v);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return key;
}

// For plain strings where empty means not set; compare str_or_null(), which keeps an empty string
// that is set.
json::Value text_or_null(const std::string& s) { return s.empty() ? json::Value() : json::Value(s); }

// Makes the digests that are missing or old, two or more in up to four
// threads of its own (chunks of a quarter, rounded up) that each fill the
// cache and have ended when it returns.
void prefetch_overview(const fs::path& root, std::vector<std::string> ids) {
  // The caller passes the scope and the descendants together, which overlap under the tree scope.
  // Sorting and removing duplicates keeps two threads from making the same digest.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // With one id or none a thread gains nothing; the caller's own load makes that digest.
  if (ids.size() < 2) return;
  // Five ids give chunks of two, so three chunks: 0 to 2, 2 to 4 and 4 to 5. The try sits inside
  // the loop, so a throw costs one id and not the rest of its chunk. Holding root and ids by
  // reference relies on the threads having ended on return.
  parallel::chunks_on_own_threads(ids.size(), parallel::ceil_div(ids.size(), 4), [&](std::size_t from, std::size_t to) {
    // A digest that fails is left to the caller's own call, which reports it.
    for (std::size_t i = from; i < to; ++i) try {
        (void)digest_cached(root, ids[i]);
      } catch (...) {
      }
  });
}

json::Value counts_json(const Summary& s) {
  // Shared by the totals and the children, so both carry the same keys. The order in which they
  // are listed here is the order they are given to the object.
  return json::Value(json::Object{{"todo", s.todo}, {"inProgress", s.doing}, {"review", s.review},
                                  {"done", s.status_done}, {"blocked", s.blocked}});
}

json::Value str_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// The project's icon in its JSON form, null when it has none.
json::Value icon_json(const project::Meta& m) {
  if (!m.icon) return json::Value();
  // The whole record is converted so that the icon has the form the record itself gives it.
  const json::Value whole = json::to_value(m);
  const json::Value* icon = whole.find("icon");
  // The pointer leads into the local value, so the icon is copied out before that value goes away.
  return icon ? *icon : json::Value();
}

}  // namespace

// Works in stages: pick the projects, load their digests, mark the items that wait on other
// projects, gather entries project by project, then sort and cut the lists and build the answer. A
// failed listing, an unknown project or a failed digest of the asked project ends the call;
// trouble with another project becomes a warning.
Result<json::Value> build(const fs::path& root, std::string_view project_id, Scope scope) {
  // The steady clock is used for the duration, since a change of the system time does not move it.
  const auto started = std::chrono::steady_clock::now();
  // A listing that fails is answered with its own text, never taken for a
  // projects root without the project.
  auto listed = projects::list_meta(root);
  if (!listed) return fail(std::move(listed.error().message));
  // Both metas and me refer into listed, which must therefore stay alive and unchanged until the
  // answer is built.
  const std::vector<project::Meta>& metas = *listed;
  auto me = std::find_if(metas.begin(), metas.end(), [&](const project::Meta& m) { return m.id == project_id; });
  if (me == metas.end()) return fail("no such project: " + std::string(project_id));
  const project_tree::TreeScope tree_scope = scope == Scope::Self   ? project_tree::TreeScope::Own
                                             : scope == Scope::Tree ? project_tree::TreeScope::Subtree
                                                                    : project_tree::TreeScope::All;
  // The order of this list carries through: it is the order of "projects", of the epics and
  // reviews, and the tie-break between ready items of equal rank.
  const std::vector<std::string> in_scope = project_tree::collect(metas, project_id, tree_scope);
  // Taken for every scope, because the children are reported even when the sums cover the project
  // alone.
  const auto descendants = project_tree::descendants(metas, project_id);
  std::vector<std::string> warnings;
  // The shared pointers keep the digests alive for the whole call, so references into them stay
  // valid whatever the cache does meanwhile.
  std::unordered_map<std::string, std::shared_ptr<const WorkDigest>> loaded;
  // Loads a digest once per call. A failed id is not remembered, so a descendant that is also in
  // scope is tried twice and may give its warning twice; the duplicates are removed at the end.
  auto load = [&](const std::string& id) -> Status {
    if (loaded.contains(id)) return {};
    auto got = digest_cached(root, id);
    if (!got) return fail(std::move(got.error().message));
    loaded.emplace(id, std::move(*got));
    return {};
  };
  {
    std::vector<std::string> needed = in_scope;
    for (const auto& d : descendants) needed.push_back(d.meta.id);
    prefetch_overview(root, needed);
  }
  for (const std::string& id : in_scope)
    if (auto ok = load(id); !ok) {
      // Without its own digest there is nothing to report on the project, so this failure is not
      // lowered to a warning.
      if (id == project_id) return fail(std::move(ok.error().message));
      warnings.push_back(id + ": " + ok.error().message);
    }
  for (const auto& d : descendants)
    if (auto ok = load(d.meta.id); !ok) warnings.push_back(d.meta.id + ": " + ok.error().message);
  // The map has no fixed order, which is one reason the warnings are sorted before they are sent.
  for (const auto& [id, data] : loaded) warnings.insert(warnings.end(), data->warnings.begin(), data->warnings.end());
  // Needs on other projects' tasks, each other project read once for this
  // call: an item waiting on one is neither ready nor counted so.
  DigestsSeen seen;
  // One flag for each item of a digest, at the same position as in its items.
  std::unordered_map<std::string, std::vector<bool>> waiting;
  std::unordered_map<std::string, Summary> summaries;
  for (const auto& [id, data] : loaded) {
    std::vector<bool>& wait = waiting[id];
    wait.assign(data->items.size(), false);
    // One open need is enough to hold an item, so an item already marked skips the lookup for its
    // further needs.
    for (const CrossDependency& need : data->cross_dependencies)
      if (!wait[need.from] && cross_blocker(root, seen, need)) wait[need.from] = true;
    // The digest is shared and const, so the correction is made on this copy. With two ready items
    // of which one waits, the count goes from 2 to 1.
    Summary s = summary_of(*data);
    for (std::size_t i : data->ready)
      if (wait[i]) --s.ready;
    summaries.emplace(id, s);
  }

  Summary sum;
  std::uint64_t kind_done[3] = {0, 0, 0}, kind_total[3] = {0, 0, 0};  // epic, story, task
  json::Array epics, review, ready, questions, activity;
  std::map<std::int64_t, std::int64_t> created_per_day, done_per_day;
  // Adds the days of one project onto the running map, turning date texts into day numbers. A text
  // that parse_day() refuses is left out of the burn-up.
  auto add_days = [](std::map<std::int64_t, std::int64_t>& to, const std::map<std::string, std::uint64_t>& from) {
    for (const auto& [day, n] : from)
      if (auto d = parse_day(day)) to[*d] += static_cast<std::int64_t>(n);
  };
  // Holds the sort key beside the finished entry: rank first, then the project's place in the
  // scope, then the place in its task list.
  struct ReadyEntry {
    int rank;
    std::size_t order, position;
    json::Value entry;
  };
  std::vector<ReadyEntry> ready_entries;
  // Each pair is a sortable time and the entry it belongs to; newest() sorts by the first and
  // sends the second. An empty time is the smallest string and so ends up last.
  std::vector<std::pair<std::string, json::Value>> activity_entries, issue_entries, question_entries, decision_entries,
      artifact_entries;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> milestones;  // label -> done, total
  std::uint64_t issues_open = 0, issues_resolved = 0, questions_open = 0, decisions_total = 0;
  std::uint64_t bugs[4] = {0, 0, 0, 0};
  auto work_item = [](const v2_tasks::Task& t, ItemStatus status, const std::string& project) {
    // The status's number is the index here, so the words must stay in the order of the ItemStatus
    // values, and a new status needs a word.
    static constexpr std::string_view kStatus[] = {"todo", "doing", "blocked", "review", "done"};
    return std::pair(sortable_time(t.updated_at ? *t.updated_at : t.created_at),
                     json::Value(json::Object{{"id", t.id}, {"title", t.title}, {"projectId", project},
                                              {"status", std::string(kStatus[static_cast<int>(status)])}}));
  };
  std::size_t order = 0;
  for (const std::string& id : in_scope) {
    auto it = loaded.find(id);
    // A project whose digest failed adds nothing to the sums, though its id still appears under
    // "projects" and its error under "warnings".
    if (it == loaded.end()) continue;
    const WorkDigest& data = *it->second;
    const std::vector<bool>& wait = waiting.at(id);
    sum.add(summaries.at(id));
    for (int k = 0; k < 4; ++k) bugs[k] += data.open_bugs[k];
    for (const AdrEntry& d : data.decisions) {
      ++decisions_total;
      decision_entries.emplace_back(d.at.empty() ? std::string() : sortable_time(d.at),
                                    json::Value(json::Object{{"id", text_or_null(d.id)}, {"title", text_or_null(d.title)},
                                                             {"projectId", id}, {"status", text_or_null(d.status)},
                                                             {"at", text_or_null(d.at)}}));
    }
    const auto& list = *data.source;
    kind_total[0] += data.epics.total, kind_done[0] += data.epics.finished;
    kind_total[1] += data.stories.total, kind_done[1] += data.stories.finished;
    kind_total[2] += data.tasks.total, kind_done[2] += data.tasks.finished;
    add_days(created_per_day, data.added_per_day);
    add_days(done_per_day, data.done_per_day);
    for (const auto& [label, counts] : data.milestones) {
      // The first use of a label makes a pair of zeros, so the same label in several projects is
      // added up into one milestone.
      auto& [md, mt] = milestones[label];
      md += counts.first, mt += counts.second;
    }
    // The task list, items, done, total, blockers and wait all share this index, so none of them
    // may be reordered alone.
    for (std::size_t i = 0; i < list.size(); ++i) {
      const v2_tasks::Task& t = list[i]->task;
      const DigestItem& item = data.items[i];
      const ItemKind kind = item.kind;
      const ItemStatus status = item.status;
      const std::uint64_t d = data.done[i], n = data.total[i];
      const bool held = !data.blockers[i].empty();
      const bool waits = wait[i];
      if (kind == ItemKind::Epic) {
        // The order of the tests decides: a finished epic is done even with a blocker left, and
        // one with started work is doing even while held. Being blocked shows just for an epic not
        // yet started.
        const std::string derived = data.finished(i) ? "done" : data.started[i] > 0 ? "doing" : held || waits ? "blocked" : "todo";
        epics.emplace_back(json::Object{{"id", t.id}, {"title", t.title}, {"projectId", id}, {"status", derived},
                                        {"done", d}, {"total", n}, {"pct", pct(d, n)}});
      }
      // The first twenty in scope and list order are kept, not the newest.
      if (kind == ItemKind::Task && status == ItemStatus::Review && review.size() < 20)
        review.emplace_back(json::Object{{"id", t.id}, {"title", t.title}, {"projectId", id}});
      if (kind == ItemKind::Task && status == ItemStatus::Todo && !held && !waits) {
        // No priority gets rank 4 in place of its enum value; lower ranks come first.
        const int rank = item.priority == ItemPriority::None ? 4 : static_cast<int>(item.priority);
        ready_entries.push_back({rank, order, i,
                                 json::Value(json::Object{{"id", t.id}, {"title", t.title}, {"projectId", id},
                                                          {"kind", "task"},
                                                          {"estimate", t.estimate ? json::Value(*t.estimate) : json::Value()}})});
      }
    }
    // Resolved issues are counted but not listed; open ones also go to the recent list.
    for (std::size_t i : data.issues) {
      if (data.items[i].status == ItemStatus::Done) {
        ++issues_resolved;
      } else {
        ++issues_open;
        issue_entries.push_back(work_item(list[i]->task, data.items[i].status, id));
      }
    }
    for (std::size_t i : data.questions)
      if (data.items[i].status != ItemStatus::Done) {
        ++questions_open;
        question_entries.push_back(work_item(list[i]->task, data.items[i].status, id));
      }
    for (const ChangeEntry& e : data.recent_changes)
      activity_entries.emplace_back(e.ts.empty() ? std::string() : sortable_time(e.ts),
                                    json::Value(json::Object{{"at", text_or_null(e.ts)}, {"projectId", id},
                                                             {"actor", text_or_null(e.actor)}, {"tool", text_or_null(e.tool)},
                                                             {"summary", e.summary}}));
    // The project's artifacts, read fresh on every call: their writers do
    // not report to the data cache.
    if (auto pages = artifacts::list_project(root, id)) {
      // The time is copied, not moved, because it serves both as the sort key and as a field of
      // the entry.
      for (artifacts::Listed& a : *pages)
        artifact_entries.emplace_back(sortable_time(a.updated_at),
                                      json::Value(json::Object{{"id", std::move(a.id)}, {"title", std::move(a.title)},
                                                               {"kind", std::move(a.kind)}, {"projectId", id},
                                                               {"updatedAt", a.updated_at}, {"live", a.live},
                                                               {"superseded", a.superseded}}));
    } else {
      // The project's other numbers stay in the answer when its artifacts cannot be listed.
      warnings.push_back("artifacts: " + pages.error().message);
    }
    ++order;
  }
  std::stable_sort(ready_entries.begin(), ready_entries.end(), [](const ReadyEntry& a, const ReadyEntry& b) {
    // Rank outweighs the project: a rank 1 item of the second project comes before a rank 2 item
    // of the first.
    return std::tie(a.rank, a.order, a.position) < std::tie(b.rank, b.order, b.position);
  });
  // Counted before the cut, so the number may exceed the twenty entries sent.
  const std::uint64_t ready_count = ready_entries.size();
  for (std::size_t i = 0; i < ready_entries.size() && i < 20; ++i) ready.push_back(std::move(ready_entries[i].entry));
  // Entries with equal times keep the order they were gathered in. The kept values are moved out,
  // so a list can be passed here just once.
  auto newest = [](std::vector<std::pair<std::string, json::Value>>& entries, std::size_t keep) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    json::Array out;
    for (std::size_t i = 0; i < entries.size() && i < keep; ++i) out.push_back(std::move(entries[i].second));
    return out;
  };
  activity = newest(activity_entries, 20);
  questions = newest(question_entries, 20);
  json::Array issues_recent = newest(issue_entries, 20), decisions_recent = newest(decision_entries, 5),
              artifact_list = newest(artifact_entries, 100);
  // A map cannot be sorted anew, hence the copy. It arrives in label order, and the stable sort
  // keeps that for equal keys: "R1" stays before "S1".
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> milestone_list(milestones.begin(), milestones.end());
  std::stable_sort(milestone_list.begin(), milestone_list.end(),
                   [](const auto& a, const auto& b) { return milestone_key(a.first) < milestone_key(b.first); });
  json::Array milestone_entries;
  for (const auto& [label, counts] : milestone_list)
    milestone_entries.emplace_back(json::Object{{"label", label}, {"done", counts.first}, {"total", counts.second}});

  // Burn-up, one point a day, at most a year back.
  json::Array burnup;
  const std::int64_t today =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() / 86400;
  auto clamp_days = [&](const std::map<std::int64_t, std::int64_t>& in) {
    std::map<std::int64_t, std::int64_t> out;
    // Days after today count as today and days before 1970 as day 0. Several days may fall
    // together, so their numbers are added.
    for (const auto& [d, n] : in) out[std::clamp<std::int64_t>(d, 0, today)] += n;
    return out;
  };
  const auto created = clamp_days(created_per_day), done_days = clamp_days(done_per_day);
  if (!created.empty() || !done_days.empty()) {
    // Created days have the first say on the start; work finished earlier than that is picked up
    // by the sums below.
    std::int64_t start = !created.empty() ? created.begin()->first : done_days.begin()->first;
    // Going back 365 days and including today gives at most 366 points.
    start = std::max(start, today - 365);
    std::int64_t total = 0, done = 0;
    for (const auto& [d, n] : created)
      if (d < start) total += n;
    for (const auto& [d, n] : done_days)
      if (d < start) done += n;
    // Both numbers are running totals, so a day on which nothing happened repeats the day before
    // and the series has no gaps.
    for (std::int64_t d = start; d <= today; ++d) {
      if (auto it = created.find(d); it != created.end()) total += it->second;
      if (auto it = done_days.find(d); it != done_days.end()) done += it->second;
      // The clamp above keeps d from being negative, so the cast to unsigned keeps its value.
      burnup.emplace_back(json::Object{{"date", time::rfc3339_from_unix_secs(static_cast<std::uint64_t>(d * 86400)).substr(0, 10)}, {"done", done}, {"total", total}});
    }
  }

  json::Array breadcrumb;
  for (const auto& a : project_tree::ancestors(metas, project_id))
    breadcrumb.emplace_back(json::Object{{"id", a.id}, {"title", a.title}});
  // Children: every descendant with its subtree's numbers.
  json::Array children;
  for (std::size_t i = 0; i < descendants.size(); ++i) {
    Summary sub;
    const int depth = descendants[i].depth;
    // Relies on each descendant being followed directly by its own subtree. With depths 1, 2, 1
    // the first child takes itself and the second entry, then stops at the third, whose depth is
    // not greater. Those without a digest add nothing.
    for (std::size_t j = i; j < descendants.size() && (j == i || descendants[j].depth > depth); ++j)
      if (auto it = summaries.find(descendants[j].meta.id); it != summaries.end()) sub.add(it->second);
    const project::Meta& m = descendants[i].meta;
    children.emplace_back(json::Object{
        {"id", m.id}, {"title", m.title},
        {"icon", icon_json(m)},
        {"depth", std::int64_t(depth)}, {"parentId", str_or_null(m.parent_id)},
        {"progress", json::Value(json::Object{{"done", sub.done}, {"total", sub.total}, {"pct", pct(sub.done, sub.total)}})},
        {"counts", counts_json(sub)}, {"ready", sub.ready},
        {"issues", json::Value(json::Object{{"open", sub.open_issues}})},
        {"lastActivity", str_or_null(sub.last_activity)}});
  }
  json::Array projects;
  for (const auto& id : in_scope) projects.emplace_back(id);
  // Sorting gives the same order on each call and brings equal texts together, which unique()
  // needs.
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  json::Array warning_list;
  for (auto& w : warnings) warning_list.emplace_back(std::move(w));
  auto kind_json = [&](int k) { return json::Value(json::Object{{"done", kind_done[k]}, {"total", kind_total[k]}}); };
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The test for this route compares the keys in this order, so a new or moved key has to be
  // changed there too. The arrays are moved in and are empty or unspecified afterwards.
  return json::Value(json::Object{
      {"project", json::Value(json::Object{{"id", me->id}, {"title", me->title},
                                           {"icon", icon_json(*me)},
                                           {"summary", str_or_null(me->summary)}, {"parentId", str_or_null(me->parent_id)}})},
      {"breadcrumb", json::Value(std::move(breadcrumb))},
      {"scope", scope == Scope::Self ? "self" : scope == Scope::Tree ? "tree" : "all"},
      {"projects", json::Value(std::move(projects))},
      {"children", json::Value(std::move(children))},
      {"progress", json::Value(json::Object{{"done", sum.done}, {"total", sum.total}, {"pct", pct(sum.done, sum.total)},
                                            {"byStatus", counts_json(sum)},
                                            {"byKind", json::Value(json::Object{{"epic", kind_json(0)}, {"story", kind_json(1)},
                                                                                {"task", kind_json(2)}})}})},
      {"milestones", json::Value(std::move(milestone_entries))},
      {"epics", json::Value(std::move(epics))},
      {"readyCount", ready_count},
      {"ready", json::Value(std::move(ready))},
      {"review", json::Value(std::move(review))},
      {"issues", json::Value(json::Object{{"open", issues_open}, {"resolved", issues_resolved}, {"recent", json::Value(std::move(issues_recent))}})},
      {"bugs", json::Value(json::Object{{"open", bugs[0] + bugs[1] + bugs[2] + bugs[3]},
                                        {"bySeverity", json::Value(json::Object{{"low", bugs[0]}, {"medium", bugs[1]},
                                                                                {"high", bugs[2]}, {"critical", bugs[3]}})}})},
      {"questions", json::Value(json::Object{{"open", questions_open}, {"recent", json::Value(std::move(questions))}})},
      {"decisions", json::Value(json::Object{{"total", decisions_total}, {"recent", json::Value(std::move(decisions_recent))}})},
      {"burnup", json::Value(std::move(burnup))},
      {"activity", json::Value(std::move(activity))},
      {"artifacts", json::Value(std::move(artifact_list))},
      {"warnings", json::Value(std::move(warning_list))},
      {"generatedAt", time::now_rfc3339()},
      {"ms", std::uint64_t(spent.count())},
  });
}

}  // namespace rez::overview
