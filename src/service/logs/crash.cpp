#include "service/logs/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

#include "base/paths/paths.hpp"
#include "service/logs/logs.hpp"

namespace rez::logs {

namespace {

// Everything the hook needs is made at installation; from then on it only
// formats into these buffers and writes (the signal path may call nothing
// else).
constexpr std::size_t kPathMax = 4096;
char g_dir[kPathMax];  // the log folder; empty: no crash files this run
char g_head[256];      // "Rez Zevireru <version> (linux) crashed\n\n"
std::size_t g_head_len = 0;

// The thread that is writing the crash file, and whether it is written.
std::atomic<pid_t> g_crashing{0};
std::atomic<bool> g_written{false};

std::terminate_handler g_prev_terminate = nullptr;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction g_prev[std::size(kSignals)];

// The crashing thread's own stack may be what overflowed.
alignas(16) char g_alt_stack[256 * 1024];

// A text in a fixed buffer, cut at its end; no allocation.
struct Text {
  char* p;
  std::size_t cap;
  std::size_t n = 0;
  void add(const char* s, std::size_t len) {
    for (std::size_t i = 0; i < len && n + 1 < cap; ++i) p[n++] = s[i];
    p[n] = 0;
  }
  void add(const char* s) { add(s, std::strlen(s)); }
  void num(unsigned long long v) {
    char d[24];
    int k = 0;
    do {
      d[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (k) add(&d[--k], 1);
  }
  void hex(std::uintptr_t v) {
    add("0x");
    char d[20];
    int k = 0;
    do {
      d[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (k) add(&d[--k], 1);
  }
};

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
void write_all(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// `thread "name" (tid)`.
void add_thread(Text& t) {
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  t.add("thread \"");
  t.add(name);
  t.add("\" (");
  t.num(static_cast<unsigned long long>(thread_id()));
  t.add(")");
}

// The crash file, the clean-up and the word to the person. Only
// async-signal-safe calls.
void write_crash(const char* message, const char* location) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const unsigned long long ms =
      now.tv_sec < 0 ? 0 : static_cast<unsigned long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  char path_buf[kPathMax + 64];
  Text path{path_buf, sizeof path_buf};
  bool saved = false;
  if (g_dir[0]) {
    path.add(g_dir);
    path.add("/crash-");
    path.num(ms);
    path.add(".txt");
    int fd = ::open(path_buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      write_all(fd, g_head, g_head_len);
      write_all(fd, message);
      write_all(fd, "\nat ");
      write_all(fd, location);
      write_all(fd, "\n\n");
      void* frames[128];
      int n = ::backtrace(frames, 128);
      ::backtrace_symbols_fd(frames, n, fd);
      write_all(fd, "\n");
      saved = ::close(fd) == 0;
      if (saved) keep_newest_crash_files(g_dir);
    }
  }
  // No window to show a box in: the person reads it where the service's
  // output goes.
  write_all(2, "Rez Zevireru stopped because of an error:\n\n");
  write_all(2, message);
  write_all(2, "\n(");
  write_all(2, location);
  write_all(2, ")");
  if (saved) {
    write_all(2, "\n\nDetails were saved to:\n");
    write_all(2, path_buf);
  }
  write_all(2, "\n");
}

// True for the one thread that writes the crash file. Another thread that
// crashes meanwhile waits for it a little (at most 2 s), so the process
// does not end before the file is whole; the same thread crashing again
// (std::terminate's abort) goes straight on.
bool take_crash() {
  const pid_t me = thread_id();
  pid_t none = 0;
  if (g_crashing.compare_exchange_strong(none, me)) return true;
  if (none != me) {
    timespec tick{0, 10'000'000};
    for (int i = 0; i < 200 && !g_written.load(); ++i) ::nanosleep(&tick, nullptr);
  }
  return false;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (take_crash()) {
    char message_buf[64], location_buf[256];
    Text message{message_buf, sizeof message_buf}, location{location_buf, sizeof location_buf};
    message.add("fatal signal ");
    message.add(signal_name(sig));
    message.add(" (");
    message.num(static_cast<unsigned long long>(sig));
    message.add(")");
    add_thread(location);
    if (info && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL)) {
      location.add(", address ");
      location.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
#if defined(__x86_64__)
      if (context) {
        location.add(", pc ");
        location.hex(static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]));
      }
#endif
    } else if (info && (info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE)) {
      location.add(", sent by process ");
      location.num(static_cast<unsigned long long>(info->si_pid));
    }
    write_crash(message_buf, location_buf);
    g_written.store(true);
  }
  // The handler that was there before takes over; an ignored fatal signal
  // still ends the process, its crash file written.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] != sig) continue;
    struct sigaction prev = g_prev[i];
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN) prev.sa_handler = SIG_DFL;
    ::sigaction(sig, &prev, nullptr);
  }
  // Delivered once this handler returns (a fault also recurs at its
  // instruction).
  ::raise(sig);
  errno = saved_errno;
}

[[noreturn]] void on_terminate() {
  if (take_crash()) {
    static char message_buf[2048], location_buf[512];
    Text message{message_buf, sizeof message_buf}, location{location_buf, sizeof location_buf};
    add_thread(location);
    std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) {
      message.add("std::terminate was called without an exception");
    } else {
      int status = 0;
      char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
      const char* shown = status == 0 && name ? name : type->name();
      location.add(", an uncaught ");
      location.add(shown);
      try {
        std::rethrow_exception(std::current_exception());
      } catch (const std::exception& e) {
        message.add(e.what());
      } catch (...) {
        // An exception of another type carries no text: its type says it.
        message.add("an uncaught ");
        message.add(shown);
      }
      std::free(name);
    }
    write_crash(message_buf, location_buf);
    g_written.store(true);
  }
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

// One directory entry as getdents64 gives it.
struct Dirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The age of a crash file by its name, or none (-1) for another file.
long long crash_number(const char* name) {
  const std::size_t len = std::strlen(name);
  if (len < 10 || std::strncmp(name, "crash-", 6) != 0 || std::strcmp(name + len - 4, ".txt") != 0) return -1;
  unsigned long long v = 0;
  // "crash-" then an optional '+' and the digits.
  const std::size_t first = name[6] == '+' ? 7 : 6;
  for (std::size_t i = first; i < len - 4; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9' || v > (~0ULL - 9) / 10) return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // Larger than any time in milliseconds; kept ordered all the same.
  return v > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<long long>(v);
}

// Calls f(name, number) for every crash file of the open folder.
template <class F>
void each_crash_file(int dir, F&& f) {
  alignas(8) char buf[4096];
  ::lseek(dir, 0, SEEK_SET);
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      auto* d = reinterpret_cast<Dirent64*>(buf + at);
      at += d->reclen;
      const long long num = crash_number(d->name);
      if (num >= 0) f(d->name, num);
    }
  }
}

// The numbers of one clean-up (one crash at a time writes them).
constexpr std::size_t kMaxCounted = 8192;
long long g_numbers[kMaxCounted];

}  // namespace

void keep_newest_crash_files(const char* folder, std::size_t keep) noexcept {
  int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::size_t count = 0;
  each_crash_file(dir, [&](const char*, long long num) {
    if (count < kMaxCounted) g_numbers[count++] = num;
  });
  if (count > keep) {
    // Shell sort, smallest first: no allocation.
    for (std::size_t gap = count / 2; gap > 0; gap /= 2)
      for (std::size_t i = gap; i < count; ++i)
        for (std::size_t j = i; j >= gap && g_numbers[j - gap] > g_numbers[j]; j -= gap) {
          const long long t = g_numbers[j];
          g_numbers[j] = g_numbers[j - gap];
          g_numbers[j - gap] = t;
        }
    const std::size_t drop = count - keep;
    const long long last = g_numbers[drop - 1];
    std::size_t below = 0;
    while (below < drop && g_numbers[below] < last) ++below;
    std::size_t equal_left = drop - below;  // of the files numbered `last`, the first ones listed go
    each_crash_file(dir, [&](const char* name, long long num) {
      if (num < last || (num == last && equal_left > 0 && equal_left--)) ::unlinkat(dir, name, 0);
    });
  }
  ::close(dir);
}

void install_crash_hook(std::string_view version) {
  static std::once_flag once;
  std::call_once(once, [version] {
    const std::string dir = log_dir().string();
    // A folder that cannot be made only means no crash file.
    if (!dir.empty() && dir.size() < kPathMax) {
      (void)paths::create_private_dirs(dir);
      std::memcpy(g_dir, dir.c_str(), dir.size() + 1);
    }
    Text head{g_head, sizeof g_head};
    head.add("Rez Zevireru ");
    head.add(version.data(), version.size());
    head.add(" (linux) crashed\n\n");
    g_head_len = head.n;
    // The unwinder is loaded now, not inside the hook.
    void* warm[4];
    (void)::backtrace(warm, 4);

    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&alt, nullptr);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction sa{};
      sa.sa_sigaction = &on_signal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      ::sigaction(kSignals[i], &sa, &g_prev[i]);
    }
    g_prev_terminate = std::set_terminate(&on_terminate);
  });
}

}  // namespace rez::logs
