// The tab-UI routes on the real program, behind its gate and machine token.
#include <string>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {
// Joins status and body with one space, so that a single comparison pins both the code and the
// exact JSON text.
std::string answer_tab_ui(const kf::Answer& a) { return std::to_string(a.status) + " " + a.body; }
}  // namespace

// The calls share one server and build on each other: what one PUT stores, the next steps read
// back, so their order matters.
TEST(TabUiOnKivd, StateAndActionGuards) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto fresh = s.call("GET", "/api/tab-ui/t1?project=p1").json();
  EXPECT_EQ(*fresh.find("rev"), json::Value(0));
  EXPECT_TRUE(fresh.find("want")->is_null());
  EXPECT_EQ(answer_tab_ui(s.call("GET", "/api/tab-ui/t1")),
            R"j(400 {"error":"send the project the tab belongs to (?project=...): tab ids repeat across projects"})j");
  // The wish takes rev from 0 to 1 and the report takes it to 2. The report says the pane is
  // shown, which is what was wished, so want reads null again.
  s.call("PUT", "/api/tab-ui/t1?project=p1", R"({"want":"show"})");
  auto shown = s.call("PUT", "/api/tab-ui/t1?project=p1", R"({"shown":true})").json();
  EXPECT_TRUE(shown.find("want")->is_null());
  EXPECT_EQ(*shown.find("rev"), json::Value(2));

  EXPECT_EQ(answer_tab_ui(s.call("POST", "/api/tab-ui/t9/open?project=p1")),
            R"j(409 {"error":"Claude is not answering in this tab, so its pane cannot be opened from here (a session without the Interactive mod, or one that ended)."})j");
  s.call("GET", "/api/tab-ui/t9?project=p1&by=mod");
  // This gives the tab a known width of 58, which the width calls below are measured against.
  s.call("PUT", "/api/tab-ui/t9?project=p1", R"({"shown":true,"docked":true,"columns":58})");
  EXPECT_EQ(answer_tab_ui(s.call("POST", "/api/tab-ui/t9/width?project=p1", R"({"columns":22})")),
            R"j(400 {"error":"columns is between 23 and 400, not 22"})j");
  // Asking for the width already reported succeeds without a terminal. Only a real change, to 40
  // below, gets as far as the 404.
  EXPECT_EQ(answer_tab_ui(s.call("POST", "/api/tab-ui/t9/width?project=p1", R"({"columns":58})")),
            R"j(200 {"ok":true,"changed":false,"from":58,"to":58})j");
  EXPECT_EQ(answer_tab_ui(s.call("POST", "/api/tab-ui/t9/width?project=p1", R"({"columns":40})")),
            R"j(404 {"error":"No terminal is open for this tab."})j");
  // Without the machine token nothing is answered.
  auto anon = kf::request(s.port, "POST", "/api/tab-ui/t9/open?project=p1");
  // Stops here when no answer came, since the next line dereferences it.
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401u);
}
