#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <thread>

#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "service/askpass/askpass.hpp"
#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "proc/launch/spawn.hpp"
#include "service/console/console.hpp"
#include "app/control_plane/listen.hpp"
#include "base/paths/paths.hpp"
#include "kivd.hpp"
#include "kg/link/store_choice.hpp"
#include "local/zavava_service/zavava_service.hpp"
#include "service/logs/logs.hpp"
#include "service/loops/supervise.hpp"
#include "seats/session_journal/journal.hpp"
#include "seats/session_keeper/keeper.hpp"
#include "seats/session_keeper/loop.hpp"
#include "orchestration/session_restore/restore.hpp"
#include "service/remote_slot/slot.hpp"
#include "service/runtime/runtime.hpp"
#include "app/startup/startup.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/child_env/env_rules.hpp"
#include "terminals/terminal_scope/scope.hpp"
#include "storedb/storage_boot/storage_boot.hpp"
#include "control/state/mode.hpp"
#include "base/fault/fault.hpp"

namespace rez::kivd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

void say(const std::string& line) {
  std::string l = line;
  l.push_back('\n');
  std::fputs(l.c_str(), stderr);
  std::fflush(stderr);
}

// The run's self-check: one warning when the health route does not answer
// within about 30 seconds.
void wait_until_healthy(std::uint16_t port) {
  for (int i = 0; i < 150; ++i) {
    if (daemon::probe_health(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  say("[kivd] the control plane did not answer /api/health within 30s");
}

// The loops and start-up jobs, after the listener as before, once it has
// answered the run's self-check (its first probe of /api/health): their
// threads and jobs would otherwise share the machine with the first answers.
// A listener that does not answer the first probe (within 2.5 s) holds them
// back no longer, and the self-check goes on.
asio::awaitable<void> start_after_first_answer(std::shared_ptr<state::ControlPlaneState> st,
                                               std::filesystem::path root, std::filesystem::path sessions,
                                               std::uint16_t bound) {
  auto probe = [bound] { return daemon::probe_health(bound).has_value(); };
  auto probe_job = runtime::run_blocking(std::move(probe));
  const bool answered = co_await std::move(probe_job);
  loops::start_all(st, root);
  loops::spawn_loop("session-keeper", [sessions, root]() { return session_keeper::run(sessions, root); });
  if (!answered) runtime::spawn_blocking([bound] { wait_until_healthy(bound); });
}

struct ControlPlaneEnd {
  runtime::Event done;
  std::string outcome;  // how it ended, for the messages
  std::optional<std::string> error;
};

asio::awaitable<int> serve_async(daemon::ServiceLock lock, std::filesystem::path root) {
  auto& rt = runtime::global();
  const std::uint16_t requested = control_plane::port();

  tcp::acceptor acceptor(rt.io());
  {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), requested);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      say("[kivd] bind 127.0.0.1:" + std::to_string(requested) + ": " + ec.message());
      auto probe = [requested] { return daemon::probe_health(requested); };
      auto probe_job = runtime::run_blocking(std::move(probe));
  auto health = co_await std::move(probe_job);
      const json::Value* svc = health ? health->find("service") : nullptr;
      if (health && health->is_object() && svc && svc->is_string() && svc->as_string() == "rez-platform") {
        const json::Value* m = health->find("mode");
        std::string mode = m && m->is_string() ? m->as_string() : "?";
        const json::Value* pid = health->find("pid");
        std::string pid_text = pid ? json::write(*pid) : "null";
        say("[kivd] a REZ control plane (" + mode + " mode, pid " + pid_text + ") already answers on port " +
            std::to_string(requested) + "; close it, or pick another port with --port");
      } else {
        say("[kivd] something else holds port " + std::to_string(requested) + "; pick another with --port");
      }
      lock.release();
      co_return 1;
    }
  }
  std::uint16_t bound = requested;
  {
    boost::system::error_code ec;
    auto ep = acceptor.local_endpoint(ec);
    if (!ec) bound = ep.port();
  }
  // With --port 0 the port is known only now: the children the service
  // starts (terminals first) learn it from here, never 0. The runtime's
  // threads run already, so it is a value children inherit, not a write of
  // the environment.
  launch::set_inherited("REZ_API_PORT", std::to_string(bound));

  if (auto info = daemon::write_info_file(lock, bound, root); !info) {
    say("[kivd] " + info.error());
    lock.release();
    co_return 1;
  }

  startup::prepare(root, bound, true);

  // The vault opens in its start-up job (vault-init), after the listener:
  // no answer's gate reads it, and its callers open it on first use.

  auto st = state::make(root);
  // The terminal settings come from this root's settings document.
  terminal_scope::set_root(root);
  terminal_scope::start_first_probe();
  say("[kivd] REZ control plane on 127.0.0.1:" + std::to_string(bound) + ", projects at " + root.string());

  auto sessions = session_journal::sessions_dir();
  // The routes are built before the restore: building them sets up what
  // the restore's Inbox question is stored through.
  auto service = control_plane::make_service(st);
  // What the start-up preparation ran beside the build (the machine token,
  // the hook and root files) has ended before a pane starts and before the
  // control plane accepts a request; the first probe of memory scopes starts then,
  // off the start-up path.
  {
    auto prepared = startup::prepared();
    auto done = prepared->wait();
    co_await std::move(done);
  }
  // Named values, not temporaries, go into co_await expressions: g++ 12
  // destroys some temporaries of a co_await expression twice.
  if (session_restore::enabled()) {
    try {
      auto restore = [st, sessions] { return session_restore::restore_at_start(st, sessions); };
      auto restore_job = runtime::run_blocking(std::move(restore));
      auto r = co_await std::move(restore_job);
      say("[kivd] restored " + std::to_string(r.restored) + " pane(s) from " + std::to_string(r.files) +
          " journal file(s) in " + std::to_string(r.elapsed_ms) + " ms (" + std::to_string(r.started) +
          " started, " + std::to_string(r.held.size()) + " waiting for a go-ahead, " +
          std::to_string(r.skipped.size()) + " skipped, " + std::to_string(r.refused.size()) + " refused)");
    } catch (...) {
      say("[kivd] the restore panicked: " + fault::caught("restore") + "; starting with no panes");
    }
  }

  auto shutdown = std::make_shared<runtime::Event>();
  auto end = std::make_shared<ControlPlaneEnd>();
  asio::co_spawn(rt.io(), control_plane::listen(std::move(acceptor), st, std::move(service), shutdown),
                 [end](std::exception_ptr ep, Status result) {
                   if (ep) {
                     end->outcome = "the task failed: " + fault::caught("control plane", ep);
                   } else if (!result) {
                     end->error = result.error().message;
                     end->outcome = "it returned an error: " + result.error().message;
                   } else {
                     end->outcome = "it returned normally";
                   }
                   end->done.set();
                 });

  asio::co_spawn(rt.io(), start_after_first_answer(st, root, sessions, bound), fault::report("start-up loops"));

  int status = 0;
  auto console_wait = console::wait_console_event();
  auto ended = end->done.wait();
  auto first = co_await (std::move(console_wait) || std::move(ended));
  if (first.index() == 0) {
    say("[kivd] stopping");
    session_keeper::STOPPING.exchange(true, std::memory_order_seq_cst);
    shutdown->set();
    auto ended_now = end->done.wait();
    const auto drain_setting = env::raw("REZ_STOP_DRAIN_MS");
    auto limit_wait = runtime::sleep_for(stop_drain(drain_setting ? drain_setting->c_str() : nullptr));
    auto drained = co_await (std::move(ended_now) || std::move(limit_wait));
    if (drained.index() == 1) {
      say("[kivd] requests still open after 5s; leaving them");
    } else if (end->error) {
      say("[kivd] control plane ended with an error: " + *end->error);
    }
  } else {
    say("[kivd] the control plane stopped on its own: " + end->outcome);
    status = 1;
  }

  try {
    auto write = [st, sessions] { return session_keeper::final_write(*st, sessions); };
    auto write_job = runtime::run_blocking(std::move(write));
  auto r = co_await std::move(write_job);
    say("[kivd] journal written: " + std::to_string(r.panes) + " pane(s) in " + std::to_string(r.files) +
        " file(s), " + std::to_string(r.histories) + " history file(s) (" + std::to_string(r.bytes) + " bytes), " +
        std::to_string(r.ms) + " ms");
  } catch (...) {
    fault::caught("journal");  // the final write failed: it is in the service log
  }
  // Every terminal's program ends with the service, after the journal has
  // kept their screens.
  try {
    // Their ends are the service's stop, not deaths the supervisor resumes.
    seat_supervisor::set_stopping();
    auto close_terminals = [] { pty::close_all(); };
    auto close_job = runtime::run_blocking(std::move(close_terminals));
    co_await std::move(close_job);
  } catch (...) {
    fault::caught("terminals");  // in the service log; the stop goes on
  }
  remote_slot::stop_serving();
  startup::stop_services(*st);
  lock.release();
  co_return status;
}

// The one-shot keep-up of the code-graph service: the program installed
// (or upgraded) from the copy this installation carries, then started for
// the projects folder; the sentence of what was done. A run whose graph
// stays on the older stores installs and starts nothing, and says why.
Result<std::string, std::string> ensure_zavava(const std::filesystem::path& root) {
  if (auto reason = link::old_store_reason()) return "not started: " + *reason;
  auto outcome = zavava_service::ensure(zavava_service::zavava_paths(root), zavava_service::machine_host());
  if (!outcome) return std::unexpected(outcome.error().message);
  return std::move(outcome->message);
}

}  // namespace

int serve(daemon::ServiceLock lock, std::filesystem::path root) {
  // On a strand: the run waits on two things at once (`||`), whose
  // completion and cancellation must not meet on two threads.
  auto f = asio::co_spawn(asio::make_strand(runtime::global().io()), serve_async(std::move(lock), std::move(root)),
                          asio::use_future);
  try {
    return f.get();
  } catch (...) {
    say("[kivd] the service run failed: " + fault::caught("service run"));
    return 1;
  }
}

int main(const std::vector<std::string>& args) {
  if (askpass::requested()) return askpass::run(args.empty() ? "" : args[0].c_str());

  auto parsed = parse_args(args);
  switch (parsed.kind) {
    case ParsedArgs::Kind::Version:
      std::printf("%s\n", kVersionText);
      std::fflush(stdout);
      return 0;
    case ParsedArgs::Kind::Help:
      std::printf("%s\n", kUsage);
      std::fflush(stdout);
      return 0;
    case ParsedArgs::Kind::Usage:
      std::fprintf(stderr, "[kivd] %s\n%s\n", parsed.error.c_str(), kUsage);
      std::fflush(stderr);
      return 2;
    case ParsedArgs::Kind::Run: break;
  }
  const auto& o = parsed.options;
  if (o.port) rez::env::set_process("REZ_API_PORT", std::to_string(*o.port).c_str());
  // The folders are settled here, once, before anything reads them: every
  // later reader, child and lock key sees one absolute spelling of each
  // (a relative --root would otherwise be two folders to the write locks).
  for (const auto& [name, flag] : {std::pair{"REZ_DATA_DIR", &o.data_dir}, std::pair{"REZ_PROJECTS_DIR", &o.root}}) {
    const auto value = *flag ? **flag : rez::env::given(name);
    if (value) rez::env::set_process(name, paths::settled(*value).c_str());
  }

  if (o.ensure_zavava) {
    auto data = paths::rez_data_dir();
    auto root = projects_dir(data);
    auto r = ensure_zavava(root);
    if (r) {
      std::printf("doz-irodaz: %s\n", r->c_str());
      return 0;
    }
    std::fprintf(stderr, "doz-irodaz: %s\n", r.error().c_str());
    return 1;
  }

  std::signal(SIGPIPE, SIG_IGN);
  startup::process_setup();
  auto data = paths::rez_data_dir();
  auto lock = daemon::take_lock(data);
  if (!lock) {
    if (lock.error().kind == daemon::LockError::Kind::Io) {
      say("[kivd] could not take the lock: " + lock.error().sentence());
      return 1;
    }
    say("[kivd] " + lock.error().sentence());
    return 3;
  }
  // An older build left the data folder open to others: it holds the
  // machine's secrets and tokens, so it becomes the user's alone.
  if (struct stat st{}; ::lstat(data.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                        (st.st_mode & 077) != 0) {
    char was[8];
    std::snprintf(was, sizeof was, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (::chmod(data.c_str(), 0700) == 0)
      say("[kivd] the data folder " + data.string() + " was open to others (mode " + was + "); its mode is now 0700");
    else
      say("[kivd] the data folder " + data.string() + " is open to others (mode " + was + ") and could not be tightened: " +
          std::strerror(errno));
  }
  auto root = projects_dir(data);
  // Where the projects live is decided before anything is made: a blocked
  // store leaves the projects folder, kivd.json and the rest as they were.
  const auto boot = startup::decide_store(root);
  if (boot.blocked) {
    say("[kivd] " + boot.message);
    say("[kivd] exiting with status 4. Nothing was changed. Start the database and start kivd again, run it with "
        "--root <the folder your projects are in>, or run `rez db forget` to start with an empty folder.");
    if (!storage_boot::serve_when_blocked()) {
      lock->release();
      return 4;
    }
    // The request gate now keeps every route but the way out.
    say("[kivd] REZ_SERVE_WHEN_BLOCKED is set: serving the way out only");
  }
  if (auto ec = paths::create_private_dirs(root)) {
    say("[kivd] cannot create the projects folder " + root.string() + ": " + ec.message());
    lock->release();
    return 1;
  }
  mode::set(mode::ProcessMode::Headless);
  return serve(std::move(*lock), std::move(root));
}

}  // namespace rez::kivd
