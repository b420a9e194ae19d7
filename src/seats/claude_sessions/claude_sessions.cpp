#include "seats/claude_sessions/claude_sessions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "seats/claude_sessions/antigravity.hpp"
#include "seats/claude_sessions/transcript.hpp"
#include "seats/claude_sessions/file_facts.hpp"
#include "base/filesys/regular_file.hpp"
#include "terminals/hook_channel/store.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "seats/claude_sessions/prompt.hpp"
#include "seats/claude_sessions/said.hpp"
#include "base/json/pick.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/parallel/parallel.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "seats/codex_sessions/codex_sessions.hpp"
#include "project/projects/projects.hpp"
#include "repo/worktrees/registry.hpp"

namespace fs = std::filesystem;

namespace rez::claude_sessions {

const json::Words<TitleSource>& json_words(TitleSource) {
  static const json::Words<TitleSource> w{{"custom", TitleSource::Custom},
                                          {"ai", TitleSource::Ai},
                                          {"first-prompt", TitleSource::FirstPrompt},
                                          {"fallback", TitleSource::Fallback}};
  return w;
}

const json::Record<SessionSummary>& SessionSummary::json_record() {
  using S = SessionSummary;
  static const auto r = json::record<S>(
      "SessionSummary", json::field("id", &S::id), json::field("agent", &S::agent), json::field("title", &S::title),
      json::field("titleSource", &S::title_source), json::field("cwd", &S::cwd).skip_if_empty(),
      json::field("gitBranch", &S::git_branch).skip_if_empty(), json::field("model", &S::model).skip_if_empty(),
      json::field("version", &S::version).skip_if_empty(), json::field("filePath", &S::file_path),
      json::field("createdAt", &S::created_at).skip_if_empty(),
      json::field("updatedAt", &S::updated_at).skip_if_empty(), json::field("modifiedAt", &S::modified_at),
      json::field("humanTurns", &S::human_turns), json::field("assistantTurns", &S::assistant_turns),
      json::field("toolUses", &S::tool_uses), json::field("totalTokens", &S::total_tokens),
      json::field("costUsd", &S::cost_usd).skip_if_empty(),
      json::field("firstPrompt", &S::first_prompt).skip_if_empty(),
      json::field("lastPrompt", &S::last_prompt).skip_if_empty(),
      json::field("leafUuid", &S::leaf_uuid).skip_if_empty(), json::field("subagentCount", &S::subagent_count),
      json::field("endedCleanly", &S::ended_cleanly).skip_if_empty());
  return r;
}

const json::Record<CacheEntry>& CacheEntry::json_record() {
  using C = CacheEntry;
  static const auto r = json::record<C>("CacheEntry", json::field("mtime_ms", &C::mtime_ms),
                                        json::field("size", &C::size), json::field("summary", &C::summary));
  return r;
}

const json::Record<IndexRoot>& IndexRoot::json_record() {
  static const auto r = json::record<IndexRoot>("IndexRoot", json::field("path", &IndexRoot::path),
                                                json::field("files", &IndexRoot::files),
                                                json::field("errors", &IndexRoot::errors));
  return r;
}

json::Value to_value(const SessionSummary& row) { return json::to_value(row); }

fs::path projects_dir() {
  if (auto v = paths::env_raw("REZ_CLAUDE_PROJECTS_DIR"); v && !text::trim(*v).empty()) return *v;
  if (auto v = paths::env_raw("CLAUDE_CONFIG_DIR"); v && !v->empty()) return fs::path(*v) / "projects";
  return paths::home_dir() / ".claude" / "projects";
}

// ---- the cache files -----------------------------------------------------------

namespace {
// Far above 2000 summaries; a larger file is not a cache this scanner wrote.
constexpr std::uint64_t kMaxCacheBytes = 64ull << 20;
}  // namespace

fs::path cache_path() {
  if (auto v = paths::env_raw("REZ_CLAUDE_SESSIONS_CACHE"); v && !text::trim(*v).empty()) return *v;
  return hooks::hooks_dir().parent_path() / "claude-sessions" / "index.json";
}

fs::path cache_sibling(std::string_view name) { return cache_path().parent_path() / std::string(name); }

CacheIndex load_index(const fs::path& path) {
  auto read = filesys::read_regular(path, kMaxCacheBytes, /*no_links=*/true);
  if (!read.bytes) return {};
  auto parsed = json::parse(*read.bytes);
  if (!parsed || !parsed->is_object()) return {};
  CacheIndex out;
  for (const auto& [key, value] : parsed->as_object()) {
    auto entry = json::from_value<CacheEntry>(value);
    if (!entry) return {};
    out.insert_or_assign(key, std::move(*entry));
  }
  return out;
}

bool save_cache_bytes(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.parent_path();
  if (!dir.empty() && !paths::create_dirs(dir, /*private_folder=*/true)) return false;
  return paths::write_atomic(path, bytes, 0600).has_value();
}

void save_index(const fs::path& path, const CacheIndex& index) {
  json::Object o;
  for (const auto& [key, entry] : index) o.push_back(key, json::to_value(entry));
  (void)save_cache_bytes(path, json::write(json::Value(std::move(o))));
}

// ---- shared helpers ----------------------------------------------------------

namespace {

const std::string* str_at(const json::Value& v, std::string_view key) {
  const auto* o = v.get_object();
  if (!o) return nullptr;
  const auto* m = o->find(key);
  return m ? m->get_string() : nullptr;
}

const json::Value* member(const json::Value& v, std::string_view key) {
  const auto* o = v.get_object();
  return o ? o->find(key) : nullptr;
}

std::optional<std::uint64_t> non_negative(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::Uint) return v->as_uint();
  if (v->kind() == json::Kind::Int && v->as_int() >= 0) return static_cast<std::uint64_t>(v->as_int());
  return std::nullopt;
}

void stretch(std::optional<std::string>& lo, std::optional<std::string>& hi, const std::string& ts) {
  if (ts.empty()) return;
  if (!lo || ts < *lo) lo = ts;
  if (!hi || ts > *hi) hi = ts;
}


struct Candidate {
  fs::path path;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
};

// The cache of one scan: the entries loaded at its start and the entries of
// the files it met, reused or read anew.
struct ScanCache {
  std::optional<fs::path> path;
  CacheIndex old, fresh;
  bool changed = false;

  explicit ScanCache(const std::optional<fs::path>& p) : path(p) {
    if (path) old = load_index(*path);
  }
  // The cached summary of the file when its time and size still match.
  std::optional<SessionSummary> reuse(const Candidate& c) {
    if (!path) return std::nullopt;
    const std::string key = text::lossy_utf8(c.path.string());
    auto it = old.find(key);
    if (it == old.end() || it->second.mtime_ms != c.mtime || it->second.size != c.size) return std::nullopt;
    SessionSummary s = it->second.summary;
    fresh.insert_or_assign(key, std::move(it->second));
    old.erase(it);
    return s;
  }
  void keep(const Candidate& c, const SessionSummary& s) {
    if (!path) return;
    fresh.insert_or_assign(text::lossy_utf8(c.path.string()), CacheEntry{c.mtime, c.size, s});
    changed = true;
  }
  // Written only when it differs from what was loaded.
  void save() {
    if (path && (changed || !old.empty())) save_index(*path, fresh);
  }
};

void newest_first(std::vector<Candidate>& c) {
  std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  if (c.size() > kMaxFiles) c.resize(kMaxFiles);
}

bool starts_with_marker(std::string_view t, std::initializer_list<std::string_view> markers) {
  for (auto m : markers)
    if (t.starts_with(m)) return true;
  return false;
}

}  // namespace

std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  std::size_t i = 0;
  while (i < s.size()) {
    // An ASCII byte is a character of its own, white space or not.
    if (const auto b = static_cast<unsigned char>(s[i]); b < 0x80) {
      if (b == 0x20 || (b >= 0x09 && b <= 0x0D)) {
        gap = !out.empty();
      } else {
        if (gap) out.push_back(' ');
        gap = false;
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    const auto d = text::decode_step(s.substr(i));
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (text::is_whitespace(d.cp)) {
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool is_hidden_prompt(std::string_view text) {
  const std::string_view t = text::trim_start(text);
  return t.empty() || starts_with_marker(t, {"<command-name>", "<local-command-stdout>", "<local-command-caveat>",
                                             "<system-reminder>", "<task-notification>",
                                             "Base directory for this skill"});
}

bool is_person_text(std::string_view text) {
  if (is_hidden_prompt(text)) return false;
  return !starts_with_marker(text::trim_start(text), {"<environment_context>", "<user_instructions>",
                                                      "<turn_aborted>", "<permissions instructions>"});
}

std::optional<std::string> user_prompt_text(const json::Value& line) {
  const auto* type = str_at(line, "type");
  if (!type || *type != "user") return std::nullopt;
  if (const auto* meta = member(line, "isMeta"); meta && meta->is_bool() && meta->as_bool()) return std::nullopt;
  const auto* msg = member(line, "message");
  const auto* content = msg ? member(*msg, "content") : nullptr;
  if (!content) return std::nullopt;
  std::optional<std::string> text;
  if (const auto* s = content->get_string()) {
    text = *s;
  } else if (const auto* a = content->get_array(); a && !a->empty()) {
    const auto& first = (*a)[0];
    if (const auto* t = str_at(first, "type"); t && *t == "text")
      if (const auto* s = str_at(first, "text")) text = *s;
  }
  if (!text || is_hidden_prompt(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> user_prompt_text(const json::Raw& type, const json::Raw& is_meta,
                                            const json::Raw& message) {
  if (!type.is_string("user") || is_meta.is_true()) return std::nullopt;
  static constexpr std::array<std::string_view, 1> kContent{"content"};
  static constexpr std::array<std::string_view, 2> kPart{"type", "text"};
  std::array<json::Raw, 1> content;
  (void)message.pick(kContent, content);
  std::optional<std::string> text = content[0].string();
  json::Raw first;
  if (auto parts = content[0].elements(); !text && parts.next(first)) {
    std::array<json::Raw, 2> part;
    if (first.pick(kPart, part) && part[0].is_string("text")) text = part[1].string();
  }
  if (!text || is_hidden_prompt(*text)) return std::nullopt;
  return text;
}

// ---- Claude Code ---------------------------------------------------------------

std::uint32_t count_subagents(const fs::path& transcript) {
  const std::string stem = transcript.stem().string();
  if (!text::valid_utf8(stem)) return 0;
  std::error_code ec;
  fs::directory_iterator it(transcript.parent_path() / stem / "subagents", ec);
  if (ec) return 0;
  std::uint32_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".jsonl") ++n;
  }
  return n;
}

// ---- what a session said ------------------------------------------------------

namespace {

constexpr std::size_t kSaidChars = 4000;
constexpr std::size_t kSaidMaxLine = 4194304;

bool ascii_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// text::trim without its walk over the whole line: a line that starts and
// ends with a byte below 0x80 that is not white space is already trimmed
// (such a byte always stands for itself, whatever comes before it).
std::string_view trim_line(std::string_view s) {
  if (s.empty()) return s;
  const auto a = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
  if (a < 0x80 && !ascii_space(a) && b < 0x80 && !ascii_space(b)) return s;
  return text::trim(s);
}

bool tool_result_line(std::string_view line) { return line.find("\"tool_use_id\"") != std::string_view::npos; }

// A message from its text, unless the text is blank once trimmed.
void add_said(std::vector<SaidMsg>& out, const char* role, std::string_view text, std::optional<std::string> at) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return;
  out.push_back(SaidMsg{role, std::move(at), std::string(text::truncate_chars(t, kSaidChars))});
}

constexpr std::array<std::string_view, 2> kPartKeys{"type", "text"};

// The "text" of the content's "text" parts joined by blank lines.
std::string joined_text(const json::Raw& content) {
  std::string joined;
  json::Raw el;
  std::array<json::Raw, 2> part;
  for (auto parts = content.elements(); parts.next(el);) {
    if (!el.pick(kPartKeys, part) || !part[0].is_string("text")) continue;
    auto tx = part[1].string();
    if (!tx) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += *tx;
  }
  return joined;
}

std::int64_t from_1970(std::int64_t ms) { return ms < 0 ? 0 : ms; }

}  // namespace

std::optional<Said> read_said(const fs::path& path) {
  // Only these members of a line are read; the rest is checked as the full
  // parse would check it, but not built.
  static constexpr std::array<std::string_view, 4> kKeys{"timestamp", "type", "isMeta", "message"};
  static constexpr std::array<std::string_view, 1> kContent{"content"};
  std::array<json::Raw, kKeys.size()> m;
  Said said;
  transcript::Opened opened;
  const bool read = transcript::for_each_line(
      path,
      [&](std::string_view line) {
        if (tool_result_line(line)) return true;
        auto picked = json::pick(trim_line(line), kKeys, m);
        if (!picked || !*picked) return true;
        const json::Raw &timestamp = m[0], &type = m[1], &is_meta = m[2], &message = m[3];
        if (type.is_string("user")) {
          if (auto p = user_prompt_text(type, is_meta, message)) add_said(said.msgs, "user", *p, timestamp.string());
        } else if (type.is_string("assistant")) {
          std::array<json::Raw, 1> content;
          (void)message.pick(kContent, content);
          add_said(said.msgs, "assistant", joined_text(content[0]), timestamp.string());
        }
        return true;
      },
      transcript::ReadOptions{kSaidMaxLine, false, &opened});
  if (!read) return std::nullopt;
  said.mtime_ms = from_1970(opened.mtime_ms);
  said.size = opened.size;
  return said;
}

void SaidSink::keep(const std::string& file_path, Said said) {
  std::uint64_t bytes = 0;
  for (const auto& m : said.msgs) bytes += m.text.size();
  std::lock_guard lk(m_);
  if (held_ + bytes > cap_) return;
  held_ += bytes;
  said_.insert_or_assign(file_path, std::move(said));
}

std::optional<Said> SaidSink::take(const std::string& file_path, std::int64_t mtime_ms, std::uint64_t size) {
  std::lock_guard lk(m_);
  auto it = said_.find(file_path);
  if (it == said_.end() || it->second.mtime_ms != mtime_ms || it->second.size != size) return std::nullopt;
  Said out = std::move(it->second);
  said_.erase(it);
  return out;
}

void SaidSink::clear() {
  std::lock_guard lk(m_);
  said_.clear();
}

std::optional<SessionSummary> summarize_claude(const fs::path& transcript, Said* said) {
  SessionSummary s;
  std::optional<std::string> session_id, custom_title, ai_title, first, last;
  std::string branch_ts, model_ts;
  // Only these members of a line are read; the rest is checked as the
  // full parse would check it, but not built.
  static constexpr std::array<std::string_view, 14> kKeys{
      "type",  "timestamp",    "sessionId", "cwd",   "version", "gitBranch",   "subtype",
      "aiTitle", "message", "totalCostUSD", "leafUuid", "title", "customTitle", "isMeta"};
  enum : std::size_t { Type, Timestamp, SessionId, Cwd, Version, GitBranch, Subtype, AiTitle, Message, TotalCost,
                       LeafUuid, Title, CustomTitle, IsMeta };
  static constexpr std::array<std::string_view, 3> kMessageKeys{"model", "usage", "content"};
  std::array<json::Raw, kKeys.size()> m;
  std::vector<SaidMsg> said_msgs;
  transcript::Opened opened;
  // With `said` the lines go up to the search's length; the summary still
  // takes only those within the listing's.
  const transcript::ReadOptions options{said ? kSaidMaxLine : transcript::kMaxLine, false, &opened};
  // A line that is not valid UTF-8 never reads as JSON (its bad bytes are
  // either in a string, which must be valid, or outside one, where only
  // ASCII may stand), so pick's failure passes it over as well.
  const bool read = transcript::for_each_line(
      transcript,
      [&](std::string_view raw) {
        const std::string_view t = trim_line(raw);
        if (t.empty()) return true;
        auto picked = json::pick(t, kKeys, m);
        if (!picked || !*picked) return true;
        const bool summary = raw.size() <= transcript::kMaxLine;
        // Whether the line gives a message; its tool-result test is only
        // made for a line that would.
        auto says = [&] { return said && !tool_result_line(raw); };
        std::optional<std::string> at = m[Timestamp].string();
        const std::optional<std::string> type = m[Type].string();
        if (!summary) {
          if (!type || !says()) return true;
          if (*type == "user") {
            if (auto p = user_prompt_text(m[Type], m[IsMeta], m[Message])) add_said(said_msgs, "user", *p, at);
          } else if (*type == "assistant") {
            std::array<json::Raw, 3> msg;
            (void)m[Message].pick(kMessageKeys, msg);
            add_said(said_msgs, "assistant", joined_text(msg[2]), at);
          }
          return true;
        }
        const std::string ts = at.value_or(std::string());
        if (!session_id) session_id = m[SessionId].string();
        if (!s.cwd) s.cwd = m[Cwd].string();
        if (!s.version) s.version = m[Version].string();
        if (auto v = m[GitBranch].string(); v && ts >= branch_ts) {
          s.git_branch = std::move(*v);
          branch_ts = ts;
        }
        stretch(s.created_at, s.updated_at, ts);
        if (!type) return true;
        if (*type == "user") {
          if (auto p = user_prompt_text(m[Type], m[IsMeta], m[Message])) {
            if (says()) add_said(said_msgs, "user", *p, std::move(at));
            ++s.human_turns;
            // Only the first and the last prompt are shown: their spaces
            // are collapsed once the reading ends.
            if (!first)
              first = std::move(*p);
            else
              last = std::move(*p);
          }
        } else if (*type == "system") {
          const std::string low = text::ascii_lower(m[Subtype].string().value_or(std::string()));
          if (low.find("session_end") != std::string::npos || low.find("session-end") != std::string::npos ||
              low.find("exit") != std::string::npos)
            s.ended_cleanly = true;
        } else if (*type == "ai-title") {
          if (!ai_title) ai_title = m[AiTitle].string();
        } else if (*type == "assistant") {
          ++s.assistant_turns;
          std::array<json::Raw, 3> msg;
          if (m[Message].pick(kMessageKeys, msg)) {
            if (auto model = msg[0].string(); model && ts >= model_ts) {
              s.model = std::move(*model);
              model_ts = ts;
            }
            if (msg[1]) {
              const json::Value u = msg[1].value();
              for (auto k : {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
                s.total_tokens += non_negative(member(u, k)).value_or(0);
            }
          }
          // One walk over the parts counts the tool calls and joins the text.
          const bool text_wanted = says();
          std::string joined;
          json::Raw e;
          std::array<json::Raw, 2> part;
          for (auto parts = msg[2].elements(); parts.next(e);) {
            if (!e.pick(kPartKeys, part)) continue;
            if (part[0].is_string("tool_use")) {
              ++s.tool_uses;
            } else if (text_wanted && part[0].is_string("text")) {
              if (auto tx = part[1].string()) {
                if (!joined.empty()) joined += "\n\n";
                joined += *tx;
              }
            }
          }
          if (text_wanted) add_said(said_msgs, "assistant", joined, std::move(at));
        } else if (*type == "cost-state") {
          if (const json::Value c = m[TotalCost].value(); c.is_number())
            s.cost_usd = c.is_float() ? c.as_float()
                         : c.kind() == json::Kind::Int ? static_cast<double>(c.as_int())
                                                       : static_cast<double>(c.as_uint());
        } else if (*type == "last-prompt") {
          if (auto v = m[LeafUuid].string()) s.leaf_uuid = std::move(*v);
        } else if (*type == "custom-title") {
          if (!custom_title) {
            custom_title = m[Title].string();
            if (!custom_title) custom_title = m[CustomTitle].string();
          }
        }
        return true;
      },
      options);
  if (!read) return std::nullopt;
  struct stat st {};
  if (::stat(transcript.c_str(), &st) != 0) return std::nullopt;
  s.modified_at = file_mtime_ms(st);
  if (first) {
    first = collapse_spaces(*first);
    s.last_prompt = clip_chars(last ? collapse_spaces(*last) : *first, 200);
    s.first_prompt = clip_chars(*first, 400);
  }
  std::string title;
  if (custom_title) {
    title = *custom_title;
    s.title_source = TitleSource::Custom;
  } else if (ai_title) {
    title = *ai_title;
    s.title_source = TitleSource::Ai;
  } else if (s.first_prompt) {
    title = *s.first_prompt;
    s.title_source = TitleSource::FirstPrompt;
  } else {
    s.title_source = TitleSource::Fallback;
  }
  const std::string stem = transcript.stem().string();
  s.id = session_id ? *session_id : (text::valid_utf8(stem) ? stem : std::string());
  s.title = title.empty() ? "Claude " + clip_chars(s.id, 8) : title;
  s.agent = "claude";
  s.file_path = text::lossy_utf8(transcript.string());
  s.subagent_count = count_subagents(transcript);
  if (said) *said = Said{from_1970(opened.mtime_ms), opened.size, std::move(said_msgs)};
  return s;
}

SessionIndex scan_claude(const fs::path& folder, const std::optional<fs::path>& cache_file, SaidSink* said) {
  SessionIndex out;
  ScanCache cache(cache_file);
  IndexRoot root{text::lossy_utf8(folder.string()), 0, 0};
  std::vector<Candidate> found;
  std::error_code ec;
  fs::directory_iterator top(folder, ec);
  if (ec) {
    root.errors = 1;
  } else {
    for (; top != fs::directory_iterator(); top.increment(ec)) {
      if (ec) break;
      std::error_code dec;
      if (!top->is_directory(dec)) continue;
      fs::directory_iterator sub(top->path(), dec);
      if (dec) {
        ++root.errors;
        continue;
      }
      for (; sub != fs::directory_iterator(); sub.increment(dec)) {
        if (dec) break;
        const fs::path& p = sub->path();
        if (p.extension() != ".jsonl") continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({p, file_mtime_ms(st), static_cast<std::uint64_t>(st.st_size)});
        ++root.files;
      }
    }
  }
  newest_first(found);
  // The files not in the cache are summarised several at once, then taken
  // in the listing's order.
  std::vector<std::optional<SessionSummary>> kept(found.size()), read(found.size());
  std::vector<std::size_t> unread;
  for (std::size_t i = 0; i < found.size(); ++i) {
    kept[i] = cache.reuse(found[i]);
    if (!kept[i]) unread.push_back(i);
  }
  parallel::for_each_index(unread.size(), [&](std::size_t k) {
    if (!said) {
      read[unread[k]] = summarize_claude(found[unread[k]].path);
      return;
    }
    Said one;
    read[unread[k]] = summarize_claude(found[unread[k]].path, &one);
    if (read[unread[k]]) said->keep(read[unread[k]]->file_path, std::move(one));
  });
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (kept[i]) {
      out.rows.push_back(std::move(*kept[i]));
      ++out.cached;
    } else if (read[i]) {
      cache.keep(found[i], *read[i]);
      out.rows.push_back(std::move(*read[i]));
      ++out.scanned;
    }
  }
  cache.save();
  out.roots.push_back(std::move(root));
  return out;
}

// ---- Codex ------------------------------------------------------------------------

namespace {

bool plain_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string id_from_name(std::string name) {
  if (name.ends_with(".zst")) name.resize(name.size() - 4);
  if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  for (;;) {
    const auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() < 5) return name;
  std::string id;
  for (std::size_t i = parts.size() - 5; i < parts.size(); ++i) {
    if (!id.empty()) id.push_back('-');
    id.append(parts[i]);
  }
  return id;
}

void collect_rollouts(const fs::path& folder, int depth, std::vector<Candidate>& out, std::uint64_t& errors) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    ++errors;
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth <= 4) collect_rollouts(p, depth + 1, out, errors);
      continue;
    }
    const std::string name = p.filename().string();
    if (!S_ISREG(st.st_mode) || !text::valid_utf8(name) || !name.starts_with("rollout-")) continue;
    if (!name.ends_with(".jsonl") && !name.ends_with(".jsonl.zst")) continue;
    out.push_back({p, file_mtime_ms(st), static_cast<std::uint64_t>(st.st_size)});
  }
}

}  // namespace

std::optional<SessionSummary> summarize_codex(const fs::path& rollout) {
  SessionSummary s;
  std::optional<std::string> meta_id;
  // Only these members are read; the rest is checked as the full parse
  // would check it, but not built.
  static constexpr std::array<std::string_view, 3> kKeys{"timestamp", "type", "payload"};
  static constexpr std::array<std::string_view, 11> kPayload{"id",    "session_id", "cwd",     "cli_version",
                                                             "git",   "model",      "base_instructions",
                                                             "timestamp", "type",   "message", "info"};
  enum : std::size_t { Id, SessionId, Cwd, CliVersion, Git, Model, BaseInstructions, Ts, PType, Message, Info };
  static constexpr std::array<std::string_view, 1> kBranch{"branch"}, kProvenance{"provenance"}, kModel{"model"},
      kUsage{"total_token_usage"}, kTotal{"total_tokens"};
  auto one = [](const json::Raw& v, std::span<const std::string_view, 1> key) {
    std::array<json::Raw, 1> out;
    (void)v.pick(key, out);
    return out[0];
  };
  std::array<json::Raw, kKeys.size()> m;
  std::array<json::Raw, kPayload.size()> p;
  const bool opened = transcript::for_each_line(rollout, [&](std::string_view raw) {
    if (raw.find("\"type\":\"response_item\"") != std::string_view::npos &&
        raw.find("_call\"") == std::string_view::npos)
      return true;
    // Bytes that are not UTF-8 are read as their replacement characters:
    // such a line never picks as it stands, and a line that does is
    // already its own lossy form.
    std::string lossy;
    std::string_view t = trim_line(raw);
    if (t.empty()) return true;
    auto picked = json::pick(t, kKeys, m);
    if (!picked && !text::valid_utf8(raw)) {
      lossy = text::lossy_utf8(raw);
      t = text::trim(lossy);
      picked = json::pick(t, kKeys, m);
    }
    if (!picked || !*picked) return true;
    if (auto ts = m[0].string()) stretch(s.created_at, s.updated_at, *ts);
    const std::optional<std::string> type = m[1].string();
    const json::Raw& payload = m[2];
    if (!type || !payload) return true;
    (void)payload.pick(kPayload, p);
    if (*type == "session_meta") {
      if (!meta_id) {
        meta_id = p[Id].string();
        if (!meta_id) meta_id = p[SessionId].string();
      }
      if (!s.cwd) s.cwd = p[Cwd].string();
      if (!s.version) s.version = p[CliVersion].string();
      if (!s.git_branch) s.git_branch = one(p[Git], kBranch).string();
      if (!s.model) {
        s.model = p[Model].string();
        if (!s.model && p[BaseInstructions]) s.model = one(one(p[BaseInstructions], kProvenance), kModel).string();
      }
      if (auto pts = p[Ts].string(); pts && !pts->empty())
        if (!s.created_at || *pts < *s.created_at) s.created_at = *pts;
    } else if (*type == "event_msg") {
      const auto pt = p[PType].string();
      if (!pt) return true;
      if (*pt == "agent_message") {
        ++s.assistant_turns;
      } else if (*pt == "user_message") {
        if (auto msg = p[Message].string(); msg && is_person_text(*msg)) {
          ++s.human_turns;
          std::string c = clip_chars(collapse_spaces(*msg), 400);
          if (!s.first_prompt) s.first_prompt = c;
          s.last_prompt = std::move(c);
        }
      } else if (*pt == "token_count") {
        if (const json::Raw total = one(one(p[Info], kUsage), kTotal)) {
          const json::Value v = total.value();
          if (auto n = non_negative(&v)) s.total_tokens = *n;
        }
      }
    } else if (*type == "response_item") {
      if (const auto pt = p[PType].string(); pt && pt->size() >= 5 && pt->ends_with("_call")) ++s.tool_uses;
    }
    return true;
  });
  if (!opened) return std::nullopt;
  struct stat st {};
  if (::stat(rollout.c_str(), &st) != 0) return std::nullopt;
  if (meta_id && plain_session_id(*meta_id)) {
    s.id = *meta_id;
  } else if (std::string from_name = id_from_name(rollout.filename().string()); plain_session_id(from_name)) {
    s.id = std::move(from_name);
  } else {
    return std::nullopt;
  }
  s.agent = "codex";
  if (s.first_prompt) {
    s.title = *s.first_prompt;
    s.title_source = TitleSource::FirstPrompt;
  } else {
    s.title = "Codex " + clip_chars(s.id, 8);
    s.title_source = TitleSource::Fallback;
  }
  s.file_path = text::lossy_utf8(rollout.string());
  s.modified_at = file_mtime_ms(st);
  return s;
}

SessionIndex scan_codex(const fs::path& folder, const std::optional<fs::path>& cache_file) {
  SessionIndex out;
  ScanCache cache(cache_file);
  IndexRoot root{text::lossy_utf8(folder.string()), 0, 0};
  std::vector<Candidate> found;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) collect_rollouts(folder, 0, found, root.errors);
  root.files = found.size();
  newest_first(found);
  for (const auto& c : found) {
    std::optional<SessionSummary> s = cache.reuse(c);
    if (s) {
      ++out.cached;
    } else {
      s = summarize_codex(c.path);
      if (!s) {
        ++root.errors;
        continue;
      }
      cache.keep(c, *s);
      ++out.scanned;
    }
    auto same = std::find_if(out.rows.begin(), out.rows.end(), [&](const auto& r) { return r.id == s->id; });
    if (same == out.rows.end())
      out.rows.push_back(std::move(*s));
    else if (s->modified_at > same->modified_at)
      *same = std::move(*s);
  }
  cache.save();
  out.roots.push_back(std::move(root));
  return out;
}

// ---- the shared listing --------------------------------------------------------------

namespace {

struct Kept {
  std::mutex m;
  std::vector<SessionSummary> rows;
  std::vector<IndexRoot> roots;
  std::int64_t filled_at = 0;  // 0: never
};

Kept& claude_kept() {
  static Kept k;
  return k;
}
Kept& other_kept() {
  static Kept k;
  return k;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// The kept scan when it is fresh, else `scan()` kept and answered; the lock
// is never held while scanning, so two stale callers both scan and the
// last to finish stays.
// With `stale`, whether the answer was a kept scan old enough to look
// again for an id it lacks.
template <class Scan>
SessionIndex fresh_or(Kept& k, bool force, Scan scan, bool* stale = nullptr) {
  const std::int64_t now = clock::now_unix_ms();
  if (stale) *stale = false;
  if (!force) {
    std::lock_guard lk(k.m);
    if (k.filled_at != 0 && now - k.filled_at < kFreshMs) {
      if (stale) *stale = now - k.filled_at >= kRelookMs;
      return SessionIndex{k.rows, k.roots, 0, k.rows.size(), 0};
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  SessionIndex out = scan();
  out.ms = ms_since(t0);
  std::lock_guard lk(k.m);
  k.rows = out.rows;
  k.roots = out.roots;
  k.filled_at = now == 0 ? 1 : now;
  return out;
}

void join_into(SessionIndex& out, SessionIndex other) {
  for (auto& r : other.rows) out.rows.push_back(std::move(r));
  for (auto& r : other.roots) out.roots.push_back(std::move(r));
  out.scanned += other.scanned;
  out.cached += other.cached;
  out.ms += other.ms;
}

std::optional<SessionSummary> kept_row(Kept& k, std::string_view id) {
  std::lock_guard lk(k.m);
  for (const auto& r : k.rows)
    if (r.id == id) return r;
  return std::nullopt;
}

}  // namespace

namespace {

SessionIndex claude_listing(bool force, SaidSink* said, bool* kept = nullptr) {
  return fresh_or(claude_kept(), force, [said] { return scan_claude(projects_dir(), cache_path(), said); }, kept);
}

SessionIndex other_listing(bool force, bool* kept = nullptr) {
  return fresh_or(
      other_kept(), force,
      [] {
        SessionIndex out = scan_codex(codex_sessions::sessions_dir(), cache_sibling("codex-index.json"));
        join_into(out,
                  antigravity_sessions::scan(antigravity_sessions::cli_dir(), cache_sibling("antigravity-index.json")));
        return out;
      },
      kept);
}

std::optional<SessionSummary> row_of(SessionIndex&& listed, std::string_view id) {
  for (auto& r : listed.rows)
    if (r.id == id) return std::move(r);
  return std::nullopt;
}

}  // namespace

SessionIndex session_index(bool force, SaidSink* said) { return claude_listing(force, said); }

SessionIndex scan_sessions(bool force) { return other_listing(force); }

SessionIndex list_sessions(bool force, SaidSink* said) {
  SessionIndex out = session_index(force, said);
  join_into(out, scan_sessions(force));
  return out;
}

// A session begun after the kept scan was made is not in it, however fresh
// that scan is (the hooks ask for a session the moment it starts): an id
// the kept scan lacks is looked for once more in a new scan, unless the
// kept one is under a second old (callers that look up many unknown ids in
// a row then scan once a second at most).
std::optional<SessionSummary> find_session(std::string_view id) {
  if (auto r = kept_row(claude_kept(), id)) return r;
  if (auto r = kept_row(other_kept(), id)) return r;
  bool stale = false;
  if (auto r = row_of(claude_listing(false, nullptr, &stale), id)) return r;
  if (stale)
    if (auto r = row_of(claude_listing(true, nullptr), id)) return r;
  return find_other(id);
}

std::optional<SessionSummary> find_other(std::string_view id) {
  if (auto r = kept_row(other_kept(), id)) return r;
  bool stale = false;
  if (auto r = row_of(other_listing(false, &stale), id)) return r;
  if (stale) return row_of(other_listing(true), id);
  return std::nullopt;
}

void forget_listing() {
  for (Kept* k : {&claude_kept(), &other_kept()}) {
    std::lock_guard lk(k->m);
    k->rows.clear();
    k->roots.clear();
    k->filled_at = 0;
  }
}

// ---- which project a folder belongs to ------------------------------------------------

namespace {

std::string normal(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

bool folder_contains(std::string_view path_in, std::string_view folder_in) {
  const std::string p = normal(path_in), f = normal(text::trim(folder_in));
  const std::string_view folder = paths::trim_trailing_slashes(f);
  if (folder.empty()) return false;
  const std::string_view path = paths::trim_trailing_slashes(p);
  if (path == folder) return true;
  if (folder == "/") return path.starts_with('/');
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::optional<ProjectMatch> project_for_cwd(std::string_view cwd, const std::vector<ProjectRoot>& roots) {
  const ProjectRoot* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& r : roots) {
    if (!folder_contains(cwd, r.folder)) continue;
    const std::size_t len = paths::trim_trailing_slashes(r.folder).size();
    if (!best || len > best_len) {
      best = &r;
      best_len = len;
    }
  }
  if (!best) return std::nullopt;
  return ProjectMatch{best->project_id, best->worktree};
}

std::vector<ProjectRoot> project_roots(const fs::path& projects_root) {
  std::vector<ProjectRoot> out;
  auto metas = projects::list_meta(projects_root);
  if (!metas) return out;
  for (const auto& m : *metas) {
    const std::string own = (projects_root / m.id).string();
    out.push_back({m.id, std::nullopt, own});
    std::optional<std::string> repo = m.repo ? m.repo : m.working_dir;
    if (!repo || repo->empty()) continue;
    std::error_code ec;
    const fs::path repo_path = fs::weakly_canonical(fs::path(*repo), ec);
    const std::string repo_text = ec ? *repo : repo_path.string();
    if (repo_text != own) out.push_back({m.id, std::nullopt, repo_text});
    if (!fs::exists(fs::path(repo_text) / ".git", ec)) continue;
    auto listed = worktrees::list_worktrees(repo_text);
    if (!listed) continue;
    for (const auto& w : *listed) {
      const std::string wp = std::string(paths::trim_trailing_slashes(w.path));
      if (wp == repo_text || wp == own) continue;
      out.push_back({m.id, fs::path(wp).filename().string(), wp});
    }
  }
  return out;
}

}  // namespace rez::claude_sessions

REZ_JSON_RECORD(rez::claude_sessions::SessionSummary);
REZ_JSON_RECORD(rez::claude_sessions::IndexRoot);
