/*
 * Answers an agent's hook calls before a tool runs, after it, at a prompt and at a stop. Each
 * entry point first reads the working folder from the payload and gives up without one; all but
 * the after-tool step then take the git root, or that folder itself, as the checkout. Built-in
 * guards and the project's rules produce the JSON answer, where an empty object means no
 * objection. Edited files registered after a tool are picked up by the turn check at the stop,
 * tied together by session id. The set of read-only seats is shared by the whole process behind a
 * mutex.
 */
#include "ai/guards/engine.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "ai/guards/journal.hpp"
#include "ai/guards/shell.hpp"
#include "ai/guards/typecheck.hpp"
#include "ai/project_rules/hook.hpp"
#include "ai/surface_audit/audit.hpp"
#include "base/json/write.hpp"
#include "base/clock/clock.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"

namespace rez::guards {

namespace fs = std::filesystem;

namespace {

json::Value engine_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// A missing, non-string or empty "cwd" all give nullopt, which every caller takes as nothing to
// check.
std::optional<fs::path> engine_cwd(const json::Value& payload) {
  const json::Value* cwd = payload.find("cwd");
  if (!cwd || !cwd->is_string() || cwd->as_string().empty()) return std::nullopt;
  return normalize_path(cwd->as_string());
}

void engine_entry_head(json::Object& entry, const PreToolCall& call, std::string_view guard, std::string_view action) {
  entry.push_back("at", clock::now_unix_ms());
  entry.push_back("guard", std::string(guard));
  entry.push_back("action", std::string(action));
  entry.push_back("project", engine_text(call.project));
  entry.push_back("seat", engine_text(call.caller.seat));
  entry.push_back("orch", engine_text(call.orch));
  entry.push_back("node", engine_text(call.node));
}

// The project's own rules on this event, when the project has a guard for
// them on for the caller; their journal lines are written here.
project_rules::HookOutcome engine_rules(const PreToolCall& call, const fs::path& root) {
  // Without a project, or with the guard off for this caller, the rules are not evaluated and
  // nothing is journaled.
  if (!call.project || !is_on(call.settings, "project-rules", call.caller.seat.has_value())) return {};
  auto outcome = project_rules::evaluate_hook(*call.project, root, call.settings, call.payload,
                                              project_rules::SeatContext{call.caller.seat, call.orch, call.node});
  // The lines are moved out, so the list is cleared before the outcome goes back; a caller must
  // not journal them again.
  for (auto& line : outcome.journal) journal_append(std::move(line));
  outcome.journal.clear();
  return outcome;
}

// The guard's id goes in front of the message: "config-guard" with "no" reads "REZ config-guard:
// no".
json::Value engine_deny(const std::string& guard, const std::string& message) {
  json::Object out;
  out.push_back("hookEventName", "PreToolUse");
  out.push_back("permissionDecision", "deny");
  out.push_back("permissionDecisionReason", "REZ " + guard + ": " + message);
  json::Object answer;
  answer.push_back("hookSpecificOutput", json::Value(std::move(out)));
  return json::Value(std::move(answer));
}

}  // namespace

std::vector<fs::path> extra_roots(const fs::path& root, const std::optional<fs::path>& project_folder, bool worktrees) {
  // Root and candidates go through the same normalizing, as the duplicate test compares paths by
  // their text.
  const fs::path own = normalize_path(root);
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    if (p.empty()) return;
    const fs::path n = normalize_path(p);
    if (n == own || std::find(out.begin(), out.end(), n) != out.end()) return;
    out.push_back(n);
  };
  if (project_folder) add(*project_folder);
  if (!worktrees) return out;
  // Git lists the checkout it runs in as well; add() drops that one because it equals the root.
  auto listed = git::run(root, {"worktree", "list", "--porcelain"}, std::chrono::seconds(15));
  if (!listed || !listed->success) return out;
  std::string_view rest = listed->stdout_bytes;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline leaves nl at npos: substr has already taken the whole
    // remainder, and emptying rest ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The prefix is nine characters with its space, so "worktree /src/b" adds "/src/b"; the HEAD,
    // branch and blank lines of the listing are skipped.
    if (line.size() >= 9 && line.starts_with("worktree ")) add(fs::path(std::string(line.substr(9))));
  }
  return out;
}

json::Value pre_tool_answer(const PreToolCall& call) {
  const auto cwd_read = engine_cwd(call.payload);
  if (!cwd_read) return json::Value(json::Object{});
  const fs::path cwd = *cwd_read;
  const fs::path root = git_root(cwd).value_or(cwd);
  const bool for_seat = call.caller.seat.has_value();
  // Only the read-only check of a shell command looks past the root, so
  // only a read-only caller's Bash pays for asking git about the other
  // worktrees.
  const json::Value* tool_name = call.payload.find("tool_name");
  const bool bash = tool_name && tool_name->is_string() && tool_name->as_string() == "Bash";
  // The root stays first, and extra_roots never returns it again.
  std::vector<fs::path> roots{root};
  for (auto& r : extra_roots(root, call.project_folder, call.caller.read_only && bash)) roots.push_back(std::move(r));
  // The guards get a callback rather than the settings, so whether one is on is decided by is_on
  // with this call's settings and caller kind.
  auto refusal = check_before_tool(call.payload, call.caller, cwd, root, roots,
                                   [&](std::string_view id) { return is_on(call.settings, id, for_seat); });
  // Evaluated even after a built-in refusal, so the rules' journal lines are still written; their
  // answer is then dropped in favour of the refusal.
  auto rules = engine_rules(call, root);
  if (!refusal) {
    // A rule's deny wins over any other output it produced, such as a warning.
    if (rules.deny) return engine_deny("project-rules", *rules.deny);
    return rules.output ? std::move(*rules.output) : json::Value(json::Object{});
  }
  const json::Value* tn = call.payload.find("tool_name");
  const json::Value* ti = call.payload.find("tool_input");
  // What the tool was asked, credentials masked: a file tool's path, else
  // the tool input as compact JSON.
  const std::string tool = tn && tn->is_string() ? tn->as_string() : std::string();
  std::string input;
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit")
    input = ti && ti->is_object() ? tool_path(*ti).value_or("") : std::string();
  else
    input = ti ? json::write(*ti) : std::string("null");
  // Masking runs on the finished text, whichever branch built it, and before the entry takes it,
  // so the journal gets the masked form.
  input = surface_audit::secrets_in_text(input);
  json::Object entry;
  engine_entry_head(entry, call, refusal->guard, "refused");
  entry.push_back("tool", tn ? *tn : json::Value(nullptr));
  entry.push_back("input", input);
  entry.push_back("reason", refusal->message);
  // This is the level the caller runs under, not the lowest level of the guard that refused.
  entry.push_back("level", std::string(level_name(level_in_force(call.settings, for_seat))));
  journal_append(json::Value(std::move(entry)));
  return engine_deny(refusal->guard, refusal->message);
}

json::Value prompt_answer(const PreToolCall& call) {
  const auto cwd = engine_cwd(call.payload);
  if (!cwd) return json::Value(json::Object{});
  auto rules = engine_rules(call, git_root(*cwd).value_or(*cwd));
  return rules.output ? std::move(*rules.output) : json::Value(json::Object{});
}

namespace {

struct ReadOnlySeats {
  std::mutex m;
  std::set<std::string> seats;
};
// Allocated once and never freed, so a call during program exit still finds a live set and mutex;
// initialization of the local static is thread-safe.
ReadOnlySeats& read_only_seats() {
  static ReadOnlySeats* r = new ReadOnlySeats();
  return *r;
}

}  // namespace

// Marking a seat twice keeps one entry, and unmarking an unknown seat does nothing.
void mark_read_only(const std::string& seat, bool on) {
  auto& r = read_only_seats();
  std::lock_guard lk(r.m);
  if (on)
    r.seats.insert(seat);
  else
    r.seats.erase(seat);
}

bool seat_is_read_only(const std::string& seat) {
  auto& r = read_only_seats();
  std::lock_guard lk(r.m);
  return r.seats.contains(seat);
}

// Uses the same guard id as the stop check, so nothing is registered while that check is off for
// the caller.
void after_tool(const PreToolCall& call) {
  const auto cwd = engine_cwd(call.payload);
  if (!cwd || !is_on(call.settings, "turn-typecheck", call.caller.seat.has_value())) return;
  record_edited_file(call.payload, *cwd);
}

namespace {

// The turn check at a stop: the send back, or {} (journaled either way when
// it ran).
json::Value turn_check_answer(const PreToolCall& call, const fs::path& root) {
  const json::Value* sid = call.payload.find("session_id");
  if (!sid || !sid->is_string() || sid->as_string().empty()) return json::Value(json::Object{});
  // Asked for before the tests below, so the session's files are taken even when the guard is off
  // or the stop is a repeat.
  const auto files = take_edited_files(sid->as_string());
  const json::Value* active = call.payload.find("stop_hook_active");
  // stop_hook_active means the agent is already going on because of an earlier stop hook;
  // answering {} here keeps one failing check from sending it back without end.
  if (!is_on(call.settings, "turn-typecheck", call.caller.seat.has_value()) || files.empty() ||
      (active && active->is_bool() && active->as_bool()))
    return json::Value(json::Object{});
  const auto plan = typecheck_plan(files, root);
  if (plan.empty()) return json::Value(json::Object{});
  // client_gone is shared with the request, so a drop during the run can be seen by the checks and
  // by the test after them.
  const auto results = run_turn_checks(sid->as_string(), plan, root, kTurnBudget, call.client_gone);
  // Nobody reads the answer of a dropped request, nor is the turn journaled.
  if (call.client_gone && call.client_gone->load()) return json::Value(json::Object{});
  auto answer = block_answer(results, root);
  json::Object entry;
  // An empty block_answer means the turn passed; the same value decides both the journaled action
  // and the final answer.
  engine_entry_head(entry, call, "turn-typecheck", answer ? "sent back" : "passed");
  // Counts the files taken from the session, while "roots" below holds one element per check
  // result.
  entry.push_back("files", static_cast<std::uint64_t>(files.size()));
  json::Array roots;
  for (const auto& r : results) roots.push_back(result_json(r));
  entry.push_back("roots", json::Value(std::move(roots)));
  journal_append(json::Value(std::move(entry)));
  return answer ? std::move(*answer) : json::Value(json::Object{});
}

}  // namespace

json::Value stop_answer(const PreToolCall& call) {
  const auto cwd = engine_cwd(call.payload);
  if (!cwd) return json::Value(json::Object{});
  const fs::path root = git_root(*cwd).value_or(*cwd);
  // The project's rules first: a rule that sends the agent back is the
  // answer; a warning joins the turn check's answer.
  auto rules = engine_rules(call, root);
  // A "decision" key marks a send back. Returning here skips the turn check, so the session's
  // edited files are not taken at this stop.
  if (rules.output && rules.output->find("decision")) return std::move(*rules.output);
  json::Value answer = turn_check_answer(call, root);
  // Output left at this point has no "decision", so it is merged into the turn check's answer,
  // even when that one is {}.
  return rules.output ? merge_answers(std::move(answer), *rules.output) : answer;
}

}  // namespace rez::guards
