// Terminal sessions in real pseudo-terminals, running real programs.
#include "base/env/env.hpp"
#include "terminals/pty/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "term/grid/grid.hpp"

namespace pty = rez::pty;
using namespace std::chrono_literals;

namespace {

pty::SpawnSpec sh_pty(const std::string& script) {
  pty::SpawnSpec s;
  s.program = "sh";
  s.args = {"-c", script};
  return s;
}

// The exit code, waiting at most `ms`.
std::optional<std::int32_t> wait_exit(const std::string& id, int ms = 5000) {
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto code = std::make_shared<std::optional<std::int32_t>>();
  pty::watch_exit(id, [=](std::int32_t c) {
    std::lock_guard lk(*m);
    *code = c;
    cv->notify_all();
  });
  std::unique_lock lk(*m);
  cv->wait_for(lk, std::chrono::milliseconds(ms), [&] { return code->has_value(); });
  return *code;
}

std::vector<std::string> screen(const std::string& id) {
  return pty::with_grid(id, [](rez::grid::TerminalGrid& g) {
           std::vector<std::string> out;
           for (const auto& r : g.core().screen_rows()) out.push_back(r.text);
           return out;
         })
      .value_or(std::vector<std::string>{});
}

bool screen_has(const std::string& id, const std::string& line, int ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    for (auto l : screen(id)) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      if (l == line) return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::map<std::string, std::string> env_file_pty(const std::filesystem::path& p) {
  std::map<std::string, std::string> out;
  for (const auto& line : rez::testing::read_lines(p))
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

}  // namespace

// The child's environment: secrets gone (and named on the first line), the
// terminal's own variables and credential set, the request's variables on top.
TEST(PtySessions, ChildEnvironment) {
  rez::testing::TempDir dir;
  rez::env::set_process("FOO_SECRET", "s1");
  rez::env::set_process("GH_TOKEN", "g1");
  rez::env::set_process("MACHINE_TOKEN", "T-machine");
  rez::env::set_process("REZ_API_PORT", "+7500");
  rez::env::set_process("DROP_ME", "x");
  auto spec = sh_pty("env > " + (dir / "env.txt").string() + "; sleep 30");
  spec.env = {{"DROP_ME", ""}, {"EXTRA", "e1"}};
  auto info = pty::spawn_terminal("run-env000000001", spec, false);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->command, "sh");
  EXPECT_TRUE(rez::testing::matches(info->terminal_id,
                                    "t-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << info->terminal_id;
  EXPECT_EQ(info->label, "sh");
  for (int i = 0; i < 250 && rez::testing::read_file(dir / "env.txt").find("REZ_TERMINAL_LABEL") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  auto env = env_file_pty(dir / "env.txt");
  EXPECT_EQ(env["TERM"], "xterm-256color");
  EXPECT_EQ(env["REZ_TERMINAL_ID"], "run-env000000001");
  EXPECT_EQ(env["REZ_API"], "http://127.0.0.1:7500/api");
  EXPECT_EQ(env["GH_TOKEN"], "g1");
  EXPECT_EQ(env["EXTRA"], "e1");
  EXPECT_TRUE(rez::testing::matches(env["REZ_API_TOKEN"], "[0-9a-f]{64}"));
  EXPECT_NE(env["REZ_API_TOKEN"], "T-machine");
  for (const char* gone : {"FOO_SECRET", "MACHINE_TOKEN", "DROP_ME"}) EXPECT_FALSE(env.contains(gone)) << gone;
  auto lines = screen("run-env000000001");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].substr(0, lines[0].find_last_not_of(' ') + 1),
            "REZ hid 1 secret env var from this terminal: FOO_SECRET \u2014 Settings \u203a Terminal");
  pty::close_terminal("run-env000000001");

  // Without owner credentials the child gets empty ones, whatever it asked
  // for: when its start asks for none, and always for a run terminal and an install
  // tab.
  struct Bare {
    std::string id;
    bool no_owner_credentials, is_run;
    std::optional<std::string> profile;
  } bares[] = {
      {"run-env000000002", true, false, std::nullopt},
      {"run-env000000003", false, true, std::nullopt},
      {"run-env000000004", false, false, "install:claude:0123456789abcdef"},
  };
  for (const auto& b : bares) {
    const auto out = dir / (b.id + ".txt");
    auto bare = sh_pty("env > " + out.string());
    bare.no_owner_credentials = b.no_owner_credentials;
    bare.profile = b.profile;
    bare.env = {{"REZ_API_TOKEN", "mine"}};
    ASSERT_TRUE(pty::spawn_terminal(b.id, bare, b.is_run)) << b.id;
    EXPECT_EQ(wait_exit(b.id), 0) << b.id;
    env = env_file_pty(out);
    for (const char* n : {"REZ_API", "REZ_API_TOKEN"}) {
      EXPECT_TRUE(env.contains(n)) << b.id << " " << n;
      EXPECT_EQ(env[n], "") << b.id << " " << n;
    }
    pty::close_terminal(b.id);
  }
  for (const char* n : {"FOO_SECRET", "GH_TOKEN", "MACHINE_TOKEN", "REZ_API_PORT", "DROP_ME"}) rez::env::unset_process(n);
}

// Exit codes and signals, the listing, waiters before and after the exit.
TEST(PtySessions, ExitAndListing) {
  ASSERT_TRUE(pty::spawn_terminal("run-exit00000001", sh_pty("printf 'bye\\n'; exit 3"), false));
  ASSERT_TRUE(pty::spawn_terminal("run-exit00000002", sh_pty("kill -9 $$"), false));
  EXPECT_EQ(wait_exit("run-exit00000001"), 3);
  EXPECT_EQ(wait_exit("run-exit00000002"), 137);
  EXPECT_TRUE(screen_has("run-exit00000001", "bye"));
  // Known exit: the waiter is called at once and gets no id.
  std::int32_t late = 0;
  EXPECT_FALSE(pty::watch_exit("run-exit00000001", [&](std::int32_t c) { late = c; }));
  EXPECT_EQ(late, 3);
  std::int32_t unknown = 0;
  EXPECT_FALSE(pty::watch_exit("run-nosuch", [&](std::int32_t c) { unknown = c; }));
  EXPECT_EQ(unknown, -1);
  auto killed = pty::terminal_info("run-exit00000002");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_signal, "SIGKILL");
  auto j = pty::info_json(*killed);
  EXPECT_EQ(*j.find("exitCode"), rez::json::Value(std::int64_t{137}));
  EXPECT_EQ(j.find("exitSignal")->as_string(), "SIGKILL");
  EXPECT_FALSE(j.find("restored"));
  // An exited terminal stays listed until it is closed.
  int listed = 0;
  for (const auto& t : pty::list_terminals()) listed += t.id.starts_with("run-exit");
  EXPECT_EQ(listed, 2);
  pty::close_terminal("run-exit00000001");
  pty::close_terminal("run-exit00000002");
  EXPECT_FALSE(pty::terminal_info("run-exit00000001"));
}

// Output in small pieces (parsed by the reader itself while the screen's
// thread is idle) and in bursts (queued to that thread), one after another
// and one right behind the other: the screen gets every line in order.
TEST(PtySessions, SmallPiecesAndBurstsReachTheScreenInOrder) {
  rez::env::set_process("REZ_TERM_GRID_SCROLLBACK", "20000");
  const std::string id = "run-order0000001";
  ASSERT_TRUE(pty::spawn_terminal(
      id, sh_pty("i=0; while [ $i -lt 6 ]; do echo s$i; sleep 0.02; seq -f b$i-%g 1 2000; echo t$i; i=$((i+1)); done"),
      false));
  rez::env::unset_process("REZ_TERM_GRID_SCROLLBACK");
  ASSERT_EQ(wait_exit(id, 20000), 0);
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    want.push_back("s" + std::to_string(i));
    for (int k = 1; k <= 2000; ++k) want.push_back("b" + std::to_string(i) + "-" + std::to_string(k));
    want.push_back("t" + std::to_string(i));
  }
  const auto got = pty::with_grid(id, [](rez::grid::TerminalGrid& g) {
    std::vector<std::string> out;
    auto rows = g.core().primary_history_rows(g.core().primary_history_lines());
    for (auto& r : g.core().screen_rows()) rows.push_back(std::move(r));
    for (auto& r : rows) {
      while (!r.text.empty() && r.text.back() == ' ') r.text.pop_back();
      if (!r.text.empty()) out.push_back(r.text);
    }
    return out;
  });
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == want) << got->size() << " lines, " << want.size() << " written";
  pty::close_terminal(id);
}

// Output a subscriber and the screen get is the program's own, byte for
// byte, one terminal alone and several writing at once: in raw mode (no line
// discipline changes) each `cat`s a file of coloured lines, UTF-8 of two,
// three and four bytes, a wide character and title changes, so reads cut
// through sequences and characters anywhere. A subscriber attached before
// the output gets every byte after its repaint; the terminal's screen,
// history and bytes fed match a screen fed the file in one piece.
TEST(PtySessions, SubscribersAndTheScreenGetTheOutputByteForByte) {
  struct Case {
    int terminals;
    std::size_t bytes;
  };
  constexpr std::uint16_t kCols = 100, kRows = 30;
  for (const Case c : {Case{1, 6u << 20}, Case{6, 1u << 20}}) {
    SCOPED_TRACE(std::to_string(c.terminals) + " terminal(s)");
    rez::testing::TempDir dir;
    std::string content;
    for (int i = 0; content.size() < c.bytes; ++i) {
      content += "\x1b[3" + std::to_string(i % 8) + "m[" + std::to_string(i) + "]\x1b[0m caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 ";
      content += std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
      if (i % 50 == 0) content += "\x1b]0;title " + std::to_string(i) + "\x07";
      content += "\xe6\xbc\xa2\r\n";
    }
    rez::testing::write_file(dir / "out.txt", content);
    struct Seen {
      std::mutex mu;
      std::string bytes;
      bool repainted = false;
    };
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<Seen>> seen;
    std::vector<std::uint64_t> subs;
    for (int t = 0; t < c.terminals; ++t) {
      const std::string id = "run-bytes" + std::to_string(c.terminals) + "-" + std::to_string(t);
      auto spec = sh_pty("stty raw -echo; while [ ! -e \"$GO\" ]; do sleep 0.02; done; cat \"$FILE\"; sleep 30");
      spec.env = {{"GO", (dir / "go").string()}, {"FILE", (dir / "out.txt").string()}};
      spec.cols = kCols;
      spec.rows = kRows;
      ASSERT_TRUE(pty::spawn_terminal(id, spec, false));
      ids.push_back(id);
    }
    std::this_thread::sleep_for(300ms);  // each shell is past its stty
    for (const auto& id : ids) {
      auto into = std::make_shared<Seen>();
      auto sub = pty::attach_output(id, [into](std::string_view b) {
        std::lock_guard lk(into->mu);
        if (!into->repainted)
          into->repainted = true;  // the first call is the repaint
        else
          into->bytes.append(b);
      });
      ASSERT_TRUE(sub);
      seen.push_back(into);
      subs.push_back(*sub);
    }
    rez::testing::write_file(dir / "go", "");
    for (std::size_t t = 0; t < ids.size(); ++t) {
      // The screen is fed before the subscribers are called: both are
      // waited for.
      const auto subscriber_has = [&] {
        std::lock_guard lk(seen[t]->mu);
        return seen[t]->bytes.size();
      };
      const auto until = std::chrono::steady_clock::now() + 30s;
      while ((pty::with_grid(ids[t], [](rez::grid::TerminalGrid& g) { return g.bytes_fed(); }).value_or(0) <
                  content.size() ||
              subscriber_has() < content.size()) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      {
        std::lock_guard lk(seen[t]->mu);
        EXPECT_EQ(seen[t]->bytes.size(), content.size()) << ids[t];
        EXPECT_TRUE(seen[t]->bytes == content) << ids[t] << ": the subscriber's bytes differ from the program's";
      }
      auto want = rez::grid::TerminalGrid::create(kCols, kRows, 2000);
      (void)want.feed(content);
      const auto history = want.core().primary_history_lines();
      const auto got = pty::with_grid(ids[t], [&](rez::grid::TerminalGrid& g) {
        return std::make_tuple(g.bytes_fed(), g.core().primary_history_lines(), g.rows_with_history(history),
                               g.core().render_ansi(history).bytes, g.core().title());
      });
      ASSERT_TRUE(got);
      EXPECT_EQ(std::get<0>(*got), content.size());
      EXPECT_EQ(std::get<1>(*got), history);
      EXPECT_TRUE(std::get<2>(*got) == want.rows_with_history(history)) << ids[t] << ": the rows differ";
      EXPECT_TRUE(std::get<3>(*got) == want.core().render_ansi(history).bytes) << ids[t] << ": the painted screen differs";
      EXPECT_EQ(std::get<4>(*got), want.core().title());
      pty::detach_output(ids[t], subs[t]);
      pty::close_terminal(ids[t]);
    }
  }
}

// Typing into a shell, and a program that stops reading: the write fails at
// its deadline while another terminal's writes go through.
TEST(PtySessions, InputAndStuckReader) {
  pty::SpawnSpec bash;
  bash.program = "bash";
  bash.args = {"--norc", "--noprofile", "-i"};
  ASSERT_TRUE(pty::spawn_terminal("run-bash00000001", bash, false));
  ASSERT_TRUE(pty::write_input("run-bash00000001", "echo $((6*7))\r"));
  EXPECT_TRUE(screen_has("run-bash00000001", "42"));

  ASSERT_TRUE(pty::spawn_terminal("run-stuck0000001", sh_pty("stty raw -echo; sleep 300"), false));
  std::this_thread::sleep_for(300ms);
  const std::string lots(1 << 20, 'x');
  std::optional<rez::Result<void, std::string>> stuck;
  std::thread writer([&] { stuck = pty::write_input("run-stuck0000001", lots, 1500); });
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pty::write_input("run-bash00000001", "echo ok\r"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  writer.join();
  ASSERT_TRUE(stuck && !*stuck);
  EXPECT_EQ(stuck->error(), "write: timed out after 1 s: the program is not reading its input");
  EXPECT_EQ(pty::write_input("run-nosuch", "x").error(), "no such terminal: run-nosuch");
  pty::close_terminal("run-bash00000001");
  pty::close_terminal("run-stuck0000001");
}

// A terminal the restore brought back held goes on when it is released, or
// at the first line typed into it; partial input keeps it held.
TEST(PtySessions, AHeldTerminalGoesOnWhenReleasedOrAtTheFirstLine) {
  auto held = sh_pty("cat >/dev/null");
  held.held = true;
  ASSERT_TRUE(pty::spawn_terminal("run-held00000001", held, false));
  ASSERT_TRUE(pty::spawn_terminal("run-held00000002", held, false));
  EXPECT_TRUE(pty::terminal_info("run-held00000001")->held);
  EXPECT_TRUE(pty::release_hold("run-held00000001"));
  EXPECT_FALSE(pty::terminal_info("run-held00000001")->held);
  EXPECT_FALSE(pty::release_hold("run-held00000001"));
  EXPECT_FALSE(pty::release_hold("run-nosuch"));
  ASSERT_TRUE(pty::write_input("run-held00000002", "partial"));
  EXPECT_TRUE(pty::terminal_info("run-held00000002")->held);
  ASSERT_TRUE(pty::write_input("run-held00000002", "line\r"));
  EXPECT_FALSE(pty::terminal_info("run-held00000002")->held);
  pty::close_terminal("run-held00000001");
  pty::close_terminal("run-held00000002");
}

// Closing ends the whole session: the program, its foreground job and a
// background job that ignores hang-ups.
TEST(PtySessions, CloseEndsTheSession) {
  // Sleeps of this run only: other runs may be going on.
  const std::string bg = "sleep " + std::to_string(40000 + getpid() % 10000);
  const std::string fg = "sleep " + std::to_string(50000 + getpid() % 10000);
  ASSERT_TRUE(pty::spawn_terminal("run-close0000001", sh_pty("nohup " + bg + " >/dev/null 2>&1 & " + fg), false));
  for (int i = 0; i < 250 && (rez::testing::processes_running(fg) == 0 || rez::testing::processes_running(bg) == 0); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rez::testing::processes_running(bg), 1);
  EXPECT_EQ(rez::testing::processes_running(fg), 1);
  pty::close_terminal("run-close0000001");
  EXPECT_FALSE(pty::terminal_info("run-close0000001"));
  for (int i = 0; i < 200 && (rez::testing::processes_running(bg) + rez::testing::processes_running(fg)) > 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(rez::testing::processes_running(bg), 0);
  EXPECT_EQ(rez::testing::processes_running(fg), 0);
}

// What the child starts with: it leads a session of its own whose
// controlling terminal is the pseudo-terminal (and in its foreground), its
// signal mask is empty, the signals the service ignores are back to their
// defaults, and no descriptor of the service beyond the three standard ones
// is open in it. Each program here is started directly, so what it reports
// is what the start gave it.
TEST(PtySessions, WhatTheChildStartsWith) {
  rez::testing::TempDir dir;
  // A descriptor the service left inheritable, a blocked and an ignored
  // signal in the thread that opens the terminals.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 100);
  ASSERT_GE(leaked, 100);
  sigset_t usr1, was;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &was);
  auto* old_term = ::signal(SIGTERM, SIG_IGN);
  auto* old_pipe = ::signal(SIGPIPE, SIG_IGN);

  const std::string stat = (dir / "stat").string();
  ASSERT_TRUE(pty::spawn_terminal(
      "run-start0000001",
      sh_pty("read -r pid comm state ppid pgrp sid ttynr tpgid rest < /proc/$$/stat; echo \"$pid $pgrp $sid $tpgid\" > " +
         stat + "; tty >> " + stat),
      false));
  pty::SpawnSpec status;
  status.program = "grep";
  status.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  ASSERT_TRUE(pty::spawn_terminal("run-start0000002", status, false));
  pty::SpawnSpec fds;
  fds.program = "ls";
  fds.args = {"-1", "/proc/self/fd"};
  ASSERT_TRUE(pty::spawn_terminal("run-start0000003", fds, false));

  ::signal(SIGTERM, old_term);
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::close(leaked);
  for (const char* id : {"run-start0000001", "run-start0000002", "run-start0000003"}) EXPECT_EQ(wait_exit(id), 0) << id;

  const auto pid = pty::terminal_info("run-start0000001")->pid;
  const auto lines = rez::testing::read_lines(stat);
  ASSERT_EQ(lines.size(), 2u);
  const std::string p = std::to_string(pid);
  EXPECT_EQ(lines[0], p + " " + p + " " + p + " " + p) << "pid, group, session and the terminal's foreground group";
  EXPECT_TRUE(rez::testing::matches(lines[1], "/dev/pts/[0-9]+")) << lines[1];

  std::map<std::string, std::uint64_t> masks;
  for (const auto& l : screen("run-start0000002"))
    if (auto colon = l.find(':'); colon != std::string::npos)
      masks[l.substr(0, colon)] = std::stoull(l.substr(colon + 1), nullptr, 16);
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks["SigBlk"], 0u);
  EXPECT_EQ(masks["SigIgn"] & ((1ull << (SIGTERM - 1)) | (1ull << (SIGPIPE - 1))), 0u);

  std::vector<std::string> open;
  for (auto l : screen("run-start0000003")) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    if (!l.empty()) open.push_back(l);
  }
  // 3 is the folder ls reads.
  EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2", "3"}));
  for (const char* id : {"run-start0000001", "run-start0000002", "run-start0000003"}) pty::close_terminal(id);
}

// Reopening an id keeps its stable id and label and counts a generation.
TEST(PtySessions, RestartAndRefusals) {
  auto spec = sh_pty("sleep 30");
  spec.label = "mine";
  auto first = pty::spawn_terminal("run-again0000001", spec, false);
  ASSERT_TRUE(first);
  auto again = pty::restart_terminal("run-again0000001");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->terminal_id, first->terminal_id);
  EXPECT_EQ(again->label, "mine");
  EXPECT_EQ(again->generation, 1u);
  EXPECT_NE(again->pid, first->pid);
  pty::close_terminal("run-again0000001");
  EXPECT_EQ(pty::restart_terminal("run-gone").error(), "no such terminal: run-gone");

  pty::SpawnSpec missing;
  missing.program = "nosuch-x";
  EXPECT_FALSE(pty::spawn_terminal("run-bad000000001", missing, false));
  auto nowhere = sh_pty("true");
  nowhere.cwd = "/nope";
  auto r = pty::spawn_terminal("run-bad000000002", nowhere, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "spawn `sh` in `/nope`: No such file or directory (os error 2)");
  EXPECT_FALSE(pty::terminal_info("run-bad000000002"));
  // A program the system cannot run: the exec's own error.
  rez::testing::TempDir dir;
  const auto junk = dir / "junk";
  { std::ofstream(junk) << std::string(64, '\0'); }
  std::filesystem::permissions(junk, std::filesystem::perms::owner_all);
  pty::SpawnSpec unrunnable;
  unrunnable.program = junk.string();
  unrunnable.cwd = dir.path().string();
  r = pty::spawn_terminal("run-bad000000003", unrunnable, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "spawn `" + junk.string() + "` in `" + dir.path().string() + "`: Exec format error (os error 8)");
  EXPECT_FALSE(pty::terminal_info("run-bad000000003"));
}

// Sizes are clamped; the child sees the size it was given.
TEST(PtySessions, SizeClamped) {
  rez::testing::TempDir dir;
  auto spec = sh_pty("stty size > " + (dir / "size").string());
  spec.cols = 5000;
  spec.rows = 1;
  ASSERT_TRUE(pty::spawn_terminal("run-size00000001", spec, false));
  EXPECT_EQ(wait_exit("run-size00000001"), 0);
  EXPECT_EQ(rez::testing::read_file(dir / "size"), "2 1024\n");
  pty::close_terminal("run-size00000001");
}

TEST(PtySessions, RezdevSpawn) {
  auto r = rez::testing::rezdev("pty spawn --wait 3000",
                                R"({"program":"sh","args":["-c","printf 'hi\\n'; exit 3"]})");
  ASSERT_EQ(r.code, 0) << r.err;
  auto v = rez::json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(*v->find("exit"), rez::json::Value(std::int64_t{3}));
  EXPECT_EQ(*v->find("info")->find("exitCode"), rez::json::Value(std::int64_t{3}));
  EXPECT_EQ(v->find("lines")->as_array().at(0).as_string(), "hi");
  std::vector<std::string> types;
  for (const auto& e : v->find("events")->as_array()) types.push_back(e.find("type")->as_string());
  EXPECT_EQ(types, (std::vector<std::string>{"created", "exited", "closed"}));
}

// A terminal's seat is the seat's description, read whole: its array form
// may end after the name, its listing holds the keys with a value; a seat
// with a grant given by id, or a key a seat does not have, opens nothing.
TEST(PtySessions, ASeatIsReadWholeOrTheTerminalIsRefused) {
  auto r = rez::testing::rezdev("pty spawn --wait 3000",
                                R"({"program":"sh","args":["-c","exit 0"],"seat":["w1",null,"planning"]})");
  ASSERT_EQ(r.code, 0) << r.err;
  auto v = rez::json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(rez::json::write(*v->find("info")->find("seat")), R"({"name":"w1","view":"planning"})");
  EXPECT_EQ(v->find("info")->find("label")->as_string(), "w1");
  const struct {
    const char* seat;
    const char* error;
  } refused[] = {
      {R"({"name":"w1","grant":"g-1"})", R"(seat: grant: invalid type: string "g-1", expected struct GrantScope)"},
      {R"({"agent":"w1"})", "seat: agent: unknown field `agent`, expected one of `name`, `role`, `view`, `grant`"},
      {R"({"name":"w1","grant":{"agent":"boss","tokenHash":"x"}})", "seat: grant.tokenHash: unknown field `tokenHash`"},
      {"[]", "seat: invalid length 0, expected struct SeatMeta with 10 elements"},
  };
  for (const auto& c : refused) {
    auto no = rez::testing::rezdev("pty spawn --wait 3000",
                                   std::string(R"({"program":"sh","args":["-c","exit 0"],"seat":)") + c.seat + "}");
    EXPECT_NE(no.code, 0) << c.seat;
    EXPECT_NE(no.err.find(c.error), std::string::npos) << c.seat << " gave " << no.err;
  }
}

// Whoever hears of an exit hears it after the exit record: an exit watcher
// and a close that come while the record is still being made wait for it.
TEST(PtySessions, ExitRecordComesBeforeWatchersAndTheClose) {
  std::mutex lock;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lk(lock);
    order.push_back(std::move(what));
  };
  pty::EventHooks hooks;
  hooks.exited = [&](const pty::EventContext&, const pty::TerminalInfo&, const std::vector<rez::osc::OutputEvent>&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow record
    note("exited");
  };
  hooks.closing = [&](const pty::EventContext&, bool) { note("closed"); };
  pty::set_event_hooks(hooks);
  const std::string id = "run-order0000001";
  ASSERT_TRUE(pty::spawn_terminal(id, sh_pty("exit 4"), true));
  // The exit code is known as soon as the program is reaped, before its record.
  for (int i = 0; i < 500; ++i) {
    auto info = pty::terminal_info(id);
    if (info && info->exit_code) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pty::watch_exit(id, [&](std::int32_t code) { note("watched " + std::to_string(code)); });
  pty::close_terminal(id);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(lock);
      if (order.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pty::set_event_hooks({});
  std::lock_guard lk(lock);
  // The watcher and the close may come in either order, both after the record.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "exited");
  std::sort(order.begin() + 1, order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"exited", "closed", "watched 4"}));
}

// The intake: synthetic output reaches the subscribers and the replay buffer
// but is never reported; live output is reported when the screen saw
// something new (a title only when it changed); a screen that stops is
// dropped and the output still reaches the buffer and the subscribers.
TEST(PtySessions, TheIntakeReportsLiveOutputAndOutlivesItsScreen) {
  struct Told {
    std::mutex mu;
    std::vector<std::optional<std::string>> titles;
  };
  auto told = std::make_shared<Told>();
  pty::EventHooks hooks;
  hooks.opened = [told](const pty::TerminalInfo&, const pty::EventContext&, bool) { return pty::EventContext(told); };
  hooks.output = [](const pty::EventContext& ctx, const std::vector<rez::osc::OutputEvent>&,
                    const std::optional<std::string>& title) {
    auto t = std::static_pointer_cast<Told>(ctx);
    std::lock_guard lk(t->mu);
    t->titles.push_back(title);
  };
  pty::set_event_hooks(hooks);
  const std::string id = "intake-1";
  ASSERT_TRUE(pty::spawn_terminal(id, sh_pty("exec sleep 30"), false));
  auto got = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  auto calls = std::make_shared<int>(0);
  auto sub = pty::attach_output(id, [=](std::string_view b) {
    std::lock_guard lk(*mu);
    if ((*calls)++ > 0) got->append(b);  // the first call is the repaint
  });
  ASSERT_TRUE(sub);
  const auto titles = [&] {
    std::lock_guard lk(told->mu);
    return told->titles;
  };

  pty::take_output(id, "\x1b]0;made\x07hello\r\n", false);
  EXPECT_TRUE(titles().empty()) << "synthetic output is never reported";
  pty::take_output(id, "\x1b]0;live\x07one\r\n", true);
  pty::take_output(id, "two\r\n", true);
  EXPECT_EQ(titles(), (std::vector<std::optional<std::string>>{"live"})) << "a title is told once, when it changes";
  EXPECT_TRUE(screen_has(id, "two", 1000));

  ASSERT_TRUE(pty::with_grid_raw(
      id, [](rez::grid::TerminalGrid& g) { dynamic_cast<rez::grid::BuiltinCore&>(g.core()).fail_next_feed_for_tests(); }));
  pty::take_output(id, "three\r\n", true);
  EXPECT_FALSE(pty::with_grid_raw(id, [](rez::grid::TerminalGrid&) {})) << "the stopped screen is dropped";
  pty::take_output(id, "four\r\n", true);
  {
    std::lock_guard lk(*mu);
    EXPECT_EQ(*got, "\x1b]0;made\x07hello\r\n\x1b]0;live\x07one\r\ntwo\r\nthree\r\nfour\r\n");
  }
  pty::detach_output(id, *sub);

  // Without a screen a new subscriber is replayed the buffer.
  std::string replayed;
  auto again = pty::attach_output(id, [&](std::string_view b) { replayed.append(b); });
  ASSERT_TRUE(again);
  EXPECT_NE(replayed.find("two\r\nthree\r\nfour\r\n"), std::string::npos);
  EXPECT_NE(replayed.find("hello\r\n"), std::string::npos);
  pty::detach_output(id, *again);
  pty::take_output("no-such-terminal", "x", true);  // nothing happens
  pty::close_terminal(id);
  pty::set_event_hooks({});
}
