// The run-examples switch on the real program: the read of any caller, the
// window's change, the terminal credential and a grant refused whatever they
// send, the list beside the project, the journal, and changes of one
// project's list made at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::mdx_examples {
namespace {

namespace kf = rez::kivd_fixture;

constexpr const char* kRoute = "/api/projects/p1/mdx/run-examples";

std::string answer(const kf::Answer& a) { return std::to_string(a.status) + " " + a.body; }
// For calls that may bring no answer: "no answer" matches no expected status and body, so such a
// call fails its comparison with a readable text.
std::string answer(const std::optional<kf::Answer>& a) { return a ? answer(*a) : std::string("no answer"); }

// The steps share one running service and build on each other: the switch turned on early must
// survive all the refused changes, and is turned off before the final count.
TEST(MdxExamplesOnKivd, ThePersonsSwitchBesideTheProject) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  // Stands for a caller that is not the person: it may read the switch but not change it.
  const std::string tc = s.terminal_credential();
  ASSERT_FALSE(tc.empty());

  // The read: any caller, the path normalised.
  EXPECT_EQ(answer(kf::call_as(s.port, tc, "GET", std::string(kRoute) + "?path=.%2Fdocs%5Cg.mdx", "", "cli")),
            R"(200 {"path":"docs/g.mdx","enabled":false})");
  // Without a query there is no path at all, which has its own sentence, apart from that of a bad
  // path.
  EXPECT_EQ(answer(s.call("GET", kRoute)),
            R"(400 {"error":"send path: the .mdx file's path in the project, like docs/guide.mdx"})");
  EXPECT_EQ(answer(s.call("GET", std::string(kRoute) + "?path=docs/g.md")),
            R"(400 {"error":"'docs/g.md' is not an .mdx file: only an .mdx file holds feedback spots"})");
  // The %2F is decoded before the path is checked, so an encoded climb is seen as one.
  EXPECT_EQ(answer(s.call("GET", std::string(kRoute) + "?path=..%2Fp2%2Fg.mdx")),
            R"(400 {"error":"'../p2/g.mdx' is not a path inside the project"})");
  // The Settings workspace is refused with a 400 of its own, not reported as an unknown project.
  EXPECT_EQ(answer(s.call("GET", "/api/projects/__settings__/mdx/run-examples?path=g.mdx")),
            R"(400 {"error":"the Settings workspace has no files to allow examples in"})");
  // The path is a good one, so only the missing project can be the cause.
  EXPECT_EQ(answer(s.call("GET", "/api/projects/nope/mdx/run-examples?path=g.mdx")),
            R"(404 {"error":"no such project: nope"})");

  // The change: the window's.
  const auto window = [&](const std::string& body, const std::string& project = "p1") {
    // Sends a change as the window does: client "ui", and without the terminal credential.
    return answer(kf::call(s.port, "PUT", "/api/projects/" + project + "/mdx/run-examples", body, "ui"));
  };
  EXPECT_EQ(window(R"({"path":"docs/g.mdx","enabled":true})"), R"(200 {"path":"docs/g.mdx","enabled":true})");
  // Read from the disk and not through the route, to show where the list is kept and in what form.
  const json::Value list = json::parse(testing::read_file(s.home.root() / "p1/.rez/mdx-run.json")).value();
  EXPECT_EQ(kf::str(list, "format"), "rez-mdx-run/1");
  ASSERT_EQ(kf::member(list, "paths").as_array().size(), 1u);
  EXPECT_EQ(kf::member(list, "paths").as_array()[0].as_string(), "docs/g.mdx");
  // One entry for the one change: the reads before it are not journalled under this name.
  const json::Value log = s.call("GET", "/api/projects/p1/changelog?tool=mdx_examples_allowed").json();
  ASSERT_EQ(kf::member(log, "entries").as_array().size(), 1u);
  const json::Value& entry = kf::member(log, "entries").as_array()[0];
  EXPECT_EQ(kf::str(kf::member(entry, "args"), "path"), "docs/g.mdx");
  EXPECT_EQ(kf::str(entry, "actor"), "ui");
  EXPECT_EQ(answer(s.call("GET", std::string(kRoute) + "?path=docs%2Fg.mdx")),
            R"(200 {"path":"docs/g.mdx","enabled":true})");

  // Nobody but the window changes it, whatever they send, before anything
  // else is looked at.
  const std::string refused =
      R"x(403 {"error":"only the person allows examples to run in a file: it is the switch under the example in the preview (the human seat, X-REZ-Client: ui, which an agent grant cannot claim)"})x";
  // With the terminal credential even the client name "ui" does not help.
  for (const char* client : {"ui", "cli", "mcp"}) {
    EXPECT_EQ(answer(kf::call_as(s.port, tc, "PUT", kRoute, R"({"path":"docs/g.mdx","enabled":false})", client)),
              refused)
        << client;
    // An unknown project and an empty body would each have an error of their own, so the same 403
    // shows that the refusal comes first.
    EXPECT_EQ(answer(kf::call_as(s.port, tc, "PUT", "/api/projects/nope/mdx/run-examples", "{}", client)), refused)
        << client;
    EXPECT_EQ(answer(kf::call_as(s.port, tc, "PUT", kRoute, "not json", client)), refused) << client;
  }
  // A grant does not reach the route at all.
  const std::string grant = s.grant_token("a1", R"(["planning","build","design","files"])");
  ASSERT_FALSE(grant.empty());
  // Only the status is compared, as the grant is stopped before the route and does not get its
  // sentence.
  for (const char* client : {"ui", "mcp"})
    EXPECT_EQ(kf::call_as(s.port, grant, "PUT", kRoute, R"({"path":"docs/g.mdx","enabled":false})", client).status,
              403u)
        << client;
  // Without the terminal credential the client name decides, and "cli" gets the same refusal.
  EXPECT_EQ(answer(kf::call(s.port, "PUT", kRoute, R"({"path":"docs/g.mdx","enabled":false})", "cli")), refused);
  // None of the refused attempts to turn the switch off has changed it.
  EXPECT_EQ(answer(s.call("GET", std::string(kRoute) + "?path=docs%2Fg.mdx")),
            R"(200 {"path":"docs/g.mdx","enabled":true})");

  // A missing enabled gets the route's own sentence, while one of the wrong type is a 422 below.
  EXPECT_EQ(window(R"({"path":"docs/g.mdx"})"), R"(400 {"error":"send enabled: true or false"})");
  // The window's body that does not read is the body reader's to answer.
  EXPECT_EQ(window(R"({"path":"docs/g.mdx","enabled":"true"})").substr(0, 4), "422 ");
  EXPECT_EQ(window("not json").substr(0, 4), "400 ");
  EXPECT_EQ(window(R"({"enabled":true})"),
            R"(400 {"error":"send path: the .mdx file's path in the project, like docs/guide.mdx"})");
  EXPECT_EQ(window(R"({"path":"g.mdx","enabled":true})", "__settings__"),
            R"(400 {"error":"the Settings workspace has no files to allow examples in"})");
  EXPECT_EQ(window(R"({"path":"g.mdx","enabled":true})", "nope"), R"(404 {"error":"no such project: nope"})");
  // In the raw string the two backslashes are one JSON-escaped backslash, so the path is
  // normalised to docs/g.mdx and turns off the entry made above.
  EXPECT_EQ(window(R"({"path":"docs\\g.mdx","enabled":false})"), R"(200 {"path":"docs/g.mdx","enabled":false})");
  // Turning off is journalled under a name of its own.
  EXPECT_EQ(
      kf::member(s.call("GET", "/api/projects/p1/changelog?tool=mdx_examples_off").json(), "entries").as_array().size(),
      1u);

  // Sixteen windows at once, each allowing its own file: none is lost.
  std::vector<std::thread> clients;
  // Given its full size before the threads start, so each one writes to its own element and
  // nothing is moved meanwhile.
  std::vector<std::string> got(16);
  // Each thread takes its own copy of i, since the loop goes on changing it while they run.
  for (int i = 0; i < 16; ++i)
    clients.emplace_back(
        [&, i] { got[i] = window(R"({"path":"docs/c)" + std::to_string(i) + R"(.mdx","enabled":true})"); });
  // All threads must be done before their answers and the list are read.
  for (auto& c : clients) c.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i].substr(0, 3), "200") << got[i];
  const json::Value after = json::parse(testing::read_file(s.home.root() / "p1/.rez/mdx-run.json")).value();
  // Exactly 16, because docs/g.mdx was turned off before; with it still on there would be 17.
  EXPECT_EQ(kf::member(after, "paths").as_array().size(), 16u);
}

}  // namespace
}  // namespace rez::mdx_examples
