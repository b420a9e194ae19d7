// The component library's routes through the real kivd with real git: the
// switch and its settings, the first listing that sets the library up, the
// filters and one component, and the changes of a set of one's own.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using namespace kivd_fixture;

// Joins status and body so that one comparison checks both: a 409 with body {"error":"x"} reads
// `409 {"error":"x"}`. The body is compared as text, so the order of its keys is part of what the
// tests hold fixed.
std::string answered(const Answer& a) { return std::to_string(a.status) + " " + a.body; }

// One subject per line, newest commit first, each with its line end. The path goes to the shell in
// single quotes, so it must not hold one itself.
std::string library_subjects(const fs::path& root) {
  return testing::run_shell("git -C '" + root.string() + "' log --format=%s").out;
}

// Keeps the order in which the object gives its members, so callers can check the order of a
// reply's keys too. A value that is no object gives an empty list, and the comparison fails
// instead of the access.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// The order of the members matters: `svc` takes `lib`, which is built from `lib_home`, and on the
// way out the service goes before its folder does. `lib` is only a path here; nothing creates it
// until kivd does. The two git variables keep the machine's own git settings from changing the
// results.
struct Library {
  testing::TempDir lib_home;
  fs::path lib = lib_home / "library";
  Served svc{{{"REZ_COMPONENTS", lib.string()}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}}};
};

TEST(ComponentLibraryOverHttp, TheSwitchComesFirstAndAProjectMayTurnItOn) {
  Library t;
  ASSERT_TRUE(t.svc.healthy) << t.svc.k.err();
  EXPECT_EQ(answered(t.svc.call("PUT", "/api/components/settings", R"({"enabled":false})")),
            R"(200 {"enabled":false,"workspace":false})");
  EXPECT_EQ(answered(t.svc.call("GET", "/api/components")), R"(200 {"enabled":false,"sets":[],"warnings":[]})");
  EXPECT_EQ(
      answered(t.svc.call("GET", "/api/components/ios/Button")),
      R"(409 {"error":"the component library is off (Settings, Components); turn it on to use it","enabled":false})");
  // Only the status is compared here; ?confirm=1 is given so that a missing confirmation cannot be
  // what refuses the call.
  EXPECT_EQ(answered(t.svc.call("DELETE", "/api/components/web/Button?confirm=1")).substr(0, 3), "409");
  EXPECT_EQ(answered(t.svc.call("GET", "/api/components/settings")),
            R"(200 {"enabled":false,"workspace":false,"project":"inherit"})");
  // None of the calls made while the library was off, refused or answered, may create its folder.
  EXPECT_FALSE(fs::exists(t.lib));
  // A project's own "on" opens the listing for it alone; writes follow the workspace.
  ASSERT_EQ(t.svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const Answer meta = t.svc.call("POST", "/api/projects/p1/meta", R"({"componentLibrary":"on"})");
  ASSERT_EQ(meta.status, 200u) << meta.body;
  EXPECT_EQ(answered(t.svc.call("GET", "/api/components/settings?project=p1")),
            R"(200 {"enabled":true,"workspace":false,"project":"on"})");
  EXPECT_EQ(json::write(member(t.svc.call("GET", "/api/components?project=p1").json(), "enabled")), "true");
  // The project's "on" reaches reading only: with the workspace still off, the same ?project=p1 on
  // a write answers 409.
  EXPECT_EQ(t.svc.call("POST", "/api/components/sets?project=p1", R"({"label":"X","zevireru":"web"})").status, 409u);
  // An unknown project has no switch of its own, so the workspace's value, off at this point,
  // decides.
  EXPECT_EQ(json::write(member(t.svc.call("GET", "/api/components?project=nope").json(), "enabled")), "false");
  // The listing for p1 ran with the library on and may have made the folder. Clearing it lets the
  // check after the PUT show that turning the switch on creates nothing by itself.
  fs::remove_all(t.lib);
  EXPECT_EQ(answered(t.svc.call("PUT", "/api/components/settings", R"({"enabled":true})")),
            R"(200 {"enabled":true,"workspace":true})");
  EXPECT_FALSE(fs::exists(t.lib));
  EXPECT_EQ(t.svc.call("PUT", "/api/components/settings", "{}").status, 422u);
}

TEST(ComponentLibraryOverHttp, TheFirstListingSetsTheLibraryUpOnce) {
  Library t;
  ASSERT_TRUE(t.svc.healthy) << t.svc.k.err();
  const Answer first = t.svc.call("GET", "/api/components");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value l = first.json();
  // The listing's own keys come first and "enabled" is added last; a reordering in the reply fails
  // here.
  EXPECT_EQ(keys_of(l), (std::vector<std::string>{"format", "root", "sets", "warnings", "git", "enabled"}));
  const auto& sets = member(l, "sets").as_array();
  ASSERT_EQ(sets.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& s : sets) {
    ids.push_back(str(s, "id"));
    EXPECT_EQ(json::write(member(s, "builtin")), "true");
    EXPECT_EQ(json::write(member(s, "updateAvailable")), "false");
    EXPECT_EQ(json::write(member(s, "edited")), "false");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"android", "ios", "web"}));
  EXPECT_EQ(str(member(l, "git"), "branch"), "main");
  // Equality with the whole log, not a search in it, proves that the set-up made exactly one
  // commit for all three sets.
  EXPECT_EQ(library_subjects(t.lib), "library: built-in sets (android, ios, web)\n");
  ASSERT_EQ(t.svc.call("GET", "/api/components").status, 200u);
  EXPECT_EQ(library_subjects(t.lib), "library: built-in sets (android, ios, web)\n")
      << "a second listing commits nothing";

  // The upper-case query must still match "Button". Each id returned is checked against the
  // filter, and `kept` is needed as well, since an empty reply would pass the loop without a
  // single check.
  const json::Value q = t.svc.call("GET", "/api/components?q=BUT").json();
  bool kept = false;
  for (const auto& s : member(q, "sets").as_array())
    for (const auto& c : member(s, "components").as_array()) {
      EXPECT_NE(str(c, "id").find("Button"), std::string::npos) << str(c, "id");
      kept = kept || str(c, "id") == "web/Button";
    }
  EXPECT_TRUE(kept);
  // A `set` that is present but empty is a filter that matches no set; it is not the same as
  // leaving the parameter out, which lists all sets.
  EXPECT_EQ(json::write(member(t.svc.call("GET", "/api/components?set=").json(), "sets")), "[]");
  EXPECT_EQ(answered(t.svc.call("GET", "/api/components/web/Nope")),
            R"(404 {"error":"no component web/Nope in the library"})");

  const json::Value one = t.svc.call("GET", "/api/components/web/Button").json();
  EXPECT_EQ(keys_of(one), (std::vector<std::string>{"component", "set", "files"}));
  EXPECT_EQ(str(member(one, "set"), "licence"), "MIT");
  // Both filters apply together: set=web leaves one set, and q=input leaves only web/Input in it.
  // In the summary the stories are plain names instead of objects.
  const json::Value summary = t.svc.call("GET", "/api/components?summary=1&set=web&q=input").json();
  EXPECT_EQ(
      json::write(member(summary, "sets")),
      R"([{"id":"web","label":"Web","zevireru":"web","builtin":true,"components":[{"id":"web/Input","stories":["Empty","Disabled"],"docs":false}]}])");
  EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"enabled", "sets", "warnings", "hint"}));
}

// One library goes through the whole sequence, so each step needs the ones before it: the rename
// needs the added component, and the final removal counts what the rename left.
TEST(ComponentLibraryOverHttp, ASetOfOnesOwnIsMadeChangedAndRemoved) {
  Library t;
  ASSERT_TRUE(t.svc.healthy) << t.svc.k.err();
  // The value is matched by its exact spelling, so "iOS" is refused although "ios" is allowed.
  EXPECT_EQ(answered(t.svc.call("POST", "/api/components/sets", R"({"label":"Brand","zevireru":"iOS"})")),
            R"(400 {"error":"zevireru must be ios, android, web or custom"})");
  // A null id counts as none given: the label " Brand " is trimmed to "Brand", and the id "brand"
  // is made from it.
  EXPECT_EQ(answered(t.svc.call("POST", "/api/components/sets", R"({"id":null,"label":" Brand ","zevireru":"web"})")),
            R"(200 {"id":"brand","label":"Brand","zevireru":"web"})");
  EXPECT_EQ(answered(t.svc.call("POST", "/api/components/items", R"({"set":"brand","name":"PriceTag"})")),
            R"(200 {"id":"brand/PriceTag"})");
  EXPECT_EQ(answered(t.svc.call("PATCH", "/api/components/brand/PriceTag", R"({"name":"PriceLabel"})")),
            R"(200 {"id":"brand/PriceLabel","from":"brand/PriceTag"})");
  // The rename has to reach into the files, not only the folder and file names, so the old name
  // may be left nowhere under the new folder.
  for (const auto& e : fs::recursive_directory_iterator(t.lib / "sets/brand/PriceLabel"))
    EXPECT_EQ(testing::read_file(e.path()).find("PriceTag"), std::string::npos) << e.path();
  // The id has no '/', so it is refused for its form, whatever the destination is.
  EXPECT_EQ(answered(t.svc.call("POST", "/api/components/move", R"({"id":"Button","to":"web"})")),
            R"(400 {"error":"a component id is <set>/<Name>"})");
  EXPECT_EQ(answered(t.svc.call("PATCH", "/api/components/sets/brand", R"({"label":"Brand Two"})")),
            R"(200 {"id":"brand","label":"Brand Two"})");
  // No set "nope" exists, yet the answer asks for the confirmation: that check comes before the
  // set is looked up.
  EXPECT_EQ(answered(t.svc.call("DELETE", "/api/components/sets/nope")),
            R"(400 {"error":"removing a set removes its components; repeat with ?confirm=1 to do it"})");
  // Only the value 1 confirms; "yes" is answered as if nothing had been given.
  EXPECT_EQ(answered(t.svc.call("DELETE", "/api/components/sets/brand?confirm=yes")),
            R"(400 {"error":"removing a set removes its components; repeat with ?confirm=1 to do it"})");
  EXPECT_EQ(answered(t.svc.call("DELETE", "/api/components/web/Card")),
            R"(400 {"error":"repeat with ?confirm=1 to remove the component"})");
  // The count is the one component, PriceLabel, that was still in the set.
  EXPECT_EQ(answered(t.svc.call("DELETE", "/api/components/sets/brand?confirm=1")),
            R"(200 {"removed":"brand","components":1})");
  // Confirming does not help with a built-in set; the refusal is a 409 because of what the set is.
  EXPECT_EQ(
      answered(t.svc.call("DELETE", "/api/components/sets/web?confirm=1")),
      R"(409 {"error":"'web' is a built-in set that REZ keeps up to date; turn the library off in Settings if you do not want it"})");
  EXPECT_EQ(t.svc.call("GET", "/api/components/sets/web").status, 405u);
  // Having no remote is a normal answer, a 200 that gives the reason, and not an error status.
  EXPECT_EQ(
      answered(t.svc.call("POST", "/api/components/push")),
      R"(200 {"pushed":false,"reason":"the library has no Ruz Irazuzaru remote yet; add one with `git remote add mossgate <url>` in the library folder"})");
  const std::string log = library_subjects(t.lib);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("library: ")) << line;
  EXPECT_NE(log.find("library: remove set brand\n"), std::string::npos) << log;
  EXPECT_NE(log.find("library: rename brand/PriceTag to PriceLabel\n"), std::string::npos) << log;

  const json::Value schema = t.svc.call("GET", "/api/schema").json();
  EXPECT_NE(json::write(schema).find("/api/components/sets/:id"), std::string::npos);
}

// kivd killed while the first requests set the library up and change it,
// then started again: no staging folder survives the next open, the index
// and the bookkeeping parse, and every commit is the library's.
TEST(ComponentLibraryOverHttp, AKillDuringTheSetUpLeavesNothingHalfWritten) {
  Home home;
  testing::TempDir lib_home;
  const fs::path lib = lib_home / "library";
  // Port 0 lets the system choose a free port, so each run's port has to be read from the info
  // that kivd writes.
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kToken},
                                                  {"REZ_COMPONENTS", lib.string()},
                                                  {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                  {"GIT_CONFIG_NOSYSTEM", "1"}};
  {
    Child k(home, args, env);
    auto info = wait_info(home.data());
    ASSERT_TRUE(info);
    const std::uint16_t port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port));
    std::vector<std::thread> clients;
    // Each client lists, which sets the library up, and then adds a set of its own. The replies
    // are dropped because the kill may cut off any of them.
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&, c] {
        (void)call(port, "GET", "/api/components");
        (void)call(port, "POST", "/api/components/sets",
                   R"({"label":"Kill )" + std::to_string(c) + R"(","zevireru":"web"})");
      });
    // Where the kill lands differs from run to run, so the checks below hold for every point at
    // which the work can stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    k.signal(SIGKILL);
    // A process ended by a signal is reported as 128 plus the signal's number, which shows that it
    // was killed and did not exit by itself.
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    // The threads use `port` by reference, so they must be joined before this block ends.
    for (auto& t : clients) t.join();
  }
  Child again(home, args, env);
  std::optional<json::Value> info;
  // The killed process may have left its info behind, with a port that nobody serves now. Only
  // info with the new child's pid is the right one, so the loop reads again until the two agree.
  for (int i = 0; i < 2000; ++i) {
    info = wait_info(home.data());
    if (info && info->find("pid") && info->find("pid")->as_uint() == static_cast<std::uint64_t>(again.pid())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(info);
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port));
  // This listing is the first use after the restart, and so the call that has to clean up and
  // finish whatever the kill interrupted.
  auto listed = call(port, "GET", "/api/components");
  ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : "no answer");
  std::vector<std::string> ids;
  for (const auto& s : member(listed->json(), "sets").as_array()) ids.push_back(str(s, "id"));
  // Only the built-in sets are certain; how many of the "Kill" sets were made depends on when the
  // signal came.
  for (const char* builtin : {"android", "ios", "web"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), builtin), ids.end()) << builtin;
  for (const auto& e : fs::directory_iterator(lib / "sets"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".installing")) << e.path();
  for (const char* f : {"library.json", ".rez/builtin.json", "package.json"})
    EXPECT_TRUE(json::parse(testing::read_file(lib / f)).has_value()) << f;
  std::istringstream lines(library_subjects(lib));
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("library: ")) << line;
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0);
}

}  // namespace
}  // namespace rez
