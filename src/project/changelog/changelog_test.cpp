#include "project/changelog/changelog.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::changelog {
namespace {

TEST(Changelog, EntriesAreNumberedAndIdsStayInTheirFolder) {
  rez::testing::TempDir dir;
  Target t{dir.path()};
  ASSERT_TRUE(append_as(t, "p1", "record_create", json::Object{{"id", "r1"}}, "ui"));
  ASSERT_TRUE(append(t, "p1", "record_update", json::Object{}));
  const auto text = rez::testing::read_file(file_of(t, "p1"));
  const auto nl = text.find('\n');
  auto first = json::parse(text.substr(0, nl));
  auto second = json::parse(text.substr(nl + 1));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->find("seq")->as_uint(), 1u);
  EXPECT_EQ(first->find("actor")->as_string(), "ui");
  EXPECT_EQ(first->find("args")->find("id")->as_string(), "r1");
  EXPECT_EQ(second->find("seq")->as_uint(), 2u);
  EXPECT_EQ(second->find("actor")->as_string(), "unknown");
  for (const char* bad : {"", "..", "a/b", "."}) EXPECT_FALSE(append(t, bad, "x", json::Value())) << bad;
}

}  // namespace
}  // namespace rez::changelog
