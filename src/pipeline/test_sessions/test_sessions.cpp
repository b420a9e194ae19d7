/*
 * Stores the manual-test sessions of a project in one JSON file and applies changes to them.
 * update() loads the file, lets a callback alter it in memory and writes it back whole, all under
 * one lock; change_session narrows this to a single session and returns a copy. A callback that
 * fails stops before the write, so the stored file stays as it was. The lock is not recursive, so
 * a callback must not call update() or anything built on it. For the same reason the Inbox closer
 * and the PRD write-back run after the change has returned.
 */
#include "pipeline/test_sessions/test_sessions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "pipeline/session_shots/session_shots.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::test_sessions {

namespace {

// The sessions files of every project are changed one at a time.
std::mutex& sessions_lock() {
  // Taken in update() alone; load_all and get read without it.
  static std::mutex m;
  return m;
}

// A sessions file of a few hundred sessions is well under this.
constexpr std::uint64_t kMaxFileBytes = 64u << 20;

std::string no_such(std::string_view sid) { return "no such test session: " + std::string(sid); }

// The pointer leads into the file's own vector, so it holds only until a session is added or the
// file goes away.
Session* find(SessionsFile& file, std::string_view sid) {
  for (Session& s : file.sessions)
    if (s.id == sid) return &s;
  return nullptr;
}

Item* find_item(Session& s, std::string_view item) {
  for (Item& i : s.items)
    if (i.id == item) return &i;
  return nullptr;
}

// One change of one session: found by id (else `missing`), changed, its
// `updatedAt` stamped unless the change says not to, a copy kept.
Result<Session> change_session(const fs::path& root, std::string_view project_id, std::string_view sid,
                               std::string_view missing, const std::function<Status(Session&)>& change,
                               bool stamp = true) {
  // Filled inside the callback, because the loaded file is gone once update() returns. If the
  // write fails, the copy is dropped and the error returned.
  Session out;
  auto done = update(root, project_id, [&](SessionsFile& file) -> Status {
    Session* s = find(file, sid);
    if (!s) return fail(std::string(missing));
    // A refused change leaves before the stamp, and its error keeps update() from writing.
    if (auto changed = change(*s); !changed) return changed;
    if (stamp) s->updated_at = time::now_rfc3339();
    // Copied after the stamp, so the caller gets the session exactly as it is written.
    out = *s;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Any target other than "phone" and "browser" is described as the emulator.
std::string target_description(std::string_view target) {
  if (target == "phone") return "a phone over adb (rez_emulator devices, scrcpy to mirror it)";
  if (target == "browser") return "the browser (rez_browser_*, Chrome DevTools)";
  return "the emulator (rez_emulator)";
}

// Trimmed before the cut, so leading spaces do not use up the limit.
std::string trimmed_cut(std::string_view text, std::size_t chars) {
  return std::string(text::truncate_chars(text::trim(text), chars));
}

// lstat looks at the entry itself and does not follow a link. When it fails, as for a folder not
// made yet, the answer is false and save_flow goes on to create the folder.
bool is_link_or_not_folder(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode);
}

}  // namespace

// The id becomes part of a path, so it is validated first. The paths of the sessions file and the
// shots folder are built from here; nothing is created on disk.
Result<fs::path> dir(const fs::path& root, std::string_view project_id) {
  if (auto ok = project::validate_id(project_id); !ok) return std::unexpected(ok.error());
  return root / std::string(project_id) / "pipeline";
}

Result<fs::path> shots_dir(const fs::path& root, std::string_view project_id) {
  auto d = dir(root, project_id);
  if (!d) return d;
  return *d / "shots";
}

Result<SessionsFile> load_all(const fs::path& root, std::string_view project_id) {
  auto d = dir(root, project_id);
  if (!d) return std::unexpected(d.error());
  const fs::path path = *d / "sessions.json";
  const filesys::SmallRead read = filesys::read_regular(path, kMaxFileBytes, /*no_links=*/true);
  if (!read.bytes) {
    // A file not there yet reads as an empty one with `next` at 0. Other read errors are returned,
    // because treating them as empty would let the next update() write over stored sessions.
    if (read.error == ENOENT) return SessionsFile{};
    return fail("read " + path.string() + ": " + std::strerror(read.error));
  }
  // A file that does not parse is an error too, which stops update() before its write.
  auto parsed = json::read<SessionsFile>(*read.bytes);
  if (!parsed)
    return fail(path.string() + " does not parse (" + parsed.error().text() +
                ") — fix or move the file; it is not overwritten");
  return std::move(*parsed);
}

// The session is moved out of a freshly loaded file, so changing it has no effect on what is
// stored.
Result<Session> get(const fs::path& root, std::string_view project_id, std::string_view session_id) {
  auto file = load_all(root, project_id);
  if (!file) return std::unexpected(file.error());
  if (Session* s = find(*file, session_id)) return std::move(*s);
  return fail(no_such(session_id));
}

Counts counts(const Session& s) {
  Counts c;
  for (const Item& i : s.items) {
    if (i.status == "fail") ++c.fail;
    else if (i.status == "pass") ++c.pass;
    else if (i.status == "skip") ++c.skip;
    else ++c.todo;
  }
  return c;
}

// Untried steps are not mentioned: one passed and two untried steps give "1 pass, 0 fail, 0
// skipped".
std::string summary(const Session& s) {
  const Counts c = counts(s);
  return std::to_string(c.pass) + " pass, " + std::to_string(c.fail) + " fail, " + std::to_string(c.skip) + " skipped";
}

// The counts are added to the JSON value only; they are worked out on each call and not stored in
// the file.
json::Value answer(const Session& s) {
  json::Value v = json::to_value(s);
  const Counts c = counts(s);
  if (json::Object* o = v.get_object())
    o->push_back("counts", json::Object{{"fail", c.fail}, {"pass", c.pass}, {"skip", c.skip}, {"todo", c.todo}});
  return v;
}

Status update(const fs::path& root, std::string_view project_id, const Change& change) {
  // Spans load, change and write, so no other update() can slip in between and have its change
  // overwritten.
  std::lock_guard lock(sessions_lock());
  auto file = load_all(root, project_id);
  if (!file) return std::unexpected(file.error());
  // Checked before the folder is made, so a refused change creates nothing on disk.
  if (auto changed = change(*file); !changed) return changed;
  // Dereferenced without a check because load_all has just validated the same id through dir().
  const fs::path folder = *dir(root, project_id);
  if (auto made = paths::create_dirs(folder); !made) return made;
  if (auto written = paths::write_atomic(folder / "sessions.json", json::write_pretty(json::to_value(*file)) + "\n");
      !written)
    return fail("write sessions.json: " + written.error().message);
  return {};
}

// create() stores this text with the session, so a new wording or tool name here reaches only
// sessions made afterwards.
std::string brief(std::string_view session_id, std::string_view tag, std::string_view version,
                  std::string_view project_id, std::string_view target) {
  return "You are helping a tester walk manual test session " + std::string(session_id) + " of " + std::string(tag) +
         " (" + std::string(version) + ") in project " + std::string(project_id) +
         ". Read it with rez_test_session. Drive " + target_description(target) +
         ": for each step, try it, capture a screenshot (rez_test_capture) and record the verdict with rez_test_mark; "
         "the tester can overrule you. A flow you explore (a Maestro YAML or a Playwright spec) is worth keeping: save "
         "it with rez_test_flow_save and run it again with rez_test_flow_run, so the tests stage can run it next time. "
         "Do not pass or fail the whole session yourself unless the tester asked you to: rez_test_finish is theirs.";
}

Result<Session> create(const fs::path& root, std::string_view project_id, NewSession fresh) {
  Session out;
  auto done = update(root, project_id, [&](SessionsFile& file) -> Status {
    // Raised in the same update() that adds the session, so a failed write spends no number.
    ++file.next;
    char id[32];
    // Padded to at least three digits: 7 gives mt_007, 1000 gives mt_1000. The longest 64-bit
    // number needs 24 bytes with prefix and terminator, which fits.
    std::snprintf(id, sizeof id, "mt_%03llu", static_cast<unsigned long long>(file.next));
    Session s;
    s.id = id;
    s.created_at = time::now_rfc3339();
    s.updated_at = time::now_rfc3339();
    s.version = std::move(fresh.version);
    s.tag = std::move(fresh.tag);
    s.sha = std::move(fresh.sha);
    s.run_url = std::move(fresh.run_url);
    s.run_id = fresh.run_id;
    s.target = std::move(fresh.target);
    s.items = std::move(fresh.items);
    s.build = std::move(fresh.build);
    // Built last, from the members of `s`: the id has to be set by now, and the strings of `fresh`
    // have been moved out.
    s.brief = brief(s.id, s.tag, s.version, project_id, s.target);
    // Copied into the file first, because the next line moves `s` away.
    file.sessions.push_back(s);
    out = std::move(s);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Replaces the whole device record, so a detail that record_ask left there goes with it.
Result<Session> set_device(const fs::path& root, std::string_view project_id, std::string_view sid, Device device) {
  return change_session(root, project_id, sid, no_such(sid), [&](Session& s) -> Status {
    s.device = std::move(device);
    return {};
  });
}

// Built on update() directly because an unknown session is not an error here: the callback finds
// nothing to change and still succeeds.
Status set_notice(const fs::path& root, std::string_view project_id, std::string_view sid, std::string_view notice) {
  return update(root, project_id, [&](SessionsFile& file) -> Status {
    if (Session* s = find(file, sid)) {
      s->notice = trimmed_cut(notice, kMaxNoteChars);
      s->updated_at = time::now_rfc3339();
    }
    return {};
  });
}

Result<Session> attach_shot(const fs::path& root, std::string_view project_id, std::string_view sid,
                            std::string_view item, std::string_view png) {
  auto shots = shots_dir(root, project_id);
  if (!shots) return std::unexpected(shots.error());
  return change_session(root, project_id, sid, no_such(sid), [&](Session& s) -> Status {
    // Looked up before the picture is stored, so an unknown step leaves no file behind. The
    // session need not be open for a shot.
    Item* step = find_item(s, item);
    if (!step) return fail("session " + std::string(sid) + " has no step " + std::string(item));
    auto name = session_shots::store(*shots, sid, item, png);
    if (!name) return std::unexpected(name.error());
    step->shot = std::move(*name);
    return {};
  });
}

Result<Marked> mark_step(const fs::path& root, std::string_view project_id, std::string_view sid, std::string_view item,
                         std::string_view status, std::optional<std::string> note, std::string_view by) {
  // Carries the step's text and ref out of the callback, since mark() needs them for the PRD after
  // the lock is released.
  Marked out;
  auto changed = change_session(root, project_id, sid, no_such(sid), [&](Session& s) -> Status {
    // Checked under the lock, so a verdict cannot land on a session that was decided a moment
    // before.
    if (s.status != "open")
      return fail("session " + std::string(sid) + " is " + s.status + ": it takes no more verdicts");
    Item* step = find_item(s, item);
    if (!step) return fail("session " + std::string(sid) + " has no step " + std::string(item));
    step->status = std::string(status);
    // Replaced even when no note came along, so marking a step again without one clears the old
    // note.
    step->note = std::move(note);
    if (status == "todo") {
      step->at.reset();
      step->by.reset();
    } else {
      step->at = time::now_rfc3339();
      step->by = std::string(by);
    }
    // Clearing the notice lets apply_inbox_answers consider the session again, now that its steps
    // have changed.
    s.notice.reset();
    out.text = step->text;
    out.ref = step->ref;
    return {};
  });
  if (!changed) return std::unexpected(changed.error());
  out.session = std::move(*changed);
  return out;
}

Result<Session> record_ask(const fs::path& root, std::string_view project_id, std::string_view sid,
                           const Result<std::string>& outcome) {
  // Passes false for the stamp, so noting the question's outcome does not move `updatedAt`.
  return change_session(
      root, project_id, sid, "session vanished",
      [&](Session& s) -> Status {
        if (outcome) {
          s.ask = *outcome;
        } else {
          // Only the device's detail takes the reason; its state stays what it was.
          s.ask.reset();
          s.device.detail = "could not put the question in the Inbox: " + outcome.error().message;
        }
        return {};
      },
      /*stamp=*/false);
}

namespace {

std::mutex& closer_mutex() {
  static std::mutex m;
  return m;
}
// Read and replaced only under closer_mutex(); while it is empty, questions are left alone.
Closer& closer_slot() {
  static Closer c;
  return c;
}

// After the sessions lock: the question of a session just decided closed
// as the Inbox's owner does it; whatever it says changes nothing here.
void close_question(const fs::path& root, std::string_view project_id, const Result<Session>& changed,
                    InboxClose how) {
  // A refused change or a session without a question leaves nothing to close, so callers may pass
  // their result on unchecked.
  if (!changed || !changed->ask) return;
  Closer close;
  {
    // The closer is copied under its mutex and called after it, so it may take its time or call
    // back into this module.
    std::lock_guard lock(closer_mutex());
    close = closer_slot();
  }
  if (close) (void)close(root, project_id, *changed->ask, how);
}

}  // namespace

void set_closer(Closer closer) {
  std::lock_guard lock(closer_mutex());
  closer_slot() = std::move(closer);
}

Result<Session> cancel(const fs::path& root, std::string_view project_id, std::string_view sid) {
  auto cancelled = change_session(root, project_id, sid, no_such(sid), [&](Session& s) -> Status {
    // Only an open session can be cancelled; its steps, whatever their state, do not matter.
    if (s.status != "open") return fail("session " + std::string(sid) + " is already " + s.status);
    s.status = "cancelled";
    return {};
  });
  // An empty InboxClose: the question is closed with no option chosen and nobody named.
  close_question(root, project_id, cancelled, InboxClose{});
  return cancelled;
}

Result<Session> decide(const fs::path& root, std::string_view project_id, std::string_view sid, bool pass,
                       std::string_view note, std::string_view by) {
  auto decided = change_session(root, project_id, sid, no_such(sid), [&](Session& s) -> Status {
    if (s.status != "open") return fail("session " + std::string(sid) + " is already " + s.status);
    const Counts c = counts(s);
    if (pass) {
      // Skipped steps do not stand in the way: three passed and one skipped is a pass, three
      // passed and one untried is not. A session without steps meets the condition as well.
      if (c.todo != 0 || c.fail != 0)
        return fail("a pass needs every step passed or skipped — " + std::to_string(c.todo) + " not tried yet, " +
                    std::to_string(c.fail) + " failed. Mark them, or fail the session");
      s.status = "passed";
    } else {
      // One failed step is reason enough; otherwise the note must hold more than spaces. The note
      // is only checked here and not kept on the session; finish() hands it to the report filer.
      if (c.fail == 0 && text::trim(note).empty()) return fail("a fail needs a failed step or a note saying what is wrong");
      s.status = "failed";
    }
    s.decided_at = time::now_rfc3339();
    s.decided_by = std::string(by);
    // The notice told of an answer that could not be applied, which no longer matters once the
    // session is decided.
    s.notice.reset();
    return {};
  });
  // Runs after change_session has released the sessions lock. "pass" and "fail" are the same
  // option ids that apply_inbox_answers looks for.
  close_question(root, project_id, decided, InboxClose{std::string(pass ? "pass" : "fail"), std::string(by)});
  return decided;
}

// Replaces an earlier resume whole, so a dispatch that succeeds on a second try also removes the
// stored error.
Result<Session> set_resume(const fs::path& root, std::string_view project_id, std::string_view sid, Resume resume) {
  return change_session(root, project_id, sid, "session vanished", [&](Session& s) -> Status {
    s.resume = std::move(resume);
    return {};
  });
}

Result<Session> record_flow(const fs::path& root, std::string_view project_id, std::string_view sid, std::string_view path,
                            std::string_view kind) {
  return change_session(root, project_id, sid, no_such(sid), [&](Session& s) -> Status {
    // An entry with the same path is dropped first, so a flow saved again appears once, at the
    // end, with its new time.
    std::erase_if(s.flows, [&](const Flow& f) { return f.path == path; });
    s.flows.push_back(Flow{std::string(kind), std::string(path), time::now_rfc3339()});
    return {};
  });
}

Result<Marked> mark(const fs::path& root, std::string_view project_id, std::string_view sid, std::string_view item,
                    std::string_view status, const std::optional<std::string>& note, std::string_view by) {
  // mark_step stores the status as given, so the allowed values are enforced here, before the file
  // is touched.
  if (status != "todo" && status != "pass" && status != "fail" && status != "skip")
    return fail("status must be one of todo, pass, fail, skip, not '" + std::string(status) + "'");
  std::optional<std::string> kept;
  if (note) {
    std::string cut = trimmed_cut(*note, kMaxNoteChars);
    // A note of nothing but spaces counts as no note.
    if (!cut.empty()) kept = std::move(cut);
  }
  auto marked = mark_step(root, project_id, sid, item, status, kept, by);
  // Runs only once the verdict is stored. It returns nothing, so trouble with the PRD does not
  // change what the caller gets.
  if (marked) write_back_verdict(root, project_id, sid, *marked, status, kept);
  return marked;
}

namespace {

constexpr std::size_t kMaxFlowBytes = 65536;

// The name becomes a file name, so dots and slashes are refused along with capitals, and it may
// not begin with '-'. "login-smoke" passes, "Login" and "-smoke" do not.
bool flow_name(std::string_view name) {
  if (name.empty() || name.size() > 48 || name.front() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

Result<SavedFlow> save_flow(const fs::path& root, std::string_view project_id, std::string_view sid,
                            const fs::path& repo, std::string_view kind, std::string_view name, std::string_view content,
                            bool overwrite) {
  // Asked first, so no file is written to the repository for a session that does not exist.
  if (auto s = get(root, project_id, sid); !s) return std::unexpected(s.error());
  if (kind != "maestro" && kind != "playwright")
    return fail("a flow is 'maestro' or 'playwright', not '" + std::string(kind) + "'");
  if (!flow_name(name)) return fail("a flow name is lowercase letters, digits and '-' (at most 48), like login-smoke");
  // Refusing blank content here also makes the later look at the last character of `body` valid.
  if (text::trim(content).empty() || content.size() > kMaxFlowBytes)
    return fail("a flow is between 1 and " + std::to_string(kMaxFlowBytes) + " bytes");
  const std::string folder = kind == "maestro" ? ".maestro" : "e2e";
  // "maestro" with "login-smoke" gives .maestro/login-smoke.yaml, "playwright" gives
  // e2e/login-smoke.spec.ts. flow_command accepts only these folders and endings, so both places
  // have to change together.
  const std::string rel = folder + "/" + std::string(name) + (kind == "maestro" ? ".yaml" : ".spec.ts");
  // The flow folder is the repository's own: a link in its place could lead
  // the write anywhere on the machine.
  if (is_link_or_not_folder(repo / folder))
    return fail(rel + ": " + folder + " is not a folder of the repository (a link or a file stands in its place)");
  // lstat also finds a link whose target is gone, so that counts as an existing file too.
  struct stat st {};
  if (::lstat((repo / rel).c_str(), &st) == 0 && !overwrite)
    return fail(rel + " already exists — pass overwrite to replace it");
  if (auto made = paths::create_dirs(repo / folder); !made) return std::unexpected(made.error());
  std::string body(content);
  if (body.back() != '\n') body += '\n';
  if (auto written = paths::write_atomic(repo / rel, body); !written) return fail(rel + ": " + written.error().message);
  // Noted only after the write succeeded, so the session does not list a flow that was never
  // saved.
  auto noted = record_flow(root, project_id, sid, rel, kind);
  if (!noted) return std::unexpected(noted.error());
  return SavedFlow{std::move(*noted), rel};
}

// Returns the program and its arguments as separate strings, with the path still relative, so the
// command has to run in the repository's root. Every refusal gives the same message.
Result<std::vector<std::string>> flow_command(const fs::path& repo, std::string_view path) {
  const std::string refused =
      "'" + std::string(path) + "' is not a saved flow (.maestro/<name>.yaml or e2e/<name>.spec.ts)";
  const bool maestro = path.size() > 9 && path.starts_with(".maestro/") && path.ends_with(".yaml");
  const bool playwright = path.size() >= 8 && path.starts_with("e2e/") && path.ends_with(".spec.ts");
  if (!maestro && !playwright) return fail(refused);
  // Refuses ".." anywhere in the path, even inside a name such as "a..b.yaml".
  if (path.find("..") != std::string_view::npos) return fail(refused);
  // Wider than flow_name: capitals, underscores and subfolders are allowed, so flows that
  // save_flow did not write can be run as well.
  for (char c : path)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '/' || c == '_'))
      return fail(refused);
  // A regular file whose canonical path stays inside the repository: no
  // linked flow folder, no link out.
  std::error_code ec;
  // canonical() resolves links and fails for a path that does not exist, so a missing repository
  // or flow is refused here.
  const fs::path base = fs::canonical(repo, ec);
  if (ec) return fail(refused);
  const fs::path file = fs::canonical(repo / std::string(path), ec);
  if (ec || !fs::is_regular_file(file, ec)) return fail(refused);
  // A link along the way makes the resolved path differ from the one asked for. If .maestro leads
  // to /tmp/flows, .maestro/a.yaml resolves outside `base`, its relative form starts with "..",
  // and it is refused.
  if (file.lexically_relative(base) != fs::path(std::string(path))) return fail(refused);
  if (maestro) return std::vector<std::string>{"maestro", "test", std::string(path)};
  // --no-install keeps npx from fetching Playwright when the repository does not have it.
  return std::vector<std::string>{"npx", "--no-install", "playwright", "test", std::string(path)};
}

}  // namespace rez::test_sessions
