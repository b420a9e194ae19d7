/*
 * Maps the supervisor's records to JSON and reads them back from disk. The json_record tables tie
 * each key to a member and say which keys may be missing; load_doc finds the file through
 * record_path and parses it with those tables. load hands the resulting map to the code that
 * changes records, while watched_seats turns it into the roster's array. Nothing is cached: each
 * call reads the file again, and a file that can't be read ends as an empty map, not as an error.
 */
#include "seats/seat_supervisor/seat_supervisor.hpp"

#include "seats/seat_supervisor/records.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::seat_supervisor {

// The table is a static local, built on the first call and shared afterwards. Both keys are
// required, so a task reference with an id alone does not read.
const json::Record<SeatTask>& SeatTask::json_record() {
  static const auto r = json::record<SeatTask>("SeatTask", json::field("id", &SeatTask::id),
                                               json::field("project", &SeatTask::project));
  return r;
}

// signal and unit may be missing from the file; the other keys may not.
const json::Record<Death>& Death::json_record() {
  static const auto r = json::record<Death>(
      "Death", json::field("at", &Death::at), json::field("cause", &Death::cause),
      json::field("reason", &Death::reason), json::field("code", &Death::code),
      json::field("signal", &Death::signal).defaulted(), json::field("unit", &Death::unit).defaulted(),
      json::field("action", &Death::action));
  return r;
}

// A key without defaulted() must be present, state among them. A field added later needs
// defaulted(), or files written before it will no longer read.
const json::Record<Watched>& Watched::json_record() {
  using W = Watched;
  static const auto r = json::record<W>(
      "Watched", json::field("name", &W::name), json::field("project", &W::project),
      json::field("profile", &W::profile), json::field("role", &W::role).defaulted(), json::field("kind", &W::kind),
      json::field("coordinator", &W::coordinator).defaulted(), json::field("worktree", &W::worktree).defaulted(),
      json::field("loadout", &W::loadout).defaulted(), json::field("tier", &W::tier).defaulted(),
      json::field("sessionId", &W::session_id).defaulted(), json::field("task", &W::task).defaulted(),
      json::field("taskRef", &W::task_ref).defaulted(), json::field("grantParent", &W::grant_parent).defaulted(),
      json::field("grantToolsets", &W::grant_toolsets).defaulted(),
      json::field("grantId", &W::grant_id).defaulted(), json::field("unit", &W::unit).defaulted(),
      json::field("pid", &W::pid).defaulted(), json::field("startedAt", &W::started_at).defaulted(),
      json::field("state", &W::state), json::field("resumes", &W::resumes).defaulted(),
      json::field("deaths", &W::deaths).defaulted());
  return r;
}

const json::Record<Doc>& Doc::json_record() {
  static const auto r = json::record<Doc>("Doc", json::field("seats", &Doc::seats).defaulted());
  return r;
}

}  // namespace rez::seat_supervisor

REZ_JSON_RECORD(rez::seat_supervisor::Doc);

namespace rez::seat_supervisor {

namespace {

const json::Value kNull(nullptr);

// A missing text becomes null, so its key still appears in the roster's object.
json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : kNull; }

// The file as a record; anything that does not read is no seats.
Doc load_doc() {
  std::ifstream in(record_path(), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return {};
  auto doc = json::read<Doc>(text.str());
  return doc ? std::move(*doc) : Doc{};
}

}  // namespace

std::filesystem::path record_path() {
  // The trim only tests for blank; the path itself is used as it was given. Asked on each call, so
  // a changed variable moves the next read or write.
  if (auto v = env::raw("REZ_SEAT_SUPERVISOR"); v && !text::trim(*v).empty()) return *v;
  return paths::rez_config_dir() / "seat-supervisor.json";
}

std::map<std::string, Watched> load() { return load_doc().seats; }

json::Array watched_seats() {
  json::Array out;
  // The loop binds to a member of the temporary Doc, which keeps the whole Doc alive until the
  // loop ends.
  for (const auto& [name, w] : load_doc().seats) {
    json::Object o;
    o.push_back("name", w.name);
    o.push_back("project", w.project);
    o.push_back("role", opt(w.role));
    o.push_back("coordinator", opt(w.coordinator));
    o.push_back("state", w.state);
    o.push_back("resumes", static_cast<std::uint64_t>(w.resumes));
    o.push_back("unit", opt(w.unit));
    // append_death adds at the end, so back() is the newest.
    o.push_back("lastDeath", w.deaths.empty() ? kNull : json::to_value(w.deaths.back()));
    // Counts the deaths still kept, which append_death holds to 10, so it is no lifetime total;
    // resumes is a number of its own.
    o.push_back("deaths", static_cast<std::uint64_t>(w.deaths.size()));
    out.push_back(json::Value(std::move(o)));
  }
  return out;
}

}  // namespace rez::seat_supervisor
