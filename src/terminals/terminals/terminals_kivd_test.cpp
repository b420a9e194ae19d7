// The terminals API on the real program: terminals opened over HTTP run in
// real pseudo-terminals of kivd, with the environment and credential a
// terminal's child gets.
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <dirent.h>
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

// Splits at the first "=", so "A=b=c" gives A the value "b=c". Lines without one are skipped, and
// a later line for the same name wins.
std::map<std::string, std::string> env_file_terminals(const std::filesystem::path& p) {
  std::map<std::string, std::string> out;
  for (const auto& line : rez::testing::read_lines(p))
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// The JSON text of a member, "none" when it is missing.
std::string w_terminals(const json::Value* v) { return v ? json::write(*v) : "none"; }

std::string str_terminals(const json::Value* v) { return v && v->is_string() ? v->as_string() : "<" + (v ? json::write(*v) : std::string("none")) + ">"; }

// The list gives as id what opening a terminal answers as pty. The pointer leads into the answer,
// which has to outlive it, and null also covers an answer without a list.
const json::Value* in_list(const json::Value& answer, const std::string& pty) {
  const auto* list = answer.find("terminals");
  if (!list || !list->is_array()) return nullptr;
  for (const auto& t : list->as_array())
    if (str_terminals(t.find("id")) == pty) return &t;
  return nullptr;
}

// Blanks at the end of a row are dropped and the rest must be equal, so "42   " counts as "42" but
// a row that merely contains 42 does not.
bool screen_has_line(const json::Value& screen, const std::string& want) {
  const auto* lines = screen.find("lines");
  if (!lines || !lines->is_array()) return false;
  for (const auto& l : lines->as_array()) {
    std::string t = l.is_string() ? l.as_string() : "";
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (t == want) return true;
  }
  return false;
}

}  // namespace

TEST(TerminalsOnKivd, OpenWithTheChildsEnvironmentAndRefusals) {
  // Two variables for the service: one that its terminals must not get and one that they must.
  kf::Served s({{"FOO_SECRET", "s1"}, {"GH_TOKEN", "g1"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  rez::testing::TempDir w;
  const auto env_txt = (w / "env.txt").string();
  // The environment goes to a file, where long values stay whole, and the sleep keeps the terminal
  // open for the requests that follow.
  auto opened = s.call("POST", "/api/terminals",
                       R"({"command":["sh","-c","env > )" + env_txt + R"(; sleep 30"],"keepOpen":true})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const auto j = opened.json();
  const auto* term = j.find("terminal");
  ASSERT_TRUE(term) << opened.body;
  const std::string pty = str_terminals(term->find("pty"));
  EXPECT_TRUE(rez::testing::matches(pty, "run-[0-9a-f]{12}")) << pty;
  // After "t-" comes a UUID of version 7: the third group starts with 7 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(rez::testing::matches(str_terminals(term->find("id")),
                                    "t-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << opened.body;
  // The file exists before env has finished writing, so the loop looks for one variable's name in
  // it, for at most about 5 s.
  for (int i = 0; i < 250 && rez::testing::read_file(env_txt).find("REZ_TERMINAL_LABEL") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  // Reading the map with [] gives an empty text for a missing variable and adds it, so the
  // variables that must be absent are asked for with contains.
  auto env = env_file_terminals(env_txt);
  EXPECT_EQ(env["TERM"], "xterm-256color");
  EXPECT_EQ(env["REZ_TERMINAL_ID"], pty);
  // --port 0: the children get the port the service really bound.
  EXPECT_EQ(env["REZ_API"], "http://127.0.0.1:" + std::to_string(s.port) + "/api");
  EXPECT_EQ(env["REZ_API_PORT"], std::to_string(s.port));
  EXPECT_EQ(env["GH_TOKEN"], "g1");
  // The child gets a token of its own, 64 hexadecimal digits, and not the one the test itself
  // knows.
  EXPECT_TRUE(rez::testing::matches(env["REZ_API_TOKEN"], "[0-9a-f]{64}"));
  EXPECT_NE(env["REZ_API_TOKEN"], kf::kToken);
  EXPECT_FALSE(env.contains("FOO_SECRET"));
  EXPECT_FALSE(env.contains("MACHINE_TOKEN"));
  auto screen = s.call("GET", "/api/terminals/" + pty + "/screen").json();
  const auto* lines = screen.find("lines");
  ASSERT_TRUE(lines && lines->is_array() && !lines->as_array().empty()) << json::write(screen);
  // The first row tells the user which variables were held back. FOO_SECRET must be named there,
  // while MACHINE_TOKEN may appear neither in the environment nor in this notice.
  const std::string first = str_terminals(&lines->as_array()[0]);
  EXPECT_TRUE(first.starts_with("REZ hid ")) << first;
  EXPECT_NE(first.find("FOO_SECRET"), std::string::npos) << first;
  EXPECT_EQ(first.find("MACHINE_TOKEN"), std::string::npos) << first;
  EXPECT_NE(first.find(" \u2014 Settings \u203a Terminal"), std::string::npos) << first;

  // A request with the status and the exact answer it must get. Refused query strings are answered
  // in plain text, the other refusals as JSON.
  struct Refusal {
    std::string method, target, body;
    unsigned status;
    std::string answer;
  };
  // Most targets use the terminal that is still running, so the fault lies in the query or the
  // body; zzzz is the one that fails for its name.
  const Refusal refusals[] = {
      {"POST", "/api/terminals", R"({"command":[" "]})", 400,
       R"({"error":"command is an argv: 1 to 256 strings (the program first), each at most 8192 bytes"})"},
      {"POST", "/api/terminals", R"({"command":["true"],"cwd":"/nope"})", 400,
       R"({"error":"cwd '/nope' is not a folder"})"},
      {"POST", "/api/terminals", R"({"command":["nosuch-x"]})", 400,
       R"({"error":"`nosuch-x` was not found in any folder of the PATH this terminal gets, so it cannot be started. Install it, and open the tab again."})"},
      {"GET", "/api/terminals/" + pty + "/screen?unwrap=1", "", 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"GET", "/api/terminals/" + pty + "/screen?scrollback=-1", "", 400,
       "Failed to deserialize query string: invalid digit found in string"},
      {"GET", "/api/terminals/" + pty + "?project=a&project=a", "", 400,
       "Failed to deserialize query string: duplicate field `project`"},
      {"GET", "/api/terminals/" + pty + "/search?q=x&limit=", "", 400,
       "Failed to deserialize query string: cannot parse integer from empty string"},
      {"GET", "/api/terminals/zzzz/screen", "", 404,
       R"({"error":"no terminal is 'zzzz'","code":"not_found","target":"zzzz"})"},
      {"POST", "/api/terminals/" + pty + "/send", R"({"text":""})", 400, R"({"error":"text is 1 to 65536 bytes"})"},
      {"GET", "/api/terminals/" + pty + "/search", "", 400, R"({"error":"nothing to search for"})"},
  };
  for (const auto& r : refusals) {
    auto a = s.call(r.method, r.target, r.body);
    EXPECT_EQ(a.status, r.status) << r.target << " " << r.body;
    EXPECT_EQ(a.body, r.answer) << r.target << " " << r.body;
  }
  auto plain = s.call("GET", "/api/terminals/" + pty + "/screen?unwrap=1");
  EXPECT_NE(plain.header("content-type").value_or("").find("text/plain"), std::string::npos);
  auto closed = s.call("DELETE", "/api/terminals/" + pty);
  EXPECT_EQ(closed.status, 200u) << closed.body;
}

TEST(TerminalsOnKivd, ExitSendCloseAndRestart) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  // The doubled backslash becomes a single one in JSON, and printf turns \033 into escape. The
  // sequences switch on the alternate screen (1049), application cursor keys (1) and bracketed
  // paste (2004), and the program ends without switching them off.
  auto alt = s.call("POST", "/api/terminals",
                    R"({"command":["sh","-c","printf '\\033[?1049h\\033[?1h\\033[?2004h'; exit 3"],"keepOpen":true})");
  ASSERT_EQ(alt.status, 200u) << alt.body;
  const std::string alt_pty = str_terminals(alt.json().find("terminal")->find("pty"));
  // An integer exitCode marks the end of the program, which comes some time after the call that
  // opened it.
  auto list = s.poll("/api/terminals", [&](const json::Value& l) {
    const auto* t = in_list(l, alt_pty);
    return t && t->find("exitCode") && t->find("exitCode")->is_integer();
  }, 2s);
  const auto* listed = in_list(list, alt_pty);
  ASSERT_TRUE(listed) << json::write(list);
  EXPECT_EQ(w_terminals(listed->find("exitCode")), "3");
  auto screen = s.call("GET", "/api/terminals/" + alt_pty + "/screen").json();
  // After the end the screen still counts as the alternate one, but the input modes the program
  // had set are no longer listed.
  EXPECT_EQ(w_terminals(screen.find("altScreen")), "true") << json::write(screen);
  EXPECT_EQ(w_terminals(screen.find("modes")), "[]");

  // Typing into a shell.
  auto bash = s.call("POST", "/api/terminals", R"({"command":["bash","--norc","--noprofile","-i"],"keepOpen":true})");
  ASSERT_EQ(bash.status, 200u) << bash.body;
  const std::string pty = str_terminals(bash.json().find("terminal")->find("pty"));
  // In JSON \r is a carriage return, which works as the Enter key. The shell has to calculate the
  // 42, so the echo of the typed line cannot pass for the result.
  auto sent = s.call("POST", "/api/terminals/" + pty + "/send", R"({"text":"echo $((6*7))\r"})");
  ASSERT_EQ(sent.status, 200u) << sent.body;
  EXPECT_EQ(w_terminals(sent.json().find("ok")), "true");
  // The 13 characters of the command and the carriage return.
  EXPECT_EQ(w_terminals(sent.json().find("bytes")), "14");
  auto shown = s.poll("/api/terminals/" + pty + "/screen", [](const json::Value& v) { return screen_has_line(v, "42"); });
  EXPECT_TRUE(screen_has_line(shown, "42")) << json::write(shown);

  // Closing ends the whole tree: a background job that ignores hang-ups too.
  const std::string bg = "sleep " + std::to_string(3011000 + getpid() % 1000);
  // The odd lengths serve as marks to find the processes by. With process id 4321 they are "sleep
  // 3011321" and "sleep 3012321"; the two ranges of 1000 do not overlap, so one job is not counted
  // as the other.
  const std::string fg = "sleep " + std::to_string(3012000 + getpid() % 1000);
  // The job runs in the background so that the shell reads the next line, and its output goes to
  // /dev/null.
  ASSERT_EQ(s.call("POST", "/api/terminals/" + pty + "/send", R"({"text":"nohup )" + bg + R"( >/dev/null 2>&1 &\r"})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/terminals/" + pty + "/send", R"({"text":")" + fg + R"(\r"})").status, 200u);
  // The shell takes the lines in order, so once the second sleep runs the first has been launched,
  // and one look at it is enough.
  for (int i = 0; i < 100 && rez::testing::processes_running(fg) == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(rez::testing::processes_running(bg), 1);
  auto closed = s.call("DELETE", "/api/terminals/" + pty);
  ASSERT_EQ(closed.status, 200u) << closed.body;
  EXPECT_EQ(str_terminals(closed.json().find("closed")->find("pty")), pty);
  // The terminal must be off the list as soon as the call has answered, while its processes get up
  // to about 5 s to end.
  EXPECT_FALSE(in_list(s.call("GET", "/api/terminals").json(), pty));
  for (int i = 0; i < 100 && rez::testing::processes_running(bg) + rez::testing::processes_running(fg) > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rez::testing::processes_running(bg), 0);
  EXPECT_EQ(rez::testing::processes_running(fg), 0);

  // A restart keeps the stable id and counts a generation.
  auto restarted = s.call("POST", "/api/terminals/" + alt_pty + "/restart", "");
  // The program of this terminal ended long ago, so the restart also shows that an ended terminal
  // can be started again.
  ASSERT_EQ(restarted.status, 200u) << restarted.body;
  const auto restarted_json = restarted.json();
  const auto* again = restarted_json.find("terminal");
  ASSERT_TRUE(again) << restarted.body;
  // The id is that of the first opening, and the generation is 1 after one restart.
  EXPECT_EQ(str_terminals(again->find("id")), str_terminals(alt.json().find("terminal")->find("id")));
  EXPECT_EQ(w_terminals(again->find("generation")), "1");

  // Without keepOpen the terminal goes 3 s after its program ended.
  auto brief = s.call("POST", "/api/terminals", R"({"command":["true"]})");
  ASSERT_EQ(brief.status, 200u);
  const std::string brief_pty = str_terminals(brief.json().find("terminal")->find("pty"));
  // The limit of 6 s leaves room beyond the 3 s. Asking for the terminals member first keeps an
  // answer without a list from passing as a terminal that has gone.
  auto gone = s.poll("/api/terminals", [&](const json::Value& l) { return l.find("terminals") && !in_list(l, brief_pty); }, 6s);
  EXPECT_FALSE(in_list(gone, brief_pty));
}

namespace {

// Keeps the order of the page. Without an events list the result is empty, which the polls below
// take as not there yet.
std::vector<std::string> types_of(const json::Value& page) {
  std::vector<std::string> out;
  const auto* events = page.find("events");
  if (!events || !events->is_array()) return out;
  for (const auto& e : events->as_array()) out.push_back(str_terminals(e.find("type")));
  return out;
}

// The pointer leads into the page, so it must not be used once the page is replaced; null means
// there is no event of that type.
const json::Value* first_of(const json::Value& page, const std::string& type) {
  const auto* events = page.find("events");
  if (!events || !events->is_array()) return nullptr;
  for (const auto& e : events->as_array())
    if (str_terminals(e.find("type")) == type) return &e;
  return nullptr;
}

// The event's own keys, after seq, ts, terminal and type.
std::string own_keys(const json::Value* e) {
  // The dropped keys are checked apart or change from run to run. What remains keeps its order and
  // can be compared as one text.
  if (!e) return "none";
  json::Object o;
  for (const auto& [k, v] : e->as_object())
    if (k != "seq" && k != "ts" && k != "terminal" && k != "type") o.push_back(k, v);
  return json::write(json::Value(std::move(o)));
}

}  // namespace

TEST(TerminalsOnKivd, EventStream) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto opened = s.call("POST", "/api/terminals", R"({"command":["sh","-c","exit 3"],"keepOpen":true})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string pty = str_terminals(opened.json().find("terminal")->find("pty"));
  // A cursor of 0 asks from the start of the stream and the filter leaves this terminal's events,
  // so none is missed even if the program ended before the first poll.
  auto page = s.poll("/api/terminals/events?since=0&terminal=" + pty,
                   [](const json::Value& p) { return types_of(p).size() >= 2; });
  EXPECT_TRUE(rez::testing::matches(str_terminals(page.find("epoch")), "[0-9a-f]{16}")) << json::write(page);
  EXPECT_EQ(types_of(page), (std::vector<std::string>{"created", "exited"})) << json::write(page);
  // A normal end has a code and a null signal.
  EXPECT_EQ(own_keys(first_of(page, "exited")),
            R"({"code":3,"signal":null,"cause":"exit","reason":"its program exited with code 3"})");
  // The event is looked up again before its member is taken, so a page without it gives null and
  // stops at the check below.
  const auto* ref = first_of(page, "created") ? first_of(page, "created")->find("terminal") : nullptr;
  ASSERT_TRUE(ref);
  EXPECT_EQ(str_terminals(ref->find("pty")), pty);
  EXPECT_EQ(str_terminals(ref->find("kind")), "run");

  // What an agent reports in its output: a status, then the prompt clears it.
  // (A shell script stands in for the agent program.)
  auto agent = s.call("POST", "/api/terminals",
                      R"({"command":["sh","-c","printf '\\033]7501;state=working:id=build:progress=40\\007'; sleep 0.3; printf '\\033]133;A\\007'; sleep 30"],"keepOpen":true})");
  // The script reports the status build with a progress of 40 and, 0.3 s later, prints the mark of
  // a shell prompt (OSC 133;A).
  ASSERT_EQ(agent.status, 200u) << agent.body;
  const std::string agent_pty = str_terminals(agent.json().find("terminal")->find("pty"));
  // The filter by type leaves out created, so the two events counted are the two compared.
  page = s.poll("/api/terminals/events?since=0&events=status,status_removed&terminal=" + agent_pty,
              [](const json::Value& p) { return types_of(p).size() >= 2; });
  EXPECT_EQ(types_of(page), (std::vector<std::string>{"status", "status_removed"})) << json::write(page);
  // Fields the report did not set are written as null, and the progress arrives as a number.
  EXPECT_EQ(own_keys(first_of(page, "status")),
            R"({"id":"build","state":"working","kind":null,"progress":40,"app":null,"title":null,"msg":null})");
  EXPECT_EQ(own_keys(first_of(page, "status_removed")), R"({"id":"build","reason":"prompt"})");

  // Closing a running terminal: exited as REZ's doing, then one closed.
  ASSERT_EQ(s.call("DELETE", "/api/terminals/" + agent_pty).status, 200u);
  // The type filter hides the status events of the same terminal, which a read from 0 would bring
  // back.
  page = s.poll("/api/terminals/events?since=0&events=exited,closed&terminal=" + agent_pty,
              [](const json::Value& p) { return types_of(p).size() >= 2; });
  EXPECT_EQ(types_of(page), (std::vector<std::string>{"exited", "closed"})) << json::write(page);
  const auto* ex = first_of(page, "exited");
  ASSERT_TRUE(ex);
  // The first terminal's program ended by itself and had the cause exit.
  EXPECT_EQ(str_terminals(ex->find("cause")), "killed");
  EXPECT_EQ(str_terminals(ex->find("reason")), "REZ ended it (its tab was closed, or it was started again)");

  // A long poll answers when an event comes, and a cursor of another run is a gap.
  const auto now = s.call("GET", "/api/terminals/events").json();
  // The cursor is taken before the poll starts, so events from earlier steps cannot answer it.
  const std::string next = w_terminals(now.find("next"));
  std::optional<kf::Answer> held;
  // The request may be held for 20 s, so it runs on a thread of its own while this one causes the
  // event. The answer is read after the join, when the thread no longer writes it.
  std::thread waiter([&] { held = s.call("GET", "/api/terminals/events?wait=20&since=" + next); });
  // Gives the request time to reach the service, so that it is already waiting when the terminal
  // is opened.
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(s.call("POST", "/api/terminals", R"({"command":["true"]})").status, 200u);
  waiter.join();
  // Far below the 20 s, so the event ended the poll and not its time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(held);
  EXPECT_EQ(types_of(held->json()).at(0), "created") << held->body;
  auto gap = s.call("GET", "/api/terminals/events?wait=5&since=1&epoch=0000000000000000").json();
  EXPECT_EQ(w_terminals(gap.find("gap")), "true");
  // An unknown event type is refused instead of giving an empty page, and so is a negative cursor
  // below.
  auto bad = s.call("GET", "/api/terminals/events?events=foo");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(s.call("GET", "/api/terminals/events?since=-1").body,
            "Failed to deserialize query string: invalid digit found in string");
}
