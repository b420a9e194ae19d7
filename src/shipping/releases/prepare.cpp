/*
 * Works out a release proposal from three collections without writing to any of them. The last
 * release that went out supplies the previous version, the commit and the time after which
 * finished tasks count. The PRD list is turned into numbered labels and section names, and each
 * task is matched to them by the item id it holds. Order matters: the releases are read and the
 * version settled before the tasks are touched, so a bad version is reported before a failure to
 * read the tasks. A failure to read the PRD is no error.
 */
#include "shipping/releases/prepare.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/collections/list.hpp"
#include "shipping/releases/cut.hpp"
#include "pipeline/version/version.hpp"

namespace rez::releases {

const json::Record<ReleasePrepareBody>& ReleasePrepareBody::json_record() {
  static const auto r = json::record<ReleasePrepareBody>("ReleasePrepareBody",
                                                         json::field("bump", &ReleasePrepareBody::bump),
                                                         json::field("version", &ReleasePrepareBody::version));
  return r;
}

const json::Record<ReleaseTask>& ReleaseTask::json_record() {
  static const auto r = json::record<ReleaseTask>(
      "ReleaseTask", json::field("id", &ReleaseTask::id), json::field("title", &ReleaseTask::title),
      json::field("prd", &ReleaseTask::prd).skip_if_empty(),
      json::field("prdTitle", &ReleaseTask::prdTitle).skip_if_empty());
  return r;
}

namespace {

// The result points into `v` and lives no longer than it. A member of another type counts as
// missing.
const std::string* text_at(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}
const std::string* field_at(const json::Value& v, const char* key) {
  const json::Value* f = v.find("fields");
  return f && f->is_object() ? text_at(*f, key) : nullptr;
}

// x earlier than y. The stores write times at different precisions (a
// record's whole seconds, a task's microseconds), so the bytes alone would
// put 12:00:00.5Z before 12:00:00Z: two times that read are compared as
// instants, the texts by their bytes otherwise.
bool time_before(const std::string& x, const std::string& y) {
  const auto a = time::parse_timestamp(x);
  const auto b = time::parse_timestamp(y);
  // Nanoseconds decide only within the same second.
  if (a && b) return a->secs != b->secs ? a->secs < b->secs : a->nanos < b->nanos;
  return x < y;
}

// A missing time below every present one.
bool created_before(const json::Value& a, const json::Value& b) {
  const std::string* x = text_at(a, "createdAt");
  const std::string* y = text_at(b, "createdAt");
  // The test of `y` comes first, so two missing times are equal and neither is before the other.
  if (!y) return false;
  if (!x) return true;
  return time_before(*x, *y);
}

Result<std::vector<json::Value>, api::Failure> listed(const std::filesystem::path& root, std::string_view pid,
                                                      std::string_view name) {
  auto got = collections::list(root, pid, name);
  if (!got) {
    // Only a missing releases collection gets its own 404 text; for another collection, or another
    // error, the store's answer is passed on. The test depends on how the store's message begins.
    if (name == "releases" && got.error().kind == api::RecordError::Kind::NotFound &&
        got.error().text.starts_with("no collection"))
      return std::unexpected(api::error_body(404, std::string(kNoReleases)));
    return std::unexpected(api::Failure(api::store_error_response(std::move(got.error()))));
  }
  return std::vector<json::Value>(got->begin(), got->end());
}

}  // namespace

json::Value draft_json(const ReleaseDraft& d) {
  json::Object o;
  o.push_back("version", d.version);
  if (d.previous) o.push_back("previous", *d.previous);
  // Unlike `previous`, `since` is written as null when there is none, so the member is present in
  // each draft.
  o.push_back("since", d.since ? json::Value(*d.since) : json::Value());
  o.push_back("changelog", d.changelog);
  json::Array tasks;
  for (const auto& t : d.tasks) tasks.push_back(json::to_value(t));
  o.push_back("tasks", json::Value(std::move(tasks)));
  return json::Value(std::move(o));
}

Result<std::string> bump_version(const std::optional<std::string>& previous, std::string_view bump) {
  // Without a previous release the count starts from 0.0.0, so "minor" gives 0.1.0 and "major"
  // 1.0.0.
  std::uint64_t major = 0, minor = 0, patch = 0;
  if (previous) {
    // Surrounding blanks and each leading "v" are dropped before parsing, so " v2.0.1" reads as
    // 2.0.1. The error text still quotes the version as it was stored.
    std::string_view p = text::trim(*previous);
    while (p.starts_with('v')) p.remove_prefix(1);
    auto v = version::parse(p);
    if (!v) return fail("the last release's version '" + *previous + "' is not MAJOR.MINOR.PATCH \u2014 pass `version` explicitly");
    major = v->major;
    minor = v->minor;
    patch = v->patch;
  }
  if (bump == "major") return std::to_string(major + 1) + ".0.0";
  if (bump == "minor") return std::to_string(major) + "." + std::to_string(minor + 1) + ".0";
  // A first "patch" gives 0.1.0, the same as "minor", and not 0.0.1.
  if (bump == "patch")
    return previous ? std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch + 1)
                    : std::string("0.1.0");
  return fail("bump must be patch, minor or major, not '" + std::string(bump) + "' \u2014 or pass `version`");
}

std::optional<json::Value> latest_release(const std::vector<json::Value>& records) {
  const json::Value* best = nullptr;
  for (const auto& r : records) {
    const std::string* status = field_at(r, "status");
    if (!status || (*status != "cut" && *status != "verified")) continue;
    // Replaces the best unless the record is strictly earlier, so on equal times, or when both are
    // missing, the later in the list wins. `best` points into `records`; the caller gets a copy.
    if (!best || !created_before(r, *best)) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

Result<ReleaseDraft, api::Failure> prepare(const std::filesystem::path& root, std::string_view pid,
                                           const ReleasePrepareBody& body) {
  auto releases = listed(root, pid, "releases");
  if (!releases) return std::unexpected(std::move(releases.error()));
  const auto last = latest_release(*releases);
  ReleaseDraft d;
  if (last) d.previous = record_version(*last);
  // A version of blanks only counts as not given, and the bump applies. With a version given,
  // `bump` is not looked at, not even to reject a wrong word.
  const std::string given = body.version ? std::string(text::trim(*body.version)) : std::string();
  if (!given.empty()) {
    std::string_view v = given;
    while (v.starts_with('v')) v.remove_prefix(1);
    if (!version::parse(v)) return std::unexpected(api::error_body(400, "version '" + given + "' must be MAJOR.MINOR.PATCH"));
    d.version = std::string(v);
  } else {
    // A previous version that can't be parsed fails here with 400; only an explicit version gets
    // past it.
    auto next = bump_version(d.previous, body.bump.value_or("patch"));
    if (!next) return std::unexpected(api::error_body(400, std::move(next.error().message)));
    d.version = std::move(*next);
  }
  auto tasks = listed(root, pid, "tasks");
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  // A project without PRD items groups every task under "Other".
  std::vector<json::Value> prd;
  if (auto sections = collections::list(root, pid, "prd")) prd.assign(sections->begin(), sections->end());

  // The PRD outline: "<number> <title>" and the level-1 group of each item.
  struct Place {
    std::string label, group;
  };
  std::vector<std::pair<std::string, Place>> places;
  // `top` and `sub` number the outline in list order; `any_top` tells whether a top-level item has
  // been seen, without which a level-2 item has no parent to count under.
  std::size_t top = 0, sub = 0;
  bool any_top = false;
  std::string group;
  for (const auto& s : prd) {
    const std::string* id = text_at(s, "id");
    const std::string* title = text_at(s, "title");
    // An item without an id can't be referred to by a task; it is skipped before the counters
    // move, so it leaves no gap in the numbers.
    if (!id) continue;
    const std::string name = title ? *title : std::string();
    const json::Value* f = s.find("fields");
    const json::Value* level = f && f->is_object() ? f->find("level") : nullptr;
    // Only the number 2 makes a sub-item; a missing level, or any other, makes a top-level one.
    const bool second = level && level->is_number() && level->as_uint() == 2;
    std::string number;
    // Level-2 items before the first top-level one are numbered as if they were top-level, and
    // share the name of the first as their group. Items A(2), B(2), C(1), D(2) become "1 A", "2
    // B", "3 C", "3.1 D", in the groups A, A, C, C.
    if (second && any_top) {
      number = std::to_string(top) + "." + std::to_string(++sub);
    } else {
      number = std::to_string(++top);
      sub = 0;
      if (!second) any_top = true;
      if (!second || group.empty()) group = name;
    }
    if (!second) group = name;
    places.push_back({*id, Place{number + " " + name, group}});
  }
  // The pointer returned goes into `places`, which must not grow from here on.
  auto place_of = [&](const std::string& id) -> const Place* {
    for (const auto& [k, p] : places)
      if (k == id) return &p;
    return nullptr;
  };

  // Null when there is no earlier release or it has no time; then every finished task counts,
  // however old. It points into `last`, which lives to the end of the function.
  const std::string* after = last ? text_at(*last, "createdAt") : nullptr;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& t : *tasks) {
    const std::string* status = field_at(t, "status");
    const std::string* kind = field_at(t, "kind");
    // A task needs the status "done"; a question is left out even when done, and a task without a
    // kind is taken.
    if (!status || *status != "done" || (kind && *kind == "question")) continue;
    if (after) {
      const std::string* at = text_at(t, "updatedAt");
      if (!at) at = text_at(t, "createdAt");
      // The task must be strictly later than the release: one with the same time is left out, as
      // is one without any time.
      if (!at || !time_before(*after, *at)) continue;
    }
    ReleaseTask entry;
    entry.id = text_at(t, "id") ? *text_at(t, "id") : std::string();
    entry.title = text_at(t, "title") ? *text_at(t, "title") : std::string();
    std::string line = "- " + entry.title, in = "Other";
    if (const std::string* prd_id = field_at(t, "prd")) {
      // The id is kept even when no such item is found; the task then has no `prdTitle` and stays
      // under "Other".
      entry.prd = *prd_id;
      if (const Place* p = place_of(*prd_id)) {
        line += " (" + p->label + ")";
        in = p->group;
        entry.prdTitle = p->label;
      }
    }
    // Groups arise in the order their first task appears, not in outline order. A linear search
    // over a vector keeps that order, which a sorted map would lose. `d.tasks` keeps the order of
    // the task list.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == in; });
    if (g == groups.end()) g = groups.insert(groups.end(), {in, {}});
    g->second.push_back(std::move(line));
    d.tasks.push_back(std::move(entry));
  }
  // Moves "Other" to the end and leaves the remaining groups in their order.
  std::stable_partition(groups.begin(), groups.end(), [](const auto& g) { return g.first != "Other"; });
  // Two tasks could give "## Payments\n- Refunds (1.2 Refund flow)\n\n## Other\n- Fix a typo". The
  // blank lines after the last group are stripped below, as is the newline of the text for no
  // tasks.
  for (const auto& [name, lines] : groups) {
    d.changelog += "## " + name + "\n";
    for (std::size_t i = 0; i < lines.size(); ++i) d.changelog += (i ? "\n" : "") + lines[i];
    d.changelog += "\n\n";
  }
  if (groups.empty()) d.changelog = "_No tasks were finished since the last release._\n";
  while (!d.changelog.empty() && std::isspace(static_cast<unsigned char>(d.changelog.back()))) d.changelog.pop_back();
  // An empty commit counts as none, so `since` is either absent or a text with content.
  if (last)
    if (const std::string* c = field_at(*last, "commit"); c && !c->empty()) d.since = *c;
  return d;
}

}  // namespace rez::releases

REZ_JSON_RECORD(rez::releases::ReleasePrepareBody);
REZ_JSON_RECORD(rez::releases::ReleaseTask);
