// The lead lease on real files, with real terminals standing for holders
// that are still there.
#include "seats/lead_seat/lease.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "seats/seats/seats.hpp"
#include "terminals/pty/pty.hpp"

namespace ll = rez::lead_lease;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::seat_grants::Who;
using namespace std::chrono_literals;

namespace {

struct Root_lease {
  rez::testing::TempDir dir;
  fs::path lease() const { return dir.path() / "p1" / ".rez" / "lead.json"; }
  fs::path retired() const { return dir.path() / "p1" / ".rez" / "retired.json"; }
  ll::LeadCheck ensure(const Who& w) const {
    auto r = ll::ensure_lead(dir.path(), "p1", w);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : ll::LeadCheck{};
  }
  ino_t inode() const {
    struct stat st {};
    return ::stat(lease().c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

const ll::Lease& lease_of(const ll::LeadCheck& c) { return std::get<ll::Lease>(c); }

// A real terminal that runs until closed.
struct Terminal_lease {
  std::string id;
  explicit Terminal_lease(std::string name, std::optional<std::string> tab = {}) : id(std::move(name)) {
    if (id.rfind("seat-", 0) == 0)  // a seat of the registry, in its own terminal
      rez::seats::register_seat({.name = id.substr(5), .terminal_id = id, .agent = "claude", .cwd = "/tmp"});
    rez::pty::SpawnSpec spec;
    spec.program = "sleep";
    spec.args = {"60"};
    spec.tab_id = std::move(tab);
    spec.project_id = "p1";
    auto t = rez::pty::spawn_terminal(id, spec, false);
    EXPECT_TRUE(t) << (t ? "" : t.error());
  }
  ~Terminal_lease() {
    rez::pty::close_terminal(id);
    if (id.rfind("seat-", 0) == 0) rez::seats::forget(id.substr(5));
  }
};

}  // namespace

TEST(LeadLease, TheFirstCallerWithIdentityTakesItAndKeepsIt) {
  Root_lease r;
  // Without identity: read, not subject to the lease, nothing written.
  EXPECT_FALSE(lease_of(r.ensure({})).holder);
  EXPECT_FALSE(fs::exists(r.lease()));

  auto first = lease_of(r.ensure({.seat = "boss"}));
  ASSERT_TRUE(first.holder);
  EXPECT_EQ(json::to_json(*first.holder), R"({"seat":"boss"})");
  EXPECT_FALSE(first.since.empty());
  const auto text = rez::testing::read_file(r.lease());
  EXPECT_EQ(text, "{\n  \"holder\": {\n    \"seat\": \"boss\"\n  },\n  \"since\": \"" + first.since + "\"\n}\n");
  EXPECT_FALSE(fs::exists(r.retired()));

  // The same caller with a tab: the holder gains it, since stays; again: nothing written.
  auto second = lease_of(r.ensure({.seat = "boss", .tab = "t1"}));
  EXPECT_EQ(json::to_json(*second.holder), R"({"seat":"boss","tab":"t1"})");
  EXPECT_EQ(second.since, first.since);
  const auto ino = r.inode();
  (void)r.ensure({.seat = "boss", .tab = "t1"});
  EXPECT_EQ(r.inode(), ino);
  EXPECT_TRUE(ll::holds_lease(r.dir.path(), "p1", {.seat = "boss"}));
  EXPECT_FALSE(ll::holds_lease(r.dir.path(), "p1", {.seat = "w1"}));
  EXPECT_FALSE(ll::holds_lease(r.dir.path(), "p1", {}));
}

TEST(LeadLease, ALiveHolderRefusesAndAGoneOneIsTakenOver) {
  Root_lease r;
  {
    Terminal_lease boss("seat-boss");
    (void)r.ensure({.seat = "boss"});
    auto refused = r.ensure({.seat = "w1"});
    ASSERT_TRUE(std::holds_alternative<ll::Held>(refused));
    EXPECT_EQ(*std::get<ll::Held>(refused).holder.seat, "boss");
    // A terminal holder and a tab holder are alive while their terminals run.
    Terminal_lease t("t-live", "tab9");
    EXPECT_TRUE(ll::holder_alive({.terminal = "t-live"}, "p1"));
    EXPECT_TRUE(ll::holder_alive({.tab = "tab9"}, "p1"));
    EXPECT_FALSE(ll::holder_alive({.tab = "tab9"}, "p2"));
    EXPECT_FALSE(ll::holder_alive({.session = "0123456789"}, "p1"));
  }
  EXPECT_FALSE(ll::holder_alive({.terminal = "t-live"}, "p1"));
  const auto since = lease_of(r.ensure({.seat = "boss"})).since;
  auto taken = lease_of(r.ensure({.seat = "w1"}));
  EXPECT_EQ(*taken.holder->seat, "w1");
  ASSERT_EQ(taken.previous.size(), 1u);
  EXPECT_EQ(*taken.previous[0].holder.seat, "boss");
  EXPECT_EQ(taken.previous[0].since, since);
  EXPECT_EQ(taken.previous[0].how, "gone");
  const auto text = rez::testing::read_file(r.lease());
  EXPECT_NE(text.find("\"previous\": [\n    {\n      \"holder\": {\n        \"seat\": \"boss\"\n      },"),
            std::string::npos)
      << text;

  // A holder known only by a session id is never alive; previous keeps the newest 20.
  for (int i = 0; i < 25; ++i)
    ASSERT_TRUE(ll::update(r.dir.path(), "p1", [&](ll::Lease& l, std::vector<ll::Retired>&) -> rez::Status {
      l.holder = Who{.session = "s" + std::to_string(i)};
      return {};
    }));
  auto after = lease_of(r.ensure({.tab = "t2"}));
  EXPECT_EQ(json::to_json(*after.holder), R"({"tab":"t2"})");
  EXPECT_EQ(after.previous.size(), 2u);
  for (int i = 0; i < 25; ++i) (void)ll::update(r.dir.path(), "p1", [&](ll::Lease& l, std::vector<ll::Retired>&) {
    l.previous.insert(l.previous.begin(), ll::Previous{{.seat = "x" + std::to_string(i)}, "a", "b", "gone"});
    return rez::Status{};
  });
  auto capped = ll::read_lease(r.dir.path(), "p1");
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->previous.size(), 20u);
  EXPECT_EQ(*capped->previous[0].holder.seat, "x24");
}

TEST(LeadLease, ARetiredCallerIsRefused) {
  Root_lease r;
  rez::testing::write_file(
      r.retired(),
      R"({"retired":[{"who":{"seat":"old"},"project":"p1","successor":"tab-t7","at":"2026-01-01T00:00:00Z"}]})");
  auto c = r.ensure({.seat = "old", .tab = "x"});
  ASSERT_TRUE(std::holds_alternative<ll::WasRetired>(c));
  EXPECT_FALSE(fs::exists(r.lease()));
  const auto body = json::write(json::Value(ll::not_lead_body(c.index() == 2 ? ll::Refusal(std::get<ll::WasRetired>(c))
                                                                              : ll::Refusal(ll::Held{}),
                                                              "p1")));
  EXPECT_EQ(body,
            R"({"error":"not_lead","retired":true,"holder":{"seat":"tab-t7"},"since":"2026-01-01T00:00:00Z",)"
            R"("message":"This session is retired: the lead of project p1 is now tab-t7 (since 2026-01-01T00:00:00Z). )"
            R"(It may only read, and REZ ends it once the new lead has taken over (its record goes to Agent history): )"
            R"(stop here. Only the person takes the lead back, by hand."})");
}

TEST(LeadLease, HeldMessagesNameTheHolder) {
  struct Case {
    Who holder;
    std::string name;
  } cases[] = {{{.seat = "worker-2"}, "worker-2"},
               {{.tab = "t7"}, "tab-t7"},
               {{.session = "0123456789abcdef"}, "session 01234567"}};
  for (const auto& c : cases) {
    const auto o = ll::not_lead_body(ll::Held{c.holder, "S"}, "p1");
    EXPECT_EQ(json::write(*o.find("holder")), json::to_json(c.holder));
    EXPECT_EQ(o.find("message")->as_string(),
              "The lead of project p1 is " + c.name +
                  " (since S). Only the lead reads and answers `lead` mail, merges and starts seats: do not act as "
                  "the lead. A person who is taking over by hand runs `rez lead take --force` in the session that is "
                  "to lead; it retires the other one.");
  }
}

TEST(LeadLease, FilesThatDoNotParseStayAsTheyWere) {
  Root_lease r;
  for (const auto& path : {r.lease(), r.retired()}) {
    rez::testing::write_file(path, "{");
    auto c = ll::ensure_lead(r.dir.path(), "p1", {.seat = "w1"});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message.rfind(path.string() + " does not parse (", 0), 0u) << c.error().message;
    EXPECT_NE(c.error().message.find(") — fix or move the file; it is not overwritten"), std::string::npos);
    EXPECT_EQ(rez::testing::read_file(path), "{");
    EXPECT_FALSE(ll::holds_lease(r.dir.path(), "p1", {.seat = "w1"}));
    fs::remove(path);
  }
  auto bad = ll::ensure_lead(r.dir.path(), "P1", {.seat = "w1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "project id 'P1' may only contain lowercase letters, digits, '-' and '_'");
}

TEST(LeadLease, RecordForms) {
  ll::Lease empty;
  EXPECT_EQ(json::to_json(empty), R"({"since":""})");
  ll::Start s{"S", 0.5, "A", ll::StartHow::Late, false};
  EXPECT_EQ(json::to_json(s), R"({"since":"S","percent":0.5,"at":"A","how":"late"})");
  s.noticed = true;
  EXPECT_EQ(json::to_json(s), R"({"since":"S","percent":0.5,"at":"A","how":"late","noticed":true})");
  ll::Drain d{"T", std::nullopt, std::nullopt, {"w1"}};
  EXPECT_EQ(json::to_json(d), R"({"askedAt":"T","held":["w1"]})");
  auto read = json::read<ll::Lease>(R"({"start":{"since":"S","percent":1,"at":"A"}})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->start->how, ll::StartHow::Turn);
  EXPECT_FALSE(json::read<ll::Start>(R"({"since":"S","percent":1,"at":"A","how":"soon"})"));
  EXPECT_FALSE(json::read<ll::Previous>(R"({"holder":{},"since":"S","until":"U"})"));
}

namespace {

Who seat_lease(const std::string& s) {
  Who w;
  w.seat = s;
  return w;
}
Who of_lease(std::optional<std::string> seat, std::optional<std::string> session, std::optional<std::string> terminal) {
  Who w;
  w.seat = std::move(seat);
  w.session = std::move(session);
  w.terminal = std::move(terminal);
  return w;
}

}  // namespace

// The retired lookups: a root is read from disk on its first lookup, and a
// pass made later through the lease is seen without a rebuild.
TEST(LeadLease, RetiredLookupsFollowTheLeasesWrites) {
  rez::testing::TempDir dir;
  const fs::path root = dir.path();
  rez::testing::write_file(root / "p2/.rez/retired.json",
                           R"({"retired":[{"who":{"seat":"old-2","session":"s-old-2"},"project":"p2",)"
                           R"("successor":"old-2-c2","at":"2026-01-01T00:00:00Z"}]})");
  rez::testing::write_file(root / "p3/.rez/retired.json", "not json");
  EXPECT_TRUE(ll::is_retired(root, "p2", "old-2"));
  EXPECT_FALSE(ll::is_retired(root, "p1", "old-2")) << "another project's record";
  EXPECT_FALSE(ll::is_retired(root, "p2", "old-2-c2"));
  // Only a session or a terminal finds a retired record, never a seat or a tab alone.
  struct Case {
    Who caller;
    bool found;
  } cases[] = {
      {of_lease(std::nullopt, "s-old-2", std::nullopt), true},
      {of_lease("other", "s-old-2", std::nullopt), true},
      {seat_lease("old-2"), false},
      {of_lease(std::nullopt, "s-else", std::nullopt), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ll::find_retired(root, c.caller).has_value(), c.found) << json::write(json::to_value(c.caller));

  // A pass through the lease: the retiring identity carries its terminal.
  rez::testing::write_file(root / "p1/.rez/lead.json", R"({"holder":{"seat":"lead-1"},"since":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(ll::pass_lease(root, "p1", of_lease("lead-1", std::nullopt, "seat-lead-1"), "lead-1-c2"));
  EXPECT_TRUE(ll::is_retired(root, "p1", "lead-1"));
  auto found = ll::find_retired(root, of_lease(std::nullopt, std::nullopt, "seat-lead-1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->successor, "lead-1-c2");
  // Given back, the record goes from the lookups too.
  ASSERT_TRUE(ll::return_lease(root, "p1", "lead-1-c2", of_lease("lead-1", std::nullopt, "seat-lead-1")));
  EXPECT_FALSE(ll::is_retired(root, "p1", "lead-1"));
  EXPECT_FALSE(ll::find_retired(root, of_lease(std::nullopt, std::nullopt, "seat-lead-1")));
  EXPECT_TRUE(ll::is_retired(root, "p2", "old-2")) << "the other projects stay";
}

// The drain and the seats it holds: a renewed drain keeps what it held, the
// held seats are recorded where the drain is (else in the lease), and a pass
// leaves them held for the new lead.
TEST(LeadLease, TheDrainAndItsHeldSeats) {
  Root_lease r;
  const fs::path root = r.dir.path();
  rez::testing::write_file(r.lease(), R"({"holder":{"seat":"lead-1"},"since":"2026-01-01T00:00:00Z"})");
  rez::testing::write_file(root / "p1/.rez/agent-mail.json",
                           R"({"next":1,"workers":{)"
                           R"("w1":{"name":"w1","coordinator":"lead","cwd":"/work/w1","worktree":"wt-w1",)"
                           R"("branch":"b1","startedAt":"x","state":"running"},)"
                           R"("w2":{"name":"w2","coordinator":"lead-1","cwd":"/work/w2","startedAt":"x","state":"running"},)"
                           R"("w3":{"name":"w3","coordinator":"lead","cwd":"/w3","startedAt":"x","state":"succeeded"},)"
                           R"("w4":{"name":"w4","coordinator":"someone","cwd":"/w4","startedAt":"x","state":"running"},)"
                           R"("lead-1":{"name":"lead-1","coordinator":"lead","cwd":"/l","startedAt":"x","state":"running"}},)"
                           R"("messages":[]})");
  std::vector<std::string> names;
  for (const auto& w : ll::lead_workers(root, "p1", seat_lease("lead-1"))) names.push_back(w.name);
  EXPECT_EQ(names, (std::vector<std::string>{"w1", "w2"}));

  ASSERT_TRUE(ll::record_held(root, "p1", {"w1"}));
  ASSERT_TRUE(ll::mark_draining(root, "p1", 61.5));
  ASSERT_TRUE(ll::record_held(root, "p1", {"w2", "w2"}));
  ASSERT_TRUE(ll::mark_draining(root, "p1", 70.0));
  auto l = ll::read_lease(root, "p1");
  ASSERT_TRUE(l && l->drain);
  EXPECT_EQ(l->drain->percent, 70.0);
  EXPECT_EQ(l->drain->held, (std::vector<std::string>{"w2"}));
  EXPECT_EQ(l->held, (std::vector<std::string>{"w1"}));

  auto held = ll::held_seats(root, "p1");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].name, "w2");
  EXPECT_EQ(held[0].folder, "/work/w2");
  EXPECT_EQ(held[0].state, "gone");

  ASSERT_TRUE(ll::pass_lease(root, "p1", seat_lease("lead-1"), "lead-1-c2"));
  l = ll::read_lease(root, "p1");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->drain);
  EXPECT_EQ(l->held, (std::vector<std::string>{"w2"}));
  ASSERT_TRUE(ll::clear_drain(root, "p1"));
}

namespace {

ll::TakeOutcome take_as(const Root_lease& r, const Who& w, bool force) {
  auto t = ll::take(r.dir.path(), "p1", w, force);
  EXPECT_TRUE(t) << t.error().message;
  return t ? *t : ll::TakeOutcome{ll::Held{}};
}

}  // namespace

// The explicit take and the release: a free lease and a gone holder pass
// plainly, a live holder only by force and is retired with its seat's
// terminal, a retired session is refused unless it forces (which lifts its
// retirement), and only the holder releases.
TEST(LeadLease, TakeForceAndRelease) {
  Root_lease r;
  const fs::path root = r.dir.path();
  const Who lead{.seat = "lead-1"};
  const Who tab{.tab = "t2"};

  auto nobody = ll::take(root, "p1", Who{}, true);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, ll::kNoTaker);
  EXPECT_FALSE(fs::exists(r.lease())) << "nothing is written without identity";

  // A holder known by a seat that does not run is gone.
  rez::testing::write_file(r.lease(), R"({"holder":{"seat":"lead-1"},"since":"2026-01-01T00:00:00Z"})");
  auto gone = take_as(r, tab, false);
  ASSERT_TRUE(std::holds_alternative<ll::Taken>(gone));
  EXPECT_FALSE(std::get<ll::Taken>(gone).displaced);
  auto l = ll::read_lease(root, "p1");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->holder, tab);
  ASSERT_EQ(l->previous.size(), 1u);
  EXPECT_EQ(l->previous[0].how, "gone");
  EXPECT_FALSE(fs::exists(r.retired())) << "nobody was retired";

  // lead-1 runs and takes it back: tab t2 runs no terminal, so it is gone.
  Terminal_lease seat_lease("seat-lead-1");
  auto back = take_as(r, lead, false);
  ASSERT_TRUE(std::holds_alternative<ll::Taken>(back));
  EXPECT_EQ(std::get<ll::Taken>(back).displaced, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ll::Held>(take_as(r, tab, false))) << "lead-1 runs";

  // t2 forces it over the live seat: lead-1 is retired with its terminal.
  auto over = take_as(r, tab, true);
  ASSERT_TRUE(std::holds_alternative<ll::Taken>(over));
  EXPECT_EQ(std::get<ll::Taken>(over).displaced, lead) << "the answer names the holder as it was";
  auto doc = ll::retired_list(root, "p1");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 1u);
  EXPECT_EQ(json::write(json::to_value((*doc)[0].who)), R"({"seat":"lead-1","terminal":"seat-lead-1"})");
  EXPECT_EQ((*doc)[0].successor, "tab-t2");
  EXPECT_TRUE(ll::find_retired(root, Who{.terminal = "seat-lead-1"})) << "the hooks find it by its terminal";
  EXPECT_TRUE(ll::find_retired(root, "p1", lead));
  l = ll::read_lease(root, "p1");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->previous.front().how, "force");

  // Retired, lead-1 is refused a plain take; a forced one lifts its
  // retirement and retires nobody (t2 runs no terminal).
  auto refused = take_as(r, lead, false);
  ASSERT_TRUE(std::holds_alternative<ll::WasRetired>(refused));
  EXPECT_EQ(std::get<ll::WasRetired>(refused).entry.successor, "tab-t2");
  ASSERT_TRUE(std::holds_alternative<ll::Taken>(take_as(r, lead, true)));
  doc = ll::retired_list(root, "p1");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->empty());
  EXPECT_FALSE(ll::find_retired(root, "p1", lead));

  // The holder's own take changes nothing; only the holder releases.
  const ino_t before = r.inode();
  ASSERT_TRUE(std::holds_alternative<ll::Taken>(take_as(r, lead, false)));
  EXPECT_EQ(r.inode(), before) << "an unchanged lease is not written";
  auto other = ll::release(root, "p1", tab);
  ASSERT_TRUE(other);
  ASSERT_TRUE(std::holds_alternative<ll::Held>(*other));
  auto mine = ll::release(root, "p1", lead);
  ASSERT_TRUE(mine);
  const auto& freed = std::get<ll::Lease>(*mine);
  EXPECT_FALSE(freed.holder);
  EXPECT_EQ(freed.since, "");
  EXPECT_EQ(freed.previous.front().how, "release");
  const ino_t released = r.inode();
  auto again = ll::release(root, "p1", tab);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<ll::Lease>(*again)) << "a free lease is released by anyone";
  EXPECT_EQ(r.inode(), released) << "and stays unwritten";
}

// Each session is listed once, at the end with its latest retirement; the
// sessions to end are the ones the holder has taken over from.
TEST(LeadLease, RetiredListsAndTheSessionsToEnd) {
  std::vector<ll::Retired> list;
  ll::add_retired(list, "p1", {.seat = "a"}, "b");
  ll::add_retired(list, "p1", {.seat = "c", .terminal = "seat-c"}, "b");
  ll::add_retired(list, "p1", {.seat = "a", .terminal = "seat-a"}, "d");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].who.seat, "c");
  EXPECT_EQ(list[1].who.terminal, "seat-a");
  EXPECT_EQ(list[1].successor, "d");

  ll::Lease lease;
  lease.holder = Who{.seat = "d"};
  lease.since = "2026-01-02T00:00:00Z";
  std::vector<std::string> ending;
  for (const auto& r : ll::retired_to_end(lease, list)) ending.push_back(*r.who.seat);
  EXPECT_EQ(ending, (std::vector<std::string>{"c"})) << "d has not recorded its start: a is kept";
  lease.start = ll::Start{lease.since, 10, lease.since, ll::StartHow::Turn, false};
  ending.clear();
  for (const auto& r : ll::retired_to_end(lease, list)) ending.push_back(*r.who.seat);
  EXPECT_EQ(ending, (std::vector<std::string>{"c", "a"}));
  lease.holder.reset();
  EXPECT_TRUE(ll::retired_to_end(lease, list).empty());

  // A new lead a hand-off is starting is in the hand-off set only while it
  // starts, and counts as there (alive) meanwhile.
  EXPECT_FALSE(ll::is_handing_off("d"));
  {
    ll::InFlight starting("d");
    EXPECT_TRUE(ll::is_handing_off("d"));
    EXPECT_FALSE(ll::is_handing_off("c"));
    EXPECT_TRUE(ll::holder_alive(Who{.seat = "d"}, "p1"));
  }
  EXPECT_FALSE(ll::is_handing_off("d"));
  EXPECT_FALSE(ll::holder_alive(Who{.seat = "d"}, "p1"));

  const std::string notice = "Hold.";
  struct Case {
    std::optional<std::string> note;
    std::string want;
  } cases[] = {
      {std::nullopt, "Hold."},
      {"   ", "Hold."},
      {"  then wait ", "Hold. then wait"},
      {std::string(3000, 'x'), "Hold. " + std::string(2000, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(ll::with_note(notice, c.note), c.want) << c.note.value_or("<none>");
}
