/*
 * Creates draft releases over GitHub's REST API and starts the deploy workflow by running the gh
 * program. A release needs a token and reports failure as an error result, while a dispatch never
 * returns an error: its outcome starts out holding the failure sentence and is overwritten at the
 * very end. The two paths share no state, and both wait for their answer.
 */
#include "repo/github/release.hpp"

#include "base/json/value.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/runner.hpp"
#include "repo/github/client.hpp"
#include "repo/github/full_name.hpp"
#include "base/text/text.hpp"
#include "repo/hosting/pull.hpp"

namespace rez::github {

Result<Release> create_release(std::string_view full_name, std::string_view tag, const std::optional<std::string>& target,
                               std::string_view name, std::string_view notes) {
  auto t = token();
  if (!t) return fail(std::string(kNoTokenText));
  json::Object body;
  body.push_back("tag_name", std::string(tag));
  body.push_back("name", std::string(name));
  body.push_back("body", std::string(notes));
  body.push_back("draft", true);
  body.push_back("prerelease", false);
  // Without a target the member is left out altogether, not sent as null.
  if (target) body.push_back("target_commitish", *target);
  auto r = send_json("POST", "/repos/" + std::string(full_name) + "/releases", *t, json::Value(std::move(body)));
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status >= 300) {
    auto message = hosting::text_of(r->body, "message");
    // text_of gives an empty string for a missing message too, so the member is looked up again to
    // tell the two apart.
    const auto* m = r->body.find("message");
    return fail("GitHub answered " + std::to_string(r->status) + ": " +
                (m && m->is_string() ? message : std::string("no message")) +
                " — the tag's commit has to be on GitHub, and the token needs contents:write");
  }
  Release out;
  out.html_url = hosting::text_of(r->body, "html_url");
  auto upload = hosting::text_of(r->body, "upload_url");
  // The link ends in a template such as "{?name,label}"; without a "{" find gives npos and the
  // whole text is kept.
  out.upload_url = upload.substr(0, upload.find('{'));
  if (const auto* id = r->body.find("id"); id && id->is_integer()) {
    std::int64_t v = 0;
    // An id that is missing or does not fit leaves release_id at 0.
    if (id->get_i64(v)) out.release_id = v;
  }
  return out;
}

DispatchOutcome dispatch_deploy_workflow(const std::filesystem::path& repo, std::string_view branch) {
  DispatchOutcome out;
  // Set first because every early return below hands back this text with dispatched still false.
  out.message = "Could not dispatch GitHub Action automatically. Push a commit to '" + std::string(branch) +
                "' to trigger deployment.";
  auto url = git::run_for(repo, {"remote", "get-url", "origin"}, std::chrono::seconds(10), {});
  if (!url || !url->success) return out;
  auto full = full_name_from_url(text::trim(url->out));
  if (!full) return out;
  auto gh = agent_cli::resolve_launch("gh");
  if (!gh) return out;
  launch::Command cmd(*gh, {"workflow", "run", "deploy.yml", "--repo", *full, "--ref", std::string(branch)});
  cmd.cwd = repo;
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  auto ran = launch::run(std::move(cmd), limits);
  // The code is compared only after a normal exit, so a run that ended otherwise counts as failed.
  if (!ran || !ran->status.exited || ran->status.code != 0) return out;
  out.dispatched = true;
  out.message = "Dispatched deployment workflow for branch '" + std::string(branch) + "'";
  return out;
}

}  // namespace rez::github
