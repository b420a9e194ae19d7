/*
 * Appends agent change events to a store of day logs, per-session index files and patch blobs
 * named by their hash. An append checks its input, prepares and redacts the patch, then under one
 * process-wide lock looks for a duplicate key, picks the turn and sequence number and writes. The
 * write order is blob, intent line, day-log line, key line, so a log line does not name a blob
 * still to be written and an interrupted append can be recognised later. Session indexes are
 * cached in memory and rebuilt from their files when absent. The remaining functions work out
 * store paths, list the days and redact text.
 */
#include "seats/agent_changes/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include "base/filesys/leftovers.hpp"
#include "base/filesys/replace.hpp"
#include "seats/work_record/work_record.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "service/logs/logs.hpp"
#include "store/digest/digest.hpp"
#include "store/gitfiles/gitfiles.hpp"
#include "sync/guard/detect.hpp"

namespace rez::agent_changes {

namespace fs = std::filesystem;



namespace {
// A reference whose three parts are all unset counts as no reference, so the event is not written
// with an empty object.
bool no_orch_store(const std::optional<OrchRef>& o) { return !o || (!o->id && !o->node && !o->dispatch); }
}  // namespace

const json::Record<ChangeInput>& ChangeInput::json_record() {
  using I = ChangeInput;
  // No field is required when reading: a missing op becomes Edit and a missing source Direct.
  // Empty session, key or path values are refused later, when the event is appended.
  static const auto r = json::record<I>(
      "ChangeInput", json::field("session", &I::session).defaulted(), json::field("cli", &I::cli).defaulted(),
      json::field("agent", &I::agent).defaulted(), json::field("tool", &I::tool).defaulted(),
      json::field("path", &I::path).defaulted(), json::field("key", &I::key).defaulted(),
      json::field("model", &I::model).defaulted(), json::field("seat", &I::seat).defaulted(),
      json::field("tool_use_id", &I::tool_use_id).defaulted(), json::field("prompt_id", &I::prompt_id).defaulted(),
      json::field("worktree", &I::worktree).defaulted(), json::field("from", &I::from).defaulted(),
      json::field("before_hash", &I::before_hash).defaulted(), json::field("after_hash", &I::after_hash).defaulted(),
      json::field("cwd", &I::cwd).defaulted(), json::field("content", &I::content).defaulted(),
      json::field("orch", &I::orch).defaulted(), json::field("turn", &I::turn).defaulted(),
      json::field("ts_ms", &I::ts_ms).defaulted(), json::field("adds", &I::adds).defaulted(),
      json::field("dels", &I::dels).defaulted(), json::field("outside", &I::outside).defaulted(),
      json::field("coarse", &I::coarse).defaulted(), json::field("op", &I::op).defaults_to(ChangeOp::Edit),
      json::field("patch_state", &I::patch_state).defaulted(),
      json::field("source", &I::source).defaults_to(ChangeSource::Direct));
  return r;
}

// Leaves the fields not passed in at their defaults, content and patch state among them, for the
// caller to fill.
ChangeInput new_input(std::string cli, std::string agent, std::string session, std::string tool, std::string path,
                      ChangeOp op, ChangeSource source, std::int64_t ts_ms, std::string key) {
  ChangeInput in;
  in.cli = std::move(cli);
  in.agent = std::move(agent);
  in.session = std::move(session);
  in.tool = std::move(tool);
  in.path = std::move(path);
  in.op = op;
  in.source = source;
  in.ts_ms = ts_ms;
  in.key = std::move(key);
  return in;
}

namespace {

// What the appender needs to know of a session: which keys are recorded, which turn each prompt
// has, and the highest numbers so far, from which the next ones follow by adding one.
struct SessionIndex {
  // Filled up to a cap, so once it is full a key missing here may still be in the index file.
  std::map<std::string, std::uint64_t, std::less<>> keys;
  std::map<std::string, std::uint32_t, std::less<>> prompts;
  std::uint64_t last_seq = 0;
  std::uint32_t last_turn = 0;
};

// The mutex guards both containers and is also held by an append through its file writes, so
// appends in this process run one at a time.
struct IndexCache {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, SessionIndex> entries;
  // Insertion order, for eviction: the session loaded first goes first, however recently it was
  // used.
  std::deque<std::pair<std::string, std::string>> order;
};

IndexCache& cache_store() {
  static IndexCache c;
  return c;
}

// Index lines are split at tabs and line feeds, so a key or prompt id must hold neither. "a\tb"
// becomes "a b", and the two then count as the same key.
std::string sanitised_store(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return out;
}

// A missing path is not a link, so checks on places yet to be created pass.
bool is_link_store(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::uint64_t> number_store(std::string_view t) {
  // One leading plus sign is accepted; a sign alone is not a number.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. At n = 1844674407370955161 a next digit
    // of 5 just fits 64 bits, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The whole lines of a file (a torn last line, without its line feed, is
// not one), each without its line feed and one carriage return before it.
template <class F>
void each_line_store(const fs::path& p, F&& f) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as having no lines, so a new session starts with an empty
  // index.
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line feed after it: torn
    if (line.ends_with('\r')) line.pop_back();
    f(std::string_view(line));
  }
}

std::vector<std::string_view> fields_store(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const auto tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    // Stops after four fields and drops anything behind a fourth tab. Empty fields are kept:
    // "k\t\t7" gives three.
    if (tab == std::string_view::npos || out.size() == 4) return out;
    at = tab + 1;
  }
}

// Whether the day log holds an event of the session with the key.
bool day_has_key_store(const fs::path& day, std::string_view session, std::string_view key) {
  // The key as the line carries it, escaped by the same writer: a key with
  // a quote, a backslash or a control character is not found as it is.
  std::string written = json::write(json::Value(std::string(key)));
  // Without the surrounding quotes, ready for a plain text search in the raw line.
  const std::string_view inner = std::string_view(written).substr(1, written.size() - 2);
  bool found = false;
  each_line_store(day, [&](std::string_view line) {
    // The cheap search spares parsing lines that cannot match. Once the key is found, the
    // remaining lines are read but skipped.
    if (found || line.find(inner) == std::string_view::npos) return;
    auto v = json::parse(line);
    if (!v || !v->is_object()) return;
    const json::Value* s = v->as_object().find("session");
    const json::Value* k = v->as_object().find("key");
    // The text search may have hit another field or a longer key, so both values are compared
    // exactly.
    found = s && k && s->get_string() && k->get_string() && *s->get_string() == session && *k->get_string() == key;
  });
  return found;
}

// Replays the index file from top to bottom, then settles the intents left open. A line with too
// few fields, a tag longer than one character or an unreadable number is skipped.
SessionIndex load_index_store(const fs::path& store, const fs::path& idx, std::string_view session) {
  SessionIndex ix;
  // Intents: a line noted before its event's log line; the event counts
  // when the day log holds it (the writer ended between the two).
  std::map<std::string, std::pair<std::uint64_t, std::string>> intents;
  each_line_store(idx, [&](std::string_view line) {
    const auto f = fields_store(line);
    if (f.size() < 3 || f[0].size() != 1) return;
    const auto n = number_store(f[2]);
    if (!n) return;
    switch (f[0][0]) {
      case 'k':
        // The first number stays when a key is repeated. The highest sequence number below
        // advances even when the cache is full, so new events still get fresh numbers.
        if (ix.keys.size() < kCachedKeys) ix.keys.emplace(std::string(f[1]), *n);
        ix.last_seq = std::max(ix.last_seq, *n);
        // The key line completes its intent, so the day log need not be searched for it.
        intents.erase(std::string(f[1]));
        break;
      case 'p': {
        const auto turn = static_cast<std::uint32_t>(*n);
        ix.prompts[std::string(f[1])] = turn;
        ix.last_turn = std::max(ix.last_turn, turn);
        break;
      }
      case 'w':
        // The number counts as used whether or not its event was written, so after a reload it is
        // not given out again.
        ix.last_seq = std::max(ix.last_seq, *n);
        if (f.size() == 4) intents[std::string(f[1])] = {*n, std::string(f[3])};
        break;
      default: break;
    }
  });
  // An index ending in "w\tk9\t12\t2026/01/02" with no matching "k" line leads to a search of
  // 2026/01/02.jsonl. If the event is there, k9 counts as recorded with number 12; if not, k9 may
  // be appended again. The next number is 13 in both cases. The length test admits only a value as
  // long as YYYY/MM/DD.
  for (const auto& [key, w] : intents)
    if (!ix.keys.contains(key) && w.second.size() == 10 && day_has_key_store(store / (w.second + ".jsonl"), session, key))
      if (ix.keys.size() < kCachedKeys) ix.keys.emplace(key, w.first);
  return ix;
}

// Whether the index file records the key: the look past a full cache.
bool index_has_key_store(const fs::path& idx, std::string_view key) {
  bool found = false;
  // Goes through the file from its start, which is why the caller turns to it only when the cache
  // is full and lacks the key.
  each_line_store(idx, [&](std::string_view line) {
    if (found) return;
    const auto f = fields_store(line);
    found = f.size() >= 3 && f[0] == "k" && f[1] == key && number_store(f[2]);
  });
  return found;
}

// Appends bytes to a file, made with its folders when missing. A torn last
// line (a writer ended mid-line) is ended first so that the new line stands
// on its own.
Status append_store(const fs::path& p, std::string_view bytes, bool sync) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fail("create " + p.parent_path().string() + ": " + ec.message());
  // Opened for reading too, as the last byte is inspected below. O_APPEND puts each write at the
  // end of the file, and O_NOFOLLOW makes the open fail when the last part of the path is a link.
  const int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("open " + p.string() + ": " + std::strerror(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    // If the byte cannot be read, the file is taken to end properly and no extra line feed is
    // added.
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    if (last != '\n') out.push_back('\n');
  }
  out.append(bytes);
  std::size_t done = 0;
  while (done < out.size()) {
    // A write may take only part of the bytes, so the loop carries on from where it stopped; an
    // interrupted one is simply tried again.
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is copied before the close, which may itself change errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return fail("write " + p.string() + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  // On failure the bytes may already be in the file even though the caller gets an error.
  if (sync && ::fsync(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail("sync " + p.string() + ": " + why);
  }
  ::close(fd);
  return {};
}

// A blob is written once: a sibling temporary file, flushed, renamed into
// place, then its folder flushed (a folder made for it here, its parent as
// well), so that the day-log line naming it never outlives the blob on a
// power loss; the temporary goes on any failure.
Status write_blob_store(const fs::path& blob, std::string_view text) {
  std::error_code ec;
  const fs::path folder = blob.parent_path();
  // True only when a folder was created by this call; the parent is then flushed below, so that
  // the new folder's own entry is kept.
  const bool made = fs::create_directories(folder, ec);
  if (ec) return fail("create " + folder.string() + ": " + ec.message());
  const fs::path tmp = filesys::staging_sibling(blob);
  filesys::StageOptions o;
  o.exact_mode = false;
  auto w = filesys::replace(tmp, blob, text, o);
  if (!w) {
    // The failing step chooses the message, so the error names the temporary file or the final
    // one, whichever was involved.
    const std::string why = std::strerror(w.error().error);
    switch (w.error().step) {
      case filesys::ReplaceError::Step::Open: return fail("create " + tmp.string() + ": " + why);
      case filesys::ReplaceError::Step::Write: return fail("write " + tmp.string() + ": " + why);
      case filesys::ReplaceError::Step::Replace: return fail("rename into " + blob.string() + ": " + why);
    }
  }
  if (made) filesys::sync_folder(folder.parent_path());
  return {};
}

}  // namespace

bool is_secret_path(std::string_view path) {
  std::string p(path);
  // Windows separators are turned round first, so "conf\.env" is tested as "conf/.env".
  std::replace(p.begin(), p.end(), '\\', '/');
  return guard::is_secret_file(p);
}

std::string redact_change_text(std::string_view text) {
  // Two passes: this one sees the text whole, so a match may span lines. The loop then redacts
  // each line without its leading space, plus or minus, so that "+KEY=1" is tested as "KEY=1", and
  // puts the marker back.
  const std::string whole = work_record::redact_text(text);
  std::string out;
  out.reserve(whole.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = whole.find('\n', at);
    const std::string_view line = std::string_view(whole).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && (line[0] == ' ' || line[0] == '+' || line[0] == '-')) {
      out += line[0];
      out += work_record::redact_text(line.substr(1));
    } else {
      out += work_record::redact_text(line);
    }
    // Leaves before a line feed is added, so the text ends with or without one just as it did
    // before.
    if (nl == std::string::npos) break;
    out += '\n';
    at = nl + 1;
  }
  return out;
}

// Exactly three levels below the project; the append step climbs three parents to get back to it,
// so the two must change together.
fs::path store_root(const fs::path& project) { return project / ".rez" / "history" / "changes"; }

fs::path index_path(const fs::path& store, std::string_view session) {
  return store / "sessions" / (work_record::safe_name(session) + ".idx");
}

std::optional<std::int64_t> index_modified_ms(const fs::path& store, std::string_view session) {
  struct stat st {};
  if (::stat(index_path(store, session).c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  // Seconds and nanoseconds joined and cut to milliseconds: 12 s and 345,678,901 ns give 12345.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::optional<fs::path> blob_path(const fs::path& store, std::string_view hash) {
  // Only 64 lowercase hex digits pass, so the value cannot carry a slash or dots into the path. A
  // hash starting "ab" lives under blobs/ab/ with its full name.
  if (hash.size() != 64 || !std::all_of(hash.begin(), hash.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  return store / "blobs" / std::string(hash.substr(0, 2)) / std::string(hash);
}

std::optional<std::string> day_of_log(std::string_view name) {
  // Two digits and ".jsonl" make eight characters: "07.jsonl" gives "07". The range is not
  // checked, so "99.jsonl" passes too.
  if (name.size() != 8 || !name.ends_with(".jsonl")) return std::nullopt;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(name[0]) || !digit(name[1])) return std::nullopt;
  return std::string(name.substr(0, 2));
}

std::vector<std::string> list_days(const fs::path& store) {
  auto names = [](const fs::path& dir, auto keep) {
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that is missing or unreadable ends the loop at once and adds no names.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (keep(it->path(), n)) out.push_back(n);
    }
    // The names have a fixed number of digits, so sorting them as text puts the days in date
    // order.
    std::sort(out.begin(), out.end());
    return out;
  };
  auto digits = [](std::string_view s, std::size_t n) {
    return s.size() >= n && std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n),
                                        [](char c) { return c >= '0' && c <= '9'; });
  };
  auto folder_of = [&](std::size_t width) {
    return [&, width](const fs::path& p, const std::string& n) {
      std::error_code ec;
      // Links are not followed, in line with the append step, which refuses to write through one.
      return n.size() == width && digits(n, width) && !is_link_store(p) && fs::is_directory(p, ec);
    };
  };
  std::vector<std::string> days;
  for (const auto& y : names(store, folder_of(4)))
    for (const auto& m : names(store / y, folder_of(2)))
      for (const auto& d : names(store / y / m, [&](const fs::path& p, const std::string& n) {
             std::error_code ec;
             return day_of_log(n) && !is_link_store(p) && !fs::is_directory(p, ec);
           }))
        days.push_back(y + "/" + m + "/" + *day_of_log(d));
  return days;
}

// Gives the written event, an empty optional when the session already holds the key, or an error.
// An error can come after the blob or the intent line was written; the session's cached numbers
// are then left as they were.
Result<std::optional<AgentChange>> append_event(const fs::path& store, ChangeInput in, std::int64_t now_ms) {
  if (in.session.empty() || in.key.empty() || in.path.empty())
    return fail("a change event needs a session, a key and a path");
  if (in.ts_ms <= 0) in.ts_ms = now_ms;
  // The cleaned key is used for the cache, the index and the event alike, so that later
  // comparisons agree.
  const std::string key = sanitised_store(in.key);
  // The event's own time picks the log, not the time of writing: 1767225600000 ms is 2026-01-01
  // UTC, so the line goes to 2026/01/01.jsonl. Times before 1970 are clamped to zero.
  const std::string ts = time::rfc3339_from_unix_secs(static_cast<std::uint64_t>(std::max<std::int64_t>(0, in.ts_ms / 1000)));
  std::string day = ts.size() >= 10 ? ts.substr(0, 10) : std::string("0000-00-00");
  std::replace(day.begin(), day.end(), '-', '/');
  const fs::path day_log = store / (day + ".jsonl");
  const fs::path idx = index_path(store, in.session);
  // Covers the levels from .rez down to the day log, the index and the blobs folder, before
  // anything is created.
  for (const fs::path& p : {store, store.parent_path(), store.parent_path().parent_path(), day_log.parent_path(),
                            day_log, store / "sessions", idx, store / "blobs", day_log.parent_path().parent_path()})
    if (is_link_store(p)) return fail(p.string() + " is a symbolic link: the change store is not written through one");
  std::error_code ec;
  if (!fs::exists(store, ec)) {
    // Done when the store does not exist yet, and only in a folder that has a rez.json. The result
    // is ignored, so a failure here does not stop the append.
    const fs::path project = store.parent_path().parent_path().parent_path();
    if (fs::exists(project / "rez.json", ec)) (void)store::layout::ensure_git_files(project);
  }

  // The patch.
  PatchState state = PatchState::None;
  bool redacted = false;
  std::optional<std::string> text, hash;
  // A state set by the caller wins over content: a withheld patch is recorded as withheld, and its
  // text is not stored even if present.
  if (in.content && !in.patch_state) {
    const std::string& c = *in.content;
    const std::size_t scan = std::min(c.size(), kBinaryScan);
    if (std::memchr(c.data(), 0, scan) != nullptr) state = PatchState::Binary;
    else if (c.size() <= kPatchCap) {
      // The size cap was applied to the text before redaction. The hash is taken afterwards, so
      // the blob's name matches the bytes it holds.
      text = redact_change_text(c);
      redacted = *text != c;
      hash = store::digest::sha256_hex(*text);
      state = PatchState::Stored;
    } else
      state = PatchState::TooLarge;
  } else if (in.patch_state) {
    state = *in.patch_state;
  }
  // From here on only the redacted copy is used.
  in.content.reset();

  auto& cache = cache_store();
  // Held to the end of the function: the duplicate check, the choice of numbers and the writes
  // have to be one step, or two threads could give one session the same sequence number.
  std::lock_guard lk(cache.m);
  const auto cache_key = std::pair{store.string(), in.session};
  auto it = cache.entries.find(cache_key);
  if (it == cache.entries.end()) {
    // An evicted session loses nothing lasting, since its index is read from the file again at its
    // next append.
    if (cache.entries.size() >= kCachedSessions && !cache.order.empty()) {
      cache.entries.erase(cache.order.front());
      cache.order.pop_front();
    }
    it = cache.entries.emplace(cache_key, load_index_store(store, idx, in.session)).first;
    cache.order.push_back(cache_key);
  }
  SessionIndex& ix = it->second;
  if (ix.keys.contains(key)) return std::optional<AgentChange>{};
  // With a full cache a missing key proves nothing, so the file is searched before the event
  // counts as new.
  if (ix.keys.size() >= kCachedKeys && index_has_key_store(idx, key)) return std::optional<AgentChange>{};

  std::optional<std::uint32_t> turn = in.turn;
  std::string pending;
  std::optional<std::string> prompt;
  // A turn given by the caller wins. Otherwise a known prompt keeps its turn and a new one gets
  // the next: after turns 1 and 2, prompt p3 gets 3. With neither, the turn stays unset.
  if (!turn && in.prompt_id) {
    prompt = sanitised_store(*in.prompt_id);
    if (auto p = ix.prompts.find(*prompt); p != ix.prompts.end()) turn = p->second;
    else {
      turn = ix.last_turn + 1;
      // Held back until the event is in the day log, so a failed append does not use up a turn.
      pending = "p\t" + *prompt + "\t" + std::to_string(*turn) + "\n";
    }
  }
  const std::uint64_t seq = ix.last_seq + 1;

  if (text) {
    const auto blob = *blob_path(store, *hash);
    // Equal patches share one blob. It is written before the log line that refers to it.
    if (!fs::exists(blob, ec))
      if (auto w = write_blob_store(blob, *text); !w) return fail(w.error().message);
  }

  AgentChange e;
  e.session = in.session;
  e.seq = seq;
  e.ts = ts;
  e.ts_ms = in.ts_ms;
  e.cli = in.cli;
  e.agent = in.agent;
  e.work = work_record::make_id(in.agent, in.session);
  e.model = in.model;
  e.seat = in.seat;
  e.tool_use_id = in.tool_use_id;
  e.tool = in.tool;
  e.turn = turn;
  e.prompt_id = in.prompt_id;
  e.path = in.path;
  e.outside = in.outside;
  e.worktree = in.worktree;
  e.from = in.from;
  e.op = in.op;
  e.before_hash = in.before_hash;
  e.after_hash = in.after_hash;
  e.adds = in.adds;
  e.dels = in.dels;
  // Set only when the patch text was stored; otherwise the state alone tells why there is none.
  e.patch_ref = hash;
  e.patch_state = state;
  e.redacted = redacted;
  e.source = in.source;
  e.coarse = in.coarse;
  e.cwd = in.cwd;
  e.orch = no_orch_store(in.orch) ? std::nullopt : in.orch;
  e.key = key;
  std::string line;
  try {
    line = json::write(json::to_value(e));
  } catch (const std::exception& x) {
    return fail("change event: " + std::string(x.what()));
  }
  // Checked before the intent and the log line, so an oversized event leaves no trace in either,
  // though its blob may already be written.
  if (line.size() > kLineCap)
    return fail("change event for " + in.path + " is " + std::to_string(line.size()) + " bytes: over the " +
                std::to_string(kLineCap) + " cap");

  // The intent first (not flushed: it only has to outlive this process),
  // so that an event whose index line never came is still found once.
  (void)append_store(idx, "w\t" + key + "\t" + std::to_string(seq) + "\t" + day + "\n", false);
  line.push_back('\n');
  // The event counts as recorded once this line is written and flushed. On failure the cached
  // numbers stay unchanged, so a retry in this process takes the same sequence number.
  if (auto a = append_store(day_log, line, true); !a) return fail(a.error().message);
  // The prompt line and the key line go out in one append. A failure is only logged, because the
  // event already stands in the day log, where the intent line lets a later load find it.
  if (auto a = append_store(idx, pending + "k\t" + key + "\t" + std::to_string(seq) + "\n", true); !a)
    logs::write_entry(logs::Level::Warn, logs::kServiceSource, "agent_changes",
                      "the index of session " + in.session + " could not be written: " + a.error().message);
  // The cache is moved forward only after the day-log write has succeeded.
  ix.last_seq = seq;
  if (!pending.empty()) {
    ix.last_turn = *turn;
    ix.prompts[*prompt] = *turn;
  }
  if (ix.keys.size() < kCachedKeys) ix.keys.emplace(key, seq);
  return std::optional<AgentChange>(std::move(e));
}

// Each input is appended on its own: a failure is noted and the rest go on. The lock is taken per
// event, so another thread's events may come in between.
BatchOutcome append_batch(const fs::path& store, std::vector<ChangeInput> inputs, std::int64_t now_ms) {
  BatchOutcome out;
  for (auto& in : inputs) {
    // Copied first, because the input is moved away before an error message can need its path.
    const std::string path = in.path;
    auto e = append_event(store, std::move(in), now_ms);
    if (!e)
      out.errors.push_back(path + ": " + e.error().message);
    else if (!*e) ++out.already;
    else out.written.push_back(std::move(**e));
  }
  return out;
}

// Appends wait as long as the caller keeps the returned lock. The mutex is not recursive, so the
// holding thread must not append or clear the cache until it has let go.
std::unique_lock<std::mutex> hold_appends() { return std::unique_lock<std::mutex>(cache_store().m); }

// The files are untouched; the next append to each session rebuilds its index from disk.
void forget_cached_indexes() {
  auto& c = cache_store();
  std::lock_guard lk(c.m);
  c.entries.clear();
  c.order.clear();
}

}  // namespace rez::agent_changes
