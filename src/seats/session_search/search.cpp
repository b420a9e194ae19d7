#include "seats/session_search/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "seats/claude_sessions/claude_sessions.hpp"
#include "zid/lexical/lexical.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "seats/claude_sessions/said.hpp"
#include "base/json/write.hpp"
#include "base/parallel/parallel.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::session_search {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSessionChars = 400000;
constexpr std::uint64_t kMemoryCap = 100663296;  // characters held over all transcripts

using Msg = claude_sessions::SaidMsg;
struct Entry {
  std::int64_t mtime_ms = 0;
  std::uint64_t size = 0;
  std::string session_id;
  std::uint64_t chars = 0;
  std::vector<Msg> msgs;
  // The messages' postings, made beside the reading (else at the first
  // index rebuild that sees them) and kept while the messages stay.
  std::shared_ptr<const lexical::Bm25Index::Segment> seg;
  // The entry as the cache file writes it, made beside the reading and
  // taken by the next save; empty when the save has to write it itself.
  std::string saved;
};

struct Cache {
  std::mutex m;
  std::map<std::string, Entry> entries;
  // Each indexed entry's path and the number of its first message in the
  // index, in index order: message n is the one of the last entry starting
  // at or before n.
  std::vector<std::pair<std::string, std::size_t>> docs;
  std::optional<lexical::Bm25Index> index;
  std::optional<Clock::time_point> last_built;
  std::uint64_t memory_cap = kMemoryCap;
  bool loaded = false, dirty = false;
  // The entries differ from what search.json holds (dirty also covers the
  // index, which the first search of a process always builds).
  bool unsaved = false;
};
Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// One entry of the cache file as compact JSON, appended to out. Each text
// is quoted into a scratch string first: quoting straight onto the end of
// a long string would cost the string's whole length every time.
void write_entry(std::string& out, const Entry& e, std::string& scratch) {
  auto quoted = [&](std::string_view s) {
    scratch.clear();
    json::quote_to(scratch, s);
    out += scratch;
  };
  out += "{\"mtime_ms\":";
  out += std::to_string(e.mtime_ms);
  out += ",\"size\":";
  out += std::to_string(e.size);
  out += ",\"session_id\":";
  quoted(e.session_id);
  out += ",\"chars\":";
  out += std::to_string(e.chars);
  out += ",\"msgs\":[";
  for (std::size_t i = 0; i < e.msgs.size(); ++i) {
    const Msg& m = e.msgs[i];
    if (i) out += ',';
    out += "{\"role\":";
    quoted(m.role);
    if (m.at) {
      out += ",\"at\":";
      quoted(*m.at);
    }
    out += ",\"text\":";
    quoted(m.text);
    out += '}';
  }
  out += "]}";
}

std::string entry_text(const Entry& e) {
  std::size_t guess = 128;
  for (const auto& m : e.msgs) guess += m.text.size() + m.text.size() / 16 + 64;
  std::string out, scratch;
  out.reserve(guess);
  write_entry(out, e, scratch);
  return out;
}

// The whole cache file as parts to write one after another: each entry's
// key (with the separator before it) and its text. The entries not written
// beside their reading are written first, each on a thread of its own.
// The parts borrow the entries' texts and the keys.
struct CacheParts {
  std::vector<std::string> keys;
  std::vector<std::string_view> parts;
};
CacheParts cache_parts(std::map<std::string, Entry>& entries) {
  std::vector<Entry*> unwritten;
  for (auto& [path, e] : entries)
    if (e.saved.empty()) unwritten.push_back(&e);
  parallel::for_each_index(unwritten.size(), [&](std::size_t k) { unwritten[k]->saved = entry_text(*unwritten[k]); });
  CacheParts out;
  out.keys.reserve(entries.size() + 1);
  out.parts.reserve(2 * entries.size() + 2);
  bool first = true;
  for (const auto& [path, e] : entries) {
    std::string key(first ? "{" : ",");
    first = false;
    json::quote_to(key, path);
    key += ':';
    out.keys.push_back(std::move(key));
    out.parts.push_back(out.keys.back());
    out.parts.push_back(e.saved);
  }
  if (first) out.parts.push_back("{");
  out.parts.push_back("}");
  return out;
}

std::optional<Entry> entry_from(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  Entry e;
  std::int64_t i = 0;
  const json::Value* m = v.find("mtime_ms");
  if (!m || !m->get_i64(i)) return std::nullopt;
  e.mtime_ms = i;
  const json::Value* s = v.find("size");
  const json::Value* c = v.find("chars");
  const json::Value* id = v.find("session_id");
  const json::Value* msgs = v.find("msgs");
  if (!s || !s->is_integer() || !c || !c->is_integer() || !id || !id->is_string() || !msgs || !msgs->is_array())
    return std::nullopt;
  std::int64_t n = 0;
  e.size = s->get_i64(n) && n >= 0 ? static_cast<std::uint64_t>(n) : 0;
  e.chars = c->get_i64(n) && n >= 0 ? static_cast<std::uint64_t>(n) : 0;
  e.session_id = id->as_string();
  for (const auto& x : msgs->as_array()) {
    const json::Value* r = x.find("role");
    const json::Value* t = x.find("text");
    if (!r || !r->is_string() || !t || !t->is_string()) return std::nullopt;
    Msg msg{r->as_string(), std::nullopt, t->as_string()};
    if (const json::Value* a = x.find("at"); a && a->is_string()) msg.at = a->as_string();
    e.msgs.push_back(std::move(msg));
  }
  return e;
}

// True when the entries are what the file holds.
bool load(Cache& c) {
  const auto read = filesys::read_regular(cache_file(), UINT64_MAX, false);
  if (!read.bytes) return false;
  auto v = json::parse(*read.bytes);
  if (!v || !v->is_object()) return false;
  std::map<std::string, Entry> entries;
  for (const auto& [k, x] : v->as_object()) {
    auto e = entry_from(x);
    if (!e) return false;  // not a map of entries: start empty
    entries.emplace(k, std::move(*e));
  }
  c.entries = std::move(entries);
  return true;
}

// The file's length; none when it cannot be taken.
std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The messages kept of one transcript, and their characters.
struct Kept {
  std::vector<Msg> msgs;
  std::uint64_t chars = 0;
};

// Over 400,000 characters: the first message and the newest that fit.
Kept capped(std::vector<Msg> out) {
  std::vector<std::uint64_t> counts(out.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < out.size(); ++i) total += counts[i] = text::char_count(out[i].text);
  if (total > kSessionChars && out.size() >= 2) {
    std::uint64_t running = counts.front();
    std::size_t keep_from = out.size();
    for (std::size_t i = out.size() - 1; i >= 1; --i) {
      running += counts[i];
      if (running > kSessionChars) break;
      keep_from = i;
    }
    Kept kept;
    kept.msgs.push_back(std::move(out.front()));
    kept.chars = counts.front();
    for (std::size_t i = keep_from; i < out.size(); ++i) {
      kept.msgs.push_back(std::move(out[i]));
      kept.chars += counts[i];
    }
    return kept;
  }
  return Kept{std::move(out), total};
}

// The person's prompts and the assistant's text of one transcript; none
// when it cannot be opened.
std::optional<Kept> read_messages(const std::string& path) {
  auto said = claude_sessions::read_said(path);
  if (!said) return std::nullopt;
  return capped(std::move(said->msgs));
}

// The cache file written whole (a temporary file, then a rename) but not
// flushed to the disk: it is a cache of files that stay, so a crash that
// leaves it unreadable only means reading them again, and flushing tens of
// megabytes would cost the search more than all its other work.
bool save_cache(const fs::path& path, std::map<std::string, Entry>& entries) {
  // It holds what the sessions said: the user's alone.
  const std::error_code ec = paths::create_private_dirs(path.parent_path());
  bool saved = false;
  if (!ec) {
    const CacheParts text = cache_parts(entries);
    saved = filesys::replace(project::tmp_sibling_path(path), path, text.parts,
                             filesys::StageOptions{0600, true, false})
                .has_value();
  }
  // The texts are let go: the next save writes what changed by then.
  for (auto& [p, e] : entries) std::string().swap(e.saved);
  return saved;
}


struct Hit {
  std::string session_id;
  const Msg* msg;
  float score;
};

}  // namespace

const json::Record<SessionSearchQuery>& SessionSearchQuery::json_record() {
  using Q = SessionSearchQuery;
  static const auto r = json::record<Q>("SessionSearchQuery", json::field("q", &Q::q),
                                        json::field("projectId", &Q::project_id), json::field("limit", &Q::limit),
                                        json::field("budgetMs", &Q::budget_ms));
  return r;
}

const json::Record<SearchSnippet>& SearchSnippet::json_record() {
  using S = SearchSnippet;
  static const auto r = json::record<S>("Msg", json::field("role", &S::role), json::field("at", &S::at),
                                        json::field("text", &S::text));
  return r;
}

const json::Record<SessionHit>& SessionHit::json_record() {
  using H = SessionHit;
  static const auto r = json::record<H>(
      "SessionHit", json::field("sessionId", &H::session_id), json::field("title", &H::title),
      json::field("cwd", &H::cwd), json::field("gitBranch", &H::git_branch), json::field("updatedAt", &H::updated_at),
      json::field("projectId", &H::project_id), json::field("worktree", &H::worktree),
      json::field("score", &H::score), json::field("matches", &H::matches), json::field("snippets", &H::snippets));
  return r;
}

const json::Record<SearchIndexed>& SearchIndexed::json_record() {
  using I = SearchIndexed;
  static const auto r = json::record<I>("SearchIndexed", json::field("sessions", &I::sessions),
                                        json::field("messages", &I::messages), json::field("pending", &I::pending),
                                        json::field("truncated", &I::truncated));
  return r;
}

const json::Record<SearchAnswer>& SearchAnswer::json_record() {
  using A = SearchAnswer;
  static const auto r = json::record<A>("SearchAnswer", json::field("q", &A::q), json::field("hits", &A::hits),
                                        json::field("indexed", &A::indexed), json::field("ms", &A::ms),
                                        json::field("hint", &A::hint));
  return r;
}

fs::path cache_file() {
  const auto xdg = paths::env_text("XDG_CACHE_HOME");
  const fs::path base = xdg && !xdg->empty() ? fs::path(*xdg) : paths::home_dir() / ".cache";
  return base / "rez-zevireru/agent-sessions/search.json";
}

void forget_cache() {
  auto& c = cache();
  std::lock_guard lk(c.m);
  c.entries.clear();
  c.docs.clear();
  c.index.reset();
  c.last_built.reset();
  c.loaded = false;
  c.dirty = c.unsaved = false;
}

std::string snippet(std::string_view text_in, std::string_view q) {
  // The text's words joined by one space, as characters.
  std::vector<std::string> words;
  {
    std::string w;
    for (std::size_t at = 0; at < text_in.size();) {
      auto d = text::decode_step(text_in.substr(at));
      const std::size_t n = d.len ? d.len : 1;
      if (text::is_whitespace(d.cp)) {
        if (!w.empty()) words.push_back(std::move(w)), w.clear();
      } else {
        w.append(text_in.substr(at, n));
      }
      at += n;
    }
    if (!w.empty()) words.push_back(std::move(w));
  }
  const std::string collapsed = text::join(words, " ");
  auto chars = [](std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < s.size();) {
      auto d = text::decode_step(s.substr(at));
      const std::size_t n = d.len ? d.len : 1;
      out.push_back(s.substr(at, n));
      at += n;
    }
    return out;
  };
  const std::string lowered = text::to_lower(collapsed);
  const auto tc = chars(collapsed), lc = chars(lowered);
  // Terms: q's words trimmed of what is not a letter or digit, lowered, 2+.
  std::vector<std::vector<std::string_view>> terms;
  std::vector<std::string> term_texts;
  {
    std::string_view rest = q;
    std::string w;
    auto take = [&] {
      auto cs = chars(w);
      std::size_t a = 0, b = cs.size();
      auto alnum = [](std::string_view c) { return text::is_alphanumeric(text::decode_step(c).cp); };
      while (a < b && !alnum(cs[a])) ++a;
      while (b > a && !alnum(cs[b - 1])) --b;
      std::string t;
      for (std::size_t i = a; i < b; ++i) t += cs[i];
      t = text::to_lower(t);
      if (text::char_count(t) >= 2) term_texts.push_back(t);
      w.clear();
    };
    for (std::size_t at = 0; at < rest.size();) {
      auto d = text::decode_step(rest.substr(at));
      const std::size_t n = d.len ? d.len : 1;
      if (text::is_whitespace(d.cp)) {
        if (!w.empty()) take();
      } else {
        w.append(rest.substr(at, n));
      }
      at += n;
    }
    if (!w.empty()) take();
  }
  for (const auto& t : term_texts) terms.push_back(chars(t));
  std::optional<std::size_t> match;
  if (lc.size() == tc.size())
    for (const auto& term : terms) {
      if (term.empty() || term.size() > lc.size()) continue;
      for (std::size_t i = 0; i + term.size() <= lc.size(); ++i)
        if (std::equal(term.begin(), term.end(), lc.begin() + static_cast<std::ptrdiff_t>(i))) {
          if (!match || i < *match) match = i;
          break;
        }
    }
  const std::size_t len = tc.size();
  std::size_t start = match && *match > 73 ? *match - 73 : 0;
  const std::size_t window_end = start + 220;
  std::size_t end = std::min(len, window_end);
  auto space = [&](std::size_t i) { return tc[i] == " "; };
  if (match && *match > 73)
    for (std::size_t i = start; i < end; ++i)
      if (space(i)) {
        start = i + 1;
        break;
      }
  if (window_end < len)
    for (std::size_t i = end; i > start; --i)
      if (space(i - 1)) {
        end = i - 1;
        break;
      }
  std::string body;
  for (std::size_t i = std::min(start, end); i < end; ++i) body += tc[i];
  std::string out = start != 0 ? "…" : "";
  out += text::trim(body);
  if (end < len) out += "…";
  return out;
}

namespace {

// What one search holds between its steps.
struct SearchRun {
  explicit SearchRun(const SessionSearchQuery& query) : query(query), q(query.q.value_or("")) {}
  const SessionSearchQuery& query;
  std::string q;
  Clock::time_point started = Clock::now();
  // A listing that reads a transcript anew keeps what it said, so the walk
  // need not read it again (within a cap on what is held meanwhile).
  claude_sessions::SaidSink said{kMemoryCap};
  claude_sessions::SessionIndex listing;
  std::chrono::milliseconds budget{0};
  std::size_t limit = 20;
  Clock::time_point budget_start;
  // The rows walked, newest first, with each file's length and whether its
  // cache entry is current.
  std::vector<const claude_sessions::SessionSummary*> rows;
  std::vector<std::uint64_t> sizes;
  std::vector<bool> measured, stale;
  std::uint64_t pending = 0;
  bool truncated = false;
};

// check: a query of at least one word the index knows.
Result<void, std::string> check_words(const std::string& q) {
  if (lexical::tokenize(q).empty()) return std::unexpected("search for at least one word of two letters or more");
  return {};
}

// The rows the walk reads: every listed one but Antigravity's (its
// conversation files are protobuf, not JSON lines), newest first; the
// cache forgets the transcripts no longer listed.
void choose_rows(SearchRun& run, Cache& c) {
  for (const auto& r : run.listing.rows)
    if (r.agent != "antigravity") run.rows.push_back(&r);
  std::stable_sort(run.rows.begin(), run.rows.end(),
                   [](auto* a, auto* b) { return a->modified_at > b->modified_at; });
  std::map<std::string, bool> listed;
  for (auto* r : run.rows) listed[r->file_path] = true;
  for (auto it = c.entries.begin(); it != c.entries.end();)
    if (!listed.contains(it->first)) {
      it = c.entries.erase(it);
      c.dirty = c.unsaved = true;
    } else {
      ++it;
    }
}

// Each row's file length and whether its entry is current.
void measure_rows(SearchRun& run, const Cache& c) {
  const std::size_t n = run.rows.size();
  run.sizes.assign(n, 0);
  run.measured.assign(n, false);
  run.stale.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const auto size = file_size(run.rows[i]->file_path);
    run.sizes[i] = size.value_or(0);
    run.measured[i] = size.has_value();
    auto it = c.entries.find(run.rows[i]->file_path);
    run.stale[i] =
        it == c.entries.end() || it->second.mtime_ms != run.rows[i]->modified_at || it->second.size != run.sizes[i];
  }
}

// The walk over the rows in order: current entries are held while they fit
// under the memory cap, stale ones are read (ahead, a window at a time,
// several files at once, each testing the budget before it opens its
// file) and taken in row order as if the walk had read them itself.
class TranscriptWalk {
 public:
  TranscriptWalk(SearchRun& run, Cache& c)
      : run_(run), c_(c), read_state_(run.rows.size(), Read::NotYet), read_entries_(run.rows.size()) {}

  void walk() {
    for (std::size_t i = 0; i < run_.rows.size(); ++i) {
      const std::string& path = run_.rows[i]->file_path;
      auto it = c_.entries.find(path);
      const bool current = !run_.stale[i];
      if (current && (!it->second.msgs.empty() || it->second.chars == 0)) {
        hold_or_release(it->second);
        continue;
      }
      if (current && held_ + it->second.chars > c_.memory_cap) {
        run_.truncated = true;
        continue;
      }
      auto e = current ? read_again(i) : take_read_ahead(i);
      if (e) keep(path, std::move(*e));
    }
  }

 private:
  enum class Read { NotYet, Pending, Unopened, Done };
  static constexpr std::size_t kWindow = 64;

  bool over_budget() const { return Clock::now() - run_.budget_start >= run_.budget; }

  // What the listing read, when the file is still as it was then; else the
  // file read now.
  std::optional<Kept> messages_of(std::size_t i) {
    if (run_.measured[i])
      if (auto kept = run_.said.take(run_.rows[i]->file_path, run_.rows[i]->modified_at, run_.sizes[i]))
        return capped(std::move(kept->msgs));
    return read_messages(run_.rows[i]->file_path);
  }

  Entry entry_of(std::size_t i, Kept kept) const {
    Entry e;
    e.session_id = run_.rows[i]->id;
    e.mtime_ms = run_.rows[i]->modified_at;
    e.size = run_.sizes[i];
    e.chars = kept.chars;
    e.msgs = std::move(kept.msgs);
    return e;
  }

  // Each file read ahead also gets its postings and its cache-file text.
  void read_ahead(std::size_t from) {
    std::vector<std::size_t> batch;
    std::size_t j = from;
    for (; j < run_.rows.size() && batch.size() < kWindow; ++j)
      if (run_.stale[j]) batch.push_back(j);
    read_ahead_to_ = j;
    parallel::for_each_index(batch.size(), [&](std::size_t k) {
      const std::size_t i = batch[k];
      if (over_budget()) {
        read_state_[i] = Read::Pending;
        return;
      }
      auto msgs = messages_of(i);
      read_state_[i] = msgs ? Read::Done : Read::Unopened;
      if (!msgs) return;
      Entry& e = read_entries_[i] = entry_of(i, std::move(*msgs));
      if (!e.msgs.empty()) {
        std::vector<std::string_view> bodies;
        bodies.reserve(e.msgs.size());
        for (const auto& m : e.msgs) bodies.push_back(m.text);
        e.seg = lexical::Bm25Index::Segment::build(bodies);
      }
      e.saved = entry_text(e);
    });
  }

  // A current entry with its messages: held when it fits, else let go.
  void hold_or_release(Entry& e) {
    if (held_ + e.chars <= c_.memory_cap) {
      held_ += e.chars;
      return;
    }
    e.msgs.clear();
    e.msgs.shrink_to_fit();
    e.seg.reset();
    e.saved.clear();
    run_.truncated = true;
    c_.dirty = c_.unsaved = true;
  }

  // A current entry let go earlier that fits again.
  std::optional<Entry> read_again(std::size_t i) {
    if (over_budget()) {
      ++run_.pending;
      return std::nullopt;
    }
    auto again = messages_of(i);
    if (!again) return std::nullopt;
    return entry_of(i, std::move(*again));
  }

  std::optional<Entry> take_read_ahead(std::size_t i) {
    if (i >= read_ahead_to_) read_ahead(i);
    if (read_state_[i] == Read::Pending) ++run_.pending;
    if (read_state_[i] != Read::Done) return std::nullopt;
    return std::move(read_entries_[i]);
  }

  void keep(const std::string& path, Entry e) {
    if (held_ + e.chars > c_.memory_cap) {
      e.msgs.clear();
      e.seg.reset();
      e.saved.clear();
      run_.truncated = true;
    } else {
      held_ += e.chars;
    }
    c_.entries.insert_or_assign(path, std::move(e));
    c_.dirty = c_.unsaved = true;
  }

  SearchRun& run_;
  Cache& c_;
  std::vector<Read> read_state_;
  std::vector<Entry> read_entries_;
  std::size_t read_ahead_to_ = 0;
  std::uint64_t held_ = 0;
};

// The index, rebuilt at most every 30 s when entries changed: documents in
// path order, each entry's messages in stored order; only the entries read
// since the last rebuild are tokenized. The cache file is written only when
// it would change: the first search of a process over unchanged
// transcripts rebuilds the index but not the file.
void rebuild_index(Cache& c) {
  const bool due = !c.index || !c.last_built || Clock::now() - *c.last_built >= std::chrono::seconds(30);
  if (!due || !c.dirty) return;
  std::vector<Entry*> unindexed;
  for (auto& [path, e] : c.entries)
    if (!e.msgs.empty() && !e.seg) unindexed.push_back(&e);
  parallel::for_each_index(unindexed.size(), [&](std::size_t k) {
    std::vector<std::string_view> bodies;
    bodies.reserve(unindexed[k]->msgs.size());
    for (const auto& m : unindexed[k]->msgs) bodies.push_back(m.text);
    unindexed[k]->seg = lexical::Bm25Index::Segment::build(bodies);
  });
  std::vector<std::shared_ptr<const lexical::Bm25Index::Segment>> segments;
  std::vector<std::pair<std::string, std::size_t>> table;
  std::size_t messages = 0;
  for (const auto& [path, e] : c.entries) {
    if (e.msgs.empty()) continue;
    segments.push_back(e.seg);
    table.emplace_back(path, messages);
    messages += e.msgs.size();
  }
  if (table.empty())
    c.index.reset();
  else
    c.index = lexical::Bm25Index::numbered(std::move(segments));
  c.docs = std::move(table);
  c.last_built = Clock::now();
  if (c.unsaved) (void)save_cache(cache_file(), c.entries);
  c.dirty = c.unsaved = false;
}

// The best 400 messages for the query, as the index ranks them.
std::vector<Hit> find_hits(const Cache& c, const std::string& q) {
  std::vector<Hit> hits;
  if (!c.index) return hits;
  for (const auto& [id, score] : c.index->search(q, 400)) {
    std::size_t n = 0;
    try {
      n = static_cast<std::size_t>(std::stoull(id));
    } catch (const std::exception&) {
      continue;
    }
    auto doc = std::upper_bound(c.docs.begin(), c.docs.end(), n,
                                [](std::size_t x, const auto& d) { return x < d.second; });
    if (doc == c.docs.begin()) continue;
    --doc;
    const std::size_t at = n - doc->second;
    auto it = c.entries.find(doc->first);
    if (it == c.entries.end() || at >= it->second.msgs.size()) continue;
    hits.push_back(Hit{it->second.session_id, &it->second.msgs[at], score});
  }
  return hits;
}

// Grouped by session in the order of each session's best hit.
std::vector<std::pair<std::string, std::vector<const Hit*>>> group_hits(const std::vector<Hit>& hits) {
  std::vector<std::pair<std::string, std::vector<const Hit*>>> groups;
  for (const auto& h : hits) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == h.session_id; });
    if (g == groups.end()) {
      groups.emplace_back(h.session_id, std::vector<const Hit*>{});
      g = groups.end() - 1;
    }
    g->second.push_back(&h);
  }
  return groups;
}

// One session's hit: its row, its project, its best score and the first
// three snippets.
SessionHit session_hit(const claude_sessions::SessionSummary& r, const std::vector<const Hit*>& group,
                       const std::optional<claude_sessions::ProjectMatch>& project, const std::string& q) {
  SessionHit h{group.front()->session_id, r.title, r.cwd, r.git_branch, r.updated_at};
  if (project) {
    h.project_id = project->project_id;
    h.worktree = project->worktree;
  }
  const float best = group.front()->score;
  if (std::isfinite(best)) h.score = static_cast<double>(best);
  h.matches = group.size();
  for (std::size_t i = 0; i < group.size() && i < 3; ++i)
    h.snippets.push_back({group[i]->msg->role, group[i]->msg->at, snippet(group[i]->msg->text, q)});
  return h;
}

// answer: at most `limit` sessions, of the asked project when one is named.
SearchAnswer answer_of(const SearchRun& run, const Cache& c, const std::vector<Hit>& hits, const fs::path& root) {
  std::map<std::string, const claude_sessions::SessionSummary*> by_id;
  for (const auto& r : run.listing.rows) by_id.emplace(r.id, &r);
  const auto roots = claude_sessions::project_roots(root);
  SearchAnswer a;
  a.q = run.q;
  for (const auto& [sid, group] : group_hits(hits)) {
    if (a.hits.size() >= run.limit) break;
    auto row = by_id.find(sid);
    if (row == by_id.end()) continue;
    const auto* r = row->second;
    std::optional<claude_sessions::ProjectMatch> project;
    if (r->cwd) project = claude_sessions::project_for_cwd(*r->cwd, roots);
    if (run.query.project_id && (!project || project->project_id != *run.query.project_id)) continue;
    a.hits.push_back(session_hit(*r, group, project, run.q));
  }
  for (const auto& [path, e] : c.entries)
    if (!e.msgs.empty() || e.chars == 0) ++a.indexed.sessions;
  a.indexed.messages = c.index ? c.index->size() : 0;
  a.indexed.pending = run.pending;
  a.indexed.truncated = run.truncated;
  a.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.started).count());
  if (run.pending > 0)
    a.hint = std::to_string(run.pending) +
             " older session(s) are not indexed yet — the first search reads transcripts as fast as its time budget "
             "allows. Search again to carry on.";
  return a;
}

}  // namespace

Result<json::Value, std::string> run_search(const SessionSearchQuery& query, const fs::path& root) {
  SearchRun run(query);
  if (auto checked = check_words(run.q); !checked) return std::unexpected(checked.error());
  run.listing = claude_sessions::list_sessions(false, &run.said);
  run.budget = std::chrono::milliseconds(std::min<std::uint64_t>(query.budget_ms.value_or(6000), 60000));
  run.limit = std::clamp<std::uint64_t>(query.limit.value_or(20), 1, 100);
  auto& c = cache();
  std::lock_guard lk(c.m);
  if (!c.loaded) {
    c.unsaved = !load(c);
    c.loaded = true;
    c.dirty = true;
  }
  run.budget_start = Clock::now();
  choose_rows(run, c);
  measure_rows(run, c);
  TranscriptWalk(run, c).walk();
  run.said.clear();  // what the walk did not need
  rebuild_index(c);
  const auto hits = find_hits(c, run.q);
  return json::to_value(answer_of(run, c, hits, root));
}

}  // namespace rez::session_search

REZ_QUERY_RECORD(rez::session_search::SessionSearchQuery);
REZ_JSON_RECORD(rez::session_search::SearchSnippet);
