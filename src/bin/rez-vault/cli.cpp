/*
 * Runs the vault's command line: main checks the command word, parse_flags turns the remaining
 * arguments into a CliArgs, and one command function does the work through the vault. Commands
 * that act on an existing entry find it with resolve_entry, so an id and a name are handled alike.
 * Failures come back as messages, which main prints to stderr with exit status 1, while run passes
 * on its child's status. Values are printed by get only with --reveal; run hands them to the child
 * in its environment and filters them out of the child's output.
 */
#include "cli.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "secrets/vault/vault.hpp"

namespace rez::rez_vault {

namespace {

constexpr const char* kUsage = "usage: rez-vault <list|get|set|rm|run|sync|share|resolve|status> ...";
constexpr const char* kRunUsage = "usage: rez-vault run <name...> -- <command...> (a command after -- is required)";

// A state not listed here is shown as Local.
const char* display_state(std::string_view sync) {
  if (sync == "shared") return "Shared";
  if (sync == "pending") return "Pending";
  if (sync == "conflict") return "Conflict";
  if (sync == "never") return "Never";
  return "Local";
}

// Used by share and resolve, whose outcome is a sync state; entry_line shows scope and tags
// instead.
std::string state_line(const vault::VaultEntry& e) {
  return e.id + "  " + e.service + "/" + e.name + "  sync=" + display_state(e.sync) + "\n";
}

// Writes by length, so a NUL byte inside a value does not cut the text short. The text stays in
// the stdio buffer until main flushes it.
void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

using Done = Status;

Done list_command(const CliArgs& a) {
  // --project: that project's entries only.
  auto listed = vault::list_entries(a.project ? std::optional(vault::ScopeFilter{a.project}) : std::nullopt);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::string text;
  for (const auto& e : *listed) {
    // The project filter is applied by the vault, the service filter here. If nothing passes both,
    // the placeholder line is printed rather than nothing.
    if (a.service && e.service != *a.service) continue;
    text += entry_line(e);
  }
  out(text.empty() ? std::string("(no vault entries)\n") : text);
  return {};
}

Done get_command(const CliArgs& a) {
  if (a.names.empty()) return fail("usage: rez-vault get <name|id> [--service X] [--reveal]");
  auto e = resolve_entry(a.names[0], a.service);
  if (!e) return std::unexpected(std::move(e.error()));
  // Without --reveal the value is not even requested from the vault.
  if (!a.reveal) {
    out(entry_line(*e));
    return {};
  }
  auto v = vault::reveal_value(*e);
  if (!v) return std::unexpected(std::move(v.error()));
  // The newline is added for output and is not part of the stored value.
  out(*v + "\n");
  return {};
}

Done set_command(const CliArgs& a) {
  if (a.names.empty())
    return fail("usage: rez-vault set <name> --service X [--tag T]... [--project ID]");
  if (!a.service) return fail("set needs --service");
  // The value is read from stdin up to its end, so it does not appear among the program's
  // arguments.
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("reading stdin: " + std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked once all input is in, because a multi-byte character can be split between two reads.
  if (!text::valid_utf8(text)) return fail("reading stdin: stream did not contain valid UTF-8");
  auto value = value_from_input(std::move(text));
  if (!value) return fail("no value on stdin — pipe or type the value, then EOF (Ctrl-D)");
  auto stored = vault::store_entry(*a.service, a.names[0], *value, a.project, a.tags);
  // Overwritten before the result is examined, so success and failure both pass through it.
  std::fill(value->begin(), value->end(), '\0');
  if (!stored) return std::unexpected(std::move(stored.error()));
  out("saved: " + stored->id + " (" + stored->service + "/" + stored->name + ")\n");
  return {};
}

Done rm_command(const CliArgs& a) {
  if (a.names.empty()) return fail("usage: rez-vault rm <name|id> [--service X]");
  auto e = resolve_entry(a.names[0], a.service);
  if (!e) return std::unexpected(std::move(e.error()));
  // Here a returned value is the error message and an empty one means success, the reverse of the
  // other vault calls.
  if (auto failed = vault::remove_entry(*e)) return fail(*failed);
  out("removed: " + e->id + " (" + e->service + "/" + e->name + ")\n");
  return {};
}

Done share_command(const CliArgs& a) {
  if (a.names.empty()) return fail("usage: rez-vault share <name|id> [--service X] [--off]");
  auto e = resolve_entry(a.names[0], a.service);
  if (!e) return std::unexpected(std::move(e.error()));
  // The flag is inverted: a plain share passes true, and --off passes false.
  auto shared = vault::share_entry(e->id, !a.off);
  if (!shared) return std::unexpected(std::move(shared.error()));
  out(state_line(*shared));
  return {};
}

Done resolve_command(const CliArgs& a) {
  if (a.names.empty()) return fail("usage: rez-vault resolve <name|id> --keep local|remote");
  if (!a.keep) return fail("resolve needs --keep local|remote");
  // parse_flags accepts any text for --keep, so the choice is checked here before it is reduced to
  // a bool, where remote is true and local false.
  if (*a.keep != "local" && *a.keep != "remote")
    return fail("--keep must be 'local' or 'remote', not '" + *a.keep + "'");
  auto e = resolve_entry(a.names[0], a.service);
  if (!e) return std::unexpected(std::move(e.error()));
  auto settled = vault::resolve_conflict(e->id, *a.keep == "remote");
  if (!settled) return std::unexpected(std::move(settled.error()));
  out(state_line(*settled));
  return {};
}

// Copies one of the child's pipes line by line to `to`, each line cleared
// of the values the vault handed out. Ends at the pipe's end, a read error
// or a line that is not UTF-8, and closes the pipe.
void pump_lines(int from, std::FILE* to) {
  // Holds the unfinished last line between reads: after "ab\ncd" the line "ab" is written and "cd"
  // waits for its end. Redaction needs whole lines, since a value split over two reads would not
  // match.
  std::string pending;
  char buf[8192];
  auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!text::valid_utf8(line)) return false;
    // Flushed line by line so the child's output shows up while it is still running.
    const std::string shown = vault::redact_known_values(line) + "\n";
    std::fwrite(shown.data(), 1, shown.size(), to);
    std::fflush(to);
    return true;
  };
  bool going = true;
  while (going) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      if (!emit(pending.substr(start, nl - start))) {
        going = false;
        break;
      }
    pending.erase(0, start);
  }
  // A last line without a newline is still written, and gains one. It is skipped when an invalid
  // line stopped the copy.
  if (going && !pending.empty()) (void)emit(pending);
  ::close(from);
}

// Starts the program with the named entries in its environment and stays
// in front of it; the child's exit status, or the message.
Result<int> run_command(const CliArgs& a) {
  // parse_flags leaves the command unset when there is no "--" and empty when nothing follows it.
  if (!a.command || a.command->empty()) return fail(kRunUsage);
  if (a.names.empty()) return fail("run needs at least one vault entry name before --");
  // Every name is resolved and revealed before anything is started, so one missing entry means no
  // child at all.
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto& name : a.names) {
    auto e = resolve_entry(name, a.service);
    if (!e) return std::unexpected(std::move(e.error()));
    auto v = vault::reveal_value(*e);
    if (!v) return std::unexpected(std::move(v.error()));
    // The variable is named after the stored entry, not the argument, so passing an id still sets
    // the entry's name.
    vars.emplace_back(e->name, std::move(*v));
  }
  const std::vector<std::string>& cmd = *a.command;
  // Two pipes carry the child's output, and the third reports a failed exec. O_CLOEXEC closes the
  // child's originals on exec, while the dup2 copies on 1 and 2 stay open.
  int out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0)
    return fail("spawning '" + cmd[0] + "': " + std::strerror(errno));
  std::vector<char*> argv;
  for (const auto& s : cmd) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  // The tool's environment with the entries on top, later names over
  // earlier ones; made before the fork, so the child only executes.
  std::vector<std::string> entries;
  // The "=" must follow the name directly: KEY matches "KEY=1" but not "KEYS=1". The size test
  // comes first and keeps the index in range.
  auto named = [](const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  };
  for (auto& inherited : env::process_entries()) {
    bool replaced = false;
    for (const auto& [k, v] : vars) replaced = replaced || named(inherited, k);
    if (!replaced) entries.push_back(std::move(inherited));
  }
  // An entry is skipped if the same name comes again later: A=1, B=2, A=3 leaves B=2 and A=3.
  for (std::size_t i = 0; i < vars.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < vars.size(); ++j) later = later || vars[j].first == vars[i].first;
    if (!later) entries.push_back(vars[i].first + "=" + vars[i].second);
  }
  // These pointers lead into the strings of entries, which must not be resized or changed until
  // the fork.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Overwrites the parent's strings on every return from here on, including the error returns. It
  // holds references, so vars and entries must be declared before it.
  struct Wipe {
    std::vector<std::pair<std::string, std::string>>& vars;
    std::vector<std::string>& entries;
    ~Wipe() {
      for (auto& [k, v] : vars) std::fill(v.begin(), v.end(), '\0');
      for (auto& e : entries) std::fill(e.begin(), e.end(), '\0');
    }
  } wipe{vars, entries};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return fail("spawning '" + cmd[0] + "': " + std::strerror(errno));
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec failed. errno is saved first because the write may change it, and
    // _exit skips the destructors and stdio buffers copied from the parent.
    const int err = errno;
    (void)!::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  // A successful exec closes the child's write end and the read returns 0; a failed one delivers a
  // whole int. This depends on the parent having closed its own write end above, or the read would
  // wait forever.
  int exec_err = 0;
  ssize_t got;
  do got = ::read(exec_pipe[0], &exec_err, sizeof exec_err);
  while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    (void)::waitpid(pid, nullptr, 0);
    return fail("spawning '" + cmd[0] + "': " + std::strerror(exec_err));
  }
  // One thread per pipe, because a child blocked on a full stderr pipe would never finish stdout
  // if the two were read in turn.
  std::thread out_thread(pump_lines, out_pipe[0], stdout);
  std::thread err_thread(pump_lines, err_pipe[0], stderr);
  // Both pipes are drained before the child is reaped. A descendant that keeps either one open
  // therefore holds run here even after the child has exited.
  out_thread.join();
  err_thread.join();
  int status = 0;
  pid_t waited;
  do waited = ::waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (waited < 0) return fail("waiting on child: " + std::string(std::strerror(errno)));
  return child_exit_code(status);
}

Done sync_command() {
  // Secrets sync is not part of this program: there is no target it could
  // reach, so the report is the empty one with the missing target's error.
  out("pulled: 0  pushed: 0  deleted-local: 0  deleted-remote: 0\n");
  std::fputs("error on *: no sync target URL stored\n", stderr);
  return fail("1 entry failed to sync");
}

}  // namespace

// Knows nothing of the command word, so a flag the command does not use is accepted and ignored.
// Flags and names may be mixed: TOKEN --service mail -- env --off gives one name, a service and
// the command "env --off", with off still false.
Result<CliArgs> parse_flags(const std::vector<std::string>& args) {
  CliArgs a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      a.command.emplace(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--off") {
      a.off = true;
      continue;
    }
    if (arg == "--reveal") {
      a.reveal = true;
      continue;
    }
    struct Valued {
      const char* flag;
      const char* missing;
    };
    static constexpr Valued kValued[] = {{"--tag", "--tag needs a value"},
                                         {"--keep", "--keep needs a value (local or remote)"},
                                         {"--service", "--service needs a value"},
                                         {"--project", "--project needs a value"}};
    const Valued* valued = nullptr;
    for (const auto& v : kValued)
      if (arg == v.flag) valued = &v;
    if (valued) {
      if (i + 1 >= args.size()) return fail(valued->missing);
      // The next argument is taken as it stands, even if it starts with "--". Repeated tags add
      // up; for the other flags the last value wins.
      const std::string& value = args[++i];
      if (arg == "--tag") a.tags.push_back(value);
      else if (arg == "--keep") a.keep = value;
      else if (arg == "--service") a.service = value;
      else a.project = value;
      continue;
    }
    // Only a double dash marks a flag, so "-x" is taken as a name.
    if (arg.starts_with("--")) return fail("unknown flag '" + arg + "'");
    a.names.push_back(arg);
  }
  return a;
}

// An id wins over a name, and an id match ignores the service. Only a name must be unique, after
// narrowing by service if one was given.
Result<vault::VaultEntry> resolve_entry(const std::string& name_or_id, const std::optional<std::string>& service) {
  auto by_id = vault::get_entry(name_or_id);
  if (by_id) return std::move(*by_id);
  // The vault's message text decides whether to go on to names, so changing that wording there
  // would break lookup by name. Other errors are passed on.
  if (!by_id.error().message.starts_with("no such vault entry")) return std::unexpected(std::move(by_id.error()));
  auto listed = vault::list_entries(std::nullopt);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<vault::VaultEntry> found;
  for (auto& e : *listed)
    if (e.name == name_or_id && (!service || e.service == *service)) found.push_back(std::move(e));
  if (found.size() == 1) return std::move(found[0]);
  if (found.empty())
    return fail("no vault entry named '" + name_or_id + "'" +
                           (service ? " for service '" + *service + "'" : std::string()));
  std::string which;
  // Lists each candidate with service and id, so the user can repeat the command with either.
  for (const auto& e : found) which += (which.empty() ? "" : ", ") + e.service + "/" + e.name + " (" + e.id + ")";
  return fail("multiple vault entries named '" + name_or_id + "' — disambiguate with --service: " + which);
}

// A project entry with two tags reads like "ID  mail/TOKEN  project:a [x,y]", and one without a
// project says "global".
std::string entry_line(const vault::VaultEntry& e) {
  std::string line = e.id + "  " + e.service + "/" + e.name + "  " + (e.project ? "project:" + *e.project : "global");
  if (!e.tags.empty()) {
    line += " [";
    for (std::size_t i = 0; i < e.tags.size(); ++i) line += (i ? "," : "") + e.tags[i];
    line += "]";
  }
  return line + "\n";
}

// Removes a single line ending, so "abc\r\n" becomes "abc" but "abc\n\n" keeps one newline. A lone
// trailing "\r" stays, and input of just a newline counts as no value.
std::optional<std::string> value_from_input(std::string text) {
  if (text.empty()) return std::nullopt;
  if (text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Follows the shell's convention for signals: a child killed by signal 9 gives 137.
int child_exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

int main(const std::vector<std::string>& args) {
  auto failed = [](const std::string& message) {
    std::fputs(("rez-vault: " + message + "\n").c_str(), stderr);
    return 1;
  };
  if (args.empty()) return failed(kUsage);
  const std::string& word = args[0];
  static constexpr const char* kWords[] = {"list", "get", "set", "rm", "run", "sync", "share", "resolve", "status"};
  // The word is checked before any flag is parsed, which lets the last branch of the dispatch
  // below stand for resolve without a test.
  if (std::find(std::begin(kWords), std::end(kWords), word) == std::end(kWords))
    return failed("unknown command '" + word + "' — try list, get, set, rm, run, sync, share, resolve, status");
  // sync and status are answered before parse_flags, so further arguments to them are not
  // examined.
  if (word == "sync") {
    auto done = sync_command();
    std::fflush(stdout);
    return done ? 0 : failed(done.error().message);
  }
  if (word == "status") return failed("secrets sync is not set up by this program: see its state in the service");
  auto parsed = parse_flags({args.begin() + 1, args.end()});
  if (!parsed) return failed(parsed.error().message);
  if (word == "run") {
    auto code = run_command(*parsed);
    // Flushed before any error goes to stderr, which keeps the output ahead of the message. The
    // child's status is returned as is, so a 1 may come from the child or from this program.
    std::fflush(stdout);
    return code ? *code : failed(code.error().message);
  }
  Done done = word == "list"      ? list_command(*parsed)
              : word == "get"     ? get_command(*parsed)
              : word == "set"     ? set_command(*parsed)
              : word == "rm"      ? rm_command(*parsed)
              : word == "share"   ? share_command(*parsed)
                                  : resolve_command(*parsed);
  std::fflush(stdout);
  return done ? 0 : failed(done.error().message);
}

}  // namespace rez::rez_vault
