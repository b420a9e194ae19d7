#include "agents/session_search/search.hpp"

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

#include "agents/claude_sessions/claude_sessions.hpp"
#include "ai/lexical/lexical.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/parse.hpp"
#include "agents/claude_sessions/said.hpp"
#include "base/json/write.hpp"
#include "base/parallel/parallel.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/project/ids.hpp"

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

json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

}  // namespace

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

Result<json::Value, std::string> run_search(const Query& query, const fs::path& root) {
  const std::string q = query.q.value_or("");
  if (lexical::tokenize(q).empty()) return std::unexpected("search for at least one word of two letters or more");
  const auto started = Clock::now();
  // A listing that reads a transcript anew keeps what it said, so the walk
  // below need not read it again (within a cap on what is held meanwhile).
  claude_sessions::SaidSink said(kMemoryCap);
  const auto listing = claude_sessions::list_sessions(false, &said);
  std::map<std::string, const claude_sessions::SessionSummary*> by_id;
  for (const auto& r : listing.rows) by_id.emplace(r.id, &r);
  const auto budget = std::chrono::milliseconds(std::min<std::uint64_t>(query.budget_ms.value_or(6000), 60000));
  const std::size_t limit = std::clamp<std::uint64_t>(query.limit.value_or(20), 1, 100);

  std::vector<Hit> hits;
  std::uint64_t pending = 0, sessions = 0, messages = 0;
  bool truncated = false;
  auto& c = cache();
  std::lock_guard lk(c.m);
  if (!c.loaded) {
    c.unsaved = !load(c);
    c.loaded = true;
    c.dirty = true;
  }
  const auto budget_start = Clock::now();
  std::vector<const claude_sessions::SessionSummary*> rows;
  for (const auto& r : listing.rows)
    if (r.agent != "antigravity") rows.push_back(&r);  // its conversation files are protobuf, not JSON lines
  std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->modified_at > b->modified_at; });
  {
    std::map<std::string, bool> listed;
    for (auto* r : rows) listed[r->file_path] = true;
    for (auto it = c.entries.begin(); it != c.entries.end();)
      if (!listed.contains(it->first)) {
        it = c.entries.erase(it);
        c.dirty = c.unsaved = true;
      } else {
        ++it;
      }
  }
  // Each row's file length and whether its entry is current.
  std::vector<std::uint64_t> sizes(rows.size());
  std::vector<bool> measured(rows.size());
  std::vector<bool> stale(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto size = file_size(rows[i]->file_path);
    sizes[i] = size.value_or(0);
    measured[i] = size.has_value();
    auto it = c.entries.find(rows[i]->file_path);
    stale[i] = it == c.entries.end() || it->second.mtime_ms != rows[i]->modified_at || it->second.size != sizes[i];
  }
  // What the listing read, when the file is still as it was then; else
  // the file read now.
  auto messages_of = [&](std::size_t i) -> std::optional<Kept> {
    if (measured[i])
      if (auto kept = said.take(rows[i]->file_path, rows[i]->modified_at, sizes[i]))
        return capped(std::move(kept->msgs));
    return read_messages(rows[i]->file_path);
  };
  // Stale rows are read ahead a window at a time, several files at once,
  // each testing the budget before it opens its file; the walk below then
  // takes them in row order as if it had read them itself.
  // Each file read also gets its postings and its cache-file text there.
  enum class Read { NotYet, Pending, Unopened, Done };
  std::vector<Read> read_state(rows.size(), Read::NotYet);
  std::vector<Entry> read_entries(rows.size());
  std::size_t read_ahead_to = 0;
  const std::size_t window = 64;
  auto read_ahead = [&](std::size_t from) {
    std::vector<std::size_t> batch;
    std::size_t j = from;
    for (; j < rows.size() && batch.size() < window; ++j)
      if (stale[j]) batch.push_back(j);
    read_ahead_to = j;
    parallel::for_each_index(batch.size(), [&](std::size_t k) {
      const std::size_t i = batch[k];
      if (Clock::now() - budget_start >= budget) {
        read_state[i] = Read::Pending;
        return;
      }
      auto msgs = messages_of(i);
      read_state[i] = msgs ? Read::Done : Read::Unopened;
      if (!msgs) return;
      Entry& e = read_entries[i];
      e.session_id = rows[i]->id;
      e.mtime_ms = rows[i]->modified_at;
      e.size = sizes[i];
      e.chars = msgs->chars;
      e.msgs = std::move(msgs->msgs);
      if (!e.msgs.empty()) {
        std::vector<std::string_view> bodies;
        bodies.reserve(e.msgs.size());
        for (const auto& m : e.msgs) bodies.push_back(m.text);
        e.seg = lexical::Bm25Index::Segment::build(bodies);
      }
      e.saved = entry_text(e);
    });
  };
  std::uint64_t held = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto* r = rows[i];
    const std::string& path = r->file_path;
    const std::uint64_t size = sizes[i];
    auto it = c.entries.find(path);
    const bool current = !stale[i];
    if (current && (!it->second.msgs.empty() || it->second.chars == 0)) {
      if (held + it->second.chars <= c.memory_cap) {
        held += it->second.chars;
      } else {
        it->second.msgs.clear();
        it->second.msgs.shrink_to_fit();
        it->second.seg.reset();
        it->second.saved.clear();
        truncated = true;
        c.dirty = c.unsaved = true;
      }
      continue;
    }
    if (current && held + it->second.chars > c.memory_cap) {
      truncated = true;
      continue;
    }
    Entry e;
    if (current) {  // released earlier and fits again
      if (Clock::now() - budget_start >= budget) {
        ++pending;
        continue;
      }
      auto again = messages_of(i);
      if (!again) continue;
      e.session_id = r->id;
      e.mtime_ms = r->modified_at;
      e.size = size;
      e.chars = again->chars;
      e.msgs = std::move(again->msgs);
    } else {
      if (i >= read_ahead_to) read_ahead(i);
      if (read_state[i] == Read::Pending) ++pending;
      if (read_state[i] != Read::Done) continue;
      e = std::move(read_entries[i]);
    }
    if (held + e.chars > c.memory_cap) {
      e.msgs.clear();
      e.seg.reset();
      e.saved.clear();
      truncated = true;
    } else {
      held += e.chars;
    }
    c.entries.insert_or_assign(path, std::move(e));
    c.dirty = c.unsaved = true;
  }
  said.clear();  // what the walk did not need
  const bool due = !c.index || !c.last_built || Clock::now() - *c.last_built >= std::chrono::seconds(30);
  if (due && c.dirty) {
    // Documents in path order, each entry's messages in stored order; only
    // the entries read since the last rebuild are tokenized.
    std::vector<Entry*> unindexed;
    for (auto& [path, e] : c.entries)
      if (!e.msgs.empty() && !e.seg) unindexed.push_back(&e);
    parallel::for_each_index(unindexed.size(), [&](std::size_t k) {
      std::vector<std::string_view> bodies;
      bodies.reserve(unindexed[k]->msgs.size());
      for (const auto& m : unindexed[k]->msgs) bodies.push_back(m.text);
      unindexed[k]->seg = lexical::Bm25Index::Segment::build(bodies);
    });
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<const lexical::Bm25Index::Segment>> segments;
    std::vector<std::pair<std::string, std::size_t>> table;
    for (const auto& [path, e] : c.entries) {
      if (e.msgs.empty()) continue;
      segments.push_back(e.seg);
      for (std::size_t i = 0; i < e.msgs.size(); ++i) {
        ids.push_back(std::to_string(table.size()));
        table.emplace_back(path, i);
      }
    }
    if (table.empty())
      c.index.reset();
    else
      c.index = lexical::Bm25Index::join(std::move(ids), std::move(segments));
    c.docs = std::move(table);
    c.last_built = Clock::now();
    // Written only when it would change: the first search of a process
    // over unchanged transcripts rebuilds the index but not the file.
    if (c.unsaved) (void)save_cache(cache_file(), c.entries);
    c.dirty = c.unsaved = false;
  }
  for (const auto& [path, e] : c.entries)
    if (!e.msgs.empty() || e.chars == 0) ++sessions;
  messages = c.index ? c.index->size() : 0;
  if (c.index)
    for (const auto& [id, score] : c.index->search(q, 400)) {
      std::size_t n = 0;
      try {
        n = static_cast<std::size_t>(std::stoull(id));
      } catch (const std::exception&) {
        continue;
      }
      if (n >= c.docs.size()) continue;
      auto it = c.entries.find(c.docs[n].first);
      if (it == c.entries.end() || c.docs[n].second >= it->second.msgs.size()) continue;
      hits.push_back(Hit{it->second.session_id, &it->second.msgs[c.docs[n].second], score});
    }
  // Grouped by session in the order of each session's best hit.
  std::vector<std::pair<std::string, std::vector<const Hit*>>> groups;
  for (const auto& h : hits) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == h.session_id; });
    if (g == groups.end()) {
      groups.emplace_back(h.session_id, std::vector<const Hit*>{});
      g = groups.end() - 1;
    }
    g->second.push_back(&h);
  }
  const auto roots = claude_sessions::project_roots(root);
  json::Array out;
  for (const auto& [sid, group] : groups) {
    if (out.size() >= limit) break;
    auto row = by_id.find(sid);
    if (row == by_id.end()) continue;
    const auto* r = row->second;
    std::optional<claude_sessions::ProjectMatch> project;
    if (r->cwd) project = claude_sessions::project_for_cwd(*r->cwd, roots);
    if (query.project_id && (!project || project->project_id != *query.project_id)) continue;
    json::Object o;
    o.push_back("sessionId", sid);
    o.push_back("title", r->title);
    o.push_back("cwd", opt(r->cwd));
    o.push_back("gitBranch", opt(r->git_branch));
    o.push_back("updatedAt", opt(r->updated_at));
    o.push_back("projectId", project ? json::Value(project->project_id) : json::Value(nullptr));
    o.push_back("worktree", project ? opt(project->worktree) : json::Value(nullptr));
    const float best = group.front()->score;
    o.push_back("score", std::isfinite(best) ? json::Value(static_cast<double>(best)) : json::Value(nullptr));
    o.push_back("matches", static_cast<std::uint64_t>(group.size()));
    json::Array snippets;
    for (std::size_t i = 0; i < group.size() && i < 3; ++i) {
      json::Object s;
      s.push_back("role", group[i]->msg->role);
      s.push_back("at", opt(group[i]->msg->at));
      s.push_back("text", snippet(group[i]->msg->text, q));
      snippets.push_back(json::Value(std::move(s)));
    }
    o.push_back("snippets", json::Value(std::move(snippets)));
    out.push_back(json::Value(std::move(o)));
  }
  json::Object indexed;
  indexed.push_back("sessions", sessions);
  indexed.push_back("messages", messages);
  indexed.push_back("pending", pending);
  indexed.push_back("truncated", truncated);
  json::Object reply;
  reply.push_back("q", q);
  reply.push_back("hits", json::Value(std::move(out)));
  reply.push_back("indexed", json::Value(std::move(indexed)));
  reply.push_back("ms", static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
  reply.push_back("hint", pending > 0 ? json::Value(std::to_string(pending) +
                                                    " older session(s) are not indexed yet — the first search reads "
                                                    "transcripts as fast as its time budget allows. Search again to "
                                                    "carry on.")
                                      : json::Value(nullptr));
  return json::Value(std::move(reply));
}

}  // namespace rez::session_search
