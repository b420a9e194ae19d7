/*
 * Loads and stores the loop guard's settings, watched turns and journal, each behind its own
 * mutex. Settings are read through a short-lived cache that a save empties. The turn state is read
 * from disk once, then lives in memory. Saving it takes four steps in order: copy the marked
 * entries under the state lock, turn them into text without it, join the texts, and write the
 * result. The journal is appended to line by line and now and then cut to its newest lines.
 */
#include "orchestration/loopguard/files.hpp"
#include "orchestration/loopguard/monitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/filesys/swap_writer.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "base/json_file/jsonl.hpp"
#include "files/config_path/config_path.hpp"

namespace rez::loopguard {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kJournalMaxBytes = 400'000;
// The trim is set off by bytes but cuts by lines, so it runs rarely: with lines of 200 bytes, 300
// of them leave about 60,000 bytes, and some 1,700 more fit before the next trim.
constexpr std::size_t kJournalKeepLines = 300;

// None means the file could not be read. An empty file gives an empty string: copying no
// characters sets the fail flag of `s`, which is not looked at.
std::optional<std::string> loopguard_files_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

// The turn book is written whole but not flushed: every turn's end
// rewrites it, many times a second under a busy fleet, and a flush per
// write held the hook answers behind the disk. It is swapped in for the
// last one, not renamed over it, which on ext4 would start writing it out
// at once, the most of each write's time. A book lost with the machine
// starts empty, as an unreadable one does.
bool loopguard_files_write(const fs::path& p, std::string_view bytes) {
  std::error_code ec;
  // The error is not looked at here: if the folder is still missing, the write below fails and
  // reports it.
  fs::create_directories(p.parent_path(), ec);
  return paths::write_atomic_swapped(p, bytes, 0600).has_value();
}

// `m` guards both values. `mode` is worked out from `held`, so whoever replaces or drops `held`
// must reset `mode` too.
struct SettingsCache {
  std::mutex m;
  std::optional<std::pair<Settings, std::chrono::steady_clock::time_point>> held;
  std::optional<Mode> mode;  // the mode in force for `held`
};
SettingsCache& settings_cache() {
  // Never destroyed, so a thread still running while the process exits can go on using it.
  static SettingsCache* c = new SettingsCache();
  return *c;
}

// Falls back as a whole: one value of the wrong type or out of range gives the defaults for every
// setting, not just for that one.
Settings read_settings_file() {
  auto text = loopguard_files_read(economy_path());
  if (!text) return {};
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return {};
  const json::Value* section = doc->find("loopGuard");
  if (!section) return {};
  auto s = json::from_value<Settings>(*section);
  if (!s || validate(*s)) return {};
  return *s;
}

std::mutex& journal_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

}  // namespace

fs::path economy_path() { return config::json_file_path("economy.json"); }
fs::path turns_path() { return config::json_file_path("loopguard-turns.json"); }
fs::path journal_path() { return config::json_file_path("loopguard-journal.jsonl"); }

std::chrono::steady_clock::time_point coarse_now() {
  timespec ts{};
  // The fallback can be compared with coarse readings because steady_clock counts on the same
  // monotonic clock on Linux.
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

Settings load_settings() {
  auto& c = settings_cache();
  std::lock_guard lk(c.m);
  const auto now = coarse_now();
  // A value read at second 10.0 is still served at 11.9 and read again at 12.0. The file is read
  // with the lock held, so callers arriving together wait for one read instead of each making
  // their own.
  if (c.held && now - c.held->second < std::chrono::seconds(2)) return c.held->first;
  Settings s = read_settings_file();
  c.held.emplace(s, now);
  c.mode.reset();
  return s;
}

InForce load_in_force() {
  auto& c = settings_cache();
  std::lock_guard lk(c.m);
  const auto now = coarse_now();
  if (!c.held || now - c.held->second >= std::chrono::seconds(2)) {
    c.held.emplace(read_settings_file(), now);
    c.mode.reset();
  }
  // load_settings may have refreshed `held` and left the mode unset, so it is worked out here when
  // first needed. The environment is then looked at once per cached value, not on each call.
  if (!c.mode) c.mode = effective_mode(c.held->first).first;
  return InForce{c.held->first, *c.mode};
}

void forget_settings_cache() {
  auto& c = settings_cache();
  std::lock_guard lk(c.m);
  c.held.reset();
  c.mode.reset();
}

// The environment wins when it holds one of the three words, whatever its case and surrounding
// blanks. Any other word falls through to the settings.
std::pair<Mode, std::string_view> effective_mode(const Settings& s) {
  if (auto raw = env::raw("REZ_ECONOMY_LOOPGUARD")) {
    std::string_view w = *raw;
    const auto b = w.find_first_not_of(" \t\r\n\v\f");
    // For " AUTO\n" the first kept character is at 1 and the last at 4, so 4 - 1 + 1 = 4
    // characters remain. A value of blanks alone becomes an empty view, which matches no word.
    w = b == std::string_view::npos ? std::string_view() : w.substr(b, w.find_last_not_of(" \t\r\n\v\f") - b + 1);
    auto is = [w](std::string_view word) {
      return w.size() == word.size() && std::equal(w.begin(), w.end(), word.begin(), [](char c, char l) {
               // Only the environment's letters are lowered, so the words compared with must be
               // written in lowercase.
               return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == l;
             });
    };
    if (is("off")) return {Mode::Off, "env"};
    if (is("propose")) return {Mode::Propose, "env"};
    if (is("auto")) return {Mode::Auto, "env"};
  }
  return {s.mode, "settings"};
}

std::optional<std::string> save_settings(const Settings& s) {
  // Checked before anything is touched, so refused settings leave both the cache and the file as
  // they were.
  if (auto bad = validate(s)) return bad;
  forget_settings_cache();
  const fs::path path = economy_path();
  // Starts as an empty object and is replaced by the file's content when that parses to an object,
  // which is how the other keys are kept.
  json::Value doc(json::Object{});
  if (auto text = loopguard_files_read(path))
    if (auto parsed = json::parse(*text); parsed && parsed->is_object()) doc = std::move(*parsed);
  doc.as_object().set("loopGuard", json::to_value(s));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (auto w = paths::write_atomic(path, json::write_pretty(doc) + "\n", 0600); !w) return w.error().message;
  return std::nullopt;
}

JournalEntry journal_entry(const TurnState& t, std::string_view action, const std::optional<Verdict>& v,
                           std::optional<std::string> text) {
  JournalEntry e;
  e.at = time::now_rfc3339();
  e.session = t.session;
  e.turn = t.n;
  e.cwd = t.cwd;
  e.repo = t.repo;
  e.calls = t.calls;
  e.errors = t.errors;
  e.orchestration = t.orchestration;
  e.node = t.node;
  e.seat = t.seat;
  e.action = std::string(action);
  // Without a verdict, the fields below keep their defaults.
  if (v) {
    e.stuck = v->stuck;
    e.confidence = v->confidence;
    e.source = v->source;
    e.reason = v->reason;
    e.cost_usd = v->cost_usd;
    e.model = v->model;
  }
  e.text = std::move(text);
  return e;
}

void append_journal(const JournalEntry& e) {
  std::string line = json::to_json(e);
  line.push_back('\n');
  const fs::path path = journal_path();
  // Held over the append and the trim: a line appended between the trim's reading and its
  // replacing of the file would be lost.
  std::lock_guard lk(journal_mutex());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write: a line is never interleaved with another.
  ssize_t n;
  // Retried only when a signal interrupted the call before anything was written, so no line is
  // written twice.
  do n = ::write(fd, line.data(), line.size());
  while (n < 0 && errno == EINTR);
  ::close(fd);
  const auto size = fs::file_size(path, ec);
  if (ec || size <= kJournalMaxBytes) return;
  auto text = loopguard_files_read(path);
  if (!text) return;
  // These are views into `text`, which must stay unchanged until `kept` has been built.
  std::vector<std::string_view> lines;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a newline, `nl` is npos and the rest of the text is taken as the last line.
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  const std::size_t from = lines.size() > kJournalKeepLines ? lines.size() - kJournalKeepLines : 0;
  std::string kept;
  for (std::size_t i = from; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept.push_back('\n');
  }
  (void)paths::write_atomic(path, kept, 0600);
}

std::vector<json::Value> read_journal(std::size_t limit) {
  std::vector<json::Value> out;
  std::optional<std::string> text;
  {
    // Held just for reading the file; the parsing below works on the copy and does not hold up
    // appends.
    std::lock_guard lk(journal_mutex());
    text = loopguard_files_read(journal_path());
  }
  if (!text) return out;
  std::string_view all(*text);
  // Otherwise the final newline would give an empty last line, which would use up one of the
  // `limit`.
  if (!all.empty() && all.back() == '\n') all.remove_suffix(1);
  std::size_t taken = 0;
  // Walks from the end: "a\nb\nc" with a limit of 2 takes c, then b, and leaves a unread.
  while (taken < limit && !all.empty()) {
    const auto nl = all.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? all : all.substr(nl + 1);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(0, nl);
    ++taken;
    if (auto v = jsonl::parse_line(line)) out.push_back(std::move(*v));
  }
  return out;
}

// Returns the state without locking it: the caller must lock `m` before using it. The static's
// initialiser runs once even when threads arrive together, and a missing or unreadable file leaves
// the state empty.
Guarded& state_lock() {
  static Guarded* g = [] {
    auto* made = new Guarded();
    if (auto text = loopguard_files_read(turns_path()))
      if (auto file = json::read<TurnsFile>(*text)) {
        // A judgement under way when the file was written belonged to an earlier process, so no
        // turn starts out as being judged.
        for (auto& [_, t] : file->turns) t.judging = false;
        // The saved texts stay empty and `known` unset, so the first save walks every loaded
        // entry.
        made->state = std::move(*file);
      }
    return made;
  }();
  return *g;
}

namespace {

// Under the state lock: the marked entries of one map copied, or noted as
// gone. Where the saved texts are not known to hold every entry's key,
// every entry is walked beside them, in key order: the texts of entries
// gone are dropped, and an entry without a text is copied too.
template <class T>
PartTexts<T> take_texts(const std::map<std::string, T>& entries, SavedTexts& saved) {
  PartTexts<T> out;
  // Counted under the same lock as the copies, so make_texts can compare its result with the map
  // as it was at this moment.
  out.entries = entries.size();
  if (saved.known) {
    out.changes.reserve(saved.changed.size());
    while (!saved.changed.empty()) {
      // A set's keys are constant in place; extracting the node lets the string be moved out
      // instead of copied under the lock.
      auto key = std::move(saved.changed.extract(saved.changed.begin()).value());
      auto it = entries.find(key);
      out.changes.emplace_back(std::move(key), it == entries.end() ? std::nullopt : std::optional<T>(it->second));
    }
    return out;
  }
  // The map, the texts and the marks share one key order, so a single forward pass merges them.
  // With entries a and c, texts a and b, and a mark on c: a is kept, b is erased, and c is copied.
  auto c = saved.texts.begin();
  auto mark = saved.changed.begin();
  for (const auto& [key, value] : entries) {
    int order = 1;
    while (c != saved.texts.end() && (order = c->first.compare(key)) < 0) c = saved.texts.erase(c);
    // `order` may be left over from a text just erased, so reaching the end has to be tested as
    // well.
    const bool has_text = c != saved.texts.end() && order == 0;
    int marked = 1;
    while (mark != saved.changed.end() && (marked = mark->compare(key)) < 0) ++mark;
    if (!has_text || (mark != saved.changed.end() && marked == 0)) out.changes.emplace_back(key, value);
    if (has_text) ++c;
  }
  // Texts left after the last entry have keys that are no longer in the map.
  saved.texts.erase(c, saved.texts.end());
  // Marks of entries that are gone need no note here: the walk has already erased their texts.
  saved.changed.clear();
  return out;
}

// With no lock held, by the save under way: the changes' texts made into
// the saved texts; whether these hold exactly the map's keys now.
template <class T>
bool make_texts(PartTexts<T>& part, SavedTexts& saved) {
  for (auto& [key, value] : part.changes) {
    if (!value) {
      saved.texts.erase(key);
      continue;
    }
    std::string text;
    json::write_json_to<std::string>(text, key);
    text += ':';
    json::write_json_to<T>(text, *value);
    saved.texts.insert_or_assign(std::move(key), std::move(text));
  }
  part.changes.clear();
  // If an entry was dropped without its mark, three texts may face two entries: `known` becomes
  // false, and the next take_texts walks the whole map and erases the extra one.
  saved.known = saved.texts.size() == part.entries;
  return saved.known;
}

void join_texts(std::string& out, const std::map<std::string, std::string, std::less<>>& texts) {
  bool first = true;
  for (const auto& [_, text] : texts) {
    if (!first) out += ',';
    first = false;
    out += text;
  }
}

}  // namespace

// The caller holds the state lock. Taking the parts uses up the marks, so they must go on to
// make_state_texts or those changes miss the save.
StateParts state_text_parts(Guarded& g) {
  return StateParts{take_texts(g.state.turns, g.saved_turns), take_texts(g.state.envelopes, g.saved_envelopes)};
}

bool make_state_texts(StateParts& parts, Guarded& g) {
  // Both calls are made before the results are combined. Joining them directly with && would skip
  // the envelopes after a failure in the turns, though their marks are already used up.
  const bool turns = make_texts(parts.turns, g.saved_turns);
  const bool envelopes = make_texts(parts.envelopes, g.saved_envelopes);
  return turns && envelopes;
}

std::string join_state_text(const Guarded& g) {
  // The fixed pieces come to 10 + 15 + 2 = 27 characters, and each entry adds its text and at most
  // one comma, so the string is allocated once.
  std::size_t size = 32;
  for (const auto* texts : {&g.saved_turns.texts, &g.saved_envelopes.texts})
    for (const auto& [_, t] : *texts) size += t.size() + 1;
  std::string out;
  out.reserve(size);
  out += R"({"turns":{)";
  join_texts(out, g.saved_turns.texts);
  out += R"(},"envelopes":{)";
  join_texts(out, g.saved_envelopes.texts);
  out += "}}";
  return out;
}

namespace {
// Just a count that orders no other memory, so relaxed access is enough.
std::atomic<std::uint64_t> g_turns_writes{0};
}  // namespace

// The book's writer with its staging file made ahead: a turn's end waits
// for its write, which then costs the bytes and the swap.
filesys::SwapWriter& turns_writer() {
  static auto* w = new filesys::SwapWriter(0600);
  return *w;
}

bool save_turns_text(const std::string& text, const std::function<void(std::function<void()>)>& tidy) {
  // Counted before the write, so a failed one counts too, while the second try below does not
  // count again.
  g_turns_writes.fetch_add(1, std::memory_order_relaxed);
  const fs::path p = turns_path();
  if (!tidy) return loopguard_files_write(p, text);
  auto written = turns_writer().write(p, text);
  // Only a missing folder is worth a second try; any other failure is returned as it is.
  if (!written && written.error().step == filesys::ReplaceError::Step::Open && written.error().error == ENOENT) {
    // The folder is not there yet: made once, then the write again.
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    written = turns_writer().write(p, text);
  }
  // Handed over after a failed write as well. The job captures nothing and reaches the writer
  // through its static, so it may run after this call has returned.
  tidy([] { turns_writer().tidy(); });
  return written.has_value();
}

void stop_saving_ahead() { turns_writer().close(); }

std::uint64_t turns_writes() { return g_turns_writes.load(std::memory_order_relaxed); }

}  // namespace rez::loopguard
