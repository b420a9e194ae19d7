// How the window serves reaches the commands: the set-up's settled port
// and token rule, the process mode and the took-over flag, with calls made
// during the set-up waiting for it; and the same through rezdev's flags,
// run as a child process with its own environment.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "control/state/mode.hpp"
#include "lib/ipc/commands.hpp"
#include "lib/ipc/window_state.hpp"
#include "lib/shell/test_support.hpp"

namespace {

namespace json = rez::json;
using rez::testing::ScopedEnv;
using namespace rez::ipc;
using namespace std::chrono_literals;

// The window state and the process mode are global to the test process. Both ends reset the window
// state, so a test neither inherits nor leaves a settled port; the mode is set back separately
// because reset_for_test does not touch it.
struct Fresh {
  Fresh() { reset_for_test(); }
  ~Fresh() {
    reset_for_test();
    rez::mode::set(rez::mode::ProcessMode::Desktop);
  }
};

TEST(WindowState, CallsDuringTheSetUpWaitForItThenSeeWhatItSettled) {
  Fresh fresh;
  ScopedEnv port("REZ_API_PORT", "9100"), token("MACHINE_TOKEN", "owner-token"), terms("REZ_TERMINALS", std::nullopt);
  // No set-up: the environment's port, serving itself.
  State st = current_state();
  EXPECT_EQ(st.port, 9100);
  EXPECT_EQ(st.mode, Mode::desktop);

  begin_setup();
  // Runs on its own thread because the call has to block until settle is called below.
  auto waiting = std::async(std::launch::async, [] { return current_state(); });
  // A timeout is the wanted result: the call is still waiting. Had begin_setup no effect, it would
  // return at once with port 9100.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // The mode goes in before settle, since the waiting call reads it as soon as it wakes; the other
  // way round it could still report desktop.
  rez::mode::set(rez::mode::ProcessMode::Attached);
  settle({.port = 7555});
  ASSERT_EQ(waiting.wait_for(5s * rez::testing::kTimeScale), std::future_status::ready);
  st = waiting.get();
  EXPECT_EQ(st.port, 7555);
  EXPECT_EQ(st.mode, Mode::attached);
  EXPECT_FALSE(st.took_over);
  auto caps = dispatch("capabilities", Request{}, current_state());
  // Only the end of the JSON is compared, so fields that come earlier may change without breaking
  // this.
  EXPECT_TRUE(json::write(*caps).ends_with(R"("apiPort":7555,"authOptional":true,"terminalHost":"daemon"})"));

  // The takeover: serving again, but terminals stay with the service's way.
  rez::mode::set(rez::mode::ProcessMode::Desktop);
  // Mode and flag are stored separately, so the takeover needs both calls. The mode alone would
  // say desktop, and it is the flag that keeps terminalHost at "daemon".
  set_took_over();
  st = current_state();
  EXPECT_EQ(st.mode, Mode::desktop);
  EXPECT_TRUE(st.took_over);
  EXPECT_EQ(json::write(*dispatch("capabilities", Request{}, st)).find(R"("terminalHost":"daemon")") != std::string::npos,
            true);

  // A squatter holds the port and the window serves nothing: no token.
  EXPECT_EQ(json::write(*dispatch("machine_token_for_webview", Request{}, current_state())), R"("owner-token")");
  // A second settle without a new begin_setup replaces the values at once, and the token returned
  // just before is now null.
  settle({.port = 7555, .withhold_token = true});
  EXPECT_EQ(json::write(*dispatch("machine_token_for_webview", Request{}, current_state())), "null");
}

TEST(WindowState, BuildNumbersFollowTheRegistryTextRule) {
  // One leading plus and leading zeros are accepted, so "+7" and "007" both give 7. 4294967295 is
  // the largest 32-bit value; one more gives no number instead of wrapping to 0. Spaces, a minus
  // sign, trailing letters and bytes outside ASCII are refused too.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {{"22631", 22631},     {"+7", 7},          {"007", 7},       {"4294967295", 4294967295u},
               {"4294967296", {}},   {"99999999999999999999", {}},          {"", {}},
               {"+", {}},            {"++1", {}},        {"-1", {}},       {" 1", {}},
               {"1 ", {}},           {"12a", {}},        {"\xd9\xa1", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_build_number(c.text), c.want) << c.text;
  // This system keeps no such registry: the number is unknown.
  EXPECT_EQ(json::write(*dispatch("os_build_number", Request{})), "null");
}

// Variables that would change the answers are removed first. The caller's env text comes after
// REZ_API_PORT=7421 and so may override it; it is passed to a shell, so values with spaces need
// quotes.
rez::testing::Ran rezdev_ipc(const std::string& env, const std::string& args, const std::string& input = "") {
  const std::string rezdev = (rez::testing::bin_dir() / "rezdev").string();
  return rez::testing::run_shell(
      "env -u REZ_TERMINALS -u REZ_REQUIRE_SIGN_IN -u REZ_AUTH_OPTIONAL -u REZ_AUTORUN -u REZ_PROJECT REZ_API_PORT=7421 " +
          env + " " + rezdev + " ipc " + args,
      input);
}

TEST(WindowStateRezdev, FlagsSayHowTheWindowServes) {
  // REZ_TERMINALS counts only when attached, and " App " shows that case and outer spaces are
  // ignored. In desktop mode "daemon" changes nothing, but --took-over does. REZ_REQUIRE_SIGN_IN=1
  // beats REZ_AUTH_OPTIONAL=1, while the value "true" does not switch it on.
  struct Case {
    std::string env, flags, want;
  } cases[] = {
      {"REZ_TERMINALS=' App '", "--mode attached", R"("authOptional":true,"terminalHost":"app"})"},
      {"", "--mode attached", R"("authOptional":true,"terminalHost":"daemon"})"},
      {"REZ_TERMINALS=daemon", "--mode desktop", R"("authOptional":true,"terminalHost":"app"})"},
      {"REZ_TERMINALS=daemon", "", R"("authOptional":true,"terminalHost":"app"})"},
      {"", "--took-over", R"("authOptional":true,"terminalHost":"daemon"})"},
      {"REZ_REQUIRE_SIGN_IN=1 REZ_AUTH_OPTIONAL=1", "", R"("authOptional":false,"terminalHost":"app"})"},
      {"REZ_REQUIRE_SIGN_IN=true", "", R"("authOptional":true,"terminalHost":"app"})"},
      {"REZ_AUTH_OPTIONAL=0", "--port 9321", R"("apiPort":9321,"authOptional":false,"terminalHost":"app"})"},
  };
  for (const auto& c : cases) {
    auto ran = rezdev_ipc(c.env, "capabilities " + c.flags);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with(c.want + "\n")) << c.env << " " << c.flags << ": " << ran.out;
  }
  // Each is refused before the command runs: "headless" is a mode the flag does not take, 70000 is
  // above 65535, "--port" in last place has no value and falls through to the usage text, and
  // "novalue" has no equals sign.
  for (const char* bad : {"--mode headless", "--port 70000", "--port", "--header novalue", "--bogus"}) {
    auto ran = rezdev_ipc("", std::string("capabilities ") + bad);
    EXPECT_EQ(ran.code, 1) << bad;
  }

  // --raw sends stdin as the body, --header adds the name.
  rez::testing::TempDir run;
  // The file name travels percent-encoded in the header, so "a%20b.txt" has to arrive as "a
  // b.txt".
  auto dropped = rezdev_ipc("XDG_RUNTIME_DIR=" + run.path().string(), "pty_drop_file --raw --header x-file-name=a%20b.txt",
                            "bytes\n");
  ASSERT_EQ(dropped.code, 0) << dropped.err;
  const std::string path = json::parse(dropped.out)->as_string();
  EXPECT_TRUE(path.ends_with("/a b.txt")) << path;
  // The final newline is part of the body: with --raw stdin is passed on untrimmed.
  EXPECT_EQ(rez::testing::read_file(path), "bytes\n");
  // Without --raw the same command gets parsed arguments instead of a body, and has to refuse
  // them.
  auto as_json = rezdev_ipc("XDG_RUNTIME_DIR=" + run.path().string(), "pty_drop_file", R"({"x":1})");
  EXPECT_EQ(as_json.err, "expected the file's bytes as the request body\n");
}

using rez::shell::testing::Loopback;
using rez::shell::testing::Reply;

TEST(WindowCommands, HttpGetBase64PadsShortBodiesAndRefusesAnEmptyAnswer) {
  Loopback server([](const std::string& line, const std::string&) {
    // The space after the path ends it, so "/1" does not match a longer path such as "/10".
    if (line.starts_with("GET /1 ")) return Reply{"200 OK", "text/plain", "a"};
    if (line.starts_with("GET /2 ")) return Reply{"200 OK", "text/plain", "ab"};
    if (line.starts_with("GET /3 ")) return Reply{"200 OK", "text/plain", "abc"};
    return Reply{"204 No Content", "text/plain", ""};
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto fetch = [&](const std::string& url) {
    Request r;
    r.args = json::Value(json::Object{{"url", url}});
    auto out = dispatch("http_get_base64", r);
    return out ? json::write(*out) : out.error();
  };
  // One, two and three bytes cover each padding case of base64: two equals signs, one and none.
  EXPECT_EQ(fetch(base + "/1"), R"("YQ==")");
  EXPECT_EQ(fetch(base + "/2"), R"("YWI=")");
  EXPECT_EQ(fetch(base + "/3"), R"("YWJj")");
  EXPECT_EQ(fetch(base + "/none"), "empty response from " + base + "/none");
  // The address is not trimmed, so the leading space makes the scheme test fail; it shows up as
  // the second space after "got:".
  EXPECT_EQ(fetch(" http://x"), "only http:// and https:// can be fetched, got:  http://x");
  // Stays last, because from here on curl cannot be found and the fetches above need it.
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(fetch(base + "/1"), "curl " + base + "/1: No such file or directory");
}

// A listener on 127.0.0.2 that counts the connections it accepts.
struct CountingListener {
  // If bind or listen fails, port stays 0 and no thread is started; the test checks for that
  // before it relies on the count.
  int fd = -1;
  int port = 0;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::jthread thread;
  CountingListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::jthread([this] {
      while (!stop) {
        // Wakes at least every 50 ms, so the thread notices stop even when nobody connects.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          const int c = ::accept(fd, nullptr, nullptr);
          if (c >= 0) {
            ++accepted;
            ::close(c);
          }
        }
      }
    });
  }
  ~CountingListener() {
    // The thread is stopped and joined before the descriptor is closed; otherwise it could poll a
    // number that has since been given to another file.
    stop = true;
    if (thread.joinable()) thread.join();
    ::close(fd);
  }
};

TEST(WindowCommands, ZuzaroLocateSendsNothingToAHostOffLoopback) {
  rez::testing::TempDir root;
  ScopedEnv agents("REZ_AGENTS_ROOT", root.path().string());
  const auto dir = root.path() / ".zuzaro";
  rez::testing::write_file(dir / "token", " tok ");
  CountingListener far;
  ASSERT_NE(far.port, 0);
  rez::testing::write_file(dir / "daemon.json",
                           R"({"host":"127.0.0.2","port":)" + std::to_string(far.port) + R"(,"pid":1})");
  const std::string rec = (dir / "daemon.json").string();
  EXPECT_EQ(dispatch("zuzaro_locate", Request{}).error(),
            rec + R"( names the host "127.0.0.2", which is not a loopback address: the owner's token is not sent there)");
  // Gives the listener's thread time to accept and count a connection, so that the zero below is
  // not merely read too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(far.accepted.load(), 0);

  Loopback daemon([](const std::string&, const std::string&) {
    return Reply{"200 OK", "application/json", R"({"service":"rez-zuzaro"})"};
  });
  const std::string q = std::to_string(daemon.port());
  // This record names no host, and the address then falls back to 127.0.0.1. The token file holds
  // " tok ", so the expected "tok" also shows that it is trimmed.
  rez::testing::write_file(dir / "daemon.json", R"({"port":)" + q + "}");
  EXPECT_EQ(json::write(*dispatch("zuzaro_locate", Request{})), R"({"url":"ws://127.0.0.1:)" + q + R"(/ws","token":"tok"})");
}

}  // namespace
