/*
 * Brings up the real service with the fake agent installed and project p1 created, then starts
 * seats and polls for what their agents read or what the catalog lists. The project has to exist
 * before start(), which makes its seats in p1.
 */
#include "orchestration/session_handoff/handoff_on_kivd.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/testing/time_scale.hpp"

namespace rez::handoff_testing {
namespace {

namespace fa = rez::fake_agent;
namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

std::map<std::string, std::string> env_with(const fs::path& bin, std::map<std::string, std::string> extra) {
  // emplace keeps a key that is already there, so a MACHINE_TOKEN or PATH given by the test wins
  // over these.
  extra.emplace("MACHINE_TOKEN", kf::kToken);
  extra.emplace("PATH", fa::path_with(bin));
  return extra;
}

}  // namespace


OnKivd::OnKivd(std::map<std::string, std::string> extra)
    : bin(fa::install(w.path())), s(env_with(bin, std::move(extra))) {
  // EXPECT, because the fatal ASSERT macros return from the function and cannot be used in a
  // constructor.
  EXPECT_TRUE(s.healthy) << s.k.err();
  EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
}

void OnKivd::start(const std::string& name) const {
  auto a = s.call("POST", "/api/agents", R"({"name":")" + name + R"(","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(a.status, 200u) << a.body;
}

bool OnKivd::read(const std::string& name, std::string_view text, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit * rez::testing::kTimeScale;
  const std::string want = hex_of(text);
  for (;;) {
    if (fa::hex(fa::bytes(home(), name)).find(want) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<json::Value> OnKivd::catalog_entries() const {
  std::vector<json::Value> out;
  const fs::path p = root() / ".rez-catalog" / "handoffs.jsonl";
  if (!fs::exists(p)) return out;
  // A line that does not parse, such as one half written, is skipped; a later poll can pick it up.
  for (const auto& line : rez::testing::read_lines(p))
    if (auto v = json::parse(line); v && v->find("to")) out.push_back(std::move(*v));
  return out;
}

}  // namespace rez::handoff_testing
