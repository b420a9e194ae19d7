// The keys and label routes, and the busy rule of typing, through the real
// control plane in this process, on real terminals.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "app/control_plane/in_process.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminal_control/input.hpp"

namespace cp = rez::control_plane;
namespace json = rez::json;
namespace pty = rez::pty;
using namespace std::chrono_literals;

namespace {

std::string str_routes_actions(const json::Value* v) { return v && v->is_string() ? v->as_string() : "<" + (v ? json::write(*v) : std::string("none")) + ">"; }

std::string open_routes_actions(const cp::InProcess& plane, const std::string& script) {
  json::Object body;
  body.push_back("command", json::Value(json::Array{json::Value("sh"), json::Value("-c"), json::Value(script)}));
  body.push_back("keepOpen", true);
  auto a = plane.call("POST", "/api/terminals", json::write(json::Value(std::move(body))));
  EXPECT_EQ(a.status, 200) << a.body;
  return str_routes_actions(a.json().find("terminal") ? a.json().find("terminal")->find("pty") : nullptr);
}

// The screen's text once it holds `want`, at most 5 s.
std::string screen_with(const cp::InProcess& plane, const std::string& pty_id, const std::string& want) {
  std::string text;
  for (int i = 0; i < 250; ++i) {
    text = json::write(plane.call("GET", "/api/terminals/" + pty_id + "/screen").json());
    if (text.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  return text;
}

}  // namespace

TEST(TerminalKeysRoute, PressesKeysAsTheTerminalsCursorModeWants) {
  cp::InProcess plane;
  // od shows each byte it reads; the first line turns application cursor mode on.
  const auto id = open_routes_actions(plane, "printf '\\033[?1h'; stty -echo; echo ready; od -An -c");
  ASSERT_NE(screen_with(plane, id, "ready").find("ready"), std::string::npos);
  struct Refusal {
    std::string target, body;
    int status;
    std::string answer;
  } refusals[] = {
      {id, R"({"keys":[]})", 400, R"({"error":"keys needs 1 to 64 key names"})"},
      {id, R"({"keys":[1,2]})", 400, R"({"error":"keys needs 1 to 64 key names"})"},
      {"nosuch", R"({"keys":["Enter"]})", 400,
       "{\"error\":\"'Enter' is not a logical key. Use names like enter, esc, tab, up, ctrl+c, shift+tab \u2014 text "
       "belongs in a prompt, not in keys.\"}"},
      {id, R"({"keys":["enter","f13"]})", 400, R"j({"error":"'f13' is not a function key (f1 to f12)"})j"},
      {"nosuch", R"({"keys":["enter"]})", 404, R"({"error":"no terminal is 'nosuch'","code":"not_found","target":"nosuch"})"},
  };
  for (const auto& r : refusals) {
    auto got = plane.call("POST", "/api/terminals/" + r.target + "/keys", r.body);
    EXPECT_EQ(got.status, r.status) << r.body;
    EXPECT_EQ(got.body, r.answer) << r.body;
  }
  std::string many = "[";
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"a\"";
  EXPECT_EQ(plane.call("POST", "/api/terminals/" + id + "/keys", R"({"keys":)" + many + "]}").status, 400);

  auto a = plane.call("POST", "/api/terminals/" + id + "/keys", R"({"keys":["x","shift+y",3,"up","enter","ctrl+d"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::write(*a.json().find("keys")), R"(["x","shift+y","up","enter","ctrl+d"])");
  const auto text = screen_with(plane, id, "033   O   A");
  EXPECT_NE(text.find("x   Y 033   O   A  \\\\n"), std::string::npos) << text;


  // Once the program has ended, keys are refused and a label still goes.
  for (int i = 0; i < 250 && plane.call("GET", "/api/terminals/" + id).body.find("\"exitCode\":0") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  auto exited = plane.call("POST", "/api/terminals/" + id + "/keys", R"({"keys":["enter"]})");
  EXPECT_EQ(exited.status, 409) << exited.body;
  EXPECT_NE(exited.body.find("\"code\":\"exited\""), std::string::npos) << exited.body;
  auto renamed = plane.call("POST", "/api/terminals/" + id + "/label", R"({"label":"  od done  "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(str_routes_actions(renamed.json().find("terminal")->find("label")), "od done");
  EXPECT_EQ(plane.call("GET", "/api/terminals/od%20done").status, 200) << "the new label names the terminal";
  for (const auto& [body, answer] : std::vector<std::pair<std::string, std::string>>{
           {R"({"label":"   "})", R"({"error":"label needs {label}"})"},
           {R"({"label":7})", R"({"error":"label needs {label}"})"},
           {R"({"label":"a\u0007b"})", R"({"error":"a label is 1 to 64 characters with no control or invisible characters"})"}}) {
    auto got = plane.call("POST", "/api/terminals/" + id + "/label", body);
    EXPECT_EQ(got.status, 400) << body;
    EXPECT_EQ(got.body, answer) << body;
  }
  pty::close_terminal(id);
}

TEST(TerminalKeysRoute, AnotherWriterHoldsTheTerminal) {
  cp::InProcess plane;
  const auto id = open_routes_actions(plane, "cat");
  ASSERT_EQ(rez::terminal_input::write_as(id, "remote", "typed by the person\r").wrote, rez::terminal_input::Wrote::Written);
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"send", R"({"text":"x"})"}, {"keys", R"({"keys":["enter"]})"}}) {
    auto a = plane.call("POST", "/api/terminals/" + id + "/" + route, body);
    EXPECT_EQ(a.status, 409) << route;
    EXPECT_EQ(a.body, R"({"error":"someone else is typing in this terminal right now; try again in a moment","code":"busy"})");
  }
  rez::terminal_input::release_writer(id, "remote");
  EXPECT_EQ(plane.call("POST", "/api/terminals/" + id + "/send", R"({"text":"mine\r"})").status, 200);
  pty::close_terminal(id);
}
