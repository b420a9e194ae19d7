/*
 * Sets the configured deploy targets beside what the outside sources report, one row per target.
 * deployments_view turns the project documents of a scope into ProjectDeployInfo values and hands
 * them to build_view together with the live sources. build_view pairs targets with their projects,
 * runs the CI lookups without repeats, then the per-target lookups, and finally assembles the
 * rows, matching results to targets by position. A lookup that reports an error becomes a note on
 * its row and on the view; a failed parallel run fails the whole view. The machine helpers turn a
 * runtime status object into the same version and live check types that the other sources give.
 */
#include "providers/deployments/view.hpp"

#include <algorithm>
#include <map>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/project_store/project.hpp"
#include "providers/deployments/parallel.hpp"
#include "providers/roror/roror.hpp"
#include "repo/git/queries.hpp"
#include "repo/github/full_name.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::deployments {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCloudflareNote =
    "Cloudflare is not configured, so running versions are unavailable — add CLOUDFLARE_API_TOKEN and "
    "CLOUDFLARE_ACCOUNT_ID in Settings → Secrets (and, if you chose another storage and deploy target, make "
    "Cloudflare the active one in Settings → Providers).";
constexpr std::string_view kGithubNote =
    "GitHub is not connected, so CI status is unavailable — add a GITHUB_TOKEN secret or run `gh auth login`.";

// Texts kept once each, in the order first met.
struct Notes {
  std::vector<std::string> texts;
  void add(std::string text) {
    // The linear search is what keeps the order of first appearance, which a set would lose.
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  }
  json::Value to_json() const {
    json::Array a;
    for (const auto& t : texts) a.emplace_back(t);
    return json::Value(std::move(a));
  }
};

// Both pointers reach into the infos given to build_view, so that vector must stay alive and
// unchanged while pairs are in use.
struct Pair {
  const ProjectDeployInfo* info;
  const project::DeployTarget* target;
};

// What the status thread of one pair found.
struct TargetStatus {
  SharedVersion version;                // null: not applicable
  std::optional<LiveCheck> live;        // none: the target has no address
  std::optional<MachineFound> machine;  // none: not a this-machine target
};

// The project must have a GitHub name, as it is dereferenced unchecked; both callers test it
// first. Collecting the keys and looking up the results both go through here, so their texts
// agree.
GithubKey github_key(const Pair& p) {
  return GithubKey{*p.info->github_full_name, p.info->deploy_branch, workflow_file(*p.target)};
}

const std::string* text_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v ? v->get_string() : nullptr;
}

// An absent member, one that is not an integer and one that get_u64 refuses all give none.
std::optional<std::uint64_t> unsigned_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  std::uint64_t n = 0;
  if (!v || !v->is_integer() || !v->get_u64(n)) return std::nullopt;
  return n;
}

// Absent parts are written as null, not left out, so a reader finds the same eight keys for any
// run.
json::Value ci_value(const CiRun& run) {
  json::Object o;
  o.members().reserve(8);
  o.push_back("run", json::Value(run.run));
  const auto put = [&](std::string_view key, const std::optional<std::string>& v) {
    o.push_back(std::string(key), v ? json::Value(*v) : json::Value());
  };
  put("name", run.name);
  put("status", run.status);
  put("conclusion", run.conclusion);
  put("url", run.url);
  put("at", run.at);
  put("branch", run.branch);
  put("sha", run.sha);
  return json::Value(std::move(o));
}

// id, deployed and source are present in every value, the latter two null when unknown; number,
// message and commit are left out when absent.
json::Value version_value(const RunningVersion& v) {
  json::Object o;
  o.members().reserve(6);
  o.push_back("id", v.id);
  o.push_back("deployed", v.deployed ? json::Value(*v.deployed) : json::Value());
  o.push_back("source", v.source ? json::Value(*v.source) : json::Value());
  if (v.number) o.push_back("number", json::Value(*v.number));
  if (v.message) o.push_back("message", *v.message);
  if (v.commit) o.push_back("commit", *v.commit);
  return json::Value(std::move(o));
}

}  // namespace

json::Value LiveCheck::to_json() const {
  json::Object o;
  // A null status tells the reader that no status was obtained; the error, when there is one, says
  // why.
  o.push_back("status", status ? json::Value(static_cast<std::uint64_t>(*status)) : json::Value());
  o.push_back("ms", json::Value(ms));
  o.push_back("checkedAt", checked_at);
  if (error) o.push_back("error", *error);
  return json::Value(std::move(o));
}

// build_view files the GitHub results under this text. For example "o/r" without a branch and with
// workflow "ci.yml" gives "o/r||ci.yml".
std::string GithubKey::text() const { return full_name + "|" + branch.value_or("") + "|" + workflow.value_or(""); }

// Without a non-empty version text there is no version at all, even when the status has other
// members. The row then shows a null version beside the machine summary.
std::optional<RunningVersion> machine_version(const json::Value& status) {
  const std::string* version = text_member(status, "version");
  if (!version || version->empty()) return std::nullopt;
  RunningVersion v;
  v.id = *version;
  if (const std::string* at = text_member(status, "updatedAt")) v.deployed = *at;
  v.source = "roror";
  // An empty or "unknown" roror value adds no message.
  if (const std::string* r = text_member(status, "roror"); r && !r->empty() && *r != "unknown") v.message = "roror " + *r;
  if (const std::string* c = text_member(status, "commit"); c && !c->empty()) v.commit = text::ascii_lower(*c);
  return v;
}

// None means that the status has no probe member; a probe without usable parts still gives a
// check, with 0 ms.
std::optional<LiveCheck> machine_live(const json::Value& status, const std::string& now) {
  const json::Value* probe = status.is_object() ? status.find("probe") : nullptr;
  if (!probe) return std::nullopt;
  LiveCheck c;
  c.checked_at = now;
  // The bound guards the narrowing cast: 200 is kept, while 70000 would wrap and is treated as no
  // status. The probe's own error is tried next, then the app's verdict unless that is "ok". If
  // none of them applies, status and error both stay empty.
  if (auto s = unsigned_member(*probe, "status"); s && *s <= 65535) {
    c.status = static_cast<std::uint16_t>(*s);
  } else if (const std::string* e = text_member(*probe, "error")) {
    c.error = *e;
  } else if (const std::string* verdict = text_member(status, "verdict"); verdict && *verdict != "ok") {
    c.error = *verdict;
  }
  c.ms = unsigned_member(*probe, "ms").value_or(0);
  return c;
}

// Accepting a prefix either way lets short and full hashes match: running "ABC1234" against head
// "abc1234def" is not drift.
bool commit_drifted(std::string_view running, std::string_view head) {
  const std::string a = text::ascii_lower(running), b = text::ascii_lower(head);
  // Every text starts with the empty one, so without this test an empty commit would pass as equal
  // to any head.
  if (a.empty() || b.empty()) return true;
  return !(a.starts_with(b) || b.starts_with(a));
}

namespace {

// Targets are taken over even when deploys are disabled; only the branch depends on `enabled`.
ProjectDeployInfo deploy_info_of(const project::Meta& meta, std::string_view project_id) {
  ProjectDeployInfo info;
  info.id = std::string(project_id);
  if (const auto& deploy = meta.deploy) {
    info.targets = deploy->targets;
    if (deploy->enabled) info.deploy_branch = deploy->branch;
  }
  if (auto repo = resolve::project_repo_path(meta.repo, meta.working_dir, project_id)) {
    info.repo_path = *repo;
    // If any step from the origin address to a valid full name fails, the GitHub name stays unset.
    // build_view then asks the machine's own Git server about the repository path.
    if (auto origin = git::origin_url(*repo))
      if (auto full = github::full_name_from_url(*origin); full && is_repo_full_name(*full)) info.github_full_name = *full;
  }
  return info;
}

}  // namespace

Result<ProjectDeployInfo> project_deploy_info(const fs::path& root, std::string_view project_id) {
  auto p = project::get(root, project_id);
  if (!p) return std::unexpected(std::move(p.error()));
  return deploy_info_of(p->meta, project_id);
}

bool is_cloudflare_kind(std::string_view kind) { return kind == "pages" || kind == "builder" || kind == "worker"; }

Result<json::Object> build_view(const DeploymentSources& sources, const std::vector<ProjectDeployInfo>& infos,
                                const std::string& generated_at) {
  // The position in this vector ties everything together: statuses[i] and row i belong to
  // pairs[i]. Rows therefore follow the order of the projects, then of their targets.
  std::vector<Pair> pairs;
  for (const auto& info : infos)
    for (const auto& t : info.targets) pairs.push_back({&info, &t});
  Notes notes;

  // Cloudflare's credentials are asked once, and only when a target runs there.
  bool cloudflare_ready = false;
  if (std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) { return is_cloudflare_kind(p.target->kind); })) {
    cloudflare_ready = sources.cloudflare_configured();
    // Missing credentials give this one note for the view. The targets concerned keep a null
    // version, with no note on their rows.
    if (!cloudflare_ready) notes.add(std::string(kCloudflareNote));
  }

  // Each GitHub key and each local repository is asked once.
  std::vector<GithubKey> github_keys;
  std::vector<std::string> local_keys;
  for (const auto& p : pairs) {
    // A plain address has no CI run to show, so it asks for none; the row loop leaves it out in
    // the same way.
    if (p.target->kind == "url") continue;
    // GitHub takes precedence, and the local server is asked only for projects without a GitHub
    // name. The row loop repeats this choice and must stay in step with it.
    if (p.info->github_full_name) {
      GithubKey k = github_key(p);
      // Two targets of one project that use the same workflow file share a single lookup.
      if (std::find(github_keys.begin(), github_keys.end(), k) == github_keys.end()) github_keys.push_back(std::move(k));
    } else if (p.info->repo_path &&
               std::find(local_keys.begin(), local_keys.end(), *p.info->repo_path) == local_keys.end()) {
      local_keys.push_back(*p.info->repo_path);
    }
  }
  std::map<std::string, CiFound> github_runs;
  if (!github_keys.empty()) {
    // When GitHub is not connected, github_runs stays empty; the rows find no entry and show a
    // null run, with the reason given once in the view's notes.
    if (!sources.github_connected()) {
      notes.add(std::string(kGithubNote));
    } else {
      auto got = run_parallel<CiFound>(
          github_keys.size(), [&](std::size_t i) { return sources.ci_for_repo(github_keys[i]); },
          [&](std::size_t i) { return sources.run_kept && sources.run_kept(github_keys[i]); });
      if (!got) return std::unexpected(std::move(got.error()));
      for (std::size_t i = 0; i < github_keys.size(); ++i) github_runs.insert_or_assign(github_keys[i].text(), (*got)[i]);
    }
  }
  std::map<std::string, CiFound> local_runs;
  {
    auto got = run_parallel<CiFound>(local_keys.size(), [&](std::size_t i) { return sources.ci_on_this_machine(local_keys[i]); });
    if (!got) return std::unexpected(std::move(got.error()));
    for (std::size_t i = 0; i < local_keys.size(); ++i) local_runs.insert_or_assign(local_keys[i], (*got)[i]);
  }

  // Results are returned by value and shared data is only read, so the calls do not depend on one
  // another. The sources may be called from several threads at once and have to allow that. One
  // target can ask more than one question: a "this-machine" target with an address is both probed
  // and looked up in the runtime.
  auto statuses = run_parallel<TargetStatus>(pairs.size(), [&](std::size_t i) {
    const project::DeployTarget& t = *pairs[i].target;
    TargetStatus s;
    if (t.url) s.live = sources.probe_url(*t.url);
    if (cloudflare_ready && is_cloudflare_kind(t.kind)) s.version = sources.running_version(t.kind, t.name);
    if (t.kind == "this-machine") s.machine = sources.machine_status(t.name);
    return s;
  }, [&](std::size_t i) {
    // A target with nothing to ask outside, or whose answers are kept.
    const project::DeployTarget& t = *pairs[i].target;
    // Repeats the conditions of the lookups above. A new lookup added there needs its condition
    // here too, or its target would be reported as having nothing to ask.
    const bool asks = t.url || (cloudflare_ready && is_cloudflare_kind(t.kind)) || t.kind == "this-machine";
    return !asks || (sources.target_kept && sources.target_kept(t));
  });
  if (!statuses) return std::unexpected(std::move(statuses.error()));

  json::Array rows;
  rows.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const ProjectDeployInfo& info = *pairs[i].info;
    const project::DeployTarget& t = *pairs[i].target;
    const TargetStatus& s = (*statuses)[i];
    std::vector<std::string> row_notes;
    const auto row_note = [&](std::string text) {
      if (std::find(row_notes.begin(), row_notes.end(), text) == row_notes.end()) row_notes.push_back(std::move(text));
    };

    // The version shown: the machine's, or the one kept for the target.
    std::optional<RunningVersion> machine_running;
    // Points either at machine_running, declared outside the branches so that it lives until the
    // row is written, or into the shared answer that `statuses` keeps alive.
    const RunningVersion* version = nullptr;
    std::optional<LiveCheck> machine_check;
    json::Value summary;
    std::optional<std::string> machine_error;
    // The layers are peeled one at a time: whether the runtime was asked, whether the lookup
    // failed, whether the app is deployed, and last the status object itself.
    if (s.machine) {
      if (!*s.machine) {
        machine_error = s.machine->error().message;
        row_note(*machine_error);
      } else if (!**s.machine) {
        row_note("'" + t.name + "' is not deployed on this machine yet — Deploy puts it here");
      } else {
        const json::Value& st = ***s.machine;
        machine_running = machine_version(st);
        if (machine_running) version = &*machine_running;
        machine_check = machine_live(st, time::now_rfc3339());
        summary = machine::status_summary(st);
      }
    }
    // Set only for Cloudflare kinds, while s.machine is set only for "this-machine". One target
    // cannot have both, so the resets below do not discard a machine version.
    if (s.version) {
      if (!*s.version) {
        version = nullptr;
        row_note(t.name + ": " + s.version->error().message);
      } else if (!**s.version) {
        version = nullptr;
        row_note(t.kind + " '" + t.name + "' has no deployment on this account yet");
      } else {
        version = &***s.version;
      }
    }

    json::Value live;
    // The probe of the configured address wins; the runtime's own probe is shown only for a target
    // without an address.
    if (s.live) live = s.live->to_json();
    else if (machine_check) live = machine_check->to_json();

    json::Value ci;
    std::optional<std::string> ci_source;
    if (t.kind != "url") {
      if (info.github_full_name) {
        // A failed lookup gives a note, a found run fills both ci and its source, and a lookup
        // that found no run leaves both null without a note.
        if (auto it = github_runs.find(github_key(pairs[i]).text()); it != github_runs.end()) {
          if (!it->second) row_note("CI for " + *info.github_full_name + ": " + it->second.error().message);
          else if (*it->second) ci = ci_value(**it->second), ci_source = "github";
        }
      } else if (info.repo_path) {
        if (auto it = local_runs.find(*info.repo_path); it != local_runs.end()) {
          if (!it->second) row_note("CI on this machine: " + it->second.error().message);
          else if (*it->second) ci = ci_value(**it->second), ci_source = "forgejo";
        }
      }
    }

    // Stays null, meaning unknown, unless the version names a commit, the local repository has
    // that commit and the branch head can be read. A commit missing from the local repository is
    // thus not reported as drift. has_commit and branch_head are called here in the row loop,
    // outside the parallel runs.
    json::Value drift;
    if (version && version->commit && info.repo_path && sources.has_commit(*info.repo_path, *version->commit))
      if (auto head = sources.branch_head(*info.repo_path, info.deploy_branch))
        drift = json::Value(commit_drifted(*version->commit, *head));

    json::Object row;
    row.members().reserve(11);
    row.push_back("projectId", info.id);
    row.push_back("target", json::to_value(t));
    row.push_back("live", std::move(live));
    row.push_back("version", version ? version_value(*version) : json::Value());
    row.push_back("ci", std::move(ci));
    row.push_back("ciSource", ci_source ? json::Value(*ci_source) : json::Value());
    row.push_back("drift", std::move(drift));
    // These keys appear on "this-machine" rows alone. "machine" is null when the lookup failed or
    // the app is not deployed; machineError is there only for the failure.
    if (t.kind == "this-machine") {
      row.push_back("machine", std::move(summary));
      if (machine_error) row.push_back("machineError", *machine_error);
      if (auto job = sources.machine_job(info.id, t.id)) row.push_back("job", std::move(*job));
    }
    if (!row_notes.empty()) {
      json::Array a;
      for (const auto& n : row_notes) {
        // The view drops repeats across rows: when two targets share a failing CI lookup, both
        // rows carry the sentence and the view lists it once.
        notes.add(n);
        a.emplace_back(n);
      }
      row.push_back("notes", json::Value(std::move(a)));
    }
    rows.emplace_back(std::move(row));
  }

  json::Object out;
  out.push_back("targets", json::Value(std::move(rows)));
  out.push_back("notes", notes.to_json());
  out.push_back("generatedAt", generated_at);
  return out;
}

Replied<json::Value> deployments_view(const fs::path& root, std::string_view project_id, Scope scope, bool refresh) {
  // Each project's document as the scope's listing read it.
  auto metas = scope_metas(root, project_id, scope);
  // One failure from the scope's listing ends the request, unlike a failed lookup, which ends up
  // as a note.
  if (!metas) return std::unexpected(project_error_reply(metas.error().message));
  std::vector<ProjectDeployInfo> infos;
  infos.reserve(metas->size());
  for (const auto& m : *metas) infos.push_back(deploy_info_of(m, m.id));
  // Taken before the lookups start, so generatedAt marks the beginning of the work and a machine
  // check's checkedAt is normally later.
  const std::string generated = time::now_rfc3339();
  auto view = build_view(live_sources(refresh), infos, generated);
  // Reached when a parallel run could not be completed, since failed lookups are already notes
  // inside the view.
  if (!view) return std::unexpected(Reply{500, json::Object{{"error", json::Value(view.error().message)}}});
  view->push_back("scope", std::string(scope_name(scope)));
  return json::Value(std::move(*view));
}

}  // namespace rez::deployments
