#include "terminals/pty/pty.hpp"

#include "terminals/pty/backlog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "control/machine_token/machine_token.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/blocking.hpp"
#include "service/runtime_threads/threads.hpp"
#include "service/runtime/timer.hpp"
#include "term/grid/grid.hpp"
#include "term/osc/scanner.hpp"
#include "terminals/shell_integration/shell_integration.hpp"
#include "terminals/child_env/env_rules.hpp"

namespace rez::pty {
namespace {

constexpr std::uint64_t kBacklogMax = 4194304;
// Synchronized output, every mouse mode, focus reports, bracketed paste and
// application cursor keys off, the keypad numeric again.
constexpr std::string_view kModeReset =
    "\x1b[?2026l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l"
    "\x1b[?1004l\x1b[?2004l\x1b[?1l\x1b>";

std::atomic<std::uint64_t> g_registration{1};

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// One terminal session. Its locks, and the order they are taken in: a lock
// may be taken while holding only those above it in this list, never one
// below it; locks on one line are never held together.
//   1. feed_gate    a feed against a repaint-and-attach: the screen a new
//                   subscriber is painted from is the one before its first chunk
//   2. backlog_lock the backlog, and a resize against a feed
//   3. grid_lock    the screen
//   4. attach_lock  the subscribers and the reply thread's state (replies,
//                   answer_queries, reply_on, reply_thread; reply_signal)
//   -  info_lock, writer_lock, exit_lock: each alone, never with another of
//      the session's locks (writer_lock is held through a whole write; the
//      exit lock guards the exit code, the exit waiters and whether they
//      were told, the wait thread and the reader's end, with its signals).
// The registry's lock may be held while a session's info_lock is taken (a
// look over the sessions), never taken under any session lock. Callbacks
// (hooks, subscribers, exit waiters) run with no session lock held but the
// feed gate: a feed's output hook and subscribers, and a new subscriber's
// repaint, run under it, so each subscriber gets the chunks in order.
struct Session {
  std::mutex info_lock;
  TerminalInfo info;
  int master = -1;
  std::mutex writer_lock;
  std::mutex feed_gate;
  std::mutex backlog_lock;
  Backlog backlog{kBacklogMax};
  std::mutex grid_lock;
  std::unique_ptr<grid::TerminalGrid> grid;
  // The title the event hooks were last told of (under grid_lock).
  std::optional<std::string> told_title;
  std::atomic<std::int64_t> last_activity{0};
  std::mutex attach_lock;
  std::vector<std::pair<std::uint64_t, std::function<void(std::string_view)>>> subscribers;
  // The service answers the program's own queries (cursor position, device
  // attributes...) while no subscriber is attached: the reply thread writes
  // what the screen hands out.
  std::condition_variable reply_signal;
  std::deque<std::string> replies;
  bool answer_queries = false;
  bool reply_on = false;
  bool reply_thread = false;
  std::mutex exit_lock;
  std::optional<std::int32_t> exit_code;
  std::vector<std::pair<std::uint64_t, std::function<void(std::int32_t)>>> exit_waiters;
  // Set once the exit hook has run: exit watchers and a close wait for it, so
  // whoever hears of the exit hears it after the exit record, never before.
  bool exit_told = false;
  std::condition_variable exit_told_signal;
  std::thread::id wait_thread;
  bool reader_done = false;
  std::condition_variable reader_done_signal;
  // Changed only by the wait thread (a seat started again without its
  // scope), read by a close from any thread.
  std::atomic<pid_t> pid{0};
  SpawnSpec spec;
  bool is_run = false;
  bool scoped = false;
  // A seat in a memory scope: its command without the scope, which runs in
  // the same terminal when the scope cannot be made. Only the wait thread
  // takes it.
  struct Plain {
    std::vector<std::string> argv;
    std::string cwd;
    std::map<std::string, std::string> env;
  };
  std::optional<Plain> plain;
  EventContext events;

  ~Session() {
    if (master >= 0) ::close(master);
  }
};

struct Registry {
  std::shared_mutex lock;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  std::unordered_map<std::string, std::string> aliases;
  std::atomic<std::uint64_t> version{0};
  std::mutex changed_lock;
  std::condition_variable changed;
  std::mutex hooks_lock;
  EventHooks hooks;
  CommandWrapper wrapper;
  std::function<void(const std::string&)> scope_start_failed;
  std::function<bool(const std::string&, int, const std::string&)> scope_early_exit;
  std::vector<std::function<void(const std::string&)>> close_listeners;
};

Registry& reg() {
  static Registry* r = new Registry;  // outlives the session threads
  return *r;
}

// The threads of the sessions: each session's reader and wait thread (they
// block on the terminal's descriptor and on its program) and its reply
// thread. They end on their own; the stop joins them (bounded: a descendant
// that keeps the terminal's other side open keeps its reader).
runtime_threads::Threads& session_threads() {
  static auto* t = new runtime_threads::Threads;  // threads may still end while the process does
  return *t;
}

void bump() {
  auto& r = reg();
  {
    std::lock_guard lk(r.changed_lock);
    r.version.fetch_add(1);
  }
  r.changed.notify_all();
}

EventHooks hooks() {
  std::lock_guard lk(reg().hooks_lock);
  return reg().hooks;
}

std::shared_ptr<Session> find(std::string_view id) {
  auto& r = reg();
  std::shared_lock lk(r.lock);
  const std::string key(id);
  if (auto it = r.sessions.find(key); it != r.sessions.end()) return it->second;
  if (auto a = r.aliases.find(key); a != r.aliases.end())
    if (auto it = r.sessions.find(a->second); it != r.sessions.end()) return it->second;
  return nullptr;
}

// The one intake of a session's output: live chunks from its reader
// (`live`) and the reset sequences the session writes into its own stream
// (synthetic). It keeps the replay buffer, feeds the screen, tells the event
// hooks what the screen reported (live output only; a title only when it
// changed), hands the chunk to every subscriber and queues the screen's
// answers to the program's queries for the reply thread, which writes them
// (so a program that does not read its input never stalls its reader).
// `owned`, when given, holds the chunk's bytes and may be moved into the
// buffer instead of copied there (when it wastes little room); the chunk
// then reads from the buffer, which only an intake (under the gate) trims.
void take_output(Session& s, std::string_view chunk, bool live, std::string* owned = nullptr) {
  std::lock_guard gate(s.feed_gate);
  s.last_activity.store(clock::now_unix_ms());
  std::string reply;
  std::vector<osc::OutputEvent> events;
  std::optional<std::string> title;
  bool dropped = false;
  std::vector<std::function<void(std::string_view)>> subs;
  {
    std::lock_guard bl(s.backlog_lock);
    chunk = s.backlog.add(chunk, owned);
    {
      std::lock_guard gl(s.grid_lock);
      if (s.grid) {
        reply = s.grid->feed(chunk);
        events = osc::take_events(s.grid->scanner());
        if (auto now = s.grid->core().title(); now != s.told_title) title = s.told_title = std::move(now);
        if (s.grid->core().is_poisoned()) {
          s.grid.reset();
          dropped = true;
        }
      }
    }
    std::lock_guard sl(s.attach_lock);
    subs.reserve(s.subscribers.size());
    for (auto& [id, cb] : s.subscribers) subs.push_back(cb);
  }
  if (dropped)
    logs::warn("pty", "the screen of a terminal stopped on some output and was dropped; the terminal itself is unaffected");
  if (live && (!events.empty() || title)) {
    auto h = hooks();
    if (h.output) h.output(s.events, events, title);
  }
  for (auto& cb : subs) cb(chunk);
  if (!reply.empty()) {
    std::lock_guard rl(s.attach_lock);
    if (s.reply_on) {
      s.replies.push_back(std::move(reply));
      s.reply_signal.notify_one();
    }
  }
}

}  // namespace

void take_output(std::string_view id, std::string_view chunk, bool live) {
  if (auto s = find(id)) take_output(*s, chunk, live);
}

void set_replay_limit(std::string_view id, std::uint64_t bytes) {
  if (auto s = find(id)) {
    std::lock_guard gate(s->feed_gate);
    std::lock_guard bl(s->backlog_lock);
    s->backlog.set_bound(bytes);
  }
}

namespace {

// Every process of the child's session and their descendants.
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<std::pair<pid_t, pid_t>> parent;  // (pid, ppid)
  std::set<pid_t> members;
  DIR* d = ::opendir("/proc");
  if (!d) return {};
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    parent.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
    if (session == sid) members.insert(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (members.count(ppid) && members.insert(pid).second) grew = true;
  }
  return {members.begin(), members.end()};
}

void end_job(Session& s) {
  if (s.pid <= 0) return;
  for (pid_t p : session_members(s.pid)) ::kill(p, SIGKILL);
}

// Output goes from the reader to the screen through a bounded queue and a
// thread of its own, so the program can go on writing while its last output
// is parsed: the terminal keeps up with a bare drain instead of taking the
// sum of reading and parsing. Only a whole batch goes to that thread while
// it is idle: the reader found more output ready than one read loop holds,
// so the program is ahead of it and parsing beside reading pays. Anything
// less, read while nothing waits and nothing is being parsed, the reader
// parses itself: handing it over would cost a wake of the screen's thread
// (and of the reader, waiting for it to be taken) for output that a single
// thread keeps up with. A program that writes a little at a time (a shell,
// a prompt, an agent) then wakes one thread per write, not two; one that
// streams costs about what a bare reader feeding a screen costs.
struct FeedQueue {
  static constexpr std::size_t kMaxQueued = 1u << 20;  // the reader waits beyond this
  static constexpr std::size_t kBatch = 64u << 10;     // the most one read loop gathers
  static constexpr std::size_t kJoined = 4096;         // smaller pieces are joined to the piece taken before them
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool parsing = false;  // the screen's thread holds a taken piece
  bool closed = false;

  // Whether a piece of `size` bytes goes through the queue: a whole batch
  // always, anything less only behind a piece queued or being parsed; false
  // when the reader is to parse it itself.
  bool queues(std::size_t size) {
    std::lock_guard lk(lock);
    return !(size < kBatch && chunks.empty() && !parsing);
  }
  void parsed() {
    std::lock_guard lk(lock);
    parsing = false;
  }
  // Returns once the screen's thread has taken every queued piece (or the
  // queue is closed).
  void wait_taken() {
    std::unique_lock lk(lock);
    changed.wait(lk, [&] { return chunks.empty() || closed; });
  }

  void push(std::string chunk) {
    std::unique_lock lk(lock);
    changed.wait(lk, [&] { return queued < kMaxQueued; });
    queued += chunk.size();
    const bool was_empty = chunks.empty();
    chunks.push_back(std::move(chunk));
    // The screen's thread waits only on an empty queue: a piece added
    // behind others wakes nobody.
    if (was_empty) changed.notify_all();
  }
  void close() {
    std::lock_guard lk(lock);
    closed = true;
    changed.notify_all();
  }
  // The first piece queued, with the small pieces right behind it joined
  // to it up to 256 KiB (a large piece is handed on as it is, never
  // copied); empty once closed and drained.
  std::string take() {
    std::unique_lock lk(lock);
    changed.wait(lk, [&] { return !chunks.empty() || closed; });
    std::string out;
    while (!chunks.empty() &&
           (out.empty() || (chunks.front().size() < kJoined && out.size() + chunks.front().size() <= (256u << 10)))) {
      if (out.empty())
        out = std::move(chunks.front());
      else
        out += chunks.front();
      chunks.pop_front();
    }
    queued -= out.size();
    parsing = !out.empty();
    changed.notify_all();
    return out;
  }
};

void read_loop(std::shared_ptr<Session> s) {
  FeedQueue queue;
  std::thread feeder;
  try {
    feeder = std::thread([&queue, &s] {
      for (;;) {
        auto chunk = queue.take();
        if (chunk.empty()) break;
        const std::string_view piece(chunk);
        take_output(*s, piece, true, &chunk);
        queue.parsed();
      }
    });
  } catch (const std::system_error&) {
    // No thread to parse in: the reader parses as it reads.
  }
  // Reads go straight into the batch handed to the screen: as long as the
  // program has more output ready, reads are gathered up to kBatch, so a
  // fast writer costs one hand-off (and at most one wake-up) per batch
  // rather than per read; a large batch is handed over without a copy.
  // Once nothing more is ready, what was read goes at once.
  constexpr std::size_t kBatch = FeedQueue::kBatch;
  std::string batch;
  std::size_t filled = 0;
  const auto hand_off = [&] {
    if (filled == 0) return;
    const std::string_view piece(batch.data(), filled);
    if (!feeder.joinable() || !queue.queues(filled)) {
      take_output(*s, piece, true);
    } else if (filled >= kBatch / 4) {
      batch.resize(filled);
      queue.push(std::exchange(batch, std::string()));
    } else {
      queue.push(std::string(piece));  // a small piece: the buffer is kept
    }
    filled = 0;
  };
  for (;;) {
    // While a piece waits behind the one being parsed, the screen is behind
    // the program: reading on would not show anything sooner. The output
    // stays in the terminal's buffer until the screen's thread takes what
    // waits (the program writes on into that buffer meanwhile, and waits
    // when it is full, as at any terminal), and is then read in fewer,
    // larger reads. A reader kept waiting for each few lines the kernel
    // passed on made about twice the reads of one that also parses.
    if (filled == 0 && feeder.joinable()) queue.wait_taken();
    if (batch.size() != kBatch) batch.resize_and_overwrite(kBatch, [](char*, std::size_t n) { return n; });
    const ssize_t n = ::read(s->master, batch.data() + filled, kBatch - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      if (filled == kBatch) hand_off();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      hand_off();
      // The master is non-blocking (so a writer can time out): wait for output.
      pollfd p{s->master, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    break;  // EIO: every holder of the terminal's other side is gone
  }
  hand_off();
  queue.close();
  if (feeder.joinable()) feeder.join();
  {
    std::lock_guard lk(s->exit_lock);
    s->reader_done = true;
  }
  s->reader_done_signal.notify_all();
}

std::string screen_text(Session& s) {
  std::string out;
  std::lock_guard gl(s.grid_lock);
  if (!s.grid) return out;
  for (const auto& row : s.grid->core().screen_rows()) out += row.text + "\n";
  return out;
}

Result<pid_t, std::string> spawn_on_slave(const char* slave, const std::vector<std::string>& argv,
                                          const std::string& cwd, const std::map<std::string, std::string>& env);

// A seat whose scope could not be made runs its plain command in the same
// terminal: its seat, its credentials and its screen stay, and nobody
// waiting on the seat hears of an end. Run by the wait thread once the old
// child is reaped and its output read to the end; false when it cannot be.
bool start_plain_in_place(const std::shared_ptr<Session>& s) {
  auto plain = std::exchange(s->plain, std::nullopt);  // once: a plain start that fails ends the terminal
  if (!plain) return false;
  {
    std::lock_guard lk(s->exit_lock);
    if (!s->reader_done) return false;  // something still holds the old output
  }
  const std::string id = s->info.id;
  char name[128];
  if (::ptsname_r(s->master, name, sizeof name) != 0) {
    logs::warn("pty", "terminal " + id + " could not start again without its scope: " + os_error(errno));
    return false;
  }
  auto pid = spawn_on_slave(name, plain->argv, plain->cwd, plain->env);
  if (!pid) {
    logs::warn("pty", "terminal " + id + " could not start again without its scope: " + pid.error());
    return false;
  }
  {
    std::lock_guard lk(s->exit_lock);
    s->reader_done = false;
  }
  s->pid = *pid;
  s->scoped = false;
  {
    std::lock_guard lk(s->info_lock);
    s->info.pid = static_cast<std::uint32_t>(*pid);
  }
  try {
    session_threads().start("pty-read-" + id, [s] { read_loop(s); });
  } catch (const std::system_error& e) {
    logs::warn("pty", "terminal " + id + " could not start again without its scope: reader thread: " + e.what());
    ::kill(-*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  logs::info_with_details("pty", "terminal " + id + " started again in its place without a memory scope");
  bump();
  return true;
}

void wait_loop(std::shared_ptr<Session> s, std::chrono::steady_clock::time_point started) {
  {
    std::lock_guard lk(s->exit_lock);
    s->wait_thread = std::this_thread::get_id();
  }
  std::int32_t code = -1;
  std::optional<std::string> signal;
  for (;;) {
    int status = 0;
    const pid_t child = s->pid;
    pid_t got;
    do got = ::waitpid(child, &status, 0);
    while (got < 0 && errno == EINTR);
    code = -1;
    signal.reset();
    if (got == child) {
      if (WIFEXITED(status))
        code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) {
        code = 128 + WTERMSIG(status);
        signal = signal_name(WTERMSIG(status));
      }
    }
    {
      std::unique_lock lk(s->exit_lock);
      s->reader_done_signal.wait_for(lk, std::chrono::milliseconds(200), [&] { return s->reader_done; });
    }
    if (code == 0 || !s->scoped || std::chrono::steady_clock::now() - started >= std::chrono::seconds(2)) break;
    std::function<bool(const std::string&, int, const std::string&)> early;
    {
      std::lock_guard lk(reg().hooks_lock);
      early = reg().scope_early_exit;
    }
    const bool scope_failed = early && early(s->info.id, code, screen_text(*s));
    if (!scope_failed || !start_plain_in_place(s)) break;
    started = std::chrono::steady_clock::now();
  }
  TerminalInfo info;
  {
    std::lock_guard lk(s->info_lock);
    s->info.exit_code = code;
    s->info.exit_signal = signal;
    info = s->info;
  }
  {
    std::lock_guard lk(s->exit_lock);
    s->exit_code = code;
  }
  bump();
  take_output(*s, kModeReset, false);
  std::vector<osc::OutputEvent> events;
  {
    std::lock_guard gl(s->grid_lock);
    if (s->grid) {
      osc::process_exited(s->grid->scanner());
      events = osc::take_events(s->grid->scanner());
    }
  }
  if (auto h = hooks(); h.exited) h.exited(s->events, info, events);
  std::vector<std::function<void(std::int32_t)>> waiters;
  {
    std::lock_guard lk(s->exit_lock);
    for (auto& [id, cb] : s->exit_waiters) waiters.push_back(cb);
    s->exit_told = true;
  }
  s->exit_told_signal.notify_all();
  for (auto& w : waiters) w(code);
}

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string derive_label(const SpawnSpec& spec, const std::string& command) {
  if (spec.seat && !spec.seat->name.empty()) return spec.seat->name;
  if (spec.script && !spec.script->empty()) return *spec.script;
  if (spec.tab_id && !spec.tab_id->empty()) return *spec.tab_id;
  const auto slash = command.find_last_of('/');
  const std::string last = slash == std::string::npos ? command : command.substr(slash + 1);
  return last.empty() ? command : last;
}

bool blank(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

bool grid_switched_off() {
  auto v = env::raw("REZ_TERM_GRID");
  if (!v) return false;
  std::string t;
  for (char c : *v)
    if (!std::isspace(static_cast<unsigned char>(c))) t += c;
  return env::flag_word(t) == false;
}

std::uint64_t grid_scrollback() {
  auto v = env::raw("REZ_TERM_GRID_SCROLLBACK");
  if (!v) return 2000;
  std::string t;
  for (char c : *v)
    if (!std::isspace(static_cast<unsigned char>(c))) t += c;
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 2000;
  return std::stoull(t);
}

// The environment of the child (15 steps of composition; later steps win).
std::map<std::string, std::string> child_env(const std::string& id, const SpawnSpec& spec, const std::string& label,
                                             std::vector<std::string>& removed) {
  std::map<std::string, std::string> env;
  static constexpr std::string_view kNeverInherited[] = {"CLAUDE_CODE_CHILD_SESSION", "REZ_N8N_API_KEY", "MACHINE_TOKEN"};
  for (const std::string& entry : env::process_entries()) {
    std::string_view kv(entry);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(kv.substr(0, eq));
    if (std::find(std::begin(kNeverInherited), std::end(kNeverInherited), name) != std::end(kNeverInherited)) continue;
    env[name] = std::string(kv.substr(eq + 1));
  }
  for (auto& [name, value] : launch::inherited_overrides()) env[name] = std::move(value);
  removed = terminal_scope::strip_child_env(env, terminal_scope::env_rules(), spec.env);
  std::erase_if(removed, [](const std::string& n) {
    return std::find(std::begin(kNeverInherited), std::end(kNeverInherited), n) != std::end(kNeverInherited);
  });
  if (auto path = env::raw("PATH"))
    env["PATH"] = *path;
  else
    env.erase("PATH");
  for (const auto& [k, v] : spec.env) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  env["TERM"] = "xterm-256color";
  env["REZ_TERMINAL_ID"] = id;
  env["REZ_TERMINAL_LABEL"] = label;
  if (spec.no_owner_credentials) {
    env["REZ_API"] = "";
    env["REZ_API_TOKEN"] = "";
    return env;
  }
  if (!spec.env.contains("REZ_API")) env["REZ_API"] = api_base();
  if (!spec.env.contains("REZ_API_TOKEN")) env["REZ_API_TOKEN"] = machine_token::terminal_credential();
  return env;
}

std::string search_path_for(const SpawnSpec& spec) {
  for (const auto& [k, v] : spec.env) {
    if (k.size() == 4 && std::equal(k.begin(), k.end(), "PATH", [](char a, char b) { return std::toupper(a) == b; }) &&
        !v.empty())
      return v;
  }
  return env::raw("PATH").value_or("");
}

struct Started {
  pid_t pid = -1;
  int master = -1;
};

// Opens a pseudo-terminal of the size given and starts argv in it as the
// leader of a new session. Both sides are close-on-exec in the service.
Result<Started, std::string> start_in_pty(const std::vector<std::string>& argv, const std::string& cwd,
                                          const std::map<std::string, std::string>& env, std::uint16_t cols,
                                          std::uint16_t rows, bool& opened) {
  opened = false;
  // Non-blocking: a write to a program that stops reading can then time out
  // without holding the writer forever.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0) return std::unexpected("openpty: " + os_error(errno));
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    const int err = errno;
    ::close(master);
    return std::unexpected("openpty: " + os_error(err));
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int err = errno;
    ::close(master);
    return std::unexpected("openpty: " + os_error(err));
  }
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(master, TIOCSWINSZ, &ws);
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  opened = true;
  auto pid = spawn_on_slave(name, argv, cwd, env);
  ::close(slave);
  if (!pid) {
    ::close(master);
    return std::unexpected(pid.error());
  }
  return Started{*pid, master};
}

// Starts argv as the leader of a new session whose controlling terminal is
// the pseudo-terminal's other side, `slave` by its name.
Result<pid_t, std::string> spawn_on_slave(const char* slave, const std::vector<std::string>& argv,
                                          const std::string& cwd, const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn starts the child without copying the service's address
  // space (a large, many-threaded process pays for every page table a fork
  // copies). The child leads a new session, and opening the slave by its
  // name there, without O_NOCTTY, makes it the session's controlling
  // terminal. Its signal mask is empty and the signals the service handles
  // or ignores are back to their defaults; every descriptor past the three
  // standard ones is closed. A failed chdir or exec comes back as its errno.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&reset, sig);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawn_file_actions_addopen(&actions, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(os_error(err));
  return pid;
}

const json::Value* member(const json::Object& o, std::string_view key) { return o.find(key); }

}  // namespace

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "SIG" + std::to_string(sig);
}

json::Value info_json(const TerminalInfo& t) {
  json::Object o;
  o.push_back("id", t.id);
  o.push_back("pid", static_cast<std::uint64_t>(t.pid));
  o.push_back("command", t.command);
  o.push_back("cwd", t.cwd);
  o.push_back("exitCode", t.exit_code ? json::Value(static_cast<std::int64_t>(*t.exit_code)) : json::Value(nullptr));
  if (t.tab_id) o.push_back("tabId", *t.tab_id);
  if (t.project_id) o.push_back("projectId", *t.project_id);
  if (t.worktree) o.push_back("worktree", *t.worktree);
  o.push_back("isRun", t.is_run);
  if (t.profile) o.push_back("profile", *t.profile);
  if (t.slot) o.push_back("slot", *t.slot);
  if (t.script) o.push_back("script", *t.script);
  if (t.agent) {
    json::Object a;
    a.push_back("kind", t.agent->kind);
    if (t.agent->conversation_id) a.push_back("conversationId", *t.agent->conversation_id);
    o.push_back("agent", json::Value(std::move(a)));
  }
  if (t.seat) o.push_back("seat", json::to_value(*t.seat));
  if (t.restored) o.push_back("restored", true);
  if (t.held) o.push_back("held", true);
  o.push_back("startedAt", static_cast<std::uint64_t>(t.started_at));
  if (t.exit_signal) o.push_back("exitSignal", *t.exit_signal);
  o.push_back("terminalId", t.terminal_id);
  o.push_back("label", t.label);
  o.push_back("generation", static_cast<std::uint64_t>(t.generation));
  if (t.opened_by) o.push_back("openedBy", *t.opened_by);
  return json::Value(std::move(o));
}

Result<SpawnSpec, std::string> spec_from_json(const json::Value& v) {
  const auto* o = v.get_object();
  if (!o) return std::unexpected(std::string("a spawn spec is a JSON object"));
  SpawnSpec s;
  auto text = [&](std::string_view key, std::optional<std::string>& out) -> bool {
    const auto* m = member(*o, key);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->as_string();
    return true;
  };
  auto flag = [&](std::string_view key, bool& out) -> bool {
    const auto* m = member(*o, key);
    if (!m || m->is_null()) return true;
    if (!m->is_bool()) return false;
    out = m->as_bool();
    return true;
  };
  auto size = [&](std::string_view key, std::optional<std::uint16_t>& out) -> bool {
    const auto* m = member(*o, key);
    if (!m || m->is_null()) return true;
    std::uint64_t n = 0;
    if (!m->get_u64(n) || n > 65535) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
  };
  struct T {
    const char* key;
    std::optional<std::string>* out;
  };
  const T texts[] = {{"program", &s.program},     {"cwd", &s.cwd},           {"shell", &s.shell},
                     {"tabId", &s.tab_id},        {"projectId", &s.project_id}, {"worktree", &s.worktree},
                     {"profile", &s.profile},     {"banner", &s.banner},     {"commandShown", &s.command_shown},
                     {"cwdShown", &s.cwd_shown},  {"slot", &s.slot},         {"script", &s.script},
                     {"label", &s.label},         {"openedBy", &s.opened_by}};
  for (const auto& t : texts)
    if (!text(t.key, *t.out)) return std::unexpected(std::string(t.key) + " must be text");
  const std::pair<const char*, bool*> flags[] = {{"noOwnerCredentials", &s.no_owner_credentials},
                                                 {"restored", &s.restored},
                                                 {"held", &s.held},
                                                 {"noShellIntegration", &s.no_shell_integration}};
  for (const auto& [k, out] : flags)
    if (!flag(k, *out)) return std::unexpected(std::string(k) + " must be true or false");
  if (!size("cols", s.cols)) return std::unexpected(std::string("cols must be a number from 0 to 65535"));
  if (!size("rows", s.rows)) return std::unexpected(std::string("rows must be a number from 0 to 65535"));
  if (const auto* a = member(*o, "args"); a && !a->is_null()) {
    if (!a->is_array()) return std::unexpected(std::string("args must be a list of texts"));
    for (const auto& e : a->as_array()) {
      if (!e.is_string()) return std::unexpected(std::string("args must be a list of texts"));
      s.args.push_back(e.as_string());
    }
  }
  if (const auto* e = member(*o, "env"); e && !e->is_null()) {
    if (!e->is_object()) return std::unexpected(std::string("env must be an object of texts"));
    for (const auto& [k, val] : e->as_object()) {
      if (!val.is_string()) return std::unexpected(std::string("env must be an object of texts"));
      s.env[k] = val.as_string();
    }
  }
  if (const auto* a = member(*o, "agent"); a && !a->is_null()) {
    const auto* kind = a->find("kind");
    if (!kind || !kind->is_string()) return std::unexpected(std::string("agent.kind must be text"));
    AgentRef ref{kind->as_string(), std::nullopt};
    if (const auto* c = a->find("conversationId"); c && c->is_string()) ref.conversation_id = c->as_string();
    s.agent = ref;
  }
  if (const auto* seat = member(*o, "seat"); seat && !seat->is_null()) {
    auto meta = json::from_value<seat_record::SeatMeta>(*seat);
    if (!meta) return std::unexpected("seat: " + meta.error().detail());
    s.seat = std::move(*meta);
  }
  if (const auto* so = member(*o, "scopeOverride"); so && so->is_object()) {
    ScopeOverride ov;
    if (const auto* h = so->find("high"); h && h->is_string()) ov.high = h->as_string();
    if (const auto* m = so->find("max"); m && m->is_string()) ov.max = m->as_string();
    s.scope_override = ov;
  }
  return s;
}

void set_event_hooks(EventHooks h) {
  std::lock_guard lk(reg().hooks_lock);
  reg().hooks = std::move(h);
}

void add_close_listener(std::function<void(const std::string& id)> listener) {
  std::lock_guard lk(reg().hooks_lock);
  reg().close_listeners.push_back(std::move(listener));
}

void set_command_wrapper(CommandWrapper wrap) {
  std::lock_guard lk(reg().hooks_lock);
  reg().wrapper = std::move(wrap);
}

void set_scope_failure_hooks(std::function<void(const std::string&)> start_failed,
                             std::function<bool(const std::string&, int, const std::string&)> early_exit) {
  std::lock_guard lk(reg().hooks_lock);
  reg().scope_start_failed = std::move(start_failed);
  reg().scope_early_exit = std::move(early_exit);
}

std::string default_program(const std::optional<std::string>& shell) {
  if (shell && !shell->empty()) return *shell;
  if (auto sh = env::raw("SHELL"); sh && !sh->empty() && executable(*sh)) return *sh;
  return "/bin/sh";
}

std::string default_cwd() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) return cwd.string();
  if (auto home = env::raw("HOME"); home && !home->empty()) return *home;
  return ".";
}

std::string new_terminal_id() {
  const std::uint64_t ms = static_cast<std::uint64_t>(clock::now_unix_ms());
  std::string b = machine_token::random_bytes(16);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<char>((ms >> (40 - 8 * i)) & 0xFF);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "t-";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto c = static_cast<unsigned char>(b[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string api_base() { return "http://127.0.0.1:" + std::to_string(env::api_port()) + "/api"; }

Result<TerminalInfo, std::string> spawn_terminal(const std::string& id, SpawnSpec spec, bool is_run) {
  auto& r = reg();
  const SpawnSpec kept = spec;
  std::string program;
  std::vector<std::string> args;
  if (spec.program) {
    program = *spec.program;
    args = spec.args;
  } else {
    program = default_program(spec.shell);
  }
  const auto inv = launch::resolve_invocation(program, args, search_path_for(spec));
  if (inv.kind == launch::Invocation::Kind::Refused) return std::unexpected(inv.message);

  // Identity: a reopened id keeps its stable id and counts one generation more.
  const std::string command = spec.command_shown ? *spec.command_shown : program;
  std::string terminal_id, label;
  std::uint32_t generation = 0;
  auto old = find(id);
  {
    std::shared_lock lk(r.lock);
    auto it = r.sessions.find(id);
    old = it == r.sessions.end() ? nullptr : it->second;
  }
  if (old) {
    std::lock_guard lk(old->info_lock);
    if (!old->info.terminal_id.empty()) {
      terminal_id = old->info.terminal_id;
      generation = old->info.generation + 1;
      label = spec.label ? *spec.label : old->info.label;
    }
  }
  if (terminal_id.empty()) {
    terminal_id = new_terminal_id();
    label = spec.label && !blank(*spec.label) ? *spec.label : derive_label(spec, command);
  }
  if (old) close_terminal(id, true);
  {
    std::unique_lock lk(r.lock);
    r.aliases.erase(id);
  }

  const std::uint16_t cols = spec.cols ? std::clamp<std::uint16_t>(*spec.cols, 2, 1024) : 80;
  const std::uint16_t rows = spec.rows ? std::clamp<std::uint16_t>(*spec.rows, 2, 512) : 24;
  const std::string cwd = spec.cwd ? *spec.cwd : default_cwd();

  if (auto tab = spec.env.find("REZ_TAB_ID"); tab != spec.env.end() && !tab->second.empty()) {
    std::vector<std::string> siblings;
    {
      std::shared_lock lk(r.lock);
      for (const auto& [sid, s] : r.sessions) {
        if (sid == id || !sid.starts_with(tab->second + "-")) continue;
        std::lock_guard il(s->info_lock);
        if (s->info.cwd == cwd) siblings.push_back(sid);
      }
    }
    for (const auto& sid : siblings) close_terminal(sid, false);
  }

  // A run terminal and an install tab run a command for the person, never a
  // program that should call back into the service: they get no credential.
  if (is_run || (spec.profile && spec.profile->starts_with("install:"))) spec.no_owner_credentials = true;
  std::vector<std::string> removed;
  auto env = child_env(id, spec, label, removed);

  // An interactive shell reports its prompts, commands and folder.
  std::vector<std::string> args_now = inv.args;
  if (!is_run && !spec.seat && !spec.no_shell_integration) shell_integration::apply(inv.program, args_now, env);
  std::vector<std::string> argv{inv.program};
  argv.insert(argv.end(), args_now.begin(), args_now.end());
  CommandWrapper wrapper;
  std::function<void(const std::string&)> start_failed;
  {
    std::lock_guard lk(r.hooks_lock);
    wrapper = r.wrapper;
    start_failed = r.scope_start_failed;
  }
  bool scoped = false;
  std::vector<std::string> command_argv = argv;
  if (wrapper) {
    auto w = wrapper(argv, "REZ terminal " + id, spec.scope_override);
    if (w.scoped) {
      scoped = true;
      command_argv = std::move(w.argv);
    }
  }
  // A wrapper program is found on the service's PATH.
  if (scoped && command_argv[0].find('/') == std::string::npos)
    if (auto found = launch::resolve_program(command_argv[0], env::raw("PATH").value_or(""))) command_argv[0] = *found;

  bool opened = false;
  auto started = start_in_pty(command_argv, cwd, env, cols, rows, opened);
  if (!started && scoped && opened) {
    if (start_failed) start_failed(started.error());
    scoped = true;  // still counted as wrapped: the exit check looks at it
    started = start_in_pty(argv, cwd, env, cols, rows, opened);
  }
  if (!started) {
    if (!opened) return std::unexpected(started.error());
    return std::unexpected("spawn `" + program + "` in `" + cwd + "`: " + started.error());
  }
  const auto start_instant = std::chrono::steady_clock::now();

  auto s = std::make_shared<Session>();
  s->master = started->master;
  s->pid = started->pid;
  s->spec = kept;
  s->is_run = is_run;
  s->scoped = scoped;
  if (scoped && spec.seat) s->plain = Session::Plain{argv, cwd, env};
  TerminalInfo& info = s->info;
  info.id = id;
  info.command = command;
  info.cwd = spec.cwd_shown ? *spec.cwd_shown : cwd;
  info.terminal_id = terminal_id;
  info.label = label;
  info.generation = generation;
  info.tab_id = spec.tab_id;
  info.project_id = spec.project_id;
  info.worktree = spec.worktree;
  info.profile = spec.profile;
  info.slot = spec.slot;
  info.script = spec.script;
  info.agent = spec.agent;
  info.seat = spec.seat;
  info.opened_by = spec.opened_by;
  info.restored = spec.restored;
  info.held = spec.held;
  info.is_run = is_run;
  info.started_at = clock::now_unix_ms();
  info.pid = static_cast<std::uint32_t>(started->pid);
  if (!grid_switched_off())
    s->grid = std::make_unique<grid::TerminalGrid>(grid::TerminalGrid::create(cols, rows, grid_scrollback()));

  if (auto notice = terminal_scope::hidden_notice(spec.banner, removed)) {
    take_output(*s, *notice, false);
    s->last_activity.store(0);
  }
  const TerminalInfo copy = info;
  if (auto h = hooks(); h.opened) s->events = h.opened(copy, old ? old->events : nullptr, spec.env.contains("REZ_ORCH_NODE"));
  {
    std::unique_lock lk(r.lock);
    r.sessions[id] = s;
  }
  bump();
  try {
    session_threads().start("pty-read-" + id, [s] { read_loop(s); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("reader thread: ") + e.what());
  }
  try {
    session_threads().start("pty-wait-" + id, [s, start_instant] { wait_loop(s, start_instant); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("wait thread: ") + e.what());
  }
  return copy;
}

Result<TerminalInfo, std::string> restart_terminal(const std::string& id) {
  const std::string canon = canonical_id(id);
  auto s = find(canon);
  if (!s) return std::unexpected("no such terminal: " + id);
  {
    std::lock_guard lk(s->info_lock);
    if (s->info.seat)
      return std::unexpected(std::string(
          "a seat is restarted by REZ's seat supervisor or rez_agent_start (its credentials are its own), not as a plain terminal"));
  }
  SpawnSpec spec = s->spec;
  spec.label.reset();
  spec.banner.reset();
  spec.restored = false;
  spec.held = false;
  auto opened = spawn_terminal(canon, std::move(spec), s->is_run);
  if (!opened) return opened;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lk(s->exit_lock);
      if (s->exit_code) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (auto fresh = terminal_info(canon)) return *fresh;
  return opened;
}

std::optional<TerminalInfo> terminal_info(std::string_view id) {
  auto s = find(id);
  if (!s) return std::nullopt;
  std::lock_guard lk(s->info_lock);
  return s->info;
}

std::vector<TerminalInfo> list_terminals() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::shared_lock lk(reg().lock);
    for (const auto& [id, s] : reg().sessions) all.push_back(s);
  }
  std::vector<TerminalInfo> out;
  for (auto& s : all) {
    std::lock_guard lk(s->info_lock);
    out.push_back(s->info);
  }
  return out;
}

std::string canonical_id(std::string_view id) {
  std::shared_lock lk(reg().lock);
  const std::string key(id);
  if (!reg().sessions.contains(key))
    if (auto a = reg().aliases.find(key); a != reg().aliases.end()) return a->second;
  return key;
}

bool add_alias(const std::string& alias, const std::string& target) {
  const std::string canon = canonical_id(target);
  {
    std::unique_lock lk(reg().lock);
    if (alias == canon || reg().sessions.contains(alias) || !reg().sessions.contains(canon)) return false;
    reg().aliases[alias] = canon;
  }
  bump();
  return true;
}

std::uint64_t version() { return reg().version.load(); }

std::uint64_t wait_changed(std::uint64_t seen, int ms) {
  auto& r = reg();
  std::unique_lock lk(r.changed_lock);
  r.changed.wait_for(lk, std::chrono::milliseconds(ms), [&] { return r.version.load() != seen; });
  return r.version.load();
}

// Writes all bytes to the session's input within the deadline.
Result<void, std::string> write_session(Session& session, std::string_view bytes, int deadline_ms) {
  auto* s = &session;
  {
    std::unique_lock lk(s->writer_lock, std::defer_lock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    const auto timed_out = [&] {
      return std::unexpected("write: timed out after " + std::to_string(deadline_ms / 1000) +
                             " s: the program is not reading its input");
    };
    // Another writer stuck on the same terminal holds the lock: wait no longer than the deadline.
    while (!lk.try_lock()) {
      if (std::chrono::steady_clock::now() >= until) return timed_out();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return timed_out();
      pollfd p{s->master, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected("write: " + os_error(errno));
      if (ready == 0) continue;
      if (p.revents & (POLLERR | POLLNVAL)) return std::unexpected("write: " + os_error(EIO));
      const ssize_t n = ::write(s->master, bytes.data() + done, bytes.size() - done);
      const int err = errno;
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (err == EAGAIN || err == EINTR)) continue;
      return std::unexpected("write: " + os_error(n < 0 ? err : EIO));
    }
  }
  return {};
}

Result<void, std::string> write_input(std::string_view id, std::string_view bytes, int deadline_ms) {
  auto s = find(id);
  if (!s) return std::unexpected("no such terminal: " + std::string(id));
  if (auto w = write_session(*s, bytes, deadline_ms); !w) return w;
  if (bytes.find_first_of("\r\n") != std::string_view::npos) (void)release_hold(id);
  return {};
}

bool release_hold(std::string_view id) {
  auto s = find(id);
  if (!s) return false;
  bool released = false;
  {
    std::lock_guard lk(s->info_lock);
    if (s->info.held) {
      s->info.held = false;
      released = true;
    }
  }
  if (released) bump();
  return released;
}

void resize_terminal(std::string_view id, std::uint16_t cols, std::uint16_t rows) {
  auto s = find(id);
  if (!s) return;
  cols = std::clamp<std::uint16_t>(cols, 2, 1024);
  rows = std::clamp<std::uint16_t>(rows, 2, 512);
  std::lock_guard bl(s->backlog_lock);
  {
    std::lock_guard gl(s->grid_lock);
    if (s->grid && !s->grid->core().is_poisoned()) s->grid->core().resize(cols, rows);
  }
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(s->master, TIOCSWINSZ, &ws);
}

bool set_label(std::string_view id, std::string label) {
  auto s = find(id);
  if (!s) return false;
  {
    std::lock_guard lk(s->info_lock);
    s->info.label = label;
  }
  if (auto h = hooks(); h.relabeled) h.relabeled(s->events, label);
  bump();
  return true;
}

std::optional<std::uint64_t> watch_exit(std::string_view id, std::function<void(std::int32_t)> callback) {
  auto s = find(id);
  if (!s) {
    callback(-1);
    return std::nullopt;
  }
  std::unique_lock wl(s->exit_lock);
  if (s->exit_told) {
    const std::int32_t code = s->exit_code.value_or(-1);
    wl.unlock();
    callback(code);
    return std::nullopt;
  }
  const auto wid = g_registration.fetch_add(1);
  s->exit_waiters.emplace_back(wid, std::move(callback));
  return wid;
}

void unwatch_exit(std::string_view id, std::uint64_t waiter) {
  auto s = find(id);
  if (!s) return;
  std::lock_guard lk(s->exit_lock);
  std::erase_if(s->exit_waiters, [&](const auto& w) { return w.first == waiter; });
}

namespace {

void reply_loop(std::weak_ptr<Session> weak) {
  for (;;) {
    std::string bytes;
    {
      auto s = weak.lock();
      if (!s) return;
      std::unique_lock lk(s->attach_lock);
      s->reply_signal.wait_for(lk, std::chrono::seconds(1), [&] { return !s->replies.empty() || !s->reply_on; });
      if (s->replies.empty()) {
        if (!s->reply_on) {
          s->reply_thread = false;
          return;
        }
        continue;
      }
      bytes = std::move(s->replies.front());
      s->replies.pop_front();
    }
    auto s = weak.lock();
    if (!s) return;
    (void)write_session(*s, bytes, 10000);  // a program that does not read its answers loses them
  }
}

// On while answering is switched on and nobody is attached; off otherwise.
void refresh_reply_thread(const std::shared_ptr<Session>& s) {
  bool on = false;
  {
    std::lock_guard rl(s->attach_lock);
    if (!s->answer_queries) return;
  }
  {
    std::lock_guard sl(s->attach_lock);
    on = s->subscribers.empty();
  }
  std::lock_guard gl(s->grid_lock);
  if (!s->grid) return;
  s->grid->core().set_answer_queries(on);
  std::lock_guard rl(s->attach_lock);
  s->reply_on = on;
  if (!on) {
    s->reply_signal.notify_all();  // the thread writes what it holds, then ends
    return;
  }
  if (s->reply_thread) return;
  try {
    session_threads().start("pty-reply-" + s->info.id, [weak = std::weak_ptr<Session>(s)] { reply_loop(weak); });
    s->reply_thread = true;
  } catch (const std::system_error& e) {
    logs::warn("pty", std::string("the reply thread could not start: ") + e.what());
  }
}

// Turns every mode the program may have set back off, before a replay.
constexpr std::string_view kReplayPrefixTail = "\x1b[0m";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";

}  // namespace

bool answer_queries(std::string_view id) {
  auto s = find(id);
  if (!s) return false;
  {
    std::lock_guard gl(s->grid_lock);
    if (!s->grid) return false;
  }
  {
    std::lock_guard rl(s->attach_lock);
    s->answer_queries = true;
  }
  refresh_reply_thread(s);
  return true;
}

std::optional<std::uint64_t> attach_output(std::string_view id, std::function<void(std::string_view)> callback,
                                           std::uint64_t history_rows) {
  auto s = find(id);
  if (!s) return std::nullopt;
  const auto sid = g_registration.fetch_add(1);
  // Under the feed gate, so that no output reaches the subscriber before or
  // amid its repaint or replay.
  std::lock_guard gate(s->feed_gate);
  std::optional<std::string> repaint;
  std::vector<std::string> replay;
  {
    std::lock_guard bl(s->backlog_lock);
    {
      std::lock_guard gl(s->grid_lock);
      if (s->grid) repaint = s->grid->core().render_ansi(history_rows).bytes;
    }
    // No screen to repaint from: the subscriber gets the backlog as it came.
    if (!repaint) replay = s->backlog.replay();
    std::lock_guard sl(s->attach_lock);
    s->subscribers.emplace_back(sid, callback);
  }
  refresh_reply_thread(s);
  if (repaint) {
    callback(*repaint);
  } else if (!replay.empty()) {
    replay.front() = std::string(kModeReset) + std::string(kReplayPrefixTail) + replay.front();
    replay.back() += kSyncEnd;
    for (const auto& chunk : replay) callback(chunk);
  }
  return sid;
}

void detach_output(std::string_view id, std::uint64_t subscriber) {
  auto s = find(id);
  if (!s) return;
  {
    std::lock_guard lk(s->attach_lock);
    std::erase_if(s->subscribers, [&](const auto& e) { return e.first == subscriber; });
  }
  refresh_reply_thread(s);
}

std::int64_t last_activity(std::string_view id) {
  auto s = find(id);
  return s ? s->last_activity.load() : 0;
}

std::optional<std::string> current_folder(std::string_view id) {
  auto s = find(id);
  if (!s) return std::nullopt;
  {
    std::lock_guard gl(s->grid_lock);
    if (s->grid && s->grid->scanner().cwd && !s->grid->scanner().cwd->empty()) return *s->grid->scanner().cwd;
  }
  // The folder of the program in the foreground of the terminal now.
  if (s->master >= 0) {
    const pid_t group = ::tcgetpgrp(s->master);
    if (group > 0) {
      std::error_code ec;
      auto folder = std::filesystem::read_symlink("/proc/" + std::to_string(group) + "/cwd", ec);
      if (!ec && folder.is_absolute()) return folder.string();
    }
  }
  std::lock_guard lk(s->info_lock);
  return s->info.cwd;
}

namespace {
void watch_step(const EventContext& ctx, const WatchSample& sample, Session& s, const EventHooks& h) {
  if (!h.watch || !ctx) return;
  const RowsReader rows = [&s](std::uint64_t n, std::uint64_t& history, vt::RowTexts& out) {
    std::lock_guard gl(s.grid_lock);
    if (!s.grid) return false;
    history = s.grid->core().primary_history_lines();
    s.grid->rows_with_history(n, out);
    return true;
  };
  h.watch(ctx, sample, rows);
}
}  // namespace

void sample_all(std::int64_t now_ms) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::shared_lock lk(reg().lock);
    live.reserve(reg().sessions.size());
    for (const auto& [id, s] : reg().sessions) live.push_back(s);
  }
  const auto h = hooks();
  if (!h.watch) return;
  for (const auto& s : live) {
    WatchSample sample;
    sample.now_ms = now_ms;
    {
      std::lock_guard lk(s->exit_lock);
      sample.running = !s->exit_code.has_value();
    }
    {
      std::lock_guard lk(s->info_lock);
      sample.pid = s->info.pid;
    }
    sample.last_activity = s->last_activity.load();
    {
      std::lock_guard lk(s->grid_lock);
      sample.bytes_fed = s->grid ? s->grid->bytes_fed() : 0;
    }
    watch_step(s->events, sample, *s, h);
  }
}

EventContext watch_settings(std::string_view id) {
  auto s = find(id);
  return s ? s->events : nullptr;
}

void close_terminal(std::string_view id, bool replaced) {
  auto& r = reg();
  const std::string canon = canonical_id(id);
  std::shared_ptr<Session> s;
  {
    std::unique_lock lk(r.lock);
    auto it = r.sessions.find(canon);
    if (it == r.sessions.end()) {
      r.aliases.erase(std::string(id));
      return;
    }
    s = it->second;
    r.sessions.erase(it);
    std::erase_if(r.aliases, [&](const auto& a) { return a.second == canon; });
  }
  {
    // A program that has ended but whose exit is still being recorded: its
    // exit record comes first, then the close.
    bool ended = false;
    {
      std::lock_guard lk(s->exit_lock);
      ended = s->exit_code.has_value();
    }
    std::unique_lock wl(s->exit_lock);
    if (ended && s->wait_thread != std::this_thread::get_id())
      s->exit_told_signal.wait_for(wl, std::chrono::seconds(2), [&] { return s->exit_told; });
  }
  if (auto h = hooks(); h.closing) h.closing(s->events, replaced);
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lk(r.hooks_lock);
    listeners = r.close_listeners;
  }
  for (const auto& tell : listeners) tell(canon);
  bump();
  {
    std::lock_guard lk(s->attach_lock);
    s->subscribers.clear();
  }
  {
    std::lock_guard lk(s->exit_lock);
    if (s->exit_code) {
      end_job(*s);
      return;
    }
  }
  // The program leads its own session: SIGHUP to its process group, as a
  // closed terminal would; the reaper ends what is left.
  if (s->pid > 0) ::kill(-s->pid, SIGHUP);
  const auto delay = std::chrono::seconds(s->is_run ? 3 : 2);
  runtime::after(delay, [s] { runtime::spawn_blocking([s] { end_job(*s); }); });
}

void close_all() {
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> all;
  {
    std::shared_lock lk(reg().lock);
    for (const auto& [id, s] : reg().sessions) all.emplace_back(id, s);
  }
  for (const auto& [id, s] : all) close_terminal(id, false);
  // The process is going away, and the reapers with it: wait for the hung-up
  // programs (2 s, 3 s when a run terminal is among them), then end what is
  // left of every session now.
  const bool any_run = std::any_of(all.begin(), all.end(), [](const auto& e) { return e.second->is_run; });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(any_run ? 3 : 2);
  for (const auto& [id, s] : all)
    for (;;) {
      {
        std::lock_guard lk(s->exit_lock);
        if (s->exit_code) break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  for (const auto& [id, s] : all) end_job(*s);
  // Their programs gone, the sessions' threads end: the stop waits for them.
  (void)session_threads().join(std::chrono::seconds(2));
}

bool with_grid_raw(std::string_view id, const std::function<void(grid::TerminalGrid&)>& step) {
  auto s = find(id);
  if (!s) return false;
  std::lock_guard gl(s->grid_lock);
  if (!s->grid) return false;
  step(*s->grid);
  return true;
}

}  // namespace rez::pty
