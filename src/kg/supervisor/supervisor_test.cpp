/*
 * Checks when the supervisor starts a service, holds back or gives up, and which rows it publishes
 * meanwhile. Passes calls tick once per whole second with an invented time point, so minutes of
 * restarts run without waiting, and Scripted answers with a status the test sets. The watch tests
 * touch state shared by the whole process (queued changes, recorded rows, the log ring, the bus
 * and the entry hooks), so they drain or clear it before they judge and reset the hooks
 * afterwards. The ZavavaEntry tests need no supervisor: they turn a port file and status documents
 * straight into an endpoint and a status.
 */
#include "kg/supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "service/bus/bus.hpp"
#include "service/logs/logs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rez::supervisor;
using std::chrono::seconds;

// An entry whose answers the test sets; it counts its starts and ups.
struct Scripted final : ManagedService {
  bool is_wanted = true;
  bool always = true;
  bool comes_up_on_start = false;
  // Filled by position: down, but the service's own and in this folder, with no other root. With
  // own false or another root the supervisor would start nothing, as ServicesItMustNotStart shows.
  ServiceStatus now_status{"Not running.", std::nullopt, std::nullopt, false, true, true, Keeper::ThisService};
  std::vector<int> starts;  // the second of each start
  int ups = 0;
  // Points at the second counter of the Passes around it. start() reads through it, so it must be
  // set before the first pass.
  int* clock = nullptr;

  std::string id() const override { return "svc"; }
  std::string name() const override { return "Service"; }
  std::string description() const override { return "A service."; }
  bool wanted() const override { return is_wanted; }
  std::optional<ServiceEndpoint> endpoint() const override { return ServiceEndpoint{std::nullopt, std::nullopt, 7301}; }
  ServiceStatus status() override { return now_status; }
  rez::Result<std::string> start() override {
    starts.push_back(*clock);
    // The status flips inside start(), yet the row of that same pass still says "starting"; the
    // supervisor learns of it at its next look.
    if (comes_up_on_start) {
      now_status.up = true;
      now_status.message = "Answering on 127.0.0.1:7301.";
    }
    return std::string("Started.");
  }
  rez::Result<std::string> stop() override { return std::string("Stopped."); }
  bool restart_when_down() const override { return always; }
  std::vector<rez::json::Value> actions() const override { return {action("Start", "POST", "/api/svc/start")}; }
  void on_up() override { ++ups; }
};

// Owns the simulated clock and the supervisor. The supervisor owns the Scripted entry and svc only
// borrows it. The entry's clock points at second, so a Passes must stay where it was built.
struct Passes {
  int second = 0;
  Scripted* svc;
  Supervisor sup;
  std::vector<ServiceHealth> changes;
  // Hands out the raw pointer before the unique_ptr moves into the list; the object itself stays
  // put, so the pointer holds as long as the entry lives. push_back is needed because an
  // initializer list cannot give up move-only elements.
  static std::vector<std::unique_ptr<ManagedService>> one(Scripted*& out) {
    auto s = std::make_unique<Scripted>();
    out = s.get();
    std::vector<std::unique_ptr<ManagedService>> v;
    v.push_back(std::move(s));
    return v;
  }
  // Members are initialised in the order of declaration: svc becomes null, then one() fills it
  // while sup is built. With sup declared ahead of svc, the null would overwrite the pointer.
  Passes() : svc(nullptr), sup(one(svc)) { svc->clock = &second; }
  const std::chrono::steady_clock::time_point t0{};
  // A pass at every whole second up to and including `last`.
  void until(int last) {
    // Goes on where the last call ended and leaves second at last + 1: after until(30) a test can
    // change the status and the next pass is second 31. During tick, second is still the current
    // one, which is what start() records.
    for (; second <= last; ++second)
      sup.tick(t0 + seconds(second), [&](const ServiceHealth& h) { changes.push_back(h); });
  }
  // The row the supervisor holds now, published or not; changes has only the published ones. Call
  // it after at least one pass.
  const ServiceHealth& last() const { return sup.track("svc")->last.value(); }
};

// Thirty seconds of grace and a pause follow each start, so the gaps between the starts are 33,
// 36, 41 and 61 seconds. After the fifth start another 61 seconds pass (172 to 233), and the
// supervisor gives up instead of starting a sixth time.
TEST(Supervisor, AServiceThatNeverAnswersIsStartedFiveTimesWithGrowingPausesThenGivenUp) {
  Passes r;
  r.until(0);
  EXPECT_EQ(r.last().state, "starting");
  EXPECT_EQ(r.last().detail, "Not running. REZ starts it again in 1 s.");
  EXPECT_EQ(rez::json::write(*r.last().action), R"({"label":"Start","method":"POST","path":"/api/svc/start"})");
  r.until(240);
  EXPECT_EQ(r.svc->starts, (std::vector<int>{1, 34, 70, 111, 172}));
  EXPECT_EQ(r.last().state, "failed");
  EXPECT_EQ(r.last().detail,
            "Not running. It stopped 5 times in ten minutes, so REZ stopped starting it again. Start tries once more; "
            "the logs say why it stops.");
  EXPECT_EQ(r.last().restarts, 5u);
  // The give-up falls at second 233.
  Passes again;
  again.until(232);
  EXPECT_NE(again.last().state, "failed");
  again.until(233);
  EXPECT_EQ(again.last().state, "failed");
  // The person's Start (whose route starts the service itself) clears the
  // give-up; while five restarts lie in the last ten minutes the
  // supervisor adds none of its own.
  again.sup.start_requested("svc");
  again.until(234);
  EXPECT_EQ(again.last().state, "starting");
  // At second 300 the starts of seconds 1 to 172 are all less than 600 seconds old, so the cleared
  // give-up turns into "failed" again without a sixth start.
  again.until(300);
  EXPECT_EQ(again.last().state, "failed");
  EXPECT_EQ(again.svc->starts.size(), 5u);
  // Ten minutes after the first start the window has room again.
  again.until(620);
  EXPECT_EQ(again.svc->starts.size(), 5u);  // still given up: only Start clears it
  again.sup.start_requested("svc");
  again.until(625);
  // The first pass after the request is second 621: it finds the service down and schedules the
  // start one second on, hence 622.
  EXPECT_EQ(again.svc->starts.back(), 622);
}

// The looks fall at second 0 (down), 1 (start) and 2 (up), then at 12, 22 and 32. The service dies
// before the pass of second 31, so this goes unseen until 32. ups counts the turns to up, not the
// looks that find it still up.
TEST(Supervisor, AServiceThatComesUpAfterEachStartIsStartedAgainOneSecondAfterItIsFoundDown) {
  Passes r;
  r.svc->comes_up_on_start = true;
  r.until(1);
  ASSERT_EQ(r.svc->starts, (std::vector<int>{1}));
  EXPECT_EQ(r.last().detail, "Started again after it stopped (restart 1 of at most 5 in ten minutes).");
  r.until(2);  // the look one second after the start finds it up
  EXPECT_EQ(r.last().state, "up");
  EXPECT_TRUE(r.last().supervised);
  EXPECT_EQ(r.last().port, 7301);
  EXPECT_EQ(r.svc->ups, 1);
  // Up rows are looked at every ten seconds; the same row twice is
  // published once.
  const auto published = r.changes.size();
  r.until(30);
  EXPECT_EQ(r.changes.size(), published);
  EXPECT_EQ(r.svc->ups, 1);
  // It dies: the look at second 32 schedules the start one second on.
  r.svc->now_status.up = false;
  r.until(40);
  EXPECT_EQ(r.svc->starts, (std::vector<int>{1, 33}));
  EXPECT_EQ(r.svc->ups, 2);
  EXPECT_EQ(r.last().detail, "Answering on 127.0.0.1:7301.");
  // Both starts lie in the last ten minutes, so the count is 2 although the service came up in
  // between.
  EXPECT_EQ(r.last().restarts, 2u);
}

// Each case differs in one respect from the entry that the first test sees started at second 1.
// The 121 passes (seconds 0 to 120) must bring no start and exactly one published row, because an
// unchanged row is not published again.
TEST(Supervisor, ServicesItMustNotStart) {
  struct Case {
    const char* name;
    bool wanted;
    bool always;
    Keeper keeper;
    bool own;
    // Empty braces in the table leave it unset. A path turns the state into "other_root", while
    // the detail stays the service's own message.
    std::optional<std::string> other;
    bool stopped;
    const char* state;
    const char* detail;
  } cases[] = {
      {"off", false, true, Keeper::ThisService, true, {}, false, "off", "Switched off for this run."},
      {"systemd", true, true, Keeper::Systemd, true, {}, false, "down",
       "Not running. systemd starts it again when it failed; Start runs it now."},
      {"never seen up", true, false, Keeper::ThisService, true, {}, false, "down", "Not running."},
      {"a stranger", true, true, Keeper::ThisService, false, {}, false, "down", "Not running."},
      {"another folder", true, true, Keeper::ThisService, true, "/other", false, "other_root", "Not running."},
      {"stopped by the person", true, true, Keeper::ThisService, true, {}, true, "down",
       "Not running. You stopped it; Start runs it again."},
  };
  for (const auto& c : cases) {
    Passes r;
    r.svc->is_wanted = c.wanted;
    r.svc->always = c.always;
    r.svc->now_status.keeper = c.keeper;
    r.svc->now_status.own = c.own;
    r.svc->now_status.other_root = c.other;
    // Marked before the first pass, so even the first look must respect the stop; without the mark
    // this entry would be started at second 1.
    if (c.stopped) r.sup.mark_stopped("svc");
    r.until(120);
    EXPECT_TRUE(r.svc->starts.empty()) << c.name;
    EXPECT_EQ(r.last().state, c.state) << c.name;
    EXPECT_EQ(r.last().detail, c.detail) << c.name;
    EXPECT_EQ(r.changes.size(), 1u) << c.name;
  }
  // A Stop of a name nobody has changes nothing.
  Passes r;
  r.sup.mark_stopped("other");
  EXPECT_EQ(r.sup.track("other"), nullptr);
}

// The service stays down throughout. At second 30 the row still tells of restart 1, and the second
// start comes at 34: thirty seconds of grace counted from second 1, then the pause before the next
// try.
TEST(Supervisor, TheGraceAfterAStartHoldsTheNextStartBackForThirtySeconds) {
  Passes r;
  r.until(1);
  ASSERT_EQ(r.svc->starts.size(), 1u);
  r.until(30);  // 29 s after the start: still coming up
  EXPECT_EQ(r.last().state, "starting");
  EXPECT_EQ(r.last().detail, "Started again after it stopped (restart 1 of at most 5 in ten minutes).");
  EXPECT_EQ(r.svc->starts.size(), 1u);
  r.until(34);
  EXPECT_EQ(r.svc->starts, (std::vector<int>{1, 34}));
}

// The list and the queue behave differently: a second watch leaves the list as it is but still
// queues Added, and unwatch of an id that was never watched still queues Removed. The first
// take_changes throws away what earlier tests left, since the queue outlives a test.
TEST(SupervisorWatch, TheWatchedListKeepsAnIdOnceAndQueuesEveryChange) {
  (void)take_changes();
  watch("w1");
  watch("w1");
  unwatch("w2");
  EXPECT_TRUE(is_watched("w1"));
  EXPECT_FALSE(is_watched("w2"));
  came_back("w1");
  unwatch("w1");
  EXPECT_FALSE(is_watched("w1"));
  using C = std::pair<std::string, Change>;
  EXPECT_EQ(take_changes(), (std::vector<C>{{"w1", Change::Added},
                                            {"w1", Change::Added},
                                            {"w2", Change::Removed},
                                            {"w1", Change::CameBack},
                                            {"w1", Change::Removed}}));
  // Taking the changes empties the queue, so none is handed out twice.
  EXPECT_TRUE(take_changes().empty());
}

TEST(SupervisorWatch, ChangesAreAppliedAtThePassesStart) {
  (void)take_changes();
  // One pass through apply_changes, which works off the queue before it looks at the services. It
  // sets second directly, so a test can skip seconds or repeat one, which until cannot do.
  auto pass_at = [](Passes& r, int s) {
    r.second = s;
    apply_changes(r.sup, r.t0 + seconds(s), [&](const ServiceHealth& h) { r.changes.push_back(h); });
  };
  // Removed: a given-up service starts over, and the same pass schedules
  // its next start.
  Passes r;
  r.until(240);
  ASSERT_EQ(r.last().state, "failed");
  unwatch("svc");
  pass_at(r, 241);
  // Zero although a start is already scheduled: scheduling alone does not count as an attempt, and
  // the five earlier ones are forgotten.
  EXPECT_EQ(r.sup.track("svc")->attempts, 0u);
  EXPECT_FALSE(r.sup.track("svc")->gave_up);
  EXPECT_EQ(r.last().state, "starting");
  EXPECT_EQ(r.last().detail, "Not running. REZ starts it again in 1 s.");

  // Came back: an up service is looked at again at once instead of in ten
  // seconds, unless a restart is scheduled.
  Passes up;
  up.svc->now_status.up = true;
  up.svc->now_status.message = "Answering on 127.0.0.1:7301.";
  up.until(0);
  ASSERT_EQ(up.last().state, "up");
  // The look at second 0 found it up, so the next is due at second 10; the pass at 3 does not ask
  // the entry and keeps the old row.
  up.svc->now_status.up = false;
  pass_at(up, 3);
  EXPECT_EQ(up.last().state, "up");  // not due yet
  came_back("svc");
  pass_at(up, 4);
  EXPECT_EQ(up.last().state, "starting");
  came_back("svc");  // a restart is scheduled for second 5: it stays so
  pass_at(up, 4);
  // came_back may bring an ordinary look forward, but it must not disturb the pause before a
  // start, so the due time has to stay exactly second 5.
  EXPECT_EQ(up.sup.track("svc")->next_check, up.t0 + seconds(5));

  // Ids the supervisor does not keep are dropped.
  watch("nobody");
  came_back("nobody");
  pass_at(up, 5);
  EXPECT_EQ(up.sup.track("nobody"), nullptr);
  EXPECT_TRUE(take_changes().empty());
}

// The ring is cleared and the bus position noted first, so that entries from earlier tests do not
// count. Of the three states only "down" is logged as a warning.
TEST(SupervisorWatch, ARecordedRowIsKeptAndLoggedByItsState) {
  rez::logs::clear_ring();
  const std::uint64_t before = rez::bus::head();
  ServiceHealth row;
  row.id = "rec";
  row.state = "down";
  row.detail = "Not running.";
  record_event(row);
  row.state = "off";
  row.detail = "Switched off for this run.";
  record_event(row);
  row.state = "up";
  row.detail = "Answering.";
  record_event(row);
  // Three rows were recorded under one id; last_event gives the latest.
  ASSERT_TRUE(last_event("rec"));
  EXPECT_EQ(last_event("rec")->detail, "Answering.");
  EXPECT_FALSE(last_event("nope"));
  std::vector<std::pair<std::string, rez::logs::Level>> logged;
  for (const auto& e : rez::logs::ring_snapshot())
    if (e.scope == "supervisor") logged.emplace_back(e.message, e.level);
  using L = rez::logs::Level;
  EXPECT_EQ(logged, (std::vector<std::pair<std::string, L>>{{"rec: down (Not running.)", L::Warn},
                                                             {"rec: off (Switched off for this run.)", L::Info},
                                                             {"rec: up (Answering.)", L::Info}}));
  // Each row is a change of no project on the bus, from the supervisor.
  auto since = rez::bus::events_since(before, 100);
  // events_since answers with a variant, and std::get throws on the wrong alternative; the ASSERT
  // ends the test before that.
  ASSERT_TRUE(std::holds_alternative<std::vector<rez::bus::ChangeNotice>>(since));
  std::vector<std::string> states;
  std::string last;
  for (const auto& n : std::get<std::vector<rez::bus::ChangeNotice>>(since)) {
    // The bus is shared, so notices about other entities or ids are passed over.
    if (n.entity != "services" || n.id != "rec") continue;
    EXPECT_EQ(n.project, std::nullopt);
    EXPECT_EQ(n.fields, std::vector<std::string>{"state"});
    EXPECT_EQ(n.source, "supervisor");
    ASSERT_TRUE(n.data);
    states.push_back(n.data->find("state")->as_string());
    last = rez::json::write(*n.data);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"down", "off", "up"}));
  // row still holds the third state, so the last notice must carry the whole published form of
  // that row, not just the state.
  EXPECT_EQ(last, rez::json::write(to_json(row)));
}

// A service the supervisor started carries the restart notice on its first
// up row; the board's acknowledgement clears it and asks for a fresh look.
TEST(SupervisorWatch, AnUpRowAfterARestartCarriesTheNoticeUntilTheBoardHasShownIt) {
  (void)take_changes();
  Passes r;
  r.svc->comes_up_on_start = true;
  r.until(3);
  ASSERT_EQ(r.svc->starts, std::vector<int>{1});
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& h : r.changes) seen.emplace_back(h.state, h.restarted);
  // Second 0 schedules, second 1 starts and second 2 finds it up. The two "starting" rows differ
  // in their detail, which is why both were published.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"starting", false}, {"starting", false}, {"up", true}}));
  r.until(12);  // the next look, ten seconds on, is a plain up
  EXPECT_EQ(r.last().state, "up");
  EXPECT_FALSE(r.last().restarted);
  // The published form stays the window's.
  EXPECT_EQ(to_json(r.changes.back()).as_object().find("restarted"), nullptr);
  // changes still ends with the row of second 2, whose flag is set: losing the flag at second 12
  // did not publish a new row. The new id keeps the recorded row apart from other tests.
  ServiceHealth row = r.changes.back();
  row.id = "notice";
  record_event(row);
  EXPECT_TRUE(last_event("notice")->restarted);
  // Does two things: it clears the flag in the recorded row, leaving the state alone, and queues
  // CameBack. The id need not be watched for either.
  came_back("notice");
  EXPECT_FALSE(last_event("notice")->restarted);
  EXPECT_EQ(last_event("notice")->state, "up");
  using C = std::pair<std::string, Change>;
  EXPECT_EQ(take_changes(), (std::vector<C>{{"notice", Change::CameBack}}));
  // A service that was up from the start has no notice.
  Passes plain;
  plain.svc->now_status.up = true;
  plain.until(0);
  EXPECT_FALSE(plain.changes.back().restarted);
}

// An entry maker the composition gives; it may fail.
TEST(SupervisorWatch, TheSupervisedListIsGraphDaemonAgentDaemonMemory) {
  rez::testing::TempDir t;
  rez::logs::clear_ring();
  // The maker stays set beyond this test, hence the reset on the last line. Its entry answers with
  // the id "svc", which shows its place in the list.
  set_zuzaro_entry([](const fs::path&) -> rez::Result<std::unique_ptr<ManagedService>> {
    return std::unique_ptr<ManagedService>(std::make_unique<Scripted>());
  });
  auto list = supervised_list(t.path(), {});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->id(), "zavava");
  EXPECT_EQ(list[1]->id(), "svc");
  EXPECT_EQ(list[2]->id(), "memory");
  EXPECT_EQ(list[2]->name(), "Memory (Dodezidov)");
  EXPECT_EQ(list[2]->check_interval(), seconds(30));
  EXPECT_EQ(rez::json::write(list[2]->actions().at(0)),
            R"({"label":"Restart","method":"POST","path":"/api/services/dodezidov/start"})");
  // No memory engine was given here: it is off for the run.
  Supervisor sup(std::move(list));
  std::vector<ServiceHealth> rows;
  // A maker that fails costs only its own entry: the list shrinks from 3 to 2, memory moves up to
  // index 1, and the error text ends the warning.
  set_zuzaro_entry([](const fs::path&) -> rez::Result<std::unique_ptr<ManagedService>> {
    return rez::fail(std::string("REZ_ZUZARO_UNIT is not a unit name"));
  });
  auto without = supervised_list(t.path(), {});
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[1]->id(), "memory");
  bool warned = false;
  for (const auto& e : rez::logs::ring_snapshot())
    warned |= e.scope == "supervisor" && e.level == rez::logs::Level::Warn &&
              e.message == "the agent daemon is not supervised: REZ_ZUZARO_UNIT is not a unit name";
  EXPECT_TRUE(warned);
  set_zuzaro_entry({});
}

// The memory engine the composition gives: off while its switch says no;
// once seen up under this service, found down it is started again through
// the engine's own start.
TEST(SupervisorWatch, TheMemoryEntryRunsThroughTheEngineItIsGiven) {
  struct Engine {
    bool on = false;
    bool up = false;
    int starts = 0;
  };
  // The lambdas copy the shared_ptr, so they and the test see one Engine: flipping on or up here
  // changes what the entry answers at its next look.
  auto e = std::make_shared<Engine>();
  set_memory_engine({.wanted = [e] { return e->on; },
                     .status =
                         [e] {
                           ServiceStatus s;
                           s.message = e->up ? "Answering on 127.0.0.1:18888." : "Not running.";
                           s.up = e->up;
                           // own must be true, because the supervisor does not start a service
                           // that is not its own and the restart below would never come.
                           s.own = s.this_folder = true;
                           return s;
                         },
                     .start =
                         [e]() -> rez::Result<std::string> {
                           ++e->starts;
                           e->up = true;
                           return std::string("Started.");
                         },
                     .stop = {}});
  std::vector<std::unique_ptr<ManagedService>> list;
  list.push_back(memory_entry());
  // The entry keeps the engine it was made with, so clearing the hook does not disturb it. The
  // bare entry at the end is made after this and finds no engine.
  set_memory_engine({});
  Supervisor sup(std::move(list));
  const std::chrono::steady_clock::time_point t0{};
  int second = 0;
  auto memory_until = [&](int last) {
    for (; second <= last; ++second) sup.tick(t0 + seconds(second), [](const ServiceHealth&) {});
  };
  auto memory_row = [&] { return sup.track("memory")->last.value(); };
  memory_until(0);
  EXPECT_EQ(memory_row().state, "off");
  EXPECT_EQ(memory_row().detail, "Switched off for this run.");
  e->on = true;
  e->up = true;
  // This entry is looked at every thirty seconds. Second 31 leaves room for the look after the one
  // at second 0, and second 100 below for a look that finds it down, the start, and a look that
  // finds it up again.
  memory_until(31);
  EXPECT_EQ(memory_row().state, "up");
  EXPECT_EQ(memory_row().detail, "Answering on 127.0.0.1:18888.");
  EXPECT_EQ(e->starts, 0);
  e->up = false;
  memory_until(100);
  EXPECT_EQ(e->starts, 1);
  EXPECT_EQ(memory_row().state, "up");
  // Without an engine the entry stays off and refuses to act.
  auto bare = memory_entry();
  EXPECT_FALSE(bare->wanted());
  EXPECT_EQ(bare->start().error().message, "the memory engine has no managed service here");
}

// A trailing newline and one leading plus are accepted, and the number must lie in 1 to 65535. "73
// 01" fails because only the ends are trimmed.
TEST(ZavavaEntry, ThePortFileGivesTheEndpoint) {
  rez::testing::TempDir t;
  const fs::path port = t.path() / ".rez/zavava/port";
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {{"7301\n", 7301}, {"+7301", 7301}, {"-1", {}},  {"0", {}},
               {"65536", {}},    {"73 01", {}},   {"", {}}};
  for (const auto& c : cases) {
    rez::testing::write_file(port, c.text);
    auto e = zavava_endpoint(t.path());
    EXPECT_EQ(e ? std::optional<std::uint16_t>(e->port) : std::nullopt, c.port) << c.text;
    if (e) {
      EXPECT_EQ(e->root, t.path());
      EXPECT_FALSE(e->socket);
    }
  }
  // An empty plain file is enough: the endpoint asks whether something exists at this path, not
  // whether it is a socket.
  rez::testing::write_file(t.path() / ".rez/zavava.sock", "");
  rez::testing::write_file(port, "7301");
  EXPECT_EQ(zavava_endpoint(t.path())->socket, t.path() / ".rez/zavava.sock");
  fs::remove(port);
  // The port file decides: without it there is no endpoint, although the socket path still exists.
  EXPECT_FALSE(zavava_endpoint(t.path()));
}

// The third document answers but has failed, so it is not up. The fifth does not answer and is up
// all the same, because another root counts as up. The last is no object, so each member reads as
// absent and the missing binary gives "Not installed.".
TEST(ZavavaEntry, TheStatusDocumentReadAsAStatus) {
  struct Case {
    const char* doc;
    const char* message;
    bool up, own, this_folder;
    Keeper keeper;
  } cases[] = {
      {R"({"answering":true,"active":"active","binary":{"present":true},"port":7301,"mode":"process","problems":[]})",
       "Answering on 127.0.0.1:7301.", true, true, true, Keeper::ThisService},
      {R"({"answering":false,"binary":{"present":true},"mode":"systemd","problems":[]})", "Not running.", false, true,
       true, Keeper::Systemd},
      {R"({"answering":true,"active":"failed","binary":{"present":true}})", "It failed.", false, true, true,
       Keeper::ThisService},
      {R"({"answering":false,"binary":{"present":false}})", "Not installed.", false, true, true, Keeper::ThisService},
      {R"({"answering":false,"otherRoot":"/x","binary":{"present":true}})",
       "Another projects folder's graph daemon answers on its port (/x).", true, true, false, Keeper::ThisService},
      {R"({"answering":false,"binary":{"present":true},"problems":["on 7301 it is not doz-irodaz"]})",
       "Not running.", false, false, true, Keeper::ThisService},
      {R"([1,2])", "Not installed.", false, true, true, Keeper::ThisService},
  };
  for (const auto& c : cases) {
    auto s = zavava_summary(*rez::json::parse(c.doc));
    EXPECT_EQ(s.message, c.message) << c.doc;
    EXPECT_EQ(s.up, c.up) << c.doc;
    EXPECT_EQ(s.own, c.own) << c.doc;
    EXPECT_EQ(s.this_folder, c.this_folder) << c.doc;
    EXPECT_EQ(s.keeper, c.keeper) << c.doc;
  }
}

}  // namespace
