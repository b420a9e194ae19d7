// What a replay answer of the code-graph service gives the graph-files run.
#include "kg/sources/graph_files.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::sources {
namespace {

// A replay's warnings reach the run only when every one is a text.
TEST(GraphFilesReplay, WarningsOnlyWhenAllAreTexts) {
  struct Case {
    const char* answer;
    std::vector<std::string> warnings;
  } cases[] = {
      {R"({"replay":{"warnings":["a","b"],"changed":true}})", {"a", "b"}},
      {R"({"replay":{"warnings":["a",3]}})", {}},
      {R"({"replay":{"warnings":"a"}})", {}},
      {R"({"other":1})", {}},
      {R"([1])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(replay_warnings(*json::parse(c.answer)), c.warnings) << c.answer;
}

// The run's summary copies the replay's three counts, null where one is missing.
TEST(GraphFilesReplay, TheSummaryCopiesChangedNodesAndLinks) {
  struct Case {
    const char* answer;
    const char* summary;
  } cases[] = {
      {R"({"replay":{"links":4,"changed":true,"nodes":12,"extra":1}})", R"({"changed":true,"nodes":12,"links":4})"},
      {R"({"replay":{"nodes":2}})", R"({"changed":null,"nodes":2,"links":null})"},
      {R"({"other":1})", R"({"changed":null,"nodes":null,"links":null})"},
      {R"({"replay":[1]})", R"({"changed":null,"nodes":null,"links":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write(replay_summary(*json::parse(c.answer))), c.summary) << c.answer;
}

// Without the service the run warns once and tells an empty summary.
TEST(GraphFilesReplay, WithoutTheServiceTheRunWarnsOnce) {
  SourceContext cx;
  cx.project_id = "p1";
  cx.named = true;
  GraphFilesSource source;
  auto out = source.collect(cx);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->warnings, std::vector<std::string>{kNoGraphDaemon});
  EXPECT_EQ(json::write(out->summary), "{}");
  EXPECT_TRUE(out->batch.nodes.empty());
}

}  // namespace
}  // namespace rez::sources
