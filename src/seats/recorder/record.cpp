/*
 * Turns a run of an agent program into one stored work record and sends that record to the graph.
 * Three inputs meet here, an agent's own report, a listed session and the end of a seat, and each
 * is first reduced to a RunFacts with a stable id and a stamp. record_run then picks the scope,
 * looks up the record stored under that id, gathers evidence from the session, git and the files,
 * and builds the fields and the body. A report's words and an end that is already stored take
 * precedence over that evidence. The record is written to disk before the graph sees it, so its
 * existence does not depend on the graph. A step that settles a run early hands back its
 * RecordResult as the error side of a RunStep.
 */
#include "seats/recorder/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>

#include "files/tail_scan/tail_scan.hpp"
#include "seats/recorder/digest.hpp"
#include "kg/zavava_client/zavava_client.hpp"
#include "v2/project_records/ids.hpp"
#include "base/clock/clock.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"
#include "service/logs/logs.hpp"
#include "store/digest/digest.hpp"

namespace fs = std::filesystem;

namespace rez::recorder {

using work_record::WorkRecord;

namespace {

// The graph writes of the index, through the code-graph service's client.
class ServiceWriter final : public work_record::GraphWriter {
 public:
  explicit ServiceWriter(zavava_client::Service s) : service_(std::move(s)) {}
  Result<json::Value, work_record::GraphError> write_node(std::string_view project, std::string_view actor,
                                                          const json::Object& fields) override {
    return adapt(zavava_client::write_node(service_, project, actor, json::Value(fields)));
  }
  Result<json::Value, work_record::GraphError> write_link(std::string_view project, std::string_view actor,
                                                          const json::Object& fields) override {
    return adapt(zavava_client::write_link(service_, project, actor, json::Value(fields)));
  }

 private:
  // Copies code, status and message one by one, so the indexing code behind GraphWriter sees one
  // error type and needs to know nothing of the client's.
  static Result<json::Value, work_record::GraphError> adapt(Result<json::Value, zavava_client::CallError> r) {
    if (r) return std::move(*r);
    return fail_with(work_record::GraphError{r.error().code, r.error().status, r.error().message});
  }
  zavava_client::Service service_;
};

}  // namespace

// Null when no service is found for the root. index_record turns that into a skip reason, so
// records are still written to disk without a graph.
std::shared_ptr<work_record::GraphWriter> graph_writer(const fs::path& root) {
  auto service = zavava_client::find_service(root);
  if (!service) return nullptr;
  return std::make_shared<ServiceWriter>(std::move(*service));
}

// The time is read once here: everything recorded with one context shares the same now, so a
// context should be made afresh for new work and not kept. Both switches answer yes for every
// project.
RecorderContext make_context(const fs::path& root) {
  RecorderContext cx;
  cx.root = root;
  cx.repositories = claude_sessions::project_roots(root);
  cx.graph = graph_writer(root);
  cx.history_on = [](std::string_view) { return true; };
  cx.graph_on = [](std::string_view) { return true; };
  cx.now = clock::now_unix_ms();
  return cx;
}

// "complete" follows the same rule as clean(): dangling links are listed but do not make the index
// incomplete, while a skip reason, an error or an unavailable graph does.
json::Value index_json(const IndexReport& r) {
  auto list = [](const std::vector<std::string>& l) {
    json::Array a;
    for (const auto& s : l) a.push_back(json::Value(s));
    return json::Value(std::move(a));
  };
  json::Object o;
  o.push_back("nodes", static_cast<std::uint64_t>(r.nodes));
  o.push_back("links", static_cast<std::uint64_t>(r.links));
  o.push_back("dangling", list(r.dangling));
  o.push_back("failed", list(r.errors));
  o.push_back("unavailable", r.unavailable);
  o.push_back("skipped", r.reason ? json::Value(*r.reason) : json::Value(nullptr));
  o.push_back("complete", !r.unavailable && !r.reason && r.errors.empty());
  return json::Value(std::move(o));
}

// ---- paths ----------------------------------------------------------------------------------

fs::path normalize_path(const fs::path& p) {
  // Works on the text of the path alone, so it needs no existing file and resolves no links.
  fs::path out = p.root_path();
  std::vector<fs::path> parts;
  for (const auto& c : p.relative_path()) {
    if (c == ".") continue;
    // A ".." with nothing left to remove is dropped: "/a/../../b" becomes "/b", and the relative
    // "../x" becomes "x". The result therefore holds no ".." at all.
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (!c.empty()) parts.push_back(c);
  }
  for (const auto& c : parts) out /= c;
  return out;
}

namespace {

// Compares whole components, so "/work/app2" is not inside "/work/app", as a plain prefix test on
// the text would say. Equal paths give an empty path rather than nullopt, which is why the callers
// test for empty as well.
std::optional<fs::path> rest_inside(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *bi) return std::nullopt;
  }
  fs::path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  return rest;
}

}  // namespace

// Gives the path relative to root, with forward slashes, or nullopt when it lies outside. With
// base "/w/p/sub" and root "/w/p", "src/../a.ts" is first joined to "/w/p/sub/src/../a.ts", then
// normalized, and comes out as "sub/a.ts".
std::optional<std::string> path_in_root(std::string_view path, const fs::path& base, const fs::path& root) {
  std::string given(path);
  std::replace(given.begin(), given.end(), '\\', '/');
  fs::path p(given);
  if (!p.is_absolute()) p = base / p;
  // Both sides are normalized before the comparison; otherwise "/w/p/../x" would count as inside
  // "/w/p" by its leading components.
  auto rest = rest_inside(normalize_path(p), normalize_path(root));
  if (!rest) return std::nullopt;
  std::string t = text::lossy_utf8(rest->generic_string());
  // The root itself leaves an empty rest and is no file, so it is refused too.
  if (t.empty() || t.starts_with("../")) return std::nullopt;
  return t;
}

// The home folder itself and anything outside it keep their full text; only a path below home is
// shortened to the "~/" form.
std::string display_home_relative(const fs::path& p) {
  const fs::path home = paths::home_dir();
  if (!home.empty())
    if (auto rest = rest_inside(p, home); rest && !rest->empty()) return "~/" + text::lossy_utf8(rest->string());
  return p.string();
}

namespace {

// Yields one of three forms: relative to base, "~/..." or the full path. handoff_digest reads the
// same three forms back, so a new form here needs a matching branch there.
std::string handoff_path_text(const fs::path& p, const fs::path& base) {
  if (auto rest = rest_inside(p, base); rest && !rest->empty()) return text::lossy_utf8(rest->string());
  return display_home_relative(p);
}

// lstat does not follow a link, so a link is refused even when its target is a regular file. The
// size is stored before the limit is applied, so a caller also gets it for a file that is too
// large.
bool regular_no_link(const fs::path& p, std::uint64_t max, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return static_cast<std::uint64_t>(st.st_size) <= max;
}

}  // namespace

// ---- node ids and reports ---------------------------------------------------------------------

bool is_node_id(std::string_view id) {
  // The limits are in bytes: 300 for the whole id and 1 to 32 for the kind before the first colon,
  // with at least one byte after it. "task:50.63-T09" passes, ":x" and "task:" do not, and later
  // colons simply belong to the rest.
  if (id.size() > 300) return false;
  const auto colon = id.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 32 || colon + 1 == id.size()) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  // Decodes by code point to refuse control characters, those below 32 and those from 127 to 159.
  // A step of length zero still moves one byte ahead, so the loop ends on any input.
  std::size_t i = 0;
  while (i < id.size()) {
    const auto d = text::decode_step(id.substr(i));
    if (d.cp < 32 || (d.cp >= 127 && d.cp <= 159)) return false;
    i += d.len == 0 ? 1 : d.len;
  }
  return true;
}

// The id depends on project, seat and key only, so a report sent again with the same three reaches
// the same record. The agent is not part of it: two agents sharing all three get one id, and
// stored_record settles that as a conflict.
std::string report_record_id(const RunReport& report) {
  store::digest::Sha256 h;
  for (const std::string* part : {&report.project, &report.seat, &report.key}) {
    // Each part is preceded by its length as eight big-endian bytes. Without it "ab" then "c"
    // would hash the same as "a" then "bc". Changing this layout changes the ids, and stored
    // records would no longer be found.
    std::array<char, 8> len{};
    std::uint64_t n = part->size();
    for (int i = 7; i >= 0; --i, n >>= 8) len[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
    h.update(std::string_view(len.data(), len.size()));
    h.update(*part);
  }
  const auto d = h.finish();
  static const char* hexd = "0123456789abcdef";
  std::string hex;
  // Twelve bytes of the hash make 24 hex digits.
  for (int i = 0; i < 12; ++i) {
    hex.push_back(hexd[d[i] >> 4]);
    hex.push_back(hexd[d[i] & 15]);
  }
  return work_record::make_id("rez", hex);
}

namespace {

RecordResult refused(RecordResult::Kind kind, std::string message) {
  RecordResult r;
  r.kind = kind;
  r.message = std::move(message);
  return r;
}

bool known_project(const RecorderContext& cx, std::string_view id) {
  return std::any_of(cx.repositories.begin(), cx.repositories.end(),
                     [&](const auto& r) { return r.project_id == id; });
}

// Worktree entries are passed over, so the answer is the project's main folder, or nullopt when
// just worktrees are known for the id.
std::optional<std::string> own_folder(const RecorderContext& cx, std::string_view id) {
  for (const auto& r : cx.repositories)
    if (r.project_id == id && !r.worktree) return r.folder;
  return std::nullopt;
}

// A time before 1970 is clamped to zero, because the cast to unsigned would turn it into a huge
// value. Milliseconds are cut off, not rounded.
std::string rfc_of_ms(std::int64_t ms) { return time::rfc3339_from_unix_secs(ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000)); }

}  // namespace

// Every check comes before record_run, so a refused report leaves nothing behind. Node ids are
// tested first, then secrets, the session id and the project.
RecordResult record_report(const RecorderContext& cx, std::string_view agent, const RunReport& report,
                           const ReportBody& body, const std::string& actor) {
  for (const auto* list : {&body.touched, &body.mentioned})
    for (const auto& e : *list)
      if (!is_node_id(e))
        return refused(RecordResult::Kind::Invalid, "'" + std::string(text::truncate_chars(e, 60)) +
                                                       "' is not a node id (kind:rest, like file:src/a.ts or task:50.63-T09)");
  // The reported files join the secret check but not the node id check above, because they are
  // plain paths. Comparing an entry with its redacted form finds the secret; storing the redacted
  // form would name a different node or file.
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"touched", &body.touched}, {"mentioned", &body.mentioned}, {"files", &report.files}};
  for (const auto& [name, list] : lists)
    for (std::size_t i = 0; i < list->size(); ++i)
      if (work_record::redact_text((*list)[i]) != (*list)[i])
        return refused(RecordResult::Kind::Invalid,
                       "'" + std::string(name) + "' entry " + std::to_string(i + 1) +
                           " contains something that looks like a secret: an id or a path is not redacted, it is refused whole");
  if (body.session && !session_text_ok(*body.session))
    return refused(RecordResult::Kind::Invalid,
                   "'session' must be the CLI session id: letters, digits, _ and -, at most 64");
  if (!known_project(cx, report.project))
    return refused(RecordResult::Kind::NotRecorded,
                   report.project +
                       " has no repository path REZ can use (set one in the Git tab): a record an agent names a project for is not filed anywhere else");
  // A report carries no span of its own, so start and end are both the context's now, and the
  // stamp is built from the report's key.
  RunFacts f;
  f.cli = agent.empty() ? "rez" : std::string(agent);
  f.agent = agent_of_program(agent);
  f.id = report_record_id(report);
  f.stamp = "report:" + report.key;
  if (!report.seat.empty()) f.seat = report.seat;
  f.folder = own_folder(cx, report.project);
  f.started = f.ended = cx.now;
  f.session = body.session;
  ReportMarks marks{actor, body.touched, body.mentioned};
  return record_run(cx, f, true, &report, &marks, nullptr);
}

// The seat named in a report wins over the seat's own run, and the latter counts only when it is
// marked as a real seat.
RunFacts session_facts(const claude_sessions::SessionSummary& s, const std::optional<RunReport>& report,
                       const std::optional<RunRecord>& seat) {
  RunFacts f;
  if (report && !report->seat.empty())
    f.seat = report->seat;
  else if (seat && seat->real_seat)
    f.seat = seat->name;
  // Stays 0 when the transcript cannot be read by stat; the stamp below is then still well formed
  // and ends in ":0".
  std::int64_t transcript_time = 0;
  struct stat st {};
  if (::stat(s.file_path.c_str(), &st) == 0)
    transcript_time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  const std::int64_t last = s.modified_at;
  // A missing or unreadable time falls back to the listing's modified_at, so both ends of the run
  // have a value.
  f.started = s.created_at ? time::parse_rfc3339(*s.created_at).value_or(last) : last;
  f.ended = s.updated_at ? time::parse_rfc3339(*s.updated_at).value_or(last) : last;
  // Keeps the end from lying before the start, which the commit window and the duration rely on.
  f.ended = std::max(f.started, f.ended);
  f.cli = s.agent;
  f.agent = agent_of_program(s.agent);
  f.model = s.model;
  f.session = s.id;
  f.id = work_record::make_id(s.agent, s.id);
  f.transcript = display_home_relative(s.file_path);
  f.folder = s.cwd;
  // Joins the listing's time and the file's own, both in milliseconds, as in
  // "1700000000000:1700000000250". A change in either makes stored_record see the session as
  // changed and rebuild its record.
  f.stamp = std::to_string(last) + ":" + std::to_string(transcript_time);
  f.source = s;
  f.from_session = true;
  f.window = true;
  return f;
}

// Facts for a seat whose run is told without a session listing: no source is set, so evidence_of
// reads no transcript through them.
RunFacts seat_facts(const RunRecord& seat) {
  RunFacts f;
  f.cli = seat.agent.empty() ? "claude" : seat.agent;
  f.agent = agent_of_program(seat.agent);
  f.id = seat_record_id(seat);
  // record_run tests for this "seat-end:" prefix to tell a record made from a seat's end from one
  // made from a session, so the two places must agree.
  f.stamp = "seat-end:" + std::to_string(seat.ended_at);
  if (seat.real_seat) f.seat = seat.name;
  // A session id that fails the format check is left out rather than refusing the whole run.
  if (auto s = seat.cli_session(); s && session_text_ok(*s)) f.session = s;
  if (!seat.cwd.empty()) f.folder = seat.cwd;
  // A seat with no known start is treated as starting when it ended, and the next line keeps the
  // end from lying before the start.
  f.started = seat.started_at.value_or(seat.ended_at);
  f.ended = std::max(f.started, seat.ended_at);
  f.window = true;
  return f;
}

// ---- the end of a run -----------------------------------------------------------------------------

namespace {

// A regular file's last `max` bytes (opened without following a link or
// blocking on a FIFO); when it is longer, the first (cut) line is dropped.
std::optional<std::string> read_tail(const fs::path& path, std::uint64_t max) {
  return filesys::read_tail_lines(path, max, true);
}

struct CatalogEntry {
  std::string handoff;
  std::optional<std::string> to_seat, to_session;
};

// A session id, when there is one, is the only key for the search; the seat's name is used just
// when no session is known. With neither there is nothing to look for.
std::optional<CatalogEntry> catalog_entry(const RecorderContext& cx, const std::optional<std::string>& session,
                                          const std::string& seat) {
  if (!session && seat.empty()) return std::nullopt;
  // Only the last 1 MiB of the catalog is read, so a hand-off further back is treated as absent.
  auto tail = read_tail(cx.root / ".rez-catalog" / "handoffs.jsonl", 1048576);
  if (!tail) return std::nullopt;
  const std::string text = text::lossy_utf8(*tail);
  // These views point into text, so text has to outlive both the search and its lines.
  std::vector<std::string_view> lines;
  tail_scan::each_line_newest_first(text, [&](std::string_view l) {
    lines.push_back(l);
    return false;
  });
  // The scan delivers newest first, while latest_handoff is given the lines in file order, so the
  // list is turned round.
  std::reverse(lines.begin(), lines.end());
  auto line = tail_scan::latest_handoff(lines, session, session ? std::nullopt : std::optional<std::string>(seat));
  if (!line) return std::nullopt;
  CatalogEntry e{line->find("handoff")->as_string(), std::nullopt, std::nullopt};
  if (const auto* to = line->find("to"); to && to->is_object()) {
    if (const auto* s = to->find("seat"); s && s->is_string()) e.to_seat = s->as_string();
    if (const auto* s = to->find("session"); s && s->is_string()) e.to_session = s->as_string();
  }
  return e;
}

// Fills in how the run ended, from the seat first and from the catalog for what is still empty. r
// must already carry the stored end, if there is one, because the fields filled here depend on
// what is set.
void run_end(const RecorderContext& cx, WorkRecord& r, const RunRecord* seat, std::optional<std::string> session,
             const fs::path& scope, bool both, std::int64_t started, std::int64_t ended) {
  if (!session && seat) session = seat->cli_session();
  const std::string seat_name = seat ? seat->name : std::string();
  const auto entry = catalog_entry(cx, session, seat_name);
  // A record that already has an ended_by keeps its first end: the whole seat block is passed
  // over.
  if (seat && !r.ended_by) {
    r.tab = seat->tab_id.empty() ? std::nullopt : std::optional<std::string>(seat->tab_id);
    if (seat->label) r.label = seat->label;
    r.started_by = seat->started_by;
    r.ended_by = seat->reason.text();
    using K = EndReason::Kind;
    if (seat->reason.kind == K::Handoff || seat->reason.kind == K::Retired) {
      if (seat->reason.successor) {
        std::optional<std::string> to_session;
        // The catalog's session belongs to the seat named in the same entry. It is taken only when
        // that seat is the successor the seat named, otherwise the record would pair one seat with
        // another's session.
        if (entry && entry->to_seat == seat->reason.successor) to_session = entry->to_session;
        r.successor = work_record::Successor{seat->reason.successor, to_session};
      }
      if (seat->reason.ledger) r.handoff = handoff_path_text(*seat->reason.ledger, scope);
    }
    // The seat's own times give the better duration and so come before the fallback at the end,
    // which acts only while duration_ms is empty. A clock that went backwards gives 0 and not a
    // negative length.
    if (seat->started_at) r.duration_ms = std::max<std::int64_t>(0, seat->ended_at - *seat->started_at);
  }
  if (entry) {
    // The catalog fills gaps only; a hand-off or successor set above, or kept from the stored
    // record, stays.
    if (!r.handoff) r.handoff = handoff_path_text(entry->handoff, scope);
    if (!r.successor && (entry->to_seat || entry->to_session))
      r.successor = work_record::Successor{entry->to_seat, entry->to_session};
  }
  // `both` tells that started and ended are real times; without it their difference would mean
  // nothing.
  if (both && !r.duration_ms) r.duration_ms = std::max<std::int64_t>(0, ended - started);
}

// Shows at most two units and cuts the rest off: 5,400,000 ms gives "1 h 30 m", 3,620,000 ms gives
// "1 h" because the 20 seconds left make no full minute, and 59,999 ms gives "59 s".
std::string duration_text(std::int64_t ms) {
  const std::int64_t d = std::max<std::int64_t>(ms, 0);
  const std::int64_t s = d / 1000, r = s % 3600, h = d / 3'600'000, m = r / 60;
  if (d >= 3'600'000) return r >= 60 ? std::to_string(h) + " h " + std::to_string(m) + " m" : std::to_string(h) + " h";
  return r >= 60 ? std::to_string(m) + " m" : std::to_string(s) + " s";
}

}  // namespace

// Takes an earlier end line off before adding the new one, so running it again on its own result
// does not pile up lines.
std::string ended_body(std::string_view body_in, const WorkRecord& end) {
  std::string body(body_in);
  // The line is removed only when it is the last paragraph: another blank line after it means the
  // text merely contains such a paragraph. The second branch covers a body that consists of the
  // end line alone.
  const auto at = body.rfind("\n\nEnded: ");
  if (at != std::string::npos && body.find("\n\n", at + 2) == std::string::npos)
    body.resize(at);
  else if (at == std::string::npos && body.size() > 6 && body.starts_with("Ended: ") &&
           body.find("\n\n") == std::string::npos)
    body.clear();
  // With no known end the body goes back without an end line, even if it came in with one.
  if (!end.ended_by) return body;
  const std::string& by = *end.ended_by;
  // ended_by is "kind" or "kind:detail". "exited:0" with a duration of 90,000 ms becomes "Ended:
  // exited with code 0, after 1 m.", a bare "exited" becomes "its program ended", and an unknown
  // kind is shown as it is.
  const auto colon = by.find(':');
  const std::string kind = by.substr(0, colon);
  const std::optional<std::string> detail =
      colon == std::string::npos ? std::nullopt : std::optional<std::string>(by.substr(colon + 1));
  const std::string successor = end.successor && end.successor->seat ? *end.successor->seat : "a new session";
  std::string phrase;
  if (kind == "closed" && detail)
    phrase = "closed by " + *detail;
  else if (kind == "exited" && detail)
    phrase = "exited with code " + *detail;
  else if (kind == "exited")
    phrase = "its program ended";
  else if (kind == "handoff")
    phrase = "handed off to " + successor;
  else if (kind == "retired")
    phrase = "retired, " + successor + " leads now";
  else
    phrase = kind;
  const std::string after = end.duration_ms ? ", after " + duration_text(*end.duration_ms) : std::string();
  const std::string line = "Ended: " + phrase + after + ".";
  if (text::trim(body).empty()) return line;
  return std::string(text::trim_end(body)) + "\n\n" + line;
}

// Gives the known sections of a hand-off file as short paragraphs, or nullopt when the path is
// refused, the file cannot be read or no section has content.
std::optional<std::string> handoff_digest(const RecorderContext& cx, std::string_view path_in, const fs::path& base) {
  std::string given(path_in);
  fs::path p;
  if (fs::path(given).is_absolute())
    p = given;
  else if (given.size() >= 2 && given.starts_with("~/"))
    p = paths::home_dir() / given.substr(2);
  else
    p = base / given;
  // Tested on the path as given, because canonical below resolves links and a link at the end of
  // the path could no longer be seen.
  if (!regular_no_link(p, 262'144)) return std::nullopt;
  std::error_code ec;
  const fs::path canon = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  // The root is resolved as well; a root reached through a link would otherwise never match the
  // resolved file. The file must lie inside it, since the path text comes from a record or a
  // catalog line.
  const fs::path root = fs::canonical(cx.root, ec);
  if (ec || !rest_inside(canon, root)) return std::nullopt;
  auto bytes = work_record::read_record_file(canon);
  if (!bytes) return std::nullopt;
  struct Section {
    const char* name;
    std::size_t cap;
  };
  // The order here is the order of the output, whatever the order in the file. The caps count
  // characters of each section after redaction.
  static constexpr Section kSections[] = {{"Goal", 600}, {"Done", 1800}, {"Left", 1800}, {"Current step", 600}};
  std::vector<std::string> lines;
  {
    // A final newline gives no extra empty line: "a\nb\n" is split into "a" and "b".
    std::string_view t = *bytes;
    while (!t.empty()) {
      const auto nl = t.find('\n');
      lines.emplace_back(t.substr(0, nl));
      t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
    }
  }
  // Only second-level headings count. "# Title" and "### Detail" give nullopt and stay part of the
  // section's text, while a bare "##" is a heading with an empty name and still ends a section.
  auto heading = [](std::string_view l) -> std::optional<std::string> {
    const std::string_view t = text::trim(l);
    if (t == "##") return std::string();
    if (!t.starts_with("## ")) return std::nullopt;
    std::string_view rest = t.substr(3);
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    return std::string(text::trim(rest));
  };
  std::vector<std::string> formed;
  for (const auto& sec : kSections) {
    const std::string_view name = sec.name;
    bool in = false, started = false;
    std::string joined;
    for (const auto& l : lines) {
      if (auto h = heading(l)) {
        // The next heading closes the section, so only the first section of each name is used.
        if (in) break;
        if (started) continue;
        const bool eq = text::ascii_iequals(*h, name);
        // Lets a heading carry an addition: "Done (3 of 5)" and "Done: parser" match "Done", but
        // "Donework" does not, because the name must be followed by a space, colon, parenthesis or
        // dash.
        const bool prefixed = h->size() > name.size() && text::starts_with_ci_ascii(*h, name) &&
                              std::string_view(" :(-").find((*h)[name.size()]) != std::string_view::npos;
        if (eq || prefixed) in = started = true;
        continue;
      }
      if (in) {
        if (!joined.empty()) joined.push_back('\n');
        joined.append(l);
      }
    }
    if (!started) continue;
    // Redaction comes before the cut to the cap; a secret cut in half might no longer be
    // recognized.
    const std::string scrubbed(text::trim(work_record::redact_text(joined)));
    // Filler texts are dropped like empty sections, so they do not reach the record's body.
    if (scrubbed.empty() || scrubbed == "(not found)" || scrubbed == "See the record below.") continue;
    formed.push_back(std::string(name) + ": " + std::string(text::truncate_chars(scrubbed, sec.cap)));
  }
  if (formed.empty()) return std::nullopt;
  return text::join(formed, "\n\n");
}

// Hands match only lines that parse to an object and passes over the others. The first match from
// the end stops the scan, so older matches are not looked at. A missing catalog and no match both
// give nullopt.
std::optional<json::Value> newest_handoff_line(const fs::path& root,
                                               const std::function<bool(const json::Value&)>& match) {
  auto tail = read_tail(root / ".rez-catalog" / "handoffs.jsonl", 1048576);
  if (!tail) return std::nullopt;
  const std::string text = text::lossy_utf8(*tail);
  std::optional<json::Value> out;
  tail_scan::each_line_newest_first(text, [&](std::string_view l) {
    auto v = json::parse(text::trim(l));
    if (!v || !v->is_object() || !match(*v)) return false;
    out = std::move(*v);
    return true;
  });
  return out;
}

// ---- writing and indexing ------------------------------------------------------------------------------

namespace {

// A missing graph, or one switched off for the project, is a reason and not an error, yet clean()
// refuses both, so the record is not marked as indexed. An empty graph_on counts as on, and a
// record outside any project is filed under "@machine".
IndexReport index_record(const RecorderContext& cx, const std::optional<std::string>& project,
                         const WorkRecord& record, const fs::path& path, const std::string& actor) {
  IndexReport r;
  if (!cx.graph)
    r.reason = "no graph daemon is attached";
  else if (project && cx.graph_on && !cx.graph_on(*project))
    r.reason = "the graph is off for " + *project;
  else
    r = work_record::index_in_graph(*cx.graph, actor, project ? *project : std::string("@machine"), record, path);
  return r;
}

// Dangling links are left out on purpose of this test: links to nodes the graph does not have do
// not stop a record from being marked as indexed.
bool clean(const IndexReport& r) { return !r.reason && r.errors.empty() && !r.unavailable; }

std::string indexed_now(const RecorderContext& cx) {
  return time::rfc3339_from_unix_secs(cx.now < 0 ? 0 : static_cast<std::uint64_t>(cx.now / 1000));
}

// Decides whether a new write is needed. Closing is compared one way only: a record that becomes
// closed is a change, but an open view of a record already closed is not. Times, seat and model
// are not compared, so a difference in those alone causes no write.
bool same_record(const WorkRecord& a, const WorkRecord& stored) {
  return a.stamp == stored.stamp && a.touched == stored.touched && a.mentioned == stored.mentioned &&
         a.body == stored.body && a.outcome == stored.outcome && a.tab == stored.tab && a.label == stored.label &&
         a.started_by == stored.started_by && a.ended_by == stored.ended_by && a.handoff == stored.handoff &&
         a.successor == stored.successor && a.duration_ms == stored.duration_ms && !(a.closed && !stored.closed);
}

// Has three ways out: nothing to do, the stored record only indexed, or the new one written and
// indexed.
RecordResult write_and_index(const RecorderContext& cx, const std::optional<std::string>& project,
                             const fs::path& scope, WorkRecord r,
                             const std::optional<std::pair<fs::path, WorkRecord>>& stored, const std::string& actor) {
  // Trimmed and cut before the comparison, since the stored body went through the same step; a
  // long body would otherwise look changed each time.
  r.body = std::string(text::truncate_chars(text::trim(r.body), 8000));
  if (stored && same_record(r, stored->second)) {
    if (stored->second.indexed) return RecordResult{RecordResult::Kind::Unchanged, {}, {}, {}, {}};
    // The record still lacks its index, but there is nowhere to send it, so it stays as it is and
    // can be taken up when the graph is back.
    if (!cx.graph || (project && cx.graph_on && !cx.graph_on(*project)))
      return RecordResult{RecordResult::Kind::Unchanged, {}, {}, {}, {}};
    IndexReport rep = index_record(cx, project, stored->second, stored->first, actor);
    // Only a clean index is noted in the file. The result is IndexedMore either way, so a caller
    // has to read the report in it to see whether the graph took everything.
    if (clean(rep)) {
      WorkRecord copy = stored->second;
      copy.indexed = indexed_now(cx);
      copy.dangling = rep.dangling;
      if (auto w = work_record::write(scope, copy); !w) return refused(RecordResult::Kind::Failed, w.error().message);
    }
    return RecordResult{RecordResult::Kind::IndexedMore, stored->second.id, stored->first, rep, {}};
  }
  // Written before indexing, because the graph call needs the path and the record must exist even
  // when the graph fails.
  auto written = work_record::write(scope, r);
  if (!written) return refused(RecordResult::Kind::Failed, written.error().message);
  IndexReport rep = index_record(cx, project, r, *written, actor);
  r.dangling = rep.dangling;
  // The second write saves what only the graph could tell, the dangling links and the time of
  // indexing. When the graph gave neither, the file from the first write already holds everything.
  if (clean(rep) || !r.dangling.empty()) {
    if (clean(rep)) r.indexed = indexed_now(cx);
    if (auto again = work_record::write(scope, r); !again) return refused(RecordResult::Kind::Failed, again.error().message);
  }
  if (!rep.dangling.empty())
    logs::info_with_details("recorder", "work record " + r.id + ": " + std::to_string(rep.dangling.size()) +
                                            " link(s) to nodes the graph does not have: " + text::join(rep.dangling, ", "));
  for (const auto& e : rep.errors) logs::warn("recorder", "work record " + r.id + ": " + e);
  return RecordResult{RecordResult::Kind::Written, r.id, *written, rep, {}};
}

// git in the folder, its trimmed answer.
std::optional<std::string> git_in(const fs::path& dir, std::vector<std::string> args, unsigned seconds) {
  auto r = git::output_with(dir, args, std::chrono::seconds(seconds));
  if (!r || !r->ok) return std::nullopt;
  return std::string(text::trim(r->text));
}

// Nullopt only when the run has no folder. A folder that is gone, or that is in no repository, is
// returned as it stands, so files can still be linked relative to it.
std::optional<fs::path> repository_root(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  std::error_code ec;
  const fs::path dir(*folder);
  if (!fs::is_directory(dir, ec)) return dir;
  auto top = git_in(dir, {"rev-parse", "--show-toplevel"}, 10);
  if (!top || top->empty()) return dir;
  const fs::path top_canon = fs::weakly_canonical(fs::path(*top), ec);
  // Climbs from the given folder to the ancestor that is git's top folder, to keep the spelling
  // the run used. If "/w" links to "/data/w", git may answer "/data/w/p" for "/w/p/src"; returning
  // "/w/p" lets path_in_root, which compares text, match the session's own paths.
  for (fs::path p = dir;; p = p.parent_path()) {
    std::error_code e2;
    if (fs::weakly_canonical(p, e2) == top_canon && !e2) return p;
    // The file system's root is its own parent, which ends the climb; git's own spelling is then
    // the fallback.
    if (p == p.parent_path() || p.empty()) break;
  }
  return fs::path(*top);
}

struct CommitHit {
  std::string hash, subject;
};

bool is_doc(std::string_view path) {
  const auto dot = path.rfind('.');
  // A dot in a folder name is no extension: in "v1.2/readme" a slash follows the last dot, so it
  // is not a document. "Notes.MD" is one, as case is ignored.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  const std::string ext = text::ascii_lower(path.substr(dot + 1));
  return ext == "md" || ext == "mdx" || ext == "markdown" || ext == "txt" || ext == "adoc" || ext == "rst";
}

// Drops without a word a value that is a duplicate, longer than 300 bytes or beyond the 300th
// entry, so what is pushed first has the better chance to stay.
void push_capped(std::vector<std::string>& list, std::string v) {
  if (list.size() >= 300 || v.size() > 300) return;
  if (std::find(list.begin(), list.end(), v) != list.end()) return;
  list.push_back(std::move(v));
}

// The hand-off digest ahead of the body (unless it opens with its goal), the
// end line, and the write.
RecordResult close_and_save(const RecorderContext& cx, const std::optional<std::string>& project,
                            const fs::path& scope, WorkRecord r,
                            const std::optional<std::pair<fs::path, WorkRecord>>& stored, const std::string& actor) {
  if (!r.body.starts_with("Goal: ") && r.handoff)
    if (auto h = handoff_digest(cx, *r.handoff, scope)) r.body = *h + "\n\n" + r.body;
  // Reads the end, successor and duration from r, so run_end must have run before. It comes after
  // the digest so that the end line is the last paragraph, the place where a later call looks for
  // it.
  r.body = ended_body(r.body, r);
  return write_and_index(cx, project, scope, std::move(r), stored, actor);
}

// The stored record of the run gains the seat's end: its seat, how and when
// the run ended and who comes next; its body and lists stay.
RecordResult seat_end_update(const RecorderContext& cx, const std::optional<std::string>& project,
                             const fs::path& scope, const RunRecord& seat,
                             const std::pair<fs::path, WorkRecord>& stored, const std::string& actor) {
  // Starting from the stored copy keeps the session's stamp instead of the seat's, so the same
  // session listed again without a change still matches it in stored_record.
  WorkRecord r = stored.second;
  r.seat = seat.real_seat ? std::optional<std::string>(seat.name) : std::nullopt;
  r.closed = true;
  const auto started = time::parse_rfc3339(r.started), ended = time::parse_rfc3339(r.ended);
  // The stored times count only when both can be parsed; the zeros passed otherwise are never
  // used, because `both` is false then.
  run_end(cx, r, &seat, r.session, scope, started && ended, started.value_or(0), ended.value_or(0));
  return close_and_save(cx, project, scope, std::move(r), stored, actor);
}

// A step of recording a run: its outcome, or the run's result when the step
// settles it early (refused, a conflict, unchanged, or written another way).
template <class T>
using RunStep = Result<T, RecordResult>;

using StoredRecord = std::optional<std::pair<fs::path, WorkRecord>>;

// Where a record belongs: the project's folder, else the machine's.
struct Placement {
  // Empty for the machine scope, where scope is the root itself.
  std::optional<std::string> project;
  fs::path scope;
};

// 1. Where the record belongs: the report's project, else the seat's (a
// known one, or a valid id with a folder), else the project of the run's
// folder; outside any project, the machine scope when it is on.
RunStep<Placement> place_record(const RecorderContext& cx, const RunFacts& run, const RunReport* report,
                                const RunRecord* seat) {
  std::optional<std::string> seat_project;
  if (seat && seat->project) {
    std::error_code ec;
    // A project that is not among the known repositories still counts when its id is valid and it
    // has a folder under the root, because that folder is where its records go.
    if (known_project(cx, *seat->project) ||
        (project::validate_id(*seat->project).has_value() && fs::is_directory(cx.root / *seat->project, ec)))
      seat_project = seat->project;
  }
  Placement p;
  if (report && known_project(cx, report->project))
    p.project = report->project;
  else if (seat_project)
    p.project = seat_project;
  else if (run.folder)
    if (auto m = claude_sessions::project_for_cwd(*run.folder, cx.repositories)) p.project = m->project_id;
  if (p.project) {
    // An empty history_on counts as on. The switch is asked before any evidence is gathered, so a
    // project with it off costs no transcript or git reading.
    if (cx.history_on && !cx.history_on(*p.project))
      return std::unexpected(refused(RecordResult::Kind::NotRecorded, "history.record is off for " + *p.project));
    p.scope = cx.root / *p.project;
  } else {
    if (!cx.machine_scope)
      return std::unexpected(
          refused(RecordResult::Kind::NotRecorded, "outside any project, and history.recordMachineScope is off"));
    p.scope = cx.root;
  }
  return p;
}

// 2. The stored record: an agent's report replaces only its own; a seat's
// end on a closed record and a session whose stamp is unchanged settle
// the run here.
RunStep<StoredRecord> stored_record(const RecorderContext& cx, const RunFacts& run, bool closed,
                                    const RunReport* report, const ReportMarks* marks, const RunRecord* seat,
                                    const Placement& at, const std::string& actor) {
  auto stored = work_record::find(at.scope, run.id);
  if (marks && stored) {
    const auto& s = stored->second;
    // Agent, seat and the source of the body must all match: a record made from a session is not
    // replaced by a report, nor is another agent's report, even when the id is the same.
    if (!(s.agent == run.agent && s.seat == run.seat && s.body_source == work_record::BodySource::AgentDone))
      return std::unexpected(refused(
          RecordResult::Kind::Conflict,
          "conflict: a record with this id already exists and was written by " + s.agent + " (" +
              (s.body_source == work_record::BodySource::AgentDone ? "an agent's report" : "recorded from a session") +
              "): it is not yours to replace"));
  }
  // Needs both an end and the closed mark, so a record that lacks one is still completed. A run
  // that brings a session goes on, as its transcript may add evidence.
  if (seat && !run.source && stored && stored->second.ended_by && stored->second.closed)
    return std::unexpected(RecordResult{RecordResult::Kind::Unchanged, {}, {}, {}, {}});
  // An unchanged session is not read again, but it still goes through write_and_index with its own
  // stored record: that compares equal, so at most a missing index is made up. A record that only
  // now becomes closed is rebuilt instead.
  if (!report && !seat && stored && stored->second.stamp == run.stamp && !(closed && !stored->second.closed))
    return std::unexpected(write_and_index(cx, at.project, at.scope, stored->second, stored, actor));
  return stored;
}

// What the session, the repository and the reports tell of the run.
struct Evidence {
  work_digest::WorkDigest digest;
  std::optional<fs::path> repo;
  std::optional<std::string> email;  // the repository's author, lower-cased
  std::vector<CommitHit> commits;
  std::vector<std::string> file_list, linked;  // every file named; those inside the project's folder
  std::size_t unlinked = 0;
  std::uint32_t tools = 0, turns = 0;
};

// 5. Commits in the run's window (the session's first and last events when
// known), a minute either side, by the repository's author when known: at
// most 50 of the last 300.
std::vector<CommitHit> window_commits(const RunFacts& run, const Evidence& ev) {
  std::vector<CommitHit> commits;
  if (!run.window || !ev.repo) return commits;
  // The session's own events, when both are known, replace the run's times, since a listing's
  // times can lie well away from the work. The minute added on each side allows for a commit made
  // just before or after.
  std::int64_t lo = run.started, hi = run.ended;
  if (ev.digest.first_event && ev.digest.last_event) {
    lo = *ev.digest.first_event;
    hi = *ev.digest.last_event;
  }
  lo -= 60'000;
  hi += 60'000;
  // Fields are parted by the unit separator, a control character not expected in a subject, in the
  // order hash, commit time in seconds, author's email, subject.
  auto out = git_in(*ev.repo, {"log", "-n", "300", "--format=%H%x1f%ct%x1f%ae%x1f%s"}, 20);
  if (!out) return commits;
  std::string_view rest = *out;
  while (!rest.empty() && commits.size() < 50) {
    const auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> f;
    for (std::size_t at = 0;;) {
      const auto us = l.find('\x1f', at);
      f.push_back(l.substr(at, us - at));
      if (us == std::string_view::npos) break;
      at = us + 1;
    }
    if (f.size() < 4) continue;
    auto secs = text::parse_int_in(f[1], 0, f[1].size());
    if (!secs) continue;
    // Without a known author every commit in the window is taken; evidence_body then calls them
    // possible commits.
    if (ev.email && !text::ascii_iequals(f[2], *ev.email)) continue;
    const std::int64_t t = *secs * 1000;
    if (t < lo || t > hi) continue;
    // The hash becomes part of a node id and its first seven characters are shown, so anything
    // shorter or not hexadecimal is passed over.
    if (f[0].size() < 7 ||
        !std::all_of(f[0].begin(), f[0].end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    commits.push_back({std::string(f[0]), std::string(text::truncate_chars(work_record::redact_text(f[3]), 200))});
  }
  return commits;
}

// 6. Files: the session's, the run's changes and the report's, each once;
// those inside the project's folder linked (at most 300, each at most 300
// bytes), the others counted.
void files_of(const RunFacts& run, const RunReport* report, Evidence& ev) {
  auto add = [&](const std::string& f) {
    if (std::find(ev.file_list.begin(), ev.file_list.end(), f) == ev.file_list.end()) ev.file_list.push_back(f);
  };
  ev.file_list = ev.digest.files;
  for (const auto& f : run.changed) add(f);
  if (report)
    for (const auto& f : report->files) add(f);
  for (const auto& f : ev.file_list) {
    std::optional<std::string> l;
    // Relative names are read from the run's folder but linked from the repository's: with folder
    // "/p/web" and repository "/p", "a.ts" becomes "web/a.ts". With no repository, nothing can be
    // linked and each file counts as unlinked.
    if (ev.repo) l = path_in_root(f, run.folder ? fs::path(*run.folder) : *ev.repo, *ev.repo);
    if (!l) {
      ++ev.unlinked;
      continue;
    }
    if (ev.linked.size() < 300 && l->size() <= 300 && std::find(ev.linked.begin(), ev.linked.end(), *l) == ev.linked.end())
      ev.linked.push_back(*l);
  }
}

// 3-6. The evidence: the session's digest, the repository (4), its commits
// in the window and the files.
Evidence evidence_of(const RunFacts& run, const RunReport* report) {
  Evidence ev;
  if (run.source) ev.digest = work_digest::read_session_evidence(*run.source);
  // The repository and its author come before the commits and files, which both read them from ev.
  ev.repo = repository_root(run.folder);
  if (ev.repo)
    if (auto e = git_in(*ev.repo, {"config", "user.email"}, 10); e && !e->empty()) ev.email = text::ascii_lower(*e);
  ev.commits = window_commits(run, ev);
  files_of(run, report, ev);
  ev.tools = work_digest::tool_total(ev.digest);
  // One prompt and one step are two turns, which gate_plain refuses and thin_seat_body tells in
  // one line.
  ev.turns = ev.digest.prompts + ev.digest.steps;
  return ev;
}

// 7. Gates for plain sessions: three turns at least, and some work.
RunStep<void> gate_plain(const Evidence& ev) {
  // Reached only with neither a report nor a seat's end: an agent's own words and the end of a
  // seat are recorded however small the run was.
  if (ev.turns < 3)
    return std::unexpected(refused(RecordResult::Kind::NotRecorded, std::to_string(ev.turns) + " turn(s): fewer than 3"));
  if (ev.file_list.empty() && ev.tools == 0 && ev.commits.empty())
    return std::unexpected(refused(RecordResult::Kind::NotRecorded, "no file change and no tool use"));
  return {};
}

// 8-10. The record's fields, its outcome and its node lists.
WorkRecord fields_of(const RunFacts& run, bool closed, const RunReport* report, const RunRecord* seat,
                     const Placement& at, const StoredRecord& stored, const Evidence& ev) {
  WorkRecord r;
  r.id = run.id;
  r.agent = run.agent;
  r.cli = run.cli;
  r.model = run.model;
  r.session = run.session;
  r.transcript = run.transcript;
  r.stamp = run.stamp;
  r.seat = run.seat ? run.seat
           : report && !report->seat.empty() ? std::optional<std::string>(report->seat)
           : seat && seat->real_seat         ? std::optional<std::string>(seat->name)
                                             : std::nullopt;
  r.project = at.project;
  // The start of a stored record stays, so recording a run again moves only its end.
  r.started = stored ? stored->second.started : rfc_of_ms(run.started);
  r.ended = rfc_of_ms(run.ended);
  r.closed = closed;
  // A guess from the evidence: commits mean done, linked files without a commit mean partial,
  // neither means exploratory. apply_reports replaces it when an agent has told the outcome.
  r.outcome = !ev.commits.empty()  ? work_record::Outcome::Done
              : !ev.linked.empty() ? work_record::Outcome::Partial
                                   : work_record::Outcome::Exploratory;
  // Files and commits share one cap of 300 entries, and files go in first.
  for (const auto& l : ev.linked) push_capped(r.touched, (is_doc(l) ? "doc:" : "file:") + l);
  for (const auto& c : ev.commits) push_capped(r.touched, "commit:" + c.hash);
  // The part before the first underscore serves as the kind: "abc_12" becomes "abc:abc_12".
  for (const auto& id : ev.digest.item_ids) push_capped(r.mentioned, id.substr(0, id.find('_')) + ":" + id);
  for (const auto& t : ev.digest.task_refs) push_capped(r.mentioned, "task:" + t);
  for (const auto& n : ev.digest.node_ids) push_capped(r.mentioned, n);
  return r;
}

// 11. The body made from the evidence.
std::string evidence_body(const Evidence& ev) {
  const auto& digest = ev.digest;
  std::string body;
  if (!digest.first_prompt.empty())
    body += "Started with: " + std::string(text::truncate_chars(digest.first_prompt, 400)) + "\n\n";
  if (!digest.last_turn.empty()) body += "Last turn: " + std::string(text::truncate_chars(digest.last_turn, 800)) + "\n\n";
  if (!ev.linked.empty()) {
    // Names at most 30 files but counts them all: 45 linked files give 30 names and "and 15 more".
    // Commits and tools below follow the same idea with 10 and 12 shown, their totals standing in
    // parentheses.
    std::vector<std::string> first(ev.linked.begin(), ev.linked.begin() + std::min<std::size_t>(30, ev.linked.size()));
    body += "Files touched (" + std::to_string(ev.linked.size()) + "): " + text::join(first, ", ");
    if (ev.linked.size() > 30) body += " and " + std::to_string(ev.linked.size() - 30) + " more";
    body += "\n";
  }
  if (ev.unlinked > 0)
    body += std::to_string(ev.unlinked) + " more file(s) outside the project's folder are not linked.\n";
  if (!ev.commits.empty()) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < ev.commits.size() && i < 10; ++i)
      shown.push_back(ev.commits[i].hash.substr(0, 7) + " " + ev.commits[i].subject);
    body += std::string(ev.email ? "Commits"
                                 : "Possible commits (the author is not known; these are the branch's, in the "
                                   "session's window)") +
            " (" + std::to_string(ev.commits.size()) + "): " + text::join(shown, "; ") + "\n";
  }
  if (ev.tools > 0) {
    std::vector<std::pair<std::string, std::uint32_t>> ranked(digest.tools.begin(), digest.tools.end());
    // Most used first, and by name among equals, so the same evidence gives the same text and
    // same_record sees no false change.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < ranked.size() && i < 12; ++i)
      shown.push_back(ranked[i].first + " \u00d7" + std::to_string(ranked[i].second));
    body += "Tool calls (" + std::to_string(ev.tools) + "): " + text::join(shown, ", ") + "\n";
  }
  body += "Turns: " + std::to_string(digest.prompts) + " prompts, " + std::to_string(digest.steps) + " steps.";
  if (digest.truncated) body += " The transcript is long; this covers its start.";
  if (digest.note) body += "\n" + *digest.note;
  // Runs over the finished text, so prompts, file names and tool names are covered as well as the
  // commit subjects.
  return work_record::redact_text(text::trim(body));
}

// 12. Reports: the marks' nodes; an agent's report gives the body and the
// outcome (an earlier report's stay); the stored record keeps its end.
void apply_reports(WorkRecord& r, const RunReport* report, const ReportMarks* marks, const StoredRecord& stored) {
  if (marks) {
    for (const auto& t : marks->touched) push_capped(r.touched, t);
    // A node in both lists is kept as touched only, the stronger of the two.
    for (const auto& m : marks->mentioned)
      if (std::find(r.touched.begin(), r.touched.end(), m) == r.touched.end()) push_capped(r.mentioned, m);
  }
  if (report) {
    r.body_source = work_record::BodySource::AgentDone;
    // Redacted before the cut, so that the limit cannot split a secret and leave a part of it
    // unrecognized.
    r.body = std::string(text::truncate_chars(text::trim(work_record::redact_text(text::trim(report->summary))), 8000));
    // Any other word, an empty one included, counts as done.
    r.outcome = report->outcome == "partial"       ? work_record::Outcome::Partial
                : report->outcome == "failed"      ? work_record::Outcome::Failed
                : report->outcome == "exploratory" ? work_record::Outcome::Exploratory
                                                   : work_record::Outcome::Done;
  } else if (stored && stored->second.body_source == work_record::BodySource::AgentDone) {
    // Keeps a later pass over the session from replacing the agent's own words with text made from
    // evidence.
    r.body_source = work_record::BodySource::AgentDone;
    r.body = stored->second.body;
    r.outcome = stored->second.outcome;
  }
  if (!stored) return;
  const auto& s = stored->second;
  // Copied before run_end, which fills in a seat's end only while ended_by is empty; in the other
  // order the stored end would be overwritten by these lines or lost.
  r.tab = s.tab;
  r.label = s.label;
  r.started_by = s.started_by;
  r.ended_by = s.ended_by;
  r.handoff = s.handoff;
  r.successor = s.successor;
  r.duration_ms = s.duration_ms;
}

// 13. A thin seat run (two turns at most, or no work) is told in one line.
void thin_seat_body(WorkRecord& r, const RunRecord& seat, const Evidence& ev) {
  if (r.body_source == work_record::BodySource::AgentDone) return;
  // The same measure as gate_plain, with another outcome: a plain session this small is refused, a
  // seat's run is kept and told briefly.
  if (!(ev.turns <= 2 || (ev.file_list.empty() && ev.tools == 0 && ev.commits.empty()))) return;
  const auto& digest = ev.digest;
  // The seat's own first prompt stands in when the transcript gave none. A whole line reads
  // "Started with: fix the build; 2 file(s) changed, 1 commit(s); ended after 2 turn(s)."
  std::string first(text::truncate_chars(
      text::trim(!digest.first_prompt.empty() ? digest.first_prompt : seat.first_prompt.value_or("")), 400));
  std::string a = first.empty() ? "Started with no prompt REZ saw" : "Started with: " + first;
  std::string b = !ev.commits.empty() ? std::to_string(ev.linked.size()) + " file(s) changed, " +
                                            std::to_string(ev.commits.size()) + " commit(s)"
                  : !ev.linked.empty() ? std::to_string(ev.linked.size()) + " file(s) changed"
                                       : "no files changed";
  std::string c = !digest.first_prompt.empty() || ev.turns > 0 ? "ended after " + std::to_string(ev.turns) + " turn(s)"
                                                               : "no transcript was read";
  r.body = work_record::redact_text(a + "; " + b + "; " + c + ".");
}

}  // namespace

RecordResult record_run(const RecorderContext& cx, const RunFacts& run, bool closed_in, const RunReport* report,
                        const ReportMarks* marks, const RunRecord* seat) {
  // A seat's end closes the run, whatever the caller passed.
  const bool closed = closed_in || seat;
  const std::string actor = marks && !marks->actor.empty() ? marks->actor : std::string("agent:rez-recorder");
  auto at = place_record(cx, run, report, seat);
  if (!at) return std::move(at.error());
  // Comes before the evidence, because reading a transcript and asking git are the costly steps
  // and an unchanged run needs neither.
  auto stored = stored_record(cx, run, closed, report, marks, seat, *at, actor);
  if (!stored) return std::move(stored.error());
  // A seat's end with no session on a record made before from its session
  // updates that record's end.
  if (seat && !report && !run.source && *stored && !(*stored)->second.stamp.starts_with("seat-end:"))
    return seat_end_update(cx, at->project, at->scope, *seat, **stored, actor);
  const Evidence ev = evidence_of(run, report);
  if (!report && !seat)
    if (auto gated = gate_plain(ev); !gated) return std::move(gated.error());
  WorkRecord r = fields_of(run, closed, report, seat, *at, *stored, ev);
  r.body = evidence_body(ev);
  apply_reports(r, report, marks, *stored);
  // The span gives a duration only for a closed session; while it is open its end still moves. The
  // order from here on matters: the end must be known before the body is closed.
  run_end(cx, r, seat, run.session, at->scope, run.from_session && closed, run.started, run.ended);
  // Replaces the whole body, so it has to run before close_and_save puts the hand-off digest in
  // front and the end line behind.
  if (seat) thin_seat_body(r, *seat, ev);
  return close_and_save(cx, at->project, at->scope, std::move(r), *stored, actor);
}

}  // namespace rez::recorder
