/*
 * Implements the host interface on the real machine: it runs commands, probes and shuts down the
 * daemon over loopback HTTP, finds a node, and owns the daemon child. Spawning goes through one
 * permanent thread, and the child it yields is stored under the host's mutex, where pid, uptime
 * and stop calls find it. Stopping the daemon first asks it over HTTP with the token from its
 * folder, then ends any child still running.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "orchestration/engine_node/engine_node.hpp"
#include "orchestration/zuzaro_service/zuzaro_service.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "service/daemon/http_client.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::zuzaro_service {

namespace fs = std::filesystem;

namespace {

// The daemon child is started from this one thread, which lives as long as
// the process: the child is told to die with the thread that spawned it,
// and so it ends with the service however the service ends. The thread is
// kept with the process's own; its loop never ends, so a stop leaves it
// running to the process's end.
class SpawnerThread {
 public:
  SpawnerThread() { runtime_threads::start_thread("zuzaro-spawner", [this] { loop(); }); }
  // Queues the call and blocks until the spawner thread has run it, passing back its result or
  // exception. Calling it from a job already on that thread would deadlock, as the job would wait
  // for itself.
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    {
      std::lock_guard lk(m_);
      // std::function needs a copyable target and packaged_task is move-only, so the queue holds a
      // reference to the task on this stack frame. The wait on the future below is therefore
      // essential.
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so other callers can queue work during a slow spawn.
      job();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Allocated once and never deleted, since the thread's endless loop keeps using the object until
// the process ends.
SpawnerThread& spawner_host() {
  static auto* s = new SpawnerThread();
  return *s;
}

// Runs the binary, with five seconds to answer. Output "v22.19.0" becomes "22.19.0"; a failed run
// or text that does not parse rules the candidate out.
std::optional<std::string> node_version_host(const fs::path& node) {
  launch::Command cmd(node.string(), {"--version"});
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(5);
  auto r = launch::run(cmd, limits);
  if (!r || !r->status.success()) return std::nullopt;
  std::string v(text::trim(r->out));
  while (v.starts_with('v')) v.erase(0, 1);
  if (!parse_version(v)) return std::nullopt;
  return v;
}

// Both strings must already have parsed, as the results are dereferenced unchecked. Versions from
// node_version_host meet this.
bool newer_host(const std::string& a, const std::string& b) { return *parse_version(a) > *parse_version(b); }

class MachineHost final : public ZuzaroHost {
 public:
  Result<RunOutcome> run(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) override {
    return user_service::run(program, args, limit);
  }

  // The HTTP status is not examined: any reply whose body parses as JSON is returned, and the
  // caller judges its content.
  std::optional<json::Value> probe_health(std::uint16_t port) override {
    static const auto client =
        daemon::HttpClient::make(std::chrono::milliseconds(1500), std::chrono::milliseconds(1500), 1u << 20);
    if (!client) return std::nullopt;
    daemon::HttpExchange x;
    x.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    auto a = client->send(x);
    if (!a) return std::nullopt;
    auto v = json::parse(a->body);
    if (!v) return std::nullopt;
    return *v;
  }

  std::optional<NodeInstall> find_node() override {
    std::vector<fs::path> candidates;
    // The node chosen for the features engine comes first.
    if (auto chosen = engine_node::saved_node()) candidates.emplace_back(*chosen);
    if (auto path = env::raw("PATH"))
      for (const auto& dir : launch::split_path_var(*path, false))
        if (!dir.empty()) candidates.push_back(fs::path(dir) / "node");
    const fs::path home = paths::home_dir();
    std::vector<fs::path> managers = {home / ".nvm/versions/node", home / ".local/share/fnm/node-versions",
                                      home / ".volta/tools/image/node"};
    if (auto nvm = env::raw("NVM_DIR"); nvm && !nvm->empty()) managers.push_back(fs::path(*nvm) / "versions/node");
    for (const auto& m : managers)
      for (auto& i : installations_in(m)) candidates.push_back(i.path);
    std::optional<NodeInstall> best;
    for (const auto& c : candidates) {
      std::error_code ec;
      if (!fs::is_regular_file(c, ec) || ::access(c.c_str(), X_OK) != 0) continue;
      auto v = node_version_host(c);
      if (!v) continue;
      // Only a strictly newer version replaces the best so far, so order settles ties. The chosen
      // node wins over an equal version, but a newer one found later still beats it. No minimum
      // version is applied here.
      if (!best || newer_host(*v, best->version)) best = NodeInstall{c, *v};
    }
    return best;
  }

  Status spawn_daemon(const fs::path& node, const fs::path& script,
                      const std::vector<std::pair<std::string, std::string>>& env, const fs::path& log) override {
    // The job takes the mutex on the spawner thread, so a caller must not hold it while waiting
    // here.
    return spawner_host().run([&]() -> Status {
      std::error_code ec;
      fs::create_directories(log.parent_path(), ec);
      // Appending keeps the output of earlier runs. If the log cannot be opened, the daemon still
      // starts with its output discarded.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      launch::Command cmd(node.string(), {script.string()});
      cmd.clear_env = true;
      for (const auto& [k, v] : env) cmd.set_env(k, v);
      cmd.in = launch::Stdio::Null;
      cmd.out = fd >= 0 ? launch::Stdio::Fd : launch::Stdio::Null;
      cmd.err = cmd.out;
      cmd.fds[1] = fd;
      cmd.fds[2] = fd;
      cmd.die_with_parent = true;
      auto spawned = launch::spawn_in_job_blocking(cmd);
      // The child has its own copies by now, so the parent's descriptor is closed whether or not
      // the spawn worked.
      if (fd >= 0) ::close(fd);
      if (!spawned) return fail(spawned.error());
      std::lock_guard lk(m_);
      child_ = std::make_unique<launch::Spawned>(std::move(*spawned));
      started_ms_ = clock::monotonic_ms();
      return {};
    });
  }

  std::optional<pid_t> child_pid() override {
    std::lock_guard lk(m_);
    return running_locked() ? std::optional<pid_t>(child_->child.pid()) : std::nullopt;
  }

  std::optional<std::uint64_t> child_uptime() override {
    std::lock_guard lk(m_);
    if (!running_locked()) return std::nullopt;
    // Whole seconds, rounded down: 2500 ms gives 2.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock::monotonic_ms() - started_ms_) / 1000);
  }

  bool post_shutdown(std::uint16_t port, const std::string& token) override {
    static const auto client =
        daemon::HttpClient::make(std::chrono::milliseconds(3000), std::chrono::milliseconds(3000), 1u << 16);
    if (!client) return false;
    daemon::HttpExchange x;
    x.method = "POST";
    x.url = "http://127.0.0.1:" + std::to_string(port) + "/shutdown";
    x.headers = {{"authorization", "Bearer " + token}};
    x.body = std::string();
    auto a = client->send(x);
    return a && a->status >= 200 && a->status < 300;
  }

  bool stop_child() override {
    std::unique_ptr<launch::Spawned> c;
    {
      std::lock_guard lk(m_);
      if (!running_locked()) return false;
      // Taking the child out under the lock lets the slow stop run without it. Meanwhile other
      // calls see no child.
      c = std::move(child_);
    }
    // SIGTERM to the whole group, five seconds to go, then SIGKILL.
    ::killpg(c->job.group(), SIGTERM);
    // Stops looking as soon as the child has exited or cannot be queried. The kill and wait below
    // run in either case, to clear the rest of the group and reap the child.
    for (int i = 0; i < 100; ++i) {
      auto w = c->child.try_wait();
      if (!w || *w) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)launch::kill_tree(c->job);
    (void)c->child.wait();
    return true;
  }

  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  // The caller must hold the mutex. This is more than a query: finding the child ended, or failing
  // to query it, also kills its group and empties the slot, so later calls return false at once.
  bool running_locked() {
    if (!child_) return false;
    auto w = child_->child.try_wait();
    if (w && !*w) return true;
    // Ended: whatever is left of its group goes with it.
    (void)launch::kill_tree(child_->job);
    child_.reset();
    return false;
  }
  std::mutex m_;
  std::unique_ptr<launch::Spawned> child_;
  std::int64_t started_ms_ = 0;
};

}  // namespace

// Works for a daemon REZ did not start as well, provided its token can be read and it accepts the
// request. True means the request was accepted or a child was ended.
bool stop_daemon(const ZuzaroSettings& s, ZuzaroHost& host) {
  const fs::path folder = s.agents_root / ".zuzaro";
  bool asked = false;
  if (auto read = filesys::read_regular(folder / "token", 4096, true); read.bytes) {
    const std::string token(text::trim(*read.bytes));
    if (token.size() >= 32 && host.post_shutdown(zuzaro_port(s), token)) {
      asked = true;
      std::error_code ec;
      // Waits for the lock file to disappear, at most 120 looks of 100 ms, or about 12 seconds.
      // Running out of looks is not an error; the child stop below still follows.
      for (int look = 0; look < 120 && fs::exists(folder / "lock", ec); ++look) host.sleep(std::chrono::milliseconds(100));
    }
  }
  const bool ended = host.stop_child();
  return asked || ended;
}

// One shared instance for the whole process, never deleted. The child slot lives in it, so a
// second instance would not know about a daemon started through this one.
ZuzaroHost& machine_host() {
  static auto* h = new MachineHost();
  return *h;
}

}  // namespace rez::zuzaro_service
