/*
 * Checks how page measurements become stored results, and how stored results are judged against a
 * project's floors. The rez::api tests write a state.json under a temporary root and read the
 * verdict out of verify_report. The rez::verify tests feed raw page answers to perf_result and
 * a11y_result and compare the stored result or the error message. Most expectations are whole JSON
 * texts, so key order and number format count too.
 */
#include "planning/verify/verify.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "control/state/state.hpp"

namespace rez::api {
namespace {

// Without floors or a state file the report keeps its full shape. A null in `pass` means no floor
// was set, unlike false, which answers a floor that is missed or has no result.
TEST(VerifyReport, NoFloorsNoResults) {
  testing::TempDir t;
  auto st = state::make(t.path());
  auto report = verify_report(*st, *json::parse(R"({"id":"p1"})"));
  EXPECT_EQ(json::write(report),
            R"({"a11y":null,"perf":null,"floors":{},"a11yFloorFails":null,"pass":{"a11y":null,"perf":null},)"
            R"("axe":"4.10.3"})");
}

// The level `serious` fails on the same violations as `no-critical`, so three serious ones pass
// it. The perf limit is inclusive: against 2500, a measured 2500 passes and 2500.5 fails. A floor
// whose measurement is absent fails, as in the rows without lcpMs, with a null perf or with no
// verify section.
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
    // The file is rewritten for each row while `st` stays the same, so the rows rely on
    // verify_report seeing the current file. A null verify writes a readable state that has no
    // verify section.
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
      // The stored result must come through unchanged. A row with only perf has no a11y key, and
      // the report must then hold null.
      EXPECT_EQ(*report.find("a11y"), section.find("a11y") ? *section.find("a11y") : json::Value());
    }
  }
}

// Text that is not JSON still yields a report. The a11y floor is set, so its pass is false for
// want of a result, while perf has no floor and stays null.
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

namespace rez::verify {
namespace {

// Times become whole numbers: 12.5 gives 13, 12.4 gives 12, and 1e30 is held at the largest
// unsigned 64-bit value. lcpMs is optional, so null or -4 drops the key while 0 stays. A required
// time that is absent or a string is an error naming that field.
TEST(VerifyResults, WhatAPageAnsweredBecomesTheStoredResult) {
  struct Case {
    const char* answer;
    const char* stored;  // the result's JSON without `at`, or the failure
  } perf[] = {
      {R"({"url":"u","ttfbMs":12.5,"domContentLoadedMs":12.4,"loadMs":-0.0,"lcpMs":null})",
       R"({"url":"u","ttfbMs":13,"domContentLoadedMs":12,"loadMs":0})"},
      {R"({"ttfbMs":1,"domContentLoadedMs":2,"loadMs":3,"lcpMs":0})",
       R"({"url":"","ttfbMs":1,"domContentLoadedMs":2,"loadMs":3,"lcpMs":0})"},
      {R"({"ttfbMs":1,"domContentLoadedMs":2,"loadMs":1e30,"lcpMs":-4})",
       R"({"url":"","ttfbMs":1,"domContentLoadedMs":2,"loadMs":18446744073709551615})"},
      {R"({"url":"u"})", "the page reported no `ttfbMs` \u2014 navigation timing needs a page that finished loading"},
      {R"({"ttfbMs":1,"domContentLoadedMs":"2","loadMs":3})",
       "the page reported no `domContentLoadedMs` \u2014 navigation timing needs a page that finished loading"},
      {R"([1,2,3])", "the page reported no `ttfbMs` \u2014 navigation timing needs a page that finished loading"},
  };
  for (const auto& c : perf) {
    auto r = perf_result(*json::parse(c.answer));
    std::string got;
    if (r) {
      json::Value v = json::to_value(*r);
      EXPECT_FALSE(v.find("at")->as_string().empty());
      // `at` has no fixed text to expect, so it is checked to be non-empty and removed before the
      // comparison.
      v.as_object().erase("at");
      got = json::write(v);
    } else {
      got = r.error().message;
    }
    EXPECT_EQ(got, c.stored) << c.answer;
  }
  // Malformed entries are kept with defaults, not dropped. An array of nodes gives its length, and
  // -3 or 2.5 gives 0. In the second row `Critical` keeps its capital but counts as minor; with
  // the entry lacking an impact and the bare string, minor comes to 3.
  Case a11y[] = {
      {R"({"violations":[]})", R"({"url":"","violations":[],"counts":{"critical":0,"serious":0,"moderate":0,"minor":0}})"},
      {R"({"url":"u","violations":[{"id":"a","impact":"critical","help":"h","nodes":[1,2,3,4]},{"impact":"Critical","nodes":-3},)"
       R"({"id":"b","impact":"moderate","nodes":2.5},{"nodes":7},"odd"]})",
       R"({"url":"u","violations":[{"id":"a","impact":"critical","help":"h","nodes":4},{"id":"?","impact":"Critical","help":"","nodes":0},)"
       R"({"id":"b","impact":"moderate","help":"","nodes":0},{"id":"?","impact":"minor","help":"","nodes":7},)"
       R"({"id":"?","impact":"minor","help":"","nodes":0}],"counts":{"critical":1,"serious":0,"moderate":1,"minor":3}})"},
      {R"({})", "axe answered without a `violations` list \u2014 the page may have unloaded mid-run"},
      {R"({"violations":{}})", "axe answered without a `violations` list \u2014 the page may have unloaded mid-run"},
  };
  for (const auto& c : a11y) {
    auto r = a11y_result(*json::parse(c.answer));
    std::string got;
    if (r) {
      json::Value v = json::to_value(*r);
      v.as_object().erase("at");
      got = json::write(v);
    } else {
      got = r.error().message;
    }
    EXPECT_EQ(got, c.stored) << c.answer;
  }
}

}  // namespace
}  // namespace rez::verify
