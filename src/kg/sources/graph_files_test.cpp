// What a replay answer of the code-graph service gives the graph-files run.
#include "kg/sources/graph_files.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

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

}  // namespace
}  // namespace rez::sources
