/*
 * Checks the change bus through its public calls: publishing into a bounded ring, reading on from
 * a cursor, resuming, counting revisions, merging, JSON forms and waking listeners. Most tests
 * build a bus of their own, so sequence numbers start at 1 and can be written out. The notify test
 * works on the process-wide bus instead and reads only from the head it found at its start.
 * Throughout, a cursor is the number of the last event already seen, so a read from cursor c
 * begins at c + 1.
 */
#include "service/bus/bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/write.hpp"
#include "control/actor/actor.hpp"
#include "service/after_answer/after_answer.hpp"

using namespace rez::bus;

namespace {

// Publishes with defaults for what a test doesn't care about and answers the new event's number.
// The record id is left out in every case; a test that needs one calls publish itself.
std::uint64_t put_bus(ChangeBus& b, std::string entity = "tasks", std::optional<std::string> project = "p1",
                  std::optional<std::string> id = std::nullopt, std::vector<std::string> fields = {},
                  std::optional<rez::json::Value> data = std::nullopt, std::string source = "ui") {
  return b.publish(project, entity, id, std::nullopt, std::move(fields), source, std::move(data));
}

// std::get throws when the answer is a Gap, so a test that expects events fails there instead of
// taking the gap for an empty list.
std::vector<std::uint64_t> seqs(const Since& s) {
  std::vector<std::uint64_t> out;
  for (const auto& e : std::get<std::vector<ChangeNotice>>(s)) out.push_back(e.seq);
  return out;
}

}  // namespace

TEST(ChangeBus, RingKeepsTheNewestAndAnswersGapForCursorsThatFellOff) {
  auto b = create(8192);
  EXPECT_EQ(b->head(), 0u);
  EXPECT_TRUE(seqs(b->events_since(0, 512)).empty());  // nothing yet is no gap
  EXPECT_EQ(put_bus(*b), 1u);
  // With 8193 events in 8192 slots, number 1 is gone and 2 to 8193 remain. Cursor 0 would need
  // number 1 and gets a gap, while cursor 1 is the oldest that can still be read from.
  for (int i = 0; i < 8192; ++i) put_bus(*b);
  EXPECT_EQ(b->head(), 8193u);
  EXPECT_TRUE(std::holds_alternative<Gap>(b->events_since(0, 512)));
  // The limit cuts at the new end: the three events nearest the cursor come first, so a reader can
  // page forward without skipping any.
  EXPECT_EQ(seqs(b->events_since(1, 3)), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(seqs(b->events_since(8190, 512)), (std::vector<std::uint64_t>{8191, 8192, 8193}));
  EXPECT_TRUE(seqs(b->events_since(8193, 512)).empty());   // at the head: empty, not gap
  EXPECT_TRUE(seqs(b->events_since(90000, 512)).empty());  // past it too

  struct Case {
    std::uint64_t capacity, published, cursor;
    std::optional<std::vector<std::uint64_t>> want;  // none: gap
  };
  // The rule at the edge: with 10 published into 4 slots, 7 to 10 remain, so cursor 6 still finds
  // its next event and cursor 5 does not. A ring that is exactly full has lost nothing, which is
  // why 4 in 4 can be read from 0.
  const Case cases[] = {
      {0, 3, 2, std::vector<std::uint64_t>{3}},  // capacity 0 keeps one
      {0, 3, 1, std::nullopt},
      {4, 10, 5, std::nullopt},  // 6 fell off
      {4, 10, 6, std::vector<std::uint64_t>{7, 8, 9, 10}},
      {4, 10, 9, std::vector<std::uint64_t>{10}},
      {4, 4, 0, std::vector<std::uint64_t>{1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    auto r = create(c.capacity);
    for (std::uint64_t i = 0; i < c.published; ++i) put_bus(*r);
    auto got = r->events_since(c.cursor, 512);
    if (!c.want) {
      EXPECT_TRUE(std::holds_alternative<Gap>(got)) << c.capacity << " " << c.cursor;
    } else {
      EXPECT_EQ(seqs(got), *c.want) << c.capacity << " " << c.cursor;
    }
  }
}

TEST(ChangeBus, AnEventWrittenOverAnOlderOneKeepsNothingOfIt) {
  // A ring of two, stamped for project "p" only: every slot is written over
  // by events of other shapes, each of which must read as if it were new.
  ChangeBus b(2, [](const std::optional<std::string>& project) -> std::optional<std::pair<std::string, std::string>> {
    // The pair becomes the event's hlc and device. Answering none leaves both keys out, as the
    // bare events below expect.
    if (project == "p") return std::pair<std::string, std::string>{"h", "d"};
    return std::nullopt;
  });
  auto full = [&] {
    return b.publish(std::string("p"), "records", std::string("notes"), std::string("n1"), {"a", "b"}, "ui",
                     rez::json::Value(rez::json::Object{{"k", true}}));
  };
  auto bare = [&] { return b.publish(std::nullopt, "spaces", std::nullopt, std::nullopt, {}, "daemon"); };
  // Reads the newest event alone, by asking for one past head - 1, and answers its JSON. Time and
  // number are set to 0 after the number has been checked, so that the text can be compared with a
  // constant.
  auto last = [&] {
    auto got = std::get<std::vector<ChangeNotice>>(b.events_since(b.head() - 1, 1));
    EXPECT_EQ(got.size(), 1u);
    ChangeNotice e = got.at(0);
    EXPECT_EQ(e.seq, b.head());
    e.ts = 0;
    e.seq = 0;
    return rez::json::write(event_json(e));
  };
  // Cut off right before the value of rev, which grows by one each round: only the full events
  // belong to "p", so the bare ones in between don't count towards it.
  const std::string full_json =
      R"({"seq":0,"ts":0,"project":"p","entity":"records","id":"notes","rid":"n1","fields":["a","b"],"rev":)";
  const std::string bare_json = R"({"seq":0,"ts":0,"entity":"spaces","source":"daemon"})";
  // Three events a round over two slots, so the full event (numbers 1, 4 and 7) lands in the other
  // slot each time and both slots are seen going from full to bare and back.
  for (int round = 1; round <= 3; ++round) {
    full();
    EXPECT_EQ(last(), full_json + std::to_string(round) + R"(,"source":"ui","hlc":"h","device":"d","data":{"k":true}})");
    bare();
    EXPECT_EQ(last(), bare_json) << "round " << round;
    bare();  // the full event's slot, written over
    EXPECT_EQ(last(), bare_json) << "round " << round;
  }
  // Nine events were published and the ring holds 8 and 9, so cursor 7 is the last that can be
  // read from.
  EXPECT_EQ(seqs(b.events_since(7, 8)), (std::vector<std::uint64_t>{8, 9}));
  EXPECT_TRUE(std::holds_alternative<Gap>(b.events_since(6, 8)));
}

// A resume is refused for the first reason that applies, and an empty reason means the reader may
// go on from its cursor. The head is answered either way, so a refused reader knows where to
// start.
TEST(ChangeBus, ResumeCheckReasons) {
  auto b = create(4);
  // Chosen so that it differs from this bus's epoch whatever that is.
  const std::string other = "0000000000000000" == b->epoch() ? "0000000000000001" : "0000000000000000";
  EXPECT_EQ(b->epoch().size(), 16u);
  EXPECT_EQ(b->epoch().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(b->resume_check(b->epoch(), 0, true).reason, "");  // nothing published: resumes
  for (int i = 0; i < 10; ++i) put_bus(*b);
  struct Case {
    std::optional<std::string> epoch;
    std::uint64_t cursor;
    bool wants;
    std::string reason;
  };
  // The ring of 4 holds 7 to 10. Cursor 6 therefore resumes, 5 has overflowed and 11 lies ahead of
  // the head. A reader that doesn't ask to resume is "first" even with the right epoch and cursor,
  // and an epoch one digit short is as foreign as a different one.
  const Case cases[] = {
      {std::nullopt, 10, true, "first"}, {b->epoch(), 10, false, "first"}, {other, 10, true, "restart"},
      {b->epoch().substr(0, 15), 10, true, "restart"}, {b->epoch(), 11, true, "ahead"},
      {b->epoch(), 10, true, ""}, {b->epoch(), 6, true, ""}, {b->epoch(), 5, true, "overflow"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> e;
    if (c.epoch) e = *c.epoch;
    auto r = b->resume_check(e, c.cursor, c.wants);
    EXPECT_EQ(r.reason, c.reason) << c.cursor;
    EXPECT_EQ(r.head, 10u);
  }
}

// A revision is the sum of the counters named in the list, plus those moved by "*", so a reader
// can tell that something changed by comparing two numbers.
TEST(ChangeBus, RevisionCounters) {
  auto b = create(16);
  put_bus(*b, "records", "P", "decisions");
  put_bus(*b, "tasks", "P");
  put_bus(*b, "tasks", "Q");
  put_bus(*b, "spaces", std::nullopt);
  // An entity name counts all events of that entity, and "entity:id" only those of one id. A list
  // adds up: records 1, tasks 1 and comments 0 make 2 for P.
  EXPECT_EQ(b->revision("P", {"records"}), 1u);
  EXPECT_EQ(b->revision("P", {"records:decisions"}), 1u);
  EXPECT_EQ(b->revision("P", {"records", "tasks", "comments"}), 2u);
  // No project means events published without one, not those of all projects: spaces gives 1,
  // while the tasks of P and Q add nothing. The global form does cross projects, with 2 tasks and
  // 1 space making 3.
  EXPECT_EQ(b->revision(std::nullopt, {"spaces", "tasks"}), 1u);
  EXPECT_EQ(b->revision_global({"tasks", "spaces"}), 3u);
  // Everything of P moves with "*" for P; nothing of Q does.
  put_bus(*b, "*", "P");
  // An empty list leaves the "*" count alone, here 1. "comments" has no event of its own and still
  // moves by that same 1.
  EXPECT_EQ(b->revision("P", {}), 1u);
  EXPECT_EQ(b->revision("P", {"comments"}), 1u);
  EXPECT_EQ(b->revision("Q", {"tasks"}), 1u);
  // "*" without a project moves every revision.
  put_bus(*b, "*", std::nullopt);
  // One task of Q plus the project-less "*" make 2. The "*" of P is not part of the project-less
  // count, which is why the next line expects 1.
  EXPECT_EQ(b->revision("Q", {"tasks"}), 2u);
  EXPECT_EQ(b->revision(std::nullopt, {}), 1u);
  // The event's rev is the project's count after it.
  auto got = std::get<std::vector<ChangeNotice>>(b->events_since(0, 16));
  // Index i holds number i + 1. The "*" of P is that project's third event after its record and
  // its task, the task of Q is the first of Q, and the space has no project and so no rev.
  EXPECT_EQ(got[4].rev, 3u);
  EXPECT_EQ(got[2].rev, 1u);
  EXPECT_FALSE(got[3].rev);
}

// Events 1 and 4 agree in project, entity, id and source and carry no data, so they become one. It
// stands at the later number, and its fields are joined in the order first seen without repeats:
// title, then status. Event 2 has the same key but a payload, so it stays whole and doesn't keep 1
// and 4 from merging across it.
TEST(ChangeBus, CoalesceMergesPayloadFreeEventsOfOneKey) {
  auto b = create(16);
  put_bus(*b, "tasks", "P", "t1", {"title"});
  put_bus(*b, "tasks", "P", "t1", {}, rez::json::Object{{"x", 1}});
  put_bus(*b, "tasks", "P", "t2", {"title"});
  put_bus(*b, "tasks", "P", "t1", {"status", "title"});
  put_bus(*b, "tasks", "P", "t1", {"rank"}, std::nullopt, "cli");  // another source is another key
  auto out = coalesce(std::get<std::vector<ChangeNotice>>(b->events_since(0, 16)));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].seq, 2u);  // the payload is kept as it is
  EXPECT_EQ(out[1].seq, 3u);
  EXPECT_EQ(out[2].seq, 4u);
  EXPECT_EQ(out[2].fields, (std::vector<std::string>{"title", "status"}));
  EXPECT_EQ(out[3].seq, 5u);
}

// The texts are compared whole, so the order of the keys is held fixed along with the absence of
// unset ones.
TEST(ChangeBus, JsonFormLeavesAbsentKeysOut) {
  ChangeNotice bare;
  bare.seq = 3;
  bare.ts = 9;
  bare.entity = "spaces";
  bare.source = "daemon";
  EXPECT_EQ(rez::json::write(event_json(bare)), R"({"seq":3,"ts":9,"entity":"spaces","source":"daemon"})");
  ChangeNotice full = bare;
  full.project = "p";
  full.id = "notes";
  full.rid = "n1";
  full.fields = {"a", "b"};
  full.rev = 2;
  full.hlc = "h";
  full.device = "d";
  full.data = rez::json::Object{{"k", true}};
  full.entity = "records";
  EXPECT_EQ(rez::json::write(event_json(full)),
            R"({"seq":3,"ts":9,"project":"p","entity":"records","id":"notes","rid":"n1","fields":["a","b"],)"
            R"("rev":2,"source":"daemon","hlc":"h","device":"d","data":{"k":true}})");
  EXPECT_EQ(rez::json::write(changes_message("e", 2, 3, {bare})),
            R"({"t":"changes","epoch":"e","from":2,"to":3,"events":[{"seq":3,"ts":9,"entity":"spaces","source":"daemon"}]})");
}

// Contexts opened around a change supply the id, record id and fields that a plain notify_project
// call leaves out. The lookup goes from the innermost scope outwards and skips those of another
// project, so the p2 context doesn't hide n2.
TEST(ChangeBus, NotifyProjectTakesTheNewestMatchingContextAndTheActor) {
  rez::actor::Actor a;
  a.name = "mcp";
  auto guard = rez::actor::enter_scope(a);
  // The process-wide bus keeps what earlier tests published; reading from this head leaves just
  // the five events below.
  const auto start = head();
  {
    ContextScope outer({"p1", "records", "notes", "n1", {"title"}});
    ContextScope inner({"p1", "records", "notes", "n2", {"body"}});
    ContextScope elsewhere({"p2", "records", "notes", "n9", {"x"}});
    notify_project("p1", "records");                                  // newest of p1: n2
    notify_project("p1", "records", "other");                          // no context has that id
    notify_project("p1", "records", std::nullopt, {"rank"});           // fields given: no lookup
  }
  notify_project("p1", "records");  // contexts popped
  notify("spaces");
  auto got = std::get<std::vector<ChangeNotice>>(events_since(start, 16));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].rid, "n2");
  EXPECT_EQ(got[0].fields, (std::vector<std::string>{"body"}));
  EXPECT_EQ(got[1].id, "other");
  EXPECT_FALSE(got[1].rid);
  EXPECT_EQ(got[2].fields, (std::vector<std::string>{"rank"}));
  EXPECT_FALSE(got[3].id);
  EXPECT_FALSE(got[4].project);
  for (const auto& e : got) EXPECT_EQ(e.source, "mcp");
  EXPECT_FALSE(got[0].hlc);  // no store is open for p1
}

// Eight threads publish 1000 events each while one thread waits and one listener counts, to show
// that no number, wake-up or revision is lost or given twice.
TEST(ChangeBus, ManyPublishersOneOrderAndWakersSeeEveryHead) {
  auto b = create(100000);
  std::atomic<std::uint64_t> woken{0}, highest{0};
  // Eight threads publish, so the listener's totals are atomic. The highest head is kept by
  // compare-exchange: a failed try reloads cur, and the loop ends once cur is no lower than h.
  auto id = b->subscribe([&](std::uint64_t h) {
    ++woken;
    for (auto cur = highest.load(); h > cur && !highest.compare_exchange_weak(cur, h);) {
    }
  });
  std::uint64_t seen = 0;
  // One wait may jump over several heads, so the loop runs on the number reached and not on a
  // count of wakes. seen is a plain variable: the waiter alone writes it, and the test reads it
  // after the join.
  std::thread waiter([&] {
    while (seen < 8000) seen = b->wait_past(seen, std::chrono::seconds(10));
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      // Four threads publish for p0 and four for p1, so threads also contend for one project's
      // counter; the two revisions must add up to 8000.
      for (int i = 0; i < 1000; ++i) put_bus(*b, "tasks", "p" + std::to_string(t % 2));
    });
  for (auto& t : ts) t.join();
  waiter.join();
  EXPECT_EQ(seen, 8000u);
  EXPECT_EQ(woken.load(), 8000u);
  EXPECT_EQ(highest.load(), 8000u);
  auto all = std::get<std::vector<ChangeNotice>>(b->events_since(0, 100000));
  ASSERT_EQ(all.size(), 8000u);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].seq, i + 1);
  EXPECT_EQ(b->revision("p0", {"tasks"}) + b->revision("p1", {"tasks"}), 8000u);
  b->unsubscribe(id);
  put_bus(*b);
  EXPECT_EQ(woken.load(), 8000u);
  // The head is already past 0, so even a wait of no time answers it.
  EXPECT_EQ(b->wait_past(0, std::chrono::milliseconds(0)), 8001u);
}

// Within a request's run the change is there at once (its number, the
// head, a reader's events), and its listeners are woken once the answer is
// handed on; outside one they are woken at once.
TEST(ChangeBus, ListenersOfAChangeMadeInARequestAreWokenAfterItsAnswer) {
  auto b = create(16);
  std::vector<std::uint64_t> woken;
  const auto id = b->subscribe([&](std::uint64_t h) { woken.push_back(h); });
  {
    // The scope stands for the request's run, and its end for the moment the answer is handed on.
    // Both wake-ups are then made, in order, and not folded into one for the newest head.
    rez::after_answer::Scope request;
    EXPECT_EQ(put_bus(*b), 1u);
    EXPECT_EQ(put_bus(*b), 2u);
    EXPECT_EQ(b->head(), 2u);
    EXPECT_EQ(b->wait_past(0, std::chrono::milliseconds(0)), 2u);
    EXPECT_EQ(seqs(b->events_since(0, 10)), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(woken.empty());
  }
  EXPECT_EQ(woken, (std::vector<std::uint64_t>{1, 2}));
  put_bus(*b);
  EXPECT_EQ(woken, (std::vector<std::uint64_t>{1, 2, 3}));
  b->unsubscribe(id);
}

namespace rez::bus {
namespace {

// live counts all subscriptions, the service's own among them, so clients are live less own. The
// flag given to subscribe decides which kind it is.
TEST(ChangeBus, ReceiverCountsTellTheServicesOwnSubscriptionsApart) {
  ChangeBus bus(8);
  EXPECT_EQ(bus.receiver_counts().live, 0u);
  const auto own = bus.subscribe([](std::uint64_t) {}, true);
  const auto client = bus.subscribe([](std::uint64_t) {});
  auto c = bus.receiver_counts();
  EXPECT_EQ(c.live, 2u);
  EXPECT_EQ(c.own, 1u);
  bus.unsubscribe(client);
  c = bus.receiver_counts();
  EXPECT_EQ(c.live, 1u);
  EXPECT_EQ(c.own, 1u);
  bus.unsubscribe(client);  // twice changes nothing
  bus.unsubscribe(own);
  c = bus.receiver_counts();
  EXPECT_EQ(c.live, 0u);
  EXPECT_EQ(c.own, 0u);
}

}  // namespace
}  // namespace rez::bus
