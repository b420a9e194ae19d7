// The generated CI files read back with the service's own YAML reader: the
// jobs and their chain, the guard, the members' order where the runner
// cares, the marker lines, and the managed states of files on disk.
#include "pipeline/workflows/workflows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "pipeline/spec/decode.hpp"
#include "store/digest/digest.hpp"

namespace rez::workflows {
namespace {

using namespace rez::pipeline;

// The tests below start from this spec and change it, so their expectations rest on its values:
// the app name gives the tag prefix shop-v, and with manual test left off, release and publish
// stay in the CI workflow.
PipelineSpec base() {
  PipelineSpec s;
  s.type = Kind::library;
  s.app = "shop";
  s.versioning.source = VersionRef{"package.json", "version"};
  s.stages.checks = {true, {"pnpm install --frozen-lockfile", "pnpm test"}, {}, std::nullopt, " . "};
  s.stages.build = {true, {"pnpm build"}, {"dist/*.tgz"}, "host", "pkg"};
  s.stages.tests = {true, {"pnpm e2e"}, {}, std::nullopt, std::nullopt};
  s.stages.release.enabled = true;
  s.stages.publish = {true, {"npm publish"}, {}, std::nullopt, std::nullopt};
  return s;
}

// The pointer goes into the caller's vector and holds as long as that vector is neither changed
// nor destroyed. A path that was not generated gives null, hence the ASSERT_NE before the content
// is read.
const GeneratedFile* file_of(const std::vector<GeneratedFile>& files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

// A text that does not parse is reported with the reader's message and the whole text, but EXPECT
// lets the test go on, with a default value in place of the tree.
json::Value read_back(const std::string& text) {
  auto tree = decode_tree(text);
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().message) << "\n" << text;
  return tree ? *tree : json::Value();
}

// Comparing this list with a vector checks the order of the keys as well as their presence. A
// value that is not an object gives an empty list.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// Follows the keys down from the value. A string comes back without quotes and other kinds as JSON
// text, so a needs list compares as ["checks"]. A key missing on the way gives a fixed word, which
// lets a test assert that something is not there.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view k : path) {
    at = at->find(k);
    if (!at) return "<absent>";
  }
  return at->is_string() ? at->as_string() : json::write(*at);
}

// The index counts from 0. The result refers into doc, which must outlive it; a missing job, a
// steps value that is no array or an index past the end gives the shared empty value instead.
const json::Value& step(const json::Value& doc, std::string_view job, std::size_t i) {
  // Static because the function returns a reference, which a plain local would leave dangling.
  static const json::Value none;
  const json::Value* steps = doc.find("jobs") ? doc.find("jobs")->find(job) : nullptr;
  steps = steps ? steps->find("steps") : nullptr;
  if (!steps || !steps->is_array() || steps->as_array().size() <= i) return none;
  return steps->as_array()[i];
}

TEST(CiWorkflow, JobsChainGuardAndOrder) {
  const auto files = generate(base());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, ".forgejo/workflows/rez-ci.yml");
  EXPECT_EQ(files[1].path, ".rez/ci/ci.mjs");
  EXPECT_EQ(files[2].path, ".rez/ci/config.json");
  const std::string& text = files[0].content;
  // The marker: line 2 carries the hash of everything below it.
  const std::size_t l1 = text.find('\n');
  // The body starts at l2 + 1. The hash leaves out both marker lines, since a line cannot hold a
  // hash that covers itself.
  const std::size_t l2 = text.find('\n', l1 + 1);
  EXPECT_EQ(text.substr(0, l1), "# " + std::string(kFirstMarker));
  EXPECT_EQ(text.substr(l1 + 1, l2 - l1 - 1), "# rez-pipeline: v1 sha256=" + store::digest::sha256_hex(text.substr(l2 + 1)));
  // Plain where YAML cannot misread, quoted elsewhere.
  EXPECT_NE(text.find("\non:\n"), std::string::npos);
  EXPECT_NE(text.find("fetch-depth: \"0\"\n"), std::string::npos);
  EXPECT_NE(text.find("- \"shop-v*\"\n"), std::string::npos);
  EXPECT_NE(text.find("uses: actions/checkout@v4\n"), std::string::npos);

  const json::Value doc = read_back(text);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"name", "on", "jobs"}));
  EXPECT_EQ(text_at(doc, {"on", "push", "branches"}), R"(["main"])");
  EXPECT_EQ(text_at(doc, {"on", "pull_request", "branches"}), R"(["main"])");
  EXPECT_EQ(text_at(doc, {"on", "workflow_dispatch"}), "{}");
  const json::Value& jobs = *doc.find("jobs");
  EXPECT_EQ(keys(jobs), (std::vector<std::string>{"checks", "build", "tests", "release", "publish", "report"}));
  // On a tag the first half is true and the job runs whatever the message. A branch push whose
  // head commit reads "release: 1.2.0" makes both halves false and is skipped, while the tag on
  // that same commit runs.
  const std::string guard = "(github.ref_type == 'tag' || !startsWith(github.event.head_commit.message, 'release: '))";
  const std::string tag = "startsWith(github.ref, 'refs/tags/shop-v')";
  EXPECT_EQ(keys(*jobs.find("checks")), (std::vector<std::string>{"runs-on", "if", "steps"}));
  EXPECT_EQ(text_at(jobs, {"checks", "if"}), guard);
  EXPECT_EQ(text_at(jobs, {"build", "needs"}), R"(["checks"])");
  EXPECT_EQ(text_at(jobs, {"build", "runs-on"}), "host");
  EXPECT_EQ(text_at(jobs, {"tests", "needs"}), R"(["build"])");
  EXPECT_EQ(keys(*jobs.find("release")), (std::vector<std::string>{"runs-on", "needs", "if", "steps"}));
  EXPECT_EQ(text_at(jobs, {"release", "needs"}), R"(["tests"])");
  EXPECT_EQ(text_at(jobs, {"release", "if"}), tag);
  EXPECT_EQ(keys(*jobs.find("publish")), (std::vector<std::string>{"runs-on", "needs", "if", "steps"}));
  EXPECT_EQ(text_at(jobs, {"publish", "needs"}), R"(["release"])");
  // The needs context covers the jobs named here and no others, so the report has to name the
  // whole chain rather than publish alone.
  EXPECT_EQ(text_at(jobs, {"report", "needs"}), R"(["checks","build","tests","release","publish"])");
  // Without always() a failed or skipped job ahead would skip the report too, just when there is a
  // failure to tell.
  EXPECT_EQ(text_at(jobs, {"report", "if"}), "always() && github.event_name != 'pull_request' && " + guard);

  // A working folder of " . " is none; the build's own is kept.
  EXPECT_EQ(keys(step(doc, "checks", 1)), (std::vector<std::string>{"name", "shell", "run"}));
  // Both commands share one script: with -e a failing install ends it before the tests start. The
  // literal block keeps the closing newline.
  EXPECT_EQ(text_at(step(doc, "checks", 1), {"run"}), "set -euo pipefail\npnpm install --frozen-lockfile\npnpm test\n");
  EXPECT_EQ(text_at(step(doc, "build", 0), {"with", "fetch-depth"}), "0");
  // The order matters from here: the version check comes before the build lines, and the manifest
  // step stands between them and the upload.
  EXPECT_EQ(text_at(step(doc, "build", 1), {"name"}), "Version files agree");
  EXPECT_EQ(text_at(step(doc, "build", 2), {"working-directory"}), "pkg");
  EXPECT_EQ(text_at(step(doc, "build", 3), {"run"}), "node .rez/ci/ci.mjs manifest\n");
  EXPECT_EQ(text_at(step(doc, "build", 4), {"uses"}), "forgejo/upload-artifact@v4");
  const json::Value& host = step(doc, "build", 5);
  EXPECT_EQ(keys(host), (std::vector<std::string>{"name", "if", "env", "shell", "run"}));
  // An unset secret is an empty string, which counts as false in an expression, so the run's own
  // token takes over.
  EXPECT_EQ(text_at(host, {"env", "REZ_GIT_TOKEN"}), "${{ secrets.REZ_FORGEJO_TOKEN || github.token }}");
  EXPECT_EQ(text_at(step(doc, "tests", 1), {"name"}), "Get the build");
  const json::Value& report = step(doc, "report", 1);
  EXPECT_EQ(keys(report), (std::vector<std::string>{"name", "shell", "env", "run"}));
  EXPECT_EQ(keys(*report.find("env")), (std::vector<std::string>{"NEEDS", "REZ_GIT_URL", "REZ_GIT_REPO", "REZ_GIT_TOKEN"}));
  EXPECT_EQ(text_at(step(doc, "release", 1), {"name"}), "Publish the release");
}

TEST(CiWorkflow, StageCombinationsByTable) {
  struct Case {
    std::string name;
    void (*set)(PipelineSpec&);
    std::vector<std::string> files;  // the workflows among them
    std::vector<std::string> ci_jobs;
  };
  const Case cases[] = {
      {"publish alone", [](PipelineSpec& s) { s.stages = {}; s.stages.publish = {true, {"x"}, {}, {}, {}}; }, {}, {}},
      {"manual test without release",
       [](PipelineSpec& s) { s.stages.release.enabled = false; s.stages.manual_test.enabled = true; },
       {"rez-ci.yml"}, {"checks", "build", "tests", "manual-test", "report"}},
      {"manual test and release",
       [](PipelineSpec& s) { s.stages.manual_test.enabled = true; },
       {"rez-ci.yml", "rez-release.yml"}, {"checks", "build", "tests", "manual-test", "report"}},
      {"tests alone", [](PipelineSpec& s) { s.stages = {}; s.stages.tests = {true, {"t"}, {}, {}, {}}; },
       {"rez-ci.yml"}, {"tests", "report"}},
      {"publish without lines", [](PipelineSpec& s) { s.stages.publish.run.clear(); },
       {"rez-ci.yml"}, {"checks", "build", "tests", "release", "report"}},
  };
  for (const Case& c : cases) {
    PipelineSpec s = base();
    c.set(s);
    const auto files = generate(s);
    std::vector<std::string> workflows;
    // Cuts the 19 characters of the folder prefix, so .forgejo/workflows/rez-ci.yml becomes
    // rez-ci.yml.
    for (const auto& f : files)
      if (f.path.starts_with(".forgejo/workflows/")) workflows.push_back(f.path.substr(19));
    EXPECT_EQ(workflows, c.files) << c.name;
    // An empty list stands for no output at all, script and config included; with no first file to
    // read, the row ends here.
    if (c.files.empty()) {
      EXPECT_TRUE(files.empty()) << c.name;
      continue;
    }
    const json::Value doc = read_back(files[0].content);
    EXPECT_EQ(keys(*doc.find("jobs")), c.ci_jobs) << c.name;
    // With no stage ahead, tests has nothing to wait for and carries the release guard itself. It
    // still has the step that gets a build, though the build stage is off.
    if (c.name == "tests alone") {
      EXPECT_EQ(text_at(doc, {"jobs", "tests", "needs"}), "<absent>");
      EXPECT_EQ(text_at(step(doc, "tests", 1), {"name"}), "Get the build");
      EXPECT_NE(text_at(doc, {"jobs", "tests", "if"}).find("release: "), std::string::npos);
    }
    // With both stages on, release and publish leave the CI workflow for one started by hand,
    // whose tag input says what to check out. Its publish job has no tag condition, while
    // manual-test in the CI workflow is tied to the tag.
    if (c.name == "manual test and release") {
      const json::Value rel = read_back(files[1].content);
      EXPECT_EQ(keys(*rel.find("jobs")), (std::vector<std::string>{"release", "publish"}));
      EXPECT_EQ(text_at(rel, {"on", "workflow_dispatch", "inputs", "session", "required"}), "false");
      EXPECT_EQ(text_at(rel, {"jobs", "release", "env", "REZ_TAG"}), "${{ inputs.tag }}");
      EXPECT_EQ(text_at(step(rel, "release", 0), {"with", "ref"}), "${{ inputs.tag }}");
      EXPECT_EQ(text_at(rel, {"jobs", "publish", "needs"}), R"(["release"])");
      EXPECT_EQ(text_at(rel, {"jobs", "publish", "if"}), "<absent>");
      EXPECT_EQ(text_at(doc, {"jobs", "manual-test", "if"}), "startsWith(github.ref, 'refs/tags/shop-v')");
    }
  }
}

TEST(CiWorkflow, AndroidSigningStepAndApplicationJobs) {
  PipelineSpec s = base();
  s.type = Kind::tauri_android;
  s.apps = {{"web", "apps/web", {"pnpm lint"}, {}, {"pnpm t"}}};
  const json::Value doc = read_back(generate(s)[0].content);
  // The Android kind puts this step between the checkout and the version check, which therefore
  // moves from index 1 to 2.
  EXPECT_EQ(text_at(step(doc, "build", 1), {"name"}), "Signing key from the vault");
  EXPECT_EQ(text_at(step(doc, "build", 1), {"with", "path"}), "ci/signing/shop");
  EXPECT_EQ(keys(*step(doc, "build", 1).find("with")), (std::vector<std::string>{"path", "prefix", "role-id", "secret-id"}));
  EXPECT_EQ(text_at(step(doc, "build", 2), {"name"}), "Version files agree");
  const json::Value& jobs = *doc.find("jobs");
  // Application jobs follow the report in the file and stand outside the chain: checks-web needs
  // nothing, and the report does not wait for them.
  EXPECT_EQ(keys(jobs).back(), "tests-web");
  EXPECT_EQ(text_at(jobs, {"checks-web", "needs"}), "<absent>");
  EXPECT_NE(text_at(jobs, {"checks-web", "if"}).find("release: "), std::string::npos);
  EXPECT_EQ(text_at(step(doc, "checks-web", 1), {"name"}), "Checks of web");
  EXPECT_EQ(text_at(step(doc, "checks-web", 1), {"working-directory"}), "apps/web");
  EXPECT_EQ(text_at(jobs, {"report", "needs"}), R"(["checks","build","tests","release","publish"])");
}

TEST(CiWorkflow, ConfigAndScriptFiles) {
  PipelineSpec s = base();
  s.versioning.also = {{"src-tauri/Cargo.toml", "package.version"}};
  const auto files = generate(s);
  const GeneratedFile* config = file_of(files, ".rez/ci/config.json");
  ASSERT_NE(config, nullptr);
  // Comparing the whole text pins the key order, the indentation and the closing newline, and
  // shows that an empty versionCode list is still written.
  EXPECT_EQ(config->content,
            "{\n  \"_managed\": \"rez-pipeline v1 — written by Rez Zevireru from .rez/pipeline.yaml\",\n"
            "  \"app\": \"shop\",\n  \"artifacts\": [\n    \"dist/*.tgz\"\n  ],\n  \"versioning\": {\n"
            "    \"source\": {\n      \"file\": \"package.json\",\n      \"key\": \"version\"\n    },\n"
            "    \"also\": [\n      {\n        \"file\": \"src-tauri/Cargo.toml\",\n        \"key\": \"package.version\"\n"
            "      }\n    ],\n    \"versionCode\": []\n  }\n}\n");
  const GeneratedFile* script = file_of(files, ".rez/ci/ci.mjs");
  ASSERT_NE(script, nullptr);
  EXPECT_TRUE(script->content.starts_with("// " + std::string(kFirstMarker) + "\n// rez-pipeline: v1 sha256="));
  EXPECT_EQ(script->content.find("ci.mjs — the Rez Zevireru CI script"), std::string::npos);
  EXPECT_EQ(managed_state(script->content, script->content), ManagedState::same);
}

TEST(ManagedState, ByTable) {
  const std::string generated = with_header("#", "name: x\njobs: {}\n");
  const std::string other = with_header("#", "name: y\n");
  std::string first_line_changed = generated;
  // The second line stays, and the hash in it covers the body alone, so new words in the first
  // line leave the file managed.
  first_line_changed.replace(0, first_line_changed.find('\n'), "# a person's own words");
  struct Case {
    std::optional<std::string> existing;
    ManagedState want;
  };
  // A text with a hash line is managed while its body matches the hash and edited once it does
  // not; 00 matches no SHA-256. The JSON rows have no hash line, so the _managed value decides,
  // and an app changed by hand still counts as managed. Without a marker the file is unmanaged.
  const Case cases[] = {
      {std::nullopt, ManagedState::missing},
      {generated, ManagedState::same},
      {other, ManagedState::managed},
      {first_line_changed, ManagedState::managed},
      {generated + "# one more\n", ManagedState::edited},
      {"name: mine\non: push\n", ManagedState::unmanaged},
      {"#\n# rez-pipeline: v1 sha256=00\n", ManagedState::edited},
      {"  {\n  \"_managed\": \"rez-pipeline v1\", \"app\": \"changed by hand\"}", ManagedState::managed},
      {"{\"app\": \"mine\"}", ManagedState::unmanaged},
      {"", ManagedState::unmanaged},
  };
  for (const Case& c : cases)
    EXPECT_EQ(managed_state(c.existing, generated), c.want) << (c.existing ? *c.existing : "<none>");
  // Equal texts are the same even with no marker in either, though an empty file counts as
  // unmanaged against a real text.
  EXPECT_EQ(managed_state(std::string(), ""), ManagedState::same);
}

}  // namespace
}  // namespace rez::workflows
