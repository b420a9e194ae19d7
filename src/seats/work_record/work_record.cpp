/*
 * Keeps one agent run as a text file, a fenced header of JSON values and then the body, in a year
 * and month folder under the scope's .rez/history. write checks for symbolic links, redacts and
 * caps the body and renders the text; parse is its counterpart, used by list and find. Both write
 * and find name the file with safe_name of the id, so that mapping must stay stable. Listings are
 * shared through one mutex-guarded cache, checked against folder times. The same record also
 * becomes the routes' JSON view and, through a GraphWriter, nodes and links in the knowledge
 * graph.
 */
#include "seats/work_record/work_record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "base/filesys/leftovers.hpp"
#include "terminals/hook_channel/small_file.hpp"
#include "base/filesys/filesys.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "store/digest/digest.hpp"
#include "sync/guard/detect.hpp"

namespace fs = std::filesystem;

namespace rez::work_record {

// These words go into the files and parse compares against them, so a changed word would make
// older records read as exploratory, the result for a word parse does not know.
std::string_view outcome_word(Outcome o) {
  switch (o) {
    case Outcome::Done: return "done";
    case Outcome::Partial: return "partial";
    case Outcome::Failed: return "failed";
    case Outcome::Exploratory: break;
  }
  return "exploratory";
}

std::string_view body_word(BodySource b) { return b == BodySource::AgentDone ? "agent_done" : "digest"; }

// ---- names ------------------------------------------------------------------------

namespace {
// The underscore is left out on purpose of the check in safe_name: it is the replacement
// character, so a name that already has one must also get a digest.
bool name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
}  // namespace

// Text of 1 to 64 bytes made of name characters comes back as it is. Other text becomes at most 48
// mapped characters, a dash and 12 hex digits of its SHA-256. "a.b" and "a_b" both map to "a_b",
// and the digest of the original text tells them apart.
std::string safe_name(std::string_view s) {
  std::string mapped;
  bool same = true;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = text::decode_step(s.substr(i));
    // A length of 0 is taken as 1 so that the loop moves on. A character of several bytes is
    // replaced by one underscore, not one for each byte.
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (len == 1 && name_char(static_cast<unsigned char>(s[i]))) {
      mapped.push_back(s[i]);
    } else {
      mapped.push_back('_');
      same = false;
    }
    i += len;
  }
  if (!mapped.empty() && same && s.size() <= 64) return std::string(s);
  const auto digest = store::digest::sha256(s);
  static const char* hexd = "0123456789abcdef";
  std::string hex;
  for (int k = 0; k < 6; ++k) {
    hex.push_back(hexd[digest[k] >> 4]);
    hex.push_back(hexd[digest[k] & 15]);
  }
  // Just an empty input comes here with nothing mapped, since each turn of the loop adds a
  // character.
  if (mapped.empty()) return "x-" + hex;
  // mapped is plain ASCII, so the cut at 48 cannot split a character. The result is at most 48 + 1
  // + 12 = 61 bytes.
  return mapped.substr(0, 48) + "-" + hex;
}

// Each part is made file-safe on its own: "claude" and "s-1" give "work-claude-s-1". Two long
// parts can make an id over 64 bytes, which safe_name shortens again for the file name.
std::string make_id(std::string_view a, std::string_view b) { return "work-" + safe_name(a) + "-" + safe_name(b); }

fs::path history_dir(const fs::path& scope) { return scope / ".rez" / "history"; }

// A start of "2024-05-01T..." gives 2024/05/<safe id>.md; one that does not begin with four
// digits, a dash and two digits goes to 0000/00. Only digits are taken over, so the start cannot
// bring a separator into the path. The month's range is not checked.
fs::path relative_path(const WorkRecord& r) {
  const std::string& s = r.started;
  auto digit = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '9'; };
  std::string year = "0000", month = "00";
  // The length is tested first because digit indexes the string without a bounds check.
  if (s.size() >= 7 && digit(0) && digit(1) && digit(2) && digit(3) && s[4] == '-' && digit(5) && digit(6)) {
    year = s.substr(0, 4);
    month = s.substr(5, 2);
  }
  return fs::path(year) / month / (safe_name(r.id) + ".md");
}

// ---- text form ------------------------------------------------------------------------

const json::Record<Successor>& Successor::json_record() {
  // The keys are the ones parse looks up by hand through successor_part, so the two must change
  // together.
  static const auto r = json::record<Successor>("Successor", json::field("seat", &Successor::seat),
                                                json::field("session", &Successor::session));
  return r;
}

json::Value successor_json(const std::optional<Successor>& s) { return json::to_value(s); }

namespace {

// The value is written as JSON, which escapes line breaks inside strings. A label with a newline
// therefore stays on its own header line and cannot pass for another key or the closing fence.
void line(std::string& out, std::string_view key, const json::Value& v) {
  out.append(key);
  out.append(": ");
  json::write_to(out, v);
  out.push_back('\n');
}

// An absent value leaves no line at all, and parse reads a missing line back as absent.
void opt_line(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) line(out, key, json::Value(*v));
}

json::Value list_value(const std::vector<std::string>& l) {
  json::Array a;
  for (const auto& s : l) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

}  // namespace

// The body may itself hold lines of dashes, since parse ends the header at the first closing fence
// and takes what follows as text. touched is written even when empty; mentioned and dangling just
// when they have entries.
std::string render(const WorkRecord& r) {
  std::string out = "---\n";
  line(out, "id", json::Value(r.id));
  line(out, "type", json::Value("work"));
  line(out, "agent", json::Value(r.agent));
  line(out, "cli", json::Value(r.cli));
  opt_line(out, "model", r.model);
  opt_line(out, "seat", r.seat);
  opt_line(out, "session", r.session);
  opt_line(out, "transcript", r.transcript);
  opt_line(out, "project", r.project);
  line(out, "started", json::Value(r.started));
  line(out, "ended", json::Value(r.ended));
  line(out, "outcome", json::Value(outcome_word(r.outcome)));
  line(out, "body", json::Value(body_word(r.body_source)));
  line(out, "stamp", json::Value(r.stamp));
  line(out, "closed", json::Value(r.closed));
  opt_line(out, "tab", r.tab);
  opt_line(out, "label", r.label);
  opt_line(out, "startedBy", r.started_by);
  opt_line(out, "endedBy", r.ended_by);
  opt_line(out, "handoff", r.handoff);
  if (r.successor) line(out, "successor", successor_json(r.successor));
  if (r.duration_ms) line(out, "durationMs", json::Value(*r.duration_ms));
  opt_line(out, "indexed", r.indexed);
  line(out, "touched", list_value(r.touched));
  if (!r.mentioned.empty()) line(out, "mentioned", list_value(r.mentioned));
  if (!r.dangling.empty()) line(out, "dangling", list_value(r.dangling));
  out.append("---\n");
  // parse trims the body as well, so reading a file and rendering it again does not pile up blank
  // lines.
  out.append(text::trim(r.body));
  out.push_back('\n');
  return out;
}

namespace {

using Header = std::vector<std::pair<std::string, json::Value>>;

// The search does not stop at the first match: when a key is repeated, its last line wins. The
// pointer is into the header and lives as long as it does.
const json::Value* get(const Header& h, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : h)
    if (k == key) found = &v;
  return found;
}

// A missing key, a value that is no string and an empty string all give none, so id: "" counts as
// no id in parse.
std::optional<std::string> text_field(const Header& h, std::string_view key) {
  const auto* v = get(h, key);
  if (!v) return std::nullopt;
  const auto* s = v->get_string();
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// Text over 1200 bytes is dropped whole, not cut.
std::optional<std::string> short_text(const Header& h, std::string_view key) {
  auto v = text_field(h, key);
  if (v && v->size() > 1200) return std::nullopt;
  return v;
}

// The limit counts accepted entries: empty, oversized and non-text ones are passed over without
// using up a place. A value that is no array gives an empty list.
std::vector<std::string> list_field(const Header& h, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = get(h, key);
  const auto* a = v ? v->get_array() : nullptr;
  if (!a) return out;
  for (const auto& e : *a) {
    if (out.size() >= kMaxListEntries) break;
    const auto* s = e.get_string();
    if (s && !s->empty() && s->size() <= kMaxEntryBytes) out.push_back(*s);
  }
  return out;
}

// The length is measured after trimming; blank text and text over 300 bytes give none.
std::optional<std::string> successor_part(const json::Value& o, std::string_view key) {
  const auto* m = o.get_object() ? o.get_object()->find(key) : nullptr;
  const auto* s = m ? m->get_string() : nullptr;
  if (!s) return std::nullopt;
  const auto t = text::trim(*s);
  if (t.empty() || t.size() > 300) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Strict about few things: the opening and closing fences, an id and a start. Other fields that
// are missing or of the wrong type fall back to a default or to none, so one bad line does not
// cost the record.
Result<WorkRecord> parse(std::string_view t) {
  if (t.size() <= 3 || !t.starts_with("---\n")) return fail("a work record starts with a front matter fence (---)");
  const std::string_view rest = t.substr(4);
  const auto close = rest.find("\n---");
  // A header that is empty still has its closing fence right after the first.
  std::string_view header, after;
  if (rest.starts_with("---")) {
    after = rest.substr(3);
  } else if (close == std::string_view::npos) {
    return fail("the front matter has no closing fence");
  } else {
    header = rest.substr(0, close);
    // Skips the line break and the three dashes of the closing fence.
    after = rest.substr(close + 4);
  }
  Header h;
  while (!header.empty()) {
    const auto nl = header.find('\n');
    std::string_view l = header.substr(0, nl);
    header = nl == std::string_view::npos ? std::string_view() : header.substr(nl + 1);
    // The first colon splits the line, so times and node ids with colons of their own stay whole.
    // Lines without a colon, or with a space inside the key, are ignored.
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim(l.substr(0, colon));
    if (key.empty() || key.find(' ') != std::string_view::npos) continue;
    const std::string_view raw = text::trim(l.substr(colon + 1));
    auto parsed = json::parse(raw);
    // A value that is not JSON is kept as plain text, so a handwritten agent: claude reads as
    // "claude". A bare id: 42 is valid JSON, though, and as a number it fails the text check
    // further down.
    h.emplace_back(std::string(key), parsed ? std::move(*parsed) : json::Value(std::string(raw)));
  }
  WorkRecord r;
  auto id = text_field(h, "id");
  if (!id) return fail("the front matter has no id");
  auto started = text_field(h, "started");
  if (!started) return fail("the front matter has no started");
  r.id = *id;
  r.started = *started;
  r.agent = text_field(h, "agent").value_or("");
  r.cli = text_field(h, "cli").value_or("");
  r.stamp = text_field(h, "stamp").value_or("");
  r.model = text_field(h, "model");
  r.seat = text_field(h, "seat");
  r.session = text_field(h, "session");
  r.transcript = text_field(h, "transcript");
  r.project = text_field(h, "project");
  r.indexed = text_field(h, "indexed");
  // Without an end the start stands in, so ended is filled for the sort by end.
  r.ended = text_field(h, "ended").value_or(r.started);
  const auto outcome = text_field(h, "outcome").value_or("");
  r.outcome = outcome == "done"      ? Outcome::Done
              : outcome == "partial" ? Outcome::Partial
              : outcome == "failed"  ? Outcome::Failed
                                     : Outcome::Exploratory;
  r.body_source = text_field(h, "body") == std::optional<std::string>("agent_done") ? BodySource::AgentDone
                                                                                   : BodySource::Digest;
  // Only a JSON true closes the record; the text "true" in quotes does not.
  if (const auto* c = get(h, "closed")) r.closed = c->is_bool() && c->as_bool();
  r.tab = short_text(h, "tab");
  r.label = short_text(h, "label");
  r.started_by = short_text(h, "startedBy");
  r.ended_by = short_text(h, "endedBy");
  r.handoff = short_text(h, "handoff");
  if (const auto* s = get(h, "successor"); s && s->is_object()) {
    Successor su{successor_part(*s, "seat"), successor_part(*s, "session")};
    // A successor with neither a usable seat nor a usable session is treated as none.
    if (su.seat || su.session) r.successor = std::move(su);
  }
  if (const auto* d = get(h, "durationMs")) {
    // Negative and fractional values are not of this kind and are dropped; the upper bound keeps
    // the cast to a signed number from overflowing.
    if (d->kind() == json::Kind::Uint && d->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
      r.duration_ms = static_cast<std::int64_t>(d->as_uint());
  }
  r.touched = list_field(h, "touched");
  r.mentioned = list_field(h, "mentioned");
  r.dangling = list_field(h, "dangling");
  std::size_t skip = 0;
  while (skip < after.size() && after[skip] == '\n') ++skip;
  r.body = std::string(text::trim(after.substr(skip)));
  return r;
}

// ---- files -----------------------------------------------------------------------------

std::string redact_text(std::string_view t) { return guard::redact_text(t); }

namespace {

// lstat looks at the path itself and does not follow it. A path that does not exist is no link, so
// the first write into a scope passes.
bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Status refuse_link(const fs::path& p) {
  if (is_link(p)) return fail(p.string() + " is a symbolic link: work records are not written through one");
  return {};
}

// The bytes go to a staging file beside the target, which then replaces it by rename, so a reader
// sees the old record or the new one and not half of it. The rename also changes the month
// folder's time, which the listing cache depends on.
Status write_whole(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return fail(path.string() + " has no folder");
  if (int e = paths::create_service_dirs(dir).value()) return fail("create " + dir.string() + ": " + filesys::os_error(e));
  const fs::path tmp = filesys::staging_sibling(path);
  auto done = filesys::replace(tmp, path, bytes);
  if (done) return {};
  const auto& err = done.error();
  const std::string why = filesys::os_error(err.error);
  // The message names the step that failed: the target for the rename, the staging file for the
  // steps before it.
  if (err.step == filesys::ReplaceError::Step::Replace) return fail("rename into " + path.string() + ": " + why);
  return fail("write " + tmp.string() + ": " + why);
}

}  // namespace

// Both levels are checked because lstat on the history folder would still follow a link at .rez.
// write, list and find call this before they use the tree.
Status check_history_folders(const fs::path& scope) {
  if (auto s = refuse_link(scope / ".rez"); !s) return s;
  return refuse_link(history_dir(scope));
}

// Returns the path written. The record's own folders are checked for links before they are
// created, and a record with the same id and start month replaces the earlier file.
Result<fs::path> write(const fs::path& scope, const WorkRecord& r) {
  if (auto s = check_history_folders(scope); !s) return fail(s.error().message);
  const fs::path rel = relative_path(r);
  // rel is year/month/file, so its first two parts are the folders to check.
  const fs::path year = history_dir(scope) / *rel.begin();
  const fs::path month = year / *std::next(rel.begin());
  if (auto s = refuse_link(month); !s) return fail(s.error().message);
  if (auto s = refuse_link(year); !s) return fail(s.error().message);
  const fs::path path = history_dir(scope) / rel;
  WorkRecord copy = r;
  // Redaction works on a copy and leaves the caller's record as it was. It comes before the size
  // cut, since a secret cut in two might no longer be recognised.
  copy.body = redact_text(copy.body);
  std::string text = render(copy);
  if (text.size() > kMaxFileBytes) {
    // Aims 64 bytes below the limit to leave room for the note. A text 100 bytes too long loses
    // 164 bytes of body, and the note takes 34 bytes and the digits of the limit.
    const std::size_t over = text.size() - (kMaxFileBytes - 64);
    std::string_view body = text::trim(copy.body);
    // The sizes are unsigned, so a body shorter than the excess is set to length 0 instead of
    // wrapping round.
    copy.body = std::string(rez::text::prefix_bytes(body, body.size() > over ? body.size() - over : 0)) +
                "\n(cut: the record was over " + std::to_string(kMaxFileBytes) +
                " bytes)";
    text = render(copy);
  }
  if (auto s = write_whole(path, text); !s) return fail(s.error().message);
  return path;
}

// Gives none alike for a file that cannot be read, one refused by the size or link rule and one
// that is not valid UTF-8; list and find just pass over it.
std::optional<std::string> read_record_file(const fs::path& path) {
  auto r = jsonfile::read_regular(path, kMaxReadBytes, /*no_links=*/true);
  if (!r.bytes || !text::valid_utf8(*r.bytes)) return std::nullopt;
  return std::move(*r.bytes);
}

// ---- listing and look-up ------------------------------------------------------------------

namespace {

// Directory order is unspecified, so the names are sorted, highest first; otherwise two
// fingerprints of an unchanged tree could differ. A folder that cannot be opened gives an empty
// list, and an error midway keeps what was read.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
  return out;
}

// Times before 1970 count as 0. Otherwise 2 s and 5 ns give 2,000,000,005.
std::int64_t mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

using Fingerprint = std::vector<std::pair<std::string, std::int64_t>>;

// Takes the paths and times of the history folder, its years and their months, without touching
// the record files. Adding, removing or renaming a file changes its month folder's time, and write
// finishes with a rename, so a new record shows up here.
Fingerprint fingerprint(const fs::path& history) {
  Fingerprint f;
  // Returns whether to go deeper. Since lstat is used, a link is noted but not entered.
  auto add = [&](const fs::path& p) -> bool {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    f.emplace_back(p.native(), mtime_ns(st));
    return S_ISDIR(st.st_mode);
  };
  if (!add(history)) return f;
  for (const auto& year : sorted_entries(history))
    if (add(year))
      for (const auto& month : sorted_entries(year)) add(month);
  return f;
}

// A scope has at most one entry, and it answers only for the limit it was made with.
struct CacheEntry {
  fs::path scope;
  std::size_t limit = 0;
  Fingerprint print;
  Listing listing;
};

// m guards entries; it is held for the look-up and the store, not while files are read.
struct Cache {
  std::mutex m;
  std::deque<CacheEntry> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Fills st for the caller, which takes the file's time from it. Links, folders and files over the
// read limit are refused.
bool regular_record_file(const fs::path& p, struct stat& st) {
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxReadBytes;
}

}  // namespace

// The fingerprint is taken before the scan. If a record arrives meanwhile, the stored fingerprint
// is the older one, so the next call sees a difference and scans again; taken afterwards, it could
// hide that record.
Listing list(const fs::path& scope, std::size_t limit) {
  const fs::path history = history_dir(scope);
  Fingerprint print = fingerprint(history);
  auto& c = cache();
  {
    std::lock_guard lk(c.m);
    for (const auto& e : c.entries) {
      if (e.scope != scope) continue;
      if (e.limit == limit && e.print == print) return e.listing;
      break;
    }
  }
  Listing out;
  // A scope with a linked history folder gives an empty listing, not an error.
  if (check_history_folders(scope)) {
    struct Candidate {
      std::int64_t mtime;
      fs::path path;
    };
    std::vector<Candidate> found;
    for (const auto& year : sorted_entries(history))
      for (const auto& month : sorted_entries(year))
        for (const auto& file : sorted_entries(month)) {
          if (file.extension() != ".md") continue;
          struct stat st {};
          if (!regular_record_file(file, st)) continue;
          found.push_back({mtime_ns(st), file});
        }
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
      // Newest first by file time; equal times fall back to the path so that the order is fixed.
      if (a.mtime != b.mtime) return a.mtime > b.mtime;
      return a.path.native() > b.path.native();
    });
    // more and the cut go by files found, before they are read. With a limit of 2, three files and
    // one of the newest two unreadable, the result is one record and more set.
    out.more = found.size() > limit;
    if (found.size() > limit) found.resize(limit);
    for (const auto& cand : found) {
      auto bytes = read_record_file(cand.path);
      if (!bytes) continue;
      auto rec = parse(*bytes);
      if (!rec) continue;
      // Listings carry at most 400 characters of the body, which also keeps the cache small; find
      // returns the whole one.
      rec->body = std::string(text::truncate_chars(rec->body, 400));
      out.records.push_back(std::move(*rec));
    }
  }
  std::lock_guard lk(c.m);
  std::erase_if(c.entries, [&](const CacheEntry& e) { return e.scope == scope; });
  // New entries go to the back, so the front is the one stored longest ago. At most 32 scopes are
  // held.
  if (c.entries.size() >= 32) c.entries.pop_front();
  c.entries.push_back({scope, limit, std::move(print), out});
  return out;
}

// The id does not tell the start month, so each year and month folder is tried for the file name.
// The first copy that parses is returned; an unreadable one does not end the search.
std::optional<std::pair<fs::path, WorkRecord>> find(const fs::path& scope, std::string_view id) {
  if (!check_history_folders(scope)) return std::nullopt;
  const std::string name = safe_name(id) + ".md";
  const fs::path history = history_dir(scope);
  std::error_code ec;
  fs::directory_iterator years(history, ec);
  if (ec) return std::nullopt;
  for (; years != fs::directory_iterator(); years.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(years->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The months have their own error code, so a year that cannot be opened is skipped and the
    // others are still searched.
    std::error_code mec;
    fs::directory_iterator months(years->path(), mec);
    if (mec) continue;
    for (; months != fs::directory_iterator(); months.increment(mec)) {
      if (mec) break;
      if (::lstat(months->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const fs::path file = months->path() / name;
      if (!regular_record_file(file, st)) continue;
      auto bytes = read_record_file(file);
      if (!bytes) continue;
      auto rec = parse(*bytes);
      if (rec) return std::make_pair(file, std::move(*rec));
    }
  }
  return std::nullopt;
}

// Ends are compared as text, which follows time only while they share one format and zone. Equal
// ends are ordered by id, in the same direction.
void sort_by_end(std::vector<WorkRecord>& records, bool descending) {
  std::stable_sort(records.begin(), records.end(), [descending](const WorkRecord& a, const WorkRecord& b) {
    if (a.ended != b.ended) return descending ? a.ended > b.ended : a.ended < b.ended;
    return descending ? a.id > b.id : a.id < b.id;
  });
}

// ---- presentation ---------------------------------------------------------------------------

std::string title(const WorkRecord& r) {
  // Uses the first line that is not blank, without a leading "Started with:" or "Goal:", cut to
  // 100 characters: "Goal:  add login" gives "add login". An empty body, or a prefix with no text
  // after it, gives the agent's name and "run".
  std::string_view body = r.body;
  std::string_view first;
  while (!body.empty()) {
    const auto nl = body.find('\n');
    const std::string_view l = text::trim(body.substr(0, nl));
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (!l.empty()) {
      first = l;
      break;
    }
  }
  std::string_view cand = first;
  if (first.size() > 12 && first.starts_with("Started with:"))
    cand = text::trim(first.substr(13));
  else if (first.size() >= 5 && first.starts_with("Goal:"))
    cand = text::trim(first.substr(5));
  std::string t(text::truncate_chars(cand, 100));
  return t.empty() ? r.agent + " run" : t;
}

// "closed:x" gives "closed". Without a colon find returns npos, and substr then keeps the whole
// text.
std::string ended_kind(std::string_view ended_by) { return std::string(ended_by.substr(0, ended_by.find(':'))); }

namespace {

// The caller's counts are taken from the full lists, so a reader can tell when the 40 entries are
// not all.
std::vector<std::string> first_items(const std::vector<std::string>& l) {
  return {l.begin(), l.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(l.size(), 40))};
}

}  // namespace

const json::Record<WorkRecordView>& WorkRecordView::json_record() {
  using V = WorkRecordView;
  // The order of construction in record_view is positional and separate from this list. summary
  // and excerpt are skipped when empty, so a whole record shows no excerpt and a listed one no
  // summary.
  static const auto r = json::record<V>(
      "WorkRecordView", json::field("id", &V::id), json::field("node", &V::node), json::field("project", &V::project),
      json::field("agent", &V::agent), json::field("cli", &V::cli), json::field("model", &V::model),
      json::field("seat", &V::seat), json::field("session", &V::session), json::field("transcript", &V::transcript),
      json::field("started", &V::started), json::field("ended", &V::ended), json::field("outcome", &V::outcome),
      json::field("body", &V::body), json::field("closed", &V::closed), json::field("indexed", &V::indexed),
      json::field("title", &V::title), json::field("touchedCount", &V::touched_count),
      json::field("mentionedCount", &V::mentioned_count), json::field("danglingCount", &V::dangling_count),
      json::field("tab", &V::tab), json::field("label", &V::label), json::field("startedBy", &V::started_by),
      json::field("endedBy", &V::ended_by), json::field("endedKind", &V::ended_kind),
      json::field("handoff", &V::handoff), json::field("successor", &V::successor),
      json::field("durationMs", &V::duration_ms), json::field("summary", &V::summary).skip_if_empty(),
      json::field("excerpt", &V::excerpt).skip_if_empty(), json::field("touched", &V::touched),
      json::field("mentioned", &V::mentioned), json::field("dangling", &V::dangling));
  return r;
}

WorkRecordView record_view(const WorkRecord& r, bool whole) {
  // The values are matched to the view's fields by position, so a field added or moved in the type
  // must be moved here as well.
  WorkRecordView v{r.id, "work:" + r.id, r.project, r.agent, r.cli, r.model, r.seat, r.session, r.transcript,
                   r.started, r.ended, std::string(outcome_word(r.outcome)), std::string(body_word(r.body_source)),
                   r.closed, r.indexed, title(r), r.touched.size(), r.mentioned.size(), r.dangling.size(),
                   r.tab, r.label, r.started_by, r.ended_by};
  if (r.ended_by) v.ended_kind = ended_kind(*r.ended_by);
  v.handoff = r.handoff;
  v.successor = r.successor;
  // A stored duration wins. Otherwise it is worked out from start and end, but only for a record
  // without endedBy; times that do not parse or that run backwards leave it absent.
  if (r.duration_ms) {
    v.duration_ms = *r.duration_ms;
  } else if (!r.ended_by) {
    const auto a = time::parse_rfc3339(r.started), b = time::parse_rfc3339(r.ended);
    if (a && b && *b >= *a) v.duration_ms = *b - *a;
  }
  if (whole) {
    v.summary = r.body;
    v.touched = r.touched;
    v.mentioned = r.mentioned;
    v.dangling = r.dangling;
  } else {
    v.excerpt = std::string(text::truncate_chars(r.body, 400));
    v.touched = first_items(r.touched);
    v.mentioned = first_items(r.mentioned);
    v.dangling = first_items(r.dangling);
  }
  return v;
}

json::Value to_json(const WorkRecord& r, bool whole) { return json::to_value(record_view(r, whole)); }

// ---- the knowledge-graph index ------------------------------------------------------------

std::string GraphError::text() const { return code + " (" + std::to_string(status) + "): " + message; }

const json::Record<RunNodeProps>& RunNodeProps::json_record() {
  using P = RunNodeProps;
  // model, seat and session are left out when the record has none, while the other properties are
  // written in any case.
  static const auto r = json::record<P>(
      "RunNodeProps", json::field("agent", &P::agent), json::field("cli", &P::cli), json::field("outcome", &P::outcome),
      json::field("started", &P::started), json::field("ended", &P::ended), json::field("body", &P::body),
      json::field("model", &P::model).skip_if_empty(), json::field("seat", &P::seat).skip_if_empty(),
      json::field("session", &P::session).skip_if_empty());
  return r;
}

const json::Record<RunNode>& RunNode::json_record() {
  static const auto r = json::record<RunNode>(
      "RunNode", json::field("id", &RunNode::id), json::field("kind", &RunNode::kind),
      json::field("title", &RunNode::title), json::field("summary", &RunNode::summary),
      json::field("props", &RunNode::props), json::field("via", &RunNode::via),
      json::field("locator", &RunNode::locator).skip_if_empty());
  return r;
}

const json::Record<SessionNodeProps>& SessionNodeProps::json_record() {
  using P = SessionNodeProps;
  static const auto r = json::record<P>("SessionNodeProps", json::field("agent", &P::agent),
                                        json::field("cli", &P::cli), json::field("session", &P::session));
  return r;
}

const json::Record<SessionNode>& SessionNode::json_record() {
  using N = SessionNode;
  static const auto r = json::record<N>(
      "SessionNode", json::field("id", &N::id), json::field("kind", &N::kind), json::field("title", &N::title),
      json::field("status", &N::status), json::field("props", &N::props), json::field("via", &N::via),
      json::field("locator", &N::locator).skip_if_empty());
  return r;
}

const json::Record<RunLink>& RunLink::json_record() {
  static const auto r = json::record<RunLink>("RunLink", json::field("src", &RunLink::src),
                                              json::field("rel", &RunLink::rel), json::field("dst", &RunLink::dst),
                                              json::field("via", &RunLink::via));
  return r;
}

// Writes the run's node first, then its session, then the links, so both ends known here exist
// before they are joined. A 503 stops the work and sets unavailable; other errors are collected
// and the rest goes on, except that without the run's node there is nothing to link from.
IndexReport index_in_graph(GraphWriter& writer, std::string_view actor, std::string_view project,
                           const WorkRecord& record, const fs::path& path) {
  IndexReport rep;
  WorkRecord copy = record;
  // Redacted here too, because write redacts only its own copy. Title and summary are both taken
  // from this one.
  copy.body = redact_text(copy.body);
  const std::string run = "work:" + record.id;
  const std::string via = "recorded from the session";
  std::optional<std::string> locator;
  {
    const std::string p = text::lossy_utf8(path.generic_string());
    const std::string marker = "/.rez/history/";
    // Keeps the path from .rez on, so ".../p1/.rez/history/2024/05/x.md" becomes
    // ".rez/history/2024/05/x.md". A path without that part gives no locator.
    if (const auto at = p.find(marker); at != std::string::npos) locator = ".rez/history/" + p.substr(at + marker.size());
  }
  RunNode node;
  node.id = run;
  node.title = title(copy);
  node.summary = std::string(text::truncate_chars(copy.body, 8000));
  node.props = {record.agent,  record.cli, std::string(outcome_word(record.outcome)), record.started, record.ended,
                std::string(body_word(record.body_source)), record.model, record.seat, record.session};
  node.via = via;
  if (locator) node.locator = json::Value(json::Object{{"path", *locator}});
  if (auto w = writer.write_node(project, actor, json::to_value(node).as_object()); !w) {
    rep.errors.push_back(run + ": " + w.error().text());
    rep.unavailable = w.error().status == 503;
    return rep;
  }
  ++rep.nodes;
  struct Planned {
    std::string rel, dst;
  };
  std::vector<Planned> planned;
  if (record.session) {
    const std::string sid = "cli_session:" + *record.session;
    SessionNode s;
    s.id = sid;
    s.title = record.cli + " session " + std::string(text::truncate_chars(*record.session, 8));
    s.status = record.closed ? "ended" : "active";
    s.props = {record.agent, record.cli, *record.session};
    s.via = via;
    if (record.transcript) {
      const std::string& t = *record.transcript;
      // substr(2) drops the slash along with the tilde; joining an absolute path would replace the
      // home folder instead of extending it.
      const std::string file = t.starts_with("~/") ? (paths::home_dir() / t.substr(2)).string() : t;
      s.locator = json::Value(json::Object{{"sessionFile", file}});
    }
    if (auto w = writer.write_node(project, actor, json::to_value(s).as_object()); !w) {
      rep.errors.push_back(sid + ": " + w.error().text());
      if (w.error().status == 503) {
        rep.unavailable = true;
        return rep;
      }
    } else {
      ++rep.nodes;
    }
    // The link is planned even when the session's node was refused with an error other than 503.
    planned.push_back({"transcript", sid});
  }
  for (const auto& [rel, list] : {std::pair{"touched", &record.touched}, std::pair{"mentions", &record.mentioned}}) {
    std::size_t n = 0;
    for (const auto& dst : *list) {
      // The same limits as in list_field, applied again because the record may not have come
      // through parse. Oversized entries do not count towards the number allowed.
      if (dst.size() > kMaxEntryBytes) continue;
      if (n++ >= kMaxListEntries) break;
      planned.push_back({rel, dst});
    }
  }
  for (const auto& l : planned) {
    auto w = writer.write_link(project, actor, json::to_value(RunLink{run, l.rel, l.dst, via}).as_object());
    if (!w) {
      rep.errors.push_back(run + " " + l.rel + " " + l.dst + ": " + w.error().text());
      if (w.error().status == 503) {
        rep.unavailable = true;
        return rep;
      }
      continue;
    }
    ++rep.links;
    // Collects the link ends the graph reports as dangling, once each and without the run itself,
    // whose node was written above.
    if (const auto* d = w->is_object() ? w->find("dangling") : nullptr; d && d->is_array())
      for (const auto& e : d->as_array())
        if (const auto* t = e.get_string(); t && *t != run &&
            std::find(rep.dangling.begin(), rep.dangling.end(), *t) == rep.dangling.end())
          rep.dangling.push_back(*t);
  }
  return rep;
}

}  // namespace rez::work_record
