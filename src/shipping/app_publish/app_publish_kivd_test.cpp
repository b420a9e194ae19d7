// Publishing a project's built app on the real program, signed in through a
// real keyring to a loopback stand-in of the hosted builder that also
// serves the published app: the request's refusals, the job followed to its
// end and kept as the project's last publish, a republish of the same app,
// one running job a project, and the publish a release cut asks for.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "hosted_sign_in.hpp"

namespace rez {
namespace {

namespace kf = kivd_fixture;
namespace fs = std::filesystem;

struct Publishing {
  testing::TempDir w;
  kf::HostedSignIn hosted{w.path()};
  std::optional<kf::Served> s;

  // Returns nothing because the fatal assertions need a void function; the caller has to check for
  // failures itself. The builder's answers and the environment are ready before the server is
  // started with them.
  void start() {
    ASSERT_TRUE(hosted.ready()) << hosted.why();
    answers("");
    std::map<std::string, std::string> env = hosted.env();
    env["MACHINE_TOKEN"] = kf::kToken;
    s.emplace(env);
    ASSERT_TRUE(s->healthy) << s->k.err();
    ASSERT_EQ(s->call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding","repo":false})").status,
              200u);
    // Nothing is really built: these are the files a build would leave, with wrangler.json naming
    // the worker and the asset folder relative to dist.
    const fs::path app = s->home.root() / "p1/app";
    testing::write_file(app / "dist/wrangler.json", R"({"main":"./worker.js","assets":{"directory":"./public"}})");
    testing::write_file(app / "dist/worker.js", "export default {}\n");
    testing::write_file(app / "dist/public/index.html", "<!doctype html><p>shop</p>\n");
  }
  // The builder's answers, the upload held until `hold` exists when given.
  void answers(const std::string& hold) const {
    // With "go" the upload's answer gets a "hold" member, and the request waits until a test
    // writes the file `go` in the folder `w`. That keeps a job running for as long as the test
    // needs it.
    const std::string upload =
        R"({"status":200,"body":{"success":true,"data":{"appId":"app-1","deploymentId":"dep-1","url":")" +
        hosted.base() + R"(/live"}})" + (hold.empty() ? "" : R"(,"hold":")" + hold + "\"") + "}";
    // Gives the builder its answers for the whole publish: the upload, the change of visibility,
    // and the page at /live that the job reads to verify the address.
    hosted.builder(R"({"POST /api/apps/publish-bundle":)" + upload +
                   R"(,"PUT /api/apps/app-1/visibility":{"status":200,"body":{}},)"
                   R"("GET /live":{"status":200,"body":"<!doctype html><p>live</p>"}})");
  }
  // Polls until the job is done or failed, for up to 30 s times the test time scale. A failed job
  // ends the wait as well, so callers still have to check the phase.
  json::Value ended() const {
    return s->poll(
        "/api/projects/p1/publish",
        [](const json::Value& v) {
          const std::string phase = kf::str(kf::member(v, "job"), "phase");
          return phase == "done" || phase == "failed";
        },
        std::chrono::milliseconds(static_cast<long>(30000 * testing::kTimeScale)));
  }
  // Gives the uploads since the builder started, not since the last look, so the counts grow
  // through a test.
  std::vector<json::Value> uploads() const {
    std::vector<json::Value> out;
    for (auto& a : hosted.asked())
      if (kf::str(a, "path") == "/api/apps/publish-bundle") out.push_back(a);
    return out;
  }
};

class AppPublishKivd : public ::testing::Test {
 protected:
  // The programs are checked before Publishing is made, since its members already begin the
  // sign-in; that is why `p` is an optional and not a plain member.
  void SetUp() override {
    REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
    REZ_NEED_PROGRAM("dbus-daemon", "dbus");
    p.emplace();
    // A fatal failure inside start() only returns from start(), so it has to be caught here to
    // stop the set-up.
    ASSERT_NO_FATAL_FAILURE(p->start());
  }
  std::optional<Publishing> p;
};

TEST_F(AppPublishKivd, APublishIsCheckedFollowedToItsEndAndKeptAsTheProjectsLastPublish) {
  Publishing& t = *p;
  kf::Served& s = *t.s;

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"visibility":"Public"})", R"(visibility must be "public" or "private", not "Public")"},
      {R"({"mode":"recipe"})",
       "mode must be \"dir\" (or absent), not \"recipe\" \u2014 publishing from a recipe was removed in REZ 0.5.2; "
       "build the app in the project's app directory and publish it (rez_publish_app)"},
      {R"({"gate":"manual"})",
       "gate \"manual\" is not accepted: a publish of the built app has no builder preview to wait at \u2014 inspect "
       "the local app with the Preview tab (or rez_preview_start) before publishing"},
  };
  // Each refusal is compared as a full sentence, since the caller is meant to act on its words.
  for (const auto& [body, sentence] : refusals) {
    kf::Answer no = s.call("POST", "/api/projects/p1/publish", body);
    EXPECT_EQ(no.status, 400u) << body;
    EXPECT_EQ(kf::str(no.json(), "error"), sentence);
  }
  EXPECT_EQ(s.call("POST", "/api/projects/nope/publish", "{}").status, 404u);
  EXPECT_EQ(s.call("GET", "/api/projects/p1/publish").body, R"({"job":null,"lastPublish":null})");
  // Checked after the unknown project too, so none of the four bad requests reached the builder.
  EXPECT_TRUE(t.uploads().empty()) << "a refused request sends nothing";

  kf::Answer started = s.call("POST", "/api/projects/p1/publish", "{}");
  ASSERT_EQ(started.status, 200u) << started.body;
  // The first number shows that the refused requests opened no job.
  EXPECT_EQ(started.body, R"({"jobId":"pub_000001"})");
  json::Value v = t.ended();
  // `job` and `last` refer into `v`, and `body` further down into `sent`. Both are assigned anew
  // for the republish, so these references must not be read after that.
  const json::Value& job = kf::member(v, "job");
  const std::string live = t.hosted.base() + "/live";
  EXPECT_EQ(kf::str(job, "phase"), "done") << json::write(v);
  EXPECT_EQ(kf::str(job, "url"), live);
  EXPECT_EQ(kf::str(job, "appId"), "app-1");
  EXPECT_EQ(kf::str(job, "visibility"), "public");
  EXPECT_TRUE(kf::member(job, "verified").as_bool());
  const std::string log = kf::str(job, "log");
  // start logs the acceptance counts before it queues the work, hence the first line.
  EXPECT_TRUE(log.starts_with("acceptance: ")) << log;
  EXPECT_NE(log.find("\npackaged: entry worker.js \u2014 1 module(s), 1 asset(s)\n"
                     "first publish \u2014 a new app row will be created\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("visibility: public\nverify: the URL serves\npublished: " + live + "\n")) << log;
  const json::Value& last = kf::member(v, "lastPublish");
  EXPECT_EQ(kf::str(last, "url"), live);
  EXPECT_EQ(kf::str(last, "appId"), "app-1");
  EXPECT_EQ(kf::str(last, "mode"), "dir");
  EXPECT_EQ(kf::str(last, "visibility"), "public");
  EXPECT_TRUE(kf::member(last, "verified").as_bool());
  EXPECT_NE(s.call("GET", "/api/projects/p1/changelog").body.find("\"publish\""), std::string::npos);

  auto sent = t.uploads();
  ASSERT_EQ(sent.size(), 1u);
  const json::Value& body = kf::member(sent[0], "body");
  // A first publish names no app, which leaves the builder to create one; the id it answers,
  // "app-1", is what the republish must send.
  EXPECT_EQ(body.find("appId"), nullptr);
  EXPECT_EQ(kf::str(kf::member(body, "bundle"), "mainModule"), "worker.js");
  // Assets are keyed by their path on the site, so dist/public/index.html is sent as
  // "/index.html".
  EXPECT_EQ(kf::str(kf::member(kf::member(body, "bundle"), "assets"), "/index.html"), "<!doctype html><p>shop</p>\n");

  // A republish sends the app the last publish made, so its address stays;
  // while it waits on the builder a second start is refused.
  t.answers("go");
  kf::Answer again = s.call("POST", "/api/projects/p1/publish", R"({"visibility":"public"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.body, R"({"jobId":"pub_000002"})");
  // The upload is held, so the second job cannot have ended yet, and the 409 does not depend on
  // timing.
  kf::Answer busy = s.call("POST", "/api/projects/p1/publish", "{}");
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(kf::str(busy.json(), "error"),
            "a publish is already running for this project (job pub_000002) \u2014 poll GET /api/projects/p1/publish "
            "until it finishes");
  // Creating the file lets the held upload answer; without it the wait below would run out.
  testing::write_file(t.w / "go", "");
  v = t.ended();
  EXPECT_EQ(kf::str(kf::member(v, "job"), "phase"), "done") << json::write(v);
  EXPECT_NE(kf::str(kf::member(v, "job"), "log").find("republishing app app-1 \u2014 the URL stays stable"),
            std::string::npos);
  sent = t.uploads();
  ASSERT_EQ(sent.size(), 2u);
  // The id comes from the project's last record, as the request body did not give one.
  EXPECT_EQ(kf::str(kf::member(sent[1], "body"), "appId"), "app-1");
}

TEST_F(AppPublishKivd, AReleaseCutPublishesTheAppFirstAndProbesWhatWasPublished) {
  Publishing& t = *p;
  kf::Served& s = *t.s;
  // A call that gets no answer becomes an empty Answer, so the status check that follows fails and
  // nothing reads an empty optional.
  auto cut = [&](const std::string& body) {
    auto a = kf::call(s.port, "POST", "/api/projects/p1/releases/cut", body, "ui");
    return a ? std::move(*a) : kf::Answer{};
  };

  // The body's address differs from the one published, so the answer shows which of the two the
  // cut used.
  kf::Answer done = cut(R"({"version":"1.0.0","tag":false,"publish":true,"url":"https://example.invalid/"})");
  ASSERT_EQ(done.status, 200u) << done.body;
  const std::string live = t.hosted.base() + "/live";
  EXPECT_EQ(kf::str(done.json(), "url"), live) << "the published address is probed, not the body's";
  // The stand-in lives on this machine, which the smoke probe never reads.
  EXPECT_TRUE(kf::str(done.json(), "smoke").starts_with("the smoke probe reads the public app, not this machine"))
      << done.body;
  json::Value v = s.call("GET", "/api/projects/p1/publish").json();
  EXPECT_EQ(kf::str(kf::member(v, "job"), "phase"), "done");
  // A release opens its log with the version where the route's publish writes the acceptance
  // counts.
  EXPECT_TRUE(kf::str(kf::member(v, "job"), "log").starts_with("release 1.0.0\npackaged: entry worker.js"));
  EXPECT_EQ(kf::str(kf::member(v, "lastPublish"), "url"), live);

  // While the route's own publish runs, a cut's publish fails its release.
  t.answers("go");
  ASSERT_EQ(s.call("POST", "/api/projects/p1/publish", "{}").status, 200u);
  kf::Answer busy = cut(R"({"version":"1.0.1","tag":false,"publish":true})");
  // The cut itself is answered with 200; the failure is in the release's status, and the note from
  // publish_for_release comes back as "smoke".
  ASSERT_EQ(busy.status, 200u) << busy.body;
  EXPECT_EQ(kf::str(kf::member(kf::member(busy.json(), "release"), "fields"), "status"), "failed");
  EXPECT_EQ(kf::str(busy.json(), "smoke"),
            "a publish is already running for this project (job pub_000002) \u2014 wait for it, then cut again");
  testing::write_file(t.w / "go", "");
  // Waits for the held job to end, so that the next cut is not refused as busy and dist is not
  // removed while a publish is still under way.
  t.ended();

  // A folder with nothing built fails the release before any job starts.
  fs::remove_all(s.home.root() / "p1/app/dist");
  kf::Answer unbuilt = cut(R"({"version":"1.0.2","tag":false,"publish":true})");
  ASSERT_EQ(unbuilt.status, 200u) << unbuilt.body;
  EXPECT_TRUE(kf::str(unbuilt.json(), "smoke").starts_with("publish: no wrangler.json in ")) << unbuilt.body;
  // The first cut made pub_000001 and the route's publish pub_000002. The id has not moved on, so
  // neither the busy cut nor the unbuilt one opened a job.
  EXPECT_EQ(kf::str(kf::member(s.call("GET", "/api/projects/p1/publish").json(), "job"), "id"), "pub_000002");
}

}  // namespace
}  // namespace rez
