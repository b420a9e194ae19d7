// The platform client against a real loopback server standing in for the
// hosted builder: what each call sends, how each answer is read, and that
// nothing leaves while nobody is signed in.
#include "repo/builder/platform.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "repo/builder/builder.hpp"

namespace {

namespace b = rez::builder;
using rez::testing::HttpStub;
using rez::testing::ScopedEnv;

rez::Result<std::optional<std::string>> signed_in_platform() { return std::optional<std::string>("jwt-9"); }
// A successful result holding an empty optional means that nobody is signed in; it is not a failed
// lookup.
rez::Result<std::optional<std::string>> signed_out_platform() { return std::optional<std::string>(); }

// The stand-in's answers by "<method> <target>"; anything else is 404.
struct Platform {
  // Member order matters here: `mu` and `replies` come before `stub`, whose handler uses them, so
  // they exist before it can run and outlive it. `url` comes last because it needs the stub's
  // port.
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> replies;
  HttpStub stub{[this](const HttpStub::Seen& s) {
    // The handler and reply() share `replies`, so a test can change an answer while the stub is
    // running.
    std::lock_guard lock(mu);
    HttpStub::Reply r;
    auto it = replies.find(s.method + " " + s.target);
    if (it == replies.end()) {
      r.status = 404;
      r.body = R"({"error":"no such thing"})";
    } else {
      r.status = it->second.first;
      r.body = it->second.second;
    }
    return r;
  }};
  // The two trailing slashes are deliberate: the repository test checks that no request target
  // begins with "//".
  ScopedEnv url{"REZ_BUILDER_URL", "http://127.0.0.1:" + std::to_string(stub.port()) + "//"};
  void reply(const std::string& what, int status, std::string body) {
    std::lock_guard lock(mu);
    replies[what] = {status, std::move(body)};
  }
  // Returns the body of the first matching request, however many followed. For a later call to the
  // same method and path, read stub.seen().back() instead.
  std::string sent(const std::string& what) {
    for (const auto& s : stub.seen())
      if (s.method + " " + s.target == what) return s.body;
    return "(not sent)";
  }
};

// The identity source is set outside the fixture's own objects, so TearDown clears it to keep one
// test's sign-in from reaching the next.
struct PlatformClient : ::testing::Test {
  void SetUp() override { b::set_identity_source(&signed_in_platform); }
  void TearDown() override { b::set_identity_source(nullptr); }
  Platform p;
  std::unique_ptr<b::ZevireruApi> api = b::hosted_platform();
};

TEST_F(PlatformClient, ProjectsAndTheirDocuments) {
  // This answer comes in the success/data envelope and the next one comes bare; the client must
  // read both.
  p.reply("POST /api/zevireru/projects", 200, R"({"success":true,"data":{"project":{"id":"cloud-7"}}})");
  auto made = api->create_or_reuse_project("offered", "Demo", "desktop", std::nullopt);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, "cloud-7") << "the platform's id, not the one offered";
  EXPECT_EQ(p.sent("POST /api/zevireru/projects"), R"({"id":"offered","name":"Demo","origin":"desktop"})");
  EXPECT_EQ(p.stub.seen().front().header("authorization"), "Bearer jwt-9");
  p.reply("POST /api/zevireru/projects", 200, R"({"project":{"id":7}})");
  EXPECT_EQ(api->create_or_reuse_project("x", "X", "desktop", std::string("web")).error().message,
            "the platform's project response had no project.id");
  // Still the first body, because sent() stops at the earliest match; the second call's "x" and
  // kind are not looked at here.
  EXPECT_EQ(p.sent("POST /api/zevireru/projects"), R"({"id":"offered","name":"Demo","origin":"desktop"})");
  p.reply("POST /api/zevireru/projects", 403, R"({"reason":"plan"})");
  EXPECT_EQ(api->create_or_reuse_project("x", "X", "desktop", std::nullopt).error().message,
            R"(the platform refused to create/reuse the project: HTTP 403: {"reason":"plan"})");

  // A document the platform does not have is none; an empty key is "_".
  auto none = api->get_doc("c1", "template", "");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  p.reply("GET /api/zevireru/projects/c1/docs/template/_", 200, R"({"doc":{"body":{"id":"t"},"version":4}})");
  auto got = api->get_doc("c1", "template", "");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->version, 4);
  EXPECT_EQ(rez::json::write((*got)->body), R"({"id":"t"})");
  p.reply("GET /api/zevireru/projects/c1/docs/template/_", 200, R"({"other":1})");
  // The dereference opens the Result, and the check is then on the optional inside: the call
  // succeeded but found no document.
  EXPECT_FALSE(*api->get_doc("c1", "template", "")) << "an answer without doc";

  // Writes: taken, a conflict with and without the platform's version, and
  // an answer without a doc.
  const auto body = *rez::json::parse(R"({"id":"t"})");
  const std::string put = "PUT /api/zevireru/projects/c1/docs/template/_";
  p.reply(put, 200, R"({"doc":{"body":{"id":"t"},"version":5}})");
  auto taken = api->put_doc("c1", "template", "", body, 4);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(taken->version, 5);
  EXPECT_EQ(p.sent(put), R"({"body":{"id":"t"},"baseVersion":4})");
  p.reply(put, 409, R"({"current":{"body":{"id":"old"},"version":9}})");
  // The write was based on version 4, so the 9 in the error can only come from the platform's
  // `current`.
  auto conflict = api->put_doc("c1", "template", "", body, 4);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().conflict);
  EXPECT_EQ(conflict.error().version, 9);
  EXPECT_EQ(rez::json::write(*conflict.error().current), R"({"id":"old"})");
  EXPECT_EQ(conflict.error().text(), "version conflict (cloud is at version 9)");
  // Without `current` there is no body to hand back, and the version falls back to the one sent.
  p.reply(put, 409, R"({"nothing":true})");
  auto bare = api->put_doc("c1", "template", "", body, 4);
  EXPECT_TRUE(bare.error().conflict);
  EXPECT_FALSE(bare.error().current);
  EXPECT_EQ(bare.error().version, 4) << "the base version sent";
  // Here `current` is an object, so its unreadable version replaces the base 4 with 0.
  p.reply(put, 409, R"({"current":{"version":"x"}})");
  EXPECT_EQ(api->put_doc("c1", "template", "", body, 4).error().version, 0);
  // A 200 is not enough for a write: without `doc` it fails, though get_doc took such an answer as
  // none.
  p.reply(put, 200, R"({"ok":true})");
  EXPECT_EQ(api->put_doc("c1", "template", "", body, 4).error().text(), "PUT doc: response had no doc");
}

TEST_F(PlatformClient, AppsRepositoriesTokensAndArchiving) {
  // 204 with an empty body must pass, as link_app reads only the status on success.
  p.reply("POST /api/zevireru/projects/c1/link-app", 204, "");
  ASSERT_TRUE(api->link_app("c1", "app-3"));
  EXPECT_EQ(p.sent("POST /api/zevireru/projects/c1/link-app"), R"({"appId":"app-3"})");
  // No reply is set for c2, so this takes the stub's 404 and shows the call's name, status and
  // whole JSON body in the message.
  EXPECT_EQ(api->link_app("c2", "app-3").error().message, R"(POST link-app: HTTP 404: {"error":"no such thing"})");

  p.reply("PATCH /api/zevireru/projects/c1", 200, "{}");
  ASSERT_TRUE(api->set_repo("c1", "artifacts", "https://a/git/ns/p-c1.git", std::nullopt));
  EXPECT_EQ(p.sent("PATCH /api/zevireru/projects/c1"), R"({"repo":{"provider":"artifacts","url":"https://a/git/ns/p-c1.git"}})");
  ASSERT_TRUE(api->archive_project("c1"));
  // set_repo has already sent a PATCH to this path, so sent() would return its body; the last
  // request seen is the archiving one.
  EXPECT_EQ(p.stub.seen().back().body, R"({"archived":true})");

  const std::string repo = "POST /api/zevireru/projects/c1/repo";
  // The envelope and the unknown member `x` must not get in the way of reading the record.
  p.reply(repo, 200,
          R"({"success":true,"data":{"repo":{"provider":"artifacts","url":"https://a/git/ns/p-c1.git","defaultBranch":"main","x":1}}})");
  auto ensured = api->ensure_repo("c1", std::nullopt);
  ASSERT_TRUE(ensured) << ensured.error().message;
  EXPECT_EQ(ensured->provider, "artifacts");
  EXPECT_EQ(ensured->default_branch, std::optional<std::string>("main"));
  EXPECT_EQ(p.sent(repo), "{}");
  // Only the provider is missing, so the message must name that field and not the url.
  p.reply(repo, 200, R"({"repo":{"url":"u"}})");
  EXPECT_EQ(api->ensure_repo("c1", std::string("starter")).error().message,
            "the platform's repo response was not readable: missing or bad field `provider`");
  EXPECT_EQ(p.stub.seen().back().body, R"({"templateName":"starter"})");
  // The enveloped error must come out as its bare message, "quota", after the prefix and status.
  p.reply(repo, 500, R"({"success":false,"error":{"message":"quota"}})");
  EXPECT_EQ(api->ensure_repo("c1", std::nullopt).error().message, "POST repo: HTTP 500: quota");

  const std::string token = "POST /api/zevireru/projects/c1/repo/token";
  p.reply(token, 200, R"({"token":"rt-1","url":"https://a/git/ns/p-c1.git","expiresAt":"2030-01-01T00:00:00Z"})");
  auto t = api->repo_token("c1", false);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->token, "rt-1");
  // 2030-01-01T00:00:00Z is 21915 days after the Unix epoch, and 21915 * 86400 = 1893456000.
  EXPECT_EQ(t->expires_at, std::optional<std::int64_t>(1893456000));
  EXPECT_EQ(p.sent(token), R"({"access":"read"})");
  // The token is present and the url is not, so this gets past the first check and fails at the
  // second.
  p.reply(token, 200, R"({"token":"rt-1"})");
  EXPECT_EQ(api->repo_token("c1", true).error().message, "the platform's token response had no url");
  EXPECT_EQ(p.stub.seen().back().body, R"({"access":"write"})");
  for (const auto& s : p.stub.seen()) EXPECT_FALSE(s.target.starts_with("//")) << "the base's trailing slashes dropped";
}

TEST_F(PlatformClient, NothingLeavesWhileNobodyIsSignedIn) {
  // Replaces the source that SetUp installed; the client made before this must notice, so the
  // identity is looked up at each call.
  b::set_identity_source(&signed_out_platform);
  EXPECT_EQ(api->create_or_reuse_project("x", "X", "desktop", std::nullopt).error().message, b::kSignInToSync);
  EXPECT_EQ(api->get_doc("c1", "template", "").error().message, b::kSignInToSync);
  EXPECT_EQ(api->ensure_repo("c1", std::nullopt).error().message, b::kSignInToSync);
  // The sentence stands alone, without the "POST link-app: " prefix that other failures of this
  // call carry.
  EXPECT_EQ(api->link_app("c1", "a").error().message, b::kSignInToSync);
  // Shows that the four refusals above were decided locally and not by an answer from the stub.
  EXPECT_TRUE(p.stub.seen().empty());
  EXPECT_EQ(&b::zevireru(), &b::zevireru()) << "one platform for the process";
}

}  // namespace
