#pragma once
// The desktop window's listener for kivd tests: the seats' testdata
// stub-window (python3; no window runs here) on a loopback port, registered
// with the served kivd through POST /api/desktop. It logs every request it
// is sent, one JSON line each, to `log`.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "bin/kivd/fixture.hpp"

namespace rez::testing {

struct StubWindow {
  std::filesystem::path log;
  FILE* out = nullptr;
  int pid = 0;

  explicit StubWindow(std::filesystem::path log_file) : log(std::move(log_file)) {}
  ~StubWindow() {
    if (!out) return;
    ::kill(pid, SIGTERM);
    ::pclose(out);
  }
  StubWindow(const StubWindow&) = delete;
  StubWindow& operator=(const StubWindow&) = delete;

  void open(const kivd_fixture::Served& s) {
    const std::string cmd =
        "sh -c 'echo $$; exec " + (fake_agent::testdata() / "stub-window").string() + " " + log.string() + "'";
    out = ::popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    int port = 0;
    ASSERT_EQ(std::fscanf(out, "%d %d", &pid, &port), 2);
    auto reg = s.call("POST", "/api/desktop",
                      R"({"port":)" + std::to_string(port) + R"(,"pid":)" + std::to_string(pid) +
                          R"(,"secret":"0123456789abcdef"})");
    ASSERT_EQ(reg.status, 200u) << reg.body;
  }

  // The `spec` of a "center-tab://open" sent for `agent` with `label` (a
  // seat's own start opens its tab too), once it came; null when none came
  // within `limit`.
  json::Value tab_spec(std::string_view agent, std::string_view label, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit * kTimeScale;
    for (;;) {
      if (std::filesystem::exists(log))
        for (const auto& line : read_lines(log)) {
          auto v = json::parse(line);
          const json::Value* b = v && v->is_object() ? v->find("body") : nullptr;
          std::optional<json::Value> body;
          if (b && b->is_string())
            if (auto parsed = json::parse(b->as_string())) body = std::move(*parsed);
          const json::Value* payload = body && body->is_object() ? body->find("payload") : nullptr;
          const json::Value* spec = payload && payload->is_object() ? payload->find("spec") : nullptr;
          const json::Value* a = spec && spec->is_object() ? spec->find("agent") : nullptr;
          const json::Value* l = spec && spec->is_object() ? spec->find("label") : nullptr;
          if (a && a->is_string() && a->as_string() == agent && l && l->is_string() && l->as_string() == label)
            return *spec;
        }
      if (std::chrono::steady_clock::now() >= until) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

}  // namespace rez::testing
