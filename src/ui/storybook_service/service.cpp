/*
 * Runs at most one Storybook dev server as a child process and keeps its record in a slot shared
 * by the whole process. start prepares the configuration, installs packages if needed, spawns the
 * child, waits until its port answers, registers its MCP address and only then fills the slot. Two
 * threads copy the child's output into a bounded log, and an idle thread stops a viewer that is no
 * longer touched. start_mu puts starts and guarded stops in line, while state_mu covers the slot
 * and the catalogue functions for short moments; where both are needed, start_mu is taken first.
 */
#include "ui/storybook_service/service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "service/runtime_threads/threads.hpp"
#include "ui/harness_server/registry.hpp"
#include "ui/harness_server/runner.hpp"
#include "ui/storybook_service/config.hpp"

namespace rez::storybook_service {

namespace fs = std::filesystem;
namespace hs = harness_server;

namespace {

constexpr std::size_t kStorybookLogLimit = 32'768;
constexpr auto kReadyWait = std::chrono::seconds(90);

// Held by shared_ptr, because the copy threads may outlive the record of the viewer they read
// from.
struct SharedLog {
  std::mutex mu;
  std::string text;
  void append(std::string_view s) {
    std::lock_guard lock(mu);
    text.append(s);
    // Trimmed on each append, so a viewer that runs for days keeps just its latest output.
    hs::keep_last_bytes(text, kStorybookLogLimit);
  }
  std::string copy() {
    std::lock_guard lock(mu);
    return text;
  }
  // The pipes still being copied: a child that ended has said all it will
  // once its pipes are read to their end (a grandchild may keep one open,
  // hence the bound).
  void reader_opened() {
    std::lock_guard lock(mu);
    ++readers;
  }
  void reader_closed() {
    {
      std::lock_guard lock(mu);
      --readers;
    }
    // Called after the inner block has released the lock, so a woken waiter does not run straight
    // into it.
    drained.notify_all();
  }
  void wait_drained(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    // Returns when the last reader is gone or the bound is over, whichever comes first; the caller
    // gets no sign of which it was.
    drained.wait_for(lock, bound, [this] { return readers <= 0; });
  }

 private:
  int readers = 0;
  std::condition_variable drained;
};

// Built by start and seen by other threads only once it is in the slot. After that, last_used
// changes only under state_mu.
struct RunningStorybook {
  launch::Spawned spawned;
  std::string lib;
  fs::path lib_dir;
  fs::path catalogue_root;
  std::chrono::steady_clock::time_point last_used;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<SharedLog> log;
  std::uint16_t port = 0;
};

// Created with new and not destroyed, like the other statics here, so the idle and copy threads
// can still use them while the process shuts down.
std::mutex& state_mu() {
  static auto* mu = new std::mutex();  // lives as long as the process
  return *mu;
}
std::mutex& start_mu() {
  static auto* mu = new std::mutex();  // lives as long as the process
  return *mu;
}
std::mutex& start_mu_runner() {
  static auto* mu = new std::mutex();  // lives as long as the process
  return *mu;
}
std::unique_ptr<RunningStorybook>& slot() {
  static auto* s = new std::unique_ptr<RunningStorybook>();  // lives as long as the process
  return *s;
}
McpCatalogue& catalogue_slot() {
  static auto* c = new McpCatalogue{
      [](const fs::path&, std::string_view, std::string_view) -> Status { return {}; },
      [](const fs::path&, std::string_view) -> Status { return {}; },
      [](const fs::path&, std::string_view) { return false; }};  // lives as long as the process
  return *c;
}
// Hands out a copy, so the catalogue's functions run without state_mu. The mutex is not recursive:
// calling this with state_mu already held would deadlock.
McpCatalogue catalogue() {
  std::lock_guard lock(state_mu());
  return catalogue_slot();
}

json::Value record_status(const RunningStorybook& r, std::chrono::steady_clock::time_point now) {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(now - r.last_used).count();
  // Held at 0, since up to one round of the idle thread may pass between the limit and the actual
  // stop.
  std::int64_t left = std::max<std::int64_t>(0, kIdleLimit.count() - since);
  const std::string base = "http://127.0.0.1:" + std::to_string(r.port);
  return json::Object{{"running", true},        {"lib", r.lib},
                      {"port", r.port},         {"url", base + "/"},
                      {"mcpUrl", base + "/mcp"}, {"idleLeftSecs", left},
                      {"log", r.log->copy()}};
}

// The child still runs (a failed poll counts as running).
bool alive(RunningStorybook& r) {
  auto w = r.spawned.child.try_wait();
  return !w || !w->has_value();
}

// Kills the whole job, as the server may have children of its own, then waits so that the child
// does not remain as a zombie.
void end_child(RunningStorybook& r) {
  (void)launch::kill_tree(r.spawned.job);
  (void)r.spawned.child.wait();
}

// Owns fd and closes it. Each reader_opened is matched by the reader_closed at the end, or
// wait_drained would use up its whole bound.
void copy_output(int fd, std::shared_ptr<SharedLog> log) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read broken off by a signal is tried again; end of file and other errors end the copy.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log->append(text::lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n))));
  }
  ::close(fd);
  log->reader_closed();
}

// One attempt to reach the loopback port, bounded to 300 ms by a non-blocking connect followed by
// poll.
bool connects(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 1) {
      // A socket turns writable when the connect has failed too, so SO_ERROR decides.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Binds to the wanted port to see that it is free; with 0 the kernel picks one, and getsockname
// reads back which. A wanted port already in use is an error, with no other port tried.
Result<std::uint16_t> free_port(std::uint16_t wanted) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("no free port: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(wanted);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return fail("no free port: " + e);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string last_lines(const std::string& log, std::size_t n) {
  std::vector<std::string_view> lines;
  std::string_view rest = log;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    // At the last line lf is npos and substr takes the rest. A text that ends in a newline gives
    // no empty last line: "a\nb\n" counts as two lines.
    lines.push_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // Starts at 0 when there are fewer than n lines; for ten lines and n = 8 it starts at index 2.
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

void start_idle_thread() {
  static std::once_flag once;
  // One thread for the life of the process, however many viewers come and go; a tick with an empty
  // slot does nothing.
  std::call_once(once, [] {
    runtime_threads::start_thread("storybook-idle", [] {
      while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        idle_tick(std::chrono::steady_clock::now());
      }
    });
  });
}

}  // namespace

// Gives the bare slot without a lock; runner and set_runner go through start_mu_runner.
StorybookRunner& runner_slot() {
  static auto* r = new StorybookRunner(default_runner());  // lives as long as the process
  return *r;
}

void set_mcp_catalogue(McpCatalogue c) {
  std::lock_guard lock(state_mu());
  catalogue_slot() = std::move(c);
}

StorybookRunner default_runner() {
  StorybookRunner r;
  r.dev = [](const fs::path& lib, const fs::path& config, std::uint16_t port) {
    // Calls Storybook's script in the library's own node_modules through node, so the version the
    // library has installed is the one that runs. The host keeps it on loopback.
    return std::vector<std::string>{"node",     (lib / "node_modules/storybook/dist/bin/dispatcher.js").string(),
                                    "dev",      "-p",
                                    std::to_string(port), "--host",
                                    "127.0.0.1", "--no-open",
                                    "--ci",     "-c",
                                    config.string()};
  };
  r.build = [](const fs::path& lib, const fs::path& config, const fs::path& out) {
    return std::vector<std::string>{"node", (lib / "node_modules/storybook/dist/bin/dispatcher.js").string(),
                                    "build", "-o", out.string(), "-c", config.string(), "--quiet"};
  };
  r.install = [](const fs::path& lib, const std::function<void(std::string_view)>& sink) {
    auto argv = hs::scoped_command("rez-storybook-install-" + std::to_string(::getpid()));
    // Package scripts and the pnpm file are not run. The lockfile may change, since preparing the
    // configuration can add the MCP add-on to package.json, which a frozen lockfile would refuse.
    for (const char* w : {"pnpm", "install", "--ignore-scripts", "--ignore-pnpmfile", "--prefer-offline",
                          "--no-frozen-lockfile"})
      argv.emplace_back(w);
    return hs::run_check_command(argv, lib, {}, 900, sink);
  };
  return r;
}

StorybookRunner runner() {
  std::lock_guard lock(start_mu_runner());
  // A copy, so a start or publish under way keeps the commands it began with when set_runner swaps
  // them.
  return runner_slot();
}

void set_runner(StorybookRunner r) {
  std::lock_guard lock(start_mu_runner());
  runner_slot() = std::move(r);
}

std::uint16_t wanted_port(const std::optional<std::string>& value) { return hs::port_from(value); }

json::Value not_running() {
  return json::Object{{"running", false}, {"lib", nullptr},          {"port", nullptr}, {"url", nullptr},
                      {"mcpUrl", nullptr}, {"idleLeftSecs", nullptr}, {"log", ""}};
}

json::Value status(bool touch) {
  // Takes over a record whose child has ended by itself, so that the catalogue is called after
  // state_mu is released; catalogue() locks it again.
  std::unique_ptr<RunningStorybook> ended;
  {
    std::lock_guard lock(state_mu());
    auto& r = slot();
    if (!r) return not_running();
    if (alive(*r)) {
      const auto now = std::chrono::steady_clock::now();
      // Before the status is made, so a touched viewer reports its full idle time.
      if (touch) r->last_used = now;
      return record_status(*r, now);
    }
    ended = std::move(r);
  }
  (void)catalogue().remove(ended->catalogue_root, kMcpName);
  return not_running();
}

bool is_running() {
  std::lock_guard lock(state_mu());
  return slot() && alive(*slot());
}

// Takes only state_mu, because start calls it while holding start_mu. Emptying the slot first lets
// other threads see "not running" while the child is still being ended.
json::Value stop() {
  std::unique_ptr<RunningStorybook> taken;
  {
    std::lock_guard lock(state_mu());
    taken = std::move(slot());
  }
  if (taken) {
    end_child(*taken);
    (void)catalogue().remove(taken->catalogue_root, kMcpName);
  }
  return not_running();
}

// For callers outside start; calling it from inside start would lock start_mu twice.
json::Value stop_guarded() {
  std::lock_guard lock(start_mu());
  return stop();
}

void idle_tick(std::chrono::steady_clock::time_point now) {
  bool idle = false;
  {
    std::lock_guard lock(state_mu());
    // The lock is let go before the stop, which takes start_mu and then state_mu itself.
    idle = slot() && now - slot()->last_used >= kIdleLimit;
  }
  if (idle) (void)stop_guarded();
}

// An entry can outlast its viewer, for example when the process ended without a stop. With a
// viewer running the entry is in use and stays.
void drop_stale_registration(const fs::path& root) {
  if (is_running()) return;
  const McpCatalogue c = catalogue();
  if (c.has(root, kMcpName)) (void)c.remove(root, kMcpName);
}

Result<json::Value> start(std::string_view lib, const fs::path& library, const fs::path& root) {
  // Held to the end, through install and the wait for the port, so a second start waits and then
  // finds the first one's viewer. status needs only state_mu and keeps answering meanwhile.
  std::lock_guard guard(start_mu());
  if (auto name = hs::parse_library(lib); !name) return std::unexpected(name.error());
  {
    std::lock_guard lock(state_mu());
    auto& r = slot();
    // The same library with a live child is answered at once and counts as a use; another library
    // or a dead child leads to the stop below.
    if (r && r->lib == lib && alive(*r)) {
      r->last_used = std::chrono::steady_clock::now();
      return record_status(*r, r->last_used);
    }
  }
  (void)stop();
  // The earlier viewer is gone by now, so a failure from here on leaves none running.
  drop_stale_registration(root);
  std::error_code ec;
  if (!fs::is_directory(library, ec)) return fail("the library folder " + library.string() + " does not exist");
  auto config = prepare_config(library);
  if (!config) return std::unexpected(config.error());
  auto log = std::make_shared<SharedLog>();
  const StorybookRunner run = runner();
  // Only a missing Storybook package triggers an install; its output goes to the same log as the
  // server's.
  if (!fs::exists(library / "node_modules" / "storybook", ec)) {
    if (auto installed = run.install(library, [&](std::string_view s) { log->append(s); }); !installed)
      return fail("install failed: " + installed.error().message);
  }
  // Without a usable REZ_STORYBOOK_PORT this asks for port 0, so the system chooses.
  auto port = free_port(wanted_port(env::raw("REZ_STORYBOOK_PORT")));
  if (!port) return std::unexpected(port.error());
  std::vector<std::string> argv = hs::scoped_command("rez-storybook-" + std::to_string(*port));
  for (auto& w : run.dev(library, *config, *port)) argv.push_back(std::move(w));
  launch::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = library;
  // The child gets only what check_environment returns from this process's variables and the three
  // given here, with no inheritance besides.
  cmd.clear_env = true;
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Pipe;
  cmd.err = launch::Stdio::Pipe;
  for (auto& [k, v] : hs::check_environment(env::process_entries(),
                                            {{"CI", "1"}, {"STORYBOOK_DISABLE_TELEMETRY", "1"}, {"BROWSER", "none"}}))
    cmd.set_env(k, v);
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) return fail("cannot start Storybook: " + spawned.error());
  for (int fd : {spawned->child.take_stdout(), spawned->child.take_stderr()}) {
    if (fd < 0) continue;
    // Counted before the thread exists; otherwise wait_drained could see no readers and return
    // before the copy has begun.
    log->reader_opened();
    try {
      runtime_threads::start_thread("storybook-log", [fd, log] { copy_output(fd, log); });
    } catch (...) {
      ::close(fd);
      // Without a thread nobody would read the pipe, so it is closed and the count taken back; the
      // start itself goes on with less log.
      log->reader_closed();
    }
  }
  auto record = std::make_unique<RunningStorybook>();
  record->spawned = std::move(*spawned);
  record->lib = std::string(lib);
  record->lib_dir = library;
  record->catalogue_root = root;
  record->log = log;
  record->port = *port;
  const auto began = std::chrono::steady_clock::now();
  while (!connects(*port)) {
    auto w = record->spawned.child.try_wait();
    // An ended child will not open the port, so its exit and last eight log lines are reported at
    // once instead of after 90 seconds.
    if (w && w->has_value()) {
      const launch::ExitStatus st = **w;
      log->wait_drained(std::chrono::milliseconds(1000));  // the copy threads take the last output
      return fail("Storybook stopped with " + (st.exited ? std::to_string(st.code) : std::string("a signal")) +
                  " before it was ready:\n" + last_lines(log->copy(), 8));
    }
    if (std::chrono::steady_clock::now() - began > kReadyWait) {
      end_child(*record);
      return fail("Storybook did not listen on port " + std::to_string(*port) + " within 90 seconds");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string mcp = "http://127.0.0.1:" + std::to_string(*port) + "/mcp";
  // Registered only now that the port accepts connections. If that fails the child is ended, so no
  // viewer runs outside the slot.
  if (auto added = catalogue().add(root, kMcpName, mcp); !added) {
    end_child(*record);
    return fail("Storybook runs but its MCP address could not be registered: " + added.error().message);
  }
  record->last_used = record->started_at = std::chrono::steady_clock::now();
  // Made before the record moves into the slot, as the pointer is empty afterwards and other
  // threads may then change the record.
  json::Value answer = record_status(*record, record->last_used);
  {
    std::lock_guard lock(state_mu());
    slot() = std::move(record);
  }
  start_idle_thread();
  return answer;
}

// Builds the static site once and waits for it. It uses neither the slot nor start_mu, so a
// running viewer is left as it is.
Result<Published> publish(const fs::path& library) {
  std::error_code ec;
  if (!fs::is_directory(library, ec)) return fail("the library folder " + library.string() + " does not exist");
  auto config = prepare_config(library);
  if (!config) return std::unexpected(config.error());
  std::string log;
  auto sink = [&](std::string_view s) { log.append(s); };
  const StorybookRunner run = runner();
  if (!fs::exists(library / "node_modules" / "storybook", ec))
    if (auto installed = run.install(library, sink); !installed)
      return fail("install failed: " + installed.error().message);
  const fs::path out = library / "storybook-static";
  std::vector<std::string> argv = hs::scoped_command("rez-storybook-build-" + std::to_string(::getpid()));
  for (auto& w : run.build(library, *config, out)) argv.push_back(std::move(w));
  if (auto built = hs::run_check_command(argv, library, {{"STORYBOOK_DISABLE_TELEMETRY", "1"}}, 900, sink); !built)
    return fail("storybook build failed: " + built.error().message + "\n" + last_lines(log, 8));
  // A build that reports success must also have left the page a browser opens first.
  if (!fs::exists(out / "index.html", ec)) return fail("storybook build wrote no index.html");
  return Published{out, log};
}

}  // namespace rez::storybook_service
