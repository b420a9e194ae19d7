// The service answering a program's own terminal queries, and what a
// subscriber gets first when it attaches: a repaint of the screen, or the
// raw backlog without one.
#include <charconv>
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

// Without a screen, a backlog grown past its bound keeps the newest output
// from a clean start: the replay is the program's own tail, byte for byte,
// beginning right after a line's end, within the bound, and it stays so as
// more output trims it again (the input that lets the program go on is not
// echoed, so the output is the program's alone).
TEST(PtyReplies, ATrimmedBacklogReplaysACleanTail) {
  constexpr std::size_t kBound = 4u << 20;
  rez::env::set_process("REZ_TERM_GRID", "off");
  auto t = pty::spawn_terminal("run-trimmed00001", sh_replies("stty -echo; seq 1 700000; read x; seq 700001 760000; sleep 30"), false);
  rez::env::unset_process("REZ_TERM_GRID");
  ASSERT_TRUE(t) << t.error();
  std::string written;
  for (int i = 1; i <= 760000; ++i) written += std::to_string(i) + "\r\n";
  const std::size_t first_part = written.find("700001\r\n");
  // The replay once the bytes written so far are in: it ends with the last
  // line and the replay's closing mark. Output still arriving while the
  // attach is open follows the replay and is no answer yet (a slow run can
  // see the last line there before the backlog has it).
  const auto replay_after = [&](std::string_view last_line) {
    std::string got;
    for (int attempt = 0; attempt < 500; ++attempt) {
      struct Seen {
        std::mutex mu;
        std::string bytes;
      };
      auto seen = std::make_shared<Seen>();
      auto sub = pty::attach_output(t->id, [seen](std::string_view b) {
        std::lock_guard lk(seen->mu);
        seen->bytes.append(b);
      });
      if (!sub) break;
      pty::detach_output(t->id, *sub);
      {
        std::lock_guard lk(seen->mu);
        got = seen->bytes;
      }
      if (got.ends_with(std::string(last_line) + "\x1b[?2026l")) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  };
  const std::string head = "\x1b[?2026l\x1b[?1000l";
  for (const std::size_t upto : {first_part, written.size()}) {
    SCOPED_TRACE(upto);
    const std::string whole = written.substr(0, upto);
    std::string got = replay_after(whole.substr(whole.rfind('\n', whole.size() - 2) + 1));
    ASSERT_TRUE(got.starts_with(head)) << got.substr(0, 40);
    const std::size_t body = got.find("\x1b[0m");
    ASSERT_NE(body, std::string::npos);
    const std::size_t end = got.find("\x1b[?2026l", body);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end + 8, got.size()) << "nothing follows the replay while the program waits";
    const std::string tail = got.substr(body + 4, end - body - 4);
    EXPECT_LE(tail.size(), kBound);
    EXPECT_GE(tail.size(), kBound / 2);
    ASSERT_LT(tail.size(), whole.size());
    EXPECT_EQ(whole[whole.size() - tail.size() - 1], '\n') << "the replay starts right after a line's end";
    EXPECT_TRUE(whole.ends_with(tail)) << "the replay is the tail of the output: starts "
                                       << tail.substr(0, 20);
    if (upto == first_part) {
      ASSERT_TRUE(pty::write_input(t->id, "x\r"));
    }
  }
  pty::close_terminal(t->id);
}

// A subscriber that comes while a program pours out output gets the replay
// first and then every later chunk, in order: the bytes after the replay's
// start run on as the program wrote them, line after line, with nothing
// lost, doubled or put ahead of the replay.
TEST(PtyReplies, AnAttachDuringOutputGetsTheReplayThenWhatFollowsInOrder) {
  rez::env::set_process("REZ_TERM_GRID", "off");
  auto t = pty::spawn_terminal("run-ordered00001", sh_replies("stty -echo; seq 1 30000000; sleep 30"), false);
  rez::env::unset_process("REZ_TERM_GRID");
  ASSERT_TRUE(t) << t.error();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(30ms);
    struct Seen {
      std::mutex mu;
      std::string bytes;
    };
    auto seen = std::make_shared<Seen>();
    auto sub = pty::attach_output(t->id, [seen](std::string_view b) {
      std::lock_guard lk(seen->mu);
      seen->bytes.append(b);
    });
    ASSERT_TRUE(sub);
    std::this_thread::sleep_for(40ms);
    pty::detach_output(t->id, *sub);
    std::string got;
    {
      std::lock_guard lk(seen->mu);
      got = seen->bytes;
    }
    ASSERT_TRUE(got.starts_with("\x1b[?2026l\x1b[?1000l")) << got.substr(0, 40);
    const std::size_t body = got.find("\x1b[0m");
    ASSERT_NE(body, std::string::npos);
    const std::size_t end = got.find("\x1b[?2026l", body);
    ASSERT_NE(end, std::string::npos);
    const std::string stream = got.substr(body + 4, end - body - 4) + got.substr(end + 8);
    ASSERT_EQ(stream.find('\x1b'), std::string::npos) << "one replay, at the start";
    // Every whole line is the one before it plus one.
    std::size_t at = 0;
    long last = -1;
    int lines = 0;
    for (std::size_t nl; (nl = stream.find("\r\n", at)) != std::string::npos; at = nl + 2) {
      long n = -1;
      const auto [ptr, ec] = std::from_chars(stream.data() + at, stream.data() + nl, n);
      ASSERT_TRUE(ec == std::errc() && ptr == stream.data() + nl) << "a whole line: " << stream.substr(at, nl - at);
      if (last >= 0) {
        ASSERT_EQ(n, last + 1) << "after line " << last << " at byte " << at;
      }
      last = n;
      ++lines;
    }
    EXPECT_GT(lines, 1000);
  }
  pty::close_terminal(t->id);
}
