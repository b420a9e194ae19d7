/*
 * Takes in work records over HTTP, lists and fetches them, and records the end of a seat whose tab
 * has closed. Each handler is a thin wrapper: the matching function ending in _work returns a
 * response or a failure, and `answered` turns that into HTTP, adding Retry-After where the body
 * names a wait. Records are read from and written to project folders under the state's root, while
 * the rate limits live only in this process's memory and start empty after a restart. The checks
 * on a posted body come before the limit, and the limit before the project lookup and the write.
 */
#include "seats/work_history_api/routes.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "seats/recorder/record.hpp"
#include "seats/recorder/recorder.hpp"
#include "governance/seat_grants/caller.hpp"
#include "seats/seats/end.hpp"
#include "seats/seats/seats.hpp"
#include "seats/work_record/work_record.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"

namespace fs = std::filesystem;

namespace rez::work_history_api {

const json::Record<WorkRecordListQuery>& WorkRecordListQuery::json_record() {
  using Q = WorkRecordListQuery;
  // Callers use the camelCase names, such as endedBy for `ended_by`; renaming a member leaves the
  // query unchanged, renaming a string does not.
  static const auto r = json::record<Q>(
      "WorkRecordListQuery", json::field("projectId", &Q::project_id), json::field("agent", &Q::agent),
      json::field("outcome", &Q::outcome), json::field("node", &Q::node), json::field("ids", &Q::ids),
      json::field("endedBy", &Q::ended_by), json::field("order", &Q::order), json::field("limit", &Q::limit),
      json::field("cursor", &Q::cursor));
  return r;
}

const json::Record<WorkRecordQuery>& WorkRecordQuery::json_record() {
  static const auto r =
      json::record<WorkRecordQuery>("WorkRecordQuery", json::field("projectId", &WorkRecordQuery::project_id));
  return r;
}

namespace {

using Reply = Result<http::Response, api::Failure>;

// The error body, with `extra` after the message (the 429's wait).
api::Failure coded(std::uint16_t status, std::string code, std::string message, json::Object extra = {}) {
  // The extras land inside the `error` object, so a limited post reads
  // {"error":{"code":"rate_limited","message":…,"retryAfterSeconds":3000}}. `answered` relies on
  // that place to find the wait.
  api::Refusal r = json_error::work_records_response(status, std::move(code), std::move(message));
  if (json::Value* inner = r.body.find("error"))
    for (auto& [k, v] : extra) inner->as_object().push_back(k, std::move(v));
  return api::Failure(std::move(r));
}

// Wraps `coded` so that a handler can refuse in a single return statement.
std::unexpected<api::Failure> refuse(std::uint16_t status, std::string code, std::string message,
                                     json::Object extra = {}) {
  return std::unexpected(coded(status, std::move(code), std::move(message), std::move(extra)));
}

http::Response json_reply(std::uint16_t status, json::Value v) {
  return http::Response::json_text(status, json::write(v));
}

// Makes a blank parameter the same as an absent one: a projectId of only spaces lists all projects
// instead of being refused as a bad id.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// "agent:<name>", "person:cli", "agent:mcp" or "person:owner", from the
// caller the gate verified: a grant is its agent; the terminal credential is
// a tool (the command line, or the MCP server when it says so), never the
// person, whatever its headers claim.
std::string request_actor(const actor::RequestActor& caller) {
  // A grant is looked at before anything the request says about itself, so an agent's records
  // carry the granted name.
  if (auto grant = seat_grants::grant_address()) return "agent:" + *grant;
  // Has to come before the credential test: a terminal credential that says it is the MCP server
  // would otherwise be answered as person:cli.
  if (caller.client == "mcp") return "agent:mcp";
  if (caller.client == "cli" || caller.credential == actor::Credential::Terminal) return "person:cli";
  return "person:owner";
}

// ---- POST /api/projects/:id/work-records ------------------------------------------------

struct RecordBody {
  // Defaulted in the record below, as the three lists are: a body without it is read as empty and
  // gets the route's own sentence.
  std::string summary;
  std::optional<std::string> outcome;
  std::vector<std::string> files, touched, mentioned;
  // `key` identifies the report, so the same key sent again does not make a second file; `session`
  // is only passed on to the recorder.
  std::optional<std::string> session, key;
  static const json::Record<RecordBody>& json_record();
};

// 30 records an hour from one author into one project, 200 a day into one project.
struct Limiter {
  // Guards both tables. It is held from the pruning through to the new stamps, so two requests
  // cannot both take the last free place.
  std::mutex m;
  // Each entry is a queue of accept times in milliseconds, oldest at the front. `hour` is keyed by
  // author and project, `day` by project alone.
  RateTable hour, day;
};
// Allocated once and never freed, so no destructor runs at exit while a request might still be
// using it.
Limiter& limiter() {
  static Limiter* l = new Limiter();
  return *l;
}

// Returns a failure when either limit is reached; otherwise counts this record against both and
// returns nothing. These are sliding windows, not clock hours: a place comes free when the oldest
// stamp turns an hour or a day old.
std::optional<api::Failure> rate_limit(const std::string& author, const std::string& project) {
  auto& l = limiter();
  const std::int64_t now = clock::now_unix_ms();
  std::lock_guard lk(l.m);
  // Idle keys go before the tables grow past 1,000 keys.
  if (l.day.size() > kRateKeysBeforePrune) prune_daily(l.day, now);
  if (l.hour.size() > kRateKeysBeforePrune) prune_window(l.hour, now, 3'600'000);
  // The separator keeps the two parts apart: without it author "ab" with project "c" and author
  // "a" with project "bc" would share one count.
  auto& h = l.hour[author + "\x1f" + project];
  auto& d = l.day[project];
  while (!h.empty() && now - h.front() >= 3'600'000) h.pop_front();
  while (!d.empty() && now - d.front() >= 86'400'000) d.pop_front();
  // The longer of the two waits is kept, since a retry must satisfy both limits. With 30 records
  // in the hour and the oldest made 10 minutes ago, the hourly wait is 3,600,000 - 600,000 =
  // 3,000,000 ms, or 3000 s.
  std::int64_t wait_ms = 0;
  if (h.size() >= 30) wait_ms = std::max(wait_ms, h.front() + 3'600'000 - now);
  if (d.size() >= 200) wait_ms = std::max(wait_ms, d.front() + 86'400'000 - now);
  if (wait_ms > 0) {
    // Rounded up, so a caller who waits exactly this long does not come back too early: 1500 ms
    // becomes 2 s.
    const std::int64_t secs = std::max<std::int64_t>(1, (wait_ms + 999) / 1000);
    json::Object extra;
    extra.push_back("retryAfterSeconds", secs);
    return coded(429, "rate_limited",
                 "too many work records: at most 30 an hour from one author into one project and 200 a day into "
                 "one project; try again in " + std::to_string(secs) + " s",
                 std::move(extra));
  }
  // Only an accepted record is stamped. A refused attempt adds nothing, so retrying early does not
  // lengthen the wait.
  h.push_back(now);
  d.push_back(now);
  return std::nullopt;
}

// Tells apart generated keys made within the same millisecond.
std::atomic<std::uint64_t> key_sequence{0};

// Checks the body, takes a place in the rate limit, checks the project, hands the report to the
// recorder, then reads the written file back for the answer. The order decides what a refused
// request costs its author.
Reply post_record_work(api::Context& cx, const RecordBody& body, const api::Param<"id">& path_id) {
  const std::string project_id = path_id.value;
  const std::string author = request_actor(cx.call().actor);
  const std::string summary(text::trim(body.summary));
  if (summary.empty()) return refuse(400, "bad_request", "'summary' is required: a few sentences on what the run did");
  // Measured in bytes after trimming, so surrounding blanks do not count towards it.
  if (summary.size() > 65536)
    return refuse(413, "too_large",
                  "'summary' is over 65536 bytes: a record is a few sentences (it keeps 8000 characters)");
  // The stored word differs from the one callers send: "done", a blank and an absent outcome all
  // become "succeeded", while the other three words are kept as they are.
  std::string outcome = "succeeded";
  if (body.outcome) {
    const std::string o(text::trim(*body.outcome));
    if (o == "done" || o.empty())
      outcome = "succeeded";
    else if (o == "failed" || o == "partial" || o == "exploratory")
      outcome = o;
    else
      return refuse(400, "bad_request",
                    "'outcome' is done, partial, failed or exploratory, not '" +
                        std::string(text::truncate_chars(o, 30)) + "'");
  }
  for (const auto& [name, list] : {std::pair{"files", &body.files}, std::pair{"touched", &body.touched},
                                   std::pair{"mentioned", &body.mentioned}})
    if (list->size() > 300)
      return refuse(400, "bad_request", "'" + std::string(name) + "' takes at most 300 entries");
  for (const auto& f : body.files)
    if (f.empty() || f.size() > 1024 || !text::control_free(f))
      return refuse(400, "bad_request",
                    "'files' are repo-relative paths without control characters, at most 1024 bytes each");
  std::string key;
  // A caller's own key makes repeating a post recognisable. Without one, a key such as
  // "e1700000000000-4" is made from the time and the sequence, so each such post counts as a new
  // report.
  if (auto k = trimmed_or_none(body.key)) {
    if (!recorder::session_text_ok(*k)) return refuse(400, "bad_request", "'key' is letters, digits, _ and -, at most 64");
    key = *k;
  } else {
    key = "e" + std::to_string(clock::now_unix_ms()) + "-" + std::to_string(key_sequence.fetch_add(1));
  }
  // A malformed body has been refused by now and costs nothing. From here on the place is used up,
  // even if the project turns out to be unknown or the recorder answers Unchanged or Conflict.
  if (auto refused = rate_limit(author, project_id)) return std::unexpected(std::move(*refused));
  // Only the part after the first colon is the agent's name: "agent:bob" gives "bob" and
  // "person:cli" gives "cli". The full form still goes to the recorder as the author.
  const auto colon = author.find(':');
  const std::string agent = colon == std::string::npos ? author : author.substr(colon + 1);
  // The job.
  const fs::path& root = cx.state().root;
  // `bad` holds the check's result and is false when the id is refused. The id is checked before
  // it is used to look anything up under the root.
  if (auto bad = project::validate_id(project_id); !bad) return refuse(400, "bad_request", bad.error().message);
  // A project that cannot be looked at is answered with the system's own
  // sentence, never as one that is not there.
  auto there = project::exists(root, project_id);
  if (!there) return refuse(404, "unknown_project", std::move(there.error().message));
  if (!*there) return refuse(404, "unknown_project", "no such project: " + project_id);
  recorder::RunReport report;
  report.project = project_id;
  // A person's record has no seat; the field stays as RunReport sets it.
  if (author.starts_with("agent:")) report.seat = agent;
  report.key = key;
  report.summary = summary;
  report.outcome = outcome;
  report.files = body.files;
  recorder::ReportBody marks{body.touched, body.mentioned, trimmed_or_none(body.session)};
  const auto ctx = recorder::make_context(root);
  const auto result = recorder::record_report(ctx, agent, report, marks, author);
  using K = recorder::RecordResult::Kind;
  // Written and IndexedMore go on to the 201 below and the other kinds answer here. Unchanged is a
  // success with a shorter body: 200 with only `unchanged`, no id and no record.
  switch (result.kind) {
    case K::Invalid: return refuse(400, "bad_request", result.message);
    case K::Failed: return refuse(500, "internal", result.message);
    case K::Conflict: return refuse(409, "conflict", result.message);
    case K::NotRecorded: return refuse(409, "not_recorded", result.message);
    case K::Unchanged: return json_reply(200, json::Value(json::Object{{"unchanged", true}}));
    case K::Written:
    case K::IndexedMore: break;
  }
  // Read back from the file, so the caller sees what was stored and not what was sent. If the file
  // cannot be read or parsed, the answer is still 201 with a null `record`, since the write itself
  // succeeded.
  json::Value record(nullptr);
  if (auto bytes = work_record::read_record_file(result.path))
    if (auto rec = work_record::parse(*bytes)) {
      record = work_record::to_json(*rec, true);
      record.as_object().set("project", json::Value(project_id));
      record.as_object().set("actor", json::Value(author));
    }
  json::Object o;
  o.push_back("id", result.id);
  o.push_back("node", "work:" + result.id);
  o.push_back("record", std::move(record));
  o.push_back("index", recorder::index_json(result.index));
  return json_reply(201, json::Value(std::move(o)));
}

// ---- GET /api/work-records ------------------------------------------------------------------

constexpr std::size_t kFileBudget = 3000;

// One folder to read records from. `project` fills in the project of records that do not name one,
// and is empty for the root itself.
struct Scope {
  std::optional<std::string> project;
  fs::path folder;
};

// Reads the records in scope up to a file budget, filters them, counts the facets, sorts, and cuts
// out one page. Everything is read again for each request; nothing is kept between pages.
Reply list_records_work(api::Context& cx, const WorkRecordListQuery& q) {
  const auto project = trimmed_or_none(q.project_id);
  const auto agent = trimmed_or_none(q.agent);
  const auto outcome = trimmed_or_none(q.outcome);
  const auto node = trimmed_or_none(q.node);
  const auto ids = trimmed_or_none(q.ids);
  const auto ended_by = trimmed_or_none(q.ended_by);
  const std::string order = trimmed_or_none(q.order).value_or("desc");
  if (order != "desc" && order != "asc") return refuse(400, "bad_request", "'order' is desc or asc, not '" + order + "'");
  std::size_t limit = 50;
  if (q.limit) {
    if (*q.limit < 1 || *q.limit > 200) return refuse(400, "bad_request", "'limit' is a whole number from 1 to 200");
    limit = static_cast<std::size_t>(*q.limit);
  }
  // A cursor is "o" and the offset into the sorted matches: "o50" starts at the 51st. It marks a
  // place and not a record, so records written between two requests can shift the pages.
  std::size_t offset = 0;
  if (auto c = trimmed_or_none(q.cursor)) {
    auto n = c->size() > 1 && (*c)[0] == 'o' ? text::parse_int_in(*c, 1, c->size()) : std::nullopt;
    if (!n || *n < 0) return refuse(400, "bad_request", "'cursor' is not one this listing gave");
    offset = static_cast<std::size_t>(*n);
  }
  const fs::path& root = cx.state().root;
  // One project is a single scope. Without one, each listed project is read in turn and the root's
  // own records come last, so they are the first to be left out when the budget runs short.
  std::vector<Scope> scopes;
  if (project) {
    if (auto bad = project::validate_id(*project); !bad) return refuse(400, "bad_request", bad.error().message);
    scopes.push_back({project, root / *project});
  } else {
    // A listing that fails is the answer, never a root without projects.
    auto metas = projects::list_meta(root);
    if (!metas) return refuse(500, "internal", std::move(metas.error().message));
    for (const auto& m : *metas) scopes.push_back({m.id, root / m.id});
    scopes.push_back({std::nullopt, root});
  }
  std::vector<work_record::WorkRecord> all;
  bool capped = false;
  // Shared by all the scopes, not given to each. `capped` tells the caller that the total and the
  // facets may not cover everything.
  std::size_t budget = kFileBudget;
  for (const auto& s : scopes) {
    if (budget == 0) {
      capped = true;
      break;
    }
    auto l = work_record::list(s.folder, budget);
    // The min keeps the unsigned budget from wrapping below zero should a list return more than it
    // was asked for.
    budget -= std::min(budget, l.records.size());
    if (l.more) capped = true;
    for (auto& r : l.records) {
      // Only fills a gap: a project named in the record itself is kept.
      if (!r.project && s.project) r.project = s.project;
      all.push_back(std::move(r));
    }
  }
  // "a, ,b" gives a and b, as empty parts are dropped. If nothing remains, as with ",", the id
  // filter does not apply at all.
  std::vector<std::string> id_list;
  if (ids)
    for (std::string_view t = *ids; !t.empty();) {
      const auto comma = t.find(',');
      const auto part = text::trim(t.substr(0, comma));
      if (!part.empty()) id_list.emplace_back(part);
      t = comma == std::string_view::npos ? std::string_view() : t.substr(comma + 1);
    }
  // The filters given must all hold, and one left out matches everything.
  auto keep = [&](const work_record::WorkRecord& r) {
    // Matches either the agent's name or its `cli`, so one parameter serves for both.
    if (agent && r.agent != *agent && r.cli != *agent) return false;
    if (outcome && work_record::outcome_word(r.outcome) != *outcome) return false;
    // A node counts whether the run touched it or only mentioned it.
    if (node && std::find(r.touched.begin(), r.touched.end(), *node) == r.touched.end() &&
        std::find(r.mentioned.begin(), r.mentioned.end(), *node) == r.mentioned.end())
      return false;
    if (!id_list.empty() && std::find(id_list.begin(), id_list.end(), r.id) == id_list.end()) return false;
    // Takes three forms: "none" for records without an ender, a value with a colon for an exact
    // match, and anything else as a kind, compared with what ended_kind makes of the stored text.
    // This test returns directly, so a new filter belongs above it.
    if (ended_by) {
      if (*ended_by == "none") return !r.ended_by.has_value();
      if (!r.ended_by) return false;
      if (ended_by->find(':') != std::string::npos) return *r.ended_by == *ended_by;
      return work_record::ended_kind(*r.ended_by) == *ended_by;
    }
    return true;
  };
  std::vector<work_record::WorkRecord> kept;
  std::map<std::string, std::uint64_t> agents, outcomes, ended;
  // Counting comes before the move, which leaves `r` without its contents. The facets cover all
  // the matches, not just the page, and they narrow along with the filters.
  for (auto& r : all) {
    if (!keep(r)) continue;
    ++agents[r.agent];
    ++outcomes[std::string(work_record::outcome_word(r.outcome))];
    ++ended[r.ended_by ? work_record::ended_kind(*r.ended_by) : std::string("none")];
    kept.push_back(std::move(r));
  }
  work_record::sort_by_end(kept, order == "desc");
  json::Array page;
  // An offset past the end gives an empty page, not an error.
  for (std::size_t i = offset; i < kept.size() && i < offset + limit; ++i) page.push_back(work_record::to_json(kept[i], false));
  auto facet = [](const std::map<std::string, std::uint64_t>& m) {
    json::Object o;
    for (const auto& [k, v] : m) o.push_back(k, v);
    return json::Value(std::move(o));
  };
  json::Object facets;
  facets.push_back("agents", facet(agents));
  facets.push_back("outcomes", facet(outcomes));
  facets.push_back("endedBy", facet(ended));
  json::Object o;
  o.push_back("records", json::Value(std::move(page)));
  o.push_back("total", static_cast<std::uint64_t>(kept.size()));
  // With 120 matches and a limit of 50 the cursors run "o50", "o100", then null, because 100 + 50
  // is not below 120.
  o.push_back("nextCursor", offset + limit < kept.size() ? json::Value("o" + std::to_string(offset + limit))
                                                          : json::Value(nullptr));
  o.push_back("capped", capped);
  o.push_back("facets", json::Value(std::move(facets)));
  return json_reply(200, json::Value(std::move(o)));
}

// ---- GET /api/work-records/:id ------------------------------------------------------------------

Reply get_record_work(api::Context& cx, const WorkRecordQuery& q, const api::Param<"id">& path_id) {
  const auto project = trimmed_or_none(q.project_id);
  const std::string id = path_id.value;
  const fs::path& root = cx.state().root;
  // Without a project the search starts from the root itself; with one it stays in that project's
  // folder, once the project is known to exist.
  fs::path scope = root;
  if (project) {
    if (auto bad = project::validate_id(*project); !bad) return refuse(400, "bad_request", bad.error().message);
    auto there = project::exists(root, *project);
    if (!there) return refuse(404, "unknown_project", std::move(there.error().message));
    if (!*there) return refuse(404, "unknown_project", "no such project: " + *project);
    scope = root / *project;
  }
  auto found = work_record::find(scope, id);
  // The id inside the record found must equal the one asked for, so a looser match by the lookup
  // is answered as not found.
  if (!found || found->second.id != id) return refuse(404, "not_found", "no work record with that id in that project");
  auto v = work_record::to_json(found->second, true);
  // As in the listing, a record that names no project takes the one asked for. The dereference
  // relies on to_json writing a `project` key even when it has no value.
  if (project && v.find("project")->is_null()) v.as_object().set("project", json::Value(*project));
  return json_reply(200, std::move(v));
}

// ---- POST /api/work-records/seat-end ------------------------------------------------------------

struct SeatEndBody {
  // Defaulted as well, so a missing seat arrives as empty text and goes through the name check.
  std::string seat;
  std::optional<std::string> project_id;
  static const json::Record<SeatEndBody>& json_record();
};

// The newest hand-off-log line that names the seat, as the seat's end.
Result<recorder::RunRecord, api::Failure> end_unregistered_seat(const fs::path& root, const std::string& seat,
                                                                const std::optional<std::string>& project) {
  // Walks the types step by step, so a line whose `from` is missing or is not an object is passed
  // over.
  auto line = recorder::newest_handoff_line(root, [&](const json::Value& v) {
    const auto* from = v.find("from");
    const auto* s = from && from->is_object() ? from->find("seat") : nullptr;
    return s && s->is_string() && s->as_string() == seat;
  });
  if (line) {
    // Used without a further test because the match above only accepts lines in which `from` is an
    // object.
    const auto* from = line->find("from");
    recorder::EndReason reason;
    reason.kind = recorder::EndReason::Kind::Exited;
    std::optional<std::string> session;
    if (const auto* ss = from->find("session"); ss && ss->is_string()) session = ss->as_string();
    // The project in the request wins; the log line's own is only used when the request gave none.
    std::optional<std::string> proj = project;
    if (!proj)
      if (const auto* p = line->find("project"); p && p->is_string()) proj = p->as_string();
    auto run = recorder::build(seat, "claude", "", "", session, proj, std::nullopt, std::move(reason));
    // Set because this run was put together from a log line and not from a registered seat.
    run.real_seat = false;
    return run;
  }
  return std::unexpected(coded(404, "unknown_seat",
                               "seat '" + seat + "' is not registered and the hand-off log does not name it"));
}

// Tries the registered seat first and falls back to the hand-off log, so a seat the server no
// longer knows can still get its record. Both ways fill `run`, from which the answer is built.
Reply seat_end_work(api::Context& cx, const SeatEndBody& body) {
  if (seat_grants::grant_address())
    return refuse(403, "forbidden",
                  "seat-end is the window's: it records a seat whose tab the window holds, not an agent's to ask for");
  const std::string seat(text::trim(body.seat));
  if (auto bad = seats::check_agent_name(seat)) return refuse(400, "bad_request", *bad);
  const auto project = trimmed_or_none(body.project_id);
  if (project)
    if (auto bad = project::validate_id(*project); !bad) return refuse(400, "bad_request", bad.error().message);
  // A running seat is refused before anything is ended; this route only deals with seats that have
  // already stopped.
  if (seats::find_live(seat))
    return refuse(409, "seat_live", "seat '" + seat + "' is running: its record is written when it ends");
  recorder::EndReason reason;
  reason.kind = recorder::EndReason::Kind::Exited;
  std::optional<recorder::RunRecord> run;
  // Ending a registered seat hands back its run along with the result. Only the run rebuilt from
  // the log is passed to record_run here.
  if (auto ended = seats::end_seat_with_record(seat, reason)) {
    run = std::move(ended->second);
  } else {
    auto found = end_unregistered_seat(cx.state().root, seat, project);
    if (!found) return std::unexpected(std::move(found.error()));
    run = std::move(*found);
    (void)recorder::record_run(*run);
  }
  json::Object o;
  o.push_back("queued", true);
  o.push_back("seat", seat);
  const auto session = run->cli_session();
  o.push_back("session", session ? json::Value(*session) : json::Value(nullptr));
  o.push_back("projectId", run->project ? json::Value(*run->project) : json::Value(nullptr));
  o.push_back("recordId", recorder::seat_record_id(*run));
  o.push_back("endedBy", run->reason.text());
  return json_reply(200, json::Value(std::move(o)));
}

// Every answer of these routes: a failure whose body says how long to wait
// ({"error": {"retryAfterSeconds": n}}) carries the wait as Retry-After too.
http::Response answered(Reply r) {
  if (r) return std::move(*r);
  // Only this form carries a JSON body in which a wait can stand. The other failures are rendered
  // as they are.
  if (const auto* refused = std::get_if<api::Refusal>(&r.error().form()))
    return api::with_retry_after(refused->status, json::Value(refused->body));
  return api::render(r.error());
}

// The routes point at these wrappers and not at the _work functions, so each reply goes through
// `answered`. A new route needs the same step to get its Retry-After.
http::Response post_record(api::Context& cx, const RecordBody& body, const api::Param<"id">& path_id) {
  return answered(post_record_work(cx, body, path_id));
}
http::Response list_records(api::Context& cx, const WorkRecordListQuery& q) {
  return answered(list_records_work(cx, q));
}
http::Response get_record(api::Context& cx, const WorkRecordQuery& q, const api::Param<"id">& path_id) {
  return answered(get_record_work(cx, q, path_id));
}
http::Response seat_end(api::Context& cx, const SeatEndBody& body) { return answered(seat_end_work(cx, body)); }

}  // namespace

const json::Record<RecordBody>& RecordBody::json_record() {
  using B = RecordBody;
  // The defaulted fields may be left out and then read as empty text or empty lists, while the
  // optional ones stay unset, which the handler treats separately.
  static const auto r = json::record<B>(
      "RecordBody", json::field("summary", &B::summary).defaulted(), json::field("outcome", &B::outcome),
      json::field("files", &B::files).defaulted(), json::field("touched", &B::touched).defaulted(),
      json::field("mentioned", &B::mentioned).defaulted(), json::field("session", &B::session),
      json::field("key", &B::key));
  return r;
}

const json::Record<SeatEndBody>& SeatEndBody::json_record() {
  static const auto r = json::record<SeatEndBody>("SeatEndBody", json::field("seat", &SeatEndBody::seat).defaulted(),
                                                  json::field("projectId", &SeatEndBody::project_id));
  return r;
}

// The last path has the same shape as the one with :id; the method tells them apart, GET for a
// record and POST for a seat's end.
void router(api::Routes& routes) {
  routes.post("/api/projects/:id/work-records", &post_record);
  routes.get("/api/work-records", &list_records);
  routes.get("/api/work-records/:id", &get_record);
  routes.post("/api/work-records/seat-end", &seat_end);
}

// Looks at the newest stamp, at the back: a key goes only when even that one has left the window.
// With an hour's window, a key last used 59 minutes ago stays, older stamps included, and
// rate_limit trims those when the key is next used.
void prune_window(RateTable& table, std::int64_t now_ms, std::int64_t window_ms) {
  std::erase_if(table, [&](const auto& e) { return e.second.empty() || now_ms - e.second.back() >= window_ms; });
}

void prune_daily(RateTable& table, std::int64_t now_ms) { prune_window(table, now_ms, 86'400'000); }

}  // namespace rez::work_history_api

// Both body types sit in the unnamed namespace above, so these two lines have to stay in this
// source file, after the types.
REZ_JSON_RECORD(rez::work_history_api::RecordBody);
REZ_JSON_RECORD(rez::work_history_api::SeatEndBody);
REZ_QUERY_RECORD(rez::work_history_api::WorkRecordListQuery);
REZ_QUERY_RECORD(rez::work_history_api::WorkRecordQuery);

namespace rez::json_error {

// Every coded refusal of these routes starts here, which keeps `code` before `message` under
// `error`.
api::Refusal work_records_response(std::uint16_t status, std::string code, std::string message) {
  return api::coded_refusal(status, std::move(code), std::move(message));
}

// The same body for callers that hold only borrowed text; it is copied, so the refusal does not
// depend on how long that text lives.
api::Refusal work_records_response_text(std::uint16_t status, std::string_view code, std::string_view message) {
  return api::coded_refusal(status, std::string(code), std::string(message));
}

}  // namespace rez::json_error
