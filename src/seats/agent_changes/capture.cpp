// Recording hook events and sessions into the change store: the switch,
// the settings snapshot, the scope of a working folder, one tool call, one
// writer job and one session.
#include "seats/agent_changes/capture.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "project/config/store.hpp"
#include "project/project_store/project.hpp"
#include "seats/agent_changes/claude_hook.hpp"
#include "seats/agent_changes/codex.hpp"
#include "seats/agent_changes/shell_call.hpp"
#include "seats/agent_changes/snapshot.hpp"
#include "seats/agent_changes/store.hpp"
#include "seats/agent_changes/transcript.hpp"
#include "service/logs/logs.hpp"

namespace rez::agent_changes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSource = "agent_changes";
// Limits for a session read from the working tree: at most 100 paths are recorded, and new patches
// are begun only in the first 6000 ms.
constexpr std::size_t kSessionPaths = 100;
constexpr std::int64_t kSessionDiffMs = 6000;

// A replaceable time source; while now is empty, the system clock is used.
struct Clock {
  std::mutex m;
  NowMs now;
};
Clock& capture_clock() {
  static Clock c;
  return c;
}

// The function is copied under the lock and called after it is released, so a slow clock function,
// or one that sets the clock itself, cannot block on this mutex.
std::int64_t now_ms() {
  NowMs f;
  {
    std::lock_guard lk(capture_clock().m);
    f = capture_clock().now;
  }
  return f ? f() : clock::now_unix_ms();
}

// ---- the recent edit-tool list and the pending snapshots

struct RecentEdit {
  std::string session, path;
  std::int64_t at = 0;
};
struct Recent {
  std::mutex m;
  std::deque<RecentEdit> list;
};
Recent& recent() {
  static Recent r;
  return r;
}

// Drops the oldest entries first, so the list holds at most kRecentEdits after the push. edit_tool
// writes it and recently_recorded reads it.
void note_recent(const std::string& session, const std::string& path, std::int64_t at) {
  auto& r = recent();
  std::lock_guard lk(r.m);
  while (r.list.size() >= kRecentEdits) r.list.pop_front();
  r.list.push_back(RecentEdit{session, path, at});
}

// The working tree as it was before a shell call, held until the event after the call takes it out
// under the same key.
struct Pending {
  std::string key;
  HashedSnapshot before;
  std::int64_t at = 0;
};
struct PendingTable {
  std::mutex m;
  std::deque<Pending> list;
};
PendingTable& pending() {
  static PendingTable t;
  return t;
}

// 1 to 64 ASCII letters, digits, "-" or "_". This also rules out the NUL byte that shell_call puts
// between session and call id in its key.
bool session_rule(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Both spellings of the field are accepted. Without either the result is empty, which matches no
// event or tool and so ends in a refusal.
std::string event_of(const json::Value& p) { return first_text(p, {"hook_event_name", "hookEventName"}).value_or(""); }
std::string tool_of(const json::Value& p) { return first_text(p, {"tool_name", "toolName"}).value_or(""); }

CaptureOutcome nothing(std::string reason) {
  CaptureOutcome o;
  o.reason = std::move(reason);
  return o;
}

// Turns a parsed change into what the store takes in. new_input gets the fields it asks for and
// the others are copied one by one, so a field added to both types must be added here too, or it
// is lost on the way.
ChangeInput input_of(const AgentChange& c) {
  ChangeInput in = new_input(c.cli, c.agent, c.session, c.tool, c.path, c.op, c.source, c.ts_ms, c.key);
  in.model = c.model;
  in.seat = c.seat;
  in.tool_use_id = c.tool_use_id;
  in.prompt_id = c.prompt_id;
  in.worktree = c.worktree;
  in.from = c.from;
  in.before_hash = c.before_hash;
  in.after_hash = c.after_hash;
  in.cwd = c.cwd;
  in.orch = c.orch;
  in.turn = c.turn;
  in.adds = c.adds;
  in.dels = c.dels;
  in.outside = c.outside;
  in.coarse = c.coarse;
  // The state is copied only when there is no patch, where it tells why the content is missing;
  // with a patch the input keeps the state new_input gave it.
  in.content = c.patch;
  if (!c.patch) in.patch_state = c.patch_state;
  return in;
}

// What the hook context knows replaces what the input has, and what it does not know is left
// alone. One of the three orchestration values is enough to replace the whole reference.
void mark(ChangeInput& in, const HookContext& who) {
  if (who.seat) in.seat = who.seat;
  if (who.orch || who.orch_node || who.dispatch) in.orch = OrchRef{who.orch, who.orch_node, who.dispatch};
}

// With no inputs the store is not touched, and the outcome is empty with no reason set.
CaptureOutcome store_inputs(const CaptureScope& scope, std::vector<ChangeInput> inputs, std::int64_t now) {
  CaptureOutcome o;
  if (inputs.empty()) return o;
  BatchOutcome b = append_batch(store_root(scope.store_folder), std::move(inputs), now);
  o.stored = std::move(b.written);
  o.errors = std::move(b.errors);
  o.already = b.already;
  return o;
}

// Handles both halves of a shell call. What a command changes cannot be read from its text, so
// PreToolUse stores a snapshot of the working tree and PostToolUse compares a new one with it. The
// session and tool_use_id tie the two events together, so both must be usable before anything is
// read.
CaptureOutcome shell_call(const HistorySettings& s, const HookContext& who, const json::Value& payload,
                          const std::string& event, std::int64_t now) {
  const auto session = first_text(payload, {"session_id"});
  const auto cwd = first_text(payload, {"cwd"});
  if (!session || !session_rule(*session) || !cwd) return nothing("no session or folder");
  const auto call = first_text(payload, {"tool_use_id"});
  if (!call || call->empty() || call->size() > 200) return nothing("no tool_use_id to pair the snapshots by");
  auto scope = resolve_scope(s, *cwd);
  if (!scope) return nothing(scope.error().message);
  // The separator keeps different pairs apart: "ab" with "c" and "a" with "bc" would otherwise
  // give the same key. It is built with a count because a "\0" literal would append nothing.
  const std::string key = *session + std::string(1, '\0') + *call;
  auto& t = pending();
  if (event == "PreToolUse") {
    // Taken before the lock, so that reading one tree does not hold up other calls. If it fails
    // nothing is stored, and the event after the call then reports that there was no snapshot.
    auto before = take(scope->folder);
    if (before) {
      // Makes room for the new entry by dropping the oldest, so calls whose second event never
      // comes cannot pile up.
      std::lock_guard lk(t.m);
      while (t.list.size() > kPendingSnapshots - 1) t.list.pop_front();
      t.list.push_back(Pending{key, std::move(*before), now});
    }
    return {};
  }
  std::optional<HashedSnapshot> before;
  {
    // The snapshot is moved out and its entry erased under one lock, so each stored snapshot
    // serves a single comparison.
    std::lock_guard lk(t.m);
    auto it = std::find_if(t.list.begin(), t.list.end(), [&](const Pending& p) { return p.key == key; });
    if (it != t.list.end()) {
      before = std::move(it->before);
      t.list.erase(it);
    }
  }
  if (!before) return nothing("no snapshot was taken before the call");
  auto after = take(scope->folder);
  if (!after) return nothing("the working tree could not be read after the call");
  CallContext cx{"claude", "claude", *session, "Bash", scope->name, scope->folder, fs::path(*cwd), now};
  std::vector<ChangeInput> inputs;
  for (auto& in : diff_shell_call(scope->folder, *before, *after, *call, cx)) {
    // An edit tool of the same session recorded the path a moment ago.
    if (recently_recorded(*session, in.path, now)) continue;
    mark(in, who);
    inputs.push_back(std::move(in));
  }
  return store_inputs(*scope, std::move(inputs), now);
}

CaptureOutcome edit_tool(const HistorySettings& s, const HookContext& who, const json::Value& payload,
                         std::int64_t now) {
  const auto cwd = first_text(payload, {"cwd"});
  if (!cwd) return nothing("no cwd");
  auto scope = resolve_scope(s, *cwd);
  if (!scope) return nothing(scope.error().message);
  const ProjectContext project{scope->name, scope->folder, fs::path(*cwd), std::nullopt};
  const SeatContext seat{who.seat, who.orch, who.orch_node, who.dispatch};
  std::vector<ChangeInput> inputs;
  // One hook event can give several changes, or none, in which case store_inputs writes nothing.
  for (const auto& c : claude_change_from_hook(payload, project, seat, now)) {
    ChangeInput in = input_of(c);
    mark(in, who);
    inputs.push_back(std::move(in));
  }
  // inputs is copied here and not moved, because the next line still needs the sessions and paths
  // to note them as recent.
  CaptureOutcome o = store_inputs(*scope, inputs, now);
  for (const auto& in : inputs) note_recent(in.session, in.path, now);
  return o;
}

}  // namespace

// On unless switched off. The value is trimmed and compared exactly, so " off " switches it off
// while "OFF" does not.
bool enabled() {
  const auto v = env::text("REZ_AGENT_CHANGES");
  if (!v) return true;
  const std::string_view w = text::trim(*v);
  return !(w == "0" || w == "no" || w == "off" || w == "false");
}

// Only logs that capturing is off; there is nothing to start, and the folder is not used.
void start(const fs::path&) {
  if (!enabled())
    logs::write_entry(logs::Level::Info, kSource, kSource, "REZ_AGENT_CHANGES is off: agent edits are not captured");
}

// Gathers all that resolve_scope needs, so that a tool call does not read the project settings
// from disk each time. The time is kept with it for process_payload to judge its age.
HistorySettings take_settings(const fs::path& root, std::int64_t now) {
  HistorySettings s;
  s.root = root;
  s.entries = claude_sessions::project_roots(root);
  s.taken_ms = now;
  std::set<std::string, std::less<>> seen;
  for (const auto& e : s.entries) {
    // A project can have several roots, such as its repository and its worktrees; its meta is read
    // for the first one only. It is put on the off list only when the meta says false, so a
    // project whose meta cannot be read is still recorded.
    if (!seen.insert(e.project_id).second) continue;
    if (auto meta = project::get_meta(root, e.project_id); meta && meta->history_record == false)
      s.history_off.insert(e.project_id);
  }
  if (auto ws = config::read_workspace(config::store_for(root))) s.machine_scope = (*ws)->history.record_machine_scope;
  return s;
}

// The longest folder that contains cwd wins. With roots /r/p1 and /r/p1/wt, a call from
// /r/p1/wt/src belongs to the second. Of two equally long ones the first listed stays.
Result<CaptureScope> resolve_scope(const HistorySettings& s, std::string_view cwd) {
  const claude_sessions::ProjectRoot* best = nullptr;
  for (const auto& e : s.entries) {
    if (!claude_sessions::folder_contains(cwd, e.folder)) continue;
    if (!best || e.folder.size() > best->folder.size()) best = &e;
  }
  if (!best) {
    // Outside every project the call is refused, unless machine scope is on; then it is stored
    // under the root itself, with no project name and the working folder as its base.
    if (!s.machine_scope) return fail(std::string(kOutsideReason));
    return CaptureScope{s.root, std::nullopt, std::nullopt, fs::path(cwd)};
  }
  const std::string& id = best->project_id;
  if (!s.records(id)) return fail("history.record is off for " + id);
  const fs::path store = s.root / id;
  std::error_code ec;
  // A project whose folder is gone is refused here, before anything is written for it.
  if (!fs::is_directory(store, ec)) return fail("project " + id + " has no folder under the projects root");
  // The matched entry is the folder of that project and name which holds
  // the working folder: its repository, a worktree, or its own folder.
  return CaptureScope{store, id, best->worktree, fs::path(best->folder)};
}

// Bash is needed at both events because its change is found by comparing two snapshots. An edit
// tool describes its change in the payload, so only the event after it counts.
CaptureOutcome capture_tool_call(const HistorySettings& s, const HookContext& who, const json::Value& payload,
                                 std::int64_t now) {
  const std::string event = event_of(payload), tool = tool_of(payload);
  if ((event == "PreToolUse" || event == "PostToolUse") && tool == "Bash") return shell_call(s, who, payload, event, now);
  if (event == "PostToolUse" && is_edit_tool_event(payload)) return edit_tool(s, who, payload, now);
  return nothing("not the end of an edit tool");
}

// Both session and path must match exactly, and the entry must be younger than kRecentEditMs; one
// of exactly that age no longer counts.
bool recently_recorded(std::string_view session, std::string_view path, std::int64_t now) {
  auto& r = recent();
  std::lock_guard lk(r.m);
  for (const auto& e : r.list)
    if (e.session == session && e.path == path && now - e.at < kRecentEditMs) return true;
  return false;
}

void set_clock_for_tests(NowMs now) {
  std::lock_guard lk(capture_clock().m);
  capture_clock().now = std::move(now);
}

// Runs one queued job from start to end. Two caches owned by the caller save work between jobs:
// folders known to lie outside the projects, and the settings snapshot. Neither is locked here, so
// one WriterCaches must not be used by two threads at once.
CaptureOutcome process_payload(const WriterJob& job, WriterCaches& caches) {
  const std::int64_t now = now_ms();
  const std::string folder = first_text(job.payload, {"cwd"}).value_or("");
  // A folder found outside a short while ago ends the job before any settings are read, with an
  // outcome that has no reason.
  if (auto it = caches.outside.find(folder); it != caches.outside.end() && now - it->second < kOutsideFolderMs) return {};
  if (!caches.settings || now - caches.settings->taken_ms > kSettingsMaxAgeMs)
    caches.settings = take_settings(job.root, now);
  // Recognized by the first 19 characters of the reason, so a new wording of kOutsideReason
  // carries over, but another refusal must not begin with the same text.
  auto outside = [](const CaptureOutcome& o) { return o.reason && o.reason->starts_with(kOutsideReason.substr(0, 19)); };
  CaptureOutcome o = capture_tool_call(*caches.settings, job.context, job.payload, now);
  if (outside(o)) {
    // The project may have been added after the settings were taken, so they are read again and
    // the call is tried once more. The minimum age keeps a run of outside calls from reading them
    // each time. Trying twice stores nothing twice, since an outside folder is refused before any
    // snapshot or write.
    if (now - caches.settings->taken_ms > kSettingsRetryAgeMs) {
      caches.settings = take_settings(job.root, now);
      o = capture_tool_call(*caches.settings, job.context, job.payload, now);
    }
    if (outside(o)) {
      // The whole table is emptied when full. That bounds its size, and the only cost is that
      // dropped folders are checked again.
      if (caches.outside.size() >= kOutsideFolders) caches.outside.clear();
      caches.outside[folder] = now;
    }
  }
  for (const auto& e : o.errors) logs::write_entry(logs::Level::Warn, kSource, kSource, "an edit was not stored: " + e);
  return o;
}

// Records a whole session at once, not a single call. Claude and Codex sessions are read from
// their transcripts, and one without a transcript stores nothing. For Antigravity the present
// state of the working tree is taken instead, so its rows show which files differ and not which
// step changed them.
CaptureOutcome capture_session(const HistorySettings& s, const AgentSession& session, std::int64_t now) {
  if (!session.folder) return nothing("the session names no folder");
  auto scope = resolve_scope(s, *session.folder);
  if (!scope) return nothing(scope.error().message);
  std::vector<ChangeInput> inputs;
  if (session.kind == "claude") {
    if (session.transcript)
      for (const auto& c : transcript::claude_changes(*session.transcript, session.session_id, session.folder, now))
        inputs.push_back(input_of(c));
  } else if (session.kind == "codex") {
    if (session.transcript)
      for (const auto& c : codex::read_session(*session.transcript, session.session_id, scope->folder, scope->project,
                                               session.folder))
        inputs.push_back(input_of(c));
  } else if (session.kind == "antigravity") {
    auto tree = take(scope->folder);
    if (!tree) return nothing("the working tree could not be read (not a git repository, or too big)");
    // A steady clock, so that setting the system time does not stretch or cut the budget.
    const auto budget_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSessionDiffMs);
    CallContext cx{"agy", "antigravity", session.session_id, "git-snapshot", scope->name, scope->folder,
                   fs::path(*session.folder), now};
    std::size_t n = 0;
    for (const auto& [path, entry] : *tree) {
      // The first 100 paths in the order of the tree are kept and the rest are not recorded.
      if (n++ >= kSessionPaths) break;
      // "?" and "A" count as created, "D" as deleted, and any other status as an edit.
      const ChangeOp op = entry.status == '?' || entry.status == 'A' ? ChangeOp::Create
                          : entry.status == 'D'                      ? ChangeOp::Delete
                                                                     : ChangeOp::Edit;
      // Part of the key, so that it follows the content: up to 16 characters of the hash, or the
      // status letter without one, as in "snap:src/a.cpp:D". The same state seen again gives the
      // same key, and new content gives a new one.
      const std::string print = entry.hash ? entry.hash->substr(0, 16) : std::string(1, entry.status);
      ChangeInput in = input_for_path(cx, path, op, ChangeSource::GitSnapshot, "snap:" + path + ":" + print);
      // The time is checked before each patch and not during it, so one already begun runs to its
      // end. Later paths are still recorded, only without a patch filled in here.
      if (std::chrono::steady_clock::now() < budget_end)
        in = fill_patch(std::move(in), scope->folder, path, entry.status, true);
      inputs.push_back(std::move(in));
    }
  } else {
    return nothing("no transcript reader for " + session.kind + " yet");
  }
  return store_inputs(*scope, std::move(inputs), now);
}

}  // namespace rez::agent_changes
