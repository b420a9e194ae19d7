/*
 * Runs one graphify command as a child process and returns its exit code, output and duration.
 * run_command checks the verb, builds a command with a cleared environment, wraps it in a systemd
 * user scope if asked, and starts it as a job. Two reader threads move raw bytes from the pipes
 * into a mutex-guarded channel; the calling thread drains it, splits the lines, feeds the sink and
 * watches for cancel, time limit and exit. So the call blocks until the child has exited, and the
 * sink runs on the caller's thread. The scope default and the cached scope probe are process-wide
 * state.
 */
#include "kg/graphify/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/env/env.hpp"
#include "kg/graphify/home.hpp"
#include "proc/launch/spawn.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::graphify::runner {

namespace {

// Matched exactly against the first argument; the order here is also the order shown in the
// refusal text.
constexpr std::string_view kVerbs[] = {"extract", "update", "query",        "path",   "explain",
                                       "export",  "tree",   "merge-graphs", "global", "god-nodes"};
// Checked before a line is added, so the line that crosses the cap is still stored whole and later
// ones are dropped; the text can end up longer than this.
constexpr std::size_t kStdoutCap = 4'194'303;
constexpr std::size_t kTailLines = 200;

std::atomic<bool>& runner_scope_flag() {
  static std::atomic<bool> on{false};
  return on;
}

// What both pipes gave, in arrival order, as read: the loop splits the
// lines, so a line costs no allocation of its own. `open` counts the
// readers left.
struct RunnerChunk {
  bool from_stdout;
  bool eof;
  std::string bytes;
};
// mu guards chunks and open. The count starts at 2 because run_command starts two readers; with
// another number of readers the loop would see 0 too early or never.
struct RunnerChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<RunnerChunk> chunks;
  int open = 2;
};

// Owns fd and closes it at the end. A read error other than EINTR ends the stream just as end of
// file does. The eof chunk and the lower count go in under one lock, so a loop that sees open at 0
// cannot miss a chunk still to come.
void runner_read(int fd, bool is_stdout, RunnerChannel& ch) {
  std::string chunk;
  for (;;) {
    chunk.resize(65536);
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    chunk.resize(static_cast<std::size_t>(n));
    std::lock_guard lk(ch.mu);
    ch.chunks.push_back({is_stdout, false, std::move(chunk)});
    chunk = std::string();
    ch.cv.notify_one();
  }
  ::close(fd);
  std::lock_guard lk(ch.mu);
  ch.chunks.push_back({is_stdout, true, {}});
  --ch.open;
  ch.cv.notify_one();
}

// The run's lines as they come: standard output kept up to the cap, each
// line handed to the sink, the newest lines of both streams kept in a ring.
class RunnerLines {
 public:
  RunnerLines(RunOutcome& o, const LineSink& sink) : o_(o), sink_(sink) {}
  // Joins lines split across reads, separately for each stream. With "ab" held and "c\nd"
  // arriving, nl is 1, "abc" is emitted, at becomes 2 and "d" is held for the next chunk.
  void take(const RunnerChunk& c) {
    std::string& partial = partial_[c.from_stdout ? 0 : 1];
    if (c.eof) {
      if (!partial.empty()) emit(c.from_stdout, partial, false);
      partial.clear();
      return;
    }
    const std::string_view bytes = c.bytes;
    std::size_t at = 0;
    if (!partial.empty()) {
      const auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(bytes);
        return;
      }
      partial.append(bytes.substr(0, nl));
      emit(c.from_stdout, partial, true);
      partial.clear();
      at = nl + 1;
    }
    for (std::size_t nl; (nl = bytes.find('\n', at)) != std::string_view::npos; at = nl + 1) {
      emit(c.from_stdout, bytes.substr(at, nl - at), true);
    }
    partial.assign(bytes.substr(at));
  }
  // Lines cut short by a stream still open when the run ended.
  void flush() {
    for (int i = 0; i < 2; ++i) {
      if (!partial_[i].empty()) emit(i == 0, partial_[i], false);
      partial_[i].clear();
    }
  }
  std::vector<std::string> tail() {
    std::vector<std::string> out;
    out.reserve(ring_.size());
    for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(std::move(ring_[(head_ + i) % ring_.size()]));
    return out;
  }

 private:
  void emit(bool from_stdout, std::string_view line, bool ended) {
    // Done here rather than in take because "\r" and "\n" can arrive in different chunks. A line
    // cut short keeps its "\r".
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (from_stdout && o_.stdout_text.size() <= kStdoutCap) o_.stdout_text.append(line).push_back('\n');
    if (sink_) {
      line_.assign(line);
      sink_(line_);
    }
    if (ring_.size() < kTailLines) {
      ring_.emplace_back(line);
    } else {
      ring_[head_].assign(line);
      head_ = (head_ + 1) % kTailLines;
    }
  }

  RunOutcome& o_;
  const LineSink& sink_;
  std::string partial_[2];
  std::string line_;
  std::vector<std::string> ring_;
  std::size_t head_ = 0;
};


std::string runner_systemd_run() {
  for (const char* p : {"/usr/bin/systemd-run", "/bin/systemd-run"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "systemd-run";
}

}  // namespace

// No value means the command may run. Empty args give an empty verb, which matches nothing and is
// refused.
std::optional<std::string> check_data_command(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? std::string() : args.front();
  for (auto v : kVerbs) {
    if (verb == v) return std::nullopt;
  }
  std::string list;
  for (auto v : kVerbs) list += (list.empty() ? "" : ", ") + std::string(v);
  return "'graphify " + verb + "' is not one of the data commands REZ runs (" + list +
         "); the installers, hooks and platform commands are never run";
}

// run_command clears the inherited environment, so the child gets this list plus, in a scope, the
// session variables added there. Without a semantic pass the backend is set to none and no
// gateway, token or model is passed.
std::vector<std::pair<std::string, std::string>> child_env(const fs::path& home, const fs::path& out,
                                                           const fs::path& query_log,
                                                           const std::optional<SemanticPass>& semantic) {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("PATH", env::given("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  if (auto lang = env::given("LANG")) env.emplace_back("LANG", *lang);
  const std::string sandbox = (home / "home").string();
  env.emplace_back("HOME", sandbox);
  env.emplace_back("USERPROFILE", sandbox);
  env.emplace_back("GRAPHIFY_OUT", out.string());
  env.emplace_back("GRAPHIFY_QUERY_LOG", query_log.string());
  env.emplace_back("PYTHONIOENCODING", "utf-8");
  if (semantic) {
    env.emplace_back("ANTHROPIC_BASE_URL", semantic->gateway);
    env.emplace_back("ANTHROPIC_API_KEY", semantic->token);
    env.emplace_back("ANTHROPIC_MODEL", semantic->model);
  } else {
    env.emplace_back("GRAPHIFY_BACKEND", "none");
  }
  return env;
}

// run_command does not read this flag; it goes by spec.scope.
void set_scope_default(bool on) { runner_scope_flag() = on; }
bool scope_default() { return runner_scope_flag(); }

bool user_scope_available() {
  // Probed once; the answer, yes or no, holds for the life of the process. The first call can
  // block while the probe runs, and callers arriving meanwhile wait for it.
  static const bool available = [] {
    launch::Command c(runner_systemd_run(), {"--user", "--scope", "--quiet", "true"});
    for (const char* v : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PATH"}) {
      if (auto val = env::given(v)) c.set_env(v, *val);
    }
    c.clear_env = true;
    launch::RunLimits lim;
    lim.timeout = std::chrono::seconds(5);
    auto r = launch::run(std::move(c), lim);
    return r && r->status.success();
  }();
  return available;
}

Result<RunOutcome> run_command(const fs::path& home, const RunSpec& spec,
                                            const std::shared_ptr<std::atomic<bool>>& cancel, const LineSink& sink) {
  if (auto refused = check_data_command(spec.args)) return std::unexpected(to_error(*refused));
  const fs::path exe = venv_program(home, "graphify");
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) {
    return std::unexpected(to_error(
        std::string("Graphify is not installed (Settings > Tools > Graphify, or the Install button on the Graphify panel)")));
  }
  // The second directory is the one child_env hands over as HOME.
  for (const fs::path& dir : {spec.cwd, home / "home"}) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(to_error(dir.string() + ": " + ec.message()));
  }
  auto app = app_dir(home, spec.application);
  if (!app) return std::unexpected(to_error(app.error()));
  fs::create_directories(*app, ec);
  const fs::path query_log = *app / "queries.log";

  static std::atomic<std::uint64_t> unit_counter{0};
  launch::Command cmd;
  std::optional<std::string> unit;
  if (spec.scope) {
    // The pid and the counter keep unit names apart: with pid 4100 the first scoped run gets
    // zid-edadaify-4100-0, the next zid-edadaify-4100-1.
    unit = "zid-edadaify-" + std::to_string(::getpid()) + "-" + std::to_string(unit_counter.fetch_add(1));
    const std::string cap = env::given("REZ_GRAPHIFY_MEM").value_or("4G");
    cmd.program = runner_systemd_run();
    // The program must come last: systemd-run passes what follows it on as its arguments, and
    // spec.args are appended below.
    cmd.args = {"--user", "--scope", "--quiet", "--unit=" + *unit, "-p", "MemoryMax=" + cap, "-p", "MemorySwapMax=1G",
                exe.string()};
  } else {
    cmd.program = exe.string();
  }
  for (const auto& a : spec.args) cmd.args.push_back(a);
  cmd.clear_env = true;
  // The working directory is passed as out, so it is GRAPHIFY_OUT as well.
  for (auto& [k, v] : child_env(home, spec.cwd, query_log, spec.semantic)) cmd.set_env(k, v);
  if (spec.scope) {
    // systemd-run needs these to reach the user's service manager.
    for (const char* v : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (auto val = env::given(v)) cmd.set_env(v, *val);
    }
  }
  cmd.cwd = spec.cwd;
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Pipe;
  cmd.err = launch::Stdio::Pipe;

  const auto start = std::chrono::steady_clock::now();
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) return std::unexpected(to_error("cannot start " + exe.string() + ": " + spawned.error()));
  auto& child = spawned->child;
  // The readers own the channel with the loop: a grandchild in a group of
  // its own may keep a pipe open after the run, and its reader ends later.
  auto chp = std::make_shared<RunnerChannel>();
  RunnerChannel& ch = *chp;
  runtime_threads::start_thread("graphify-out", [chp, fd = child.take_stdout()] { runner_read(fd, true, *chp); });
  runtime_threads::start_thread("graphify-err", [chp, fd = child.take_stderr()] { runner_read(fd, false, *chp); });

  RunOutcome o;
  o.scope = unit;
  RunnerLines lines(o, sink);
  std::optional<std::chrono::steady_clock::time_point> exited_at;
  bool reading_done = false;
  std::chrono::milliseconds exit_wait{1};
  std::deque<RunnerChunk> got;
  for (;;) {
    {
      std::unique_lock lk(ch.mu);
      // The 100 ms bound lets cancel, the time limit and the exit be noticed even while the child
      // prints nothing.
      ch.cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return !ch.chunks.empty() || ch.open == 0; });
      // Swapping takes the whole backlog under a short lock, so a slow sink does not hold up the
      // readers. The pass that takes the last chunks leaves reading_done false; the next one,
      // finding nothing, sets it.
      got.swap(ch.chunks);
      reading_done = ch.open == 0 && got.empty();
    }
    for (const auto& c : got) lines.take(c);
    got.clear();
    if (!exited_at) {
      // After a kill the loop goes on until try_wait reports the exit, so the last output is still
      // collected. A null cancel means the run cannot be cancelled.
      if (cancel && cancel->load()) {
        o.cancelled = true;
        (void)launch::kill_tree(spawned->job);
      } else if (std::chrono::steady_clock::now() - start > spec.limit) {
        o.timed_out = true;
        (void)launch::kill_tree(spawned->job);
      }
      if (auto st = child.try_wait(); st && *st) {
        // A child that did not exit by itself, such as one ended by a signal, is reported as -1.
        o.exit = (*st)->exited ? (*st)->code : -1;
        exited_at = std::chrono::steady_clock::now();
        // Whatever the child left behind in its group goes with it.
        (void)launch::kill_tree(spawned->job);
      }
    }
    // Both streams are shut but the child has not exited yet: it mostly
    // exits a moment later, so ask again soon, then less and less often
    // (1 ms doubling up to 50 ms) rather than spin.
    if (reading_done && !exited_at) {
      std::this_thread::sleep_for(exit_wait);
      exit_wait = std::min(exit_wait * 2, std::chrono::milliseconds(50));
    }
    // Normally both streams end first. The two seconds bound the wait for a pipe that a surviving
    // grandchild still holds open.
    if (exited_at && (reading_done || std::chrono::steady_clock::now() - *exited_at > std::chrono::seconds(2))) break;
  }
  if (!exited_at) {
    auto st = child.wait();
    o.exit = st && st->exited ? st->code : -1;
  }
  {
    // A reader may still be running after that wait, hence the lock; what it queues later is not
    // reported.
    std::lock_guard lk(ch.mu);
    got.swap(ch.chunks);
  }
  for (const auto& c : got) lines.take(c);
  lines.flush();
  o.tail = lines.tail();
  o.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return o;
}

}  // namespace rez::graphify::runner
