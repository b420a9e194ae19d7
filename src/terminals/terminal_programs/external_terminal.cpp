/*
 * Finds the terminal programs of the running system, picks one and starts it in a given folder.
 * open() drives the work: detect() turns the catalogue into rows with their paths, candidates()
 * orders the installed ones, command_for() builds an argument list and the launcher starts it. The
 * first row that starts wins, and the failures before it become its note. Detection asks the
 * system through a SystemProbe passed in; the probe and launcher in force sit in two slots behind
 * one mutex. launch_detached() watches the child briefly, so that an early failure can still lead
 * to the next row.
 */
#include "terminals/terminal_programs/external_terminal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"
#include "service/runtime_threads/threads.hpp"
#include "terminals/child_env/env_rules.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::external_terminal {

namespace fs = std::filesystem;

// Order matters: detect() keeps it and candidates() follows it, so the earlier row of a platform
// is preferred. The id "ghostty" stands in two rows, one found by its bundle on macOS and one on
// the search path on Linux; the platform filter in detect() keeps them apart.
const std::vector<TerminalProgram>& catalogue() {
  static const std::vector<TerminalProgram> rows = {
      {std::nullopt, "ghostty", "Ghostty", {"/Applications/Ghostty.app", "~/Applications/Ghostty.app"}, 2, false},
      {std::nullopt,
       "terminal-app",
       "Terminal",
       {"/System/Applications/Utilities/Terminal.app", "/Applications/Utilities/Terminal.app"},
       2,
       true},
      {"ghostty", "ghostty", "Ghostty", {}, 1, false},
      {"gnome-terminal", "gnome-terminal", "GNOME Terminal", {}, 1, false},
      {"konsole", "konsole", "Konsole", {}, 1, false},
      {"x-terminal-emulator", "x-terminal-emulator", "Terminal", {}, 1, false},
      {"wt", "windows-terminal", "Windows Terminal", {}, 0, false},
      {std::nullopt, "console", "Console window", {}, 0, true},
  };
  return rows;
}

bool is_known(std::string_view id) {
  if (id == "auto") return true;
  const auto& rows = catalogue();
  return std::any_of(rows.begin(), rows.end(), [&](const TerminalProgram& r) { return r.id == id; });
}

// ---- the probe and the launcher in force -------------------------------------

namespace {

class RealProbe final : public SystemProbe {
 public:
  int os() const override {
#if defined(_WIN32)
    return 0;
#elif defined(__APPLE__)
    return 2;
#else
    return 1;
#endif
  }
  std::optional<std::string> var(const std::string& name) const override {
    return env::raw(name.c_str());
  }
  bool is_file(const std::string& path) const override {
    struct stat st {};
    // stat follows links, so a link to a regular file counts; a failed look is the same as no
    // file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  bool is_dir(const std::string& path) const override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::optional<std::string> which(const std::string& program) const override {
    // The search path is asked for at each call, as launch_environment() does for the child's
    // PATH.
    auto found = launch::resolve_program(program, agent_cli::fresh_path());
    if (!found) return std::nullopt;
    std::error_code ec;
    const fs::path abs = fs::absolute(*found, ec);
    // If no absolute path can be formed, the program still counts as found, under the path the
    // search gave.
    return ec ? *found : abs.string();
  }
};

class RealLauncher final : public TerminalLauncher {
 public:
  std::optional<std::string> launch(const TerminalLaunch& l) override { return launch_detached(l); }
};

// A null pointer in a slot means that the real object applies.
struct Slots {
  std::mutex m;
  std::shared_ptr<SystemProbe> probe;
  std::shared_ptr<TerminalLauncher> launcher;
};

Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

std::shared_ptr<SystemProbe> probe() {
  std::lock_guard lk(slots().m);
  // The caller gets shared ownership, so its probe stays alive even if set_probe() replaces it
  // meanwhile.
  if (slots().probe) return slots().probe;
  static const auto real = std::make_shared<RealProbe>();
  return real;
}

std::shared_ptr<TerminalLauncher> launcher() {
  std::lock_guard lk(slots().m);
  if (slots().launcher) return slots().launcher;
  static const auto real = std::make_shared<RealLauncher>();
  return real;
}

void set_probe(std::shared_ptr<SystemProbe> p) {
  std::lock_guard lk(slots().m);
  slots().probe = std::move(p);
}

void set_launcher(std::shared_ptr<TerminalLauncher> l) {
  std::lock_guard lk(slots().m);
  slots().launcher = std::move(l);
}

// ---- detection ---------------------------------------------------------------------

std::string expand_home(std::string_view path, const SystemProbe& probe) {
  // Just a leading "~/" is expanded: with HOME "/home/a", "~/Applications/Ghostty.app" becomes
  // "/home/a/Applications/Ghostty.app", while "~" alone comes back unchanged.
  if (!path.starts_with("~/")) return std::string(path);
  return (fs::path(probe.var("HOME").value_or("")) / std::string(path.substr(2))).string();
}

std::optional<std::string> locate(const TerminalProgram& row, const SystemProbe& probe) {
  // System rows are not checked on disk. Their path is the first bundle path or, without one, the
  // id, so "console" gets the path "console".
  if (row.system) return std::string(row.app_paths.empty() ? row.id : row.app_paths.front());
  if (row.program) return probe.which(std::string(*row.program));
  for (auto p : row.app_paths) {
    const std::string full = expand_home(p, probe);
    // An application bundle is a directory, hence is_dir(); the first path that exists wins.
    if (probe.is_dir(full)) return full;
  }
  return std::nullopt;
}

std::vector<DetectedTerminal> detect(const SystemProbe& probe) {
  std::vector<DetectedTerminal> out;
  const int os = probe.os();
  for (const auto& row : catalogue()) {
    if (row.platform != os) continue;
    auto path = locate(row, probe);
    // Rows that were not found stay in the list, because list_json() shows them and open() names
    // them in its messages.
    out.push_back(DetectedTerminal{std::string(row.id), std::string(row.label), path.has_value(), path, row.system});
  }
  return out;
}

// The result points into `rows`, which must outlive it and must not be changed meanwhile.
std::vector<const DetectedTerminal*> candidates(const std::vector<DetectedTerminal>& rows, std::string_view requested) {
  std::vector<const DetectedTerminal*> out;
  auto listed = [&](const std::string& id) {
    return std::any_of(out.begin(), out.end(), [&](const DetectedTerminal* r) { return r->id == id; });
  };
  // A requested id that is unknown or not installed adds nothing here, which leaves the "auto"
  // order. With ghostty, gnome-terminal and konsole installed, "konsole" gives konsole, ghostty,
  // gnome-terminal.
  if (requested != "auto")
    for (const auto& r : rows)
      if (r.installed && r.id == requested) out.push_back(&r);
  for (const auto& r : rows)
    if (r.installed && !listed(r.id)) out.push_back(&r);
  return out;
}

json::Value terminal_json(const DetectedTerminal& row) {
  json::Object o;
  o.push_back("id", row.id);
  o.push_back("label", row.label);
  o.push_back("installed", row.installed);
  // The key is written even when no path was found, with null as its value.
  o.push_back("path", row.path ? json::Value(*row.path) : json::Value(nullptr));
  o.push_back("system", row.system);
  return json::Value(std::move(o));
}

namespace {

std::string_view os_name(int os) { return os == 0 ? "windows" : os == 2 ? "macos" : "linux"; }

json::Value id_label(const DetectedTerminal* row) {
  if (!row) return json::Value(nullptr);
  return json::Value(json::Object{{"id", row->id}, {"label", row->label}});
}

}  // namespace

json::Value list_json(const std::vector<DetectedTerminal>& rows, std::string_view pinned, const SystemProbe& probe,
                      const OfferSource& offers) {
  json::Object o;
  o.push_back("os", std::string(os_name(probe.os())));
  o.push_back("preferred", std::string(pinned));
  // "opens" is the row open() would try first for the pinned id, "auto" the one it would try first
  // without a pin. Either is null when nothing is installed.
  const auto for_pinned = candidates(rows, pinned);
  o.push_back("opens", id_label(for_pinned.empty() ? nullptr : for_pinned.front()));
  const auto for_auto = candidates(rows, "auto");
  o.push_back("auto", id_label(for_auto.empty() ? nullptr : for_auto.front()));
  json::Array list;
  for (const auto& r : rows) {
    json::Value v = terminal_json(r);
    // Calling an empty std::function throws, so `offers` is tested first. Without an offer the
    // "install" key is left out.
    if (!r.installed && offers)
      if (auto offer = offers(r.id)) v.as_object().push_back("install", std::move(*offer));
    list.push_back(std::move(v));
  }
  o.push_back("terminals", json::Value(std::move(list)));
  return json::Value(std::move(o));
}

// ---- opening -----------------------------------------------------------------------

std::string wt_word(std::string_view word) { return text::replace_all(word, ";", "\\;"); }

namespace {

// Windows Terminal starts Git Bash with its variables through Git's env.exe.
Shell windows_terminal_form(const Shell& shell, const SystemProbe& probe) {
  // The shell also comes back unchanged when it is not bash under one of the two endings or
  // env.exe is not there; command_for() then passes its variables through the launch's env.
  if (shell.env.empty()) return shell;
  const std::string lower = text::ascii_lower(shell.program);
  std::optional<std::string> git_root;
  for (std::string_view end : {std::string_view("\\usr\\bin\\bash.exe"), std::string_view("\\bin\\bash.exe")})
    if (lower.ends_with(end)) {
      git_root = shell.program.substr(0, shell.program.size() - end.size());
      break;
    }
  if (!git_root) return shell;
  const std::string env_exe = *git_root + "\\usr\\bin\\env.exe";
  if (!probe.is_file(env_exe)) return shell;
  // The result reads env.exe, K=V pairs, bash, its arguments. Its own env stays empty because the
  // variables now travel as arguments.
  Shell wrapped;
  wrapped.program = env_exe;
  for (const auto& [k, v] : shell.env) wrapped.args.push_back(k + "=" + v);
  wrapped.args.push_back(shell.program);
  for (const auto& a : shell.args) wrapped.args.push_back(a);
  return wrapped;
}

// Each id needs a branch here: one without would leave the program empty. `shell` is used by the
// windows-terminal and console branches and ignored by the others.
TerminalLaunch command_for(const DetectedTerminal& row, const std::string& dir, const std::optional<Shell>& shell,
                           const SystemProbe& probe) {
  TerminalLaunch l;
  l.dir = dir;
  const std::string path = row.path.value_or(row.id);
  // The two ghostty rows share an id, so the ".app" ending tells the bundle from the plain
  // program. A bundle goes through "open", which hands what follows "--args" to the application.
  if (row.id == "ghostty" && fs::path(path).extension() == ".app") {
    l.program = "open";
    l.args = {"-na", "Ghostty", "--args", "--working-directory=" + dir};
  } else if (row.id == "ghostty" || row.id == "gnome-terminal") {
    l.program = path;
    l.args = {"--working-directory=" + dir};
  } else if (row.id == "terminal-app") {
    l.program = "open";
    l.args = {"-a", "Terminal", dir};
  } else if (row.id == "konsole") {
    l.program = path;
    l.args = {"--workdir", dir};
  } else if (row.id == "x-terminal-emulator") {
    // The folder is not among the arguments here; it reaches the program as the working directory
    // that launch_detached() sets from l.dir.
    l.program = path;
  } else if (row.id == "windows-terminal") {
    std::string d = dir;
    // A backslash right before a closing quote reads as an escape on a Windows command line, so
    // trailing ones are cut: "C:\w\" becomes "C:\w". Three characters are kept so that "C:\"
    // remains a root.
    if (d.size() > 3)
      while (d.size() > 3 && d.back() == '\\') d.pop_back();
    l.program = path;
    l.args = {"-d", wt_word(d)};
    if (shell) {
      const Shell form = windows_terminal_form(*shell, probe);
      l.args.push_back(wt_word(form.program));
      for (const auto& a : form.args) l.args.push_back(wt_word(a));
      l.env = form.env;
    }
  } else if (row.id == "console") {
    // The shell itself is the program here, and the row's path goes unused because locate() gives
    // this row no more than its id.
    l.new_console = true;
    if (shell) {
      l.program = shell->program;
      l.args = shell->args;
      l.env = shell->env;
    } else {
      l.program = probe.var("COMSPEC").value_or("cmd.exe");
    }
  }
  return l;
}

// Finds a NUL as well as CR and LF. The length 3 is needed because the set begins with NUL, where
// a plain literal would end and leave nothing to search for.
bool has_line_break(const TerminalLaunch& l) {
  return std::any_of(l.args.begin(), l.args.end(),
                     [](const std::string& a) { return a.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos; });
}

}  // namespace

Result<OpenedTerminal> open(const SystemProbe& probe, TerminalLauncher& launcher, const std::string& folder,
                            const std::optional<Shell>& shell, std::string_view requested) {
  // `tries` points into `rows`, so `rows` has to live until the end of the function.
  const auto rows = detect(probe);
  const auto tries = candidates(rows, requested);
  // candidates() adds every installed row whatever was requested, so empty means none at all.
  // Windows and macOS each have a system row that counts as installed, so with the real probe this
  // is reached on Linux alone.
  if (tries.empty()) {
    std::vector<std::string> labels;
    for (const auto& r : rows) labels.push_back(r.label);
    return fail("REZ found no terminal program on this computer (it looked for " + text::join(labels) +
                "). Install one, for example Ghostty, and try again.");
  }
  std::vector<std::string> failures;
  // A pinned terminal that cannot be used is not an error in itself. It is recorded first so that
  // the note can explain the fallback, with a different wording for an id this platform lacks,
  // such as "konsole" on macOS.
  if (requested != "auto" &&
      std::none_of(rows.begin(), rows.end(), [&](const DetectedTerminal& r) { return r.id == requested && r.installed; })) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const DetectedTerminal& r) { return r.id == requested; });
    failures.push_back(row != rows.end() ? row->label + " is not installed here"
                                         : "'" + std::string(requested) + "' is not a terminal this operating system has");
  }
  const std::string dir = paths::simplify_verbatim(folder);
  for (const DetectedTerminal* row : tries) {
    const TerminalLaunch l = command_for(*row, dir, shell, probe);
    if (has_line_break(l)) {
      failures.push_back(row->label + ": a folder name with a line break in it cannot be opened in a terminal");
      continue;
    }
    if (auto e = launcher.launch(l)) {
      failures.push_back(row->label + " did not start (" + *e + ")");
      continue;
    }
    OpenedTerminal o;
    o.id = row->id;
    o.label = row->label;
    o.dir = dir;
    // These are copies for display; the launcher has already been given the original words.
    o.command.push_back(text::lossy_utf8(l.program));
    for (const auto& a : l.args) o.command.push_back(text::lossy_utf8(a));
    // With "konsole" pinned but missing and Ghostty started, the note reads "Konsole is not
    // installed here; opened in Ghostty instead".
    if (!failures.empty()) o.note = text::join(failures, "; ") + "; opened in " + row->label + " instead";
    // Under "auto" no id can differ from the request, so there the note alone tells that an
    // earlier row failed.
    o.fell_back = (requested != "auto" && row->id != requested) || o.note.has_value();
    return o;
  }
  return fail("no terminal could be started: " + text::join(failures, "; "));
}

// ---- launching -----------------------------------------------------------------------

std::map<std::string, std::string> launch_environment(const std::map<std::string, std::string>& extra) {
  // The order of steps decides what wins. The inherited overrides go in before the stripping, so
  // the rules apply to them too; `extra` comes after it and can replace even PATH.
  std::map<std::string, std::string> env;
  for (const std::string& entry : env::process_entries()) {
    const std::string_view kv(entry);
    const auto eq = kv.find('=');
    // An entry that begins with "=" has no name, like the per-drive folders Windows keeps as
    // "=C:".
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(kv.substr(0, eq));
    // As for the service's own terminals: never the machine token, and
    // never the mark of an agent's child session.
    if (name == launch::kMachineTokenVar || name == "CLAUDE_CODE_CHILD_SESSION") continue;
    env[name] = std::string(kv.substr(eq + 1));
  }
  for (auto& [name, value] : launch::inherited_overrides()) env[name] = std::move(value);
  terminal_scope::strip_child_env(env, terminal_scope::env_rules(), {});
  // With no fresh path the variable is removed, so the child does not fall back to the service's
  // old PATH.
  if (const std::string path = agent_cli::fresh_path(); !path.empty())
    env["PATH"] = path;
  else
    env.erase("PATH");
  for (const auto& [k, v] : extra) env[k] = v;
  // Erased once more, because the overrides or `extra` could have brought it back.
  env.erase(launch::kMachineTokenVar);
  return env;
}

namespace {

// A log file nobody else can find: unlinked from the start.
int open_log() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  const std::string dir = ec ? std::string("/tmp") : tmp.string();
  // O_TMPFILE creates a file without a name, so nothing is left to clean up when the last
  // descriptor closes.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without O_TMPFILE: a fresh name, removed at once.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string name = (fs::path(dir) / ("rez-terminal-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(ns < 0 ? 0 : ns) + ".log"))
                               .string();
  // O_EXCL fails on a name that already exists instead of reusing the file. The descriptor keeps
  // working after the unlink; -1 means no log, which both users of the descriptor accept.
  const int named = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

std::string last_log_line(int fd) {
  if (fd < 0) return {};
  std::string buf(2000, '\0');
  ssize_t n;
  do {
    // The child shares the file offset with this descriptor, so a plain read would begin where the
    // child stopped writing; pread at 0 takes the first 2000 bytes and leaves the offset alone.
    n = ::pread(fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  // Trimming removes the final line break, so rfind() finds the one before the last line with
  // text: "a\nb\n" gives "b".
  const std::string text(rez::text::trim(rez::text::lossy_utf8(buf)));
  const auto nl = text.rfind('\n');
  std::string last = nl == std::string::npos ? text : text.substr(nl + 1);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  return last;
}

}  // namespace

std::optional<std::string> launch_detached(const TerminalLaunch& l) {
  const int log = open_log();
  // Closes this process's descriptor on every way out, but only after last_log_line() has read
  // from it.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{log};

  launch::Command cmd(l.program, l.args);
  if (!l.dir.empty()) cmd.cwd = fs::path(l.dir);
  // The child gets just what launch_environment() returns; inheriting as well would bring back the
  // variables stripped there.
  cmd.clear_env = true;
  for (const auto& [k, v] : launch_environment(l.env)) cmd.set_env(k, v);
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Null;
  cmd.err = log >= 0 ? launch::Stdio::Fd : launch::Stdio::Null;
  cmd.fds[2] = log;
  cmd.new_session = true;
  auto started = launch::spawn_in_job_blocking(cmd);
  if (!started) {
    // An error that already begins with these words goes out as it is, so that they do not appear
    // twice.
    if (started.error().starts_with("could not start ")) return started.error();
    return "could not start " + l.program + ": " + started.error();
  }
  // The terminal outlives the request and the service: never end its group.
  launch::release_job(started->job);
  launch::Child child = std::move(started->child);

  using clock = std::chrono::steady_clock;
  // The steady clock keeps the wait the same length when the system time is changed.
  const auto deadline = clock::now() + std::chrono::milliseconds(900);
  for (;;) {
    // Looking before testing the deadline guarantees at least one look at the child.
    auto st = child.try_wait();
    if (st && *st) {
      const launch::ExitStatus& s = **st;
      // A child ended by signal 9 gives 137, the number a shell would report.
      const int code = s.exited ? s.code : 128 + s.signal;
      // Code 0 counts as started, since a helper such as "open" hands the work over and ends at
      // once.
      if (code == 0) return std::nullopt;
      std::string name = fs::path(l.program).filename().string();
      if (name.empty()) name = l.program;
      const std::string last = last_log_line(log);
      return name + " exited with status " + std::to_string(code) + (last.empty() ? "" : ": " + last);
    }
    // A look that fails counts as still running.
    if (clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // An ended child stays a zombie until it is waited for, so the thread takes ownership of it. The
  // lambda is mutable because a captured copy would otherwise be const.
  runtime_threads::start_thread("ext-term-wait", [c = std::move(child)]() mutable { (void)c.wait(); });
  return std::nullopt;
}

}  // namespace rez::external_terminal
