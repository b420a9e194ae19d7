/*
 * Reports on syncing as JSON and carries out decisions about it. The reading side takes a copy of
 * the loop state, folds the statuses of (target, project) pairs into one line per target, and
 * derives the totals from those lines. The acting side runs on the caller's thread: it loads the
 * enabled targets from the machine database, then either runs a turn with each or works on the
 * project's git repository under its sync lock. A guard decision depends on its order: checkpoint,
 * lock, scan, change, and only then the blocked mark is cleared.
 */
#include "data_sync/settings/settings.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "service/bus/bus.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "data_sync/selection/selection.hpp"
#include "data_sync/sync_loop/sync_loop.hpp"
#include "store/handle/handle.hpp"
#include "sync/git/git.hpp"
#include "sync/guard/allow.hpp"
#include "sync/guard/rewrite.hpp"
#include "sync/guard/scan.hpp"
#include "sync/repo/identity.hpp"
#include "sync/runner/turn.hpp"
#include "sync/synclock/synclock.hpp"
#include "sync/targets/targets.hpp"

namespace rez::data_sync {

namespace fs = std::filesystem;
using sync::git::GitCall;

namespace {

const json::Value kNull(nullptr);

json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : kNull; }

json::Array texts(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.push_back(s);
  return a;
}

// One target's line of the overview.
struct TargetLine {
  // Stays "never" when no status of the target matches, and also when its only record is an
  // offline failure and the loop is no longer backing off.
  std::string state = "never";
  std::optional<std::string> last_ok, error, code;
  std::uint64_t waiting = 0;
};

// Folds the target's statuses, one per project, into a single line by keeping the newest success
// and the newest failure, then ranking them.
TargetLine target_line(const LoopView& v, const std::string& target) {
  TargetLine line;
  // Points into v.statuses, so it is good only as long as the view is.
  const SyncStatus* failure = nullptr;
  bool any_ok = false;
  for (const auto& s : v.statuses) {
    if (s.target != target) continue;
    if (s.state == "ok" || s.state == "unchanged") {
      any_ok = true;
      // Times are compared as text, which gives time order as long as the stamps share one format
      // and offset.
      if (!line.last_ok || s.at > *line.last_ok) line.last_ok = s.at;
    }
    if ((s.state == "auth" || s.state == "error" || s.state == "offline") && (!failure || s.at > failure->at))
      failure = &s;
  }
  // The order of these cases is the ranking: backing off beats a recorded failure, and a failure
  // beats a success whatever their times. With "error" for one project at 10:00 and "ok" for
  // another at 11:00 the target shows "error", so one failing project is not hidden by the others.
  const bool backing_off = std::find(v.backing_off.begin(), v.backing_off.end(), target) != v.backing_off.end();
  if (backing_off)
    line.state = "offline";
  else if (failure && failure->state != "offline")
    line.state = failure->state;
  else if (any_ok)
    line.state = "ok";
  // An offline failure from before the back-off ended leaves the state at "ok" or "never", and
  // then its message is held back too. While backing off, the newest failure of whatever kind
  // supplies the text.
  if (failure && (line.state == "offline" || line.state == "auth" || line.state == "error")) {
    line.error = failure->message;
    line.code = failure->code;
  }
  // Work recorded for a project that is not in the view's project list is not counted.
  for (const auto& [t, project] : v.local_work)
    if (t == target && std::find(v.projects.begin(), v.projects.end(), project) != v.projects.end()) ++line.waiting;
  return line;
}

// The sort has to come first, since std::unique drops only equal neighbours.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Runs one git command in the data repository for the scan: its standard
// output, or the failure.
struct RepoGit {
  // Borrowed, not owned: the GitCall must outlive each copy of this object.
  const GitCall* call;
  Result<std::string, sync::git::GitError> operator()(const std::vector<std::string>& args) const {
    auto out = sync::git::exec_checked(*call, args);
    if (!out) return std::unexpected(out.error());
    return std::move(out->stdout_bytes);
  }
};

bool ref_exists(const GitCall& repo, const std::string& ref) {
  // The suffix makes git resolve the name down to a commit, so a ref that is missing or leads to
  // something else counts as absent.
  return sync::git::exec_ok(repo, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
}

}  // namespace

// Gathers the live inputs here, so that overview_of depends on its arguments alone.
json::Value overview() { return overview_of(loop_view(), pending_projects(), time::now_rfc3339()); }

json::Value overview_of(const LoopView& v, const std::vector<std::string>& pending, const std::string& now) {
  json::Object o;
  o.push_back("now", now);
  json::Array targets;
  bool offline = false, error = false;
  std::optional<std::string> last_sync;
  // A set, so a project is counted once and the names come out sorted. With b pending and local
  // work (usb, a), (nas, a) and (usb, b), the total is 2, although the target lines say 2 for usb
  // and 1 for nas.
  std::set<std::string> waiting;
  for (const auto& p : pending) waiting.insert(p);
  for (const auto& t : v.targets) {
    const TargetLine line = target_line(v, t);
    // Both flags can be true at once, each raised by a different target.
    offline = offline || line.state == "offline";
    error = error || line.state == "auth" || line.state == "error";
    // The newest success over the targets counts even when its target is failing now.
    if (line.last_ok && (!last_sync || *line.last_ok > *last_sync)) last_sync = line.last_ok;
    json::Object e;
    e.push_back("id", t);
    e.push_back("state", line.state);
    e.push_back("lastOkAt", opt(line.last_ok));
    e.push_back("error", opt(line.error));
    e.push_back("class", opt(line.code));
    e.push_back("waiting", line.waiting);
    targets.push_back(json::Value(std::move(e)));
  }
  // Pending projects went in unfiltered; local work is added only for projects the view lists.
  for (const auto& [t, project] : v.local_work)
    if (std::find(v.projects.begin(), v.projects.end(), project) != v.projects.end()) waiting.insert(project);
  o.push_back("targets", json::Value(std::move(targets)));
  o.push_back("targetCount", static_cast<std::uint64_t>(v.targets.size()));
  o.push_back("syncing", !v.running.empty());
  json::Array running;
  for (const auto& r : v.running)
    running.push_back(json::Value(json::Object{{"target", r.target}, {"project", r.project}, {"why", r.why}}));
  o.push_back("running", json::Value(std::move(running)));
  o.push_back("waiting", json::Value(texts(std::vector<std::string>(waiting.begin(), waiting.end()))));
  o.push_back("waitingProjects", static_cast<std::uint64_t>(waiting.size()));
  o.push_back("offline", offline);
  o.push_back("error", error);
  std::vector<std::string> blocked;
  for (const auto& [project, hits] : v.blocked) blocked.push_back(project);
  o.push_back("blocked", json::Value(texts(sorted_unique(std::move(blocked)))));
  o.push_back("lastSyncAt", opt(last_sync));
  return json::Value(std::move(o));
}

// The view is a private copy, so it can be sorted and its hits moved out without touching the
// loop's state.
json::Value guard_json() {
  LoopView v = loop_view();
  std::sort(v.blocked.begin(), v.blocked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Array a;
  for (auto& [project, hits] : v.blocked)
    a.push_back(json::Value(json::Object{{"project", project}, {"hits", std::move(hits)}}));
  return json::Value(std::move(a));
}


// Refuses before the first turn if no target is enabled or the project is left out of the
// selection. After that, a failing target does not end the call: the next one still gets its turn.
Result<std::vector<SyncStatus>, std::string> sync_project_now(const std::string& project) {
  auto reg = store::open_cached(root());
  if (!reg) return std::unexpected(reg.error());
  std::vector<sync::targets::TargetConfig> on;
  for (auto& t : sync::targets::load_sync_targets(*(*reg)->machine_db))
    if (t.enabled) on.push_back(std::move(t));
  if (on.empty()) return std::unexpected(std::string("no target to sync with: add one in Settings → Sync"));
  if (!included(read_selection(*(*reg)->machine_db), project)) return std::unexpected(left_out_sentence(project));
  use_targets(on);
  std::vector<SyncStatus> out;
  for (const auto& t : on) {
    (void)sync_turn(t.id, project, "sync now", false);
    // The outcome is read back from the recorded status, not from the turn's return value. A pair
    // without a status is skipped, so the list can be shorter than the list of targets.
    if (auto s = pair_status(t.id, project)) out.push_back(std::move(*s));
  }
  return out;
}

// Scans the commits each enabled target lacks, keeps the findings asked for, and either records
// them as allowed or rewrites the local history. Each refusal up to the rewrite returns before the
// history is changed.
Result<json::Value, std::string> guard_action(const std::string& project, const std::string& action,
                                              const std::vector<std::string>& fingerprints) {
  if (!enabled()) return std::unexpected(std::string("sync is off"));
  const fs::path folder = root() / project;
  std::error_code ec;
  if (!fs::exists(folder / ".git", ec)) return std::unexpected(project + " is not a data repo yet");
  // The scan reads commits up to HEAD, so work not yet committed has to be committed first to be
  // seen.
  if (auto c = checkpoint(project, "guard"); !c) return std::unexpected(c.error());

  // The variant holds the lock itself, so it must stay in scope until the function returns.
  auto taken = sync::synclock::acquire(folder, std::chrono::seconds(10));
  if (std::holds_alternative<sync::synclock::Busy>(taken))
    return std::unexpected(std::string("this project is being synced right now: try again in a moment"));
  if (auto* f = std::get_if<sync::synclock::Failed>(&taken)) return std::unexpected(f->error);

  auto author = person_name();
  if (!author) return std::unexpected(author.error());
  GitCall repo(folder);
  // Set before any rewriting, because git records a committer in every commit it creates.
  repo.set_identity(sync::author_name(author->person, author->device), sync::author_email(author->device));

  auto reg = store::open_cached(root());
  if (!reg) return std::unexpected(reg.error());
  std::vector<sync::targets::TargetConfig> on;
  for (auto& t : sync::targets::load_sync_targets(*(*reg)->machine_db))
    if (t.enabled) on.push_back(std::move(t));

  // The refs of what the targets already have.
  std::vector<std::pair<std::string, std::string>> refs;  // (target name, tracking ref), existing ones
  // A target without a tracking ref gets no entry, so its scan excludes nothing. The name is kept
  // beside the ref for the refusal text below.
  for (const auto& t : on)
    if (const std::string ref = sync::runner::tracking_ref(t.id); ref_exists(repo, ref)) refs.emplace_back(t.name, ref);
  // Every finding of the commits some target lacks, each (fingerprint,
  // commit) once.
  const guard::AllowSet allowed = guard::load_allow(folder);
  // Captures by reference and runs a second time after a redaction, with the same targets, refs
  // and allow set.
  auto scan = [&]() -> Result<std::vector<guard::GuardHit>, std::string> {
    std::vector<guard::GuardHit> all;
    // Targets can lack the same commits: if usb lacks c2 and c3 and nas lacks c3, a finding in c3
    // turns up in both scans and is kept once.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& t : on) {
      std::vector<std::string> exclude;
      // Only the target's own ref is excluded. Excluding the others as well would hide commits
      // that this target still lacks.
      for (const auto& [name, ref] : refs)
        if (ref == sync::runner::tracking_ref(t.id)) exclude.push_back(ref);
      auto hits = guard::scan_unpushed(RepoGit{&repo}, exclude, "HEAD", allowed);
      if (!hits) return std::unexpected(hits.error().text());
      for (auto& h : *hits)
        if (seen.emplace(h.fingerprint, h.commit).second) all.push_back(std::move(h));
    }
    return all;
  };
  auto found = scan();
  if (!found) return std::unexpected(found.error());
  std::vector<guard::GuardHit> kept;
  // One fingerprint can occur in several commits, and each of those hits is kept.
  for (auto& h : *found)
    if (fingerprints.empty() || std::find(fingerprints.begin(), fingerprints.end(), h.fingerprint) != fingerprints.end())
      kept.push_back(std::move(h));
  if (kept.empty()) return std::unexpected(std::string("nothing to do: the guard has no such finding any more"));
  // Checked after the findings, so an unknown action with nothing to act on gets the "nothing to
  // do" answer instead.
  if (action != "redact" && action != "exclude" && action != "allow")
    return std::unexpected("unknown action " + action + ": redact, exclude or allow");

  // Allowing leaves the history alone, so it needs no such check. For the others, a commit missing
  // on one target may already be on another, and rewriting it would part the local history from
  // that copy.
  if (action != "allow") {
    std::vector<std::string> holders;
    for (const auto& [name, ref] : refs)
      for (const auto& h : kept)
        if (sync::git::exec_ok(repo, {"merge-base", "--is-ancestor", h.commit, ref})) {
          holders.push_back(name);
          // One hit is enough, so a target is named once however many of the findings it has.
          break;
        }
    if (!holders.empty()) {
      std::string names;
      for (std::size_t i = 0; i < holders.size(); ++i) names += (i ? " and " : "") + holders[i];
      return std::unexpected("part of this is already on " + names +
                             ": taking it out of the history here would not take it out there, and would break that "
                             "copy. Change the secret where it is used, and choose \"It is not a secret\" to let the "
                             "rest go");
    }
  }

  std::vector<std::string> exclude_refs;
  // The rewrite gets the refs of all targets together, unlike the scan; past the check above, none
  // of them contains a kept finding.
  for (const auto& [name, ref] : refs) exclude_refs.push_back(ref);
  std::vector<std::string> paths;
  for (const auto& h : kept)
    if (std::find(paths.begin(), paths.end(), h.path) == paths.end()) paths.push_back(h.path);
  std::vector<std::string> files;
  std::uint64_t rewritten = 0;
  if (action == "allow") {
    // Hits repeat a fingerprint once per commit; the set allows each one once.
    std::set<std::string> fps;
    for (const auto& h : kept) fps.insert(h.fingerprint);
    for (const auto& fp : fps)
      if (auto st = guard::allow(folder, fp); !st) return std::unexpected(st.error().message);
  } else {
    // No store write meets the rewrite half way.
    auto handle = store::projects::open_store(root(), project);
    if (!handle) return std::unexpected(handle.error());
    // The folder lock and the write suppression last to the end of this branch, so they cover the
    // second scan too.
    auto held = store::store_handle::lock_folder(**handle);
    if (!held) return std::unexpected(held.error());
    SuppressWrites quiet;
    // The redacted files go through the project's store, so its index and
    // readers see them; a file the store does not write (a name it would
    // never make) is replaced whole in place.
    guard::FileWriter through_store = [](const fs::path& file, std::string_view bytes) -> Status {
      // Anything but a success holding true falls through to the atomic write.
      if (auto w = store::projects::write_in_project(file, bytes); w && *w) return {};
      return paths::write_atomic(file, bytes);
    };
    // Leaving out works on whole paths, redacting on the single hits, and only redacting needs the
    // writer.
    auto n = action == "exclude" ? guard::leave_out(repo, exclude_refs, paths)
                                 : guard::redact_hits(repo, exclude_refs, kept, through_store);
    if (!n) return std::unexpected(n.error());
    rewritten = *n;
    files = paths;
    if (action == "redact") {
      std::set<std::string> asked;
      // Matched by fingerprint alone, because rewritten commits have new ids and the old
      // (fingerprint, commit) pairs would no longer match.
      for (const auto& h : kept) asked.insert(h.fingerprint);
      std::vector<std::string> still;
      if (auto again = scan())
        for (const auto& h : *again)
          if (asked.contains(h.fingerprint) && std::find(still.begin(), still.end(), h.path) == still.end())
            still.push_back(h.path);
      // Returning here skips clear_blocked, so the blocked mark is not lifted while a value asked
      // for is still found.
      if (!still.empty()) {
        std::string list;
        for (std::size_t i = 0; i < still.size(); ++i) list += (i ? ", " : "") + still[i];
        return std::unexpected("the secret is still in " + list +
                               ": REZ could not take it out (the file is not text it can rewrite). Leave the file out "
                               "of sync, or take the value out by hand");
      }
    }
  }

  // The state is brought up to date before the events go out, so a listener that reads it again on
  // the event finds the new one.
  clear_blocked(project);
  refresh_project(project);
  (void)bus::publish(project, "sync", std::nullopt, std::nullopt, {}, "sync");
  (void)bus::publish(std::nullopt, "sync", std::nullopt, std::nullopt, {}, "sync");
  json::Object answer;
  answer.push_back("project", project);
  answer.push_back("action", action);
  // Counts hits, not files: one value in one file over three commits gives 3 findings and one
  // path. For "allow" the file list is empty and the rewrite count 0.
  answer.push_back("findings", static_cast<std::uint64_t>(kept.size()));
  answer.push_back("files", json::Value(texts(files)));
  answer.push_back("commitsRewritten", rewritten);
  return json::Value(std::move(answer));
}

}  // namespace rez::data_sync
