// Release publishing on the real program: the files read from a stand-in
// Git server on loopback, uploaded to the loopback stand-in for
// Cloudflare's object API, the outcomes recorded on the release.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "pipeline/spec/spec.hpp"
#include "providers/cloudflare/cloudflare_stub.hpp"
#include "shipping/releases/publish_env_testing.hpp"
#include "store/digest/digest.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// Served by the Git stub and also the source of the size and sha256 in release_of; the two must
// agree or read_local_copy rejects the download.
const std::string kApk = "APK-FILE-BYTES";

// Builds the JSON of a release with one artifact. The path in its local copy must fit the route
// the Git stub answers: version 1.2.0 gives /me/shop/releases/download/shop-v1.2.0/shop.apk. The
// reader uses that path, not the placeholder url.
std::string release_of(const std::string& version, const std::string& status) {
  const std::string path = "/me/shop/releases/download/shop-v" + version + "/shop.apk";
  return R"({"title":")" + version + R"(","fields":{"version":")" + version + R"(","status":")" + status +
         R"(","tag":"shop-v)" + version + R"(","artifacts":[{"name":"shop.apk","kind":"apk","size":)" +
         std::to_string(kApk.size()) + R"(,"sha256":")" + store::digest::sha256_hex(kApk) +
         R"(","hostedAt":[{"channel":"local","url":"x","path":")" + path + R"(","at":"2027-01-01T00:00:00Z"}]}]}})";
}

// Paths of the PUT requests in the order the stub logged them; other methods are left out, so the
// result counts uploads only.
std::vector<std::string> bucket_puts(const cloudflare_stub::Stub& cf) {
  std::vector<std::string> out;
  for (const auto& r : cf.log())
    if (r.find("method")->as_string() == "PUT") out.push_back(r.find("path")->as_string());
  return out;
}

// The steps build on one another and cannot be reordered: 1.2.0 starts as cut, the pipeline
// document appears, its channels are switched on, 1.3.0 is added, and only then is 1.2.0 patched
// to verified.
TEST(ReleasePublishOverHttp, ChecksFirstThenSendsEachChannelAndRecordsIt) {
  testing::HttpStub git([](const testing::HttpStub::Seen& s) {
    if (s.target.starts_with("/me/shop/releases/download/") && s.target.ends_with("/shop.apk"))
      return testing::HttpStub::Reply{200, "application/octet-stream", kApk};
    return testing::HttpStub::Reply{404, "text/plain", "not found", "Not Found"};
  });
  cloudflare_stub::Stub cf;
  ASSERT_NE(cf.port(), 0);
  testing::TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(testing::run_shell("git -c init.defaultBranch=main init -q '" + repo.string() + "'").code, 0);
  Served svc(releases::testing_env::publish_env(git.port(), cf.base()));
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding","repo":false})").status, 200u);
  ASSERT_EQ(svc.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}").status,
            200u);
  const std::string publish = "/api/projects/p1/pipeline/releases/1.2.0/publish";

  // No pipeline document yet.
  ASSERT_EQ(svc.call("POST", "/api/projects/p1/c/releases", release_of("1.2.0", "cut")).status, 200u);
  // A dry run gets past the verified check although the release is only cut, so the refusal comes
  // from the absent pipeline document.
  Answer no_doc = svc.call("POST", publish, R"({"dryRun":true})");
  EXPECT_EQ(no_doc.status, 400u);
  EXPECT_EQ(str(no_doc.json(), "error"), "this project has no pipeline");

  pipeline::PipelineSpec spec;
  spec.app = "shop";
  ASSERT_TRUE(pipeline_spec::save(repo, spec).has_value());
  Answer none_on = svc.call("POST", publish, R"({"dryRun":true})");
  EXPECT_EQ(none_on.status, 400u);
  EXPECT_EQ(str(none_on.json(), "error"), "no channel is on for this project \u2014 switch r2 or github on in Ship > Pipeline");
  // The prefix "rel" and app "shop" give the key rel/shop/v1.2.0/shop.apk that the upload is
  // checked against further down.
  spec.channels.r2 = {true, "shop-apps", "rel", "https://cdn.example"};
  spec.channels.github = {true, "me/shop"};
  ASSERT_EQ(pipeline_spec::validate(spec).value_or(""), "");
  ASSERT_TRUE(pipeline_spec::save(repo, spec).has_value());

  const std::string token = svc.terminal_credential();
  ASSERT_FALSE(token.empty());
  // The terminal credential may preview a publish; the same token is turned away from the real one
  // below.
  Answer dry = call_as(svc.port, token, "POST", publish, R"({"dryRun":true,"channels":["r2"]})");
  ASSERT_EQ(dry.status, 200u) << dry.body;
  const json::Value dry_answer = dry.json();
  EXPECT_TRUE(member(dry_answer, "dryRun").as_bool());
  const json::Value& planned = member(dry_answer, "outcomes").as_array().at(0);
  EXPECT_EQ(planned.find("error"), nullptr) << "written only when there is one";
  EXPECT_EQ(str(planned, "status"), "dry-run") << dry.body;
  // 1.2.0 is the only release at this point and so the newest, which adds latest.json to the plan.
  EXPECT_EQ(member(planned, "items").as_array().size(), 2u) << "the file and latest.json";
  // The release is still unverified, which would answer 400, so the 403 shows that permission is
  // settled before the release is looked at.
  Answer agent = call_as(svc.port, token, "POST", publish, "{}");
  EXPECT_EQ(agent.status, 403u);
  EXPECT_NE(str(agent.json(), "error").find("publishing a release to a remote channel"), std::string::npos);

  // Calls as the "ui" caller, which may publish for real. A call without an answer yields a
  // default Answer, so the expectations fail instead of an empty result being read.
  auto person = [&](const std::string& target, const std::string& body) {
    auto a = call(svc.port, "POST", target, body, "ui");
    return a ? std::move(*a) : Answer{};
  };
  Answer unverified = person(publish, "{}");
  EXPECT_EQ(unverified.status, 400u);
  EXPECT_EQ(str(unverified.json(), "error"),
            "release 1.2.0 is cut, not verified \u2014 a channel gets what the pipeline published and checked. Wait for "
            "the release job, or use dryRun to preview");
  // r2 is valid and comes first, yet the unknown s3 refuses the whole request.
  Answer odd = person(publish, R"({"channels":["r2","s3"],"dryRun":true})");
  EXPECT_EQ(odd.status, 400u);
  EXPECT_EQ(str(odd.json(), "error"), "no channel 's3' \u2014 r2 or github");
  EXPECT_EQ(person("/api/projects/p1/pipeline/releases/7.0.0/publish", R"({"dryRun":true})").status, 404u);
  EXPECT_TRUE(bucket_puts(cf).empty()) << "nothing uploaded before the checks pass";

  // 1.2.0 verified while 1.3.0 exists: its file goes up, latest.json stays
  // away; the GitHub channel fails beside it and both are recorded.
  ASSERT_EQ(svc.call("POST", "/api/projects/p1/c/releases", release_of("1.3.0", "cut")).status, 200u);
  const json::Value listed = svc.call("GET", "/api/projects/p1/c/releases").json();
  std::string id;
  // Accepts the listing as a bare array or as an object with "records".
  for (const auto& r : listed.is_array() ? listed.as_array() : member(listed, "records").as_array())
    if (str(r, "title") == "1.2.0") id = str(r, "id");
  ASSERT_FALSE(id.empty()) << json::write(listed);
  ASSERT_EQ(svc.call("PATCH", "/api/projects/p1/c/releases/" + id, R"({"fields":{"status":"verified"}})").status, 200u);
  // An empty body picks the channels from the spec, r2 before github, which fixes the order of the
  // outcomes.
  Answer done = person(publish, "{}");
  ASSERT_EQ(done.status, 200u) << done.body;
  const json::Value done_answer = done.json();
  const auto& outcomes = member(done_answer, "outcomes").as_array();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(str(outcomes[0], "channel"), "r2");
  EXPECT_EQ(str(outcomes[0], "status"), "published") << done.body;
  // 1.2.0 is no longer the newest, so the outcome's url is that of its first file and not of
  // latest.json.
  EXPECT_EQ(str(outcomes[0], "url"), "https://cdn.example/rel/shop/v1.2.0/shop.apk");
  EXPECT_EQ(str(outcomes[1], "status"), "failed");
  const auto puts = bucket_puts(cf);
  // One upload, the apk: the higher 1.3.0 keeps latest.json away although it is only cut.
  ASSERT_EQ(puts.size(), 1u);
  // The key's slashes arrive as %2F, so the whole key is a single segment of the request path.
  EXPECT_EQ(puts[0], "/accounts/acct1/r2/buckets/shop-apps/objects/rel%2Fshop%2Fv1.2.0%2Fshop.apk");
  EXPECT_EQ(git.seen().at(0).header("authorization").find("forgejo-token") != std::string::npos, true);

  const json::Value after = svc.call("GET", "/api/projects/p1/c/releases/" + id).json();
  const json::Value& rec = after.find("record") ? member(after, "record") : after;
  const auto& recorded = member(member(rec, "fields"), "channels").as_array();
  // Each channel was recorded by its own patch; two entries show that the second kept the first.
  ASSERT_EQ(recorded.size(), 2u) << json::write(rec);
  EXPECT_EQ(str(recorded[0], "status"), "published");
  EXPECT_EQ(str(recorded[1], "status"), "failed");
  // The r2 success sets the stage, and the github failure recorded after it leaves the stage
  // alone.
  EXPECT_EQ(str(member(rec, "fields"), "stage"), "publish");
}

}  // namespace
}  // namespace rez
