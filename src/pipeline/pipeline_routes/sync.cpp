/*
 * Reads Git-server runs and releases back into a project's release records. sync_project collects
 * release tags from the run list and passes each, with its CI and release run, to sync_release,
 * which gathers fields, compares them with the stored record and writes only on a difference.
 * Session ids and errors travel back in the SyncReport, which sync_all uses to install builds and
 * pass errors on. Two process-wide locks guard shared state: one the memo of verified tags already
 * read, the other the making of records.
 */
#include "pipeline/pipeline_routes/sync.hpp"

#include <map>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "repo/forgejo/manifest.hpp"
#include "pipeline/pipeline_routes/releases.hpp"
#include "pipeline/pipeline_routes/sessions.hpp"
#include "pipeline/spec/spec.hpp"
#include "pipeline/test_sessions/open_run.hpp"
#include "pipeline/test_sessions/steps.hpp"
#include "project/collections/load.hpp"
#include "project/collections/writes.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::pipeline_routes {

namespace fs = std::filesystem;
using forgejo::GitRelease;
using forgejo::GitRun;

// The reason key is left out when there is none; the other members are declared without that
// option. The descriptor is a function-local static, so it is built once, on first use.
const json::Record<SyncReport>& SyncReport::json_record() {
  using json::field;
  static const auto r = json::record<SyncReport>(
      "SyncReport", field("configured", &SyncReport::configured), field("reason", &SyncReport::reason).skip_if_empty(),
      field("runs", &SyncReport::runs), field("releases", &SyncReport::releases), field("opened", &SyncReport::opened),
      field("decided", &SyncReport::decided), field("errors", &SyncReport::errors));
  return r;
}

json::Value sync_json(const SyncReport& r) { return json::to_value(r); }

json::Array run_rows(const std::vector<forgejo::GitRun>& runs) {
  json::Array out;
  out.reserve(runs.size());
  for (const forgejo::GitRun& r : runs) out.push_back(json::to_value(r));
  return out;
}

// With app "shop", "refs/tags/shop-v10.0.12" loses its first 10 characters, then the prefix
// "shop-v", and "10.0.12" is checked and returned. An empty app is refused, as its prefix would be
// just "-v".
std::optional<std::string> release_version_of_ref(std::string_view app, std::string_view ref) {
  if (ref.starts_with("refs/tags/")) ref.remove_prefix(10);
  const std::string prefix = std::string(app) + "-v";
  if (app.empty() || !ref.starts_with(prefix)) return std::nullopt;
  const std::string_view v = ref.substr(prefix.size());
  // Exactly three dot-separated numbers.
  int parts = 0;
  // Digits seen since the last dot; zero at a dot or at the end means an empty number, as in
  // "1..3" or "1.2.".
  std::size_t digits = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      if (digits == 0) return std::nullopt;
      ++parts;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || parts != 2) return std::nullopt;
  return std::string(v);
}

namespace {

constexpr std::size_t kRunReportBytes = 262144;

// The order is the meaning: a stage's index is its rank, and the loop in rank_of counts to 6, so a
// stage added here needs that bound raised too.
const char* const kStages[] = {"checks", "build", "tests", "manual-test", "release", "publish"};
// Gives 0 for "checks" up to 5 for "publish", and -1 for a missing, non-string or unknown stage,
// so -1 sorts below every real one.
int rank_of(const json::Value* stage) {
  if (!stage || !stage->is_string()) return -1;
  for (int i = 0; i < 6; ++i)
    if (stage->as_string() == kStages[i]) return i;
  return -1;
}

// What a tag's runs were when its verified record was last left alone.
std::mutex& memo_lock() {
  static std::mutex m;
  return m;
}
// Keyed by root, project and tag, and held in memory only: after a restart each verified tag is
// read from the server once more. Hold memo_lock while touching it.
std::map<std::string, std::string>& memo() {
  static std::map<std::string, std::string> m;
  return m;
}
// Built from id and status alone: a successful CI run 7 with no release run gives "7:success/-". A
// new run or a changed status gives another text, which makes the tag be read again.
std::string fingerprint(const std::optional<GitRun>& ci, const std::optional<GitRun>& rel) {
  const auto one = [](const std::optional<GitRun>& r) {
    return r ? std::to_string(r->id) + ":" + r->status : std::string("-");
  };
  return one(ci) + "/" + one(rel);
}

// One lock for all projects, apart from memo_lock; sync_release does not hold both at once.
std::mutex& record_lock() {
  static std::mutex m;
  return m;
}

// A null record gives null, so a version that has no record yet goes through the same code as one
// that has.
const json::Value* field_of(const json::Value* record, std::string_view key) {
  if (!record) return nullptr;
  const json::Value* fields = record->find("fields");
  return fields ? fields->find(key) : nullptr;
}

std::string text_or(const json::Value* v, std::string fallback) {
  return v && v->is_string() ? v->as_string() : fallback;
}

json::Value run_report(const GitRun& run, const json::Value& summary) {
  return json::Object{{"kind", "run"},          {"name", forgejo::run_name(run)}, {"status", run.status},
                      {"url", run.url},         {"summary", summary},               {"at", run.created}};
}

// The pointer goes into the release's own asset list, so the release must outlive it; null when no
// asset has that name.
const forgejo::ReleaseAsset* asset_named(const GitRelease& r, std::string_view name) {
  for (const auto& a : r.assets)
    if (a.name == name) return &a;
  return nullptr;
}

// The artifact rows of a manifest, each `local` location kept from the
// record's earlier row of the same name and digest.
json::Array artifact_rows(const forgejo::Manifest& m, const GitRelease& release, const std::string& base,
                          const json::Value* previous, const std::string& now) {
  json::Array rows;
  for (const forgejo::ManifestFile& f : m.artifacts) {
    // Both name and digest must match: a rebuilt file under the same name counts as new and
    // inherits no locations from the old row.
    const json::Value* before = nullptr;
    if (previous && previous->is_array())
      for (const json::Value& row : previous->as_array())
        if (text_or(row.find("name"), "") == f.name && text_or(row.find("sha256"), "") == f.sha256) before = &row;
    json::Array hosted;
    // A file the manifest lists but the release lacks still gets a row, just without a local
    // location.
    if (const auto* asset = asset_named(release, f.name)) {
      const std::string url = base + asset->path;
      // The stored time is kept while the url is the same. A fresh time on each pass would make
      // the artifacts differ from the record, which would then be rewritten every time.
      std::string at = now;
      if (before)
        if (const json::Value* old = before->find("hostedAt"); old && old->is_array())
          for (const json::Value& loc : old->as_array())
            if (text_or(loc.find("channel"), "") == "local" && text_or(loc.find("url"), "") == url)
              at = text_or(loc.find("at"), now);
      hosted.push_back(json::Object{{"channel", "local"}, {"url", url}, {"at", at}});
    }
    // Locations on other channels do not come from this release, so they are carried over
    // unchanged, after the local one.
    if (before)
      if (const json::Value* old = before->find("hostedAt"); old && old->is_array())
        for (const json::Value& loc : old->as_array())
          if (text_or(loc.find("channel"), "") != "local") hosted.push_back(loc);
    json::Object row{{"name", f.name}, {"kind", f.kind}};
    if (f.arch) row.push_back("arch", *f.arch);
    row.push_back("size", f.size);
    row.push_back("sha256", f.sha256);
    row.push_back("hostedAt", std::move(hosted));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Compares position by position, on name and digest only, so the same files in another order count
// as different, while a changed size or location does not. Anything but an array counts as empty.
bool same_rows(const json::Value* a, const json::Value* b) {
  const json::Array empty;
  const json::Array& x = a && a->is_array() ? a->as_array() : empty;
  const json::Array& y = b && b->is_array() ? b->as_array() : empty;
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (text_or(x[i].find("name"), "") != text_or(y[i].find("name"), "") ||
        text_or(x[i].find("sha256"), "") != text_or(y[i].find("sha256"), ""))
      return false;
  return true;
}

// The reverse of artifact_rows for what verification needs: name, digest and size. A missing name
// or digest becomes an empty string rather than dropping the row.
std::vector<forgejo::ManifestFile> files_of(const json::Value& rows) {
  std::vector<forgejo::ManifestFile> out;
  if (rows.is_array())
    for (const json::Value& row : rows.as_array()) {
      forgejo::ManifestFile f;
      f.name = text_or(row.find("name"), "");
      f.sha256 = text_or(row.find("sha256"), "");
      if (const json::Value* size = row.find("size")) (void)size->get_u64(f.size);
      out.push_back(std::move(f));
    }
  return out;
}

// For app "shop", tag is "shop-v1.2.3" and version is "1.2.3"; the tag asks the server, the
// version finds the record.
struct Tag {
  std::string tag, version;
};

// One release tag read back into the record of its version: the sessions
// it opened, or why it could not be read.
Result<std::vector<std::string>> sync_release(const fs::path& root, std::string_view project_id, const fs::path& repo,
                                              const pipeline::PipelineSpec& spec, const forgejo::Link& link,
                                              const Tag& t, const std::optional<GitRun>& ci,
                                              const std::optional<GitRun>& rel) {
  auto loaded = collections::load_records(root, project_id, "releases");
  if (!loaded) return fail(loaded.error());
  // Points into loaded, as do the values field_of takes from it, so loaded has to stay alive and
  // unchanged for the rest of the function.
  const json::Value* existing = nullptr;
  for (const json::Value& r : loaded->doc.records)
    if (record_version(r) == t.version) {
      existing = &r;
      break;
    }
  const std::string print = fingerprint(ci, rel);
  const std::string key = root.string() + "|" + std::string(project_id) + "|" + t.tag;
  const bool was_verified = text_or(field_of(existing, "status"), "") == "verified";
  // Only a verified record can be skipped, and only while its runs are as last remembered. This
  // comes before the first network call, so a settled release costs no request to the server.
  if (was_verified) {
    std::lock_guard lock(memo_lock());
    if (auto it = memo().find(key); it != memo().end() && it->second == print) return std::vector<std::string>{};
  }
  auto got = forgejo::release_by_tag(link, t.tag);
  if (!got) return std::unexpected(got.error());
  const std::optional<GitRelease>& release = *got;
  const json::Value* old_rows = field_of(existing, "artifacts");
  const json::Value rows_before = old_rows ? *old_rows : json::Value();
  const std::string now = time::now_rfc3339();

  // Manifest trouble is collected rather than returned at once, so that the runs, stage and status
  // still reach the record; the first problem becomes the error after the write.
  std::vector<std::string> problems;
  std::optional<forgejo::Manifest> manifest;
  std::optional<json::Value> report;
  if (release) {
    if (const auto* asset = asset_named(*release, "manifest.json")) {
      auto bytes = forgejo::download(link.server, asset->path, forgejo::kMaxManifestBytes);
      if (!bytes) {
        problems.push_back(bytes.error().message);
      } else if (auto parsed = forgejo::parse_manifest(*bytes); !parsed) {
        problems.push_back(parsed.error().message);
      } else if (auto same = forgejo::check_manifest_identity(*parsed, spec.app, t.version, t.tag); !same) {
        problems.push_back(same.error().message);
      } else {
        manifest = std::move(*parsed);
      }
    }
    // The run report is optional: if it can't be downloaded or parsed, report stays empty and no
    // problem is noted.
    if (const auto* asset = asset_named(*release, "run-report.json"))
      if (auto bytes = forgejo::download(link.server, asset->path, kRunReportBytes))
        if (auto parsed = json::parse(*bytes)) report = std::move(*parsed);
  }

  // Holds just the fields this pass has a value for. Each one pushed takes part in the comparison
  // with the stored record further down.
  json::Object fields{{"app", spec.app}, {"tag", t.tag}};
  // The commit comes from the CI run when there is one, the url from the release run; each falls
  // back to the other run.
  if (ci || rel) {
    fields.push_back("commit", ci ? ci->sha : rel->sha);
    fields.push_back("run", rel ? rel->url : ci->url);
  }
  if (release) {
    fields.push_back("url", release->url);
    // Notes already on the record win; the release text only fills them in when they are empty.
    const json::Value* notes = field_of(existing, "notes");
    const bool has_notes = notes && notes->is_string() && !notes->as_string().empty();
    if (!text::trim(release->body).empty() && !has_notes) fields.push_back("notes", release->body);
  }
  // Without a usable manifest the recorded rows stand, so a published release can still be checked
  // against files read on an earlier pass.
  json::Value rows = rows_before;
  if (release && manifest) {
    rows = artifact_rows(*manifest, *release, link.server.base, old_rows, now);
    fields.push_back("artifacts", rows);
  }

  json::Array reports;
  if (const json::Value* old = field_of(existing, "reports"); old && old->is_array()) reports = old->as_array();
  // Each run replaces the report of its own name and goes to the end, CI before release. With
  // unchanged runs, reports X, CI, release come out in the same order, so the list compares equal.
  // Reports of other kinds or names stay.
  for (const std::optional<GitRun>* run : {&ci, &rel}) {
    if (!*run) continue;
    const std::string name = forgejo::run_name(**run);
    std::erase_if(reports, [&](const json::Value& e) {
      return text_or(e.find("kind"), "") == "run" && text_or(e.find("name"), "") == name;
    });
    // Stays null unless this is the CI run and its report has a jobs object; then it reads like
    // "build success, tests failure", with "?" for a job whose value is not text.
    json::Value summary;
    if ((*run)->workflow == "rez-ci.yml" && report)
      if (const json::Value* jobs = report->find("jobs"); jobs && jobs->is_object()) {
        std::string s;
        for (const auto& [job, value] : jobs->as_object()) {
          if (!s.empty()) s += ", ";
          s += job + " " + (value.is_string() ? value.as_string() : std::string("?"));
        }
        summary = s;
      }
    reports.push_back(run_report(**run, summary));
  }
  fields.push_back("reports", std::move(reports));

  // The stage only moves forward.
  int best = -1;
  const char* chosen = nullptr;
  // Keeps the highest rank offered so far, whatever the order of the calls.
  const auto consider = [&](const char* stage) {
    const json::Value v(stage);
    if (const int r = rank_of(&v); r >= best) best = r, chosen = stage;
  };
  if (report)
    if (const json::Value* s = report->find("stage"); rank_of(s) >= 0) consider(kStages[rank_of(s)]);
  // A draft whose CI run succeeded offers "manual-test" (3) if that stage is enabled, otherwise
  // "build" (1); a published release offers "release" (4). With 3 chosen and "release" stored, 3 >
  // 4 fails and the stage is not touched.
  if (release) {
    if (release->draft)
      consider(ci && ci->status == "success" && spec.stages.manual_test.enabled ? "manual-test" : "build");
    else
      consider("release");
  }
  const int stored = rank_of(field_of(existing, "stage"));
  if (chosen && (stored < 0 || best > stored)) fields.push_back("stage", chosen);

  // A version without a record starts as "cut".
  const std::string status = text_or(field_of(existing, "status"), "cut");
  const std::string smoke = text_or(field_of(existing, "smoke"), "");
  const auto set_status = [&](std::string s, std::string sentence) {
    fields.push_back("status", std::move(s));
    fields.push_back("smoke", std::move(sentence));
  };
  // With nothing published there is nothing to verify, so the status follows the runs: the first
  // failed or cancelled one, CI before release, marks the record failed. A verified record keeps
  // its status.
  if (!release || release->draft) {
    if (status != "verified") {
      bool failed_run = false;
      for (const std::optional<GitRun>* run : {&ci, &rel})
        if (*run && ((*run)->status == "cancelled" || (*run)->status == "failure")) {
          set_status("failed", forgejo::run_name(**run) + " " + (*run)->status);
          failed_run = true;
          break;
        }
      // Goes back to "cut" once no run is failed any more, but only if the stored sentence speaks
      // of a failure or cancellation. Those words come from the run status written to smoke above,
      // so the two places must change together.
      if (!failed_run && status == "failed" &&
          (smoke.find(" failure") != std::string::npos || smoke.find(" cancelled") != std::string::npos))
        set_status("cut", "");
    }
  } else if (status == "failed" && smoke.find("does not match its manifest") != std::string::npos &&
             same_rows(&rows, &rows_before)) {
    // Left as it is until the files change.
  } else if (status != "verified") {
    // With no rows at all there is nothing to compare the release with, and the check fails with
    // the first manifest problem as its explanation.
    Result<std::string> checked =
        rows.is_array() && !rows.as_array().empty()
            ? forgejo::verify_release(link.server, root, project_id, *release, files_of(rows))
            : Result<std::string>(fail(std::string("there is no usable manifest.json to check it against") +
                                       (problems.empty() ? std::string() : " (" + problems.front() + ")")));
    if (checked) {
      set_status("verified", *checked);
      // The local channel is written anew and entries for other channels are kept behind it.
      json::Array channels{json::Object{{"channel", "local"}, {"status", "published"}, {"url", release->url}, {"at", now}}};
      if (const json::Value* old = field_of(existing, "channels"); old && old->is_array())
        for (const json::Value& c : old->as_array())
          if (text_or(c.find("channel"), "") != "local") channels.push_back(c);
      fields.push_back("channels", std::move(channels));
    } else {
      // The branch that leaves a failed release alone searches smoke for "does not match its
      // manifest". Reword this sentence and that branch no longer recognises the failure, so the
      // release would be checked again on every pass.
      set_status("failed", "the published release does not match its manifest: " + checked.error().message);
    }
  }

  // Only the gathered fields are compared, so others on the record cause no write. A version with
  // no record always counts as changed.
  bool unchanged = existing != nullptr;
  if (existing)
    for (const auto& [k, v] : fields) {
      const json::Value* had = field_of(existing, k);
      if (!had || !(*had == v)) {
        unchanged = false;
        break;
      }
    }
  bool written = false;
  if (!unchanged) {
    // Added after the comparison, since the existing record was found by this very version.
    fields.push_back("version", t.version);
    const json::Object request{{"fields", std::move(fields)}};
    // The route and the loop may read the same tag back at once: the record
    // of the version is looked up again and made under one lock, so it is
    // never made twice. No network call is made while it is held.
    std::lock_guard write(record_lock());
    // The earlier lookup may be out of date by now: another caller can have made the record during
    // the network calls, and then this one patches it instead of creating a second.
    std::optional<std::string> id;
    if (auto again = collections::load_records(root, project_id, "releases"))
      for (const json::Value& r : again->doc.records)
        if (record_version(r) == t.version) {
          if (const json::Value* rid = r.find("id"); rid && rid->is_string()) id = rid->as_string();
          break;
        }
    if (id) {
      auto patched = collections::patch(root, project_id, "releases", *id, request);
      if (!patched) return fail(patched.error().text);
    } else {
      json::Object create = request;
      create.push_back("title", t.version);
      auto made = collections::create(root, project_id, "releases", create);
      if (!made) return fail(made.error().text);
    }
    written = true;
  }
  // Returned after the write, so what could be read is kept, but before the memo is set and a
  // session opened: the next pass reads the tag again.
  if (!problems.empty()) return fail(problems.front());
  if (was_verified || written) {
    std::lock_guard lock(memo_lock());
    memo()[key] = print;
  }
  std::vector<std::string> opened;
  // No release run, or one that failed or was cancelled. A release run in any other state opens no
  // session.
  const bool release_stopped = !rel || rel->status == "failure" || rel->status == "cancelled";
  // A session needs a successful CI run, a usable manifest and a release that is still a draft,
  // with the manual test enabled; once published, the release gets none here.
  if (spec.stages.manual_test.enabled && ci && ci->status == "success" && manifest && release && release->draft &&
      release_stopped) {
    test_sessions::ReleaseRun run;
    run.version = t.version;
    run.tag = t.tag;
    run.sha = ci->sha;
    run.run_url = ci->url;
    run.run_id = ci->id;
    // The first artifact of kind "apk", in manifest order, becomes the session's build; later ones
    // are passed over.
    for (const forgejo::ManifestFile& f : manifest->artifacts)
      if (f.kind == "apk") {
        test_sessions::ArtifactRow row;
        row.name = f.name;
        row.kind = f.kind;
        row.arch = f.arch;
        row.size = f.size;
        row.sha256 = f.sha256;
        run.build = std::move(row);
        break;
      }
    auto made = test_sessions::open_for_run(root, project_id, repo, spec, run);
    if (!made) return std::unexpected(made.error());
    // Only a session opened by this call is reported, because sync_all installs the build of each
    // id it gets.
    if (made->opened) opened.push_back(made->session.id);
  }
  return opened;
}

}  // namespace

// Up to the Git link, a failure goes to reason and leaves configured false; after that, failures
// go to errors. The caller can so tell a project that is not set up from one whose sync went
// wrong.
SyncReport sync_project(const fs::path& root, std::string_view project_id) {
  SyncReport out;
  auto p = project_reads::get(root, project_id);
  if (!p) {
    out.reason = p.error().message;
    return out;
  }
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id);
  if (!repo) {
    out.reason = repo.error().message;
    return out;
  }
  auto doc = pipeline_spec::load(*repo);
  if (!doc) {
    out.reason = doc.error().message;
    return out;
  }
  if (!*doc) {
    out.reason = "this project has no .rez/pipeline.yaml yet";
    return out;
  }
  const pipeline::PipelineSpec& spec = **doc;
  auto link = forgejo::preset_remote_check(*repo);
  if (!link) {
    out.reason = link.error().message;
    return out;
  }
  out.configured = true;
  // Comes before the tags because sync_release loads and writes this collection.
  if (auto declared = ensure_releases_collection(root, project_id); !declared) {
    out.errors.push_back(declared.error().message);
    return out;
  }
  auto listed = forgejo::runs(*link, 40);
  if (!listed) {
    out.errors.push_back(listed.error().message);
    return out;
  }
  out.runs = std::move(*listed);
  std::vector<Tag> tags;
  // Walked from the back, so tags from the front of the run list end up last and survive the cut
  // to five. Seven tags v1.0.7 to v1.0.1 from front to back are collected as v1.0.1 to v1.0.7, and
  // the first two are erased.
  for (auto it = out.runs.rbegin(); it != out.runs.rend(); ++it) {
    if (it->workflow != "rez-ci.yml" && it->workflow != "rez-release.yml") continue;
    auto version = release_version_of_ref(spec.app, it->git_ref);
    if (!version) continue;
    const std::string tag = spec.app + "-v" + *version;
    if (std::none_of(tags.begin(), tags.end(), [&](const Tag& t) { return t.tag == tag; })) tags.push_back({tag, *version});
  }
  if (tags.size() > 5) tags.erase(tags.begin(), tags.end() - 5);
  for (const Tag& t : tags) {
    // The first match from the front of the list wins for each workflow; CI runs of pull requests
    // are not taken as the tag's build.
    std::optional<GitRun> ci, rel;
    for (const GitRun& r : out.runs) {
      if (!ci && r.workflow == "rez-ci.yml" && r.git_ref == t.tag && r.event != "pull_request") ci = r;
      if (!rel && r.workflow == "rez-release.yml" && r.git_ref == t.tag) rel = r;
    }
    // A tag that fails adds its error and the loop goes on, so one bad release does not hold up
    // the others or the Inbox answers after them.
    auto done = sync_release(root, project_id, *repo, spec, *link, t, ci, rel);
    if (!done) {
      out.errors.push_back(t.tag + ": " + done.error().message);
      continue;
    }
    out.releases.push_back(t.version);
    for (std::string& id : *done) out.opened.push_back(std::move(id));
  }
  if (auto decided = test_sessions::apply_inbox_answers(root, project_id)) out.decided = std::move(*decided);
  else out.errors.push_back(decided.error().message);
  return out;
}

// Does nothing, and notes nothing, when there is no server or the projects can't be listed.
// Projects are read one after another, and a project that is not configured stays silent, as only
// errors are passed on, not its reason.
void sync_all(const fs::path& root, void (*note)(std::string_view, std::string_view)) {
  auto server = forgejo::server();
  if (!server || !*server) return;
  auto projects = project_reads::list(root);
  if (!projects) return;
  for (const project::Meta& m : *projects) {
    const SyncReport r = sync_project(root, m.id);
    // The build of each session opened now goes on a device of its
    // target; the outcome is on the session, whatever it is.
    for (const std::string& sid : r.opened) (void)test_sessions::install_on_device(root, m.id, sid, std::nullopt);
    if (note)
      for (const std::string& e : r.errors) note(m.id, e);
  }
}

}  // namespace rez::pipeline_routes
