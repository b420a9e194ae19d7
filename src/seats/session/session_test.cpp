// The session document's file form and the merge of the window's tab lists.
#include <gtest/gtest.h>

#include "seats/session/session.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace json = rez::json;
namespace session = rez::session;

namespace {

json::Object obj(const char* text) { return json::parse(text).value().as_object(); }

// The padding needs no escaping, so each character adds exactly one byte to the written size and a
// test can aim at a byte limit.
json::Value tab_doc(std::size_t pad = 0) {
  return json::Value(json::Object{{"tabs", json::Value(json::Array{json::Value(json::Object{{"id", "t1"}, {"kind", "terminal"}})})},
                                  {"pad", std::string(pad, 'x')}});
}

}  // namespace

TEST(SessionDocument, AnythingButAStoredObjectLoadsEmptyAndASaveReadsBack) {
  rez::testing::TempDir root;
  EXPECT_TRUE(session::load(root.path()).empty());
  // Three of the texts parse to something other than an object and one does not parse; load must
  // not tell these cases apart.
  for (const char* text : {"[1,2]", "null", "not json", "\"x\""}) {
    rez::testing::write_file(root / "session.json", text);
    EXPECT_TRUE(session::load(root.path()).empty()) << text;
  }
  ASSERT_TRUE(session::save(root.path(), obj(R"({"projectId":"p1","tabs":{}})")));
  // Compared byte for byte, so the indent and the lack of a final newline are fixed too.
  EXPECT_EQ(rez::testing::read_file(root / "session.json"), "{\n  \"projectId\": \"p1\",\n  \"tabs\": {}\n}");
  EXPECT_EQ(json::write(json::Value(session::load(root.path()))), R"({"projectId":"p1","tabs":{}})");
}

TEST(SessionTabs, EveryEntryIsCheckedBeforeAnyIsStored) {
  // The long key has 11 + 502 = 513 characters, one over the limit. Its refusal quotes the first
  // 80, which are the prefix and 69 of the k's.
  struct Case {
    std::string request;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {R"({"rez.center.":{"tabs":[]}})", ""},
      {R"({"rez.center.p1":null})", ""},
      {R"({"bad":{"tabs":[]}})", "'bad' is not a tab list's key"},
      {R"({"rez.centre.p1":{"tabs":[]}})", "'rez.centre.p1' is not a tab list's key"},
      {R"({"x.rez.center.p1":{"tabs":[]}})", "'x.rez.center.p1' is not a tab list's key"},
      {"{\"rez.center." + std::string(502, 'k') + "\":{\"tabs\":[]}}",
       "'rez.center." + std::string(69, 'k') + "' is not a tab list's key"},
      {R"({"rez.center.a":{"tabs":[]},"rez.center.b":{"tab":[]}})", "the document of 'rez.center.b' has no tabs list"},
      {R"({"rez.center.a":[]})", "the document of 'rez.center.a' has no tabs list"},
      {R"({"rez.center.a":{"tabs":[{"id":"t1"}]}})",
       "the document of 'rez.center.a' holds something that is not a tab (an object with an id and a kind)"},
      {R"({"rez.center.a":{"tabs":[{"id":1,"kind":"x"}]}})",
       "the document of 'rez.center.a' holds something that is not a tab (an object with an id and a kind)"},
  };
  // Holds no 'rez.center.p1', so the null case above also shows that forgetting an unknown key is
  // accepted.
  const json::Object stored = obj(R"({"rez.center.old":{"doc":{"tabs":[]},"at":5}})");
  for (const auto& c : cases) {
    auto merged = session::merge_tab_lists(stored, obj(c.request.c_str()), 10);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    if (c.refusal.empty()) {
      EXPECT_TRUE(merged) << c.request << ": " << merged.error().message;
    } else {
      ASSERT_FALSE(merged) << c.request;
      EXPECT_EQ(merged.error().message, c.refusal) << c.request;
    }
  }
  // Stored as {doc, at}; null forgets, and a second entry's refusal stores
  // not even the first.
  auto merged = session::merge_tab_lists(stored, obj(R"({"rez.center.a":{"tabs":[],"activeId":"t"},"rez.center.old":null})"), 10);
  ASSERT_TRUE(merged);
  // The document is kept whole, with members such as activeId that the merge does not check.
  EXPECT_EQ(json::write(json::Value(*merged)), R"({"rez.center.a":{"doc":{"tabs":[],"activeId":"t"},"at":10}})");
}

TEST(SessionTabs, TheStoredMapKeepsItsLimits) {
  // A document of exactly 64 KB passes; one byte more does not.
  const std::size_t base = json::write(tab_doc()).size();
  json::Object exact{{"rez.center.a", tab_doc(session::kMaxTabDocBytes - base)}};
  EXPECT_TRUE(session::merge_tab_lists({}, exact, 1));
  json::Object over{{"rez.center.a", tab_doc(session::kMaxTabDocBytes - base + 1)}};
  auto refused = session::merge_tab_lists({}, over, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the document of 'rez.center.a' is larger than 64 KB");

  // The 201st key pushes out the oldest.
  json::Object stored;
  for (int i = 0; i < 200; ++i) {
    // The times rise from 100 to 299, so 'rez.center.0' is the single oldest entry and the one the
    // next key must push out.
    auto m = session::merge_tab_lists(std::move(stored), json::Object{{"rez.center." + std::to_string(i), tab_doc()}}, 100 + i);
    ASSERT_TRUE(m);
    stored = std::move(*m);
  }
  auto more = session::merge_tab_lists(stored, json::Object{{"rez.center.new", tab_doc()}}, 1000);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->size(), 200u);
  EXPECT_FALSE(more->find("rez.center.0"));
  EXPECT_TRUE(more->find("rez.center.new"));

  // Over 2 MiB the oldest go, but never the last key.
  json::Object big;
  for (int i = 0; i < 40; ++i) {
    // An entry takes slightly more than 60000 bytes, so 34 fit into 2097152 (about 2.04 million)
    // and 35 do not (at least 2.1 million). From the 35th on, each merge drops one, which leaves
    // keys 6 to 39.
    auto m = session::merge_tab_lists(std::move(big), json::Object{{"rez.center." + std::to_string(i), tab_doc(60000)}}, i);
    ASSERT_TRUE(m);
    big = std::move(*m);
  }
  std::size_t bytes = 0;
  // Counts as the merge does: the written entries without their keys.
  for (const auto& [_, e] : big) bytes += json::write(e).size();
  EXPECT_LE(bytes, session::kMaxTabBytes);
  EXPECT_FALSE(big.find("rez.center.0"));
  EXPECT_TRUE(big.find("rez.center.39"));
}
