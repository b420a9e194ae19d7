/*
 * Runs literal base, ours and theirs texts through merge_json and compares the exact output text
 * and the exact JSON lines of its conflicts, so a change in spacing, member order or conflict
 * order fails a row. Rows that give no side times leave the choice of winner to the stamps or,
 * without those, to the byte order of the texts. The later tests call choose_side, pretty_json and
 * merge_value directly, the last with contexts filled in by hand.
 */
#include <gtest/gtest.h>

#include "sync/merge/merge.hpp"

namespace rez::merge {
namespace {

// Both stamps have the same width and first differ in the last digit of the leading group, 0
// against 1, so kNew is the greater as plain text too.
constexpr const char* kOld = "1700000000000-0000-aaaaaaaa";
constexpr const char* kNew = "1700000000001-0000-bbbbbbbb";

// Comparing the written form also checks which keys are absent: a row that expects no "live" fails
// if the merge sets one, even to an empty text.
std::vector<std::string> lines(const MergeOutcome& out) {
  std::vector<std::string> v;
  for (const auto& c : out.conflicts) v.push_back(to_json_line(c));
  return v;
}

// Rows are filled in member order, so one may stop after conflicts, but one that gives times must
// spell out the path first. A base of nullopt means no base, which is not the same as an empty
// text.
struct Case {
  const char* name;
  std::optional<std::string> base;
  std::string ours, theirs;
  std::string want;
  std::vector<std::string> conflicts;
  std::string path = "data/x.json";
  std::optional<std::int64_t> ours_time = {}, theirs_time = {};
};

TEST(JsonMerge, Cases) {
  // Both sides move n from the base's 0 to 1, which must not count as a conflict, while title
  // becomes "A" on one and "B" on the other, which must. The merge equals theirs, so the expected
  // text is stamped_theirs itself.
  const std::string stamped_ours = std::string(R"({"hlc":")") + kOld + R"(","title":"A","n":1})";
  const std::string stamped_theirs = std::string(R"({"hlc":")") + kNew + R"(","title":"B","n":1})";
  // Where neither times nor stamps are given, the texts pick the winner: in "deleted by the
  // winner", {"b":1} is greater than {"a":2,"b":1} at the third byte, so ours wins and its
  // deletion stands. That conflict has no "live" because nothing remains; when the loser deleted,
  // "discarded" is missing instead. In "strings as sets", ours adds z and theirs removes x, and
  // both changes hold: [x,y] becomes [y,z].
  const Case cases[] = {
      {"different members", R"({"a":1,"b":2})", R"({"a":5,"b":2})", R"({"a":1,"b":7})",
       "{\n  \"a\": 5,\n  \"b\": 7\n}\n", {}},
      {"same member, later stamp wins; stamps themselves never clash",
       std::string(R"({"hlc":"1600000000000-0000-cccccccc","title":"T","n":0})"), stamped_ours,
       stamped_theirs, stamped_theirs,
       {std::string(R"({"kind":"field","path":"data/x.json","field":"title","kept":"theirs","ours_hlc":")") +
        kOld + R"(","theirs_hlc":")" + kNew + R"(","discarded":"\"A\"","live":"\"B\""})"}},
      {"deleted by the winner", R"({"a":1,"b":1})", R"({"b":1})", R"({"a":2,"b":1})", R"({"b":1})",
       {R"({"kind":"field","path":"data/x.json","field":"a","kept":"ours","discarded":"2"})"}},
      {"deleted by the loser", R"({"a":1,"b":1})", R"({"b":1})", R"({"a":2,"b":1})",
       R"({"a":2,"b":1})",
       {R"({"kind":"field","path":"data/x.json","field":"a","kept":"theirs","live":"2"})"},
       "data/x.json", 5, 7},
      {"nested updatedAt strings take the later", R"({"items":{"s1":{"updatedAt":"1"}},"z":0})",
       R"({"items":{"s1":{"updatedAt":"3"}},"z":0})", R"({"items":{"s1":{"updatedAt":"2"}},"z":1})",
       "{\n  \"items\": {\n    \"s1\": {\n      \"updatedAt\": \"3\"\n    }\n  },\n  \"z\": 1\n}\n", {}},
      {"updatedAt numbers are ordinary values", R"({"updatedAt":1})", R"({"updatedAt":3})",
       R"({"updatedAt":2})", R"({"updatedAt":3})",
       {R"({"kind":"field","path":"data/x.json","field":"updatedAt","kept":"ours","discarded":"2","live":"3"})"},
       "data/x.json", 9, 1},
      {"1 and 1.0 differ", R"({"n":0})", R"({"n":1})", R"({"n":1.0})", R"({"n":1.0})",
       {R"({"kind":"field","path":"data/x.json","field":"n","kept":"theirs","discarded":"1","live":"1.0"})"},
       "data/x.json", 1, 2},
      {"member order alone keeps ours as written", R"({"a":0})", "{ \"a\":1,  \"b\":2 }",
       R"({"b":2,"a":1})", "{ \"a\":1,  \"b\":2 }", {}},
      {"strings as sets", R"({"l":["x","y"]})", R"({"l":["x","y","z"]})", R"({"l":["y"]})",
       "{\n  \"l\": [\n    \"y\",\n    \"z\"\n  ]\n}\n", {}},
      {"a null rules out the set merge", R"({"l":[1]})", R"({"l":[1,null]})", R"({"l":[2]})",
       R"({"l":[1,null]})",
       {R"({"kind":"field","path":"data/x.json","field":"l","kept":"ours","discarded":"[2]","live":"[1,null]"})"},
       "data/x.json", 2, 1},
      {"elements by id, members by member",
       R"({"steps":[{"id":"s1","title":"a","done":false},{"id":"s2","title":"b"}]})",
       R"({"steps":[{"id":"s1","title":"A","done":false},{"id":"s2","title":"b"}]})",
       R"({"steps":[{"id":"s1","title":"a","done":true},{"id":"s3","title":"c"},{"id":"s2","title":"b"}]})",
       "{\n  \"steps\": [\n    {\n      \"id\": \"s1\",\n      \"title\": \"A\",\n      \"done\": true\n"
       "    },\n    {\n      \"id\": \"s3\",\n      \"title\": \"c\"\n    },\n    {\n      \"id\": \"s2\",\n"
       "      \"title\": \"b\"\n    }\n  ]\n}\n",
       {}},
      {"delete against edit keeps the edit whoever wins",
       R"({"steps":[{"id":"s1","t":"a"},{"id":"s2","t":"b"}]})", R"({"steps":[{"id":"s2","t":"b"}]})",
       R"({"steps":[{"id":"s1","t":"z"},{"id":"s2","t":"b"}]})",
       R"({"steps":[{"id":"s1","t":"z"},{"id":"s2","t":"b"}]})",
       {R"({"kind":"delete-edit","path":"data/x.json","field":"steps.s1","kept":"theirs","live":"{\"id\":\"s1\",\"t\":\"z\"}"})"},
       "data/x.json", 9, 1},
      {"an element without id: whole arrays", R"({"l":[{"id":"a"}]})", R"({"l":[{"id":"a"},{"x":1}]})",
       R"({"l":[]})", R"({"l":[]})",
       {R"({"kind":"field","path":"data/x.json","field":"l","kept":"theirs","discarded":"[{\"id\":\"a\"},{\"x\":1}]","live":"[]"})"},
       "data/x.json", 1, 2},
      {"same id added on both sides merges as a value with no base", R"({"l":[]})", R"({"l":[{"id":"a","x":1,"y":0}]})",
       R"({"l":[{"id":"a","x":0,"y":2}]})", R"({"l":[{"id":"a","x":1,"y":0}]})",
       {R"({"kind":"field","path":"data/x.json","field":"l.a.x","kept":"ours","discarded":"0","live":"1"})",
        R"({"kind":"field","path":"data/x.json","field":"l.a.y","kept":"ours","discarded":"2","live":"0"})"},
       "data/x.json", 2, 1},
      {"conflicts of checks.json are not reported", R"({"a":1})", R"({"a":2})", R"({"a":3})",
       R"({"a":3})", {}, "docs/checks.json", 1, 2},
      {"Checks.json reports them", R"({"a":1})", R"({"a":2})", R"({"a":3})", R"({"a":3})",
       {R"({"kind":"field","path":"Checks.json","field":"a","kept":"theirs","discarded":"2","live":"3"})"},
       "Checks.json", 1, 2},
      {"line endings and byte order mark only", R"({"a":0})", "{\r\n\"a\":1}", "\xEF\xBB\xBF{\n\"a\":1}",
       "{\n\"a\":1}", {}},
      {"ours is not JSON: theirs kept whatever the times", R"({"a":0})", "{oops", R"({"a":1})",
       R"({"a":1})", {R"({"kind":"parse","path":"data/x.json","kept":"theirs","discarded":"{oops"})"},
       "data/x.json", 9, 1},
      {"neither is JSON: the greater text", std::nullopt, "aaa", "bbb", "bbb",
       {R"({"kind":"parse","path":"data/x.json","kept":"theirs","discarded":"aaa"})"}},
      {"a base that is not JSON counts as absent", "nope", R"({"a":1,"hlc":"x1"})",
       R"({"a":2,"hlc":"x2"})", R"({"a":2,"hlc":"x2"})",
       {R"({"kind":"field","path":"data/x.json","field":"a","kept":"theirs","ours_hlc":"x1","theirs_hlc":"x2","discarded":"1","live":"2"})"}},
      {"top-level arrays have no stamps", R"([1])", R"([{"hlc":"z"}])", R"([2])", R"([{"hlc":"z"}])",
       {R"({"kind":"field","path":"data/x.json","field":"","kept":"ours","discarded":"[2]","live":"[{\"hlc\":\"z\"}]"})"}},
  };
  for (const auto& c : cases) {
    MergeOptions options;
    options.path = c.path;
    options.ours_time = c.ours_time;
    options.theirs_time = c.theirs_time;
    std::optional<std::string_view> base;
    // Set only when the row has a base, so that a missing one reaches merge_json as nullopt. The
    // view borrows from the row, which outlives the call.
    if (c.base) base = *c.base;
    const auto out = merge_json(base, c.ours, c.theirs, options);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the name tells
    // which row it was.
    EXPECT_EQ(out.text, c.want) << c.name;
    EXPECT_EQ(lines(out), c.conflicts) << c.name;
  }
}

TEST(JsonMerge, SideChoiceOrder) {
  MergeOptions timed;
  // The later time is given to ours, so a result for theirs with these options can come only from
  // the stamps.
  timed.ours_time = 2;
  timed.theirs_time = 1;
  const MergeOptions untimed;
  const std::optional<std::string> none, a = "a", b = "b";
  EXPECT_TRUE(choose_side(timed, a, b, "z", "y"));      // stamps first
  // The texts alone would pick theirs, as "b" is greater than "a"; false shows that the times are
  // asked before them.
  EXPECT_FALSE(choose_side(timed, a, a, "a", "b"));     // equal stamps: the times
  EXPECT_FALSE(choose_side(untimed, a, none, "a", "b")); // only ours stamped
  // The reverse of the line above: the greater text is ours, yet the only stamp is on theirs and
  // wins.
  EXPECT_TRUE(choose_side(untimed, none, b, "b", "a"));
  EXPECT_TRUE(choose_side(untimed, none, none, "ab", "abc"));  // a prefix is smaller
  EXPECT_FALSE(choose_side(untimed, none, none, "x", "x"));
}

TEST(JsonMerge, PrettyFormOfEmptyAndNested) {
  // Empty containers must stay on one line, the quote and line feed must be escaped, and each
  // level adds two spaces: 2.5 sits at depth 3, behind six.
  json::Value v = json::Object{{"e", json::Object{}}, {"l", json::Array{}}, {"s", "q\"\n"},
                               {"n", json::Array{1, json::Array{2.5}}}};
  EXPECT_EQ(pretty_json(v),
            "{\n  \"e\": {},\n  \"l\": [],\n  \"s\": \"q\\\"\\n\",\n  \"n\": [\n    1,\n    [\n"
            "      2.5\n    ]\n  ]\n}\n");
}

TEST(JsonMerge, ConflictsOffStillMergeTheSame) {
  // Both contexts get the same winner and differ only in record_conflicts, so a difference in the
  // merged values could come only from that flag.
  MergeContext on, off;
  off.record_conflicts = false;
  on.theirs_wins = off.theirs_wins = true;
  json::Value base = json::Object{{"a", 1}, {"l", json::Array{json::Object{{"id", "x"}, {"v", 1}}}}};
  json::Value ours = json::Object{{"a", 2}, {"l", json::Array{}}};
  json::Value theirs = json::Object{{"a", 3}, {"l", json::Array{json::Object{{"id", "x"}, {"v", 2}}}}};
  auto m1 = merge_value(on, "", &base, &ours, &theirs);
  auto m2 = merge_value(off, "", &base, &ours, &theirs);
  // Stops the test here if a result is absent, because the next line dereferences both.
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, *m2);
  // One conflict is for a, 2 against 3; the other is for element x, which ours deleted while
  // theirs changed its v from 1 to 2.
  EXPECT_EQ(on.conflicts.size(), 2u);
  EXPECT_TRUE(off.conflicts.empty());
}

}  // namespace
}  // namespace rez::merge
