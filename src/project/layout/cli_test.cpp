// rezdev layout run as a child process: a resolution with its sources, a
// list of operations, and a refusal on stderr.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::rezdev;

namespace {

// A bare member without outer braces, so each input below can be put together as "{", this text
// and the remaining keys.
const char* kType = R"("type":{"id":"t","label":"T","views":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})";

TEST(LayoutCli, ResolveAndOps) {
  REZ_NEED_REZDEV();
  // The order names only "b" and the overlay adds "c". So "b" must come first in the result, and
  // "c" is the one view whose source is "project".
  auto r = rezdev("layout resolve", std::string("{") + kType + R"(,"overlay":{"views":{"order":["b"],"add":[{"id":"c","label":"C"}]}}})");
  ASSERT_EQ(r.code, 0) << r.err;
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(json::write(*v->find("sources")),
            R"({"views":{"a":"type","b":"type","c":"project"},"widgets":{"a":{},"b":{},"c":{}}})");
  EXPECT_EQ(v->find("resolved")->find("views")->as_array()[0].find("id")->as_string(), "b");

  // A null overlay starts from nothing. Hiding "a" records a flag for it and leaves the type's
  // views alone; the new overlay is printed as one line.
  auto ops = rezdev("layout ops", std::string("{") + kType +
                                      R"(,"overlay":null,"ops":[{"op":"hideView","id":"a","hidden":true}]})");
  ASSERT_EQ(ops.code, 0) << ops.err;
  EXPECT_EQ(ops.out, "{\"base\":\"type\",\"views\":{\"hidden\":{\"a\":true}}}\n");

  // The overlay key is left out altogether here, and "q" is not a view of the type, so the removal
  // is refused.
  auto refused = rezdev("layout ops", std::string("{") + kType + R"(,"ops":[{"op":"removeView","id":"q"}]})");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("no such view 'q' in this layout"), std::string::npos) << refused.err;
}

}  // namespace
