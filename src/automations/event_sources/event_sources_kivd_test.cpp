// Event triggers on the real program: a bus trigger of a project hears the
// tasks made in its project, and only there.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

// Two projects each get a task, and one automation bound to p1 listens on the bus for tasks. The
// run list must then hold one run, whose payload names p1.
TEST(EventTriggersOnKivd, ABusTriggerHearsItsProjectsTasks) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  for (const char* p : {"p1", "p2"}) {
    const kf::Answer made =
        s.call("POST", "/api/projects", std::string(R"({"id":")") + p + R"(","title":"P","typeId":"coding"})");
    ASSERT_EQ(made.status, 200u) << made.body;
  }
  // The automation's action refers to the script by its id "hello", so the script file is written
  // into p1 before the automation is created.
  rez::testing::write_file(s.home.root() / "p1/.rez/run.json",
                           R"({"scripts":[{"id":"hello","command":"echo hello"}]})");
  const kf::Answer made = s.call(
      "POST", "/api/automations",
      R"({"name":"On tasks","scope":{"project":"p1"},"trigger":{"kind":"event","source":"bus","entity":"tasks"},)"
      R"("action":{"kind":"script","script":"hello"}})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "automation"), "id");
  // The source must report ok before a task is made. Otherwise a missing run further down could
  // just as well mean that the trigger was not armed.
  const json::Value armed = kf::source_health(s, id);
  ASSERT_EQ(json::write(kf::member(armed, "ok")), "true") << json::write(armed);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  auto runs = [&] { return kf::member(s.call("GET", "/api/automations/" + id + "/runs").json(), "runs"); };
  // The task of p2 goes first. If the trigger wrongly heard it, its run would either fail the
  // project check or push the count past one.
  const kf::Answer other = s.call("POST", "/api/projects/p2/c/tasks", R"({"title":"Elsewhere"})");
  ASSERT_EQ(other.status, 200u) << other.body;
  const kf::Answer task = s.call("POST", "/api/projects/p1/c/tasks", R"({"title":"Ship it"})");
  ASSERT_EQ(task.status, 200u) << task.body;
  const json::Value got = s.poll(
      "/api/automations/" + id + "/runs",
      [](const json::Value& v) {
        return kf::member(v, "runs").is_array() && !kf::member(v, "runs").as_array().empty();
      },
      std::chrono::seconds(10));
  // The poll above stops at the first non-empty list, so this count alone cannot rule out a run
  // that comes later. The second read after the 3 second pause does that.
  ASSERT_EQ(kf::member(got, "runs").as_array().size(), 1u) << json::write(got);
  const json::Value& run = kf::member(got, "runs").as_array()[0];
  EXPECT_EQ(kf::str(kf::member(run, "trigger"), "kind"), "event");
  EXPECT_EQ(kf::str(kf::member(run, "payload"), "project"), "p1") << json::write(run);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(runs().as_array().size(), 1u) << "the task of p2 starts nothing, the task of p1 one run";
}
