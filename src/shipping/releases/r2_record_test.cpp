// A channel's outcome written into the release record, over the record
// routes of an in-process control plane.
#include <gtest/gtest.h>

#include "app/control_plane/in_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "shipping/releases/r2_channel.hpp"

namespace rez::releases {
namespace {

// Follows one release record through three writes of an r2 outcome: a failure, a success and the
// same success again. Each record_outcome call returns the updated record, and the checks read
// that result. The channel's entry is replaced in place, while entries of other channels and
// copies hosted elsewhere are kept. Success also moves the stage on and adds the new address to
// the matching artifact.
TEST(R2ChannelRecord, OneEntryPerChannelAndOneCopyPerFileWithTheLaterTime) {
  control_plane::InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding","repo":false})").status,
            200u);
  // The artifact starts with one local copy, so the later counts can show whether an r2 copy was
  // added beside it or took its place.
  const std::string files =
      R"([{"name":"demo.apk","kind":"apk","size":3,"sha256":"ab","hostedAt":[)"
      R"({"channel":"local","url":"http://git/demo.apk","path":"/o/demo.apk","at":"2027-01-01T00:00:00Z"}]}])";
  ASSERT_EQ(plane.call("POST", "/api/projects/p1/c/releases",
                       R"({"title":"1.2.0","fields":{"version":"1.2.0","status":"verified","stage":"release",)"
                       R"("channels":[{"channel":"github","status":"published","url":"g","detail":null,"at":"t"}],)"
                       R"("artifacts":)" + files + "}}")
                .status,
            200u);

  // The last two values are the address and the error. A failure has no address, and its error
  // becomes the detail of the channel's entry.
  ChannelOutcome failed{"r2", "failed", false, {}, std::nullopt, std::string("demo.apk: no such file")};
  auto first = record_outcome(plane.root(), "p1", "1.2.0", failed);
  ASSERT_TRUE(first) << first.error().message;
  const json::Value* fields = first->find("fields");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->find("stage")->as_string(), "release") << "a failure leaves the stage";
  const auto& channels = fields->find("channels")->as_array();
  // The r2 entry is appended after the github one already there, hence index 1.
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[1].find("detail")->as_string(), "demo.apk: no such file");
  EXPECT_TRUE(channels[1].find("url")->is_null());
  // A failed publish adds no hosted copy: the artifact still has only its local one.
  EXPECT_EQ(fields->find("artifacts")->as_array()[0].find("hostedAt")->as_array().size(), 1u);

  ChannelOutcome done{"r2", "published", false,
                      {UploadItem{"demo.apk", "demo/v1.2.0/demo.apk", "https://cdn/demo/v1.2.0/demo.apk", 3, "ab",
                                  "application/vnd.android.package-archive"},
                       UploadItem{"latest.json", "demo/latest.json", "https://cdn/demo/latest.json", 9, "cd",
                                  "application/json"}},
                      std::string("https://cdn/demo/latest.json"), std::nullopt};
  // The same success is recorded twice. Had the second write appended instead of replacing, there
  // would be three channel entries and three hosted copies below.
  ASSERT_TRUE(record_outcome(plane.root(), "p1", "1.2.0", done));
  auto again = record_outcome(plane.root(), "p1", "1.2.0", done);
  ASSERT_TRUE(again) << again.error().message;
  // Points into the newest record from here on. The channels reference above still belongs to the
  // first result.
  fields = again->find("fields");
  EXPECT_EQ(fields->find("stage")->as_string(), "publish");
  const auto& now = fields->find("channels")->as_array();
  ASSERT_EQ(now.size(), 2u) << json::write(*fields);
  EXPECT_EQ(now[0].find("channel")->as_string(), "github");
  EXPECT_EQ(now[1].find("status")->as_string(), "published");
  // The error text of the earlier failure is cleared by the success, so no old reason stays beside
  // a published status.
  EXPECT_TRUE(now[1].find("detail")->is_null());
  const auto& hosted = fields->find("artifacts")->as_array()[0].find("hostedAt")->as_array();
  ASSERT_EQ(hosted.size(), 2u) << "the local copy and one r2 copy";
  EXPECT_EQ(hosted[0].find("channel")->as_string(), "local");
  EXPECT_EQ(hosted[1].find("url")->as_string(), "https://cdn/demo/v1.2.0/demo.apk");
  // The copy and the channel entry carry the same time, so a repeated publish refreshes both
  // together.
  EXPECT_EQ(hosted[1].find("at")->as_string(), now[1].find("at")->as_string());
  EXPECT_EQ(fields->find("artifacts")->as_array().size(), 1u) << "latest.json is no file of the release";

  // A version with no record is an error, and no release is created for it.
  EXPECT_EQ(record_outcome(plane.root(), "p1", "9.9.9", done).error().message, "no release 9.9.9");
}

}  // namespace
}  // namespace rez::releases
