/*
 * Builds the JSON that describes a session's subagents. build_card makes one detailed card from up
 * to three sources: the status entry, a small .meta.json file and the agent's .jsonl transcript,
 * which scan_transcript reduces to a TranscriptDigest. session_subagents lists all subagents of a
 * status entry and reads at most the meta files. Ids and transcript paths are checked before a
 * file path is made from them. The meta results are shared by all callers in one cache behind a
 * mutex.
 */
#include "seats/subagent_card/card.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "seats/claude_sessions/claude_sessions.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/text/text.hpp"

namespace rez::subagent_card {

namespace fs = std::filesystem;

namespace {
// A transcript over 16 MiB is read as its first 16 MiB plus its last 256 KiB. kTail must stay
// below kHead, or the seek position size - kTail could wrap below zero.
constexpr std::uint64_t kHead = 16777216;
constexpr std::uint64_t kTail = 262144;

// Accepts null and values that are no object, so lookups can be chained without a check at each
// step.
const json::Value* member(const json::Value* v, std::string_view k) {
  return v && v->is_object() ? v->find(k) : nullptr;
}
std::optional<std::string> text_of(const json::Value* v) {
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}
std::optional<std::int64_t> int_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::Int) return v->as_int();
  // An unsigned value above INT64_MAX gives none, as the cast would turn it negative.
  if (v->kind() == json::Kind::Uint && v->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_uint());
  return std::nullopt;
}
// Any value that is not held as an unsigned integer counts as 0, so an odd usage field does not
// spoil the sums.
std::uint64_t count_of(const json::Value* v) { return v && v->kind() == json::Kind::Uint ? v->as_uint() : 0; }

// YYYY-MM-DDTHH:MM:SS.mmmZ exactly, as milliseconds since 1970.
std::optional<std::int64_t> utc_millis(std::string_view t) {
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.' ||
      t[23] != 'Z')
    return std::nullopt;
  // Requires a digit at every place, so signs and spaces are refused. The size check above keeps
  // the indexes in range.
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2), ms = num(20, 3);
  if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
  // Second 60 is let through for leap seconds and comes out as the first second of the next
  // minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // Catches days that pass the 1 to 31 check but do not exist in their month, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Worked example: 1970-01-02T00:00:01.500Z is 1 day, so 24 hours, 1440 minutes, 86400000 ms,
  // plus 1000 and 500: 86401500.
  return ((days * 24 + *h) * 60 + *mi) * 60000LL + *s * 1000LL + *ms;
}

// Reads lines of at most `limit` bytes from `fd` through an 8 KiB buffer.
class LineReader {
 public:
  // Reading starts at the current offset of fd, which stays the caller's to close. The limit is a
  // budget for all lines together.
  LineReader(int fd, std::uint64_t limit) : fd_(fd), left_(limit) {}
  // A blank line comes back as an empty string; none means the end. A last line without a newline
  // is still returned, and so is a line that the limit cut short.
  std::optional<std::string> next() {
    std::string line;
    for (;;) {
      if (at_ == len_) {
        if (left_ == 0 || done_) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf_, left_));
        ssize_t r = ::read(fd_, buf_, want);
        // A signal may interrupt the read before any data came; that is no end of file, so it is
        // tried again.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          // A read error is treated like the end of the file: the loop goes round once more and
          // returns what was gathered so far.
          done_ = true;
          continue;
        }
        left_ -= static_cast<std::uint64_t>(r);
        len_ = static_cast<std::size_t>(r);
        at_ = 0;
      }
      const char* start = buf_ + at_;
      const void* nl = std::memchr(start, '\n', len_ - at_);
      if (nl) {
        const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
        line.append(start, n);
        at_ += n + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // The line goes on past the buffer, so this part is kept and the next round refills.
      line.append(start, len_ - at_);
      at_ = len_;
    }
  }

 private:
  int fd_;
  std::uint64_t left_;
  char buf_[8192];
  std::size_t at_ = 0, len_ = 0;
  bool done_ = false;
};

// Maps a path without its extension to the result and the time of the lookup. An empty optional is
// a remembered miss.
struct MetaCache {
  std::mutex m;
  std::unordered_map<std::string, std::pair<std::optional<SubagentMeta>, std::chrono::steady_clock::time_point>> map;
};
MetaCache& meta_cache() {
  // Created once and not deleted, so a thread still running at program exit does not meet a
  // destroyed mutex or map.
  static MetaCache* c = new MetaCache();
  return *c;
}

}  // namespace

// Ids become parts of file names, so a dot or a slash is refused: "../x" gives false and cannot
// lead out of the subagents folder.
bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Folds each run of whitespace to one space, drops it at both ends, then keeps at most n
// characters. "  a\n b " gives "a b". Blank text gives none rather than an empty string, which
// lets callers go on to their next choice.
std::optional<std::string> clip_text(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return std::nullopt;
  std::string joined;
  std::string_view rest = *text;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  while (!rest.empty()) {
    auto d = text::decode_step(rest);
    // Moves on by at least one byte even when the decoder reports length 0; otherwise the loop
    // would not end.
    const std::string_view bytes = rest.substr(0, d.len ? d.len : 1);
    if (text::is_whitespace(d.cp))
      flush();
    else
      piece.append(bytes);
    rest.remove_prefix(bytes.size());
  }
  flush();
  if (joined.empty()) return std::nullopt;
  return std::string(text::truncate_chars(joined, n));
}

// "/p/abc.jsonl" gives "/p/abc/subagents". Relative paths, other extensions and any ".." part give
// none.
std::optional<fs::path> subagents_dir(const fs::path& transcript) {
  if (!transcript.is_absolute() || transcript.extension() != ".jsonl") return std::nullopt;
  for (const auto& part : transcript)
    if (part == "..") return std::nullopt;
  const std::string stem = transcript.stem().string();
  if (!text::valid_utf8(stem) || !is_safe_id(stem)) return std::nullopt;
  return transcript.parent_path() / stem / "subagents";
}

// Both forms of an id lead to the same file: "7f" and "agent-7f" give "agent-7f".
std::string agent_file_stem(std::string_view id) {
  if (id.size() >= 6 && id.starts_with("agent-")) return std::string(id);
  return "agent-" + std::string(id);
}

std::optional<SubagentMeta> read_meta(const fs::path& transcript, std::string_view agent_id) {
  const auto now = std::chrono::steady_clock::now();
  if (!is_safe_id(agent_id)) return std::nullopt;
  auto dir = subagents_dir(transcript);
  if (!dir) return std::nullopt;
  const std::string key = (*dir / agent_file_stem(agent_id)).string();
  auto& c = meta_cache();
  {
    std::lock_guard lk(c.m);
    if (auto it = c.map.find(key); it != c.map.end()) {
      // A meta that was found is served until the map is cleared, so later changes to the file do
      // not show. A miss is held for 10 seconds only, as the file may still be written.
      if (it->second.first) return it->second.first;
      if (now - it->second.second < std::chrono::seconds(10)) return std::nullopt;
    }
  }
  std::optional<SubagentMeta> out;
  // The first 64 KiB only: a longer file does not parse and gives no meta.
  if (auto file = filesys::RegularFile::open(key + ".meta.json", false)) {
    auto buf = file->read_at(0, 65536);
    if (buf && text::valid_utf8(*buf))
      if (auto v = json::parse(*buf)) {
        // Any text that parses gives a meta, even if it is no object; its fields are then empty,
        // and it is cached as found.
        SubagentMeta m;
        m.description = clip_text(text_of(member(&*v, "description")), 160);
        m.agent_type = clip_text(text_of(member(&*v, "agentType")), 60);
        m.model = clip_text(text_of(member(&*v, "model")), 80);
        out = m;
      }
  }
  std::lock_guard lk(c.m);
  // Bounds the memory: at 1024 entries all are dropped, and the next calls read their files again.
  if (c.map.size() >= 1024) c.map.clear();
  c.map.insert_or_assign(key, std::make_pair(out, now));
  return out;
}

// Takes the first that is not blank: the given description, the one in meta, the type, then the
// position. Type "explore" gives "Explore agent", "test-agent" gives "Test-agent", and without any
// of them position 2 gives "Agent 2".
std::string display_name(const std::optional<std::string>& description, const std::optional<SubagentMeta>& meta,
                         const std::optional<std::string>& agent_type, std::size_t position) {
  if (auto d = clip_text(description, 120)) return *d;
  if (meta)
    if (auto d = clip_text(meta->description, 120)) return *d;
  auto type = clip_text(agent_type, 60);
  if (!type && meta) type = clip_text(meta->agent_type, 60);
  if (type) {
    auto first = text::decode_step(*type);
    // Splits after the first whole character, so a multi-byte letter is not cut when it is raised
    // to a capital.
    const std::size_t n = first.len ? first.len : 1;
    std::string named = text::to_upper(type->substr(0, n)) + type->substr(n);
    if (text::to_lower(named).ends_with("agent")) return named;
    return named + " agent";
  }
  return "Agent " + std::to_string(position);
}

// Adds to what d already holds, one JSON line at a time. A line that is not valid UTF-8 ends the
// scan, while a blank line or one that is no JSON object is just passed over.
void scan_transcript(TranscriptDigest& d, const std::function<std::optional<std::string>()>& next) {
  while (auto raw = next()) {
    if (!text::valid_utf8(*raw)) return;
    const std::string_view line = text::trim(*raw);
    if (line.empty()) continue;
    const std::uint64_t number = ++d.lines;
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) continue;
    const json::Value& v = *parsed;
    std::optional<std::int64_t> at;
    if (auto ts = text_of(v.find("timestamp"))) {
      std::string t = *ts;
      // Times without milliseconds are 20 characters long; they are widened to the 24 that
      // utc_millis demands.
      if (t.size() == 20 && t.back() == 'Z') t = t.substr(0, 19) + ".000Z";
      if ((at = utc_millis(t))) {
        // Minimum and maximum are kept, so the lines need not be in order of time.
        d.first_time = d.first_time ? std::min(*d.first_time, *at) : *at;
        d.last_time = d.last_time ? std::max(*d.last_time, *at) : *at;
      }
    }
    const auto type = text_of(v.find("type"));
    if (type == "user" && !d.prompt) d.prompt = claude_sessions::user_prompt_text(v);
    if (type != "assistant") continue;
    const json::Value* message = v.find("message");
    if (!message || !message->is_object()) continue;
    // Names that begin with '<' are not taken as a model; a later message can still supply one.
    if (!d.model)
      if (auto m = text_of(message->find("model")); m && !m->starts_with('<')) d.model = *m;
    if (const json::Value* usage = message->find("usage")) {
      // Usage is stored by message id and replaced, not added: if two lines for "m1" report output
      // 5 and then 9, the message counts 9. Without an id the line number makes a key of its own,
      // so such messages are not merged.
      std::string key = text_of(message->find("id")).value_or("");
      if (key.empty()) key = "line-" + std::to_string(number);
      MessageUsage u;
      if (usage->is_object()) {
        u.input = count_of(usage->find("input_tokens"));
        u.output = count_of(usage->find("output_tokens"));
        u.cache_read = count_of(usage->find("cache_read_input_tokens"));
        u.cache_write = count_of(usage->find("cache_creation_input_tokens"));
      }
      d.usage.insert_or_assign(std::move(key), u);
    }
    const json::Value* content = message->find("content");
    if (!content || !content->is_array()) continue;
    for (const auto& el : content->as_array()) {
      const auto kind = text_of(member(&el, "type"));
      if (!kind) continue;
      if (*kind == "text") {
        if (auto t = clip_text(text_of(el.find("text")), 200)) {
          json::Object e;
          e.push_back("kind", "text");
          e.push_back("text", *t);
          if (at) e.push_back("at", *at);
          d.last_event = json::Value(std::move(e));
        }
      } else if (*kind == "tool_use") {
        const std::string name = text_of(el.find("name")).value_or("tool");
        const auto id = text_of(el.find("id"));
        // A tool use repeated with the same id is counted once; one without an id is counted each
        // time. last_event is still renewed by a repeat.
        if (!id || d.seen_tool_ids.insert(*id).second) ++d.tools[name];
        json::Object e;
        e.push_back("kind", "tool");
        e.push_back("tool", name);
        const json::Value* input = el.find("input");
        // The order is a preference: the first key that holds text which is not blank describes
        // the call.
        for (const char* k : {"description", "command", "file_path", "path", "pattern", "query", "url", "prompt"})
          if (auto s = clip_text(text_of(member(input, k)), 100)) {
            e.push_back("text", *s);
            break;
          }
        if (at) e.push_back("at", *at);
        d.last_event = json::Value(std::move(e));
      }
    }
  }
}

std::optional<json::Value> build_card(const std::optional<fs::path>& transcript, std::string_view session_id,
                                      std::string_view agent_id, const std::optional<json::Value>& entry,
                                      std::int64_t now_ms) {
  if (!is_safe_id(agent_id)) return std::nullopt;
  std::optional<fs::path> dir;
  std::optional<SubagentMeta> meta;
  if (transcript) {
    dir = subagents_dir(*transcript);
    meta = read_meta(*transcript, agent_id);
  }
  TranscriptDigest d;
  bool found = false, recent = false, capped = false;
  if (dir) {
    if (auto file = filesys::RegularFile::open(*dir / (agent_file_stem(agent_id) + ".jsonl"), false)) {
      found = true;
      const int fd = file->fd();
      const std::int64_t mtime = file->mtime_ms();
      // A file changed less than 120 seconds ago counts as active. A time ahead of now_ms is taken
      // as age 0, and a negative one as not recent.
      recent = mtime >= 0 && (now_ms > mtime ? now_ms - mtime : 0) < 120000;
      const std::uint64_t size = file->size();
      capped = size > kHead;
      {
        LineReader head(fd, kHead);
        scan_transcript(d, [&] { return head.next(); });
      }
      if (capped && ::lseek(fd, static_cast<off_t>(size - kTail), SEEK_SET) >= 0) {
        LineReader tail(fd, kTail);
        (void)tail.next();  // the partial line at the seek point
        // The tail gets a digest of its own because it can overlap the head. Only the last event
        // and last time are merged, so nothing is counted twice; for a capped file the tools,
        // tokens and prompt cover the first 16 MiB.
        TranscriptDigest t;
        scan_transcript(t, [&] { return tail.next(); });
        if (t.last_event) d.last_event = t.last_event;
        if (t.last_time) d.last_time = d.last_time ? std::max(*d.last_time, *t.last_time) : *t.last_time;
      }
    }
  }
  // No card if none of the sources knows the agent. Any single one is enough.
  if (!entry && !found && !meta) return std::nullopt;
  const json::Value* e = entry && entry->is_object() ? &*entry : nullptr;
  // Type first: the name may be made from it.
  std::optional<std::string> agent_type = clip_text(text_of(member(e, "agentType")), 60);
  if (!agent_type && meta) agent_type = meta->agent_type;
  std::string name;
  if (auto n = text_of(member(e, "name")))
    name = *n;
  else
    name = display_name(text_of(member(e, "description")), meta, agent_type, 1);
  // File activity decides only while the entry has no state. A state outside the three known ones
  // gives "unknown", even if the file has just changed.
  std::string status = recent ? "running" : "unknown";
  if (auto s = text_of(member(e, "state"))) {
    if (*s == "done")
      status = "done";
    else if (*s == "working")
      status = "running";
    else if (*s == "waiting")
      status = "waiting";
    else
      status = "unknown";
  }
  std::optional<std::int64_t> start = int_of(member(e, "startedAt"));
  if (!start) start = d.first_time;
  std::optional<std::int64_t> last = int_of(member(e, "updatedAt"));
  // The later of the two times wins, as the transcript may have moved on since the entry was
  // updated.
  if (last && d.last_time)
    last = std::max(*last, *d.last_time);
  else if (!last)
    last = d.last_time;
  // The order of trust for the model is transcript, then meta, then entry.
  std::optional<std::string> model = found ? d.model : std::nullopt;
  if (!model && meta) model = meta->model;
  if (!model) model = clip_text(text_of(member(e, "model")), 80);

  json::Object o;
  o.push_back("agentId", std::string(agent_id));
  o.push_back("sessionId", std::string(session_id));
  o.push_back("name", name);
  o.push_back("status", status);
  std::uint64_t total = 0;
  json::Object tools;
  if (found)
    for (const auto& [k, n] : d.tools) {
      tools.push_back(k, static_cast<std::uint64_t>(n));
      total += n;
    }
  o.push_back("toolCount", total);
  o.push_back("tools", json::Value(std::move(tools)));
  o.push_back("capped", capped);
  o.push_back("fileFound", found);
  if (agent_type) o.push_back("agentType", *agent_type);
  if (model) o.push_back("model", *model);
  if (start) o.push_back("startedAt", *start);
  if (last) o.push_back("lastActivityAt", *last);
  if (start) {
    // A finished agent is measured to its last activity, any other to now. The maximum keeps the
    // result at 0 or more when the clocks disagree.
    const std::int64_t end = status == "done" && last ? *last : now_ms;
    o.push_back("durationMs", std::max(end, *start) - *start);
  }
  // An entry may still name a tool after the work ended, so it is shown for these two states
  // alone.
  if (auto t = text_of(member(e, "tool")); t && (status == "running" || status == "waiting"))
    o.push_back("currentTool", *t);
  // Keeps up to six lines that are not blank, each of at most 200 characters. kept also counts
  // those beyond six, so an eighth line still marks the prompt as truncated, while blank lines do
  // not.
  if (found && d.prompt) {
    json::Array lines;
    bool truncated = false;
    std::string_view rest = *d.prompt;
    std::size_t kept = 0;
    while (true) {
      auto nl = rest.find('\n');
      std::string_view l = rest.substr(0, nl);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      l = text::trim(l);
      if (!l.empty()) {
        if (text::char_count(l) > 200) truncated = true;
        if (kept < 6)
          lines.push_back(std::string(text::truncate_chars(l, 200)));
        else
          truncated = true;
        ++kept;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    json::Object p;
    p.push_back("lines", json::Value(std::move(lines)));
    p.push_back("truncated", truncated);
    o.push_back("prompt", json::Value(std::move(p)));
  }
  if (found && !d.usage.empty()) {
    MessageUsage s;
    for (const auto& [k, u] : d.usage) {
      s.input += u.input;
      s.output += u.output;
      s.cache_read += u.cache_read;
      s.cache_write += u.cache_write;
    }
    json::Object t;
    t.push_back("input", s.input);
    t.push_back("output", s.output);
    t.push_back("cacheRead", s.cache_read);
    t.push_back("cacheWrite", s.cache_write);
    // Input plus output only; the cache counts are reported beside the total and are not part of
    // it.
    t.push_back("total", s.input + s.output);
    o.push_back("tokens", json::Value(std::move(t)));
  }
  if (found && d.last_event) o.push_back("last", *d.last_event);
  return json::Value(std::move(o));
}

// The output keeps the order of the entry, while positions come from the start times. An agent
// listed first but started second is "Agent 2" when it has no better name. order holds pointers
// into e.subagents, valid during this call.
json::Array session_subagents(const hooks::StatusEntry& e) {
  std::vector<const hooks::Subagent*> order;
  for (const auto& s : e.subagents) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [](const hooks::Subagent* a, const hooks::Subagent* b) {
    if (a->started_at != b->started_at) return a->started_at < b->started_at;
    // Equal start times are settled by id, so the numbers do not change between calls.
    return a->id < b->id;
  });
  json::Array out;
  for (const auto& s : e.subagents) {
    std::size_t position = 1;
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i]->id == s.id) {
        position = i + 1;
        break;
      }
    std::optional<SubagentMeta> meta;
    // With a description and a type of its own the subagent needs no file read; its model is then
    // not added here either.
    const bool described = s.description && !text::trim(*s.description).empty() && s.agent_type;
    if (!described && e.transcript_path) meta = read_meta(*e.transcript_path, s.id);
    json::Value v = json::to_value(s);
    json::Object& o = v.as_object();
    o.push_back("name", display_name(s.description, meta, s.agent_type, position));
    // Meta fills in the type only where the subagent has none of its own.
    if (!s.agent_type && meta && meta->agent_type) o.push_back("agentType", *meta->agent_type);
    if (meta && meta->model) o.push_back("model", *meta->model);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace rez::subagent_card
