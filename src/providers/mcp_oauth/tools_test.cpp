// The JSON-RPC the MCP door reads: calls, answer messages, which tools change
// something, and the note on an initialize answer.
#include "providers/mcp_oauth/tools.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::mcp_oauth {
namespace {

// The table covers both ways a tool is judged: by the server's hints where it sent some, otherwise
// by its name. get_secret_thing counts as changing although it is marked read-only, because the
// destructive hint beside it wins.
TEST(McpOauthTools, WhichToolsChangeSomething) {
  ToolMap hints;
  read_annotations(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[
      {"name":"search_threads","annotations":{"readOnlyHint":true}},
      {"name":"get_secret_thing","annotations":{"destructiveHint":true,"readOnlyHint":true}},
      {"name":"send_draft","annotations":{"readOnlyHint":true}},
      {"name":"plain"},{"title":"no name"}]}})",
                   false, hints);
  // Of five listed tools three are kept: plain has no annotations and the last has no name, so
  // neither leaves an entry.
  EXPECT_EQ(hints.size(), 3u);
  const struct {
    const char* name;
    bool changes;
  } cases[] = {
      {"search_threads", false}, {"get_secret_thing", true}, {"send_draft", false},  // hints win
      {"send_email", true},      {"listMessages", false},    {"createEvent", true},
      {"HTMLExport", true},      {"get-file.v2", false},     {"frobnicate", true},  // unknown: changes
      {"list_and_delete", true}, {"read2Write", true},       {"GETList", true},
  };
  // A reading word at the front is not enough: list_and_delete and read2Write both count as
  // changing something.
  for (const auto& c : cases) EXPECT_EQ(changes_something(c.name, hints), c.changes) << c.name;
  // A later list without a hint for a tool forgets its hint.
  read_annotations("data: {\"result\":{\"tools\":[{\"name\":\"send_draft\"}]}}\n\n", true, hints);
  // With its hint gone, send_draft is judged by its name again. The second list did not mention
  // search_threads, so that hint stays.
  EXPECT_TRUE(changes_something("send_draft", hints));
  EXPECT_FALSE(changes_something("search_threads", hints));
}

TEST(McpOauthTools, CallsAndTheNote) {
  auto calls = parse_calls(R"([{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"send_email"}},
      {"method":"notifications/initialized"},{"id":3},5])");
  // Two of the four elements are calls: the one with id 3 has no method, and 5 is no object.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "send_email");
  EXPECT_EQ(json::write(calls[0].id), "7");
  EXPECT_TRUE(calls[1].id.is_null());
  EXPECT_TRUE(parse_calls("TOOLS/CALL please").empty());
  EXPECT_TRUE(parse_calls(R"({"method":5})").empty());

  const std::string with = note_answer(
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","instructions":"Hi."}})", false, "NOTE");
  EXPECT_EQ(json::parse(with)->as_object().find("result")->as_object().find("instructions")->as_string(),
            "Hi.\n\nNOTE");
  const std::string sse = note_answer(
      "event: message\r\ndata: {\"result\":{\"protocolVersion\":\"x\",\"instructions\":5}}\r\n\r\n", true, "NOTE");
  // The event line and the CRLF endings come back unchanged; only the JSON of the data line
  // differs. Instructions of 5 are not text, so the note takes their place.
  EXPECT_EQ(sse, "event: message\r\ndata: {\"result\":{\"protocolVersion\":\"x\",\"instructions\":\"NOTE\"}}\r\n\r\n");
  EXPECT_EQ(note_answer("not json", false, "NOTE"), "not json");
  EXPECT_EQ(note_answer(R"({"result":{}})", false, "NOTE"), R"({"result":{}})");
}

}  // namespace
}  // namespace rez::mcp_oauth
