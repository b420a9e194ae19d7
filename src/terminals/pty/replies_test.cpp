// The service answering a program's own terminal queries, and what a
// subscriber gets first when it attaches: a repaint of the screen, or the
// raw backlog without one.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "term/grid/grid.hpp"
#include "terminals/pty/pty.hpp"

namespace pty = rez::pty;
using namespace std::chrono_literals;

namespace {

pty::SpawnSpec sh_replies(const std::string& script) {
  pty::SpawnSpec s;
  s.program = "sh";
  s.args = {"-c", script};
  return s;
}

std::string screen_replies(const std::string& id) {
  return pty::with_grid(id, [](rez::grid::TerminalGrid& g) {
           std::string out;
           for (const auto& r : g.core().screen_rows()) out += r.text + "\n";
           return out;
         })
      .value_or("");
}

bool screen_within(const std::string& id, const std::string& want, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (screen_replies(id).find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Asks for the cursor position once `go` exists, and shows the answer's
// bytes as od prints them.
constexpr const char* kAsk =
    "stty raw -echo; while [ ! -e \"$GO\" ]; do sleep 0.05; done; rm \"$GO\"; printf '\\033[6n'; "
    "dd bs=1 count=6 2>/dev/null | od -An -c; echo answered; sleep 30";

}  // namespace

TEST(PtyReplies, TheServiceAnswersWhileNobodyIsAttached) {
  const std::string go = "/tmp/pty-replies-go-" + std::to_string(::getpid());
  auto spec = sh_replies(kAsk);
  spec.env["GO"] = go;
  auto t = pty::spawn_terminal("run-replies00001", spec, false);
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(pty::answer_queries("run-nosuch000001"));
  ASSERT_TRUE(pty::answer_queries(t->id));
  std::FILE* f = std::fopen(go.c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  EXPECT_TRUE(screen_within(t->id, "answered")) << screen_replies(t->id);
  EXPECT_NE(screen_replies(t->id).find("033   ["), std::string::npos) << screen_replies(t->id);
  EXPECT_NE(screen_replies(t->id).find("R"), std::string::npos) << screen_replies(t->id);
  pty::close_terminal(t->id);

  // With a subscriber attached the service leaves the answer to it.
  auto again = pty::spawn_terminal("run-replies00002", spec, false);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(pty::answer_queries(again->id));
  auto sub = pty::attach_output(again->id, [](std::string_view) {});
  ASSERT_TRUE(sub);
  f = std::fopen(go.c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(screen_within(again->id, "answered", 800ms)) << screen_replies(again->id);
  pty::detach_output(again->id, *sub);
  pty::close_terminal(again->id);
  std::remove(go.c_str());
}

TEST(PtyReplies, AttachStartsWithARepaintOrTheBacklog) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> chunks;
  };
  for (const bool with_screen : {true, false}) {
    if (!with_screen) rez::env::set_process("REZ_TERM_GRID", "off");
    auto t = pty::spawn_terminal(with_screen ? "run-attach000001" : "run-attach000002",
                                 sh_replies("printf 'first line\\r\\n'; read x; echo after-$x; sleep 30"), false);
    rez::env::unset_process("REZ_TERM_GRID");
    ASSERT_TRUE(t) << t.error();
    std::this_thread::sleep_for(300ms);
    auto seen = std::make_shared<Seen>();
    auto sub = pty::attach_output(t->id, [seen](std::string_view b) {
      std::lock_guard lk(seen->mu);
      seen->chunks.emplace_back(b);
    });
    ASSERT_TRUE(sub);
    {
      std::lock_guard lk(seen->mu);
      ASSERT_FALSE(seen->chunks.empty()) << with_screen;
      EXPECT_NE(seen->chunks.front().find("first line"), std::string::npos) << seen->chunks.front();
      if (!with_screen) {
        EXPECT_TRUE(seen->chunks.front().starts_with("\x1b[?2026l\x1b[?1000l")) << "the replay starts with the mode reset";
        EXPECT_TRUE(seen->chunks.back().ends_with("\x1b[?2026l"));
      }
    }
    ASSERT_TRUE(pty::write_input(t->id, "x\r"));
    std::string all;
    for (int i = 0; i < 250 && all.find("after-x") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      std::lock_guard lk(seen->mu);
      all.clear();
      for (const auto& c : seen->chunks) all += c;
    }
    EXPECT_NE(all.find("after-x"), std::string::npos) << "later output follows the repaint";
    pty::detach_output(t->id, *sub);
    pty::close_terminal(t->id);
  }
}
