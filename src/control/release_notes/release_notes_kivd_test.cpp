// The release notes through the real kivd: the answer's keys, a limit, a
// plural that finds its singular in a title, an unknown area's note and a
// query that does not decode.
#include <gtest/gtest.h>

#include "base/text/text.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

TEST(ReleaseNotesOverHttp, ListsSearchesAndNarrows) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  Answer all = svc.call("GET", "/api/release-notes");
  ASSERT_EQ(all.status, 200u) << all.body;
  const json::Value a = all.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"nextVersion", "releases", "areas", "catalogueSize", "total", "features",
                                            "near", "note"}));
  EXPECT_EQ(str(member(a, "releases").as_array().front(), "state"), "current");
  const auto& features = member(a, "features").as_array();
  ASSERT_FALSE(features.empty());

  Answer one = svc.call("GET", "/api/release-notes?limit=1");
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(member(one.json(), "features").as_array().size(), 1u);
  std::int64_t total = 0;
  ASSERT_TRUE(member(one.json(), "total").get_i64(total)) << one.body;
  EXPECT_GE(total, 1);

  // A word of the first feature's title, searched as a plural ("…s"): one
  // of four letters or more whose plural is that word and an "s".
  std::string word;
  std::string current;
  const std::string title = text::ascii_lower(str(features.front(), "title")) + " ";
  for (char ch : title) {
    if (ch >= 'a' && ch <= 'z') {
      current += ch;
      continue;
    }
    if (word.empty() && current.size() >= 4 && std::string("sxhy").find(current.back()) == std::string::npos)
      word = current;
    current.clear();
  }
  ASSERT_FALSE(word.empty()) << title;
  const std::string id = str(features.front(), "id");
  Answer plural = svc.call("GET", "/api/release-notes?search=" + word + "s");
  ASSERT_EQ(plural.status, 200u) << plural.body;
  bool found = false;
  const json::Value plurals = plural.json();
  for (const auto& f : member(plurals, "features").as_array()) found = found || str(f, "id") == id;
  EXPECT_TRUE(found) << word << "s: " << plural.body;

  Answer nope = svc.call("GET", "/api/release-notes?area=nope");
  ASSERT_EQ(nope.status, 200u);
  EXPECT_TRUE(member(nope.json(), "features").as_array().empty());
  EXPECT_TRUE(str(nope.json(), "note").starts_with("No area is called \"nope\". The areas are: ")) << nope.body;

  Answer bad = svc.call("GET", "/api/release-notes?limit=ten");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string: ")) << bad.body;
}

}  // namespace
}  // namespace rez
