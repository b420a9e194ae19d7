/*
 * Makes projects from templates, and runs the features engine (`mg`) on new, existing or scratch
 * projects. A creation goes through `instantiate`: it checks the request, reserves the id in an
 * in-memory registry, obtains the template's files, saves the project with a `creating` stamp,
 * writes the code, and removes the stamp with its last save. While it works, `creation_step` and
 * `apply_progress` update the registry under one mutex, and `creation_status` turns the entry into
 * JSON. If the process dies midway, the stamp and marker files on disk let `sweep_half_made` tell
 * a half-made project from a finished one. Engine runs share `blocks_argv`, which checks and
 * builds the arguments, and `run_child`, whose error wording its callers test.
 */
#include "ui/templates/creation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/changelog/changelog.hpp"
#include "data_sync/bundles/project_bundle.hpp"
#include "project/project/create.hpp"
#include "project/collections/transactions.hpp"
#include "project/project_store/project.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/builder/platform.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/template_remote/template_remote.hpp"
#include "ui/brand_guide/guide.hpp"
#include "service/logs/logs.hpp"
#include "project/skills/skills.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "ui/templates/bind.hpp"
#include "ui/templates/detail.hpp"
#include "ui/templates/package_names.hpp"
#include "ui/templates/skills_install.hpp"
#include "ui/templates/tokens.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::templates {

namespace fs = std::filesystem;

// The record is a function-local static, as in the other `json_record` methods here: it is built
// once, on the first call, and the returned reference stays valid for the life of the process.
const json::Record<FeatureArg>& FeatureArg::json_record() {
  using R = FeatureArg;
  static const auto r = json::record<R>("FeatureArg", json::field("id", &R::id),
                                        json::field("provider", &R::provider).skip_if_empty(),
                                        json::field("options", &R::options).skip_if_empty());
  return r;
}

const json::Record<OptionAnswer>& OptionAnswer::json_record() {
  using R = OptionAnswer;
  static const auto r = json::record<R>("OptionAnswer", json::field("id", &R::id), json::field("enabled", &R::enabled));
  return r;
}

const json::Record<ChoiceAnswer>& ChoiceAnswer::json_record() {
  using R = ChoiceAnswer;
  static const auto r = json::record<R>("ChoiceAnswer", json::field("id", &R::id), json::field("value", &R::value));
  return r;
}

// What an absent field means is decided in `instantiate`: no `typeId` takes the template's own, no
// `cloud` counts as on, and no `folder` is passed to the code-folder lookup as an empty string.
// The JSON keys are part of the request's format, so renaming one breaks callers even when the C++
// field keeps its name.
const json::Record<InstantiateBody>& InstantiateBody::json_record() {
  using R = InstantiateBody;
  static const auto r = json::record<R>(
      "InstantiateBody", json::field("id", &R::id), json::field("title", &R::title),
      json::field("typeId", &R::type_id), json::field("enabledServices", &R::enabled_services).defaulted(),
      json::field("bindings", &R::bindings).defaulted(), json::field("auth", &R::auth),
      json::field("options", &R::options).defaulted(), json::field("cloud", &R::cloud),
      json::field("choices", &R::choices).defaulted(), json::field("features", &R::features).defaulted(),
      json::field("optionalSkills", &R::optional_skills).defaulted(), json::field("folder", &R::folder));
  return r;
}

// ---------------------------------------------------------------- registry
namespace {

using Clock = std::chrono::steady_clock;

// What is known of one creation while it runs. An entry lives in the registry's map and is read
// and changed under the registry's lock. Its times come from the steady clock, so a change of the
// wall clock doesn't disturb the elapsed seconds.
struct Running {
  // `started` is set once, by `creation_begin`; `step_started` moves when the step's name changes.
  Clock::time_point started, step_started;
  std::string step = std::string(kStepImporting);
  std::vector<std::string> features;
  // The features engine's check now running, and the last one that ended.
  std::optional<std::string> check;
  // Has a meaning just while `check` holds a value; `creation_status` uses 0 seconds otherwise.
  Clock::time_point check_started;
  // Whole seconds, cut down from the engine's milliseconds. It is 0 while "install" runs, and the
  // sentence for that step shows no limit.
  std::uint64_t timeout_secs = 0;
  // The check's place in the engine's list (`n` of `of`) and which try it is; from the second try
  // on, the sentence says that the check was asked again.
  std::uint32_t n = 0, of = 0, attempt = 1;
  std::optional<std::string> last_check;
  std::uint64_t last_secs = 0;
  // Steps ended so far, as `apply_progress` counts them. A change of step doesn't set it back; a
  // new creation starts at 0 because it gets a new entry.
  std::uint32_t finished = 0;
};

// "install" reads "installing the new packages on the copy" while it runs.
std::string running_label(std::string_view id, bool running) {
  // "install" is the one id with two wordings: the running one says where it happens, the ended
  // one has to read well before "took 12s". Other ids read the same in both cases.
  if (id == "install") return running ? "installing the new packages on the copy" : "installing the new packages";
  return check_label(id);
}

// The sentence of a phase, with its time so far.
std::string phase_text(const Running& r, std::uint64_t step_secs, std::uint64_t check_secs) {
  // The sentences are tried in turn and the first match wins. A step that matches none of the
  // names falls through to the features sentences at the end, which is how `kStepFeatures` gets
  // its text. With 75 seconds in the step, installing reads "installing the project's packages (1m
  // 15s)".
  const std::string secs = format_secs(step_secs);
  if (r.step == kStepForking) return "forking the template in Ruz Irazuzaru and cloning it (" + secs + ")";
  if (r.step == kStepImporting) return "making the project";
  if (r.step == kStepCopying) return "copying the template's code";
  if (r.step == kStepInstalling) return "installing the project's packages (" + secs + ")";
  if (r.step == kStepInstallingFeatures) return "installing the packages the features brought (" + secs + ")";
  if (r.step == kStepFinishing) return "writing the first commit";
  // Up to three features are named; four or more become a count, such as "4 features", to keep the
  // sentence short.
  std::string features =
      r.features.size() <= 3 ? joined(r.features) : std::to_string(r.features.size()) + " features";
  // "install" needs its own sentence because it has no place in the list and no limit: the general
  // one below would read "check 0 of 0" and "up to 0s each".
  if (r.check && *r.check == "install")
    return "adding " + features + ": installing the new packages on the copy (" + format_secs(check_secs) +
           " so far) — the change is checked on a copy of the project first";
  // For the second of five checks, 40 seconds in and with a limit of 600, the end reads "(check 2
  // of 5, 40s so far, up to 10m each)".
  if (r.check)
    return "adding " + features + ", checking the change on a copy: " + running_label(*r.check, true) + " (check " +
           std::to_string(r.n) + " of " + std::to_string(r.of) +
           (r.attempt >= 2 ? ", asked again after it ran out of time" : "") + ", " + format_secs(check_secs) +
           " so far, up to " + format_secs(r.timeout_secs) + " each)";
  // The gap between two checks: nothing runs now, so the last ended check is named with its own
  // time, while `secs` is the time of the whole features step.
  if (r.last_check)
    return "adding " + features + ", checking the change on a copy: " + running_label(*r.last_check, false) +
           " took " + format_secs(r.last_secs) + " (" + std::to_string(r.finished) +
           (r.finished == 1 ? " step" : " steps") + " finished so far, " + secs + " in all)";
  // Reached before the engine's first report, and for the whole run when the engine sends no
  // progress lines.
  return "adding " + features + ": planning the change, then checking it on a copy of the project";
}

// The creations running in this process, by project id. The lock covers the map and the entries in
// it, so a reference to an entry must not be used after the lock is released.
struct Registry {
  std::mutex lock;
  std::map<std::string, Running> running;
};

// A static inside the function is built at first use, so no other static's start-up order matters.
Registry& registry() {
  static Registry r;
  return r;
}

// Returns a reference that can be written through and has no lock; a test has to change the limits
// before it starts a creation.
CreationLimits& limits() {
  static CreationLimits l;
  return l;
}

// Ends the registry entry however the creation ends.
struct Registered {
  // A copy of its own, since the destructor needs the id at the very end. Build this only after
  // `creation_begin` returned true: a refused second request that held one would end the entry of
  // the creation still running.
  std::string id;
  ~Registered() { creation_end(id); }
};

}  // namespace

// Reserves the id. `emplace` leaves an existing entry alone and reports false, so the test and the
// insertion are one act under the lock, and two requests for the same id cannot both get true.
bool creation_begin(const std::string& id, std::vector<std::string> features) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  // One reading serves both clocks, so the total and the first step start at the same instant.
  auto now = Clock::now();
  return r.running.emplace(id, Running{now, now, std::string(kStepImporting), std::move(features)}).second;
}

// Shows at most two units and leaves out a second unit that is zero: 59 gives "59s", 120 gives
// "2m", 135 gives "2m 15s".
std::string format_secs(std::uint64_t s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) {
    std::string m = std::to_string(s / 60) + "m";
    return s % 60 == 0 ? m : m + " " + std::to_string(s % 60) + "s";
  }
  std::string h = std::to_string(s / 3600) + "h";
  // From an hour up the odd seconds are dropped: 3659 gives "1h" and 3660 gives "1h 1m".
  return s % 3600 < 60 ? h : h + " " + std::to_string((s % 3600) / 60) + "m";
}

// Moves a running creation to a step. An id without an entry is ignored, so a call for a creation
// that has ended changes nothing.
void creation_step(const std::string& id, std::string_view step) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  auto it = r.running.find(id);
  if (it == r.running.end()) return;
  // Naming the same step again keeps its clock running; only a different name restarts it. The
  // comparison has to come before the assignment below.
  if (it->second.step != step) it->second.step_started = Clock::now();
  it->second.step = std::string(step);
  // A running check belongs to the step that is being left. `last_check` and `finished` stay.
  it->second.check.reset();
}

// An id that isn't in the table is returned as it is, so a check the engine gains later still
// appears in the status under its own id.
std::string check_label(std::string_view id) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"lint", "formatting and linting the project"}, {"test", "running the project's tests"},
      {"typegen", "generating the Worker types"},     {"typecheck", "type-checking the project"},
      {"boundaries", "checking the folder boundaries"}, {"db-generate", "generating the migration"}};
  for (const auto& [k, label] : kLabels)
    if (k == id) return std::string(label);
  return std::string(id);
}

// One shape serves both kinds of report, the start of a step and its end, so most fields are
// optional and `apply_progress` chooses the fallbacks. The two time fields travel in milliseconds.
const json::Record<EngineProgress>& EngineProgress::json_record() {
  using R = EngineProgress;
  static const auto r = json::record<R>(
      "EngineProgress", json::field("step", &R::step), json::field("state", &R::state), json::field("id", &R::id),
      json::field("n", &R::n), json::field("of", &R::of), json::field("attempt", &R::attempt),
      json::field("timeoutMs", &R::timeout_ms), json::field("ok", &R::ok), json::field("durationMs", &R::duration_ms));
  return r;
}

// Reads a line such as `mg-progress {"step":"install","state":"start"}`. An empty result means
// "not a report", and then `run_child` keeps the line as ordinary error output. The trim matters
// because `run_child` passes lines with their newline still on.
std::optional<EngineProgress> parse_progress_line(std::string_view line) {
  static constexpr std::string_view kMarker = "mg-progress ";
  const std::string_view t = text::trim(line);
  if (t.size() < kMarker.size() || !t.starts_with(kMarker)) return std::nullopt;
  auto v = json::parse(t.substr(kMarker.size()));
  // Text after the marker that isn't JSON, or that doesn't fit the record, counts as no report as
  // well, so it stays in the error text instead of vanishing.
  if (!v) return std::nullopt;
  auto p = json::from_value<EngineProgress>(*v);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// Turns one report into the entry's state: "start" opens a check, and any other state closes the
// current one. The lock is needed because the status may be asked for from another thread while
// the creation reads the engine's output.
void apply_progress(const std::string& id, const EngineProgress& p) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  auto it = r.running.find(id);
  if (it == r.running.end()) return;
  Running& job = it->second;
  if (p.state == "start") {
    if (p.step == "install") {
      job.check = "install";
      // The fields of an earlier check are cleared here, so they can't show up beside "install".
      job.timeout_secs = 0;
      job.n = job.of = 0;
      job.attempt = 1;
    } else if (p.step == "check") {
      // Absent fields get neutral values: an empty id, place 0 of 0, first attempt.
      job.check = p.id.value_or("");
      // Integer division drops the rest: 600000 ms becomes 600 and 1500 ms becomes 1.
      job.timeout_secs = p.timeout_ms.value_or(0) / 1000;
      job.n = p.n.value_or(0);
      job.of = p.of.value_or(0);
      job.attempt = p.attempt.value_or(1);
    } else {
      // A start of an unknown kind leaves the entry untouched, including its check clock.
      return;
    }
    job.check_started = Clock::now();
    return;
  }
  // A check that fails on its first attempt isn't counted, because it may be asked again and would
  // then count twice. With `ok` false, attempt 1 (or none given) adds nothing and attempt 2 adds
  // one. An install, a success and a report without `ok` count at once.
  const bool counted = p.step == "install" || !p.ok || *p.ok || (p.attempt && *p.attempt > 1);
  if (counted) ++job.finished;
  // Set even when the end wasn't counted, so the sentence between checks names what has just run.
  job.last_check = p.step == "install" ? std::string("install") : p.id.value_or("");
  job.last_secs = p.duration_ms.value_or(0) / 1000;
  job.check.reset();
}

// Erasing an id that isn't there does nothing, so a second call for the same creation is harmless.
void creation_end(const std::string& id) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  r.running.erase(id);
}

// Knows this process only. `sweep_half_made` recognises a creation in another process by the
// process id in its stamp.
bool creation_running(const std::string& id) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  return r.running.contains(id);
}

// Builds the whole answer under the lock, so the step, the check and the times belong to one
// moment.
json::Value creation_status(const std::string& id) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  auto it = r.running.find(id);
  json::Object o;
  if (it == r.running.end()) {
    // The answer for no creation has the same keys as the one for a running creation, so a reader
    // needs no test for absent keys. `creating` is what decides; the step named here is a filler.
    o = json::Object{{"creating", false},           {"step", std::string(kStepForking)}, {"text", ""},
                     {"elapsedSecs", std::uint64_t{0}}, {"stepSecs", std::uint64_t{0}},    {"features", json::Array{}},
                     {"check", json::Value()}};
    return json::Value(std::move(o));
  }
  // One reading of the clock is used for all the durations, so the step's time can't come out
  // longer than the total.
  auto now = Clock::now();
  auto secs = [&](Clock::time_point t) {
    // The start times were taken earlier under the same lock and the steady clock doesn't run
    // backwards, so the difference isn't negative and the unsigned conversion holds.
    return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
  };
  const Running& job = it->second;
  json::Array features;
  for (const auto& f : job.features) features.emplace_back(f);
  // Stays a default value when no check runs, as in the answer for no creation.
  json::Value check;
  if (job.check)
    check = json::Value(json::Object{{"id", *job.check},
                                     {"label", running_label(*job.check, true)},
                                     {"n", std::uint64_t{job.n}},
                                     {"of", std::uint64_t{job.of}},
                                     {"attempt", std::uint64_t{job.attempt}},
                                     {"secs", secs(job.check_started)},
                                     {"timeoutSecs", job.timeout_secs}});
  o = json::Object{{"creating", true},
                   {"step", job.step},
                   {"text", phase_text(job, secs(job.step_started), job.check ? secs(job.check_started) : 0)},
                   {"elapsedSecs", secs(job.started)},
                   {"stepSecs", secs(job.step_started)},
                   {"features", std::move(features)},
                   {"check", std::move(check)}};
  return json::Value(std::move(o));
}

// For process 4242 the stamp ends in " pid:4242". `stamp_pid` looks for that exact separator, so
// change both together.
std::string creating_stamp() { return time::now_rfc3339() + " pid:" + std::to_string(::getpid()); }

// Reads the process id back out of a stamp. Nothing is returned when the stamp holds no usable
// number, and the sweep then treats its maker as not known to be alive.
std::optional<long> stamp_pid(std::string_view stamp) {
  std::string_view digits;
  // Searches from the end, so the last " pid:" counts; 5 is the length of that separator.
  if (std::size_t at = stamp.rfind(" pid:"); at != std::string_view::npos) {
    digits = text::trim(stamp.substr(at + 5));
    if (digits.starts_with('+')) digits.remove_prefix(1);
  } else {
    digits = stamp.substr(0, stamp.find('@'));  // the form "<pid>@<time>" of earlier versions
  }
  // At most ten digits reach the conversion, and ten digits fit a `long long`, so `stoll` can
  // neither overflow nor throw. Zero gets through; the sweep tests for a positive id itself.
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const long long n = std::stoll(std::string(digits));
  // The bound is the largest signed 32-bit value, 2147483647, so the number can be narrowed to a
  // process id later without changing.
  if (n > 0x7fffffffLL) return std::nullopt;
  return static_cast<long>(n);
}

void set_creation_limits_for_tests(CreationLimits l) { limits() = l; }

// ---------------------------------------------------------------- children
namespace {

// The result of a child that ended by itself. `code` is -1 when it didn't exit normally, for
// example when a signal ended it.
struct Ran {
  int code = -1;
  std::string out, err;
};

// A program with its arguments in `cwd`: its own process group, stdin from
// /dev/null, killed with its group at the limit. The child gets no machine
// token (the launcher never hands it on). With a sink, each line of its
// standard error goes to the sink as it comes, and the lines the sink took
// are left out of `err`.
Result<Ran, std::string> run_child(const std::string& program, const std::vector<std::string>& args,
                                   const fs::path& cwd, std::chrono::seconds limit,
                                   const std::function<bool(std::string_view)>& err_lines = {}) {
  // A name with a slash is taken as a path; a bare name is looked up on PATH.
  auto found = program.find('/') != std::string::npos
                   ? std::optional<std::string>(program)
                   : launch::resolve_program(program, env::raw("PATH").value_or(""));
  // The message has to begin with "spawning": `run_features` and `run_project_features` test for
  // that word to tell a program that can't be started from other failures.
  if (!found || ::access(found->c_str(), X_OK) != 0)
    return std::unexpected("spawning `" + program + "`: No such file or directory");
  launch::Command cmd(*found, args);
  cmd.cwd = cwd;
  cmd.in = launch::Stdio::Null;
  // By a common convention, tools that see CI set ask no questions and skip their interactive
  // output. It also changes pnpm's lockfile default, which `install_args` allows for.
  cmd.env.emplace_back("CI", "1");
  // Without a sink nobody needs the lines as they come, so the shared runner does the waiting and
  // collecting. With one, the code below reads the pipes itself.
  if (!err_lines) {
    launch::RunLimits l;
    l.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    auto out = launch::run(std::move(cmd), l);
    if (!out) return std::unexpected("spawning `" + program + "`: " + out.error());
    // The words "was stopped" are how callers recognise a run that reached its limit, so the three
    // places that build this message must agree.
    if (out->timed_out)
      return std::unexpected("`" + program + "` was stopped after " + std::to_string(limit.count()) + " s");
    return Ran{out->status.exited ? out->status.code : -1, std::move(out->out), std::move(out->err)};
  }
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) return std::unexpected("spawning `" + program + "`: " + spawned.error());
  Ran ran;
  std::string pending;
  // Hands the complete lines in `pending` to the sink and keeps an unfinished one for the next
  // read. With `all` set, the unfinished rest is handed over too. For "a\nb", the first call
  // passes "a\n" and leaves "b"; the last call passes "b".
  auto take_err = [&](bool all) {
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos || (all && !pending.empty());) {
      const std::size_t end = nl == std::string::npos ? pending.size() : nl + 1;
      // Copied out before the erase, since the sink gets a view of the text and `pending` changes
      // underneath.
      const std::string line = pending.substr(0, end);
      pending.erase(0, end);
      if (!err_lines(line)) ran.err += line;
    }
  };
  const int fds[2] = {spawned->child.stdout_fd(), spawned->child.stderr_fd()};
  bool open[2] = {fds[0] >= 0, fds[1] >= 0};
  // One deadline covers both reading the output and waiting for the exit, so a child that closes
  // its pipes early gains no extra time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  // Both pipes are watched together. Reading one to its end first could hang: a child blocks once
  // the other pipe's buffer is full.
  while (open[0] || open[1]) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Time is checked on each round, even when the child keeps writing. The child is waited for
    // after the kill, so it doesn't remain as a zombie.
    if (left.count() <= 0) {
      (void)launch::kill_tree(spawned->job);
      (void)spawned->child.wait();
      return std::unexpected("`" + program + "` was stopped after " + std::to_string(limit.count()) + " s");
    }
    pollfd p[2];
    nfds_t count = 0;
    // Maps a slot of the poll list back to its stream. Once standard output has closed, slot 0
    // holds standard error, so the slot number alone would put text in the wrong place.
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        p[count] = pollfd{fds[i], POLLIN, 0};
        which[count++] = i;
      }
    // Waits 200 ms at most, or less when the deadline is nearer, so the limit is noticed even if
    // the child stays silent.
    int ready = ::poll(p, count, static_cast<int>(std::min<std::int64_t>(left.count(), 200)));
    // An interrupted poll leaves `ready` at -1, the loop below is skipped, and the next round
    // polls again.
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < count && ready > 0; ++k) {
      // A hang-up is read like data, because output may still be waiting in the pipe after the
      // child closed it. The end shows as a read of 0 bytes.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p[k].fd, buf, sizeof buf);
      if (n <= 0) {
        open[which[k]] = false;
        continue;
      }
      if (which[k] == 0) ran.out.append(buf, static_cast<std::size_t>(n));
      else {
        pending.append(buf, static_cast<std::size_t>(n));
        take_err(false);
      }
    }
  }
  // The last line may have no newline; without this call it would reach neither the sink nor
  // `err`.
  take_err(true);
  // Both pipes are closed; the child still has until the deadline to end.
  for (;;) {
    auto status = spawned->child.try_wait();
    if (!status) return std::unexpected("`" + program + "`: " + status.error());
    // The child has ended, but programs it started may still run in its job; they are ended too
    // before the result is returned.
    if (*status) {
      (void)launch::kill_tree(spawned->job);
      ran.code = (*status)->exited ? (*status)->code : -1;
      return ran;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)launch::kill_tree(spawned->job);
      (void)spawned->child.wait();
      return std::unexpected("`" + program + "` was stopped after " + std::to_string(limit.count()) + " s");
    }
    // The exit is polled, so this pause bounds how late it is noticed: about 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string words_of(const std::vector<std::string>& args) { return joined(args, " "); }

// An answer of a features engine older than the --progress switch: a usage
// error that names it.
bool too_old_for_progress(std::string_view out) {
  // Reads the engine's JSON answer from standard output. A yes needs all of it together: exit kind
  // 1, the error code "usage", and a message that names the switch. Another usage error must not
  // pass, because `instantiate` answers a yes by running the engine again.
  auto v = json::parse(text::trim(out));
  if (!v || !v->is_object()) return false;
  const json::Value* kind = v->find("exitKind");
  // `exit` is consulted only when `exitKind` is absent; an `exitKind` that isn't an integer means
  // no.
  if (!kind) kind = v->find("exit");
  std::int64_t n = 0;
  if (!kind || !kind->is_integer() || !kind->get_i64(n) || n != 1) return false;
  const json::Value* error = v->find("error");
  const json::Value* code = error && error->is_object() ? error->find("code") : nullptr;
  const json::Value* message = error && error->is_object() ? error->find("message") : nullptr;
  return code && code->is_string() && code->as_string() == "usage" && message && message->is_string() &&
         message->as_string().find("--progress") != std::string::npos;
}

// git in a folder; "git <args> failed: <stderr>" when it fails.
Status git(const fs::path& folder, const std::vector<std::string>& args) {
  // Two failures are told apart: git could not be run or finished at all, and git ran but reported
  // failure, in which case its trimmed error text is passed on. The limit is ten minutes.
  auto r = git::run_for(folder, args, std::chrono::seconds(600));
  if (!r) return std::unexpected(Error{"git " + (args.empty() ? std::string() : args[0]) + ": " + r.error().message});
  if (!r->success)
    return std::unexpected(Error{"git " + words_of(args) + " failed: " + std::string(text::trim(r->err))});
  return {};
}

// The features engine's program: REZ_MG_BIN when set and not blank, else mg.
std::string mg_program() {
  // Read from the environment on every call, so a changed setting counts from the next call on.
  // Spaces around the value are cut off.
  if (auto v = env::text("REZ_MG_BIN"); v && !text::trim(*v).empty()) return std::string(text::trim(*v));
  return "mg";
}


// Nothing returned means the engine can be started. The test is the one `run_child` makes, done
// ahead so that a request can be refused before anything is written.
std::optional<std::string> mg_unavailable() {
  std::string program = mg_program();
  bool found = program.find('/') != std::string::npos
                   ? ::access(program.c_str(), X_OK) == 0
                   : launch::resolve_program(program, env::raw("PATH").value_or("")).has_value();
  if (found) return std::nullopt;
  return "the `mg` command line was not found or cannot be run (" + program +
         ": No such file or directory); it is a Node program, so Node 20 or newer must be on the PATH. Rez installs it "
         "with its tools under ~/.local/share/rez-zevireru/tools; REZ_MG_BIN names another program.";
}

// For pnpm, `--ignore-workspace` stops it from joining a workspace found in a folder above.
// `--no-frozen-lockfile` is needed because `run_child` sets CI, under which pnpm refuses a
// lockfile that doesn't match package.json.
std::vector<std::string> install_args(const std::string& pm) {
  if (pm == "pnpm") return {"install", "--ignore-workspace", "--no-frozen-lockfile"};
  return {"install"};
}

// A path that doesn't exist, isn't a folder or can't be listed gives false, the same as an empty
// folder.
bool dir_has_entries(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return false;
  fs::directory_iterator it(p, ec);
  return !ec && it != fs::directory_iterator();
}

// Compares the paths as text, without looking at the disk or resolving links. Against the base
// /w/p, /w/p/a/../b becomes "b" and is under it, while /w/q becomes "../q" and isn't. The base
// itself gives "." and counts as under.
bool under(const fs::path& path, const fs::path& base) {
  auto rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// The project's copy of the manifest, `.mossgate/template.json`.
Status write_template_record(const CatalogueEntry& e, const fs::path& code, const std::map<std::string, bool>& options,
                             const std::map<std::string, std::string>& choices) {
  // Starts from the template's own JSON instead of the parsed manifest, so keys this code doesn't
  // know survive into the project's copy.
  const std::string& id = e.manifest.id;
  auto text = read_text(e.files, "template.json");
  if (!text) return std::unexpected(Error{"template '" + id + "' has no template.json"});
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected(Error{"template '" + id + "' template.json: " + doc.error().text()});
  if (!doc->is_object()) return std::unexpected(Error{"template '" + id + "' template.json must be a JSON object"});
  json::Object o = doc->as_object();
  o.set("$comment", "Written by Rez when this project was created from the template " + id + " " + e.manifest.version +
                        ": that template's manifest as it was then (what the project is made of, in `stack` and "
                        "`kind`), with the options this project was created with. `mg blocks` reads it; the "
                        "project's own files are not described here.");
  // These values fill gaps only; what the template's file says already wins.
  if (!o.find("version")) o.set("version", e.manifest.version);
  if (!o.find("surfaces")) {
    json::Array s;
    for (const auto& x : e.manifest.surfaces) s.emplace_back(x);
    o.set("surfaces", std::move(s));
  }
  if (!o.find("kind")) o.set("kind", e.manifest.kind);
  if (auto* docs = o.find("docs"); docs && docs->is_array()) {
    json::Array kept;
    // The project's own copy names its documents by their place in the code.
    for (auto& d : docs->as_array()) {
      // Works on a copy because stripping the prefix changes the entry. A document without the
      // `repo` prefix lies outside what `copy_repo` copies, so its entry is dropped: its path
      // would lead nowhere in the project.
      json::Value copy = d;
      const json::Value* p = strip_repo_prefix(copy) ? copy.find("path") : nullptr;
      if (p && !p->as_string().empty()) kept.push_back(std::move(copy));
    }
    *docs = json::Value(std::move(kept));
  }
  // The answers are recorded as the new defaults: an option turned off gets `"default": false`.
  // Options without an answer in the map keep what they had.
  if (auto* list = o.find("options"); list && list->is_array())
    for (auto& opt : list->as_array())
      if (const auto* oid = opt.find("id"); opt.is_object() && oid && oid->is_string())
        if (auto it = options.find(oid->as_string()); it != options.end()) opt.as_object().set("default", it->second);
  // The map holds just the choices that were answered, so an unanswered choice keeps the
  // template's default.
  if (auto* list = o.find("choices"); list && list->is_array())
    for (auto& ch : list->as_array())
      if (const auto* cid = ch.find("id"); ch.is_object() && cid && cid->is_string())
        if (auto it = choices.find(cid->as_string()); it != choices.end()) ch.as_object().set("default", it->second);
  // The order in which known keys are written, so the records of different templates read alike. A
  // key that isn't listed isn't lost; it follows after these in its own order.
  static const std::string_view kOrder[] = {
      "$comment", "id",         "surfaces", "kind",   "label",    "summary",          "description", "version",
      "updatedAt", "tags",      "typeId",   "packageManager", "requires", "requiredServices", "bindings",  "setup",
      "dev",      "previewUrl", "layoutPreset", "theme", "tokens", "stack",           "skills",      "ai",
      "docs",     "options",    "knowledge", "zevireru", "i18n",  "integrity",        "source"};
  json::Object ordered;
  for (auto key : kOrder)
    if (const auto* v = o.find(key)) ordered.push_back(std::string(key), *v);
  for (const auto& [k, v] : o)
    if (std::find(std::begin(kOrder), std::end(kOrder), k) == std::end(kOrder)) ordered.push_back(k, v);
  fs::path dir = code / ".mossgate";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error{"create " + dir.string() + ": " + ec.message()});
  auto written = paths::write_atomic(dir / "template.json", json::write_pretty(json::Value(std::move(ordered))) + "\n");
  if (!written) return std::unexpected(Error{"write " + (dir / "template.json").string() + ": " + written.error().message});
  return {};
}

// Removes the project folder and what the creation made of the code folder.
void roll_back(const fs::path& root, const std::string& id, const fs::path& code, bool code_existed) {
  std::error_code ec;
  // `instantiate` refuses a code folder that has content, so whatever is in an existing one now
  // was put there by the creation. The folder itself was there before and is kept.
  if (code_existed) {
    for (fs::directory_iterator it(code, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code: with the shared one, a single entry that can't be removed would end
      // the loop and leave the rest behind.
      std::error_code rec;
      fs::remove_all(it->path(), rec);
    }
  } else {
    fs::remove_all(code, ec);
  }
  // Done in both cases. When the code went into the project's own folder, this covers it as well.
  fs::remove_all(root / id, ec);
}

// A file of the new code folder: created, never opened through a link nor
// over a file already there (the folder was empty when the copy began).
Status write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL also means that two template paths which end up as the same target fail on the second
  // one instead of one file silently replacing the other. O_CLOEXEC keeps the descriptor from
  // programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error{"write " + path.string() + ": " + std::strerror(errno)});
  std::size_t done = 0;
  // One `write` may take fewer bytes than offered, so the loop goes on from what was accepted; an
  // interrupted call is simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because `close` may change `errno` and the message would give the wrong
      // reason.
      int err = errno;
      ::close(fd);
      return std::unexpected(Error{"write " + path.string() + ": " + std::strerror(err)});
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at `close`, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return std::unexpected(Error{"write " + path.string() + ": " + std::strerror(errno)});
  return {};
}

}  // namespace

// Checks the answers against the manifest and returns the full set. The two halves differ:
// `options` ends up with each option of the template, answered or not, while `choices` holds only
// those that were answered.
Result<Answers> resolve_answers(const Manifest& m, const std::vector<OptionAnswer>& options,
                                const std::vector<ChoiceAnswer>& choices) {
  Answers out;
  std::vector<std::string> option_ids, choice_ids;
  for (const auto& o : m.options) {
    option_ids.push_back(o.id);
    // The defaults go in first; the answers then overwrite them, and an id not in this map is one
    // the template doesn't offer.
    out.options[o.id] = o.default_on;
  }
  for (const auto& c : m.choices) choice_ids.push_back(c.id);
  std::set<std::string> answered;
  for (const auto& [id, on] : options) {
    if (!out.options.contains(id))
      return std::unexpected(Error{"'" + id + "' is not an option on template '" + m.id + "'. Options: " +
                             (option_ids.empty() ? "none" : joined(option_ids))});
    // Options need a separate set to notice a second answer, since the map already holds every id
    // with its default. For choices the result map itself serves, as it starts empty.
    if (!answered.insert(id).second)
      return std::unexpected(Error{"options answers '" + id + "' twice — one answer per option"});
    out.options[id] = on;
  }
  for (const auto& [id, value] : choices) {
    auto c = std::find_if(m.choices.begin(), m.choices.end(), [&](const TemplateChoice& x) { return x.id == id; });
    if (c == m.choices.end())
      return std::unexpected(Error{"'" + id + "' is not a choice on template '" + m.id + "'. Choices: " +
                             (choice_ids.empty() ? "none" : joined(choice_ids))});
    if (out.choices.contains(id))
      return std::unexpected(Error{"choices answers '" + id + "' twice — one answer per choice"});
    auto v = std::find_if(c->values.begin(), c->values.end(), [&](const ChoiceValue& x) { return x.value == value; });
    if (v == c->values.end()) {
      std::vector<std::string> values;
      for (const auto& x : c->values) values.push_back(x.value);
      return std::unexpected(Error{"'" + value + "' is not a value of the choice '" + id + "'. Values: " + joined(values)});
    }
    // A value tied to a variant is refused even though the manifest lists it, and the message
    // names the default that applies when the choice is left out.
    if (v->variant)
      return std::unexpected(Error{"choice '" + id + "': '" + value + "' needs the staged variant '" + *v->variant +
                             "', which template '" + m.id + "' does not ship yet (50.15-T36). Leave the choice out for '" +
                             c->default_value + "'"});
    out.choices[id] = value;
  }
  return out;
}

Result<template_remote::ForkedRepo> fork_template(std::string_view template_id, std::string_view title,
                                                  const fs::path& staging) {
  // The folders the clone makes go again when the fork comes to nothing.
  std::error_code ec;
  // Filled before the clone, because afterwards the new folders can't be told from old ones. If /w
  // exists and the staging folder is /w/code/.shop.fork, the list is that folder and then /w/code.
  std::vector<fs::path> made;
  for (fs::path at = staging; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) made.push_back(at);
  auto forked = template_remote::fork_and_clone(builder::zevireru(), template_id, title, std::nullopt, staging);
  if (!forked) {
    fs::remove_all(staging, ec);
    // `fs::remove` fails on a folder with content, so a parent that something else has used in the
    // meantime stays.
    for (const auto& dir : made) fs::remove(dir, ec);  // innermost first; only while empty
  }
  return forked;
}

namespace {
// The clone a creation starts from, beside the code folder until its
// history moves in; gone when the creation ends. A fork the creation did
// not keep archives its platform project again.
struct ForkStage {
  // Empty until a fork is tried, and the destructor then has no folder to remove.
  fs::path folder;
  std::optional<template_remote::ForkedRepo> fork;
  // Becomes true after the project's last save. Each return before that point therefore archives a
  // fork that was made.
  bool kept = false;
  ForkStage() = default;
  // Copying is ruled out because two objects would remove the same folder and archive the same
  // platform project.
  ForkStage(const ForkStage&) = delete;
  ForkStage& operator=(const ForkStage&) = delete;
  // The folder goes in either case: when the fork is kept, its `.git` has already been moved into
  // the code folder, and the working files were copied from here.
  ~ForkStage() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
    if (fork && !kept) template_remote::archive_zevireru_project(builder::zevireru(), fork->zevireru_project_id);
  }
};
}  // namespace

namespace {
// Both hooks may be unset; each use takes the pointer and tests it before the call.
SignInHooks& sign_in_hooks() {
  static SignInHooks h;
  return h;
}
}  // namespace

void set_sign_in_hooks(SignInHooks hooks) { sign_in_hooks() = hooks; }

namespace {
// Atomic, so the source can be set while other threads ask for a service's state. Null means that
// no state is known.
std::atomic<ServiceStateSource> g_service_state{nullptr};
}  // namespace

void set_service_state_source(ServiceStateSource source) { g_service_state.store(source); }

std::optional<ServiceState> service_state(std::string_view id) {
  // Loaded once into a local, so the test and the call see the same pointer even if it is replaced
  // in between.
  const auto source = g_service_state.load();
  if (!source) return std::nullopt;
  return source(id);
}

// One sentence for each service the project needs but can't use yet. An optional service matters
// only when it was turned on, and modes other than "required" and "optional" are passed over.
std::vector<std::string> service_warnings(const Manifest& m, const std::vector<std::string>& enabled) {
  std::vector<std::string> out;
  for (const auto& r : m.required_services) {
    const bool optional = r.mode == "optional";
    if (optional && std::find(enabled.begin(), enabled.end(), r.id) == enabled.end()) continue;
    if (r.mode != "required" && !optional) continue;
    const auto state = service_state(r.id);
    // Installed but stopped is enough to stay silent. A state that isn't known falls through and
    // gives a warning.
    if (state && (state->running || state->installed)) continue;
    out.push_back(std::string("this template ") + (optional ? "supports" : "wants") + " the '" + r.id +
                  "' service — open Services (UI/UX) to install/start it");
  }
  return out;
}

json::Array with_service_status(const std::vector<ServiceRequirementSpec>& services,
                                const std::vector<std::string>& enabled) {
  json::Array out;
  for (const auto& r : services) {
    // A required service is on whether or not it was listed. `available` below is stricter than
    // the warnings: it asks for a running service, and an unknown state gives false.
    const bool on = r.mode == "required" || std::find(enabled.begin(), enabled.end(), r.id) != enabled.end();
    const auto state = service_state(r.id);
    out.push_back(json::Object{{"id", r.id}, {"mode", r.mode}, {"available", state && state->running}, {"enabled", on}});
  }
  return out;
}

// No result means the recipe can be used. Without a hook there is nobody to recognise a recipe, so
// any name is refused.
std::optional<std::string> check_recipe(const Manifest& m, std::string_view recipe) {
  if (const auto check = sign_in_hooks().check) return check(recipe, m);
  return "no such sign-in recipe: " + std::string(recipe);
}

// The line for a person to read, and also the list of known package managers: `instantiate`
// refuses to install with one that gets no line here. The arguments really used come from
// `install_args`.
std::optional<std::string> install_line(std::string_view pm) {
  if (pm == "npm" || pm == "bun" || pm == "yarn") return std::string(pm) + " install";
  if (pm == "pnpm") return std::string("pnpm install --ignore-workspace");
  return std::nullopt;
}

// Writes the files under the template's `repo` into the code folder and returns how many it wrote.
// It stops at the first failure and leaves the files written so far; removing them is the caller's
// job.
Result<std::size_t> copy_repo(const CatalogueEntry& e, const fs::path& code, std::string_view name,
                              std::string_view title, const std::map<std::string, bool>& options) {
  std::vector<std::string> excluded;
  for (const auto& o : e.manifest.options) {
    auto it = options.find(o.id);
    // An option without an answer counts with its default, so the function also works with a map
    // that doesn't hold every option.
    bool on = it == options.end() ? o.default_on : it->second;
    if (!on) excluded.insert(excluded.end(), o.exclude_paths.begin(), o.exclude_paths.end());
  }
  const std::string pkg = package_name(name);
  std::size_t written = 0;
  for (const auto& [path, bytes] : list_files(e.files, "repo")) {
    // Matches a whole file or a whole folder: "docs" leaves out "docs/a.md" but not "docs2/a.md",
    // thanks to the added slash.
    bool skip = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& x) {
      return path == x || path.starts_with(x + "/");
    });
    if (skip) continue;
    // The package token can stand in a path too. It is replaced before the two path checks, so
    // they judge the path that will really be written.
    std::string target = text::replace_all(path, kPkgToken, pkg);
    // Every path stays inside the code folder: no absolute path, no "..".
    if (check_env_path(target))
      return std::unexpected(Error{"template '" + e.manifest.id + "' holds the path '" + path +
                                   "', which would leave the code folder"});
    fs::path out = code / fs::path(target);
    if (!under(out, code))
      return std::unexpected(Error{"template '" + e.manifest.id + "' holds the path '" + path +
                                   "', which would leave the code folder"});
    std::string content = bytes;
    // Bytes that aren't valid UTF-8, such as an image, are copied unchanged; replacing text in
    // them could damage the file.
    if (text::valid_utf8(bytes)) {
      // Option blocks are settled before names go in, so a title that happens to look like a block
      // marker isn't taken for one.
      auto kept = apply_option_blocks(bytes, options);
      if (!kept) return std::unexpected(Error{"template '" + e.manifest.id + "' " + path + ": " + kept.error().message});
      content = text::replace_all(*kept, kNameToken, name);
      content = text::replace_all(content, kPkgToken, pkg);
      // The title goes in last, so a token spelled inside the title itself is left as the person
      // typed it.
      content = text::replace_all(content, kTitleToken, title_for_path(target, title));
    }
    std::error_code ec;
    // The error isn't read here: if the folder couldn't be made, opening the file fails and gives
    // the reason.
    fs::create_directories(out.parent_path(), ec);
    if (auto w = write_new_file(out, content); !w) return std::unexpected(w.error());
    ++written;
  }
  return written;
}

namespace {

// `.gitignore` of the folder as text: a missing file reads as empty.
Result<std::string> read_gitignore(const fs::path& folder) {
  const fs::path path = folder / ".gitignore";
  std::error_code ec;
  // `symlink_status` looks at the link itself, so a link that leads nowhere counts as present and
  // goes on to the read, which refuses links, instead of passing for an empty file.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::string();
  // The limit is 4 MiB (1 << 22).
  auto read = filesys::read_regular(path, 1 << 22, /*no_links=*/true);
  if (!read.bytes) return fail("read " + path.string() + ": " + std::strerror(read.error));
  return std::move(*read.bytes);
}

// Whether a line of the text, trimmed, is one of the patterns.
bool ignores(std::string_view text, std::initializer_list<std::string_view> patterns) {
  for (std::size_t at = 0; at <= text.size();) {
    // Without a further newline `find` returns the largest value, and `min` turns that into the
    // end of the text. For "a\nb" the positions are 0 and 2, and the next one, 4, ends the loop.
    std::size_t nl = std::min(text.find('\n', at), text.size());
    // The whole trimmed line must equal a pattern. A comment that mentions it, or a longer path
    // such as node_modules/x, doesn't count.
    const std::string_view line = text::trim(text.substr(at, nl - at));
    if (std::find(patterns.begin(), patterns.end(), line) != patterns.end()) return true;
    at = nl + 1;
  }
  return false;
}

Status append_gitignore(const fs::path& folder, std::string text, std::string_view block) {
  // Without this newline the block would join the last line: "dist" would become
  // "distnode_modules/", and both rules would be lost.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text.append(block);
  const fs::path path = folder / ".gitignore";
  if (auto w = paths::write_atomic(path, text); !w) return fail("write " + path.string() + ": " + w.error().message);
  return {};
}

}  // namespace

// Has to run before `git add -A`, or the installed packages would go into the first commit.
Status ignore_node_modules(const fs::path& folder) {
  std::error_code ec;
  // With no node_modules there is nothing to ignore, and no .gitignore is created either.
  if (!fs::exists(fs::symlink_status(folder / "node_modules", ec))) return {};
  auto text = read_gitignore(folder);
  if (!text) return std::unexpected(text.error());
  // The usual spellings of the same rule, so a template that already has one of them doesn't get a
  // second.
  if (ignores(*text, {"node_modules", "node_modules/", "/node_modules", "/node_modules/", "**/node_modules",
                      "**/node_modules/"}))
    return {};
  return append_gitignore(folder, std::move(*text), "node_modules/\n");
}

// Adds the rule whether or not the folder exists yet, so a cache built later is ignored from the
// start.
Status ignore_razud_cache(const fs::path& folder) {
  auto text = read_gitignore(folder);
  if (!text) return std::unexpected(text.error());
  if (ignores(*text, {"razud", "razud/", "/razud", "/razud/"})) return {};
  static constexpr std::string_view kBlock =
      "\n# razud's local graph cache — regenerable, not committed (run `razud build`).\n/razud/\n";
  // The block starts with a blank line to stand apart from earlier rules; in an empty file that
  // first character is cut off.
  return append_gitignore(folder, *text, text->empty() ? kBlock.substr(1) : kBlock);
}

Result<json::Value, TemplateError> instantiate(const fs::path& root, std::string_view template_id,
                                               const InstantiateBody& body) {
  // The first of three ways to fail; which one fits depends on what has been written. `fail` is
  // for the time before the project is saved, `half` for a stamped project that the sweep will
  // clear, and `rolled` for the code phase, where the folders are removed first. A step moved to
  // another phase needs the matching one.
  auto fail = [](std::string s) { return std::unexpected(TemplateError::of(std::move(s))); };
  // Phase A: checks, nothing written.
  auto found = find_offered(root, template_id);
  if (!found) return std::unexpected(found.error());
  CatalogueEntry e = std::move(*found);
  // Use this trimmed id from here on, not `body.id`: the folders, the registry and the messages
  // must agree on one spelling.
  const std::string id(text::trim(body.id));
  const std::string title(text::trim(body.title));
  if (auto ok = project::validate_id(id); !ok) return fail(ok.error().message);
  if (auto s = check_id_chars(id)) return fail(*s);
  {
    // The id checked against what the template names after it, with the
    // answers when they stand (they are refused below when they do not).
    auto early = resolve_answers(e.manifest, body.options, body.choices);
    // Stands in when the answers can't be resolved, so the id can still be checked. A bad answer
    // is then reported after the id problems.
    std::map<std::string, bool> defaults;
    for (const auto& o : e.manifest.options) defaults[o.id] = o.default_on;
    if (auto s = check_id_for_template(e, id, early ? early->options : defaults)) return fail(*s);
  }
  if (body.auth)
    if (auto s = check_recipe(e.manifest, *body.auth)) return fail(*s);
  if (title.empty()) return fail("a title is required");
  std::vector<std::string> feature_ids;
  for (const auto& f : body.features) feature_ids.push_back(f.id);
  // Reserved before the disk is looked at. Otherwise two requests for one id could both find no
  // project there and both go on.
  if (!creation_begin(id, feature_ids))
    return fail("project '" + id + "' is still being made — wait for it to finish, or pick another id");
  // From this line on, every return frees the id again.
  Registered registered{id};
  if (!body.features.empty())
    if (auto why = mg_unavailable()) return fail("features were asked for, and " + *why);
  // All programs that aren't found are gathered first, so the person learns of them in one
  // message.
  std::vector<std::string> missing;
  for (const auto& bin : e.manifest.requires_)
    if (!on_path(bin)) missing.push_back(bin);
  if (!missing.empty()) return fail("template '" + e.manifest.id + "' needs " + joined(missing) + " on PATH");
  auto exists = project::exists(root, id);
  if (!exists) return fail(exists.error().message);
  if (*exists) {
    // A half-made project on disk gets the "still being made" answer even when this process has no
    // entry for it, for instance because another process is making it.
    auto meta = project::get_meta(root, id);
    if (meta && creation_pending(root, *meta))
      return fail("project '" + id + "' is still being made — wait for it to finish, or pick another id");
    return fail("project '" + id + "' already exists");
  }
  // The code goes into <folder>/<id> for a folder asked for, else for the
  // workspace's code folder, else into <projects root>/<id>/<id>.
  auto base = code_folder::resolve(root, nullptr, body.folder.value_or(""));
  if (!base) return fail(base.error().message);
  // True when the code goes to a folder that was asked for or set for the workspace. That code
  // isn't removed with the project folder, so it is recorded and cleaned up separately.
  const bool chosen = base->has_value();
  // For the id "shop" and the base /w this is /w/shop; without a base it is shop/shop under the
  // projects root.
  fs::path code = chosen ? **base / id : root / id / id;
  // `roll_back` relies on this refusal: it empties an existing code folder on failure, which would
  // destroy a person's files if content were allowed here.
  if (dir_has_entries(code))
    return fail(code.string() + " already has content — delete it to start from the template again");
  std::error_code ec;
  bool code_existed = chosen && fs::is_directory(code, ec);
  // The features engine's call, checked before anything is written.
  std::optional<BlocksRun> engine_call;
  if (!body.features.empty()) {
    BlocksArgs call;
    call.subcommand = "add";
    call.features = body.features;
    auto built = blocks_argv(call, code, /*progress=*/true);
    if (!built) return fail(built.error().message);
    engine_call = std::move(*built);
  }
  // Resolved against the manifest the person saw. The template's files may be exchanged below, so
  // the answers are checked once more before the copy.
  auto answers = resolve_answers(e.manifest, body.options, body.choices);
  if (!answers) return fail(answers.error().message);
  // The optional services and skills turned on, and the backends bound,
  // each one the template offers.
  std::vector<std::string> optional_services, optional_skills;
  for (const auto& r : e.manifest.required_services)
    if (r.mode == "optional") optional_services.push_back(r.id);
  for (const auto& s : e.manifest.skill_entries)
    if (s.optional) optional_skills.push_back(s.slug);
  for (const auto& sid : body.enabled_services)
    if (std::find(optional_services.begin(), optional_services.end(), sid) == optional_services.end())
      return fail("'" + sid + "' is not an optional service on template '" + e.manifest.id + "'. Optional: " +
                  (optional_services.empty() ? "none" : joined(optional_services)));
  for (const auto& sk : body.optional_skills)
    if (std::find(optional_skills.begin(), optional_skills.end(), sk) == optional_skills.end())
      return fail("'" + sk + "' is not an optional skill of template '" + e.manifest.id + "'. Optional: " +
                  (optional_skills.empty() ? "none" : joined(optional_skills)));
  // A copy, because the request is constant. Answers without a mode get the template's default
  // where it has one, and this must come before the binding checks below, which look at the
  // completed answers.
  std::vector<BindingAnswer> binding_answers = body.bindings;
  for (auto& a : binding_answers)
    if (!a.mode)
      for (const auto& spec : e.manifest.bindings)
        if (spec.id == a.id && spec.default_mode) a.mode = spec.default_mode;
  std::vector<std::string> binding_ids;
  for (const auto& spec : e.manifest.bindings) binding_ids.push_back(spec.id);
  for (const auto& a : binding_answers)
    if (std::find(binding_ids.begin(), binding_ids.end(), a.id) == binding_ids.end())
      return fail("'" + a.id + "' is not a binding on this template. Bindings: " +
                  (binding_ids.empty() ? "none" : joined(binding_ids)));
  if (auto s = check_binding_answers(e.manifest.bindings, binding_answers)) return fail(*s);
  if (auto s = check_local_bindings_ready(e.manifest.bindings, binding_answers)) return fail(*s);
  const std::string type_id = body.type_id.value_or(e.manifest.type_id);

  // Phase B: a template that lives in Ruz Irazuzaru is forked when the
  // person keeps the cloud on, and the project starts from the clone: its
  // template and its history. Without a fork the copy this build holds is
  // the one used.
  json::Array warnings;
  // Declared after `registered`, so it is destroyed first: the clone's folder is gone before the
  // id is free for another creation, which would use the same folder name.
  ForkStage stage;
  if (summary_of(e).source == "git-artifacts") {
    const std::string t = e.manifest.id;
    std::string no_copy = "template '" + t + "' lives in Ruz Irazuzaru and this build holds no copy of it";
    if (body.cloud.value_or(true)) {
      creation_step(id, kStepForking);
      // A sibling of the code folder, such as /w/.shop.fork for /w/shop. Sharing the parent
      // normally keeps both on one file system, which the later rename of `.git` needs.
      stage.folder = code.parent_path() / ("." + id + ".fork");
      auto fork = fork_template(t, title, stage.folder);
      // Holds an error until a usable clone is found; after a successful fork the empty error is
      // replaced a few lines on.
      Result<CatalogueEntry> cloned = std::unexpected(fork ? Error{} : fork.error());
      if (fork) {
        // Recorded before the clone is examined, so a fork whose content turns out unusable is
        // archived as well.
        stage.fork = *fork;
        cloned = folder_entry(stage.folder);
        // A clone that holds another template is turned down, since the id and the answers were
        // checked against this one.
        if (cloned && cloned->manifest.id != t)
          cloned = std::unexpected(Error{"tpl-" + t + " holds the template '" + cloned->manifest.id + "'"});
      }
      if (cloned) {
        // Carried over from the listed entry, because the entry read from the clone's folder
        // replaces it as a whole.
        cloned->builder = e.builder;
        e = std::move(*cloned);
      } else {
        // A failed fork doesn't have to end the creation: the bundled copy is used and a warning
        // says so. Only when there is no copy either does the request fail, with the fork's
        // reason.
        auto copy = find_template(root, t);
        if (!copy || copy->files.place.kind == Place::Kind::None) return fail(no_copy + ": " + cloned.error().message);
        warnings.emplace_back("started from the copy of '" + t + "' bundled in this build, not from a fork of tpl-" +
                              t + ": " + cloned.error().message);
        e = std::move(*copy);
      }
    } else {
      auto copy = find_template(root, t);
      if (!copy || copy->files.place.kind == Place::Kind::None)
        return fail(no_copy + ": keep Store in mossgate cloud on to start from it");
      e = std::move(*copy);
    }
  }
  // A fork may have been made and then not used, so its existence alone isn't enough. This flag
  // decides whether the history moves in, the platform project is recorded and the fork is kept.
  const bool from_fork = stage.fork && e.files.place.kind == Place::Kind::Folder && e.files.place.folder == stage.folder;

  // Phase C: the project's data. A failure from here on leaves the project
  // with its `creating` stamp, which the start-up sweep clears.
  creation_step(id, kStepImporting);
  // The project data the template's bundle.json carries (a version 3
  // bundle reads as 4): the document's technology, AI skills, branding and
  // collections go into the new project.
  std::optional<project_bundle::Bundle> bundle;
  // A template without this file is fine. The bundle is read in full before the project is made,
  // so a faulty one leaves no project behind.
  if (read_text(e.files, "bundle.json")) {
    auto b = read_bundle(e, id, title);
    if (!b) return std::unexpected(b.error());
    auto typed = json::from_value<project_bundle::Bundle>(*b);
    if (!typed) return fail("template '" + e.manifest.id + "' bundle.json: " + typed.error().text());
    if (typed->version > 4)
      return fail("bundle version " + std::to_string(typed->version) + " is newer than this app understands (4)");
    if (typed->version == 3) typed->version = 4;
    bundle = std::move(*typed);
  }
  auto made = project::create(root, id, title, type_id);
  if (!made) return fail(made.error().message);
  auto half = [&](std::string s) {
    return fail(s + " — the half-made project '" + id +
                "' keeps its creating stamp and is cleared when the service starts next");
  };
  project::Project p = std::move(*made);
  // Only the content is taken over. The id, the title and the type stay those of the new project.
  if (bundle) {
    const project::Project& from = bundle->project;
    p.technology = from.technology;
    p.technology_next = from.technology_next;
    if (from.branding) p.branding = from.branding;
    // The project's own skills keep their place, and those of the template are added behind them
    // without repeats.
    for (const auto& skill : from.ai.skills)
      if (std::find(p.ai.skills.begin(), p.ai.skills.end(), skill) == p.ai.skills.end()) p.ai.skills.push_back(skill);
    p.collections = from.collections;
    p.parts = from.parts;
    p.steps = from.steps;
  }
  p.meta.creating = creating_stamp();
  // The template record goes on with the last save: until then the project
  // counts as half-made.
  project::TemplateRef ref;
  ref.id = e.manifest.id;
  ref.version = e.manifest.version;
  ref.source = summary_of(e).source;
  if (e.manifest.preview_url) p.meta.preview_url = e.manifest.preview_url;
  // Recorded already in this first save when the code goes elsewhere; the other case gets its path
  // with the last save.
  if (chosen) p.meta.repo = code.string();
  if (auto saved = project::save(root, p); !saved) {
    // The stamp never reached the disk, so the sweep would not know the
    // project for a half-made one: it goes now (no code was written yet).
    fs::remove_all(root / id, ec);
    return fail(saved.error().message + " — the half-made project '" + id + "' was removed; nothing was kept");
  }
  // The bundle's records, each collection as the template holds it (ids
  // kept, so the project can tell what came from its template).
  if (bundle)
    for (const auto& [collection, held] : bundle->records)
      if (!held.records.empty())
        if (auto put = records::replace_records(root, id, collection, held.records); !put)
          return half("template '" + e.manifest.id + "' bundle.json: records of '" + collection +
                      "': " + put.error().text);
  // Tells the sweep where the code was going, so it can name the folder after a crash. It serves
  // only that message, so a failed write doesn't stop the creation. Code inside the project folder
  // needs no note.
  if (chosen) (void)paths::write_atomic(root / id / ".rez-creating-code", code.string());

  // Phase D: the code. A failure here rolls the project back.
  auto rolled = [&](std::string s) {
    roll_back(root, id, code, code_existed);
    // A reason that already says nothing was kept says it once.
    constexpr std::string_view kept = "; nothing was kept";
    // The message added below ends the same way, so the reason's own ending is cut off first.
    if (s.ends_with(kept)) s.resize(s.size() - kept.size());
    return fail(s + " — the half-made project '" + id + "' was rolled back; nothing was kept");
  };
  for (auto& w : service_warnings(e.manifest, body.enabled_services)) warnings.emplace_back(std::move(w));
  creation_step(id, kStepCopying);
  fs::create_directories(code, ec);
  if (ec) return rolled("create " + code.string() + ": " + ec.message());
  // The files may now come from a fork or from the bundled copy, whose manifest can differ from
  // the listed one. An answer that no longer fits is noticed here, before a file is copied.
  if (auto again = resolve_answers(e.manifest, body.options, body.choices); !again)
    return rolled("the template is not the one the list showed (it changed in Ruz Irazuzaru, or the copy in this build "
                  "differs): " + again.error().message);
  auto copied = copy_repo(e, code, id, title, answers->options);
  if (!copied) return rolled(copied.error().message);
  // Written after the copy: `copy_repo` creates each file afresh and would fail if the template
  // had a file at the place of this record.
  if (auto w = write_template_record(e, code, answers->options, answers->choices); !w) return rolled(w.error().message);
  // The hook is called without a chosen recipe too; it gets the optional value and the manifest
  // and decides itself. A text it returns is a failure.
  if (const auto apply = sign_in_hooks().apply)
    if (auto bad = apply(code, e.manifest, body.auth)) return rolled(*bad);
  std::optional<json::Value> outcome;
  if (!body.features.empty()) {
    const std::optional<std::string>& pm = e.manifest.package_manager;
    // Used twice: before the engine runs, where a failure rolls the project back, and after it,
    // where a failure is only a warning. `purpose` says what the failure means for the person.
    auto install = [&](std::string_view phase, std::string_view purpose) -> Status {
      // A template without a package manager has nothing to install, and that counts as success.
      if (!pm) return {};
      if (!install_line(*pm)) return std::unexpected(Error{"no install line for the package manager '" + *pm + "'"});
      auto args = install_args(*pm);
      creation_step(id, phase);
      auto r = run_child(*pm, args, code, limits().child);
      if (!r && r.error().find("was stopped") != std::string::npos) {
        // Whole minutes are written out, so 1800 seconds read "30 minutes", while 90 seconds read
        // "1m 30s".
        const auto secs = static_cast<std::uint64_t>(limits().child.count());
        return std::unexpected(Error{"`" + *pm + " " + words_of(args) + "` failed, " + std::string(purpose) +
                                     ": it did not finish in " +
                                     (secs % 60 == 0 ? std::to_string(secs / 60) + " minutes" : format_secs(secs))});
      }
      if (!r) return std::unexpected(Error{r.error()});
      if (r->code != 0) {
        // The end of the error output is shown, or of the standard output when the tool wrote no
        // errors.
        std::string tail = output_tail(text::trim(r->err).empty() ? r->out : r->err);
        return std::unexpected(Error{"`" + *pm + " " + words_of(args) + "` failed, " + std::string(purpose) + ": " + tail});
      }
      return {};
    };
    if (auto i = install(kStepInstalling, "so the features could not be checked"); !i)
      return rolled("features: " + i.error().message);
    creation_step(id, kStepFeatures);
    // Each progress line of the engine moves the creation's status on.
    auto progress = [&id](std::string_view line) {
      // Returning true takes the line out of the collected error text, so a later failure message
      // isn't filled with progress lines.
      auto report = parse_progress_line(line);
      if (report) apply_progress(id, *report);
      return report.has_value();
    };
    auto r = run_child(mg_program(), engine_call->args, code, limits().child, progress);
    // An engine that doesn't know the switch refuses the call at once with a usage error. The
    // switch is taken out of the arguments and the call is made one more time; the status then
    // shows the features step without single checks.
    if (r && too_old_for_progress(r->out)) {
      std::vector<std::string>& args = engine_call->args;
      args.erase(std::remove(args.begin(), args.end(), "--progress"), args.end());
      logs::warn("blocks", "`" + mg_program() + " " + words_of(args) +
                               "` does not know --progress (a mg older than this app): the call is made again without it");
      r = run_child(mg_program(), args, code, limits().child, progress);
    }
    if (!r) {
      if (r.error().find("was stopped") != std::string::npos)
        return rolled("features: the features engine ran out of time (it checks the change on a copy of the project, "
                      "which can take a while); nothing was kept");
      return rolled("features: " + r.error());
    }
    // The answer itself decides, not the exit code: standard output must be JSON and its `ok` must
    // be true. An absent `ok` counts as a refusal.
    auto parsed = json::parse(text::trim(r->out));
    if (!parsed)
      return rolled("features: the features engine (`mg`) did not answer: " +
                    output_tail(text::trim(r->err).empty() ? r->out : r->err));
    const json::Value* ok = parsed->is_object() ? parsed->find("ok") : nullptr;
    if (!ok || !ok->is_bool() || !ok->as_bool()) {
      const json::Value* exit = parsed->is_object() ? parsed->find("exit") : nullptr;
      return rolled("features: the features engine refused them (exit " + (exit ? json::write(*exit) : "null") +
                    "): " + engine_failure_reason(*parsed));
    }
    // What the engine added, how many files the change touched, and what it
    // left for the person.
    const json::Value* plan = parsed->find("plan");
    // Collects the strings of one list in the plan. An absent plan, an absent key or another type
    // gives an empty list, and entries that aren't strings are skipped.
    auto texts = [&](std::string_view key) {
      json::Array out;
      const json::Value* v = plan && plan->is_object() ? plan->find(key) : nullptr;
      if (v && v->is_array())
        for (const auto& x : v->as_array())
          if (x.is_string()) out.push_back(x);
      return out;
    };
    auto length = [](const json::Value* v) -> std::size_t { return v && v->is_array() ? v->as_array().size() : 0; };
    const json::Value* changed = plan && plan->is_object() ? plan->find("changed") : nullptr;
    const json::Value* files = plan && plan->is_object() ? plan->find("files") : nullptr;
    // `changed` is preferred, and `files` counts only when the plan has no such list; generated
    // files are added to either. Four changed and two generated files give 6.
    std::size_t touched = changed && changed->is_array() ? length(changed) : length(files);
    touched += length(parsed->find("generated"));
    json::Array handoffs = texts("handoffs");
    outcome = json::Value(json::Object{{"features", texts("blocks")},
                                       {"files", std::uint64_t{touched}},
                                       {"handoffs", handoffs}});
    // The features are in the project by now, so a failed install doesn't undo them: the warning
    // tells the person which command to run.
    if (auto i = install(kStepInstallingFeatures, "so the features' packages are not installed"); !i) {
      std::string sentence = i.error().message;
      while (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
      // An @mossgate package together with a "not found" kind of message gets an explanation of
      // its own, since running the install again wouldn't help.
      const bool unpublished = sentence.find("@mossgate") != std::string::npos &&
                               (sentence.find("404") != std::string::npos || sentence.find("Not Found") != std::string::npos ||
                                sentence.find("not in the npm registry") != std::string::npos);
      warnings.emplace_back(sentence + "." +
                            (unpublished ? " The @mossgate packages some features use are not published to npm yet." : "") +
                            " Run `" + *pm + " install` in the project before `typecheck` or `build`.");
    }
    for (const auto& h : handoffs) warnings.emplace_back("left for you: " + h.as_string());
    if (fs::exists(code / "node_modules", ec))
      if (auto g = ignore_node_modules(code); !g) return rolled(g.error().message);
  }
  // An option that is off but still declared in the Cloudflare configuration.
  for (const auto& o : e.manifest.options) {
    // Options without such a binding, and those that are on, have nothing to compare.
    if (!o.wrangler_binding_id || answers->options[o.id]) continue;
    for (const char* file : {"wrangler.jsonc", "wrangler.json"}) {
      auto text = filesys::read_regular(code / file, 1 << 22, /*no_links=*/true);
      // A plain text search, since a .jsonc file may hold comments that a JSON parser refuses. It
      // looks for the quoted key with the colon right behind it. A file that isn't there has no
      // bytes and is skipped.
      if (text.bytes && text.bytes->find("\"" + *o.wrangler_binding_id + "\":") != std::string::npos)
        warnings.emplace_back("option '" + o.id + "' is off but " + file + " still declares a top-level '" +
                              *o.wrangler_binding_id + "' key — check the template's rez:option:" + o.id + " marker");
    }
  }
  // The backends the person bound, and the sign-in recipe.
  std::vector<project::ProjectBinding> bound;
  if (!body.bindings.empty()) {
    std::vector<std::string> bind_warnings;
    auto applied = apply_bindings(id, code, e.manifest.bindings, binding_answers, {}, bind_warnings);
    if (!applied) return rolled(applied.error().message);
    bound = std::move(applied->bindings);
    for (auto& w : bind_warnings) warnings.emplace_back(std::move(w));
  }
  // Comes before `git add -A`, so the rule is part of the first commit.
  if (auto g = ignore_razud_cache(code); !g) return rolled(g.error().message);
  creation_step(id, kStepFinishing);
  // A fork's history goes on in the code folder: the first commit of the
  // project stands on the template's.
  if (from_fork) {
    // Moves the whole history in one rename. The `git init` that follows leaves an existing
    // repository's commits and branch as they are, so it can run in both cases.
    fs::rename(stage.folder / ".git", code / ".git", ec);
    if (ec) return rolled("could not move the history of the fork into " + code.string() + ": " + ec.message());
  }
  const std::string message = "Start from the Rez template " + e.manifest.id + " v" + e.manifest.version;
  // The `-c` setting counts for this one command, so a new repository starts on main whatever the
  // person's git configuration says, and that configuration isn't changed.
  Status committed = git(code, {"-c", "init.defaultBranch=main", "init", "-q"});
  if (committed) committed = git(code, {"add", "-A"});
  if (committed) {
    // The identity arguments stand before `commit`. `--no-verify` skips the pre-commit and
    // commit-msg hooks, so a hook in the template can't stop this commit.
    std::vector<std::string> commit_args = git::own_identity();
    for (const char* a : {"commit", "-q", "--no-verify", "-m"}) commit_args.emplace_back(a);
    commit_args.push_back(message);
    committed = git(code, commit_args);
  }
  // Without a commit the files are still complete, so this is a warning and not a rollback.
  if (!committed) warnings.emplace_back("the first commit was not made: " + committed.error().message);
  // Written before the last save. If the process stops between the two, `creation_pending` finds
  // this marker and the sweep takes off the stamp instead of deleting a project whose code is
  // finished.
  if (auto w = paths::write_atomic(root / id / ".rez-created", time::now_rfc3339() + "\n"); !w)
    return rolled("write " + (root / id / ".rez-created").string() + ": " + w.error().message);
  // The template's skills go into the bank; the project names them beside
  // the built-in ones, sorted.
  std::vector<std::string> skill_warnings;
  std::vector<std::string> installed = install_skills(root, e, body.optional_skills, skill_warnings);
  for (auto& w : skill_warnings) warnings.emplace_back(std::move(w));
  // The union of the bank's skills, the ones just installed and the project's own, each name once.
  std::vector<std::string> names = skills::bank_slugs();
  for (const auto* list : {&installed, &p.ai.skills})
    for (const auto& name : *list)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  std::sort(names.begin(), names.end());
  p.ai.skills = std::move(names);
  // The stamp goes and the template record comes in the same save, so there is no saved state that
  // has neither.
  p.meta.creating.reset();
  ref.applied_at = time::now_rfc3339();
  p.meta.template_ref = ref;
  p.meta.repo = code.string();
  p.meta.enabled_services = body.enabled_services;
  for (auto& w : write_hosted_supabase_entry(root, id, bound, p.ai.mcp)) warnings.emplace_back(std::move(w));
  p.meta.bindings = bound;
  if (from_fork) p.meta.zevireru_project_id = stage.fork->zevireru_project_id;
  if (auto saved = project::save(root, p); !saved) return rolled(saved.error().message);
  // Set only now: had the save failed, the rollback above would have removed the project, and its
  // fork would have to be archived with it.
  stage.kept = from_fork;
  json::Array skill_names, binding_rows;
  for (const auto& n : installed) skill_names.emplace_back(n);
  for (const auto& b : bound) binding_rows.push_back(json::to_value(b));
  (void)changelog::append(root, id, "template_instantiate",
                          json::Value(json::Object{{"template", e.manifest.id},
                                                   {"version", e.manifest.version},
                                                   {"files", std::uint64_t{*copied}},
                                                   {"skills", std::move(skill_names)},
                                                   {"bindings", std::move(binding_rows)},
                                                   {"warnings", warnings}}));
  json::Array asked;
  for (const auto& f : body.features) asked.push_back(json::to_value(f));
  // `outcome` is set whenever features were asked for and this point is reached, so the other
  // branch gives an empty list.
  return json::Value(json::Object{{"project", json::to_value(p)},
                                  {"state", template_state(root, p.meta)},
                                  {"warnings", std::move(warnings)},
                                  {"features", outcome ? std::move(*outcome) : json::Value(std::move(asked))}});
}

const json::Record<TemplateFeaturesBody>& TemplateFeaturesBody::json_record() {
  using R = TemplateFeaturesBody;
  static const auto r = json::record<R>("TemplateFeaturesBody", json::field("features", &R::features).defaulted(),
                                        json::field("options", &R::options).defaulted(),
                                        json::field("choices", &R::choices).defaulted(), json::field("lang", &R::lang));
  return r;
}

// Lists or plans features for a template that has no project yet. It builds a scratch project in
// the temp folder, runs the engine there and returns its answer; no project of the workspace is
// touched.
Result<json::Value, TemplateError> run_features(const fs::path& root, std::string_view template_id, std::string_view mode,
                                                const TemplateFeaturesBody& body) {
  auto fail = [](std::string s) { return std::unexpected(TemplateError::of(std::move(s))); };
  auto found = find_offered(root, template_id);
  if (!found) return std::unexpected(found.error());
  const CatalogueEntry& e = *found;
  if (e.files.place.kind == Place::Kind::None)
    return std::unexpected(TemplateError::with(
        404, "template '" + e.manifest.id +
                 "' lives in Ruz Irazuzaru and this build holds no copy of it, so its features can be listed once the "
                 "project is made"));
  auto answers = resolve_answers(e.manifest, body.options, body.choices);
  if (!answers) return fail(answers.error().message);
  if (mode == "list" && !body.features.empty()) return fail("list takes no features");
  if (mode == "plan" && body.features.empty())
    return fail("plan needs at least one feature: {\"features\":[{\"id\":\"payments\"}]} (rez_blocks_list shows them)");
  std::string lang = body.lang.value_or("en");
  if (lang != "en" && lang != "es-MX") return fail("lang is 'en' or 'es-MX', not '" + lang + "'");
  // 424 tells the caller that the tool isn't available, as opposed to a request that is wrong.
  if (auto why = mg_unavailable()) return std::unexpected(TemplateError::with(424, *why));
  // The scratch project, removed however the run ends.
  static std::atomic<unsigned> counter{0};
  fs::path scratch;
  std::error_code ec;
  // `create_directory` returns false for a folder that already exists, so an existing one is never
  // taken over. Up to 16 names are tried, and the counter makes each differ from the last.
  for (int attempt = 0; attempt < 16 && scratch.empty(); ++attempt) {
    // Eight hex digits and the closing zero; just the low bits of the clock are used.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::path p = fs::temp_directory_path(ec) /
                 ("rez-features-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + hex);
    if (fs::create_directory(p, ec) && !ec) scratch = p;
  }
  if (scratch.empty()) return fail("could not make a scratch folder in " + fs::temp_directory_path(ec).string());
  // Removes the scratch folder on every return below. It uses an error code, because an exception
  // from a destructor would end the program.
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code rec;
      fs::remove_all(p, rec);
    }
  } gone{scratch};
  fs::path stage = scratch / "stage-app";
  fs::create_directories(stage, ec);
  if (ec) return fail("create " + stage.string() + ": " + ec.message());
  // A plan works on the project's files, so they are copied. For a list the template record alone
  // is put in the folder.
  if (mode == "plan")
    if (auto c = copy_repo(e, stage, "stage-app", "Stage App", answers->options); !c) return fail(c.error().message);
  if (auto w = write_template_record(e, stage, answers->options, answers->choices); !w) return fail(w.error().message);
  BlocksArgs call;
  call.subcommand = std::string(mode);
  call.features = body.features;
  call.lang = lang;
  auto built = blocks_argv(call, stage);
  if (!built) return fail(built.error().message);
  const std::vector<std::string>& args = built->args;
  const std::string program = mg_program();
  auto r = run_child(program, args, stage, std::chrono::seconds(60));
  json::Array argv;
  argv.emplace_back(program);
  for (const auto& a : args) argv.emplace_back(a);
  if (!r) {
    // Matches the start of the message that `run_child` gives when the program can't be started.
    if (r.error().starts_with("spawning"))
      return std::unexpected(TemplateError::with(424, r.error() + " -- " + mg_unavailable().value_or("")));
    bool stopped = r.error().find("was stopped") != std::string::npos;
    if (!stopped) return fail(r.error());
    // Reaching the limit is answered as a result, not as an error: `timedOut` is true and the exit
    // code is empty, so the caller still sees which command ran.
    return json::Value(json::Object{{"ok", false}, {"exitCode", json::Value()}, {"result", json::Value()},
                                    {"stdout", ""}, {"stderr", ""}, {"timedOut", true}, {"argv", std::move(argv)},
                                    {"cleaned", json::Array{}}});
  }
  json::Value result;
  // Only an object whose schema starts with "mg.blocks/" is passed on as the result. Anything else
  // leaves `result` empty, and the raw text is still there in `stdout`.
  if (auto parsed = json::parse(text::trim(r->out)); parsed && parsed->is_object())
    if (const auto* schema = parsed->find("schema"); schema && schema->is_string() && schema->as_string().starts_with("mg.blocks/"))
      result = std::move(*parsed);
  return json::Value(json::Object{{"ok", r->code == 0}, {"exitCode", std::int64_t{r->code}}, {"result", std::move(result)},
                                  {"stdout", r->out}, {"stderr", r->err}, {"timedOut", false},
                                  {"argv", std::move(argv)}, {"cleaned", json::Array{}}});
}

// ---------------------------------------------------------------- features run
const json::Record<BlocksArgs>& BlocksArgs::json_record() {
  using R = BlocksArgs;
  static const auto r = json::record<R>(
      "BlocksArgs", json::field("subcommand", &R::subcommand), json::field("features", &R::features).defaulted(),
      json::field("dryRun", &R::dry_run).defaulted(), json::field("checks", &R::checks).defaulted(),
      json::field("noChecks", &R::no_checks).defaulted(), json::field("dropData", &R::drop_data).defaulted(),
      json::field("confirm", &R::confirm).defaulted(), json::field("onConflict", &R::on_conflict),
      json::field("installed", &R::installed).defaulted(), json::field("lang", &R::lang),
      json::field("checkTimeout", &R::check_timeout));
  return r;
}

namespace {

// These two limits keep one call's argument list short; a larger request is refused, not cut.
constexpr std::size_t kMostFeatures = 24;
constexpr std::size_t kMostOptions = 8;

// The strict set is for ids. The wider one, with capitals, dots and underscores, is for the values
// of options.
bool is_word_char(char c, bool upper_and_dots) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') return true;
  return upper_and_dots && ((c >= 'A' && c <= 'Z') || c == '.' || c == '_');
}

// 1 to 64 characters of the allowed set, not starting with a dash.
bool is_word(std::string_view v, bool upper_and_dots) {
  // A leading dash is refused because the word becomes an argument of its own, and the engine
  // could read it as a switch.
  if (v.empty() || v.size() > 64 || v.front() == '-') return false;
  for (char c : v)
    if (!is_word_char(c, upper_and_dots)) return false;
  return true;
}

std::optional<std::string> not_an_id(std::string_view what, std::string_view v) {
  if (is_word(v, false)) return std::nullopt;
  return std::string(what) + " '" + std::string(v) +
         "' is not an id: lowercase letters, digits and dashes, at most 64, not starting with a dash";
}

// "90s", "10m", "1h" or a bare number of seconds, from 1 s to 24 h.
std::optional<std::uint64_t> check_seconds(std::string_view t) {
  // "10m" gives 600 and "24h" gives exactly the upper bound, 86400, while "25h" is 90000 and is
  // refused. "0s" falls below the lower bound, and "s" alone has no digits left.
  if (t.empty()) return std::nullopt;
  std::uint64_t unit = 1;
  if (char last = t.back(); last == 's' || last == 'm' || last == 'h') {
    unit = last == 's' ? 1 : last == 'm' ? 60 : 3600;
    t.remove_suffix(1);
  }
  // With at most six digits the largest product is 999999 times 3600, far from an overflow, so the
  // range can be tested after the multiplication.
  if (t.empty() || t.size() > 6) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  n *= unit;
  if (n < 1 || n > 86400) return std::nullopt;
  return n;
}

}  // namespace

// Checks a features request and turns it into the engine's arguments and a time limit; it starts
// nothing itself. `instantiate` therefore calls it before writing anything, just to learn whether
// the request holds.
Result<BlocksRun> blocks_argv(const BlocksArgs& b, const fs::path& repo, bool progress) {
  static const std::vector<std::string> kVerbs{"list", "plan", "add", "remove", "upgrade"};
  const std::string& sub = b.subcommand;
  if (std::find(kVerbs.begin(), kVerbs.end(), sub) == kVerbs.end())
    return fail("'" + sub + "' is not proxied: only " + joined(kVerbs, "|") + " run through this tool");
  if (sub == "list" && !b.features.empty()) return fail(std::string("list takes no features"));
  if (sub != "list" && b.features.empty())
    return fail(sub + " needs at least one feature: {\"features\":[{\"id\":\"payments\"}]} (rez_blocks_list shows them)");
  if (b.features.size() > kMostFeatures)
    return fail("at most " + std::to_string(kMostFeatures) + " features in one call");
  BlocksRun run;
  auto& a = run.args;
  a = {"blocks", sub};
  const bool ids_only = sub == "remove" || sub == "upgrade";
  // A feature's provider and options are added right behind its id, before the next feature, so
  // the order of the arguments shows which feature they belong to.
  for (const auto& f : b.features) {
    if (auto why = not_an_id("feature", f.id)) return fail(*why);
    a.push_back(f.id);
    const bool has_options = f.options && !f.options->empty();
    if (ids_only) {
      if (f.provider || has_options)
        return fail(sub + " takes feature ids only: a provider or an option belongs to plan and add");
      continue;
    }
    if (f.provider) {
      if (auto why = not_an_id("provider", *f.provider)) return fail(*why);
      a.insert(a.end(), {"--provider", *f.provider});
    }
    if (!has_options) continue;
    if (f.options->size() > kMostOptions)
      return fail("at most " + std::to_string(kMostOptions) + " options per feature");
    // A value becomes one argument: currency with "usd" gives `--option currency=usd`, and a true
    // value gives `name=true`. Numbers, lists and objects are refused.
    for (const auto& [name, value] : *f.options) {
      if (auto why = not_an_id("option", name)) return fail(*why);
      if (name == "provider") return fail(std::string("the provider is not an option: use `provider`"));
      std::string text;
      if (value.is_bool()) text = value.as_bool() ? "true" : "false";
      else if (value.is_string() && is_word(value.as_string(), true)) text = value.as_string();
      else
        return fail("option '" + name +
                               "' must be true, false or a short word (letters, digits, '.', '_', '-')");
      a.insert(a.end(), {"--option", name + "=" + text});
    }
  }
  if (b.installed) a.push_back("--installed");
  if (b.dry_run) a.push_back("--dry-run");
  if (b.checks) a.push_back("--checks");
  if (b.no_checks) a.push_back("--no-checks");
  // Dropping data needs either a dry run or a clear confirmation, and `--yes` is added for the
  // confirmation alone. A dry run by itself passes `--drop-data` without it.
  if (b.drop_data) {
    if (!b.dry_run && !b.confirm)
      return fail(std::string(
          "dropData writes a migration that drops the feature's tables: pass dryRun to see it, or confirm:true to write it"));
    a.push_back("--drop-data");
    if (b.confirm) a.push_back("--yes");
  }
  if (b.on_conflict) {
    if (*b.on_conflict != "markers" && *b.on_conflict != "keep")
      return fail("onConflict is 'markers' or 'keep', not '" + *b.on_conflict + "'");
    a.insert(a.end(), {"--on-conflict", *b.on_conflict});
  }
  const bool planning = sub == "plan" || b.dry_run;
  // For a plan or a dry run, checks have to be asked for; for a real change they run unless turned
  // off. So "add" runs them, "add" with dryRun doesn't, "plan" with checks does, and `noChecks`
  // wins over `checks`.
  const bool run_checks = sub != "list" && (planning ? b.checks && !b.no_checks : !b.no_checks);
  if (b.check_timeout && !run_checks)
    return fail(std::string(
        "checkTimeout is the time of the checks, and this call runs none (a list, a plan without `checks`, and "
        "`noChecks` run none)"));
  std::uint64_t check = 0;
  if (run_checks) {
    if (b.check_timeout) {
      auto secs = check_seconds(*b.check_timeout);
      if (!secs)
        return fail("checkTimeout takes a time from 1s to 24h, such as 90s, 10m or 1h (a number alone is "
                               "seconds), not '" + *b.check_timeout + "'");
      check = *secs;
    } else {
      // Ten minutes and one more for each feature, counted up to 20: three features give 780
      // seconds, and 24 give 1800.
      check = 600 + 60 * std::min<std::uint64_t>(b.features.size(), 20);
    }
    a.insert(a.end(), {"--check-timeout", std::to_string(check) + "s"});
    // Progress is about checks, so the switch is left out when none run, even if the caller asked
    // for it.
    if (progress) a.push_back("--progress");
  }
  a.insert(a.end(), {"--json", "--dir", repo.string()});
  const std::string lang = b.lang.value_or("en");
  if (lang != "en" && lang != "es-MX") return fail("lang is 'en' or 'es-MX', not '" + lang + "'");
  a.insert(a.end(), {"--lang", lang});
  // The limit of the whole run leaves room for two rounds of the check time and 15 minutes more,
  // held between 45 and 90 minutes. A check time of 660 gives 2220 and is raised to 2700; 1200
  // gives 3300; 86400 is cut to 5400.
  if (run_checks)
    run.limit = std::chrono::seconds(std::clamp<std::uint64_t>(2 * check + 900, 2700, 5400));
  else
    run.limit = std::chrono::seconds(sub == "list" || (planning && !b.checks) ? 60 : 2700);
  return run;
}

// Runs the engine in an existing project's code folder, so add, remove and upgrade change real
// files. The project, its folder, the arguments and the engine are checked in that order, and the
// status tells a wrong request (400) from a tool that can't be used (424).
Result<json::Value, TemplateError> run_project_features(const fs::path& root, std::string_view id, const BlocksArgs& body) {
  if (auto known = guide::project_known(root, id); !known) return std::unexpected(TemplateError::of(known.error().message));
  auto p = project::get(root, id);
  if (!p) return std::unexpected(TemplateError::of(p.error().message));
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, id);
  if (!repo) return std::unexpected(TemplateError::with(400, repo.error().message));
  auto run = blocks_argv(body, *repo);
  if (!run) return std::unexpected(TemplateError::with(400, run.error().message));
  if (auto why = mg_unavailable()) return std::unexpected(TemplateError::with(424, *why));
  const std::string program = mg_program();
  json::Array argv;
  argv.emplace_back(program);
  for (const auto& x : run->args) argv.emplace_back(x);
  // Uses the limit that `blocks_argv` worked out for this call, unlike a creation, which runs the
  // engine under its own child limit.
  auto r = run_child(program, run->args, *repo, run->limit);
  if (!r) {
    if (r.error().starts_with("spawning"))
      return std::unexpected(TemplateError::with(424, r.error() + " -- " + mg_unavailable().value_or("")));
    if (r.error().find("was stopped") == std::string::npos) return std::unexpected(TemplateError::of(r.error()));
    return json::Value(json::Object{{"ok", false}, {"exitCode", json::Value()}, {"result", json::Value()},
                                    {"stderr", ""}, {"timedOut", true}, {"argv", std::move(argv)}});
  }
  json::Value result;
  // Here any JSON object is passed on, whatever its schema; other output leaves the result empty
  // and is found in `stdout`.
  if (auto parsed = json::parse(text::trim(r->out)); parsed && parsed->is_object()) result = std::move(*parsed);
  json::Object out{{"ok", r->code == 0}, {"exitCode", std::int64_t{r->code}}, {"result", std::move(result)}};
  // The key is added only when there is something in it, so a reader has to expect it to be
  // absent.
  if (!r->out.empty()) out.push_back("stdout", r->out);
  out.push_back("stderr", r->err);
  out.push_back("timedOut", false);
  out.push_back("argv", std::move(argv));
  return json::Value(std::move(out));
}

// Half-made means stamped, without a template record and without the `.rez-created` marker. The
// record comes with the last save and the marker just before it, so either one shows that the work
// was finished.
bool creation_pending(const fs::path& root, const project::Meta& meta) {
  if (!meta.creating || meta.template_ref) return false;
  auto dir = project::project_dir(root, meta.id);
  // When the folder can't be worked out the marker can't be looked for, and the stamp alone
  // decides.
  if (!dir) return true;
  std::error_code ec;
  (void)fs::status(*dir / ".rez-created", ec);
  // `status` reports a marker that isn't there through the error code, so an error means the
  // creation didn't get that far.
  return static_cast<bool>(ec);
}

// Clears what creations left behind when their process stopped, and returns a sentence for each
// project it removed, left alone or found code for. A project that only loses its stamp gets none.
std::vector<std::string> sweep_half_made(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  const long self = static_cast<long>(::getpid());
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Links are passed over, so the sweep doesn't follow one out of the projects root.
    if (!it->is_directory(sec) || fs::is_symlink(it->symlink_status(sec))) continue;
    std::string id = it->path().filename().string();
    // A folder whose name isn't a valid id, or that has no readable project data or no stamp, is
    // not a half-made project and stays as it is.
    if (!project::validate_id(id)) continue;
    auto meta = project::get_meta(root, id);
    if (!meta || !meta->creating) continue;
    const std::string stamp = *meta->creating;
    // A creation still running, in this process or in another live one, is
    // left alone.
    if (creation_running(id)) continue;
    // A stamp with this process's own number is left alone even when the registry has no entry for
    // it.
    if (auto pid = stamp_pid(stamp); pid && *pid == self) continue;
    // Signal 0 sends nothing and only asks whether the process exists; EPERM means it does but
    // belongs to another user. The id must be positive, because `kill` takes 0 and negative
    // numbers for whole groups.
    if (auto pid = stamp_pid(stamp); pid && *pid > 0 && (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM)) {
      std::string line = "'" + id + "' is being made by process " + std::to_string(*pid) +
                         ", which is still running: left alone";
      logs::info_with_details("templates", line);
      lines.push_back(std::move(line));
      continue;
    }
    // A creation that did finish only loses its stamp.
    meta->id = id;
    // The marker or the template record is there, so the project is complete and is saved again
    // without its stamp. If it can't be read it stays as it is.
    if (!creation_pending(root, *meta)) {
      if (auto p = project::get(root, id)) {
        p->meta.creating.reset();
        (void)project::save(root, *p);
      }
      continue;
    }
    auto code = filesys::read_regular(it->path() / ".rez-creating-code", 1 << 16, /*no_links=*/true);
    // The code lies outside the project folder, perhaps in a place the person chose, so it is
    // reported and not deleted. The note is read before the removal below, which takes it away
    // too.
    if (code.bytes && !code.bytes->empty() && fs::is_directory(*code.bytes, sec)) {
      std::string line = "the half-made project '" + id + "' had its code in " + *code.bytes +
                         ": left there; remove it before making '" + id + "' again";
      logs::warn("templates", line);
      lines.push_back(std::move(line));
    }
    // Code that was kept inside the project folder goes with it.
    fs::remove_all(it->path(), sec);
    std::string line = "cleared the half-made project '" + id + "' (creation began " + stamp +
                       ", and the app stopped before it finished)";
    logs::warn("templates", line);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace rez::templates

REZ_JSON_RECORD(rez::templates::FeatureArg);
REZ_JSON_RECORD(rez::templates::EngineProgress);
REZ_JSON_RECORD(rez::templates::OptionAnswer);
REZ_JSON_RECORD(rez::templates::ChoiceAnswer);
REZ_JSON_RECORD(rez::templates::InstantiateBody);
REZ_JSON_RECORD(rez::templates::TemplateFeaturesBody);
