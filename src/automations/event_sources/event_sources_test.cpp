// The event watchers on the process's own change bus and on a records poll
// of the test's own: what a subscription hears, and what it is refused.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "automations/event_sources/event_sources.hpp"
#include "base/json/parse.hpp"
#include "base/testing/time_scale.hpp"
#include "orchestration/change_events/change_events.hpp"
#include "service/bus/bus.hpp"

namespace rez::event_sources {
namespace {

// Serves triggers of every source in these tests, not just the bus. The trigger text is pasted
// unquoted as the value of "trigger" and the parse result is dereferenced unchecked, so it has to
// be valid JSON. A project of nullopt makes the automation machine-wide.
automations::AutomationEntry bus_entry(std::string id, std::optional<std::string> project, const std::string& trigger) {
  automations::AutomationEntry e;
  e.id = std::move(id);
  e.project = std::move(project);
  e.document = *json::parse(R"({"trigger":)" + trigger + "}");
  return e;
}

// Of the four events published, t-before and t-none start something. t2 differs in its project and
// r1 in its entity, so the expected count is two.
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
  // An event of no project reaches it as of its own project.
  bus::process_bus().publish(std::nullopt, "tasks", std::string("t-none"), {}, {}, "test");
  // The wait ends as soon as two starts are there. The pause and the second take that follow
  // collect a wrongly heard third, which would otherwise go unnoticed.
  auto got = inbox->wait_starts(2, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (auto& r : inbox->take_starts()) got.push_back(std::move(r));
  ASSERT_EQ(got.size(), 2u);
  // The event itself carried no project, so the p1 in the payload comes from the automation's own
  // project.
  EXPECT_EQ(got[1].payload.find("event")->find("id")->as_string(), "t-none");
  EXPECT_EQ(got[1].payload.find("project")->as_string(), "p1");
  EXPECT_EQ(got[0].trigger_kind, "event");
  EXPECT_TRUE(got[0].slot_key.starts_with("bus:")) << got[0].slot_key;
  const json::Value& ev = *got[0].payload.find("event");
  EXPECT_EQ(ev.find("id")->as_string(), "t-before");
  // The slot key is built from the id of the bus event, not from the id of the task, so two
  // changes to one task get different keys.
  EXPECT_EQ("bus:" + ev.find("eventId")->as_string(), got[0].slot_key);
  EXPECT_EQ(got[0].payload.find("project")->as_string(), "p1");
  auto h = bus_watch->health(a);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->ok);
  EXPECT_TRUE(h->last_event_ms);
  bus_watch->stop(a);
  // The watcher may still be running when stop returns, so its end is polled for up to 40 times 50
  // ms, which is 2 seconds.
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
  // This inbox is given no repository_of lookup, so no folder can be found for p9. The budget test
  // below sets one to get past this refusal.
  st = pipeline->start(bus_entry("auto_pipe02", "p9", R"({"kind":"event","source":"pipeline"})"), inbox);
  EXPECT_EQ(st.error().message, "project 'p9' has no repository folder to watch: set its repository in the Git tab");
  // p9 still has no repository, yet the message is about the trigger's source. The source is
  // therefore checked before the repository.
  EXPECT_EQ(pipeline->start(bus_entry("auto_pipe03", "p9", R"({"kind":"event","source":"bus","entity":"x"})"), inbox)
                .error()
                .message,
            "this is not a pipeline trigger");

  // Deployments have no positions: the first pass learns what is there.
  std::mutex mu;
  std::vector<std::string> ids{"d-old"};
  // The poll reads ids while the test adds to it from its own thread, hence the mutex. It returns
  // the full list on every read, so d-old and d-new come back again and again, and it is the
  // watcher that must tell which are new.
  set_deploy_poll([&](const std::vector<WatchTarget>&) -> Result<PollBatch> {
    PollBatch b;
    std::lock_guard lk(mu);
    for (const auto& id : ids)
      b.events.push_back(SourceEvent{id, {"target-1", "web"}, "p1", json::Value(json::Object{{"status", "ok"}}), 0});
    return b;
  });
  auto deploy = trigger_sources::source_for("event:deploy");
  // The entity "web" is the second of the names the event carries, the first being "target-1". A
  // match on either name is enough.
  const auto d = bus_entry("auto_dep001", "p1", R"({"kind":"event","source":"deploy","entity":"web"})");
  ASSERT_TRUE(deploy->start(d, inbox));
  // The first read has to happen before d-new is added. If d-new were already in the list then, it
  // would be learned as old and start nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lk(mu);
    ids.push_back("d-new");
  }
  auto got = inbox->wait_starts(1, std::chrono::seconds(5));
  // Reads are 5 seconds apart, so 5.5 seconds take in one more, which returns both ids once again.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));  // one more poll: nothing again
  for (auto& r : inbox->take_starts()) got.push_back(std::move(r));
  deploy->stop(d);
  // The poll holds references to the local mutex and list, so it is taken out before they go out
  // of scope.
  set_deploy_poll({});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].slot_key, "deploy:d-new");
}

TEST(EventWatchers, ConditionsAndOldEntityNames) {
  register_kind();
  auto deploy = trigger_sources::source_for("event:deploy");
  auto inbox = std::make_shared<trigger_sources::Inbox>();
  const auto guarded =
      bus_entry("auto_cond01", "p1", R"({"kind":"event","source":"deploy","filter":"json_extract(new,'$.status') = 'failed'"})");
  // Without an evaluator a filter is refused at the start, instead of being accepted and then
  // failing on the first event.
  EXPECT_EQ(deploy->start(guarded, inbox).error().message,
            "the condition of an event trigger is not evaluated on this machine yet: remove the filter, or match by "
            "what changes")
      << "no evaluator handed over";

  // The change-event rules' own evaluator and old-name table.
  set_filter_evaluator([](const json::Value& p, std::string_view f) { return change_events::eval_filter(p, f); });
  set_entity_alias([](std::string_view e) { return change_events::translate_table(e); });
  std::mutex mu;
  std::condition_variable cv;
  bool all_started = false;  // the first read waits for the three starts, which it then serves
  std::vector<SourceEvent> events;
  // One read should be the first look of all three subscriptions, so it is held back until they
  // exist. Waiting on the condition variable releases the mutex, which lets the test set the flag,
  // and the time limit keeps a failed start from blocking the read for good.
  set_deploy_poll([&](const std::vector<WatchTarget>&) -> Result<PollBatch> {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10) * testing::kTimeScale, [&] { return all_started; });
    return PollBatch{events, {}, std::nullopt};
  });
  auto record = [](std::string id, std::string status) {
    return SourceEvent{std::move(id), {"tasks"}, "p1", json::Value(json::Object{{"status", std::move(status)}}), 0};
  };
  // The filter 'x' yields a text and not a truth value. That comes out on evaluation, so the start
  // below still succeeds and the failure is expected among the skips and in the health.
  const auto broken = bus_entry("auto_cond02", "p1", R"({"kind":"event","source":"deploy","filter":"'x'"})");
  const auto renamed = bus_entry("auto_cond03", "p1", R"({"kind":"event","source":"deploy","entity":"tasks_v2"})");
  ASSERT_TRUE(deploy->start(guarded, inbox));
  ASSERT_TRUE(deploy->start(broken, inbox));
  ASSERT_TRUE(deploy->start(renamed, inbox));
  {
    std::lock_guard lk(mu);
    all_started = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first pass learns there is nothing
  {
    std::lock_guard lk(mu);
    // Both records appear in the same read. The guarded automation takes d2 alone, the renamed one
    // takes d1 and d2, and the broken one takes neither, which makes the three starts waited for
    // next.
    events = {record("d1", "ok"), record("d2", "failed")};
  }
  auto got = inbox->wait_starts(3, std::chrono::seconds(10) * testing::kTimeScale);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& r : inbox->take_starts()) got.push_back(std::move(r));
  const auto skips = inbox->take_skips();
  // The health is read while the subscription still stands, since the stops follow on the next
  // line.
  const auto health = deploy->health(broken);
  for (const auto& a : {guarded, broken, renamed}) deploy->stop(a);
  set_deploy_poll({});
  set_filter_evaluator({});
  set_entity_alias({});

  std::vector<std::string> fired;
  for (const auto& r : got) fired.push_back(r.automation_id + " " + r.slot_key);
  // Sorting frees the comparison from the order in which the automations were served.
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<std::string>{"auto_cond01 deploy:d2", "auto_cond03 deploy:d1", "auto_cond03 deploy:d2"}))
      << "the condition alone decides; tasks_v2 is the entity tasks";
  // The broken condition leaves one skip for each of the two records, the one for d1 first. A skip
  // carries the same kind of slot key as a start.
  ASSERT_EQ(skips.size(), 2u);
  EXPECT_EQ(skips[0].automation_id, "auto_cond02");
  EXPECT_EQ(skips[0].slot_key, "deploy:d1");
  EXPECT_EQ(skips[0].reason, "the event condition could not be evaluated: the filter does not give true or false");
  ASSERT_TRUE(health && health->last_error);
  EXPECT_EQ(*health->last_error,
            "the condition could not be evaluated, so those events started nothing: the filter does not give true or "
            "false");
}

// A condition is evaluated on the pass's copies, outside the watcher's lock:
// a slow one holds up neither the status nor a new start, and what it
// decided for a subscription started again meanwhile is dropped.
TEST(EventWatchers, ASlowConditionHoldsUpNothingAndARestartDropsItsOutcome) {
  register_kind();
  auto deploy = trigger_sources::source_for("event:deploy");
  auto inbox = std::make_shared<trigger_sources::Inbox>();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::vector<SourceEvent> events;
  // The evaluator reports that it was entered and then blocks until the test opens it. It waits on
  // the condition variable and so gives up the mutex, which the poll and the test need meanwhile.
  set_filter_evaluator([&](const json::Value&, std::string_view) -> Result<bool> {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return true;
  });
  set_deploy_poll([&](const std::vector<WatchTarget>&) -> Result<PollBatch> {
    std::lock_guard lk(mu);
    return PollBatch{events, {}, std::nullopt};
  });
  const auto a = bus_entry("auto_slow01", "p1", R"({"kind":"event","source":"deploy","filter":"1 = 1"})");
  ASSERT_TRUE(deploy->start(a, inbox));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first pass learns there is nothing
  {
    std::lock_guard lk(mu);
    events = {SourceEvent{"d1", {"web"}, "p1", json::Value(json::Object{{"status", "ok"}}), 0}};
  }
  bool was_entered = false;
  {
    // The result is kept and asserted only at the end. Leaving the test here would leave the
    // evaluator waiting for an opening that never comes, with references to locals that are gone.
    std::unique_lock lk(mu);
    was_entered = cv.wait_for(lk, std::chrono::seconds(10) * testing::kTimeScale, [&] { return entered; });
  }
  // The futures outlive the opening below, so a held-up call cannot hang the test.
  std::future<std::optional<trigger_sources::SourceHealth>> health;
  std::future<bool> restart;
  std::future_status health_answered = std::future_status::timeout, restart_answered = std::future_status::timeout;
  if (was_entered) {
    // Both calls run on threads of their own while the condition is still blocked. One that waits
    // for the watcher's lock then shows up as a timeout, and the test can go on to open the
    // condition.
    health = std::async(std::launch::async, [&] { return deploy->health(a); });
    health_answered = health.wait_for(std::chrono::seconds(5) * testing::kTimeScale);
    // Starting the same automation again replaces its subscription while the old one's condition
    // is still undecided.
    restart = std::async(std::launch::async, [&] { return static_cast<bool>(deploy->start(a, inbox)); });
    restart_answered = restart.wait_for(std::chrono::seconds(5) * testing::kTimeScale);
  }
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  // Without an entered condition no restart was made, and calling get on an empty future is not
  // allowed. After the opening get can wait for the answer, however late it is.
  if (restart.valid()) EXPECT_TRUE(restart.get());
  // The condition gives true for d1, so a kept outcome would start a run within this time. The new
  // subscription starts none for d1 either, because its first look only learns that d1 is there.
  const auto got = inbox->wait_starts(1, std::chrono::milliseconds(1500));
  deploy->stop(a);
  auto* w = dynamic_cast<EventWatcher*>(deploy.get());
  // The evaluator and the poll refer to locals of this test, so the watcher gets up to 400 times
  // 25 ms, which is 10 seconds, to end before they are cleared.
  for (int i = 0; i < 400 && w->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  set_deploy_poll({});
  set_filter_evaluator({});

  ASSERT_TRUE(was_entered) << "the condition was never evaluated";
  EXPECT_EQ(health_answered, std::future_status::ready) << "the status waited for the condition";
  EXPECT_EQ(restart_answered, std::future_status::ready) << "a new start waited for the condition";
  EXPECT_TRUE(got.empty()) << "the outcome of the replaced subscription started " << got.front().slot_key;
}

// A deployment watcher reads every 5 seconds, but an automation subscribed
// between two reads has its first look (which only learns what is there)
// within about a second, so a deployment after that starts its run.
TEST(EventWatchers, ANewcomerIsServedWithoutWaitingForTheNextRead) {
  register_kind();
  auto deploy = trigger_sources::source_for("event:deploy");
  auto inbox = std::make_shared<trigger_sources::Inbox>();
  std::mutex mu;
  std::vector<std::string> ids{"d-old"};
  // The list is returned in full on each read, so what starts a run depends on what each
  // subscription has already learned.
  set_deploy_poll([&](const std::vector<WatchTarget>&) -> Result<PollBatch> {
    PollBatch b;
    std::lock_guard lk(mu);
    for (const auto& id : ids) b.events.push_back(SourceEvent{id, {"web"}, "p1", json::Value(json::Object{}), 0});
    return b;
  });
  const auto first = bus_entry("auto_new001", "p1", R"({"kind":"event","source":"deploy"})");
  const auto later = bus_entry("auto_new002", "p1", R"({"kind":"event","source":"deploy"})");
  ASSERT_TRUE(deploy->start(first, inbox));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // This start comes 1.5 seconds after the first one, well between two reads that are 5 seconds
  // apart.
  ASSERT_TRUE(deploy->start(later, inbox));
  // By now about 3 seconds have passed, so the next regular read is still to come. If the newcomer
  // had to wait for that read, it would learn d-new there as already present and start nothing,
  // and only the first automation would fire.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    std::lock_guard lk(mu);
    ids.push_back("d-new");
  }
  auto got = inbox->wait_starts(2, std::chrono::seconds(10) * testing::kTimeScale);
  for (const auto& a : {first, later}) deploy->stop(a);
  set_deploy_poll({});
  std::vector<std::string> fired;
  for (const auto& r : got) fired.push_back(r.automation_id + " " + r.slot_key);
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<std::string>{"auto_new001 deploy:d-new", "auto_new002 deploy:d-new"}));
}

// A pass works on such a copy while the state itself may change. The fields are therefore set to
// telling values, copied, and then changed in the original.
TEST(EventWatchers, ACopyOfAWatcherStateStandsApart) {
  WatcherState s;
  s.project = "p1";
  s.entity = "web";
  s.filter = "1 = 1";
  s.seen.add("d1");
  s.start_position = 7;
  s.generation = 3;
  s.last_fired_ms = 1000;
  s.primed = true;
  s.note = "a note a pass does not read";
  const WatcherCopy c = watcher_copy("auto_copy01", s);
  // These two changes come after the copy. A copy that shared the list or the entity would now
  // show d2, or no entity at all.
  s.seen.add("d2");
  s.entity.reset();
  EXPECT_EQ(c.name, "auto_copy01");
  EXPECT_EQ(c.project, "p1");
  EXPECT_EQ(c.entity, "web");
  EXPECT_EQ(c.filter, "1 = 1");
  EXPECT_EQ(c.seen.ids(), (std::deque<std::string>{"d1"}));
  EXPECT_EQ(c.start_position, 7u);
  EXPECT_EQ(c.generation, 3u);
  EXPECT_EQ(c.last_fired_ms, 1000);
  EXPECT_TRUE(c.primed);
}

// The list has room for 4096 ids and gets 5000 different ones, so 904 have to go. "0", the oldest,
// is among them, and "4999", the newest, stays. Adding "4999" once more leaves the size at the
// limit.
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

namespace rez::event_sources {
namespace {

// While the pipeline kind's start budget is spent its source is not read at
// all; a deployment's, which the budget does not hold, is read all the same.
TEST(EventWatchers, ASpentBudgetHoldsThePipelineReadsOnly) {
  register_kind();
  // Each call that returns true spends one start, so the empty loop runs until the budget is gone.
  // Both kinds are drained, so a difference in reads cannot come from one of them having starts
  // left.
  for (const char* kind : {"event:pipeline", "event:deploy"})
    while (trigger_sources::allow_fire_now(kind)) {
    }
  // The counters are raised on the watchers' side and read by the test, so they are atomic.
  std::atomic<int> pipeline_reads{0}, deploy_reads{0};
  set_pipeline_poll([&](const std::vector<WatchTarget>&) -> Result<PollBatch> {
    ++pipeline_reads;
    return PollBatch{};
  });
  set_deploy_poll([&](const std::vector<WatchTarget>&) -> Result<PollBatch> {
    ++deploy_reads;
    return PollBatch{};
  });
  auto inbox = std::make_shared<trigger_sources::Inbox>();
  // A pipeline trigger needs a repository folder or its start is refused. Any existing folder will
  // do here, as the poll is replaced and never looks into it.
  inbox->repository_of = [](std::string_view) { return std::optional<fs::path>(fs::temp_directory_path()); };
  auto pipeline = trigger_sources::source_for("event:pipeline");
  auto deploy = trigger_sources::source_for("event:deploy");
  const auto p = bus_entry("auto_pipe10", "p1", R"({"kind":"event","source":"pipeline"})");
  const auto d = bus_entry("auto_dep010", "p1", R"({"kind":"event","source":"deploy"})");
  ASSERT_TRUE(pipeline->start(p, inbox));
  ASSERT_TRUE(deploy->start(d, inbox));
  // This waits up to 5 seconds for the first deployment read, then leaves the pipeline watcher
  // another 1.5 seconds in which a wrong read would be counted.
  for (int i = 0; i < 100 && deploy_reads.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  pipeline->stop(p);
  deploy->stop(d);
  set_pipeline_poll({});
  set_deploy_poll({});
  // The deployment count shows that watchers did read during the test. Without it, zero pipeline
  // reads could just mean that too little time had passed.
  EXPECT_GT(deploy_reads.load(), 0);
  EXPECT_EQ(pipeline_reads.load(), 0) << "the pipeline runs were read with the budget spent";
}

}  // namespace
}  // namespace rez::event_sources
