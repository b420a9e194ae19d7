// The lead's decision and baseline; the baseline on real lease files.
#include "orchestration/session_handoff_fresh/lead_watch.hpp"

#include <gtest/gtest.h>

#include "orchestration/session_handoff_fresh/keys.hpp"
#include "orchestration/session_handoff_fresh/lead_drain.hpp"
#include "seats/handoff_settings/settings.hpp"
#include "terminals/pty/pty.hpp"
#include "base/testing/testing.hpp"
#include "base/time/time.hpp"

namespace {

namespace hf = rez::session_handoff_fresh;
namespace ll = rez::lead_lease;
namespace fs = std::filesystem;
using D = hf::LeadDecision;
using ll::StartHow;

// Both texts are filler: the decision cases vary the percent, how it was read and whether the lead
// was told.
ll::Start base_lead_watch(double percent, StartHow how, bool told = false) { return ll::Start{"t", percent, "t", how, told}; }

TEST(LeadWatch, TheDecision) {
  hf::HandoffSettings s;  // threshold 50, growth 15, margin 5, leadMinSecs 600
  hf::HandoffSettings no_growth = s;
  // Without a growth demand a missing baseline no longer holds the lead back: 45 reaches 50 - 5
  // and hands off, while 44.9 stays just short.
  no_growth.lead_min_growth = 0;
  struct Case {
    const char* what;
    // A reference, so s and no_growth have to stay in scope for as long as the array is used.
    const hf::HandoffSettings& s;
    double t;
    std::optional<double> p;
    // For a baseline of 35, a fill of 49 has grown by 14 and waits, while 50 has grown by 15 and
    // hands off. A Time baseline of 55 at 60 has grown by only 5.
    std::optional<ll::Start> b;
    std::optional<std::int64_t> age;
    D want;
  } cases[] = {
      {"not measured", s, 50, std::nullopt, base_lead_watch(10, StartHow::Turn), 900, D::Nothing},
      {"younger than leadMinSecs", s, 50, 99, base_lead_watch(10, StartHow::Turn), 599, D::Nothing},
      {"started over: below the relay point, once", s, 50, 60, base_lead_watch(55, StartHow::Turn), 900, D::StartNotice},
      {"started over: told already", s, 50, 60, base_lead_watch(55, StartHow::Turn, true), 900, D::Nothing},
      {"started over: at the relay point", s, 50, 65, base_lead_watch(55, StartHow::Turn, true), 900, D::HandOff},
      {"started over at 80: relay point 90", s, 80, 89, base_lead_watch(85, StartHow::Turn, true), 900, D::Nothing},
      {"started over at 80: at 90", s, 80, 90, base_lead_watch(85, StartHow::Turn, true), 900, D::HandOff},
      {"read by time over T is no start-over", s, 50, 60, base_lead_watch(55, StartHow::Time), 900, D::Nothing},
      {"no baseline, growth asked", s, 50, 60, std::nullopt, 900, D::Nothing},
      {"no baseline but past the relay point", s, 50, 65, std::nullopt, 900, D::HandOff},
      {"not grown enough", s, 50, 49, base_lead_watch(35, StartHow::Turn), 900, D::Nothing},
      {"grown, within the margin", s, 50, 50, base_lead_watch(35, StartHow::Turn), 900, D::HandOff},
      {"late baseline needs no growth", s, 50, 45, base_lead_watch(44, StartHow::Late), 900, D::HandOff},
      {"late baseline below the margin", s, 50, 44, base_lead_watch(44, StartHow::Late), 900, D::Nothing},
      {"no growth asked, no baseline", no_growth, 50, 45, std::nullopt, std::nullopt, D::HandOff},
      {"age unknown counts as old", no_growth, 50, 44.9, std::nullopt, std::nullopt, D::Nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(hf::lead_decision(c.s, c.t, c.p, c.b, c.age), c.want) << c.what;
  EXPECT_EQ(hf::relay_point(s, 50), 65);
  // 80 + 15 = 95 is cut to the cap of 90.
  EXPECT_EQ(hf::relay_point(s, 80), 90);
  // A threshold already above the cap wins over it, since the point may not fall below the
  // threshold.
  EXPECT_EQ(hf::relay_point(s, 95), 95);
}

// One project folder with a real lease file, fresh for each instance, so a baseline written in one
// case can't leak into the next.
struct Leased {
  rez::testing::TempDir dir;
  fs::path lease() const { return dir.path() / "p1/.rez/lead.json"; }
  // `extra` is pasted in as raw JSON after `since`, so it has to bring its own leading comma.
  void write(const std::string& since, const std::string& extra = "") const {
    rez::testing::write_file(lease(), R"({"holder":{"seat":"lead-1"},"since":")" + since + "\"" + extra + "}");
  }
  // The least age is fixed at 600 s here. Passing another seat name plays a caller whose idea of
  // the holder no longer matches the lease.
  hf::BaselineRead read(const hf::LeadLook& look, std::int64_t now_ms, const char* seat = "lead-1") const {
    rez::seat_grants::Who who;
    who.seat = seat;
    return hf::lead_baseline(dir.path(), "p1", who, look, 600, now_ms);
  }
};

// This number and the text below must name the same instant: the tests build "now" from the
// number, while the lease holds the text.
constexpr std::int64_t kSince = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr const char* kSinceText = "2026-01-01T00:00:00Z";

// The hook fields stay empty, so with this look only `busy` can say that the lead was working.
hf::LeadLook seen_lead_watch(double percent, bool idle, bool busy) {
  hf::LeadLook l;
  l.percent = percent;
  l.idle_now = idle;
  l.busy = busy;
  return l;
}

// The percent is 40 in each measured row, so the rows differ by look and age alone: 550 s is under
// the 600 s limit and 650 s is over it. The 10 s row is too young for Time and must get its
// baseline from the idle turn.
TEST(LeadWatch, TheBaselineIsReadOncePerTenure) {
  struct Case {
    const char* what;
    std::string since;
    std::int64_t age_secs;
    hf::LeadLook look;
    std::optional<StartHow> want;
  } cases[] = {
      {"idle, seen working, young", kSinceText, 10, seen_lead_watch(40, true, true), StartHow::Turn},
      {"busy past leadMinSecs", kSinceText, 650, seen_lead_watch(40, false, true), StartHow::Time},
      {"busy before leadMinSecs", kSinceText, 550, seen_lead_watch(40, false, true), std::nullopt},
      {"never seen, old", kSinceText, 900, seen_lead_watch(40, false, false), StartHow::Late},
      {"a since that does not parse", "yesterday", 0, seen_lead_watch(40, false, false), StartHow::Late},
      {"not measured", kSinceText, 900, hf::LeadLook{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Leased t;
    t.write(c.since);
    // Ages are in seconds and the clock in milliseconds: 650 becomes kSince + 650000.
    auto b = t.read(c.look, kSince + c.age_secs * 1000);
    // ASSERT, because the checks below read the baseline without looking again whether there is
    // one.
    ASSERT_EQ(b.baseline.has_value(), c.want.has_value()) << c.what;
    if (c.want) {
      EXPECT_EQ(b.baseline->how, *c.want) << c.what;
      EXPECT_EQ(b.baseline->percent, 40) << c.what;
      EXPECT_EQ(b.baseline->since, c.since) << c.what;
    }
    // Read again later at another fill: the tenure's baseline stays.
    auto again = t.read(seen_lead_watch(70, true, true), kSince + (c.age_secs + 5000) * 1000);
    // Rows that got no baseline are left out: the second look is idle, busy and measured, so it
    // may rightly write their first one.
    if (c.want) {
      ASSERT_TRUE(again.baseline) << c.what;
      EXPECT_EQ(again.baseline->percent, 40) << c.what;
    }
  }
  // Hook states: only 1 to 5 at or after the take make the lead seen working.
  struct Hook {
    int state;
    std::int64_t at;
    bool turn;
  } hooks[] = {{3, kSince + 1, true}, {0, kSince + 1, false}, {6, kSince + 1, false}, {3, kSince - 1, false}};
  for (const auto& h : hooks) {
    Leased t;
    t.write(kSinceText);
    // Idle but not busy, and read 10 s into the tenure: neither the look nor the age can give a
    // baseline, so the hook event alone decides. An event 1 ms before the take belongs to the time
    // before this tenure and doesn't count.
    hf::LeadLook look = seen_lead_watch(40, true, false);
    look.hook_state = h.state;
    look.hook_ms = h.at;
    EXPECT_EQ(t.read(look, kSince + 10000).baseline.has_value(), h.turn) << h.state << " " << h.at;
  }
  // A baseline of an earlier tenure is replaced; a holder that changed writes nothing.
  Leased t;
  // The stored start names a `since` of 2025 and the lease one of 2026, so its 90 must give way to
  // the 30 measured now.
  t.write(kSinceText, R"(,"start":{"since":"2025-01-01T00:00:00Z","percent":90,"at":"x","how":"turn"})");
  auto b = t.read(seen_lead_watch(30, true, true), kSince + 10000);
  ASSERT_TRUE(b.baseline);
  EXPECT_EQ(b.baseline->percent, 30);
  Leased other;
  other.write(kSinceText);
  // The whole file is compared, so even a rewrite that left the holder alone would be caught.
  const std::string before = rez::testing::read_file(other.lease());
  EXPECT_FALSE(other.read(seen_lead_watch(30, true, true), kSince + 10000, "someone-else").baseline);
  EXPECT_EQ(rez::testing::read_file(other.lease()), before);
}

// A forced take clears the old lead's marks: a real terminal in a person's
// tab (sleep stands for the agent) holds the lease by its tab.
TEST(LeadWatch, AForcedTakeClearsTheOldLeadsMarksOnlyWhileItRuns) {
  rez::pty::SpawnSpec spec;
  spec.program = "sleep";
  spec.args = {"60"};
  // The tab is the one thing the holder below shares with this terminal, so the session has to be
  // found through it.
  spec.tab_id = "T-forced";
  spec.project_id = "p-forced";
  spec.cwd = "/tmp";
  // The conversation id is the key under which the marks are set and cleared below.
  spec.agent = rez::pty::AgentRef{"claude", std::string("conv-forced")};
  auto t = rez::pty::spawn_terminal("lead-forced", spec, false);
  ASSERT_TRUE(t) << (t ? "" : t.error());
  rez::seat_grants::Who holder;
  holder.tab = "T-forced";
  hf::finish("conv-forced", true);
  // Claiming is used as a probe: the HandedOff answer proves that the mark was there before it is
  // cleared.
  ASSERT_TRUE(hf::claim("conv-forced") == hf::Claim::HandedOff);
  hf::clear_handoff_marks(holder, "p-forced");
  EXPECT_FALSE(hf::was_handed_off("conv-forced"));
  // A finish with false files the same key as failed, the other mark that a take has to clear.
  hf::finish("conv-forced", false);
  ASSERT_TRUE(hf::has_failed("conv-forced"));
  hf::clear_handoff_marks(holder, "p-forced");
  EXPECT_FALSE(hf::has_failed("conv-forced"));
  // Another project's lead, or a holder that no longer runs: nothing moves.
  hf::finish("conv-forced", true);
  // The tab still matches and the terminal still runs, so only the project can make this call do
  // nothing.
  hf::clear_handoff_marks(holder, "p-other");
  EXPECT_TRUE(hf::was_handed_off("conv-forced"));
  // After the close no running session answers to that tab, so the mark set above must survive the
  // call.
  rez::pty::close_terminal("lead-forced");
  hf::clear_handoff_marks(holder, "p-forced");
  EXPECT_TRUE(hf::was_handed_off("conv-forced"));
  // The marks live outside this test, so the key is taken out again before it ends.
  hf::forget_handed_off("conv-forced");
}

// The Ledger the service writes names the project's open questions from
// the project's own records file.
TEST(LeadLedger, CardsOpenForTheFounderAreTheProjectsOpenQuestions) {
  // Only the tail of the ledger is compared, which leaves its earlier sections free to change. The
  // first look is at a project folder with no records file.
  rez::testing::TempDir root;
  fs::create_directories(root / "p1");
  EXPECT_TRUE(hf::lead_ledger(root.path(), "p1").ends_with("### Cards open for the founder\n\n- None.\n"));
  // Pastes its inputs in unescaped, so ids and titles must hold no quotes or backslashes.
  auto q = [](std::string id, std::string title, std::string status) {
    return R"({"id":")" + id + R"(","title":"t","fields":{"id":")" + id + R"(","title":")" + title +
           R"(","status":")" + status +
           R"(","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"}})";
  };
  // Of the four records only the two open ones may be listed, in file order: answered and deferred
  // questions are left out.
  rez::testing::write_file(root / "p1/records/ask_questions.json",
                           R"({"records":[)" + q("q1", "Pick a name", "open") + "," + q("q2", "Old", "answered") +
                               "," + q("q3", "Ship it?", "open") + "," + q("q4", "Later", "deferred") + "]}");
  EXPECT_TRUE(hf::lead_ledger(root.path(), "p1")
                  .ends_with("### Cards open for the founder\n\n- `q1`: Pick a name\n- `q3`: Ship it?\n"))
      << hf::lead_ledger(root.path(), "p1");
  // A questions file that does not read counts as none.
  rez::testing::write_file(root / "p1/records/ask_questions.json", "[");
  EXPECT_TRUE(hf::lead_ledger(root.path(), "p1").ends_with("### Cards open for the founder\n\n- None.\n"));
}

}  // namespace
