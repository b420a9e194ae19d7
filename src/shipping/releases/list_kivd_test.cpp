// The releases list on the real program: records written through the
// collection routes, the pipeline document in a real checkout, the Git
// server named by the environment.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "pipeline/spec/spec.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// Joins a record's JSON as plain text: `artifacts` is a ready JSON array, or empty to leave the
// member out, and nothing is escaped. For "0.9.0" and "" the body is
// {"title":"0.9.0","fields":{"version":"0.9.0","status":"cut"}}; the final two braces close the
// fields and the record.
std::string release_body(const std::string& version, const std::string& artifacts) {
  std::string fields = R"({"version":")" + version + R"(","status":"cut")";
  if (!artifacts.empty()) fields += R"(,"artifacts":)" + artifacts;
  return R"({"title":")" + version + R"(","fields":)" + fields + "}}";
}

// Puts a space after each version, the last one included, so expected texts end in a space.
std::string versions_of(const json::Value& answer) {
  std::string out;
  for (const auto& r : member(answer, "releases").as_array()) out += str(member(r, "fields"), "version") + " ";
  return out;
}

// The steps share one running service and build on each other: project p1 is first listed empty,
// then with three releases, then with a pipeline document in its checkout. Project p2 and an
// unknown id come last and need nothing from p1.
TEST(ReleasesListOverHttp, ListsNewestFirstWithTheGitServersLinksAndThePipelinesChannels) {
  testing::TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(testing::run_shell("git -c init.defaultBranch=main init -q '" + repo.string() + "'").code, 0);
  Served svc({{"FORGEJO_URL", "http://127.0.0.1:3999"}, {"FORGEJO_ACCESS_TOKEN", "forgejo-token"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding","repo":false})").status, 200u);
  // Points the project at the checkout made above; the channels and app expected further down are
  // read through this path. json::write quotes and escapes the path for the body.
  ASSERT_EQ(svc.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}").status,
            200u);

  // No pipeline document yet and no release: the list still answers.
  Answer empty = svc.call("GET", "/api/projects/p1/pipeline/releases");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  // The whole answer is compared as text, which also fixes the order of its members and the
  // difference between null and an empty list.
  EXPECT_EQ(json::write(empty.json()), R"({"releases":[],"channels":null,"app":null,"devices":[]})");

  // The local copy comes second and its `url` is "x", so a link built from the first copy or from
  // `url` would show.
  const std::string local_apk =
      R"([{"name":"shop.apk","kind":"apk","arch":"arm64","size":42,"sha256":")" + std::string(64, 'a') +
      R"(","hostedAt":[{"channel":"r2","url":"https://cdn/shop.apk","at":"2027-01-10T09:00:00Z"},)"
      R"({"channel":"local","url":"x","path":"/me/shop/releases/download/shop-v1.1.0/shop.apk","at":"2027-01-10T09:00:00Z"}]}])";
  const std::string remote_apk = R"([{"name":"shop.apk","kind":"apk","size":7,"sha256":")" + std::string(64, 'b') +
                                 R"(","hostedAt":[{"channel":"github","url":"https://gh/shop.apk","at":"t"}]}])";
  // Written a second apart (the records' times are whole seconds), in an
  // order that is not the newest-first one.
  for (const std::string& body :
       {release_body("0.9.0", ""), release_body("1.1.0", local_apk), release_body("1.0.0", remote_apk)}) {
    Answer made = svc.call("POST", "/api/projects/p1/c/releases", body);
    ASSERT_EQ(made.status, 200u) << made.body;
    // Sleeping longer than a second gives each record a later stamp. With equal stamps the stable
    // sort would leave the records in the order the collection returned them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  Answer listed = svc.call("GET", "/api/projects/p1/pipeline/releases");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::Value got = listed.json();
  // Newest goes by creation time and not by version number: 1.0.0 was written last and so precedes
  // 1.1.0.
  EXPECT_EQ(versions_of(got), "1.0.0 1.1.0 0.9.0 ");
  EXPECT_TRUE(member(got, "channels").is_null()) << "no pipeline document";
  const auto& releases = member(got, "releases").as_array();
  const json::Value& local_row = member(member(releases[1], "fields"), "artifacts").as_array().at(0);
  EXPECT_EQ(str(local_row, "webUrl"), "http://127.0.0.1:3999/me/shop/releases/download/shop-v1.1.0/shop.apk");
  EXPECT_TRUE(member(local_row, "lanUrl").is_null()) << "no LAN address is known here";
  EXPECT_EQ(str(local_row, "arch"), "arm64");
  // Adding the links leaves the row's own list of copies whole.
  EXPECT_EQ(member(local_row, "hostedAt").as_array().size(), 2u);
  // The only copy is on "github", so there is no path to append to the server's address.
  const json::Value& remote = member(member(releases[0], "fields"), "artifacts").as_array().at(0);
  EXPECT_TRUE(member(remote, "webUrl").is_null());
  EXPECT_TRUE(member(remote, "lanUrl").is_null());
  EXPECT_EQ(json::write(member(member(releases[2], "fields"), "artifacts")), "[]") << "created when missing";
  EXPECT_EQ(str(member(releases[2], "fields"), "status"), "cut") << "the rest as stored";

  // The document is saved while the service runs; the next request must show it, since the list
  // loads it anew on each call.
  pipeline::PipelineSpec spec;
  spec.app = "shop";
  spec.channels.r2 = {true, "bucket", "apps", "https://cdn.example"};
  ASSERT_TRUE(pipeline_spec::save(repo, spec).has_value());
  const json::Value with_doc = svc.call("GET", "/api/projects/p1/pipeline/releases").json();
  EXPECT_EQ(str(with_doc, "app"), "shop");
  // The github channel was not set above and still appears, with the values the spec gives it by
  // default.
  EXPECT_EQ(json::write(member(with_doc, "channels")),
            R"({"r2":{"enabled":true,"bucket":"bucket","prefix":"apps","base_url":"https://cdn.example"},)"
            R"("github":{"enabled":false,"repo":""}})");

  // A project whose releases collection was taken away lists none.
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p2","title":"P2","typeId":"coding","repo":false})").status, 200u);
  // The delete must answer 200, which shows that the project had the collection before; the list
  // is then empty instead of an error.
  Answer dropped = svc.call("DELETE", "/api/projects/p2/collections/releases");
  ASSERT_EQ(dropped.status, 200u) << dropped.body;
  Answer none = svc.call("GET", "/api/projects/p2/pipeline/releases");
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(json::write(member(none.json(), "releases")), "[]");
  // An unknown project is an error, unlike a known project without the collection.
  EXPECT_EQ(svc.call("GET", "/api/projects/nope/pipeline/releases").status, 404u);
}

}  // namespace
}  // namespace rez
