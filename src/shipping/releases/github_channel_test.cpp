// The github channel against a loopback stand-in for GitHub's release API:
// the draft, each file attached in order, the draft made public, and where
// a failure leaves the release.
#include <gtest/gtest.h>

#include <mutex>

#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/github/client.hpp"
#include "shipping/releases/artifact_row_testing.hpp"
#include "shipping/releases/github_channel.hpp"
#include "store/digest/digest.hpp"

namespace rez::releases {
namespace {

// Answers the client's requests and keeps a log of them. Member order matters: the mutex, log and
// refusal text are declared before the stub whose handler uses them, so they are built first and
// destroyed last.
struct GithubStandIn {
  std::mutex mu;
  std::vector<std::string> seen;  // "<method> <target> <body>"
  std::string refuse;             // a target part answered 422
  testing::HttpStub stub{[this](const testing::HttpStub::Seen& s) {
    std::lock_guard hold(mu);
    // Logged before the refusal is looked at, so a refused request shows in the log too.
    seen.push_back(s.method + " " + s.target + " " + s.body);
    if (!refuse.empty() && s.target.find(refuse) != std::string::npos)
      return testing::HttpStub::Reply{422, "application/json", R"({"message":"Validation Failed"})",
                                      "Unprocessable Entity"};
    // The draft's answer sends uploads back to this same stub. Its upload_url ends in the
    // {?name,label} template, which the client has to replace with a real query. The port is asked
    // for when a request comes in, once the stub is up.
    if (s.method == "POST" && s.target == "/repos/me/shop/releases")
      return testing::HttpStub::Reply{201, "application/json",
                                      R"({"id":7,"html_url":"https://github.com/me/shop/releases/tag/shop-v1.2.0",)"
                                      R"("upload_url":"http://127.0.0.1:)" + std::to_string(stub.port()) +
                                          R"(/uploads/7/assets{?name,label}"})"};
    // Uploads and the final PATCH land here when they are not refused.
    return testing::HttpStub::Reply{200, "application/json", "{}"};
  }};
  // Needs the stub's port, so it has to be declared after the stub.
  testing::ScopedEnv base{"REZ_GITHUB_API_BASE", "http://127.0.0.1:" + std::to_string(stub.port())};
  testing::ScopedEnv token{"GITHUB_TOKEN", "gh-secret-1"};
  void refuse_at(std::string part) {
    std::lock_guard hold(mu);
    refuse = std::move(part);
  }
  std::vector<std::string> log() {
    std::lock_guard hold(mu);
    return seen;
  }
};

pipeline::PipelineSpec shop(bool on) {
  pipeline::PipelineSpec s;
  s.app = "shop";
  s.channels.github = {on, "me/shop"};
  return s;
}

TEST(GithubChannel, DraftThenEachFileThenPublicAndAFailureLeavesTheDraft) {
  GithubStandIn gh;
  github::forget_gh_token();
  const GithubRelease rel{"1.2.0", "shop-v1.2.0", "Fixes", std::string("abc123"),
                          {testing_rows::apk_row("shop.apk", "APK"), testing_rows::apk_row("notes.tar.gz", "TGZ")}};
  // Counts the reads, to show that neither the channel being off nor a dry run opens a file.
  int reads = 0;
  FileReader read = [&](const ArtifactRow& f) -> Result<std::string> {
    ++reads;
    return f.name == "shop.apk" ? std::string("APK") : std::string("TGZ");
  };
  const std::string page = github::web_base() + "/me/shop/releases/tag/shop-v1.2.0";

  // Off fails even a dry run; a dry run names the files and the page and
  // calls nothing.
  ChannelOutcome off = publish_github(shop(false), rel, read, true, github_calls());
  EXPECT_EQ(off.status, "failed");
  EXPECT_EQ(off.error.value_or(""), "the github channel is off for this project \u2014 switch it on in Ship > Pipeline");
  ChannelOutcome dry = publish_github(shop(true), rel, read, true, github_calls());
  EXPECT_EQ(dry.status, "dry-run");
  ASSERT_EQ(dry.items.size(), 2u);
  EXPECT_EQ(dry.items[1].contentType, "application/gzip");
  EXPECT_EQ(dry.url.value_or(""), page);
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(gh.log().empty());

  ChannelOutcome done = publish_github(shop(true), rel, read, false, github_calls());
  ASSERT_EQ(done.status, "published") << done.error.value_or("");
  EXPECT_EQ(done.url.value_or(""), page);
  const auto log = gh.log();
  // One request for the draft, one for each of the two files and one to make it public.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].starts_with("POST /repos/me/shop/releases ")) << log[0];
  // The name is the app and the version joined by a space, "shop" and "1.2.0", while the tag is
  // passed on as given.
  for (const char* part : {R"("tag_name":"shop-v1.2.0")", R"("name":"shop 1.2.0")", R"("body":"Fixes")", R"("draft":true)",
                           R"("target_commitish":"abc123")"})
    EXPECT_NE(log[0].find(part), std::string::npos) << part << " in " << log[0];
  // The template is gone from the address and the file's bytes are the whole body.
  EXPECT_EQ(log[1], "POST /uploads/7/assets?name=shop.apk APK");
  EXPECT_EQ(log[2], "POST /uploads/7/assets?name=notes.tar.gz TGZ");
  EXPECT_TRUE(log[3].starts_with("PATCH /repos/me/shop/releases/7 ")) << log[3];
  EXPECT_NE(log[3].find(R"("draft":false)"), std::string::npos);

  // The second file refused: the draft stays, nothing is made public.
  gh.refuse_at("name=notes.tar.gz");
  ChannelOutcome upload = publish_github(shop(true), rel, read, false, github_calls());
  EXPECT_EQ(upload.status, "failed");
  EXPECT_EQ(upload.error.value_or(""),
            "notes.tar.gz: GitHub answered 422 Unprocessable Entity for notes.tar.gz \u2014 the release is left as a "
            "draft on GitHub, nobody sees it");
  // The last entry is the refused upload itself; a PATCH would have been logged after it.
  EXPECT_FALSE(gh.log().back().starts_with("PATCH"));
  // Matches just the PATCH to /repos/me/shop/releases/7: the draft's target ends at /releases and
  // the files go to /uploads/7, so the run gets as far as its last step.
  gh.refuse_at("/releases/7");
  ChannelOutcome publish = publish_github(shop(true), rel, read, false, github_calls());
  EXPECT_EQ(publish.status, "failed");
  EXPECT_NE(publish.error.value_or("").find("when publishing the release: Validation Failed \u2014 the release is left "
                                            "as a draft on GitHub"),
            std::string::npos)
      << publish.error.value_or("");
  // This part is in the PATCH target as well, but the draft comes first and is refused, so the run
  // ends there with no items and no page.
  gh.refuse_at("/repos/me/shop/releases");
  ChannelOutcome draft = publish_github(shop(true), rel, read, false, github_calls());
  EXPECT_EQ(draft.status, "failed");
  EXPECT_TRUE(draft.items.empty());
  EXPECT_FALSE(draft.url);
  for (const auto& o : {done, upload, publish, draft})
    EXPECT_EQ(o.error.value_or("").find("gh-secret-1"), std::string::npos);
}

}  // namespace
}  // namespace rez::releases
