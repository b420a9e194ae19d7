// The publish job registry and the driver of one publish, its builder side
// standing in as plain functions.
#include "repo/publish/jobs.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace rez::publish {
namespace {

// Follows p1 through a running job, a failed one and a finished one, with p2 started in between to
// show that projects do not block each other.
TEST(PublishJobs, OneRunningJobAProjectAndEveryJobByItsId) {
  PublishJobs jobs;
  auto [running, first] = jobs.start("p1", "dir");
  EXPECT_FALSE(running);
  EXPECT_EQ(first.id, "pub_000001");
  // The whole text is compared, which pins the field order and the absence of the unset optional
  // fields. Only startedAt is taken from the job, as it comes from the clock.
  const std::string fresh = json::write(json::to_value(first));
  EXPECT_EQ(fresh, R"({"id":"pub_000001","projectId":"p1","mode":"dir","phase":"packaging","log":"","truncated":false,)"
                   R"("startedAt":")" + first.startedAt + R"(","verified":false})");

  jobs.set_phase(first.id, PublishPhase::Uploading);
  auto [again, same] = jobs.start("p1", "dir");
  EXPECT_TRUE(again);
  EXPECT_EQ(same.id, first.id);
  // The second start of p1 must not use up a number, so p2 gets 2 and not 3.
  EXPECT_EQ(jobs.start("p2", "dir").second.id, "pub_000002") << "a start that finds its job running makes none";

  jobs.fail(first.id, "the builder refused the bundle: quota");
  auto failed = jobs.get(first.id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->phase, PublishPhase::Failed);
  EXPECT_EQ(failed->error, "the builder refused the bundle: quota");
  EXPECT_EQ(failed->log, "!! the builder refused the bundle: quota\n");
  EXPECT_TRUE(failed->finishedAt);
  // Failed is past the running phases, so the same project may start again; the old job must
  // remain readable by its id.
  auto [busy, next] = jobs.start("p1", "dir");
  EXPECT_FALSE(busy);
  EXPECT_NE(next.id, first.id);
  EXPECT_EQ(jobs.for_project("p1")->id, next.id);
  EXPECT_TRUE(jobs.get(first.id));

  jobs.set_app_id(next.id, "app1");
  jobs.set_visibility(next.id, "public");
  jobs.mark_verified(next.id);
  jobs.finish(next.id, "https://app1.example");
  // get hands out a copy, so this one keeps its values whatever the registry does next.
  const auto done = *jobs.get(next.id);
  EXPECT_EQ(done.phase, PublishPhase::Done);
  EXPECT_EQ(done.url, "https://app1.example");
  EXPECT_TRUE(done.verified);
  EXPECT_TRUE(json::write(json::to_value(done)).ends_with(
      R"("url":"https://app1.example","appId":"app1","verified":true,"visibility":"public"})"));

  // Ids it does not hold change nothing and fail nothing.
  jobs.append_line("pub_999999", "x");
  // finish both logs and changes fields, so this covers the two paths for an unknown id, neither
  // of which may create a job.
  jobs.finish("pub_999999", "u");
  EXPECT_FALSE(jobs.get("pub_999999"));
  EXPECT_FALSE(jobs.for_project("p9"));
}

TEST(PublishJobs, TheLogKeepsItsLastQuarterMebibyteFromALineStart) {
  PublishJobs jobs;
  const auto id = jobs.start("p1", "dir").second.id;
  // Four bytes below kLogCap, so nothing is cut yet.
  jobs.append_line(id, std::string(262139, 'a'));  // 262,140 bytes with its line feed
  EXPECT_FALSE(jobs.get(id)->truncated);
  // Five more bytes make 262,145, one over the cap. A cut inside the long line drops all of it,
  // since the kept text must begin at a line start.
  jobs.append_line(id, "next");
  auto j = *jobs.get(id);
  EXPECT_TRUE(j.truncated);
  EXPECT_EQ(j.log, "next\n");

  const auto big = jobs.start("p2", "dir").second.id;
  jobs.append_line(big, "first");
  // This line alone is longer than the cap, and the only line feed in the kept tail is its last
  // byte. No line starts within the tail, so the log ends up empty.
  jobs.append_line(big, std::string(kLogCap + 10, 'b'));
  j = *jobs.get(big);
  EXPECT_TRUE(j.truncated);
  EXPECT_EQ(j.log, "");
  // An emptied log must take new lines as usual.
  jobs.append_line(big, "after");
  EXPECT_EQ(jobs.get(big)->log, "after\n");
}

// Runs drive once for full success and once for a failure at each step, checking the exact log and
// where the phase stopped.
TEST(PublishDrive, EachStepLoggedAndTheFirstFailureEndsIt) {
  PublishBundle bundle;
  bundle.main_module = "index.js";
  bundle.modules = {{"index.js", "x"}, {"lib.js", "y"}};
  bundle.assets = {{"/index.html", "<html>"}};
  // result holds the address on success and the error's message otherwise. phase is what drive
  // itself leaves behind, so even the successful case expects Verifying: Done and Failed are set
  // by finish and fail, which this test does not call.
  struct Case {
    std::optional<std::string> earlier;
    std::string fails_at;  // "", "package", "upload", "verify"
    std::string result;
    std::string log;
    PublishPhase phase;
    std::optional<std::string> app;
  } cases[] = {
      {std::nullopt, "", "https://a1.example",
       "packaged: entry index.js \u2014 2 module(s), 1 asset(s)\nfirst publish \u2014 a new app row will be created\n"
       "app a1 \u2014 deployment d1\nbundle deployed: https://a1.example\n",
       PublishPhase::Verifying, "a1"},
      {"a1", "verify", "deployed but the URL never served",
       "packaged: entry index.js \u2014 2 module(s), 1 asset(s)\nrepublishing app a1 \u2014 the URL stays stable\n"
       "app a1 \u2014 deployment d1\nbundle deployed: https://a1.example\n",
       PublishPhase::Verifying, "a1"},
      {std::nullopt, "upload", "the builder refused the bundle: quota",
       "packaged: entry index.js \u2014 2 module(s), 1 asset(s)\nfirst publish \u2014 a new app row will be created\n",
       PublishPhase::Uploading, std::nullopt},
      {std::nullopt, "package", "no wrangler.json in x", "", PublishPhase::Packaging, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new registry for each case keeps the id and the log free of what earlier cases did.
    PublishJobs jobs;
    const auto id = jobs.start("p1", "dir").second.id;
    // Records what upload was given, to show that drive passes the earlier app's id through
    // unchanged.
    std::optional<std::string> asked_app;
    PublishSteps steps;
    // The steps capture the loop's locals by reference, which holds because drive calls them
    // before it returns.
    steps.package = [&]() -> Result<PublishBundle> {
      if (c.fails_at == "package") return fail("no wrangler.json in x");
      return bundle;
    };
    steps.upload = [&](const PublishBundle& b, const std::optional<std::string>& app) -> Result<PublishedApp> {
      EXPECT_EQ(b.main_module, "index.js");
      asked_app = app;
      if (c.fails_at == "upload") return fail("the builder refused the bundle: quota");
      return PublishedApp{"a1", "d1", "https://a1.example"};
    };
    steps.verify = [&](const std::string& app, const std::string& url) -> Status {
      EXPECT_EQ(app, "a1");
      EXPECT_EQ(url, "https://a1.example");
      if (c.fails_at == "verify") return fail("deployed but the URL never served");
      return {};
    };
    auto r = drive(jobs, id, c.earlier, steps);
    EXPECT_EQ(r ? *r : r.error().message, c.result);
    const auto j = *jobs.get(id);
    EXPECT_EQ(j.log, c.log) << c.fails_at;
    EXPECT_EQ(j.phase, c.phase) << c.fails_at;
    EXPECT_EQ(j.appId, c.app) << c.fails_at;
    // When packaging fails, upload is never called and asked_app says nothing.
    if (c.fails_at != "package") EXPECT_EQ(asked_app, c.earlier);
  }
}

}  // namespace
}  // namespace rez::publish
