/*
 * Exercises the governor through its public functions, with files in temporary folders and
 * hand-built loads. One group covers the stored form: the defaults, the merge of partial changes,
 * and the refusals that must leave no file behind. The other covers decisions: the admission test
 * changes its inputs step by step and keeps the earlier ones, and the pressure test swaps the fake
 * proc files between readings. Messages are compared as text, so rewording one means changing the
 * tests with it.
 */
#include "governance/orch_governor/governor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace gov = rez::orch_governor;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::testing::TempDir;

// Dereferences the parse result without a test, so it is for valid JSON only.
json::Value parsed_governor(const std::string& s) { return *json::parse(s); }

TEST(Governor, DefaultsAndTheFileFormKeepTheNineteenKeysInOrder) {
  // The whole text is compared, so a moved, renamed or newly added setting shows up here.
  const auto text = json::write(json::to_value(gov::defaults()));
  EXPECT_EQ(text,
            R"({"enabled":true,"maxPerOrchestration":3,"maxRunning":6,"perVendor":{"antigravity":2,"claude":4,"codex":4,)"
            R"("gemini":2,"opencode":2},"minFreeMb":4096,"maxAgentsPerSeat":5,"tickMs":3000,"heartbeatMs":30000,)"
            R"("askAfterMs":120000,"stallAfterMs":600000,"silentMs":1200000,"maxNudges":2,"closeAfterMs":120000,)"
            R"("maxMemoryPressure":30.0,"seatRestartLimit":2,"seatMemoryMax":"","seatMemoryHigh":"",)"
            R"("orchestratorMemoryMax":"4G","orchestratorMemoryHigh":"3G"})");
  TempDir d;
  const fs::path f = d / "g.json";
  EXPECT_EQ(json::write(json::to_value(gov::load_from(f))), text);  // missing: the defaults
  rez::testing::write_file(f, "{}");
  EXPECT_EQ(json::write(json::to_value(gov::load_from(f))), text);
  // A given perVendor replaces the default map rather than merging with it, and the unknown key
  // nope is skipped.
  rez::testing::write_file(f, R"({"maxRunning":10,"perVendor":{"claude":1},"nope":1})");
  const auto g = gov::load_from(f);
  EXPECT_EQ(g.max_running, 10u);
  EXPECT_EQ(g.per_vendor, (std::map<std::string, std::uint32_t>{{"claude", 1}}));
  rez::testing::write_file(f, "");  // does not parse: the defaults
  EXPECT_EQ(gov::load_from(f).max_running, 6u);
}

TEST(Governor, TheCheckNamesEveryBrokenRuleInItsOrder) {
  // Each change becomes a Governor whose other fields hold their defaults; an empty sentence means
  // that check passes. The case with two durations gives them in reverse, to show that the order
  // follows check and not the JSON.
  struct Case {
    const char* change;
    const char* sentence;
  } cases[] = {
      {R"({"maxPerOrchestration":0,"maxRunning":200})", "maxPerOrchestration is 1 to 64; maxRunning is 1 to 128"},
      {R"({"tickMs":499})", "tickMs is 500 to 60000"},
      {R"({"tickMs":60001})", "tickMs is 500 to 60000"},
      {R"({"closeAfterMs":604800001,"heartbeatMs":-1})", "heartbeatMs is 0 to a week; closeAfterMs is 0 to a week"},
      {R"({"perVendor":{"":1,"x":129}})", "perVendor maps a vendor name to 0 to 128"},
      {R"({"maxAgentsPerSeat":6})", "maxAgentsPerSeat is 1 to 5 (the founder's cap, 50.66-Q05)"},
      {R"({"tickMs":100,"maxNudges":11})", "tickMs is 500 to 60000; maxNudges is 0 to 10"},
      {R"({"maxMemoryPressure":100.5})", "maxMemoryPressure is 0 (off) to 100 percent"},
      {R"({"seatMemoryMax":"100M"})", "seatMemoryMax is a size such as 6G, off, or empty for the machine's terminal.memory"},
      {R"({"orchestratorMemoryHigh":"lots"})",
       "orchestratorMemoryHigh is a size such as 3G, off, or empty for the machine's terminal.memory"},
      {R"({"tickMs":500,"seatMemoryMax":"off","seatMemoryHigh":"  ","maxMemoryPressure":0,"closeAfterMs":604800000})", ""},
  };
  for (const auto& c : cases) {
    auto g = json::from_value<gov::Governor>(parsed_governor(c.change));
    ASSERT_TRUE(g) << c.change;
    EXPECT_EQ(gov::check(*g).value_or(""), c.sentence) << c.change;
  }
}

TEST(Governor, AChangeIsRefusedWholeOrWrittenWholeAndTwoAtOnceBothLand) {
  TempDir d;
  // The folder cfg does not exist yet, so the first accepted change also has to create it.
  const fs::path f = d / "cfg" / "orch-governor.json";
  EXPECT_EQ(gov::update_at(f, parsed_governor(R"({"TickMs":100})")).error().message, "'TickMs' is not a governor setting");
  EXPECT_EQ(gov::update_at(f, parsed_governor("5")).error().message, "the governor is a JSON object");
  // The text after the prefix comes from the JSON reader, so only the start is compared; rfind
  // with position 0 can match nowhere else.
  EXPECT_EQ(gov::update_at(f, parsed_governor(R"({"tickMs":-1})")).error().message.rfind("the governor cannot take that: ", 0),
            0u);
  EXPECT_EQ(gov::update_at(f, parsed_governor(R"({"tickMs":100,"maxNudges":11})")).error().message,
            "tickMs is 500 to 60000; maxNudges is 0 to 10");
  // None of the four refusals may have created the file.
  EXPECT_FALSE(fs::exists(f));
  auto g = gov::update_at(f, parsed_governor(R"({"enabled":false,"perVendor":{"claude":1}})"));
  ASSERT_TRUE(g) << g.error().message;
  const auto text = rez::testing::read_file(f);
  EXPECT_EQ(text, json::write_pretty(json::to_value(*g)) + "\n");
  EXPECT_NE(text.find("\n  \"orchestratorMemoryHigh\": \"3G\""), std::string::npos);
  EXPECT_EQ(gov::load_from(f).per_vendor.size(), 1u);
  // Two owners change two settings at the same moment: both stay.
  for (int round = 0; round < 20; ++round) {
    // Each thread loads the whole governor and writes it whole, so without the lock one write
    // could undo the other. Both values differ from those of the round before, which exposes a
    // lost change.
    std::thread a([&] { (void)gov::update_at(f, parsed_governor(R"({"maxRunning":)" + std::to_string(10 + round) + "}")); });
    std::thread b([&] { (void)gov::update_at(f, parsed_governor(R"({"maxNudges":)" + std::to_string(round % 10) + "}")); });
    a.join();
    b.join();
    const auto now = gov::load_from(f);
    EXPECT_EQ(now.max_running, 10u + round);
    EXPECT_EQ(now.max_nudges, static_cast<std::uint32_t>(round % 10));
  }
}

TEST(Governor, AdmissionRefusesInItsOrder) {
  gov::Governor g;
  gov::Load load;
  load.free_mb = 5000;
  gov::Candidate c;
  c.orch = "o";
  c.vendor = "claude";
  // Captures by reference, so each call judges the current g, load and c.
  auto why = [&] { return gov::refusal(g, load, c).value_or(""); };
  EXPECT_EQ(why(), "");
  c.spend_cap_usd = 5;
  c.spent_usd = 5;
  EXPECT_EQ(why(), "its orchestration spent $5.00 of its $5.00 cap");
  // Just under the cap passes, though rounded to cents it would read 5.00. The 3 in the candidate
  // then outweighs the 1 in the load.
  c.spent_usd = 4.999;
  c.running = 3;
  load.per_orchestration["o"] = 1;
  EXPECT_EQ(why(), "its orchestration runs 3 nodes, the most it may at once (3)");
  c.running = 0;
  load.running = 6;
  EXPECT_EQ(why(), "this machine runs 6 nodes, the most it may at once (6)");
  load.running = 5;
  load.per_vendor["claude"] = 4;
  EXPECT_EQ(why(), "4 claude nodes run, the most at once (4)");
  c.vendor = "pi";  // no limit of its own
  load.free_mb = 3976;
  EXPECT_EQ(why(), "3976 MiB of memory is available, under the floor of 4096 MiB");
  // With no reading of free memory the floor is skipped and the pressure line is reached.
  load.free_mb.reset();
  load.pressure = 35.0;
  EXPECT_EQ(why(), "memory pressure is 35.0% (some avg10), above the line of 30%: nothing new starts until it falls "
                   "(systemd-oomd acts at 50%)");
  // Equal to the line is not above it.
  load.pressure = 30.0;
  EXPECT_EQ(why(), "");
  g.max_memory_pressure = 0;
  load.pressure = 99;
  EXPECT_EQ(why(), "");
  // The switch is tested first, ahead of everything still set above.
  g.enabled = false;
  EXPECT_EQ(why(), "the executor is off (PUT /api/orchestrations/executor {enabled:true})");
}

TEST(Governor, PressureIsSomeAvg10ElseTheMemoryLoadMapped) {
  TempDir d;
  fs::create_directories(d / "pressure");
  // The full line carries 9.00, so taking the wrong line would show.
  rez::testing::write_file(d / "pressure" / "memory",
                           "some avg10=12.34 avg60=1.00 avg300=0.00 total=1\nfull avg10=9.00 avg60=0 avg300=0 total=0\n");
  // Here 870 of 1000 kB are in use, which maps to (87 - 80) x 5 = 35; this must not count while
  // pressure/memory exists.
  rez::testing::write_file(d / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 130 kB\n");
  EXPECT_DOUBLE_EQ(*gov::memory_pressure(d.path()), 12.34);
  fs::remove(d / "pressure" / "memory");
  EXPECT_DOUBLE_EQ(*gov::memory_pressure(d.path()), 35.0);  // 87 % in use
  rez::testing::write_file(d / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 200 kB\n");
  EXPECT_DOUBLE_EQ(*gov::memory_pressure(d.path()), 0.0);  // 80 %
  rez::testing::write_file(d / "meminfo", "MemTotal: 8388608 kB\nMemAvailable: 4194304 kB\n");
  EXPECT_EQ(gov::free_memory_mb(d.path()), 4096u);
  fs::remove(d / "meminfo");
  EXPECT_FALSE(gov::memory_pressure(d.path()));
  EXPECT_FALSE(gov::free_memory_mb(d.path()));
}

}  // namespace
