// The Graphify routes on the real kivd: the overview, the switches, the
// install request (the window's person only), and the application switch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using kf::Served;

// The fields are built in the order they are declared: gh is taken from gh_dir, and the server is
// started with gh in its environment. They go in reverse, so the server ends while its Graphify
// home is still there. Keep s last.
struct GraphifyServed {
  rez::testing::TempDir gh_dir;
  fs::path gh = gh_dir / "gh";
  Served s{std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"REZ_GRAPHIFY_HOME", gh.string()}}};
};

// What the window sends: the machine token and x-rez-client "ui".
kf::Answer as_window(const Served& s, const std::string& method, const std::string& target, const std::string& body = "") {
  // A call that got no answer becomes a default Answer, so callers compare a status and do not
  // have to test an optional.
  auto a = kf::call(s.port, method, target, body, "ui");
  return a ? *a : kf::Answer{};
}

// Puts down the two things this test needs for the state to turn from "missing" to "ok": an
// executable that succeeds whatever its arguments, and package metadata at the pinned version.
void install_fake(const fs::path& gh) {
  rez::testing::write_file(gh / "venv/bin/graphify", "#!/usr/bin/env python3\nimport sys\nsys.exit(0)\n");
  ::chmod((gh / "venv/bin/graphify").c_str(), 0755);
  // The licences route reads these headers back: name, version and licence must match the one
  // package row expected in the test below.
  rez::testing::write_file(gh / "venv/lib/python3.12/site-packages/graphifyy-0.9.100.dist-info/METADATA",
                           "Name: graphifyy\nVersion: 0.9.100\nLicense-Expression: Apache-2.0\n\n");
}

// The steps build on each other in one home: nothing installed, two refused installs, the window's
// install that writes the lock, then the fake that makes the state "ok". Moving a step changes
// what the later ones find on disk.
TEST(GraphifyKivd, OverviewInstallAndSettings) {
  GraphifyServed g;
  auto& s = g.s;
  ASSERT_TRUE(s.healthy);
  auto ov = s.call("GET", "/api/graphify");
  ASSERT_EQ(ov.status, 200u) << ov.body;
  const auto v = ov.json();
  // The keys are gathered in the order they arrive and compared as a list, so an extra, missing or
  // moved key fails the test.
  std::vector<std::string> keys, status_keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "settings", "applications", "allowed", "notice"}));
  for (const auto& [k, _] : kf::member(v, "status").as_object()) status_keys.push_back(k);
  EXPECT_EQ(status_keys, (std::vector<std::string>{"installed", "version", "pin", "state", "root", "venv", "bin", "mcpBin",
                                                   "uv", "python", "packages", "label", "licence", "notice", "page"}));
  EXPECT_EQ(kf::str(kf::member(v, "status"), "state"), "missing");
  EXPECT_EQ(rez::json::write(kf::member(v, "allowed")),
            R"(["extract","update","query","path","explain","export","tree","merge-graphs","global","god-nodes"])");
  EXPECT_EQ(kf::str(v, "notice"), "Powered by Graphify, by Graphify Labs, Apache-2.0; not affiliated with Graphify Labs");

  // A terminal child claiming to be the window is refused, and nothing is written.
  const std::string refusal =
      "installing Graphify runs only when a person presses it in the window (the human seat); an agent or a script "
      "can read the command and ask the person";
  const std::string cred = s.terminal_credential();
  // An empty credential could be refused for another reason, which would prove nothing about the
  // rule on installs.
  ASSERT_FALSE(cred.empty());
  auto tool = kf::call_as(s.port, cred, "POST", "/api/graphify/install", "", "ui");
  EXPECT_EQ(tool.status, 403u) << tool.body;
  // The exact text is compared because a bare 403 would not tell this refusal from some other one.
  EXPECT_EQ(kf::str(tool.json(), "error"), refusal);
  auto script = kf::call(s.port, "POST", "/api/graphify/install", "", "cli");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 403u);
  // This has to come before the window's request, which writes this very file.
  EXPECT_FALSE(fs::exists(g.gh / "graphify-0.9.100.lock"));

  // The answer holds a command line of three words, `sh`, `-c` and a script. The test checks its
  // shape and does not run it; install_fake stands in for the result.
  auto inst = as_window(s, "POST", "/api/graphify/install");
  ASSERT_EQ(inst.status, 200u) << inst.body;
  const auto argv = kf::member(inst.json(), "argv");
  ASSERT_TRUE(argv.is_array());
  ASSERT_EQ(argv.as_array().size(), 3u);
  EXPECT_EQ(argv.as_array()[0].as_string(), "sh");
  EXPECT_EQ(argv.as_array()[1].as_string(), "-c");
  EXPECT_EQ(rez::json::write(kf::member(inst.json(), "needsAdmin")), "false");
  EXPECT_TRUE(kf::str(inst.json(), "profile").starts_with("install:graphify:")) << inst.body;
  const fs::path lock = g.gh / "graphify-0.9.100.lock";
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::file_size(lock), 98632u);  // the built-in lock, byte for byte
  const auto mtime = fs::last_write_time(lock);
  // The pause lets a second write of the lock show up as a later time. Without it, two writes
  // close together could carry the same timestamp and the next check would pass by accident.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(as_window(s, "POST", "/api/graphify/install").status, 200u);
  EXPECT_EQ(fs::last_write_time(lock), mtime);

  // The fake installed at the pin.
  install_fake(g.gh);
  auto after = s.call("GET", "/api/graphify").json();
  EXPECT_EQ(kf::str(kf::member(after, "status"), "state"), "ok");
  // Read only after the overview above has been answered: by then the record must name the version
  // found in the fake's metadata.
  EXPECT_NE(rez::testing::read_file(g.gh / "installed.json").find("\"graphify\": \"0.9.100\""), std::string::npos);
  auto lic = s.call("GET", "/api/graphify/licences");
  ASSERT_EQ(lic.status, 200u);
  EXPECT_EQ(rez::json::write(kf::member(lic.json(), "packages")),
            R"([{"name":"graphifyy","version":"0.9.100","licence":"Apache-2.0"}])");

  // Only askBox is sent, yet the answer holds both settings: a PUT changes the keys it names and
  // leaves smallViewPresentation at true.
  auto put = s.call("PUT", "/api/graphify/settings", R"({"askBox":false})");
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(put.body, R"({"smallViewPresentation":true,"askBox":false})");
  EXPECT_EQ(s.call("GET", "/api/graphify/settings").body, put.body);
  // An unknown key is refused with 422, and the read that follows shows that the stored settings
  // stayed as they were.
  EXPECT_EQ(s.call("PUT", "/api/graphify/settings", R"({"x":1})").status, 422u);
  EXPECT_EQ(s.call("GET", "/api/graphify/settings").body, put.body);
}

// Two projects carry the test: p1 has no kind and lies outside any application, while web is an
// application itself and can be switched.
TEST(GraphifyKivd, ApplicationDocumentAndSwitch) {
  GraphifyServed g;
  auto& s = g.s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  auto made = s.call("POST", "/api/projects", R"({"id":"web","title":"Web","kind":"application","repo":true})");
  ASSERT_EQ(made.status, 200u) << made.body;

  // Reading a project outside an application is no error: it answers 200 with a null applicationId
  // and the reason. The body is compared as text, so the order of the keys counts too.
  auto p1 = s.call("GET", "/api/projects/p1/graphify");
  ASSERT_EQ(p1.status, 200u) << p1.body;
  EXPECT_EQ(p1.body,
            "{\"applicationId\":null,\"notInApplication\":\"'p1' is not part of an application (mark it, or a project "
            "above it, as an application first)\",\"enabled\":false,\"installed\":false,\"sources\":[],\"views\":[],"
            "\"running\":false}");
  auto nope = s.call("GET", "/api/projects/nope/graphify");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(kf::str(nope.json(), "error"), "no such project: nope");
  // The switch is stricter than the read: with no application to hold the setting, p1 gets 404,
  // with the same reason after "no such application: ".
  auto off = s.call("PUT", "/api/projects/p1/graphify", R"({"enabled":true})");
  EXPECT_EQ(off.status, 404u);
  EXPECT_EQ(kf::str(off.json(), "error"),
            "no such application: 'p1' is not part of an application (mark it, or a project above it, as an "
            "application first)");

  auto doc = s.call("GET", "/api/projects/web/graphify");
  ASSERT_EQ(doc.status, 200u) << doc.body;
  EXPECT_EQ(kf::str(doc.json(), "applicationId"), "web");
  EXPECT_EQ(rez::json::write(kf::member(doc.json(), "enabled")), "false");
  auto on = s.call("PUT", "/api/projects/web/graphify", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200u) << on.body;
  EXPECT_EQ(rez::json::write(kf::member(on.json(), "enabled")), "true");
  // The marker lies in a folder named after the application id. Switching on builds nothing, so
  // sources is empty and merged is null, and the overview read below reports 0 sources and merged
  // false to match.
  EXPECT_EQ(rez::testing::read_file(g.gh / "web/graphify.json"),
            "{\n  \"enabled\": true,\n  \"sources\": {},\n  \"merged\": null\n}");
  const auto sources = kf::member(on.json(), "sources");
  ASSERT_TRUE(sources.is_array());
  for (const auto& src : sources.as_array()) EXPECT_EQ(kf::str(src, "freshness"), "unbuilt") << rez::json::write(src);
  auto listed = s.call("GET", "/api/graphify").json();
  EXPECT_EQ(rez::json::write(kf::member(listed, "applications")),
            R"([{"applicationId":"web","enabled":true,"sources":0,"merged":false}])");
  // Each source says why its folder may not be scanned: a folder that now
  // resolves into the home's keys is refused, a plain one and a missing one
  // are not.
  rez::testing::TempDir linked;
  const fs::path keys = s.home.dir / "home/.ssh";
  fs::create_directories(keys);
  // All three are plain folders when they are added, so each add must answer 200. What differs
  // between them is done on disk afterwards.
  for (const char* name : {"plain", "keys", "gone"}) {
    fs::create_directories(linked / name);
    auto added = s.call("POST", "/api/projects/web/application/sources",
                        R"({"kind":"folder","path":")" + (linked / name).string() + R"("})");
    ASSERT_EQ(added.status, 200u) << added.body;
  }
  // The name must be free before the link can take it. fs::remove deletes a directory only when it
  // is empty, which these are.
  fs::remove(linked / "keys");
  fs::create_directory_symlink(keys, linked / "keys");
  fs::remove(linked / "gone");
  struct Want {
    std::string path;
    bool exists;
    // Held as JSON text, to compare with the written value: a reason therefore carries its own
    // quotes, and null has none.
    std::string refused;  // "null" when it may be scanned
  };
  // The linked folder is looked up under the path it resolves to, not the one it was added with.
  // The missing folder keeps its given path and is reported as not existing, not as refused.
  const std::vector<Want> wants = {{(linked / "plain").string(), true, "null"},
                                   {fs::canonical(keys).string(), true, "\"holds keys or settings\""},
                                   {(linked / "gone").string(), false, "null"}};
  const auto with_links = s.call("GET", "/api/projects/web/graphify").json();
  for (const auto& w : wants) {
    // Without this flag a source absent from the list would pass, since no comparison would run
    // for it.
    bool seen = false;
    for (const auto& src : kf::member(with_links, "sources").as_array()) {
      if (kf::str(src, "path") != w.path) continue;
      seen = true;
      EXPECT_EQ(rez::json::write(kf::member(src, "exists")), w.exists ? "true" : "false") << w.path;
      EXPECT_EQ(rez::json::write(kf::member(src, "refused")), w.refused) << w.path;
    }
    EXPECT_TRUE(seen) << w.path << " in " << rez::json::write(kf::member(with_links, "sources"));
  }
  for (const auto& src : kf::member(with_links, "sources").as_array()) {
    if (kf::str(src, "origin") == "project") EXPECT_EQ(rez::json::write(kf::member(src, "refused")), "null");
  }

  // A damaged marker is replaced by the next switch.
  rez::testing::write_file(g.gh / "web/graphify.json", "{broken");
  // The broken text is not parsed into anything that could block the switch: the PUT succeeds and
  // writes a whole new marker with enabled false.
  ASSERT_EQ(s.call("PUT", "/api/projects/web/graphify", R"({"enabled":false})").status, 200u);
  EXPECT_EQ(rez::testing::read_file(g.gh / "web/graphify.json"),
            "{\n  \"enabled\": false,\n  \"sources\": {},\n  \"merged\": null\n}");
}

}  // namespace
