// A publish job driven against a loopback stand-in of the hosted builder
// that also serves the published app: the upload's body and bearer, the
// visibility, the address fetched until it serves, and how each failure
// ends the job.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "base/json/parse.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "repo/builder/builder.hpp"
#include "repo/publish/ship.hpp"

namespace rez::publish {
namespace {

// Global because the identity source is installed as a plain function pointer, which cannot carry
// state of its own.
std::atomic<bool> g_signed_in{true};
// Signed out is a successful result holding an empty optional, not an error, so the signed-out
// case has a person who is absent rather than a lookup that failed.
Result<std::optional<std::string>> test_identity() {
  if (!g_signed_in) return std::optional<std::string>();
  return std::optional<std::string>("jwt-person-1");
}

// mu guards what the handler changes while it answers: the request log and the count of misses
// left. stub is declared last, so the fields its handler uses are built before it and destroyed
// after it; moving it up would let a request reach members that do not exist.
struct Builder {
  std::mutex mu;
  std::vector<testing::HttpStub::Seen> seen;
  testing::HttpStub::Reply upload{200, "application/json", ""};
  int page_misses = 0;  // the app's address answers 404 this many times first
  int visibility_status = 200;
  testing::HttpStub stub{[this](const testing::HttpStub::Seen& s) {
    std::lock_guard hold(mu);
    seen.push_back(s);
    if (s.target == "/api/apps/publish-bundle") {
      // An empty upload body stands for the normal success answer, built here because its address
      // needs the port; a case that sets a body gets exactly its own reply sent back.
      if (!upload.body.empty()) return upload;
      return testing::HttpStub::Reply{200, "application/json",
                                      R"({"success":true,"data":{"appId":"app-9","deploymentId":"dep-1","url":")" +
                                          base() + R"(/live"}})"};
    }
    if (s.target == "/api/apps/app-9/visibility")
      return testing::HttpStub::Reply{visibility_status, "application/json",
                                      visibility_status == 200 ? "{}" : R"({"error":{"message":"no such app"}})",
                                      visibility_status == 200 ? "OK" : "Not Found"};
    if (s.target == "/live") {
      if (page_misses > 0) {
        --page_misses;
        return testing::HttpStub::Reply{404, "text/plain", "not yet", "Not Found"};
      }
      return testing::HttpStub::Reply{302, "text/plain", "", "Found", {{"Location", "/live/"}}};
    }
    // The page sits behind a redirect and is labelled as binary, so a verified job needs the
    // redirect followed and the page accepted despite its content type.
    if (s.target == "/live/") return testing::HttpStub::Reply{200, "application/octet-stream", "<!DOCTYPE html><p>hi"};
    return testing::HttpStub::Reply{404, "text/plain", "", "Not Found"};
  }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(stub.port()); }
  std::vector<std::string> targets() {
    std::lock_guard hold(mu);
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.method + " " + s.target);
    return out;
  }
  // Returns a copy taken under the lock; a request that did not arrive gives a default Seen, so
  // expectations on it fail instead of reading a dangling entry.
  testing::HttpStub::Seen first(const std::string& target) {
    std::lock_guard hold(mu);
    for (const auto& s : seen)
      if (s.target == target) return s;
    return {};
  }
};

// Construction signs the person in again, since an earlier case may have cleared the shared flag,
// and destruction takes the identity source out so that it does not leak into other tests.
struct Fixture {
  testing::TempDir t;
  Builder b;
  int pauses = 0;
  Fixture() {
    g_signed_in = true;
    builder::set_identity_source(&test_identity);
    testing::write_file(t / "wrangler.json", R"({"main":"index.js"})");
    testing::write_file(t / "index.js", "export default {}\n");
  }
  ~Fixture() { builder::set_identity_source(nullptr); }
  PublishSteps steps(PublishJobs& jobs, const std::string& job, const std::string& visibility) {
    // The pause counts its calls and returns at once, so retries take no real time; it captures
    // this fixture, which has to outlive the steps.
    return builder_steps(jobs, job, b.base(), visibility, package_folder(t.path()),
                         [this](std::chrono::milliseconds) { ++pauses; });
  }
};

TEST(PublishShip, AFirstPublishUploadsSetsVisibilityAndWaitsUntilTheAddressServes) {
  Fixture f;
  f.b.page_misses = 2;
  PublishJobs jobs;
  const std::string id = jobs.start("p1", "dir").second.id;
  auto job = run_job(jobs, id, std::nullopt, f.steps(jobs, id, "public"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, PublishPhase::Done) << job->log;
  EXPECT_EQ(job->url.value_or(""), f.b.base() + "/live");
  EXPECT_EQ(job->appId.value_or(""), "app-9");
  EXPECT_EQ(job->visibility.value_or(""), "public");
  EXPECT_TRUE(job->verified);
  // The whole log is compared, which fixes the order of the steps as well as their wording: two
  // misses give two retry lines and, below, two pauses before the address serves.
  EXPECT_EQ(job->log,
            "packaged: entry index.js \u2014 1 module(s), 0 asset(s)\n"
            "first publish \u2014 a new app row will be created\n"
            "app app-9 \u2014 deployment dep-1\n"
            "bundle deployed: " + f.b.base() + "/live\n"
            "visibility: public\n"
            "verify: HTTP 404, retrying\n"
            "verify: HTTP 404, retrying\n"
            "verify: the URL serves\n"
            "published: " + f.b.base() + "/live\n");
  EXPECT_EQ(f.pauses, 2);
  const auto upload = f.b.first("/api/apps/publish-bundle");
  EXPECT_EQ(upload.header("authorization"), "Bearer jwt-person-1");
  auto body = json::parse(upload.body);
  ASSERT_TRUE(body && body->is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->as_object()) keys.push_back(k);
  // On a first publish appId and title are left out of the body rather than sent empty, so exactly
  // these two keys remain, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"bundle", "wranglerJson"}));
  EXPECT_EQ(body->find("wranglerJson")->as_string(), R"({"main":"index.js"})");
  const auto put = f.b.first("/api/apps/app-9/visibility");
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.body, R"({"visibility":"public"})");
}

TEST(PublishShip, ARepublishKeepsTheAppAndAPrivateAppIsNotFetched) {
  Fixture f;
  PublishJobs jobs;
  const std::string id = jobs.start("p1", "dir").second.id;
  auto job = run_job(jobs, id, std::string("app-9"), f.steps(jobs, id, "private"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, PublishPhase::Done) << job->log;
  EXPECT_FALSE(job->verified);
  EXPECT_NE(job->log.find("republishing app app-9 \u2014 the URL stays stable\n"), std::string::npos);
  EXPECT_NE(job->log.find("visibility: private\nverify: skipped \u2014 a private app's URL is owner-gated\n"),
            std::string::npos);
  // The exact list shows that no fetch of the address followed the visibility call.
  EXPECT_EQ(f.b.targets(), (std::vector<std::string>{"POST /api/apps/publish-bundle", "PUT /api/apps/app-9/visibility"}));
  auto body = json::parse(f.b.first("/api/apps/publish-bundle").body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->as_object().begin()->first, "appId");
}

TEST(PublishShip, EachFailureEndsTheJobWithItsSentence) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> arrange;
    std::string error;
    bool keeps_app;
  };
  // Each error is compared as a prefix, which lets the not-JSON case leave out whatever follows
  // the colon. keeps_app is true for the two failures that come after a successful upload: by then
  // the job knows its app id, though it still ends without an address.
  const std::vector<Case> cases = {
      {"signed out", [](Fixture&) { g_signed_in = false; }, std::string(kSignInToPublish), false},
      {"refused",
       [](Fixture& f) {
         f.b.upload = {413, "application/json", R"({"error":{"message":"bundle too big"}})", "Payload Too Large"};
       },
       "the builder refused the bundle: HTTP 413 Payload Too Large: bundle too big", false},
      {"not json", [](Fixture& f) { f.b.upload = {200, "text/plain", "ok!"}; },
       "the publish-bundle response is not JSON (HTTP 200 OK): ", false},
      {"visibility", [](Fixture& f) { f.b.visibility_status = 404; },
       "the app deployed but could not be made public: HTTP 404 Not Found: no such app", true},
      {"never serves", [](Fixture& f) { f.b.page_misses = 100; },
       "deployed but the URL never served (last: HTTP 404) \u2014 the builder may have lost the deployment record", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Runs after the fixture is built, because its constructor would undo the signed-out case.
    c.arrange(f);
    PublishJobs jobs;
    const std::string id = jobs.start("p1", "dir").second.id;
    auto job = run_job(jobs, id, std::nullopt, f.steps(jobs, id, "public"));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->phase, PublishPhase::Failed);
    EXPECT_EQ(job->error.value_or("").substr(0, c.error.size()), c.error);
    EXPECT_EQ(job->appId.has_value(), c.keeps_app);
    EXPECT_FALSE(job->url);
    if (std::string(c.what) == "signed out") EXPECT_TRUE(f.b.targets().empty());
    if (std::string(c.what) == "never serves") {
      // The 100 misses outlast the verification, which gives up after eight pauses, each matched
      // by one retry line in the log.
      EXPECT_EQ(f.pauses, 8);
      std::size_t retries = 0;
      for (std::size_t at = 0; (at = job->log.find("verify: HTTP 404, retrying\n", at)) != std::string::npos; ++at)
        ++retries;
      EXPECT_EQ(retries, 8u);
    }
  }
}

TEST(PublishShip, ADriverThatThrowsStillEndsItsJob) {
  PublishJobs jobs;
  const std::string id = jobs.start("p1", "dir").second.id;
  PublishSteps steps;
  // The other steps stay empty, so this passes when the driver goes no further than the throwing
  // step and puts the exception's text into the job's error.
  steps.package = []() -> Result<PublishBundle> { throw std::runtime_error("disk vanished"); };
  auto job = run_job(jobs, id, std::nullopt, steps);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, PublishPhase::Failed);
  EXPECT_EQ(job->error.value_or(""), "the publish driver crashed: disk vanished");
  EXPECT_FALSE(jobs.start("p1", "dir").first);
}

}  // namespace
}  // namespace rez::publish
