// The r2 channel: its keys and addresses, the manifest, and real uploads to
// the loopback stand-in for Cloudflare's object API.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare/cloudflare_stub.hpp"
#include "providers/cloudflare/r2.hpp"
#include "shipping/releases/artifact_row_testing.hpp"
#include "shipping/releases/r2_channel.hpp"
#include "store/digest/digest.hpp"

namespace rez::releases {
namespace {

// Pins down how a release's files become objects in the r2 channel, from naming to upload. The
// first two tests compare planned keys, addresses and content types with literal values and need
// no server. The others run publish_r2 against a stub server held by Bucket, passing in a reader
// that supplies file bytes and an uploader that sends them, so that reads and PUTs can be counted
// separately. Together they fix the order of a publish: names and version are checked first, then
// the files go up one by one, and latest.json goes last. Each publishing test builds its own
// Bucket, so no stored objects carry over between tests.
pipeline::PipelineSpec spec_of(std::string prefix, std::string base, bool on = true) {
  pipeline::PipelineSpec s;
  s.app = "demo";
  s.channels.r2 = {on, "b1", std::move(prefix), std::move(base)};
  return s;
}

ArtifactRow file(std::string name, const std::string& bytes) { return testing_rows::apk_row(std::move(name), bytes); }

TEST(R2Channel, KeysAddressesAndContentTypes) {
  const std::vector<ArtifactRow> files = {file("demo.apk", "a"), file("notes.tar.gz", "b")};
  struct Case {
    std::string prefix, base, first_key, first_url;
  };
  const Case cases[] = {
      {"/rel/", "https://cdn.example//", "rel/demo/v1.2.0/demo.apk", "https://cdn.example/rel/demo/v1.2.0/demo.apk"},
      {"", "https://cdn.example", "demo/v1.2.0/demo.apk", "https://cdn.example/demo/v1.2.0/demo.apk"},
      {"rel", "", "rel/demo/v1.2.0/demo.apk", ""},
  };
  for (const auto& c : cases) {
    auto plan = plan_r2(spec_of(c.prefix, c.base), "1.2.0", files);
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_EQ(plan->size(), 2u);
    EXPECT_EQ((*plan)[0].key, c.first_key) << c.prefix;
    EXPECT_EQ((*plan)[0].url, c.first_url) << c.prefix;
    EXPECT_EQ((*plan)[1].contentType, "application/gzip");
  }
  // A switched-off channel is an error with a message for the person, not an empty plan. An empty
  // plan is a success, as the next test shows for a release with no files.
  EXPECT_EQ(plan_r2(spec_of("", "", false), "1.2.0", files).error().message,
            "the r2 channel is off for this project \u2014 switch it on in Ship > Pipeline");
  // The ending is matched without regard to case. A gzip type needs .tar.gz or .tgz: a bare .gz,
  // like a name with no ending, falls back to application/octet-stream.
  const std::pair<const char*, const char*> types[] = {
      {"APP.APK", "application/vnd.android.package-archive"}, {"x.JSON", "application/json"},
      {"notes.tar.gz", "application/gzip"}, {"a.tgz", "application/gzip"}, {"p.deb", "application/vnd.debian.binary-package"},
      {"w.zip", "application/zip"}, {"x.gz", "application/octet-stream"}, {"a", "application/octet-stream"}};
  for (const auto& [name, type] : types) EXPECT_EQ(content_type(name), type) << name;
}

TEST(R2Channel, UploadEntriesOfEachChannelKeepTheFilesAndTheirOrder) {
  const std::vector<ArtifactRow> files = {file("b.apk", "bb"), file("a.json", "a")};
  struct Case {
    std::string prefix, base, folder, first_url;
  };
  // A base made only of slashes trims down to nothing and so counts as no base: "///" gives an
  // empty address, not one starting with a slash. Slashes inside the prefix survive, so
  // "//rel/x//" becomes "rel/x".
  const Case cases[] = {
      {"", "https://cdn.example/", "demo/v2.0.1", "https://cdn.example/demo/v2.0.1/b.apk"},
      {"//rel/x//", "https://cdn.example", "rel/x/demo/v2.0.1", "https://cdn.example/rel/x/demo/v2.0.1/b.apk"},
      {"rel", "///", "rel/demo/v2.0.1", ""},
  };
  for (const auto& c : cases) {
    const std::string folder = r2_version_folder(c.prefix, "demo", "2.0.1");
    EXPECT_EQ(folder, c.folder) << c.prefix;
    // The entry is built from the folder alone, so r2_version_folder has to run first. It has
    // already trimmed the prefix and added the app and the v before the version.
    const UploadEntry first = r2_upload_entry(folder, c.base, files[0]);
    EXPECT_EQ(first.key, c.folder + "/b.apk");
    EXPECT_EQ(first.url, c.first_url) << c.base;
    EXPECT_EQ(first.sha256, files[0].sha256);
    EXPECT_EQ(first.size, 2u);
    EXPECT_EQ(first.contentType, "application/vnd.android.package-archive");
  }
  // GitHub has no folders here, so the key is the bare file name, and the address is left empty at
  // this point.
  const UploadEntry gh = github_upload_entry(files[1]);
  EXPECT_EQ(gh.name, "a.json");
  EXPECT_EQ(gh.key, "a.json");
  EXPECT_EQ(gh.url, "");
  EXPECT_EQ(gh.sha256, files[1].sha256);
  EXPECT_EQ(gh.contentType, "application/json");
  EXPECT_EQ(gh.size, 1u);
  // The files are given as b.apk, then a.json, which is not alphabetical. Finding a.json at index
  // 1 shows that the plan keeps the caller's order and does not sort.
  auto plan = plan_r2(spec_of("", ""), "2.0.1", files);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[1].name, "a.json");
  // No files is a valid plan with nothing in it. The plan also holds no manifest entry: publish_r2
  // is what adds latest.json.
  auto none = plan_r2(spec_of("", ""), "2.0.1", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The member order matters, because members are initialised from top to bottom. The stub must be
// up before its address goes into the environment variable, and the client is made only once that
// variable is set. Moving client above base would make it without the stub's address in place.
struct Bucket {
  cloudflare_stub::Stub stub;
  testing::ScopedEnv base{"REZ_CLOUDFLARE_API_BASE", stub.base()};
  cloudflare::Client client = *cloudflare::Client::make({"secret-token-1", "acct1", "env"});
  // Any failed get becomes nullopt, not only a missing key, so a caller sees just whether the
  // bytes could be read back.
  std::optional<std::string> object(const std::string& key) const {
    auto got = cloudflare::r2_get_object(client, "b1", key);
    return got ? std::optional<std::string>(got->bytes) : std::nullopt;
  }
  // Gives the paths of the PUT requests in the order the stub logged them, which is how the tests
  // check both the number of uploads and that the manifest comes last.
  std::vector<std::string> puts() const {
    std::vector<std::string> keys;
    for (const auto& r : stub.log())
      if (r.find("method")->as_string() == "PUT") keys.push_back(r.find("path")->as_string());
    return keys;
  }
};

TEST(R2Channel, PublishesEveryFileThenTheManifestOfTheNewestRelease) {
  Bucket b;
  ASSERT_NE(b.stub.port(), 0);
  // The reader below looks names up with at(), which throws for a name that is not here. The
  // manifest is absent on purpose: its bytes are generated by publish_r2 and must never be asked
  // of the reader.
  const std::map<std::string, std::string> bytes = {{"demo.apk", "APK-BYTES"}, {"demo.aab", "AAB"}};
  PublishedRelease rel{"1.2.0", "demo-v1.2.0", {file("demo.apk", "APK-BYTES"), file("demo.aab", "AAB")}};
  int reads = 0;
  FileReader read = [&](const ArtifactRow& f) -> Result<std::string> {
    ++reads;
    return bytes.at(f.name);
  };
  const auto spec = spec_of("rel", "https://cdn.example/");

  // A dry run plans the manifest too, and neither reads nor uploads.
  ChannelOutcome dry = publish_r2(spec, rel, true, read, true, r2_uploader(b.client));
  EXPECT_EQ(dry.status, "dry-run");
  EXPECT_TRUE(dry.dryRun);
  // Two files and the manifest make three items. The manifest is planned because the third
  // argument, true, marks this release as the newest.
  ASSERT_EQ(dry.items.size(), 3u);
  EXPECT_EQ(dry.items[2].key, "rel/demo/latest.json");
  // For the newest release the outcome's address is the manifest's, which stays the same from one
  // version to the next, while the file addresses contain v1.2.0.
  EXPECT_EQ(dry.url.value_or(""), "https://cdn.example/rel/demo/latest.json");
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(b.puts().empty());

  ChannelOutcome done = publish_r2(spec, rel, true, read, false, r2_uploader(b.client));
  ASSERT_EQ(done.status, "published") << done.error.value_or("");
  EXPECT_EQ(b.object("rel/demo/v1.2.0/demo.apk").value_or("-"), "APK-BYTES");
  EXPECT_EQ(b.object("rel/demo/v1.2.0/demo.aab").value_or("-"), "AAB");
  const auto puts = b.puts();
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_NE(puts[2].find("latest.json"), std::string::npos) << "the manifest goes last";
  const std::string manifest = b.object("rel/demo/latest.json").value_or("");
  // The manifest describes the two files but not itself, so it is rebuilt here from the first two
  // items only.
  EXPECT_EQ(manifest, latest_json(spec, "1.2.0", "demo-v1.2.0", {done.items[0], done.items[1]}));
  EXPECT_TRUE(manifest.ends_with("}\n"));
  EXPECT_NE(manifest.find("\n  \"app\": \"demo\""), std::string::npos) << manifest;
  // Hash and size of the manifest item must be those of the bytes that were really stored, so they
  // are computed from the object read back from the bucket.
  EXPECT_EQ(done.items[2].sha256, store::digest::sha256_hex(manifest));
  EXPECT_EQ(done.items[2].size, manifest.size());
  // This fixes the field names and their order in the written JSON. The size 9 is the length of
  // "APK-BYTES".
  EXPECT_EQ(json::write(json::to_value(done.items[0])),
            R"({"name":"demo.apk","key":"rel/demo/v1.2.0/demo.apk","url":"https://cdn.example/rel/demo/v1.2.0/demo.apk",)"
            R"("size":9,"sha256":")" + store::digest::sha256_hex("APK-BYTES") +
                R"(","contentType":"application/vnd.android.package-archive"})");

  // An older release leaves the manifest alone; its address is its first file's.
  b.stub.clear_log();
  // Clearing the log lets puts() count this publish alone. The stored objects remain, so the
  // manifest of 1.2.0 can still be compared at the end.
  PublishedRelease older{"1.1.0", "demo-v1.1.0", {file("demo.apk", "APK-BYTES")}};
  ChannelOutcome old = publish_r2(spec, older, false, read, false, r2_uploader(b.client));
  EXPECT_EQ(old.status, "published");
  EXPECT_EQ(old.items.size(), 1u);
  EXPECT_EQ(old.url.value_or(""), "https://cdn.example/rel/demo/v1.1.0/demo.apk");
  EXPECT_EQ(b.puts().size(), 1u);
  EXPECT_EQ(b.object("rel/demo/latest.json"), manifest);
}

TEST(R2Channel, AFailureStopsBeforeTheManifestAndNamesTheFile) {
  Bucket b;
  ASSERT_NE(b.stub.port(), 0);
  PublishedRelease rel{"2.0.0", "v2.0.0", {file("a.apk", "A"), file("b.apk", "B"), file("c.apk", "C")}};
  // Fails on the second of three files, so the test can tell apart what came before the failure
  // (a.apk is up) and what came after it (c.apk was not sent).
  FileReader read = [](const ArtifactRow& f) -> Result<std::string> {
    if (f.name == "b.apk") return fail("no such file: out/b.apk");
    return std::string(f.name);
  };
  ChannelOutcome failed = publish_r2(spec_of("", ""), rel, true, read, false, r2_uploader(b.client));
  EXPECT_EQ(failed.status, "failed");
  // The error is the file's name, a colon and the reader's own message, so the person can tell
  // which file stopped the publish.
  EXPECT_EQ(failed.error.value_or(""), "b.apk: no such file: out/b.apk");
  EXPECT_FALSE(failed.url);
  // After a failure midway the items still list the whole plan, three files and the manifest, not
  // only what went up. The status and the error tell the outcome, not the item count.
  EXPECT_EQ(failed.items.size(), 4u);
  EXPECT_TRUE(b.object("demo/v2.0.0/a.apk")) << "what went up before stays";
  EXPECT_FALSE(b.object("demo/v2.0.0/c.apk"));
  EXPECT_FALSE(b.object("demo/latest.json"));

  // The bucket refusing the manifest: every file is up, the reason named.
  int puts = 0;
  // Wraps the real uploader: it counts each attempt, refuses only the manifest and passes the rest
  // on. The count of 4 below is therefore three files stored and one manifest refused.
  Uploader refuse_manifest = [&](std::string_view bucket, std::string_view key, std::string bytes,
                                 std::string_view type) -> Status {
    ++puts;
    if (key.ends_with("latest.json")) return fail("bucket is read-only");
    return r2_uploader(b.client)(bucket, key, std::move(bytes), type);
  };
  FileReader all = [](const ArtifactRow& f) -> Result<std::string> { return std::string(f.name); };
  ChannelOutcome late = publish_r2(spec_of("", ""), rel, true, all, false, refuse_manifest);
  EXPECT_EQ(late.error.value_or(""), "latest.json: bucket is read-only");
  EXPECT_EQ(puts, 4);
  EXPECT_TRUE(b.object("demo/v2.0.0/c.apk"));

  // Cloudflare's own refusal comes back as its sentence.
  b.stub.refuse(R"([{"code":10000,"message":"Authentication error"}])");
  // The newest flag is false here, so no manifest is involved and the refusal falls on the first
  // file. The error must carry both the file's name and Cloudflare's message, but not the API
  // token the client was made with.
  ChannelOutcome refused = publish_r2(spec_of("", ""), rel, false, all, false, r2_uploader(b.client));
  EXPECT_EQ(refused.status, "failed");
  EXPECT_NE(refused.error.value_or("").find("a.apk: "), std::string::npos);
  EXPECT_NE(refused.error.value_or("").find("Authentication error"), std::string::npos) << refused.error.value_or("");
  EXPECT_EQ(refused.error.value_or("").find("secret-token-1"), std::string::npos);

  // One byte over the limit of 104857600 bytes, which is 100 times 1024 times 1024. The uploader
  // is called directly, so the message has no file name in front of it.
  auto big = r2_uploader(b.client)("b1", "big", std::string(cloudflare::kMaxObjectBytes + 1, 'x'), "x");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("over the 104857600"), std::string::npos);
}

// Names and versions go into object keys as they are: one that could climb
// out of the release's folder, or is no plain name, fails the channel before
// anything is read or put, and a dry run says so too.
TEST(R2Channel, ANameOrVersionThatIsNotPlainFailsBeforeAnyUpload) {
  Bucket b;
  ASSERT_NE(b.stub.port(), 0);
  // Starts with the closing quote, so each case below supplies the opening quote and the name. For
  // the empty name the message begins with two quotes in a row.
  const std::string not_plain =
      "' is not a plain file name (1 to 200 characters of letters, digits, +, -, . and _, not starting with .)";
  struct Case {
    std::string version, name, error;
  };
  // The 201-character name is one over the limit, and the name with two bytes of UTF-8 shows that
  // letters means ASCII letters. The versions show that no leading v and no pre-release suffix is
  // accepted here: the caller must pass the bare three numbers.
  const Case cases[] = {
      {"1.2.0", "../../latest.json", "'../../latest.json" + not_plain},
      {"1.2.0", "a/b.apk", "'a/b.apk" + not_plain},
      {"1.2.0", ".hidden.apk", "'.hidden.apk" + not_plain},
      {"1.2.0", "", "'" + not_plain},
      {"1.2.0", std::string(201, 'a'), "'" + std::string(201, 'a') + not_plain},
      {"1.2.0", "a b.apk", "'a b.apk" + not_plain},
      {"1.2.0", "caf\xc3\xa9.apk", "'caf\xc3\xa9.apk" + not_plain},
      {"1.2", "a.apk", "version '1.2' must be MAJOR.MINOR.PATCH"},
      {"1.2.0/../../x", "a.apk", "version '1.2.0/../../x' must be MAJOR.MINOR.PATCH"},
      {"v1.2.0", "a.apk", "version 'v1.2.0' must be MAJOR.MINOR.PATCH"},
      {"1.2.0-rc.1", "a.apk", "version '1.2.0-rc.1' must be MAJOR.MINOR.PATCH"},
  };
  int reads = 0;
  FileReader read = [&](const ArtifactRow& f) -> Result<std::string> {
    ++reads;
    return std::string(f.name);
  };
  for (const auto& c : cases) {
    // The good file comes first on purpose. If names were checked one at a time during the upload,
    // ok.apk would be read and sent before the bad name was met; the zero reads and empty PUT list
    // below rule that out.
    PublishedRelease rel{c.version, "demo-v" + c.version, {file("ok.apk", "A"), file(c.name, "B")}};
    for (bool dry : {true, false}) {
      ChannelOutcome got = publish_r2(spec_of("rel", "https://cdn.example"), rel, true, read, dry, r2_uploader(b.client));
      EXPECT_EQ(got.status, "failed") << c.name << " " << c.version;
      EXPECT_EQ(got.error.value_or(""), c.error);
      // Unlike a failure midway, a release refused by this check has no items at all, because no
      // plan could be made.
      EXPECT_TRUE(got.items.empty());
    }
  }
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(b.puts().empty());
  // The widest plain name still goes.
  const std::string widest = std::string(196, 'a') + "+-_.";
  auto plan = plan_r2(spec_of("", ""), "10.0.1", {file(widest, "x")});
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->front().key, "demo/v10.0.1/" + widest);
}

}  // namespace
}  // namespace rez::releases
