// The bench gate over real bench folders, and what the cut writes of it.
#include "shipping/releases/bench.hpp"

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/time/time.hpp"

namespace rez::releases {
namespace {

namespace fs = std::filesystem;

// A fixed clock passed to the gate, so ages can be tested to the millisecond.
constexpr std::int64_t kNow = 1'800'000'000'000;  // Unix ms

// A negative argument gives a time after kNow, which the future case uses. The text comes from the
// same time module that the gate parses with.
std::string when_before(std::int64_t ms) { return time::iso_from_ms(static_cast<std::uint64_t>(kNow - ms)); }

TEST(BenchGate, JudgesTheLatestResult) {
  struct Case {
    const char* what;
    // None means that the file is not written at all, which is how the missing verdict is set up.
    std::optional<std::string> verdict, result;
    // "<f>" stands for the bench folder, whose path is known only while the case runs. The loop
    // replaces the whole text with the full advice when it finds the mark.
    std::optional<std::string> advice;  // none: green
  } cases[] = {
      {"missing verdict", std::nullopt, R"({"meta":{"when":")" + when_before(1000) + R"("}})", "no bench result in <f>"},
      {"no run time", R"({"pass":true})", R"({"meta":{}})", "the bench result carries no usable run time"},
      {"a run time without milliseconds", R"({"pass":true})", R"({"meta":{"when":"2027-01-01T00:00:00Z"}})",
       "the bench result carries no usable run time"},
      {"exactly 48 hours", R"({"pass":true})", R"({"meta":{"when":")" + when_before(172'800'000) + R"("}})",
       std::nullopt},
      {"a millisecond older", R"({"pass":true})", R"({"meta":{"when":")" + when_before(172'800'001) + R"("}})",
       "the bench result is 48 hours old (limit 48)"},
      {"in the future", R"({"pass":true})", R"({"meta":{"when":")" + when_before(-5000) + R"("}})", std::nullopt},
      {"seven failures, five named", R"({"pass":false,"failures":["a","b","c","d","e","f","g"]})",
       R"({"meta":{"when":")" + when_before(1) + R"("}})", "7 bench budget(s) failed: a; b; c; d; e"},
      {"a number counts but is not named", R"({"pass":"true","failures":["a",3,"b"]})",
       R"({"meta":{"when":")" + when_before(1) + R"("}})", "3 bench budget(s) failed: a; b"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    testing::write_file(d / "scripts/bench/budgets.json", "{}");
    // The default folder, which the gate uses only while REZ_BENCH_DIR is unset or empty, so these
    // cases depend on the test process not having it set.
    const fs::path folder = d / ".rez/bench/latest";
    fs::create_directories(folder);
    if (c.verdict) testing::write_file(folder / "verdict.json", *c.verdict);
    if (c.result) testing::write_file(folder / "result.json", *c.result);
    const auto gate = bench_gate(d.path(), kNow);
    ASSERT_TRUE(gate) << c.what;
    std::optional<std::string> want = c.advice;
    if (want && want->find("<f>") != std::string::npos)
      *want = "no bench result in " + folder.string() + " (node scripts/bench/bench.mjs run --kivd <release kivd> --suites "
              "server,soak --out " + folder.string() + ")";
    EXPECT_EQ(gate->advice, want) << c.what;
  }
  // An empty folder has no budgets file, so there is no gate at all, which differs from a gate
  // with advice.
  testing::TempDir none;
  EXPECT_FALSE(bench_gate(none.path(), kNow)) << "no budgets file: no gate";
  EXPECT_FALSE(bench_gate(std::nullopt, kNow));
}

TEST(BenchGate, TheBenchFolderSettingAndTheRecord) {
  testing::TempDir d, elsewhere;
  testing::write_file(d / "scripts/bench/budgets.json", "{}");
  testing::write_file(elsewhere / "verdict.json", R"({"pass":true})");
  testing::write_file(elsewhere / "result.json",
                      R"({"meta":{"when":")" + when_before(10) + R"(","version":"1.0.0"},"metrics":{"rps":5}})");
  // The variable holds for the whole process, so it is set just around the one call and removed
  // before the first assertion, which could otherwise end the test with it still set. The
  // repository has no bench folder of its own, so a green gate proves that the setting was
  // followed.
  env::set_process("REZ_BENCH_DIR", elsewhere.path().string());
  const auto green = bench_gate(d.path(), kNow);
  env::unset_process("REZ_BENCH_DIR");
  ASSERT_TRUE(green);
  EXPECT_FALSE(green->advice);
  const auto rec = record_bench(*green, "v1.0.0", "notes", std::nullopt);
  // Compares the written text, so the key order counts too: the three fixed keys, then the
  // summary's. The result names no machine or suites, and both appear as null.
  EXPECT_EQ(json::write(json::Value(rec.report)),
            R"({"kind":"bench","name":"Bench","summary":"within every budget","when":")" + when_before(10) +
                R"(","version":"1.0.0","machine":null,"suites":null,"metrics":{"rps":5}})");
  EXPECT_EQ(rec.notes, "notes");
  EXPECT_FALSE(rec.gate_advice);

  // Built by hand with no summary, as the gate leaves it when the result is missing or has no
  // usable run time.
  const BenchGate red{std::string("2 bench budget(s) failed: a; b"), std::nullopt};
  // Three spaces trim to nothing, so the notes stay empty and the advice goes to the caller,
  // repeating the version exactly as it was sent, with its v.
  const auto advised = record_bench(red, "v2.0.0", "", std::string("   "));
  EXPECT_EQ(advised.notes, "") << "a blank note is no note";
  EXPECT_EQ(advised.gate_advice, std::optional<std::string>(
                                     "Bench would want this fixed before cutting v2.0.0: 2 bench budget(s) failed: a; b. "
                                     "v2.0.0 is cut anyway (a benchNote says why it goes out); this is advice, not a gate"));
  // The note is trimmed to "hotfix" and, with empty notes before it, the paragraph starts without
  // a blank line. Having a note also silences the caller's advice.
  const auto noted = record_bench(red, "2.0.0", "", std::string(" hotfix "));
  EXPECT_EQ(noted.notes, "Bench: released although the bench is red. hotfix");
  EXPECT_FALSE(noted.gate_advice);
  EXPECT_EQ(json::write(*noted.report.find("summary")),
            R"("RED, released anyway: 2 bench budget(s) failed: a; b. Note: hotfix")");
  // Notes that have text are kept in front, with one blank line before the bench paragraph.
  EXPECT_EQ(record_bench(red, "2.0.0", "Fixes.", std::string("x")).notes,
            "Fixes.\n\nBench: released although the bench is red. x");
}

}  // namespace
}  // namespace rez::releases
