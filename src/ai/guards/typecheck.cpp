/*
 * Keeps the files each session edited, plans formatter and checker runs for them, and turns
 * failures into an answer that blocks the stop. record_edited_file fills the register and
 * take_edited_files empties it; typecheck_plan groups the files by package folder and language,
 * and run_turn_checks runs that plan for one turn at a time within a budget. Its results go to
 * block_answer and result_json. The register and the marks of running sessions last as long as the
 * process, each behind its own mutex. Files outside the checkout are dropped when planning, not
 * when recording.
 */
#include "ai/guards/typecheck.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "ai/guards/shell.hpp"
#include "base/env/env.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::guards {

namespace fs = std::filesystem;

namespace {

// m guards both containers, which must name the same sessions. The map sorts by session name, so
// order is what tells which one came first.
struct EditedRegister {
  std::mutex m;
  std::map<std::string, std::vector<fs::path>> sessions;
  std::vector<std::string> order;  // oldest session first
};
EditedRegister& edited_register() {
  // Never deleted, so a thread still working while the process exits does not meet a destroyed
  // mutex.
  static EditedRegister* r = new EditedRegister();
  return *r;
}

// m is held only for moments around the set, while lock is held for a whole run of checks. Keeping
// them apart lets typecheck_running answer during a run.
struct TurnMarks {
  std::mutex m;
  std::set<std::string> running;
  std::timed_mutex lock;  // one turn check at a time in the service
};
TurnMarks& turn_marks() {
  static TurnMarks* t = new TurnMarks();
  return *t;
}

// Keeps a session's files in the order of their first edit, without duplicates. Once
// kEditedPathsMax are held, further files are dropped silently.
void typecheck_add(const std::string& session, fs::path file) {
  auto& r = edited_register();
  std::lock_guard lk(r.m);
  auto it = r.sessions.find(session);
  if (it == r.sessions.end()) {
    // Makes room by forgetting whole sessions, oldest first. Age counts from the session's first
    // recorded file; later edits do not move it in order.
    while (r.sessions.size() >= kEditedSessionsMax && !r.order.empty()) {
      r.sessions.erase(r.order.front());
      r.order.erase(r.order.begin());
    }
    it = r.sessions.emplace(session, std::vector<fs::path>{}).first;
    r.order.push_back(session);
  }
  auto& files = it->second;
  if (std::find(files.begin(), files.end(), file) != files.end() || files.size() >= kEditedPathsMax) return;
  files.push_back(std::move(file));
}

// The error_code form answers false for a missing or unreadable path where the other form would
// throw.
bool typecheck_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The program node_modules/.bin/<name> of F, else of R, when it resolves
// inside the checkout.
std::optional<std::string> typecheck_bin(const std::string& name, const fs::path& f, const fs::path& r,
                                         const fs::path& checkout) {
  for (const fs::path& base : {f, r}) {
    const fs::path p = base / "node_modules/.bin" / name;
    if (!typecheck_is_file(p)) continue;
    if (!under_root(normalize_path(p), checkout)) continue;
    // Returns the path in .bin itself, not the target that normalize_path found for the
    // containment test.
    return p.string();
  }
  return std::nullopt;
}

std::optional<std::string> typecheck_on_path(const std::string& name) {
  const std::string path = env::raw("PATH").value_or("");
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = path.substr(at, colon - at);
    at = colon + 1;
    // In a shell an empty PATH entry means the working folder; here it is passed over.
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / name;
    // The file test comes first because folders usually carry the execute permission too and would
    // pass access alone.
    if (typecheck_is_file(p) && ::access(p.c_str(), X_OK) == 0) return p.string();
    if (colon >= path.size()) break;
  }
  return std::nullopt;
}

// Drops empty lines and a carriage return at a line's end: "a\r\n\nb" gives a and b.
std::vector<std::string> typecheck_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
    at = nl + 1;
  }
  return out;
}

// A name the children of the turn check never see: the service's tokens and
// the vault's settings.
bool typecheck_secret_env(std::string_view name) {
  return name == "MACHINE_TOKEN" || name == "REZ_MACHINE_TOKEN" || name == "REZ_API_TOKEN" || name == "REZ_TOKEN" ||
         name.starts_with("REZ_VAULT") || name.starts_with("VAULT_") || name.starts_with("BAO_") ||
         name.starts_with("OPENBAO_");
}

// passed stays false unless the program ran to its end with success. A program that could not be
// started leaves all three flags false, so it reads as a failed step with the launch error as its
// only line.
struct StepOutcome {
  std::vector<std::string> lines;
  bool passed = false, timed_out = false, stopped = false;
};

StepOutcome run_turn_step(std::chrono::milliseconds limit, const std::vector<std::string>& command, const fs::path& folder,
                          const std::shared_ptr<std::atomic<bool>>& gone) {
  StepOutcome o;
  launch::Command c;
  c.program = command[0];
  c.args.assign(command.begin() + 1, command.end());
  c.cwd = folder;
  // Names are matched by prefix, so the entries really set have to be gone through. The name ends
  // at the first "=": A=b=c is A.
  for (const std::string& entry : env::process_entries()) {
    std::string_view kv(entry);
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos && typecheck_secret_env(kv.substr(0, eq))) c.remove_env(std::string(kv.substr(0, eq)));
  }
  launch::RunLimits limits;
  limits.timeout = limit;
  limits.max_output = 1 << 20;
  limits.stop = gone;
  auto r = launch::run(std::move(c), limits);
  if (!r) {
    o.lines.push_back(r.error());
    return o;
  }
  o.timed_out = r->timed_out;
  o.stopped = r->stopped;
  o.passed = !r->timed_out && !r->stopped && r->status.success();
  // The newline put between the two streams keeps an unfinished last line of output from fusing
  // with the first line of errors.
  o.lines = typecheck_lines(r->out + (r->out.empty() || r->out.ends_with('\n') ? "" : "\n") + r->err);
  return o;
}

}  // namespace

// Files one tool call under its session. A payload without a session id, or whose tool_input is
// not an object, is ignored without a report.
void record_edited_file(const json::Value& payload, const fs::path& cwd) {
  const json::Value* sid = payload.find("session_id");
  if (!sid || !sid->is_string() || sid->as_string().empty()) return;
  const json::Value* tn = payload.find("tool_name");
  const std::string tool = tn && tn->is_string() ? tn->as_string() : std::string();
  const json::Value* ti = payload.find("tool_input");
  if (!ti || !ti->is_object()) return;
  auto add = [&](const std::string& p) {
    if (p.empty()) return;
    fs::path path(p);
    // Relative paths count from cwd. Tidying the text makes src/../a.ts and a.ts one entry for the
    // duplicate test in typecheck_add; links are resolved later, in typecheck_plan.
    if (path.is_relative()) path = cwd / path;
    typecheck_add(sid->as_string(), path.lexically_normal());
  };
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") {
    // The first key holding a string decides, even an empty one, which add then ignores.
    for (const char* k : {"file_path", "notebook_path", "path"})
      if (const json::Value* v = ti->find(k); v && v->is_string()) {
        add(v->as_string());
        break;
      }
    return;
  }
  // A Bash command counts through its redirections: "echo x > a.ts" records a.ts. A target
  // starting with "$" is an unexpanded variable, so which file it names is unknown.
  if (tool == "Bash")
    if (const json::Value* c = ti->find("command"); c && c->is_string())
      for (const auto& seg : split_command(c->as_string()))
        for (const auto& t : seg.targets)
          if (!t.starts_with("/dev/") && !t.starts_with("$")) add(t);
}

// Hands the list over and forgets the session, so a second call returns nothing until another edit
// is recorded. The name must leave order too, or the two containers would disagree.
std::vector<fs::path> take_edited_files(const std::string& session) {
  auto& r = edited_register();
  std::lock_guard lk(r.m);
  auto it = r.sessions.find(session);
  if (it == r.sessions.end()) return {};
  std::vector<fs::path> out = std::move(it->second);
  r.sessions.erase(it);
  std::erase(r.order, session);
  return out;
}

// Climbs from the file's folder to root, both included, and returns the nearest folder with the
// manifest. For root /w and /w/a/src/x.ts it tries /w/a/src, then /w/a, then /w. The file should
// already be in normal form, since d is compared with the normalized root.
std::optional<fs::path> package_folder(const fs::path& file, const std::string& manifest, const fs::path& root) {
  const fs::path r = normalize_path(root);
  for (fs::path d = file.parent_path(); !d.empty(); d = d.parent_path()) {
    if (!under_root(d, r)) return std::nullopt;
    if (typecheck_is_file(d / manifest)) return d;
    // The root is tested before the climb stops there. The second condition ends it at "/", which
    // is its own parent and would otherwise repeat forever.
    if (d == r || d == d.parent_path()) break;
  }
  return std::nullopt;
}

// The map's key puts the plan in order of folder, then kind, whatever order the edits came in. Two
// packages in one checkout get separate groups, because each runs its tools in its own folder.
std::vector<TypecheckGroup> typecheck_plan(const std::vector<fs::path>& files, const fs::path& root) {
  const fs::path r = normalize_path(root);
  std::map<std::pair<fs::path, std::string>, std::vector<fs::path>> groups;
  for (const auto& f0 : files) {
    const fs::path f = normalize_path(f0);
    // A file edited and since deleted is skipped here, so the tools are not handed a path that is
    // gone.
    if (!under_root(f, r) || !typecheck_is_file(f)) continue;
    std::string ext = f.extension().string();
    if (!ext.empty()) ext = ext.substr(1);
    static const std::set<std::string> kTs{"ts", "tsx", "mts", "cts", "js", "jsx", "mjs", "cjs"};
    std::string kind;
    std::optional<fs::path> folder;
    if (kTs.contains(ext)) {
      kind = "ts";
      folder = package_folder(f, "package.json", r);
    } else if (ext == "rs") {
      kind = "rust";
      folder = package_folder(f, "Cargo.toml", r);
    }
    // Empty either because the extension belongs to neither language or because no manifest lies
    // between the file and the root.
    if (!folder) continue;
    groups[{*folder, kind}].push_back(f);
  }
  std::vector<TypecheckGroup> plan;
  for (auto& [key, fs_] : groups) {
    TypecheckGroup g{key.first, key.second, fs_, std::nullopt, std::nullopt};
    const fs::path& F = g.folder;
    if (g.kind == "ts") {
      // Looks in the package folder and at the root, but not in the folders between them.
      auto has = [&](const char* name) { return typecheck_is_file(F / name) || typecheck_is_file(r / name); };
      std::vector<std::string> file_args;
      for (const auto& f : g.files) file_args.push_back(f.string());
      // A Biome config settles the choice: when its program is not found, Prettier is not tried
      // and the group goes unformatted.
      if (has("biome.json") || has("biome.jsonc")) {
        if (auto biome = typecheck_bin("biome", F, r, r)) {
          g.format = std::vector<std::string>{*biome, "format", "--write", "--no-errors-on-unmatched",
                                              "--files-ignore-unknown=true"};
          g.format->insert(g.format->end(), file_args.begin(), file_args.end());
        }
      } else if (has("prettier.config.js") || has(".prettierrc") || has(".prettierrc.json") ||
                 has("prettier.config.mjs") || has(".prettierrc.js")) {
        if (auto prettier = typecheck_bin("prettier", F, r, r)) {
          g.format = std::vector<std::string>{*prettier, "--write"};
          g.format->insert(g.format->end(), file_args.begin(), file_args.end());
        }
      }
      const bool typed = std::any_of(g.files.begin(), g.files.end(), [](const fs::path& f) {
        const std::string e = f.extension().string();
        return e != ".js" && e != ".jsx" && e != ".mjs" && e != ".cjs";
      });
      // tsc does not accept file names together with -p, so it checks the whole project and
      // tsc_error_lines picks out the edited files afterwards. "--pretty false" gives the plain
      // file(line,column) form which that function parses. A group of JavaScript files alone skips
      // this step.
      if (typecheck_is_file(F / "tsconfig.json") && typed)
        if (auto tsc = typecheck_bin("tsc", F, r, r))
          g.check = std::vector<std::string>{*tsc, "--noEmit", "--pretty", "false", "-p", (F / "tsconfig.json").string()};
    } else if (auto rustfmt = typecheck_on_path("rustfmt")) {
      // --check reports without rewriting, so Rust groups have no format step. The edition is
      // passed because rustfmt run directly does not take it from Cargo.toml.
      g.check = std::vector<std::string>{*rustfmt, "--check", "--edition", "2021"};
      for (const auto& f : g.files) g.check->push_back(f.string());
    }
    // A group for which no tool was found leaves the plan and so gets no result at all.
    if (g.format || g.check) plan.push_back(std::move(g));
  }
  return plan;
}

// Keeps the errors located in edited files. tsc runs in folder and prints paths relative to it, so
// the names are made relative the same way: "src/a.ts(3,5): error TS2322" is cut at the
// parenthesis to src/a.ts and looked up.
std::vector<std::string> tsc_error_lines(const std::vector<std::string>& lines, const std::vector<fs::path>& edited,
                                         const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& f : edited) names.insert(f.lexically_relative(folder).generic_string());
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find("error") == std::string::npos) continue;
    const auto paren = l.find('(');
    if (paren == std::string::npos) continue;
    std::string file = l.substr(0, paren);
    while (!file.empty() && file.front() == ' ') file.erase(file.begin());
    if (names.contains(fs::path(file).lexically_normal().generic_string())) out.push_back(l);
  }
  return out;
}

// True also while the session is still waiting for its turn at the lock, since the mark is set
// before the wait.
bool typecheck_running(const std::string& session) {
  auto& t = turn_marks();
  std::lock_guard lk(t.m);
  return t.running.contains(session);
}

// Gives one result per group, in the plan's order, whether it ran or was skipped. The budget
// covers the wait for the lock as well as the steps, and gone may be null, which means the request
// cannot be dropped.
std::vector<TurnCheckResult> run_turn_checks(const std::string& session, const std::vector<TypecheckGroup>& plan,
                                             const fs::path& checkout, std::chrono::seconds budget,
                                             std::shared_ptr<std::atomic<bool>> gone) {
  auto& t = turn_marks();
  {
    std::lock_guard lk(t.m);
    t.running.insert(session);
  }
  // Clears the mark on each way out, exceptions included. It is declared before held and so
  // destroyed after it: the lock is already free when the session stops counting as running.
  struct Unmark {
    TurnMarks& t;
    const std::string& s;
    ~Unmark() {
      std::lock_guard lk(t.m);
      t.running.erase(s);
    }
  } unmark{t, session};
  const auto start = std::chrono::steady_clock::now();
  std::vector<TurnCheckResult> results;
  auto dropped = [&] { return gone && gone->load(); };
  // Starts without the lock. The loop below ends when the request is dropped, the budget is spent
  // or the lock is taken, and the drop is tested first, so a dropped request runs nothing even if
  // it just got the lock.
  std::unique_lock<std::timed_mutex> held(t.lock, std::defer_lock);
  // The wait for the lock looks at the request every tenth of a second.
  while (!dropped() && std::chrono::steady_clock::now() - start < budget &&
         !held.try_lock_for(std::chrono::milliseconds(100))) {
  }
  if (dropped()) {
    for (const auto& g : plan) results.push_back(TurnCheckResult{g.folder, g.kind, false, false, true, false, {kTurnDropped}});
    return results;
  }
  if (!held.owns_lock()) {
    for (const auto& g : plan)
      results.push_back(TurnCheckResult{g.folder, g.kind, false, false, true, true,
                                        {"skipped: another turn's checks held the machine for the whole budget"}});
    return results;
  }
  // Never negative: of a 60 s budget with 45.3 s used, 14700 ms are left, and past the end it is
  // 0.
  auto remaining = [&] {
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget) - used;
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  };
  for (const auto& g : plan) {
    // A result starts out as passing and only a failure seen turns ok false, so a skipped or
    // dropped group does not block the stop.
    TurnCheckResult res{g.folder, g.kind, false, false, true, false, {}};
    if (dropped()) {
      res.tail = {kTurnDropped};
      results.push_back(std::move(res));
      continue;
    }
    // A step gets all the time left, not a share, so a slow early group can use up what later ones
    // needed. Below two seconds nothing is started.
    if (remaining() < std::chrono::seconds(2)) {
      res.timed_out = true;
      res.tail = {"skipped: the " + std::to_string(budget.count()) + " s budget ran out"};
      results.push_back(std::move(res));
      continue;
    }
    // Formatting goes first because it rewrites the files; the checker then reads, and gives line
    // numbers for, the text that stays.
    if (g.format) {
      auto o = run_turn_step(remaining(), *g.format, g.folder, gone);
      if (o.stopped) {
        res.tail = {kTurnDropped};
        results.push_back(std::move(res));
        continue;
      }
      res.formatted = o.passed;
      if (o.timed_out) res.timed_out = true;
      // A formatter that ran out of time is only marked as timed out; one that failed blocks, with
      // its first 20 lines as the reason.
      if (!o.passed && !o.timed_out) {
        res.ok = false;
        for (std::size_t i = 0; i < o.lines.size() && i < 20; ++i) res.tail.push_back(o.lines[i]);
      }
    }
    // When formatting has eaten the time, the check is left out and checked stays false.
    if (g.check && remaining() >= std::chrono::seconds(2)) {
      auto o = run_turn_step(remaining(), *g.check, g.folder, gone);
      if (o.stopped) {
        res.tail = {kTurnDropped};
        results.push_back(std::move(res));
        continue;
      }
      res.checked = true;
      if (o.timed_out) res.timed_out = true;
      std::vector<std::string> errors;
      // Formatting differences alone do not fail a Rust group: a line counts only if it begins
      // with "error" after any spaces, as when rustfmt cannot parse a file.
      if (g.kind == "rust") {
        for (const auto& l : o.lines) {
          const auto first = l.find_first_not_of(' ');
          if (first != std::string::npos && l.compare(first, 5, "error") == 0 && errors.size() < 20) errors.push_back(l);
        }
      } else if (!o.passed && !o.timed_out) {
        // A failed tsc whose errors all lie in files not edited yields nothing here, and the group
        // still passes.
        errors = tsc_error_lines(o.lines, g.files, g.folder);
      }
      if (!errors.empty()) {
        res.ok = false;
        res.tail.insert(res.tail.end(), errors.begin(), errors.end());
      }
    }
    results.push_back(std::move(res));
  }
  return results;
}

// Returns nothing when each result is ok, an empty list included; otherwise one block decision
// whose reason lists the failing groups with their lines.
std::optional<json::Value> block_answer(const std::vector<TurnCheckResult>& results, const fs::path& root) {
  std::string reason =
      "REZ turn-typecheck: the files you edited this turn do not pass the project's own checks. Fix these, then stop "
      "again:";
  bool any = false;
  const fs::path r = normalize_path(root);
  for (const auto& res : results) {
    if (res.ok) continue;
    any = true;
    // Shortens the folder for the reader: with root /w, /w/apps/web shows as apps/web and /w
    // itself as ".".
    fs::path rel = normalize_path(res.root).lexically_relative(r);
    const std::string shown = rel.empty() || rel == "." ? std::string(".") : rel.generic_string();
    reason += "\n\n" + shown + (res.kind == "ts" ? " (format and tsc --noEmit):" : " (rustfmt):");
    for (const auto& l : res.tail) reason += "\n  " + l;
  }
  if (!any) return std::nullopt;
  reason += "\n\n(Guard `turn-typecheck`; it sends you back once per stop. A person can turn it off in the project's "
            "Settings > Guards.)";
  json::Object o;
  o.push_back("decision", "block");
  o.push_back("reason", reason);
  return json::Value(std::move(o));
}

// Unlike block_answer, this keeps the folder's path as stored and reports passing and skipped
// groups too.
json::Value result_json(const TurnCheckResult& r) {
  json::Object o;
  o.push_back("root", r.root.string());
  o.push_back("kind", r.kind);
  o.push_back("formatted", r.formatted);
  o.push_back("checked", r.checked);
  o.push_back("ok", r.ok);
  json::Array tail;
  for (const auto& l : r.tail) tail.push_back(json::Value(l));
  o.push_back("tail", json::Value(std::move(tail)));
  o.push_back("timedOut", r.timed_out);
  return json::Value(std::move(o));
}

}  // namespace rez::guards
