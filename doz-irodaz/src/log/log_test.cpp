/*
 * Checks the text that line builds, without writing to standard error: the order of the members,
 * the escaping and the replacing of a fixed one.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace {

using namespace rez;

TEST(ZavavaLog, LinesKeepTheirOrderAndStayOnOneLine) {
  const std::string plain = zavava_log::line("info", "stopping");
  EXPECT_EQ(plain.find("{\"ts\":\""), 0u);
  EXPECT_NE(plain.find("\",\"level\":\"info\",\"msg\":\"stopping\"}"), std::string::npos);

  const std::string quoted = zavava_log::line("warn", "a \"b\"\nc", json::Object{{"project", "p1"}});
  // The line feed inside the message has to come out as a backslash and an n, or one event would
  // take two lines.
  EXPECT_EQ(quoted.find('\n'), std::string::npos);
  EXPECT_NE(quoted.find(R"("msg":"a \"b\"\nc","project":"p1"})"), std::string::npos);

  // A field named like a fixed member replaces its value in its place.
  auto v = json::parse(zavava_log::line("info", "x", json::Object{{"level", 7}}));
  ASSERT_TRUE(v);
  const auto& m = v->as_object().members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].first, "level");
  EXPECT_EQ(m[1].second.as_uint(), 7u);
}

}  // namespace
