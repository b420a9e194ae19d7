// The verify runs through the real kivd: the page measured in a view of a
// stand-in window (a loopback server registered as the desktop, answering
// its eval route as the window does), the results stored and journalled,
// the refusals, and the browser's own refusal while no window is there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace kf = kivd_fixture;

// Joins status and error text so that one comparison checks both.
std::string said_verify(const kf::Answer& a) { return std::to_string(a.status) + " " + kf::str(a.json(), "error"); }

TEST(VerifyRunsOverHttp, MeasuredInTheWindowsViewStoredAndRefused) {
  testing::TempDir files;
  // The file's first words, `window.axe = `, are looked for later at the start of the script sent
  // to the window.
  testing::write_file(files / "axe.min.js", "window.axe = { run: async () => ({ violations: [] }) };");
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_AXE_CORE_JS", (files / "axe.min.js").string()}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);

  // No window yet: the label is looked at first, then the browser refuses.
  EXPECT_EQ(said_verify(s.call("POST", "/api/projects/p1/verify/a11y", R"({"label":"   "})")),
            "400 a browser label is required \u2014 GET /api/browser/views lists the open views; labels are minted by "
            "the UI when a tab mounts and cannot be guessed");
  // The label is accepted here, so the refusal comes from the missing window.
  EXPECT_EQ(said_verify(s.call("POST", "/api/projects/p1/verify/perf", R"({"label":"tab-1"})")),
            "503 the browser subsystem is not ready \u2014 no app handle has been registered yet");
  // There is still no window, so a 404 instead of the 503 shows that the project is looked up
  // before the browser is asked.
  EXPECT_EQ(said_verify(s.call("POST", "/api/projects/nope/verify/perf", R"({"label":"tab-1"})")),
            "404 no such project: nope");

  // mu guards seen and next, which the stub's handler and the test body share. All three are
  // declared before the stub, so they outlive the handler that refers to them.
  std::mutex mu;
  std::vector<testing::HttpStub::Seen> seen;
  // Picked for the rounding: 12.5 becomes 13, 99.4 becomes 99, and a null lcpMs is dropped.
  std::string next = R"({"result":{"url":"http://app/","ttfbMs":12.5,"domContentLoadedMs":40,"loadMs":99.4,"lcpMs":null}})";
  testing::HttpStub window([&](const testing::HttpStub::Seen& r) {
    std::lock_guard lk(mu);
    seen.push_back(r);
    if (r.target != "/api/browser/eval") return testing::HttpStub::Reply{404, "application/json", R"({"error":"no such route"})"};
    // The text of next also picks the status: one that starts with an error member is served as
    // 404, any other as 200.
    return testing::HttpStub::Reply{next.starts_with(R"({"error")") ? 404 : 200, "application/json", next};
  });
  // Registers the stub's port under this test's own process id; the secret given here is expected
  // back in a header of the eval call.
  auto reg = s.call("POST", "/api/desktop",
                    R"({"port":)" + std::to_string(window.port()) + R"(,"pid":)" + std::to_string(::getpid()) +
                        R"(,"secret":"a-secret-of-the-window"})");
  ASSERT_EQ(reg.status, 200u) << reg.body;

  // The spaces around the label are deliberate: the window must receive "tab-1".
  auto perf = s.call("POST", "/api/projects/p1/verify/perf", R"({"label":"  tab-1 "})");
  ASSERT_EQ(perf.status, 200u) << perf.body;
  const json::Value pa = perf.json();
  const json::Value& result = kf::member(pa, "result");
  EXPECT_EQ(json::write(kf::member(result, "ttfbMs")), "13");
  EXPECT_EQ(json::write(kf::member(result, "loadMs")), "99");
  EXPECT_EQ(result.find("lcpMs"), nullptr) << "no paint reported";
  // The report's own perf member equals the result, so the report was built after the store.
  EXPECT_EQ(kf::member(pa, "perf"), result);
  {
    std::lock_guard lk(mu);
    // One run makes one call to the window; the earlier refusals came before it existed.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("x-rez-desktop"), "a-secret-of-the-window");
    auto sent = json::parse(seen[0].body);
    ASSERT_TRUE(sent) << seen[0].body;
    EXPECT_EQ(kf::str(*sent, "label"), "tab-1");
    EXPECT_EQ(json::write(kf::member(*sent, "timeoutMs")), "45000");
    EXPECT_NE(kf::str(*sent, "js").find("largest-contentful-paint"), std::string::npos);
  }

  {
    std::lock_guard lk(mu);
    // The three entries cover a plain violation, one without an id whose impact is oddly cased and
    // whose nodes is a fraction, and one whose nodes is a list.
    next = R"({"result":{"url":"http://app/","violations":[{"id":"color-contrast","impact":"serious","help":"Contrast",)"
           R"("nodes":3},{"impact":"Critical","nodes":2.5},{"id":"x","impact":"minor","nodes":[1,2]}]}})";
  }
  auto a11y = s.call("POST", "/api/projects/p1/verify/a11y", R"({"label":"tab-1"})");
  ASSERT_EQ(a11y.status, 200u) << a11y.body;
  const json::Value aa = a11y.json();
  EXPECT_EQ(json::write(kf::member(kf::member(aa, "result"), "violations")),
            R"([{"id":"color-contrast","impact":"serious","help":"Contrast","nodes":3},)"
            R"({"id":"?","impact":"Critical","help":"","nodes":0},{"id":"x","impact":"minor","help":"","nodes":2}])");
  // "Critical" does not match "critical", so it joins the real minor one and makes 2.
  EXPECT_EQ(json::write(kf::member(kf::member(aa, "result"), "counts")),
            R"({"critical":0,"serious":1,"moderate":0,"minor":2})");
  EXPECT_EQ(kf::member(aa, "perf"), result) << "the other result stays";
  {
    std::lock_guard lk(mu);
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(kf::str(*json::parse(seen.back().body), "js").rfind("window.axe = ", 0), 0u) << "the checker goes first";
  }

  // What the page answered without is named, and nothing is stored.
  struct Case {
    // The replies fail at different points: on the first timing key, on the third after 1 and 2
    // were accepted, on an object where a list is needed, and on the window's own 404.
    std::string route, reply, error;
  } cases[] = {
      {"perf", R"({"result":{"url":"u"}})", "400 the page reported no `ttfbMs` \u2014 navigation timing needs a page that finished loading"},
      {"perf", R"({"result":{"ttfbMs":1,"domContentLoadedMs":2,"loadMs":-1}})",
       "400 the page reported no `loadMs` \u2014 navigation timing needs a page that finished loading"},
      {"a11y", R"({"result":{"violations":{}}})", "400 axe answered without a `violations` list \u2014 the page may have unloaded mid-run"},
      {"a11y", R"({"error":"no such view: tab-9"})", "404 no such view: tab-9"},
  };
  for (const auto& c : cases) {
    {
      // The lock ends before the request is sent; the handler takes the same mutex, so holding it
      // across the call would block the answer.
      std::lock_guard lk(mu);
      next = c.reply;
    }
    EXPECT_EQ(said_verify(s.call("POST", "/api/projects/p1/verify/" + c.route, R"({"label":"tab-1"})")), c.error) << c.reply;
  }
  // After four failed runs both earlier results are still the ones reported.
  auto view = s.call("GET", "/api/projects/p1/verify").json();
  EXPECT_EQ(kf::member(view, "perf"), result);
  EXPECT_EQ(json::write(kf::member(kf::member(view, "a11y"), "counts")), R"({"critical":0,"serious":1,"moderate":0,"minor":2})");
  const std::string log = s.call("GET", "/api/projects/p1/changelog").body;
  EXPECT_NE(log.find("verify_perf"), std::string::npos);
  EXPECT_NE(log.find("verify_a11y"), std::string::npos);
}

}  // namespace
}  // namespace rez
