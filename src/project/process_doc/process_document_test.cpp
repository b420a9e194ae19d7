#include "project/process_doc/process_document.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/state/state.hpp"
#include "project/process_doc/validate.hpp"

namespace rez::api {
namespace {

TEST(ProcessDocument, OwnProcessOrInheritedDefault) {
  auto st = state::make("/nonexistent");
  auto none = process_document(*st, *json::parse(R"({"id":"p1"})"));
  EXPECT_TRUE(none.inherited);
  EXPECT_EQ(json::to_json(none.floors), "{}");

  auto own = process_document(
      *st, *json::parse(R"({"id":"p1","process":{"profile":"fast","floors":{"a11y":"no-serious","perf":{}}}})"));
  EXPECT_FALSE(own.inherited);
  EXPECT_EQ(own.floors.a11y, "no-serious");
  ASSERT_TRUE(own.floors.perf);
  EXPECT_FALSE(own.floors.perf->lcp_ms);
  EXPECT_EQ(json::to_json(own.floors), R"({"a11y":"no-serious","perf":{}})");

  auto perf = process_document(*st, *json::parse(R"({"process":{"floors":{"perf":{"lcpMs":2500},"security":"s"}}})"));
  EXPECT_EQ(json::to_json(perf.floors), R"({"perf":{"lcpMs":2500},"security":"s"})");
}

// The first problem of a document about to be saved, in the order a
// person fixes them: stages first, then checks by id, then the floors.
TEST(ProcessDocument, FirstProblemBeforeSaving) {
  struct Case {
    const char* doc;
    const char* want;  // empty: may be saved
  } cases[] = {
      {R"({"stages":[{"id":"a","label":"A","checks":["t"]}],"checks":{"t":{"script":"t","kind":"test"}},"floors":{"a11y":"no-serious"}})",
       ""},
      {R"({"stages":[{"id":"a b","label":"A"}]})",
       "stage id 'a b' must be letters, digits, '_' or '-' — it is what tools name the stage by"},
      {R"({"stages":[{"id":" ","label":"A"}]})",
       "stage id ' ' must be letters, digits, '_' or '-' — it is what tools name the stage by"},
      {R"({"stages":[{"id":"a","label":"A"},{"id":"a","label":"B"}]})", "stage 'a' is declared twice"},
      {R"({"stages":[{"id":"a","label":"  "}]})", "stage 'a' needs a label"},
      {R"({"stages":[{"id":"a","label":"A","checks":["x"]}]})",
       "stage 'a' wants check 'x', which `checks` does not declare — declared: (none)"},
      {R"({"stages":[{"id":"a","label":"A","checks":["x"]}],"checks":{"t":{"script":"t"},"b":{"script":"b"}}})",
       "stage 'a' wants check 'x', which `checks` does not declare — declared: b, t"},
      {R"({"stages":[{"id":"a","label":"A","rule":{"collection":"bugs","field":" ","all":"fixed"}}]})",
       "stage 'a': a collection rule needs collection, field and all, none empty"},
      {R"({"checks":{"t":{"script":" "}}})", "check 't' needs a run-script id in `script`"},
      {R"({"checks":{"x":{"script":"x","kind":"deploy"}}})",
       "check 'x' has kind 'deploy' — one of: test, lint, typecheck, build"},
      {R"({"floors":{"a11y":"strict"}})",
       "floors.a11y 'strict' must be one of: none (any violation fails), no-moderate (moderate, serious or critical "
       "fails), no-serious (serious or critical fails), no-critical (only critical fails); the older serious (= "
       "no-critical) and moderate (= no-serious) are also accepted"},
      {R"({"floors":{"a11y":"serious"}})", ""},
  };
  for (const auto& c : cases) {
    auto doc = json::read<project::ProcessSpec>(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    auto ok = processes::validate(*doc);
    EXPECT_EQ(ok ? std::string() : ok.error().message, c.want) << c.doc;
  }
}

}  // namespace
}  // namespace rez::api
