/*
 * Runs the external rez-roror program once per operation and turns its exit status, JSON answer
 * and progress lines into results. A ProgramRuntime operation builds an argument list and hands it
 * to run(), which owns the process from start to end. unsupported() yields the runtime, from an
 * installed opener or else from the program that find_program() locates. Separately,
 * machine_status keeps recent app statuses in a map under its own mutex, and status_summary copies
 * a chosen set of keys out of a status for display.
 */
#include "providers/roror/roror.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::roror {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds the operations that should answer promptly; deploy, backup and update get kLongLimit
// instead.
constexpr std::chrono::seconds kShortLimit{60};
constexpr std::chrono::minutes kLongLimit{30};
// Tested before each append, so a kept stream can pass it by less than one read buffer. Reading
// goes on beyond it, which keeps the program from blocking on a full pipe.
constexpr std::size_t kMaxAnswer = 8 * 1024 * 1024;

struct Ran {
  json::Value answer;
};

// Trimming first keeps a final newline from yielding an empty last line: "a\nb\n" becomes "a\nb"
// and then "b". Text without a newline comes back whole, and empty text stays empty.
std::string last_line_of(const std::string& text) {
  std::string_view t = text::trim(text);
  const auto cut = t.find_last_of('\n');
  return std::string(text::trim(cut == std::string_view::npos ? t : t.substr(cut + 1)));
}

// One run of the program: standard error read line by line (each line to
// the sink when there is one), standard output kept whole; the process
// group is ended at the limit.
Result<json::Value> run(const fs::path& program, std::vector<std::string> args, std::chrono::milliseconds limit,
                        const ProgressSink* sink) {
  // Taken before args is moved into the command below. {"app", "deploy", "shop"} gives "app
  // deploy" and {"version"} gives "version"; it is used only in failure sentences.
  const std::string verb = args.size() > 1 && args[0] == "app" ? "app " + args[1] : args.empty() ? "" : args[0];
  launch::Command cmd(program.string(), std::move(args));
  // With no input to read, the program cannot sit waiting for an answer from a terminal.
  cmd.in = launch::Stdio::Null;
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) return fail("could not run " + program.string() + ": " + spawned.error());
  launch::Child& child = spawned->child;
  const int out_fd = child.stdout_fd(), err_fd = child.stderr_fd();
  std::string out, err, partial;
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = out_fd >= 0, err_open = err_fd >= 0, timed_out = false;
  // Drops the carriage return of a CRLF ending and skips blank lines. Both tests on the sink are
  // needed: the pointer is null for operations without progress, and calling an empty
  // std::function would throw.
  const auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (sink && *sink && !line.empty()) (*sink)(line);
  };
  char buf[8192];
  // Both pipes are drained together, because a program blocked on a full standard error would
  // never finish its standard output. The loop ends when both reach end of file, at the deadline,
  // or when poll fails.
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts fractions of a millisecond, so less than 1 ms left already counts as the limit
    // reached.
    if (left <= 0ms) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    // Waits at most a second at a time, then the loop works out the remaining time again. An
    // interrupted poll returns -1 with EINTR; the r > 0 test then skips the descriptors, whose
    // revents mean nothing in that case.
    const int r = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && r > 0; ++i) {
      // A hang-up is also answered with a read, since data may still be in the pipe and only a
      // read of 0 marks its end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        // End of file or a real error closes this stream for the loop; EINTR and EAGAIN leave it
        // open for the next round.
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) (fds[i].fd == out_fd ? out_open : err_open) = false;
        continue;
      }
      if (fds[i].fd == out_fd) {
        if (out.size() < kMaxAnswer) out.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (err.size() < kMaxAnswer) err.append(buf, static_cast<std::size_t>(got));
      // A read can stop in the middle of a line, so the unfinished tail waits here for the next
      // one. After "ab\ncd", "ab" is emitted and "cd" stays.
      partial.append(buf, static_cast<std::size_t>(got));
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        emit(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
  }
  // A last line without a newline still reaches the sink, also when the run timed out.
  if (!partial.empty()) emit(partial);
  // The group is killed before the wait, which would otherwise last as long as the program chose
  // to keep running.
  if (timed_out) {
    (void)launch::kill_tree(spawned->job);
    (void)child.wait();
    return fail("rez-roror " + verb + " gave up after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
  }
  auto status = child.wait();
  (void)launch::kill_tree(spawned->job);  // nothing of the run outlives it
  if (!status) return fail("could not run " + program.string() + ": " + status.error());
  // Parsed before the exit status is looked at, because a failed run may carry its reason in an
  // `error` field of the answer.
  auto parsed = json::parse(text::trim(out));
  if (!status->success()) {
    if (parsed && parsed->is_object())
      if (const auto* e = parsed->find("error"); e && e->is_string() && !e->as_string().empty())
        return fail(e->as_string());
    // A program ended by a signal said nothing about why: its last line is
    // progress, not the failure.
    if (!status->exited) return fail("rez-roror " + verb + " was ended by signal " + std::to_string(status->signal));
    std::string why = last_line_of(err);
    if (why.empty()) why = "rez-roror " + verb + " exited with status " + std::to_string(status->code);
    return fail(std::move(why));
  }
  // Success with no output is a null answer rather than a parse failure, so this test has to come
  // before the one on parsed. app_status reads that null as "not deployed".
  if (text::trim(out).empty()) return json::Value();
  if (!parsed) return fail("rez-roror " + verb + " answered something that is not JSON: " + parsed.error().message);
  return std::move(*parsed);
}

// Holds only the program's path. Each operation starts a fresh process, so nothing is carried from
// one call to the next.
class ProgramRuntime final : public MachineRuntime {
 public:
  explicit ProgramRuntime(fs::path program) : program_(std::move(program)) {}

  Result<json::Value> version() override { return run(program_, {"version"}, kShortLimit, nullptr); }

  Result<std::optional<json::Value>> app_status(std::string_view app) override {
    auto got = run(program_, {"app", "status", std::string(app)}, kShortLimit, nullptr);
    if (!got) return std::unexpected(std::move(got.error()));
    // Absence is a successful result holding an empty optional, which lets callers tell "not
    // deployed" from a run that failed.
    if (got->is_null()) return std::optional<json::Value>();
    if (!got->is_object()) return fail("rez-roror app status answered something that is not an object");
    return std::optional<json::Value>(std::move(*got));
  }

  Result<json::Value> deploy(std::string_view app, const DeployRequest& request, const ProgressSink& sink) override {
    std::vector<std::string> args{"app", "deploy", std::string(app), "--source", request.source.string()};
    // Passed only on request, so replacing an app built elsewhere takes an explicit choice by the
    // caller.
    if (request.take_over) args.emplace_back("--take-over");
    return run(program_, std::move(args), kLongLimit, &sink);
  }

  Status control(std::string_view app, ControlAction action) override {
    // Indexed by the enum's number, so the order must follow ControlAction: Restart is 2 and picks
    // "restart". A new action needs its word here at the same position.
    static constexpr const char* kWords[] = {"start", "stop", "restart"};
    // Only success or failure matters here; the answer itself is dropped.
    auto got = run(program_, {"app", "control", std::string(app), kWords[static_cast<int>(action)]}, kShortLimit,
                   nullptr);
    if (!got) return std::unexpected(std::move(got.error()));
    return {};
  }

  Result<std::vector<std::string>> logs(std::string_view app, bool build, unsigned lines) override {
    std::vector<std::string> args{"app", "logs", std::string(app), "--lines", std::to_string(lines)};
    if (build) args.emplace_back("--build");
    auto got = run(program_, std::move(args), kShortLimit, nullptr);
    if (!got) return std::unexpected(std::move(got.error()));
    std::vector<std::string> out;
    // An empty answer arrives as null and fails here too; a program with no lines to give has to
    // answer [].
    if (!got->is_array()) return fail("rez-roror app logs answered something that is not a list of lines");
    for (const auto& l : got->as_array())
      if (l.is_string()) out.push_back(l.as_string());
    return out;
  }

  Result<json::Value> backup(std::string_view app, const ProgressSink& sink) override {
    return run(program_, {"app", "backup", std::string(app)}, kLongLimit, &sink);
  }

  // A refusal comes back as a successful result with `refused` set, so callers must look at that
  // flag as well as at the error.
  Result<ExposeAnswer> expose(std::string_view app, const ExposeRequest& request) override {
    std::vector<std::string> args{"app", "expose", std::string(app), "--mode", request.mode};
    if (request.yes) args.emplace_back("--yes");
    if (request.hostname) args.insert(args.end(), {"--hostname", *request.hostname});
    if (request.ttl) args.insert(args.end(), {"--ttl", *request.ttl});
    auto got = run(program_, std::move(args), kShortLimit, nullptr);
    if (!got) return std::unexpected(std::move(got.error()));
    const json::Value* refused = got->is_object() ? got->find("refused") : nullptr;
    // Only a boolean true counts as a refusal. It is read before the answer is moved out below,
    // since `refused` points into that answer.
    const bool is_refusal = refused && refused->is_bool() && refused->as_bool();
    return ExposeAnswer{is_refusal, std::move(*got)};
  }

  Result<json::Value> unexpose(std::string_view app, const std::optional<std::string>& mode) override {
    std::vector<std::string> args{"app", "unexpose", std::string(app)};
    if (mode) args.insert(args.end(), {"--mode", *mode});
    return run(program_, std::move(args), kShortLimit, nullptr);
  }

  Result<json::Value> roror_status(bool check) override {
    std::vector<std::string> args{"status"};
    if (check) args.emplace_back("--check");
    return run(program_, std::move(args), kShortLimit, nullptr);
  }

  Result<json::Value> update(const ProgressSink& sink) override {
    return run(program_, {"update"}, kLongLimit, &sink);
  }

 private:
  fs::path program_;
};

// Guards g_opener, which set_opener may replace while another thread is in unsupported().
std::mutex g_opener_mu;
Opener g_opener;

}  // namespace

// A program named by REZ_ROROR_BIN is final: when it is missing or cannot run, the call fails
// instead of falling back to PATH.
Result<fs::path> find_program() {
  if (auto named = env::given("REZ_ROROR_BIN")) {
    const fs::path p(*named);
    std::error_code ec;
    if (!fs::exists(p, ec))
      return fail("rez-roror is not installed: REZ_ROROR_BIN names " + p.string() + ", which does not exist");
    // The regular-file test is needed beside access(), because a directory usually carries the
    // execute bit as well.
    if (!fs::is_regular_file(p, ec) || ::access(p.c_str(), X_OK) != 0)
      return fail(p.string() + " is not an executable file");
    return p;
  }
  if (auto found = launch::resolve_program("rez-roror", env::text("PATH").value_or(""))) return fs::path(*found);
  return fail("rez-roror is not installed: put it on PATH, or name it with REZ_ROROR_BIN");
}

Runtime program_runtime(fs::path program) { return std::make_shared<ProgramRuntime>(std::move(program)); }

// Returns the runtime from the installed opener, or one over the program found now. The lookup is
// repeated on each call, so a change to REZ_ROROR_BIN or PATH takes effect without a restart.
Result<Runtime> unsupported() {
  Opener opener;
  {
    // The opener is copied under the lock and called outside it, so an opener that itself calls
    // set_opener does not deadlock.
    std::lock_guard lk(g_opener_mu);
    opener = g_opener;
  }
  if (opener) return opener();
  auto program = find_program();
  if (!program) return std::unexpected(std::move(program.error()));
  return program_runtime(std::move(*program));
}

void set_opener(Opener opener) {
  std::lock_guard lk(g_opener_mu);
  g_opener = std::move(opener);
}

}  // namespace rez::roror

namespace rez::machine_status {

namespace {

constexpr std::chrono::seconds kKept{10};

// An empty status is kept too, so "not deployed" is remembered just like a real status.
struct Kept {
  std::chrono::steady_clock::time_point at;
  std::optional<json::Value> status;
};

std::mutex g_mu;
// The transparent comparator lets find() take a string_view without building a std::string.
std::map<std::string, Kept, std::less<>> g_kept;

}  // namespace

// Entries are keyed by app name alone; the runtime is asked only on a miss. The lock is not held
// during that run, which can take up to kShortLimit, so other apps are not held up and two misses
// at once each start a run.
Result<std::optional<json::Value>> get(roror::MachineRuntime& runtime, std::string_view app) {
  // Age counts from before the run: an answer that took 4 s to arrive is served for about 6 s
  // more.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(g_mu);
    if (auto it = g_kept.find(app); it != g_kept.end() && now - it->second.at < kKept) return it->second.status;
  }
  auto got = runtime.app_status(app);
  // Failures are not kept, so the next call asks the runtime again.
  if (!got) return got;
  std::lock_guard lk(g_mu);
  // Bounds the map at 256 entries by emptying it whole; the cost is one extra run for each app
  // asked about again.
  if (g_kept.size() > 255) g_kept.clear();
  g_kept[std::string(app)] = Kept{now, *got};
  return got;
}

void forget(std::string_view app) {
  std::lock_guard lk(g_mu);
  if (auto it = g_kept.find(app); it != g_kept.end()) g_kept.erase(it);
}

void forget_all() {
  std::lock_guard lk(g_mu);
  g_kept.clear();
}

}  // namespace rez::machine_status

namespace rez::machine {

// Works as an allow list, so a key the runtime adds later stays hidden until it is named here. A
// status that is not an object gives just {"bucket": null}.
json::Value status_summary(const json::Value& status) {
  static constexpr std::string_view kKeys[] = {"verdict",  "active",  "healthy",   "url",       "version",
                                                "roror",    "commit",  "branch",    "dirty",     "restarts",
                                                "exit3",    "rssBytes", "login",    "warnings",  "stripped",
                                                "secrets",  "exposures", "backup",  "updatedAt", "createdAt"};
  json::Object out;
  const bool object = status.is_object();
  for (auto key : kKeys)
    if (const json::Value* v = object ? status.find(key) : nullptr) out.push_back(std::string(key), *v);
  const json::Value* bucket = object ? status.find("bucket") : nullptr;
  out.push_back("bucket", bucket ? *bucket : json::Value());
  // The edits from here on touch the copies in `out`; the caller's status is unchanged.
  if (json::Value* backup = out.find("backup"); backup && backup->is_object())
    if (json::Value* last = backup->as_object().find("last"); last && last->is_object()) last->as_object().erase("dir");
  if (json::Value* exposures = out.find("exposures"); exposures && exposures->is_array()) {
    // Each entry is rebuilt from the four permitted keys. One that is not an object becomes an
    // empty object, so the list keeps its length.
    for (json::Value& e : exposures->as_array()) {
      json::Object kept;
      if (e.is_object())
        for (auto key : {"mode", "url", "startedAt", "expiresAt"})
          if (const json::Value* v = e.find(key)) kept.push_back(key, *v);
      e = json::Value(std::move(kept));
    }
  }
  return json::Value(std::move(out));
}

}  // namespace rez::machine
