// The lead's ready call on the real program: the lead and its successor
// are the fake agent of the seats' testdata first on PATH (no agent program
// runs here); the lease is written by hand as the lead's own take would.
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "orchestration/session_handoff/stub_window.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "base/time/time.hpp"
#include "orchestration/session_handoff/handoff_on_kivd.hpp"
#include "bin/kivd/fixture.hpp"

namespace {

namespace fa = rez::fake_agent;
namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::handoff_testing::hex_of;
using rez::kivd_fixture::str;
using namespace std::chrono_literals;

// Takes project p1's lead through a hand-off on the live service, by its own ready call or by the
// wait running out, and follows the change in lead.json, retired.json, the catalog and the text
// the seats read. The fixture starts lead-1 and writes a lease that names it, so each test begins
// with a working lead. The service changes these files after it has answered, so the tests poll
// them; a null value from a polling helper means the time ran out.
struct Lead_session_handoff_lead : rez::handoff_testing::OnKivd {
  fs::path project() const { return s.home.root() / "p1"; }
  rez::testing::StubWindow window{w.path() / "window.log"};

  // The seat is started before the lease is written, so the holder the lease names is a live seat.
  // create_directories also makes .rez itself, where lead.json goes.
  Lead_session_handoff_lead() {
    auto a = s.call("POST", "/api/agents", R"({"name":"lead-1","profile":"claude","projectId":"p1"})");
    EXPECT_EQ(a.status, 200u) << a.body;
    fs::create_directories(project() / ".rez/handoffs");
    rez::testing::write_file(project() / ".rez/lead.json",
                             R"({"holder":{"seat":"lead-1"},"since":")" + rez::time::now_rfc3339() + R"("})");
  }
  // The lease once `pred` holds for it, else null.
  template <class Pred>
  json::Value lease_when(Pred pred, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit * rez::testing::kTimeScale;
    for (;;) {
      auto l = json::parse(rez::testing::read_file(project() / ".rez/lead.json"));
      // A lease that does not parse counts as not there yet and is read again. The predicate sees
      // whatever lease did parse, so it has to cope with absent members.
      if (l && pred(*l)) return *l;
      if (std::chrono::steady_clock::now() >= until) return {};
      std::this_thread::sleep_for(100ms);
    }
  }
  // The catalog's lead hand-off line, once there.
  json::Value lead_entry(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit * rez::testing::kTimeScale;
    for (;;) {
      // Entries of ordinary seat hand-offs have no "lead" key, so its presence alone picks the
      // lead's line.
      for (const auto& v : catalog_entries())
        if (v.find("lead")) return v;
      if (std::chrono::steady_clock::now() >= until) return {};
      std::this_thread::sleep_for(100ms);
    }
  }
  // Goes through kf::request because the caller's identity travels in headers: `who` says which
  // seat or tab is calling, and an empty list stands for a caller that does not say. The token is
  // added to a copy, so the cases can share one `who`. Without an answer a default Answer is
  // returned, and the caller's checks run on that instead of on an empty optional.
  kf::Answer ready(const std::string& body, const kf::Fields& who) const {
    kf::Fields headers = who;
    headers.emplace_back("x-rez-token", kf::kToken);
    auto a = kf::request(s.port, "POST", "/api/projects/p1/lead/ready", "127.0.0.1", headers, body);
    return a ? *a : kf::Answer{};
  }
};

TEST(LeadReadyOnKivd, RefusalsName) {
  Lead_session_handoff_lead t;
  const std::string p = t.project().string();
  // This document has all four headings, as has l.md below, so only the place of the file can be
  // the reason to refuse it.
  rez::testing::write_file(t.project() / "x.md", "## Goal\n## Original request\n## Done\n## Ledger\n");
  rez::testing::write_file(t.project() / ".rez/handoffs/half.md", "## Goal\n\n## Original request\n");
  fs::create_directories(t.project() / ".rez/handoffs/dir.md");
  // By its written path .rez/out/l.md lies inside the project, but the link leads out of it; the
  // refusal shows that links are followed before the place is judged. The link may be made before
  // its target exists.
  fs::create_symlink(t.w / "outside", t.project() / ".rez/out");
  fs::create_directories(t.w / "outside");
  rez::testing::write_file(t.w / "outside/l.md", "## Goal\n## Original request\n## Done\n## Ledger\n");
  const kf::Fields lead{{"x-rez-agent", "lead-1"}};
  const std::string under = ": write the hand-off where the drain request says (its .rez/handoffs)";
  // The cases also fix the order of the checks. The first two name x.md, which is in the wrong
  // place, yet the errors are about the caller: who is calling is settled first, then whether it
  // is the lead, and only then the document.
  struct Case {
    std::string body;
    kf::Fields who;
    unsigned status;
    std::string error;
  } cases[] = {
      {R"({"handoff":"x.md"})", {}, 400,
       "who is ready? Run it from the lead's own session (its tab or seat name rides the call)"},
      {R"({"handoff":"x.md"})", {{"x-rez-tab", "t9"}}, 409, "not_lead"},
      {R"({"handoff":".rez/handoffs/../x.md"})", lead, 400,
       p + "/.rez/handoffs/../x.md is not under the project's folder " + p + under},
      {R"({"handoff":"/etc/passwd"})", lead, 400, "/etc/passwd is not under the project's folder " + p + under},
      {R"({"handoff":".rez/out/l.md"})", lead, 400,
       p + "/.rez/out/l.md is not under the project's folder " + p + under},
      {R"({"handoff":".rez/handoffs/half.md"})", lead, 400,
       p + "/.rez/handoffs/half.md lacks Done, Ledger: a lead's hand-off needs ## Goal, ## Original request, ## Done "
           "and ## Ledger"},
      {R"({"handoff":".rez/handoffs/dir.md"})", lead, 400, p + "/.rez/handoffs/dir.md is not a file of at most 256 KB"},
      {R"({"handoff":".rez/handoffs/none.md"})", lead, 400,
       p + "/.rez/handoffs/none.md: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto a = t.ready(c.body, c.who);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_EQ(str(a.json(), "error"), c.error) << c.body << " " << a.body;
  }
  // The not_lead refusal carries the present holder as well, so the caller learns which seat does
  // lead.
  auto not_lead = t.ready(R"({"handoff":"x.md"})", {{"x-rez-tab", "t9"}}).json();
  EXPECT_EQ(json::write(*not_lead.find("holder")), R"({"seat":"lead-1"})");
  // Nothing was started: the lease is as it was.
  auto lease = json::parse(rez::testing::read_file(t.project() / ".rez/lead.json"));
  ASSERT_TRUE(lease);
  EXPECT_EQ(str(*lease->find("holder"), "seat"), "lead-1");
}

TEST(LeadReadyOnKivd, TheLeadPassesToItsSuccessorAndIsRetired) {
  Lead_session_handoff_lead t;
  // Asked to hand off, the lead is asked to drain first; asked again, it is draining.
  auto asked = t.s.call("POST", "/api/agents/lead-1/handoff", "{}");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  EXPECT_EQ(asked.body, R"({"ok":true,"started":true,"lead":true,"from":"lead-1","next":"The lead was asked to drain )"
                        R"(and write its hand-off with a Ledger; GET /api/projects/:id/lead shows the drain, and GET )"
                        R"(/api/ai/handoff lists the hand-off when the new lead runs"})");
  EXPECT_TRUE(t.read("lead-1", "REZ: you are the lead of project p1: start your lead hand-off now", 10s));
  // Asking twice is not an error: the second answer reports the drain already under way.
  auto again = t.s.call("POST", "/api/agents/lead-1/handoff", "{}").json();
  EXPECT_EQ(json::write(*again.find("draining")), "true");
  // The drain is recorded in the lease itself, so it can be seen in lead.json while lead-1 is
  // still the holder.
  auto drained = json::parse(rez::testing::read_file(t.project() / ".rez/lead.json"));
  ASSERT_TRUE(drained && drained->find("drain")) << rez::testing::read_file(t.project() / ".rez/lead.json");
  rez::testing::write_file(t.project() / ".rez/handoffs/lead.md",
                           "## Goal\n\nship\n\n## Original request\n\nship it\n\n## Done\n\nmost\n\n## Ledger\n\n- none\n");
  // The blanks around the path are there on purpose: they are trimmed, and the answer gives the
  // accepted file as an absolute path under the project.
  auto a = t.ready(R"({"handoff":"  .rez/handoffs/lead.md  "})", {{"x-rez-agent", "lead-1"}});
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true,"accepted":")" + (t.project() / ".rez/handoffs/lead.md").string() +
                        R"(","next":"REZ retires this session in a few seconds and starts the new lead with this )"
                        R"(hand-off; once the new lead has taken over, REZ ends this session (its record goes to )"
                        R"(Agent history). Stop here."})");
  // Both sides are told: the old lead that it is retired and who follows it, the new one that it
  // leads. The successor's name is the old one with "-c2", as for ordinary seats.
  EXPECT_TRUE(t.read("lead-1", "REZ: this session is retired: the lead of project p1 is now lead-1-c2 (since", 25s));
  EXPECT_TRUE(t.read("lead-1-c2", "You are the new lead of project p1.", 25s));
  json::Value lease;
  // Up to 100 tries 100 ms apart, so about 10 seconds. The lease is kept only once it names the
  // successor; if it never does, it stays null and the assertion after the loop reports it.
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(100ms)) {
    auto l = json::parse(rez::testing::read_file(t.project() / ".rez/lead.json"));
    if (l && str(*l->find("holder"), "seat") == "lead-1-c2") {
      lease = *l;
      break;
    }
  }
  ASSERT_FALSE(lease.is_null());
  EXPECT_EQ(str(lease.find("previous")->as_array().at(0), "how"), "handoff");
  auto retired = json::parse(rez::testing::read_file(t.project() / ".rez/retired.json"));
  ASSERT_TRUE(retired);
  const auto records = retired->find("retired")->as_array();
  ASSERT_FALSE(records.empty());
  // A reference into `records`, the local copy of the array, which therefore has to stay in scope
  // for the checks that follow.
  const json::Value& last = records.back();
  EXPECT_EQ(str(*last.find("who"), "seat"), "lead-1");
  EXPECT_EQ(str(*last.find("who"), "terminal"), "seat-lead-1");
  EXPECT_EQ(str(last, "project"), "p1");
  EXPECT_EQ(str(last, "successor"), "lead-1-c2");
  ASSERT_NE(last.find("at"), nullptr);
  EXPECT_TRUE(last.find("at")->is_string());
  // The retired tab's label.
  auto pane = t.s.call("GET", "/api/terminals/seat-lead-1").json();
  const json::Value* terminal = pane.find("terminal");
  ASSERT_TRUE(terminal) << json::write(pane);
  EXPECT_TRUE(str(*terminal, "label").ends_with(" (retired → lead-1-c2)")) << str(*terminal, "label");
  // The catalog line.
  json::Value entry;
  // The catalog line is polled for separately, since the lease naming the new lead does not show
  // that the line has been written. The loop ends at the first pass that finds one.
  for (int i = 0; i < 100 && entry.is_null(); ++i, std::this_thread::sleep_for(100ms)) {
    const fs::path cat = t.s.home.root() / ".rez-catalog/handoffs.jsonl";
    if (fs::exists(cat))
      for (const auto& line : rez::testing::read_lines(cat))
        if (auto v = json::parse(line); v && v->find("lead")) entry = *v;
  }
  ASSERT_FALSE(entry.is_null());
  const std::string text = json::write(entry);
  // Compared as text to fix the end of the line: "lead" comes last, right after "fork".
  EXPECT_TRUE(text.ends_with(R"("fork":false,"lead":true})")) << text;
  EXPECT_EQ(json::write(*entry.find("from")->find("retired")), "true");
  EXPECT_EQ(str(entry, "writtenBy"), "agent");
}

// A lead that never says ready: after the wait its seats are told to hold,
// the system writes its document with the Ledger it knows, and the lead
// passes all the same; the held seats stay held for the new lead.
TEST(LeadDrainOnKivd, ASilentLeadIsHandedOffWithTheSystemsDocument) {
  Lead_session_handoff_lead t;
  // Opened before the hand-off starts, so that the stub is there when the service wants a tab for
  // the new lead.
  t.window.open(t.s);
  // A second seat that is not the lead, so that there is somebody to tell to hold.
  t.start("w1");
  // Nothing in this test calls ready, so the 5 seconds run out and REZ carries on alone. The waits
  // below follow its steps: the lead is asked to drain, w1 is told to hold, then the successor
  // starts.
  auto asked = t.s.call("POST", "/api/agents/lead-1/handoff", R"({"waitSecs":5})");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  EXPECT_TRUE(t.read("lead-1", "REZ: you are the lead of project p1: start your lead hand-off now", 10s));
  EXPECT_TRUE(t.read("w1", "REZ (lead hand-off): the lead is handing its work to a fresh tab.", 30s));
  EXPECT_TRUE(t.read("lead-1-c2", "You are the new lead of project p1.", 40s));
  // The holder is tested for presence first, because find() gives null for an absent key and the
  // comparison dereferences it.
  json::Value lease = t.lease_when(
      [](const json::Value& l) { return l.find("holder") && str(*l.find("holder"), "seat") == "lead-1-c2"; }, 10s);
  ASSERT_FALSE(lease.is_null()) << rez::testing::read_file(t.project() / ".rez/lead.json");
  EXPECT_EQ(str(lease.find("previous")->as_array().at(0), "how"), "handoff");
  // The drain ends with the old lead's lease, but the held list is carried into the new one;
  // without it the new lead could not tell which seats wait to be resumed.
  EXPECT_FALSE(lease.find("drain"));
  ASSERT_TRUE(lease.find("held"));
  EXPECT_EQ(json::write(*lease.find("held")), R"(["w1"])");

  json::Value entry = t.lead_entry(10s);
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(str(entry, "writtenBy"), "rez");
  EXPECT_EQ(str(entry, "reason"), "asked");
  // REZ's own document has every heading, so nothing is missing, unlike an agent's document that
  // was taken with gaps.
  EXPECT_EQ(json::write(*entry.find("missing")), "[]");
  const std::string doc = rez::testing::read_file(str(entry, "handoff"));
  EXPECT_TRUE(doc.starts_with("# Lead hand-off of lead-1 (written by REZ: the lead did not say its hand-off was "
                              "ready in time)\n\n## Goal\n\nCarry on as the lead of project p1.\n\n"))
      << doc;
  EXPECT_NE(doc.find("## Ledger\n\n(Written by REZ from what it knows"), std::string::npos) << doc;
  EXPECT_NE(doc.find("- `w1`: "), std::string::npos) << doc;
  // The count matches the held list of the lease above: one seat, w1.
  EXPECT_NE(doc.find("REZ told 1 seat(s) to hold: resume them with `rez lead resume`"), std::string::npos) << doc;

  // The window opens the new lead's tab as the lead's.
  const json::Value spec = t.window.tab_spec("lead-1-c2", "lead-1-c2 (lead)", 5s);
  ASSERT_FALSE(spec.is_null());
  // leadOf ties the tab to the project; the ordinary seat's tab is recognised by its "(continued)"
  // title instead.
  EXPECT_EQ(str(spec, "leadOf"), "p1");
}

}  // namespace
