// The builder side of the history routes over real HTTP: a sign-in in a
// real keyring on a private D-Bus and the loopback stand-in of the hosted
// builder, which logs what it was asked and can hold an answer back. The
// wait for the builder runs on the monotonic clock, so a test clock moves
// it past its 10 s without real time passing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "hosted_sign_in.hpp"
#include "kg/history_local/history_local.hpp"

namespace {

namespace hl = rez::history_local;
using Kind = hl::BuilderResult::Kind;

// The path (with its query) of the builder's last request, "" before any.
std::string last_path(const rez::kivd_fixture::HostedSignIn& hosted) {
  const auto asked = hosted.asked();
  if (asked.empty()) return {};
  const auto* p = asked.back().find("path");
  return p && p->is_string() ? p->as_string() : std::string();
}

// Polls until done() holds or about 10 s of real time passed.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

TEST(HistoryBuilder, AnswersFailuresAndABuilderThatAnswersLate) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  rez::testing::TempDir w;
  rez::kivd_fixture::HostedSignIn hosted(w.path());
  ASSERT_TRUE(hosted.ready()) << hosted.why();
  hosted.builder(R"({
    "GET /api/zevireru/history/search":{"status":200,"body":{"hits":[{"ref":"mg:run/a"}]}},
    "GET /api/zevireru/history/node/mg%3Arun%2Fx":{"status":404,"body":{"error":"no such node","code":"nf"}},
    "GET /api/zevireru/history/trace/mg%3Arun%2Fx":{"drop":true},
    "GET /api/zevireru/history/graph":{"hold":"release","status":200,"body":{"nodes":[{"ref":"mg:run/late"}]}}})");
  for (const auto& [k, v] : hosted.env()) rez::env::set_process(k, v);

  struct Case {
    const char* path;
    Kind kind;
    std::uint16_t status;
    std::string message;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/zevireru/history/search?q=a", Kind::Answer, 200, "", R"({"hits":[{"ref":"mg:run/a"}]})"},
           {"/api/zevireru/history/node/mg%3Arun%2Fx", Kind::Failed, 404, "no such node", R"({"error":"no such node","code":"nf"})"},
           {"/api/zevireru/history/trace/mg%3Arun%2Fx", Kind::Broken, 502, "", "null"},
       }) {
    const auto r = hl::ask_builder(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path << ": " << r.message;
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.kind != Kind::Broken) EXPECT_EQ(r.message, c.message) << c.path;
    else EXPECT_TRUE(r.message.starts_with("could not reach the builder: ")) << r.message;
    EXPECT_EQ(rez::json::write(r.answer), c.answer) << c.path;
    EXPECT_EQ(last_path(hosted), c.path);
  }

  // The builder holds its answer: the wait ends at 10 s of the monotonic
  // clock, not before, and the answer that comes afterwards is dropped.
  {
    rez::clock::ManualMonotonic clock;
    std::atomic<bool> done = false;
    hl::BuilderResult late;
    std::thread asker([&] {
      late = hl::ask_builder("/api/zevireru/history/graph?level=L0");
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return last_path(hosted) == "/api/zevireru/history/graph?level=L0"; }));
    clock.advance(9'999);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong early end to show
    EXPECT_FALSE(done.load());
    clock.advance(1);
    asker.join();
    EXPECT_EQ(late.kind, Kind::Late);
    rez::json::Value answer = rez::json::Value(rez::json::Object{});
    hl::add_sources(answer, hl::LocalResult{hl::LocalResult::Kind::Answer, {}, 0, ""}, late);
    EXPECT_EQ(rez::json::write(answer), R"({"sources":{"local":"ok","cloud":"unavailable: the builder did not answer in time"}})");
  }
  rez::testing::write_file(w / "release", "");

  // With no limit of its own the call waits for the held answer.
  hosted.builder(R"({"GET /api/zevireru/history/neighbors/mg%3Arun%2Fx":{"hold":"release2","status":200,"body":{"nodes":[]}}})");
  std::atomic<bool> done = false;
  hl::BuilderResult unbounded;
  std::thread asker([&] {
    unbounded = hl::ask_builder("/api/zevireru/history/neighbors/mg%3Arun%2Fx", std::nullopt);
    done = true;
  });
  {
    rez::clock::ManualMonotonic clock;
    ASSERT_TRUE(eventually([&] { return last_path(hosted) == "/api/zevireru/history/neighbors/mg%3Arun%2Fx"; }));
    clock.advance(60'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
  }
  rez::testing::write_file(w / "release2", "");
  asker.join();
  EXPECT_EQ(unbounded.kind, Kind::Answer);
  EXPECT_EQ(rez::json::write(unbounded.answer), R"({"nodes":[]})");
  for (const auto& [k, v] : hosted.env()) rez::env::unset_process(k);
}

}  // namespace
