/*
 * Joins the indexed agent sessions with the known projects and the sessions running now, reads one
 * session's file again for its turns and tools, and works out where a Claude session can be
 * resumed. The listing works on an index, project roots, a live map and a clock handed in by the
 * caller. A detail starts from the summary, and the reader for its agent fills the same
 * SessionDetail in place, passing turns through a window that holds the last few. Broken lines and
 * folders that cannot be opened are passed over, so a partial answer comes back rather than an
 * error; a resume answers with a refusal instead.
 */
#include "seats/claude_sessions/history.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "seats/claude_sessions/antigravity.hpp"
#include "seats/claude_sessions/file_facts.hpp"
#include "seats/claude_sessions/transcript.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/terminal_control/project_folder.hpp"

namespace fs = std::filesystem;

namespace rez::claude_sessions {

const json::Record<LiveSession>& LiveSession::json_record() {
  using L = LiveSession;
  // Built once, on the first call, and shared by later ones; a session without a tab has no
  // "tabId" key at all.
  static const auto r = json::record<L>("LiveSession", json::field("status", &L::status),
                                        json::field("tabId", &L::tab_id).skip_if_empty(),
                                        json::field("updatedAt", &L::updated_at));
  return r;
}

const json::Record<SessionRow>& SessionRow::json_record() {
  using R = SessionRow;
  // Flattening puts the summary's own keys at the top level, ahead of the joined ones, so a row
  // reads as one flat object.
  static const auto r = json::record<R>(
      "SessionRow", json::flatten(&R::summary), json::field("projectId", &R::project_id).skip_if_empty(),
      json::field("worktree", &R::worktree).skip_if_empty(), json::field("live", &R::live).skip_if_empty(),
      json::field("resumeCommand", &R::resume_command));
  return r;
}

const json::Record<SessionList>& SessionList::json_record() {
  using L = SessionList;
  static const auto r = json::record<L>("SessionList", json::field("sessions", &L::sessions),
                                        json::field("scannedAt", &L::scanned_at), json::field("roots", &L::roots));
  return r;
}

const json::Record<SessionTurn>& SessionTurn::json_record() {
  using T = SessionTurn;
  static const auto r =
      json::record<T>("SessionTurn", json::field("role", &T::role), json::field("text", &T::text),
                      json::field("tools", &T::tools), json::field("timestamp", &T::timestamp).skip_if_empty());
  return r;
}

const json::Record<SessionSubagent>& SessionSubagent::json_record() {
  using S = SessionSubagent;
  static const auto r = json::record<S>(
      "SessionSubagent", json::field("agentId", &S::agent_id),
      json::field("description", &S::description).skip_if_empty(),
      json::field("agentType", &S::agent_type).skip_if_empty(), json::field("model", &S::model).skip_if_empty(),
      json::field("spawnDepth", &S::spawn_depth).skip_if_empty(),
      json::field("toolUseId", &S::tool_use_id).skip_if_empty(),
      json::field("startedAt", &S::started_at).skip_if_empty(),
      json::field("updatedAt", &S::updated_at).skip_if_empty(), json::field("status", &S::status));
  return r;
}

const json::Record<SessionDetail>& SessionDetail::json_record() {
  using D = SessionDetail;
  // The four joined keys of the answer are not part of this record; detail_answer appends them
  // after these.
  static const auto r = json::record<D>(
      "SessionDetail", json::flatten(&D::summary), json::field("firstPromptFull", &D::first_prompt_full),
      json::field("latestTurns", &D::latest_turns), json::field("models", &D::models),
      json::field("tools", &D::tools), json::field("subagents", &D::subagents));
  return r;
}

// ---- live sessions ---------------------------------------------------------------

bool pid_alive(std::uint64_t pid) {
  // kill() gives 0 and negative ids a group meaning, and an id above 0x7fffffff would turn
  // negative in a 32-bit pid_t: 4294967295 would become -1, which addresses every process the
  // caller may signal.
  if (pid == 0 || pid > 0x7fffffffu) return false;
  // Signal 0 delivers nothing; the call just reports whether the process could be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // another user's process exists
}

// The registry goes in first and the process files fill the gaps, so a session named by both keeps
// the registry's status and tab.
LiveMap live_sessions_in(const fs::path& process_folder, std::int64_t now_ms) {
  LiveMap out;
  for (auto& e : hooks::known_sessions()) {
    // A status without a word of its own is shown as "unknown", so the field is not left empty.
    std::string word(hooks::status_word(e.status));
    out[e.session_id] = LiveSession{word.empty() ? "unknown" : std::move(word), e.tab_id, e.updated_at};
  }
  std::error_code ec;
  // A missing folder sets ec here and an error while stepping sets it in increment; either ends
  // the loop, and what was gathered so far is still returned.
  fs::directory_iterator it(process_folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    std::string body;
    // The size is tested after the append, so the body may pass 65536 bytes by the last line it
    // took in. A file cut short this way is then left to the parser to accept or refuse.
    if (!transcript::for_each_line(p, [&](std::string_view l) {
          body.append(l).push_back('\n');
          return body.size() < 65536;
        }))
      continue;
    auto v = json::parse(body);
    if (!v || !v->is_object()) continue;
    const json::Value* sid = v->find("sessionId");
    const json::Value* pid = v->find("pid");
    // An id already in the map is kept as it is. Of two files naming the same session, the first
    // one met with a living process wins, and directory order is not fixed.
    if (!sid || !sid->is_string() || !pid || out.contains(sid->as_string())) continue;
    std::optional<std::uint64_t> n;
    // A whole number may arrive as Uint or Int; both are accepted when not negative. A float such
    // as 12.0 leaves n empty and the file is skipped.
    if (pid->kind() == json::Kind::Uint) n = pid->as_uint();
    else if (pid->kind() == json::Kind::Int && pid->as_int() >= 0) n = static_cast<std::uint64_t>(pid->as_int());
    if (!n || *n > 4294967295u || !pid_alive(*n)) continue;
    // Nothing in the file is used as a time: the session counts as updated at the moment of the
    // scan.
    out[sid->as_string()] = LiveSession{"running", std::nullopt, now_ms};
  }
  return out;
}

LiveMap live_sessions() { return live_sessions_in(paths::home_dir() / ".claude" / "sessions", clock::now_unix_ms()); }

// ---- ids and commands ------------------------------------------------------------

bool is_session_id(std::string_view id) {
  // The id is pasted into a command line, so the permitted set leaves out spaces, quotes, dots and
  // shell signs. The ranges are spelled out to keep the test free of the locale; bytes above 0x7f
  // fail it.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The agent is compared exactly, so any word other than "codex" and "antigravity", "CODEX"
// included, gets the Claude command.
std::string resume_command(std::string_view agent, std::string_view id) {
  if (!is_session_id(id)) return {};
  if (agent == "codex") return "codex resume " + std::string(id);
  if (agent == "antigravity") return "agy --conversation " + std::string(id);
  return "claude --resume " + std::string(id);
}

// ---- the listing ---------------------------------------------------------------------

namespace {

// Takes "true", "yes" and "1" in any ASCII case; an absent value and other words, "on" among them,
// count as off.
bool switch_on(const std::optional<std::string>& v) {
  if (!v) return false;
  const std::string t = text::ascii_lower(*v);
  return t == "true" || t == "yes" || t == "1";
}

}  // namespace

// Filters first, then joins, sorts and cuts, in that order: the limit must come after the sort, or
// it would keep the first rows of the index instead of the first of the chosen order.
SessionList list_answer(const ListQuery& q, const SessionIndex& index, const std::vector<ProjectRoot>& known,
                        const LiveMap& live, std::int64_t now_ms) {
  const bool empty_too = switch_on(q.include_empty);
  // An absent optional never equals a given one, and the words match exactly: "Project" leaves the
  // listing unscoped and "ASC" leaves it descending.
  const bool project_scope = q.scope == std::optional<std::string>("project");
  const bool ascending = q.order == std::optional<std::string>("asc");
  const std::optional<std::string> needle = q.q ? std::optional(text::ascii_lower(*q.q)) : std::nullopt;
  SessionList out;
  for (const auto& row : index.rows) {
    if (row.human_turns == 0 && !empty_too) continue;
    if (q.agent && *q.agent != row.agent) continue;
    std::optional<ProjectMatch> owner;
    if (row.cwd) owner = project_for_cwd(*row.cwd, known);
    // With the project scope but no project id nothing passes, and neither does a row whose cwd
    // belongs to no known project.
    if (project_scope && !(q.project_id && owner && owner->project_id == *q.project_id)) continue;
    if (needle && !needle->empty()) {
      // The three texts are searched as one string, so a needle with spaces can match across the
      // end of one and the start of the next.
      const std::string hay =
          text::ascii_lower(row.title + " " + row.first_prompt.value_or("") + " " + row.cwd.value_or(""));
      if (hay.find(*needle) == std::string::npos) continue;
    }
    // The project, worktree and live slots start empty and are filled below where a match is
    // found; the command needs no join.
    SessionRow item{row, std::nullopt, std::nullopt, std::nullopt, resume_command(row.agent, row.id)};
    if (owner) {
      item.project_id = owner->project_id;
      item.worktree = owner->worktree;
    }
    if (auto l = live.find(row.id); l != live.end()) item.live = l->second;
    out.sessions.push_back(std::move(item));
  }
  // Rows without an update time go last in both orders.
  std::stable_sort(out.sessions.begin(), out.sessions.end(), [ascending](const SessionRow& a, const SessionRow& b) {
    static const std::string kNone;
    const std::string& x = a.summary.updated_at ? *a.summary.updated_at : kNone;
    const std::string& y = b.summary.updated_at ? *b.summary.updated_at : kNone;
    // Two rows without a time compare as equal, which a sort needs of its ordering, and the stable
    // sort then leaves them in index order. When just one lacks a time, the other goes first
    // whatever the direction.
    if (x.empty() || y.empty()) return !x.empty() && y.empty();
    // The times are compared as text, which is time order as long as they share one year-first
    // format: "2026-01-03" comes before "2026-01-04".
    return ascending ? x < y : x > y;
  });
  const std::uint64_t limit = q.limit.value_or(kDefaultLimit);
  // A limit of 0 is honoured and gives an empty list; the default applies just when none was
  // given.
  if (out.sessions.size() > limit) out.sessions.resize(static_cast<std::size_t>(limit));
  out.scanned_at = now_ms;
  out.roots = index.roots;
  return out;
}

// ---- one session's detail -------------------------------------------------------------

namespace {

// The string returned lives inside v, so it must not be used after v is gone. Null stands for a
// value that is no object, a missing key and a member of another kind alike.
const std::string* str_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// A sliding window over the turns: the readers add each turn in file order and the oldest drops
// out, so a long transcript never holds more than kLatestTurns of them between calls.
struct TurnKeeper {
  std::deque<SessionTurn> turns;
  void add(std::string role, std::string_view text, std::vector<std::string> tools, const std::string* at) {
    // Trimming comes before clipping, so blank space at the start does not use up the 2000
    // characters.
    SessionTurn t{std::move(role), clip_chars(text::trim(text), kTurnChars), std::move(tools), std::nullopt};
    if (at) t.timestamp = *at;
    turns.push_back(std::move(t));
    if (turns.size() > kLatestTurns) turns.pop_front();
  }
};

// Each line of the file that is a JSON object with a string "type", with
// that type and its "timestamp" (when a string); the rest is passed over.
template <class F>
void each_typed_line(const std::string& path, F f) {
  // The outcome of the read is not looked at: a file that cannot be opened simply yields no calls.
  // The pointers given to f reach into v, which ends with the line, so f has to copy what it
  // keeps.
  transcript::for_each_line(path, [&](std::string_view raw) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) return true;
    auto v = json::parse(line);
    // Returning true moves on to the next line, so one broken line, such as a last one still being
    // written, does not end the reading.
    if (!v || !v->is_object()) return true;
    if (const std::string* type = str_of(*v, "type")) f(*v, *type, str_of(*v, "timestamp"));
    return true;
  });
}

// Reads the transcript in a single pass. The turns are a window on its end, while the first
// prompt, the models and the tool counts are taken from the whole file.
void read_claude_detail(SessionDetail& d) {
  TurnKeeper keep;
  bool first = true;
  std::vector<std::string> models;
  each_typed_line(d.summary.file_path, [&](const json::Value& line, const std::string& type, const std::string* at) {
    const json::Value* v = &line;
    if (type == "user") {
      // A user line for which this gives nothing adds no turn and does not count as the first
      // prompt.
      if (auto p = user_prompt_text(*v)) {
        if (first) d.first_prompt_full = clip_chars(*p, kFullPromptChars);
        first = false;
        keep.add("user", *p, {}, at);
      }
      return;
    }
    if (type != "assistant") return;
    const json::Value* msg = v->find("message");
    if (!msg || !msg->is_object()) return;
    // Models are listed once each, in the order they first appear.
    if (const std::string* m = str_of(*msg, "model");
        m && std::find(models.begin(), models.end(), *m) == models.end())
      models.push_back(*m);
    std::string said;
    std::vector<std::string> tools;
    // One message can hold several text and tool parts; they become one turn, with the texts
    // joined by a line break and the tool names in their order.
    if (const json::Value* c = msg->find("content"); c && c->is_array())
      for (const auto& part : c->as_array()) {
        const std::string* kind = str_of(part, "type");
        if (!kind) continue;
        if (*kind == "text")
          if (const std::string* t = str_of(part, "text")) said += (said.empty() ? "" : "\n") + *t;
        if (*kind == "tool_use")
          if (const std::string* n = str_of(part, "name")) {
            tools.push_back(*n);
            ++d.tools[*n];
          }
      }
    // A message with neither text nor tool calls is left out, or it would push a useful turn out
    // of the window.
    if (!said.empty() || !tools.empty()) keep.add("assistant", said, std::move(tools), at);
  });
  d.latest_turns.assign(keep.turns.begin(), keep.turns.end());
  // The models found replace the one session_detail took from the summary; when the file names
  // none, that one stays.
  if (!models.empty()) d.models = std::move(models);
  // The sub-agents: their transcripts beside the session's, with what the
  // hooks know of them.
  const fs::path file(d.summary.file_path);
  std::error_code ec;
  std::vector<std::string> ids;
  // For proj/s1.jsonl the folder is proj/s1/subagents. A session without it gets an empty roster.
  for (fs::directory_iterator it(file.parent_path() / file.stem() / "subagents", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".jsonl") ids.push_back(it->path().stem().string());
  // Directory order is unspecified; sorting gives the same roster order on each read.
  std::sort(ids.begin(), ids.end());
  // The files decide who is listed: a sub-agent known to the hooks but without a transcript here
  // does not appear, and one the hooks do not know keeps the status "unknown".
  const auto hooked = hooks::latest_for_session(d.summary.id);
  for (const auto& id : ids) {
    SessionSubagent s;
    s.agent_id = id;
    if (hooked)
      for (const auto& h : hooked->subagents)
        if (h.id == id || "agent-" + h.id == id) {
          // The hook's id may be the file's stem or that stem without its prefix: hook id "x"
          // matches agent-x.jsonl. The loop runs on after a match, so the last matching entry
          // decides.
          s.agent_type = h.agent_type;
          s.description = h.description;
          s.status = h.state == hooks::SubagentState::Done ? "done" : "running";
        }
    d.subagents.push_back(std::move(s));
  }
}

// Codex's rollout: the person's messages, the assistant's, and its calls.
void read_codex_detail(SessionDetail& d) {
  TurnKeeper keep;
  bool first = true;
  each_typed_line(d.summary.file_path, [&](const json::Value& v, const std::string& type, const std::string* at) {
    const json::Value* p = v.find("payload");
    // str_of also answers null for a payload that is no object, so the branches below can rely on
    // p being one.
    const std::string* kind = p ? str_of(*p, "type") : nullptr;
    if (!kind) return;
    if (type == "event_msg" && *kind == "user_message") {
      // Text that is_person_text refuses is skipped before it can be taken for the first prompt.
      if (const std::string* m = str_of(*p, "message"); m && is_person_text(*m)) {
        if (first) d.first_prompt_full = clip_chars(*m, kFullPromptChars);
        first = false;
        keep.add("user", *m, {}, at);
      }
    } else if (type == "event_msg" && *kind == "agent_message") {
      if (const std::string* m = str_of(*p, "message")) keep.add("assistant", *m, {}, at);
    } else if (type == "response_item" && kind->ends_with("_call")) {
      // Matching the ending takes in kinds such as "function_call" but not "function_call_output".
      // Each call is a turn of its own with empty text, so a run of calls can fill the whole
      // window.
      if (const std::string* n = str_of(*p, "name")) {
        ++d.tools[*n];
        keep.add("assistant", "", {*n}, at);
      }
    }
  });
  d.latest_turns.assign(keep.turns.begin(), keep.turns.end());
}

// Antigravity keeps its replies in protobuf conversation files this
// service does not open: the detail is the person's side, from the prompt
// log (the whole first prompt and the last prompts as the turns).
void read_antigravity_detail(SessionDetail& d) {
  // An empty result leaves the prompt and turns empty, and front() below needs at least one entry.
  const auto prompts = antigravity_sessions::prompts_of(d.summary);
  if (prompts.empty()) return;
  d.first_prompt_full = clip_chars(prompts.front().display, kFullPromptChars);
  TurnKeeper keep;
  for (const auto& p : prompts) {
    // The text is held in a local because add takes a pointer to it; add copies it before the loop
    // step ends.
    const auto at = antigravity_sessions::ms_text(p.timestamp);
    keep.add("user", p.display, {}, at ? &*at : nullptr);
  }
  d.latest_turns.assign(keep.turns.begin(), keep.turns.end());
}

}  // namespace

SessionDetail session_detail(const SessionSummary& summary) {
  SessionDetail d;
  d.summary = summary;
  // This has to come before the readers: the Claude one may replace the list, and the other two
  // leave it as it is.
  if (summary.model) d.models.push_back(*summary.model);
  if (summary.agent == "claude") read_claude_detail(d);
  else if (summary.agent == "codex") read_codex_detail(d);
  else read_antigravity_detail(d);
  return d;
}

std::optional<SessionDetail> load_detail(std::string_view id) {
  auto row = find_session(id);
  if (!row) return std::nullopt;
  return session_detail(*row);
}

// Appends the joined keys to the detail's own object. Unlike the listing, which leaves absent keys
// out, each is written here, with null when there is no value. The live state and the command go
// by the id passed in, not by the one in the summary.
json::Value detail_answer(const SessionDetail& d, const std::vector<ProjectRoot>& known, const LiveMap& live,
                          std::string_view id) {
  json::Value v = json::to_value(d);
  std::optional<ProjectMatch> owner;
  if (d.summary.cwd) owner = project_for_cwd(*d.summary.cwd, known);
  auto& o = v.as_object();
  o.push_back("projectId", owner ? json::Value(owner->project_id) : json::Value());
  o.push_back("worktree", owner && owner->worktree ? json::Value(*owner->worktree) : json::Value());
  const auto l = live.find(id);
  o.push_back("live", l != live.end() ? json::to_value(l->second) : json::Value());
  o.push_back("resumeCommand", json::Value(resume_command(d.summary.agent, id)));
  return v;
}

// ---- resume --------------------------------------------------------------------------

namespace {

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// An empty path and a failed lookup both count as no folder.
bool is_folder(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

}  // namespace

// Settles session, project, worktree and folder in that order, each step building on the one
// before, and returns the first refusal it meets.
std::variant<ResumePlan, ResumeRefusal> resolve_resume(const fs::path& projects_root, std::string_view id,
                                                       const ResumeAsk& ask) {
  auto session = find_session(id);
  // The other agents' sessions are searched just so that the 409 can name the command to run,
  // instead of a 404 that would say the session does not exist.
  if (!session) session = find_other(id);
  if (session && session->agent != "claude") {
    const std::string cmd = resume_command(session->agent, id);
    return ResumeRefusal{409, "resume is Claude-only here; run `" + cmd + "` in a terminal for this " +
                                  session->agent + " session"};
  }
  if (!session)
    return ResumeRefusal{404, "no local Claude session '" + std::string(id) +
                                  "' — it may have been deleted, or is outside " + projects_dir().string()};
  const auto known = project_roots(projects_root);
  std::optional<ProjectMatch> owner;
  if (session->cwd) owner = project_for_cwd(*session->cwd, known);
  std::string project;
  // A project named by the caller wins over the one that owns the session's cwd.
  if (ask.project_id) project = *ask.project_id;
  else if (owner) project = owner->project_id;
  else return ResumeRefusal{400, "no projectId given, and this session's cwd does not belong to any known project"};

  std::optional<std::string> worktree;
  if (ask.worktree && !text::trim(*ask.worktree).empty()) {
    // The worktree may be asked for by name or by folder, with either kind of slash. The plan
    // carries the folder in both cases, not the name.
    for (const auto& k : known)
      if (k.project_id == project && (k.worktree == ask.worktree || paths::same_path(slashes(k.folder), slashes(*ask.worktree), false))) {
        worktree = k.folder;
        break;
      }
    // A folder outside the project's known roots is still taken if it exists. Failing that, the
    // request is dropped and the session's cwd decides below.
    if (!worktree && is_folder(*ask.worktree)) worktree = *ask.worktree;
  }
  if (!worktree && session->cwd) {
    // Roots can nest, so the longest one holding the cwd wins: for /r/p1/wt/src, /r/p1/wt (8
    // characters) beats /r/p1 (5).
    std::size_t best = 0;
    for (const auto& k : known)
      if (k.project_id == project && folder_contains(*session->cwd, k.folder) && (!worktree || k.folder.size() > best)) {
        worktree = k.folder;
        best = k.folder.size();
      }
  }
  std::string folder;
  // The session's own cwd comes first while it still exists; the project and worktree choose the
  // folder when it is unknown or gone.
  if (session->cwd && is_folder(*session->cwd)) {
    folder = *session->cwd;
  } else if (auto f = terminal_control::resolve_project_folder(projects_root, project, worktree)) {
    folder = *f;
  } else {
    return ResumeRefusal{400, "neither this session's own cwd nor project '" + project +
                                  "' resolves to a real directory"};
  }
  return ResumePlan{project, folder, session->title, ask.profile.value_or("claude"), worktree, ask.fork};
}

}  // namespace rez::claude_sessions

REZ_JSON_RECORD(rez::claude_sessions::LiveSession);
REZ_JSON_RECORD(rez::claude_sessions::SessionRow);
REZ_JSON_RECORD(rez::claude_sessions::SessionList);
REZ_JSON_RECORD(rez::claude_sessions::SessionTurn);
REZ_JSON_RECORD(rez::claude_sessions::SessionSubagent);
REZ_JSON_RECORD(rez::claude_sessions::SessionDetail);
