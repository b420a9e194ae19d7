// The repository scan on the real program: the project's own checkout read
// in place, its proposals landed as technology choices once, a layer already
// chosen left alone; the folder scan records the same way.
#include <gtest/gtest.h>

#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// The layer of each entry in list order, repeats kept; a value that is not an array gives none.
std::vector<std::string> layers_of(const json::Value& list) {
  std::vector<std::string> out;
  if (const json::Array* a = list.get_array())
    for (const auto& c : *a) out.push_back(kf::str(c, "layer"));
  return out;
}

}  // namespace

// Walks one project through a scan without recording, two recording scans and a folder scan, each
// step relying on the choices left by the one before.
TEST(ScanRepoOnKivd, ProposalsAreRecordedOnceAndAChosenLayerStays) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const kf::Answer made = s.call("POST", "/api/projects", R"({"id":"p","title":"P","repo":true})");
  ASSERT_LT(made.status, 300u) << made.body;
  const kf::Answer got = s.call("GET", "/api/projects/p");
  // The server decides where the checkout lies, so its path is taken from the project's own
  // answer.
  const fs::path code = kf::str(kf::member(kf::member(got.json(), "project"), "meta"), "repo");
  ASSERT_TRUE(fs::is_directory(code)) << got.body;
  rez::testing::write_file(code / "package.json",
                           R"({"dependencies":{"next":"15","tailwindcss":"4"},"devDependencies":{"vitest":"3"}})");
  // The person chose a framework already.
  const kf::Answer chose = s.call("POST", "/api/projects/p/technology", R"({"layer":"framework","choice":"Remix"})");
  ASSERT_LT(chose.status, 300u) << chose.body;

  // An empty body leaves record at false, so this scan must report proposals and write nothing.
  const kf::Answer plain = s.call("POST", "/api/projects/p/scan/repo", "{}");
  ASSERT_EQ(plain.status, 200u) << plain.body;
  const json::Value v = plain.json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  // The comparison covers the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"proposals", "commands", "summary", "recorded"}));
  EXPECT_EQ(kf::num(v, "recorded"), 0);
  const auto proposed = layers_of(kf::member(v, "proposals"));
  // The framework layer is proposed although the person has chosen one: taken layers are left out
  // when recording, not when listing.
  ASSERT_NE(std::find(proposed.begin(), proposed.end(), "framework"), proposed.end()) << plain.body;
  for (const auto& p : kf::member(v, "proposals").as_array()) {
    std::vector<std::string> pk;
    for (const auto& [k, _] : p.as_object()) pk.push_back(k);
    EXPECT_EQ(pk, (std::vector<std::string>{"layer", "choice", "why"}));
  }

  const kf::Answer first = s.call("POST", "/api/projects/p/scan/repo", R"({"record":true})");
  ASSERT_EQ(first.status, 200u) << first.body;
  // Styling and testing are still free, from tailwindcss and vitest, while framework is already
  // taken by Remix.
  EXPECT_GE(kf::num(first.json(), "recorded"), 1);
  const kf::Answer second = s.call("POST", "/api/projects/p/scan/repo", R"({"record":true})");
  ASSERT_EQ(second.status, 200u) << second.body;
  // The first recording filled the free layers, so the same proposals now find every layer taken.
  EXPECT_EQ(kf::num(second.json(), "recorded"), 0);
  // One framework choice: the person's own.
  const json::Value project = kf::member(s.call("GET", "/api/projects/p").json(), "project");
  const json::Value* tech = project.find("technology");
  // The choices are accepted either on the project itself or within its meta.
  if (!tech) tech = kf::member(project, "meta").find("technology");
  ASSERT_TRUE(tech && tech->is_array()) << s.call("GET", "/api/projects/p").body;
  int frameworks = 0;
  for (const auto& c : tech->as_array())
    if (kf::str(c, "layer") == "framework") {
      ++frameworks;
      EXPECT_EQ(kf::str(c, "choice"), "Remix");
    }
  EXPECT_EQ(frameworks, 1);

  // The folder scan lands its proposals the same way: every layer is taken now.
  const kf::Answer folder =
      s.call("POST", "/api/projects/p/scan/folder", R"({"path":")" + code.string() + R"(","record":true})");
  ASSERT_EQ(folder.status, 200u) << folder.body;
  EXPECT_EQ(kf::num(folder.json(), "recorded"), 0);

  EXPECT_EQ(s.call("POST", "/api/projects/nope/scan/repo", "{}").status, 404u);
  // A string where a boolean belongs is refused with 422, a status the scan handler itself does
  // not give.
  EXPECT_EQ(s.call("POST", "/api/projects/p/scan/repo", R"({"record":"yes"})").status, 422u);
}

// Addresses of this machine and schemes other than http(s) must be refused before any request goes
// out.
TEST(ScanUrlOnKivd, ThisMachineIsNeverFetched) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  // A working page that would show a framework if it were fetched, so a refusal cannot be mistaken
  // for a failed connection.
  rez::testing::HttpStub page([](const rez::testing::HttpStub::Seen&) {
    return rez::testing::HttpStub::Reply{200, "text/html", "<script src=\"/_next/a.js\"></script>"};
  });
  const std::string mine = "http://127.0.0.1:" + std::to_string(page.port()) + "/";
  // The project is looked at only to record: a scan of a refused page
  // answers the refusal whatever the id.
  for (const std::string id : {"p", "nope"}) {
    const kf::Answer a = s.call("POST", "/api/projects/" + id + "/scan/url", R"({"url":")" + mine + R"("})");
    EXPECT_EQ(a.status, 400u) << a.body;
    // rfind with position 0 tests only the start of the text, so the rest of the message is left
    // open.
    EXPECT_EQ(kf::str(a.json(), "error").rfind("the scanner reads deployed pages, not this machine: ", 0), 0u) << a.body;
  }
  // The stub keeps the requests it receives; none may have arrived from either scan.
  EXPECT_TRUE(page.seen().empty());
  const kf::Answer ftp = s.call("POST", "/api/projects/p/scan/url", R"({"url":"ftp://example.com/"})");
  EXPECT_EQ(ftp.status, 400u);
  EXPECT_EQ(kf::str(ftp.json(), "error"), "the url must be http(s)://…");
  // url has no default, so a body without it is refused even though record is valid.
  EXPECT_EQ(s.call("POST", "/api/projects/p/scan/url", R"({"record":true})").status, 422u);
}

