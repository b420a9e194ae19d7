// Device installs on the real program: a stand-in Git server on loopback
// serves a release and the package registry, a stand-in adb (the one
// REZ_ADB_BIN names) logs what it is asked, and the cache is the project's
// own folder.
#include <gtest/gtest.h>

#include <atomic>

#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "pipeline/spec/spec.hpp"
#include "store/digest/digest.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// The stub's JSON gives these strings' lengths by hand, 14 bytes for this one and 15 for the next,
// so changing a string means changing its number there too.
const std::string kApk = "APK-FILE-BYTES";
const std::string kBuild = "BUILD-APK-BYTES";

// Joined without escaping, so the arguments must hold no quotes or backslashes. The size is 1
// whatever the file: the installs below are expected to succeed with 14 real bytes, so it is the
// hash that ties a row to its content.
std::string artifact(const std::string& name, const std::string& kind, const std::string& sha) {
  return R"({"name":")" + name + R"(","kind":")" + kind + R"(","size":1,"sha256":")" + sha + R"(","hostedAt":[]})";
}

// An empty tag leaves the field out altogether, which is how the untagged 1.3.0 is made. The
// fields object stays open until the last line, whose "]}}" closes the artifacts, the fields and
// the body. The artifacts come in as rows already joined by commas.
std::string release_of(const std::string& version, const std::string& tag, const std::string& artifacts) {
  std::string fields = R"({"version":")" + version + R"(","status":"verified")";
  if (!tag.empty()) fields += R"(,"tag":")" + tag + R"(")";
  return R"({"title":")" + version + R"(","fields":)" + fields + R"(,"artifacts":[)" + artifacts + "]}}";
}

// A log that does not exist reads as empty because cat's complaint is dropped, so an empty answer
// means that adb has not run since the log was last cleared.
std::string adb_log(const fs::path& log) {
  auto r = testing::run_shell("cat '" + log.string() + "' 2>/dev/null");
  return r.out;
}

TEST(DeviceInstallsOverHttp, ReleaseAndRegistryBuildsAreCheckedKeptAndInstalledOnTheChosenDevice) {
  // Atomic because the stub answers while the test's own thread is waiting inside a call to the
  // service. Only the two file downloads raise it, not the JSON lookups, so it shows whether the
  // cache was used.
  std::atomic<int> downloads{0};
  // The handler holds this by reference, as the port is known only once the stub is listening. It
  // must be set before the first request, or the download URLs would name port 0.
  int port = 0;
  testing::HttpStub git([&](const testing::HttpStub::Seen& s) {
    using Reply = testing::HttpStub::Reply;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Both versions lead to the same APK bytes. 1.4.0 differs only in the hash its manifest
    // states, which makes it the mismatch case. 1.3.0 has no tag, so there is nothing to serve for
    // it.
    for (const std::string v : {"1.2.0", "1.4.0"})
      if (s.target == "/api/v1/repos/me/shop/releases/tags/shop-v" + v)
        return Reply{200, "application/json",
                     R"({"id":1,"tag_name":"shop-v)" + v + R"(","assets":[{"id":2,"name":"shop.apk","size":14,)"
                     R"("browser_download_url":")" + base + "/me/shop/releases/download/shop-v" + v + R"(/shop.apk"}]})"};
    if (s.target.starts_with("/me/shop/releases/download/")) {
      ++downloads;
      return Reply{200, "application/octet-stream", kApk};
    }
    // The newest row is shopx, whose name merely begins with shop: a listing that matched by
    // prefix would show three builds with the wrong one first.
    if (s.target.starts_with("/api/v1/packages/me?"))
      return Reply{200, "application/json",
                   R"([{"name":"shopx","version":"fff0000","created_at":"2027-01-03T00:00:00Z"},)"
                   R"({"name":"shop","version":"abc1234","created_at":"2027-01-02T00:00:00Z"},)"
                   R"({"name":"shop","version":"0001111","created_at":"2027-01-01T00:00:00Z"}])"};
    if (s.target == "/api/v1/packages/me/generic/shop/abc1234/files")
      return Reply{200, "application/json",
                   R"([{"name":"shop.apk","Size":15,"sha256":")" + store::digest::sha256_hex(kBuild) + R"("}])"};
    if (s.target == "/api/packages/me/generic/shop/abc1234/shop.apk") {
      ++downloads;
      return Reply{200, "application/octet-stream", kBuild};
    }
    // Has to come after the exact abc1234 match, whose target it would also catch. Other versions
    // get an empty file list from here, such as 0001111, which still counts as a build in the
    // listing.
    if (s.target.starts_with("/api/v1/packages/me/generic/shop/")) return Reply{200, "application/json", "[]"};
    return Reply{404, "application/json", R"({"message":"not found"})", "Not Found"};
  });
  port = git.port();
  testing::TempDir d;
  const fs::path repo = d / "repo", log = d / "adb.log", adb = d / "bin/adb";
  fs::create_directories(repo);
  // Logs its arguments as one line per call, then plays two attached emulators. For "-s
  // emulator-5556 install -r <path>" the third argument is install, so it prints adb's success
  // text. The closing exit 0 matters: a false test in the -s branch would otherwise become the
  // script's exit status.
  testing::write_file(adb, "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                               "'\n"
                               "case \"$1\" in\n"
                               "  devices) printf 'List of devices attached\\nemulator-5554\\tdevice transport_id:1\\n"
                               "emulator-5556\\tdevice transport_id:2\\n\\n' ;;\n"
                               "  -s) [ \"$3\" = install ] && printf 'Performing Streamed Install\\nSuccess\\n' ;;\n"
                               "esac\nexit 0\n");
  // The service runs this file as a program, so it needs the execute bit.
  fs::permissions(adb, fs::perms::owner_all);
  const std::string server = "http://127.0.0.1:" + std::to_string(port);
  // The remote's path, me/shop, is the owner and repository that the stub's release and package
  // targets are written for, and its host is the stub itself.
  ASSERT_EQ(testing::run_shell("git -c init.defaultBranch=main init -q '" + repo.string() + "' && git -C '" +
                               repo.string() + "' remote add rez-os " + server + "/me/shop.git")
                .code,
            0);
  // The token is a recognisable word so that the last check can search an answer for it.
  Served svc({{"FORGEJO_URL", server}, {"FORGEJO_ACCESS_TOKEN", "forgejo-token"}, {"REZ_ADB_BIN", adb.string()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding","repo":false})").status, 200u);
  // The project was created without a repository, so its folder is attached here. Writing the path
  // through json::write quotes and escapes it.
  ASSERT_EQ(svc.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}").status,
            200u);
  // The app name has to agree with the stub's package rows and with the shop-v tags of the
  // releases below.
  pipeline::PipelineSpec spec;
  spec.app = "shop";
  ASSERT_TRUE(pipeline_spec::save(repo, spec).has_value());
  // Sixty-four times 'e' has the form of a SHA-256, so 1.4.0 gets as far as the comparison with
  // the downloaded bytes instead of failing on the shape of its hash.
  const std::string sha = store::digest::sha256_hex(kApk), other = std::string(64, 'e');
  for (const std::string& body :
       {release_of("1.2.0", "shop-v1.2.0", artifact("shop.apk", "apk", sha) + "," + artifact("shop.aab", "aab", sha)),
        release_of("1.3.0", "", artifact("shop.apk", "apk", sha)),
        release_of("1.4.0", "shop-v1.4.0", artifact("shop.apk", "apk", other))})
    ASSERT_EQ(svc.call("POST", "/api/projects/p1/c/releases", body).status, 200u);
  const auto install = [&](const std::string& version, const std::string& body) {
    return svc.call("POST", "/api/projects/p1/pipeline/releases/" + version + "/install", body);
  };

  // The releases list shows the devices adb sees.
  Answer page = svc.call("GET", "/api/projects/p1/pipeline/releases");
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_EQ(json::write(member(page.json(), "devices")),
            R"([{"serial":"emulator-5554","state":"device"},{"serial":"emulator-5556","state":"device"}])");
  // Listing the devices has itself run adb and left a line in the log. Clearing it here lets the
  // empty log after the refusals prove that none of them called adb.
  testing::write_file(log, "");

  // Refusals before any device is asked.
  struct Refusal {
    // The last case names a serial, so its refusal can come only from the file's kind and not from
    // the choice between two emulators.
    std::string version, body;
    unsigned status;
    std::string error;
  } refusals[] = {
      {"9.9.9", R"({"name":"shop.apk"})", 404, "no such release: 9.9.9"},
      {"1.2.0", R"({"name":"nope.apk"})", 400, "release 1.2.0 has no file nope.apk"},
      {"1.3.0", R"({"name":"shop.apk"})", 400, "release 1.3.0 has no tag to fetch shop.apk from"},
      {"1.2.0", R"({"name":"shop.aab","serial":"emulator-5554"})", 400,
       "shop.aab is a aab \u2014 only an APK goes on a device"},
  };
  for (const auto& r : refusals) {
    Answer got = install(r.version, r.body);
    EXPECT_EQ(got.status, r.status) << r.body << got.body;
    EXPECT_EQ(str(got.json(), "error"), r.error);
  }
  EXPECT_EQ(adb_log(log), "") << "no device was touched";

  // Two emulators and no serial: both named; with a serial, that one.
  Answer two = install("1.2.0", R"({"name":"shop.apk"})");
  EXPECT_EQ(two.status, 400u);
  EXPECT_EQ(str(two.json(), "error"), "several emulators are running (emulator-5554, emulator-5556); pass serial");
  Answer done = install("1.2.0", R"({"name":"shop.apk","serial":"emulator-5556"})");
  ASSERT_EQ(done.status, 200u) << done.body;
  // The folder is named by the hash the manifest states, which for 1.2.0 is also the hash of the
  // served bytes.
  const fs::path kept = svc.home.root() / "p1/pipeline/builds" / sha / "shop.apk";
  // The script ends its output with a newline and the expected text has none, so the answer
  // carries adb's output with its end trimmed.
  EXPECT_EQ(json::write(done.json()), json::write(json::Value(json::Object{{"ok", true},
                                                                          {"serial", "emulator-5556"},
                                                                          {"file", "shop.apk"},
                                                                          {"sha256", sha},
                                                                          {"output", "Performing Streamed Install\nSuccess"}})));
  // The newline in the searched text pins the end of the command: the cached path must be adb's
  // last argument.
  EXPECT_NE(adb_log(log).find("-s emulator-5556 install -r " + kept.string() + "\n"), std::string::npos) << adb_log(log);
  EXPECT_EQ(testing::read_file(kept), kApk);
  EXPECT_EQ(downloads.load(), 1);
  ASSERT_EQ(install("1.2.0", R"({"name":"shop.apk","serial":"emulator-5556"})").status, 200u);
  EXPECT_EQ(downloads.load(), 1) << "the kept copy hashes right: nothing is fetched again";

  // A copy changed on disk is fetched again; a file that hashes otherwise
  // than its manifest is not kept.
  testing::write_file(kept, "tampered");
  ASSERT_EQ(install("1.2.0", R"({"name":"shop.apk","serial":"emulator-5554"})").status, 200u);
  EXPECT_EQ(downloads.load(), 2);
  EXPECT_EQ(testing::read_file(kept), kApk);
  Answer bad = install("1.4.0", R"({"name":"shop.apk","serial":"emulator-5554"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(str(bad.json(), "error"),
            "shop.apk hashes to " + sha + " on the server, the manifest says " + other + " \u2014 it was not kept");
  std::error_code ec;
  // Looks under the hash the manifest states, where a later install of 1.4.0 would search, so a
  // rejected download cannot pass for a kept copy.
  EXPECT_FALSE(fs::exists(svc.home.root() / "p1/pipeline/builds" / other / "shop.apk", ec));

  // The registry: only the app's own package, newest first, and its install.
  Answer builds = svc.call("GET", "/api/projects/p1/pipeline/builds");
  ASSERT_EQ(builds.status, 200u) << builds.body;
  const json::Value listed = builds.json();
  EXPECT_EQ(str(listed, "app"), "shop");
  const auto& rows = member(listed, "builds").as_array();
  ASSERT_EQ(rows.size(), 2u) << builds.body;
  EXPECT_EQ(str(rows[0], "version"), "abc1234");
  EXPECT_EQ(str(member(rows[0], "files").as_array().at(0), "path"), "/api/packages/me/generic/shop/abc1234/shop.apk");
  // A name that climbs out of its folder, a name with a leading dot and a version that climbs.
  // None gives a serial although two emulators are attached, so this error also shows that the
  // form is checked before a device is picked.
  for (const std::string& body : {R"({"version":"abc1234","name":"../x.apk"})", R"({"version":"abc1234","name":".hidden.apk"})",
                                  R"({"version":"../abc","name":"shop.apk"})"}) {
    Answer no = svc.call("POST", "/api/projects/p1/pipeline/builds/install", body);
    EXPECT_EQ(no.status, 400u);
    EXPECT_EQ(str(no.json(), "error"), "not a build version and file name") << body;
  }
  // Again no serial is given, and the answer is about the registry: the build is looked up before
  // the device is chosen.
  Answer missing = svc.call("POST", "/api/projects/p1/pipeline/builds/install", R"({"version":"zzz9999","name":"shop.apk"})");
  EXPECT_EQ(str(missing.json(), "error"), "no registry build zzz9999");
  Answer build = svc.call("POST", "/api/projects/p1/pipeline/builds/install",
                          R"({"version":"abc1234","name":"shop.apk","serial":"emulator-5554"})");
  ASSERT_EQ(build.status, 200u) << build.body;
  EXPECT_EQ(str(build.json(), "sha256"), store::digest::sha256_hex(kBuild));
  EXPECT_EQ(downloads.load(), 4) << "the first, the changed copy, the mismatch and the build";
  EXPECT_EQ(build.body.find("forgejo-token"), std::string::npos);
}

}  // namespace
}  // namespace rez
