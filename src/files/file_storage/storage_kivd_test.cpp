// The storage routes on the real program, against the loopback S3 stand-in:
// trying credentials, connecting a bucket, going back to the disk, and the
// start-up check of stored credentials.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "files/file_storage/s3_stand_in.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

const std::string kBody = R"({"accountId":"acc1","bucket":"b1","accessKeyId":"AK","secretAccessKey":"SK"})";

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

}  // namespace

TEST(StorageOnKivd, TestConnectAndBackToTheDisk) {
  rez::s3_stand_in::StandIn s3("SK");
  ASSERT_NE(s3.port(), 0);
  kf::Served s({{"REZ_R2_ENDPOINT", s3.base()}});
  ASSERT_TRUE(s.healthy);

  // At first the disk, with no R2 credential set.
  kf::Answer info = s.call("GET", "/api/storage");
  ASSERT_EQ(info.status, 200u) << info.body;
  EXPECT_EQ(keys_of(info.json()),
            (std::vector<std::string>{"backend", "location", "accountId", "bucket", "r2Configured", "r2Fields"}));
  EXPECT_EQ(kf::str(info.json(), "backend"), "disk");
  EXPECT_EQ(kf::str(info.json(), "location"), (s.home.root() / ".files").string());
  const json::Value first = info.json();
  const auto& fields = kf::member(first, "r2Fields").as_array();
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(kf::str(fields[3], "label"), "R2 API token Secret Access Key. Never returned.");

  // A bucket name R2 would not take: refused, nothing asked of R2.
  kf::Answer bad = s.call("POST", "/api/storage/test",
                          R"({"accountId":"acc1","bucket":"B_1","accessKeyId":"AK","secretAccessKey":"SK"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(kf::str(bad.json(), "error"),
            "'B_1' is not an R2 bucket name: 3 to 63 lowercase letters, digits and '-'");
  EXPECT_TRUE(s3.asked().empty());
  // The body has no array form, and every credential is asked for.
  EXPECT_EQ(s.call("POST", "/api/storage/test", R"(["acc1","b1","AK","SK"])").status, 422u);
  EXPECT_EQ(s.call("POST", "/api/storage/test", R"({"accountId":"acc1","bucket":"b1","accessKeyId":"AK"})").status, 422u);

  // No bucket b1 yet: made, then the probe under kivd's process id.
  kf::Answer tested = s.call("POST", "/api/storage/test", kBody);
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_TRUE(kf::member(tested.json(), "ok").as_bool());
  const std::string message = kf::str(tested.json(), "message");
  EXPECT_TRUE(message.starts_with("created 'b1'")) << message;
  EXPECT_TRUE(message.ends_with(" — read and write both work")) << message;
  const std::string probe = "/b1/projects/_rez_check/" + std::to_string(s.k.pid());
  EXPECT_EQ(s3.asked(), (std::vector<std::string>{"PUT /b1", "PUT " + probe, "GET " + probe, "DELETE " + probe}));
  for (const auto& v : s3.log()) EXPECT_TRUE(v.find("signed")->as_bool());
  // The four values are kept in secrets.json (0600); only the account and
  // bucket are ever shown; a test leaves the disk in use.
  const fs::path secrets = s.home.config() / "rez-zevireru/secrets.json";
  struct stat st {};
  ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto kept = json::parse(rez::testing::read_file(secrets));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kf::str(*kept, "R2_SECRET_ACCESS_KEY"), "SK");
  EXPECT_EQ(kf::str(*kept, "R2_ACCOUNT_ID"), "acc1");
  info = s.call("GET", "/api/storage");
  EXPECT_EQ(kf::str(info.json(), "backend"), "disk");
  EXPECT_EQ(kf::str(info.json(), "accountId"), "acc1");
  EXPECT_EQ(kf::str(info.json(), "bucket"), "b1");
  EXPECT_TRUE(kf::member(info.json(), "r2Configured").as_bool());
  EXPECT_EQ(info.body.find("\"SK\""), std::string::npos);
  EXPECT_EQ(info.body.find("\"AK\""), std::string::npos);

  // Writes refused with 401 while b1 is listed: the sentence for a token
  // that cannot write. Blank members take the stored values.
  s3.set("deny_writes", true);
  kf::Answer refused =
      s.call("POST", "/api/storage/test", R"({"accountId":"","bucket":"","accessKeyId":" ","secretAccessKey":""})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(kf::str(refused.json(), "error")
                  .starts_with("Your credentials are valid and 'b1' exists, but this token cannot write to it. Check "
                               "the token has Object Read *and* Write, and that 'b1' is inside its scope.\n\nR2 said: "))
      << refused.body;
  s3.set("deny_writes", false);

  // Connect: R2 is the storage from now on.
  kf::Answer connected = s.call("POST", "/api/storage/connect", kBody);
  ASSERT_EQ(connected.status, 200u) << connected.body;
  EXPECT_EQ(kf::str(kf::member(connected.json(), "status"), "backend"), "r2");
  EXPECT_EQ(kf::str(kf::member(connected.json(), "status"), "location"), "b1 at " + s3.base());
  EXPECT_EQ(kf::str(s.call("GET", "/api/storage").json(), "backend"), "r2");

  // Back to the disk: the credentials are forgotten.
  kf::Answer disk = s.call("POST", "/api/storage/disk");
  ASSERT_EQ(disk.status, 200u) << disk.body;
  EXPECT_EQ(kf::str(kf::member(disk.json(), "status"), "backend"), "disk");
  EXPECT_FALSE(kf::member(kf::member(disk.json(), "status"), "r2Configured").as_bool());
  kept = json::parse(rez::testing::read_file(secrets));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->as_object().find("R2_SECRET_ACCESS_KEY"), nullptr);
}

TEST(StorageOnKivd, StoredCredentialsAreCheckedAtStartAndTakeOver) {
  rez::s3_stand_in::StandIn s3("SK", {"b1"});
  ASSERT_NE(s3.port(), 0);
  kf::Served s({{"REZ_R2_ENDPOINT", s3.base()},
                {"R2_ACCOUNT_ID", "acc1"},
                {"R2_BUCKET", "b1"},
                {"R2_ACCESS_KEY_ID", "AK"},
                {"R2_SECRET_ACCESS_KEY", "SK"}});
  ASSERT_TRUE(s.healthy);
  const json::Value info =
      s.poll("/api/storage", [](const json::Value& v) { return kf::str(v, "backend") == "r2"; });
  EXPECT_EQ(kf::str(info, "backend"), "r2") << json::write(info);
  EXPECT_TRUE(s.k.err_has("[storage] using R2 — b1 at " + s3.base()));
  const std::string probe = "/b1/projects/_rez_check/" + std::to_string(s.k.pid());
  EXPECT_EQ(s3.asked(), (std::vector<std::string>{"PUT " + probe, "GET " + probe, "DELETE " + probe}));
}

TEST(StorageOnKivd, RefusedCredentialsAtStartLeaveTheDisk) {
  rez::s3_stand_in::StandIn s3("another-secret", {"b1"});
  kf::Served s({{"REZ_R2_ENDPOINT", s3.base()},
                {"R2_ACCOUNT_ID", "acc1"},
                {"R2_BUCKET", "b1"},
                {"R2_ACCESS_KEY_ID", "AK"},
                {"R2_SECRET_ACCESS_KEY", "SK"}});
  ASSERT_TRUE(s.healthy);
  EXPECT_TRUE(s.k.err_has("[storage] R2 is configured but refused a test write, so this session is on local disk."));
  EXPECT_EQ(kf::str(s.call("GET", "/api/storage").json(), "backend"), "disk");
}
