/*
 * Turns a pipeline document into the text of its CI files, and tells how a file found on disk
 * relates to such a text. generate() chooses the files; the two workflows are built as trees of
 * nodes, rendered, and given a header with a digest of the body, while the JSON config carries a
 * marker member instead. managed_state() reads these marks back, so with_header(), config_json()
 * and managed_state() have to change together. It compares whole texts first, so any change in
 * wording or order here makes files written earlier stop counting as the same.
 */
#include "pipeline/workflows/workflows.hpp"

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "pipeline/yaml_out/tree.hpp"
#include "store/digest/digest.hpp"

namespace rez::workflows {

namespace {

using pipeline::PipelineSpec;
using pipeline::Stage;
using yaml_out::Node;

// True for any tag, and otherwise when the pushed commit's message does not begin with "release:
// ". Events without a head commit, such as a pull request, pass too, since a missing property
// reads as empty text. The outer parentheses are needed because ci_jobs() appends this after "&&",
// which binds tighter than "||".
constexpr std::string_view kGuard = "(github.ref_type == 'tag' || !startsWith(github.event.head_commit.message, 'release: '))";
constexpr std::string_view kNotPullRequest = "github.event_name != 'pull_request'";

std::string tag_test(const PipelineSpec& spec) { return "startsWith(github.ref, 'refs/tags/" + spec.app + "-v')"; }

Node s(std::string_view text) { return Node::str(std::string(text)); }

Node seq_of(const std::vector<std::string>& texts) {
  std::vector<Node> items;
  for (const std::string& t : texts) items.push_back(Node::str(t));
  return Node::seq(std::move(items));
}

// Depth 0 fetches the whole history with its tags; without it the action fetches a single commit.
Node checkout_step(bool full_history) {
  Node step = Node::map({{"uses", s("actions/checkout@v4")}});
  if (full_history) step.add("with", Node::map({{"fetch-depth", s("0")}}));
  return step;
}

// The commands of the document become one bash script, with a first line that ends the step at a
// failing command, an unset variable or a failure inside a pipe. The folder is trimmed, and an
// empty one or "." adds no working-directory: " web " gives "web", "." gives the repository root.
Node run_step(std::string_view name, const std::vector<std::string>& lines, const std::optional<std::string>& folder) {
  Node step = Node::map({{"name", s(name)}, {"shell", s("bash")}});
  if (folder) {
    const std::string trimmed(text::trim(*folder));
    if (!trimmed.empty() && trimmed != ".") step.add("working-directory", Node::str(trimmed));
  }
  std::vector<std::string> block{"set -euo pipefail"};
  block.insert(block.end(), lines.begin(), lines.end());
  step.add("run", Node::block(std::move(block)));
  return step;
}

// Sets no working-directory, because the script's path is relative to the repository root. With
// one command in the block, its exit code is the step's result.
Node ci_step(std::string_view name, std::string_view command) {
  return Node::map({{"name", s(name)}, {"shell", s("bash")},
                    {"run", Node::block({"node .rez/ci/ci.mjs " + std::string(command)})}});
}

// The token falls back to the job's own when the secret is not set, as an unset secret is empty
// and "||" then takes the right side.
std::vector<std::pair<std::string, Node>> forge_env() {
  return {{"REZ_GIT_URL", s("${{ github.server_url }}")},
          {"REZ_GIT_REPO", s("${{ github.repository }}")},
          {"REZ_GIT_TOKEN", s("${{ secrets.REZ_FORGEJO_TOKEN || github.token }}")}};
}

// Adds to an env map that is already there instead of making a second one. The report step needs
// this: it arrives with NEEDS in its env, and a repeated key would not be valid YAML. A node that
// is not a map comes back unchanged.
Node with_env(Node step, std::vector<std::pair<std::string, Node>> entries) {
  if (step.kind != Node::Kind::map) return step;
  if (Node* env = step.find("env"); env && env->kind == Node::Kind::map) {
    for (auto& e : entries) env->add(std::move(e.first), std::move(e.second));
    return step;
  }
  step.add_second("env", Node::map(std::move(entries)));
  return step;
}

Node ci_step_with_env(std::string_view name, std::string_view command) { return with_env(ci_step(name, command), forge_env()); }

std::string runs_on(const Stage& st) { return st.runs_on ? *st.runs_on : "ubuntu-latest"; }

// An empty list leaves the key out altogether. ci_jobs() takes a missing "needs" as the sign of a
// job that starts a chain.
Node with_needs(Node job, const std::vector<std::string>& keys) {
  if (!keys.empty()) job.add_second("needs", seq_of(keys));
  return job;
}

// Used by both workflows: ci_jobs() passes the tag test, since ordinary pushes run that workflow
// too, while release_workflow() passes no condition and relies on needing the release job.
Node publish_job(const PipelineSpec& spec, const std::vector<std::string>& needs, const std::optional<std::string>& when) {
  Node job = Node::map({{"runs-on", Node::str(runs_on(spec.stages.publish))},
                        {"steps", Node::seq({checkout_step(true), run_step("Publish", spec.stages.publish.run, std::nullopt)})}});
  if (when) job.add_second("if", Node::str(*when));
  return with_needs(std::move(job), needs);
}

// The caller supplies the checkout because it differs: the pushed ref in the CI workflow, the tag
// given as input in the release workflow. The document's own commands come first, so a failure in
// them ends the job before anything is published.
Node release_steps(const PipelineSpec& spec, Node checkout) {
  std::vector<Node> steps{std::move(checkout)};
  if (!spec.stages.release.run.empty()) steps.push_back(run_step("Release steps", spec.stages.release.run, std::nullopt));
  steps.push_back(ci_step_with_env("Publish the release", "release"));
  return Node::seq(std::move(steps));
}

// A job of the chain: runs-on, needs (when there is a job before it), an
// optional condition, then its steps.
Node chain_job(std::string runner, const std::vector<std::string>& previous, const std::optional<std::string>& when,
               std::vector<Node> steps) {
  Node job = Node::map({{"runs-on", Node::str(std::move(runner))}});
  if (!previous.empty()) job.add("needs", seq_of(previous));
  if (when) job.add("if", Node::str(*when));
  job.add("steps", Node::seq(std::move(steps)));
  return job;
}

// Builds the jobs in stage order, each needing the last one that moved the chain, so a disabled
// stage is simply bridged: with checks and release on and the rest off, release needs checks. With
// checks, build, manual test and release on, build needs checks, manual-test needs build, report
// needs these three, and no release job is made here.
Node ci_jobs(const PipelineSpec& spec) {
  const auto& st = spec.stages;
  const bool manual = st.manual_test.enabled;
  Node jobs = Node::map();
  std::vector<std::string> keys;
  std::vector<std::string> previous;
  // Every job goes into keys, for the report to wait on; only one that moves the chain becomes
  // previous. The key is moved from last because both calls before still read it. Callers pass
  // previous while building the job, which is evaluated before this body replaces it.
  auto chain = [&](std::string key, Node job, bool moves) {
    keys.push_back(key);
    jobs.add(key, std::move(job));
    if (moves) previous = {std::move(key)};
  };
  if (st.checks.enabled)
    chain("checks",
          chain_job(runs_on(st.checks), previous, std::nullopt,
                    {checkout_step(false), run_step("Checks", st.checks.run, st.checks.working_directory)}),
          true);
  if (st.build.enabled) {
    std::vector<Node> steps{checkout_step(true)};
    if (spec.type == pipeline::Kind::tauri_android)
      steps.push_back(Node::map({{"name", s("Signing key from the vault")},
                                 {"if", Node::str(tag_test(spec))},
                                 {"uses", s("rez/vault-env@v1")},
                                 {"with", Node::map({{"path", Node::str("ci/signing/" + spec.app)},
                                                     {"prefix", s("ANDROID_")},
                                                     {"role-id", s("${{ secrets.REZ_BAO_ROLE_ID }}")},
                                                     {"secret-id", s("${{ secrets.REZ_BAO_SECRET_ID }}")}})}}));
    // Comes before the build so that a version mismatch ends the job early, and so that the
    // version variables the script writes to GITHUB_ENV reach the steps that follow.
    if (spec.versioning.source) steps.push_back(ci_step("Version files agree", "version"));
    steps.push_back(run_step("Build", st.build.run, st.build.working_directory));
    // Has to follow the build, whose files it collects, and precede the upload, which takes the
    // ci-out folder this step fills.
    steps.push_back(ci_step("List and hash the build's files", "manifest"));
    steps.push_back(Node::map({{"name", s("Keep the files for the next jobs")},
                               {"uses", s("forgejo/upload-artifact@v4")},
                               {"with", Node::map({{"name", s("build")}, {"path", s("ci-out")}})}}));
    Node host = ci_step_with_env("Host the build on this machine's Forgejo", "host");
    // The condition is on this step alone: a pull request still builds and keeps its files, but
    // hosts nothing.
    host.add_second("if", s(kNotPullRequest));
    steps.push_back(std::move(host));
    chain("build", chain_job(runs_on(st.build), previous, std::nullopt, std::move(steps)), true);
  }
  if (st.tests.enabled)
    chain("tests",
          chain_job(runs_on(st.tests), previous, std::nullopt,
                    {checkout_step(false),
                     Node::map({{"name", s("Get the build")},
                                {"uses", s("forgejo/download-artifact@v4")},
                                {"with", Node::map({{"name", s("build")}, {"path", s("ci-out")}})}}),
                     run_step("Tests", st.tests.run, st.tests.working_directory)}),
          true);
  // This job only prints where to go on, and only for a tag. While the manual test is on, the
  // release and publish jobs below are left out; they belong to the release workflow, which is
  // started separately.
  if (manual)
    chain("manual-test",
          chain_job("ubuntu-latest", previous, tag_test(spec),
                    {Node::map({{"name", s("Wait for the manual test")},
                                {"shell", s("bash")},
                                {"run", Node::block({"echo \"This build is on the draft release $GITHUB_REF_NAME.\"",
                                                     "echo \"Open Rez Zevireru > Ship > Pipeline > Manual test: a pass "
                                                     "starts rez-release.yml.\""})}})}),
          false);
  if (st.release.enabled && !manual) {
    Node job = chain_job(runs_on(st.release), previous, tag_test(spec), {});
    *job.find("steps") = release_steps(spec, checkout_step(true));
    chain("release", std::move(job), true);
  }
  // An enabled publish stage without commands gives no job. Otherwise it needs the release job if
  // there is one, or else the last job before it.
  if (st.publish.enabled && !st.publish.run.empty() && !manual)
    chain("publish", publish_job(spec, previous, tag_test(spec)), false);
  if (!keys.empty()) {
    Node report = Node::map({{"name", s("Record the stages reached")},
                             {"shell", s("bash")},
                             {"env", Node::map({{"NEEDS", s("${{ toJSON(needs) }}")}})},
                             {"run", Node::block({"node .rez/ci/ci.mjs report"})}});
    // always() lets the report run when a job it needs failed or was skipped, which is when its
    // record matters too. The application jobs are added later and are not in keys, so the report
    // does not wait for them.
    jobs.add("report", Node::map({{"runs-on", s("ubuntu-latest")},
                                  {"needs", seq_of(keys)},
                                  {"if", Node::str("always() && " + std::string(kNotPullRequest))},
                                  {"steps", Node::seq({checkout_step(true), with_env(std::move(report), forge_env())})}}));
  }
  // One job per non-empty list of each application, on its own.
  for (const pipeline::AppJobs& a : spec.apps) {
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"Checks", &a.checks}, {"Build", &a.build}, {"Tests", &a.tests}};
    // Runs parallel to the list above: index i must mean the same stage in both. An application
    // "web" with only checks and tests gets the jobs checks-web and tests-web.
    const std::string_view stage_keys[] = {"checks", "build", "tests"};
    for (std::size_t i = 0; i < 3; ++i) {
      if (lists[i].second->empty()) continue;
      jobs.add(std::string(stage_keys[i]) + "-" + a.id,
               Node::map({{"runs-on", s("ubuntu-latest")},
                          {"steps", Node::seq({checkout_step(false),
                                               run_step(std::string(lists[i].first) + " of " + a.id, *lists[i].second,
                                                        a.folder)})}}));
    }
  }
  // A push of a release commit runs nothing here but on a tag: the guard
  // goes on every job that starts a chain, and on the report.
  for (auto& [key, job] : jobs.entries) {
    // A skipped job also skips the ones that need it, so guarding the first job is enough for its
    // chain. The report is the exception: its always() would run it regardless, so it gets the
    // guard although it has needs.
    if (key != "report" && job.find("needs")) continue;
    // A condition already there is extended, not replaced. That is the case for the report, and
    // for a release job that starts the chain and so has the tag test but no needs.
    if (Node* when = job.find("if"); when && when->kind == Node::Kind::text)
      when->text += " && " + std::string(kGuard);
    else
      job.add_second("if", s(kGuard));
  }
  return jobs;
}

// Runs on pushes to the one branch, on the application's tags ("shop-v*" for "shop"), on pull
// requests to that branch and by hand.
std::string ci_workflow(const PipelineSpec& spec) {
  const Node branches = seq_of({spec.branch});
  Node doc = Node::map(
      {{"name", s("Rez pipeline")},
       {"on", Node::map({{"push", Node::map({{"branches", branches}, {"tags", seq_of({spec.app + "-v*"})}})},
                         {"pull_request", Node::map({{"branches", branches}})},
                         {"workflow_dispatch", Node::map()}})},
       {"jobs", ci_jobs(spec)}});
  return with_header("#", yaml_out::render(doc));
}

// Started only by hand or through the API, so the tag and commit come as inputs. They are handed
// to the script as REZ_TAG and REZ_SHA, because the ref of such a run is the one it was started on
// and need not be the tag.
std::string release_workflow(const PipelineSpec& spec) {
  const Stage& release = spec.stages.release;
  Node checkout = Node::map({{"uses", s("actions/checkout@v4")},
                             {"with", Node::map({{"ref", s("${{ inputs.tag }}")}, {"fetch-depth", s("0")}})}});
  Node jobs = Node::map({{"release", Node::map({{"runs-on", Node::str(runs_on(release))},
                                                 {"env", Node::map({{"REZ_TAG", s("${{ inputs.tag }}")},
                                                                    {"REZ_SHA", s("${{ inputs.sha }}")}})},
                                                 {"steps", release_steps(spec, std::move(checkout))}})}});
  if (spec.stages.publish.enabled && !spec.stages.publish.run.empty())
    jobs.add("publish", publish_job(spec, {"release"}, std::nullopt));
  auto input = [](std::string_view description, bool required) {
    return Node::map({{"description", s(description)}, {"required", Node::boolean(required)}});
  };
  Node doc = Node::map({{"name", s("Rez release")},
                        {"on", Node::map({{"workflow_dispatch",
                                           Node::map({{"inputs", Node::map({{"tag", input("The release tag", true)},
                                                                            {"sha", input("The commit that was tested", true)},
                                                                            {"session", input("The manual test session", false)}})}})}})},
                        {"jobs", std::move(jobs)}});
  return with_header("#", yaml_out::render(doc));
}

json::Value ref_json(const pipeline::VersionRef& r) { return json::Object{{"file", r.file}, {"key", r.key}}; }

json::Value refs_json(const std::vector<pipeline::VersionRef>& refs) {
  json::Array out;
  for (const auto& r : refs) out.push_back(ref_json(r));
  return out;
}

}  // namespace

// Puts two comment lines before the body; with "#" the second reads "# rez-pipeline: v1 sha256="
// and the digest. The digest covers the body alone, from the first byte after the second line
// break, and managed_state() hashes the same range. The first marker must therefore stay a single
// line.
std::string with_header(std::string_view prefix, std::string_view body) {
  std::string out;
  out += prefix;
  out += ' ';
  out += kFirstMarker;
  out += '\n';
  out += prefix;
  out += " rez-pipeline: v1 sha256=";
  out += store::digest::sha256_hex(body);
  out += '\n';
  out += body;
  return out;
}

// JSON has no comments, so the mark is the "_managed" member. It holds no digest of the content,
// which is why managed_state() treats this file apart.
std::string config_json(const PipelineSpec& spec) {
  json::Array artifacts;
  for (const std::string& a : spec.stages.build.artifacts) artifacts.emplace_back(a);
  const auto& v = spec.versioning;
  json::Value doc = json::Object{
      {"_managed", kJsonMarker},
      {"app", spec.app},
      {"artifacts", std::move(artifacts)},
      {"versioning", json::Object{{"source", v.source ? ref_json(*v.source) : json::Value()},
                                  {"also", refs_json(v.also)},
                                  {"versionCode", refs_json(v.version_code)}}}};
  return json::write_pretty(doc) + "\n";
}

std::vector<GeneratedFile> generate(const PipelineSpec& spec) {
  const auto& st = spec.stages;
  // The publish stage and the application lists are not asked here: on their own they lead to no
  // files.
  if (!st.checks.enabled && !st.build.enabled && !st.tests.enabled && !st.manual_test.enabled && !st.release.enabled)
    return {};
  std::vector<GeneratedFile> out;
  out.push_back({std::string(kCiWorkflow), ci_workflow(spec)});
  if (st.manual_test.enabled && st.release.enabled) out.push_back({std::string(kReleaseWorkflow), release_workflow(spec)});
  std::string_view script = ci_script_text();
  const std::size_t nl = script.find('\n');
  // Drops the script's first line, so the two header lines stand directly before the second. A
  // text without any line break becomes empty.
  script = nl == std::string_view::npos ? std::string_view() : script.substr(nl + 1);
  out.push_back({std::string(kCiScript), with_header("//", script)});
  out.push_back({std::string(kCiConfig), config_json(spec)});
  return out;
}

// The order of the tests matters: equality first, so that a current file is never called managed,
// then the JSON mark, then the header. A file from an earlier generation still matches its own
// digest and is managed; one line appended by hand makes it edited; without a mark on line two it
// is unmanaged.
ManagedState managed_state(const std::optional<std::string>& existing, std::string_view generated) {
  if (!existing) return ManagedState::missing;
  const std::string& text = *existing;
  if (text == generated) return ManagedState::same;
  const std::string_view lead = text::trim_start(text);
  // The search text has one space after the colon, so it depends on how write_pretty lays out
  // members. A marked config that differs from the generated one is managed whatever was changed
  // in it, never edited.
  if (!lead.empty() && lead.front() == '{' && text.find("\"_managed\": \"rez-pipeline") != std::string::npos)
    return ManagedState::managed;
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
  // For "a\nb\nc" the line breaks are at 1 and 3, so line2 is "b" and rest is "c". With a single
  // line both are empty, which ends as unmanaged below; with two lines and no final break, rest is
  // empty.
  const std::string_view line2 = first == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(text).substr(first + 1, second == std::string::npos
                                                                                    ? std::string::npos
                                                                                    : second - first - 1);
  const std::string_view rest = second == std::string::npos ? std::string_view() : std::string_view(text).substr(second + 1);
  constexpr std::string_view kMark = "rez-pipeline:";
  const std::size_t at = line2.find(kMark);
  if (at == std::string_view::npos) return ManagedState::unmanaged;
  std::string_view part = line2.substr(at + kMark.size());
  // Should the mark stand twice on the line, only the text between the two counts. From " v1
  // sha256=ab12" the next step keeps "ab12", 7 being the length of "sha256="; without that label
  // the whole part is compared as the digest.
  if (const std::size_t again = part.find(kMark); again != std::string_view::npos) part = part.substr(0, again);
  if (const std::size_t h = part.rfind("sha256="); h != std::string_view::npos) part = part.substr(h + 7);
  // The first line lies outside the digest, so a change there alone does not make the file edited.
  return text::trim(part) == store::digest::sha256_hex(rest) ? ManagedState::managed : ManagedState::edited;
}

// Both workflow paths, whatever a document asks for, unlike generate(), which leaves out the one
// not wanted. The array is static, so the returned reference stays valid.
const std::array<std::string_view, 2>& workflow_paths() {
  static constexpr std::array<std::string_view, 2> kPaths = {kCiWorkflow, kReleaseWorkflow};
  return kPaths;
}

}  // namespace rez::workflows
