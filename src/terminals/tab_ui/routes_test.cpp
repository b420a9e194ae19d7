// The tab-UI routes through the real control plane. The pane actions type
// into a real terminal running a fake Claude Code: Claude Code cannot be
// installed here, so a small bash script on PATH stands in for it. It draws
// what the actions read (the alternate screen, SGR mouse reporting with
// drags, a "│" divider beside a docked pane, the "❯" prompt) and logs every
// byte it receives, so a test sees exactly what was typed into it.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "service/bus/bus.hpp"
#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "term/grid/grid.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/tab_ui/routes.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::control_plane::InProcess;
using namespace std::chrono_literals;

namespace {

// Column numbers in the drag tests come from here: with 150 columns and the default pane of 58 the
// divider stands in column 92, on rows 2 to 21 of 24. The prompt is drawn near the end, which
// makes it a usable sign of readiness. Raw mode without echo hands a carriage return through
// unchanged and keeps received bytes off the screen, so the prompt still looks free after
// something was typed. The final exec leaves cat reading the terminal straight into the log.
constexpr const char* kFakeClaude_tab_ui_routes = R"(#!/bin/bash
# Stand-in for Claude Code's full-screen layout with the Interactive pane docked.
log="$FAKE_CLAUDE_LOG"
pane="${FAKE_CLAUDE_PANE:-58}"
typed="$FAKE_CLAUDE_TYPED"
stty raw -echo
read -r rows cols < <(stty size)
printf '\033[?1049h'
[ -z "$FAKE_CLAUDE_NO_MOUSE" ] && printf '\033[?1006h\033[?1002h'
printf '\033[2J'
[ -n "$FAKE_CLAUDE_PANE_TITLE" ] && printf '\033[1;%dH✻ Zudevo Ravudivadad' $((cols - pane + 2))
for ((r = 2; r <= rows - 3; r++)); do printf '\033[%d;%dH│' "$r" $((cols - pane)); done
printf '\033[%d;1H❯ %s' $((rows - 1)) "$typed"
printf '\033[%d;%dH' $((rows - 1)) $((3 + ${#typed}))
exec cat > "$log"
)";

// Joins status and body so that one comparison covers both and a failure prints both.
std::string answer_tab_ui_routes(const InProcess::Answer& a) { return std::to_string(a.status) + " " + a.body; }

// Starts a terminal for one tab, waits until its program is ready and closes it at the end of the
// scope. Passing another program gives a terminal that does not draw a full screen.
struct FakeClaude {
  rez::testing::TempDir dir;
  std::string id;
  fs::path log;
  FakeClaude(const std::string& tab, const std::string& project, std::map<std::string, std::string> env = {},
             const std::string& program = "claude") {
    rez::testing::write_file(dir / "bin/claude", kFakeClaude_tab_ui_routes);
    fs::permissions(dir / "bin/claude", fs::perms::owner_all);
    log = dir / "typed.log";
    // Created empty beforehand, so reading the log works even for a program that does not write to
    // it.
    rez::testing::write_file(log, "");
    rez::pty::SpawnSpec spec;
    spec.program = program;
    // A shell that just sleeps stays on the normal screen, which is the case the open action must
    // refuse.
    if (program != "claude") spec.args = {"-c", "sleep 30"};
    spec.tab_id = tab;
    spec.project_id = project;
    // The expected drag columns and the "150 columns wide" message depend on this size.
    spec.cols = 150;
    spec.rows = 24;
    spec.env = std::move(env);
    // The script's directory comes first, so "claude" resolves to it, while the old PATH still
    // provides bash, stty and cat. Set after the caller's env is moved in, so these entries win
    // over it.
    spec.env["PATH"] = (dir / "bin").string() + ":" + std::getenv("PATH");
    spec.env["FAKE_CLAUDE_LOG"] = log.string();
    id = "tab-ui-" + tab;
    auto started = rez::pty::spawn_terminal(id, spec, false);
    EXPECT_TRUE(started) << started.error();
    // Ready once the prompt is drawn (or, for a plain program, once it runs).
    for (int i = 0; i < 250; ++i) {
      // Polled up to 250 times with 20 ms pauses, about 5 s. Running out of time is not reported
      // here; the test's own checks would then fail.
      auto drawn = rez::pty::with_grid(id, [](rez::grid::TerminalGrid& g) {
        for (const auto& r : g.core().screen_rows())
          if (r.text.starts_with("\u276F")) return true;
        return false;
      });
      if (program != "claude" || (drawn && *drawn)) break;
      std::this_thread::sleep_for(20ms);
    }
    // There is no prompt to wait for with a plain program, so it gets a fixed 200 ms to start.
    if (program != "claude") std::this_thread::sleep_for(200ms);
  }
  // The destructor body runs before the members are destroyed, so the terminal is closed while the
  // directory with its script and log still exists.
  ~FakeClaude() { rez::pty::close_terminal(id); }
  // What the program received, once `want` bytes came (or 2 s passed).
  std::string typed(std::size_t want = 1) const {
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = rez::testing::read_file(log);
      // Returns the whole log and not just the first bytes asked for, so extra input that has
      // arrived shows up in the comparison. On a timeout the caller gets whatever came.
      if (got.size() >= want) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }
};

}  // namespace

// Follows one tab from unknown to listed: defaults, refused writes, accepted writes, the published
// change, and last the poll on a second tab. The rev numbers depend on this order.
TEST(TabUiRoutes, StateOfATab) {
  InProcess plane;
  EXPECT_EQ(answer_tab_ui_routes(plane.call("GET", "/api/tab-ui/t1?project=p1")),
            R"(200 {"tab":"t1","project":"p1","want":null,"wantAt":null,"shown":null,"shownAt":null,"note":null,)"
            R"("seenAt":null,"columns":null,"limit":null,"docked":null,"columnsAt":null,"pending":[],)"
            R"("pendingAt":null,"rev":0,"updatedAt":0})");
  struct Case {
    std::string method, target, body, want;
  };
  // Thirteen prompts, one more than the 12 allowed; the ids differ so that the count is what gets
  // refused.
  std::string thirteen = R"({"pending":[)";
  for (int i = 0; i < 13; ++i) thirteen += (i ? "," : "") + std::string(R"({"id":"q)") + std::to_string(i) + R"(","kind":"ask","title":"t"})";
  thirteen += "]}";
  const Case refusals[] = {
      {"GET", "/api/tab-ui/t1", "",
       R"(400 {"error":"send the project the tab belongs to (?project=...): tab ids repeat across projects"})"},
      {"GET", "/api/tab-ui", "", R"(400 {"error":"send the project (?project=...): tab ids repeat across projects"})"},
      {"GET", "/api/tab-ui?project=a.b", "",
       R"j(400 {"error":"'a.b' is not a project id (letters, digits, _ and -, at most 128)"})j"},
      {"GET", "/api/tab-ui/a.b", "", R"j(400 {"error":"'a.b' is not a tab id (letters, digits, _ and -, at most 64)"})j"},
      {"GET", "/api/tab-ui/t1?project=p1&by=window", "", R"(400 {"error":"by is 'mod' or absent, not 'window'"})"},
      {"GET", "/api/tab-ui/t1?project=p1&project=p2", "", "400 Failed to deserialize query string: duplicate field `project`"},
      {"PUT", "/api/tab-ui/t1?project=p1", R"({"note":"x"})",
       R"(400 {"error":"send want ('show' or 'hide'), shown (true or false), the pane's width (columns, limit, docked), pending (the prompts Claude waits on), or several"})"},
      {"PUT", "/api/tab-ui/t1?project=p1", R"({"want":"open"})", R"(400 {"error":"want is 'show' or 'hide', not 'open'"})"},
      {"PUT", "/api/tab-ui/t1?project=p1", thirteen, R"(400 {"error":"pending holds at most 12 prompts, not 13"})"},
      {"PUT", "/api/tab-ui/t1?project=p1", R"({"columns":0})", R"(400 {"error":"columns is between 1 and 400, not 0"})"},
      {"PUT", "/api/tab-ui/t1?project=p1", R"({"shown":true,"limit":401})",
       R"(400 {"error":"limit is between 1 and 400, not 401"})"},
  };
  for (const auto& c : refusals) EXPECT_EQ(answer_tab_ui_routes(plane.call(c.method, c.target, c.body)), c.want) << c.target << c.body;
  // Too large even for the body's parsing: the answer is 422, whereas the handler's own range
  // check answers 400, as for 0 above.
  EXPECT_EQ(plane.call("PUT", "/api/tab-ui/t1?project=p1", R"({"columns":70000})").status, 422);
  // Refused writes changed nothing, even their valid parts.
  EXPECT_EQ(*plane.call("GET", "/api/tab-ui/t1?project=p1").json().find("rev"), json::Value(0));

  auto shown = plane.call("PUT", "/api/tab-ui/t1?project=p1", R"({"want":"show"})");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(json::write(*shown.json().find("want")), R"("show")");
  // Reporting the pane as shown fulfils the wish, so want goes back to null. This is the second
  // accepted write, hence rev 2.
  auto v = plane.call("PUT", "/api/tab-ui/t1?project=p1", R"({"shown":true})").json();
  EXPECT_TRUE(v.find("want")->is_null());
  EXPECT_EQ(*v.find("rev"), json::Value(2));

  // A changed pending list lists the tab and is published as the project's "interactive" item.
  const auto head = rez::bus::head();
  v = plane.call("PUT", "/api/tab-ui/t1?project=p1", R"({"pending":[{"id":"q1","kind":"permission","title":"Run ls?"}]})")
          .json();
  EXPECT_EQ(json::write(*v.find("pending")), R"([{"id":"q1","kind":"permission","title":"Run ls?"}])");
  auto list = plane.call("GET", "/api/tab-ui?project=p1").json();
  ASSERT_EQ(list.find("tabs")->as_array().size(), 1u) << json::write(list);
  const auto& row = list.find("tabs")->as_array()[0];
  // Collects the names in the order they were written, so the comparison fixes the order of the
  // fields as well as the set.
  std::vector<std::string> keys;
  for (const auto& m : row.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"tab", "pending", "pendingAt", "shown", "seenAt"}));
  EXPECT_EQ(row.find("tab")->as_string(), "t1");
  auto since = rez::bus::events_since(head, 100);
  // The result is a variant; the list of notices must be the alternative held before std::get may
  // be used.
  ASSERT_TRUE(std::holds_alternative<std::vector<rez::bus::ChangeNotice>>(since));
  auto notices = std::get<std::vector<rez::bus::ChangeNotice>>(since);
  // Counts notices of this one entity and ignores others on the shared bus, so unrelated changes
  // do not break the test.
  int interactive = 0;
  for (const auto& n : notices)
    if (n.entity == "interactive") {
      ++interactive;
      EXPECT_EQ(n.project, "p1");
      EXPECT_EQ(n.id, "t1");
      EXPECT_EQ(n.fields, (std::vector<std::string>{"pending"}));
    }
  EXPECT_EQ(interactive, 1);
  // The same list again publishes nothing.
  const auto head2 = rez::bus::head();
  plane.call("PUT", "/api/tab-ui/t1?project=p1", R"({"pending":[{"id":"q1","kind":"permission","title":"Run ls?"}]})");
  const auto again = rez::bus::events_since(head2, 100);
  ASSERT_TRUE(std::holds_alternative<std::vector<rez::bus::ChangeNotice>>(again));
  for (const auto& n : std::get<std::vector<rez::bus::ChangeNotice>>(again)) EXPECT_NE(n.entity, "interactive");

  // The add-on's poll creates a new tab with only seenAt set.
  auto polled = plane.call("GET", "/api/tab-ui/t2?project=p1&by=mod").json();
  // A poll records the time but is not a change: seenAt is set while rev and updatedAt stay 0.
  EXPECT_TRUE(polled.find("seenAt")->is_integer());
  EXPECT_EQ(*polled.find("rev"), json::Value(0));
  EXPECT_EQ(*polled.find("updatedAt"), json::Value(0));
  // The empty by makes this a plain read; seenAt is still there from the poll before it.
  EXPECT_TRUE(plane.call("GET", "/api/tab-ui/t2?project=p1&by=").json().find("seenAt")->is_integer());
}

// Climbs through the checks one at a time: each write supplies the state whose absence caused the
// previous refusal. No terminal is started, so a 404 proves that a request got past the registry
// checks.
TEST(TabUiRoutes, ActionsRefuseBeforeTouchingATerminal) {
  InProcess plane;
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/t9/open?project=p1")),
            R"(409 {"error":"Claude is not answering in this tab, so its pane cannot be opened from here (a session without the Interactive mod, or one that ended)."})");
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/t9/width?project=p1", R"({"columns":40})")),
            R"(409 {"error":"Claude is not answering in this tab, so its pane cannot be resized from here (a session without the Interactive mod, or one that ended)."})");
  // The poll makes the tab count as answering, so the next refusal is about the missing dock.
  plane.call("GET", "/api/tab-ui/t9?project=p1&by=mod");
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/t9/width?project=p1", R"({"columns":40})")),
            R"(409 {"error":"The Interactive pane is not docked beside the conversation, so it has no width to change (it docks in the fullscreen layout from 110 columns)."})");
  plane.call("PUT", "/api/tab-ui/t9?project=p1", R"({"shown":true,"docked":true})");
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/t9/width?project=p1", R"({"columns":40})")),
            R"(409 {"error":"Claude has not said how wide the pane is yet; try again in a few seconds."})");
  plane.call("PUT", "/api/tab-ui/t9?project=p1", R"({"shown":true,"docked":true,"columns":58})");
  // 22 and 401 lie just outside the range. 58 equals the reported width and succeeds without a
  // terminal; 40 is a real change and so gets as far as the terminal lookup.
  const std::pair<std::string, std::string> widths[] = {
      {R"({"columns":22})", R"(400 {"error":"columns is between 23 and 400, not 22"})"},
      {R"({"columns":401})", R"(400 {"error":"columns is between 23 and 400, not 401"})"},
      {R"({"columns":58})", R"(200 {"ok":true,"changed":false,"from":58,"to":58})"},
      {R"({"columns":40})", R"(404 {"error":"No terminal is open for this tab."})"},
  };
  for (const auto& [body, want] : widths)
    EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/t9/width?project=p1", body)), want) << body;
  // The ceiling: the reported limit raised to 23, else 400.
  plane.call("PUT", "/api/tab-ui/t9?project=p1", R"({"shown":true,"docked":true,"columns":23,"limit":10})");
  // The limit of 10 is raised to 23, so the request for 30 becomes 23, which is the current width.
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/t9/width?project=p1", R"({"columns":30})")),
            R"(200 {"ok":true,"changed":false,"from":23,"to":23})");
  plane.call("PUT", "/api/tab-ui/t9?project=p1", R"({"shown":true,"docked":true,"columns":70,"limit":70})");
  // Here the limit of 70 cuts 120 down to the current width.
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/t9/width?project=p1", R"({"columns":120})")),
            R"(200 {"ok":true,"changed":false,"from":70,"to":70})");
  // The last write still says shown, which answers the request before a terminal is looked for.
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/t9/open?project=p1")),
            R"(200 {"ok":true,"typed":false,"why":"the pane is on screen already"})");
  plane.call("PUT", "/api/tab-ui/t9?project=p1", R"({"shown":false})");
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/t9/open?project=p1")),
            R"(404 {"error":"No terminal is open for this tab."})");

  // A poll 10.5 s ago no longer counts.
  rez::clock::ManualClock clock(rez::clock::now_unix_ms());
  plane.call("GET", "/api/tab-ui/t9?project=p1&by=mod");
  clock.advance(10500);
  // The same request gave 404 just above while the poll was fresh; 409 shows that it now stops at
  // the earlier check.
  EXPECT_EQ(plane.call("POST", "/api/tab-ui/t9/open?project=p1").status, 409);
}

TEST(TabUiRoutes, OpenTypesTheCommandOnlyIntoAFreePrompt) {
  InProcess plane;
  FakeClaude free("open1", "p1");
  // Every open test needs these two calls: the poll makes the tab count as answering, and shown
  // false keeps the action from ending early.
  plane.call("GET", "/api/tab-ui/open1?project=p1&by=mod");
  plane.call("PUT", "/api/tab-ui/open1?project=p1", R"({"shown":false})");
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/open1/open?project=p1")), R"(200 {"ok":true,"typed":true})");
  // 13 bytes are the 12 characters of the command and the carriage return that submits it.
  EXPECT_EQ(free.typed(13), "/interactive\r");
  // The hold of the open: a second press right after is refused.
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/open1/open?project=p1")),
            R"(409 {"error":"The pane is being opened; try again in a moment."})");

  struct Refusal {
    std::string tab;
    std::map<std::string, std::string> env;
    std::string program, want;
  };
  // One case for each check of the screen: text in the prompt, a numbered choice that looks like a
  // question, a program on the normal screen, and a pane title that is drawn although the tab
  // reported shown as false.
  const Refusal refusals[] = {
      {"open2", {{"FAKE_CLAUDE_TYPED", "hello"}}, "claude",
       R"(409 {"error":"The pane was not opened for you: there is something typed in the prompt. Press the button again when the prompt is free, or type /interactive."})"},
      {"open3", {{"FAKE_CLAUDE_TYPED", "1. Yes"}}, "claude",
       R"(409 {"error":"The pane was not opened for you: the program is asking a question that wants a key. Press the button again when the prompt is free, or type /interactive."})"},
      {"open4", {}, "sh", R"(409 {"error":"The program is not showing its own screen, so REZ will not type into it."})"},
      {"open5", {{"FAKE_CLAUDE_PANE_TITLE", "1"}}, "claude",
       R"(200 {"ok":true,"typed":false,"why":"the pane is on screen already"})"},
  };
  for (const auto& r : refusals) {
    FakeClaude fake(r.tab, "p1", r.env, r.program);
    plane.call("GET", "/api/tab-ui/" + r.tab + "?project=p1&by=mod");
    plane.call("PUT", "/api/tab-ui/" + r.tab + "?project=p1", R"({"shown":false})");
    EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/" + r.tab + "/open?project=p1")), r.want) << r.tab;
    // Gives a wrongly sent byte time to reach the log; reading at once could miss it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rez::testing::read_file(fake.log), "") << r.tab << ": nothing is typed";
  }

  // Another writer typed a moment ago (here the terminals API): the open
  // types nothing into what it is typing.
  FakeClaude held("open6", "p1");
  plane.call("GET", "/api/tab-ui/open6?project=p1&by=mod");
  plane.call("PUT", "/api/tab-ui/open6?project=p1", R"({"shown":false})");
  // The text is not echoed, so the prompt still looks empty and the refusal must come from the
  // terminal's other writer, not from the look at the screen.
  EXPECT_EQ(plane.call("POST", "/api/terminals/" + held.id + "/send", R"({"text":"x"})").status, 200);
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/open6/open?project=p1")),
            R"(409 {"error":"Someone else is typing in this terminal right now, so the pane was not opened; try again in a moment."})");
  std::this_thread::sleep_for(300ms);
  // The other writer's byte is there with nothing of the command after it.
  EXPECT_EQ(rez::testing::read_file(held.log), "x");
}

TEST(TabUiRoutes, WidthDragsTheDivider) {
  InProcess plane;
  FakeClaude claude("drag1", "p1");
  plane.call("GET", "/api/tab-ui/drag1?project=p1&by=mod");
  // 58 is the fake's default pane width, so the reported state agrees with the divider it drew.
  plane.call("PUT", "/api/tab-ui/drag1?project=p1", R"({"shown":true,"docked":true,"columns":58})");
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/drag1/width?project=p1", R"({"columns":40})")),
            R"(200 {"ok":true,"changed":true,"from":58,"to":40,"row":13,"fromCol":92,"toCol":110})");
  // In SGR mouse reports 0 is the left button, 32 is added for movement, M ends a press or move
  // and a small m ends the release. The 18 columns are crossed in four moves of 4.5, rounded down:
  // 92, 96, 101, 105, 110.
  const std::string drag = "\x1b[<0;92;13M\x1b[<32;96;13M\x1b[<32;101;13M\x1b[<32;105;13M\x1b[<32;110;13M\x1b[<0;110;13m";
  EXPECT_EQ(claude.typed(drag.size()), drag);
  // Held until the add-on reports the new width.
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/drag1/width?project=p1", R"({"columns":50})")),
            R"(409 {"error":"The pane is still being resized; try again in a moment."})");
  plane.call("PUT", "/api/tab-ui/drag1?project=p1", R"({"shown":true,"docked":true,"columns":40})");
  // The fake did not move its divider: the route sees that it is not where the width says.
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/drag1/width?project=p1", R"({"columns":50})")),
            R"(409 {"error":"The pane cannot be resized now: the pane's divider is not where the pane's width says it is (the pane moved a moment ago: try again)."})");
  plane.call("PUT", "/api/tab-ui/drag1?project=p1", R"({"shown":true,"docked":true,"columns":150})");
  // A pane of 150 in 150 columns leaves 150 - 150 = 0 for the divider, so there is no column to
  // drag from.
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/drag1/width?project=p1", R"({"columns":50})")),
            R"(409 {"error":"The pane cannot be resized now: the pane's width (150) does not fit a terminal 150 columns wide."})");

  FakeClaude no_mouse("drag2", "p1", {{"FAKE_CLAUDE_NO_MOUSE", "1"}});
  plane.call("GET", "/api/tab-ui/drag2?project=p1&by=mod");
  plane.call("PUT", "/api/tab-ui/drag2?project=p1", R"({"shown":true,"docked":true,"columns":58})");
  // The fake still enters the alternate screen, so it is the missing mouse modes that lead to this
  // refusal.
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/drag2/width?project=p1", R"({"columns":40})")),
            R"(409 {"error":"Claude Code has not switched mouse reporting on in this terminal, so the divider cannot be dragged from here."})");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rez::testing::read_file(no_mouse.log), "");

  // While another writer holds the terminal no button goes down (nor up).
  FakeClaude held("drag3", "p1");
  plane.call("GET", "/api/tab-ui/drag3?project=p1&by=mod");
  plane.call("PUT", "/api/tab-ui/drag3?project=p1", R"({"shown":true,"docked":true,"columns":58})");
  EXPECT_EQ(plane.call("POST", "/api/terminals/" + held.id + "/send", R"({"text":"x"})").status, 200);
  EXPECT_EQ(answer_tab_ui_routes(plane.call("POST", "/api/tab-ui/drag3/width?project=p1", R"({"columns":40})")),
            R"(409 {"error":"Someone else is typing in this terminal right now, so the divider was not dragged; try again in a moment."})");
  std::this_thread::sleep_for(200ms);
  // The log holds the other writer's byte and no part of a mouse report.
  EXPECT_EQ(rez::testing::read_file(held.log), "x");
}

// 32 threads make 60 requests each over 300 possible tab names, more than the 256 the registry may
// hold, so entries can be dropped while others are read and written.
TEST(TabUiRoutes, ConcurrentWritersAndPollersOverMoreTabsThanItKeeps) {
  InProcess plane;
  // The workers only count problems; the checks are made once, after the threads are done.
  std::atomic<int> broken{0}, failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 32; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        // Different strides for thread and step make the threads meet on the same tabs in a
        // different order.
        const int tab = (w * 37 + i * 11) % 300;
        const std::string target = "/api/tab-ui/k" + std::to_string(tab) + "?project=rel";
        const bool write = (w + i) % 2 == 0;
        // Stays within 1 to 400, the range the route accepts, so a status other than 200 is a real
        // failure. For w = 7, i = 5 it is 1 + 425 % 400 = 26.
        const int n = 1 + (w * 60 + i) % 400;
        // The same number goes into columns, limit and the prompt's title, so a mix of two writes
        // shows up as a mismatch.
        const std::string body = R"({"shown":true,"columns":)" + std::to_string(n) + R"(,"limit":)" +
                                 std::to_string(n) + R"(,"pending":[{"id":"q","kind":"ask","title":"n)" +
                                 std::to_string(n) + R"("}]})";
        auto a = write ? plane.call("PUT", target, body) : plane.call("GET", target + "&by=mod");
        if (a.status != 200) {
          ++failed;
          continue;
        }
        // A view is whole: columns, limit and the prompt's title come from
        // one write (for a write, its own), or the tab has none of them.
        const auto v = a.json();
        const auto* c = v.find("columns");
        const auto* l = v.find("limit");
        const auto* p = v.find("pending");
        // Two nulls compare equal, so a tab without a report passes. A write must also find its
        // own number, since its view is made under the same lock as the change.
        if (!c || !l || !p || !(*c == *l) || (write && !(*c == json::Value(n)))) {
          ++broken;
          continue;
        }
        // Null columns mean that nothing was written to this tab, so no prompt may appear either;
        // otherwise there is exactly one, titled with the same number.
        const std::size_t prompts = c->is_null() ? 0 : 1;
        if (p->as_array().size() != prompts ||
            (prompts && p->as_array()[0].find("title")->as_string() != "n" + json::write(*c)))
          ++broken;
      }
    });
  // The threads use plane and the counters by reference, so they must be finished before these are
  // read or destroyed.
  for (auto& t : workers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_LE(rez::tab_ui::registry_size(), 256u);
}
