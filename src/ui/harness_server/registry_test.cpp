/*
 * Checks the name rules, the file serving and the status record against real files in a temporary
 * cache folder. The fixture points REZ_HARNESS_CACHE at that folder, which cache_root reads on
 * each call, so builds written by a test are found at once. Requests go straight to answer_request
 * or serve_file, without opening a socket. The registry lives as long as the process, so the tests
 * that change entries use library names of their own.
 */
#include "ui/harness_server/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "ui/harness_server/listener.hpp"

namespace rez::harness_server {
namespace {

namespace fs = std::filesystem;

TEST(HarnessNames, PortsAskedForInTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    // 65535 and 65536 sit on either side of the 16-bit limit. One plus sign is accepted, but a
    // second one or a leading space makes the value count as no port.
    std::uint16_t want;
  } cases[] = {{std::nullopt, 0}, {"7422", 7422}, {"+7422", 7422}, {"++7422", 0}, {"65535", 65535},
               {"65536", 0},      {" 7422", 0},   {"", 0},         {"x", 0}};
  // The label keeps the unset case apart from the empty string in a failure message.
  for (const auto& c : cases) EXPECT_EQ(port_from(c.value), c.want) << c.value.value_or("(unset)");
}

TEST(HarnessNames, LibrariesAndHashes) {
  EXPECT_EQ(*parse_library("global"), "global");
  EXPECT_EQ(*parse_library("project:a_b-1"), "project-a_b-1");
  const std::pair<std::string, const char*> refused[] = {
      {"Global", "'Global' is not a library: it is `global` or `project:<id>`"},
      {"nope", "'nope' is not a library: it is `global` or `project:<id>`"},
      {"project:", "'project:' is not a library: a project id is letters, digits, - and _"},
      {"project:a.b", "'project:a.b' is not a library: a project id is letters, digits, - and _"},
      {"project:" + std::string(81, 'a'), nullptr},
  };
  for (const auto& [lib, message] : refused) {
    auto r = parse_library(lib);
    ASSERT_FALSE(r.has_value()) << lib;
    if (message) EXPECT_EQ(r.error().message, message);
    else EXPECT_TRUE(r.error().message.ends_with("a project id is letters, digits, - and _"));
  }
  // Upper and lower case may be mixed; the two refusals below are a text one character short and
  // one of the right length with a "g".
  EXPECT_TRUE(is_build_hash("0123456789abcDEF"));
  EXPECT_FALSE(is_build_hash("0123456789abcde"));
  EXPECT_FALSE(is_build_hash("0123456789abcdeg"));
}

// The variable belongs to the whole process, so it is unset after each test. The folder is a
// member: it exists before SetUp runs and outlives TearDown.
class HarnessCache : public ::testing::Test {
 protected:
  void SetUp() override { env::set_process("REZ_HARNESS_CACHE", dir_.path().string()); }
  void TearDown() override { env::unset_process("REZ_HARNESS_CACHE"); }
  testing::TempDir dir_;
};

TEST_F(HarnessCache, FilesOfABuildWithTheirHeaders) {
  const fs::path build = dir_ / "global/0123456789abcdef";
  testing::write_file(build / "index.html", "<p>hi</p>");
  testing::write_file(build / "example.html", "x");
  testing::write_file(build / "sub/example.html", "x");
  testing::write_file(build / "assets/a.js", "1");
  testing::write_file(build / "x.HTML", "x");
  testing::write_file(build / "js", "x");

  // The target ends in the slash after the hash, so the file part is empty and index.html is
  // served. Port 4242 shows up again in the policy below.
  auto index = answer_request("GET", "/global/0123456789abcdef/", 4242);
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>hi</p>");
  EXPECT_EQ(*index.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(*index.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(*index.headers.get("Content-Security-Policy"),
            "sandbox allow-scripts; default-src 'none'; script-src http://127.0.0.1:4242; style-src "
            "http://127.0.0.1:4242 'unsafe-inline'; img-src http://127.0.0.1:4242 data: blob:; font-src "
            "http://127.0.0.1:4242 data:; connect-src 'none'");
  EXPECT_EQ(*index.headers.get("X-Content-Type-Options"), "nosniff");
  auto js = serve_file("global", "0123456789abcdef", "assets/a.js", 1);
  EXPECT_EQ(*js.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(*js.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_NE(serve_file("global", "0123456789abcdef", "example.html", 1).headers.get("Content-Security-Policy")->find(
                "'unsafe-eval'"),
            std::string::npos);
  // The same file name in a subfolder must not gain the right to eval.
  EXPECT_EQ(serve_file("global", "0123456789abcdef", "sub/example.html", 1)
                .headers.get("Content-Security-Policy")
                ->find("'unsafe-eval'"),
            std::string::npos);
  // The upper-case extension misses both the type table and the .html cache rule, so the file is
  // served as plain bytes with the long cache time.
  auto upper = serve_file("global", "0123456789abcdef", "x.HTML", 1);
  EXPECT_EQ(*upper.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*upper.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(*serve_file("global", "0123456789abcdef", "js", 1).headers.get("Content-Type"),
            "text/javascript; charset=utf-8");

  // Between them these reach the different refusals: dot and empty segments, a backslash that
  // appears only after decoding, hashes of 15 and 17 characters and one with a "g", no slash after
  // the hash, ".." written as escapes, and a file that does not exist.
  for (const char* target : {"/global/0123456789abcdef/../x", "/global/0123456789abcdef/./index.html",
                             "/global/0123456789abcdef/a//b", "/global/0123456789abcdef/a%5Cb",
                             "/global/0123456789abcde/index.html", "/global/0123456789abcdef0/index.html",
                             "/global/0123456789abcdeg/index.html", "/global/0123456789abcdef",
                             "/global/0123456789abcdef/%2E%2E/x", "/global/0123456789abcdef/missing.js"}) {
    auto r = answer_request("GET", target, 1);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "not found") << target;
  }
  // One character over the folder limit of 90; the letters themselves are allowed.
  EXPECT_EQ(serve_file(std::string(91, 'a'), "0123456789abcdef", "index.html", 1).status, 404);
  EXPECT_EQ(answer_request("POST", "/global/0123456789abcdef/", 1).status, 404);
}

TEST_F(HarnessCache, StatusOfABuildAndPruning) {
  // Nothing has touched this library, so the record shows the defaults: an unset state reads as
  // idle, and with no hash the disk is not read.
  auto never = status("project:p9", std::nullopt);
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(json::write(*never),
            R"({"lib":"project:p9","state":"idle","hash":null,"url":null,"origin":null,"error":null,"log":"",)"
            R"("stories":0,"problems":[],"buildMs":null,"index":[],"components":[]})");

  const std::string hash = "00000000000000aa";
  testing::write_file(dir_ / "project-p8" / hash / "rez/index.json",
                      R"({"v":5,"entries":{"a--b":{"id":"a--b","title":"a","name":"B","importPath":"./x",)"
                      R"("exportName":"B","rez":{"source":"s","args":{}}}}})");
  testing::write_file(dir_ / "project-p8" / hash / "rez/components.json", R"({"components":[{"id":"a"}]})");
  // No further build was asked for, so the result is false. The next two calls show that the flag
  // is returned once and is then cleared.
  EXPECT_FALSE(finish_build("project-p8", fail("boom")));
  change_entry("project-p8", [](HarnessEntry& e) { e.one_more = true; });
  EXPECT_TRUE(finish_build("project-p8", std::string(hash)));
  // Failing after a success is what lets the checks below find the new error beside the old hash,
  // with the index still read from that build.
  EXPECT_FALSE(finish_build("project-p8", fail("again")));
  auto st = status("project:p8", 7000);
  ASSERT_TRUE(st.has_value());
  const auto& o = st->as_object();
  EXPECT_EQ(o.find("state")->as_string(), "failed");
  EXPECT_EQ(o.find("hash")->as_string(), hash);  // the last good build stays
  EXPECT_EQ(o.find("error")->as_string(), "again");
  EXPECT_EQ(o.find("url")->as_string(), "http://127.0.0.1:7000/project-p8/" + hash + "/index.html");
  EXPECT_EQ(json::write(*o.find("index")),
            R"([{"id":"a--b","title":"a","name":"B","importPath":"./x","exportName":"B","source":"s","args":{}}])");
  EXPECT_EQ(json::write(*o.find("components")), R"([{"id":"a"}])");

  // The log keeps its last 64 KiB, starting on a character.
  append_log("project-p7", std::string(kLogLimit, 'a'));
  // The log is already full, so the two bytes of é bring it to 65538 and two of the leading
  // letters are cut off.
  append_log("project-p7", "é");
  std::string log = entry_copy("project-p7").log;
  EXPECT_LE(log.size(), kLogLimit);
  EXPECT_TRUE(log.ends_with("é"));
  // A byte of the form 10xxxxxx would mean that the log starts in the middle of a character.
  EXPECT_NE(static_cast<unsigned char>(log[0]) & 0xC0, 0x80);

  const fs::path lib = dir_ / "global";
  const char* names[] = {"000000000000000a", "000000000000000b", "000000000000000c", "000000000000000d"};
  auto t = fs::file_time_type::clock::now();
  for (int i = 0; i < 4; ++i) {
    fs::create_directories(lib / names[i]);
    // The times are set by hand, one second apart, because folders made in quick succession could
    // share a time and leave the order open.
    fs::last_write_time(lib / names[i], t + std::chrono::seconds(i));
  }
  fs::create_directories(lib / "0000000000000001.tmp");
  // The two newest are the ones ending in d and c. The oldest, ending in a, stays only because it
  // is named here, so the one ending in b is the only finished build to go.
  prune_builds(lib, "000000000000000a");
  EXPECT_TRUE(fs::exists(lib / names[0]));
  EXPECT_FALSE(fs::exists(lib / names[1]));
  EXPECT_TRUE(fs::exists(lib / names[2]));
  EXPECT_TRUE(fs::exists(lib / names[3]));
  EXPECT_FALSE(fs::exists(lib / "0000000000000001.tmp"));
}

}  // namespace
}  // namespace rez::harness_server
