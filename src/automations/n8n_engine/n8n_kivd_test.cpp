// The managed n8n and its routes on the real program, with a fake n8n
// program first (it serves a small stateful n8n on N8N_PORT and logs its
// environment and requests): started on request with its own grant, one
// press of connect, the status without secrets, the executions' limit, a bad
// workflow id, attach mode, and the engine ending with the service.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "automations/n8n/test_secrets.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

struct Fake {
  rez::testing::TempDir dir;
  fs::path bin = dir / "n8n";
  std::uint16_t port = kf::free_port();
  Fake() {
    rez::testing::write_file(bin, "#!/bin/sh\nexec python3 '" + rez::n8n::testing::fake_n8n_script().string() +
                                      "' --as-n8n '" + dir.path().string() + "' \"$@\"\n");
    fs::permissions(bin, fs::perms::owner_all);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::map<std::string, std::string> env(const fs::path& n8n_home) const {
    return {{"REZ_N8N_BIN", bin.string()}, {"REZ_N8N_URL", base()}, {"REZ_N8N_HOME", n8n_home.string()},
            {"REZ_KEYCHAIN", "memory"}};
  }
  json::Value started() const {
    std::ifstream in(dir / "env.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::parse(ss.str());
    return v ? *v : json::Value();
  }
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    std::ifstream in(dir / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }
};

bool group_alive(pid_t group) { return ::kill(-group, 0) == 0; }

}  // namespace

TEST(N8nOnKivd, TheEngineStartsOnRequestConnectsInOnePressAndEndsWithTheService) {
  Fake fake;
  rez::testing::TempDir n8n_home;
  pid_t group = 0;
  {
    // A kivd of its own: this test ends it with SIGTERM itself.
    kf::Home home;
    auto settings = fake.env(n8n_home.path());
    settings["MACHINE_TOKEN"] = kf::kToken;
    kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"}, settings);
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    struct {
      std::uint16_t port;
      kf::Answer call(const std::string& m, const std::string& t, const std::string& b = "") const {
        auto a = kf::call(port, m, t, b);
        return a ? *a : kf::Answer{};
      }
    } s{kf::port_of(*info)};
    ASSERT_TRUE(kf::wait_healthy(s.port)) << k.err();
    const kf::Answer before = s.call("GET", "/api/automation/health");
    ASSERT_EQ(before.status, 200u) << before.body;
    EXPECT_EQ(before.json().find("reachable")->as_bool(), false);
    EXPECT_EQ(before.json().find("managed")->as_bool(), true);
    EXPECT_EQ(before.json().find("binFound")->as_bool(), true);

    const kf::Answer started = s.call("POST", "/api/automation/start");
    ASSERT_EQ(started.status, 200u) << started.body;
    EXPECT_TRUE(started.json().find("reachable")->as_bool());
    EXPECT_TRUE(started.json().find("ownedByThisProcess")->as_bool());

    const json::Value logged = fake.started();
    ASSERT_TRUE(logged.find("env")) << "the fake logged no start";
    const json::Value& env = *logged.find("env");
    EXPECT_EQ(kf::str(env, "N8N_USER_FOLDER"), n8n_home.path().string());
    EXPECT_EQ(kf::str(env, "N8N_LISTEN_ADDRESS"), "127.0.0.1");
    EXPECT_EQ(kf::str(env, "N8N_PORT"), std::to_string(fake.port));
    EXPECT_EQ(kf::str(env, "N8N_BLOCK_ENV_ACCESS_IN_NODE"), "false");
    EXPECT_EQ(kf::str(env, "REZ_API_TOKEN").rfind("rzag_", 0), 0u) << kf::str(env, "REZ_API_TOKEN");
    for (const auto& [k, v] : env.as_object()) EXPECT_NE(v.as_string(), kf::kToken) << k << " carries the machine token";
    std::int64_t pgid = 0;
    ASSERT_TRUE(logged.find("pgid")->get_i64(pgid));
    group = static_cast<pid_t>(pgid);
    EXPECT_NE(group, ::getpgid(k.pid()));

    // The engine's grant is a live grant of this service.
    const std::string grant = kf::str(env, "REZ_API_TOKEN");
    EXPECT_NE(kf::call_as(s.port, grant, "GET", "/api/automations").status, 401u) << "the grant is known";

    // One press connects; no minted value comes back.
    const kf::Answer first = s.call("POST", "/api/automation/n8n/connect", "{}");
    ASSERT_EQ(first.status, 200u) << first.body;
    const json::Value report = first.json();
    EXPECT_TRUE(report.find("connected")->as_bool()) << first.body;
    std::vector<std::string> ids, states;
    for (const auto& st : report.find("steps")->as_array()) {
      ids.push_back(kf::str(st, "id"));
      states.push_back(kf::str(st, "state"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"reach", "owner", "api-key", "mcp-access", "mcp-token", "agent-key",
                                             "encryption-key", "register"}));
    EXPECT_EQ(states, (std::vector<std::string>{"kept", "done", "done", "done", "done", "done", "done", "done"}));
    for (const auto& r : fake.requests()) {
      const auto* body = r.find("body");
      if (!body || !body->is_object()) continue;
      if (const auto* raw = body->find("rawApiKey"); raw && raw->is_string())
        EXPECT_EQ(first.body.find(raw->as_string()), std::string::npos);
    }
    const kf::Answer again = s.call("POST", "/api/automation/n8n/connect", "{}");
    ASSERT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(kf::str(again.json().find("steps")->as_array()[1], "state"), "skipped");

    const kf::Answer status = s.call("GET", "/api/automation/n8n/status");
    ASSERT_EQ(status.status, 200u);
    EXPECT_TRUE(status.json().find("connected")->as_bool()) << status.body;
    for (const auto& r : fake.requests())
      if (kf::str(r, "path") == "/rest/api-keys" && kf::str(r, "method") == "POST")
        EXPECT_EQ(status.body.find(kf::str(*r.find("headers"), "x-n8n-api-key")), std::string::npos);

    const kf::Answer executions = s.call("GET", "/api/automation/n8n/executions?limit=1000");
    EXPECT_EQ(executions.status, 200u) << executions.body;
    bool capped = false;
    for (const auto& r : fake.requests())
      capped |= kf::str(r, "path") == "/api/v1/executions" && kf::str(r, "query").find("limit=250") != std::string::npos;
    EXPECT_TRUE(capped);
    const kf::Answer bad = s.call("POST", "/api/automation/n8n/workflows/bad%20id/activate", R"({"active":true})");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(kf::str(bad.json(), "error"), "'bad id' is not an n8n id");

    ASSERT_TRUE(group_alive(group));
    k.signal(SIGTERM);
    EXPECT_NE(k.wait(std::chrono::seconds(15)), -1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (group_alive(group) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(group_alive(group)) << "the engine outlived the service";
}

TEST(N8nOnKivd, AttachModeWithNothingListeningIsRefusedWithItsSentence) {
  Fake fake;
  rez::testing::TempDir n8n_home;
  auto env = fake.env(n8n_home.path());
  env["REZ_N8N_MANAGED"] = "0";
  kf::Served s(env);
  ASSERT_TRUE(s.healthy);
  const kf::Answer r = s.call("POST", "/api/automation/start");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(kf::str(r.json(), "error"), "no automation engine is reachable at " + fake.base() +
                                            " (attach mode, REZ_N8N_MANAGED=0) — start n8n yourself, or unset "
                                            "REZ_N8N_MANAGED to let rez run its own");
  const kf::Answer st = s.call("GET", "/api/automation/n8n/status");
  EXPECT_EQ(st.status, 200u);
  EXPECT_FALSE(st.json().find("reachable")->as_bool());
  EXPECT_EQ(s.call("GET", "/api/automation/n8n/executions").status, 412u) << "no key is held yet";
}
