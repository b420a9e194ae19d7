// A worker's first report through agent mail, on the task its seat was
// started on: the task moves for the outcome unless a seat above works on
// the same item, and the commits of the run go on it as evidence.
#include <algorithm>
#include <set>

#include "seats/mail_store/report_task.hpp"
#include "seats/seat_commits/seat_commits.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/task_link.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/task_list_change.hpp"
#include "v2/collections/collections.hpp"
#include "control/errors/errors.hpp"

namespace rez::seats {

namespace {

// Bounds the walk up the coordinators, so a very long chain ends with "no seat above".
constexpr int kMostCoordinatorSteps = 16;
constexpr std::string_view kLeftToAbove = "the seat above you on the same item";
constexpr std::string_view kNoRunTerminal =
    "the seat's terminal is not running, so which commits are this run's is not known: add them with "
    "rez_record_set evidenceAdd";
constexpr std::string_view kListedAlready = "the task lists the seat's commits already";

// The seat meta its terminal keeps, when the seat has a terminal the
// service still knows (live or ended).
std::optional<seat_record::SeatMeta> settle_meta_of(const SeatEntry& e) {
  // Nothing comes back both for a terminal the service no longer knows and for one that carries no
  // seat.
  auto info = pty::terminal_info(e.terminal_id);
  if (!info || !info->seat) return std::nullopt;
  return std::move(info->seat);
}

std::optional<SeatTask> settle_task_in(const seat_record::SeatMeta& meta) {
  if (!meta.task) return std::nullopt;
  return SeatTask{meta.task->project, meta.task->id};
}

std::optional<std::string> settle_coordinator_in(const seat_record::SeatMeta& meta) {
  if (!meta.coordinator || meta.coordinator->empty()) return std::nullopt;
  return meta.coordinator;
}

// What the seat was started on: none (no seat, or started on nothing), a
// project with no item, or an item.
struct SeatBinding {
  // Set whenever a binding exists. With an item it is the item's own project.
  std::optional<std::string> project;
  // Empty when the seat was started on a project alone.
  std::optional<SeatTask> item;
};
std::optional<SeatBinding> seat_item(std::string_view name) {
  // Looks among all entries, not just live ones, so a report still finds its item after the seat's
  // terminal has ended. The item in the terminal's meta wins over the entry's project.
  auto e = find_entry(name);
  if (!e) return std::nullopt;
  if (auto meta = settle_meta_of(*e))
    if (auto item = settle_task_in(*meta)) return SeatBinding{item->project, std::move(item)};
  if (e->project && !e->project->empty()) return SeatBinding{e->project, std::nullopt};
  return std::nullopt;
}

// The live seat meta of a name: none for no live seat.
std::optional<seat_record::SeatMeta> live_meta(std::string_view name) {
  auto e = find_live(name);
  if (!e) return std::nullopt;
  return settle_meta_of(*e);
}

}  // namespace

// Climbs from seat to coordinator through live seats. If w2 reports on item T, its coordinator w1
// has no item and w1's coordinator m works on T, the first step passes w1 and the second returns
// true at m. A seat in the chain that is not live ends the climb with false.
bool seat_above_on_item(std::string_view name, const SeatTask& item) {
  std::set<std::string, std::less<>> visited{std::string(name)};
  std::string current(name);
  for (int step = 0; step < kMostCoordinatorSteps; ++step) {
    auto meta = live_meta(current);
    if (!meta) return false;
    auto coordinator = settle_coordinator_in(*meta);
    // "lead" ends the chain. The visited set stops a loop: if a names b and b names a, the second
    // step finds a already visited.
    if (!coordinator || *coordinator == "lead" || visited.contains(*coordinator)) return false;
    visited.insert(*coordinator);
    auto above = live_meta(*coordinator);
    if (!above) return false;
    // An empty optional never equals an item, so a coordinator with no task is passed over and the
    // climb goes on.
    if (settle_task_in(*above) == item) return true;
    current = *coordinator;
  }
  return false;
}

// Three results: an error when the list could not be changed, an empty value when the task is not
// in the list, and otherwise the task's id, project and status.
Result<std::optional<json::Value>> move_on_report(const std::filesystem::path& root, const SeatTask& item,
                                                  std::string_view outcome) {
  // Every outcome other than "succeeded" counts as blocked.
  const std::string to = outcome == "succeeded" ? "done" : "blocked";
  std::optional<std::string> status;
  bool moved = false;
  auto done = tasks::change_raw(
      root, item.project,
      [&](tasks::TaskList& list) -> Result<bool, std::string> {
        auto it = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const auto& x) { return x.id == item.id; });
        if (it == list.tasks.end()) return false;
        // Set before the comparison below, so a task that is already done is still reported as
        // done, though nothing is changed or logged.
        status = to;
        if (it->status == to) return false;
        it->status = to;
        it->updated_at = collections::now_rfc3339_micros();
        moved = true;
        return true;
      },
      [&]() -> Result<void, std::string> {
        // Keeps the changelog free of entries for moves that did not happen.
        if (!moved) return {};
        json::Object args{{"collection", "tasks"}, {"id", item.id}, {"fields", json::Value(json::Array{json::Value("status")})}};
        (void)changelog::append(root, item.project, "record_patch", json::Value(std::move(args)));  // its failure is not the move's
        return {};
      });
  if (!done) return fail(done.error());
  if (!status) return std::optional<json::Value>();
  json::Object o{{"id", item.id}, {"project", item.project}, {"status", *status}};
  return std::optional<json::Value>(json::Value(std::move(o)));
}

std::optional<SeatEntry> run_terminal(std::string_view name) { return find_live(name); }

Result<json::Value> add_run_commits(const std::filesystem::path& root, const SeatTask& item, const SeatEntry& seat) {
  auto info = pty::terminal_info(seat.terminal_id);
  if (!info) return fail("the seat's terminal is gone");
  // The terminal's own folder comes first, and the entry's is used when that is empty.
  const std::string repo = info->cwd.empty() ? seat.cwd : info->cwd;
  // The start time limits the search to this run. It is raised to 0 first because a negative value
  // would turn into a huge unsigned one.
  auto found = seat_commits::commits_by_agent(repo, seat.name, static_cast<std::uint64_t>(std::max<std::int64_t>(info->started_at, 0)));
  if (!found) return fail("the commits could not be put on the task: " + found.error().message);
  json::Array added;
  // Carries the missing task out of the callback, which reports it as no change rather than as an
  // error.
  bool known = true;
  auto done = tasks::change_raw(
      root, item.project,
      [&](tasks::TaskList& list) -> Result<bool, std::string> {
        auto it = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const auto& x) { return x.id == item.id; });
        if (it == list.tasks.end()) {
          known = false;
          return false;
        }
        const std::string at = collections::now_rfc3339_micros();
        for (const auto& sha : *found) {
          // The check sees entries added earlier in this loop, so a hash found twice is added
          // once. With a listed and a, b found, just b is added.
          const bool listed = std::any_of(it->evidence.begin(), it->evidence.end(),
                                          [&](const auto& e) { return e.kind == "commit" && e.ref == sha; });
          if (listed) continue;
          it->evidence.push_back({"commit", sha, std::nullopt, at});
          added.push_back(sha);
        }
        // Nothing new leaves the task's update time alone.
        if (added.empty()) return false;
        it->updated_at = at;
        return true;
      },
      [&]() -> Result<void, std::string> {
        if (added.empty()) return {};
        json::Object args{{"collection", "tasks"}, {"id", item.id}, {"fields", json::Value(json::Array{json::Value("evidence")})}};
        (void)changelog::append(root, item.project, "record_patch", json::Value(std::move(args)));
        return {};
      });
  if (!done) return fail("the commits could not be put on the task: " + done.error());
  if (!known) return fail("no task '" + item.id + "' in project '" + item.project + "'");
  json::Object o;
  // Must be worked out before `added` is moved from on the next line. The note appears when
  // commits were found but all were listed; no commits at all gives a plain empty list.
  const bool none_new = added.empty() && !found->empty();
  o.push_back("added", json::Value(std::move(added)));
  if (none_new) o.push_back("note", std::string(kListedAlready));
  return json::Value(std::move(o));
}

// Settles status and commits separately, so trouble with one does not stop the other. A sender
// bound to neither an item nor a project gets null; any other gets an object with a "commits"
// member.
json::Value settle_report(const std::filesystem::path& root, std::string_view sender, std::string_view outcome) {
  const auto binding = seat_item(sender);
  if (!binding) return json::Value();
  json::Value task;
  if (binding->item) {
    const SeatTask& item = *binding->item;
    if (seat_above_on_item(sender, item)) {
      // The null status says that this report did not move the task.
      task = json::Value(json::Object{
          {"id", item.id}, {"project", item.project}, {"status", json::Value()}, {"leftTo", std::string(kLeftToAbove)}});
    } else if (auto moved = move_on_report(root, item, outcome); moved && *moved) {
      // Reached just when the task was found. After a failed move or a missing task the value
      // stays null, and the commits are still handled.
      task = std::move(**moved);
    }
  }
  // The run's commits, on the item when there is one.
  json::Value commits;
  // Commits need a live terminal, while the binding above does not. They also go on the item when
  // its status was left to a seat above.
  const auto live = run_terminal(sender);
  if (!live) {
    commits = json::Value(json::Object{{"added", json::Value(json::Array{})}, {"note", std::string(kNoRunTerminal)}});
  } else if (!binding->item) {
    commits = json::Value(json::Object{{"added", json::Value(json::Array{})}});
  } else if (auto got = add_run_commits(root, *binding->item, *live)) {
    commits = std::move(*got);
  } else {
    // The error sits inside "commits", so the status part of the answer survives.
    commits = json::Value(api::error_object(got.error().message));
  }
  // Turns a value still null into an empty object, which the append below needs.
  if (!task.is_object()) task = json::Value(json::Object{});
  task.as_object().push_back("commits", std::move(commits));
  return task;
}

// Registers the settling with agent mail, so it must run before reports arrive for them to be
// settled. The second argument the step receives is not used.
void install_report_step() {
  agent_mail::set_report_task_step(
      [](const std::filesystem::path& root, std::string_view, std::string_view sender, std::string_view outcome) {
        return settle_report(root, sender, outcome);
      });
}

}  // namespace rez::seats
