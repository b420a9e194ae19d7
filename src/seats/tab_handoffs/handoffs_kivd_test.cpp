// The hand-off routes on the real program: the fake agent stands in for
// the view's seat, which the hand-off is typed into.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "seats/tab_handoffs/views_fixture.hpp"
#include "base/json/parse.hpp"

namespace kf = rez::kivd_fixture;
namespace vf = rez::views_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

std::string error_of_tab_handoffs_handoffs(const kf::Answer& a) { return kf::str(a.json(), "error"); }

// A missing file reads as empty text, which does not parse, so it gives null just as a malformed
// log does.
json::Value log_of(const fs::path& project) {
  std::ifstream in(project / ".rez" / "handoffs.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  return v ? *v : json::Value(nullptr);
}

}  // namespace

// The steps build on each other, since ids are given in order: h_001 waits for triage, h_002 and
// h_003 reach plan, and h_004 waits for triage. A POST added in between shifts the ids and counts
// expected further down.
TEST(HandoffsOnKivd, LeftPendingDeliveredToALiveSeatListedAndMarkedRead) {
  vf::Views t;
  ASSERT_TRUE(t.make_project());
  // Only plan gets a running seat. Triage is never started, which is what keeps its hand-offs
  // pending.
  const std::string plan = t.start("plan");
  ASSERT_FALSE(plan.empty());

  // Refusals store nothing.
  struct Refused {
    std::string target, body;
    unsigned status;
    std::string error;
  };
  // The first body names no target either, yet the answer is about the summary, so the summary is
  // checked first. A blank `to` counts as not given, and the route then looks for a process edge
  // to supply the target.
  const Refused refused[] = {
      {"/api/projects/p1/handoffs", R"({"summary":" "})", 400, "a handoff needs a summary"},
      {"/api/projects/p1/handoffs", R"({"to":"nope","summary":"x"})", 404,
       "'nope' is not a dock-bearing view of this project's layout"},
      {"/api/projects/p1/handoffs", R"({"to":"notes","summary":"x"})", 404,
       "'notes' is not a dock-bearing view of this project's layout"},
      {"/api/projects/p1/handoffs", R"({"to":"  ","summary":"x"})", 400,
       "name `to` \xE2\x80\x94 a view id from GET /api/projects/:id/tab-agents (no process edge names a next stage for "
       "this seat)"},
      {"/api/projects/nope/handoffs", R"({"to":"plan","summary":"x"})", 404, "no such project: nope"},
  };
  for (const auto& r : refused) {
    auto a = t.s.call("POST", r.target, r.body);
    EXPECT_EQ(a.status, r.status) << r.body << " " << a.body;
    // Looks for the sentence within the error, so the answer may hold more around it.
    EXPECT_NE(error_of_tab_handoffs_handoffs(a).find(r.error), std::string::npos) << r.body << " " << a.body;
  }
  // No refusal may create the log or use up a number; the first accepted hand-off below is still
  // h_001.
  EXPECT_FALSE(fs::exists(t.project() / ".rez" / "handoffs.json"));

  // A target whose seat is not running keeps it pending.
  auto pending = t.s.call("POST", "/api/projects/p1/handoffs", R"({"to":"triage","summary":" check it "})");
  ASSERT_EQ(pending.status, 200u) << pending.body;
  // Held in a variable because h refers into it; a temporary would be gone by the next line.
  const auto p = pending.json();
  EXPECT_FALSE(p.find("delivered")->as_bool());
  const auto& h = *p.find("handoff");
  std::vector<std::string> keys;
  for (const auto& [k, _] : h.as_object()) keys.push_back(k);
  // Compares the order as well as the set of keys; a pending record has no deliveredAt yet.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "from", "to", "summary", "status", "at"}));
  EXPECT_EQ(kf::str(h, "id"), "h_001");
  EXPECT_EQ(kf::str(h, "from"), "human");
  EXPECT_EQ(kf::str(h, "to"), "triage");
  EXPECT_EQ(kf::str(h, "summary"), "check it");
  EXPECT_EQ(kf::str(h, "status"), "pending");

  // A live target is typed into at once and the record marked delivered.
  auto live = t.s.call("POST", "/api/projects/p1/handoffs", R"({"to":"plan","summary":"go"})");
  ASSERT_EQ(live.status, 200u) << live.body;
  const auto d = live.json();
  EXPECT_TRUE(d.find("delivered")->as_bool()) << live.body;
  EXPECT_EQ(kf::str(*d.find("handoff"), "id"), "h_002");
  EXPECT_EQ(kf::str(*d.find("handoff"), "status"), "delivered");
  EXPECT_TRUE(d.find("handoff")->find("deliveredAt")) << live.body;
  EXPECT_TRUE(t.read(plan, "Handoff from human: go"));

  // The sender: the body's `from` whenever given (blank is the person), else
  // the calling view; a view is typed by its tab label.
  auto as_view = [&](const std::string& body) {
    // Built by hand rather than through t.s.call, to send the header that names the calling view.
    auto a = kf::request(t.s.port, "POST", "/api/projects/p1/handoffs", "127.0.0.1",
                         {{"x-rez-token", kf::kToken}, {"x-rez-view", "triage"}}, body);
    EXPECT_TRUE(a && a->status == 200u) << body << " " << (a ? a->body : "no answer");
    return a ? a->json() : json::Value(nullptr);
  };
  // With no `from` in the body the header decides. The record keeps the view id "triage", while
  // the text typed into the seat has the label "Triage".
  const auto from_view = as_view(R"({"to":"plan","summary":"three"})");
  EXPECT_EQ(kf::str(*from_view.find("handoff"), "from"), "triage");
  EXPECT_TRUE(from_view.find("delivered")->as_bool());
  EXPECT_TRUE(t.read(plan, "Handoff from Triage: three"));
  // The header still says triage, but a `from` that is given wins even when blank, and blank means
  // "human".
  const auto from_person = as_view(R"({"from":"  ","to":"triage","summary":"four"})");
  EXPECT_EQ(kf::str(*from_person.find("handoff"), "from"), "human");

  // The roster counts what waits for a view.
  auto roster = t.s.call("GET", "/api/projects/p1/tab-agents").json();
  for (const auto& row : roster.find("agents")->as_array()) {
    // h_001 and h_004 wait for triage. Both hand-offs to plan were delivered at once, so none is
    // left there.
    if (kf::str(row, "viewId") == "triage") EXPECT_EQ(kf::num(row, "pendingHandoffs"), 2);
    if (kf::str(row, "viewId") == "plan") EXPECT_EQ(kf::num(row, "pendingHandoffs"), 0);
  }

  auto only = t.s.call("GET", "/api/projects/p1/handoffs?to=triage");
  ASSERT_EQ(only.status, 200u) << only.body;
  // Kept alive for `listed`, which refers into it.
  const auto only_doc = only.json();
  const auto& listed = only_doc.find("handoffs")->as_array();
  ASSERT_EQ(listed.size(), 2u) << only.body;
  // Newest first; the two may share a second, and then keep their order.
  const std::string first = kf::str(listed[0], "id"), second = kf::str(listed[1], "id");
  // The order of the two is certain only when their times differ. With an equal `at` the older
  // h_001 may stand first, so that order passes only together with equal times.
  EXPECT_TRUE((first == "h_004" && second == "h_001") ||
              (first == "h_001" && second == "h_004" && kf::str(listed[0], "at") == kf::str(listed[1], "at")))
      << only.body;
  // These are h_002 and h_003, the two that went to the running seat.
  EXPECT_EQ(t.s.call("GET", "/api/projects/p1/handoffs?status=delivered").json().find("handoffs")->as_array().size(), 2u);
  EXPECT_EQ(t.s.call("GET", "/api/projects/p1/handoffs").json().find("handoffs")->as_array().size(), 4u);

  // The status is compared with its case, so "Read" is refused and h_001 stays as it was.
  auto capital = t.s.call("PATCH", "/api/projects/p1/handoffs/h_001", R"({"status":"Read"})");
  EXPECT_EQ(capital.status, 400u);
  EXPECT_EQ(error_of_tab_handoffs_handoffs(capital), "the only status this route accepts is 'read'");
  // h_001 goes straight from pending to read; it need not have been delivered first.
  auto read = t.s.call("PATCH", "/api/projects/p1/handoffs/h_001", R"({"status":"read"})");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(kf::str(*read.json().find("handoff"), "status"), "read");
  EXPECT_TRUE(read.json().find("handoff")->find("readAt")) << read.body;
  auto unknown = t.s.call("PATCH", "/api/projects/p1/handoffs/h_999", R"({"status":"read"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(error_of_tab_handoffs_handoffs(unknown), "no such handoff 'h_999'");

  // The log on disk is the whole document, in the order they were left.
  const auto log = log_of(t.project());
  ASSERT_TRUE(log.is_object());
  // Despite its name, `next` holds the last number given out: 4 after h_004.
  EXPECT_EQ(kf::num(log, "next"), 4);
  const auto& items = log.find("items")->as_array();
  ASSERT_EQ(items.size(), 4u);
  // The file keeps the oldest first, unlike the listing, so items[0] is h_001 with the read mark
  // from the PATCH, and items[1] is h_002.
  EXPECT_EQ(kf::str(items[0], "status"), "read");
  EXPECT_EQ(kf::str(items[1], "status"), "delivered");
}
