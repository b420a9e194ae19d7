// rezdev process read as a child process: a document read and written back
// in its one form, the first problem it would be refused with, and a
// document that does not read.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

TEST(ProcessCli, ReadWritesTheOneForm) {
  REZ_NEED_REZDEV();
  struct Case {
    const char* input;
    const char* out;
  } cases[] = {
      {"{}", R"({"process":{"profile":"","stages":[]}})"},
      {R"({"profile":"p","stages":[{"id":"a","label":"A","gate":"off"}],"checks":{"test":{"script":"t"},"build":{"script":"b","required":true}}})",
       R"({"process":{"profile":"p","stages":[{"id":"a","label":"A","hidden":true}],"checks":{"build":{"script":"b","required":true},"test":{"script":"t"}}}})"},
      {R"({"stages":[{"id":"a","label":"A","checks":["x"]}]})",
       R"x({"process":{"profile":"","stages":[{"id":"a","label":"A","checks":["x"]}]},"problem":"stage 'a' wants check 'x', which `checks` does not declare — declared: (none)"})x"},
  };
  for (const auto& c : cases) {
    auto ran = rezdev("process read", c.input);
    ASSERT_EQ(ran.code, 0) << c.input << " " << ran.err;
    EXPECT_EQ(rez::json::write(*rez::json::parse(ran.out)), c.out) << c.input;
  }
  auto bad = rezdev("process read", R"({"stages":[{"id":"a"}]})");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("missing field `label`"), std::string::npos) << bad.err;
}

}  // namespace
