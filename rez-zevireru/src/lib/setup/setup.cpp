/*
 * Decides at start whether this process attaches to a running kivd or serves the control plane
 * itself, and tells the waiting page calls through ipc::settle. setup runs setup_steps, which
 * stores the outcome in one shared record through publish; on_main_window_destroyed reads that
 * record to wind things down. An attached window also runs a watch loop that can later make it the
 * server, with much the same steps: lock, bind, claim, vault, serve, restore, loops. Both routes
 * share one kept window lock and a restore that runs at most once per process.
 */
#include "lib/setup/setup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "terminals/hook_channel/store.hpp"
#include "seats/session_journal/journal.hpp"
#include "seats/session_keeper/keeper.hpp"
#include "seats/session_keeper/loop.hpp"
#include "base/env/env.hpp"
#include "base/fault/fault.hpp"
#include "base/paths/paths.hpp"
#include "app/control_plane/control_plane.hpp"
#include "app/control_plane/listen.hpp"
#include "control/state/mode.hpp"
#include "control/state/state.hpp"
#include "lib/attach/find.hpp"
#include "lib/attach/window.hpp"
#include "lib/ipc/window_state.hpp"
#include "proc/launch/spawn.hpp"
#include "orchestration/session_restore/restore.hpp"
#include "secrets/vault/vault.hpp"
#include "service/daemon/daemon.hpp"
#include "control/daemon/tab_bridge.hpp"
#include "service/logs/logs.hpp"
#include "service/loops/supervise.hpp"
#include "service/runtime/runtime.hpp"
#include "app/startup/startup.hpp"
#include "storedb/storage_boot/storage_boot.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/child_env/env_rules.hpp"

namespace rez::desktop {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// What the set-up decided. publish writes it once under mu and nothing changes it later, so the
// window's end can read it from another thread. Until ready is true the other fields hold only
// their defaults.
struct Settled {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  fs::path root, data;
  bool found = false;
  std::uint16_t port = control_plane::kDefaultPort;
  std::shared_ptr<state::ControlPlaneState> st;
};

// Not destroyed at exit, so a thread that still runs then does not meet a dead mutex.
Settled& settled() {
  static auto* s = new Settled;  // lives as long as the process
  return *s;
}

// The window lock while this process serves the control plane itself.
std::mutex g_lock_mu;
// Callers hold g_lock_mu. The lock file stays open here until the process ends or keep_window_lock
// replaces it.
std::optional<LockFile>& window_lock() {
  static auto* l = new std::optional<LockFile>;
  return *l;
}
// An empty optional is accepted and leaves the process holding no lock, as when take_window_lock
// gave setup_steps none.
void keep_window_lock(std::optional<LockFile> l) {
  std::lock_guard lk(g_lock_mu);
  window_lock() = std::move(l);  // a lock kept earlier closes
}

// Lets only the first call of on_main_window_destroyed write the journal and stop the services.
std::atomic<bool> g_shut_down{false};

// Text and newline go out in one fputs, because several threads log and a second call could let
// another line slip in between.
void say(const std::string& line) {
  std::string l = line + "\n";
  std::fputs(l.c_str(), stderr);
  std::fflush(stderr);
}

// The first source that applies wins: a non-empty REZ_PROJECTS_DIR, the root remembered under
// data, then a default folder. With only XDG_DATA_HOME=/d set, the result is /d, then kAppId, then
// projects.
fs::path projects_root(const fs::path& data) {
  if (auto v = env::raw("REZ_PROJECTS_DIR"); v && !v->empty()) return *v;
  if (auto r = storage_boot::remembered_root(data)) return *r;
  // The window's own application-data folder.
  fs::path base;
  if (auto x = env::raw("XDG_DATA_HOME"); x && !x->empty())
    base = *x;
  else if (auto home = paths::home_dir(); !home.empty())
    base = home / ".local" / "share";
  // With neither XDG_DATA_HOME nor a home folder, the root is relative to the working directory.
  if (base.empty()) return "projects";
  return base / paths::kAppId / "projects";
}

// Component by component, without resolving links.
bool same_root(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// The journal's terminals, once per process.
session_restore::RestoreReport restore_once(const std::shared_ptr<state::ControlPlaneState>& st) {
  static std::atomic<bool> done{false};
  // The exchange claims the restore before it begins, so start-up and a later takeover cannot both
  // open the journal's terminals. A second caller gets an empty report, and a restore that threw
  // is not tried again.
  if (done.exchange(true)) return {};
  return session_restore::restore_at_start(st, session_journal::sessions_dir());
}

// A failure ends in a log line here, so setup_steps still goes on to its loops.
void restore_at_start(const std::shared_ptr<state::ControlPlaneState>& st) {
  if (!session_restore::enabled()) return;
  try {
    const auto r = restore_once(st);
    say("[rez] restored " + std::to_string(r.restored) + " terminal(s) from " + std::to_string(r.files) +
        " journal file(s) in " + std::to_string(r.elapsed_ms) + " ms (" + std::to_string(r.held.size()) +
        " waiting for a go-ahead, " + std::to_string(r.skipped.size()) + " skipped, " +
        std::to_string(r.refused.size()) + " refused)");
  } catch (...) {
    say("[rez] the restore failed: " + fault::caught("restore") + "; starting with no terminals");
  }
}

// Each step runs only while ec is clear, so ec keeps the first failure. The returned acceptor may
// then be open without listening: callers check ec before they use it.
tcp::acceptor bind_loopback(std::uint16_t port, boost::system::error_code& ec) {
  tcp::acceptor acceptor(runtime::global().io());
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor.open(ep.protocol(), ec);
  // Must come before bind to count for it. It lets the port be bound while old connections on it
  // linger in TIME_WAIT, as they may just after a kivd has gone.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

// Returns at once; accepting goes on in a coroutine on the shared io context, which owns the
// acceptor from here.
void serve_control_plane(tcp::acceptor acceptor, const std::shared_ptr<state::ControlPlaneState>& st) {
  auto shutdown = std::make_shared<runtime::Event>();
  // A failure reaches the handler in two ways, as an exception in ep or as an error in result.
  // Both can only be logged, since the caller has long moved on.
  asio::co_spawn(runtime::global().io(), control_plane::listen(std::move(acceptor), st, control_plane::make_service(st), shutdown),
                 [shutdown](std::exception_ptr ep, Status result) {
                   if (ep)
                     say("[rez] the control plane failed: " + fault::caught("control plane", ep));
                   else if (!result)
                     say("[rez] the control plane failed: " + result.error().message);
                 });
}

// The secrets vault of a process that serves the control plane; a vault
// that cannot open answers its own callers.
void open_vault() {
  try {
    vault::open_backend();
  } catch (...) {
    // The exception stops here, so serving starts with or without a vault.
    fault::caught("vault");
  }
}

// Not called while attached or when another Rez control plane holds the port, as a second set of
// loops would then work beside the first.
void start_loops(const std::shared_ptr<state::ControlPlaneState>& st, const fs::path& root) {
  loops::start_all(st, root);
  const fs::path sessions = session_journal::sessions_dir();
  loops::spawn_loop("session-keeper", [sessions, root]() { return session_keeper::run(sessions, root); });
}

// "daemon-watch": takes kivd's place once kivd.lock has been free for the
// whole grace period, no kivd answers, and this window holds desktop.lock.
void start_watch(fs::path root, fs::path data, std::shared_ptr<state::ControlPlaneState> st, std::function<void()> reload,
                 std::uint16_t port) {
  // Captures are copies because the loop outlives this call. It ends only after a takeover; a
  // failed try goes round again.
  loops::spawn_loop("daemon-watch", [root, data, st, reload, port]() -> asio::awaitable<void> {
    std::optional<std::chrono::steady_clock::time_point> free_since;
    for (;;) {
      co_await runtime::sleep_for(1s);
      // If the probe throws, free stays false, so a look that failed counts as kivd still being
      // there.
      bool free = false;
      try {
        auto probe = [data] { return service_lock_free(data); };
        free = co_await runtime::run_blocking(std::move(probe));
      } catch (...) {
        fault::caught("daemon-watch");
      }
      if (!free) {
        // One look that finds the lock held starts the grace period anew, so a kivd that restarts
        // quickly keeps its place.
        free_since.reset();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!free_since) free_since = now;
      // With a grace of 10 s, a lock first seen free at second 0 is acted on at the first look at
      // second 10 or later. With a grace of 0 the first free look is enough, since 0 is not less
      // than 0.
      if (now - *free_since < takeover_grace()) continue;

      std::optional<std::string> reason;
      auto take = [data] { return std::make_shared<std::optional<LockFile>>(take_window_lock(data)); };
      // The lock comes before the last look for a kivd: of several windows only its holder goes
      // on, and no kivd can start while it is held.
      auto lock = co_await runtime::run_blocking(std::move(take));
      boost::system::error_code ec;
      tcp::acceptor acceptor(runtime::global().io());
      if (!lock->has_value()) {
        reason = "another app holds the machine";
      } else {
        auto look = [data] { return find_service(data, 0ms).has_value(); };
        // A kivd may have started between the probe and the taking of the lock, so it is looked
        // for once more, without waiting.
        if (co_await runtime::run_blocking(std::move(look))) {
          reason = "a kivd came back";
        } else {
          // The port can stay in use for a moment after kivd.lock is free, so the bind is tried
          // every 250 ms for 10 s. The last error becomes the reason.
          const auto until = std::chrono::steady_clock::now() + 10s;
          for (;;) {
            ec = {};
            acceptor = bind_loopback(port, ec);
            if (!ec) break;
            if (std::chrono::steady_clock::now() >= until) {
              reason = "bind 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
              break;
            }
            co_await runtime::sleep_for(250ms);
          }
        }
      }
      if (reason) {
        // Let go before the sleep, so another window or a new kivd can have the machine. Clearing
        // free_since makes this window sit out the whole grace period again.
        lock->reset();
        say("[rez] the kivd is gone and this app could not take its place: " + *reason);
        free_since.reset();
        co_await runtime::sleep_for(5s);
        continue;
      }
      keep_window_lock(std::move(*lock));
      if (auto c = claim_info(data, port, root); !c) say("[rez] " + c.error());
      mode::set(mode::ProcessMode::Desktop);
      set_took_over();
      // The hook tables kivd saved, then the agent hook scripts and
      // endpoint.json for the port, and the vault, before the control plane
      // serves.
      auto prepare_job = [port] {
        hooks::start(port);
        open_vault();
      };
      co_await runtime::run_blocking(std::move(prepare_job));
      // Serving comes before the restore here, the other way round from setup_steps, so callers on
      // kivd's old port are answered while the terminals come back.
      serve_control_plane(std::move(acceptor), st);
      session_restore::RestoreReport r;
      try {
        auto restore = [st] { return restore_once(st); };
        r = co_await runtime::run_blocking(std::move(restore));
      } catch (...) {
        fault::caught("restore");
      }
      say("[rez] took over from the kivd: " + std::to_string(r.restored) + " pane(s) restored, " +
          std::to_string(r.held.size()) + " waiting for a go-ahead");
      start_loops(st, root);
      // Last, so the page starts again against a control plane that already serves. reload may be
      // empty.
      if (reload) reload();
      co_return;
    }
  });
}

// Each route of setup_steps calls this before its slow restore, so the page's calls are released
// without waiting for the terminals.
void publish(const fs::path& root, const fs::path& data, bool found, std::uint16_t port,
             std::shared_ptr<state::ControlPlaneState> st, bool withhold_token = false) {
  auto& s = settled();
  {
    std::lock_guard lk(s.mu);
    if (s.ready) return;  // a second set-up does not replace the first
    s.root = root;
    s.data = data;
    s.found = found;
    s.port = port;
    s.st = std::move(st);
    s.ready = true;
  }
  ipc::settle(ipc::Settled{port, withhold_token, root.string()});
}

void setup_steps(const AppHandle& link) {
  // The window's own terminals start agents with their session start (start
  // files and settings), whether or not the window serves the control plane.
  control_plane::install_project_hooks();
  const fs::path data = paths::rez_data_dir();
  fs::path root = projects_root(data);
  {
    std::error_code ec;
    fs::create_directories(root, ec);  // a failure is left to whoever uses the root
  }
  // Held during the search, so no kivd can start between a search that finds none and this
  // window's own serving. An attached window gives it back below.
  auto lock = take_window_lock(data);
  std::optional<daemon::DaemonInfo> found;
  if (attach_allowed()) found = find_service(data, 45s);
  if (!found && attach_allowed() && daemon_host_enabled(root)) {
    lock.reset();  // kivd refuses to start while a window holds desktop.lock
    auto started = start_service(data, root, 40s);
    if (started) {
      say("[rez] started a kivd for the window (" + std::string(kind_name(started->kind)) + "), pid " +
          std::to_string(started->info.pid));
      found = started->info;
    } else {
      say("[rez] could not start a kivd for the window (" + started.error() + "); this app serves by itself");
      // Given up above for the kivd that did not come; another window may hold it by now, and then
      // it comes back empty.
      lock = take_window_lock(data);
    }
  }
  std::uint16_t port = found ? found->port : control_plane::port();
  if (found) {
    const fs::path service_root = found->root;
    if (!same_root(service_root, root)) {
      say("[rez] the kivd serves projects at " + service_root.string() + ", not " + root.string() +
          "; this window follows it");
      // Done before prepare, the state and terminal_scope read root, so all of them use the folder
      // kivd serves.
      root = service_root;
    }
    lock.reset();
    mode::set(mode::ProcessMode::Attached);
    say("[rez] a kivd already serves this machine (pid " + std::to_string(found->pid) + ", port " +
        std::to_string(port) + "); this window attaches to it");
  } else {
    keep_window_lock(std::move(lock));
  }

  startup::prepare(root, port, !found);
  // An attached process opens its vault only if it takes over.
  if (!found) open_vault();
  auto st = state::make(root);
  terminal_scope::set_root(root);
  // The window's handle, for the browser's operations, the window events
  // and the desktop bridge.
  browser::set_app_handle(link);
  tab_bridge::set_window_emitter(link.emit);
  set_app_handle(link);

  if (found) {
    publish(root, data, true, port, st);
    auto listener = open_window_listener();
    if (!listener) {
      say("[rez] cannot open the window's listener (" + listener.error() +
          "); the built-in browser will not reach the kivd");
      return;
    }
    start_register_loop(port, *listener);
    start_watch(root, data, st, link.reload, port);
    return;
  }

  boost::system::error_code ec;
  auto acceptor = bind_loopback(port, ec);
  if (ec) {
    say("[rez] control plane failed: bind 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    // Asks the port's holder what it is. Only an object whose service is the string rez-platform
    // counts as ours; no answer, or an answer of "other", does not.
    const auto health = daemon::probe_health(port);
    const json::Value* service = health && health->is_object() ? health->find("service") : nullptr;
    const bool ours = service && service->is_string() && service->as_string() == "rez-platform";
    // The port's holder is no control plane of ours: the page's token would go to it.
    publish(root, data, false, port, st, !ours);
    if (ours) {
      say("[rez] another Rez control plane answers on port " + std::to_string(port) +
          "; no second set of loops is started beside it");
      return;
    }
    // A stranger holds the port: nothing is served, but the terminals and loops still run in this
    // process.
    restore_at_start(st);
    start_loops(st, root);
    return;
  }
  // When port 0 was asked for, the system picked one, say 40123, and that is the number to hand
  // out. If it cannot be read, the asked one stays.
  if (auto ep = acceptor.local_endpoint(ec); !ec) port = ep.port();
  // Known only after the bind, with threads running: children and the
  // window's own readers inherit it, the environment is not written.
  launch::set_inherited("REZ_API_PORT", std::to_string(port));
  if (auto c = claim_info(data, port, root); !c) say("[rez] " + c.error());
  // The socket already listens, so early connections queue until serve_control_plane accepts them
  // after the restore.
  publish(root, data, false, port, st);
  restore_at_start(st);
  serve_control_plane(std::move(acceptor), st);
  start_loops(st, root);
}

}  // namespace

// An exception ends the steps where they stand; whatever they had already published or started
// stays.
void setup(AppHandle link) {
  ipc::begin_setup();
  try {
    setup_steps(link);
  } catch (...) {
    say("[rez] the set-up failed: " + fault::caught("set-up"));
  }
  // The page's calls never wait for a set-up that broke off.
  bool ready = false;
  {
    auto& s = settled();
    std::lock_guard lk(s.mu);
    ready = s.ready;
  }
  if (!ready) ipc::settle(ipc::Settled{control_plane::port(), false});
}

void on_main_window_destroyed() {
  auto& s = settled();
  fs::path data;
  bool found = false;
  std::uint16_t port = 0;
  std::shared_ptr<state::ControlPlaneState> st;
  {
    // Copied out under the lock, so the slow work below runs without it.
    std::lock_guard lk(s.mu);
    if (!s.ready) return;  // nothing was set up
    data = s.data;
    found = s.found;
    port = s.port;
    st = s.st;
  }
  remove_own_info(data);
  if (!g_shut_down.exchange(true) && st) {
    try {
      // Written before close_all, while the terminals it records are still open. The separate try
      // blocks mean a failed write does not keep them open.
      if (session_journal::enabled()) (void)session_keeper::final_write(*st, session_journal::sessions_dir());
    } catch (...) {
      fault::caught("journal");
    }
    try {
      pty::close_all();
      startup::stop_services(*st);
    } catch (...) {
      fault::caught("stop");
    }
  }
  if (found) unregister(port);
}

}  // namespace rez::desktop
