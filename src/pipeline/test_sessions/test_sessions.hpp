#pragma once
// The store of a project's manual-test sessions: `sessions.json` in the
// project's `pipeline` folder, read whole without a lock, changed only by
// one locked read-change-write that replaces the file whole. A file that
// does not parse is never overwritten.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "pipeline/test_sessions/records.hpp"

namespace rez::test_sessions {

namespace fs = std::filesystem;

// `<root>/<project id>/pipeline` (the id checked first) and its `shots`.
Result<fs::path> dir(const fs::path& root, std::string_view project_id);
Result<fs::path> shots_dir(const fs::path& root, std::string_view project_id);

// No file reads as no sessions; "read <path>: <error>"; "<path> does not
// parse (<error>) — fix or move the file; it is not overwritten".
Result<SessionsFile> load_all(const fs::path& root, std::string_view project_id);
// "no such test session: <id>".
Result<Session> get(const fs::path& root, std::string_view project_id, std::string_view session_id);

struct Counts {
  std::size_t fail = 0, pass = 0, skip = 0, todo = 0;
};
// A step of any other status counts as todo.
Counts counts(const Session& s);
// "<pass> pass, <fail> fail, <skip> skipped".
std::string summary(const Session& s);
// The session as the routes answer it: the record, then `counts`.
json::Value answer(const Session& s);

// The one read-change-write: under the process-wide sessions lock, the
// file is read, changed and written whole (the folder made first). A
// failed change or write leaves the file as it was.
using Change = std::function<Status(SessionsFile& file)>;
Status update(const fs::path& root, std::string_view project_id, const Change& change);

// The instructions the session gives an assistant helping the tester.
std::string brief(std::string_view session_id, std::string_view tag, std::string_view version,
                  std::string_view project_id, std::string_view target);

// ---- the changes ------------------------------------------------------------

struct NewSession {
  std::vector<Item> items;
  std::string version, tag, sha;
  std::optional<std::string> run_url;
  std::optional<std::uint64_t> run_id;
  std::optional<ArtifactRow> build;
  std::string target = "emulator";
};
// "mt_" and the raised `next`, at least three digits.
Result<Session> create(const fs::path& root, std::string_view project_id, NewSession fresh);

Result<Session> set_device(const fs::path& root, std::string_view project_id, std::string_view sid, Device device);
// Trimmed, at most 2000 characters; an unknown session changes nothing.
Status set_notice(const fs::path& root, std::string_view project_id, std::string_view sid, std::string_view notice);
// A PNG already checked: stored in the shots folder under a name no other
// file holds, the step's `shot` set to it; any session status takes it.
Result<Session> attach_shot(const fs::path& root, std::string_view project_id, std::string_view sid,
                            std::string_view item, std::string_view png);

struct Marked {
  Session session;
  std::string text;  // the step's
  std::optional<std::string> ref;
};
// A verdict already checked; only an open session takes it.
Result<Marked> mark_step(const fs::path& root, std::string_view project_id, std::string_view sid, std::string_view item,
                         std::string_view status, std::optional<std::string> note, std::string_view by);
// The Inbox question's id, or why it could not be asked; `updatedAt` stays.
Result<Session> record_ask(const fs::path& root, std::string_view project_id, std::string_view sid,
                           const Result<std::string>& outcome);
// A decided session's question closed in the Inbox: answered with the
// option ("pass" or "fail") in the decider's name, or dismissed (no option)
// when the session was cancelled. Filled by the service with the questions
// store; unset, the question stays as it is.
struct InboxClose {
  std::optional<std::string> option;
  std::string by;
};
using Closer = std::function<Status(const fs::path& root, std::string_view project_id, std::string_view question_id,
                                    const InboxClose& close)>;
void set_closer(Closer closer);
// Cancels an open session, then dismisses its question (a failure of that
// is ignored).
Result<Session> cancel(const fs::path& root, std::string_view project_id, std::string_view sid);
// Decides an open session, then answers its question with the verdict (a
// failure of that is ignored).
Result<Session> decide(const fs::path& root, std::string_view project_id, std::string_view sid, bool pass,
                       std::string_view note, std::string_view by);
Result<Session> set_resume(const fs::path& root, std::string_view project_id, std::string_view sid, Resume resume);
Result<Session> record_flow(const fs::path& root, std::string_view project_id, std::string_view sid, std::string_view path,
                            std::string_view kind);

// ---- what the routes and tools call ---------------------------------------

inline constexpr std::size_t kMaxNoteChars = 2000;
// The route's mark: the status checked first ("status must be one of todo,
// pass, fail, skip, not '<status>'"), the note trimmed and cut, then
// mark_step and the verdict onto the PRD (after the sessions lock).
Result<Marked> mark(const fs::path& root, std::string_view project_id, std::string_view sid, std::string_view item,
                    std::string_view status, const std::optional<std::string>& note, std::string_view by);

// The verdict of a step that came from a PRD acceptance criterion (its ref
// "prd:<section>:<criterion>") onto that criterion: pass and fail with the
// note "manual test <sid>: <note or step text>"; todo and skip take back a
// verdict only when a manual test wrote it. Best effort: a PRD that refuses
// it is left as it was.
void write_back_verdict(const fs::path& root, std::string_view project_id, std::string_view sid, const Marked& marked,
                        std::string_view status, const std::optional<std::string>& note);

// A flow kept in the repository and noted on the session: `.maestro/<name>.yaml`
// or `e2e/<name>.spec.ts`, never through a link out of the repository.
struct SavedFlow {
  Session session;
  std::string path;
};
Result<SavedFlow> save_flow(const fs::path& root, std::string_view project_id, std::string_view sid,
                            const fs::path& repo, std::string_view kind, std::string_view name, std::string_view content,
                            bool overwrite);
// The program and arguments that run a saved flow (no shell): the path the
// last argument; anything but a saved flow's file inside the repository is
// "'<path>' is not a saved flow (.maestro/<name>.yaml or e2e/<name>.spec.ts)".
Result<std::vector<std::string>> flow_command(const fs::path& repo, std::string_view path);

}  // namespace rez::test_sessions
