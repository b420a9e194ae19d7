// The event watchers on the process's own change bus and on a records poll
// of the test's own: what a subscription hears, and what it is refused.
#include <gtest/gtest.h>

#include <thread>

#include "automations/event_sources/event_sources.hpp"
#include "base/json/parse.hpp"
#include "service/bus/bus.hpp"

namespace rez::event_sources {
namespace {

automations::AutomationEntry bus_entry(std::string id, std::optional<std::string> project, const std::string& trigger) {
  automations::AutomationEntry e;
  e.id = std::move(id);
  e.project = std::move(project);
  e.document = *json::parse(R"({"trigger":)" + trigger + "}");
  return e;
}

TEST(EventWatchers, BusEventsOfTheirProjectAndEntity) {
  register_kind();
  auto bus_watch = trigger_sources::source_for("event:bus");
  ASSERT_TRUE(bus_watch);
  auto inbox = std::make_shared<trigger_sources::Inbox>();
  const auto a = bus_entry("auto_bus001", "p1", R"({"kind":"event","source":"bus","entity":"tasks"})");
  ASSERT_TRUE(bus_watch->start(a, inbox));
  bus::process_bus().publish(std::string("p1"), "tasks", std::string("t-before"), {}, {}, "test");  // after start: heard
  bus::process_bus().publish(std::string("p2"), "tasks", std::string("t2"), {}, {}, "test");
  bus::process_bus().publish(std::string("p1"), "records", std::string("r1"), {}, {}, "test");
  auto got = inbox->wait_starts(1, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (auto& r : inbox->take_starts()) got.push_back(std::move(r));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].trigger_kind, "event");
  EXPECT_TRUE(got[0].slot_key.starts_with("bus:")) << got[0].slot_key;
  const json::Value& ev = *got[0].payload.find("event");
  EXPECT_EQ(ev.find("id")->as_string(), "t-before");
  EXPECT_EQ("bus:" + ev.find("eventId")->as_string(), got[0].slot_key);
  EXPECT_EQ(got[0].payload.find("project")->as_string(), "p1");
  auto h = bus_watch->health(a);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->ok);
  EXPECT_TRUE(h->last_event_ms);
  bus_watch->stop(a);
  auto* w = dynamic_cast<EventWatcher*>(bus_watch.get());
  for (int i = 0; i < 40 && w->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(w->running());
}

TEST(EventWatchers, RefusalsAndRecordsSeenOnce) {
  register_kind();
  auto pipeline = trigger_sources::source_for("event:pipeline");
  auto inbox = std::make_shared<trigger_sources::Inbox>();
  auto st = pipeline->start(bus_entry("auto_pipe01", std::nullopt, R"({"kind":"event","source":"pipeline"})"), inbox);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "a pipeline trigger watches a project's own runs: make this a project's automation, not a machine-wide one");
  st = pipeline->start(bus_entry("auto_pipe02", "p9", R"({"kind":"event","source":"pipeline"})"), inbox);
  EXPECT_EQ(st.error().message, "project 'p9' has no repository folder to watch: set its repository in the Git tab");
  EXPECT_EQ(pipeline->start(bus_entry("auto_pipe03", "p9", R"({"kind":"event","source":"bus","entity":"x"})"), inbox)
                .error()
                .message,
            "this is not a pipeline trigger");

  // Deployments have no positions: the first pass learns what is there.
  std::mutex mu;
  std::vector<std::string> ids{"d-old"};
  set_deploy_poll([&](const std::vector<WatchTarget>&) -> Result<PollBatch> {
    PollBatch b;
    std::lock_guard lk(mu);
    for (const auto& id : ids)
      b.events.push_back(SourceEvent{id, {"target-1", "web"}, "p1", json::Value(json::Object{{"status", "ok"}}), 0});
    return b;
  });
  auto deploy = trigger_sources::source_for("event:deploy");
  const auto d = bus_entry("auto_dep001", "p1", R"({"kind":"event","source":"deploy","entity":"web"})");
  ASSERT_TRUE(deploy->start(d, inbox));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lk(mu);
    ids.push_back("d-new");
  }
  auto got = inbox->wait_starts(1, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));  // one more poll: nothing again
  for (auto& r : inbox->take_starts()) got.push_back(std::move(r));
  deploy->stop(d);
  set_deploy_poll({});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].slot_key, "deploy:d-new");
}

TEST(EventWatchers, SeenListKeepsTheNewest) {
  SeenList s;
  for (int i = 0; i < 5000; ++i) s.add(std::to_string(i));
  s.add("4999");
  EXPECT_EQ(s.size(), 4096u);
  EXPECT_FALSE(s.contains("0"));
  EXPECT_TRUE(s.contains("4999"));
}

}  // namespace
}  // namespace rez::event_sources
