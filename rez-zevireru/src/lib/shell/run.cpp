#include "lib/shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "base/env/env.hpp"
#include "lib/assets/embedded.hpp"
#include "lib/desktop/context.hpp"
#include "lib/setup/setup.hpp"
#include "lib/sign_in/sign_in.hpp"
#include "lib/shell/shell.hpp"
#include "service/runtime_threads/threads.hpp"
#include "service/startup/process.hpp"

namespace rez::desktop {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// How long the window's end waits for a set-up still under way.
constexpr std::chrono::milliseconds kSetupJoin{2000};

struct Build {
  std::optional<Context> context;
  std::string failure;
};

void* build_context(void* p) {
  auto* b = static_cast<Build*>(p);
  try {
    b->context.emplace(make_context(assets::embedded()));
  } catch (const std::exception& e) {
    b->failure = e.what();
  } catch (...) {
    b->failure = "unknown failure";
  }
  return nullptr;
}

[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

std::string program_path(const char* argv0) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  return argv0 ? argv0 : "";
}

}  // namespace

void run(int argc, char** argv) {
  // The crash hook first: a crash from here on leaves its crash file.
  startup::process_setup();
  std::signal(SIGPIPE, SIG_IGN);
  Build build;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, build_context, &build) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!build.context) fatal("[rez] the application context failed while it was being made: " + build.failure);

  shell::Options options;
  options.console_to_stdout = env::raw("REZ_WEBVIEW_CONSOLE") == "1";
  options.program_path = program_path(argc > 0 ? argv[0] : nullptr);
  // The set-up waits (for a kivd, a start, the bind, the restore) on a
  // thread of its own while the window's loop runs; the page's calls wait
  // for what it settles.
  runtime_threads::Threads setup_thread;
  options.on_window = [&setup_thread](shell::WindowAccess access) {
    sign_in::set_events([emit = access.emit](const std::string& event, const json::Value& payload) {
      if (emit) (void)emit(event, payload);
    });
    setup_thread.start("rez-setup", [access = std::move(access)] {
      desktop::setup(desktop::AppHandle{access.origin, access.emit, access.reload, access.views, access.view});
    });
  };
  options.on_destroyed = [] { desktop::on_main_window_destroyed(); };
  options.on_sign_in_link = [](const std::string& url) { sign_in::handle_callback_url(url); };
  auto status = shell::run(*build.context, std::move(options), argc, argv);
  // A set-up still under way ends first, for a while at most, so what it
  // settled meanwhile is shut down below; one that still waits past that is
  // left to the process's end.
  (void)setup_thread.join(kSetupJoin);
  // The application's end does the window's shutdown work if the window's
  // own end did not.
  desktop::on_main_window_destroyed();
  if (!status) fatal("[rez] running the application failed: " + status.error());
  // Ends here, without running the static destructors: worker threads may
  // still be answering calls of the page, on state they share.
  std::fflush(nullptr);
  std::_Exit(*status);
}

}  // namespace rez::desktop
