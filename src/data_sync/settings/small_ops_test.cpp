// The small operations on real folders and plain records.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "data_sync/settings/small_ops.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// Walks one chain folder from absent to filled, so each expectation builds on the state the lines
// before it left.
TEST(SmallOps, NextBundleNumber) {
  testing::TempDir t;
  EXPECT_EQ(data_sync::bundles::next_seq(std::nullopt), std::nullopt);
  EXPECT_EQ(data_sync::bundles::next_seq(t / "missing"), 1u);
  fs::create_directories(t / "chain");
  EXPECT_EQ(data_sync::bundles::next_seq(t / "chain"), 1u);
  // The gap between 2 and 5 tells the last number apart from a count, which would give 4. The text
  // file carries the highest number but is no bundle, so 10 would mean it had been counted.
  for (const char* name : {"0001-full.duzozir", "0002-incr.duzozir", "0005-incr.duzozir", "0009-notes.txt"})
    testing::write_file(t / "chain" / name, "x");
  EXPECT_EQ(data_sync::bundles::next_seq(t / "chain"), 6u);
}

// Runs both loop checks on the same records, since the stage lookup must give nothing whenever the
// loop is not done.
TEST(SmallOps, FinishedLoopsAndPrefixes) {
  const json::Value tmpl = *json::parse(R"({"stages":[{"id":"plan"},{"id":"build"}]})");
  struct Case {
    const char* loop;
    bool done;
  } cases[] = {{R"({"status":"done"})", true},  {R"({"status":"Done"})", false}, {R"({"status":"done "})", false},
               {R"({"status":1})", false},       {R"({})", false},                {R"("done")", false}};
  for (const auto& c : cases) {
    const auto loop = json::parse(c.loop);
    // Stops the test before a failed parse is dereferenced.
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop_action::done_only(*loop).has_value(), c.done) << c.loop;
    EXPECT_EQ(loop_action::first_stage_when_done(*loop, tmpl), c.done ? std::optional<std::string>("plan") : std::nullopt)
        << c.loop;
  }
  EXPECT_EQ(loop_action::done_only(std::nullopt), std::nullopt);
  const json::Value done = *json::parse(R"({"status":"done"})");
  // With the loop finished, only the template can be the cause of an empty answer here.
  EXPECT_EQ(loop_action::first_stage_when_done(done, *json::parse(R"({"stages":[]})")), std::nullopt);
  EXPECT_EQ(loop_action::first_stage_when_done(done, *json::parse(R"({})")), std::nullopt);

  EXPECT_EQ(task_loop::prefixed_text("x", "note"), "note: x");
  EXPECT_EQ(task_loop::prefixed_text("x", std::nullopt), "x");
  EXPECT_EQ(task_loop::prefixed_text(std::nullopt, "note"), std::nullopt);
}

}  // namespace
}  // namespace rez
