#include "planning/verify/verify.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "control/state/state.hpp"

namespace rez::api {
namespace {

TEST(VerifyReport, NoFloorsNoResults) {
  testing::TempDir t;
  auto st = state::make(t.path());
  auto report = verify_report(*st, *json::parse(R"({"id":"p1"})"));
  EXPECT_EQ(json::write(report),
            R"({"a11y":null,"perf":null,"floors":{},"a11yFloorFails":null,"pass":{"a11y":null,"perf":null},)"
            R"("axe":"4.10.3"})");
}

TEST(VerifyReport, FloorsAgainstTheLastResults) {
  struct Case {
    const char* floors;  // the process document's floors
    const char* verify;  // the state document's verify section, or null
    const char* fails;   // a11yFloorFails as JSON
    const char* pass;    // pass as JSON
  } cases[] = {
      {R"({"a11y":"no-serious"})",
       R"({"a11y":{"at":"2026-01-01T00:00:00Z","url":"u","violations":[],"counts":{"critical":0,"serious":0,"moderate":5,"minor":1}}})",
       R"("a serious or critical violation")", R"({"a11y":true,"perf":null})"},
      {R"({"a11y":"minor"})", R"({"a11y":{"at":"t","url":"u","violations":[],"counts":{"critical":0,"serious":0,"moderate":0,"minor":1}}})",
       R"("any violation")", R"({"a11y":false,"perf":null})"},
      {R"({"a11y":"no-critical"})", nullptr, R"("a critical violation")", R"({"a11y":false,"perf":null})"},
      {R"({"a11y":"serious"})", R"({"a11y":{"at":"t","url":"u","violations":[],"counts":{"critical":0,"serious":3}}})", R"("a critical violation")",
       R"({"a11y":true,"perf":null})"},
      {R"({"a11y":"no-moderate"})", R"({"a11y":{"at":"t","url":"u","violations":[],"counts":{"moderate":1}}})",
       R"("a moderate, serious or critical violation")", R"({"a11y":false,"perf":null})"},
      {R"({"a11y":"moderate"})", R"({"a11y":{"at":"t","url":"u","violations":[],"counts":{"critical":1}}})", R"("a serious or critical violation")",
       R"({"a11y":false,"perf":null})"},
      {R"({"perf":{"lcpMs":2500}})", R"({"perf":{"at":"x","url":"u","ttfbMs":10,"domContentLoadedMs":20,"loadMs":30,"lcpMs":2500}})", "null",
       R"({"a11y":null,"perf":true})"},
      {R"({"perf":{"lcpMs":2500}})", R"({"perf":{"at":"x","url":"u","ttfbMs":10,"domContentLoadedMs":20,"loadMs":30,"lcpMs":2500.5}})", "null", R"({"a11y":null,"perf":false})"},
      {R"({"perf":{"lcpMs":2500}})", R"({"perf":{"at":"x","url":"u","ttfbMs":10,"domContentLoadedMs":20,"loadMs":900}})", "null",
       R"({"a11y":null,"perf":false})"},
      {R"({"perf":{"lcpMs":2500}})", R"({"perf":null})", "null", R"({"a11y":null,"perf":false})"},
  };
  testing::TempDir t;
  auto st = state::make(t.path());
  for (const auto& c : cases) {
    testing::write_file(t / "p1/state.json",
                        c.verify ? std::string(R"({"currentStep":1,"verify":)") + c.verify + "}" : "{}");
    auto meta = *json::parse(std::string(R"({"id":"p1","process":{"profile":"full","floors":)") + c.floors + "}}");
    auto report = verify_report(*st, meta);
    SCOPED_TRACE(c.floors);
    EXPECT_EQ(json::write(*report.find("floors")), c.floors);
    EXPECT_EQ(json::write(*report.find("a11yFloorFails")), c.fails);
    EXPECT_EQ(json::write(*report.find("pass")), c.pass);
    if (c.verify) {
      auto section = *json::parse(c.verify);
      EXPECT_EQ(*report.find("a11y"), section.find("a11y") ? *section.find("a11y") : json::Value());
    }
  }
}

TEST(VerifyReport, UnreadableStateReadsAsNoResults) {
  testing::TempDir t;
  auto st = state::make(t.path());
  testing::write_file(t / "p1/state.json", "not json");
  auto report = verify_report(*st, *json::parse(R"({"id":"p1","process":{"floors":{"a11y":"none"}}})"));
  EXPECT_EQ(json::write(*report.find("pass")), R"({"a11y":false,"perf":null})");
  EXPECT_TRUE(report.find("a11y")->is_null());
}

}  // namespace
}  // namespace rez::api
