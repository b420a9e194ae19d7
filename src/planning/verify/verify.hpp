#pragma once
// The verification report: what was last measured, which floors apply,
// what fails the accessibility floor, and whether each floor passes.
#include <optional>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/process_doc/process_document.hpp"
#include "project/project_state/state_doc.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::verify {

// The axe-core version the accessibility check runs.
inline constexpr std::string_view kAxeVersion = "4.10.3";

// 4 for "no-critical" and "serious", 3 for "no-serious" and "moderate", 2
// for "no-moderate", 1 for any other text.
int a11y_floor_level(std::string_view floor);

struct FloorPass {
  std::optional<bool> a11y;  // absent without an accessibility floor
  std::optional<bool> perf;  // absent without a performance floor
};

// verify: the state document's "verify" section (its "a11y" and "perf"
// members hold the last results; either may be missing or null).
FloorPass floor_pass(const api::Floors& floors, const json::Value& verify);

// What a page answered, reduced to the stored results (`at` now): the
// accessibility answer needs a `violations` list; the timing answer needs
// ttfbMs, domContentLoadedMs and loadMs as finite numbers not below zero,
// rounded to whole milliseconds (halves away from zero), lcpMs kept the
// same way when usable. The failure names what the page left out.
Result<project_state::A11yResult> a11y_result(const json::Value& answer);
Result<project_state::PerfResult> perf_result(const json::Value& answer);

// The scripts run in the page, as the body of an asynchronous function:
// the accessibility one is the checker's own source followed by its run
// over the document; the timing one reads the navigation entry and the
// largest contentful paint seen within 300 ms.
std::string a11y_script(std::string_view axe_source);
extern const std::string_view kTimingScript;

}  // namespace rez::verify

namespace rez::api {

// {a11y, perf, floors, a11yFloorFails, pass: {a11y, perf}, axe} for the
// project (meta: its project document). Never fails: an unreadable state
// document reads as one with no results.
json::Value verify_report(const state::ControlPlaneState& st, const json::Value& meta);

}  // namespace rez::api
