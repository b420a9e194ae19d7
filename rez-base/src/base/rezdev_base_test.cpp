// The base helpers' rezdev families, run as the child process a developer runs.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

// Checks the built rezdev program from outside, by the exit code and the text a child process
// prints. The helper here puts the program's path in quotes but passes the arguments as given, so
// an argument with backslashes brings its own single quotes. Tables of cases go through
// expect_runs, one process per case. The second test reads the list of record names first and
// picks later inputs from it, so its steps depend on their order.
rez::testing::Ran rezdev(const std::string& args, const std::string& input) {
  return rez::testing::run_shell("'" + (rez::testing::bin_dir() / "rezdev").string() + "' " + args, input);
}

struct RezdevCase {
  const char* args;
  std::string input;
  int code;
  std::string out;  // stdout on success, stderr on failure
};

// A failing case does not stop the ones after it. The stream to compare is chosen by the expected
// code, not the actual one: when a run that should succeed fails, its stdout is compared and its
// stderr appears in the first message.
void expect_runs(const std::vector<RezdevCase>& cases) {
  for (const auto& c : cases) {
    auto r = rezdev(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
    EXPECT_EQ(c.code == 0 ? r.out : r.err, c.out) << c.args;
  }
}

// Each cut-off UTF-8 sequence counts as one character: a, F1 80 80, E1 80 and C2 make 4 characters
// in 7 bytes. In ED A0 80 no two bytes belong together, so lossy gives three replacement
// characters. A day past the month's end rolls over: 2024-02-31 becomes 2 March, 1709337600000 ms.
TEST(RezdevBase, AnswersJsonOrTheSentence) {
  expect_runs({
      {"text validate", "a\xF1\x80", 0, "{\n  \"valid\": false,\n  \"bytes\": 3\n}\n"},
      {"text count", "a\xF1\x80\x80\xE1\x80\xC2", 0, "{\n  \"chars\": 4,\n  \"bytes\": 7\n}\n"},
      {"text lossy", "a\xED\xA0\x80", 0, "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"\n"},
      {"text trim", "\xE3\x80\x80 x\xC2\x85", 0, "\"x\"\n"},
      {"text lower", "\xC4\xB0X", 0, "\"i\xCC\x87x\"\n"},
      {"text nfc", "e\xCC\x81", 0, "\"\xC3\xA9\"\n"},
      {"text shout", "", 1, "unknown text command 'shout'\n"},
      {"time from-secs 951782400", "", 0, "\"2000-02-29T00:00:00Z\"\n"},
      {"time parse 2024-02-31T00:00:00Z", "", 0, "1709337600000\n"},
      {"time parse 2024-05-06T07:08:09+02:00", "", 1, "'2024-05-06T07:08:09+02:00' is not an RFC 3339 UTC time\n"},
      {"paths key '\\\\?\\UNC\\Server\\Share\\x'", "", 0,
       "{\n  \"windows\": \"//server/share/x\",\n  \"native\": \"\\\\\\\\?\\\\UNC\\\\Server\\\\Share\\\\x\"\n}\n"},
      {"paths simplify '\\\\?\\C:\\con\\x'", "", 0, "\"\\\\\\\\?\\\\C:\\\\con\\\\x\"\n"},
      {"json compact", "{ \"a\" : [1, 1.0, -0] }", 0, "{\"a\":[1,1.0,-0.0]}\n"},
      {"json pretty", "{\"a\":", 1, "EOF while parsing a value at line 1 column 5\n"},
  });
}

// Every record a module declares, by its own name: read from stdin and
// written back compact, or the reader's message.
TEST(RezdevBase, FormsReadAnyDeclaredRecordByItsName) {
  const auto names = rezdev("form names", "");
  ASSERT_EQ(names.code, 0) << names.err;
  std::vector<std::string> lines;
  // Text after the last line feed is dropped, so the last name counts only if the listing ends
  // with one.
  for (std::size_t at = 0, end; (end = names.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(names.out.substr(at, end - at));
  const auto listed = [&](const std::string& n) { return std::find(lines.begin(), lines.end(), n) != lines.end(); };
  for (const char* n : {"Brand", "Skill", "Workspace", "TerminalConfig", "OrchestrationSettings", "Tier", "AgentUi",
                        "KgSettings", "DodezidovSettings"})
    EXPECT_TRUE(listed(n)) << n;
  // Records whose names differ from their C++ types are listed by the names
  // their messages use, and the type names are not.
  const auto listed_anywhere = [&](const std::string& n) {
    // Matching the :: too keeps Line from being found in a longer name that merely ends in those
    // letters; the size check asks for at least one character before the ::.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l == n || (l.size() > n.size() + 2 && l.ends_with("::" + n));
    });
  };
  for (const char* n : {"StartBody", "StoreFileV2", "StandingOrder", "UsageIn", "AgentModel", "TierLaunch",
                        "OutlineEdge", "HandoffEdge", "NodeLite", "SearchBody", "SearchResponse", "HitChunk",
                        "Related", "EngineInfo", "ScaffoldPostBody", "Book", "Turn", "Envelope", "Line", "Msg",
                        "Resp", "Wire", "DocQuery", "PlanLinkEntry", "ConvertPreview", "ZipImportReport",
                        "GateBody", "StartAgentBody", "ScaffolderRow", "Opts", "Asked", "FileStructure", "Sym",
                        "Rule", "Also", "When", "VaultRef", "BlockRun", "DbInstanceStatus", "DbInstances", "Done"})
    EXPECT_TRUE(listed_anywhere(n)) << n;
  for (const char* n : {"LoopStartBody", "SavedTables", "OrderLists", "UsageBody", "AgentTierOverride", "TierFlags",
                        "NodeRow", "SearchRequest", "SearchAnswer", "ChunkView", "RelatedNode", "SearchEngine",
                        "ScaffoldRequest", "TurnsFile", "TurnState", "EnvelopeSamples", "RecentCall", "SearchSnippet",
                        "StoreAnswer", "StoreSnapshot", "DocPathBody", "PlanLink", "ConvertPlan", "ZipImportSummary"})
    EXPECT_FALSE(listed_anywhere(n)) << n;
  // Columns count from 1: {"slug":"s"} has 12 characters, so its missing field is reported at the
  // closing brace, while the unknown x is reported at column 27, the end of its key. A JSON array
  // fills the fields in order.
  expect_runs({
      {"form read Brand", R"({"eyebrow":"a"})", 0, "{\"eyebrow\":\"a\",\"title\":\"\"}\n"},
      {"form read config::Brand", R"(["a","b"])", 0, "{\"eyebrow\":\"a\",\"title\":\"b\"}\n"},
      {"form read Skill", R"({"slug":"s"})", 1, "missing field `description` at line 1 column 12\n"},
      {"form read OrchestrationSettings", R"({"budgetMode":"economy","x":1})", 1,
       "x: unknown field `x`, expected `budgetMode` at line 1 column 27\n"},
      {"form read NoSuchRecord", "{}", 1, "no record is named NoSuchRecord\n"},
      {"form read", "", 1, "usage: rezdev form names | read NAME < JSON\n"},
  });
  // A name several modules declare is listed, and taken, only with its module.
  const auto shared = std::find_if(lines.begin(), lines.end(), [](const std::string& n) {
    return n.find("::") != std::string::npos;
  });
  // This has to end the test on failure, since the next line dereferences shared.
  ASSERT_NE(shared, lines.end());
  const std::string bare = shared->substr(shared->rfind("::") + 2);
  EXPECT_FALSE(listed(bare)) << bare;
  auto ambiguous = rezdev("form read " + bare, "{}");
  EXPECT_EQ(ambiguous.code, 1);
  EXPECT_TRUE(ambiguous.err.starts_with("several records are named " + bare + ": ")) << ambiguous.err;
  // 7 is valid JSON but not an object, so this message shows that the name was resolved and its
  // reader ran.
  EXPECT_NE(rezdev("form read " + *shared, "7").err.find("invalid type: integer `7`"), std::string::npos);
  // Every listed name is listed once and takes its one record; two records of
  // one name in one module are listed by their C++ types.
  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
  // The streamed *twice is evaluated only when the check fails, and then twice points at a real
  // element.
  EXPECT_EQ(twice, sorted.end()) << *twice;
  for (const std::string& n : lines)
    if (n.starts_with("rez::")) {
      const auto typed = rezdev("form read " + n, "7");
      EXPECT_NE(typed.err.find("invalid type: integer `7`"), std::string::npos) << n << ": " << typed.err;
    }
}

}  // namespace
