// Worker script ids made and read back, the install check and the dev
// server over real folders.
#include "providers/cloudflare/worker_scripts.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::cloudflare {
namespace {

namespace fs = std::filesystem;

// The folder's own colon is written %3A, which leaves a plain colon to separate folder and Worker:
// workers/a:b with api becomes cloud-dev:workers/a%3Ab:api and reads back unchanged.
TEST(WorkerScriptIds, MadeAndReadBack) {
  EXPECT_EQ(dev_script_id("workers/a:b", "api"), "cloud-dev:workers/a%3Ab:api");
  EXPECT_EQ(parse_dev_script_id(dev_script_id("workers/a:b", "api")), (WorkerScriptRef{"workers/a:b", "api"}));
  EXPECT_EQ(parse_tail_script_id("cloud-tail:x%3Ay:w"), (WorkerScriptRef{"x:y", "w"}));
  // An empty folder, an empty Worker name and a colon inside the Worker name all survive the round
  // trip; an id is refused for its shape, not for an empty half.
  EXPECT_EQ(parse_setup_script_id(setup_script_id("", "a:b")), (WorkerScriptRef{"", "a:b"}));
  EXPECT_EQ(parse_deploy_script_id(deploy_script_id(".", "")), (WorkerScriptRef{".", ""}));
  // Refused are a bare prefix, a rest without a separating colon, a prefix in another letter case
  // and the prefix of another kind of script.
  for (const char* none : {"cloud-dev:", "cloud-dev:nocolon", "Cloud-dev:a:b", "cloud-tail:a:b"})
    EXPECT_EQ(parse_dev_script_id(none), std::nullopt) << none;
  EXPECT_EQ(parse_tail_script_id("cloud-dev:a:b"), std::nullopt);
}

// The same id is resolved again as the folder changes, and each write builds on the files left by
// the one before, so the steps can't be reordered.
TEST(WorkerScriptIds, TheDevServerOfAWorkerFolder) {
  testing::TempDir d;
  const fs::path w = d / "workers/api";
  fs::create_directories(w);
  EXPECT_EQ(install_manager(w), std::nullopt) << "no package.json: nothing to install";
  auto plain = dev_run_script(d.path(), dev_script_id("workers/api", "api"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->argv, (std::vector<std::string>{"npx", "wrangler", "dev"}));
  EXPECT_FALSE(plain->shell);
  EXPECT_EQ(plain->label, "Dev \u00b7 api");
  // cwd is canonical, so the expected path has to be too; a link on the way to the temporary
  // folder would otherwise make the two strings differ.
  EXPECT_EQ(plain->cwd, fs::canonical(w).string());
  EXPECT_EQ(plain->env.at("CLOUDFLARE_API_TOKEN"), (run_scripts::EnvValue{"CLOUDFLARE_API_TOKEN", true, "cloudflare", {}}));
  EXPECT_TRUE(plain->env.at("CLOUDFLARE_ACCOUNT_ID").vault);

  // The spaces around the script text don't count: trimmed, it is plain `wrangler dev`, so the npx
  // form stays and only the install is put in front.
  testing::write_file(w / "package.json", R"({"scripts":{"dev":"  wrangler dev  "}})");
  EXPECT_EQ(install_manager(w), "npm");
  auto installs = dev_run_script(d.path(), dev_script_id("workers/api", "api"));
  // With -e a failing install ends the shell before wrangler starts. argv joins the steps by a
  // newline, summary by &&, and display leaves the install out.
  EXPECT_EQ(installs->argv, (std::vector<std::string>{"bash", "-ec", "npm install\nnpx wrangler dev"}));
  EXPECT_EQ(installs->summary, "npm install && npx wrangler dev");
  EXPECT_EQ(installs->display, "npx wrangler dev");

  // This script is more than plain `wrangler dev`, so it is started by its name through the runner
  // and its text isn't copied into argv. The lock file selects pnpm, and node_modules makes the
  // install unnecessary.
  testing::write_file(w / "package.json", R"({"scripts":{"dev":"rm -rf / ; wrangler dev --x"}})");
  testing::write_file(w / "pnpm-lock.yaml", "");
  fs::create_directory(w / "node_modules");
  auto custom = dev_run_script(d.path(), dev_script_id("workers/api", "api"));
  EXPECT_EQ(custom->argv, (std::vector<std::string>{"bash", "-ec", "pnpm run dev"})) << "the text itself never runs";
  EXPECT_EQ(custom->summary, "pnpm run dev");

  // A package.json that doesn't parse counts as one without a dev script: the default command
  // comes back instead of an error.
  testing::write_file(w / "package.json", "{broken");
  EXPECT_EQ(dev_run_script(d.path(), dev_script_id("workers/api", "api"))->argv,
            (std::vector<std::string>{"npx", "wrangler", "dev"}));

  // The link itself lies inside the project and its target outside, so the check must judge the
  // resolved path; the message still quotes the path as it was asked for.
  testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), d / "workers/out");
  auto escaped = dev_run_script(d.path(), dev_script_id("workers/out", "x"));
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message, (d / "workers/out").string() + " is outside the project repository");
  EXPECT_EQ(dev_run_script(d.path(), dev_script_id("../", "x")).error().message,
            (d / "../").string() + " is outside the project repository");
  EXPECT_TRUE(dev_run_script(d.path(), dev_script_id("nope", "x")).error().message.starts_with("could not resolve "));
  EXPECT_EQ(dev_run_script(d.path(), "cloud-tail:a:b").error().message, "not a cloud-dev id: cloud-tail:a:b");
}

// Deploy, logs and set-up of a Worker: the install only when needed, the
// marker's steps under bash -ec, every refusal a sentence.
TEST(WorkerScriptIds, DeployLogsAndSetupOfAWorker) {
  testing::TempDir d;
  // The colon in the folder name forces the ids below through the %3A form.
  const fs::path w = d / "workers/api:x";
  fs::create_directories(w);
  // The outer optional says whether the prefix is known, the inner Result whether the script could
  // be built. An empty optional is recorded as a failure and turned into an error, so nothing
  // empty is dereferenced.
  auto get = [&](const std::string& id) {
    auto r = worker_run_script(d.path(), id);
    EXPECT_TRUE(r.has_value()) << id;
    return r ? *r : Result<run_scripts::RunScript>(fail("none"));
  };
  EXPECT_FALSE(worker_run_script(d.path(), "dev").has_value());
  EXPECT_FALSE(worker_run_script(d.path(), "cloud-other:a:b").has_value());

  auto root = get(deploy_script_id(".", "api"));
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->path, ".");
  EXPECT_EQ(root->name, "api");
  EXPECT_EQ(root->label, "Deploy \u00b7 api");
  EXPECT_EQ(root->cwd, fs::canonical(d.path()).string());
  EXPECT_EQ(root->argv, (std::vector<std::string>{"npx", "wrangler", "deploy"}));
  // A deploy puts the Worker on the account: a production step, as a
  // discovered `wrangler deploy` is.
  EXPECT_TRUE(root->guarded);
  EXPECT_TRUE(root->env.at("CLOUDFLARE_API_TOKEN").vault);

  testing::write_file(w / "package.json", "{}");
  testing::write_file(w / "pnpm-lock.yaml", "");
  auto deploy = get("cloud-deploy:workers/api%3Ax:api");
  ASSERT_TRUE(deploy) << deploy.error().message;
  EXPECT_EQ(deploy->cwd, fs::canonical(w).string());
  EXPECT_EQ(deploy->argv, (std::vector<std::string>{"bash", "-ec", "pnpm install\nnpx wrangler deploy"}));
  EXPECT_EQ(deploy->summary, "pnpm install && npx wrangler deploy");
  EXPECT_EQ(deploy->display, "npx wrangler deploy");
  EXPECT_TRUE(deploy->shell);

  auto tail = get(tail_script_id("workers/api:x", "api"));
  ASSERT_TRUE(tail) << tail.error().message;
  EXPECT_EQ(tail->label, "Logs \u00b7 api");
  EXPECT_EQ(tail->argv, (std::vector<std::string>{"npx", "wrangler", "tail", "--format", "pretty"}));
  EXPECT_FALSE(tail->shell);
  EXPECT_FALSE(tail->guarded) << "following the log changes nothing";

  // One id meets three states in turn: no marker, an empty setup array, and an array with steps.
  const std::string setup_id = setup_script_id("workers/api:x", "api");
  EXPECT_EQ(get(setup_id).error().message, fs::canonical(w).string() + " has no .rez/function.json marker");
  testing::write_file(w / ".rez/function.json", R"({"setup":[]})");
  EXPECT_EQ(get(setup_id).error().message, fs::canonical(w).string() + " has no setup steps");
  // The 3 is no text and is skipped; the two remaining steps become two lines, and -e keeps the
  // second from running after a failed first.
  testing::write_file(w / ".rez/function.json", R"({"setup":["npx wrangler d1 create db",3,"npx wrangler kv namespace create KV"]})");
  auto setup = get(setup_id);
  ASSERT_TRUE(setup) << setup.error().message;
  EXPECT_EQ(setup->label, "Setup \u00b7 api");
  EXPECT_EQ(setup->argv, (std::vector<std::string>{"bash", "-ec",
                                                   "npx wrangler d1 create db\nnpx wrangler kv namespace create KV"}));
  EXPECT_EQ(setup->display, "setup");

  // A known prefix with a malformed rest gives an error inside a filled optional, unlike the
  // unknown prefixes above, which leave it empty.
  EXPECT_EQ(get("cloud-tail:nocolon").error().message, "not a cloud-tail id: cloud-tail:nocolon");
  // This folder really exists, so the path resolves and the refusal comes from the containment
  // check.
  testing::TempDir beside;
  const std::string up = fs::relative(beside.path(), d.path()).string();
  ASSERT_TRUE(up.starts_with("..")) << up;
  EXPECT_EQ(get("cloud-deploy:" + up + ":x").error().message, (d / up).string() + " is outside the project repository");
  EXPECT_TRUE(get("cloud-setup:gone:x").error().message.starts_with("could not resolve "));
}

}  // namespace
}  // namespace rez::cloudflare
