// Memory recall for hook events and the per-session hook state.
#include "memory/dodezidov_hooks/recall.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/text/text.hpp"
#include "memory/dodezidov/dodezidov.hpp"
#include "memory/dodezidov_hooks/dodezidov_hooks.hpp"
#include "project/collections/load.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "repo/git/sync.hpp"
#include "service/known_values/known_values.hpp"
#include "service/runtime/blocking.hpp"
#include "v2/tasks/task.hpp"

namespace rez::dodezidov_hooks {

namespace {

// Recalls memories for session starts and prompts, and remembers by session what was shown, which
// files were written and when a capture last ran. inject_context finds the project and bank for an
// event, asks for a recall under a time limit, drops documents the session has already seen and
// adds the remaining lines to the hook's answer within a size budget. The digest side uses the
// touched files, an installed evidence reader and the checkout's branch. Session state sits behind
// one mutex, while the two replaceable functions have their own locks.
constexpr std::size_t kStartTotal = 4700, kStartCap = 3200, kPromptTotal = 2200, kPromptCap = 1600;

// ---- the hook state

struct HookState {
  // Guards all members below; helpers that take a HookState expect it to be held.
  std::mutex mu;
  // In order of first appearance. A name evicted from here loses its entries in the three maps as
  // well, which bounds their size.
  std::deque<std::string> sessions;
  // The transparent comparison allows a lookup by string_view without building a string. The first
  // map holds document ids already taken for a session, the second the paths its tools wrote.
  std::map<std::string, std::deque<std::string>, std::less<>> recalled, touched;
  // When the last accepted capture of a session happened.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> captured;
};
HookState& hook_state() {
  static HookState s;
  return s;
}

// Registers the session; the caller holds the lock.
void touch_session(HookState& s, std::string_view session) {
  // A known session keeps its place, so eviction goes by first sight and not by last use: a
  // long-lived busy session can be dropped before a newer idle one.
  if (std::find(s.sessions.begin(), s.sessions.end(), session) != s.sessions.end()) return;
  s.sessions.emplace_back(session);
  while (s.sessions.size() > kSessionsKept) {
    // The name is moved out before the pop because the three erasures still need it.
    const std::string old = std::move(s.sessions.front());
    s.sessions.pop_front();
    s.recalled.erase(old);
    s.touched.erase(old);
    s.captured.erase(old);
  }
}

// Separate from the session lock, so installing or copying a recaller does not wait for session
// bookkeeping.
std::mutex& recaller_lock() {
  static std::mutex m;
  return m;
}
Recaller& recaller_slot() {
  static Recaller r;
  return r;
}
std::mutex& evidence_lock() {
  static std::mutex m;
  return m;
}
EvidenceReader& evidence_slot() {
  static EvidenceReader r;
  return r;
}

// Gives null for anything that is not an object, so callers can probe untrusted shapes without
// checking first.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }
// Unlike json_text, this keeps blank strings.
std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? std::optional<std::string>(m->as_string()) : std::nullopt;
}

// The project whose folder (its own, its repository or working folder)
// holds `cwd`, the longest match, and that folder.
std::optional<std::pair<std::string, fs::path>> project_of(const fs::path& root, const std::string& cwd) {
  auto metas = projects::list_meta(root);
  if (!metas) return std::nullopt;
  std::optional<std::pair<std::string, fs::path>> best;
  // Needs a prefix that ends at a component boundary: "/w/app" holds "/w/app" and "/w/app/src" but
  // not "/w/application". The comparison is on normalised text, and links are not resolved.
  auto holds = [&](const fs::path& folder) {
    const std::string f = folder.lexically_normal().string();
    const std::string c = fs::path(cwd).lexically_normal().string();
    if (f.empty() || c.size() < f.size() || c.compare(0, f.size(), f) != 0) return false;
    // The last test covers a folder that ends in a slash, such as "/", where the character after
    // the prefix already belongs to the next name.
    return c.size() == f.size() || c[f.size()] == '/' || f.back() == '/';
  };
  for (const auto& m : *metas) {
    // The project's own folder is tried first. A later folder must be strictly longer to replace
    // the best match, so on a tie the earlier one stays.
    std::vector<fs::path> folders{root / m.id};
    if (m.repo && !m.repo->empty()) folders.emplace_back(*m.repo);
    if (m.working_dir && !m.working_dir->empty()) folders.emplace_back(*m.working_dir);
    for (const auto& f : folders)
      if (holds(f) && (!best || f.string().size() > best->second.string().size())) best = {m.id, f};
  }
  return best;
}

std::optional<std::string> branch_of(const fs::path& folder) {
  auto b = git::current_branch(folder);
  // A detached checkout is named "HEAD", which is not a branch and is reported as none.
  if (!b || b->empty() || *b == "HEAD") return std::nullopt;
  return *b;
}

}  // namespace

// With no scope and no explicit bank, the result is the project's bound bank or "rez-" plus its
// id. A project that cannot be loaded gets the latter too.
std::optional<std::string> project_bank(const fs::path& root, const std::string& id) {
  auto got = dodezidov::resolve_bank(
      [&](const std::string& pid) -> std::optional<std::string> {
        auto p = project::get(root, pid);
        if (!p) return std::nullopt;
        return p->meta.memory_bank;
      },
      id, std::nullopt, std::nullopt);
  if (!got) return std::nullopt;
  return *got;
}

namespace {

// The unseen items' lines, in result order.
void unseen_lines(const std::string& session, const json::Array& items, std::vector<std::string>& lines) {
  // Items without a document id cannot be tracked and are left out. An id counts as seen once
  // recall has returned it, even if its item yields no line.
  std::vector<std::string> ids;
  for (const auto& it : items)
    if (auto id = document_id(it)) ids.push_back(*id);
  const auto unseen = take_unseen(session, ids);
  for (const auto& it : items) {
    auto id = document_id(it);
    if (!id || std::find(unseen.begin(), unseen.end(), *id) == unseen.end()) continue;
    if (auto line = memory_line(it)) lines.push_back(std::move(*line));
  }
}

// None when there are no lines, when the first line alone exceeds the cap, or when the joined text
// is blank.
std::optional<std::string> joined_or_none(const std::vector<std::string>& lines, std::size_t cap) {
  if (lines.empty()) return std::nullopt;
  auto [text, n] = join_within(lines, cap);
  if (n == 0 || text::trim(text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> recall_for_prompt(const json::Value& event, const std::string& project,
                                             const std::string& bank, const std::string& session, float min_score) {
  auto prompt = text_field(event, {"user_input", "prompt"});
  if (!prompt) return std::nullopt;
  const std::string trimmed(text::trim(*prompt));
  // Very short prompts carry too little to search for: "yes, go on" has 10 characters and triggers
  // no recall.
  if (text::char_count(trimmed) < 12) return std::nullopt;
  // The prompt's hook waits for this call, so the limit is 1.5 s, half of what a session start
  // gets.
  auto [items, ms] = recall_with_timeout(bank, clip_text(trimmed, 2000), 400, min_score, std::chrono::milliseconds(1500));
  // Recorded before the result is looked at, so timeouts and empty answers count in the average.
  record_recall_timing(project, ms);
  if (!items || items->empty()) return std::nullopt;
  std::vector<std::string> lines;
  unseen_lines(session, *items, lines);
  return joined_or_none(lines, kPromptCap);
}

std::optional<std::string> recall_for_session_start(const fs::path& root, const project::Project& p,
                                                    const std::string& bank, const fs::path& folder,
                                                    const std::string& session, float min_score) {
  std::vector<std::string> lines;
  // The briefing goes in first because joining stops at the cap and drops lines from the end.
  if (auto b = dodezidov::briefing(root, bank); b && !text::trim(*b).empty())
    lines.push_back("briefing · project-briefing — " + clip_text(known_values::redact_known_values(*b), 300));
  // Builds a query such as "P1 — branch main — Fix login, Add tests". A part that is not
  // available, such as the branch or the tasks, is left out.
  std::vector<std::string> parts{p.meta.title};
  if (auto branch = branch_of(folder)) parts.push_back("branch " + *branch);
  if (auto tasks = collections::load_tasks_cached(root, p.meta.id)) {
    std::vector<std::string> open;
    for (const auto& t : **tasks) {
      // Five open titles are enough for the query; tasks that are done or closed do not count
      // towards them.
      if (open.size() >= 5) break;
      if (t->task.status != "done" && t->task.status != "closed") open.push_back(t->task.title);
    }
    if (!open.empty()) {
      std::string j;
      for (std::size_t i = 0; i < open.size(); ++i) j += (i ? ", " : "") + open[i];
      parts.push_back(j);
    }
  }
  std::string query;
  for (std::size_t i = 0; i < parts.size(); ++i) query += (i ? " — " : "") + parts[i];
  auto [items, ms] = recall_with_timeout(bank, clip_text(query, 400), 800, min_score, std::chrono::milliseconds(3000));
  record_recall_timing(p.meta.id, ms);
  // After a timeout or a failure there are no items, but a briefing line already added is still
  // returned.
  if (items) unseen_lines(session, *items, lines);
  return joined_or_none(lines, kStartCap);
}

}  // namespace

// The order of names is the priority, and a blank value counts as absent, so the next name is
// tried.
std::optional<std::string> text_field(const json::Value& event, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (auto t = json_text(event, n)) return t;
  return std::nullopt;
}

// Checking and marking happen under one lock, so two hooks running together for a session cannot
// both receive the same id as new.
std::vector<std::string> take_unseen(std::string_view session, const std::vector<std::string>& ids) {
  auto& s = hook_state();
  std::lock_guard lk(s.mu);
  touch_session(s, session);
  auto& q = s.recalled[std::string(session)];
  // Ids are compared with the list as it was before the call, so one given twice comes back twice:
  // with "a" seen, {a, b, b} gives {b, b}.
  const std::deque<std::string> before = q;
  std::vector<std::string> unseen;
  for (const auto& id : ids)
    if (std::find(before.begin(), before.end(), id) == before.end()) unseen.push_back(id);
  // Once the list is over its limit the oldest ids fall off, and those documents can be shown
  // again.
  for (const auto& id : unseen) q.push_back(id);
  while (q.size() > kRecalledKept) q.pop_front();
  return unseen;
}

void note_tool_write(const json::Value& event) {
  if (!event.is_object() || text_field(event, {"hook_event_name", "hookEventName"}) != std::optional<std::string>("PostToolUse"))
    return;
  const auto tool = text_member(event, "tool_name");
  // These three tools are the ones whose file_path is taken as a written file; other tool events
  // leave the state alone.
  if (!tool || (*tool != "Edit" && *tool != "MultiEdit" && *tool != "Write")) return;
  const auto session = text_field(event, {"session_id", "sessionId"});
  const json::Value* input = member(event, "tool_input");
  const auto path = input ? text_member(*input, "file_path") : std::nullopt;
  if (!session || !path) return;
  auto& s = hook_state();
  std::lock_guard lk(s.mu);
  touch_session(s, *session);
  auto& q = s.touched[*session];
  // A path written again keeps its first position, so repeated edits do not push other files out.
  if (std::find(q.begin(), q.end(), *path) != q.end()) return;
  q.push_back(*path);
  while (q.size() > kTouchedKept) q.pop_front();
}

// Registers the session even though it only reads, which may evict the oldest one. The paths are
// copied out because the deque may change once the lock is released.
std::vector<std::string> touched_paths(std::string_view session) {
  auto& s = hook_state();
  std::lock_guard lk(s.mu);
  touch_session(s, session);
  auto it = s.touched.find(session);
  return it == s.touched.end() ? std::vector<std::string>{} : std::vector<std::string>(it->second.begin(), it->second.end());
}

void forget_hook_state() {
  auto& s = hook_state();
  std::lock_guard lk(s.mu);
  // The session list and the maps are cleared together; a map entry without its name in the list
  // would not be evicted later.
  s.sessions.clear();
  s.recalled.clear();
  s.touched.clear();
  s.captured.clear();
}

// Checks and marks in one locked step, so of two simultaneous events that do not end the session
// just one gets a yes.
bool should_capture(std::string_view session, bool session_end, std::chrono::steady_clock::time_point now) {
  auto& s = hook_state();
  std::lock_guard lk(s.mu);
  touch_session(s, session);
  auto it = s.captured.find(session);
  // A time earlier than the mark is also refused. With a mark at 30 s, 149 s is refused and 150 s
  // passes, as the bound is strict. A session end skips the test but still moves the mark.
  if (!session_end && it != s.captured.end() && (now < it->second || now - it->second < std::chrono::seconds(120)))
    return false;
  s.captured[std::string(session)] = now;
  return true;
}

void forget_sessions() { forget_hook_state(); }

std::optional<std::string> document_id(const json::Value& item) { return text_member(item, "document_id"); }

// A missing or non-numeric score counts as 0, so such an item is dropped whenever the minimum is
// above zero.
float final_score(const json::Value& item) {
  const json::Value* scores = member(item, "scores");
  const json::Value* f = scores ? member(*scores, "final") : nullptr;
  double d = 0;
  if (!f || !f->is_number() || !f->get_f64(d)) return 0;
  return static_cast<float>(d);
}

std::optional<std::string> memory_line(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  // An item tagged exactly "sensitive" gives no line at all.
  if (const json::Value* tags = item.find("tags"); tags && tags->is_array())
    for (const auto& t : tags->as_array())
      if (t.is_string() && t.as_string() == "sensitive") return std::nullopt;
  auto body = text_member(item, "text");
  if (!body || text::trim(*body).empty()) return std::nullopt;
  const std::string kind = text_member(item, "type").value_or("memory");
  // The time of the event is preferred to the time it was mentioned.
  auto date = text_member(item, "occurred_start");
  if (!date) date = text_member(item, "mentioned_at");
  const std::string source = document_id(item).value_or("unknown");
  // An item with nothing but the text "x" becomes "memory · unknown date · unknown — x". The text
  // is redacted before it is clipped, since a value cut in half would no longer be recognised.
  return kind + " · " + date.value_or("unknown date") + " · " + source + " — " +
         clip_text(known_values::redact_known_values(text::trim(*body)), 160);
}

// Keeps whole lines, and cap counts bytes, line breaks included. With cap 7, "abc" and "def" fit
// as exactly 7, and "g" does not. It stops at the first line that is too long, so a shorter one
// after it is not tried.
std::pair<std::string, std::size_t> join_within(const std::vector<std::string>& lines, std::size_t cap) {
  std::string out;
  std::size_t n = 0;
  for (const auto& line : lines) {
    std::string candidate = out.empty() ? line : out + "\n" + line;
    if (candidate.size() > cap) break;
    out = std::move(candidate);
    ++n;
  }
  return {out, n};
}

// Counts characters, not bytes, so a multi-byte character is not split. The ellipsis comes on top
// of n: "a  b\nc" clipped to 3 is first "a b c", then "a b…".
std::string clip_text(std::string_view s, std::size_t n) {
  std::string collapsed;
  bool space = false;
  for (char c : s) {
    const bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (ws) {
      // White space is held back until another character follows, so none appears at either end.
      space = !collapsed.empty();
      continue;
    }
    if (space) collapsed.push_back(' ');
    space = false;
    collapsed.push_back(c);
  }
  if (text::char_count(collapsed) <= n) return collapsed;
  return std::string(text::truncate_chars(collapsed, n)) + "…";
}

void set_recaller_for_tests(Recaller r) {
  std::lock_guard lk(recaller_lock());
  recaller_slot() = std::move(r);
}

// No array means a timeout or a failed call; an empty array means the recall ran and nothing
// scored high enough.
std::pair<std::optional<json::Array>, std::uint64_t> recall_with_timeout(const std::string& bank,
                                                                         const std::string& query,
                                                                         std::uint32_t max_tokens, float min_score,
                                                                         std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<json::Array> items;
  };
  // Shared ownership, because after a timeout the worker may still write its result when this
  // function has already returned.
  auto slot = std::make_shared<Slot>();
  Recaller r;
  {
    std::lock_guard lk(recaller_lock());
    r = recaller_slot();
  }
  // Everything is captured by value: bank and query are references that may be gone by the time a
  // late worker uses them.
  runtime::spawn_blocking([slot, r, bank, query, max_tokens, min_score] {
    std::optional<json::Array> got;
    try {
      // An installed recaller replaces the engine call. An exception from either leaves got empty,
      // and the slot is still marked done, so the waiter is not held until the limit.
      got = r ? r(bank, query, max_tokens, min_score)
              : dodezidov::recall(bank, query, "low", max_tokens, std::vector<std::string>{"world", "observation"},
                                  min_score);
    } catch (...) {
    }
    std::lock_guard lk(slot->m);
    slot->items = std::move(got);
    slot->done = true;
    slot->cv.notify_all();
  });
  std::optional<json::Array> items;
  {
    std::unique_lock lk(slot->m);
    // The deadline counts from before the job was queued, so time spent waiting for a thread is
    // included. On a timeout the worker runs on and its result is dropped.
    if (slot->cv.wait_until(lk, start + limit, [&] { return slot->done; })) items = std::move(slot->items);
  }
  if (items) {
    json::Array kept;
    // The minimum was already passed to the recaller; checking it here applies it to whatever came
    // back.
    for (auto& it : *items)
      if (final_score(it) >= min_score) kept.push_back(std::move(it));
    items = std::move(kept);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {std::move(items), static_cast<std::uint64_t>(ms.count())};
}

// Hands back previous unchanged on the paths that find nothing to add: another event, capture off,
// recall off for the project, no match or no room left.
json::Value inject_context(const fs::path& root, const json::Value& event, json::Value previous) {
  const auto name = text_field(event, {"hook_event_name", "hookEventName"});
  if (!name || (*name != "SessionStart" && *name != "UserPromptSubmit")) return previous;
  if (!auto_capture_enabled(root)) return previous;
  const auto cwd = json_text(event, "cwd");
  const auto session = text_field(event, {"session_id", "sessionId"});
  if (!cwd || !session) return previous;
  auto found = project_of(root, *cwd);
  if (!found) return previous;
  auto p = project::get(root, found->first);
  if (!p || !p->meta.memory_auto || !p->meta.memory_auto->recall) return previous;
  auto bank = project_bank(root, found->first);
  if (!bank) return previous;
  const float min_score = dodezidov::settings_from_workspace(root).recall_min_score;
  const bool start = *name == "SessionStart";
  auto text = start ? recall_for_session_start(root, *p, *bank, found->second, *session, min_score)
                    : recall_for_prompt(event, found->first, *bank, *session, min_score);
  if (!text) return previous;
  std::optional<std::string> existing;
  if (const json::Value* out = member(previous, "hookSpecificOutput"); out && out->is_object())
    existing = text_member(*out, "additionalContext");
  const std::size_t total = start ? kStartTotal : kPromptTotal, block_cap = start ? kStartCap : kPromptCap;
  // The guard keeps the unsigned subtraction from wrapping. For a prompt with 1000 bytes already
  // present, 1200 of 2200 remain and limit the block; with 300 present, 1900 remain and the block
  // cap of 1600 decides.
  const std::size_t remaining = existing ? (existing->size() >= total ? 0 : total - existing->size()) : total;
  std::vector<std::string> lines;
  // The text is split into lines again so that a smaller budget removes whole memories instead of
  // cutting one in the middle.
  for (std::size_t at = 0;;) {
    const std::size_t nl = text->find('\n', at);
    lines.push_back(text->substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  auto [joined, n] = join_within(lines, std::min(block_cap, remaining));
  if (n == 0 || text::trim(joined).empty()) return previous;
  const std::string block = std::string(kMemoryHeading) + "\n```\n" + joined + "\n```";
  // Context that is already there stays first, and the memory block follows after a blank line.
  const std::string context = existing ? *existing + "\n\n" + block : block;
  return json::Value(json::Object{
      {"hookSpecificOutput",
       json::Value(json::Object{{"hookEventName", json::Value(*name)}, {"additionalContext", json::Value(context)}})}});
}

void set_evidence_reader(EvidenceReader r) {
  std::lock_guard lk(evidence_lock());
  evidence_slot() = std::move(r);
}

std::optional<std::string> session_digest_text(const std::string& session, const std::optional<std::string>& branch,
                                               const std::optional<SessionEvidence>& evidence,
                                               const std::vector<std::string>& touched) {
  // Files noted from tool events come first; those from the evidence are added if they are not
  // listed yet.
  std::vector<std::string> files = touched;
  const std::string opening = evidence ? evidence->opening : std::string();
  const std::string last = evidence ? evidence->last : std::string();
  if (evidence)
    for (const auto& f : evidence->files)
      if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
  // Touched files alone do not make a digest; an opening or a last turn is needed.
  if (text::trim(opening).empty() && text::trim(last).empty()) return std::nullopt;
  std::string t = "Session " + session;
  if (branch) t += " on branch " + *branch;
  t += "\n\n";
  if (!text::trim(opening).empty()) t += "Started with: " + clip_text(opening, 300) + "\n\n";
  if (!text::trim(last).empty()) t += "Last assistant turn: " + clip_text(last, 600) + "\n\n";
  if (!files.empty()) {
    t += "Files touched: ";
    for (std::size_t i = 0; i < files.size(); ++i) t += (i ? ", " : "") + files[i];
    t += "\n";
  }
  // Redaction runs over the finished text, so file paths and the branch name are covered as well.
  std::string content = known_values::redact_known_values(text::trim(t));
  if (content.empty()) return std::nullopt;
  return content;
}

// The reader is copied under the lock and called outside it, so a slow one does not block
// set_evidence_reader. No reader and a throwing reader both mean no evidence.
std::optional<SessionEvidence> read_evidence(const std::string& session) {
  EvidenceReader r;
  {
    std::lock_guard lk(evidence_lock());
    r = evidence_slot();
  }
  if (!r) return std::nullopt;
  try {
    return r(session);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> checkout_branch(const fs::path& folder) { return branch_of(folder); }

std::optional<std::pair<std::string, fs::path>> project_for_folder(const fs::path& root, const std::string& cwd) {
  return project_of(root, cwd);
}

}  // namespace rez::dodezidov_hooks
