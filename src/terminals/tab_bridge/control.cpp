/*
 * Turns requests about tabs that already exist into window events, and lists the agent sessions
 * that can come back. The event calls look up the project first, then test the caller and the
 * arguments, and end in deliver_event. Guarding a run tab rests on what the window last reported,
 * since the request names a tab and not a script. The resume calls work from the hook channel's
 * session records for one working folder; the plan also asks an optional index, held in an atomic
 * pointer, about each session that has not ended.
 */
#include "terminals/tab_bridge/control.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "base/text/text.hpp"
#include "files/run_scripts/discover.hpp"
#include "project/project_store/handler_steps.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/hook_channel/session_files.hpp"

namespace rez::tab_bridge {

namespace fs = std::filesystem;

namespace {

// Null until set_session_index_lookup runs. Atomic, so it can be installed while another thread
// builds a plan.
std::atomic<SessionIndexLookup> g_index{nullptr};

// The result points into v, so v must outlive it. A value that is not an object gives null, the
// same as a missing key.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }
std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool tab_id_shaped(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The project, then the working folder as text; the failure's answer.
struct Folder {
  std::optional<TabAnswer> refused;
  std::string text;
};
Folder folder_for(const OpenContext& cx, const std::string& project_id, const std::optional<std::string>& worktree) {
  // Looked up first for its status: working_folder passes on just the message of a project
  // failure, and the project's own status would be lost to the 400 below.
  auto project = api::find_project(cx.root, project_id);
  if (!project) return {refusal(project.error().status, project.error().message), {}};
  auto folder = working_folder(cx, project_id, worktree);
  if (!folder) return {refusal(400, folder.error().message), {}};
  return {std::nullopt, folder->string()};
}

json::Value answer_with(TabAnswer a, std::string_view key, json::Value extra) {
  // A refusal, such as the 409 of a headless service, keeps its body as it is; the key goes into a
  // successful object answer alone.
  if (a.status == 200 && a.body.is_object()) {
    json::Object o = a.body.as_object();
    o.push_back(std::string(key), std::move(extra));
    return json::Value(std::move(o));
  }
  return std::move(a.body);
}

}  // namespace

void set_session_index_lookup(SessionIndexLookup lookup) { g_index.store(lookup); }

bool is_hidden_char(char32_t c) {
  // Tab and line feed pass, while a carriage return (0x0D) is refused, which is why check_command
  // must fold CR LF before it calls this.
  if (c < 0x20) return c != U'\t' && c != U'\n';
  if (c >= 0x7F && c <= 0x9F) return true;
  // The first range holds zero-width characters and direction marks, the second the line and
  // paragraph separators and the direction embeddings and overrides.
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)) return true;
  if ((c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069)) return true;
  return c == 0xFEFF || c == 0x061C || (c >= 0xE0000 && c <= 0xE007F);
}

CommandCheck check_command(std::string_view command) {
  std::string s;
  s.reserve(command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    // Drops a CR just where an LF follows, so "a\r\nb" becomes "a\nb". A lone CR stays in the text
    // and is refused below as a control character.
    if (command[i] == '\r' && i + 1 < command.size() && command[i + 1] == '\n') continue;
    s.push_back(command[i]);
  }
  const auto keep = [](char c) { return c != ' ' && c != '\n'; };
  // For text made of spaces and line feeds alone, first stops at the end and last at the start, so
  // the test first < last fails and the result is empty instead of being built from a reversed
  // range.
  const auto first = std::find_if(s.begin(), s.end(), keep);
  const auto last = std::find_if(s.rbegin(), s.rend(), keep).base();
  s = first < last ? std::string(first, last) : std::string();
  if (s.empty()) return {false, "command is empty"};
  // Counted after the trim, so blanks around the command do not use up the limit; 4000 characters
  // pass and 4001 do not.
  if (text::char_count(s) > 4000) return {false, "command must be 4000 characters or fewer"};
  for (std::string_view rest = s; !rest.empty();) {
    const text::Decoded d = text::decode_step(rest);
    if (is_hidden_char(d.cp)) return {false, "command carries a control or direction-changing character"};
    rest.remove_prefix(d.len);
  }
  return {true, std::move(s)};
}

bool is_guarded_script(const OpenContext& cx, const std::string& project_id, const std::optional<std::string>& worktree,
                       const std::string& script) {
  auto folder = working_folder(cx, project_id, worktree);
  if (!folder) return false;
  // Two layers: the outer value says that a prefix resolver claimed the id, the inner one whether
  // it found a script. A claimed id is settled here, so one that was not found counts as not
  // guarded and discovery is not asked.
  if (auto by_prefix = resolve_by_prefix(*folder, script)) return *by_prefix && (*by_prefix)->guarded;
  return run_scripts::production_ids(*folder).contains(script);
}

TabAnswer run_control(const OpenContext& cx, const std::string& project_id, const std::string& tab_id,
                      const std::string& action) {
  auto project = api::find_project(cx.root, project_id);
  if (!project) return refusal(project.error().status, project.error().message);
  if (action != "start" && action != "stop" && action != "restart")
    return refusal(400, "unknown action '" + action + "': expected start, stop or restart");
  // Any caller may stop a tab, but a restart runs the script again and so falls under the same
  // rule as a start.
  if (action != "stop" && !cx.person) {
    // The script comes from the window's last reports. Each workspace brings its own worktree,
    // because the same script id can be guarded in one folder and not in another.
    const json::Value listed = reported_workspaces(project_id);
    for (const json::Value& ws : member(listed, "workspaces")->as_array()) {
      const json::Value* tabs = member(ws, "tabs");
      if (!tabs || !tabs->is_array()) continue;
      for (const json::Value& tab : tabs->as_array()) {
        const auto script = text_member(tab, "script");
        // A missing id or kind compares unequal to any text, so incomplete tabs are passed over.
        // The search goes on after a match that is not guarded, as more than one workspace may
        // list the tab id.
        if (text_member(tab, "id") != tab_id || text_member(tab, "kind") != "run" || !script) continue;
        if (is_guarded_script(cx, project_id, text_member(ws, "worktree"), *script))
          return refusal(403, "this script is guarded (a production step): only the person starts it, with Run in its "
                              "tab (X-REZ-Client: ui). Open the tab without autoStart and say which one to press");
      }
    }
  }
  json::Object payload;
  payload.push_back("projectId", project_id);
  payload.push_back("tabId", tab_id);
  payload.push_back("action", action);
  return deliver_event(cx, "center-tab://run", json::Value(std::move(payload)));
}

TabAnswer split_pane(const OpenContext& cx, const std::string& project_id, const std::string& tab_id,
                     const std::optional<std::string>& dir, const std::string& command,
                     const std::optional<std::string>& title) {
  auto project = api::find_project(cx.root, project_id);
  if (!project) return refusal(project.error().status, project.error().message);
  if (!cx.person)
    return refusal(403, "running a command in a pane is the person's: it takes the human seat (X-REZ-Client: ui), "
                        "which an agent grant cannot claim");
  if (!tab_id_shaped(tab_id)) return refusal(400, "tab id is not a tab id");
  const std::string way = dir.value_or("column");
  if (way != "column" && way != "row") return refusal(400, "unknown dir '" + way + "': expected column or row");
  // What is sent is the cleaned text and not the caller's: "  ls\r\n" goes out as "ls".
  CommandCheck checked = check_command(command);
  if (!checked.ok) return refusal(400, checked.text);
  json::Object payload;
  payload.push_back("projectId", project_id);
  payload.push_back("tabId", tab_id);
  payload.push_back("dir", way);
  payload.push_back("command", std::move(checked.text));
  payload.push_back("title", std::string(text::truncate_chars(title.value_or(""), 40)));
  return deliver_event(cx, "center-tab://split", json::Value(std::move(payload)));
}

TabAnswer resumable(const OpenContext& cx, const std::string& project_id, const std::optional<std::string>& worktree) {
  Folder f = folder_for(cx, project_id, worktree);
  if (f.refused) return std::move(*f.refused);
  json::Array entries;
  for (const hooks::StatusEntry& e : hooks::sessions_in_folder(f.text)) {
    json::Object o;
    o.push_back("tabId", e.tab_id.value_or(""));
    o.push_back("sessionId", e.session_id);
    o.push_back("cwd", e.cwd);
    o.push_back("title", text_or_null(e.title));
    o.push_back("updatedAt", e.updated_at);
    o.push_back("transcriptPath", text_or_null(e.transcript_path));
    entries.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.push_back("entries", std::move(entries));
  return TabAnswer{200, json::Value(std::move(o))};
}

TabAnswer resume_tab(const OpenContext& cx, const std::string& project_id, const std::string& tab_id,
                     const std::optional<std::string>& worktree) {
  Folder f = folder_for(cx, project_id, worktree);
  if (f.refused) return std::move(*f.refused);
  const auto found = hooks::latest_for_tab(f.text, tab_id, true);
  // Answered before any event is sent, so the window is not asked to resume a tab without a
  // session.
  if (!found) return refusal(404, "nothing_to_resume");
  json::Object payload;
  payload.push_back("projectId", project_id);
  payload.push_back("tabId", tab_id);
  payload.push_back("sessionId", found->session_id);
  TabAnswer sent = deliver_event(cx, "center-tab://resume", json::Value(std::move(payload)));
  // Initializers in braces are evaluated from left to right, so the status is read before sent is
  // moved into answer_with.
  return TabAnswer{sent.status, answer_with(std::move(sent), "sessionId", json::Value(found->session_id))};
}

TabAnswer resume_plan(const OpenContext& cx, const std::string& project_id, const std::optional<std::string>& worktree) {
  // The real project: the reserved ids are loaded as any other.
  auto project = api::load_project(cx.root, project_id);
  if (!project) return refusal(project.error().status, project.error().message);
  auto folder = working_folder(cx, project_id, worktree);
  if (!folder) return refusal(400, folder.error().message);
  const std::string cwd = folder->string();

  struct Candidate {
    std::string tab, session;
    std::optional<std::string> title;
  };
  std::vector<Candidate> candidates;
  // Bindings go in ahead of the sessions, and the loop below favours earlier candidates, so a
  // binding wins over a session record that fares no better.
  for (auto& b : hooks::bindings_in_folders({cwd})) candidates.push_back({b.tab_id, b.session_id, b.title});
  for (auto& e : hooks::sessions_in_folder(cwd))
    if (e.tab_id) candidates.push_back({*e.tab_id, e.session_id, e.title});

  const std::vector<hooks::StatusEntry> known = hooks::known_sessions();
  const std::string here = hooks::normal_folder(cwd);
  const SessionIndexLookup index = g_index.load();
  struct Row {
    Candidate c;
    bool resumable = false;
    std::string reason;
  };
  std::map<std::string, Row> rows;  // by tab id, bytewise
  for (auto& c : candidates) {
    auto kept = rows.find(c.tab);
    if (kept != rows.end() && kept->second.resumable) continue;
    const hooks::StatusEntry* seen = nullptr;
    // A session id counts as seen just when its record belongs to this folder; the first such
    // record decides.
    for (const auto& k : known)
      if (k.session_id == c.session && hooks::same_folder(k.cwd, here, true)) {
        seen = &k;
        break;
      }
    Row row{c, false, ""};
    if (seen && seen->ended) {
      row.reason = "ended";
    } else {
      // Three outcomes: none when there is no index or it does not know the id, else true or
      // false. A recorded transcript with a uuid session id is enough for "ok" even when the index
      // says false.
      const std::optional<bool> indexed = index ? index(c.session) : std::nullopt;
      const bool conversation = (seen && seen->transcript_path && uuid::is_uuid_text(c.session)) || indexed == true;
      row.resumable = conversation;
      row.reason = conversation ? "ok" : indexed ? "no-conversation" : "unknown-session";
    }
    // A later candidate replaces a row just by being resumable. If a tab's binding has ended and a
    // second session is "ok", the second takes the row; if both fail, the first one's reason
    // stays.
    if (kept != rows.end() && !row.resumable) continue;
    rows.insert_or_assign(c.tab, std::move(row));
  }
  json::Array tabs;
  for (auto& [tab, r] : rows) {
    json::Object o;
    o.push_back("tabId", tab);
    o.push_back("sessionId", r.c.session);
    o.push_back("title", text_or_null(r.c.title));
    o.push_back("cwd", cwd);
    o.push_back("resumable", r.resumable);
    o.push_back("reason", r.reason);
    tabs.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.push_back("tabs", std::move(tabs));
  return TabAnswer{200, json::Value(std::move(o))};
}

}  // namespace rez::tab_bridge
