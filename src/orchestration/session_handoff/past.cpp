/*
 * Starts a new agent on the work of a past session by turning that session's transcript into the
 * agent's first prompt. The handler finds the session, reads its digest and project on the
 * blocking pool, settles project and worktree, writes the brief, picks a name and hands it all to
 * the ordinary seat start, whose refusals it passes on. The naming helpers reduce text to a short
 * base and try numbered variants against a test or list of taken names. The worktree check keeps a
 * worktree only when the session's folder lies inside it.
 */
#include "orchestration/session_handoff/past.hpp"

#include <algorithm>

#include "orchestration/session_handoff_fresh/keys.hpp"

#include "seats/agent_worktree/agent_worktree.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/start.hpp"
#include "seats/handoff_brief/brief.hpp"
#include "seats/handoff_brief/digest.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "control/errors/errors.hpp"

namespace rez::session_handoff {

const json::Record<HandoffBody>& HandoffBody::json_record() {
  using B = HandoffBody;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto r =
      json::record<B>("HandoffBody", json::field("profile", &B::profile), json::field("name", &B::name),
                      json::field("projectId", &B::project_id), json::field("instructions", &B::instructions),
                      json::field("timeoutMs", &B::timeout_ms));
  return r;
}

std::string handoff_base_name(std::string_view text) {
  std::string base = "hand-";
  std::size_t taken = 0;
  for (char c : text) {
    // Skipped characters don't count towards the eight: "0A1B2C3D-4E5F" gives "hand-0a1b2c3d", and
    // "a-b" gives "hand-ab". The bytes of a non-ASCII letter fall outside the ranges and drop out.
    if (taken == 8) break;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) continue;
    base += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    ++taken;
  }
  return taken == 0 ? std::string("hand-off") : base;
}

std::optional<std::string> past_handoff_name(std::string_view id, const std::function<bool(std::string_view)>& live) {
  std::string base = handoff_base_name(id);
  if (!live(base)) return base;
  // The upper bound 51 is itself not tried, so with the bare base there are fifty names in all,
  // the number the handler's 409 sentence gives.
  return session_handoff_fresh::free_variant(base, 2, 51, live);
}

std::string handoff_seat_name(std::string_view name, const std::vector<std::string>& seats) {
  std::string base = handoff_base_name(name);
  const auto taken = [&](std::string_view n) { return std::find(seats.begin(), seats.end(), n) != seats.end(); };
  if (!taken(base)) return base;
  // With "hand-lead1" taken this gives "hand-lead1-2". When the variants run out the result is a
  // name already in the list, so a caller can't take it as proof of a free one.
  return session_handoff_fresh::free_variant(base, 2, 100, taken).value_or(base);
}

std::optional<SessionWorktree> session_worktree(const std::filesystem::path& root, std::string_view project_id,
                                                const ProjectChoice& choice, const std::optional<std::string>& cwd) {
  if (choice.project_id != project_id || !choice.worktree || !cwd || cwd->empty()) return std::nullopt;
  auto opened = agent_worktree::open_for(root, project_id, *choice.worktree);
  if (!opened) return std::nullopt;
  std::error_code ec;
  // Both folders are resolved before they are compared, so links and dots in either path don't
  // decide the answer. The weak form also accepts a path whose last parts no longer exist.
  const auto folder = std::filesystem::weakly_canonical(opened->folder, ec);
  if (ec) return std::nullopt;
  const auto here = std::filesystem::weakly_canonical(std::filesystem::path(*cwd), ec);
  if (ec || !paths::is_within(here, folder)) return std::nullopt;
  return SessionWorktree{opened->name, folder};
}

namespace {

http::Response sentence_past(std::uint16_t status, std::string text) {
  return api::error_reply(status, std::move(text));
}

// What the pool task brings back. `failed` is an ordinary outcome, answered with 404; a task that
// breaks shows up as an error of the await instead and becomes 500.
struct Read {
  Digest digest;
  std::optional<std::string> project;  // the project whose folder holds the session's folder
  std::optional<std::string> worktree;  // and the worktree of it that holds it
  std::optional<std::string> failed;   // "could not read ..."
};

}  // namespace

api::Async<http::Response> past_handoff(api::Context& cx, const HandoffBody& body, api::Param<"id"> path_id) {
  const std::string id = path_id.value;
  // 1. The session.
  auto row = claude_sessions::find_session(id);
  if (!row) co_return sentence_past(404, "no local session '" + id + "' — rez_agent_sessions lists them");
  // 2. Its digest and the project of its folder, on the blocking pool.
  auto reading = api::on_pool([root = cx.state().root, s = *row]() {
    Read r;
    auto d = read_digest(s.file_path);
    if (!d) {
      r.failed = "could not read " + s.file_path + ": " + d.error();
      return r;
    }
    r.digest = std::move(*d);
    // Without a folder, or with one in no project, both fields stay empty, and the request must
    // then name the project itself.
    if (s.cwd)
      if (auto m = claude_sessions::project_for_cwd(*s.cwd, claude_sessions::project_roots(root))) {
        r.project = m->project_id;
        r.worktree = m->worktree;
      }
    return r;
  });
  auto read = co_await reading;
  if (!read) co_return sentence_past(500, "hand-off task panicked: " + read.error());
  if (read->failed) co_return sentence_past(404, *read->failed);
  // 3. The project.
  std::optional<std::string> project = body.project_id ? body.project_id : read->project;
  if (!project)
    co_return sentence_past(400,
                       "this session's folder is not one of your projects — pass projectId to say where the new agent "
                       "works");
  // The worktree: the session's own, when it worked in an agent worktree of
  // the project the new agent works in.
  ProjectChoice choice{*project, *project == read->project ? read->worktree : std::nullopt};
  auto placing = api::on_pool([root = cx.state().root, choice, cwd = row->cwd] {
    return session_worktree(root, choice.project_id, choice, cwd);
  });
  auto placed = co_await placing;
  // A failed task counts as no worktree: the hand-off goes on in the project without one.
  const std::optional<SessionWorktree> worktree = placed ? *placed : std::nullopt;
  // 4. The brief, and the person's note after it.
  SessionFacts facts;
  facts.agent = row->agent;
  facts.title = row->title;
  facts.cwd = row->cwd;
  facts.branch = row->git_branch;
  facts.last_active = row->updated_at;
  facts.transcript = row->file_path;
  std::string brief = fresh_brief(facts, read->digest);
  if (body.instructions && !text::trim(*body.instructions).empty())
    brief += "\n\nFrom the person handing this off: " + std::string(text::trim(*body.instructions));
  // 5. The name.
  std::string name;
  // A given name is trimmed but otherwise used as written, and whether it is live is left to the
  // start; a blank one counts as not given.
  if (body.name && !text::trim(*body.name).empty()) {
    name = std::string(text::trim(*body.name));
  } else {
    auto free = past_handoff_name(id, [](std::string_view n) { return seats::is_live(n); });
    if (!free) co_return sentence_past(409, "fifty hand-offs of this session are already running");
    name = *free;
  }
  // 6-7. The start, as POST /api/agents starts a seat.
  seats::StartAgentBody start;
  start.name = name;
  start.profile = body.profile.value_or("claude");
  start.project_id = *project;
  start.task = brief;
  start.timeout_ms = body.timeout_ms;
  if (worktree) start.worktree = worktree->name;
  auto starting = seats::start_agent(cx, start);
  http::Response answer = co_await starting;
  if (answer.status != 200) co_return answer;
  auto started = json::parse(answer.body);
  // The start has already succeeded here, so an answer that can't be extended goes back unchanged
  // rather than as an error.
  if (!started || !started->is_object()) co_return answer;
  json::Object handoff;
  handoff.push_back("fromSession", id);
  handoff.push_back("briefChars", static_cast<std::uint64_t>(text::char_count(brief)));
  handoff.push_back("files", static_cast<std::uint64_t>(read->digest.files.size()));
  handoff.push_back("prompts", static_cast<std::uint64_t>(read->digest.prompts.size()));
  started->as_object().push_back("handoff", json::Value(std::move(handoff)));
  co_return http::Response::json_text(answer.status, json::write(*started));
}

}  // namespace rez::session_handoff

REZ_JSON_RECORD(rez::session_handoff::HandoffBody);
