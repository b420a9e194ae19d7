// The delivery of a card's answer to the terminal that showed it, through
// the control plane in this process, on real pseudo-terminals: the fake
// agent (first on PATH as claude, logging every byte it reads) and a bare
// shell. The waits run on a manual monotonic clock.
#include "planning/interactive_cards/delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "terminals/hook_channel/registry.hpp"
#include "app/control_plane/in_process.hpp"
#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "planning/questions/list.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminal_control/input.hpp"

namespace rez::interactive_cards {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;
const std::string C = "/api/projects/p1/interactive/cards";
const Headers kWindow = {{"x-rez-client", "ui"}};

// What the fake agent read, decoded from its "<ms> <hex>" lines.
std::string bytes_read(const fs::path& home) {
  std::ifstream in(home / "fake-claude.bytes");
  std::string out, ms, hex;
  while (in >> ms >> hex)
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct Terminals {
  testing::TempDir home;
  clock::ManualMonotonic mono;
  control_plane::InProcess plane;
  Terminals() {
    fs::create_symlink(testing::source_dir() / "src/seats/seats/testdata/fake-agent", home / "claude");
    EXPECT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
    pty::SpawnSpec agent;
    agent.program = "claude";
    agent.tab_id = "t1";
    agent.project_id = "p1";
    agent.env["HOME"] = home.path().string();
    agent.env["REZ_AGENT"] = "claude";
    agent.env["PATH"] = home.path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    EXPECT_TRUE(pty::spawn_terminal("run-cagent000001", agent, false));
    // An agent that shows a card is at work already: its input box is drawn.
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
      if (auto screen = pty::read_lines("run-cagent000001", 0, true))
        for (const auto& l : screen->lines) ready = ready || l.find("? for shortcuts") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ready);
    pty::SpawnSpec shell;
    shell.program = "sh";  // at its prompt, with nothing running under it
    shell.tab_id = "t2";
    shell.project_id = "p1";
    EXPECT_TRUE(pty::spawn_terminal("run-cshell000001", shell, false));
  }
  ~Terminals() {
    pty::close_terminal("run-cagent000001");
    pty::close_terminal("run-cshell000001");
  }
  // A confirm card shown by the asker the headers name; its id.
  std::string show(const std::string& prompt, const Headers& asker) {
    auto a = plane.call_with("POST", C, R"({"kind":"confirm","props":{"prompt":")" + prompt + R"("}})", asker);
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json().find("card")->find("id")->as_string();
  }
  // Answered at the window; back once the delivery's first wait is set.
  void answer(const std::string& id) {
    const std::size_t before = mono.waiting();
    auto a = plane.call_with("POST", C + "/" + id + "/respond", R"({"response":{"confirmed":false}})", kWindow);
    EXPECT_EQ(a.status, 200u) << a.body;
    until_waiting(before + 1);
  }
  // Real time for the pool's steps, the monotonic clock for the pauses.
  void until_waiting(std::size_t n) {
    for (int i = 0; i < 10000 && mono.waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  json::Value delivery(const std::string& id, std::string_view not_state) {
    json::Value d;
    for (int i = 0; i < 500; ++i) {
      auto a = plane.call("GET", C + "/" + id);
      const json::Value card = a.json();
      if (const json::Value* c = card.find("card"); c && c->find("delivery")) d = *c->find("delivery");
      if (const json::Value* s = d.find("state"); s && s->is_string() && s->as_string() != not_state) return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return d;
  }
  // The Inbox question's delivery once it is `want`: the copy follows the
  // card's own write, so it is waited for (real time, bounded).
  std::string question_delivery(const std::string& card, const std::string& want) {
    std::string seen;
    for (int i = 0; i < 500; ++i) {
      seen.clear();
      auto all = questions::list_raw(plane.root(), "p1");
      if (all)
        for (const auto& q : *all)
          if (q.source == "card:" + card && q.delivery) seen = q.delivery->state + " / " + q.delivery->detail.value_or("");
      if (seen == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
  }
};

TEST(CardDelivery, TheAnswerGoesToTheTerminalThatShowedIt) {
  Terminals t;
  struct Case {
    Headers asker;
    const char* state;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {{{"x-rez-client", "cli"}, {"x-rez-tab", "t1"}}, "typed", "typed into the terminal; press Enter to send it"},
      {{{"x-rez-client", "cli"}, {"x-rez-tab", "t2"}}, "skipped", "the terminal is a bare shell — no agent to tell"},
      {{{"x-rez-client", "cli"}, {"x-rez-tab", "t3"}}, "no-pane", "the terminal that asked is closed"},
      {{{"x-rez-client", "cli"}, {"x-rez-agent", "a9"}}, "no-pane", "the asking agent is no longer running"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = t.show("Ship " + std::to_string(i) + "?", cases[i].asker);
    t.answer(id);
    // Nothing happens before the first wait is over.
    EXPECT_EQ(json::write(*t.delivery(id, "").find("state")), "\"pending\"") << i;
    t.mono.advance(6000);
    const json::Value d = t.delivery(id, "pending");
    EXPECT_EQ(json::write(d.find("state") ? *d.find("state") : json::Value()), std::string("\"") + cases[i].state + "\"")
        << i << ": " << json::write(d);
    EXPECT_EQ(json::write(d.find("detail") ? *d.find("detail") : json::Value()),
              json::write(json::Value(cases[i].detail)))
        << i;
    // The Inbox question copies the card's delivery.
    const std::string want = std::string(cases[i].state) + " / " + cases[i].detail;
    EXPECT_EQ(t.question_delivery(id, want), want) << i;
  }
  // The agent read the notice once, not submitted; nothing else was typed.
  std::string read;
  for (int i = 0; i < 200 && read.find("rez_interactive_list)") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    read = bytes_read(t.home.path());
  }
  EXPECT_EQ(read, "[REZ] Answer to card ic_001 \"Ship 0?\": No (full record: rez_interactive_list)");
}

TEST(CardDelivery, SomeoneTypingHoldsItUntilTheGiveUp) {
  Terminals t;
  const std::string first = t.show("Merge?", {{"x-rez-client", "cli"}, {"x-rez-tab", "t1"}});
  const std::string second = t.show("Tag?", {{"x-rez-client", "cli"}, {"x-rez-tab", "t1"}});
  // The person types in that terminal just before each attempt, as the
  // writer of the terminals API.
  auto person_types = [&](std::int64_t before_attempt) {
    t.mono.advance(before_attempt - 1);
    auto typed = terminal_control::write_guarded("run-cagent000001", "api", "l");
    EXPECT_TRUE(typed && *typed);
    t.mono.advance(1);
  };
  const std::size_t idle = t.mono.waiting();
  t.answer(first);
  person_types(6000);
  json::Value d = t.delivery(first, "pending");
  ASSERT_EQ(json::write(d.find("state") ? *d.find("state") : json::Value()), "\"queued\"") << json::write(d);
  EXPECT_EQ(d.find("detail")->as_string(), "you are typing in that terminal");
  EXPECT_EQ(t.question_delivery(first, "queued / you are typing in that terminal"), "queued / you are typing in that terminal");
  // Every 3 s it looks again; after 600 s of typing it gives up.
  for (int attempt = 1; attempt <= 200; ++attempt) {
    t.until_waiting(idle + 1);
    person_types(3000);
  }
  d = t.delivery(first, "queued");
  EXPECT_EQ(json::write(d.find("state") ? *d.find("state") : json::Value()), "\"no-pane\"") << json::write(d);
  EXPECT_EQ(json::write(d.find("detail") ? *d.find("detail") : json::Value()),
            json::write(json::Value("you kept typing in that terminal — the answer is on the card")));
  EXPECT_EQ(t.question_delivery(first, "no-pane / you kept typing in that terminal — the answer is on the card"),
            "no-pane / you kept typing in that terminal — the answer is on the card");

  // Once the person stops, a queued answer is typed after 30 quiet seconds.
  t.answer(second);
  person_types(6000);
  ASSERT_EQ(t.delivery(second, "pending").find("state")->as_string(), "queued");
  t.until_waiting(idle + 1);
  t.mono.advance(3000);
  t.until_waiting(idle + 1);
  EXPECT_EQ(t.delivery(second, "").find("state")->as_string(), "queued");
  EXPECT_EQ(bytes_read(t.home.path()).find("[REZ]"), std::string::npos);
  t.mono.advance(27000);
  d = t.delivery(second, "queued");
  EXPECT_EQ(json::write(d.find("state") ? *d.find("state") : json::Value()), "\"typed\"") << json::write(d);
  std::string read;
  for (int i = 0; i < 200 && read.find("rez_interactive_list)") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    read = bytes_read(t.home.path());
  }
  // The person's 202 keystrokes, then the notice, not submitted.
  EXPECT_EQ(read, std::string(202, 'l') + "[REZ] Answer to card " + second + " \"Tag?\": No (full record: rez_interactive_list)");
}

// What the agent's hooks last said of the asking tab decides: at its prompt
// the notice is typed and submitted with Enter; at work it waits, and gives
// up after 600 s with the answer left on the card.
TEST(CardDelivery, TheAgentsReportedStateDecidesEnterAndWaits) {
  Terminals t;
  auto info = pty::terminal_info("run-cagent000001");
  ASSERT_TRUE(info);
  auto report = [&](hooks::AgentStatus status) {
    hooks::clear_tables();
    const std::int64_t now = clock::now_unix_ms();
    hooks::update_entry({hooks::normal_folder(info->cwd), "0b7e4c8a-2f1d-4c3b-9a6e-5d4f3c2b1a09"}, now,
                        [&](const std::optional<hooks::StatusEntry>&) {
                          hooks::StatusEntry e = hooks::new_status_entry(hooks::normal_folder(info->cwd),
                                                                         "0b7e4c8a-2f1d-4c3b-9a6e-5d4f3c2b1a09", now);
                          e.status = status;
                          e.title = "claude";
                          e.tab_id = "t1";
                          return std::optional<hooks::StatusEntry>(e);
                        });
  };
  const std::size_t idle = t.mono.waiting();
  const Headers asker = {{"x-rez-client", "cli"}, {"x-rez-tab", "t1"}};

  report(hooks::AgentStatus::Idle);
  const std::string at_prompt = t.show("Deploy?", asker);
  t.answer(at_prompt);
  t.mono.advance(6000);
  t.until_waiting(idle + 1);  // the moment between the line and its Enter
  t.mono.advance(150);
  json::Value d = t.delivery(at_prompt, "pending");
  EXPECT_EQ(json::write(d.find("state") ? *d.find("state") : json::Value()), "\"submitted\"") << json::write(d);
  EXPECT_EQ(t.question_delivery(at_prompt, "submitted / typed into the terminal and submitted"),
            "submitted / typed into the terminal and submitted");

  report(hooks::AgentStatus::Working);
  const std::string working = t.show("Rollback?", asker);
  t.answer(working);
  t.mono.advance(6000);
  d = t.delivery(working, "pending");
  ASSERT_EQ(json::write(d.find("detail") ? *d.find("detail") : json::Value()), "\"the agent is busy\"")
      << json::write(d);
  EXPECT_EQ(d.find("state")->as_string(), "queued");
  t.until_waiting(idle + 1);
  t.mono.advance(600000);
  d = t.delivery(working, "queued");
  EXPECT_EQ(json::write(d.find("detail") ? *d.find("detail") : json::Value()),
            json::write(json::Value("the agent never became idle — the answer is on the card")))
      << json::write(d);
  EXPECT_EQ(d.find("state")->as_string(), "no-pane");
  hooks::clear_tables();

  std::string read;
  for (int i = 0; i < 200 && read.find('\r') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    read = bytes_read(t.home.path());
  }
  EXPECT_EQ(read, "[REZ] Answer to card " + at_prompt + " \"Deploy?\": No (full record: rez_interactive_list)\r");
}

}  // namespace
}  // namespace rez::interactive_cards
