#pragma once
// The served kivd of the view-seat tests: the fake agent first on PATH as
// claude, plain project folders, and a project p1 whose layout adds the
// views `plan` (an agent panel with the role planner) and `triage` (an
// agent panel of its own).
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::views_fixture {

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;

inline constexpr const char* kViewsLayout =
    R"({"overlay":{"views":{"add":[{"id":"plan","label":"Plan","widgets":[{"id":"w1","component":"agent-panel",)"
    R"("props":{"role":"planner"}}]},{"id":"triage","label":"Triage","widgets":[{"id":"w2","component":"agent-panel",)"
    R"("props":{"role":"triager"}}]},{"id":"notes","label":"Notes","widgets":[{"id":"w3","component":"markdown"}]}]}}})";

struct Views {
  rez::testing::TempDir w;
  std::filesystem::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken},
                {"PATH", fa::path_with(bin)},
                {"REZ_STORE_FORMAT", "1"},
                {"REZ_AGENTS_ROOT", (w / "agents").string()}}};

  std::filesystem::path home() const { return s.home.dir / "home"; }
  std::filesystem::path project() const { return s.home.root() / "p1"; }

  // The project and its views; false (with the failure recorded) when
  // either could not be made.
  bool make_project() {
    if (!s.healthy) {
      ADD_FAILURE() << s.k.err();
      return false;
    }
    auto made = s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})");
    if (made.status != 200) {
      ADD_FAILURE() << made.body;
      return false;
    }
    auto put = s.call("PUT", "/api/projects/p1/layout", kViewsLayout);
    if (put.status != 200) {
      ADD_FAILURE() << put.body;
      return false;
    }
    return true;
  }

  // Starts the view's seat and waits until the fake sits idle at its
  // prompt; its seat name, or "" (with the failure recorded).
  std::string start(const std::string& view) {
    auto started = s.call("POST", "/api/projects/p1/tab-agents/" + view + "/start", R"({"timeoutMs":10000})");
    if (started.status != 200) {
      ADD_FAILURE() << started.body;
      return "";
    }
    const std::string name = kf::str(started.json(), "name");
    auto idle = s.poll("/api/agents/" + name, [](const json::Value& v) {
      const auto* a = v.is_object() ? v.find("agent") : nullptr;
      const auto* st = a && a->is_object() ? a->find("agent_status") : nullptr;
      return st && st->is_string() && st->as_string() == "idle";
    });
    const auto* agent = idle.is_object() ? idle.find("agent") : nullptr;
    if (!agent || kf::str(*agent, "agent_status") != "idle") ADD_FAILURE() << "the seat never went idle";
    return name;
  }

  // Whether the seat's fake read `text` within a few seconds.
  bool read(const std::string& name, const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    const std::string want = fa::hex_of(text);
    while (std::chrono::steady_clock::now() < until) {
      if (fa::hex(fa::bytes(home(), name)).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

}  // namespace rez::views_fixture
