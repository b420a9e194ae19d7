/*
 * Runs a project's script or check as an automation action and turns its end into an outcome with
 * the output lines as evidence. The action's start builds a ScriptRun from the run's ids,
 * parameters and payload; run_script launches it in its own process group with a rebuilt
 * environment, and reads its output under a cancel and a time limit. A check takes the same path
 * between two hooks, which must be set beforehand: one supplies the launch, the other records the
 * result. While a process runs, its group is kept under a mutex so that cancel, called from
 * another thread, can kill it.
 */
#include "automations/script_action/script.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/launch.hpp"
#include "proc/launch/spawn.hpp"
#include "terminals/child_env/env_rules.hpp"

namespace rez::script_action {

namespace fs = std::filesystem;
using automations::ActionOutcome;
using automations::ActionRun;

namespace {

// child_env drops these names twice, from the inherited environment and from the added entries, so
// a vault value under such a name does not bring one back.
constexpr std::string_view kNeverPassed[] = {"MACHINE_TOKEN", "REZ_MACHINE_TOKEN", "REZ_API_TOKEN"};

// Callers that could not run anything at all overwrite the kind with Unavailable afterwards.
ActionOutcome failed(std::string error, std::vector<std::string> evidence = {}) {
  ActionOutcome o;
  o.kind = ActionOutcome::Kind::Failed;
  o.error = std::move(error);
  o.evidence = std::move(evidence);
  return o;
}

// An id given as an empty text is not given.
std::optional<std::string> given(const std::optional<std::string>& id) {
  return id && !id->empty() ? id : std::nullopt;
}

// A payload file's name from the run id: letters, digits, '_' and '-' only.
std::string safe_name(std::string_view run_id) {
  // Dots and slashes are dropped, so the name cannot lead out of the payload folder: "../a b"
  // becomes "ab". An id with nothing left becomes "run" instead of an empty name.
  std::string out;
  for (char c : run_id)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') out += c;
  return out.empty() ? "run" : out;
}

// <folder>/.rez/automation-payloads/<run>.json, the folder 0700 and the
// file 0600, never through a link; removed when the value goes.
struct PayloadFile {
  // Stays empty until the file has been opened, so a write refused earlier removes nothing.
  fs::path path;
  ~PayloadFile() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};
Result<void> write_payload(PayloadFile& file, const fs::path& folder, std::string_view run_id,
                           const json::Value& payload) {
  const fs::path dir = folder / ".rez" / "automation-payloads";
  std::error_code ec;
  // The error is not read here, because the lstat below also fails when the folder could not be
  // made.
  fs::create_directories(dir, ec);
  struct stat st;
  // lstat does not follow a link, so a link in the folder's place is refused even if it points to
  // a folder.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("the payload folder is not a folder");
  ::chmod(dir.c_str(), 0700);
  const fs::path p = dir / (safe_name(run_id) + ".json");
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("the payload file could not be written");
  // Set before the first byte is written, so a file left incomplete by a failed write is removed
  // as well.
  file.path = p;
  const std::string text = json::write(payload);
  std::size_t done = 0;
  // write may take fewer bytes than offered, hence the loop. An error or a zero ends it, and the
  // length comparison after the close reports the failure.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != text.size()) return fail("the payload file could not be written");
  return {};
}

// The parameter "branch" becomes REZ_PARAM_BRANCH. Characters without an upper case stay as they
// are; the cast is needed because toupper is undefined for negative values.
std::string param_var(std::string_view name) {
  std::string out = "REZ_PARAM_";
  for (char c : name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A string is passed bare, without JSON quotes; other values are passed as their JSON text, so
// true becomes the word true.
std::string value_text(const json::Value& v) { return v.is_string() ? v.as_string() : json::write(v); }

}  // namespace

// Blocks until the script has ended or been killed. A set error means it did not start or its
// status could not be had; otherwise exactly one of exit_code and signal is filled, next to the
// timed_out and cancelled flags.
ScriptResult run_script(const ScriptRun& sr, std::size_t keep_lines, bool keep_first) {
  ScriptResult out;
  const fs::path& repo = sr.repo;
  // The guard works on ids. A launch handed in by the caller, as run_check does, skips both this
  // test and the lookup.
  if (!sr.launch && run_scripts::production_ids(repo).contains(sr.script_id)) {
    out.error = "script " + sr.script_id + " is a guarded production step; an automation never starts one";
    return out;
  }
  auto script = sr.launch ? Result<run_scripts::RunScript>(*sr.launch) : run_scripts::launch_by_id(repo, sr.script_id, std::nullopt);
  if (!script) {
    out.error = script.error().message;
    return out;
  }
  if (script->argv.empty()) {
    out.error = "script " + sr.script_id + " has no command";
    return out;
  }
  auto vault = run_scripts::vault_env(*script, repo, sr.project);
  if (!vault) {
    out.error = vault.error().message;
    return out;
  }
  // Only values the script takes from the vault are collected, to be blotted out of its output
  // lines.
  std::vector<std::string> secrets;
  for (const auto& [name, v] : script->env)
    if (v.vault)
      if (auto it = vault->find(name); it != vault->end() && !it->second.empty()) secrets.push_back(it->second);
  // Order decides: child_env lets a later entry replace an earlier one, so the run's own entries
  // win over vault values of the same name.
  std::vector<std::pair<std::string, std::string>> entries(vault->begin(), vault->end());
  entries.insert(entries.end(), sr.entries.begin(), sr.entries.end());
  std::map<std::string, std::string> env = child_env(env::process_entries(), entries);
  // Comes last, so a name listed here is gone even if the service itself was started with it.
  for (const auto& name : sr.without) env.erase(name);

  int pipe_fds[2];
  // Close-on-exec keeps stray copies of the pipe out of other programs this process starts; a
  // leaked write end would hold back the end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.error = "could not make the output pipe";
    return out;
  }
  launch::Command cmd(script->argv.front(), std::vector<std::string>(script->argv.begin() + 1, script->argv.end()));
  cmd.cwd = script->cwd ? fs::path(*script->cwd) : repo;
  // Without this the child could also inherit the service's variables that child_env has just
  // removed.
  cmd.clear_env = true;
  for (const auto& [k, v] : env) cmd.set_env(k, v);
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Fd;
  cmd.err = launch::Stdio::Fd;
  // Both streams share one write end, so their lines are kept in the order they arrive.
  cmd.fds[1] = pipe_fds[1];
  cmd.fds[2] = pipe_fds[1];
  // The parent's write end is closed straight after the spawn, whether or not it succeeded. Were
  // it left open, the reading loop would never meet the end of file.
  auto spawned = launch::spawn_in_job_blocking(cmd);
  ::close(pipe_fds[1]);
  if (!spawned) {
    ::close(pipe_fds[0]);
    out.error = "script " + sr.script_id + " did not start: " + spawned.error();
    return out;
  }
  const pid_t group = spawned->job.group();
  if (sr.on_group) sr.on_group(group);
  const auto started = std::chrono::steady_clock::now();
  std::string partial;
  bool stopped = false;
  std::optional<std::chrono::steady_clock::time_point> grace_until;
  // Keeps either the first or the last keep_lines lines: of a, b, c with a limit of 2, that is a,
  // b or b, c. Lines over the limit are still read and dropped, so the script never blocks on a
  // full pipe because the limit was reached.
  auto keep = [&](std::string line) {
    if (keep_first && out.lines.size() >= keep_lines) return;
    out.lines.push_back(redact(std::move(line), secrets));
    if (!keep_first && out.lines.size() > keep_lines) out.lines.erase(out.lines.begin());
  };
  const auto cancelled = [&] { return sr.cancelled && sr.cancelled(); };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // A cancel takes precedence over the limit, so timed_out and cancelled are not both set.
    if (!stopped && (cancelled() || now - started >= sr.limit)) {
      out.cancelled = cancelled();
      out.timed_out = !out.cancelled;
      stopped = true;
      ::killpg(group, SIGKILL);
      // After the kill the loop goes on reading what is left in the pipe, but only for kGrace: a
      // process that has left the group may still hold the write end open.
      grace_until = now + kGrace;
    }
    if (grace_until && now >= *grace_until) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Waking every 200 ms lets a silent script be cancelled or timed out.
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;  // every holder of the pipe is gone
    partial.append(buf, static_cast<std::size_t>(n));
    // A read can end in mid-line. From "ab\ncd", "ab" is kept and "cd" waits in partial for the
    // next chunk.
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      keep(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  ::close(pipe_fds[0]);
  // Last output without a closing newline counts as a line too.
  if (!partial.empty()) keep(partial);
  // Its output is over: the script itself is waited for (still under the
  // cancel and the limit), and only then is what is left of its group ended.
  while (!stopped) {
    auto done = spawned->child.try_wait();
    // Both an error and an exit end the polling; the wait further down fetches the status.
    if (!done || *done) break;
    const auto now = std::chrono::steady_clock::now();
    if (cancelled() || now - started >= sr.limit) {
      out.cancelled = cancelled();
      out.timed_out = !out.cancelled;
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::killpg(group, SIGKILL);
  auto status = spawned->child.wait();
  // Zero tells the owner to forget the group. It is sent even when the wait failed, so no ended
  // group stays registered.
  if (sr.on_group) sr.on_group(0);
  if (!status) {
    out.error = status.error();
    return out;
  }
  if (status->exited) out.exit_code = status->code;
  else out.signal = status->signal;
  return out;
}

namespace {
// Guards g_checks, which may be replaced while other threads start checks.
std::mutex g_check_mu;
CheckHooks g_checks;
}  // namespace

void set_check_hooks(CheckHooks hooks) {
  std::lock_guard lk(g_check_mu);
  g_checks = std::move(hooks);
}

// Takes its ScriptRun by value because it fills in the id and launch itself. A refusal means
// nothing was begun or recorded; a script that fails to start is reported in the result's error
// instead.
CheckResult run_check(const fs::path& root, ScriptRun sr, std::string_view check_id, std::size_t keep_lines,
                      bool keep_first) {
  CheckHooks hooks;
  {
    // The hooks are copied so that they run outside the lock; a check under way keeps its pair
    // even if set_check_hooks swaps them.
    std::lock_guard lk(g_check_mu);
    hooks = g_checks;
  }
  CheckResult out;
  if (!hooks.begin || !hooks.finish) {
    out.refusal = "the project's checks are not known to this service, so check " + std::string(check_id) + " cannot run";
    return out;
  }
  auto begun = hooks.begin(root, sr.project, sr.repo, check_id);
  if (!begun) {
    out.refusal = begun.error().message;
    return out;
  }
  out.run_id = begun->run_id;
  // The id has to be copied before the next line moves the launch away.
  sr.script_id = begun->launch.id;
  sr.launch = std::move(begun->launch);
  const auto started = std::chrono::steady_clock::now();
  out.result = run_script(sr, keep_lines, keep_first);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The recorded tail is a copy: the "!! " line goes to the finish hook only, while the caller
  // finds the error in its own field.
  std::vector<std::string> tail = out.result.lines;
  if (!out.result.error.empty()) tail.push_back("!! " + out.result.error);
  // Reached after every successful begin, including when the script did not start; the exit code
  // is then empty.
  hooks.finish(root, sr.project, out.run_id, tail, out.result.exit_code, static_cast<std::uint64_t>(ms.count()));
  return out;
}

namespace {

class ScriptAction final : public automations::AutomationAction {
 public:
  std::string name() const override { return "script"; }

  // The document's checks judge script and check; nothing is added here.
  std::vector<std::string> validate(const json::Value&) const override { return {}; }

  ActionOutcome start(const ActionRun& run) override {
    auto spec = json::from_value<ScriptSpec>(run.action);
    if (!spec) return failed("not a script action: " + spec.error().message);
    const std::optional<std::string> id = given(spec->script), check = given(spec->check);
    // Equal answers mean both ids or neither were given. An empty text counts as absent, so an
    // empty script beside a check is accepted.
    if (id.has_value() == check.has_value())
      return failed("a script action names a run-script id (script) or a check id (check), one of the two");
    if (!run.folder || !run.project) {
      ActionOutcome o = failed("a script runs in a project's repository, and this automation belongs to no project: "
                               "make it a project's automation");
      o.kind = ActionOutcome::Kind::Unavailable;
      return o;
    }
    // Lives until start returns, so the payload file is there for the whole run and is removed on
    // every way out.
    PayloadFile payload_file;
    ScriptRun sr;
    sr.repo = *run.folder;
    sr.project = *run.project;
    sr.script_id = id.value_or("");
    sr.limit = kLimit;
    sr.cancelled = run.cancelled;
    sr.entries.emplace_back("REZ_AUTOMATION_ID", run.automation_id);
    sr.entries.emplace_back("REZ_RUN_ID", run.run_id);
    sr.entries.emplace_back("REZ_PROJECT", *run.project);
    if (const json::Object* params = run.params.get_object())
      for (const auto& [k, v] : *params) sr.entries.emplace_back(param_var(k), value_text(v));
    if (run.payload) {
      if (auto ok = write_payload(payload_file, sr.repo, run.run_id, *run.payload); !ok) return failed(ok.error().message);
      sr.entries.emplace_back("REZ_TRIGGER_PAYLOAD", payload_file.path.string());
    } else {
      // Keeps the script from reading a payload path the service inherited from its own
      // surroundings.
      sr.without.push_back("REZ_TRIGGER_PAYLOAD");
    }
    // Called with the group once the process runs and with 0 once it has ended, so groups_ holds
    // running scripts only.
    sr.on_group = [this, run_id = run.run_id](pid_t group) {
      std::lock_guard lk(mu_);
      if (group > 0) groups_[run_id] = group;
      else groups_.erase(run_id);
    };
    std::optional<automations::Link> link;
    ScriptResult r;
    if (check) {
      CheckResult c = run_check(run.root, sr, *check, kEvidenceLines, false);
      // Returned without a link, since a refused check has no run to point to.
      if (!c.refusal.empty()) {
        ActionOutcome o = failed(c.refusal);
        o.kind = ActionOutcome::Kind::Unavailable;
        return o;
      }
      link = automations::Link{"check-run", *check + "/" + c.run_id, "check " + *check};
      sr.script_id = "check " + *check;
      r = std::move(c.result);
    } else {
      r = run_script(sr, kEvidenceLines, false);
    }
    auto with_link = [&](ActionOutcome o) {
      if (link) o.links.push_back(*link);
      return o;
    };
    // The order matters: a script killed for the limit or a cancel normally ends by signal, so
    // those cases are told before the exit code is looked at.
    if (!r.error.empty()) return with_link(failed(r.error, std::move(r.lines)));
    const std::string what = check ? sr.script_id : "script " + sr.script_id;
    if (r.timed_out) return with_link(failed(what + " ran past its limit of 600 s and was stopped", std::move(r.lines)));
    if (r.cancelled) {
      ActionOutcome o = failed("the run was cancelled; the script was stopped", std::move(r.lines));
      o.cancelled = true;
      return with_link(std::move(o));
    }
    // An empty optional also differs from 0, so a script ended by a signal enters this branch and
    // is worded by its signal number.
    if (r.exit_code != 0) {
      const std::string how = r.exit_code ? "exited with code " + std::to_string(*r.exit_code)
                                          : "was ended by signal " + std::to_string(r.signal.value_or(0));
      return with_link(failed(what + " " + how, std::move(r.lines)));
    }
    ActionOutcome o;
    o.summary = what + " finished";
    o.evidence = std::move(r.lines);
    return with_link(std::move(o));
  }

  // An unknown or finished run id does nothing. The lock is held across the kill so that the entry
  // cannot be erased between lookup and signal.
  void cancel(std::string_view run_id) override {
    std::lock_guard lk(mu_);
    if (auto it = groups_.find(std::string(run_id)); it != groups_.end()) ::killpg(it->second, SIGKILL);
  }

 private:
  std::mutex mu_;
  std::map<std::string, pid_t> groups_;
};

}  // namespace

// Builds the environment in layers: the service's variables, the inherited overrides, removal of
// secret names, then the entries. Entries come after the secret filter, so a vault value with a
// secret-looking name still reaches the script that asked for it.
std::map<std::string, std::string> child_env(const std::vector<std::string>& service,
                                             const std::vector<std::pair<std::string, std::string>>& entries) {
  std::map<std::string, std::string> out;
  for (const std::string& entry : service) {
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". Texts without a name are
    // skipped, and of duplicate names the first stays.
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [k, v] : launch::inherited_overrides()) out[k] = v;
  const auto rules = terminal_scope::env_rules();
  std::erase_if(out, [&](const auto& kv) { return terminal_scope::is_secret_name(kv.first, rules); });
  for (std::string_view n : kNeverPassed) out.erase(std::string(n));
  for (const auto& [k, v] : entries)
    if (std::find(std::begin(kNeverPassed), std::end(kNeverPassed), k) == std::end(kNeverPassed)) out[k] = v;
  return out;
}

std::string redact(std::string line, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty text is found at position 0 of any line, so the loop below would never end.
    if (s.empty()) continue;
    for (std::size_t at; (at = line.find(s)) != std::string::npos;) line.replace(at, s.size(), "[redacted]");
  }
  return line;
}

// script and check may each be absent from the JSON; that exactly one is given is tested in start.
const json::Record<ScriptSpec>& ScriptSpec::json_record() {
  static const auto r = json::record<ScriptSpec>("ScriptSpec", json::field("kind", &ScriptSpec::kind),
                                                 json::field("script", &ScriptSpec::script).defaulted(),
                                                 json::field("check", &ScriptSpec::check).defaulted());
  return r;
}

std::shared_ptr<automations::AutomationAction> make_action() { return std::make_shared<ScriptAction>(); }

// The static keeps one instance for the life of the process, so cancel looks in the same groups_
// that start filled.
void register_action() {
  static const std::shared_ptr<automations::AutomationAction> action = make_action();
  automations::register_action(action);
}

}  // namespace rez::script_action

REZ_JSON_RECORD(rez::script_action::ScriptSpec);
