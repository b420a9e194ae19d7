// The attached window's listener and registration against the real kivd:
// kivd reaches the window only with its secret, and its desktop-only
// requests come back with the window's answers.
#include "base/env/env.hpp"
#include "lib/attach/window.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/json/write.hpp"
#include "fixture.hpp"
#include "control/daemon/tab_bridge.hpp"

namespace {

namespace desktop = rez::desktop;
namespace kf = rez::kivd_fixture;
namespace json = rez::json;

// Sets the token for one scope. The destructor unsets the variable and does not bring back an
// earlier value, so when a nested TokenEnv ends, the outer one's token is gone as well.
struct TokenEnv {
  explicit TokenEnv(const char* t) { rez::env::set_process("MACHINE_TOKEN", t); }
  ~TokenEnv() { rez::env::unset_process("MACHINE_TOKEN"); }
};

const std::string kAuth = R"({"error":"authentication required"})";
const std::string kNotReady =
    "{\"error\":\"the browser subsystem is not ready \u2014 no app handle has been registered yet\"}";

// Walks one registration from start to end against a served kivd: register, forward a request,
// call the listener directly with right and wrong secrets, emit events, unregister, then fail to
// register. The steps share the listener, the secret and the emitter, so their order matters.
TEST(WindowListener, KivdReachesTheWindowOnlyWithItsSecret) {
  kf::Served k;
  ASSERT_TRUE(k.healthy);
  // Must be set before register_once, which takes only the two ports and so has to find the token
  // in the environment.
  TokenEnv token(kf::kToken);
  const auto listener = desktop::open_window_listener();
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const std::uint16_t L = *listener;

  EXPECT_EQ(desktop::register_once(k.port, L), std::nullopt);
  const auto status = k.call("GET", "/api/desktop").json();
  EXPECT_EQ(json::write(*status.find("registered")), "true");
  // The listener and the registration live in the test process itself, so kivd must report this
  // pid; unregister later names the same one.
  EXPECT_EQ(status.find("desktop")->find("pid")->as_uint(), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(status.find("desktop")->find("port")->as_uint(), L);

  // kivd's desktop-only request is the window's to answer: this process
  // holds no window shell, so its browser is not ready.
  const auto views = k.call("GET", "/api/browser/views");
  EXPECT_EQ(views.status, 503u);
  EXPECT_EQ(views.body, kNotReady);

  const std::string& secret = desktop::window_secret();
  // The index 47 and the substr below rely on this length, so the test stops here if it differs.
  ASSERT_EQ(secret.size(), 48u);
  std::string wrong = secret;
  // Changes the last character alone and keeps the length at 48: a secret ending in 'a' now ends
  // in 'b', any other ends in 'a'. A comparison that stopped before the last byte would let it
  // through.
  wrong[47] = wrong[47] == 'a' ? 'b' : 'a';
  // The same GET gives 401 without the secret and 503 with it, which shows that the secret is
  // looked at before the route. The last row expects false because no emitter is set yet, so the
  // table has to run before set_window_emitter.
  struct Case {
    const char* what;
    std::optional<std::string> header;
    std::string method, target, body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"no secret", std::nullopt, "GET", "/api/browser/views", "", 401, kAuth},
      {"a wrong secret", wrong, "GET", "/api/browser/views", "", 401, kAuth},
      {"a shorter secret", secret.substr(0, 47), "POST", "/api/desktop/emit", R"({"event":"e","payload":1})", 401, kAuth},
      {"a longer secret", secret + "0", "GET", "/api/browser/views", "", 401, kAuth},
      {"the secret", secret, "GET", "/api/browser/views", "", 503, kNotReady},
      {"the secret, a method not served", secret, "DELETE", "/api/browser/eval", "", 405, ""},
      {"the secret, editor", secret, "PUT", "/api/editor", "{}", 501,
       R"({"error":"PUT /api/editor is not built yet","code":"not_implemented"})"},
      {"a path of the service", secret, "GET", "/api/health", "", 404, ""},
      {"an event, no window", secret, "POST", "/api/desktop/emit", R"({"event":"e","payload":{"a":1}})", 200,
       R"({"delivered":false})"},
  };
  for (const auto& c : cases) {
    kf::Fields h;
    if (c.header) h.emplace_back("X-REZ-Desktop", *c.header);
    const auto a = kf::request(L, c.method, c.target, "127.0.0.1", h, c.body);
    ASSERT_TRUE(a.has_value()) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
    EXPECT_EQ(a->body, c.answer) << c.what;
    EXPECT_FALSE(a->header("access-control-allow-origin").has_value()) << c.what;
  }
  // An event reaches the window's emitter; a body that is no event is refused.
  std::vector<std::string> heard;
  // The lambda holds heard by reference, so the emitter is emptied again below before heard goes
  // out of scope.
  rez::tab_bridge::set_window_emitter([&](const std::string& e, const json::Value& p) {
    heard.push_back(e + " " + json::write(p));
    return true;
  });
  const kf::Fields with{{"X-REZ-Desktop", secret}};
  auto emitted = kf::request(L, "POST", "/api/desktop/emit", "127.0.0.1", with, R"({"event":"center-tab://open","payload":[1]})");
  ASSERT_TRUE(emitted);
  EXPECT_EQ(emitted->body, R"({"delivered":true})");
  auto refused = kf::request(L, "POST", "/api/desktop/emit", "127.0.0.1", with, R"({"payload":1})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422u) << refused->body;
  rez::tab_bridge::set_window_emitter({});
  // Exactly one entry: the body answered with 422 never reached the emitter.
  EXPECT_EQ(heard, std::vector<std::string>{"center-tab://open [1]"});

  // Gone from kivd: its desktop-only requests need a window again.
  desktop::unregister(k.port);
  // unregister reports nothing, so its effect is read back from kivd.
  EXPECT_EQ(k.call("GET", "/api/desktop").body, R"({"registered":false,"desktop":null})");
  // While the window was registered the same request came back as 503 from the listener; now kivd
  // answers it with 409.
  EXPECT_EQ(k.call("GET", "/api/browser/views").status, 409u);

  // Refusals say why.
  {
    TokenEnv bad("not-the-machine-token");
    EXPECT_EQ(desktop::register_once(k.port, L), "kivd answered 401 Unauthorized");
  }
  // The text here is the client's own, so only the presence of a failure is checked.
  EXPECT_TRUE(desktop::register_once(kf::free_port(), L).has_value());
}

// "0" is a real value and not a missing one, and blanks around the number are accepted. A negative
// number, a word and the empty string all fall back to 6, like the unset variable. Each row
// changes the variable and asks again, so takeover_grace must read it on every call.
TEST(WindowListener, TheTakeoverGrace) {
  struct Case {
    const char* value;
    long seconds;
  } cases[] = {{nullptr, 6}, {"0", 0}, {"+3", 3}, {" 4 ", 4}, {"-1", 6}, {"abc", 6}, {"", 6}};
  for (const auto& c : cases) {
    if (c.value)
      rez::env::set_process("REZ_TAKEOVER_GRACE_SECS", c.value);
    else
      rez::env::unset_process("REZ_TAKEOVER_GRACE_SECS");
    EXPECT_EQ(desktop::takeover_grace().count(), c.seconds) << (c.value ? c.value : "(unset)");
  }
  // The last row leaves the variable set to an empty string; later tests in this process should
  // not find it.
  rez::env::unset_process("REZ_TAKEOVER_GRACE_SECS");
}

}  // namespace
