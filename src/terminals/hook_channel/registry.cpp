/*
 * Keeps the process-wide tables of agent sessions, tab bindings and status transitions, and
 * defines the JSON form in which they are saved and sent. Hook events change a session through
 * update_entry, which also prunes, while put_binding and push_event fill the other two tables.
 * Readers copy entries out under the table's lock; some then work out staleness and interruption
 * on the copy, so those derived states are not written back here. sweep, run at the start of
 * several readers, prunes at intervals and asks for a save. snapshot copies the tables out for
 * saving and replace_tables loads them, rebuilding each key from the normalised folder.
 */
#include "terminals/hook_channel/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "terminals/hook_channel/fields.hpp"
#include "terminals/hook_channel/session_files.hpp"
#include "terminals/hook_channel/small_file.hpp"
#include "terminals/hook_channel/store.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::hooks {

const json::Words<AgentStatus>& json_words(AgentStatus) {
  static const json::Words<AgentStatus> w{{"idle", AgentStatus::Idle},       {"working", AgentStatus::Working},
                                     {"blocked", AgentStatus::Blocked}, {"waiting", AgentStatus::Waiting},
                                     {"done", AgentStatus::Done},       {"error", AgentStatus::Error},
                                     {"unknown", AgentStatus::Unknown}};
  return w;
}

// Spells the same words as json_words above, so a new or renamed status has to be changed in both.
// A value outside the enumeration also comes out as "unknown".
std::string_view status_word(AgentStatus s) {
  switch (s) {
    case AgentStatus::Idle: return "idle";
    case AgentStatus::Working: return "working";
    case AgentStatus::Blocked: return "blocked";
    case AgentStatus::Waiting: return "waiting";
    case AgentStatus::Done: return "done";
    case AgentStatus::Error: return "error";
    case AgentStatus::Unknown: break;
  }
  return "unknown";
}

const json::Words<SubagentState>& json_words(SubagentState) {
  static const json::Words<SubagentState> w{
      {"working", SubagentState::Working}, {"waiting", SubagentState::Waiting}, {"done", SubagentState::Done}};
  return w;
}

const json::Words<EventKind>& json_words(EventKind) {
  static const json::Words<EventKind> w{{"done", EventKind::Done},
                                        {"waiting", EventKind::Waiting},
                                        {"error", EventKind::Error},
                                        {"interrupted", EventKind::Interrupted}};
  return w;
}

namespace {

// A state word, or its position among the words as a number (0 to the
// number of words less one); written as the word.
template <class E, std::uint8_t Count>
struct WordOrPosition {
  // Count must equal the number of enumerators, and these must run from 0 without gaps, or the
  // cast would give a value with no name. With Count 3, the number 2 becomes SubagentState::Done
  // and 3 is refused. Reordering an enumeration changes what numbers in already written JSON mean.
  static bool position(std::uint8_t n, E& out, const std::function<bool(std::string)>& fail) {
    if (n >= Count)
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < " +
                  std::to_string(Count));
    out = static_cast<E>(n);
    return true;
  }
  // Looks at the next character without taking it: a digit goes to the number reader, anything
  // else, a minus sign included, to the word reader, which then reports its own error.
  static bool read(json::TextIn& in, E& out) {
    const int c = in.peek_ws();
    if (c < '0' || c > '9') return json::Codec<E>::read(in, out);
    std::uint8_t n = 0;
    if (!json::Codec<std::uint8_t>::read(in, n)) return false;
    return position(n, out, [&](std::string m) { return in.fail_data(std::move(m)); });
  }
  // The same choice for an already parsed value, made on its type instead of its first character.
  static bool read(json::ValueIn& in, const json::Value& v, E& out) {
    if (!v.is_integer()) return json::Codec<E>::read(in, v, out);
    std::uint8_t n = 0;
    if (!json::Codec<std::uint8_t>::read(in, v, n)) return false;
    return position(n, out, [&](std::string m) { return in.fail(std::move(m)); });
  }
  static json::Value write(const E& e) { return json::Codec<E>::write(e); }
};
using StatusCodec = WordOrPosition<AgentStatus, 7>;
using SubagentStateCodec = WordOrPosition<SubagentState, 3>;

}  // namespace

// The state goes through SubagentStateCodec, so it is read as a word or a number but written as a
// word. The JSON names are camelCase here, unlike most of those of StatusEntry.
const json::Record<Subagent>& Subagent::json_record() {
  static const auto r = json::record<Subagent>(
      "Subagent", json::field("id", &Subagent::id), json::field("agentType", &Subagent::agent_type).skip_if_empty(),
      json::field("description", &Subagent::description).skip_if_empty(), json::field<SubagentStateCodec>("state", &Subagent::state),
      json::field("tool", &Subagent::tool).skip_if_empty(), json::field("startedAt", &Subagent::started_at),
      json::field("updatedAt", &Subagent::updated_at));
  return r;
}

const json::Record<LastError>& LastError::json_record() {
  static const auto r = json::record<LastError>("LastError", json::field("tool", &LastError::tool).skip_if_empty(),
                                                json::field("message", &LastError::message),
                                                json::field("at", &LastError::at));
  return r;
}

// These names are the saved format, so renaming one makes older files lose that field or fail to
// read. The pending tasks are left out on purpose of the format: they live only in memory and are
// gone after a restart.
const json::Record<StatusEntry>& StatusEntry::json_record() {
  using E = StatusEntry;
  static const auto r = json::record<E>(
      "StatusEntry", json::field<StatusCodec>("status", &E::status), json::field("updated_at", &E::updated_at),
      json::field("title", &E::title).skip_if_empty(), json::field("session_id", &E::session_id),
      json::field("cwd", &E::cwd), json::field("tab_id", &E::tab_id).skip_if_empty(),
      json::field("tool", &E::tool).skip_if_empty(), json::field("tool_target", &E::tool_target).skip_if_empty(),
      json::field("prompt", &E::prompt).skip_if_empty(), json::field("waiting_on", &E::waiting_on).skip_if_empty(),
      json::field("interrupted", &E::interrupted).defaulted(), json::field("ended", &E::ended).defaulted(),
      json::field("transcript_path", &E::transcript_path).skip_if_empty(),
      json::field("last_error", &E::last_error).skip_if_empty(), json::field("subagents", &E::subagents).defaulted(),
      json::field("stale", &E::stale).defaulted());
  return r;
}

const json::Record<TabSession>& TabSession::json_record() {
  using T = TabSession;
  static const auto r = json::record<T>(
      "TabSession", json::field("tabId", &T::tab_id), json::field("cwd", &T::cwd),
      json::field("sessionId", &T::session_id), json::field("title", &T::title).skip_if_empty(),
      json::field("profile", &T::profile).skip_if_empty(), json::field("projectId", &T::project_id).skip_if_empty(),
      json::field("lastSeen", &T::last_seen));
  return r;
}

const json::Record<LeadStatusEvent>& LeadStatusEvent::json_record() {
  using L = LeadStatusEvent;
  static const auto r = json::record<L>(
      "LeadStatusEvent", json::field("seq", &L::seq), json::field("at", &L::at), json::field("kind", &L::kind),
      json::field("cwd", &L::cwd), json::field("sessionId", &L::session_id),
      json::field("tabId", &L::tab_id).skip_if_empty(), json::field("title", &L::title).skip_if_empty(),
      json::field("detail", &L::detail).skip_if_empty());
  return r;
}

const json::Record<SavedTables>& SavedTables::json_record() {
  using S = SavedTables;
  static const auto r =
      json::record<S>("StoreFileV2", json::field("version", &S::version), json::field("entries", &S::entries),
                      json::field("tab_sessions", &S::tab_sessions).defaulted());
  return r;
}

// Tries the two forms in order and drops the error of each attempt, so the caller gets only the
// fixed text at the end and not the field that failed.
Result<SavedTables> read_saved_tables(std::string_view text) {
  // The current form first, also as the array of its fields; an array
  // that is not that is tried as the earlier list.
  const std::string_view body = text::trim(text);
  // The readers get the whole text; the trimmed body serves only to see whether the first
  // character opens an array.
  if (auto current = json::read<SavedTables>(text)) return std::move(*current);
  if (!body.empty() && body.front() == '[') {
    if (auto entries = json::read<std::vector<StatusEntry>>(text)) {
      SavedTables t;
      t.entries = std::move(*entries);
      return t;
    }
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum StoreFileOnDisk"));
}

// ---------------------------------------------------------------- folders

std::string normal_folder(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  // Two leading slashes of either kind are kept as "//", and further ones are skipped here: "///a"
  // gives "//a". Without this branch the loop below would fold the prefix to a single '/'.
  if (path.size() >= 2 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\')) {
    out = "//";
    i = 2;
    while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
  }
  for (; i < path.size(); ++i) {
    const char c = path[i] == '\\' ? '/' : path[i];
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // Tested on the result, where slashes are already folded. "c:" becomes "C:/", whose length of 3
  // is what spares its final '/' below.
  const bool drive = out.size() >= 2 && out[1] == ':' &&
                     ((out[0] >= 'a' && out[0] <= 'z') || (out[0] >= 'A' && out[0] <= 'Z'));
  if (drive) {
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    if (out.size() == 2) out.push_back('/');
  }
  // A trailing '/' goes, except the root's, a network prefix's and a drive's.
  if (out.size() > 1 && out.back() == '/' && out != "//" && !(drive && out.size() == 3)) out.pop_back();
  return out;
}

// Only the first text is normalised, so with the flag set the caller must pass b already in normal
// form. This lets a loop normalise the wanted folder once instead of for each entry.
bool same_folder(std::string_view a, std::string_view b, bool slashes) {
  if (!slashes) return a == b;
  return normal_folder(a) == b;
}

// ---------------------------------------------------------------- entries

namespace {

// Subtraction that stops at the ends of the range instead of overflowing, as times can come from a
// loaded file. A time in the future gives a negative age, which counts as fresh in the comparisons
// below.
std::int64_t age(std::int64_t now, std::int64_t then) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(now, then, &d))
    return now >= then ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return d;
}

// Only the last 256 KiB (262,144 bytes) of a transcript are read, since just its last turn
// matters.
constexpr std::uint64_t kTailBytes = 262'144;
constexpr std::size_t kTranscriptCacheMax = 256;

// What the last reading of a transcript found. It holds only while the file's modification time
// and size are both unchanged.
struct CachedTranscript {
  std::int64_t mtime_ms = 0;
  std::uint64_t size = 0;
  bool interrupted = false;
  std::int64_t at = 0;
};

// The NUL keeps the two parts apart: without it "a" with "bc" and "ab" with "c" would share a key.
// The tab table uses the same form with a tab id as the second part.
std::string registry_key(std::string_view cwd, std::string_view session) {
  std::string k(cwd);
  k.push_back('\0');
  k.append(session);
  return k;
}

// Each mutex guards the members that follow it, up to the next mutex. The mutexes are not
// recursive, so a function holding one must not call another that takes the same one.
struct Tables {
  std::mutex reg_m;
  std::unordered_map<std::string, StatusEntry> reg;
  // The soonest instant an entry of reg can have aged out (the lowest
  // number: look at once); an update walks reg for old entries only from
  // then on. Guarded by reg_m.
  std::int64_t aged_from = std::numeric_limits<std::int64_t>::min();
  std::mutex tab_m;
  std::unordered_map<std::string, TabSession> tabs;
  std::mutex ring_m;
  std::deque<LeadStatusEvent> ring;
  // Numbers start at 1, so 0 can stand for "nothing seen yet" in events_since.
  std::uint64_t next_seq = 1;
  std::mutex sweep_m;
  // 0 means no sweep has run yet, so the first one is not held back.
  std::int64_t last_sweep = 0;
  std::mutex tc_m;
  std::unordered_map<std::string, CachedTranscript> transcripts;
};

// Never destroyed: a thread still answering a hook during exit finds it whole.
Tables& tables() {
  static Tables* t = new Tables();
  return *t;
}

// Callers read *e.tab_id right after this test, so the check for a tab must stay in it.
bool usable(const StatusEntry& e) {
  return !e.ended && e.title && e.tab_id && uuid::is_uuid_text(e.session_id);
}

// Ended sessions silent more than 5 minutes, others silent more than 7 days.
bool prune_old(std::unordered_map<std::string, StatusEntry>& reg, std::int64_t now) {
  bool removed = false;
  for (auto it = reg.begin(); it != reg.end();) {
    const std::int64_t a = age(now, it->second.updated_at);
    // The limits are 300,000 ms and 604,800,000 ms; the extra 1 turns "at least" into "more than".
    // ages_out_at has to use the same two numbers, or update_entry would look for old entries at
    // the wrong time.
    if (a >= (it->second.ended ? 300'001 : 604'800'001)) {
      it = reg.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

// The instant from which the age rule removes e.
std::int64_t ages_out_at(const StatusEntry& e) {
  std::int64_t at = 0;
  // An ended entry last updated at 1,000,000 goes from 1,300,001 on. A sum that overflows means it
  // never comes due.
  if (__builtin_add_overflow(e.updated_at, e.ended ? 300'001 : 604'800'001, &at))
    return std::numeric_limits<std::int64_t>::max();
  return at;
}

// All but the 3 newest sessions of one (cwd, tab id) group.
bool prune_group(std::unordered_map<std::string, StatusEntry>& reg, const std::string& cwd,
                 const std::optional<std::string>& tab) {
  std::vector<std::pair<std::int64_t, const std::string*>> list;
  for (const auto& [k, e] : reg)
    if (e.cwd == cwd && e.tab_id == tab) list.push_back({e.updated_at, &k});
  if (list.size() < 4) return false;
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The keys are copied before erasing because the list points at the keys inside the map, which
  // go away with their entries.
  std::vector<std::string> drop;
  for (std::size_t i = 3; i < list.size(); ++i) drop.push_back(*list[i].second);
  for (const auto& k : drop) reg.erase(k);
  return true;
}

// The full form of the pruning: every group is checked, where update_entry checks only the group
// that grew. Sessions without a tab form one group per folder, so of those too only 3 stay.
bool prune_map(std::unordered_map<std::string, StatusEntry>& reg, std::int64_t now) {
  // Old entries go first so that they do not count towards a group's 3 places.
  bool removed = prune_old(reg, now);
  std::map<std::pair<std::string, std::optional<std::string>>, std::vector<std::pair<std::int64_t, std::string>>>
      groups;
  for (const auto& [k, e] : reg) groups[{e.cwd, e.tab_id}].push_back({e.updated_at, k});
  for (auto& [g, list] : groups) {
    if (list.size() < 4) continue;
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 3; i < list.size(); ++i) reg.erase(list[i].second);
    removed = true;
  }
  return removed;
}

}  // namespace

// The folder is stored as given, so the caller passes it already normalised. The status stays
// unknown until an event sets it.
StatusEntry new_status_entry(std::string cwd, std::string session_id, std::int64_t now) {
  StatusEntry e;
  e.status = AgentStatus::Unknown;
  e.updated_at = now;
  e.cwd = std::move(cwd);
  e.session_id = std::move(session_id);
  return e;
}

StatusEntry apply_staleness(StatusEntry e, std::int64_t now) {
  if (e.status != AgentStatus::Done && e.status != AgentStatus::Error) {
    std::int64_t last = e.updated_at;
    // A sub-agent's activity keeps its session alive: with the entry silent for 40 minutes but a
    // sub-agent updated 5 minutes ago, the age is 5 minutes and the status stays.
    for (const auto& s : e.subagents) last = std::max(last, s.updated_at);
    if (age(now, last) > kStaleMs) {
      e.stale = true;
      e.status = AgentStatus::Idle;
    }
  }
  // Runs whatever the session's status is, so a done session also stops showing sub-agents as
  // working.
  for (auto& s : e.subagents)
    if (s.state == SubagentState::Working && age(now, s.updated_at) > kStaleMs) s.state = SubagentState::Done;
  return e;
}

// Walks the lines from the end and decides on the last one whose type is "assistant" or "user".
// Blank lines, broken JSON and other types are passed over; a text without a deciding line gives
// false and 0.
std::pair<bool, std::int64_t> transcript_interrupted(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = text.substr(start, end - start);
    // Steps over the newline before this line. At the start of the text it becomes 0, which ends
    // the loop.
    end = start == 0 ? 0 : start - 1;
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    const json::Value* type = v->find("type");
    if (!type || !type->is_string()) continue;
    const std::string& t = type->as_string();
    if (t != "assistant" && t != "user") continue;
    // An assistant line after the interruption means the session went on, so an earlier
    // interruption no longer counts.
    if (t != "user") return {false, 0};
    const json::Value* message = v->find("message");
    const json::Value* content = message ? message->find("content") : nullptr;
    bool found = false;
    if (content && content->is_array())
      for (const auto& part : content->as_array()) {
        const json::Value* tx = part.find("text");
        if (tx && tx->is_string() && text::trim_start(tx->as_string()).starts_with("[Request interrupted by user")) {
          found = true;
          break;
        }
      }
    if (!found) return {false, 0};
    // The time is needed to compare the interruption with the entry's last update, so a marker
    // without a readable timestamp counts as no interruption.
    const json::Value* ts = v->find("timestamp");
    if (!ts || !ts->is_string()) return {false, 0};
    auto at = time::parse_rfc3339(ts->as_string());
    if (!at) return {false, 0};
    return {true, *at};
  }
  return {false, 0};
}

// Any failure on the way returns the entry unchanged. Because file reading can happen here,
// callers run it on copies after letting go of the registry's lock.
StatusEntry apply_transcript_interrupt(StatusEntry e) {
  if ((e.status != AgentStatus::Working && e.status != AgentStatus::Waiting) || e.ended || !e.transcript_path) return e;
  const std::string path = *e.transcript_path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return e;
  // Whole seconds and nanoseconds become milliseconds: 5 s and 250,000,000 ns give 5250.
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  if (mtime <= 0) return e;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto& t = tables();
  std::optional<CachedTranscript> hit;
  {
    std::lock_guard lk(t.tc_m);
    if (auto it = t.transcripts.find(path);
        it != t.transcripts.end() && it->second.mtime_ms == mtime && it->second.size == size)
      hit = it->second;
  }
  // The file is read without the cache's lock, so a slow read does not hold up others. Two threads
  // may both read the same file; the later one simply overwrites the result.
  if (!hit) {
    const std::uint64_t from = size > kTailBytes ? size - kTailBytes : 0;
    auto bytes = jsonfile::read_from(path, from);
    if (!bytes) return e;
    std::string tail = text::lossy_utf8(*bytes);
    // A reading that starts mid-file probably begins inside a line, so everything up to the first
    // newline is dropped. With no newline at all nothing usable is left and the result is "not
    // interrupted".
    if (from > 0) {
      const auto nl = tail.find('\n');
      tail = nl == std::string::npos ? std::string() : tail.substr(nl + 1);
    }
    const auto [interrupted, at] = transcript_interrupted(tail);
    hit = CachedTranscript{mtime, size, interrupted, at};
    std::lock_guard lk(t.tc_m);
    // The whole cache is emptied once it holds more than 256 files; an entry lost this way costs
    // one more reading.
    if (t.transcripts.size() > kTranscriptCacheMax) t.transcripts.clear();
    t.transcripts[path] = *hit;
  }
  std::int64_t limit = 0;
  // An interruption at 100,000 still applies to an entry updated at 102,500 (limit 103,000) but
  // not to one updated at 104,000, which has seen later activity. The maximum below keeps the
  // update time from moving back.
  if (hit->interrupted && !__builtin_add_overflow(hit->at, 3000, &limit) && limit >= e.updated_at) {
    e.status = AgentStatus::Done;
    e.interrupted = true;
    e.tool.reset();
    e.tool_target.reset();
    e.waiting_on.reset();
    e.updated_at = std::max(e.updated_at, hit->at);
  }
  return e;
}

void push_pending_task(StatusEntry& e, std::optional<std::string> description,
                       std::optional<std::string> subagent_type) {
  if (description) description = clip_text(*description, 200);
  e.pending.push_back(PendingTask{std::move(description), std::move(subagent_type)});
  while (e.pending.size() > kMaxPendingTasks) e.pending.pop_front();
}

// ---------------------------------------------------------------- tables

bool prune_registry(std::int64_t now) {
  auto& t = tables();
  std::lock_guard lk(t.reg_m);
  return prune_map(t.reg, now);
}

// The change f runs with the registry's lock held, so it must not call any function here that
// takes it, such as latest_for_session or prune_registry; that would deadlock.
std::optional<StatusEntry> update_entry(const EntryKey& key, std::int64_t now, const EntryChange& f) {
  auto& t = tables();
  const std::string k = registry_key(key.cwd, key.session_id);
  std::lock_guard lk(t.reg_m);
  // The stored entry is lent to the change rather than copied for it (every
  // hook event passes here, under the one lock), and put back as it was
  // when the change declines or fails.
  auto it = t.reg.find(k);
  std::optional<StatusEntry> current;
  if (it != t.reg.end()) current = std::move(it->second);
  // Puts the lent entry back on every exit before the disarming below, also when f throws. It is
  // declared after current, so it is destroyed first, while current still exists.
  struct PutBack {
    std::unordered_map<std::string, StatusEntry>::iterator at;
    std::optional<StatusEntry>& entry;
    bool armed;
    ~PutBack() {
      if (armed) at->second = std::move(*entry);
    }
  } put_back{it, current, current.has_value()};
  auto next = f(current);
  if (!next) return std::nullopt;
  put_back.armed = false;
  // Only this session's group can have grown, and only when the entry is
  // new to it; the age rule covers the rest.
  const bool joined = !current || current->cwd != next->cwd || current->tab_id != next->tab_id;
  if (it != t.reg.end())
    it->second = *next;
  else
    t.reg.emplace(k, *next);
  // aged_from may be too early but must not be too late, or old entries would stay. Refreshing an
  // entry leaves its earlier time standing, which costs one needless walk before the loop below
  // sets the exact value.
  t.aged_from = std::min(t.aged_from, ages_out_at(*next));
  if (now >= t.aged_from) {
    prune_old(t.reg, now);
    t.aged_from = std::numeric_limits<std::int64_t>::max();
    for (const auto& [key, e] : t.reg) t.aged_from = std::min(t.aged_from, ages_out_at(e));
  }
  if (joined) prune_group(t.reg, next->cwd, next->tab_id);
  // The copy is returned even if the pruning just removed the stored entry, for instance because
  // three newer sessions share its tab.
  return next;
}

// The key comes from key_cwd, not from s.cwd. After a load it is rebuilt from the normalised
// s.cwd, so the two must agree for the binding to be found again.
void put_binding(const std::string& key_cwd, const std::string& tab, TabSession s) {
  auto& t = tables();
  std::lock_guard lk(t.tab_m);
  t.tabs[registry_key(key_cwd, tab)] = std::move(s);
}

std::optional<TabSession> binding(const std::string& key_cwd, const std::string& tab) {
  auto& t = tables();
  std::lock_guard lk(t.tab_m);
  if (auto it = t.tabs.find(registry_key(key_cwd, tab)); it != t.tabs.end()) return it->second;
  return std::nullopt;
}

// The session is compared because another session may have taken over the tab since; its binding
// must survive the end of the earlier one.
void remove_binding_of(const std::string& key_cwd, const std::string& tab, std::string_view session_id) {
  auto& t = tables();
  std::lock_guard lk(t.tab_m);
  if (auto it = t.tabs.find(registry_key(key_cwd, tab)); it != t.tabs.end() && it->second.session_id == session_id)
    t.tabs.erase(it);
}

std::uint64_t push_event(LeadStatusEvent ev) {
  auto& t = tables();
  std::lock_guard lk(t.ring_m);
  // Any number set by the caller is overwritten. Numbering and appending share one lock, so the
  // ring stays in rising order.
  ev.seq = t.next_seq++;
  t.ring.push_back(std::move(ev));
  while (t.ring.size() > kRingSize) t.ring.pop_front();
  return t.ring.back().seq;
}

// A reader that falls behind misses what has left the ring: after 205 events it holds 6 to 205, so
// asking from 0 gives 200 events and the number 205.
std::pair<std::uint64_t, std::vector<LeadStatusEvent>> events_since(std::uint64_t since) {
  auto& t = tables();
  std::lock_guard lk(t.ring_m);
  std::vector<LeadStatusEvent> out;
  for (const auto& e : t.ring)
    if (e.seq > since) out.push_back(e);
  return {t.next_seq - 1, std::move(out)};
}

void sweep() {
  auto& t = tables();
  const std::int64_t now = clock::now_unix_ms();
  {
    std::lock_guard lk(t.sweep_m);
    if (t.last_sweep != 0 && age(now, t.last_sweep) < 60'000) return;
    // Stamped before pruning, so other threads arriving meanwhile return at once. The block
    // releases this lock before prune_registry takes the registry's.
    t.last_sweep = now;
  }
  if (prune_registry(now)) request_save();
}

std::vector<StatusEntry> known_sessions() {
  sweep();
  auto& t = tables();
  const std::int64_t now = clock::now_unix_ms();
  std::vector<StatusEntry> out;
  {
    std::lock_guard lk(t.reg_m);
    out.reserve(t.reg.size());
    for (const auto& [k, e] : t.reg) out.push_back(apply_staleness(e, now));
  }
  // Done after the registry's lock is released, since it may read one file per session. Staleness
  // comes first: a session it has set to idle is no longer checked for an interruption.
  for (auto& e : out) e = apply_transcript_interrupt(std::move(e));
  return out;
}

std::optional<StatusEntry> status_for_tab(std::string_view cwd, std::string_view tab_id) {
  const std::int64_t now = clock::now_unix_ms();
  const std::string want = normal_folder(cwd);
  auto& t = tables();
  std::optional<StatusEntry> best;
  {
    std::lock_guard lk(t.reg_m);
    for (const auto& [k, e] : t.reg) {
      if (e.ended || !e.tab_id || *e.tab_id != tab_id || normal_folder(e.cwd) != want) continue;
      if (!best || e.updated_at > best->updated_at) best = e;
    }
  }
  if (!best) return std::nullopt;
  return apply_transcript_interrupt(apply_staleness(std::move(*best), now));
}

std::optional<StatusEntry> latest_for_session(std::string_view session_id) {
  auto& t = tables();
  std::optional<StatusEntry> best;
  {
    std::lock_guard lk(t.reg_m);
    for (const auto& [k, e] : t.reg)
      if (e.session_id == session_id && (!best || e.updated_at > best->updated_at)) best = e;
  }
  if (!best) return std::nullopt;
  return apply_transcript_interrupt(apply_staleness(std::move(*best), clock::now_unix_ms()));
}

// Gives the entry as stored, without the staleness or interruption corrections that status_for_tab
// applies, and skips sessions that usable refuses.
std::optional<StatusEntry> latest_for_tab(std::string_view folder, std::string_view tab_id, bool slashes) {
  sweep();
  const std::string want = slashes ? normal_folder(folder) : std::string(folder);
  auto& t = tables();
  std::optional<StatusEntry> best;
  // Must come after sweep, which takes this same lock when it prunes.
  std::lock_guard lk(t.reg_m);
  for (const auto& [k, e] : t.reg) {
    if (!usable(e) || *e.tab_id != tab_id || !same_folder(e.cwd, want, slashes)) continue;
    if (!best || e.updated_at > best->updated_at) best = e;
  }
  return best;
}

std::vector<StatusEntry> sessions_in_folder(std::string_view folder) {
  sweep();
  const std::string want = normal_folder(folder);
  auto& t = tables();
  // Ordered by tab id, so the stable sort below lists sessions with equal update times in the same
  // order on each call.
  std::map<std::string, StatusEntry> per_tab;
  {
    std::lock_guard lk(t.reg_m);
    for (const auto& [k, e] : t.reg) {
      if (!usable(e) || !same_folder(e.cwd, want, true)) continue;
      auto it = per_tab.find(*e.tab_id);
      if (it == per_tab.end() || e.updated_at > it->second.updated_at) per_tab[*e.tab_id] = e;
    }
  }
  std::vector<StatusEntry> out;
  for (auto& [tab, e] : per_tab) out.push_back(std::move(e));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

std::vector<TabSession> bindings_in_folders(const std::vector<std::string>& folders) {
  std::vector<std::string> wanted;
  for (const auto& f : folders) wanted.push_back(normal_folder(f));
  auto& t = tables();
  std::vector<TabSession> out;
  std::lock_guard lk(t.tab_m);
  for (const auto& [k, b] : t.tabs)
    for (const auto& w : wanted)
      if (same_folder(b.cwd, w, true)) {
        out.push_back(b);
        // Stops at the first match, so a binding is listed once even when two given folders have
        // the same normal form.
        break;
      }
  return out;
}

// The tables are copied one after the other, so a change made in between can show in the second
// copy and not in the first.
SavedTables snapshot() {
  auto& t = tables();
  SavedTables s;
  {
    std::lock_guard lk(t.reg_m);
    s.entries.reserve(t.reg.size());
    for (const auto& [k, e] : t.reg) s.entries.push_back(e);
  }
  {
    std::lock_guard lk(t.tab_m);
    s.tab_sessions.reserve(t.tabs.size());
    for (const auto& [k, b] : t.tabs) s.tab_sessions.push_back(b);
  }
  return s;
}

void replace_tables(SavedTables s) {
  auto& t = tables();
  {
    std::lock_guard lk(t.reg_m);
    t.reg.clear();
    // The lowest value makes the next update_entry look for old entries at once, as the loaded
    // ones may have aged while the program was not running.
    t.aged_from = std::numeric_limits<std::int64_t>::min();
    for (auto& e : s.entries) {
      e.cwd = normal_folder(e.cwd);
      // Staleness is worked out anew on each reading, so a saved flag must not carry over.
      e.stale = false;
      // The key is built before the entry is moved from. Two loaded entries whose folders become
      // equal once normalised share a key, and the later one stays.
      std::string k = registry_key(e.cwd, e.session_id);
      t.reg[std::move(k)] = std::move(e);
    }
  }
  std::lock_guard lk(t.tab_m);
  t.tabs.clear();
  for (auto& b : s.tab_sessions) {
    b.cwd = normal_folder(b.cwd);
    std::string k = registry_key(b.cwd, b.tab_id);
    t.tabs[std::move(k)] = std::move(b);
  }
}

// Locks each table in turn and lets go before the next, so another thread can see some tables
// empty and others not yet.
void clear_tables() {
  auto& t = tables();
  {
    std::lock_guard lk(t.reg_m);
    t.reg.clear();
    t.aged_from = std::numeric_limits<std::int64_t>::min();
  }
  {
    std::lock_guard lk(t.tab_m);
    t.tabs.clear();
  }
  {
    std::lock_guard lk(t.ring_m);
    t.ring.clear();
    t.next_seq = 1;
  }
  {
    std::lock_guard lk(t.sweep_m);
    t.last_sweep = 0;
  }
  std::lock_guard lk(t.tc_m);
  t.transcripts.clear();
}

}  // namespace rez::hooks

REZ_JSON_RECORD(rez::hooks::Subagent);
REZ_JSON_RECORD(rez::hooks::LastError);
REZ_JSON_RECORD(rez::hooks::StatusEntry);
REZ_JSON_RECORD(rez::hooks::TabSession);
REZ_JSON_RECORD(rez::hooks::LeadStatusEvent);
REZ_JSON_RECORD(rez::hooks::SavedTables);
