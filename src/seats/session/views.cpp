/*
 * Builds the JSON rows of the sessions views from the terminal, seat and hook registries. Live
 * terminals are grouped by worktree into sessions, each with its tabs and the hook sessions known
 * in the folders its panes run in. Agent sessions take another path: hook_sessions_by_folder makes
 * an index that can serve several projects, worktree_group finds a project's checkouts in a
 * snapshot, and checkout_agents joins the two. No state is kept here between calls.
 */
#include "seats/session/views.hpp"

#include <algorithm>
#include <limits>

#include "terminals/hook_channel/registry.hpp"
#include "seats/seats/seats.hpp"
#include "seats/subagent_card/card.hpp"
#include "v2/project_records/records.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::session {

namespace fs = std::filesystem;

namespace {

// A subagent's event counts for its session: updated at 100 with subagents at 250 and 180 gives
// 250.
std::int64_t hook_activity(const hooks::StatusEntry& e) {
  std::int64_t t = e.updated_at;
  for (const auto& s : e.subagents) t = std::max(t, s.updated_at);
  return t;
}

json::Value tab_of(const pty::TerminalInfo& t) {
  json::Value v = seats::pane_json(t);
  json::Object& o = v.as_object();
  auto seat = seats::find_by_terminal(t.id);
  // The terminal's own tab id comes first, then the seat's name, then the terminal id, so a tab
  // has a tabId even without a seat.
  o.set("tabId", t.tab_id ? *t.tab_id : seat ? seat->name : t.id);
  std::optional<hooks::StatusEntry> hook;
  // A seat's pane skips this lookup, so its title comes from its label, name or profile and its
  // activity from the terminal alone.
  if (t.tab_id && !seat) hook = hooks::status_for_tab(t.cwd, *t.tab_id);
  std::string title, source;
  // The first non-empty text wins, so the order of the calls below is the ranking; moving one
  // changes which title and titleSource the window gets.
  auto pick = [&](const std::optional<std::string>& text, const char* from) {
    if (title.empty() && text && !text->empty()) {
      title = *text;
      source = from;
    }
  };
  if (hook) {
    pick(hook->title, "ai");
    pick(hook->prompt, "prompt");
  }
  pick(t.label.empty() ? std::nullopt : std::optional<std::string>(t.label), "terminal");
  if (seat) pick(seat->name, "seat");
  pick(t.profile, "profile");
  if (title.empty()) {
    title = "shell";
    source = "profile";
  }
  o.set("title", title);
  o.set("titleSource", source);
  o.set("paneCount", 1);
  const json::Value* st = o.find("agentStatus");
  // A pane without a seat is 'unknown' even when a hook entry was found for its tab.
  o.set("status", seat && st && st->is_string() ? st->as_string() : std::string("unknown"));
  // Zero stands for no known activity, and the member is then left out.
  std::int64_t last = std::max<std::int64_t>(hook ? hook_activity(*hook) : 0, pty::last_activity(t.id));
  if (last > 0) o.set("lastActiveAt", last);
  return v;
}

}  // namespace

// An absent title or transcriptPath is written as null here, whereas session_json leaves out the
// optional members it has no value for.
json::Value hook_session_json(const hooks::StatusEntry& e) {
  json::Object o;
  o.push_back("tabId", e.tab_id.value_or(""));
  o.push_back("sessionId", e.session_id);
  o.push_back("cwd", e.cwd);
  o.push_back("title", e.title ? json::Value(*e.title) : json::Value(nullptr));
  o.push_back("updatedAt", e.updated_at);
  o.push_back("transcriptPath", e.transcript_path ? json::Value(*e.transcript_path) : json::Value(nullptr));
  return json::Value(std::move(o));
}

// One session per checkout of the project: the main folder's panes, then
// each worktree's, with their tabs and the sessions that can be resumed.
json::Array project_sessions(std::string_view project_id, const std::string& title) {
  // The empty string sorts before any other key, which is what puts the main checkout first in the
  // result.
  std::map<std::string, std::vector<pty::TerminalInfo>> groups;  // "" is the main checkout
  // Exited terminals are skipped here, so a checkout whose panes have all ended gives no session,
  // even if it has some that could be resumed.
  for (auto& t : pty::list_terminals())
    if (!t.exit_code && t.project_id && *t.project_id == project_id) groups[t.worktree.value_or("")].push_back(std::move(t));
  json::Array out;
  for (auto& [worktree, panes] : groups) {
    // Ids settle equal start times, so the tabs do not change places between calls.
    std::sort(panes.begin(), panes.end(), [](const auto& a, const auto& b) {
      return a.started_at != b.started_at ? a.started_at < b.started_at : a.id < b.id;
    });
    json::Array tabs, resumable;
    std::int64_t last = 0;
    std::vector<std::string> folders;
    std::vector<hooks::StatusEntry> resumed;
    for (const auto& p : panes) {
      json::Value tab = tab_of(p);
      if (const json::Value* a = tab.find("lastActiveAt"); a && a->kind() == json::Kind::Int) last = std::max(last, a->as_int());
      tabs.push_back(std::move(tab));
      // Panes often share a folder; asking once for each distinct one keeps its sessions from
      // being listed again for every pane.
      if (std::find(folders.begin(), folders.end(), p.cwd) == folders.end()) {
        folders.push_back(p.cwd);
        for (auto& e : hooks::sessions_in_folder(p.cwd)) resumed.push_back(std::move(e));
      }
    }
    // Each folder brought its own run of entries, so they are sorted together, newest first; equal
    // times stay in the order they were collected.
    std::stable_sort(resumed.begin(), resumed.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    for (const auto& e : resumed) resumable.push_back(hook_session_json(e));
    json::Object s;
    const std::string name = worktree.empty() ? std::string(project_id) : std::string(project_id) + " \xC2\xB7 " + worktree;
    s.push_back("sessionName", name);
    // Worktree '/w/fix' of project p1 is named 'p1 · /w/fix' and titled 'fix'. A path ending in a
    // slash has no last component, so the whole path serves as the title.
    s.push_back("title", worktree.empty() ? title : fs::path(worktree).filename().string().empty() ? worktree
                                                                                                  : fs::path(worktree).filename().string());
    // Each pane is a tab of its own, so both counts are the same number. They have to be taken
    // before `tabs` is moved into the object below.
    s.push_back("tabCount", static_cast<std::uint64_t>(tabs.size()));
    s.push_back("paneCount", static_cast<std::uint64_t>(tabs.size()));
    s.push_back("tabs", json::Value(std::move(tabs)));
    s.push_back("resumable", json::Value(std::move(resumable)));
    if (!worktree.empty()) s.push_back("worktree", worktree);
    if (last > 0) s.push_back("lastActiveAt", last);
    out.push_back(json::Value(std::move(s)));
  }
  return out;
}

// One tracked agent session as the sessions views show it.
json::Value session_json(const hooks::StatusEntry& e, const std::optional<std::string>& worktree) {
  json::Object o;
  o.push_back("sessionId", e.session_id);
  o.push_back("status", std::string(hooks::status_word(e.status)));
  o.push_back("interrupted", e.interrupted);
  o.push_back("ended", e.ended);
  // The same value that checkout_agents sorts by, so the order of the rows agrees with the times
  // they show.
  o.push_back("lastActiveAt", hook_activity(e));
  o.push_back("subagents", json::Value(subagent_card::session_subagents(e)));
  if (worktree) o.push_back("worktree", *worktree);
  // An empty string counts as absent, so a reader never meets one of these members with empty
  // text.
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v && !v->empty()) o.push_back(key, *v);
  };
  put("tabId", e.tab_id);
  put("title", e.title);
  put("tool", e.tool);
  put("toolTarget", e.tool_target);
  put("prompt", e.prompt);
  if (e.last_error) {
    json::Object err;
    if (e.last_error->tool) err.push_back("tool", *e.last_error->tool);
    err.push_back("message", e.last_error->message);
    err.push_back("at", e.last_error->at);
    o.push_back("lastError", json::Value(std::move(err)));
  }
  return json::Value(std::move(o));
}

using HookIndex = std::map<std::string, std::vector<hooks::StatusEntry>>;

// The hook-known sessions by their normalised folder, in the registry's order.
HookIndex hook_sessions_by_folder() {
  HookIndex out;
  for (auto& e : hooks::known_sessions()) {
    // checkout_agents puts its folders through the same normal_folder before looking them up; keys
    // made in another way would not be found.
    std::string folder = hooks::normal_folder(e.cwd);
    out[folder].push_back(std::move(e));
  }
  return out;
}

// The agent sessions the hooks reported in the project's checkouts (its
// repository folder, its main worktree, then its other worktrees), newest
// first; an ended one five minutes after its last event and a stale one are
// left out.
json::Array checkout_agents(const project::Meta& m, const json::Value* group, const HookIndex& index, std::int64_t now) {
  std::vector<std::pair<std::int64_t, json::Value>> kept;
  auto take = [&](const std::string& folder, const std::optional<std::string>& worktree) {
    auto it = index.find(hooks::normal_folder(folder));
    if (it == index.end()) return;
    for (const auto& e : it->second) {
      // How long ago, saturating where the difference would overflow.
      std::int64_t ago = 0;
      // Signed overflow is undefined, so it has to be caught before the result is used. With now =
      // 1000 and the smallest possible updated_at, the event counts as infinitely long ago; in the
      // opposite case it counts as lying in the future.
      if (__builtin_sub_overflow(now, e.updated_at, &ago))
        ago = e.updated_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
      // Five minutes exactly still shows: at now = 1000000 an end at 700000 stays and one at
      // 699999 goes. The age runs from the session's own last event, so a later one of a subagent
      // does not prolong it.
      if (e.ended && ago > 300000) continue;
      if (e.stale) continue;
      kept.emplace_back(hook_activity(e), session_json(e, worktree));
    }
  };
  // canonical() resolves symbolic links and fails for a folder that does not exist; the repository
  // folder is then passed over without an error and the worktrees are still read.
  if (m.repo && !m.repo->empty()) {
    std::error_code ec;
    const auto canon = fs::canonical(*m.repo, ec);
    if (!ec) take(canon.string(), std::nullopt);
  }
  const json::Value* trees = group && group->is_object() ? group->find("worktrees") : nullptr;
  auto is_main = [](const json::Value& w) {
    const json::Value* v = w.find("isMain");
    return v && v->is_bool() && v->as_bool();
  };
  auto path_of = [](const json::Value& w) {
    const json::Value* v = w.find("path");
    return v && v->is_string() ? v->as_string() : std::string();
  };
  if (trees && trees->is_array()) {
    for (const auto& w : trees->as_array())
      if (w.is_object() && is_main(w)) {
        // The main worktree's rows carry no `worktree` member, like those of the repository
        // folder; the search stops at the first one marked main.
        take(path_of(w), std::nullopt);
        break;
      }
    // The path serves both as the folder to look up and as the label of the row, so an entry
    // without one is skipped.
    for (const auto& w : trees->as_array())
      if (w.is_object() && !is_main(w) && !path_of(w).empty()) take(path_of(w), path_of(w));
  }
  // Rows with the same activity time stay in the order they were taken: repository folder, main
  // worktree, other worktrees.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json::Array out;
  for (auto& [_, row] : kept) out.push_back(std::move(row));
  return out;
}

// The worktree group of a project in a registry snapshot, or none.
const json::Value* worktree_group(const json::Value& snapshot, std::string_view project_id) {
  const json::Value* list = snapshot.is_object() ? snapshot.find("projects") : nullptr;
  if (!list || !list->is_array()) return nullptr;
  for (const auto& g : list->as_array()) {
    const json::Value* id = g.is_object() ? g.find("projectId") : nullptr;
    // The pointer leads into `snapshot`, so it is good only while the caller keeps that value
    // alive and unchanged.
    if (id && id->is_string() && id->as_string() == project_id) return &g;
  }
  return nullptr;
}

}  // namespace rez::session
