// A project's comment thread through the real kivd: comments added by the
// window with counter ids, listed whole and by target, refused for empty
// words and for targets that do not exist, withdrawn once, journaled, and
// listed again for free while nothing changed.
#include <gtest/gtest.h>

#include <regex>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// Speaks as the window through the client header `ui`, the name that comes back as the author. A
// request that gets no answer gives a default Answer, so the test fails on its checks instead of
// reading an empty optional.
Answer window_call_comments(const Served& svc, const std::string& method, const std::string& target,
                 const std::string& body = "") {
  auto a = request(svc.port, method, target, "127.0.0.1", {{"x-rez-token", kToken}, {"x-rez-client", "ui"}}, body);
  return a ? std::move(*a) : Answer{};
}

// Joins status and error text, as in "400 a comment needs words", so one comparison checks both.
std::string refusal_of(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

TEST(CommentsOverHttp, AddListWithdrawAndTheirJournal) {
  // Counter ids make the ids predictable, which lets the test expect cmt_001 and its followers by
  // name.
  Served svc({{"REZ_STORE_IDS", "counter"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const std::string path = "/api/projects/p1/comments";

  // The spaces and the line break around the words are there to be trimmed; the \n is a JSON
  // escape, since the C++ string is raw.
  Answer first = window_call_comments(svc, "POST", path, R"({"target":"project","body":"  Looks good\n"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value answer = first.json();
  const json::Value& c = member(answer, "comment");
  EXPECT_EQ(str(c, "id"), "cmt_001");
  EXPECT_EQ(str(c, "target"), "project");
  EXPECT_EQ(str(c, "body"), "Looks good");
  EXPECT_EQ(str(c, "author"), "ui");
  // Whole seconds with a Z at the end: a fraction or a numeric offset would fail the match.
  EXPECT_TRUE(std::regex_match(str(c, "at"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << str(c, "at");
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.as_object()) keys.push_back(k);
  // Fixes the set of keys and their order, so a new or moved field shows up here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "target", "body", "author", "at"}));
  // A line break between words must survive, as trimming touches only the ends; the list below
  // reads it back.
  Answer second = window_call_comments(svc, "POST", path, R"({"target":"project","body":"two\nlines"})");
  EXPECT_EQ(str(member(second.json(), "comment"), "id"), "cmt_002") << second.body;

  Answer all = window_call_comments(svc, "GET", path);
  ASSERT_EQ(all.status, 200u) << all.body;
  const json::Value listed = all.json();
  const auto& list = member(listed, "comments").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(str(list[0], "id"), "cmt_001");
  EXPECT_EQ(str(list[1], "body"), "two\nlines");
  // Listing by a target without comments is an empty list with no error, unlike adding to a step
  // or block that does not exist.
  EXPECT_EQ(window_call_comments(svc, "GET", path + "?target=rec:x").body, R"({"comments":[]})");

  struct Bad {
    std::string body, refusal;
  };
  // A target in the wrong form, here only a capital P, is a 400, while one in the right form that
  // names nothing is a 404.
  for (const Bad& b : std::vector<Bad>{
           {R"({"target":"project","body":"   "})", "400 a comment needs words"},
           {R"({"target":"Project","body":"x"})",
            "400 target 'Project' must be 'project', 'rec:<recordId>', 'step:<stepId>' or 'blk:<blockId>'"},
           {R"({"target":"step:zz","body":"x"})", "404 no step 'zz'"},
           {R"({"target":"blk:zz","body":"x"})", "404 no block 'zz'"},
       })
    EXPECT_EQ(refusal_of(window_call_comments(svc, "POST", path, b.body)), b.refusal) << b.body;
  EXPECT_EQ(window_call_comments(svc, "POST", "/api/projects/nope/comments", R"({"target":"project","body":"x"})").status, 404u);
  // The refused comment must not leave a folder behind, which writing a comments.json would have
  // created.
  EXPECT_FALSE(std::filesystem::exists(svc.home.root() / "nope"));

  EXPECT_EQ(window_call_comments(svc, "DELETE", path + "/cmt_001").body, R"({"ok":true})");
  // The first withdrawal removed the comment, so repeating it is refused and does not pass as
  // done.
  EXPECT_EQ(refusal_of(window_call_comments(svc, "DELETE", path + "/cmt_001")), "400 no comment 'cmt_001'");
  Answer third = window_call_comments(svc, "POST", path, R"({"target":"project","body":"three"})");
  // Only one comment is left, yet the number is 3: ids come from the counter and not from the
  // length of the list.
  EXPECT_EQ(str(member(third.json(), "comment"), "id"), "cmt_003") << third.body;

  const std::string log = svc.call("GET", "/api/projects/p1/changelog").body;
  auto count = [&](const std::string& tool) {
    std::size_t n = 0;
    // Searches for the name with its quotes, so a longer name that contains it is not counted.
    for (auto at = log.find("\"" + tool + "\""); at != std::string::npos; at = log.find("\"" + tool + "\"", at + 1)) ++n;
    return n;
  };
  // Three adds succeeded. The refused ones left no entry, and neither did the second withdrawal of
  // cmt_001 counted below.
  EXPECT_EQ(count("comment_add"), 3u) << log;
  EXPECT_EQ(count("comment_remove"), 1u) << log;

  // The list again, with the tag it came with: nothing changed, nothing sent.
  Answer tagged = svc.get_tagged(path);
  ASSERT_EQ(tagged.status, 200u);
  const std::string tag = tagged.header("etag").value_or("");
  ASSERT_TRUE(tag.starts_with("W/\"")) << tag;
  Answer same = svc.get_tagged(path, tag);
  EXPECT_EQ(same.status, 304u);
  EXPECT_TRUE(same.body.empty());
  // Cuts the leading W/ from the tag and puts it second in a list: W/"abc" is sent as "other",
  // "abc". It must still match, because If-None-Match compares tags weakly and accepts several.
  EXPECT_EQ(svc.get_tagged(path, "\"other\", " + tag.substr(2)).status, 304u);
  // Another query is another list; a new comment is another state.
  EXPECT_NE(svc.get_tagged(path + "?target=project").header("etag").value_or(""), tag);
  window_call_comments(svc, "POST", path, R"({"target":"project","body":"four"})");
  // The old tag no longer fits after the fourth comment, so the list is sent in full.
  EXPECT_EQ(svc.get_tagged(path, tag).status, 200u);
}

// Only the person withdraws anyone's comment: the MCP tool, even with the
// machine token, withdraws its own and is refused another author's, which
// stays in the thread.
TEST(CommentsOverHttp, AnotherAuthorsCommentIsTheirsOrThePersons) {
  Served svc({{"REZ_STORE_IDS", "counter"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const std::string path = "/api/projects/p1/comments";
  // Sends the same token as window_call_comments and differs only in the client name, so a
  // different outcome comes from who is calling and not from a missing credential.
  auto tool = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    auto a = request(svc.port, method, target, "127.0.0.1", {{"x-rez-token", kToken}, {"x-rez-client", "mcp"}}, body);
    return a ? std::move(*a) : Answer{};
  };
  // The three adds give cmt_001 to the window, cmt_002 to the tool and cmt_003 to the window; the
  // withdrawals below rely on that order.
  ASSERT_EQ(window_call_comments(svc, "POST", path, R"({"target":"project","body":"the person's"})").status, 200u);
  Answer own = tool("POST", path, R"({"target":"project","body":"the tool's"})");
  ASSERT_EQ(own.status, 200u) << own.body;
  EXPECT_EQ(str(member(own.json(), "comment"), "author"), "mcp");
  ASSERT_EQ(window_call_comments(svc, "POST", path, R"({"target":"project","body":"the person's too"})").status, 200u);

  EXPECT_EQ(refusal_of(tool("DELETE", path + "/cmt_001")),
            "400 comment 'cmt_001' is another author's: only its author or the person withdraws it");
  // An id nobody holds is reported as missing, not as another author's.
  EXPECT_EQ(refusal_of(tool("DELETE", path + "/cmt_009")), "400 no comment 'cmt_009'");
  EXPECT_EQ(tool("DELETE", path + "/cmt_002").body, R"({"ok":true})");
  EXPECT_EQ(window_call_comments(svc, "DELETE", path + "/cmt_003").body, R"({"ok":true})");
  const json::Value left = window_call_comments(svc, "GET", path).json();
  const auto& list = member(left, "comments").as_array();
  // One comment left shows both accepted withdrawals took effect, and its id shows the refused one
  // changed nothing.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(str(list[0], "id"), "cmt_001");
}

}  // namespace
}  // namespace rez
