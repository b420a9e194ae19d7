#pragma once
// The real program with seats for the hand-off tests: the agents are the
// fake agent of the seats' testdata first on PATH (no agent program runs
// here), and project p1 exists.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "seats/seats/fake_agent.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"
#include "bin/kivd/fixture.hpp"

namespace rez::handoff_testing {

using fake_agent::hex_of;

struct OnKivd {
  rez::testing::TempDir w;
  std::filesystem::path bin;
  kivd_fixture::Served s;

  explicit OnKivd(std::map<std::string, std::string> extra = {});
  std::filesystem::path home() const { return s.home.dir / "home"; }
  std::filesystem::path root() const { return s.home.root(); }

  // Starts a claude seat of project p1 (a failed start is a test failure).
  void start(const std::string& name) const;
  // True once the seat's agent has read `text` within `limit` (scaled).
  bool read(const std::string& name, std::string_view text, std::chrono::milliseconds limit) const;
  // The catalog's hand-off entries (those with a `to`), oldest first.
  std::vector<json::Value> catalog_entries() const;
};

}  // namespace rez::handoff_testing
