/*
 * Keeps the builder's template list in one process-wide cache, mirrored to a JSON file. A refresh
 * fetches the list on its own thread and passes the answer on to be normalised, after which it
 * either replaces the cached snapshot, clears it, or leaves it and records an error. Readers get
 * copies of what the cache holds. One non-recursive mutex guards that state; the functions that
 * store, clear or record a failure lock it themselves, so they must be called without it held.
 */
#include "ui/templates/remote.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "service/runtime_threads/threads.hpp"
#include "repo/builder/builder.hpp"
#include "service/logs/logs.hpp"

namespace rez::templates::remote {

const json::Record<RemoteInfo>& RemoteInfo::json_record() {
  using R = RemoteInfo;
  static const auto r = json::record<R>(
      "RemoteInfo", json::field("source", &R::source), json::field("sha", &R::sha).skip_if_empty(),
      json::field("status", &R::status), json::field("repo", &R::repo).skip_if_empty(),
      json::field("namespace", &R::namespace_).skip_if_empty(),
      json::field("updatedAt", &R::updated_at).skip_if_empty(),
      json::field("updatedBy", &R::updated_by).skip_if_empty());
  return r;
}
const json::Record<RemoteTemplate>& RemoteTemplate::json_record() {
  using R = RemoteTemplate;
  static const auto r =
      json::record<R>("RemoteTemplate", json::field("manifest", &R::manifest), json::field("info", &R::info));
  return r;
}
const json::Record<Snapshot>& Snapshot::json_record() {
  using R = Snapshot;
  // These strings are the keys of the saved catalogue file, so renaming one changes what
  // load_locked can read back from a file written earlier.
  static const auto r = json::record<R>("Snapshot", json::field("fetchedAt", &R::fetched_at),
                                        json::field("templates", &R::templates).defaulted(),
                                        json::field("disabled", &R::disabled).defaulted());
  return r;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Cache {
  std::mutex lock;
  std::optional<Snapshot> snapshot;
  std::optional<std::string> error;
  // Unset until an attempt has ended, which lets the first refresh through without a wait.
  std::optional<Clock::time_point> attempted;
  // Picks how long refresh holds off after the last attempt.
  bool succeeded = false;
  // Also set by store and forget, so that an older file is not read over newer state.
  bool loaded = false;
  bool fetching = false;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Under the lock: the file read into memory once.
void load_locked(Cache& c) {
  if (c.loaded) return;
  // Set before the read, so a missing or unparsable file is tried once and not on every call.
  c.loaded = true;
  auto text = filesys::read_regular(catalogue_path(), 16u << 20, /*no_links=*/true);
  if (!text.bytes) return;
  if (auto s = json::read<Snapshot>(*text.bytes)) c.snapshot = std::move(*s);
}

// A missing, non-string or blank member gives nullopt; "  abc " gives "abc".
std::optional<std::string> text_of(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  if (!m || !m->is_string()) return std::nullopt;
  auto t = std::string(text::trim(m->as_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> nested_text(const json::Value& v, std::string_view key, std::string_view member) {
  const auto* inner = v.find(key);
  if (!v.is_object() || !inner) return std::nullopt;
  return text_of(*inner, member);
}

// Runs the callables left to right and stops calling them once one gives a value, so arguments go
// in order of preference.
template <class... F>
std::optional<std::string> first_of(F... f) {
  std::optional<std::string> out;
  ((out ? void() : void(out = f())), ...);
  return out;
}

// Leaves the snapshot alone: after a failed fetch the last good list is still served, with the
// error beside it.
void record_failure(const std::string& error) {
  auto& c = cache();
  std::lock_guard g(c.lock);
  c.error = error;
  c.attempted = Clock::now();
  c.succeeded = false;
}

void store(Snapshot s) {
  auto& c = cache();
  std::lock_guard g(c.lock);
  c.loaded = true;
  // The write's result is dropped on purpose: the list is kept in memory even when it cannot be
  // saved. It must be serialised before the move below empties it.
  auto path = catalogue_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)paths::write_atomic(path, json::to_json_pretty(s), 0600);
  c.snapshot = std::move(s);
  c.error.reset();
  c.attempted = Clock::now();
  c.succeeded = true;
}

}  // namespace

std::filesystem::path catalogue_path() { return paths::rez_config_dir() / "template-catalogue.json"; }

void forget() {
  auto& c = cache();
  std::lock_guard g(c.lock);
  c.loaded = true;
  c.snapshot.reset();
  c.error.reset();
  c.attempted = Clock::now();
  // Being signed out counts as a completed attempt, so the next unforced refresh waits the longer
  // time.
  c.succeeded = true;
  std::error_code ec;
  std::filesystem::remove(catalogue_path(), ec);
}

ApplyOutcome apply_list_response(const ListResponse& r) {
  if (r.transport_error) {
    // Signed-out is recognised by the wording of the message; any other text counts as a plain
    // failure and keeps the snapshot.
    if (r.transport_error->find("not signed in") != std::string::npos ||
        r.transport_error->find("nobody is signed in") != std::string::npos) {
      forget();
      return {Applied::NotSignedIn, ""};
    }
    record_failure(*r.transport_error);
    return {Applied::Failed, *r.transport_error};
  }
  if (r.status == 401) {
    forget();
    return {Applied::NotSignedIn, ""};
  }
  if (r.status != 200) {
    std::string e = "the builder answered HTTP " + std::to_string(r.status);
    if (const auto* m = r.body.find("error"); r.body.is_object() && m && m->is_string()) e = m->as_string();
    record_failure(e);
    return {Applied::Failed, e};
  }
  // Three shapes are accepted: a bare array, {"templates": [...]}, and {"data": {"templates":
  // [...]}}.
  const json::Array* list = r.body.get_array();
  if (!list)
    if (const auto* t = r.body.find("templates"); t && t->is_array()) list = t->get_array();
  if (!list)
    if (const auto* t = builder::at_pointer(r.body, "/data/templates"); t && t->is_array()) list = t->get_array();
  if (!list) {
    std::string e = "the builder's template list was not a list";
    record_failure(e);
    return {Applied::Failed, e};
  }
  Snapshot s;
  s.fetched_at = time::now_rfc3339();
  std::vector<std::string> warnings;
  for (std::size_t n = 0; n < list->size(); ++n) {
    const json::Value& item = (*list)[n];
    if (!item.is_object()) {
      warnings.push_back("template #" + std::to_string(n) + ": not an object");
      continue;
    }
    // An item either wraps its manifest or is the manifest. Working on a copy keeps item intact
    // for the lookups below, even after keys are erased from m.
    const auto* inner = item.find("manifest");
    json::Value m = inner && inner->is_object() ? *inner : item;
    auto id = first_of([&] { return text_of(m, "id"); }, [&] { return text_of(item, "id"); });
    if (!id) {
      warnings.push_back("template #" + std::to_string(n) + ": no id");
      continue;
    }
    json::Object& mo = m.as_object();
    mo.set("id", *id);
    // Must come before "name" is erased below: {"id": "a", "name": "Blog"} gets the label "Blog",
    // and without a name it gets "a".
    if (!text_of(m, "label")) mo.set("label", text_of(m, "name").value_or(*id));
    if (const auto* sm = m.find("summary"); !sm || !sm->is_string()) mo.set("summary", "");
    RemoteInfo info;
    info.sha = first_of([&] { return text_of(item, "sha"); }, [&] { return text_of(item, "publishedSha"); },
                        [&] { return nested_text(m, "source", "sha"); }, [&] { return nested_text(m, "artifacts", "sha"); });
    info.repo = first_of([&] { return text_of(item, "repo"); }, [&] { return nested_text(m, "source", "repo"); },
                         [&] { return nested_text(m, "artifacts", "repo"); });
    info.namespace_ = first_of([&] { return text_of(item, "namespace"); },
                               [&] { return nested_text(m, "source", "namespace"); },
                               [&] { return nested_text(m, "artifacts", "namespace"); });
    // A recognised source word decides; otherwise it is inferred. Repo "tpl-x" gives
    // git-artifacts, repo "x" does so only with a sha, and no repo gives builder even with a sha.
    auto said = text_of(item, "source");
    if (said && (*said == "tpl" || *said == "git-artifacts")) info.source = "git-artifacts";
    else if (said && (*said == "builder" || *said == "r2-legacy")) info.source = "builder";
    else if (!info.repo) info.source = "builder";
    else if (info.repo->starts_with("tpl-") || info.sha) info.source = "git-artifacts";
    else info.source = "builder";
    auto status = text_of(item, "status");
    // An absent or unknown status is read as published.
    info.status = status && (*status == "draft" || *status == "disabled") ? *status : "published";
    // Reached only when the item named its source itself, since the inference above needs a repo;
    // id "blog" gives "tpl-blog".
    if (!info.repo && info.source == "git-artifacts") info.repo = "tpl-" + *id;
    mo.erase("sha");
    mo.erase("status");
    mo.erase("name");
    // A source given as a plain word has been read already; removing it makes room for the object
    // form set next.
    if (const auto* src = m.find("source"); src && !src->is_object()) mo.erase("source");
    if (!m.find("source") && info.namespace_ && info.repo && info.sha)
      mo.set("source", json::Object{{"namespace", *info.namespace_}, {"repo", *info.repo}, {"sha", *info.sha}});
    info.updated_at = text_of(item, "updatedAt");
    info.updated_by = text_of(item, "updatedBy");
    // Only the id of a disabled template is kept, not its manifest.
    if (info.status == "disabled") {
      if (std::find(s.disabled.begin(), s.disabled.end(), *id) == s.disabled.end()) s.disabled.push_back(*id);
      continue;
    }
    bool listed = std::any_of(s.templates.begin(), s.templates.end(), [&](const RemoteTemplate& t) {
      const auto* tid = t.manifest.find("id");
      return tid && tid->is_string() && tid->as_string() == *id;
    });
    if (listed) {
      warnings.push_back("template " + *id + ": listed twice, the first kept");
      continue;
    }
    s.templates.push_back({std::move(m), std::move(info)});
  }
  if (const auto* d = r.body.find("disabled"); r.body.is_object() && d && d->is_array())
    for (const auto& e : d->as_array())
      if (e.is_string() && std::find(s.disabled.begin(), s.disabled.end(), e.as_string()) == s.disabled.end())
        s.disabled.push_back(e.as_string());
  for (const auto& w : warnings) logs::warn("template_remote", w);
  store(std::move(s));
  return {Applied::Stored, ""};
}

// Returns a copy taken under the lock, so the caller can use it while a refresh replaces the
// original.
std::optional<Snapshot> builder_list() {
  auto& c = cache();
  std::lock_guard g(c.lock);
  load_locked(c);
  return c.snapshot;
}

std::optional<std::string> builder_error() {
  auto& c = cache();
  std::lock_guard g(c.lock);
  return c.error;
}

// Blocks for up to four seconds. nullopt means no failure to report, which includes a refresh that
// was skipped; force bypasses the wait but not a fetch already running.
std::optional<std::string> refresh(bool force) {
  auto& c = cache();
  {
    std::lock_guard g(c.lock);
    load_locked(c);
    if (c.fetching) return std::nullopt;
    if (!force && c.attempted) {
      // With a failure 30 seconds ago a new fetch starts; with a success 30 seconds ago it does
      // not.
      auto wait = c.succeeded ? std::chrono::seconds(90) : std::chrono::seconds(20);
      if (Clock::now() - *c.attempted < wait) return std::nullopt;
    }
    // Set under the same lock as the check above, so two callers cannot both start a fetch.
    c.fetching = true;
  }
  // Shared with the thread, which may outlive this call when the wait below times out.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  runtime_threads::start_thread("rez-template-list", [done] {
    ListResponse r;
    auto got = builder::request("GET", "/api/templates", std::nullopt);
    if (!got) r.transport_error = got.error().message;
    else {
      r.status = got->status;
      r.body = std::move(got->body);
    }
    auto out = apply_list_response(r);
    {
      std::lock_guard g(cache().lock);
      // Cleared before the promise is fulfilled, so a caller woken by it can start another refresh
      // at once.
      cache().fetching = false;
    }
    done->set_value(out.kind == Applied::Failed ? std::optional<std::string>(out.error) : std::nullopt);
  });
  // Timing out does not stop the thread: fetching stays set until it ends, and its answer is still
  // applied to the cache.
  if (answer.wait_for(std::chrono::seconds(4)) != std::future_status::ready) {
    std::string late = "the builder did not answer in time";
    std::lock_guard g(c.lock);
    c.error = late;
    return late;
  }
  return answer.get();
}

// Leaves the file and the fetching flag as they are; the next read loads the file again.
void reset_for_tests() {
  auto& c = cache();
  std::lock_guard g(c.lock);
  c.snapshot.reset();
  c.error.reset();
  c.attempted.reset();
  c.succeeded = false;
  c.loaded = false;
}

}  // namespace rez::templates::remote

REZ_JSON_RECORD(rez::templates::remote::RemoteInfo);
REZ_JSON_RECORD(rez::templates::remote::RemoteTemplate);
REZ_JSON_RECORD(rez::templates::remote::Snapshot);
