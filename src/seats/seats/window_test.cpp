// What the window is told of a seat's tab: a background tab when a seat
// that reports to a coordinator starts in a project, and the close of its
// archived tab when it ends. The window is a recording stand-in for the
// window's own emitter (the control plane in this process serves as the
// window's would); the agent is the fake agent of testdata/ on PATH.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/env/env.hpp"
#include "control/daemon/tab_bridge.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"

namespace fa = rez::fake_agent;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

struct Window {
  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> heard;
  bool delivered = true;
  std::vector<std::pair<std::string, json::Value>> events() {
    std::lock_guard lk(mu);
    return heard;
  }
};

}  // namespace

TEST(SeatWindow, TheWindowHearsTheTabOpenAndItsArchivedClose) {
  rez::testing::TempDir w;
  const auto bin = fa::install(w.path());
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  rez::env::set_process("PATH", fa::path_with(bin).c_str());
  Window window;
  rez::tab_bridge::set_window_emitter([&](const std::string& event, const json::Value& payload) {
    std::lock_guard lk(window.mu);
    window.heard.emplace_back(event, payload);
    return window.delivered;
  });
  {
    rez::control_plane::InProcess plane;
    ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
    auto a = plane.call("POST", "/api/agents", R"({"name":"w5","profile":"claude","projectId":"p1"})");
    ASSERT_EQ(a.status, 200u) << a.body;
    auto del = plane.call("DELETE", "/api/agents/w5");
    ASSERT_EQ(del.status, 200u) << del.body;
    for (int i = 0; i < 100 && window.events().size() < 2; ++i) std::this_thread::sleep_for(20ms);
    const auto heard = window.events();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].first, "center-tab://open");
    const auto open = json::write(heard[0].second);
    EXPECT_EQ(open.substr(0, open.find("\"requestId\"")),
              R"({"projectId":"p1","worktree":null,"spec":{"kind":"terminal","profile":"seat","agent":"w5",)"
              R"("label":"w5","focus":false,"background":true,"coordinator":"lead","forAgent":null},)");
    EXPECT_EQ(heard[1].first, "center-tab://close");
    const auto close = json::write(heard[1].second);
    // A Claude seat of a project starts a conversation of its own; the close names it.
    const auto started = a.json();
    const auto session = json::write(*started.find("sessionId"));
    ASSERT_EQ(session.size(), 38u) << session;
    EXPECT_EQ(close.substr(0, close.find("\"recordId\"")),
              R"({"projectId":"p1","tabId":"agent-w5","archived":true,"seat":"w5","session":)" + session + ",");
    const auto* id = heard[1].second.find("recordId");
    ASSERT_TRUE(id && id->is_string());
    EXPECT_EQ(id->as_string().substr(0, 19), "work-rez-seat-w5-17") << id->as_string();
    EXPECT_EQ(close.substr(close.find("\"recorded\"")),
              R"("recorded":false,"endedBy":"closed:stop","successor":null})");

    // Without a project the window is told of neither.
    ASSERT_EQ(plane.call("POST", "/api/agents", R"({"name":"w6","profile":"codex"})").status, 200u);
    ASSERT_EQ(plane.call("DELETE", "/api/agents/w6").status, 200u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(window.events().size(), 2u);
  }
  rez::tab_bridge::set_window_emitter({});
  rez::env::set_process("PATH", old_path.c_str());
}
