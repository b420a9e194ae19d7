/*
 * Runs the razud tool, npm and node as child processes and turns their output into a version, an
 * engine status, an install result or parsed JSON. Each child gets its environment from
 * prepare_env and is then started by run_captured, either through razud_run, which folds failures
 * into a plain record, or through run_json, which returns them as errors. Three answers are kept
 * for the process: the tool's version, the Node.js version and the freshness of each wiring file.
 * The mutexes guard only the stored values and are not held while a child runs. An install has to
 * forget the kept version before it asks again.
 */
#include "kg/razud/razud.hpp"

#include "kg/razud/build.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "kg/walk/walk.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"
#include "service/logs/logs.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::razud {

namespace {

// why explains a failed start or a failed exit. It stays empty on a time-out, so callers that
// report one must test timed_out first.
struct Ran {
  bool started = false, timed_out = false, ok = false;
  std::string out, err, why;
};

// A child of the tool family: the person's PATH, no token of the service,
// DO_NOT_TRACK set.
Ran razud_run(const std::string& program, std::vector<std::string> args, std::chrono::seconds limit,
              const std::optional<fs::path>& cwd = std::nullopt) {
  Ran r;
  launch::Command cmd(program, std::move(args));
  cmd.cwd = cwd;
  prepare_env(cmd);
  auto ran = run_captured(std::move(cmd), limit);
  if (!ran) {
    r.why = ran.error().message;
    return r;
  }
  r.started = true;
  r.timed_out = ran->timed_out;
  r.ok = ran->success;
  r.out = text::lossy_utf8(ran->out);
  r.err = text::lossy_utf8(ran->err);
  if (!r.ok && !r.timed_out) {
    const std::string e(text::trim(r.err));
    // Prefers the child's own words, then the exit code, then the signal: a child that exits 2 and
    // prints nothing to stderr gives "exit code 2".
    r.why = e.empty() ? (ran->code ? "exit code " + std::to_string(*ran->code) : std::string("ended by a signal")) : e;
  }
  return r;
}

// asked separates "not asked yet" from "asked, no answer", so a missing tool is remembered too and
// not started again for each status.
struct Kept {
  std::mutex mu;
  bool asked = false;
  std::optional<std::string> version;
};
Kept& kept_razud() {
  static Kept* k = new Kept();
  return *k;
}

std::optional<std::string> razud_ask_version() {
  Ran r = razud_run(program(), {"--version"}, std::chrono::seconds(10));
  if (!r.ok) return std::nullopt;
  return parse_version(r.out);
}

// Maps a wiring file's path to the result of its last check. The result holds only while the
// file's mtime equals the one stored beside it.
struct CheckMemo {
  std::mutex mu;
  std::map<std::string, std::pair<fs::file_time_type, bool>> by_file;
};
CheckMemo& check_memo() {
  static CheckMemo* m = new CheckMemo();
  return *m;
}

bool razud_wiring_fresh(const fs::path& repo) {
  const fs::path w = wiring_path(repo);
  std::error_code ec;
  const auto mtime = fs::last_write_time(w, ec);
  // Without a wiring file there is nothing to check, so no child is started and nothing is
  // remembered.
  if (ec) return false;
  auto& m = check_memo();
  {
    std::lock_guard hold(m.mu);
    if (auto it = m.by_file.find(w.string()); it != m.by_file.end() && it->second.first == mtime)
      return it->second.second;
  }
  // Runs with the mutex released, since it may take up to 30 s. Two callers arriving together may
  // both run the check.
  auto checked = run_json(repo, {"check"}, std::chrono::seconds(30));
  bool ok = false;
  if (checked && checked->is_object()) {
    const json::Value* graph = checked->find("graph");
    const json::Value* v = graph && graph->is_object() ? graph->find("ok") : nullptr;
    // Only {"graph":{"ok":true}} counts as fresh. A failed run or any other shape gives false, and
    // that is remembered as well until the file's mtime changes.
    ok = v && v->is_bool() && v->as_bool();
  }
  std::lock_guard hold(m.mu);
  // Stores the mtime read before the check, so a file rewritten meanwhile with a new mtime is
  // checked again on the next call.
  m.by_file[w.string()] = {mtime, ok};
  return ok;
}

}  // namespace

bool is_pinned_version(std::string_view version) { return text::trim(version) == kPin; }

void prepare_env(launch::Command& cmd) {
  // Names are copied out first, from the process and from the command's own settings, so that
  // cmd.env is not changed while it is being walked.
  std::vector<std::string> names;
  for (const std::string& entry : env::process_entries()) {
    std::string_view kv(entry);
    names.emplace_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& [k, _] : cmd.env) names.push_back(k);
  for (const auto& n : names)
    if (n.size() >= 6 && n.starts_with("RAZUD_")) cmd.remove_env(n);
  cmd.remove_env("REZ_API_TOKEN");
  cmd.remove_env(launch::kMachineTokenVar);
  // Must follow the removals: RAZUD_NO_STATUSLINE starts with the removed prefix and would be lost
  // if it were set earlier.
  for (const char* on : {"DO_NOT_TRACK", "RAZUD_NO_STATUSLINE", "CI"}) cmd.set_env(on, "1");
}

// The child runs between the two locks, so simultaneous first callers may each ask; the last one
// to finish sets the kept value.
std::optional<std::string> razud_status() {
  auto& k = kept_razud();
  {
    std::lock_guard hold(k.mu);
    if (k.asked) return k.version;
  }
  auto v = razud_ask_version();
  std::lock_guard hold(k.mu);
  k.asked = true;
  k.version = v;
  return v;
}

void forget_razud_status() {
  auto& k = kept_razud();
  std::lock_guard hold(k.mu);
  k.asked = false;
  k.version.reset();
}

std::optional<std::string> node_version() {
  static std::once_flag once;
  static std::optional<std::string> v;
  // A failed or empty answer is final as well: unlike the tool's version, this one has no way to
  // be forgotten.
  std::call_once(once, [] {
    Ran r = razud_run("node", {"--version"}, std::chrono::seconds(10));
    if (r.ok && !text::trim(r.out).empty()) v = std::string(text::trim(r.out));
  });
  return v;
}

fs::path wiring_path(const fs::path& folder) { return folder / "razud" / ".graph" / "wiring.json"; }

json::Object engine_status(const std::optional<fs::path>& repo, const std::optional<std::size_t>& code_files) {
  const auto version = razud_status();
  const bool pinned = version && is_pinned_version(*version);
  json::Object o;
  o.push_back("engine", std::string(pinned ? "razud" : "tree-sitter"));
  // No version gives "not-installed", 0.16.0 gives "ok", and another version such as 0.15.0 gives
  // "off-pin".
  o.push_back("reason", std::string(!version ? "not-installed" : pinned ? "ok" : "off-pin"));
  o.push_back("installed", version.has_value());
  o.push_back("version", version ? json::Value(*version) : json::Value());
  o.push_back("pin", std::string(kPin));
  o.push_back("pinOk", pinned);
  const auto node = node_version();
  o.push_back("node", node ? json::Value(*node) : json::Value());
  if (repo) {
    std::size_t files = 0;
    if (code_files) {
      files = *code_files;
    } else {
      for (const auto& e : walk::walk_files(*repo))
        if (e.language) ++files;
    }
    o.push_back("files", static_cast<std::uint64_t>(files));
    // The order matters: unless the version is the pinned one, the check is never started and the
    // answer is false.
    o.push_back("wiringFresh", pinned && razud_wiring_fresh(*repo));
  }
  return o;
}

Result<std::string> install_razud() {
  const std::string spec = std::string(kPackage) + "@" + std::string(kPin);
  Ran npm = razud_run("npm", {"i", "-g", spec}, std::chrono::seconds(300));
  // Tested before ok, because a timed-out run is not ok either and carries no reason text.
  if (npm.timed_out) return fail("npm install of " + std::string(kPackage) + "@" + std::string(kPin) + " timed out after 300s");
  if (!npm.ok)
    return fail("npm install of " + std::string(kPackage) + "@" + std::string(kPin) + " failed: " + npm.why);
  // Without this, razud_status would hand back the answer kept from before the install.
  forget_razud_status();
  auto version = razud_status();
  if (!version)
    return fail("npm reported " + spec +
                           " installed, but `razud --version` still does not answer \u2014 check that npm's global bin "
                           "directory is on PATH");
  // A failure here is only logged and the install still succeeds, since prepare_env sets
  // DO_NOT_TRACK for the children started here.
  Ran off = razud_run(program(), {"telemetry", "disable"}, std::chrono::seconds(20));
  if (!off.ok)
    logs::warn("kg", "razud telemetry disable exited non-zero after install \u2014 DO_NOT_TRACK still covers every REZ spawn");
  return *version;
}

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = std::to_string(ms % 1000);
  // Pads to three digits so that leading zeros survive: 1050 ms leaves "50", becomes "050", loses
  // its last zero and gives "1.05s". Whole seconds have already returned, so a nonzero digit stops
  // the trimming.
  frac = std::string(3 - frac.size(), '0') + frac;
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

Result<json::Value> run_json(const fs::path& repo, const std::vector<std::string>& args,
                                          std::chrono::seconds limit) {
  if (args.empty()) return fail("razud::json needs at least a subcommand");
  static const std::vector<std::string_view> allowed{"ask", "callers", "skeleton", "map", "blast", "check"};
  if (std::find(allowed.begin(), allowed.end(), args[0]) == allowed.end())
    return fail("razud::json refuses `" + args[0] + "` \u2014 only ask|callers|skeleton|map|blast|check run in JSON mode");
  // The joined text serves the log and the error sentences; the child receives the arguments as
  // separate items.
  std::string said;
  for (const auto& a : args) said += (said.empty() ? "" : " ") + a;
  std::vector<std::string> full = args;
  full.emplace_back("--json");
  if (args[0] != "check") full.emplace_back("--no-refresh");
  launch::Command cmd(program(), std::move(full));
  cmd.cwd = repo;
  prepare_env(cmd);
  logs::info_with_details("razud", "razud " + said + " (json)");
  const auto t0 = std::chrono::steady_clock::now();
  auto ran = run_captured(std::move(cmd), limit);
  if (!ran) return std::unexpected(std::move(ran.error()));
  logs::info_with_details("razud", "razud " + said + " (json) finished in " +
                                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - t0)
                                                          .count()) +
                                       "ms");
  if (ran->timed_out)
    return fail("razud " + said + " timed out after " +
                duration_text(std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
  if (!ran->success) return fail("razud " + said + " failed: " + output_tail(ran->err));
  auto v = json::parse(ran->out);
  if (!v) return fail("razud " + said + " produced unparseable JSON: " + v.error().text());
  return std::move(*v);
}

std::string program() { return env::text("REZ_RAZUD_BIN").value_or("razud"); }

Result<CapturedRun> run_captured(launch::Command cmd, std::chrono::milliseconds limit) {
  // The person's PATH as it is now, not the one the service started with.
  const std::string path = agent_cli::fresh_path();
  // Resolved against the same PATH the child is then given, so programs it looks up itself come
  // from the same folders.
  auto resolved = launch::resolve_program(cmd.program, path);
  if (!resolved) return fail("`" + cmd.program + "` is not on PATH");
  cmd.program = *resolved;
  if (!path.empty()) cmd.set_env("PATH", path);
  cmd.new_session = true;
  launch::RunLimits limits;
  limits.timeout = limit;
  limits.drain = std::chrono::seconds(5);
  limits.end_job_on_exit = true;
  // What razud prints is kept within the run's bound: standard output from
  // its start (the JSON answer), standard error to its end (the tail a
  // failure reports).
  limits.err_tail = true;
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran) return fail(ran.error());
  CapturedRun c;
  c.timed_out = ran->timed_out;
  // Left empty when the child did not exit by itself, which is how razud_run tells a signal from
  // an exit code.
  if (ran->status.exited) c.code = ran->status.code;
  c.success = !c.timed_out && ran->status.success();
  c.out = std::move(ran->out);
  c.err = std::move(ran->err);
  if (ran->still_open && !c.timed_out) c.err += kStillOpenNote;
  return c;
}

Result<std::string> check_repo_path(std::string_view text) {
  const std::string t(text::trim(text));
  if (t.empty()) return fail("that value is empty");
  if (t.starts_with("-")) return fail("'" + t + "' looks like a flag, not a value \u2014 refused");
  const bool drive = t.size() >= 2 && t[1] == ':' && std::isalpha(static_cast<unsigned char>(t[0]));
  // ".." is refused anywhere in the text, not just as a path segment, so "src/a..b.ts" is refused
  // as well. The drive test catches "C:\x" and also "c:x".
  if (t.find("..") != std::string::npos || t.starts_with("/") || t.starts_with("\\") || drive)
    return fail("'" + t + "' is not a path inside the repository");
  return t;
}

}  // namespace rez::razud
