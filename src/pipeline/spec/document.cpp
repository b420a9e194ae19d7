/*
 * Turns kinds, targets and stages into their ids and back, by searching the constant tables of the
 * header or comparing fixed names.
 */
#include "pipeline/spec/document.hpp"

namespace rez::pipeline {

std::string_view kind_id(Kind k) {
  for (const KindRow& row : kKinds)
    if (row.kind == k) return row.id;
  // Reached only by a value that no row holds; the first row stands in.
  return kKinds[0].id;
}

std::string_view kind_label(Kind k) {
  for (const KindRow& row : kKinds)
    if (row.kind == k) return row.label;
  return kKinds[0].label;
}

std::vector<std::string_view> pipeline_kinds::all_names() {
  std::vector<std::string_view> out;
  out.reserve(kKinds.size());
  for (const KindRow& row : kKinds) out.push_back(row.id);
  return out;
}

std::optional<Kind> kind_of(std::string_view id) {
  for (const KindRow& row : kKinds)
    if (row.id == id) return row.kind;
  return std::nullopt;
}

// The enum's number is the index, so kTargets must keep the order of Target.
std::string_view target_id(Target t) { return kTargets[static_cast<std::size_t>(t)]; }

namespace {

// S may be const, and the result follows it. The manual test has another type, so its id ends at
// the null.
template <class S>
auto* stage_by_id(S& stages, std::string_view id) {
  if (id == "checks") return &stages.checks;
  if (id == "build") return &stages.build;
  if (id == "tests") return &stages.tests;
  if (id == "release") return &stages.release;
  if (id == "publish") return &stages.publish;
  return static_cast<decltype(&stages.checks)>(nullptr);
}

}  // namespace

const Stage* plain_stage(const Stages& stages, std::string_view id) { return stage_by_id(stages, id); }
Stage* plain_stage(Stages& stages, std::string_view id) { return stage_by_id(stages, id); }

}  // namespace rez::pipeline
