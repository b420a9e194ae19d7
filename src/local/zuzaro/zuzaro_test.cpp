// The agent daemon's call against a python3 loopback stub (the daemon is
// the maker's separate program and cannot run here); the stub logs what it
// was asked. Then the port and unit-file lookups.
#include "local/zuzaro/zuzaro.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "service/runtime/runtime.hpp"
#include "service/runtime/timer.hpp"

namespace rez::zuzaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStub = rez::testing::source_dir() / "src/orchestration/tab_agents/testdata/daemon-stub.py";

struct Stub {
  rez::testing::TempDir dir;
  pid_t pid = -1;
  fs::path log = dir / "log.jsonl";
  explicit Stub(const std::string& answers, const char* delay = "0") {
    std::ofstream(dir / "answers.json") << answers;
    rez::env::set_process("REZ_AGENTS_ROOT", dir.path().c_str());
    start(delay);
  }
  // A fresh daemon in the same folder: a new port and daemon.json.
  void restart() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fs::remove(dir / ".zuzaro" / "daemon.json");
    start("0");
  }
  void start(const char* delay) {
    pid = ::fork();
    if (pid == 0) {
      ::execlp("python3", "python3", kStub.c_str(), dir.path().c_str(), (dir / "answers.json").c_str(), log.c_str(),
               delay, nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(dir / ".zuzaro" / "daemon.json"); ++i) std::this_thread::sleep_for(25ms);
  }
  ~Stub() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    rez::env::unset_process("REZ_AGENTS_ROOT");
  }
  std::vector<json::Value> asked() const {
    std::vector<json::Value> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(*v);
    return out;
  }
};

TEST(ZuzaroCall, AnswersAreResultsOrRefusalsWithTheirStatus) {
  Stub s(R"({"orch_list":{"ok":true,"result":{"orchestrations":[{"id":"orc_0123456789ab"}]}},
            "orch_get":{"$status":404,"$body":{"ok":false,"error":{"message":"no such orchestration"}}},
            "bare":{"ok":true},
            "okfalse":{"ok":false},
            "text":{"$status":500,"$raw":true,"$body":"not json"}})");
  ASSERT_TRUE(fs::exists(s.dir / ".zuzaro" / "daemon.json"));
  auto listed = orch_call("orch_list", json::Value(json::Object{{"project", "p1"}, {"limit", 60}}));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->find("orchestrations")->as_array().size(), 1u);

  struct Case {
    const char* op;
    std::uint16_t status;
    const char* message;
  } refusals[] = {
      {"orch_get", 404, "no such orchestration"},
      {"okfalse", 200, "rez-zuzaro answered with an error"},
      {"text", 500, "rez-zuzaro answered with an error"},
  };
  for (const auto& c : refusals) {
    auto r = orch_call(c.op, json::Value(nullptr));
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().kind, CallError::Kind::Refused) << c.op;
    EXPECT_EQ(r.error().status, c.status) << c.op;
    EXPECT_EQ(r.error().message, c.message) << c.op;
  }
  auto bare = orch_call("bare", json::Value(nullptr));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->is_null());

  auto asked = s.asked();
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0].find("path")->as_string(), "/rpc");
  EXPECT_EQ(asked[0].find("auth")->as_string(), "Bearer stub-token");  // the line end trimmed
  EXPECT_EQ(asked[0].find("body")->as_string(), R"({"op":"orch_list","args":{"project":"p1","limit":60}})");
}

// Calls from one thread keep their connection to a daemon that keeps it
// open; a restarted daemon (new port, its token rewritten in place) is found
// and told the new token at once.
TEST(ZuzaroCall, AKeptConnectionAndARestartedDaemon) {
  rez::env::set_process("REZ_STUB_KEEP_ALIVE", "1");
  Stub s(R"({"orch_get":{"ok":true,"result":{"id":"orc_1"}}})");
  const json::Value args(json::Object{{"id", "orc_1"}});
  for (int i = 0; i < 3; ++i) {
    auto r = orch_call("orch_get", args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->find("id")->as_string(), "orc_1");
  }
  auto asked = s.asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(json::write(*asked[0].find("peer")), json::write(*asked[2].find("peer")));  // one connection

  s.restart();
  rez::env::unset_process("REZ_STUB_KEEP_ALIVE");  // the restarted one keeps connections too
  std::ofstream(s.dir / ".zuzaro" / "token", std::ios::in | std::ios::out) << "stub-tokeX\n";  // same size
  auto r = orch_call("orch_get", args);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  asked = s.asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[3].find("auth")->as_string(), "Bearer stub-tokeX");
}

// The call with no thread waiting, to its end.
Result<json::Value, CallError> call_async(std::string_view op, const json::Value& args,
                                          std::chrono::milliseconds within = kRequestLimit) {
  std::promise<Result<json::Value, CallError>> p;
  auto f = p.get_future();
  orch_call_async(op, args, within, [&p](Result<json::Value, CallError> r) { p.set_value(std::move(r)); });
  return f.get();
}

// The I/O threads' call answers as the blocking one does, case by case, and
// sends the same body with the same token.
TEST(ZuzaroCall, WithNoThreadWaitingTheOutcomesAreTheSame) {
  Stub s(R"({"orch_list":{"ok":true,"result":{"orchestrations":[{"id":"orc_0123456789ab"}]}},
            "orch_get":{"$status":404,"$body":{"ok":false,"error":{"message":"no such orchestration"}}},
            "bare":{"ok":true},
            "okfalse":{"ok":false},
            "text":{"$status":500,"$raw":true,"$body":"not json"}})");
  const json::Value args(json::Object{{"project", "p1"}, {"limit", 60}});
  for (const char* op : {"orch_list", "orch_get", "bare", "okfalse", "text"}) {
    auto blocking = orch_call(op, args);
    auto async = call_async(op, args);
    ASSERT_EQ(blocking.has_value(), async.has_value()) << op;
    if (blocking) {
      EXPECT_EQ(json::write(*blocking), json::write(*async)) << op;
    } else {
      EXPECT_EQ(async.error().kind, blocking.error().kind) << op;
      EXPECT_EQ(async.error().status, blocking.error().status) << op;
      EXPECT_EQ(async.error().message, blocking.error().message) << op;
    }
  }
  auto asked = s.asked();
  ASSERT_EQ(asked.size(), 10u);
  for (std::size_t i = 0; i < asked.size(); i += 2) {
    EXPECT_EQ(asked[i + 1].find("body")->as_string(), asked[i].find("body")->as_string());
    EXPECT_EQ(asked[i + 1].find("auth")->as_string(), "Bearer stub-token");
  }
  EXPECT_EQ(asked[1].find("body")->as_string(), R"({"op":"orch_list","args":{"project":"p1","limit":60}})");
}

// The kept address is not trusted past the daemon: one that restarted on
// another port refuses the old one, and a token rewritten in place is
// answered 401; either way the files are looked at again and the call made
// once more, reaching the daemon once.
TEST(ZuzaroCall, WithNoThreadWaitingARestartedDaemonIsFoundAtOnce) {
  Stub s(R"({"orch_get":{"ok":true,"result":{"id":"orc_1"}}})");
  const json::Value args(json::Object{{"id", "orc_1"}});
  ASSERT_TRUE(call_async("orch_get", args).has_value());
  s.restart();
  auto moved = call_async("orch_get", args);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  std::ofstream(s.dir / ".zuzaro" / "token", std::ios::in | std::ios::out) << "stub-tokeX\n";  // same size
  auto retold = call_async("orch_get", args);
  ASSERT_TRUE(retold.has_value()) << retold.error().message;
  auto asked = s.asked();
  ASSERT_EQ(asked.size(), 4u);  // the first daemon's one, then one each, the 401 besides
  EXPECT_EQ(asked[1].find("auth")->as_string(), "Bearer stub-token");
  EXPECT_EQ(asked[2].find("auth")->as_string(), "Bearer stub-token");  // answered 401
  EXPECT_EQ(asked[3].find("auth")->as_string(), "Bearer stub-tokeX");

  // The daemon gone: refused, looked again, no daemon.json.
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
  s.pid = -1;
  fs::remove(s.dir / ".zuzaro" / "daemon.json");
  auto gone = call_async("orch_get", args);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().unreachable());
  EXPECT_TRUE(gone.error().message.ends_with("(no daemon.json)")) << gone.error().message;
}

TEST(ZuzaroCall, ASilentDaemonIsLeftAfterTheCallsBound) {
  Stub s(R"({"orch_list":{"ok":true,"result":{}}})", "4");
  const auto began = std::chrono::steady_clock::now();
  auto r = orch_call("orch_list", json::Value(nullptr), 1500ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().unreachable());
  EXPECT_TRUE(r.error().timed_out);
  EXPECT_TRUE(r.error().message.starts_with("could not reach rez-zuzaro at http://127.0.0.1:")) << r.error().message;
  EXPECT_LT(took, 1500ms + 500ms * rez::testing::kTimeScale);

  // The same with no thread waiting: given up at its bound, as not answering in time.
  auto left = call_async("orch_list", json::Value(nullptr), 1500ms);
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().unreachable());
  EXPECT_TRUE(left.error().timed_out);
  EXPECT_TRUE(left.error().message.starts_with("could not reach rez-zuzaro at http://127.0.0.1:")) << left.error().message;
}

// More calls to a silent daemon than there are I/O threads: none of them
// holds a thread, so other work of the runtime still runs while they wait,
// and each is left at its own bound.
TEST(ZuzaroCall, CallsToASilentDaemonHoldNoIOThread) {
  Stub s(R"({"orch_list":{"ok":true,"result":{}}})", "30");
  const unsigned n = runtime::global().io_threads() + 2;
  std::vector<std::promise<Result<json::Value, CallError>>> ends(n);
  for (unsigned i = 0; i < n; ++i)
    orch_call_async("orch_list", json::Value(nullptr), 3000ms,
                    [&ends, i](Result<json::Value, CallError> r) { ends[i].set_value(std::move(r)); });
  std::this_thread::sleep_for(300ms);  // all of them waiting now
  std::promise<void> ran;
  runtime::post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(1500ms), std::future_status::ready);
  for (auto& e : ends) {
    auto r = e.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().unreachable());
  }
}

// Calls to a silent daemon with several bounds at once, the longest made
// first: each is left at its own bound, the shorter ones not held to the
// longer one's.
TEST(ZuzaroCall, CallsOfSeveralBoundsAreEachLeftAtTheirOwn) {
  Stub s(R"({"orch_list":{"ok":true,"result":{}}})", "30");
  const std::vector<std::chrono::milliseconds> bounds{2400ms, 600ms, 1500ms};
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::promise<std::pair<Result<json::Value, CallError>, std::chrono::steady_clock::duration>>> ends(
      bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i)
    orch_call_async("orch_list", json::Value(nullptr), bounds[i], [&ends, i, began](Result<json::Value, CallError> r) {
      ends[i].set_value({std::move(r), std::chrono::steady_clock::now() - began});
    });
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    auto [r, took] = ends[i].get_future().get();
    ASSERT_FALSE(r) << bounds[i].count();
    EXPECT_TRUE(r.error().timed_out) << r.error().message;
    EXPECT_GE(took, bounds[i]);
    EXPECT_LT(took, bounds[i] + 500ms * rez::testing::kTimeScale) << bounds[i].count();
  }
}

TEST(ZuzaroCall, TheTokenStaysHereUnlessTheDaemonIsOnThisMachine) {
  rez::testing::TempDir d;
  rez::env::set_process("REZ_AGENTS_ROOT", d.path().c_str());
  fs::create_directories(d / ".zuzaro");
  struct Case {
    const char* info;
    const char* message;
  } cases[] = {
      {nullptr, "no rez-zuzaro is running for {} (no daemon.json)"},
      {"not json", "no rez-zuzaro is running for {} (no daemon.json)"},
      {R"({"host":"10.1.2.3","port":9})", "rez-zuzaro names 10.1.2.3, which is not this machine; the token stays here"},
      {R"({"port":"9"})", "daemon.json names no port"},
      {R"({"port":-1})", "daemon.json names no port"},
      {R"({"port":9.5})", "daemon.json names no port"},
      {"[9]", "daemon.json names no port"},
      {R"({"port":9})", "cannot read the daemon's token: "},
  };
  for (const auto& c : cases) {
    fs::remove(d / ".zuzaro" / "daemon.json");
    if (c.info) std::ofstream(d / ".zuzaro" / "daemon.json") << c.info;
    auto r = orch_call("x", json::Value(nullptr));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().unreachable());
    std::string want = c.message;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, (d / ".zuzaro").string());
    EXPECT_TRUE(r.error().message.starts_with(want)) << c.info << ": " << r.error().message;
  }
  // A token that would break its header line is never sent.
  std::ofstream(d / ".zuzaro" / "token") << "t\r\nX-Other: 1\n";
  for (bool async : {false, true}) {
    auto r = async ? call_async("x", json::Value(nullptr)) : orch_call("x", json::Value(nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the daemon's token holds characters a header cannot carry");
  }
  // Nothing listens on the named port: unreachable, with the address.
  std::ofstream(d / ".zuzaro" / "token") << "t\n";
  std::ofstream(d / ".zuzaro" / "daemon.json") << R"({"host":"::1","port":1})";
  for (bool async : {false, true}) {
    auto r = async ? call_async("x", json::Value(nullptr)) : orch_call("x", json::Value(nullptr));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("could not reach rez-zuzaro at http://[::1]:1/rpc: ")) << r.error().message;
  }
  rez::env::set_process("REZ_AGENTS_ROOT", "  ");
  EXPECT_EQ(agents_root(), fs::path(std::getenv("HOME")) / "Agents");
  rez::env::unset_process("REZ_AGENTS_ROOT");
}

TEST(ZuzaroService, PortAndUnitFile) {
  rez::testing::TempDir d;
  fs::create_directories(d / ".zuzaro");
  Settings s;
  s.home = d / "home";
  s.agents_root = d.path();
  s.unit = "rez-zuzaro.service";
  EXPECT_EQ(unit_file_path(s), d / "home/.config/systemd/user/rez-zuzaro.service");
  struct Case {
    const char* info;
    std::uint16_t port;
  } cases[] = {{nullptr, 7480},           {R"({"port":7481})", 7481}, {R"({"port":0})", 7480},
               {R"({"port":70000})", 7480}, {R"({"port":"7481"})", 7480}, {"[1]", 7480}};
  for (const auto& c : cases) {
    fs::remove(d / ".zuzaro" / "daemon.json");
    if (c.info) std::ofstream(d / ".zuzaro" / "daemon.json") << c.info;
    EXPECT_EQ(port(s), c.port) << (c.info ? c.info : "none");
  }
  s.port = 7500;  // the setting wins over the file
  EXPECT_EQ(port(s), 7500);

  rez::env::set_process("REZ_ZUZARO_UNIT", "my-daemon");
  rez::env::set_process("REZ_ZUZARO_PORT", "7499");
  auto e = Settings::from_env();
  EXPECT_EQ(e.unit, "my-daemon.service");
  EXPECT_EQ(e.port, std::optional<std::uint16_t>(7499));
  rez::env::set_process("REZ_ZUZARO_UNIT", "x.service");
  rez::env::set_process("REZ_ZUZARO_PORT", "99999");
  e = Settings::from_env();
  EXPECT_EQ(e.unit, "x.service");
  EXPECT_FALSE(e.port);
  rez::env::unset_process("REZ_ZUZARO_UNIT");
  rez::env::unset_process("REZ_ZUZARO_PORT");
  EXPECT_EQ(Settings::from_env().unit, "rez-zuzaro.service");
}

}  // namespace
}  // namespace rez::zuzaro
