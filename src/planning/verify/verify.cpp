/*
 * Turns what a page measured into results and judges them against a project's floors. a11y_script
 * and kTimingScript run in the page; a11y_result and perf_result reduce their answers, so the
 * member names in scripts and reducers must agree. floor_pass compares the JSON form of the stored
 * results with the floors, and verify_report loads both and builds the report. Nothing here stores
 * a result; that is left to the caller.
 */
#include "planning/verify/verify.hpp"

#include <cmath>
#include <limits>

#include "base/time/time.hpp"

#include "project/project_state/state_doc.hpp"
#include "control/state/state.hpp"

namespace rez::verify {

// The level is the place, counted from 1, of the mildest failing severity in minor, moderate,
// serious, critical. "serious" tolerates serious violations and gives 4, while "no-serious" gives
// 3. An unknown text gets the strictest level, 1.
int a11y_floor_level(std::string_view floor) {
  if (floor == "no-critical" || floor == "serious") return 4;
  if (floor == "no-serious" || floor == "moderate") return 3;
  if (floor == "no-moderate") return 2;
  return 1;
}

namespace {

// Missing and null both mean not measured, so callers have a single null pointer to test.
const json::Value* result(const json::Value& verify, std::string_view key) {
  const json::Value* v = verify.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// A count of the result; a missing or unreadable one counts as 0.
std::uint64_t count_of(const json::Value& counts, std::string_view key) {
  std::uint64_t n = 0;
  if (const json::Value* v = counts.find(key)) {
    // Integers are read exactly first; a positive fraction is cut down, so 2.7 counts as 2 and 0.5
    // as 0.
    if (v->get_u64(n)) return n;
    double d = 0;
    if (v->get_f64(d) && d > 0) return static_cast<std::uint64_t>(d);
  }
  return 0;
}

}  // namespace

// A floor that is not set leaves its member empty; a floor that is set but has no result fails.
FloorPass floor_pass(const api::Floors& floors, const json::Value& verify) {
  FloorPass out;
  if (floors.a11y) {
    const json::Value* a11y = result(verify, "a11y");
    if (!a11y) {
      out.a11y = false;
    } else {
      static constexpr std::string_view by_severity[] = {"minor", "moderate", "serious", "critical"};
      const json::Value* counts = a11y->find("counts");
      // An empty object takes the place of missing counts, so each severity then reads as 0. It is
      // static because counts keeps pointing at it after this block's declarations.
      static const json::Value none = json::Object{};
      if (!counts) counts = &none;
      std::uint64_t sum = 0;
      // Level n starts at index n - 1: "no-serious" is 3, so i runs over 2 and 3 and adds serious
      // and critical. Five moderate violations alone leave the sum at 0 and pass.
      for (int i = a11y_floor_level(*floors.a11y) - 1; i < 4; ++i) sum += count_of(*counts, by_severity[i]);
      out.a11y = sum == 0;
    }
  }
  if (floors.perf) {
    // Starts as false, so a missing or unreadable lcpMs fails the floor.
    bool pass = false;
    const json::Value* perf = result(verify, "perf");
    const json::Value* lcp = perf ? perf->find("lcpMs") : nullptr;
    double measured = 0;
    if (lcp && lcp->get_f64(measured)) {
      // A floor without a limit allows any measurement.
      pass = !floors.perf->lcp_ms || measured <= static_cast<double>(*floors.perf->lcp_ms);
      // Whole numbers are compared again as integers, because doubles merge neighbours above 2^53:
      // 9007199254740993 against a limit of 9007199254740992 would pass as doubles but fails here.
      std::uint64_t whole = 0;
      if (floors.perf->lcp_ms && lcp->get_u64(whole)) pass = whole <= *floors.perf->lcp_ms;
    }
    out.perf = pass;
  }
  return out;
}

namespace {

std::string text_of(const json::Value& answer, std::string_view key) {
  const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

// A finite number not below zero as whole milliseconds; none otherwise.
std::optional<std::uint64_t> millis_of(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  std::uint64_t whole = 0;
  // Integers skip the double path and keep their exact value.
  if (v->is_integer()) {
    if (v->get_u64(whole)) return whole;
    return std::nullopt;  // a negative integer
  }
  const double d = v->as_float();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  const double r = std::round(d);
  // As a double this constant is 2^64, the first value that does not fit; casting it would be
  // undefined, so it is clamped to the maximum.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace

// An entry of the list is never dropped: one that is not even an object is kept as id "?", impact
// "minor", empty help and 0 nodes, and is counted.
Result<project_state::A11yResult> a11y_result(const json::Value& answer) {
  const json::Value* list = answer.is_object() ? answer.find("violations") : nullptr;
  if (!list || !list->is_array())
    return fail("axe answered without a `violations` list — the page may have unloaded mid-run");
  project_state::A11yResult r;
  std::uint64_t critical = 0, serious = 0, moderate = 0, minor = 0;
  for (const json::Value& v : list->as_array()) {
    std::string impact = text_of(v, "impact");
    if (!v.is_object() || !v.find("impact") || !v.find("impact")->is_string()) impact = "minor";
    // The match is exact and anything else counts as minor. "Critical" raises minor, yet the
    // stored violation keeps the text "Critical". The count must come before impact is moved
    // below.
    ++(impact == "critical" ? critical : impact == "serious" ? serious : impact == "moderate" ? moderate : minor);
    std::uint64_t nodes = 0;
    if (const json::Value* n = v.is_object() ? v.find("nodes") : nullptr) {
      // Nodes may come as a list, whose length is taken, or as a whole number; 2.5 or a negative
      // number becomes 0.
      if (n->is_array()) nodes = n->as_array().size();
      else if (!(n->is_integer() && n->get_u64(nodes))) nodes = 0;
    }
    const json::Value* id = v.is_object() ? v.find("id") : nullptr;
    json::Object out;
    out.push_back("id", id && id->is_string() ? id->as_string() : std::string("?"));
    out.push_back("impact", std::move(impact));
    out.push_back("help", text_of(v, "help"));
    out.push_back("nodes", nodes);
    r.violations.push_back(json::Value(std::move(out)));
  }
  r.counts.set("critical", json::Value(critical));
  r.counts.set("serious", json::Value(serious));
  r.counts.set("moderate", json::Value(moderate));
  r.counts.set("minor", json::Value(minor));
  r.at = time::now_rfc3339();
  r.url = text_of(answer, "url");
  return r;
}

Result<project_state::PerfResult> perf_result(const json::Value& answer) {
  project_state::PerfResult r;
  r.at = time::now_rfc3339();
  r.url = text_of(answer, "url");
  // slots and keys are paired by index and must keep the same order. The first unusable key is the
  // one named, so an answer with only a url fails on `ttfbMs`.
  json::Value* slots[] = {&r.ttfb_ms, &r.dom_content_loaded_ms, &r.load_ms};
  const char* keys[] = {"ttfbMs", "domContentLoadedMs", "loadMs"};
  for (int i = 0; i < 3; ++i) {
    auto ms = millis_of(answer.is_object() ? answer.find(keys[i]) : nullptr);
    if (!ms)
      return fail(std::string("the page reported no `") + keys[i] +
                  "` — navigation timing needs a page that finished loading");
    *slots[i] = json::Value(*ms);
  }
  // The paint time is optional: an unusable one leaves lcp_ms unset and the result still succeeds.
  if (auto lcp = millis_of(answer.is_object() ? answer.find("lcpMs") : nullptr)) r.lcp_ms = json::Value(*lcp);
  return r;
}

std::string a11y_script(std::string_view axe_source) {
  std::string s(axe_source);
  // The leading newline keeps the added code out of a line comment that may end the checker's
  // source. Nodes are sent as a length, not as the elements themselves.
  s += "\nconst rezAxe = await axe.run(document);\n"
       "return { url: location.href, violations: rezAxe.violations.map(v => "
       "({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.length })) };\n";
  return s;
}

// Without a navigation entry only the url is returned, which perf_result then refuses. `buffered`
// also delivers paints from before the observer existed, and the last entry wins. If the observer
// cannot be set up, lcpMs is null.
const std::string_view kTimingScript =
    "const nav = performance.getEntriesByType('navigation')[0];\n"
    "if (!nav) return { url: location.href };\n"
    "const lcpMs = await new Promise(resolve => {\n"
    "  let last = null;\n"
    "  let observer = null;\n"
    "  try {\n"
    "    observer = new PerformanceObserver(list => {\n"
    "      for (const e of list.getEntries()) last = e.startTime;\n"
    "    });\n"
    "    observer.observe({ type: 'largest-contentful-paint', buffered: true });\n"
    "  } catch (e) {\n"
    "    resolve(null);\n"
    "    return;\n"
    "  }\n"
    "  setTimeout(() => { observer.disconnect(); resolve(last); }, 300);\n"
    "});\n"
    "return { url: location.href, ttfbMs: nav.responseStart - nav.startTime,\n"
    "  domContentLoadedMs: nav.domContentLoadedEventEnd - nav.startTime,\n"
    "  loadMs: nav.loadEventEnd - nav.startTime, lcpMs };\n";

}  // namespace rez::verify

namespace rez::api {

namespace {
json::Value opt_bool(std::optional<bool> b) { return b ? json::Value(*b) : json::Value(); }

// These texts must match the severities floor_pass adds up for the same level.
const char* fails_text(int level) {
  switch (level) {
    case 4: return "a critical violation";
    case 3: return "a serious or critical violation";
    case 2: return "a moderate, serious or critical violation";
    default: return "any violation";
  }
}
}  // namespace

// Without a string id in meta nothing is loaded, and the report shows no results.
json::Value verify_report(const state::ControlPlaneState& st, const json::Value& meta) {
  project_state::Verify measured;
  if (const json::Value* id = meta.find("id"); id && id->is_string())
    measured = project_state::load(st.root, id->as_string()).verify;
  const json::Value verify_section = json::to_value(measured);

  ProcessDocument process = process_document(st, meta);
  // floors refers into process, which therefore has to stay alive to the end of the function.
  const Floors& floors = process.floors;
  auto pass = verify::floor_pass(floors, verify_section);

  auto last = [&](std::string_view key) {
    const json::Value* v = verify_section.find(key);
    return v ? *v : json::Value();
  };
  json::Object pass_obj;
  // Null here means that no floor is set, as distinct from false for a failed one.
  pass_obj.push_back("a11y", opt_bool(pass.a11y));
  pass_obj.push_back("perf", opt_bool(pass.perf));

  json::Object out;
  out.push_back("a11y", last("a11y"));
  out.push_back("perf", last("perf"));
  out.push_back("floors", json::to_value(floors));
  out.push_back("a11yFloorFails",
                floors.a11y ? json::Value(fails_text(verify::a11y_floor_level(*floors.a11y))) : json::Value());
  out.push_back("pass", std::move(pass_obj));
  out.push_back("axe", verify::kAxeVersion);
  return json::Value(std::move(out));
}

}  // namespace rez::api
