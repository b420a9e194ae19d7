/*
 * Checks the path mapping against one table of names and wanted results: the moved files, record
 * files, and names that must come back unchanged, the empty one included.
 */
#include "v2/layout/legacy_path.hpp"

#include <gtest/gtest.h>

namespace rez::layout_v2 {
namespace {

TEST(LegacyPath, MapsTheSingleFileNamesAndKeepsTheRest) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"prd.json", "docs/prd"},
      {"scope.json", "docs/scope"},
      {"brainstorm.json", "docs/brainstorm"},
      {"changelog.jsonl", "log"},
      {"tasks.json", "tasks"},
      {"outline_edges.json", "tasks"},
      {"files.json", "files"},
      {"comments.json", "comments"},
      {"attachments.json", "attachments"},
      {"briefing.md", "docs/text/briefing.md"},
      {"records/ask_questions.json", "records/ask_questions"},
      {"records/a.json", "records/a"},
      // Unchanged: the files the split layout keeps in place, and names that
      // only look like a record file.
      {"state.json", "state.json"},
      {"project.json", "project.json"},
      {"records/.json", "records/.json"},
      {"records/a.md", "records/a.md"},
      {"xrecords/a.json", "xrecords/a.json"},
      {"docs/prd.json", "docs/prd.json"},
      {"", ""},
  };
  // EXPECT lets the loop go on, so one wrong row doesn't hide the later ones, and the streamed
  // name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(legacy_path(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace rez::layout_v2
