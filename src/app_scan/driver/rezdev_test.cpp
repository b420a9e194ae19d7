// The rezdev app-scan commands, run as the built program.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;
namespace json = rez::json;

// Uses EXPECT because ASSERT needs a function that returns void; output that does not parse is
// reported with both streams and becomes null.
json::Value out_of(const rez::testing::Ran& r) {
  auto v = json::parse(r.out);
  EXPECT_TRUE(v) << r.out << r.err;
  return v ? *v : json::Value(nullptr);
}

TEST(AppScanRezdev, StructureEstimateJsonAndRedact) {
  // The renamed export appears as "c", not "b", and the unexported `_x` is absent. The final
  // newline does not add a fourth line.
  auto s = out_of(rezdev("app-scan structure src/m.ts", "export function a() {}\nexport { b as c, d }\nfunction _x() {}\n"));
  EXPECT_EQ(json::write(*s.find("exports")), R"(["a","c","d"])");
  EXPECT_EQ(*s.find("lang"), json::Value("typescript"));
  EXPECT_EQ(*s.find("lines"), json::Value(3u));
  EXPECT_TRUE(out_of(rezdev("app-scan structure x.txt", "words")).is_null());

  auto e = out_of(rezdev("app-scan estimate", R"({"walk":{"files":1,"bytes":100},"mode":"light","model":"m","price":[1.0,5.0]})"));
  // For a single file of 100 bytes nearly all of the 3135 input tokens are overhead, not file
  // text.
  EXPECT_EQ(*e.find("usd"), json::Value(0.094));
  EXPECT_EQ(*e.find("inputTokens"), json::Value(3135u));
  e = out_of(rezdev("app-scan estimate", R"({"walk":{"files":1,"bytes":100},"mode":"deterministic","model":"m","price":[1.0,5.0]})"));
  EXPECT_EQ(*e.find("usd"), json::Value(0.0));
  // A deterministic scan costs nothing but is still planned as a batch.
  EXPECT_EQ(*e.find("batches"), json::Value(1u));

  struct Case {
    const char* in;
    const char* out;
  };
  // A fenced object is found inside prose, a bare array gives null, and a fenced array is passed
  // over for the object after it.
  for (const auto& c : {Case{"see ```json\n{\"a\":1}\n``` ok", R"({"a":1})"}, Case{"[1,2]", "null"},
                        Case{"```[1]``` then {\"b\":2}", R"({"b":2})"}})
    EXPECT_EQ(json::write(out_of(rezdev("app-scan extract-json", c.in))), c.out) << c.in;

  auto red = out_of(rezdev("app-scan redact", "API_KEY=\"abcdefghijkl\"\n"));
  // Only the value is replaced; the name, quotes and newline stay.
  EXPECT_EQ(*red.find("text"), json::Value("API_KEY=\"[redacted]\"\n"));
  EXPECT_EQ(*red.find("count"), json::Value(1u));
  auto line = out_of(rezdev("app-scan redact --line", std::string(1000, 'a')));
  // An overlong line is cut and marked with an ellipsis.
  EXPECT_TRUE(line.find("text")->as_string().ends_with("…"));

  auto b = out_of(rezdev("app-scan batches", R"({"code":["a.ts","b.ts","c.ts"],"other":[],"imports":{},"exports":{}})"));
  ASSERT_TRUE(b.is_array());
  // Three files with no imports between them still share one batch.
  EXPECT_EQ(b.as_array().size(), 1u);
}

}  // namespace
