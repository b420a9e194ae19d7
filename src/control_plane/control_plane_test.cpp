/*
 * Checks the port choice, the health answer, the routes and the Host rule by direct calls, with
 * requests built by hand. The port is steered through the environment, and the health answer
 * through the process-wide mode and loop registry, so a test sets or resets that state before it
 * relies on it. The health object is compared with its text form before and after a registry
 * change.
 */
#include "control_plane/control_plane.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/json/parse.hpp"
#include "loops/registry.hpp"
#include "state/mode.hpp"

using namespace rez;

TEST(ControlPlanePort, UnusableValuesMeanTheDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    // 65536 is one past the largest port. A leading plus is accepted but not alone, and "0" is a
    // valid value, not a request for the default.
    unsigned want;
  } cases[] = {{nullptr, 7421}, {"", 7421}, {"-1", 7421}, {"65536", 7421}, {" 8080", 7421},
               {"80a", 7421},   {"+", 7421}, {"8080", 8080}, {"+8080", 8080}, {"0", 0}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("REZ_API_PORT", c.value, 1);
    else
      unsetenv("REZ_API_PORT");
    EXPECT_EQ(control_plane::port(), c.want) << (c.value ? c.value : "(unset)");
  }
  // Keeps the last case's "0" from reaching later tests in this process.
  unsetenv("REZ_API_PORT");
}

TEST(HealthRoute, MembersInOrderWithTheRegistryAndItsVerdict) {
  // Loops left by other tests would upset the exact counts below.
  loops::reset_for_tests();
  mode::set(mode::ProcessMode::Headless);
  // The byte FF is not valid UTF-8 and must come out as U+FFFD, the bytes EF BF BD. The literal is
  // split so that "ba" is not read as more hex digits.
  auto st = state::make("/projects/\xff" "bad");
  loops::set_state("zavava", loops::LoopKind::Once, loops::LoopState::Done);
  auto h = control_plane::health_json(*st);
  std::vector<std::string> keys;
  for (const auto& m : h.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "service", "version", "features", "projectsDir", "mode", "pid",
                                            "threads", "pool", "loops", "loopsOk"}));
  EXPECT_EQ(*h.find("service"), json::Value("rez-platform"));
  EXPECT_EQ(*h.find("version"), json::Value("0.5.4"));
  EXPECT_EQ(*h.find("projectsDir"), json::Value("/projects/\xEF\xBF\xBD" "bad"));
  EXPECT_EQ(*h.find("mode"), json::Value("headless"));
  EXPECT_EQ(*h.find("pid"), json::Value(static_cast<long long>(::getpid())));
  EXPECT_TRUE(h.find("threads")->is_integer());
  EXPECT_EQ(h.find("loops")->as_array().size(), 2u);  // zavava, then the remote listener
  EXPECT_EQ(*h.find("loopsOk"), json::Value(true));
  // The text answer is the same object, and follows a change of the registry.
  auto same = [&] {
    auto t = json::parse(control_plane::health_text(*st));
    auto v = control_plane::health_json(*st);
    ASSERT_TRUE(t);
    // The two answers are built one after the other; pool is left out, and all else must match.
    t->as_object().erase("pool");
    v.as_object().erase("pool");
    EXPECT_EQ(*t, v);
  };
  same();
  // The text was already asked for once, so a kept loop list that missed this change would show
  // here.
  loops::set_state("seat-watch", loops::LoopKind::Loop, loops::LoopState::Failed);
  same();
  auto bad = json::parse(control_plane::health_text(*st));
  ASSERT_TRUE(bad);
  // A failed loop turns loopsOk false while ok stays true.
  EXPECT_EQ(*bad->find("loopsOk"), json::Value(false));
  EXPECT_EQ(bad->find("loops")->as_array().size(), 3u);
  EXPECT_EQ(*bad->find("ok"), json::Value(true));
}

TEST(LeastRouter, HealthAnswersOtherPathsAre404AndForeignHostsRefused) {
  auto svc = control_plane::make_service(state::make("/p"));
  // An empty host leaves the header out. begin may answer at once; otherwise finish must call back
  // before it returns, as out is handed back right after.
  auto call = [&](std::string method, std::string path, std::string host) {
    http::Request r;
    r.method = method;
    r.path = path;
    r.target = path;
    if (!host.empty()) r.headers.add("Host", host);
    auto b = svc->begin(r);
    if (b.answer) return *b.answer;
    http::Response out;
    svc->finish(r, b.state, [&](http::Response x) { out = std::move(x); });
    return out;
  };
  auto ok = call("GET", "/api/health", "127.0.0.1:7421");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.headers.get("content-type"), "application/json");
  EXPECT_TRUE(json::parse(ok.body));
  auto missing = call("GET", "/api/nothing", "localhost");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_EQ(call("GET", "/api/health", "attacker.example:7421").status, 403u);
  EXPECT_EQ(call("GET", "/api/health", "").status, 403u);
}

TEST(LoopbackHost, NamesAndPorts) {
  for (const char* h : {"127.0.0.1", "127.0.0.1:7421", "localhost", "LocalHost:1", "[::1]", "[::1]:7421"})
    EXPECT_TRUE(control_plane::loopback_host(h)) << h;
  for (const char* h : {"", "127.0.0.2", "localhost.evil", "evil:127.0.0.1", "[::2]", "127.0.0.1:x", "[::1]x"})
    EXPECT_FALSE(control_plane::loopback_host(h)) << h;
}
