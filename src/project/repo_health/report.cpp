/*
 * Builds a project's health report from git, the package probes and three record collections, and
 * keeps finished reports in memory. `cached` looks a report up by project and default app; on a
 * miss or a refresh it runs `report`. That settles the repository folder first, since git and the
 * probes depend on it, and then reads the collections whether or not a folder was found. Failing
 * steps add their sentences to one `skipped` list, whose order is therefore the order of the
 * steps. The kept reports are the state shared between calls and are guarded by `kept_mutex`.
 */
#include "project/repo_health/report.hpp"

#include <map>
#include <mutex>

#include "base/clock/clock.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/collections/list.hpp"
#include "project/repo_health/probes.hpp"
#include "repo/git/runner.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/resolve/targets.hpp"

namespace rez::health {
namespace {

constexpr std::int64_t kKeptMs = 600'000;

// `id` becomes part of the cache key, `label` the report's `app`, and `folder` is where the probes
// look first.
struct DefaultApp {
  std::string id, label;
  fs::path folder;
};

std::optional<DefaultApp> default_app(const project::Meta& meta) {
  auto t = resolve::target_working_dir_checked(meta, resolve::WorktreeChoice::none());
  if (!t || !t->current) return std::nullopt;
  const resolve::ResolvedApp* app = t->find(*t->current);
  // An implicit app counts as no app, whichever of the two marks it carries. An unset `kind`
  // simply compares unequal.
  if (!app || app->from == "implicit" || app->app.kind == std::optional<std::string>("implicit")) return std::nullopt;
  std::string label(text::trim(app->app.label));
  if (label.empty()) {
    const std::string& folder = app->app.folder;
    // Takes the last part of the path: "apps/web" gives "web". Without a slash `find_last_of`
    // returns npos, and npos + 1 wraps to 0, so the whole name is kept.
    label = folder == "." ? "The repository's root" : folder.substr(folder.find_last_of('/') + 1);
  }
  return DefaultApp{app->app.id, label, app->dir};
}

// The other configured folder when the repository path does not resolve.
std::optional<fs::path> fallback_dir(const project::Meta& meta) {
  // The working folder goes before the repository. A relative repository path is not taken, as it
  // would be read against the current folder of this process.
  if (meta.working_dir && !text::trim(*meta.working_dir).empty()) return fs::path(*meta.working_dir);
  if (meta.repo && fs::path(*meta.repo).is_absolute()) return fs::path(*meta.repo);
  return std::nullopt;
}

// The pointer leads into `record` and is good only as long as that lives. Null covers a missing
// `fields`, a missing key and a value that is not text.
const std::string* field_text(const json::Value& record, std::string_view key) {
  const json::Value* fields = record.find("fields");
  const json::Value* v = fields ? fields->find(key) : nullptr;
  return v ? v->get_string() : nullptr;
}

const std::string* member_text(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  return v ? v->get_string() : nullptr;
}

// The collection's records, or its sentence in `skipped`.
std::optional<json::Array> records_of(const fs::path& root, std::string_view id, const std::string& name,
                                      std::vector<std::string>& skipped) {
  auto listed = collections::list(root, id, name);
  if (listed) return std::move(*listed);
  // The kind alone does not say what was missing, so the start of the text is checked too; another
  // NotFound keeps its own sentence.
  if (listed.error().kind == api::RecordError::Kind::NotFound && listed.error().text.starts_with("no collection"))
    skipped.push_back(name + ": collection not declared on this project");
  else
    skipped.push_back(name + ": " + listed.error().text);
  return std::nullopt;
}

// Compares the paths as written, without touching the disk: "/r/./app" equals "/r/app", but a
// symbolic link to the same folder counts as different.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal().relative_path() == b.lexically_normal().relative_path() &&
         a.root_path() == b.root_path();
}

bool has_file(const fs::path& folder, const char* name) {
  // With the error code a folder that cannot be read gives false instead of an exception, which
  // `report` does not catch.
  std::error_code ec;
  return fs::is_regular_file(folder / name, ec);
}

using U = unsigned long long;

struct Kept {
  std::int64_t at_ms = 0;
  json::Value report;
};
std::mutex kept_mutex;
// Hold `kept_mutex` for as long as the map or an iterator into it is in use.
std::map<std::string, Kept>& kept() {
  static std::map<std::string, Kept> m;
  return m;
}

}  // namespace

GitDrift parse_status_v2(std::string_view out) {
  GitDrift d;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t nl = out.find('\n', at);
    // A last line without a newline still counts: `at` then becomes size + 1 and the loop ends.
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(at, nl - at);
    at = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("# branch.head ")) {
      d.branch = std::string(line.substr(14));
    } else if (line.starts_with("# branch.ab ")) {
      // "+A -B"
      const auto rest = line.substr(12);
      const auto space = rest.find(' ');
      // Skips everything but digits, so the signs drop out: "+2 -5" gives 2 ahead and 5 behind,
      // both as plain counts.
      auto num = [](std::string_view s) {
        std::uint32_t n = 0;
        for (char c : s)
          if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::uint32_t>(c - '0');
        return n;
      };
      d.ahead = num(rest.substr(0, space));
      if (space != std::string_view::npos) d.behind = num(rest.substr(space + 1));
    } else if (!line.empty() && line.front() != '#') {
      d.dirty = true;  // 1, 2, u or ? entries
    }
  }
  return d;
}

Result<GitDrift> git_drift(const fs::path& repo) {
  auto r = git::run_in(repo, {"--no-optional-locks", "status", "--porcelain=v2", "--branch"});
  if (!r) return fail(r.error().message);
  // Git that ran and exited non-zero is not an error of `run_in`, so the status is checked apart
  // and git's own error text becomes the sentence.
  if (!r->success) return fail(std::string(text::trim(r->err)));
  return parse_status_v2(r->out);
}

// `createdAt` is compared as text, which follows time only while the stamps share one format with
// the largest unit first. `best` points into `records`, and the winner is copied on return.
std::optional<json::Value> latest_release(const json::Array& records) {
  const json::Value* best = nullptr;
  for (const json::Value& r : records) {
    const std::string* status = field_text(r, "status");
    if (!status || (*status != "cut" && *status != "verified")) continue;
    const std::string* at = member_text(r, "createdAt");
    const std::string* best_at = best ? member_text(*best, "createdAt") : nullptr;
    // No text sorts lowest; of equals the later wins.
    if (!best || (at && (!best_at || *at >= *best_at)) || (!at && !best_at)) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::uint64_t open_in(const json::Array& records) {
  std::uint64_t n = 0;
  for (const json::Value& r : records)
    if (const std::string* s = field_text(r, "status"); s && *s == "open") ++n;
  return n;
}

json::Value report(const fs::path& projects_root, const project::Project& p) {
  const project::Meta& meta = p.meta;
  std::vector<std::string> skipped;
  const auto app = default_app(meta);
  std::optional<fs::path> root;  // the repository root
  std::optional<fs::path> probe;
  if (auto repo = resolve::project_repo_path(meta.repo, meta.working_dir, meta.id)) {
    root = fs::path(*repo);
    probe = root;
  } else {
    skipped.push_back("repository: " + repo.error().message);
    probe = fallback_dir(meta);
  }
  json::Value npm = nullptr, cargo = nullptr, git = nullptr, dir = nullptr;
  bool app_used = false;
  if (probe) {
    // Git is asked only about a resolved repository; a fallback folder gets the package probes but
    // no drift.
    if (root) {
      if (auto d = git_drift(*root))
        git = json::Object{{"branch", d->branch},
                           {"ahead", json::Value(static_cast<U>(d->ahead))},
                           {"behind", json::Value(static_cast<U>(d->behind))},
                           {"dirty", d->dirty}};
      else
        skipped.push_back("git: " + d.error().message);
    }
    const fs::path a = app ? app->folder : *probe;
    std::optional<NpmHealth> js;
    // The app's folder is taken for JavaScript only when it differs from the root and has a
    // package.json. `app_used` records that choice for `dir` and `app` below. The cargo probe gets
    // both folders either way and chooses for itself.
    if (!same_path(a, *probe) && has_file(a, "package.json")) {
      js = npm_probe(a, *probe, skipped);
      app_used = true;
    } else {
      js = npm_probe(*probe, *probe, skipped);
    }
    if (js) npm = js->to_json();
    if (auto rust = cargo_probe(a, *probe, skipped)) cargo = rust->to_json();
    // A path may hold any bytes, while JSON text must be valid UTF-8.
    dir = text::lossy_utf8((app_used ? a : *probe).string());
  }
  json::Value releases = json::Object{{"last", nullptr}, {"at", nullptr}};
  if (auto recs = records_of(projects_root, meta.id, "releases", skipped))
    if (auto last = latest_release(*recs)) {
      const std::string* version = field_text(*last, "version");
      const std::string* title = member_text(*last, "title");
      const std::string* at = member_text(*last, "createdAt");
      releases = json::Object{{"last", version ? json::Value(*version) : title ? json::Value(*title) : json::Value(nullptr)},
                              {"at", at ? json::Value(*at) : json::Value(nullptr)}};
    }
  // A collection that cannot be listed counts as 0; its sentence in `skipped` tells that apart
  // from a real 0.
  auto count = [&](const char* name) {
    auto recs = records_of(projects_root, meta.id, name, skipped);
    return json::Value(json::Object{{"open", json::Value(static_cast<U>(recs ? open_in(*recs) : 0))}});
  };
  json::Value bugs = count("bugs");
  json::Value debt = count("debt");
  json::Object out{{"checkedAt", time::now_rfc3339()}, {"dir", std::move(dir)}};
  // `app` is set here: without it `a` equals `*probe`, and `app_used` stays false.
  if (app_used) out.push_back("app", app->label);
  json::Array skipped_json;
  for (auto& s : skipped) skipped_json.emplace_back(std::move(s));
  out.push_back("npm", std::move(npm));
  out.push_back("cargo", std::move(cargo));
  out.push_back("git", std::move(git));
  out.push_back("releases", std::move(releases));
  out.push_back("bugs", std::move(bugs));
  out.push_back("debt", std::move(debt));
  out.push_back("skipped", json::Value(std::move(skipped_json)));
  return out;
}

json::Value cached(const fs::path& projects_root, const project::Project& p, bool refresh) {
  const auto app = default_app(p.meta);
  // The app is part of the key ("p1#web", or "p1#" without one), so changing the default app does
  // not bring back the old app's report.
  const std::string key = p.meta.id + "#" + (app ? app->id : "");
  if (!refresh) {
    // The lock covers only the lookup and the copy. `report` runs without it, since its probes may
    // take up to a minute each and would hold up requests for other projects.
    std::lock_guard lk(kept_mutex);
    if (auto it = kept().find(key); it != kept().end() && clock::monotonic_ms() - it->second.at_ms < kKeptMs)
      return it->second.report;
  }
  json::Value r = report(projects_root, p);
  std::lock_guard lk(kept_mutex);
  // The time is taken after the probes have finished, so a slow report does not lose part of its
  // ten minutes. A refresh is stored here as well.
  kept()[key] = Kept{clock::monotonic_ms(), r};
  return r;
}

}  // namespace rez::health
