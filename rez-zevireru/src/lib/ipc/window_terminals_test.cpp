#include "lib/ipc/window_terminals.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "service/known_values/known_values.hpp"
#include "term/grid/grid.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminal_launch/launch.hpp"

namespace window_terminals_test {

namespace ipc = rez::ipc;
namespace json = rez::json;
using namespace std::chrono_literals;

// What the page's channels received, by channel number.
struct Channels {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::string> bytes;
  std::map<std::uint64_t, std::vector<std::string>> texts;
  Channels() {
    ipc::set_channel_sink([this](std::uint64_t c, const ipc::ChannelMessage& m) {
      std::lock_guard lk(mu);
      if (m.binary) bytes[c] += m.data;
      else texts[c].push_back(m.data);
      cv.notify_all();
    });
  }
  ~Channels() { ipc::set_channel_sink(nullptr); }
  bool wait_for(std::uint64_t c, const std::string& needle) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s * rez::testing::kTimeScale, [&] { return bytes[c].find(needle) != std::string::npos; });
  }
  bool wait_text(std::uint64_t c, const std::string& want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s * rez::testing::kTimeScale, [&] {
      for (const auto& t : texts[c])
        if (t == want) return true;
      return false;
    });
  }
  std::size_t size(std::uint64_t c) {
    std::lock_guard lk(mu);
    return bytes[c].size() + texts[c].size();
  }
};

struct Window {
  rez::testing::TempDir dir;
  rez::testing::ScopedEnv home{"HOME", dir.path().string()};
  rez::testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  rez::testing::ScopedEnv shell{"SHELL", "/bin/bash"};
  ipc::State st;
  Window() { st.root = dir.path().string(); }
  std::expected<json::Value, std::string> command(std::string_view name, const std::string& args) {
    ipc::Request r;
    r.args = *json::parse(args);
    return ipc::dispatch(name, r, st);
  }
  std::string spawn(const std::string& id, int channel, const std::string& extra = "") {
    auto got = command("pty_spawn", R"({"id":")" + id + R"(","profile":"shell","onEvent":{"channel":)" + std::to_string(channel) + "}" + extra + "}");
    if (!got) return "error: " + got.error();
    return json::write(*got);
  }
  void type_in(const std::string& id, const std::string& data) {
    json::Object o;
    o.push_back("id", id);
    o.push_back("data", data);
    ASSERT_TRUE(command("pty_write", json::write(json::Value(std::move(o)))));
  }
};

std::vector<std::string> listed(Window& w) {
  std::vector<std::string> ids;
  for (const auto& t : w.command("pty_list", "{}")->as_array()) ids.push_back(t.find("id")->as_string());
  return ids;
}

TEST(WindowTerminals, ASpawnedTerminalStreamsItsOutputAndItsExitAndAKillEndsTheStream) {
  Window w;
  Channels ch;
  const std::string a = "wt-a-" + std::to_string(::getpid());
  const std::string sa = w.spawn(a, 11);
  ASSERT_EQ(sa.substr(0, 7), R"({"id":")") << sa;
  EXPECT_EQ(listed(w), std::vector<std::string>{a});
  w.type_in(a, "echo out-$((6*7))\n");
  EXPECT_TRUE(ch.wait_for(11, "out-42"));
  // A value the vault handed out never leaves the process.
  rez::known_values::note_known_value("vault-value-417");
  w.type_in(a, "echo vault-value-$((400+17)) done-$((1+2))\n");
  EXPECT_TRUE(ch.wait_for(11, "[vault:redacted] done-3"));
  {
    std::lock_guard lk(ch.mu);
    EXPECT_EQ(ch.bytes[11].find("vault-value-417"), std::string::npos);
  }
  // Output that ends in what could be the start of a vault value is held
  // back only a moment for the rest: here nothing follows until the shell
  // reads a line, and the text still arrives.
  w.type_in(a, "printf 'held-%d vault-va' 5; read -r line\n");
  EXPECT_TRUE(ch.wait_for(11, "held-5 vault-va"));
  w.type_in(a, "\n");
  // The exit reaches the channel as its JSON message.
  w.type_in(a, "exit 3\n");
  EXPECT_TRUE(ch.wait_text(11, R"({"kind":"exit","code":3})"));
  rez::known_values::forget_known_value("vault-value-417");
  EXPECT_TRUE(w.command("pty_kill", R"({"id":")" + a + R"("})"));

  const std::string b = "wt-b-" + std::to_string(::getpid());
  ASSERT_EQ(w.spawn(b, 12).substr(0, 7), R"({"id":")");
  w.type_in(b, "echo ready-$((1+1))\n");
  ASSERT_TRUE(ch.wait_for(12, "ready-2"));
  EXPECT_EQ(ipc::window_terminals::stream_count(), 1u);
  EXPECT_TRUE(rez::terminal_launch::launched(b));  // the window remembers what it launched
  EXPECT_TRUE(w.command("pty_kill", R"({"id":")" + b + R"("})"));
  EXPECT_EQ(ipc::window_terminals::stream_count(), 0u);
  EXPECT_FALSE(rez::terminal_launch::launched(b));
  const std::size_t after = ch.size(12);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ch.size(12), after);  // neither output nor an exit after the kill
  // The launch's own refusals are the answer; nothing starts.
  auto resumed = w.command("pty_spawn", R"({"id":"wt-r","profile":"shell","resumeSessionId":"0b7c1e9a-0000-4000-8000-000000000000","onEvent":{"channel":5}})");
  EXPECT_EQ(resumed.error(), "resumeSessionId is only valid for a profile whose command is claude");
  EXPECT_FALSE(rez::pty::terminal_info("wt-r"));
  auto gone = w.command("pty_attach", R"({"id":"never-spawned","onEvent":{"channel":1}})");
  EXPECT_EQ(gone.error(), "no such terminal: never-spawned");
  rez::pty::close_all();
}

TEST(WindowTerminals, AttachReplacesTheStreamDetachEndsOnlyAnAttachedOneAndAdoptStartsNothing) {
  Window w;
  Channels ch;
  const std::string id = "wt-c-" + std::to_string(::getpid());
  ASSERT_EQ(w.spawn(id, 21).substr(0, 7), R"({"id":")");
  w.type_in(id, "echo first-$((2*3))\n");
  ASSERT_TRUE(ch.wait_for(21, "first-6"));
  // A detach right after the spawn leaves the spawn's stream.
  EXPECT_TRUE(w.command("pty_detach", R"({"id":")" + id + R"("})")->is_null());
  EXPECT_EQ(ipc::window_terminals::stream_count(), 1u);
  EXPECT_TRUE(w.command("pty_detach", R"({"id":"unknown"})")->is_null());

  auto one = w.command("pty_attach", R"({"id":")" + id + R"(","cols":50,"onEvent":{"channel":22}})");
  ASSERT_TRUE(one) << one.error();
  EXPECT_TRUE(ch.wait_for(22, "first-6"));  // the replay
  // cols without rows: no resize.
  EXPECT_EQ(rez::pty::read_lines(id, 0, false)->cols, 80u);
  auto two = w.command("pty_attach", R"({"id":")" + id + R"(","cols":90,"rows":30,"onEvent":{"channel":23}})");
  ASSERT_TRUE(two);
  EXPECT_TRUE(ch.wait_for(23, "first-6"));
  EXPECT_EQ(rez::pty::read_lines(id, 0, false)->cols, 90u);
  EXPECT_EQ(ipc::window_terminals::stream_count(), 1u);
  const std::size_t first_spawn = ch.size(21), first_attach = ch.size(22);
  w.type_in(id, "echo second-$((3*3))\n");
  EXPECT_TRUE(ch.wait_for(23, "second-9"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ch.size(21), first_spawn);
  EXPECT_EQ(ch.size(22), first_attach);

  // Acknowledgements: visible unless told otherwise.
  ASSERT_TRUE(w.command("pty_ack", R"({"id":")" + id + R"(","bytes":100})"));
  EXPECT_TRUE(ipc::window_terminals::acked(id)->visible);
  ASSERT_TRUE(w.command("pty_ack", R"({"id":")" + id + R"(","bytes":5,"visible":false})"));
  EXPECT_EQ(ipc::window_terminals::acked(id)->bytes, 105u);
  EXPECT_FALSE(ipc::window_terminals::acked(id)->visible);

  // The attached stream is what a detach ends; the terminal runs on.
  EXPECT_TRUE(w.command("pty_detach", R"({"id":")" + id + R"("})"));
  EXPECT_EQ(ipc::window_terminals::stream_count(), 0u);

  // Adopting the running terminal: the same program, a replay on the new channel.
  const auto pid_before = rez::pty::terminal_info(id)->pid;
  auto adopted = w.spawn(id, 24, R"(,"adopt":true)");
  EXPECT_NE(adopted.find("\"pid\":" + std::to_string(pid_before)), std::string::npos) << adopted;
  EXPECT_TRUE(ch.wait_for(24, "second-9"));
  // Without adopt a new program starts.
  auto fresh = w.spawn(id, 25);
  EXPECT_EQ(fresh.find("\"pid\":" + std::to_string(pid_before) + ","), std::string::npos) << fresh;
  rez::pty::close_all();
}

TEST(WindowTerminals, OutputThePageHasNotAcknowledgedWaitsUntilItIs) {
  Window w;
  Channels ch;
  const std::string id = "wt-f-" + std::to_string(::getpid());
  ASSERT_EQ(w.spawn(id, 31).substr(0, 7), R"({"id":")");
  w.type_in(id, "stty -opost -echo; head -c 2000000 /dev/zero | tr '\\0' y; echo; echo all-$((20+3))\n");
  const auto received = [&] {
    std::lock_guard lk(ch.mu);
    return ch.bytes[31].size();
  };
  // Well under the 5 s after which a silent page is forgiven.
  std::this_thread::sleep_for(1s);
  const std::size_t first = received();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, std::size_t{524288 + 16384});
  // Each acknowledgement lets as much through again, until all is out.
  std::size_t acked = 0;
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(ch.mu);
      if (ch.bytes[31].find("all-23") != std::string::npos) break;
    }
    const std::size_t now = received();
    ASSERT_TRUE(w.command("pty_ack", R"({"id":")" + id + R"(","bytes":)" + std::to_string(now - acked) + "}"));
    acked = now;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ch.wait_for(31, "all-23"));
  EXPECT_GE(received(), std::size_t{2000000});
  rez::pty::close_all();
}

TEST(WindowTerminals, ResetModesAndResolvedPathsOfTheWindowsOwnTerminal) {
  Window w;
  Channels ch;
  EXPECT_EQ(ipc::kModeReset.size(), 105u);
  EXPECT_EQ(json::write(*w.command("pty_reset_modes", R"({"id":"gone"})")), "false");
  EXPECT_EQ(json::write(*w.command("pty_resolve_paths", R"({"id":"gone","paths":[]})")), "[]");
  EXPECT_EQ(json::write(*w.command("pty_resolve_paths", R"({"id":"gone","paths":["a","b"]})")), "[null,null]");

  const std::string id = "wt-d-" + std::to_string(::getpid());
  ASSERT_EQ(w.spawn(id, 31).substr(0, 7), R"({"id":")");
  // Bash's line editor turns bracketed paste on again with every prompt,
  // which may come after the reset: it is told not to, so the mode is the
  // printf's alone.
  w.type_in(id, "bind 'set enable-bracketed-paste off'; cd '" + w.dir.path().string() +
                    "'; printf '\\033[?1000h\\033[?2004h\\033[?25l'; echo set-$((4+4))\n");
  ASSERT_TRUE(ch.wait_for(31, "set-8"));
  auto info = [&] { return *rez::pty::with_grid(id, [](rez::grid::TerminalGrid& g) { return g.info(); }); };
  auto has = [](const rez::snapshot::GridInfo& g, const char* mode) {
    return std::find(g.modes.begin(), g.modes.end(), mode) != g.modes.end();
  };
  ASSERT_TRUE(has(info(), "mouseClick"));
  ASSERT_TRUE(has(info(), "bracketedPaste"));
  ASSERT_FALSE(info().cursor.visible);
  EXPECT_EQ(json::write(*w.command("pty_reset_modes", R"({"id":")" + id + R"("})")), "true");
  EXPECT_FALSE(has(info(), "mouseClick"));
  EXPECT_FALSE(has(info(), "bracketedPaste"));
  EXPECT_TRUE(info().cursor.visible);
  EXPECT_TRUE(ch.wait_for(31, std::string(ipc::kModeReset)));  // the views see it too

  // The terminal's folder is the one it reported last (its prompt's report
  // may come after the output): wait for the cd to show.
  const std::string canon_dir = std::filesystem::canonical(w.dir.path()).string();
  for (int i = 0; i < 400; ++i) {
    auto f = rez::pty::current_folder(id);
    std::error_code ec;
    if (f && std::filesystem::equivalent(*f, canon_dir, ec)) break;
    std::this_thread::sleep_for(25ms);
  }
  // 30 existing files: the first 24 resolve, the rest are null.
  json::Array paths;
  for (int i = 0; i < 30; ++i) {
    rez::testing::write_file(w.dir / ("f" + std::to_string(i) + ".txt"), "x");
    paths.emplace_back("f" + std::to_string(i) + ".txt");
  }
  std::filesystem::create_directories(w.dir / "sub dir");
  json::Object args;
  args.push_back("id", id);
  args.push_back("paths", json::Value(std::move(paths)));
  auto got = w.command("pty_resolve_paths", json::write(json::Value(std::move(args))));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->as_array().size(), 30u);
  const std::string canon = std::filesystem::canonical(w.dir.path()).string();
  EXPECT_EQ(json::write(got->as_array()[0]), R"({"path":")" + canon + R"(/f0.txt","kind":"file"})");
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(got->as_array()[i].is_null(), i >= 24) << i;
  auto dir = w.command("pty_resolve_paths", R"({"id":")" + id + R"(","paths":["sub dir ","file://)" + canon +
                                             R"(/sub%20dir","~/nothing-here"]})");
  ASSERT_TRUE(dir);
  EXPECT_EQ(json::write(*dir), R"([{"path":")" + canon + R"(/sub dir","kind":"dir"},{"path":")" + canon +
                                   R"(/sub dir","kind":"dir"},null])");
  rez::pty::close_all();
}

}  // namespace window_terminals_test
