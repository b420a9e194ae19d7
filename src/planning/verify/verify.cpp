#include "planning/verify/verify.hpp"

#include "project/project_state/state_doc.hpp"
#include "control/state/state.hpp"

namespace rez::verify {

int a11y_floor_level(std::string_view floor) {
  if (floor == "no-critical" || floor == "serious") return 4;
  if (floor == "no-serious" || floor == "moderate") return 3;
  if (floor == "no-moderate") return 2;
  return 1;
}

namespace {

const json::Value* result(const json::Value& verify, std::string_view key) {
  const json::Value* v = verify.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// A count of the result; a missing or unreadable one counts as 0.
std::uint64_t count_of(const json::Value& counts, std::string_view key) {
  std::uint64_t n = 0;
  if (const json::Value* v = counts.find(key)) {
    if (v->get_u64(n)) return n;
    double d = 0;
    if (v->get_f64(d) && d > 0) return static_cast<std::uint64_t>(d);
  }
  return 0;
}

}  // namespace

FloorPass floor_pass(const api::Floors& floors, const json::Value& verify) {
  FloorPass out;
  if (floors.a11y) {
    const json::Value* a11y = result(verify, "a11y");
    if (!a11y) {
      out.a11y = false;
    } else {
      static constexpr std::string_view by_severity[] = {"minor", "moderate", "serious", "critical"};
      const json::Value* counts = a11y->find("counts");
      static const json::Value none = json::Object{};
      if (!counts) counts = &none;
      std::uint64_t sum = 0;
      for (int i = a11y_floor_level(*floors.a11y) - 1; i < 4; ++i) sum += count_of(*counts, by_severity[i]);
      out.a11y = sum == 0;
    }
  }
  if (floors.perf) {
    bool pass = false;
    const json::Value* perf = result(verify, "perf");
    const json::Value* lcp = perf ? perf->find("lcpMs") : nullptr;
    double measured = 0;
    if (lcp && lcp->get_f64(measured)) {
      // A floor without a limit allows any measurement.
      pass = !floors.perf->lcp_ms || measured <= static_cast<double>(*floors.perf->lcp_ms);
      std::uint64_t whole = 0;
      if (floors.perf->lcp_ms && lcp->get_u64(whole)) pass = whole <= *floors.perf->lcp_ms;
    }
    out.perf = pass;
  }
  return out;
}

}  // namespace rez::verify

namespace rez::api {

namespace {
json::Value opt_bool(std::optional<bool> b) { return b ? json::Value(*b) : json::Value(); }

const char* fails_text(int level) {
  switch (level) {
    case 4: return "a critical violation";
    case 3: return "a serious or critical violation";
    case 2: return "a moderate, serious or critical violation";
    default: return "any violation";
  }
}
}  // namespace

json::Value verify_report(const state::ControlPlaneState& st, const json::Value& meta) {
  project_state::Verify measured;
  if (const json::Value* id = meta.find("id"); id && id->is_string())
    measured = project_state::load(st.root, id->as_string()).verify;
  const json::Value verify_section = json::to_value(measured);

  ProcessDocument process = process_document(st, meta);
  const Floors& floors = process.floors;
  auto pass = verify::floor_pass(floors, verify_section);

  auto last = [&](std::string_view key) {
    const json::Value* v = verify_section.find(key);
    return v ? *v : json::Value();
  };
  json::Object pass_obj;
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
