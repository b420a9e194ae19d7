/*
 * Turns a folder of conversation files into session rows. The files decide which rows exist; the
 * typed prompts of history.jsonl and the rows of conversation_summaries.db add title, folder,
 * times and counts, and a row still comes out when either is missing. scan first forms a signature
 * of these sources and returns the cached rows if it matches; otherwise it reads both, builds and
 * sorts the rows and stores them. prompts_of and history_of start from a finished row and read the
 * history again in the folder its file path leads to.
 */
#include "seats/claude_sessions/antigravity.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "seats/claude_sessions/file_facts.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace fs = std::filesystem;

namespace rez::antigravity_sessions {

using claude_sessions::SessionIndex;
using claude_sessions::SessionSummary;
using claude_sessions::TitleSource;

namespace {

// Applied after sorting, so the rows dropped are those with the oldest files.
constexpr std::size_t kMaxRows = 2000;
constexpr std::uint64_t kMaxHistoryBytes = 64ull << 20;
constexpr std::uint64_t kMaxCacheBytes = 64ull << 20;

// The rows are good only for the signature stored beside them; scan compares it before using them.
struct CacheFile {
  std::string signature;
  std::vector<SessionSummary> sessions;
  static const json::Record<CacheFile>& json_record();
};

const json::Record<CacheFile>& CacheFile::json_record() {
  static const auto r = json::record<CacheFile>("CacheFile", json::field("signature", &CacheFile::signature),
                                                json::field("sessions", &CacheFile::sessions));
  return r;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts. Setting bit 0x20 turns an upper-case letter into lower
// case, so 'F' gives 'f' - 'a' + 10 = 15.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// One row of the summary database.
struct Summary {
  std::string title, preview, parent;
  std::optional<std::string> last_modified, workspace_uris;
  bool has_input = false;
};

// The type is asked first because reading the text may convert the column. The text is copied,
// since SQLite's pointer does not outlast the next step of the statement.
std::optional<std::string> column_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  if (!p) return std::nullopt;
  return text::lossy_utf8(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
}

// In a URI a ? or # would end the path and a % would start an escape, so these are written as
// escapes. A file named a?b becomes a%3fb.
std::string database_uri(const fs::path& db) {
  std::string uri = "file:";
  for (char c : db.string()) {
    switch (c) {
      case '%': uri += "%25"; break;
      case '?': uri += "%3f"; break;
      case '#': uri += "%23"; break;
      case ' ': uri += "%20"; break;
      default: uri.push_back(c);
    }
  }
  // mode=ro refuses writes, and immutable=1 tells SQLite to take the file as unchanging and use no
  // locks.
  return uri + "?mode=ro&immutable=1";
}

std::map<std::string, Summary> read_summaries(const fs::path& db) {
  std::map<std::string, Summary> out;
  struct stat st {};
  // A missing database, or a path that is not a regular file, gives no summaries before SQLite is
  // asked to open anything.
  if (::stat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  sqlite3* h = nullptr;
  const int rc = sqlite3_open_v2(database_uri(db).c_str(), &h,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually sets a handle even when opening fails, and it must be closed too, so the closer
  // is in place before rc is checked. Closing a null handle does nothing.
  struct Closer {
    sqlite3*& h;
    ~Closer() { sqlite3_close_v2(h); }
  } closer{h};
  if (rc != SQLITE_OK) return out;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(h,
                         "SELECT conversation_id, title, preview, CAST(last_modified_time AS TEXT), workspace_uris, "
                         "parent_conversation_id, last_user_input_step_index FROM conversation_summaries",
                         -1, &q, nullptr) != SQLITE_OK)
    return out;
  // Any result other than a row ends the loop, an error included, and the rows read until then are
  // kept.
  while (sqlite3_step(q) == SQLITE_ROW) {
    auto id = column_text(q, 0);
    if (!id) continue;
    Summary s;
    s.title = column_text(q, 1).value_or("");
    s.preview = column_text(q, 2).value_or("");
    if (auto lm = column_text(q, 3)) s.last_modified = normalize_time(*lm);
    s.workspace_uris = column_text(q, 4);
    s.parent = column_text(q, 5).value_or("");
    // The column is a step index, so 0 already means there was input; NULL or a negative number
    // means none.
    s.has_input = sqlite3_column_type(q, 6) != SQLITE_NULL && sqlite3_column_int64(q, 6) >= 0;
    out.insert_or_assign(std::move(*id), std::move(s));
  }
  sqlite3_finalize(q);
  return out;
}


// A cache that can't be read or parsed is the same as no cache: scan builds the rows again.
std::optional<CacheFile> read_cache(const fs::path& path) {
  auto r = filesys::read_regular(path, kMaxCacheBytes, /*no_links=*/true);
  if (!r.bytes) return std::nullopt;
  auto c = json::read<CacheFile>(*r.bytes);
  if (!c) return std::nullopt;
  return std::move(*c);
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, dashes and underscores. The ':' and '|' that separate the
// parts of a signature can't occur in an id.
bool is_conversation_stem(std::string_view stem) {
  if (stem.empty() || stem.size() > 64) return false;
  return std::all_of(stem.begin(), stem.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::vector<Conversation> conversations(const fs::path& folder) {
  std::vector<Conversation> out;
  std::error_code ec;
  fs::directory_iterator it(folder / "conversations", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != kConversationExtension) continue;
    const std::string stem = p.stem().string();
    if (!text::valid_utf8(stem) || !is_conversation_stem(stem)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link is skipped even when it points to a regular file.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({stem, claude_sessions::file_mtime_ms(st), static_cast<std::uint64_t>(st.st_size)});
  }
  // Folder order may vary between runs. Sorting by id gives rows of equal time a steady order in
  // scan.
  std::sort(out.begin(), out.end(), [](const Conversation& a, const Conversation& b) { return a.id < b.id; });
  return out;
}

// Joins id:time:size for each file, then the stamps of the history and the database: a
// conversation a1 changed at 1700 with 52 bytes gives "a1:1700:52|history:...|summaries:...". An
// added, removed or changed file gives different text, which makes the cached rows stale.
std::string signature(const fs::path& folder, const std::vector<Conversation>& found) {
  std::vector<std::string> parts;
  for (const auto& c : found)
    parts.push_back(c.id + ":" + std::to_string(c.modified) + ":" + std::to_string(c.size));
  std::sort(parts.begin(), parts.end());
  parts.push_back("history:" + file_stamp(folder / "history.jsonl"));
  parts.push_back("summaries:" + file_stamp(folder / "conversation_summaries.db"));
  return text::join(parts, "|");
}

// True for a single word after the slash, such as /clear. "/usr/bin" fails at its second slash and
// "/fix this" at the space, so paths and sentences still count as prompts.
bool is_slash_command(std::string_view t) {
  if (t.size() < 2 || t[0] != '/') return false;
  std::size_t i = 1;
  while (i < t.size()) {
    const auto d = text::decode_step(t.substr(i));
    if (!(d.cp == '-' || d.cp == '_' || text::is_alphabetic(d.cp) || text::is_numeric(d.cp))) return false;
    // Steps at least one byte, so the loop ends even if the decoder reports a length of 0.
    i += d.len == 0 ? 1 : d.len;
  }
  return true;
}

// Groups the prompts by conversation id, oldest first. A line that is not a JSON object or lacks
// an id or display text is skipped alone, so one damaged line doesn't cost the others.
std::map<std::string, std::vector<PromptEntry>> read_history(const fs::path& history_file) {
  std::map<std::string, std::vector<PromptEntry>> out;
  auto read = filesys::read_regular(history_file, kMaxHistoryBytes, /*no_links=*/false);
  if (!read.bytes) return out;
  const std::string all = text::lossy_utf8(*read.bytes);
  std::string_view rest = all;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // On a last line without a newline nl is npos, and substr then takes all that is left.
    const std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    const auto* conv = v->find("conversationId");
    const auto* type = v->find("type");
    const auto* display = v->find("display");
    // An entry whose type is a string is not taken as a prompt; a missing type, or one of another
    // kind, lets it through.
    if (!conv || !conv->is_string() || conv->as_string().empty() || (type && type->is_string())) continue;
    if (!display || !display->is_string()) continue;
    const std::string_view trimmed = text::trim(display->as_string());
    if (trimmed.empty() || is_slash_command(trimmed)) continue;
    PromptEntry e;
    // Trimming was only for the checks above; the prompt is kept as it was written.
    e.display = display->as_string();
    if (const auto* w = v->find("workspace"); w && w->is_string() && !w->as_string().empty()) e.workspace = w->as_string();
    if (const auto* ts = v->find("timestamp")) {
      // Only whole numbers that fit a signed 64-bit value are taken; otherwise the field keeps its
      // starting value.
      if (ts->kind() == json::Kind::Int)
        e.timestamp = ts->as_int();
      else if (ts->kind() == json::Kind::Uint && ts->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
        e.timestamp = static_cast<std::int64_t>(ts->as_uint());
    }
    out[conv->as_string()].push_back(std::move(e));
  }
  // scan takes the front and back of each list as the first and last prompt. The stable sort keeps
  // file order for prompts with equal timestamps.
  for (auto& [id, list] : out)
    std::stable_sort(list.begin(), list.end(),
                     [](const PromptEntry& a, const PromptEntry& b) { return a.timestamp < b.timestamp; });
  return out;
}

// Brings a UTC time to one fixed form: "2025-01-02 03:04:05.6+00:00" becomes
// "2025-01-02T03:04:05.600Z". scan compares times as text, which works only when they share a
// form, so a time with another offset or with no zone gives none.
std::optional<std::string> normalize_time(std::string_view in) {
  const std::string_view t = text::trim(in);
  // 19 is the length of a date, one separator and a clock time. A time in the year 0001 is taken
  // as not set.
  if (t.size() < 19 || t.starts_with("0001-")) return std::nullopt;
  if (!std::all_of(t.begin(), t.end(), [](unsigned char c) { return c < 0x80; })) return std::nullopt;
  const std::string_view date = t.substr(0, 10);
  std::size_t i = 10;
  while (i < t.size() && (t[i] == ' ' || t[i] == 'T')) ++i;
  if (t.size() < i + 8) return std::nullopt;
  const std::string_view clock = t.substr(i, 8);
  i += 8;
  std::string frac;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') frac.push_back(t[i++]);
  }
  const std::string_view zone = t.substr(i);
  if (zone != "Z" && zone != "+0000" && zone != "+00:00") return std::nullopt;
  // Pads or cuts to three digits: "6" becomes "600" and "123456" becomes "123".
  frac.resize(3, '0');
  return std::string(date) + "T" + std::string(clock) + "." + frac + "Z";
}

std::optional<std::string> workspace_folder(std::string_view uris) {
  std::string uri(uris);
  if (auto v = json::parse(uris)) {
    if (const auto* a = v->get_array()) {
      if (a->empty() || !(*a)[0].is_string()) return std::nullopt;
      uri = (*a)[0].as_string();
    } else if (const auto* s = v->get_string()) {
      uri = *s;
    }
  }
  if (!uri.starts_with("file://")) return std::nullopt;
  std::string out;
  for (std::size_t i = 7; i < uri.size(); ++i) {
    // Both digits must be inside the text; a % without two hex digits after it is kept as it
    // stands.
    if (uri[i] == '%' && i + 2 < uri.size() && is_hex(uri[i + 1]) && is_hex(uri[i + 2])) {
      out.push_back(static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2])));
      i += 2;
    } else {
      out.push_back(uri[i]);
    }
  }
  // The escapes can produce any bytes, so UTF-8 can be checked only after decoding.
  if (out.empty() || !text::valid_utf8(out)) return std::nullopt;
  return out;
}

SessionIndex scan(const fs::path& folder, const std::optional<fs::path>& cache_file) {
  SessionIndex out;
  const auto found = conversations(folder);
  out.roots.push_back({text::lossy_utf8(folder.string()), found.size(), 0});
  // Taken before the history and the database are read. If either changes during the reading, the
  // stored signature no longer matches and the next scan builds the rows again.
  const std::string sig = signature(folder, found);
  if (cache_file)
    if (auto c = read_cache(*cache_file); c && c->signature == sig) {
      // The count has to be taken before the rows are moved out on the next line.
      out.cached = c->sessions.size();
      out.rows = std::move(c->sessions);
      return out;
    }
  const auto prompts = read_history(folder / "history.jsonl");
  const auto summaries = read_summaries(folder / "conversation_summaries.db");
  // Counts come from the summaries alone, so a child whose conversation file is gone still counts
  // for its parent.
  std::map<std::string, std::uint32_t> children;
  for (const auto& [id, s] : summaries)
    if (!s.parent.empty()) ++children[s.parent];
  static const std::vector<PromptEntry> kNone;
  for (const auto& c : found) {
    const auto sit = summaries.find(c.id);
    const Summary* sum = sit == summaries.end() ? nullptr : &sit->second;
    if (sum && !sum->parent.empty()) continue;  // a child: counted in its parent's row
    const auto pit = prompts.find(c.id);
    const auto& p = pit == prompts.end() ? kNone : pit->second;
    SessionSummary r;
    r.id = c.id;
    r.agent = "antigravity";
    std::optional<std::string> first, last;
    if (!p.empty()) {
      first = claude_sessions::collapse_spaces(p.front().display);
      last = claude_sessions::collapse_spaces(p.back().display);
    }
    // Goes from the newest prompt back to the first one that names a workspace; the summary's
    // folder is used only when none does.
    for (auto it = p.rbegin(); it != p.rend() && !r.cwd; ++it)
      if (it->workspace) r.cwd = it->workspace;
    if (!r.cwd && sum && sum->workspace_uris) r.cwd = workspace_folder(*sum->workspace_uris);
    std::string title;
    // The title falls through four choices: the summary's title, its preview, the first prompt,
    // and at last a name made from the id. A text that is empty once its spaces are collapsed
    // passes to the next choice.
    if (sum && !(title = claude_sessions::collapse_spaces(sum->title)).empty()) {
      r.title_source = TitleSource::Ai;
    } else if (sum && !(title = claude_sessions::collapse_spaces(sum->preview)).empty()) {
      r.title_source = TitleSource::FirstPrompt;
    } else if (first && !first->empty()) {
      title = *first;
      r.title_source = TitleSource::FirstPrompt;
    } else {
      title.clear();
      r.title_source = TitleSource::Fallback;
    }
    r.title = r.title_source == TitleSource::Fallback ? "Antigravity " + claude_sessions::clip_chars(c.id, 8) : claude_sessions::clip_chars(title, 400);
    const std::optional<std::string> file_time = ms_text(c.modified);
    const std::optional<std::string> newest = p.empty() ? std::nullopt : ms_text(p.back().timestamp);
    const std::optional<std::string> oldest = p.empty() ? std::nullopt : ms_text(p.front().timestamp);
    const std::optional<std::string> summary_time = sum ? sum->last_modified : std::nullopt;
    // The latest of the three times wins, compared as text; a missing one is passed over.
    for (const auto* cand : {&summary_time, &newest, &file_time})
      if (*cand && (!r.updated_at || **cand > *r.updated_at)) r.updated_at = *cand;
    r.created_at = oldest ? oldest : summary_time ? summary_time : file_time;
    r.human_turns = static_cast<std::uint32_t>(p.size());
    // With no prompts in the history, recorded input in the summary still shows that the user took
    // at least one turn.
    if (p.empty() && sum && sum->has_input) r.human_turns = 1;
    r.file_path = text::lossy_utf8((folder / "conversations" / (c.id + std::string(kConversationExtension))).string());
    // This is the file's own time, and the sort below uses it rather than updated_at.
    r.modified_at = c.modified;
    if (first) r.first_prompt = claude_sessions::clip_chars(*first, 400);
    if (last) r.last_prompt = claude_sessions::clip_chars(*last, 400);
    if (auto ch = children.find(c.id); ch != children.end()) r.subagent_count = ch->second;
    out.rows.push_back(std::move(r));
  }
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const SessionSummary& a, const SessionSummary& b) { return a.modified_at > b.modified_at; });
  if (out.rows.size() > kMaxRows) out.rows.resize(kMaxRows);
  out.scanned = out.rows.size();
  if (cache_file) {
    // Stores the rows as they are after the cut. The result of the save is ignored, since a failed
    // save only means the next scan reads everything again.
    CacheFile cf{sig, out.rows};
    (void)claude_sessions::save_cache_bytes(*cache_file, json::write(json::to_value(cf)));
  }
  return out;
}

// Zero and negative values count as no time, so such a prompt timestamp doesn't turn into a date
// of 1970 or earlier.
std::optional<std::string> ms_text(std::int64_t ms) {
  if (ms < 1) return std::nullopt;
  return time::rfc3339_ms_from_unix_ms(ms);
}

// scan writes file_path as folder/conversations/file, so the folder is two levels up. A path too
// short for that, or one that has reached the root, where the parent is the path itself, falls
// back to cli_dir().
fs::path folder_of(const SessionSummary& row) {
  const fs::path file(row.file_path);
  if (file.has_parent_path() && file.parent_path().has_parent_path() &&
      file.parent_path().parent_path() != file.parent_path())
    return file.parent_path().parent_path();
  return cli_dir();
}

// Reads the whole history file on each call and keeps one conversation's list; an id without
// prompts gives an empty list.
std::vector<PromptEntry> prompts_of(const SessionSummary& row) {
  auto all = read_history(folder_of(row) / "history.jsonl");
  auto it = all.find(row.id);
  if (it == all.end()) return {};
  return std::move(it->second);
}

// Uses the full text of the prompts, not the clipped copies in the row. The history holds only
// what the user typed, so the entries all have the role "user".
History history_of(const SessionSummary& row) {
  History h;
  const auto prompts = prompts_of(row);
  if (prompts.empty()) return h;
  h.first_prompt = prompts.front().display;
  for (const auto& e : prompts) h.entries.emplace_back("user", e.display);
  return h;
}

}  // namespace rez::antigravity_sessions

REZ_JSON_RECORD(rez::antigravity_sessions::CacheFile);
