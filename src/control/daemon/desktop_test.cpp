// The service side of the desktop window over the real control plane: the
// registration routes, desktop-only requests forwarded to a window, and
// window events. The window is a loopback stub (the desktop program is not
// part of these tests) that logs what it was sent.
#include "base/testing/testing.hpp"
#include "control/daemon/desktop.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "service/bus/events.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "app/control_plane/in_process.hpp"
#include "control/state/mode.hpp"
#include "control/daemon/tab_bridge.hpp"

namespace {

using rez::control_plane::InProcess;
using rez::testing::HttpStub;
namespace json = rez::json;
namespace mode = rez::mode;

// Twenty bytes long, above the sixteen that registration asks for.
const std::string kSecret = "0123456789abcdef0123";
// Both sentences are compared with starts_with, so a hint may say more after them.
const std::string kNeeds = "this needs the Rez desktop window";
const std::string kGone = "the desktop app that registered is gone; open Rez on this machine, then try again";

// The test's own process id stands for a living window: it runs for as long as the test does, so
// the registration is not dropped as a dead one's.
std::string me() { return std::to_string(::getpid()); }

// The pid is pasted in as it stands and has to be a JSON number already; the secret goes through
// json::write, which quotes and escapes it.
std::string reg(std::uint16_t port, const std::string& pid, const std::string& secret) {
  return R"({"port":)" + std::to_string(port) + R"(,"pid":)" + pid + R"(,"secret":)" +
         json::write(json::Value(secret)) + "}";
}

// Gives an empty text when the answer has no hint or the hint is no string. The parsed value is
// held in a local because h points into it.
std::string hint(const InProcess::Answer& a) {
  const auto v = a.json();
  const auto* h = v.find("hint");
  return h && h->is_string() ? h->as_string() : "";
}

// A process id that has ended and been collected.
std::string dead_pid() {
  const pid_t p = ::fork();
  // The child leaves with _exit so that it runs none of the test program's exit handlers and
  // flushes none of its copied output buffers.
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  // Before waitpid collects it, an ended child still holds its process id and would look alive to
  // a check by id.
  return std::to_string(p);
}

// The mode belongs to the whole process, so the destructor sets it back to Desktop, whatever it
// was before, for the tests that follow.
struct Headless {
  Headless() { mode::set(mode::ProcessMode::Headless); }
  ~Headless() { mode::set(mode::ProcessMode::Desktop); }
};

class DesktopService : public ::testing::Test {
 protected:
  Headless headless_;  // before the plane: the router takes its mode when built
  InProcess plane_;
  // The registration is kept for the process and not in the plane, so it would leak into the next
  // test. Without a pid the removal applies whichever window holds it.
  void TearDown() override { plane_.call("DELETE", "/api/desktop"); }
};

// Walks one registration through its life: refused bodies, a renewal by the same process, a
// takeover by another one, and removal by pid. Each step starts from the registration the step
// before it left behind.
TEST_F(DesktopService, RegistrationKeepsOneWindowAndItsSince) {
  HttpStub window([](const HttpStub::Seen&) { return HttpStub::Reply{}; });
  const auto port = window.port();
  struct Case {
    std::string secret;
    std::uint16_t port;
    unsigned status;
  } cases[] = {
      {"0123456789abcde", port, 400},  // 15 bytes
      {kSecret, 0, 400},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xy", port, 200},  // 9 characters, 16 bytes
      {"0123456789abcdef", port, 200},
  };
  // The refused cases come first and the last accepted one stays registered, which is the state
  // the rest of the test builds on.
  for (const auto& c : cases) {
    const auto a = plane_.call("POST", "/api/desktop", reg(c.port, me(), c.secret));
    EXPECT_EQ(a.status, c.status) << c.secret << " " << a.body;
    if (c.status == 400)
      EXPECT_EQ(a.body, R"({"error":"a desktop registers a listening port and a secret of its own"})");
  }
  const auto first = plane_.call("GET", "/api/desktop").json();
  ASSERT_EQ(json::write(*first.find("registered")), "true");
  const auto since = first.find("desktop")->find("since")->as_uint();
  // since counts whole seconds, so more than one second has to pass before a wrongly refreshed
  // value could be told from the kept one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The same window renews its secret and keeps since; the secret is never shown.
  const auto again = plane_.call("POST", "/api/desktop", reg(port, me(), kSecret));
  // Comparing the whole body also proves that no secret field is in it.
  EXPECT_EQ(again.body, R"({"registered":true,"desktop":{"port":)" + std::to_string(port) + R"(,"pid":)" + me() +
                            R"(,"since":)" + std::to_string(since) + "}}");
  EXPECT_EQ(rez::daemon::read_desktop_slot()->secret, kSecret);
  // Another process on that port starts a new registration.
  const auto other = plane_.call("POST", "/api/desktop", reg(port, "1", kSecret)).json();
  // Process 1 exists on a running system, so it passes as a live window. The wait above makes its
  // since at least one second later.
  EXPECT_GT(other.find("desktop")->find("since")->as_uint(), since);

  // The slot now belongs to process 1, so pid 2 removes nothing; the answer says whether a
  // registration is still held, not whether one was removed.
  EXPECT_EQ(plane_.call("DELETE", "/api/desktop?pid=2").body, R"({"registered":true})");
  // A pid that does not read is refused and the registration stays.
  for (const auto& [query, why] : std::vector<std::pair<std::string, std::string>>{
           {"pid=x", "invalid digit found in string"},
           {"pid=", "cannot parse integer from empty string"},
           {"pid=-1", "invalid digit found in string"},
           {"pid=4294967296", "number too large to fit in target type"},
           {"pid=1&pid=1", "duplicate field `pid`"},
       }) {
    // The pid has to fit 32 unsigned bits: 4294967296 is one more than the largest that does. An
    // empty pid is an error too, unlike a query with no pid, which removes any registration.
    const auto refused = plane_.call("DELETE", "/api/desktop?" + query);
    EXPECT_EQ(refused.status, 400u) << query;
    EXPECT_EQ(refused.body, "Failed to deserialize query string: " + why) << query;
  }
  EXPECT_EQ(json::write(*plane_.call("GET", "/api/desktop").json().find("registered")), "true");
  EXPECT_EQ(plane_.call("DELETE", "/api/desktop?pid=1").body, R"({"registered":false})");
  EXPECT_EQ(plane_.call("GET", "/api/desktop").body, R"({"registered":false,"desktop":null})");
}

TEST_F(DesktopService, DesktopOnlyRequestsGoToTheWindowWithItsSecretOnly) {
  // The odd status and content type can only come from the stub, so finding them in the answer
  // proves it was relayed and not made up by the service.
  HttpStub window([](const HttpStub::Seen& s) {
    if (s.target.starts_with("/api/browser/views")) return HttpStub::Reply{418, "text/x-window", "views of the window"};
    return HttpStub::Reply{201, "application/json", R"({"ran":true})", "Created"};
  });
  ASSERT_EQ(plane_.call("POST", "/api/desktop", reg(window.port(), me(), kSecret)).status, 200u);

  // The escaped space has to arrive still escaped, and the caller's authorization must not arrive
  // at all.
  const auto views =
      plane_.call_with("GET", "/api/browser/views?label=a%20b&x=1", "", {{"authorization", "Bearer caller"}});
  EXPECT_EQ(views.status, 418u);
  EXPECT_EQ(views.content_type, "text/x-window");
  EXPECT_EQ(views.body, "views of the window");
  const auto eval = plane_.call("POST", "/api/browser/eval", R"({"script":"1+1"})");
  EXPECT_EQ(eval.status, 201u);
  EXPECT_EQ(eval.body, R"({"ran":true})");
  // A path the window does not own stays with the service whatever its query says.
  EXPECT_EQ(plane_.call("GET", "/api/desktop?x=/api/browser/views").status, 200u);

  // Three requests were made after registering, but just two may show up here: the one for
  // /api/desktop was answered by the service itself.
  const auto seen = window.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/browser/views?label=a%20b&x=1");
  EXPECT_EQ(seen[0].header("x-rez-desktop"), kSecret);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"script":"1+1"})");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  for (const auto& s : seen)
    for (const char* h : {"x-rez-token", "authorization", "cookie", "x-rez-agent"})
      EXPECT_FALSE(s.has(h)) << h << " reached the window";
}

// Two ways for a window to be gone, told apart by the hint. With a live pid the service tries the
// port, fails and says the window is gone; with a dead pid the registration is dropped beforehand,
// so the answer is the one for no window at all.
TEST_F(DesktopService, AWindowThatIsGoneIsForgotten) {
  struct Case {
    const char* what;
    std::string pid;
    std::uint16_t port;
    std::string hint;
  } cases[] = {
      {"a live process whose port is closed", me(), rez::testing::closed_loopback_port(), kGone},
      {"a process that ended", dead_pid(), rez::testing::closed_loopback_port(), kNeeds},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(plane_.call("POST", "/api/desktop", reg(c.port, c.pid, kSecret)).status, 200u) << c.what;
    const auto a = plane_.call("POST", "/api/browser/act", "{}");
    EXPECT_EQ(a.status, 409u) << c.what;
    EXPECT_EQ(a.json().find("error")->as_string(), "needs_desktop") << c.what;
    EXPECT_TRUE(hint(a).starts_with(c.hint)) << c.what << ": " << a.body;
    // The failed request itself emptied the slot; nothing here removed the registration by hand.
    EXPECT_EQ(plane_.call("GET", "/api/desktop").body, R"({"registered":false,"desktop":null})") << c.what;
    // With nobody registered the first hint follows.
    EXPECT_TRUE(hint(plane_.call("GET", "/api/browser/views")).starts_with(kNeeds)) << c.what;
  }
}

TEST_F(DesktopService, EventsReachTheWindowAndTheChannel) {
  std::mutex mu;
  std::vector<std::string> published;
  // The listener writes to locals of this test through references, so it has to be taken off again
  // before they go out of scope.
  const auto id = rez::bus::listen_events([&](const rez::bus::Event& e) {
    std::lock_guard lk(mu);
    published.push_back(e.name + " " + json::write(e.payload));
  });
  // Pasted unquoted into the stub's JSON and captured by reference, so a new value changes the
  // next reply: first {"delivered":true}, later {"delivered":"true"}.
  std::string delivered = "true";
  HttpStub window([&](const HttpStub::Seen&) { return HttpStub::Reply{200, "application/json", R"({"delivered":)" + delivered + "}"}; });
  ASSERT_EQ(plane_.call("POST", "/api/desktop", reg(window.port(), me(), kSecret)).status, 200u);

  const json::Value payload(json::Object{{"tabId", "t1"}});
  EXPECT_TRUE(rez::daemon::deliver_to_desktop("center-tab://open", payload));
  delivered = R"("true")";  // a text is no boolean
  // The window was reached and the event published, yet the result is false, because the reply's
  // delivered has to be the boolean true.
  EXPECT_FALSE(rez::daemon::deliver_to_desktop("center-tab://close", payload));
  rez::bus::unlisten_events(id);

  const auto seen = window.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/desktop/emit");
  EXPECT_EQ(seen[0].header("x-rez-desktop"), kSecret);
  EXPECT_EQ(seen[0].body, R"({"event":"center-tab://open","payload":{"tabId":"t1"}})");
  std::lock_guard lk(mu);
  EXPECT_EQ(published, (std::vector<std::string>{R"(open {"tabId":"t1"})", R"(close {"tabId":"t1"})"}));

  // A window that cannot be reached loses its registration.
  ASSERT_EQ(plane_.call("POST", "/api/desktop", reg(rez::testing::closed_loopback_port(), me(), kSecret)).status, 200u);
  // The pid is alive, so it is the refused connection alone that costs the window its
  // registration.
  EXPECT_FALSE(rez::daemon::deliver_to_desktop("center-tab://open", payload));
  EXPECT_FALSE(rez::daemon::read_desktop_slot().has_value());
}

// In Desktop mode the plane runs inside the window, so even with a listener registered nothing may
// go out over loopback: requests are served here and events go to the installed emitter.
TEST(DesktopInWindow, TheWindowsOwnPlaneKeepsDesktopPathsAndEvents) {
  // Has to come before the plane is built, since the router takes its mode at that moment.
  mode::set(mode::ProcessMode::Desktop);
  InProcess plane;
  HttpStub window([](const HttpStub::Seen&) { return HttpStub::Reply{}; });
  ASSERT_EQ(plane.call("POST", "/api/desktop", reg(window.port(), me(), kSecret)).status, 200u);
  const auto views = plane.call("GET", "/api/browser/views");
  // What the route answers here does not matter, as long as it is not the 409 that asks for a
  // window.
  EXPECT_NE(views.status, 409u) << views.body;
  std::vector<std::string> heard;
  rez::tab_bridge::set_window_emitter([&](const std::string& e, const json::Value&) {
    heard.push_back(e);
    return true;
  });
  EXPECT_TRUE(rez::daemon::deliver_to_desktop("center-tab://run", json::Value(nullptr)));
  // The emitter refers to heard, so it is removed before that local ends. The next event then
  // finds no emitter and comes back false rather than going to the registered port.
  rez::tab_bridge::set_window_emitter({});
  EXPECT_FALSE(rez::daemon::deliver_to_desktop("center-tab://run", json::Value(nullptr)));
  EXPECT_EQ(heard, std::vector<std::string>{"center-tab://run"});
  EXPECT_TRUE(window.seen().empty());
  // This test has no fixture to clean up after it, so it empties the process's slot itself.
  plane.call("DELETE", "/api/desktop");
}

}  // namespace
