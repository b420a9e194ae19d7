// The hosted builder's cloud projects through the real control plane, the
// builder a loopback stub: what is listed signed out, signed in and when the
// builder refuses, and a cloud project opened as a new project from a real
// repository.
#include "repo/repo_roundtrip/cloud.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/json/write.hpp"
#include "project/project_store/project.hpp"
#include "repo/builder/builder.hpp"
#include "repo/builder/platform.hpp"
#include "repo/repo_sync/state.hpp"
#include "service/known_values/known_values.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::repo_roundtrip {
namespace {

namespace fs = std::filesystem;
using testing::HttpStub;
using testing::ScopedEnv;

// The token here is what the stub must later see as "Bearer jwt-1" in the authorization header.
Result<std::optional<std::string>> signed_in() { return std::optional<std::string>("jwt-1"); }
// A successful Result holding an empty optional: reading the identity worked and nobody is signed
// in. An error Result would be a different case, the one the listing answers with a "why".
Result<std::optional<std::string>> signed_out() { return std::optional<std::string>(); }

// Held both when a test stores a reply and when the stub's handler looks one up. The handler
// returns its Reply by value, so the copy is finished before the lock is released.
std::mutex g_reply_mu;
// Keyed by request target alone, so a GET, a POST and a PATCH to one target get the same answer.
// Entries stay after a test ends, so a test sets anew the targets whose answers it depends on.
std::map<std::string, HttpStub::Reply> g_replies;

// The member order matters: the stub must exist before its port goes into REZ_BUILDER_URL, and the
// variable is set before the control plane is made. Destruction runs the other way, so the plane
// is gone before the variable is restored and the stub stops.
struct CloudProjects : ::testing::Test {
  // Runs after the members are constructed, so the plane already exists when the store format is
  // set. Starting signed out means a test that needs an identity has to ask for one.
  void SetUp() override {
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    builder::set_identity_source(&signed_out);
  }
  // The identity source is process-wide, so it is reset here to keep one test's sign-in from
  // reaching the next.
  void TearDown() override { builder::set_identity_source(nullptr); }
  // Replaces an earlier reply for the same target, which lets a test change the builder's answer
  // between two calls.
  void reply(const std::string& target, int status, std::string body) {
    std::lock_guard lock(g_reply_mu);
    g_replies[target] = HttpStub::Reply{status, "application/json", std::move(body)};
  }
  // A target without a stored reply answers 404 with an empty object. The "missing" case of the
  // open test relies on this default.
  HttpStub stub{[](const HttpStub::Seen& s) {
    std::lock_guard lock(g_reply_mu);
    auto it = g_replies.find(s.target);
    return it == g_replies.end() ? HttpStub::Reply{404, "application/json", "{}"} : it->second;
  }};
  ScopedEnv builder_url{"REZ_BUILDER_URL", "http://127.0.0.1:" + std::to_string(stub.port())};
  control_plane::InProcess plane;
  // A coding project over a folder here: the status of its making.
  int coding_project(const std::string& id, const std::string& title, const fs::path& folder) {
    // The JSON is put together by plain concatenation without escaping, so id, title and folder
    // must hold no quotes or backslashes.
    return plane.call("POST", "/api/projects",
                      R"({"id":")" + id + R"(","title":")" + title + R"(","projectType":"coding","folder":")" +
                          folder.string() + R"("})")
        .status;
  }
};

TEST_F(CloudProjects, ListedSignedOutSignedInAndRefused) {
  builder::set_identity_source(&signed_out);
  // Being signed out is an ordinary answer with an empty list, not an error status.
  EXPECT_EQ(plane.call("GET", "/api/zevireru/cloud-projects").body, R"({"projects":[],"signedIn":false})");
  // Checked before any signed-in call, while the stub's record can still show that the signed-out
  // listing sent nothing to the builder.
  EXPECT_TRUE(stub.seen().empty());

  builder::set_identity_source(&signed_in);
  // "One" leaves out kind and repo, and "Two" leaves out the repository's default branch. The
  // expected answers show that such gaps come back as explicit nulls.
  const std::string projects =
      R"([{"id":"c1","name":"One"},{"id":"c2","name":"Two","kind":"app","repo":{"provider":"artifacts","url":"https://a.example/r.git"}}])";
  // The first body has both success and data, so its list is taken from inside data; the second is
  // read as it stands. The third has no projects member, which becomes a null that the required
  // field refuses, hence 502.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"success":true,"data":{"projects":)" + projects + "}}", 200,
       R"({"projects":[{"id":"c1","name":"One","kind":null,"repo":null},{"id":"c2","name":"Two","kind":"app","repo":{"provider":"artifacts","url":"https://a.example/r.git","defaultBranch":null}}]})"},
      {R"({"projects":[{"id":"c3","name":"Three"}]})", 200,
       R"({"projects":[{"id":"c3","name":"Three","kind":null,"repo":null}]})"},
      {R"({"other":1})", 502, ""},
  };
  for (const auto& c : cases) {
    reply("/api/zevireru/projects", 200, c.body);
    auto a = plane.call("GET", "/api/zevireru/cloud-projects");
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    // An empty answer marks a case where just the start of the error sentence is fixed, since the
    // rest is the JSON reader's own detail.
    if (!c.answer.empty()) EXPECT_EQ(a.body, c.answer);
    else EXPECT_NE(a.body.find("could not read the platform's project list: "), std::string::npos) << a.body;
  }
  // The last request recorded is the third case's, and it must carry the token that signed_in
  // gave.
  EXPECT_EQ(stub.seen().back().header("authorization"), "Bearer jwt-1");

  // A refusal quotes the builder's body: at most 2 KB, secrets hidden.
  known_values::note_known_value("sekrit-value-1");
  // The secret stands near the front so that it falls inside the part that is quoted, and the 5000
  // characters after it push the body well past the 2048 limit.
  reply("/api/zevireru/projects", 401, R"({"error":"sekrit-value-1 )" + std::string(5000, 'x') + R"("})");
  auto refused = plane.call("GET", "/api/zevireru/cloud-projects");
  // Must come after the call, because the value is hidden while the refusal is being built.
  // Forgetting it keeps this process-wide entry out of later tests.
  known_values::forget_known_value("sekrit-value-1");
  EXPECT_EQ(refused.status, 502);
  const std::string error = refused.json().find("error")->as_string();
  EXPECT_TRUE(error.starts_with("the platform refused to list projects: HTTP 401: ")) << error;
  EXPECT_EQ(error.find("sekrit-value-1"), std::string::npos);
  // The absence of the secret alone could also mean that it was cut off; the marker proves it was
  // reached and replaced.
  EXPECT_NE(error.find("[vault:redacted]"), std::string::npos);
  // The sentence before the quoted body, up to and including "HTTP 401: ", is 49 characters, so 60
  // leaves a little room above the 2048 for the body.
  EXPECT_LE(error.size(), 2048u + 60u);
}

// A bare repository holding one commit "one" on the branch, pushed from a
// clone beside it.
void bare_with_one_commit(const fs::path& bare, const std::string& branch) {
  // For "c2.git" the stem is "c2", so the clone lands in "c2-work" in the same folder and goes
  // away with the caller's temporary directory.
  const std::string beside = (bare.parent_path() / (bare.stem().string() + "-work")).string();
  // The commit's name and email are given on the command line so that it works without a git
  // identity on the machine. Pushing HEAD to a named branch fixes the remote branch whatever the
  // clone called its own. A failed ASSERT leaves just this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(testing::run_shell("git init -q --bare -b " + branch + " '" + bare.string() + "' && git clone -q '" +
                               bare.string() + "' '" + beside + "' 2>/dev/null && cd '" + beside +
                               "' && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m one && git push -q "
                               "origin HEAD:" + branch)
                .code,
            0);
}

TEST_F(CloudProjects, OpenedAsANewProjectFromItsRepository) {
  // Opening, unlike listing, turns a request that fails for want of a sign-in into an error, so an
  // identity is needed from the start.
  builder::set_identity_source(&signed_in);
  testing::TempDir src;
  const fs::path bare = src.path() / "c2.git";
  ASSERT_NO_FATAL_FAILURE(bare_with_one_commit(bare, "trunk"));
  ScopedEnv local_clones("REZ_GITHUB_CLONE_BASE", src.path().string());
  // This reply uses the success/data envelope while the next two are bare, so both forms go
  // through the single-project reading as well.
  reply("/api/zevireru/projects/c2", 200,
        R"({"success":true,"data":{"project":{"id":"c2","name":"Über Café!!","repo":{"provider":"artifacts","url":"file://)" +
            bare.string() + R"(","defaultBranch":"trunk"}}}})");
  // A null repository is a valid project that cannot be opened yet (412), whereas a reply without
  // a project member is a bad shape (502).
  reply("/api/zevireru/projects/c9", 200, R"({"project":{"id":"c9","name":"Nine","repo":null}})");
  reply("/api/zevireru/projects/bad", 200, R"({"nothing":true})");

  // The empty object leaves localId unset, so the project id has to be made from the cloud
  // project's name.
  auto opened = plane.call("POST", "/api/zevireru/cloud-projects/c2/open", "{}");
  ASSERT_EQ(opened.status, 200) << opened.body;
  // "Über Café!!" gives "ber-caf": the accented letters and the trailing marks drop out, the space
  // becomes a dash and the rest is lowercased.
  EXPECT_EQ(opened.body, R"({"projectId":"ber-caf","zevireruProjectId":"c2"})");
  auto p = project_reads::get(plane.root(), "ber-caf");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->meta.zevireru_project_id.value_or(""), "c2");
  const fs::path checkout = plane.root() / "ber-caf" / "repo";
  // The recorded repository path is what the web-changes route later works in, so it must be the
  // checkout itself and not the project's folder.
  EXPECT_EQ(p->meta.repo.value_or(""), checkout.string());
  // Reading the commit's subject from the checkout shows that the clone really ran and left a
  // branch checked out.
  EXPECT_EQ(testing::run_shell("git -C '" + checkout.string() + "' log -1 --format=%s").out, "one\n");

  // Linked here now: no longer offered, the others keep the builder's order.
  reply("/api/zevireru/projects", 200,
        R"({"projects":[{"id":"c0","name":"Zero"},{"id":"c2","name":"Two"},{"id":"c1","name":"One"}]})");
  // The builder still lists c2. It is dropped here because a local project now records that id.
  EXPECT_EQ(plane.call("GET", "/api/zevireru/cloud-projects").body,
            R"({"projects":[{"id":"c0","name":"Zero","kind":null,"repo":null},{"id":"c1","name":"One","kind":null,"repo":null}]})");

  // The c2 case names an id already in use and is refused before anything is created or cloned.
  // "missing" has no stored reply, so the stub's 404 becomes the route's own 404 sentence.
  struct Case {
    std::string id, body;
    int status;
    std::string answer;
  } cases[] = {
      {"c2", R"({"localId":"ber-caf"})", 400, R"({"error":"project 'ber-caf' already exists"})"},
      {"c9", "{}", 412,
       R"({"error":"'Nine' has no repository yet","hint":"No repository yet — open it on the web to create one.","webUrl":"https://builder.mossgate.dev/projects/c9"})"},
      {"missing", "{}", 404, R"({"error":"no such cloud project"})"},
      {"bad", "{}", 502, ""},
  };
  for (const auto& c : cases) {
    auto a = plane.call("POST", "/api/zevireru/cloud-projects/" + c.id + "/open", c.body);
    EXPECT_EQ(a.status, c.status) << c.id << ": " << a.body;
    if (!c.answer.empty()) EXPECT_EQ(a.body, c.answer) << c.id;
    else EXPECT_NE(a.body.find("bad project shape: "), std::string::npos) << a.body;
  }

  // Position 1 is right after the opening brace, so this pins linked and hasRepo as the first two
  // fields, in that order.
  EXPECT_EQ(plane.call("GET", "/api/projects/ber-caf/web-changes").body.find(R"("linked":true,"hasRepo":true)"), 1u);
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"plain","title":"P","repo":false})").status, 200);
  // Without a recorded cloud id the route answers at once and never looks at a repository.
  EXPECT_EQ(plane.call("GET", "/api/projects/plain/web-changes").body, R"({"linked":false})");
}

// Unlinking clears the recorded builder project and stops the cloud push of
// a project whose folder has a push record; nothing is made for one without.
TEST_F(CloudProjects, AnUnlinkClearsTheRecordedIdAndStopsTheCloudPush) {
  builder::set_identity_source(&signed_in);
  testing::TempDir src;
  const fs::path bare = src.path() / "c3.git";
  ASSERT_NO_FATAL_FAILURE(bare_with_one_commit(bare, "main"));
  ScopedEnv local_clones("REZ_GITHUB_CLONE_BASE", src.path().string());
  // No default branch is given here, so the checkout stays on whatever branch the clone itself
  // chose.
  reply("/api/zevireru/projects/c3", 200,
        R"({"project":{"id":"c3","name":"Three","repo":{"provider":"artifacts","url":"file://)" + bare.string() + R"("}}})");
  ASSERT_EQ(plane.call("POST", "/api/zevireru/cloud-projects/c3/open", "{}").status, 200);
  // The name "Three" becomes the id "three", and the push record lives in that project folder
  // rather than in the checkout below it.
  const fs::path folder = plane.root() / "three";
  // Both flags are turned on first, so that finding them off after the unlink means something:
  // want_cloud through its setter, pending by writing the record back.
  ASSERT_TRUE(repo_sync::set_want_cloud(folder, true));
  auto marked = repo_sync::read(folder);
  marked.pending = true;
  ASSERT_TRUE(repo_sync::write(folder, marked));

  auto gone = plane.call("DELETE", "/api/projects/three/zevireru-link");
  ASSERT_EQ(gone.status, 200) << gone.body;
  // The answer gives the id that was just removed, so the caller can still tell which cloud
  // project it was.
  EXPECT_EQ(gone.body, R"({"projectId":"three","unlinked":true,"zevireruProjectId":"c3"})");
  EXPECT_FALSE(project_reads::get(plane.root(), "three")->meta.zevireru_project_id);
  // Read from the folder again, since the copy in `marked` dates from before the unlink.
  const auto after = repo_sync::read(folder);
  EXPECT_FALSE(after.want_cloud);
  EXPECT_FALSE(after.pending) << "nothing waits for a push to the cloud any more";
  // Unlinking twice is no error: the second answer says that nothing was unlinked and gives a null
  // id.
  EXPECT_EQ(plane.call("DELETE", "/api/projects/three/zevireru-link").body,
            R"({"projectId":"three","unlinked":false,"zevireruProjectId":null})");

  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"plain","title":"P","repo":false})").status, 200);
  EXPECT_EQ(plane.call("DELETE", "/api/projects/plain/zevireru-link").body,
            R"({"projectId":"plain","unlinked":false,"zevireruProjectId":null})");
  // The unlink looks for an existing record before it touches the flag. Without that check,
  // switching off a push that was never on would leave a file behind.
  EXPECT_FALSE(fs::exists(plane.root() / "plain" / repo_sync::kFileName)) << "no push record is made";
  auto missing = plane.call("DELETE", "/api/projects/nope/zevireru-link");
  // The status follows from the wording of the failure: the unlink route answers 404 when the
  // sentence says that something does not exist.
  EXPECT_EQ(missing.status, 404) << missing.body;
}


// Linking to the builder on the real control plane, the builder a loopback
// stub and the cloud project's Ruz Irazuzaru repository a bare repository
// here (the repository's git reaches it through a url rewrite): the
// platform's id recorded, the code pushed to a remote of the builder's own
// beside a GitHub origin, the platform told; an empty repository only set
// up; a project without a repository told so; nobody signed in refused.
TEST_F(CloudProjects, ALinkRecordsTheCloudProjectAndPutsTheCodeInItsRepository) {
  builder::set_identity_source(&signed_in);
  testing::TempDir src;
  // The "p-" in front of the cloud id follows the repository name that the web-changes code looks
  // for when it picks the builder's remote.
  const fs::path bare = src.path() / "p-c5.git";
  ASSERT_NO_FATAL_FAILURE(bare_with_one_commit(bare, "main"));
  // No request goes to this address from the checkout below, because its git config rewrites it to
  // the bare repository. The address itself is still what the answers and the remote must show.
  const std::string hosted = "https://acc1.artifacts.cloudflare.net/git/ns/p-c5.git";
  // The parent is resolved and not the full path, because fs::canonical needs a path that exists
  // and "work" is made a few lines later.
  const fs::path work = fs::canonical(src.path()) / "work";
  const std::string g = "git -C '" + work.string() + "' ";
  // The "mine" commit is a root of its own, unrelated to "one" in the bare repository. A push
  // without force therefore cannot fast-forward, which sets up the first link's refusal.
  ASSERT_EQ(testing::run_shell("git init -q -b main '" + work.string() + "' && " + g +
                               "-c user.name=t -c user.email=t@e commit -q --allow-empty -m mine && " + g +
                               "remote add origin https://github.com/octo/work.git && " + g + "config url.'file://" +
                               bare.string() + "'.insteadOf " + hosted)
                .code,
            0);
  ASSERT_EQ(coding_project("work", "Work", work), 200);
  // Three targets serve one link: the project is created by a POST here, its repository comes from
  // the /repo target, and the PATCH that records the repository goes to the project's own target.
  reply("/api/zevireru/projects", 200, R"({"success":true,"data":{"project":{"id":"c5"}}})");
  reply("/api/zevireru/projects/c5/repo", 200, R"({"repo":{"provider":"artifacts","url":")" + hosted + R"("}})");
  reply("/api/zevireru/projects/c5", 200, "{}");

  // The builder's copy has history this checkout lacks: nothing is forced.
  auto behind = plane.call("POST", "/api/projects/work/zevireru-link", "");
  // A push that fails does not fail the link: the status stays 200 and the reason travels in
  // repoHint.
  ASSERT_EQ(behind.status, 200) << behind.body;
  EXPECT_NE(behind.body.find(R"("repoHint":"could not push the code to the builder: The builder's copy of this project has changes this checkout doesn't. Pull the 'mossgate' remote (the Git tab only pulls origin, so ask the project's agent to do it), then sync again.")"),
            std::string::npos)
      << behind.body;
  EXPECT_NE(behind.body.find(R"("repoPushed":false)"), std::string::npos);
  // With the branch gone from the bare repository, the next push creates it and has no foreign
  // history to conflict with.
  ASSERT_EQ(testing::run_shell("git -C '" + bare.string() + "' update-ref -d refs/heads/main").code, 0);

  auto linked = plane.call("POST", "/api/projects/work/zevireru-link", "");
  ASSERT_EQ(linked.status, 200) << linked.body;
  // The whole body is compared, so the field order counts too. The remote is "mossgate" because
  // origin is already taken by the GitHub address.
  EXPECT_EQ(linked.body, R"({"projectId":"work","zevireruProjectId":"c5","pushed":[],"failed":[],"docsMirror":"retired",)"
                         R"("appLinked":false,"repoLinked":true,"repoReady":false,"repoHint":null,"repoRemote":"mossgate",)"
                         R"("repoUrl":")" + hosted + R"(","repoBranch":"main","repoPushed":true,"repoFirstCommit":false})");
  EXPECT_EQ(project_reads::get(plane.root(), "work")->meta.zevireru_project_id.value_or(""), "c5");
  // The push record is under the control plane's root, in the folder named after the project id,
  // and not in the checkout at `work`.
  EXPECT_TRUE(repo_sync::read(plane.root() / "work").want_cloud);
  // Finding "mine" in the bare repository proves that the push went through the rewritten address.
  EXPECT_EQ(testing::run_shell("git -C '" + bare.string() + "' log -1 --format=%s main").out, "mine\n");
  EXPECT_EQ(testing::run_shell(g + "remote get-url --push origin").out, "https://github.com/octo/work.git\n")
      << "a GitHub origin is left alone";
  std::string offered, told;
  // Later matches overwrite earlier ones, so after the loop these hold the last POST and the last
  // PATCH. For the POST the target is compared as well as the method.
  for (const auto& seen : stub.seen()) {
    if (seen.method == "POST" && seen.target == "/api/zevireru/projects") offered = seen.body;
    if (seen.method == "PATCH") told = seen.body;
  }
  // The id offered again is the one recorded by the first link, so that link was kept even though
  // its push was refused.
  EXPECT_TRUE(offered.starts_with(R"({"id":"c5",)")) << "the second link offers the recorded id: " << offered;
  EXPECT_NE(offered.find(R"("name":"Work","origin":"desktop","kind":"coding"})"), std::string::npos) << offered;
  std::string first_offer;
  // The empty check makes this loop keep the first match, the offer made before any id had been
  // recorded.
  for (const auto& seen : stub.seen())
    if (first_offer.empty() && seen.method == "POST" && seen.target == "/api/zevireru/projects") first_offer = seen.body;
  // The fresh id cannot be known in advance, so its length is checked instead: the same body with
  // an empty id, plus 36.
  EXPECT_EQ(first_offer.size(), std::string(R"({"id":"","name":"Work","origin":"desktop","kind":"coding"})").size() + 36)
      << "a fresh id of 36 characters first: " << first_offer;
  // The platform is told the hosted address, not the file path that git really pushed to.
  EXPECT_EQ(told, R"({"repo":{"provider":"artifacts","url":")" + hosted + R"(","defaultBranch":"main"}})");


  // An empty repository: the remote set up, nothing pushed.
  const fs::path empty = fs::canonical(src.path()) / "empty";
  // A repository without a commit still has a current branch name, and "trunk" must come back as
  // repoBranch further down.
  ASSERT_EQ(testing::run_shell("git init -q -b trunk '" + empty.string() + "'").code, 0);
  ASSERT_EQ(coding_project("empty", "Empty", empty), 200);
  auto ready = plane.call("POST", "/api/projects/empty/zevireru-link", "");
  ASSERT_EQ(ready.status, 200) << ready.body;
  // This checkout has no remotes, so the builder's takes the name origin, where the earlier one
  // stood beside an existing origin as mossgate.
  EXPECT_NE(ready.body.find(R"("repoLinked":false,"repoReady":true,"repoHint":"there is nothing to sync yet — this project has no files to commit.","repoRemote":"origin",)"),
            std::string::npos)
      << ready.body;
  EXPECT_NE(ready.body.find(R"("repoBranch":"trunk","repoPushed":false,"repoFirstCommit":false})"), std::string::npos) << ready.body;
  // This repository has no rewrite rule, so git prints the hosted address as it was stored. In
  // `work` the same command would show the rewritten one.
  EXPECT_EQ(testing::run_shell("git -C '" + empty.string() + "' remote get-url origin").out, hosted + "\n");

  // "bare" here is the id of a project made without a repository and has nothing to do with the
  // bare git repository above.
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"bare","title":"B","repo":false})").status, 200);
  auto no_repo = plane.call("POST", "/api/projects/bare/zevireru-link", "");
  ASSERT_EQ(no_repo.status, 200) << no_repo.body;
  EXPECT_NE(no_repo.body.find(R"("repoHint":"this project has no code repository yet — create one in the Git tab, then sync it to the builder.")"),
            std::string::npos)
      << no_repo.body;

  // Signed out, an existing project is refused with 400 while an unknown one still gives 404, so
  // the project is looked up before the sign-in matters.
  builder::set_identity_source(&signed_out);
  auto out = plane.call("POST", "/api/projects/bare/zevireru-link", "");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body, R"({"error":"sign in to sync this project to the cloud"})");
  EXPECT_EQ(plane.call("POST", "/api/projects/nope/zevireru-link", "").status, 404);
}


// A platform standing in for the hosted one: what it was asked, a cloud id
// of its own, the template document refused once with a newer version.
struct ConflictOncePlatform final : builder::ZevireruApi {
  // Calls in the order they came, with their main arguments, so the test can check both the
  // sequence and the versions. The methods that fail with "not asked" leave no entry.
  std::vector<std::string> calls;
  // Answers "cloud-9" whatever id is offered, which lets the test tell the platform's id from the
  // one proposed to it.
  Result<std::string> create_or_reuse_project(std::string_view id, std::string_view, std::string_view,
                                              const std::optional<std::string>&) override {
    calls.push_back("project " + std::string(id));
    return std::string("cloud-9");
  }
  // Version 3 with a null body: the first put must be based on 3, and the document to send differs
  // from what the platform holds.
  Result<std::optional<builder::DocSnapshot>> get_doc(std::string_view p, std::string_view t, std::string_view k) override {
    calls.push_back("get " + std::string(p) + " " + std::string(t) + " '" + std::string(k) + "'");
    return std::optional<builder::DocSnapshot>(builder::DocSnapshot{json::Value(), 3});
  }
  // A put based on 3 is refused as a conflict that names version 7. A second one based on 7 is
  // accepted and becomes version 8, so a sender that kept its old base would be refused again.
  Result<builder::DocSnapshot, builder::PutDocError> put_doc(std::string_view, std::string_view, std::string_view,
                                                             const json::Value& body, std::int64_t base) override {
    calls.push_back("put " + std::to_string(base) + " " + json::write(body));
    if (base == 3) return std::unexpected(builder::PutDocError{true, std::nullopt, 7, {}});
    return builder::DocSnapshot{body, base + 1};
  }
  Status link_app(std::string_view, std::string_view) override { return fail("not asked"); }
  Status set_repo(std::string_view, std::string_view, std::string_view, const std::optional<std::string>&) override {
    return fail("not asked");
  }
  // The address is well formed and the provider alone is the wrong kind, so the refusal has to
  // come from looking at the provider.
  Result<builder::PlatformRepo> ensure_repo(std::string_view, const std::optional<std::string>&) override {
    calls.push_back("repo");
    return builder::PlatformRepo{"github", "https://github.com/x/y.git", std::nullopt};
  }
  Result<builder::RepoToken> repo_token(std::string_view, bool) override { return fail("not asked"); }
  Status archive_project(std::string_view) override { return fail("not asked"); }
};

// The template document goes once more on the platform's version after a
// conflict; a platform that answers a repository of another provider gets
// no remote and says so.
TEST_F(CloudProjects, ALinkSendsTheTemplateDocumentAgainAfterAConflict) {
  testing::TempDir src;
  const fs::path work = fs::canonical(src.path()) / "tpl";
  ASSERT_EQ(testing::run_shell("git init -q -b main '" + work.string() + "' && git -C '" + work.string() +
                               "' -c user.name=t -c user.email=t@e commit -q --allow-empty -m one")
                .code,
            0);
  ASSERT_EQ(coding_project("tpl", "Tpl", work), 200);
  auto p = project_reads::get(plane.root(), "tpl");
  ASSERT_TRUE(p);
  p->meta.template_ref = project::TemplateRef{"starter", "2", "2027-01-01T00:00:00Z", std::nullopt, std::string("catalog"),
                                              std::nullopt, std::nullopt};
  // Saved because link_zevireru is given a root and an id and loads the project for itself; a
  // change to this copy alone would not reach it.
  ASSERT_TRUE(project::save(plane.root(), *p));

  ConflictOncePlatform platform;
  // Called directly rather than through the route so that the double can stand in for the
  // platform. The fixture's signed-out identity stays in force and does not get in the way.
  auto linked = link_zevireru(plane.root(), platform, "tpl");
  ASSERT_TRUE(linked) << linked.error().message;
  // The template fields left unset above are sent as nulls, not left out.
  const std::string doc = R"({"id":"starter","version":"2","source":"catalog","sha":null,"repo":null,"namespace":null,"appliedAt":"2027-01-01T00:00:00Z"})";
  // Five calls: project, get, two puts, repo. The first is counted but not compared, because the
  // id offered in it is made afresh on each run.
  ASSERT_EQ(platform.calls.size(), 5u);
  EXPECT_EQ(platform.calls[1], "get cloud-9 template ''");
  EXPECT_EQ(platform.calls[2], "put 3 " + doc);
  EXPECT_EQ(platform.calls[3], "put 7 " + doc) << "again on the platform's version";
  EXPECT_EQ(platform.calls[4], "repo");
  // The template is listed as pushed once, although it took two puts.
  EXPECT_NE(json::write(*linked).find(R"("zevireruProjectId":"cloud-9","pushed":["template"])"), std::string::npos)
      << json::write(*linked);
  EXPECT_NE(json::write(*linked).find(R"("repoHint":"could not send the repository to the cloud: the platform answered a 'github' repository, not a Ruz Irazuzaru one","repoRemote":null)"),
            std::string::npos)
      << json::write(*linked);
  EXPECT_EQ(testing::run_shell("git -C '" + work.string() + "' remote").out, "") << "no remote added";
  // The cloud id is kept even though the repository could not be set up, so a later link can offer
  // it again.
  EXPECT_EQ(project_reads::get(plane.root(), "tpl")->meta.zevireru_project_id.value_or(""), "cloud-9");
}


TEST(CloudIds, FreeIdsFromNames) {
  // Static so that the lambda below can use it without a capture and still convert to a plain
  // function pointer. It is filled by assignment on the next line, so a repeated run starts from
  // the same ids.
  static std::vector<std::string> taken;
  taken = {"shop", "shop-2"};
  const auto is_taken = [](const fs::path&, std::string_view id) -> Result<bool> {
    return std::find(taken.begin(), taken.end(), id) != taken.end();
  };
  // "Shop" becomes "shop", which is taken, as is "shop-2", so the answer is "shop-3". "!!!" leaves
  // nothing usable and falls back to a fixed id, an underscore is kept, and 70 letters are cut to
  // 64.
  struct Case {
    std::string name, id;
  } cases[] = {
      {"Über Café!!", "ber-caf"}, {"!!!", "cloud-project"}, {"My_App 2", "my_app-2"}, {"Shop", "shop-3"},
      {std::string(70, 'a'), std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    auto id = free_project_id(c.name, is_taken, "/");
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(*id, c.id) << c.name;
  }
}

}  // namespace
}  // namespace rez::repo_roundtrip
