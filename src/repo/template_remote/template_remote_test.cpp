// Forking a template for a new project against a loopback server standing
// in for the hosted builder, with the fork's Ruz Irazuzaru address read by
// git from a real bare repository in a temporary folder (the person's git
// configuration maps the address there).
#include "repo/template_remote/template_remote.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/artifacts_host/access.hpp"
#include "repo/builder/builder.hpp"
#include "repo/builder/platform.hpp"
#include "repo/git/sync.hpp"
#include "service/logs/logs.hpp"

namespace rez::template_remote {
namespace {

namespace fs = std::filesystem;
namespace rt = rez::testing;
using rt::HttpStub;
using rt::ScopedEnv;

// SetUp installs this as the identity source, so the builder code finds a signed-in identity with
// a fixed token.
Result<std::optional<std::string>> signed_in_fork() { return std::optional<std::string>("jwt-fork"); }

// One string serves as both the address the stub answers and the insteadOf key in .gitconfig. If
// the two differed, git would try the real host instead of the bare repository.
constexpr const char* kForkUrl = "https://acct.artifacts.cloudflare.net/git/ns/tpl-demo";

// Replies are looked up by method and target, such as "POST /api/zevireru/projects". Member order
// matters: the handler uses mu and replies, so they come before stub, and url needs the port of a
// stub that already listens.
struct Builder {
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> replies;
  HttpStub stub{[this](const HttpStub::Seen& s) {
    // The same lock guards reply(), because a test may change the table while the stub is serving.
    std::lock_guard lock(mu);
    HttpStub::Reply r;
    auto it = replies.find(s.method + " " + s.target);
    // A request no test prepared gets a 404 with an error body, so an unexpected call shows up as
    // a failed step instead of hanging.
    r.status = it == replies.end() ? 404 : it->second.first;
    r.body = it == replies.end() ? R"({"error":"no such thing"})" : it->second.second;
    return r;
  }};
  ScopedEnv url{"REZ_BUILDER_URL", "http://127.0.0.1:" + std::to_string(stub.port())};
  void reply(const std::string& what, int status, std::string body) {
    std::lock_guard lock(mu);
    replies[what] = {status, std::move(body)};
  }
  // One line per request in the order received, as method, target and body joined by spaces; the
  // tests match prefixes and whole lines against this form.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& s : stub.seen()) out.push_back(s.method + " " + s.target + " " + s.body);
    return out;
  }
};

class TemplateFork : public ::testing::Test {
 public:
  void SetUp() override {
    // The identity source outlives a single test, so TearDown sets it back to null.
    builder::set_identity_source(&signed_in_fork);
    // git reads the fork's address from the bare repository.
    rt::write_file(home.path() / ".gitconfig", "[url \"file://" + (tmp.path() / "tpl.git").string() +
                                                   "\"]\n\tinsteadOf = " + kForkUrl + "\n[protocol \"file\"]\n\tallow = always\n");
    // The defaults make the whole path succeed; a test then overrides only the reply it wants to
    // go wrong.
    b.reply("POST /api/zevireru/projects", 200, R"({"success":true,"data":{"project":{"id":"zp-1"}}})");
    b.reply("PATCH /api/zevireru/projects/zp-1", 200, R"({"success":true,"data":{}})");
    fork_answer("artifacts", kForkUrl);
  }
  void TearDown() override { builder::set_identity_source(nullptr); }
  // Assigning into the reply table replaces the earlier answer, so the last call before the fork
  // decides what the builder says.
  void fork_answer(const std::string& provider, const std::string& url) {
    b.reply("POST /api/zevireru/projects/zp-1/repo", 200,
            R"({"success":true,"data":{"repo":{"provider":")" + provider + R"(","url":")" + url +
                R"(","defaultBranch":"main"}}})");
  }
  // The template repository: its files committed on main, or nothing.
  void publish(const std::map<std::string, std::string>& files, const std::string& extra = "") {
    const fs::path work = tmp.path() / "work", bare = tmp.path() / "tpl.git";
    std::string script = "set -e; git init -q -b main '" + work.string() + "'; cd '" + work.string() + "';";
    for (const auto& [path, body] : files) {
      // Files are written at once while the script runs only at the end. That works because git
      // init accepts a folder that already has content.
      rt::write_file(work / path, body);
    }
    script += extra;
    // With nothing to commit, git commit would fail and set -e would stop the script. Skipping it
    // leaves a bare repository without any commit, which is what the empty template case needs.
    if (!files.empty() || !extra.empty())
      script += " git add -A; git -c user.name=t -c user.email=t@e commit -q -m tpl;";
    script += " git clone -q --bare '" + work.string() + "' '" + bare.string() + "'";
    auto ran = rt::run_shell(script);
    ASSERT_EQ(ran.code, 0) << ran.err;
  }
  bool archived() {
    // The space after zp-1 ends the target, so a request to zp-1/repo cannot match.
    for (const auto& a : b.asked())
      if (a.starts_with("PATCH /api/zevireru/projects/zp-1 ") && a.find("\"archived\":true") != std::string::npos)
        return true;
    return false;
  }
  // The folders are declared before the environment overrides that take their paths, and so are
  // also destroyed after them.
  rt::TempDir tmp, home;
  ScopedEnv home_env{"HOME", home.path().string()};
  // Git also reads a configuration below XDG_CONFIG_HOME; pointing it into the temporary home
  // keeps the machine's own settings out of the test.
  ScopedEnv xdg{"XDG_CONFIG_HOME", (home.path() / ".config").string()};
  Builder b;
  // Initialised after b, when REZ_BUILDER_URL already points at the stub.
  builder::ZevireruApi& api = builder::zevireru();
  fs::path target() { return tmp.path() / "code" / "new-app"; }
};

TEST_F(TemplateFork, AForkIsClonedAndCheckedAsATemplate) {
  publish({{".mossgate/template.json", R"({"id":"demo","format":2})"}, {"README.md", "hello\n"}});
  auto forked = fork_and_clone(api, "demo", "New app", std::string("web"), target());
  ASSERT_TRUE(forked) << forked.error().message;
  EXPECT_EQ(forked->zevireru_project_id, "zp-1");
  EXPECT_EQ(forked->remote, kForkUrl);
  // A full SHA-1 commit id in hex has 40 characters, so an abbreviated id would fail here.
  EXPECT_EQ(forked->commit.size(), 40u);
  EXPECT_TRUE(fs::is_regular_file(target() / "README.md"));
  EXPECT_FALSE(archived());
  // The fork's project is found even when the address is asked for with a .git ending that the
  // builder never sent.
  EXPECT_EQ(builder::repo_project_of(std::string(kForkUrl) + ".git"), "zp-1");
  const auto asked = b.asked();
  ASSERT_GE(asked.size(), 2u);
  // Cutting at the first brace drops the method and target and leaves the JSON body.
  const auto made = json::parse(asked[0].substr(asked[0].find('{')));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->find("name")->as_string(), "New app");
  EXPECT_EQ(made->find("origin")->as_string(), "desktop");
  EXPECT_EQ(made->find("kind")->as_string(), "web");
  EXPECT_EQ(made->find("id")->as_string().size(), 36u);  // a fresh version 4 UUID
  EXPECT_EQ(asked[1], R"(POST /api/zevireru/projects/zp-1/repo {"templateName":"demo"})");

  // Later git access to the fork asks its platform project for a token,
  // which git gets for that address only, never in its arguments.
  b.reply("POST /api/zevireru/projects/zp-1/repo/token", 200,
          R"({"success":true,"data":{"token":"tok-77","url":")" + std::string(kForkUrl) + R"("}})");
  artifacts_host::install_remote_access();
  auto access = git_credentials::resolve_push_access(kForkUrl, true);
  // Taken out again before the assertion, which returns from the test on failure and would leave
  // the hook installed for later tests.
  git_credentials::set_artifacts_access(nullptr);
  ASSERT_TRUE(access) << access.error().message;
  bool header = false;
  for (const auto& [k, v] : *access) header |= v == "Authorization: Bearer tok-77";
  EXPECT_TRUE(header);
  EXPECT_EQ(b.asked().back(), R"(POST /api/zevireru/projects/zp-1/repo/token {"access":"write"})");
}

TEST_F(TemplateFork, EveryFailureAfterThePlatformProjectArchivesIt) {
  struct Case {
    std::string name;
    std::function<void(TemplateFork&)> arrange;
    std::string want;
  };
  // The smallest layer file the cases need; each one fails for another reason.
  const std::string layer = R"({"id":"demo"})";
  const Case cases[] = {
      {"a provider in another case",
       [&](TemplateFork& t) {
         t.publish({{".mossgate/template.json", layer}});
         // Only the capital letter differs from the accepted provider, so this pins an exact
         // comparison.
         t.fork_answer("Artifacts", kForkUrl);
       },
       "the builder answered a 'Artifacts' repository for the fork, not a Ruz Irazuzaru one"},
      {"an address elsewhere",
       [&](TemplateFork& t) {
         // Here the provider is right and the host is wrong, yet the sentence is the same and
         // quotes the provider.
         t.publish({{".mossgate/template.json", layer}});
         t.fork_answer("artifacts", "https://github.com/o/tpl-demo.git");
       },
       "the builder answered a 'artifacts' repository for the fork, not a Ruz Irazuzaru one"},
      {"the fork refused",
       [&](TemplateFork& t) {
         // Nothing is published, since the refusal comes before any clone.
         t.b.reply("POST /api/zevireru/projects/zp-1/repo", 500, R"({"success":false,"error":{"message":"down"}})");
       },
       "could not fork tpl-demo in Ruz Irazuzaru: POST repo: HTTP 500: down"},
      {"an empty template repository", [&](TemplateFork& t) { t.publish({}); },
       "tpl-demo has no commit in Ruz Irazuzaru: the template is not published there yet"},
      {"no template layer", [&](TemplateFork& t) { t.publish({{"README.md", "x"}}); },
       "tpl-demo holds no .mossgate/template.json (format v2), so it is not a template this build can start from "
       "yet"},
      {"a link deep in the layer",
       [&](TemplateFork& t) {
         // The extra commands run inside the work tree before git add. The link sits two levels
         // down, beside a folder with only a plain file, so a walk that stops early or stays
         // shallow would miss it.
         t.publish({{".mossgate/template.json", layer}, {".mossgate/a/keep.txt", "k"}},
                   " mkdir -p .mossgate/z/deeper; ln -s /etc/passwd .mossgate/z/deeper/pw;");
       },
       "tpl-demo has a symbolic link in its template layer (.mossgate/z/deeper/pw), which a template may not "
       "have"},
  };
  for (const auto& c : cases) {
    TemplateFork* self = this;
    // Leftovers would spoil the next case: old files would be committed again, and git clone
    // refuses a folder that exists and is not empty.
    fs::remove_all(tmp.path() / "work");
    fs::remove_all(tmp.path() / "tpl.git");
    fs::remove_all(tmp.path() / "code");
    // Without this, the 500 set by one case would still answer in the next.
    fork_answer("artifacts", kForkUrl);
    b.reply("POST /api/zevireru/projects/zp-1/repo", 200,
            R"({"success":true,"data":{"repo":{"provider":"artifacts","url":")" + std::string(kForkUrl) +
                R"(","defaultBranch":"main"}}})");
    c.arrange(*self);
    // The stub keeps requests from earlier cases, so the count shows that this case sent some of
    // its own.
    const std::size_t before = b.asked().size();
    auto forked = fork_and_clone(api, "demo", "N", std::nullopt, target());
    ASSERT_FALSE(forked) << c.name;
    EXPECT_EQ(forked.error().message, c.want) << c.name;
    const auto asked = b.asked();
    ASSERT_GT(asked.size(), before) << c.name;
    // The archive has to be the very last request, after whichever step failed.
    EXPECT_TRUE(asked.back().starts_with("PATCH /api/zevireru/projects/zp-1 {\"archived\":true}")) << c.name;
  }
}

TEST_F(TemplateFork, TheStepsOwnSentenceSurvivesWhatCleanUpMeets) {
  // The platform project cannot be made: its own sentence, nothing to archive.
  b.reply("POST /api/zevireru/projects", 503, R"({"error":"busy"})");
  // The 503 body is quoted as it came, and as no project id was received there is nothing to
  // archive.
  auto no_project = fork_and_clone(api, "demo", "N", std::nullopt, target());
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().message, R"(the platform refused to create/reuse the project: HTTP 503: {"error":"busy"})");
  EXPECT_FALSE(archived());

  // The archive fails too: the caller hears why the clone failed; a warning says the rest.
  b.reply("POST /api/zevireru/projects", 200, R"({"success":true,"data":{"project":{"id":"zp-1"}}})");
  b.reply("PATCH /api/zevireru/projects/zp-1", 500, R"({"error":"no"})");
  // Emptied so that only a warning from the next call can satisfy the check below.
  logs::clear_ring();
  auto no_clone = fork_and_clone(api, "demo", "N", std::nullopt, target());  // nothing published
  ASSERT_FALSE(no_clone);
  EXPECT_TRUE(no_clone.error().message.starts_with("could not clone the fork of tpl-demo: ")) << no_clone.error().message;
  bool warned = false;
  for (const auto& e : logs::ring_snapshot())
    warned |= e.scope == "template_remote" &&
              e.message.starts_with("the platform project zp-1 made for a fork that came to nothing could not be "
                                    "archived: PATCH project (archive): HTTP 500");
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace rez::template_remote
